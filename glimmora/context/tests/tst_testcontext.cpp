// A test's context keeps off everything of the developer's: settings, data
// folder, keyring and screen saver. The user's places are pointed into a
// folder of this test, so a service that fell back to the real one would
// leave its traces there.
#include "InstanceConfig.h"
#include "ScreenAwake.h"
#include "TestContext.h"
#include "TokenStore.h"
#include "UploadOutbox.h"

#include <QDir>
#include <QDirIterator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroTask>

using namespace glimmora;
using namespace glimmora::testing;

namespace {

// Before the application exists: QSettings reads the places once.
QTemporaryDir& userHome()
{
    static QTemporaryDir home;
    return home;
}

QStringList filesUnder(const QString& path)
{
    QStringList files;
    QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

} // namespace

class TstTestContext : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(userHome().isValid());
        QVERIFY(InstanceConfig::userSettingsFile().startsWith(userHome().path()));
        QVERIFY(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).startsWith(userHome().path()));
    }

    void nothingReachesTheUsersPlaces()
    {
        {
            TestContext t;
            AppContext& context = t.context();
            QVERIFY(context.instance().settingsFile() != InstanceConfig::userSettingsFile());
            context.instance().setBaseUrl(QStringLiteral("http://127.0.0.1:9/zelvo/"));
            context.tokens().save(TokenKind::device, QStringLiteral("dev-1"));
            QCoro::waitFor(context.tokens().flushed());
            context.outbox();
            context.screenAwake().hold(QStringLiteral("Fotoautomat"));
            QCOMPARE(t.screenAwake().held, 1);
            context.screenAwake().release();
            // What it wrote is in the test's own folder.
            QVERIFY(QFile::exists(context.instance().settingsFile()));
            QVERIFY(QDir(t.outboxFolder()).exists());

            // A second context of the same test (the app object's) is as
            // isolated and shares nothing with the first.
            AppContext second(t.isolatedParts());
            QVERIFY(second.instance().settingsFile() != context.instance().settingsFile());
            QCOMPARE(second.instance().baseUrl(), InstanceConfig::productionBaseUrl());
            QCoro::waitFor(second.tokens().loadAll());
            QCOMPARE(second.tokens().load(TokenKind::device), std::nullopt);
        }
        QCOMPARE(filesUnder(userHome().path()), QStringList());
        QVERIFY(!QFile::exists(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)));
    }

    void aNewTestStartsWithoutTheLastOnesTokens()
    {
        {
            TestContext t;
            t.context().tokens().save(TokenKind::robot, QStringLiteral("r"));
            QCoro::waitFor(t.context().tokens().flushed());
        }
        TestContext t;
        QCoro::waitFor(t.context().tokens().loadAll());
        QCOMPARE(t.context().tokens().load(TokenKind::robot), std::nullopt);
        QCOMPARE(t.context().instance().baseUrl(), t.server().baseUrl());
    }
};

int main(int argc, char** argv)
{
    qputenv("HOME", QFile::encodeName(userHome().path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(userHome().filePath(QStringLiteral(".config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(userHome().filePath(QStringLiteral(".local/share"))));
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Glimmora"));
    QCoreApplication::setApplicationName(QStringLiteral("Glimmora"));
    TstTestContext test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_testcontext.moc"
