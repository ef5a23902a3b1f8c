#include "ApiError.h"
#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "ClockSync.h"
#include "FakeTimeSource.h"
#include "InstanceConfig.h"
#include "UploadOutbox.h"
#include "ZelvoClient.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <memory>

using namespace glimmora;
using glimmora::testing::FakeHttpServer;
using glimmora::testing::FakeTimeSource;
using glimmora::testing::RecordedRequest;
using glimmora::testing::ScriptedResponse;
using State = OutboxResult::State;

// Lets State be a column type in the data-driven tests, where values travel through QVariant.
Q_DECLARE_METATYPE(OutboxResult::State)

namespace {

const QString photoAction = QStringLiteral("upload_photo");
const QString robotAction = QStringLiteral("robot_upload");

// Same fill and size give the same bytes, so a test can rebuild the photo it expects or provoke a
// duplicate, and another fill makes another photo. Only the two markers at each end resemble a
// JPEG, which is enough because nothing here decodes it. size must be at least 4 to hold them.
QByteArray jpeg(char fill, int size = 4000)
{
    QByteArray bytes(size, fill);
    bytes[0] = char(0xFF);
    bytes[1] = char(0xD8);
    bytes[size - 2] = char(0xFF);
    bytes[size - 1] = char(0xD9);
    return bytes;
}

QByteArray error(const char* text) { return QByteArray("{\"error\":\"") + text + "\"}"; }

} // namespace

// Lets the event loop run until every attempt has its answer.
#define SETTLE(outbox) QTRY_VERIFY_WITH_TIMEOUT(!(outbox)->busy(), 10000)

class OutboxTest : public QObject {
    Q_OBJECT

    FakeHttpServer server;
    QTemporaryDir settingsDir;
    std::unique_ptr<InstanceConfig> config;
    std::unique_ptr<FakeTimeSource> time;
    std::unique_ptr<ClockSync> clock;
    std::unique_ptr<ZelvoClient> client;
    std::unique_ptr<QTemporaryDir> dir;
    // Read through the lookup at each attempt, so a test changes the token by writing here, even
    // while an outbox is running. A kind without an entry yields an empty string, which means no
    // token.
    std::map<TokenKind, QString> tokens;

    // With random at 0.0 the jitter takes nothing off and retries fall exactly on the backoff
    // times. A second call within one test opens the same folder again, so the earlier outbox must
    // be gone by then.
    std::unique_ptr<UploadOutbox> makeOutbox(double random = 0.0)
    {
        UploadOutbox::Options options;
        options.random = [random] { return random; };
        auto outbox = std::make_unique<UploadOutbox>(
            dir->path(), *client, *time, [this](TokenKind kind) { return tokens[kind]; }, options);
        return outbox;
    }

    // Returns once the first attempt has its outcome; later retries are not waited for. The action
    // follows from the kind, so a test only names the kind.
    OutboxResult enqueue(UploadOutbox& outbox, const QByteArray& photo, TokenKind kind = TokenKind::device,
                         QueryFields fields = {})
    {
        const QString action = kind == TokenKind::robot ? robotAction : photoAction;
        return testing::await(outbox.enqueue(kind, action, std::move(fields), photo)).get();
    }

