// The token store against a real Secret Service. Runs only inside
// testing/keyring/run-with-keyring.sh, which provides a private, unlocked
// keyring; anywhere else it fails rather than touch a user's own keyring.
#include "AppContext.h"
#include "AwaitTask.h"
#include "FakeTimeSource.h"
#include "TokenStore.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace glimmora;

namespace {

struct ToolResult {
    int exitCode = -1;
    QByteArray out;
};

ToolResult secretTool(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("secret-tool"), arguments);
    if (!process.waitForFinished(10000))
        return {};
    return {process.exitCode(), process.readAllStandardOutput()};
}

// Every item the store holds for one account, as secret-tool lists them.
int itemsFor(TokenKind kind)
{
    const ToolResult r = secretTool(
        {"search", "--all", "--unlock", "server", TokenStore::service, "user", TokenStore::accountName(kind)});
    int items = 0;
    for (const QByteArray& line : r.out.split('\n'))
        if (line.startsWith('['))
            ++items;
    return items;
}

std::optional<QByteArray> lookup(TokenKind kind)
{
    const ToolResult r = secretTool({"lookup", "server", TokenStore::service, "user", TokenStore::accountName(kind)});
    if (r.exitCode != 0)
        return std::nullopt;
    return r.out;
}

std::optional<QString> loadedFresh(TokenKind kind)
{
    TokenStore store(makeKeychainBackend(QLatin1String(TokenStore::service)));
    if (!testing::awaitVoid(store.loadAll()))
        qFatal("loadAll did not finish");
    return store.load(kind);
}

void flush(TokenStore& store) { QVERIFY(testing::awaitVoid(store.flushed())); }

} // namespace

class KeyringTokenStoreTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (qgetenv("GLIMMORA_PRIVATE_KEYRING") != "1")
            QFAIL("run under testing/keyring/run-with-keyring.sh (a private Secret Service)");
        auto backend = makeKeychainBackend(QStringLiteral("glimmora-probe"));
        const auto wrote = testing::await(backend->write(QStringLiteral("probe"), "p"));
        QVERIFY2(wrote.finished && *wrote.value, "no Secret Service reachable on the session bus");
        testing::await(backend->remove(QStringLiteral("probe")));
    }

    void init()
    {
        TokenStore store(makeKeychainBackend(QLatin1String(TokenStore::service)));
        store.clearAll();
        flush(store);
    }

    void storedAsUtf8TextUnderServiceAndAccount()
    {
        TokenStore store(makeKeychainBackend(QLatin1String(TokenStore::service)));
        store.save(TokenKind::robot, QStringLiteral("Röbö-Tök 1"));
        flush(store);
        QCOMPARE(lookup(TokenKind::robot),
                 std::optional<QByteArray>("R\xc3\xb6"
                                           "b\xc3\xb6-T\xc3\xb6k 1"));
        QCOMPARE(loadedFresh(TokenKind::robot), std::optional<QString>(QStringLiteral("Röbö-Tök 1")));
    }

    void sameTextTwiceLeavesOneItem()
    {
        TokenStore store(makeKeychainBackend(QLatin1String(TokenStore::service)));
        store.save(TokenKind::display, QStringLiteral("disp"));
        store.save(TokenKind::display, QStringLiteral("disp"));
        flush(store);
        QCOMPARE(itemsFor(TokenKind::display), 1);
        store.save(TokenKind::display, QStringLiteral("disp-2"));
        flush(store);
        QCOMPARE(itemsFor(TokenKind::display), 1);
        QCOMPARE(lookup(TokenKind::display), std::optional<QByteArray>("disp-2"));
    }

    void emptyTextDeletes()
    {
        TokenStore store(makeKeychainBackend(QLatin1String(TokenStore::service)));
        store.save(TokenKind::admin, QStringLiteral("adm"));
        flush(store);
        QCOMPARE(itemsFor(TokenKind::admin), 1);
        store.save(TokenKind::admin, QString());
        flush(store);
        QCOMPARE(itemsFor(TokenKind::admin), 0);
        QCOMPARE(loadedFresh(TokenKind::admin), std::optional<QString>());
        // Deleting what is not there is quiet.
        store.save(TokenKind::admin, std::nullopt);
        flush(store);
        QCOMPARE(loadedFresh(TokenKind::admin), std::optional<QString>());
    }

    void clearAllOnAnEmptyStore()
    {
        TokenStore store(makeKeychainBackend(QLatin1String(TokenStore::service)));
        store.clearAll();
        flush(store);
        for (TokenKind kind : allTokenKinds) {
            QCOMPARE(itemsFor(kind), 0);
            QCOMPARE(loadedFresh(kind), std::optional<QString>());
        }
    }

    void clearAllDeletesEveryEntry()
    {
        TokenStore store(makeKeychainBackend(QLatin1String(TokenStore::service)));
        for (TokenKind kind : allTokenKinds)
            store.save(kind, TokenStore::accountName(kind));
        flush(store);
        for (TokenKind kind : allTokenKinds)
            QCOMPARE(itemsFor(kind), 1);
        store.clearAll();
        flush(store);
        for (TokenKind kind : allTokenKinds)
            QCOMPARE(itemsFor(kind), 0);
    }

    void entriesAreIndependent()
    {
        TokenStore store(makeKeychainBackend(QLatin1String(TokenStore::service)));
        store.save(TokenKind::display, QStringLiteral("disp"));
        store.save(TokenKind::robot, QStringLiteral("rob-1"));
        flush(store);
        store.save(TokenKind::robot, QStringLiteral("rob-2"));
        store.save(TokenKind::gallery, QString());
        flush(store);
        QCOMPARE(loadedFresh(TokenKind::display), std::optional<QString>("disp"));
        QCOMPARE(loadedFresh(TokenKind::robot), std::optional<QString>("rob-2"));
        QCOMPARE(loadedFresh(TokenKind::device), std::optional<QString>());
    }

    void nonUtf8BytesReadAsNone()
    {
        auto backend = makeKeychainBackend(QLatin1String(TokenStore::service));
        const QString account = TokenStore::accountName(TokenKind::gallery);
        QVERIFY(*testing::await(backend->write(account, QByteArray("\xff\xfe\x80"))).value);
        QCOMPARE(*testing::await(backend->read(account)).value, std::optional<QByteArray>("\xff\xfe\x80"));
        QCOMPARE(loadedFresh(TokenKind::gallery), std::optional<QString>());
        QVERIFY(*testing::await(backend->remove(account)).value);
        QCOMPARE(itemsFor(TokenKind::gallery), 0);
    }

    void theAppsStoreUsesTheServiceGlimmora()
    {
        // Credentials left to the app: the keyring, as the app runs.
        QTemporaryDir dir;
        AppContext::Parts parts;
        parts.time = std::make_unique<testing::FakeTimeSource>();
        parts.settingsFile = dir.filePath(QStringLiteral("glimmora.conf"));
        parts.outboxFolder = dir.filePath(QStringLiteral("outbox"));
        AppContext context(std::move(parts));
        TokenStore& shared = context.tokens();
        QVERIFY(testing::awaitVoid(shared.loadAll()));
        shared.save(TokenKind::device, QStringLiteral("from-shared"));
        flush(shared);
        QCOMPARE(lookup(TokenKind::device), std::optional<QByteArray>("from-shared"));
        shared.clearAll();
        flush(shared);
        QCOMPARE(itemsFor(TokenKind::device), 0);
    }
};

QTEST_GUILESS_MAIN(KeyringTokenStoreTest)
#include "tst_tokenstore_keyring.moc"
