// Peak memory of the gallery screen showing a round of 12-megapixel photos
// from a real zelvo-server.
//
//   gallery_memory_bench --cache DIR [--photos 300]
//                            [--cell drawn|full] [--layout grid|all]
//       (photos made by gallery_bench_photos) starts zelvo-server, uploads the photos into the current round,
//       opens the gallery and waits until every photo has been decoded,
//       then prints the process's peak resident memory (VmHWM).
//
// --layout grid is the real GalleryPage: its GridView only creates the
// cells in view, so the run scrolls through the whole grid, a screenful at
// a time, and waits at every stop until each cell in view shows its photo.
// --layout all puts every cell on screen at once (a Flow), so nothing can
// be skipped or freed by scrolling. --cell full swaps the photo for the same
// image element with sourceSize unset, i.e. decoded at full resolution.
//
// One measurement per process: the peak of a process never goes down.
#include "AppContext.h"
#include "GalleryView.h"
#include "InstanceConfig.h"
#include "TokenStore.h"
#include "ZelvoServerFixture.h"

#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <functional>
#include <vector>

using namespace glimmora;

namespace {

QString photoPath(const QString& dir, int i)
{
    return QDir(dir).filePath(QStringLiteral("photo-%1.jpg").arg(i, 3, 10, QLatin1Char('0')));
}

// kB from /proc/self/status ("VmHWM", "VmRSS").
long statusKb(const char* key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray wanted = QByteArray(key) + ':';
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(wanted))
            return line.mid(wanted.size()).trimmed().split(' ').first().toLong();
    return -1;
}

bool waitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

QList<QQuickItem*> cellsIn(QQuickItem* root)
{
    QList<QQuickItem*> out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        for (QQuickItem* child : item->childItems()) {
            if (child->objectName().startsWith(QLatin1String("photoCell_")))
                out.append(child);
            else
                walk(child);
        }
    };
    walk(root);
    return out;
}

