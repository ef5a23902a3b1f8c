#include "ApiError.h"
#include "AwaitTask.h"
#include "ClockSync.h"
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "FakeTimeSource.h"
#include "InstanceConfig.h"
#include "ZelvoClient.h"

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSslServer>
#include <QSslKey>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

using namespace glimmora;
using glimmora::testing::FakeHttpServer;
using glimmora::testing::FakeTimeSource;
using glimmora::testing::RecordedRequest;
using glimmora::testing::ScriptedResponse;

Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// A self-signed certificate for 127.0.0.1 that nobody trusts.
const QByteArray untrustedKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgQQfae/CK2fn1Dp3f
vVitsAFfYMY2kgw7xgpzKT5rm56hRANCAAQk+wvzDb6YhdBXayyi64sVzpLL+BlM
in1hJjS/8FupoMApeq5bdQsu+RfFrMJALqXMkElt1dxZMfApPxELLTrE
-----END PRIVATE KEY-----
)";
const QByteArray untrustedCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBjzCCATagAwIBAgIUPD9hz6IIYX6mzpIqyF1/NWc7lgIwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxODEwNTYyMloYDzIxMjYxMTI0
MTA1NjIyWjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAQk+wvzDb6YhdBXayyi64sVzpLL+BlMin1hJjS/8FupoMApeq5bdQsu
+RfFrMJALqXMkElt1dxZMfApPxELLTrEo2QwYjAdBgNVHQ4EFgQU6O6Z9bFQaY8Y
tQxVYbgfOvOQ3UwwHwYDVR0jBBgwFoAU6O6Z9bFQaY8YtQxVYbgfOvOQ3UwwDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0cAMEQC
IH7HUlPD37B+f+baKK1SU7NzBVBvATPBuVrejFCpbJ22AiBL7bzLmL45DxqPnIp9
Flbsmkcuze+ebvPnAbsv5i5l6g==
-----END CERTIFICATE-----
)";

QByteArray boundaryOf(const RecordedRequest& request)
{
    const QByteArray type = request.header("content-type");
    const QByteArray prefix = "multipart/form-data; boundary=";
    return type.startsWith(prefix) ? type.mid(prefix.size()) : QByteArray();
}

} // namespace

class ZelvoClientTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(server.listen());
        QVERIFY(settingsDir.isValid());
        config = std::make_unique<InstanceConfig>(settingsDir.filePath(QStringLiteral("glimmora.conf")));
    }

    void init()
    {
        server.reset();
        config->setBaseUrl(server.baseUrl());
        useTime(1'000'000.0);
    }

    void emptyFieldsRequestExactlyTheActionUrl()
    {
        server.on(Endpoints::health, ScriptedResponse::json({{"version", "1.2"}}));
        const auto answer = testing::await(client->get(Endpoints::health)).get();
        QCOMPARE(answer.value("version").toString(), QStringLiteral("1.2"));
        QCOMPARE(server.requests().size(), 1);
        const RecordedRequest r = server.requests().first();
        QCOMPARE(r.method, QByteArray("GET"));
        QCOMPARE(r.target, QByteArray("/zelvo/api.php?action=health"));
        QCOMPARE(client->actionUrl(Endpoints::health), QUrl(server.baseUrl() + "api.php?action=health"));
    }

    // A photo the visitor keeps: its bytes as served, a refusal with the
    // server's German text, no answer as a transport failure.
    void fetchPhotoGivesTheBytesOrTheServersReason()
    {
        const QByteArray jpeg("\xff\xd8\xff\xe0 not really a photo \xff\xd9", 27);
        server.onPath(QStringLiteral("/zelvo/photo.php"), ScriptedResponse::raw(200, jpeg, "image/jpeg"));
        const QUrl url = config->photoUrl(12, QStringLiteral("tok"));
        QCOMPARE(testing::await(client->fetchPhoto(url)).get(), jpeg);
        QCOMPARE(server.requests().value(0).target, QByteArray("/zelvo/photo.php?id=12&t=tok"));

        server.onPath(QStringLiteral("/zelvo/photo.php"),
                      ScriptedResponse::json({{"error", "Foto nicht gefunden."}}, 404));
        try {
            testing::await(client->fetchPhoto(url)).get();
            QFAIL("a 404 is no photo");
        } catch (const ApiError& e) {
            QCOMPARE(e.status, 404);
            QCOMPARE(e.description(), QStringLiteral("Foto nicht gefunden."));
        }
        server.onPath(QStringLiteral("/zelvo/photo.php"), ScriptedResponse::raw(502, "<html>Bad Gateway</html>"));
        try {
            testing::await(client->fetchPhoto(url)).get();
            QFAIL("a proxy's error page is no photo");
        } catch (const ApiError& e) {
            QCOMPARE(e.description(), QStringLiteral("Serverfehler 502"));
        }
    }

    void queryFieldsAreSortedAndEncoded()
    {
        server.on(Endpoints::submitUnlock, ScriptedResponse::json({{"ok", true}}));
        const QueryFields fields{
            {"token", "abc123"},
            {"name", QStringLiteral("Jörg & Anna")},
            {"message", QStringLiteral("a=b+c d?/#%")},
            {"contact", QStringLiteral("ü@x.de")},
        };
        testing::await(client->get(Endpoints::submitUnlock, fields)).get();
        const RecordedRequest r = server.requests().value(0);
        // "action" first, then the fields by name; "&", "=", "+" and spaces
        // inside values are encoded so they cannot split or change a value.
        QCOMPARE(r.target,
                 QByteArray("/zelvo/api.php?action=submit_unlock"
                            "&contact=%C3%BC%40x.de"
                            "&message=a%3Db%2Bc%20d%3F%2F%23%25"
                            "&name=J%C3%B6rg%20%26%20Anna"
                            "&token=abc123"));
        for (const auto& [name, value] : fields)
            QCOMPARE(r.query.queryItemValue(name, QUrl::FullyDecoded), value);
        QCOMPARE(r.action(), QStringLiteral("submit_unlock"));
    }

    void tokenHeaders_data()
    {
        QTest::addColumn<std::optional<QString>>("device");
        QTest::addColumn<std::optional<QString>>("admin");
        QTest::newRow("none") << std::optional<QString>() << std::optional<QString>();
        QTest::newRow("device") << std::optional<QString>("dev-tok") << std::optional<QString>();
        QTest::newRow("admin") << std::optional<QString>() << std::optional<QString>("adm tök");
        QTest::newRow("both") << std::optional<QString>("d") << std::optional<QString>("a");
    }

    void tokenHeaders()
    {
        QFETCH(std::optional<QString>, device);
        QFETCH(std::optional<QString>, admin);
        server.on(Endpoints::robotStatus, ScriptedResponse::json({}));
        testing::await(client->get(Endpoints::robotStatus, {}, device, admin)).get();
        const RecordedRequest r = server.requests().value(0);
        const auto has = [&r](const QByteArray& name) {
            for (const auto& header : r.headers)
                if (header.first.compare(name, Qt::CaseInsensitive) == 0)
                    return true;
            return false;
        };
        QCOMPARE(has("x-device-token"), device.has_value());
        QCOMPARE(has("x-admin-token"), admin.has_value());
        if (device)
            QCOMPARE(r.header("x-device-token"), device->toUtf8());
        if (admin)
            QCOMPARE(r.header("x-admin-token"), admin->toUtf8());
    }

    void multipartBodyByteForByte()
    {
        server.on(Endpoints::robotUpload, ScriptedResponse::json({{"photo_id", 41}}));
        // JPEG bytes with CR, LF, NUL and a fake boundary inside: sent unchanged.
        const QByteArray jpeg = QByteArray("\xff\xd8\xff\xe0\r\n--x\0\r\n\xff\xd9", 14);
        const QueryFields fields{{"visitor_token", QStringLiteral("V-ä")}, {"job", "J1"}};
        const auto answer =
            testing::await(client->upload(Endpoints::robotUpload, fields, jpeg, QStringLiteral("robo"))).get();
        QCOMPARE(answer.value("photo_id").toInt(), 41);

        const RecordedRequest r = server.requests().value(0);
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.target, QByteArray("/zelvo/api.php?action=robot_upload"));
        QCOMPARE(r.header("x-device-token"), QByteArray("robo"));
        const QByteArray b = boundaryOf(r);
        QVERIFY2(QRegularExpression("^zelvo-ios-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                     .match(QString::fromLatin1(b))
                     .hasMatch(),
                 b.constData());
        const QByteArray expected = "--" + b +
            "\r\n"
            "Content-Disposition: form-data; name=\"job\"\r\n\r\n"
            "J1\r\n"
            "--" +
            b +
            "\r\n"
            "Content-Disposition: form-data; name=\"visitor_token\"\r\n\r\n"
            "V-\xc3\xa4\r\n"
            "--" +
            b +
            "\r\n"
            "Content-Disposition: form-data; name=\"photo\"; filename=\"foto.jpg\"\r\n"
            "Content-Type: image/jpeg\r\n\r\n" +
            jpeg + "\r\n--" + b + "--\r\n";
        QCOMPARE(r.body, expected);
        const QMap<QString, QByteArray> parts{{"job", "J1"}, {"visitor_token", "V-\xc3\xa4"}, {"photo", jpeg}};
        QCOMPARE(r.formParts(), parts);
    }

    void multipartWithoutFieldsHasTwoBoundaryLines()
    {
        server.on(Endpoints::uploadPhoto, ScriptedResponse::json({}));
        const QByteArray jpeg("\xff\xd8\xff\xd9");
        testing::await(client->upload(Endpoints::uploadPhoto, {}, jpeg)).get();
        testing::await(client->upload(Endpoints::uploadPhoto, {}, jpeg)).get();
        const RecordedRequest r = server.requests().value(0);
        const QByteArray b = boundaryOf(r);
        QCOMPARE(r.body,
                 "--" + b +
                     "\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"foto.jpg\"\r\n"
                     "Content-Type: image/jpeg\r\n\r\n" +
                     jpeg + "\r\n--" + b + "--\r\n");
        QCOMPARE(r.body.count("--" + b), 2);
        QCOMPARE(r.formParts(), (QMap<QString, QByteArray>{{"photo", jpeg}}));
        // Every upload draws a new boundary.
        QVERIFY(boundaryOf(server.requests().value(1)) != b);
    }

    // The body is built around a photoBuffer's bytes where they are: the
    // photo is not copied again on its way out. Fields too long for the
    // room, or a photo someone else still holds, cost a copy and nothing
    // else.
    void bodyIsBuiltAroundThePhotoBuffer_data()
    {
        QTest::addColumn<int>("valueLength");
        QTest::addColumn<bool>("shared");
        QTest::addColumn<bool>("inPlace");
        QTest::newRow("fields fit the room: in place") << 40 << false << true;
        QTest::newRow("fields longer than the room: copied") << int(ZelvoClient::bodyRoomBefore) << false << false;
        QTest::newRow("photo held elsewhere: copied, the other left alone") << 40 << true << false;
    }

    void bodyIsBuiltAroundThePhotoBuffer()
    {
        QFETCH(int, valueLength);
        QFETCH(bool, shared);
        QFETCH(bool, inPlace);
        const QByteArray jpeg = QByteArray("\xff\xd8", 2) + QByteArray(100000, 'p') + QByteArray("\xff\xd9", 2);
        QByteArray buffer = ZelvoClient::photoBuffer(jpeg.size() + 10);
        QCOMPARE(buffer.size(), jpeg.size() + 10);
        std::memcpy(buffer.data(), jpeg.constData(), size_t(jpeg.size()));
        buffer.truncate(jpeg.size()); // as the stripper leaves it
        const char* photoAt = buffer.constData();
        const QByteArray other = shared ? buffer : QByteArray();
        const QueryFields fields{{"job", QString(valueLength, QLatin1Char('j'))}, {"upload_id", "u-1"}};

        const QByteArray body = ZelvoClient::multipartBody(fields, std::move(buffer), "b0");

        const QByteArray head = "--b0\r\nContent-Disposition: form-data; name=\"job\"\r\n\r\n" +
            QByteArray(valueLength, 'j') +
            "\r\n--b0\r\nContent-Disposition: form-data; name=\"upload_id\"\r\n\r\nu-1\r\n"
            "--b0\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"foto.jpg\"\r\n"
            "Content-Type: image/jpeg\r\n\r\n";
        QCOMPARE(body, head + jpeg + "\r\n--b0--\r\n");
        QCOMPARE(body.constData() + head.size() == photoAt, inPlace);
        if (shared)
            QCOMPARE(other, jpeg);
    }

    void decodeTable_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("expectedObject"); // when it succeeds
        QTest::addColumn<QString>("expectedMessage");   // when it throws

        QTest::newRow("200 object") << 200 << QByteArray(R"({"a":1})") << QByteArray(R"({"a":1})") << QString();
        QTest::newRow("200 error key is not looked at")
            << 200 << QByteArray(R"({"error":"x"})") << QByteArray(R"({"error":"x"})") << QString();
        QTest::newRow("204 array") << 204 << QByteArray("[1,2]") << QByteArray("{}") << QString();
        QTest::newRow("200 text") << 200 << QByteArray("\"text\"") << QByteArray("{}") << QString();
        QTest::newRow("200 number") << 200 << QByteArray("42") << QByteArray("{}") << QString();
        QTest::newRow("200 empty") << 200 << QByteArray() << QByteArray("{}") << QString();
        QTest::newRow("200 html") << 200 << QByteArray("<html></html>") << QByteArray("{}") << QString();
        QTest::newRow("399 is success") << 399 << QByteArray(R"({"b":2})") << QByteArray(R"({"b":2})") << QString();
        QTest::newRow("403 error text") << 403 << QByteArray(R"({"error":"Token ungültig"})") << QByteArray()
                                        << QStringLiteral("Token ungültig");
        QTest::newRow("404 no error") << 404 << QByteArray("{}") << QByteArray() << QStringLiteral("Fehler 404");
        QTest::newRow("400 error number")
            << 400 << QByteArray(R"({"error":5})") << QByteArray() << QStringLiteral("Fehler 400");
        QTest::newRow("409 error object")
            << 409 << QByteArray(R"({"error":{"a":1}})") << QByteArray() << QStringLiteral("Fehler 409");
        QTest::newRow("500 array") << 500 << QByteArray("[1]") << QByteArray() << QStringLiteral("Serverfehler 500");
        QTest::newRow("400 text") << 400 << QByteArray("\"x\"") << QByteArray() << QStringLiteral("Serverfehler 400");
        QTest::newRow("502 html") << 502 << QByteArray("<html>Bad Gateway</html>") << QByteArray()
                                  << QStringLiteral("Serverfehler 502");
        QTest::newRow("429 empty") << 429 << QByteArray() << QByteArray() << QStringLiteral("Serverfehler 429");
    }

    void decodeTable()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, expectedObject);
        QFETCH(QString, expectedMessage);

        // Once directly, once over the wire with the same status and body.
        server.on(Endpoints::health, ScriptedResponse::raw(status, body, "application/json"));
        for (int pass = 0; pass < 2; ++pass) {
            try {
                const QJsonObject answer = pass == 0 ? ZelvoClient::decode(status, body)
                                                     : testing::await(client->get(Endpoints::health)).get();
                QVERIFY2(expectedMessage.isNull(), "expected an ApiError");
                QCOMPARE(answer, QJsonDocument::fromJson(expectedObject).object());
            } catch (const ApiError& e) {
                QVERIFY2(!expectedMessage.isNull(), qPrintable(e.message));
                QCOMPARE(e.status, status);
                QCOMPARE(e.message, expectedMessage);
                QCOMPARE(e.description(), expectedMessage);
            }
        }
    }

    void clockHook_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("feeds");
        QTest::addColumn<bool>("throws");
        QTest::newRow("200 with now_ms and error")
            << 200 << QByteArray(R"({"now_ms":1700000000500,"error":"egal"})") << true << false;
        QTest::newRow("500 with now_ms") << 500 << QByteArray(R"({"now_ms":1700000000500})") << true << true;
        QTest::newRow("403 with now_ms and error")
            << 403 << QByteArray(R"({"now_ms":1700000000500,"error":"nein"})") << true << true;
        QTest::newRow("now_ms as text") << 200 << QByteArray(R"({"now_ms":"1700000000500"})") << false << false;
        QTest::newRow("now_ms in an array") << 200 << QByteArray(R"([{"now_ms":1700000000500}])") << false << false;
        QTest::newRow("not json") << 500 << QByteArray("now_ms") << false << true;
        QTest::newRow("empty object") << 200 << QByteArray("{}") << false << false;
    }

    void clockHook()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, feeds);
        QFETCH(bool, throws);

        FakeTimeSource& time = useTime(10000.0);
        // The round trip takes 200 ms of local time: sent at 10 000, parsed
        // at 10 200.
        server.setHandler([&time, status, body](const RecordedRequest&) {
            time.jump(200);
            return ScriptedResponse::raw(status, body, "application/json");
        });
        bool threw = false;
        try {
            testing::await(client->get(Endpoints::robotPoll)).get();
        } catch (const ApiError&) {
            threw = true;
        }
        QCOMPARE(threw, throws);
        const ClockMath math = clock->math();
        if (feeds) {
            // Offset from the midpoint of the exchange, also when the status
            // made decode throw.
            QCOMPARE(math.offsetMs, 1700000000500.0 - 10100.0);
            QCOMPARE(math.bestRttMs, 200.0);
        } else {
            QCOMPARE(math.offsetMs, 0.0);
            QVERIFY(std::isinf(math.bestRttMs));
        }
    }

    // The client goes (the app quits) while an answer is still out: the
    // request ends as a transport failure rather than waiting for ever.
    void aGoingClientEndsItsRequests()
    {
        auto held = ScriptedResponse::json({});
        held.hold = true;
        server.on(Endpoints::health, held);
        bool failed = false;
        bool done = false;
        auto ask = [](ZelvoClient& c, bool& transportFailed, bool& finished) -> QCoro::Task<> {
            try {
                co_await c.get(Endpoints::health);
            } catch (const TransportError&) {
                transportFailed = true;
            }
            finished = true;
        };
        auto task = ask(*client, failed, done);
        Q_UNUSED(task);
        QTRY_COMPARE(server.heldCount(), 1);
        QVERIFY(!done);
        client.reset();
        QVERIFY(done);
        QVERIFY(failed);
        server.releaseHeld();
    }

    void fileUrlBaseAnswersAs500()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile file(dir.filePath("api.php"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"error":"aus der Datei","now_ms":5000})");
        file.close();

        useTime(1000.0);
        config->setBaseUrl(QUrl::fromLocalFile(dir.path()).toString());
        try {
            testing::await(client->get(Endpoints::health)).get();
            QFAIL("expected an ApiError");
        } catch (const ApiError& e) {
            QCOMPARE(e.status, 500);
            QCOMPARE(e.message, QStringLiteral("aus der Datei"));
        }
        QCOMPARE(clock->math().offsetMs, 4000.0);

        // No such file: nothing to read, still an answer of status 500.
        config->setBaseUrl(QUrl::fromLocalFile(dir.filePath("missing")).toString());
        try {
            testing::await(client->get(Endpoints::health)).get();
            QFAIL("expected an ApiError");
        } catch (const ApiError& e) {
            QCOMPARE(e.status, 500);
            QCOMPARE(e.message, QStringLiteral("Serverfehler 500"));
        }
    }

    void slowAnswerHitsTheTimeout()
    {
        ScriptedResponse slow = ScriptedResponse::json({{"late", true}});
        slow.delayMs = 800;
        server.on(Endpoints::galleryStatus, slow);
        client->setTimeoutMs(100);
        try {
            testing::await(client->get(Endpoints::galleryStatus, {{"token", "t"}})).get();
            QFAIL("expected a TransportError");
        } catch (const TransportError& e) {
            QCOMPARE(e.code, QNetworkReply::OperationCanceledError);
            QVERIFY(!e.description().isEmpty());
        }
    }

    void delayedAnswerWithinTheTimeoutArrives()
    {
        ScriptedResponse slow = ScriptedResponse::json({{"late", true}});
        slow.delayMs = 50;
        server.on(Endpoints::galleryStatus, slow);
        const auto answer = testing::await(client->get(Endpoints::galleryStatus)).get();
        QCOMPARE(answer.value("late").toBool(), true);
    }

    void heldAnswersWaitForRelease()
    {
        ScriptedResponse held = ScriptedResponse::json({{"n", 1}});
        held.hold = true;
        server.on(Endpoints::displayStatus, held);
        QSignalSpy received(&server, &FakeHttpServer::requestReceived);
        std::optional<QJsonObject> answer;
        auto task = [](ZelvoClient& c, std::optional<QJsonObject>& out) -> QCoro::Task<> {
            out = co_await c.get(Endpoints::displayStatus);
        }(*client, answer);
        QVERIFY(received.wait(5000));
        QCOMPARE(server.heldCount(), 1);
        QVERIFY(!answer);
        server.releaseHeld();
        QTRY_VERIFY(answer.has_value());
        QCOMPARE(answer->value("n").toInt(), 1);
    }

    void noServerIsATransportError()
    {
        QString base;
        {
            FakeHttpServer gone;
            QVERIFY(gone.listen());
            base = gone.baseUrl();
        }
        config->setBaseUrl(base);
        try {
            testing::await(client->get(Endpoints::health)).get();
            QFAIL("expected a TransportError");
        } catch (const TransportError& e) {
            QCOMPARE(e.code, QNetworkReply::ConnectionRefusedError);
            QVERIFY(!e.description().isEmpty());
        }
    }

    void controlCharacterTokenIsNeverSent_data()
    {
        QTest::addColumn<std::optional<QString>>("device");
        QTest::addColumn<std::optional<QString>>("admin");
        QTest::addColumn<QString>("reason");
        const QString lineBreak = QStringLiteral("Das Token enthält einen Zeilenumbruch.");
        const QString control = QStringLiteral("Das Token enthält ein Steuerzeichen.");
        QTest::newRow("pasted line end") << std::optional<QString>("robot-token\n") << std::optional<QString>()
                                         << lineBreak;
        QTest::newRow("header smuggled in")
            << std::optional<QString>() << std::optional<QString>("adm\r\nX-Admin-Token: other") << lineBreak;
        QTest::newRow("escape") << std::optional<QString>("robot\x1b[0m") << std::optional<QString>() << control;
        QTest::newRow("delete") << std::optional<QString>("robot\x7f") << std::optional<QString>() << control;
    }

    void controlCharacterTokenIsNeverSent()
    {
        QFETCH(std::optional<QString>, device);
        QFETCH(std::optional<QString>, admin);
        QFETCH(QString, reason);
        server.on(Endpoints::robotStatus, ScriptedResponse::json({}));
        try {
            testing::await(client->get(Endpoints::robotStatus, {}, device, admin)).get();
            QFAIL("expected a TransportError");
        } catch (const TransportError& e) {
            QCOMPARE(e.description(), reason);
        }
        try {
            testing::await(client->upload(Endpoints::robotManual, {}, "jpeg", device, admin)).get();
            QFAIL("expected a TransportError");
        } catch (const TransportError& e) {
            QCOMPARE(e.description(), reason);
        }
        // Both were awaited to their end: a request that went out would
        // have been answered, and recorded, by now.
        QCOMPARE(server.requests().size(), 0);
    }

    void untrustedCertificateIsATransportError()
    {
        // A TLS error is never waved through: the token would go to
        // whoever holds the key.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPrivateKey(QSslKey(untrustedKey, QSsl::Ec));
        tls.setLocalCertificate(QSslCertificate(untrustedCertificate));
        QVERIFY(!tls.privateKey().isNull() && !tls.localCertificate().isNull());
        QSslServer tlsServer;
        tlsServer.setSslConfiguration(tls);
        QVERIFY(tlsServer.listen(QHostAddress::LocalHost));
        // Only a completed handshake makes a connection pending.
        QSignalSpy handshakes(&tlsServer, &QSslServer::pendingConnectionAvailable);
        // Should the handshake pass, the silent server makes this a time-out.
        client->setTimeoutMs(2000);
        config->setBaseUrl(QStringLiteral("https://127.0.0.1:%1/zelvo/").arg(tlsServer.serverPort()));
        try {
            testing::await(client->get(Endpoints::robotPoll, {}, QStringLiteral("secret-device"))).get();
            QFAIL("expected a TransportError");
        } catch (const TransportError& e) {
            QCOMPARE(e.code, QNetworkReply::SslHandshakeFailedError);
            QVERIFY(!e.description().isEmpty());
        }
        QCoreApplication::processEvents();
        QCOMPARE(handshakes.count(), 0);
    }

    void tokenRedirectToAnotherOriginIsRefused()
    {
        FakeHttpServer other;
        QVERIFY(other.listen());
        other.on(Endpoints::robotPoll, ScriptedResponse::json({{"stolen", true}}));
        server.on(Endpoints::robotPoll,
                  ScriptedResponse::redirect((other.baseUrl() + "api.php?action=robot_poll").toLatin1()));
        try {
            testing::await(client->get(Endpoints::robotPoll, {}, QStringLiteral("secret-device"))).get();
            QFAIL("expected a TransportError");
        } catch (const TransportError& e) {
            QCOMPARE(e.code, QNetworkReply::InsecureRedirectError);
        }
        QCOMPARE(other.requests().size(), 0);

        // The same with an admin token.
        try {
            testing::await(client->get(Endpoints::robotPoll, {}, std::nullopt, QStringLiteral("secret-admin"))).get();
            QFAIL("expected a TransportError");
        } catch (const TransportError&) {
        }
        QCOMPARE(other.requests().size(), 0);

        // Without a token the redirect is followed.
        const auto answer = testing::await(client->get(Endpoints::robotPoll)).get();
        QCOMPARE(answer.value("stolen").toBool(), true);
        QCOMPARE(other.requests().size(), 1);
    }

    void tokenRedirectWithinTheOriginIsFollowed()
    {
        server.on(Endpoints::robotPoll, ScriptedResponse::redirect("/zelvo/moved.php?action=x"));
        server.onPath("/zelvo/moved.php", ScriptedResponse::json({{"name", "Robo"}}));
        const auto answer = testing::await(client->get(Endpoints::robotPoll, {}, QStringLiteral("dev"))).get();
        QCOMPARE(answer.value("name").toString(), QStringLiteral("Robo"));
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(server.requests().value(1).path, QStringLiteral("/zelvo/moved.php"));
        QCOMPARE(server.requests().value(1).header("x-device-token"), QByteArray("dev"));
    }

private:
    // A fresh clock and client on fake time starting at uptimeMs.
    FakeTimeSource& useTime(double uptimeMs)
    {
        client.reset();
        clock.reset();
        fakeTime = std::make_unique<FakeTimeSource>(uptimeMs);
        clock = std::make_unique<ClockSync>(*fakeTime);
        client = std::make_unique<ZelvoClient>(*config, *clock, *fakeTime);
        return *fakeTime;
    }

    FakeHttpServer server;
    QTemporaryDir settingsDir;
    std::unique_ptr<FakeTimeSource> fakeTime;
    std::unique_ptr<ClockSync> clock;
    // Made after test mode is on, so no user settings are read.
    std::unique_ptr<InstanceConfig> config;
    std::unique_ptr<ZelvoClient> client;
};

QTEST_GUILESS_MAIN(ZelvoClientTest)
#include "tst_zelvoclient.moc"
