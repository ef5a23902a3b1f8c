// A real kill -9 of a process that is writing outbox entries: whatever it
// left, the folder loads, every loaded entry holds a whole photo, every
// entry the process reported as stored is there, and no stray file stays.
#include "ClockSync.h"
#include "FakeTimeSource.h"
#include "InstanceConfig.h"
#include "UploadOutbox.h"
#include "ZelvoClient.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace glimmora;

class OutboxCrashTest : public QObject {
    Q_OBJECT

private slots:
    void killedMidEnqueueLeavesOnlyWholeEntries()
    {
        QStandardPaths::setTestModeEnabled(true);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        InstanceConfig config(dir.filePath(QStringLiteral("glimmora.conf")));
        testing::FakeTimeSource time;
        ClockSync clock(time);
        ZelvoClient client(config, clock, time);
        QSet<QString> reported;

        for (int round = 0; round < 4; ++round) {
            QProcess helper;
            helper.start(QStringLiteral(OUTBOX_CRASH_HELPER), {dir.path()});
            QVERIFY(helper.waitForStarted(5000));
            QByteArray out;
            const int wanted = 2 + round;
            QDeadlineTimer limit(20000);
            while (out.count("stored ") < wanted && !limit.hasExpired())
                if (helper.waitForReadyRead(1000))
                    out += helper.readAllStandardOutput();
            QVERIFY2(out.count("stored ") >= wanted, out.constData());
            // Somewhere inside the next photo's write.
            QTest::qSleep(int(QRandomGenerator::global()->bounded(40)));
            helper.kill();
            QVERIFY(helper.waitForFinished(5000));
            QCOMPARE(helper.exitStatus(), QProcess::CrashExit);
            out += helper.readAllStandardOutput();
            for (const QByteArray& line : out.split('\n'))
                if (line.startsWith("stored "))
                    reported.insert(QString::fromLatin1(line.mid(7)));

            UploadOutbox outbox(dir.path(), client, time, [](TokenKind) { return QString(); });
            QSet<QString> loaded;
            for (const OutboxEntry& entry : outbox.entries()) {
                loaded.insert(entry.id);
                QFile file(entry.jpegPath);
                QVERIFY(file.open(QIODevice::ReadOnly));
                const QByteArray bytes = file.readAll();
                QVERIFY(bytes.size() >= 2'000'000);
                QVERIFY(bytes.startsWith("\xFF\xD8"));
                QVERIFY2(bytes.endsWith("\xFF\xD9"), qPrintable(entry.id));
            }
            for (const QString& id : reported)
                QVERIFY2(loaded.contains(id), qPrintable(id));
            // Only whole pairs remain: temporary files and orphans are gone.
            QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2 * loaded.size());
        }
    }
};

QTEST_GUILESS_MAIN(OutboxCrashTest)
#include "tst_outbox_crash.moc"
