// The real program, twice: the second start hands its link to the first
// and exits; the first one's window opens that gallery.
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace Qt::StringLiterals;

class GlimmoraProcessTest : public QObject {
    Q_OBJECT

    QTemporaryDir tmp_;

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The per-user socket lives in the temp folder: a private one keeps
        // this test away from a Glimmora the developer has open.
        env.insert(u"TMPDIR"_s, tmp_.path());
        env.insert(u"XDG_CONFIG_HOME"_s, tmp_.filePath(u"config"_s));
        // Tokens in a file of the test's own: no session bus, so no keyring.
        env.insert(u"XDG_DATA_HOME"_s, tmp_.filePath(u"data"_s));
        env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, u"unix:path=/nonexistent/glimmora-no-bus"_s);
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        env.insert(u"QT_QUICK_BACKEND"_s, u"software"_s);
        env.insert(u"GLIMMORA_REPORT_LINKS"_s, u"1"_s);
        // And an instance of its own, beside any other test's app.
        env.insert(u"GLIMMORA_INSTANCE"_s, u"process-test-%1"_s.arg(QCoreApplication::applicationPid()));
        return env;
    }

    // Reads lines until one equals want; false after timeoutMs.
    static bool readUntil(QProcess& p, const QByteArray& want, QByteArrayList& seen, int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            while (p.canReadLine()) {
                const QByteArray line = p.readLine().trimmed();
                seen << line;
                if (line == want)
                    return true;
            }
            if (p.state() == QProcess::NotRunning)
                return false;
            p.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        }
        return false;
    }

private slots:
    void secondStartForwardsItsLink()
    {
        QVERIFY(tmp_.isValid());
        QProcess first;
        first.setProcessEnvironment(environment());
        first.start(QStringLiteral(GLIMMORA_APP_PATH), {u"glimmora://g/ErsterLink"_s});
        QVERIFY(first.waitForStarted());
        QByteArrayList seen;
        QVERIFY2(readUntil(first, "glimmora: ready", seen), seen.join('\n').constData());
        // Its own first argument opened the gallery.
        QVERIFY(seen.contains("glimmora: zvOpenGallery ErsterLink"));

        QProcess second;
        second.setProcessEnvironment(environment());
        second.start(QStringLiteral(GLIMMORA_APP_PATH), {u"https://zelvo.example.org/zelvo/#/g/Zweit3r?x=1"_s});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(!second.readAllStandardOutput().contains("ready")); // no second window
        QCOMPARE(QString::fromUtf8(second.readAllStandardError()).trimmed().split(u'\n').last(),
                 u"Glimmora läuft bereits – das Fenster wird nach vorn geholt."_s);
        QVERIFY2(readUntil(first, "glimmora: zvOpenGallery Zweit3r", seen), seen.join('\n').constData());

        // A start without a link, and one with a link without a token: both
        // hand over and exit; nothing opens. A last start with a token shows
        // the first instance has handled everything before it.
        const QList<QStringList> starts{{}, {u"glimmora://g/"_s}, {u"glimmora://g/Dritter"_s}};
        for (const QStringList& args : starts) {
            QProcess later;
            later.setProcessEnvironment(environment());
            later.start(QStringLiteral(GLIMMORA_APP_PATH), args);
            QVERIFY(later.waitForFinished(10000));
            QCOMPARE(later.exitCode(), 0);
        }
        seen.clear();
        QVERIFY2(readUntil(first, "glimmora: zvOpenGallery Dritter", seen), seen.join('\n').constData());
        QCOMPARE(
            std::count_if(seen.cbegin(), seen.cend(), [](const QByteArray& l) { return l.contains("zvOpenGallery"); }),
            1);
        QCOMPARE(first.state(), QProcess::Running);

        // A kiosk that cannot start beside the running app says so and
        // fails, so the unit does not take it for a kiosk that runs.
        QProcess kiosk;
        kiosk.setProcessEnvironment(environment());
        kiosk.start(QStringLiteral(GLIMMORA_APP_PATH), {u"--kiosk"_s, u"display"_s});
        QVERIFY(kiosk.waitForFinished(10000));
        QCOMPARE(kiosk.exitStatus(), QProcess::NormalExit);
        QCOMPARE(kiosk.exitCode(), 1);
        QVERIFY(QString::fromUtf8(kiosk.readAllStandardError()).contains(u"Glimmora läuft bereits"_s));

        // Another instance name is another app: it runs its own window.
        QProcess other;
        QProcessEnvironment otherEnv = environment();
        otherEnv.insert(u"GLIMMORA_INSTANCE"_s, u"process-test-other-%1"_s.arg(QCoreApplication::applicationPid()));
        other.setProcessEnvironment(otherEnv);
        other.start(QStringLiteral(GLIMMORA_APP_PATH), {u"glimmora://g/Eigener"_s});
        QVERIFY(other.waitForStarted());
        QByteArrayList otherSeen;
        QVERIFY2(readUntil(other, "glimmora: ready", otherSeen), otherSeen.join('\n').constData());
        QVERIFY(otherSeen.contains("glimmora: zvOpenGallery Eigener"));
        other.terminate();
        QVERIFY(other.waitForFinished(10000));

        first.terminate();
        QVERIFY(first.waitForFinished(10000));
    }

    void kioskStartOpensItsRoleAndLeavesCleanlyOnSigterm()
    {
        QVERIFY(tmp_.isValid());
        QProcess kiosk;
        kiosk.setProcessEnvironment(environment());
        kiosk.start(QStringLiteral(GLIMMORA_APP_PATH), {u"--kiosk"_s, u"display"_s});
        QVERIFY(kiosk.waitForStarted());
        QByteArrayList seen;
        QVERIFY2(readUntil(kiosk, "glimmora: screen qrc:/Glimmora/Display/DisplaySetupPage.qml", seen),
                 seen.join('\n').constData());
        // systemctl stop: out through the normal exit.
        kiosk.terminate();
        QVERIFY(kiosk.waitForFinished(10000));
        QCOMPARE(kiosk.exitStatus(), QProcess::NormalExit);
        QCOMPARE(kiosk.exitCode(), 0);
    }

    void unattendedStartOfAnotherRoleIsRefused()
    {
        QProcess wrong;
        wrong.setProcessEnvironment(environment());
        wrong.start(QStringLiteral(GLIMMORA_APP_PATH), {u"--kiosk=admin"_s});
        QVERIFY(wrong.waitForFinished(10000));
        QCOMPARE(wrong.exitStatus(), QProcess::NormalExit);
        // The unit does not restart on 2.
        QCOMPARE(wrong.exitCode(), 2);
    }
};

QTEST_GUILESS_MAIN(GlimmoraProcessTest)
#include "tst_glimmoraprocess.moc"
