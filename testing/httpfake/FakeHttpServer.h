#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrlQuery>

#include <deque>
#include <functional>

class QTcpServer;
class QTcpSocket;

namespace glimmora::testing {

// One request as it arrived on the wire.
struct RecordedRequest {
    QByteArray method;
    // The raw request target, e.g. "/zelvo/api.php?action=x&name=%C3%A4".
    QByteArray target;
    // Decoded path, e.g. "/zelvo/api.php".
    QString path;
    QUrlQuery query;
    // The "action" query value ("" for photo.php and other paths).
    QString action() const;
    // A query field, fully decoded ("%26" gives "&"); "" if absent.
    QString queryValue(const QString& name) const;
    // First header of that name, compared case-insensitively; "" if absent.
    QByteArray header(QByteArray lowerName) const;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // A multipart/form-data body split by part name (e.g. "job", "photo"),
    // each value the part's bytes; empty for any other body.
    QMap<QString, QByteArray> formParts() const;
    // A field of an application/x-www-form-urlencoded body, fully decoded;
    // "" if absent or the body is another kind.
    QString formValue(const QString& name) const;
};

struct ScriptedResponse {
    int status = 200;
    QByteArray body = "{}";
    // Extra headers; a "Content-Type" here replaces the default
    // "application/json".
    QList<QPair<QByteArray, QByteArray>> headers;
    // Real-time delay before the answer is written (keep it short).
    int delayMs = 0;
    // Keep the answer until releaseHeld().
    bool hold = false;

    static ScriptedResponse json(const QJsonObject& o, int status = 200);
    static ScriptedResponse raw(int status, QByteArray body, QByteArray contentType = "text/html");
    // A redirect to location (absolute URL or path).
    static ScriptedResponse redirect(const QByteArray& location, int status = 302);
};

// A scriptable HTTP/1.1 server on 127.0.0.1 for tests, living in the thread
// that created it. Every request is recorded; each is answered by, in this
// order: the handler if set, the next queued answer (once) for its action or
// path, the standing answer (on) for its action or path, else 404
// {"error":"unscripted"}. Each connection carries one exchange and is closed
// after the answer ("Connection: close").
class FakeHttpServer : public QObject {
    Q_OBJECT
public:
    explicit FakeHttpServer(QObject* parent = nullptr);
    ~FakeHttpServer() override;

    // Listens on 127.0.0.1 on a free port.
    bool listen();
    quint16 port() const;
    // "http://127.0.0.1:PORT/"
    QString origin() const;
    // "http://127.0.0.1:PORT/zelvo/"
    QString baseUrl() const;

    // Standing answer for every request with this "action".
    void on(const QString& action, ScriptedResponse r);
    // Queued answer, used once, before the standing one.
    void once(const QString& action, ScriptedResponse r);
    // The same by decoded path (e.g. "/zelvo/photo.php"), for requests that
    // carry no action.
    void onPath(const QString& path, ScriptedResponse r);
    void oncePath(const QString& path, ScriptedResponse r);
    // Answers everything; overrides all scripts. An empty function unsets it.
    void setHandler(std::function<ScriptedResponse(const RecordedRequest&)> handler);

    // Answers every held request now.
    void releaseHeld();
    int heldCount() const;

    QList<RecordedRequest> requests() const { return requests_; }
    QList<RecordedRequest> requestsFor(const QString& action) const;
    int count(const QString& action) const;
    // Forgets the recorded requests (scripts stay).
    void clear();
    // Forgets scripts and the handler as well, and drops held exchanges.
    void reset();

signals:
    void requestReceived();

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    ScriptedResponse answerFor(const RecordedRequest& request);
    void respond(QTcpSocket* socket, const ScriptedResponse& r);

    QTcpServer* server_;
    // Bytes received so far on each connection still reading its request.
    QHash<QTcpSocket*, QByteArray> buffers_;
    QList<RecordedRequest> requests_;
    QMap<QString, ScriptedResponse> standing_;
    QMap<QString, std::deque<ScriptedResponse>> queued_;
    QMap<QString, ScriptedResponse> standingPaths_;
    QMap<QString, std::deque<ScriptedResponse>> queuedPaths_;
    std::function<ScriptedResponse(const RecordedRequest&)> handler_;
    QList<QPair<QPointer<QTcpSocket>, ScriptedResponse>> held_;
};

} // namespace glimmora::testing
