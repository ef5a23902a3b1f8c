#include "ZelvoClient.h"

#include "ApiError.h"
#include "ClockSync.h"
#include "TimeSource.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUuid>

#include <QCoroNetworkReply>

#include <memory>

namespace glimmora {

namespace {

struct DeleteLater {
    void operator()(QObject* object) const
    {
        if (object)
            object->deleteLater();
    }
};

QNetworkRequest makeRequest(const QUrl& url, int timeoutMs, const std::optional<QString>& deviceToken,
                            const std::optional<QString>& adminToken)
{
    // Never sent: a line break would split the header and put the rest of
    // the token where the server reads a header of its own.
    for (const auto& token : {deviceToken, adminToken}) {
        if (!token)
            continue;
        if (const auto fault = tokenFault(*token))
            throw TransportError(QNetworkReply::ProtocolInvalidOperationError, *fault);
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    if (deviceToken)
        request.setRawHeader("X-Device-Token", deviceToken->toUtf8());
    if (adminToken)
        request.setRawHeader("X-Admin-Token", adminToken->toUtf8());
    // A token is only ever meant for the instance the user chose: a redirect
    // to another scheme, host or port would hand it to someone else, so such
    // requests follow redirects within the same origin only. Requests without
    // a token may follow any redirect that does not downgrade to plain HTTP.
    const bool carriesToken = deviceToken || adminToken;
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         carriesToken ? QNetworkRequest::SameOriginRedirectPolicy
                                      : QNetworkRequest::NoLessSafeRedirectPolicy);
    return request;
}

// No answer reached us: the connection, the proxy, TLS, a time-out or a
// refused redirect failed. Everything else (also a file that could not be
// read) is an answer and goes through decode.
bool isTransportFailure(QNetworkReply::NetworkError error, bool hasHttpStatus)
{
    if (error == QNetworkReply::NoError)
        return false;
    if (error < QNetworkReply::ProxyConnectionRefusedError)
        return true;
    return !hasHttpStatus && error < QNetworkReply::ContentAccessDenied;
}

// The answer's HTTP status, or the transport's failure thrown. Without an
// HTTP answer (a file URL base, for instance) there is no status to go by;
// the body is judged as a server failure.
int statusOf(const QNetworkReply& reply)
{
    const QVariant statusAttribute = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const bool hasHttpStatus = statusAttribute.isValid();
    if (isTransportFailure(reply.error(), hasHttpStatus))
        throw TransportError(reply.error(), reply.errorString());
    return hasHttpStatus ? statusAttribute.toInt() : 500;
}

void feedClock(ClockSync& clock, const QByteArray& body, double sentLocalMs)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
        return;
    const QJsonObject object = doc.object();
    if (object.isEmpty())
        return;
    const QJsonValue now = object.value(QStringLiteral("now_ms"));
    if (now.isDouble())
        clock.ingest(now.toDouble(), sentLocalMs);
}

// The client, its clock and time source outlive every exchange: the app
// context owns them together and drops the client first.
QCoro::Task<QJsonObject> exchange(QNetworkAccessManager& network, ClockSync& clock, TimeSource& time,
                                  QNetworkRequest request, QByteArray verb, QByteArray body)
{
    const double sentLocalMs = time.uptimeMs();
    std::unique_ptr<QNetworkReply, DeleteLater> reply(verb == "POST" ? network.post(request, body)
                                                                     : network.get(request));
    co_await reply.get();
    const int status = statusOf(*reply);
    const QByteArray answer = reply->readAll();
    feedClock(clock, answer, sentLocalMs);
    co_return ZelvoClient::decode(status, answer);
}

QByteArray queryEncode(const QString& text)
{
    // Everything but the unreserved characters is encoded, so "&", "=", "+"
    // and spaces inside a value reach the backend as themselves.
    return QUrl::toPercentEncoding(text);
}

// name=value pairs joined by "&", as a query or a form body.
QByteArray formEncode(const QueryFields& fields)
{
    QByteArray text;
    for (const auto& [name, value] : fields) {
        if (!text.isEmpty())
            text += '&';
        text += queryEncode(name);
        text += '=';
        text += queryEncode(value);
    }
    return text;
}

} // namespace

std::optional<QString> tokenFault(const QString& token)
{
    bool control = false;
    for (const QChar c : token) {
        if (c == u'\n' || c == u'\r')
            return QStringLiteral("Das Token enthält einen Zeilenumbruch.");
        control = control || c.category() == QChar::Other_Control;
    }
    if (control)
        return QStringLiteral("Das Token enthält ein Steuerzeichen.");
    return std::nullopt;
}

ZelvoClient::ZelvoClient(InstanceConfig& config, ClockSync& clock, TimeSource& time, QObject* parent)
    : QObject(parent), config_(config), clock_(clock), time_(time)
{
}

