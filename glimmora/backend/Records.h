#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace glimmora {

// Tolerant readers: a missing, null or mistyped key gives the default, never
// an error.
std::optional<QString> jsonString(const QJsonObject& o, const QString& key);
std::optional<qint64> jsonInt(const QJsonObject& o, const QString& key);
std::optional<double> jsonDouble(const QJsonObject& o, const QString& key);
bool jsonBool(const QJsonObject& o, const QString& key);
std::optional<QList<QJsonObject>> jsonObjects(const QJsonObject& o, const QString& key);
// The "id" of every object in "photos" that has a numeric one, in order.
QList<qint64> photoIdList(const QJsonObject& o);

enum class GalleryState { current, old, expired, deleted, unknown };
GalleryState galleryStateFromWord(const std::optional<QString>& word);
QString wordOf(GalleryState state);

struct GalleryStatus {
    GalleryState state = GalleryState::unknown;
    std::optional<double> validUntilSec;
    std::optional<qint64> secondsLeft;
    std::optional<qint64> graceSecondsLeft;
    QList<qint64> photoIds;
    // An expired gallery: how many photos of the round a deletion takes.
    std::optional<qint64> photoCount;

    static GalleryStatus read(const QJsonObject& o);
    bool operator==(const GalleryStatus&) const = default;
};

struct DisplayPoll {
    QList<qint64> photoIds;
    std::optional<qint64> latestId;
    std::optional<QString> galleryToken;
    std::optional<QString> selfieCode;
    std::optional<QString> wifiSsid;
    std::optional<QString> wifiPassword;

    static DisplayPoll read(const QJsonObject& o);
    bool operator==(const DisplayPoll&) const = default;
};

struct ArchiveRound {
    qint64 id = 0;
    std::optional<QString> token;
    qint64 secondsLeft = 0;
    bool deleted = false;
    qint64 count = 0;

    static ArchiveRound read(const QJsonObject& o);
    bool operator==(const ArchiveRound&) const = default;
};

// The archive's answer: every round, and the photos a close or a restore
// would touch.
struct AdminArchive {
    QList<ArchiveRound> rounds;
    // The current round's photos ("current"."count").
    qint64 currentCount = 0;
    // Photos deleted within the last day that a restore brings back.
    qint64 heldCount = 0;

    static AdminArchive read(const QJsonObject& o);
    bool operator==(const AdminArchive&) const = default;
};

// A visitor's open request to unlock an archived round again.
struct ExtensionRequest {
    qint64 id = 0;
    qint64 round = 0;
    QString name;
    QString contact;
    QString message;
    double createdAtSec = 0;

    static ExtensionRequest read(const QJsonObject& o);
    // Every object of the answer's "requests", in order.
    static QList<ExtensionRequest> readAll(const QJsonObject& answer);
    bool operator==(const ExtensionRequest&) const = default;
};

// "admin_restore": how many photos came back, when the server says.
struct RestoreResult {
    std::optional<qint64> restored;

    static RestoreResult read(const QJsonObject& o);
    bool operator==(const RestoreResult&) const = default;
};

// "admin_extend": the round's open time from now, when the server says.
struct ExtendResult {
    std::optional<qint64> secondsLeft;

    static ExtendResult read(const QJsonObject& o);
    bool operator==(const ExtendResult&) const = default;
};

// The answer to a PIN login.
struct AdminLogin {
    // "admin_token", else "token"; an empty one is none.
    std::optional<QString> token;
    // The device cookie that spares this device the lockout of strangers;
    // an empty one is none.
    std::optional<QString> deviceCookie;

    static AdminLogin read(const QJsonObject& o);
    bool operator==(const AdminLogin&) const = default;
};

// "register_photographer": the device token this phone uploads with.
struct PhotographerRegistration {
    std::optional<QString> deviceToken;

    static PhotographerRegistration read(const QJsonObject& o);
    bool operator==(const PhotographerRegistration&) const = default;
};

// "health".
struct HealthInfo {
    std::optional<QString> version;

