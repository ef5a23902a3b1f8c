#include "AwaitTask.h"
#include "TokenStore.h"

#include <QCoroSignal>
#include <QtTest>

#include <map>

using namespace glimmora;

namespace {

// Lets the test decide when each backend operation finishes, and records
// when operations start and end.
class Gate : public QObject {
    Q_OBJECT
signals:
    void opened();
};

class ScriptedBackend final : public CredentialBackend {
public:
    std::map<QString, QByteArray> entries;
    QStringList log;
    bool gated = false;
    bool failWrites = false;
    Gate gate;

    QCoro::Task<std::optional<QByteArray>> read(QString account) override
    {
        log << "read " + account;
        co_await pass();
        const auto it = entries.find(account);
        co_return it == entries.end() ? std::nullopt : std::optional<QByteArray>(it->second);
    }
    QCoro::Task<bool> write(QString account, QByteArray data) override
    {
        log << "write " + account + " " + QString::fromUtf8(data);
        co_await pass();
        log << "done";
        if (failWrites)
            co_return false;
        entries[account] = data;
        co_return true;
    }
    QCoro::Task<bool> remove(QString account) override
    {
        log << "remove " + account;
        co_await pass();
        log << "done";
        entries.erase(account);
        co_return true;
    }

private:
    QCoro::Task<> pass()
    {
        if (gated)
            co_await qCoro(&gate, &Gate::opened);
    }
};

// Holds a backend the test keeps looking at while a store owns a forwarder.
class Forwarder final : public CredentialBackend {
public:
    explicit Forwarder(CredentialBackend& target) : target_(target) {}
    QCoro::Task<std::optional<QByteArray>> read(QString a) override { return target_.read(a); }
    QCoro::Task<bool> write(QString a, QByteArray d) override { return target_.write(a, d); }
    QCoro::Task<bool> remove(QString a) override { return target_.remove(a); }

private:
    CredentialBackend& target_;
};

} // namespace

class TokenStoreTest : public QObject {
    Q_OBJECT

private slots:
    void accountNames()
    {
        QCOMPARE(QString::fromLatin1(TokenStore::service), QStringLiteral("glimmora"));
        const QStringList expected{"quorvel.zelvo.device", "quorvel.zelvo.admin", "quorvel.zelvo.display",
                                   "quorvel.zelvo.robot", "quorvel.zelvo.gallery"};
        QStringList names;
        for (TokenKind kind : allTokenKinds)
            names << TokenStore::accountName(kind);
        QCOMPARE(names, expected);
    }

    void saveLoadAndDelete_data()
    {
        QTest::addColumn<bool>("deleteWithEmptyText");
        QTest::newRow("empty text deletes") << true;
        QTest::newRow("none deletes") << false;
    }

    void saveLoadAndDelete()
    {
        QFETCH(bool, deleteWithEmptyText);
        ScriptedBackend backend;
        TokenStore store(std::make_unique<Forwarder>(backend));
        QVERIFY(testing::awaitVoid(store.loadAll()));
        QCOMPARE(store.load(TokenKind::admin), std::optional<QString>());

        store.save(TokenKind::admin, QStringLiteral("Tök-1"));
        QCOMPARE(store.load(TokenKind::admin), std::optional<QString>("Tök-1"));
        QVERIFY(testing::awaitVoid(store.flushed()));
        QCOMPARE(backend.entries["quorvel.zelvo.admin"], QByteArray("T\xc3\xb6k-1"));

        store.save(TokenKind::admin, deleteWithEmptyText ? std::optional<QString>(QString()) : std::nullopt);
        QCOMPARE(store.load(TokenKind::admin), std::optional<QString>());
        QVERIFY(testing::awaitVoid(store.flushed()));
        QVERIFY(!backend.entries.count("quorvel.zelvo.admin"));

        TokenStore restarted(std::make_unique<Forwarder>(backend));
        QVERIFY(testing::awaitVoid(restarted.loadAll()));
        QCOMPARE(restarted.load(TokenKind::admin), std::optional<QString>());
    }

    void entriesAreIndependent()
    {
        ScriptedBackend backend;
        TokenStore store(std::make_unique<Forwarder>(backend));
        store.save(TokenKind::display, QStringLiteral("disp"));
        store.save(TokenKind::robot, QStringLiteral("rob-1"));
        store.save(TokenKind::robot, QStringLiteral("rob-2"));
        store.save(TokenKind::gallery, std::nullopt);
        QVERIFY(testing::awaitVoid(store.flushed()));
        TokenStore restarted(std::make_unique<Forwarder>(backend));
        QVERIFY(testing::awaitVoid(restarted.loadAll()));
        QCOMPARE(restarted.load(TokenKind::display), std::optional<QString>("disp"));
        QCOMPARE(restarted.load(TokenKind::robot), std::optional<QString>("rob-2"));
        QCOMPARE(restarted.load(TokenKind::device), std::optional<QString>());
        QCOMPARE(backend.entries.size(), std::size_t(2));
    }

    void clearAllOnEmptyAndFull()
    {
        ScriptedBackend backend;
        TokenStore store(std::make_unique<Forwarder>(backend));
        store.clearAll();
        QVERIFY(testing::awaitVoid(store.flushed()));
        QVERIFY(backend.entries.empty());
        for (TokenKind kind : allTokenKinds)
            QCOMPARE(store.load(kind), std::optional<QString>());

        for (TokenKind kind : allTokenKinds)
            store.save(kind, TokenStore::accountName(kind) + "-token");
        QVERIFY(testing::awaitVoid(store.flushed()));
        QCOMPARE(backend.entries.size(), std::size_t(5));
        backend.log.clear();
        store.clearAll();
        for (TokenKind kind : allTokenKinds)
            QCOMPARE(store.load(kind), std::optional<QString>());
        QVERIFY(testing::awaitVoid(store.flushed()));
        QVERIFY(backend.entries.empty());
        QCOMPARE(backend.log,
                 (QStringList{"remove quorvel.zelvo.device", "done", "remove quorvel.zelvo.admin", "done",
                              "remove quorvel.zelvo.display", "done", "remove quorvel.zelvo.robot", "done",
                              "remove quorvel.zelvo.gallery", "done"}));
    }

