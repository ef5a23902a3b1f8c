// systemd stops the kiosk with SIGTERM right after the operator entered the
// robot token: the token is on disk when the process is gone.
#include "AwaitTask.h"
#include "TokenStore.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace glimmora;

class TokenSigtermTest : public QObject {
    Q_OBJECT

private slots:
    void tokenSavedJustBeforeSigtermIsKept()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString folder = tmp.filePath(QStringLiteral("credentials"));
        QProcess helper;
        helper.start(QStringLiteral(TOKENSAVE_HELPER), {folder, QStringLiteral("robot-token-1234")});
        QVERIFY(helper.waitForStarted());
        QVERIFY(helper.waitForReadyRead(10000));
        QCOMPARE(helper.readLine().trimmed(), QByteArray("saved"));
        // Otherwise the signal would come too late to show anything.
        QVERIFY2(!QFile::exists(credentialFileName(folder)), "the write finished before the signal");
        QCOMPARE(::kill(pid_t(helper.processId()), SIGTERM), 0);
        QVERIFY(helper.waitForFinished(10000));
        QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
        QCOMPARE(helper.exitCode(), 0);

        TokenStore store(makeFileBackend(folder));
        QVERIFY(testing::awaitVoid(store.loadAll()));
        QCOMPARE(store.load(TokenKind::robot), std::optional<QString>("robot-token-1234"));
    }
};

QTEST_GUILESS_MAIN(TokenSigtermTest)
#include "tst_tokensigterm.moc"
