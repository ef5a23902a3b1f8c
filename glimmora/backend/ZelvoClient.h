#pragma once

#include "InstanceConfig.h"

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace glimmora {

class ClockSync;
class TimeSource;

// Query and multipart text fields. A sorted map, so every request lists its
// fields in the same order (reproducible in tests and logs).
using QueryFields = std::map<QString, QString>;
// Headers an action needs besides the tokens (name, value).
using ExtraHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

// Why a token cannot go into a request header, as a German sentence: a line
// break or another control character (a token pasted with its line end)
// would end the header early or be refused by the network layer. nullopt
// for a usable token.
std::optional<QString> tokenFault(const QString& token);

// The one way to the backend: GET with query fields, a form POST for a
// secret, or one multipart POST for photos. Every answer carrying "now_ms" feeds ClockSync before it is
// decoded. Failures are thrown: ApiError for an error status, TransportError
// when there was no answer.
class ZelvoClient : public QObject {
    Q_OBJECT
public:
    ZelvoClient(InstanceConfig& config, ClockSync& clock, TimeSource& time, QObject* parent = nullptr);
    // Requests still on their way end as transport failures.
    ~ZelvoClient() override;

    // base URL, "/" if missing, "api.php?action=<action>".
    QUrl actionUrl(const QString& action) const;

    // Parameters are taken by value: the coroutine outlives the caller's
    // temporaries.
    QCoro::Task<QJsonObject> get(QString action, QueryFields fields = {},
                                 std::optional<QString> deviceToken = std::nullopt,
                                 std::optional<QString> adminToken = std::nullopt, ExtraHeaders extraHeaders = {});
    // The fields in an urlencoded POST body instead of the URL: for a secret
    // (the admin PIN) that must not end up in a proxy's logs.
    QCoro::Task<QJsonObject> postForm(QString action, QueryFields fields, ExtraHeaders extraHeaders = {});
    QCoro::Task<QJsonObject> upload(QString action, QueryFields fields, QByteArray jpeg,
                                    std::optional<QString> deviceToken = std::nullopt,
                                    std::optional<QString> adminToken = std::nullopt);

    // A photo's bytes (a photo URL of InstanceConfig::photoUrl), for the
    // visitor to keep. An error status throws ApiError with the server's
    // message, no answer TransportError.
    QCoro::Task<QByteArray> fetchPhoto(QUrl url);

    // Status and body to the answer object, or throws ApiError.
    static QJsonObject decode(int status, const QByteArray& body);

    // The upload body: each text field, then the photo part "foto.jpg", then
    // the closing boundary. upload() makes a new boundary for every call.
    // The body is built around the photo's own bytes: a photo in a
    // photoBuffer() that nothing else shares is not copied.
    static QByteArray multipartBody(const QueryFields& fields, QByteArray jpeg, const QByteArray& boundary);
    // Room for a photo of up to `capacity` bytes (its size is `capacity`;
    // cut it to the photo's), with free space before it for the text fields
    // and the part's header and after it for the closing boundary, so that
    // the photo written into it becomes its upload body in place. Longer
    // fields than the room holds still work, at the cost of one copy.
    static QByteArray photoBuffer(qsizetype capacity);
    static constexpr qsizetype bodyRoomBefore = 4096;
    static constexpr qsizetype bodyRoomAfter = 128;

    // 60 s unless a test shortens it.
    void setTimeoutMs(int ms) { timeoutMs_ = ms; }
    int timeoutMs() const { return timeoutMs_; }

    QNetworkAccessManager& network() { return network_; }

private:
    InstanceConfig& config_;
    ClockSync& clock_;
    TimeSource& time_;
    QNetworkAccessManager network_;
    int timeoutMs_ = 60000;
};

} // namespace glimmora