    void operationsRunOneAfterAnotherInOrder()
    {
        ScriptedBackend backend;
        backend.gated = true;
        TokenStore store(std::make_unique<Forwarder>(backend));
        store.save(TokenKind::robot, QStringLiteral("a"));
        store.save(TokenKind::robot, QStringLiteral("b"));
        store.save(TokenKind::robot, std::nullopt);
        store.save(TokenKind::robot, QStringLiteral("c"));
        // Memory has the last word at once; the backend has seen only the
        // first operation, still running.
        QCOMPARE(store.load(TokenKind::robot), std::optional<QString>("c"));
        QCOMPARE(backend.log, QStringList{"write quorvel.zelvo.robot a"});

        bool flushed = false;
        auto waiting = [](TokenStore& s, bool& done) -> QCoro::Task<> {
            co_await s.flushed();
            done = true;
        }(store, flushed);
        for (int step = 0; step < 10 && !flushed; ++step) {
            emit backend.gate.opened();
            QCoreApplication::processEvents();
            QCoreApplication::processEvents();
        }
        QVERIFY(flushed);
        // A replacing write each time: no delete before a write.
        QCOMPARE(backend.log,
                 (QStringList{"write quorvel.zelvo.robot a", "done", "write quorvel.zelvo.robot b", "done",
                              "remove quorvel.zelvo.robot", "done", "write quorvel.zelvo.robot c", "done"}));
        QCOMPARE(backend.entries["quorvel.zelvo.robot"], QByteArray("c"));
    }

    void failedWriteKeepsTheOldToken()
    {
        ScriptedBackend backend;
        backend.entries["quorvel.zelvo.device"] = "old-token";
        backend.failWrites = true;
        {
            TokenStore store(std::make_unique<Forwarder>(backend));
            QVERIFY(testing::awaitVoid(store.loadAll()));
            QCOMPARE(store.load(TokenKind::device), std::optional<QString>("old-token"));
            store.save(TokenKind::device, QStringLiteral("new-token"));
            QVERIFY(testing::awaitVoid(store.flushed()));
        }
        QCOMPARE(backend.entries["quorvel.zelvo.device"], QByteArray("old-token"));
        QVERIFY(!backend.log.contains("remove quorvel.zelvo.device"));
        TokenStore restarted(std::make_unique<Forwarder>(backend));
        QVERIFY(testing::awaitVoid(restarted.loadAll()));
        QCOMPARE(restarted.load(TokenKind::device), std::optional<QString>("old-token"));
    }

    void readsUtf8OnlyAndKeepsStoredTexts_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<std::optional<QString>>("expected");
        QTest::newRow("utf-8") << QByteArray("Gr\xc3\xbc\xc3\x9f"
                                             "e")
                               << std::optional<QString>(QStringLiteral("Grüße"));
        QTest::newRow("invalid utf-8") << QByteArray("\xff\xfe\x41") << std::optional<QString>();
        QTest::newRow("truncated sequence") << QByteArray("ab\xc3") << std::optional<QString>();
        QTest::newRow("empty stored by other means") << QByteArray("") << std::optional<QString>(QString());
        QTest::newRow("spaces kept") << QByteArray(" t ") << std::optional<QString>(QStringLiteral(" t "));
    }

    void readsUtf8OnlyAndKeepsStoredTexts()
    {
        QFETCH(QByteArray, stored);
        QFETCH(std::optional<QString>, expected);
        ScriptedBackend backend;
        backend.entries["quorvel.zelvo.gallery"] = stored;
        TokenStore store(std::make_unique<Forwarder>(backend));
        QVERIFY(testing::awaitVoid(store.loadAll()));
        QCOMPARE(store.load(TokenKind::gallery), expected);
    }

    void saveDuringLoadIsNotOverwritten()
    {
        ScriptedBackend backend;
        backend.entries["quorvel.zelvo.device"] = "stored";
        backend.gated = true;
        TokenStore store(std::make_unique<Forwarder>(backend));
        bool loaded = false;
        auto loading = [](TokenStore& s, bool& done) -> QCoro::Task<> {
            co_await s.loadAll();
            done = true;
        }(store, loaded);
        // The read of "device" is under way; the user saves a new token.
        store.save(TokenKind::device, QStringLiteral("typed"));
        for (int step = 0; step < 20 && !loaded; ++step) {
            emit backend.gate.opened();
            QCoreApplication::processEvents();
            QCoreApplication::processEvents();
        }
        QVERIFY(loaded);
        QCOMPARE(store.load(TokenKind::device), std::optional<QString>("typed"));
    }

    void memoryBackendCompletesAtOnce()
    {
        // Screen tests rely on this: no event loop turn between save and
        // the backend holding the entry.
        auto memory = makeMemoryBackend();
        CredentialBackend& raw = *memory;
        TokenStore store(std::move(memory));
        store.save(TokenKind::admin, QStringLiteral("x"));
        const auto read = testing::await(raw.read(TokenStore::accountName(TokenKind::admin)), 0);
        QVERIFY(read.finished);
        QCOMPARE(*read.value, std::optional<QByteArray>("x"));
    }
};

QTEST_GUILESS_MAIN(TokenStoreTest)
#include "tst_tokenstore.moc"
