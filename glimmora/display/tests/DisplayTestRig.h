#pragma once

// What the display's page tests and PNGs share: a poll answer and photos the
// fake server hands out.
#include "TestContext.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QJsonArray>
#include <QLinearGradient>
#include <QPainter>

#include <optional>

namespace glimmora::testing {

inline QJsonObject displayAnswer(const QList<qint64>& ids, bool extras = true)
{
    QJsonArray photos;
    for (qint64 id : ids)
        photos.append(QJsonObject{{QStringLiteral("id"), id}});
    QJsonObject o{{QStringLiteral("photos"), photos}};
    if (extras) {
        o.insert(QStringLiteral("gallery_token"), QStringLiteral("gT1abc"));
        o.insert(QStringLiteral("selfie_code"), QStringLiteral("482913"));
        o.insert(QStringLiteral("wifi"),
                 QJsonObject{{QStringLiteral("ssid"), QStringLiteral("Glühwein-Stand")},
                             {QStringLiteral("password"), QStringLiteral("sterne;2026")}});
    }
    return o;
}

// A JPEG whose colour tells the photo id, so a PNG shows which one is up.
inline QByteArray displayPhotoJpeg(qint64 id, QSize size = {1200, 800}, bool bright = false)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, size.width(), size.height());
    g.setColorAt(0, bright ? QColor(255, 255, 250) : QColor::fromHsv(int(id * 47 % 360), 160, 230));
    g.setColorAt(1, bright ? QColor(235, 240, 245) : QColor::fromHsv(int(id * 47 % 360), 220, 90));
    p.fillRect(image.rect(), g);
    p.setPen(Qt::white);
    QFont f;
    f.setPixelSize(size.height() / 4);
    p.setFont(f);
    p.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("#%1").arg(id));
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

// Snow in the sun: nearly white all over, and 4:3 as the display, so it
// lies behind the codes too.
inline QByteArray brightPhotoJpeg(QSize size = {1024, 768})
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(250, 250, 246));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

// The fake stand: photo.php answers with the photo its "id" asks for,
// display_status with whatever `answer` holds at the time (a 500 while it
// holds nothing).
struct DisplayStand {
    explicit DisplayStand(TestContext& t)
    {
        t.server().setHandler([this](const RecordedRequest& r) -> ScriptedResponse {
            if (r.path.endsWith(QStringLiteral("photo.php"))) {
                ++photoRequests;
                const qint64 id = r.queryValue(QStringLiteral("id")).toLongLong();
                return ScriptedResponse::raw(200, brightPhotos ? brightPhotoJpeg() : displayPhotoJpeg(id),
                                             "image/jpeg");
            }
            if (refuseToken)
                return TestContext::answer({{QStringLiteral("error"), QStringLiteral("Unbekanntes Gerät.")}}, 403);
            if (!answer)
                return TestContext::answer({{QStringLiteral("error"), QStringLiteral("kaputt")}}, 500);
            return TestContext::answer(*answer);
        });
    }
    std::optional<QJsonObject> answer;
    // display_status refuses the token (403), as for a mistyped one.
    bool refuseToken = false;
    int photoRequests = 0;
    // Every photo a sunny white one: what the codes and captions must hold on.
    bool brightPhotos = false;
};

} // namespace glimmora::testing
