// Enqueues photos into the folder given as argument until it is killed,
// printing "stored <id>" once each entry is on disk. No token, so nothing is
// ever sent: the process only writes.
#include "ClockSync.h"
#include "FakeTimeSource.h"
#include "InstanceConfig.h"
#include "UploadOutbox.h"
#include "ZelvoClient.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstring>

using namespace glimmora;

namespace {

// A marker at each end, so a reader can tell a cut-off photo; random bytes
// after the first, so no run repeats an earlier run's photos.
QByteArray photo(int n)
{
    const qsizetype size = 2'000'000 + (n % 7) * 150'000;
    QByteArray bytes(size, char(n % 251));
    bytes[0] = char(0xFF);
    bytes[1] = char(0xD8);
    const quint64 salt = QRandomGenerator::global()->generate64();
    std::memcpy(bytes.data() + 2, &salt, sizeof salt);
    bytes[size - 2] = char(0xFF);
    bytes[size - 1] = char(0xD9);
    return bytes;
}

QCoro::Task<> run(UploadOutbox& outbox)
{
    for (int n = 0;; ++n) {
        const OutboxResult result =
            co_await outbox.enqueue(TokenKind::device, QStringLiteral("upload_photo"), {}, photo(n));
        if (result.state == OutboxResult::State::waiting) {
            std::printf("stored %s\n", qPrintable(result.id));
            std::fflush(stdout);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir settingsDir;
    InstanceConfig config(settingsDir.filePath(QStringLiteral("glimmora.conf")));
    testing::FakeTimeSource time;
    ClockSync clock(time);
    ZelvoClient client(config, clock, time);
    UploadOutbox outbox(QString::fromLocal8Bit(argv[1]), client, time, [](TokenKind) { return QString(); });
    QTimer::singleShot(0, &app, [&outbox] { run(outbox); });
    return app.exec();
}
