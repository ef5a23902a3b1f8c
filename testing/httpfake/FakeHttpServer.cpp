#include "FakeHttpServer.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <optional>

namespace glimmora::testing {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 413:
        return "Payload Too Large";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

struct Parsed {
    RecordedRequest request;
    qsizetype consumed = 0;
};

// A complete request at the start of buffer, or nullopt while bytes are
// still missing. Bodies come with Content-Length or chunked.
std::optional<Parsed> parseRequest(const QByteArray& buffer)
{
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return std::nullopt;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    Parsed p;
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    p.request.method = requestLine.value(0);
    p.request.target = requestLine.value(1);
    qsizetype contentLength = 0;
    bool chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        p.request.headers.append({name, value});
        if (name.compare("content-length", Qt::CaseInsensitive) == 0)
            contentLength = value.toLongLong();
        if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0 && value.toLower().contains("chunked"))
            chunked = true;
    }
    qsizetype pos = headEnd + 4;
    if (chunked) {
        for (;;) {
            const qsizetype sizeEnd = buffer.indexOf("\r\n", pos);
            if (sizeEnd < 0)
                return std::nullopt;
            bool ok = false;
            const qsizetype size = buffer.mid(pos, sizeEnd - pos).split(';').value(0).trimmed().toLongLong(&ok, 16);
            if (!ok)
                return std::nullopt;
            pos = sizeEnd + 2;
            if (size == 0) {
                // Trailers, then an empty line.
                const qsizetype end = buffer.indexOf("\r\n", pos);
                if (end < 0)
                    return std::nullopt;
                if (end == pos) {
                    pos = end + 2;
                    break;
                }
                const qsizetype trailersEnd = buffer.indexOf("\r\n\r\n", pos);
                if (trailersEnd < 0)
                    return std::nullopt;
                pos = trailersEnd + 4;
                break;
            }
            if (buffer.size() < pos + size + 2)
                return std::nullopt;
            p.request.body += buffer.mid(pos, size);
            pos += size + 2;
        }
    } else {
        if (buffer.size() < pos + contentLength)
            return std::nullopt;
        p.request.body = buffer.mid(pos, contentLength);
        pos += contentLength;
    }
    p.consumed = pos;

    const QByteArray& target = p.request.target;
    const qsizetype q = target.indexOf('?');
    const QByteArray rawPath = q < 0 ? target : target.left(q);
    p.request.path = QUrl::fromPercentEncoding(rawPath);
    if (q >= 0)
        p.request.query = QUrlQuery(QString::fromLatin1(target.mid(q + 1)));
    return p;
}

} // namespace

QString RecordedRequest::action() const { return query.queryItemValue(QStringLiteral("action"), QUrl::FullyDecoded); }

QString RecordedRequest::queryValue(const QString& name) const
{
    return query.queryItemValue(name, QUrl::FullyDecoded);
}

