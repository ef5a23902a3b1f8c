// Which store the app takes, against real session buses: none at all, one
// without a Secret Service, one whose Secret Service has no default
// collection, and a private keyring that is unlocked and then locked.
// ctest runs each case in its own environment (see CMakeLists.txt).
#include "AwaitTask.h"
#include "TokenStore.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace glimmora;

namespace {

const QString secrets = QStringLiteral("org.freedesktop.secrets");

bool secretsOwned() { return QDBusConnection::sessionBus().interface()->isServiceRegistered(secrets).value(); }

QString defaultCollection()
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(secrets, QStringLiteral("/org/freedesktop/secrets"),
                                       QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("ReadAlias"));
    call.setArguments({QStringLiteral("default")});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    return reply.arguments().value(0).value<QDBusObjectPath>().path();
}

std::optional<bool> collectionLocked(const QString& path)
{
    QDBusMessage call = QDBusMessage::createMethodCall(secrets, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call.setArguments({QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked")});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return std::nullopt;
    return reply.arguments().value(0).value<QDBusVariant>().variant().toBool();
}

QByteArray secretToolLookup(TokenKind kind)
{
    QProcess p;
    p.start(QStringLiteral("secret-tool"),
            {"lookup", "server", TokenStore::service, "user", TokenStore::accountName(kind)});
    p.waitForFinished(10000);
    return p.readAllStandardOutput();
}

void saveThrough(CredentialBackend& backend, TokenKind kind, const QByteArray& token)
{
    const auto wrote = testing::await(backend.write(TokenStore::accountName(kind), token));
    QVERIFY(wrote.finished);
    QVERIFY(*wrote.value);
}

} // namespace

class SecretServiceTest : public QObject {
    Q_OBJECT

    QTemporaryDir tmp_;
    QString folder() const { return tmp_.filePath(QStringLiteral("credentials")); }
    // The token file's permission bits; 0 when it is not there.
    unsigned tokenFileMode() const
    {
        struct stat st {};
        if (::stat(QFile::encodeName(credentialFileName(folder())).constData(), &st) != 0)
            return 0;
        return st.st_mode & 0777;
    }

private slots:
    // DBUS_SESSION_BUS_ADDRESS points nowhere.
    void noSessionBus()
    {
        QVERIFY(!QDBusConnection::sessionBus().isConnected());
        QVERIFY(!secretServiceUnlocked());
        QCOMPARE(chooseCredentialBackend(QStringLiteral("glimmora"), folder(), secretServiceUnlocked())->kind(),
                 CredentialStoreKind::file);
    }

    // A bus of its own (dbus-run-session) where gnome-keyring could be
    // started on demand: asking must not start it, or it would want a
    // password for a new keyring on the kiosk's screen.
    void absentServiceIsNotStarted()
    {
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        QVERIFY2(!secretsOwned(), "a Secret Service runs on this bus already");
        QVERIFY(!secretServiceUnlocked());
        QVERIFY(!secretsOwned());
    }

    // A Secret Service that runs but has no default collection yet (a
    // fresh machine): its first write would put "Choose password for new
    // keyring" over the kiosk, so the tokens go to the file and nothing
    // makes a collection.
    void serviceWithoutDefaultCollection()
    {
        if (qgetenv("GLIMMORA_PRIVATE_KEYRING") != "without-login")
            QFAIL("run under GLIMMORA_KEYRING_WITHOUT_LOGIN=1 testing/keyring/run-with-keyring.sh");
        QVERIFY(secretsOwned());
        QCOMPARE(defaultCollection(), QStringLiteral("/"));
        QVERIFY(!secretServiceUnlocked());
        auto chosen = chooseCredentialBackend(QLatin1String(TokenStore::service), folder(), secretServiceUnlocked());
        QCOMPARE(chosen->kind(), CredentialStoreKind::file);
        saveThrough(*chosen, TokenKind::display, "display-in-file");
        QCOMPARE(tokenFileMode(), 0600u);
        QCOMPARE(defaultCollection(), QStringLiteral("/"));
    }

    // Inside a fresh private keyring (run-with-keyring.sh).
    void unlockedThenLocked()
    {
        if (qgetenv("GLIMMORA_PRIVATE_KEYRING") != "1")
            QFAIL("run under testing/keyring/run-with-keyring.sh (a private Secret Service)");
        QVERIFY(secretServiceUnlocked());
        auto unlocked = chooseCredentialBackend(QLatin1String(TokenStore::service), folder(), secretServiceUnlocked());
        QCOMPARE(unlocked->kind(), CredentialStoreKind::keyring);
        saveThrough(*unlocked, TokenKind::robot, "robot-in-keyring");
        QCOMPARE(secretToolLookup(TokenKind::robot), QByteArray("robot-in-keyring"));
        QVERIFY(!QFile::exists(credentialFileName(folder())));

        // The machine's keyring locked (a reboot without a desktop login).
        const QString collection = defaultCollection();
        QVERIFY(!collection.isEmpty() && collection != QLatin1String("/"));
        QDBusMessage lock =
            QDBusMessage::createMethodCall(secrets, QStringLiteral("/org/freedesktop/secrets"),
                                           QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
        lock.setArguments({QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(collection)})});
        QCOMPARE(QDBusConnection::sessionBus().call(lock).type(), QDBusMessage::ReplyMessage);
        QCOMPARE(collectionLocked(collection), std::optional<bool>(true));

        QVERIFY(!secretServiceUnlocked());
        auto locked = chooseCredentialBackend(QLatin1String(TokenStore::service), folder(), secretServiceUnlocked());
        QCOMPARE(locked->kind(), CredentialStoreKind::file);
        saveThrough(*locked, TokenKind::robot, "robot-in-file");
        QCOMPARE(tokenFileMode(), 0600u);
        // Nothing asked the keyring to unlock.
        QCOMPARE(collectionLocked(collection), std::optional<bool>(true));
    }
};

QTEST_GUILESS_MAIN(SecretServiceTest)
#include "tst_secretservice.moc"
