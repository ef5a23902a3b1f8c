// The visitor's way from the entry screen through the whole life of a
// gallery, against a real zelvo-server: photos of the round, a new photo
// with the next poll, the round archived and its window closed, the
// extension request, the deletion.
#include "ClockSync.h"
#include "FakeTimeSource.h"
#include "GalleryView.h"
#include "InstanceConfig.h"
#include "ScreenHarness.h"
#include "TokenStore.h"
#include "ZelvoClient.h"
#include "ZelvoServerFixture.h"

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <optional>
#include "TestContext.h"

using namespace glimmora;
using namespace glimmora::testing;

namespace {

// Plays the visitor's part through ScreenHarness while a ZelvoServerFixture answers, so page,
// client and server are tested together. Two clocks are moved by hand: clock_ triggers the app's
// next poll, and advanceServerTime lets the gallery's window run out on the server. A step usually
// changes something on the server, advances clock_ by one poll interval and waits until the screen
// shows the result. One test enters by typed code and watches a photo arrive; the other enters by
// link and follows the gallery through expiry, extension and deletion.
const QUrl entryPage(QStringLiteral("qrc:/Glimmora/App/VisitorEntryPage.qml"));

// Hue and square position both follow from n, so the tests' photos differ: n = 1 gives hue 67 and
// x = 40, n = 4 gives hue 268 and x = 160. The remainders keep the hue below 360 and the square's
// left edge inside the picture.
QByteArray photo(int n)
{
    QImage image(640, 480, QImage::Format_RGB32);
    image.fill(QColor::fromHsv(n * 67 % 360, 180, 200));
    // The temporary painter ends with this statement, so the image is free again before it is
    // saved.
    QPainter(&image).fillRect(40 * n % 600, 40, 80, 80, Qt::white);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return jpeg;
}

} // namespace

class TstVisitorEntryE2e : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        t.emplace();
        clock_ = &t->time();
        server_ = std::make_unique<ZelvoServerFixture>();
        QVERIFY2(server_->start(), qPrintable(server_->errorString()));
        // The address is known only once the server has started, and it must be set before a page
        // loads.
        t->context().instance().setBaseUrl(server_->baseUrl());
    }
    void cleanup()
    {
        // The screen goes first because its page works with the context in t. clock_ is taken from
        // t as well and must not be used after the reset.
        screen_.reset();
        server_.reset();
        t.reset();
    }

    void typedCodeShowsTheRoundAndItsNewPhotos();
    void linkFollowsTheGalleryToItsEnd();

private:
    GalleryView* gallery() { return qobject_cast<GalleryView*>(screen_->tryFind("galleryView")); }
    // Every given photo has a cell that shows the loaded photo.
    bool photosShown(const QList<qint64>& ids)
    {
        return screen_->waitUntil(
            [&] {
                for (qint64 id : ids) {
                    auto* cell = qobject_cast<QQuickItem*>(screen_->tryFind(QStringLiteral("photoCell_%1").arg(id)));
                    if (!cell || cell->property("phase").toString() != QLatin1String("loaded"))
                        return false;
                }
                return true;
            },
            10000);
    }
    int photoStatus(qint64 id, const QString& token)
    {
        QNetworkAccessManager network;
        std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(t->context().instance().photoUrl(id, token))));
        if (!screen_->waitUntil([&] { return reply->isFinished(); }, 10000))
            return 0;
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    std::optional<TestContext> t;
    FakeTimeSource* clock_ = nullptr;
    std::unique_ptr<ZelvoServerFixture> server_;
    std::unique_ptr<ScreenHarness> screen_;
};

void TstVisitorEntryE2e::typedCodeShowsTheRoundAndItsNewPhotos()
{
    const qint64 first = server_->uploadPhotoAsPhotographer(photo(1));
    const qint64 second = server_->uploadPhotoAsPhotographer(photo(2));
    QVERIFY(first > 0 && second > 0);
    const QString token = server_->currentGalleryToken();
    QVERIFY(!token.isEmpty());

    screen_ = std::make_unique<ScreenHarness>();
    screen_->setPageContext(&t->context());
    QVERIFY(screen_->load(entryPage));
    QVERIFY(screen_->type("codeField", token));
    QVERIFY(screen_->tap("openButton"));
    QVERIFY(
        screen_->waitUntil([&] { return gallery() && gallery()->layout() == GalleryView::Layout::Current; }, 10000));
    QVERIFY(photosShown({first, second}));
    QCOMPARE(gallery()->status()->photoIds.size(), 2);
    QCOMPARE(t->context().tokens().load(TokenKind::gallery), std::optional<QString>(token));

    // A photo uploaded meanwhile shows with the next poll.
    const qint64 third = server_->uploadPhotoAsPhotographer(photo(3));
    QVERIFY(third > 0);
    QVERIFY(!screen_->tryFind(QStringLiteral("photoCell_%1").arg(third)));
    clock_->advance(GalleryView::pollIntervalMs);
    QVERIFY(photosShown({first, second, third}));
}

