#pragma once

// The gallery's backend as its screen tests script it on a test context's
// server: "gallery_status" answers with whatever the test set last, and
// photo.php serves a real JPEG per photo id (a distinct colour each, so a
// screenshot shows that the cells are different photos).
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "ScreenHarness.h"
#include "TestContext.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QPainter>

#include <map>
#include <memory>
#include <optional>

namespace glimmora::testing {

inline QByteArray makeTestJpeg(int seed, QSize size = {480, 360})
{
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    const QColor a = QColor::fromHsv((seed * 47) % 360, 160, 230);
    const QColor b = QColor::fromHsv((seed * 47 + 60) % 360, 200, 120);
    QLinearGradient g(0, 0, size.width(), size.height());
    g.setColorAt(0, a);
    g.setColorAt(1, b);
    p.fillRect(image.rect(), g);
    p.setPen(Qt::white);
    QFont f;
    f.setPixelSize(size.height() / 3);
    f.setBold(true);
    p.setFont(f);
    p.drawText(image.rect(), Qt::AlignCenter, QString::number(seed));
    p.end();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return jpeg;
}

inline QJsonArray photoList(std::initializer_list<int> ids)
{
    QJsonArray out;
    for (int id : ids)
        out.append(QJsonObject{{"id", id}});
    return out;
}

class GalleryStand {
public:
    explicit GalleryStand(TestContext& t) : server(t.server())
    {
        server.setHandler([this](const RecordedRequest& r) { return answer(r); });
    }

    void setStatus(QJsonObject o, int httpStatus = 200)
    {
        status_ = std::move(o);
        httpStatus_ = httpStatus;
    }
    // Holds every "gallery_status" answer until releaseHeld().
    void setHoldStatus(bool hold) { hold_ = hold; }
    void setDeleteStatus(int httpStatus) { deleteStatus_ = httpStatus; }
    void setUnlockStatus(int httpStatus) { unlockStatus_ = httpStatus; }

    FakeHttpServer& server;

private:
    ScriptedResponse answer(const RecordedRequest& r)
    {
        if (r.path.endsWith(QLatin1String("/photo.php"))) {
            const int id = r.query.queryItemValue("id").toInt();
            auto it = jpegs_.find(id);
            if (it == jpegs_.end())
                it = jpegs_.emplace(id, makeTestJpeg(id)).first;
            return ScriptedResponse::raw(200, it->second, "image/jpeg");
        }
        const QString action = r.action();
        if (action == QLatin1String(Endpoints::galleryStatus)) {
            auto s = ScriptedResponse::json(status_, httpStatus_);
            s.hold = hold_;
            return s;
        }
        if (action == QLatin1String(Endpoints::deleteGallery))
            return ScriptedResponse::json(deleteStatus_ < 400 ? QJsonObject{{"ok", true}}
                                                              : QJsonObject{{"error", "Löschen fehlgeschlagen"}},
                                          deleteStatus_);
        if (action == QLatin1String(Endpoints::submitUnlock))
            return ScriptedResponse::json(unlockStatus_ < 400 ? QJsonObject{{"ok", true}}
                                                              : QJsonObject{{"error", "Zu viele Anfragen"}},
                                          unlockStatus_);
        if (action == QLatin1String(Endpoints::health)) // TestContext::settle's round trip
            return TestContext::answer({});
        return ScriptedResponse::json({{"error", "unscripted"}}, 404);
    }

    QJsonObject status_{{"state", "current"}};
    int httpStatus_ = 200;
    bool hold_ = false;
    int deleteStatus_ = 200;
    int unlockStatus_ = 200;
    std::map<int, QByteArray> jpegs_;
};

// What a screen test of the gallery page stands on: a context and its stand
// per test, and the page in a fresh harness. A test class derives from it
// next to QObject and calls setUp from init, tearDown from cleanup.
class GalleryPageTest {
protected:
    void setUp()
    {
        t.emplace();
        backend_.emplace(*t);
    }
    // The page goes before the backend it may still be waiting on.
    void tearDown()
    {
        t->server().releaseHeld();
        screen_.reset();
        backend_.reset();
        t.reset();
    }

    bool open(const QString& token)
    {
        screen_ = std::make_unique<ScreenHarness>();
        screen_->setPageContext(&t->context());
        return screen_->load(QUrl(QStringLiteral("qrc:/Glimmora/Gallery/GalleryPage.qml")), {{"token", token}});
    }

    std::optional<TestContext> t;
    std::optional<GalleryStand> backend_;
    std::unique_ptr<ScreenHarness> screen_;
};

} // namespace glimmora::testing
