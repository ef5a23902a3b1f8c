// The display's three measured paths, in one run:
//   upload  - a real zelvo-server acknowledges a robot upload (12 MP) until the
//             first frame that draws that photo, real time, 20 uploads;
//   decode  - a 12 MP JPEG from disk to the first frame that shows it;
//   memory  - resident memory over 1,000 slideshow steps through 300 photos.
// The photos are photo-like 12 MP JPEGs of a few MB each (gallery_bench_photos
// makes them; run.sh does that first), not flat test colours that compress
// to a few hundred kB and decode faster than any camera's photo.
// Usage: display_bench --photos DIR [upload|decode|memory]... (all three
// without one).
#include "AppContext.h"
#include "DisplayView.h"
#include "FakeHttpServer.h"
#include "FakeTimeSource.h"
#include "InstanceConfig.h"
#include "TokenStore.h"
#include "ZelvoClient.h"
#include "ZelvoServerFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

using namespace glimmora;
using namespace glimmora::testing;
using namespace Qt::StringLiterals;

namespace {

constexpr QSize screenSize{1024, 768};
constexpr int photoCount = 300;

// The folder of gallery_bench_photos' photo-NNN.jpg.
QString photoFolder;

QString photoPath(int i) { return QDir(photoFolder).filePath(u"photo-%1.jpg"_s.arg(i, 3, 10, QLatin1Char('0'))); }

QByteArray photo(int i)
{
    QFile f(photoPath(i));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Spins the event loop until pred holds or the time is up.
bool waitFor(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

long rssKb()
{
    QFile f(u"/proc/self/status"_s);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// The kiosk page in a window of its own, as on the stand.
struct Kiosk {
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window = std::make_unique<QQuickWindow>();
    QQuickItem* page = nullptr;
    qint64 framesSwapped = 0;

    bool load(AppContext& context, const QString& token, int fadeMs)
    {
        engine.addImportPath(u"qrc:/"_s);
        QQmlComponent component(&engine, QUrl(u"qrc:/Glimmora/Display/DisplayPage.qml"_s),
                                QQmlComponent::PreferSynchronous);
        QObject* object = component.createWithInitialProperties({{u"context"_s, QVariant::fromValue(&context)},
                                                                 {u"token"_s, token},
                                                                 {u"fullScreen"_s, false},
                                                                 {u"fadeMs"_s, fadeMs}});
        page = qobject_cast<QQuickItem*>(object);
        if (!page) {
            std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
            return false;
        }
        window->resize(screenSize);
        page->setParentItem(window->contentItem());
        page->setSize(screenSize);
        QObject::connect(window.get(), &QQuickWindow::frameSwapped, window.get(), [this] { ++framesSwapped; });
        window->show();
        return true;
    }
    QObject* slot(int i) const { return page->property(i == 0 ? "slotA" : "slotB").value<QObject*>(); }
    // The slot that draws photo id, loaded and not fully transparent.
    bool drawing(qint64 id) const
    {
        for (int i = 0; i < 2; ++i) {
            QObject* s = slot(i);
            if (s && s->property("phase").toString() == u"loaded"_s && s->property("opacity").toReal() > 0 &&
                s->property("url").toUrl().toString().contains(u"id=%1&"_s.arg(id)))
                return true;
        }
        return false;
    }
    // Milliseconds until the first frame swapped once pred holds.
    bool firstFrameWhen(const std::function<bool()>& pred, int timeoutMs)
    {
        if (!waitFor(pred, timeoutMs))
            return false;
        const qint64 before = framesSwapped;
        window->contentItem()->update();
        return waitFor([&] { return framesSwapped > before; }, timeoutMs);
    }
};

struct Stats {
    QList<double> ms;
    void print(const char* what) const
    {
        QList<double> s = ms;
        std::sort(s.begin(), s.end());
        std::printf("%s: n=%lld median=%.1f ms worst=%.1f ms best=%.1f ms\n", what, qlonglong(s.size()),
                    s.isEmpty() ? 0.0 : s.at(s.size() / 2), s.isEmpty() ? 0.0 : s.last(),
                    s.isEmpty() ? 0.0 : s.first());
    }
};

AppContext::Parts parts(QTemporaryDir& settings, std::unique_ptr<TimeSource> time = {})
{
    AppContext::Parts p;
    p.time = std::move(time);
    p.credentials = makeMemoryBackend();
    p.settingsFile = settings.filePath(u"glimmora.conf"_s);
    return p;
}

int benchUpload()
{
    ZelvoServerFixture server;
    if (!server.start()) {
        std::fprintf(stderr, "zelvo-server: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    QTemporaryDir settings;
    AppContext context(parts(settings)); // the system's clock: real polls every 4 s
    context.instance().setBaseUrl(server.baseUrl());
    Kiosk kiosk;
    if (!kiosk.load(context, server.displayToken(), 450))
        return 1;
    auto* view = kiosk.page->findChild<DisplayView*>(u"displayView"_s);
    waitFor([&] { return view->poll().galleryToken.has_value(); }, 10000);

    Stats stats;
    for (int i = 0; i < 20; ++i) {
        // Uploads land anywhere in the poll cycle.
        waitFor([] { return false; }, 700 + (i * 1373) % 3000);
        const QByteArray jpeg = photo(i);
        const ZelvoServerFixture::Reply up = server.upload(u"robot_manual"_s, jpeg, server.robotToken().toUtf8());
        QElapsedTimer acked;
        acked.start();
        const qint64 id = qint64(up.json.value(u"photo_id"_s).toDouble(-1));
        if (up.status != 200 || id <= 0) {
            std::fprintf(stderr, "upload %d failed: %d\n", i, up.status);
            return 1;
        }
        if (!kiosk.firstFrameWhen([&] { return kiosk.drawing(id); }, 15000)) {
            std::fprintf(stderr, "photo %lld never shown\n", qlonglong(id));
            return 1;
        }
        stats.ms << acked.nsecsElapsed() / 1e6;
    }
    stats.print("upload acknowledged -> first frame (12 MP, real zelvo-server, 4 s poll)");
    return 0;
}

int benchDecode()
{
    // The kiosk's polls go to a loopback stand-in that answers nothing useful.
    FakeHttpServer idle;
    if (!idle.listen())
        return 1;
    QTemporaryDir settings;
    AppContext context(parts(settings, std::make_unique<FakeTimeSource>()));
    context.instance().setBaseUrl(idle.baseUrl());
    Kiosk kiosk;
    if (!kiosk.load(context, u"x"_s, 0))
        return 1;
    QObject* slot = kiosk.slot(0);
    Stats stats;
    for (int i = 0; i < 10; ++i) {
        // A file of its own each round: nothing comes from the image cache.
        const QString path = photoPath(i);
        slot->setProperty("opacity", 1.0);
        QElapsedTimer t;
        t.start();
        slot->setProperty("url", QUrl::fromLocalFile(path));
        if (!kiosk.firstFrameWhen([&] { return slot->property("phase").toString() == u"loaded"_s; }, 10000))
            return 1;
        stats.ms << t.nsecsElapsed() / 1e6;
    }
    stats.print("12 MP JPEG decode + first frame (1024x768 window)");
    return 0;
}

int benchMemory()
{
    QTemporaryDir settings;
    auto fake = std::make_unique<FakeTimeSource>();
    FakeTimeSource* clock = fake.get();
    AppContext context(parts(settings, std::move(fake)));
    FakeHttpServer server;
    if (!server.listen())
        return 1;
    context.instance().setBaseUrl(server.baseUrl());
    QJsonArray list;
    for (int id = 1; id <= photoCount; ++id)
        list.append(QJsonObject{{u"id"_s, id}});
    // Read from disk for each request, so the bench's own memory does not
    // hold a gigabyte of photos that the display never would.
    server.setHandler([&](const RecordedRequest& r) -> ScriptedResponse {
        if (r.path.endsWith(u"photo.php"_s))
            return ScriptedResponse::raw(200, photo(int(r.queryValue(u"id"_s).toLongLong() - 1)), "image/jpeg");
        return ScriptedResponse::json({{u"photos"_s, list}});
    });
    Kiosk kiosk;
    if (!kiosk.load(context, u"display-1"_s, 0))
        return 1;
    auto* view = kiosk.page->findChild<DisplayView*>(u"displayView"_s);
    waitFor([&] { return view->hasCurrent(); }, 10000);
    clock->advance(DisplayView::takeoverMs);
    long at100 = 0, peak = 0;
    for (int step = 1; step <= 1000; ++step) {
        clock->advance(DisplayView::slideshowPeriodMs);
        const qint64 id = view->currentId();
        if (!kiosk.firstFrameWhen([&] { return kiosk.drawing(id); }, 10000)) {
            std::fprintf(stderr, "step %d: photo %lld not shown\n", step, qlonglong(id));
            return 1;
        }
        const long rss = rssKb();
        if (step == 100)
            at100 = rss;
        if (step > 100)
            peak = std::max(peak, rss);
        if (step % 100 == 0)
            std::printf("  step %4d: RSS %ld kB\n", step, rss);
    }
    std::printf("memory over 1000 steps, 300 photos: RSS at step 100 %ld kB, peak after %ld kB (%+.1f %%)\n", at100,
                peak, at100 > 0 ? 100.0 * double(peak - at100) / double(at100) : 0.0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
    QStringList which = app.arguments().mid(1);
    const qsizetype at = which.indexOf(u"--photos"_s);
    if (at >= 0 && at + 1 < which.size()) {
        photoFolder = which.at(at + 1);
        which.remove(at, 2);
    }
    for (int i = 0; i < photoCount; ++i) {
        if (QFileInfo(photoPath(i)).size() < 1000000) {
            std::fprintf(stderr, "no photo-like %s: display_bench --photos DIR (made by gallery_bench_photos DIR %d)\n",
                         qPrintable(photoPath(i)), photoCount);
            return 2;
        }
    }
    if (which.isEmpty())
        which = {u"decode"_s, u"memory"_s, u"upload"_s};
    int rc = 0;
    for (const QString& w : which) {
        if (w == u"upload"_s)
            rc |= benchUpload();
        else if (w == u"decode"_s)
            rc |= benchDecode();
        else if (w == u"memory"_s)
            rc |= benchMemory();
        std::fflush(stdout);
    }
    return rc;
}
