/*
 * Checks FakeHttpServer over real loopback sockets, with server and clients living in the same
 * thread. Waits for an answer therefore have to run the event loop, or the server would get no
 * turn to write one. One server listens for the whole run, and init() resets it before each test,
 * so scripts and request counts start empty while the port stays the same. Plain requests go
 * through fetch(); tests that need exact bytes or split packets write to a QTcpSocket.
 */
#include "FakeHttpServer.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QtTest>

using glimmora::testing::FakeHttpServer;
using glimmora::testing::RecordedRequest;
using glimmora::testing::ScriptedResponse;

namespace {

// Values copied out of a reply, so they outlive the QNetworkReply. A status of 0 means that no
// HTTP answer came.
struct Answer {
    int status = 0;
    QByteArray body;
    QByteArray contentType;
};

Answer fetch(QNetworkAccessManager& network, const QString& url)
{
    QNetworkReply* reply = network.get(QNetworkRequest(QUrl(url)));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // A reply that had already finished would not signal again, and the wait would use up its full
    // five seconds.
    if (!reply->isFinished())
        finished.wait(5000);
    // Neither a timeout nor a network error is reported here: the status attribute is then unset,
    // toInt() gives 0, and the caller's comparison with 200 or 404 fails.
    Answer a{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(),
             reply->rawHeader("Content-Type")};
    reply->deleteLater();
    return a;
}

// Sends raw bytes and reads until the server closes the connection. The
// event loop runs meanwhile: the server lives in this thread.
QByteArray exchangeRaw(quint16 port, const QByteArray& request)
{
    QTcpSocket socket;
    QByteArray answer;
    QEventLoop loop;
    // The handlers are connected before connectToHost() and run inside loop.exec(), so the request
    // goes out as soon as the connection stands.
    QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write(request); });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { answer += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    // Bounds the wait if the connection fails or is never closed. With the loop as receiver, a
    // timer still pending on return is dropped with it.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    socket.connectToHost(QHostAddress::LocalHost, port);
    loop.exec();
    return answer + socket.readAll();
}

} // namespace

class FakeHttpServerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(server.listen()); }
    void init() { server.reset(); }

    void addresses()
    {
        QVERIFY(server.port() != 0);
        QCOMPARE(server.baseUrl(), QStringLiteral("http://127.0.0.1:%1/zelvo/").arg(server.port()));
    }

    void unscriptedIs404()
    {
        const Answer a = fetch(network, server.baseUrl() + "api.php?action=nothing");
        QCOMPARE(a.status, 404);
        QCOMPARE(QJsonDocument::fromJson(a.body).object().value("error").toString(), QStringLiteral("unscripted"));
    }

    void onceBeforeStandingThenStanding()
    {
        // The standing answer is registered first, yet both queued ones are served before it in
        // the order they were added: 201, then 503, then the standing body for the third and
        // fourth request.
        server.on("health", ScriptedResponse::json({{"n", "standing"}}));
        server.once("health", ScriptedResponse::json({{"n", "first"}}, 201));
        server.once("health", ScriptedResponse::raw(503, "<p>busy</p>"));
        const QString url = server.baseUrl() + "api.php?action=health";
        const Answer first = fetch(network, url);
        QCOMPARE(first.status, 201);
        QCOMPARE(first.body, QByteArray(R"({"n":"first"})"));
        QCOMPARE(first.contentType, QByteArray("application/json"));
        const Answer second = fetch(network, url);
        QCOMPARE(second.status, 503);
        QCOMPARE(second.contentType, QByteArray("text/html"));
        QCOMPARE(fetch(network, url).body, QByteArray(R"({"n":"standing"})"));
        QCOMPARE(fetch(network, url).body, QByteArray(R"({"n":"standing"})"));
        QCOMPARE(server.count("health"), 4);
        QCOMPARE(server.requestsFor("health").size(), 4);
        QCOMPARE(server.count("other"), 0);
    }

    void photoByPath()
    {
        // The explicit length keeps the zero byte at index 2; from the pointer alone the array
        // would end there, after two bytes.
        const QByteArray jpeg("\xff\xd8\x00\x01\xff\xd9", 6);
        server.onPath("/zelvo/photo.php", ScriptedResponse::raw(200, jpeg, "image/jpeg"));
        const Answer a = fetch(network, server.baseUrl() + "photo.php?id=7&t=abc");
        QCOMPARE(a.status, 200);
        QCOMPARE(a.body, jpeg);
        // value(0) gives an empty record if nothing was recorded, so the comparisons below fail
        // cleanly where at(0) would be out of range.
        const RecordedRequest r = server.requests().value(0);
        QCOMPARE(r.action(), QString());
        QCOMPARE(r.path, QStringLiteral("/zelvo/photo.php"));
        QCOMPARE(r.query.queryItemValue("id"), QStringLiteral("7"));
        QCOMPARE(r.target, QByteArray("/zelvo/photo.php?id=7&t=abc"));
    }

    void handlerOverridesScripts()
    {
        server.on("health", ScriptedResponse::json({{"from", "script"}}));
        server.setHandler([](const RecordedRequest& r) {
            return ScriptedResponse::json({{"echo", r.queryValue("x")}});
        });
        // %C3%A4%26 decodes to "ä&": the escaped ampersand is part of the value and does not start
        // a new field. The JSON carries it as the UTF-8 bytes C3 A4 26.
        QCOMPARE(fetch(network, server.baseUrl() + "api.php?action=health&x=%C3%A4%26").body,
                 QByteArray("{\"echo\":\"\xc3\xa4&\"}"));
        // Empty braces make an empty std::function, which unsets the handler; the script
        // registered before it applies again.
        server.setHandler({});
        QCOMPARE(fetch(network, server.baseUrl() + "api.php?action=health").body, QByteArray(R"({"from":"script"})"));
    }

    void contentLengthAndChunkedBodies()
    {
        server.on("up", ScriptedResponse::json({{"ok", true}}));
        // The five body bytes are a, b, CR, LF and c, so the end of the body must come from
        // Content-Length and not from a line break.
        const QByteArray plain = exchangeRaw(server.port(),
                                             "POST /zelvo/api.php?action=up HTTP/1.1\r\nHost: x\r\n"
                                             "X-Device-Token: t1\r\nContent-Length: 5\r\n\r\nab\r\nc");
        QVERIFY2(plain.startsWith("HTTP/1.1 200 OK\r\n"), plain.constData());
        QVERIFY(plain.endsWith(R"({"ok":true})"));
        // Chunk sizes are hexadecimal: 3 bytes, then A for 10, whose extension ";ext=1" is not
        // body data. The zero chunk ends the body at 13 bytes.
        const QByteArray chunked = exchangeRaw(server.port(),
                                               "POST /zelvo/api.php?action=up HTTP/1.1\r\nHost: x\r\n"
                                               "Transfer-Encoding: chunked\r\n\r\n"
                                               "3\r\nabc\r\n"
                                               "A;ext=1\r\n0123456789\r\n"
                                               "0\r\n\r\n");
        QVERIFY(chunked.startsWith("HTTP/1.1 200 OK\r\n"));
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(server.requests().at(0).body, QByteArray("ab\r\nc"));
        QCOMPARE(server.requests().at(0).method, QByteArray("POST"));
        QCOMPARE(server.requests().at(0).header("x-device-token"), QByteArray("t1"));
        QCOMPARE(server.requests().at(0).header("X-DEVICE-TOKEN"), QByteArray("t1"));
        QCOMPARE(server.requests().at(1).body, QByteArray("abc0123456789"));
    }

    void requestArrivingInPieces()
    {
        server.on("up", ScriptedResponse::json({}));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QSignalSpy received(&server, &FakeHttpServer::requestReceived);
        QSignalSpy written(&socket, &QTcpSocket::bytesWritten);
        // This blocks without running the event loop, which works because the system completes the
        // TCP handshake for a listening socket before the server accepts it.
        QVERIFY(socket.waitForConnected(5000));
        // The first cut falls inside a header name and the second after two of four body bytes.
        // Waiting for bytesWritten between them keeps the pieces from leaving as one write.
        socket.write("POST /zelvo/api.php?action=up HTTP/1.1\r\nContent-Le");
        QVERIFY(written.wait(5000));
        socket.write("ngth: 4\r\n\r\nab");
        QVERIFY(written.wait(5000));
        // Give the server its turn at the pieces so far: the body is still
        // short, so nothing may be recorded yet.
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
        QCOMPARE(received.count(), 0);
        socket.write("cd");
        QVERIFY(received.wait(5000));
        QCOMPARE(server.requests().value(0).body, QByteArray("abcd"));
    }

    void heldUntilReleased()
    {
        ScriptedResponse held = ScriptedResponse::json({{"n", 1}});
        held.hold = true;
        server.on("poll", held);
        QNetworkReply* reply = network.get(QNetworkRequest(QUrl(server.baseUrl() + "api.php?action=poll")));
        // get() only starts the request; it reaches the server, and is held there, while this
        // macro runs the event loop.
        QTRY_COMPARE(server.heldCount(), 1);
        QVERIFY(!reply->isFinished());
        server.releaseHeld();
        QTRY_VERIFY(reply->isFinished());
        QCOMPARE(reply->readAll(), QByteArray(R"({"n":1})"));
        QCOMPARE(server.heldCount(), 0);
        reply->deleteLater();
    }

    void clearKeepsScripts()
    {
        server.on("health", ScriptedResponse::json({{"v", 1}}));
        // The answer is not needed, only the recorded request that clear() then has to forget.
        fetch(network, server.baseUrl() + "api.php?action=health");
        server.clear();
        QCOMPARE(server.requests().size(), 0);
        QCOMPARE(fetch(network, server.baseUrl() + "api.php?action=health").status, 200);
        server.reset();
        QCOMPARE(fetch(network, server.baseUrl() + "api.php?action=health").status, 404);
    }

private:
    // Declared before the manager and so destroyed after it: replies still owned by the manager go
    // before the server does.
    FakeHttpServer server;
    QNetworkAccessManager network;
};

// Runs with a QCoreApplication, which gives the sockets their event loop without needing a
// display.
QTEST_GUILESS_MAIN(FakeHttpServerTest)
#include "tst_fakehttpserver.moc"
