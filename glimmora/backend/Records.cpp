#include "Records.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QLocale>
#include <QVariant>

#include <cmath>

namespace glimmora {

namespace {

// Numbers arrive either as exact 64-bit integers (the JSON text had no
// fraction and fits) or as doubles.
std::optional<qint64> exactInteger(const QJsonValue& v)
{
    const QVariant var = v.toVariant();
    if (var.typeId() == QMetaType::LongLong)
        return var.toLongLong();
    return std::nullopt;
}

QString doubleText(double d)
{
    if (d == 0)
        return QStringLiteral("0");
    // Integral values give their digits alone; others the shortest text that
    // reads back as the same double, always in plain decimal notation.
    return QString::number(d, 'f', QLocale::FloatingPointShortest);
}

std::optional<QString> selfieCodeOf(const QJsonObject& o)
{
    const QJsonValue v = o.value(QStringLiteral("selfie_code"));
    if (v.isObject())
        return jsonString(v.toObject(), QStringLiteral("code"));
    return jsonString(o, QStringLiteral("selfie_code"));
}

std::optional<QString> nested(const QJsonObject& o, const QString& outer, const QString& key)
{
    const QJsonValue v = o.value(outer);
    if (!v.isObject())
        return std::nullopt;
    return jsonString(v.toObject(), key);
}

} // namespace

std::optional<QString> jsonString(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    if (v.isString())
        return v.toString();
    if (v.isBool())
        return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    if (v.isDouble()) {
        if (const auto i = exactInteger(v))
            return QString::number(*i);
        return doubleText(v.toDouble());
    }
    return std::nullopt;
}

std::optional<qint64> jsonInt(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    if (v.isBool())
        return v.toBool() ? 1 : 0;
    if (!v.isDouble())
        return std::nullopt;
    if (const auto i = exactInteger(v))
        return *i;
    const double d = std::trunc(v.toDouble());
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (!(d >= -limit && d < limit))
        return std::nullopt;
    return qint64(d);
}

std::optional<double> jsonDouble(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    if (v.isBool())
        return v.toBool() ? 1.0 : 0.0;
    if (v.isDouble())
        return v.toDouble();
    return std::nullopt;
}

bool jsonBool(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    if (v.isBool())
        return v.toBool();
    if (v.isDouble())
        return v.toDouble() == 1.0;
    if (v.isString())
        return v.toString() == QLatin1String("true");
    return false;
}

std::optional<QList<QJsonObject>> jsonObjects(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    if (!v.isArray())
        return std::nullopt;
    QList<QJsonObject> out;
    const QJsonArray array = v.toArray();
    for (const QJsonValue& element : array) {
        if (element.isObject())
            out.append(element.toObject());
    }
    return out;
}

QList<qint64> photoIdList(const QJsonObject& o)
{
    QList<qint64> ids;
    const auto photos = jsonObjects(o, QStringLiteral("photos"));
    if (!photos)
        return ids;
    for (const QJsonObject& photo : *photos) {
        if (const auto id = jsonInt(photo, QStringLiteral("id")))
            ids.append(*id);
    }
    return ids;
}

GalleryState galleryStateFromWord(const std::optional<QString>& word)
{
    if (!word)
        return GalleryState::unknown;
    for (GalleryState s : {GalleryState::current, GalleryState::old, GalleryState::expired, GalleryState::deleted}) {
        if (*word == wordOf(s))
            return s;
    }
    return GalleryState::unknown;
}

QString wordOf(GalleryState state)
{
    switch (state) {
    case GalleryState::current:
        return QStringLiteral("current");
    case GalleryState::old:
        return QStringLiteral("old");
    case GalleryState::expired:
        return QStringLiteral("expired");
    case GalleryState::deleted:
        return QStringLiteral("deleted");
    case GalleryState::unknown:
        break;
    }
    return QStringLiteral("unknown");
}

GalleryStatus GalleryStatus::read(const QJsonObject& o)
{
    GalleryStatus r;
    r.state = galleryStateFromWord(jsonString(o, QStringLiteral("state")));
    r.validUntilSec = jsonDouble(o, QStringLiteral("valid_until"));
    r.secondsLeft = jsonInt(o, QStringLiteral("seconds_left"));
    r.graceSecondsLeft = jsonInt(o, QStringLiteral("grace_seconds_left"));
    r.photoIds = photoIdList(o);
    r.photoCount = jsonInt(o, QStringLiteral("count"));
    return r;
}

DisplayPoll DisplayPoll::read(const QJsonObject& o)
{
    DisplayPoll r;
    r.photoIds = photoIdList(o);
    if (!r.photoIds.isEmpty())
        r.latestId = r.photoIds.last();
    r.galleryToken = jsonString(o, QStringLiteral("gallery_token"));
    r.selfieCode = selfieCodeOf(o);
    r.wifiSsid = nested(o, QStringLiteral("wifi"), QStringLiteral("ssid"));
    r.wifiPassword = nested(o, QStringLiteral("wifi"), QStringLiteral("password"));
    return r;
}

ArchiveRound ArchiveRound::read(const QJsonObject& o)
{
    ArchiveRound r;
    r.id = jsonInt(o, QStringLiteral("id")).value_or(0);
    r.token = jsonString(o, QStringLiteral("token"));
    r.secondsLeft = jsonInt(o, QStringLiteral("seconds_left")).value_or(0);
    r.deleted = jsonBool(o, QStringLiteral("deleted"));
    r.count = jsonInt(o, QStringLiteral("count")).value_or(0);
    return r;
}

AdminArchive AdminArchive::read(const QJsonObject& o)
{
    AdminArchive r;
    for (const QJsonObject& g : jsonObjects(o, QStringLiteral("groups")).value_or(QList<QJsonObject>()))
        r.rounds.append(ArchiveRound::read(g));
    const QJsonValue current = o.value(QStringLiteral("current"));
    if (current.isObject())
        r.currentCount = jsonInt(current.toObject(), QStringLiteral("count")).value_or(0);
    r.heldCount = jsonInt(o, QStringLiteral("held")).value_or(0);
    return r;
}

ExtensionRequest ExtensionRequest::read(const QJsonObject& o)
{
    ExtensionRequest r;
    r.id = jsonInt(o, QStringLiteral("id")).value_or(0);
    r.round = jsonInt(o, QStringLiteral("round")).value_or(0);
    r.name = jsonString(o, QStringLiteral("name")).value_or(QString());
    r.contact = jsonString(o, QStringLiteral("contact")).value_or(QString());
    r.message = jsonString(o, QStringLiteral("message")).value_or(QString());
    r.createdAtSec = jsonDouble(o, QStringLiteral("created_at")).value_or(0);
    return r;
}

QList<ExtensionRequest> ExtensionRequest::readAll(const QJsonObject& answer)
{
    QList<ExtensionRequest> all;
    for (const QJsonObject& o : jsonObjects(answer, QStringLiteral("requests")).value_or(QList<QJsonObject>()))
        all.append(read(o));
    return all;
}

RestoreResult RestoreResult::read(const QJsonObject& o) { return {jsonInt(o, QStringLiteral("restored"))}; }

ExtendResult ExtendResult::read(const QJsonObject& o) { return {jsonInt(o, QStringLiteral("seconds_left"))}; }

AdminLogin AdminLogin::read(const QJsonObject& o)
{
    const auto nonEmpty = [&o](const char* key) -> std::optional<QString> {
        std::optional<QString> text = jsonString(o, QString::fromLatin1(key));
        if (text && text->isEmpty())
            return std::nullopt;
        return text;
    };
    AdminLogin r;
    r.token = nonEmpty("admin_token");
    if (!r.token)
        r.token = nonEmpty("token");
    r.deviceCookie = nonEmpty("device_cookie");
    return r;
}

PhotographerRegistration PhotographerRegistration::read(const QJsonObject& o)
{
    return {jsonString(o, QStringLiteral("device_token"))};
}

HealthInfo HealthInfo::read(const QJsonObject& o) { return {jsonString(o, QStringLiteral("version"))}; }

RobotUploadResult RobotUploadResult::read(const QJsonObject& o)
{
    const QJsonValue id = o.value(QStringLiteral("photo_id"));
    const double value = id.isDouble() ? std::trunc(id.toDouble()) : 0.0;
    return {std::isfinite(value) && std::abs(value) < 9.2e18 ? qint64(value) : 0};
}

SelfieSession SelfieSession::read(const QJsonObject& o)
{
    SelfieSession r;
    r.session = jsonString(o, QStringLiteral("session")).value_or(QString());
    r.expiresAtSec = jsonDouble(o, QStringLiteral("expires_at")).value_or(0);
    r.gate = jsonBool(o, QStringLiteral("gate"));
    return r;
}

SelfieJob SelfieJob::read(const QJsonObject& o)
{
    SelfieJob r;
    r.job = jsonString(o, QStringLiteral("job")).value_or(QString());
    r.visitorToken = jsonString(o, QStringLiteral("visitor_token")).value_or(QString());
    r.captureAtSec = jsonDouble(o, QStringLiteral("capture_at")).value_or(0);
    r.countdown = jsonInt(o, QStringLiteral("countdown")).value_or(0);
    // The backend may hand over a whole gallery link; the visitor's gallery
    // needs the token only.
    if (auto gallery = jsonString(o, QStringLiteral("gallery")))
        r.galleryToken = gallery->remove(QStringLiteral("#/g/"));
    return r;
}

SelfieJobStatus::State SelfieJobStatus::stateFromWord(const std::optional<QString>& word)
{
    if (!word)
        return State::unknown;
    for (State s : {State::pending, State::done, State::missed}) {
        if (*word == wordOf(s))
            return s;
    }
    return State::unknown;
}

QString SelfieJobStatus::wordOf(State state)
{
    switch (state) {
    case State::pending:
        return QStringLiteral("pending");
    case State::done:
        return QStringLiteral("done");
    case State::missed:
        return QStringLiteral("missed");
    case State::unknown:
        break;
    }
    return QStringLiteral("unknown");
}

SelfieJobStatus SelfieJobStatus::read(const QJsonObject& o)
{
    SelfieJobStatus r;
    r.state = stateFromWord(jsonString(o, QStringLiteral("state")));
    r.photoId = jsonInt(o, QStringLiteral("photo_id"));
    r.cardReady = jsonBool(o, QStringLiteral("card_ready"));
    r.cardsEnabled = jsonBool(o, QStringLiteral("cards_enabled"));
    return r;
}

CropRect CropRect::read(const QJsonObject& o)
{
    CropRect r;
    r.x = jsonDouble(o, QStringLiteral("x")).value_or(0);
    r.y = jsonDouble(o, QStringLiteral("y")).value_or(0);
    r.w = jsonDouble(o, QStringLiteral("w")).value_or(1);
    r.h = jsonDouble(o, QStringLiteral("h")).value_or(1);
    return r;
}

RobotPollResult RobotPollResult::read(const QJsonObject& o)
{
    RobotPollResult r;
    r.name = jsonString(o, QStringLiteral("name")).value_or(QString());
    const QJsonValue crop = o.value(QStringLiteral("crop"));
    if (crop.isObject()) {
        r.crop = CropRect::read(crop.toObject());
    } else if (const auto crops = jsonObjects(o, QStringLiteral("crop")); crops && !crops->isEmpty()) {
        r.crop = CropRect::read(crops->first());
    }
    r.zoom = jsonDouble(o, QStringLiteral("zoom")).value_or(1.0);
    r.selfieCode = selfieCodeOf(o);
    const QJsonValue job = o.value(QStringLiteral("job"));
    if (job.isObject())
        r.job = SelfieJob::read(job.toObject());
    const std::optional<QString> shutter = jsonString(o, QStringLiteral("shutter"));
    if (shutter == QStringLiteral("auto"))
        r.autoShutter = true;
    else if (shutter == QStringLiteral("manual"))
        r.autoShutter = false;
    return r;
}

CardConfig CardConfig::read(const QJsonObject& o)
{
    CardConfig r;
    r.enabled = jsonBool(o, QStringLiteral("enabled"));
    r.isTest = jsonBool(o, QStringLiteral("is_test"));
    r.price = jsonDouble(o, QStringLiteral("price")).value_or(0);
    r.payReady = jsonBool(o, QStringLiteral("pay_ready"));
    r.autoCheck = jsonBool(o, QStringLiteral("auto_check"));
    r.nanoReady = jsonBool(o, QStringLiteral("nano_ready"));
    r.sumupReady = jsonBool(o, QStringLiteral("sumup_ready"));
    return r;
}

CardFitResult CardFitResult::read(const QJsonObject& o)
{
    CardFitResult r;
    r.fits = jsonBool(o, QStringLiteral("fits"));
    r.linesUsed = jsonInt(o, QStringLiteral("lines_used")).value_or(0);
    r.suggestedFontSize = jsonInt(o, QStringLiteral("suggested_font_size")).value_or(0);
    r.message = jsonString(o, QStringLiteral("message")).value_or(QString());
    return r;
}

CardOrderInfo CardOrderInfo::read(const QJsonObject& o)
{
    CardOrderInfo r;
    r.state = jsonString(o, QStringLiteral("state")).value_or(QString());
    r.price = jsonDouble(o, QStringLiteral("price")).value_or(0);
    r.epc = jsonString(o, QStringLiteral("epc"));
    r.nanoAddress = nested(o, QStringLiteral("nano"), QStringLiteral("address"));
    r.nanoUri = nested(o, QStringLiteral("nano"), QStringLiteral("uri"));
    r.nanoAmountDisplay = nested(o, QStringLiteral("nano"), QStringLiteral("amount_display"));
    return r;
}

CardStart CardStart::read(const QJsonObject& o)
{
    auto text = [&o](const char* key) { return jsonString(o, QString::fromLatin1(key)).value_or(QString()); };
    CardStart r;
    r.orderId = jsonInt(o, QStringLiteral("order_id"));
    r.state = text("state");
    r.content = text("content");
    r.fontFamily = text("font_family");
    r.fontSize = jsonInt(o, QStringLiteral("font_size"));
    r.name = text("name");
    r.street = text("street");
    r.zip = text("zip");
    r.city = text("city");
    r.order = CardOrderInfo::read(o);
    return r;
}

CardCheckout CardCheckout::read(const QJsonObject& o) { return {jsonString(o, QStringLiteral("checkout_id"))}; }

CardStatus CardStatus::read(const QJsonObject& o)
{
    const QJsonValue sent = o.value(QStringLiteral("sent"));
    return {jsonString(o, QStringLiteral("state")) == QStringLiteral("sent") || (sent.isBool() && sent.toBool())};
}

} // namespace glimmora