int run(const QString& dir, int count, const QString& cell, const QString& layout)
{
    for (int i = 0; i < count; ++i)
        if (!QFile::exists(photoPath(dir, i))) {
            std::fprintf(stderr, "missing %s: run gallery_bench_photos first\n", qPrintable(photoPath(dir, i)));
            return 1;
        }

    testing::ZelvoServerFixture server;
    testing::ZelvoServerFixture::Options options;
    // One photographer uploads the whole round at once.
    options.extraConfig = QStringLiteral("\n[uploads]\nper_device_per_minute = 100000\n");
    if (!server.start(options)) {
        std::fprintf(stderr, "zelvo-server did not start: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    QElapsedTimer uploadTime;
    uploadTime.start();
    for (int i = 0; i < count; ++i) {
        QFile f(photoPath(dir, i));
        if (!f.open(QIODevice::ReadOnly) || server.uploadPhotoAsPhotographer(f.readAll()) < 0) {
            std::fprintf(stderr, "upload %d failed\n", i);
            return 1;
        }
    }
    const QString token = server.currentGalleryToken();
    std::fprintf(stderr, "uploaded %d photos in %.1f s, gallery %s\n", count, uploadTime.elapsed() / 1000.0,
                 qPrintable(token));
    // The app's services on real time, with tokens and settings of their own.
    QTemporaryDir settingsDir;
    AppContext::Parts parts;
    parts.credentials = makeMemoryBackend();
    parts.settingsFile = settingsDir.filePath(QStringLiteral("glimmora.conf"));
    parts.outboxFolder = settingsDir.filePath(QStringLiteral("outbox"));
    AppContext context(std::move(parts));
    context.instance().setBaseUrl(server.baseUrl());

    const long baselineKb = statusKb("VmRSS");
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQuickWindow window;
    window.resize(390, 844);
    QQmlComponent photoCell(&engine,
                            cell == QLatin1String("full")
                                ? QUrl(QStringLiteral("qrc:/gallery-bench/FullSizePhoto.qml"))
                                : QUrl(QStringLiteral("qrc:/gallery-bench/DrawnSizePhoto.qml")));
    const QUrl pageUrl = layout == QLatin1String("all") ? QUrl(QStringLiteral("qrc:/gallery-bench/AllPhotosPage.qml"))
                                                        : QUrl(QStringLiteral("qrc:/Glimmora/Gallery/GalleryPage.qml"));
    QQmlComponent pageComponent(&engine, pageUrl);
    QVariantMap props{{QStringLiteral("token"), token}, {QStringLiteral("context"), QVariant::fromValue(&context)}};
    if (layout == QLatin1String("all") || cell == QLatin1String("full"))
        props.insert(QStringLiteral("photoCell"), QVariant::fromValue(&photoCell));
    auto* page = qobject_cast<QQuickItem*>(pageComponent.createWithInitialProperties(props));
    if (!page) {
        std::fprintf(stderr, "%s\n", qPrintable(pageComponent.errorString() + photoCell.errorString()));
        return 1;
    }
    page->setParentItem(window.contentItem());
    page->setSize(QSizeF(window.size()));
    window.show();

    auto* view = page->findChild<GalleryView*>(QStringLiteral("galleryView"));
    if (!waitUntil([&] { return view->photos()->count() == count; }, 30000)) {
        std::fprintf(stderr, "the gallery did not show %d photos\n", count);
        return 1;
    }

    QElapsedTimer loadTime;
    loadTime.start();
    QSet<QString> loaded;
    bool failed = false;
    // Every cell that exists right now has its photo (or the run fails).
    const auto settle = [&](QQuickItem* root) {
        return waitUntil(
            [&] {
                bool all = true;
                for (QQuickItem* c : cellsIn(root)) {
                    const QString phase = c->property("phase").toString();
                    if (phase == QLatin1String("loaded"))
                        loaded.insert(c->objectName());
                    else if (phase == QLatin1String("failed"))
                        failed = true;
                    else
                        all = false;
                }
                return all || failed;
            },
            120000);
    };

    if (layout == QLatin1String("all")) {
        if (!settle(page))
            return 1;
    } else {
        auto* grid = page->findChild<QQuickItem*>(QStringLiteral("photoGrid"));
        const auto real = [&](const char* name) { return grid->property(name).toReal(); };
        // A screenful at a time, with a little overlap, top to bottom.
        const qreal step = grid->height() * 0.9;
        for (qreal y = real("originY") - real("topMargin");; y += step) {
            const qreal maxY = real("originY") + real("contentHeight") + real("bottomMargin") - grid->height();
            grid->setProperty("contentY", std::min(y, maxY));
            if (!settle(grid))
                return 1;
            if (y >= maxY)
                break;
        }
    }
    const long peakKb = statusKb("VmHWM");
    std::printf("cell=%s layout=%s photos=%d decoded=%lld failed=%s load_s=%.1f baseline_rss_mb=%.1f "
                "peak_rss_mb=%.1f\n",
                qPrintable(cell), qPrintable(layout), count, qlonglong(loaded.size()), failed ? "yes" : "no",
                loadTime.elapsed() / 1000.0, baselineKb / 1024.0, peakKb / 1024.0);
    delete page;
    return failed || loaded.size() != count ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    QCommandLineParser parser;
    parser.addOption(
        {QStringLiteral("cache"), QStringLiteral("folder of the generated photos"), QStringLiteral("dir")});
    parser.addOption(
        {QStringLiteral("photos"), QStringLiteral("how many (300)"), QStringLiteral("n"), QStringLiteral("300")});
    parser.addOption(
        {QStringLiteral("cell"), QStringLiteral("drawn or full"), QStringLiteral("cell"), QStringLiteral("drawn")});
    parser.addOption(
        {QStringLiteral("layout"), QStringLiteral("grid or all"), QStringLiteral("layout"), QStringLiteral("grid")});
    parser.addHelpOption();
    parser.process(app);
    if (!parser.isSet(QStringLiteral("cache")))
        parser.showHelp(2);
    return run(parser.value(QStringLiteral("cache")), parser.value(QStringLiteral("photos")).toInt(),
               parser.value(QStringLiteral("cell")), parser.value(QStringLiteral("layout")));
}
