// One Glimmora per user: a later start hands its link to the running one.
#include "GlimmoraApp.h"
#include "RootView.h"
#include "SingleInstance.h"
#include "TestContext.h"

#include <QCoreApplication>
#include <QLocalServer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using namespace glimmora;
using namespace Qt::StringLiterals;

// Checks how SingleInstance passes a link from a later start to the one already listening under
// the same server name. A test creates a listening object, forwards to it by name and watches
// urlReceived, in one case with a full GlimmoraApp and RootView behind it. The binary also plays
// the second process: linksReachTheRunningInstance starts it again with -forward, and main then
// forwards one link instead of running tests.
class SingleInstanceTest : public QObject {
    Q_OBJECT

    static QString uniqueName(const char* tag)
    {
        // The process id keeps parallel runs apart and the tag keeps tests apart: tag "fwd" in
        // process 4711 gives glimmora-test-4711-fwd.
        return u"glimmora-test-%1-%2"_s.arg(QCoreApplication::applicationPid()).arg(QLatin1String(tag));
    }

private slots:
    void serverNameIsPerUser()
    {
        QVERIFY(SingleInstance::defaultServerName().startsWith(u"glimmora-"_s));
        // "glimmora-" has nine characters, so a longer name proves that something follows the
        // prefix.
        QVERIFY(SingleInstance::defaultServerName().size() > 9);
    }

    void nobodyRunningMeansNoForwarding()
    {
        SingleInstance second(uniqueName("none"));
        QVERIFY(!second.forwardToRunning(u"glimmora://g/abc"_s, 200));
    }

    void linksReachTheRunningInstance()
    {
        const QString name = uniqueName("fwd");
        SingleInstance first(name);
        QVERIFY(first.listen());
        // The spy must exist before the child starts, or an early signal would go uncounted.
        QSignalSpy received(&first, &SingleInstance::urlReceived);

        // The second start runs the same code from a child process.
        QProcess second;
        second.setProgram(QCoreApplication::applicationFilePath());
        second.setArguments({u"-forward"_s, name, u"glimmora://g/Tök3n?x=1"_s});
        second.start();
        QVERIFY(second.waitForStarted());
        // QTRY_COMPARE keeps this process's event loop turning while it waits; waitForFinished
        // would block it.
        QTRY_COMPARE(received.count(), 1);
        // The child may have ended during that wait, and waitForFinished returns false for a
        // process that no longer runs.
        if (second.state() != QProcess::NotRunning)
            QVERIFY(second.waitForFinished(5000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(received.at(0).at(0).toString(), u"glimmora://g/Tök3n?x=1"_s);
    }

    void theRunningInstanceOpensTheGallery()
    {
        const QString name = uniqueName("open");
        SingleInstance first(name);
        QVERIFY(first.listen());
        // As GlimmoraApp::run wires it.
        testing::TestContext t;
        GlimmoraApp app(t.isolatedParts());
        connect(&first, &SingleInstance::urlReceived, &app, &GlimmoraApp::openUrl);
        RootView view;
        view.setContext(&app.context());
        view.complete();

        SingleInstance second(name);
        QVERIFY(second.forwardToRunning(u"https://h/zelvo/#/g/abc"_s));
        QTRY_COMPARE(view.sheetId(), u"visitor"_s);
        QCOMPARE(view.pendingToken(), std::optional<QString>(u"abc"_s));

        // A second instance without a link, and one with a non-gallery URL:
        // received, nothing opens anew.
        view.closeSheet();
        QSignalSpy received(&first, &SingleInstance::urlReceived);
        QVERIFY(second.forwardToRunning(QString()));
        QVERIFY(second.forwardToRunning(u"https://h/nothing"_s));
        // Both deliveries must be in before the empty sheet proves anything. The app was connected
        // before the spy, so openUrl has run by the time a link is counted.
        QTRY_COMPARE(received.count(), 2);
        QCOMPARE(view.sheetId(), QString());
    }

    void aStaleSocketIsTakenOver()
    {
        const QString name = uniqueName("stale");
        {
            // A crashed instance leaves its socket file behind.
            QLocalServer crashed;
            crashed.setSocketOptions(QLocalServer::UserAccessOption);
            QVERIFY(crashed.listen(name));
            // The path has to be read before close(), which clears it. On Unix close() also
            // removes the socket file, so a plain file is put in its place.
            const QString path = crashed.fullServerName();
            crashed.close();
            QFile stale(path);
            QVERIFY(stale.open(QIODevice::WriteOnly));
        }
        SingleInstance next(name);
        QVERIFY(!next.forwardToRunning(u"glimmora://g/x"_s, 200));
        QVERIFY(next.listen());
        QVERIFY(next.isListening());
    }
};

// The child branch comes before qExec, which would take -forward for a test option. Exit code 3
// tells the parent that forwarding failed.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Child mode: behave like a second start of the app.
    if (argc == 4 && qstrcmp(argv[1], "-forward") == 0) {
        SingleInstance second(QString::fromLocal8Bit(argv[2]));
        return second.forwardToRunning(QString::fromLocal8Bit(argv[3])) ? 0 : 3;
    }
    SingleInstanceTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_singleinstance.moc"
