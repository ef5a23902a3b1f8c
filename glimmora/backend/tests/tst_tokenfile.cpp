// The token file of a kiosk without an unlocked Secret Service, and the
// choice between it and the keyring.
#include "AwaitTask.h"
#include "TokenStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace glimmora;

namespace {

unsigned modeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

std::optional<QString> loadedFresh(const QString& folder, TokenKind kind)
{
    TokenStore store(makeFileBackend(folder));
    if (!testing::awaitVoid(store.loadAll()))
        qFatal("loadAll did not finish");
    return store.load(kind);
}

void saveAndFlush(TokenStore& store, TokenKind kind, std::optional<QString> text)
{
    store.save(kind, std::move(text));
    QVERIFY(testing::awaitVoid(store.flushed()));
}

} // namespace

class TokenFileTest : public QObject {
    Q_OBJECT

    QTemporaryDir tmp_;
    QString folder_;

private slots:
    void init()
    {
        QVERIFY(tmp_.isValid());
        folder_ = tmp_.filePath(QStringLiteral("data/credentials"));
        QDir(folder_).removeRecursively();
    }

    void tokensSurviveANewStoreAndEntriesStayApart()
    {
        {
            TokenStore store(makeFileBackend(folder_));
            QVERIFY(testing::awaitVoid(store.loadAll()));
            QCOMPARE(store.storeKind(), CredentialStoreKind::file);
            store.save(TokenKind::robot, QStringLiteral("robot-Ä-token"));
            store.save(TokenKind::display, QStringLiteral("display-token"));
            saveAndFlush(store, TokenKind::robot, QStringLiteral("robot-second"));
        }
        QCOMPARE(loadedFresh(folder_, TokenKind::robot), std::optional<QString>("robot-second"));
        QCOMPARE(loadedFresh(folder_, TokenKind::display), std::optional<QString>("display-token"));
        QCOMPARE(loadedFresh(folder_, TokenKind::admin), std::optional<QString>());
        // Replaced whole by rename: no temporary file stays behind.
        QCOMPARE(QDir(folder_).entryList(QDir::Files | QDir::Hidden), QStringList{"tokens.json"});
    }

    void onlyThisUserMayReadWhateverTheUmaskAndFolderWere()
    {
        // A permissive umask and a folder someone made world-readable must
        // not leave the token readable for other users of the machine.
        const mode_t before = ::umask(0);
        QVERIFY(QDir().mkpath(folder_));
        QVERIFY(QFile::setPermissions(folder_,
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                          QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                          QFileDevice::ExeGroup));
        TokenStore store(makeFileBackend(folder_));
        saveAndFlush(store, TokenKind::robot, QStringLiteral("robot-token"));
        ::umask(before);
        QCOMPARE(modeOf(folder_), 0700u);
        QCOMPARE(modeOf(credentialFileName(folder_)), 0600u);
    }

    void aLooserFileIsNarrowedWhenItIsRead()
    {
        // As restored from a backup: readable for everyone, in an open folder.
        {
            TokenStore store(makeFileBackend(folder_));
            saveAndFlush(store, TokenKind::robot, QStringLiteral("robot-token"));
        }
        QVERIFY(::chmod(QFile::encodeName(credentialFileName(folder_)).constData(), 0644) == 0);
        QVERIFY(::chmod(QFile::encodeName(folder_).constData(), 0755) == 0);
        QCOMPARE(loadedFresh(folder_, TokenKind::robot), std::optional<QString>("robot-token"));
        QCOMPARE(modeOf(credentialFileName(folder_)), 0600u);
        QCOMPARE(modeOf(folder_), 0700u);
    }

    void lastEntryDeletedTakesTheFileAlong()
    {
        TokenStore store(makeFileBackend(folder_));
        store.save(TokenKind::robot, QStringLiteral("robot-token"));
        saveAndFlush(store, TokenKind::gallery, QStringLiteral("gal"));
        saveAndFlush(store, TokenKind::robot, std::nullopt);
        QVERIFY(QFile::exists(credentialFileName(folder_)));
        store.clearAll();
        QVERIFY(testing::awaitVoid(store.flushed()));
        QVERIFY(!QFile::exists(credentialFileName(folder_)));
        QCOMPARE(loadedFresh(folder_, TokenKind::gallery), std::optional<QString>());
    }

    void aFileThatIsNotOursIsNeverOverwritten()
    {
        QVERIFY(QDir().mkpath(folder_));
        QFile file(credentialFileName(folder_));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not json");
        file.close();
        auto backend = makeFileBackend(folder_);
        const auto wrote = testing::await(backend->write(TokenStore::accountName(TokenKind::robot), "x"));
        QVERIFY(wrote.finished);
        QCOMPARE(*wrote.value, false);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("not json"));
        QCOMPARE(loadedFresh(folder_, TokenKind::robot), std::optional<QString>());
    }

    void choice_data()
    {
        QTest::addColumn<bool>("fileExists");
        QTest::addColumn<bool>("keyringUnlocked");
        QTest::addColumn<CredentialStoreKind>("chosen");
        QTest::newRow("keyring unlocked, no file") << false << true << CredentialStoreKind::keyring;
        QTest::newRow("no keyring or a locked one") << false << false << CredentialStoreKind::file;
        // Once tokens went to the file they stay there: the keyring coming
        // and going must not lose the robot token shown once by the server.
        QTest::newRow("file exists, keyring unlocked now") << true << true << CredentialStoreKind::file;
        QTest::newRow("file exists, keyring locked") << true << false << CredentialStoreKind::file;
    }

    void choice()
    {
        QFETCH(bool, fileExists);
        QFETCH(bool, keyringUnlocked);
        QFETCH(CredentialStoreKind, chosen);
        if (fileExists) {
            TokenStore store(makeFileBackend(folder_));
            saveAndFlush(store, TokenKind::robot, QStringLiteral("robot-token"));
        }
        const auto backend = chooseCredentialBackend(QStringLiteral("glimmora-test"), folder_, keyringUnlocked);
        QCOMPARE(backend->kind(), chosen);
    }
};

QTEST_GUILESS_MAIN(TokenFileTest)
#include "tst_tokenfile.moc"