    static HealthInfo read(const QJsonObject& o);
    bool operator==(const HealthInfo&) const = default;
};

// "robot_upload": the photo the visitor's job was filed as.
struct RobotUploadResult {
    // A JSON number, cut to an integer; 0 when missing or not a number.
    qint64 photoId = 0;

    static RobotUploadResult read(const QJsonObject& o);
    bool operator==(const RobotUploadResult&) const = default;
};

struct SelfieSession {
    QString session;
    double expiresAtSec = 0;
    bool gate = false;

    static SelfieSession read(const QJsonObject& o);
    bool operator==(const SelfieSession&) const = default;
};

struct SelfieJob {
    QString job;
    QString visitorToken;
    double captureAtSec = 0;
    qint64 countdown = 0;
    // "gallery" with every "#/g/" removed.
    std::optional<QString> galleryToken;

    static SelfieJob read(const QJsonObject& o);
    bool operator==(const SelfieJob&) const = default;
};

struct SelfieJobStatus {
    enum class State { pending, done, missed, unknown };
    static State stateFromWord(const std::optional<QString>& word);
    static QString wordOf(State state);

    State state = State::unknown;
    std::optional<qint64> photoId;
    bool cardReady = false;
    bool cardsEnabled = false;

    static SelfieJobStatus read(const QJsonObject& o);
    bool operator==(const SelfieJobStatus&) const = default;
};

struct CropRect {
    double x = 0;
    double y = 0;
    double w = 1;
    double h = 1;

    static CropRect read(const QJsonObject& o);
    bool operator==(const CropRect&) const = default;
};

struct RobotPollResult {
    QString name;
    std::optional<CropRect> crop;
    double zoom = 1.0;
    std::optional<QString> selfieCode;
    std::optional<SelfieJob> job;
    // The shutter as the stand's staff set it: true "auto", false "manual";
    // none leaves it to the kiosk's own default.
    std::optional<bool> autoShutter;

    static RobotPollResult read(const QJsonObject& o);
    bool operator==(const RobotPollResult&) const = default;
};

struct CardConfig {
    bool enabled = false;
    bool isTest = false;
    double price = 0;
    bool payReady = false;
    bool autoCheck = false;
    bool nanoReady = false;
    bool sumupReady = false;

    static CardConfig read(const QJsonObject& o);
    bool operator==(const CardConfig&) const = default;
};

struct CardFitResult {
    bool fits = false;
    qint64 linesUsed = 0;
    qint64 suggestedFontSize = 0;
    // Why the text cannot go on the card as typed (characters the card
    // cannot print, invisible control characters), in German; empty if none.
    QString message;

    static CardFitResult read(const QJsonObject& o);
    bool operator==(const CardFitResult&) const = default;
};

struct CardOrderInfo {
    QString state;
    double price = 0;
    std::optional<QString> epc;
    std::optional<QString> nanoAddress;
    std::optional<QString> nanoUri;
    std::optional<QString> nanoAmountDisplay;

    static CardOrderInfo read(const QJsonObject& o);
    bool operator==(const CardOrderInfo&) const = default;
};

// "card_start": the visitor's order for the photo, and for one placed
// before, what it said and its payment.
struct CardStart {
    std::optional<qint64> orderId;
    QString state;
    QString content;
    QString fontFamily;
    std::optional<qint64> fontSize;
    QString name;
    QString street;
    QString zip;
    QString city;
    CardOrderInfo order;

    static CardStart read(const QJsonObject& o);
    bool operator==(const CardStart&) const = default;
};

// "card_pay_sumup": the card checkout made for the order.
struct CardCheckout {
    std::optional<QString> checkoutId;

    static CardCheckout read(const QJsonObject& o);
    bool operator==(const CardCheckout&) const = default;
};

// "card_status": whether the card has gone to print ("state" "sent", or
// "sent" true).
struct CardStatus {
    bool sent = false;

    static CardStatus read(const QJsonObject& o);
    bool operator==(const CardStatus&) const = default;
};

} // namespace glimmora