ZelvoClient::~ZelvoClient()
{
    // An answer can no longer come: each waiting coroutine finishes now
    // (its screen, if any, is gone already) instead of waiting for ever
    // and keeping its frame.
    const QList<QNetworkReply*> replies = network_.findChildren<QNetworkReply*>(Qt::FindDirectChildrenOnly);
    for (QNetworkReply* reply : replies)
        reply->abort();
}

QCoro::Task<QByteArray> ZelvoClient::fetchPhoto(QUrl url)
{
    QNetworkRequest request = makeRequest(url, timeoutMs_, std::nullopt, std::nullopt);
    std::unique_ptr<QNetworkReply, DeleteLater> reply(network_.get(request));
    co_await reply.get();
    const int status = statusOf(*reply);
    QByteArray body = reply->readAll();
    if (status >= 400)
        decode(status, body); // throws with the server's message
    co_return body;
}

QUrl ZelvoClient::actionUrl(const QString& action) const
{
    QString text = config_.baseUrl();
    if (!text.endsWith(QLatin1Char('/')))
        text += QLatin1Char('/');
    text += QStringLiteral("api.php?action=") + action;
    return QUrl(text);
}

QCoro::Task<QJsonObject> ZelvoClient::get(QString action, QueryFields fields, std::optional<QString> deviceToken,
                                          std::optional<QString> adminToken, ExtraHeaders extraHeaders)
{
    QUrl url = actionUrl(action);
    if (!fields.empty()) {
        const QByteArray query = url.query(QUrl::FullyEncoded).toLatin1() + '&' + formEncode(fields);
        url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    }
    QNetworkRequest request = makeRequest(url, timeoutMs_, deviceToken, adminToken);
    for (const auto& [name, value] : extraHeaders)
        request.setRawHeader(name, value);
    co_return co_await exchange(network_, clock_, time_, request, "GET", {});
}

QCoro::Task<QJsonObject> ZelvoClient::postForm(QString action, QueryFields fields, ExtraHeaders extraHeaders)
{
    QNetworkRequest request = makeRequest(actionUrl(action), timeoutMs_, std::nullopt, std::nullopt);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
    // The body is a secret: it goes to the chosen instance and nowhere else.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    for (const auto& [name, value] : extraHeaders)
        request.setRawHeader(name, value);
    co_return co_await exchange(network_, clock_, time_, std::move(request), "POST", formEncode(fields));
}

QCoro::Task<QJsonObject> ZelvoClient::upload(QString action, QueryFields fields, QByteArray jpeg,
                                             std::optional<QString> deviceToken, std::optional<QString> adminToken)
{
    const QByteArray boundary = "zelvo-ios-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1();

    QByteArray body = multipartBody(fields, std::move(jpeg), boundary);

    QNetworkRequest request = makeRequest(actionUrl(action), timeoutMs_, deviceToken, adminToken);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("multipart/form-data; boundary=" + boundary));
    co_return co_await exchange(network_, clock_, time_, std::move(request), "POST", std::move(body));
}

QByteArray ZelvoClient::multipartBody(const QueryFields& fields, QByteArray jpeg, const QByteArray& boundary)
{
    QByteArray head;
    head.reserve(256 + qsizetype(fields.size()) * 128);
    for (const auto& [name, value] : fields) {
        head += "--" + boundary + "\r\n";
        head += "Content-Disposition: form-data; name=\"" + name.toUtf8() + "\"\r\n\r\n";
        head += value.toUtf8() + "\r\n";
    }
    head += "--" + boundary + "\r\n";
    head += "Content-Disposition: form-data; name=\"photo\"; filename=\"foto.jpg\"\r\n";
    head += "Content-Type: image/jpeg\r\n\r\n";
    // Qt's arrays keep free space at their front and fill it when
    // prepending, so a photo in a photoBuffer() stays where it is.
    QByteArray body = std::move(jpeg);
    body.prepend(head);
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

QByteArray ZelvoClient::photoBuffer(qsizetype capacity)
{
    QByteArray buffer(bodyRoomBefore + capacity + bodyRoomAfter, Qt::Uninitialized);
    // Dropping the front moves the array's start and keeps the memory: that
    // is the room the header is prepended into.
    buffer.remove(0, bodyRoomBefore);
    buffer.truncate(capacity);
    return buffer;
}

QJsonObject ZelvoClient::decode(int status, const QByteArray& body)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    const bool isObject = parseError.error == QJsonParseError::NoError && doc.isObject();
    if (status < 400)
        return isObject ? doc.object() : QJsonObject{};
    if (!isObject)
        throw ApiError(status, QStringLiteral("Serverfehler ") + QString::number(status));
    const QJsonValue error = doc.object().value(QStringLiteral("error"));
    if (error.isString())
        throw ApiError(status, error.toString());
    throw ApiError(status, QStringLiteral("Fehler ") + QString::number(status));
}

} // namespace glimmora