void TstVisitorEntryE2e::linkFollowsTheGalleryToItsEnd()
{
    const qint64 id = server_->uploadPhotoAsPhotographer(photo(4));
    QVERIFY(id > 0);
    const QString token = server_->currentGalleryToken();

    screen_ = std::make_unique<ScreenHarness>();
    screen_->setPageContext(&t->context());
    QVERIFY(screen_->load(entryPage, {{"token", token}}));
    QVERIFY(!screen_->tryFind("entryView"));
    QVERIFY(photosShown({id}));
    // Opening by link remembers nothing.
    QCOMPARE(t->context().tokens().load(TokenKind::gallery), std::nullopt);

    // The stand starts the next round: this gallery stays open for its
    // window and counts it down on the server's clock.
    QVERIFY(server_->adminNext());
    clock_->advance(GalleryView::pollIntervalMs);
    QVERIFY(screen_->waitUntil([&] { return gallery()->hasCountdown(); }, 10000));
    QCOMPARE(screen_->text("countdownText"), QStringLiteral("Token läuft noch 30:00"));
    QVERIFY(!gallery()->countdownUrgent());
    QVERIFY(photosShown({id}));

    // Half an hour later the window has closed.
    server_->advanceServerTime(31 * 60 * 1000);
    clock_->advance(GalleryView::pollIntervalMs);
    QVERIFY(screen_->waitUntil([&] { return screen_->isShown("expiredView"); }, 10000));
    const GalleryState state = gallery()->status()->state;
    QVERIFY(state == GalleryState::old || state == GalleryState::expired);

    QVERIFY(screen_->type("nameField", "Jana Köhler"));
    QVERIFY(screen_->type("contactField", " 0171 2345678"));
    QVERIFY(screen_->type("messageFieldInput", "Bitte noch einmal öffnen"));
    QVERIFY(screen_->tap("unlockButton"));
    QVERIFY(screen_->waitUntil([&] { return screen_->isShown("requestedLabel"); }, 10000));
    int exitCode = -1;
    const QString unlocks = server_->runCommand({QStringLiteral("unlocks")}, {}, &exitCode);
    QCOMPARE(exitCode, 0);
    QVERIFY2(unlocks.contains(QStringLiteral("name: Jana Köhler")), qPrintable(unlocks));
    QVERIFY2(unlocks.contains(QStringLiteral("contact:  0171 2345678")), qPrintable(unlocks));
    QVERIFY2(unlocks.contains(QStringLiteral("message: Bitte noch einmal öffnen")), qPrintable(unlocks));

    const auto admin = [&](const QString& action, const QMap<QString, QString>& fields = {}) {
        return server_->get(action, fields, {{"X-Admin-Token", server_->adminToken().toUtf8()}});
    };
    const auto round = [&] {
        for (const auto& g : admin(QStringLiteral("admin_archive")).json.value(QStringLiteral("groups")).toArray())
            if (g.toObject().value(QStringLiteral("token")).toString() == token)
                return g.toObject();
        return QJsonObject();
    };
    const QString roundId = QString::number(round().value(QStringLiteral("id")).toInteger());
    QCOMPARE(round().value(QStringLiteral("count")).toInt(), 1);
    QCOMPARE(photoStatus(id, token), 403);

    // The stand grants the request: the photos are back with the next poll.
    QCOMPARE(admin(QStringLiteral("admin_extend"), {{QStringLiteral("id"), roundId}}).status, 200);
    clock_->advance(GalleryView::pollIntervalMs);
    QVERIFY(screen_->waitUntil([&] { return gallery()->layout() == GalleryView::Layout::Current; }, 10000));
    QVERIFY(photosShown({id}));
    QVERIFY(gallery()->status()->graceSecondsLeft.has_value());
    QCOMPARE(screen_->text("countdownText"), QStringLiteral("Token läuft noch 30:00"));
    QCOMPARE(photoStatus(id, token), 200);

    // Once that time is up too, the visitor deletes the photos for good.
    server_->advanceServerTime(31 * 60 * 1000);
    clock_->advance(GalleryView::pollIntervalMs);
    QVERIFY(screen_->waitUntil([&] { return screen_->isShown("expiredView"); }, 10000));
    QVERIFY(screen_->isShown("requestedLabel"));
    QVERIFY(screen_->tap("deleteButton"));
    // Asked once, with the round's real count.
    QVERIFY(screen_->waitUntil([&] { return screen_->isShown("deleteConfirm"); }));
    QCOMPARE(screen_->text("deleteQuestion"), QStringLiteral("Das Foto dieser Runde löschen?"));
    QVERIFY(screen_->tap("confirmDeleteButton"));
    QVERIFY(screen_->waitUntil([&] { return screen_->isShown("deletedView"); }, 10000));
    QCOMPARE(round().value(QStringLiteral("deleted")).toBool(), true);
    // Not just refused as with the window closed (403): the photo is gone.
    QCOMPARE(photoStatus(id, token), 404);

    // The server agrees with the next poll.
    QSignalSpy answers(gallery(), &GalleryView::statusChanged);
    clock_->advance(GalleryView::pollIntervalMs);
    QVERIFY(screen_->waitUntil([&] { return answers.count() == 1; }, 10000));
    QCOMPARE(gallery()->status()->state, GalleryState::deleted);
    QVERIFY(screen_->isShown("deletedView"));

    // One visitor's tap took every visitor's photos: the staff bring them
    // back within the day.
    const auto restored = admin(QStringLiteral("admin_restore"));
    QCOMPARE(restored.status, 200);
    QCOMPARE(restored.json.value(QStringLiteral("restored")).toInt(), 1);
    QCOMPARE(round().value(QStringLiteral("deleted")).toBool(), false);
    QCOMPARE(round().value(QStringLiteral("count")).toInt(), 1);
    clock_->advance(GalleryView::pollIntervalMs);
    QVERIFY(screen_->waitUntil([&] { return screen_->isShown("expiredView"); }, 10000));
    QCOMPARE(admin(QStringLiteral("admin_extend"), {{QStringLiteral("id"), roundId}}).status, 200);
    QCOMPARE(photoStatus(id, token), 200);
}

QTEST_MAIN(TstVisitorEntryE2e)
#include "tst_visitorentry_e2e.moc"
