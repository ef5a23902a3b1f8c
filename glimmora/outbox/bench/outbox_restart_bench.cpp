// 100 photos through the outbox while zelvo-server is killed (-9) and
// restarted twice. Prints how long the queue took to empty after the server
// came back the last time, and checks that every photo landed exactly once.
#include "ClockSync.h"
#include "InstanceConfig.h"
#include "TimeSource.h"
#include "TokenStore.h"
#include "UploadOutbox.h"
#include "ZelvoClient.h"
#include "ZelvoServerFixture.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace glimmora;

namespace {

// The hue keeps the photos apart: 37 shares no factor with 360, so n below 360 never gives the
// same hue twice (n = 10 gives 370 % 360 = 10, n = 99 gives 3663 % 360 = 63). Equal photos of one
// kind would count as duplicates, and fewer than the full number would reach the server.
QByteArray photo(int n)
{
    QImage image(320, 240, QImage::Format_RGB32);
    image.fill(QColor::fromHsv((n * 37) % 360, 200, 200));
    // Writes n white pixels into the top row, so n must not exceed the image width of 320.
    for (int x = 0; x < n; ++x)
        image.setPixel(x, 0, qRgb(255, 255, 255));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return jpeg;
}

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The condition is tested before the clock, so one that already holds returns without spinning.
// The last call to done() also counts a condition met during the final 5 ms slice.
bool spinUntil(const std::function<bool()>& done, int limitMs)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limitMs)
        spin(5);
    return done();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::ZelvoServerFixture server;
    // The per-device limit is the stand's business, not the outbox's.
    if (!server.start({2, QStringLiteral("\n[uploads]\nper_device_per_minute = 10000\n")})) {
        std::fprintf(stderr, "server: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    const QString token = server.photographerToken();
    // Its own settings file: the user's chosen instance stays as it is.
    QTemporaryDir settingsDir;
    InstanceConfig config(settingsDir.filePath(QStringLiteral("glimmora.conf")));
    config.setBaseUrl(server.baseUrl());
    SystemTimeSource time;
    ClockSync clock(time);
    ZelvoClient client(config, clock, time);
    client.setTimeoutMs(5000);
    QTemporaryDir folder;
    UploadOutbox::Options options;
    options.firstRetryMs = 250;
    options.maxRetryMs = 1000;
    options.maxParallelRetries = 4;
    UploadOutbox outbox(
        folder.filePath(QStringLiteral("outbox")), client, time, [&](TokenKind) { return token; }, options);

    constexpr int total = 100;
    int enqueued = 0;
    auto enqueueSome = [&](int upTo) {
        for (; enqueued < upTo; ++enqueued)
            outbox.enqueue(TokenKind::device, QStringLiteral("upload_photo"), {}, photo(enqueued));
    };

    enqueueSome(30);
    spin(300);
    server.killServer();
    enqueueSome(60);
    spin(1000);
    if (!server.restartServer())
        return std::fprintf(stderr, "restart: %s\n", qPrintable(server.errorString())), 1;
    spin(300);
    server.killServer();
    enqueueSome(total);
    spin(1000);
    QElapsedTimer sinceBack;
    if (!server.restartServer())
        return std::fprintf(stderr, "restart: %s\n", qPrintable(server.errorString())), 1;
    sinceBack.start();
    const bool emptied = spinUntil([&] { return outbox.waitingCount() == 0 && !outbox.busy(); }, 60000);
    const qint64 ms = sinceBack.elapsed();

    const auto status =
        server.get(QStringLiteral("gallery_status"), {{QStringLiteral("token"), server.currentGalleryToken()}});
    const auto stored = status.json.value(QStringLiteral("photos")).toArray().size();
    std::printf("photos: %d enqueued, %lld stored, %d waiting\n", total, static_cast<long long>(stored),
                outbox.waitingCount());
    std::printf("queue empty %lld ms after the server came back the second time\n", static_cast<long long>(ms));
    return emptied && stored == total ? 0 : 1;
}