    // Hidden files are listed too, so a leftover temporary file cannot slip past a check for an
    // empty folder.
    QStringList files() const { return QDir(dir->path()).entryList(QDir::Files | QDir::Hidden); }

private slots:
    // Runs once. Test mode moves the standard paths away from the user's own, and the settings
    // live in a temporary file for the same reason.
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(server.listen());
        config = std::make_unique<InstanceConfig>(settingsDir.filePath(QStringLiteral("glimmora.conf")));
    }

    // Runs before each test and each data row. The base URL is set again because
    // transportFailureIsRetried() points the shared config at a dead port.
    void init()
    {
        server.reset();
        config->setBaseUrl(server.baseUrl());
        // Client and clock go first because both hold references to the time source that is
        // replaced below.
        client.reset();
        clock.reset();
        time = std::make_unique<FakeTimeSource>();
        clock = std::make_unique<ClockSync>(*time);
        client = std::make_unique<ZelvoClient>(*config, *clock, *time);
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        tokens = {{TokenKind::device, QStringLiteral("device-token")},
                  {TokenKind::robot, QStringLiteral("robot-token")}};
    }

    void uploadsAtOnceWithItsIdAndLeavesNothingBehind()
    {
        server.on(robotAction, ScriptedResponse::json({{"photo_id", 41}}));
        auto outbox = makeOutbox();
        const QByteArray photo = jpeg('a');
        const OutboxResult result = enqueue(*outbox, photo, TokenKind::robot,
                                            {{"job", "j7"}, {"visitor_token", "v9"}, {"upload_id", "forged"}});

        QCOMPARE(result.state, State::uploaded);
        QCOMPARE(result.answer.value("photo_id").toInt(), 41);
        QVERIFY(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
                    .match(result.id)
                    .hasMatch());
        QCOMPARE(server.count(robotAction), 1);
        const RecordedRequest request = server.requestsFor(robotAction).first();
        const auto parts = request.formParts();
        QCOMPARE(parts.value("upload_id"), result.id.toLatin1());
        QCOMPARE(parts.value("job"), QByteArray("j7"));
        QCOMPARE(parts.value("visitor_token"), QByteArray("v9"));
        QCOMPARE(parts.value("photo"), photo);
        QCOMPARE(request.header("x-device-token"), QByteArray("robot-token"));
        QCOMPARE(outbox->waitingCount(), 0);
        QCOMPARE(outbox->lastError(), QString());
        QVERIFY(files().isEmpty());
    }

    void failuresAreRetriedAtTheBackoffTimes()
    {
        server.once(photoAction, ScriptedResponse::raw(503, "<html>busy</html>"));
        server.once(photoAction, ScriptedResponse::raw(429, error("Zu viele Fotos")));
        server.on(photoAction, ScriptedResponse::json({{"ok", true}}));
        auto outbox = makeOutbox();
        QSignalSpy waiting(outbox.get(), &UploadOutbox::waitingCountChanged);
        QSignalSpy errors(outbox.get(), &UploadOutbox::lastErrorChanged);
        QSignalSpy busy(outbox.get(), &UploadOutbox::busyChanged);

        const OutboxResult first = enqueue(*outbox, jpeg('b'));
        QCOMPARE(first.state, State::waiting);
        QCOMPARE(first.error, QString("Serverfehler 503"));
        QCOMPARE(outbox->lastError(), QString("Serverfehler 503"));
        QCOMPARE(outbox->waitingCount(), 1);
        QCOMPARE(files().size(), 2);
        QVERIFY(!outbox->busy());

        // An attempt marks the outbox busy the moment it starts.
        time->advance(1999);
        QVERIFY(!outbox->busy());
        time->advance(1);
        QVERIFY(outbox->busy());
        SETTLE(outbox);
        QCOMPARE(server.count(photoAction), 2);
        QCOMPARE(outbox->lastError(), QString("Zu viele Fotos"));
        QCOMPARE(outbox->waitingCount(), 1);

        time->advance(3999);
        QVERIFY(!outbox->busy());
        time->advance(1);
        QVERIFY(outbox->busy());
        SETTLE(outbox);
        QCOMPARE(server.count(photoAction), 3);
        QCOMPARE(outbox->waitingCount(), 0);
        QCOMPARE(outbox->lastError(), QString());
        QVERIFY(files().isEmpty());

        // The same id each time: the server can tell a repeat.
        for (const RecordedRequest& r : server.requestsFor(photoAction))
            QCOMPARE(r.formParts().value("upload_id"), first.id.toLatin1());
        QCOMPARE(waiting.count(), 2); // 0 → 1 → 0
        QCOMPARE(errors.count(), 3);  // 503, 429, cleared
        QCOMPARE(busy.count(), 6);    // on and off for each attempt, the first with its storing
        QCOMPARE(time->activeTickers(), 0);
    }

    // The delay is 2000 doubled once per failure after the first: the fifth gives 2000 * 16 =
    // 32000, and the sixth would give 64000 and is cut to 60000. Row 200 guards against overflow,
    // since that many doublings do not fit an int.
    void backoffDoublesUpToItsCap_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("delay");
        QTest::newRow("first") << 1 << 2000;
        QTest::newRow("second") << 2 << 4000;
        QTest::newRow("fifth") << 5 << 32000;
        QTest::newRow("capped") << 6 << 60000;
        QTest::newRow("far beyond") << 200 << 60000;
    }
    void backoffDoublesUpToItsCap()
    {
        QFETCH(int, failures);
        QFETCH(int, delay);
        QCOMPARE(UploadOutbox::backoffMs(failures, 2000, 60000), delay);
    }

    void jitterOnlyShortensTheDelay()
    {
        server.once(photoAction, ScriptedResponse::raw(500, "{}"));
        server.on(photoAction, ScriptedResponse::json({}));
        // 0.999 is close to the top of the random range, so the delay is nearly the shortest
        // possible: 2000 less almost a quarter, just over 1500 ms. At 1499 nothing may have
        // started, and by 1499 + 501 = 2000, the unshortened delay, the retry must be running.
        auto outbox = makeOutbox(0.999);
        QCOMPARE(enqueue(*outbox, jpeg('j')).state, State::waiting);
        time->advance(1499); // 2000 shortened by at most a quarter
        QVERIFY(!outbox->busy());
        time->advance(501);
        QVERIFY(outbox->busy());
        SETTLE(outbox);
        QCOMPARE(outbox->waitingCount(), 0);
    }

    // Covers an attempt that gets no HTTP answer at all, which must be kept like a server failure
    // and not be taken for a refusal.
    void transportFailureIsRetried()
    {
        // Listening and closing again yields a port number on which nothing answers, so the
        // connection fails quickly.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        config->setBaseUrl(QStringLiteral("http://127.0.0.1:%1/zelvo/").arg(port));
        server.on(photoAction, ScriptedResponse::json({}));
        auto outbox = makeOutbox();

        const OutboxResult first = enqueue(*outbox, jpeg('t'));
        QCOMPARE(first.state, State::waiting);
        QVERIFY(!first.error.isEmpty());
        QCOMPARE(outbox->lastError(), first.error);

        // The address changes between two attempts, and the retry must use the new one.
        config->setBaseUrl(server.baseUrl());
        time->advance(2000);
        SETTLE(outbox);
        // Only the retry is counted, because the first attempt never reached this server.
        QCOMPARE(server.count(photoAction), 1);
        QCOMPARE(outbox->waitingCount(), 0);
    }

    // The waiting column is 1 for a photo that is kept and 0 for one that is dropped. The test
    // derives the rest from it: 2 * waiting files on disk and 1 - waiting refused signals.
    void statusDecidesBetweenRetryAndRefusal_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<State>("state");
        QTest::addColumn<int>("waiting");
        QTest::newRow("500 retried") << 500 << State::waiting << 1;
        QTest::newRow("502 retried") << 502 << State::waiting << 1;
        QTest::newRow("429 retried") << 429 << State::waiting << 1;
        QTest::newRow("408 retried") << 408 << State::waiting << 1;
        // Here the token was rejected and not the photo, so the entry stays and its kind is
        // paused.
        QTest::newRow("403 held") << 403 << State::waiting << 1;
        QTest::newRow("400 refused") << 400 << State::refused << 0;
        QTest::newRow("404 refused") << 404 << State::refused << 0;
        QTest::newRow("422 refused") << 422 << State::refused << 0;
    }
    void statusDecidesBetweenRetryAndRefusal()
    {
        QFETCH(int, status);
        QFETCH(State, state);
        QFETCH(int, waiting);
        server.on(photoAction, ScriptedResponse::raw(status, error("Nein"), "application/json"));
        auto outbox = makeOutbox();
        QSignalSpy refused(outbox.get(), &UploadOutbox::refused);

        const OutboxResult result = enqueue(*outbox, jpeg('s'));
        QCOMPARE(result.state, state);
        QCOMPARE(result.error, QString("Nein"));
        QCOMPARE(outbox->lastError(), QString("Nein"));
        QCOMPARE(outbox->waitingCount(), waiting);
        QCOMPARE(files().size(), 2 * waiting);
        QCOMPARE(refused.count(), 1 - waiting);
        QCOMPARE(outbox->isPaused(TokenKind::device), status == 403);
    }

    // The clock is never advanced, so the upload after the restart does not wait for a backoff: a
    // loaded entry is due at once.
    void restartUploadsWhatWasWaiting()
    {
        server.on(photoAction, ScriptedResponse::raw(500, "{}"));
        QString id;
        {
            auto outbox = makeOutbox();
            id = enqueue(*outbox, jpeg('r')).id;
            QCOMPARE(outbox->waitingCount(), 1);
        }
        server.on(photoAction, ScriptedResponse::json({}));
        auto outbox = makeOutbox();
        // Already 1 before the event loop runs, because the constructor loads the folder itself
        // and only the sending is left to the loop.
        QCOMPARE(outbox->waitingCount(), 1);
        QCOMPARE(outbox->entries().first().id, id);
        // One request from each outbox; the server's count runs on across the restart.
        QTRY_COMPARE(server.count(photoAction), 2);
        SETTLE(outbox);
        QCOMPARE(outbox->waitingCount(), 0);
        QCOMPARE(server.requestsFor(photoAction).last().formParts().value("upload_id"), id.toLatin1());
        QCOMPARE(server.requestsFor(photoAction).last().formParts().value("photo"), jpeg('r'));
        QVERIFY(files().isEmpty());
    }

    void waitingPhotosAreForThisUserOnly()
    {
        // A folder another program left open to everyone.
        QVERIFY(QFile::setPermissions(dir->path(),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                          QFileDevice::ReadOther | QFileDevice::ExeOther));
        server.on(photoAction, ScriptedResponse::raw(500, "{}"));
        auto outbox = makeOutbox();
        enqueue(*outbox, jpeg('p'));
        QCOMPARE(outbox->waitingCount(), 1);
        QCOMPARE(QFileInfo(dir->path()).permissions() &
                     (QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup | QFileDevice::ExeGroup),
                 QFileDevice::Permissions());
    }

    // The outbox is destroyed while its coroutine is suspended on a held answer. Once the answer
    // arrives the coroutine must still finish, without touching the object that is gone, or the
    // caller would wait forever.
    void outboxGoneWhileUploadingIsHarmless()
    {
        ScriptedResponse held = ScriptedResponse::json({});
        held.hold = true;
        server.on(photoAction, held);
        auto outbox = makeOutbox();
        auto task = outbox->enqueue(TokenKind::device, photoAction, {}, jpeg('g'));
        QTRY_COMPARE(server.heldCount(), 1);
        outbox.reset();
        server.releaseHeld();
        const auto outcome = testing::await(std::move(task));
        QVERIFY(outcome.finished);
        // The answer came to nobody: the entry stays for the next start.
        QCOMPARE(files().size(), 2);
    }

    // A 403 pauses one kind only. The test walks through the pause, another kind passing it by,
    // and the release by tokenChanged().
    void forbiddenHoldsTheKindUntilTheTokenChanges()
    {
        tokens[TokenKind::device] = QStringLiteral("old");
        server.once(photoAction, ScriptedResponse::raw(403, error("Gerät gesperrt"), "application/json"));
        server.on(photoAction, ScriptedResponse::json({}));
        server.on(robotAction, ScriptedResponse::json({{"photo_id", 3}}));
        auto outbox = makeOutbox();

        QCOMPARE(enqueue(*outbox, jpeg('1')).state, State::waiting);
        QVERIFY(outbox->isPaused(TokenKind::device));
        QCOMPARE(outbox->lastError(), QString("Gerät gesperrt"));
        // Held back: neither a new photo nor the clock sends anything.
        QCOMPARE(enqueue(*outbox, jpeg('2')).state, State::waiting);
        // Ten minutes is ten times the longest backoff, so any retry still scheduled would have
        // fired.
        time->advance(10 * 60000);
        QVERIFY(!outbox->busy());
        QCOMPARE(server.count(photoAction), 1);
        // Another kind goes on, under its own token.
        QCOMPARE(enqueue(*outbox, jpeg('3'), TokenKind::robot).state, State::uploaded);
        QCOMPARE(server.requestsFor(robotAction).first().header("x-device-token"), QByteArray("robot-token"));

        tokens[TokenKind::device] = QStringLiteral("new");
        outbox->tokenChanged(TokenKind::device);
        QVERIFY(!outbox->isPaused(TokenKind::device));
        // One request under the old token plus one for each of the two photos held back, both
        // released by the single tokenChanged() call.
        QTRY_COMPARE(server.count(photoAction), 3);
        SETTLE(outbox);
        QCOMPARE(outbox->waitingCount(), 0);
        const auto requests = server.requestsFor(photoAction);
        QCOMPARE(requests[0].header("x-device-token"), QByteArray("old"));
        QCOMPARE(requests[1].header("x-device-token"), QByteArray("new"));
        QCOMPARE(requests[2].header("x-device-token"), QByteArray("new"));
    }

    // The order matters: tokenChanged() comes while the entry is still uploading, so it cannot
    // resend it, and the 403 for the old token arrives afterwards. Pausing on that 403 would hold
    // the photo until yet another token change, which may never come.
    void forbiddenUnderATokenAlreadyReplacedTriesTheNewOne()
    {
        tokens[TokenKind::device] = QStringLiteral("old");
        ScriptedResponse forbidden = ScriptedResponse::raw(403, error("Gerät gesperrt"), "application/json");
        forbidden.hold = true;
        server.once(photoAction, forbidden);
        server.on(photoAction, ScriptedResponse::json({}));
        auto outbox = makeOutbox();
        auto task = outbox->enqueue(TokenKind::device, photoAction, {}, jpeg('o'));
        QTRY_COMPARE(server.heldCount(), 1);
        // The device registered again while the old token's answer was out.
        tokens[TokenKind::device] = QStringLiteral("new");
        outbox->tokenChanged(TokenKind::device);
        server.releaseHeld();
        // The first attempt did fail, so its caller hears waiting even though the next one follows
        // without the clock being moved.
        QCOMPARE(testing::await(std::move(task)).get().state, State::waiting);
        QVERIFY(!outbox->isPaused(TokenKind::device));
        SETTLE(outbox);
        QCOMPARE(outbox->waitingCount(), 0);
        QCOMPARE(server.requestsFor(photoAction).last().header("x-device-token"), QByteArray("new"));
    }

    // A missing token is no failed request: the photo is stored, the reason shows in lastError and
    // nothing goes to the server.
    void noTokenWaitsWithoutSending()
    {
        tokens[TokenKind::device].clear();
        server.on(photoAction, ScriptedResponse::json({}));
        auto outbox = makeOutbox();
        const OutboxResult result = enqueue(*outbox, jpeg('n'));
        QCOMPARE(result.state, State::waiting);
        QVERIFY(!outbox->lastError().isEmpty());
        QCOMPARE(server.requests().size(), 0);

        tokens[TokenKind::device] = QStringLiteral("device-token");
        outbox->tokenChanged(TokenKind::device);
        // Checked before the event loop runs again, so tokenChanged() itself must start the
        // upload.
        QVERIFY(outbox->busy());
        SETTLE(outbox);
        QCOMPARE(server.count(photoAction), 1);
        QCOMPARE(outbox->waitingCount(), 0);
    }

    // The 500 answers keep the entries waiting, since a photo counts as a duplicate only while its
    // twin is in the outbox. The clock stands still, so no retries disturb the request counts.
    void samePhotoOfTheSameKindIsOneEntry()
    {
        server.on(photoAction, ScriptedResponse::raw(500, "{}"));
        server.on(robotAction, ScriptedResponse::raw(500, "{}"));
        auto outbox = makeOutbox();
        const OutboxResult first = enqueue(*outbox, jpeg('d'));
        const OutboxResult again = enqueue(*outbox, jpeg('d'));
        QCOMPARE(again.state, State::duplicate);
        QCOMPARE(again.id, first.id);
        // Another kind is another upload.
        QCOMPARE(enqueue(*outbox, jpeg('d'), TokenKind::robot).state, State::waiting);

        // Both at once: the second sees the first one being written.
        auto a = outbox->enqueue(TokenKind::device, photoAction, {}, jpeg('e'));
        auto b = outbox->enqueue(TokenKind::device, photoAction, {}, jpeg('e'));
        const OutboxResult ra = testing::await(std::move(a)).get();
        const OutboxResult rb = testing::await(std::move(b)).get();
        // Either call may be the one that stores the photo; what counts is that exactly one is
        // turned away.
        QCOMPARE(int(ra.state == State::duplicate) + int(rb.state == State::duplicate), 1);
        SETTLE(outbox);
        // Three entries: 'd' for the device, 'd' for the robot and one 'e'. The device sent two
        // requests, one for 'd' and one for 'e', as duplicates send nothing.
        QCOMPARE(outbox->waitingCount(), 3);
        QCOMPARE(server.count(photoAction), 2);
        QCOMPARE(server.count(robotAction), 1);
    }

    // Both answers are held so that the uploads overlap. A token change and a clock step of twice
    // the longest backoff then try to start them again, and the final count of 2 shows that an
    // entry on its way is left alone.
    void uploadsRunSideBySideButNeverTwiceForOneEntry()
    {
        ScriptedResponse held = ScriptedResponse::json({});
        held.hold = true;
        server.on(photoAction, held);
        auto outbox = makeOutbox();
        auto a = outbox->enqueue(TokenKind::device, photoAction, {}, jpeg('x'));
        auto b = outbox->enqueue(TokenKind::device, photoAction, {}, jpeg('y'));
        QTRY_COMPARE(server.heldCount(), 2);
        // A new token and the clock while both are on their way.
        outbox->tokenChanged(TokenKind::device);
        time->advance(120000);
        server.releaseHeld();
        QCOMPARE(testing::await(std::move(a)).get().state, State::uploaded);
        QCOMPARE(testing::await(std::move(b)).get().state, State::uploaded);
        SETTLE(outbox);
        QCOMPARE(server.count(photoAction), 2);
    }

    // Six entries, 'k' to 'p', are all due after the restart, and the default limit lets three
    // retries run at a time. The held answers make the two rounds of three visible.
    void retriesAfterARestartAreBounded()
    {
        server.on(photoAction, ScriptedResponse::raw(500, "{}"));
        {
            auto outbox = makeOutbox();
            for (char c = 'k'; c < 'q'; ++c)
                enqueue(*outbox, jpeg(c));
            QCOMPARE(outbox->waitingCount(), 6);
        }
        // Without this the six failed first attempts would be counted too, and the total below
        // would be 12.
        server.clear();
        ScriptedResponse held = ScriptedResponse::json({});
        held.hold = true;
        server.on(photoAction, held);
        auto outbox = makeOutbox();
        QTRY_COMPARE(server.heldCount(), 3);
        server.releaseHeld();
        QTRY_COMPARE(server.heldCount(), 3);
        server.releaseHeld();
        SETTLE(outbox);
        QCOMPARE(server.count(photoAction), 6);
        QCOMPARE(outbox->waitingCount(), 0);
    }

    // Builds by hand what a crash can leave at each stage of writing an entry, next to one whole
    // entry and one foreign file. Only the whole entry may be loaded, and only the foreign file
    // may survive to the end.
    void halfWrittenEntriesAreIgnoredAndCleaned()
    {
        server.on(photoAction, ScriptedResponse::raw(500, "{}"));
        QString whole;
        {
            auto outbox = makeOutbox();
            whole = enqueue(*outbox, jpeg('w')).id;
        }
        server.clear();
        const QString base = dir->path() + QLatin1Char('/');
        const auto write = [&](const QString& name, const QByteArray& bytes) {
            QFile f(base + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        };
        QFile described(base + whole + ".json");
        QVERIFY(described.open(QIODevice::ReadOnly));
        // A real description serves as the template. With just the id exchanged it stays well
        // formed, so those entries can fail only because of their photo.
        const QByteArray description = described.readAll();
        const QString truncated = "11111111-1111-4111-8111-111111111111";
        const QString shortPhoto = "22222222-2222-4222-8222-222222222222";
        const QString orphan = "33333333-3333-4333-8333-333333333333";
        const QString noPhoto = "44444444-4444-4444-8444-444444444444";
        // A description cut off mid-write, next to its photo.
        write(truncated + ".jpg", jpeg('1'));
        write(truncated + ".json", description.left(description.size() / 2));
        // A photo shorter than its description says.
        write(shortPhoto + ".jpg", jpeg('w').left(1000));
        write(shortPhoto + ".json", QByteArray(description).replace(whole.toLatin1(), shortPhoto.toLatin1()));
        // A photo whose description was never written, and the reverse.
        write(orphan + ".jpg", jpeg('3'));
        write(noPhoto + ".json", QByteArray(description).replace(whole.toLatin1(), noPhoto.toLatin1()));
        // A save that never reached its rename.
        write(orphan + ".json.Ab12Cd", description);
        // Not ours: stays.
        write("notes.txt", "keep");

        server.on(photoAction, ScriptedResponse::json({}));
        auto outbox = makeOutbox();
        // Loading and cleaning happen in the constructor, so both the count and the file list can
        // be checked before anything is sent.
        QCOMPARE(outbox->waitingCount(), 1);
        QCOMPARE(outbox->entries().first().id, whole);
        QStringList expected{whole + ".jpg", whole + ".json", "notes.txt"};
        expected.sort();
        QCOMPARE(files(), expected);
        QTRY_COMPARE(server.count(photoAction), 1);
        SETTLE(outbox);
        QCOMPARE(outbox->waitingCount(), 0);
        QCOMPARE(files(), QStringList{"notes.txt"});
    }

    // Overwrites one byte inside the photo, so its length stays 4000 and a check of the size alone
    // would pass. Only comparing the content with the stored hash can tell.
    void aPhotoChangedOnDiskIsNotSent()
    {
        server.on(photoAction, ScriptedResponse::raw(500, "{}"));
        auto outbox = makeOutbox();
        const OutboxResult result = enqueue(*outbox, jpeg('c'));
        QFile photo(outbox->entries().first().jpegPath);
        QVERIFY(photo.open(QIODevice::ReadWrite));
        photo.seek(100);
        photo.write("X");
        // Closing flushes the changed byte to disk before the retry reads the file.
        photo.close();
        server.on(photoAction, ScriptedResponse::json({}));
        time->advance(2000);
        SETTLE(outbox);
        // Still the one request from the first attempt: the retry finds the mismatch before
        // sending. Trying again could not mend the file, so the entry is dropped and the reason is
        // left in lastError.
        QCOMPARE(server.count(photoAction), 1);
        QCOMPARE(outbox->waitingCount(), 0);
        QVERIFY(!outbox->lastError().isEmpty());
        QVERIFY(files().isEmpty());
        Q_UNUSED(result);
    }
};

// Runs on a QCoreApplication, which gives the event loop that sockets and coroutines need without
// requiring a display.
QTEST_GUILESS_MAIN(OutboxTest)
#include "tst_outbox.moc"