QByteArray RecordedRequest::header(QByteArray lowerName) const
{
    for (const auto& [name, value] : headers) {
        if (name.compare(lowerName, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QString RecordedRequest::formValue(const QString& name) const
{
    if (!header("content-type").startsWith("application/x-www-form-urlencoded"))
        return {};
    return QUrlQuery(QString::fromLatin1(body)).queryItemValue(name, QUrl::FullyDecoded);
}

QMap<QString, QByteArray> RecordedRequest::formParts() const
{
    QMap<QString, QByteArray> parts;
    const QByteArray type = header("content-type");
    const qsizetype at = type.indexOf("boundary=");
    if (!type.startsWith("multipart/form-data") || at < 0)
        return parts;
    const QByteArray delimiter = "--" + type.mid(at + 9).split(';').value(0).trimmed();
    qsizetype pos = body.indexOf(delimiter);
    while (pos >= 0) {
        pos += delimiter.size();
        if (body.mid(pos, 2) == "--")
            break;
        const qsizetype headStart = pos + 2; // after CRLF
        const qsizetype headEnd = body.indexOf("\r\n\r\n", headStart);
        const qsizetype next = body.indexOf("\r\n" + delimiter, headStart);
        if (headEnd < 0 || next < 0 || headEnd > next)
            break;
        const QByteArray head = body.mid(headStart, headEnd - headStart);
        const qsizetype nameAt = head.indexOf("name=\"");
        if (nameAt >= 0) {
            const qsizetype nameEnd = head.indexOf('"', nameAt + 6);
            const QString name = QString::fromUtf8(head.mid(nameAt + 6, nameEnd - nameAt - 6));
            parts.insert(name, body.mid(headEnd + 4, next - headEnd - 4));
        }
        pos = next + 2;
    }
    return parts;
}

ScriptedResponse ScriptedResponse::json(const QJsonObject& o, int status)
{
    ScriptedResponse r;
    r.status = status;
    r.body = QJsonDocument(o).toJson(QJsonDocument::Compact);
    return r;
}

ScriptedResponse ScriptedResponse::raw(int status, QByteArray body, QByteArray contentType)
{
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.append({"Content-Type", std::move(contentType)});
    return r;
}

ScriptedResponse ScriptedResponse::redirect(const QByteArray& location, int status)
{
    ScriptedResponse r = raw(status, {}, "text/plain");
    r.headers.append({"Location", location});
    return r;
}

FakeHttpServer::FakeHttpServer(QObject* parent) : QObject(parent), server_(new QTcpServer(this))
{
    connect(server_, &QTcpServer::newConnection, this, &FakeHttpServer::onNewConnection);
}

FakeHttpServer::~FakeHttpServer() = default;

bool FakeHttpServer::listen() { return server_->listen(QHostAddress::LocalHost, 0); }

quint16 FakeHttpServer::port() const { return server_->serverPort(); }

QString FakeHttpServer::origin() const { return QStringLiteral("http://127.0.0.1:%1/").arg(port()); }

QString FakeHttpServer::baseUrl() const { return origin() + QStringLiteral("zelvo/"); }

void FakeHttpServer::on(const QString& action, ScriptedResponse r) { standing_.insert(action, std::move(r)); }

void FakeHttpServer::once(const QString& action, ScriptedResponse r) { queued_[action].push_back(std::move(r)); }

void FakeHttpServer::onPath(const QString& path, ScriptedResponse r) { standingPaths_.insert(path, std::move(r)); }

void FakeHttpServer::oncePath(const QString& path, ScriptedResponse r) { queuedPaths_[path].push_back(std::move(r)); }

void FakeHttpServer::setHandler(std::function<ScriptedResponse(const RecordedRequest&)> handler)
{
    handler_ = std::move(handler);
}

void FakeHttpServer::releaseHeld()
{
    const auto held = std::exchange(held_, {});
    for (const auto& [socket, response] : held) {
        if (socket)
            respond(socket, response);
    }
}

int FakeHttpServer::heldCount() const { return int(held_.size()); }

QList<RecordedRequest> FakeHttpServer::requestsFor(const QString& action) const
{
    QList<RecordedRequest> out;
    for (const RecordedRequest& r : requests_) {
        if (r.action() == action)
            out.append(r);
    }
    return out;
}

int FakeHttpServer::count(const QString& action) const { return int(requestsFor(action).size()); }

void FakeHttpServer::clear() { requests_.clear(); }

void FakeHttpServer::reset()
{
    requests_.clear();
    standing_.clear();
    queued_.clear();
    standingPaths_.clear();
    queuedPaths_.clear();
    handler_ = nullptr;
    // Held exchanges of an earlier test are cut off, not answered later.
    for (const auto& [socket, response] : std::exchange(held_, {})) {
        if (socket)
            socket->abort();
    }
}

void FakeHttpServer::onNewConnection()
{
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        buffers_.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            buffers_.remove(socket);
            socket->deleteLater();
        });
    }
}

void FakeHttpServer::onReadyRead(QTcpSocket* socket)
{
    const auto it = buffers_.find(socket);
    if (it == buffers_.end()) {
        // The one request of this connection is already in; ignore the rest.
        socket->readAll();
        return;
    }
    it.value() += socket->readAll();
    auto parsed = parseRequest(it.value());
    if (!parsed)
        return;
    buffers_.erase(it);

    requests_.append(parsed->request);
    const ScriptedResponse response = answerFor(parsed->request);
    emit requestReceived();

    QPointer<QTcpSocket> guarded(socket);
    if (response.hold) {
        held_.append({guarded, response});
    } else if (response.delayMs > 0) {
        QTimer::singleShot(response.delayMs, this, [this, guarded, response] {
            if (guarded)
                respond(guarded, response);
        });
    } else {
        respond(socket, response);
    }
}

ScriptedResponse FakeHttpServer::answerFor(const RecordedRequest& request)
{
    if (handler_)
        return handler_(request);
    const QString action = request.action();
    if (!action.isEmpty()) {
        if (auto q = queued_.find(action); q != queued_.end() && !q->empty()) {
            ScriptedResponse r = std::move(q->front());
            q->pop_front();
            return r;
        }
        if (auto s = standing_.find(action); s != standing_.end())
            return *s;
    }
    if (auto q = queuedPaths_.find(request.path); q != queuedPaths_.end() && !q->empty()) {
        ScriptedResponse r = std::move(q->front());
        q->pop_front();
        return r;
    }
    if (auto s = standingPaths_.find(request.path); s != standingPaths_.end())
        return *s;
    return ScriptedResponse::json(QJsonObject{{QStringLiteral("error"), QStringLiteral("unscripted")}}, 404);
}

void FakeHttpServer::respond(QTcpSocket* socket, const ScriptedResponse& r)
{
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reasonPhrase(r.status) + "\r\n";
    bool hasType = false;
    for (const auto& [name, value] : r.headers) {
        if (name.compare("content-type", Qt::CaseInsensitive) == 0)
            hasType = true;
        head += name + ": " + value + "\r\n";
    }
    if (!hasType)
        head += "Content-Type: application/json\r\n";
    head += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head + r.body);
    socket->disconnectFromHost();
}

} // namespace glimmora::testing
