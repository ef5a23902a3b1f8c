// The visitor entry page through the screen harness: a typed code, a
// scanned code and a link token each turn the page into the gallery.
#include "ClockSync.h"
#include "FakeHttpServer.h"
#include "FakeTimeSource.h"
#include "GalleryView.h"
#include "InstanceConfig.h"
#include "ScreenHarness.h"
#include "TokenStore.h"
#include "VisitorEntryView.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <optional>
#include "TestContext.h"

using namespace glimmora;
using namespace glimmora::testing;

namespace {
// Loads the entry page with a scripted server and a hand-moved clock, and checks the switch from
// entry to gallery. Each test calls open(), with or without a link token, then acts on the page as
// a visitor or as the scanner would. The token must reach GalleryView, and the store must change
// for typed and scanned codes but not for links. Camera feeds, status requests and clock tickers
// are counted to show that neither half of the page works while it is not wanted.
const QUrl entryPage(QStringLiteral("qrc:/Glimmora/App/VisitorEntryPage.qml"));
} // namespace

class TstVisitorEntryPage : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        t.emplace();
        clock_ = &t->time();
        server_ = &t->server();
        // Scripted before a page opens, because a gallery asks for its status at once. With no
        // photos in the answer it settles on the empty text.
        server_->on("gallery_status", ScriptedResponse::json({{"state", "current"}, {"photos", QJsonArray()}}));
    }
    void cleanup()
    {
        screen_.reset();
        t.reset();
    }

    void entryShowsScannerAndCodeField()
    {
        const int camerasBefore = t->context().cameraThreads().started();
        QVERIFY(open());
        QCOMPARE(t->context().cameraThreads().started(), camerasBefore + 1);
        QVERIFY(screen_->isShown("entryView"));
        QVERIFY(screen_->isShown("qrScanner"));
        QVERIFY(screen_->isShown("codeField"));
        QVERIFY(screen_->isEnabled("openButton"));
        QCOMPARE(screen_->text("openButton"), QStringLiteral("Öffnen"));
        QCOMPARE(screen_->text("doneButton"), QStringLiteral("Fertig"));
        QCOMPARE(screen_->property("codeField", "placeholderText").toString(), QStringLiteral("Galerie-Code"));
        QVERIFY(screen_->findItem("qrScanner")->height() <= 280.0);
        QVERIFY(!screen_->isShown("galleryPage"));
        QCOMPARE(server_->count("gallery_status"), 0);
    }

    void typedCodeOpensTheGallery()
    {
        QVERIFY(open());
        QVERIFY(screen_->tap("openButton")); // empty field: nothing
        QVERIFY(screen_->isShown("entryView"));

        QVERIFY(screen_->type("codeField", "  Ab12cD\t"));
        QVERIFY(screen_->tap("openButton"));
        QVERIFY(screen_->waitUntil([&] { return screen_->isShown("galleryPage"); }));
        QVERIFY(!screen_->isShown("entryView"));
        QVERIFY(!screen_->tryFind("qrScanner"));
        QVERIFY(!screen_->tryFind("doneButton"));
        auto* gallery = qobject_cast<GalleryView*>(screen_->find("galleryView"));
        QVERIFY(gallery);
        QCOMPARE(gallery->token(), QStringLiteral("Ab12cD"));
        QVERIFY(screen_->waitUntil([&] { return server_->count("gallery_status") == 1; }));
        QCOMPARE(server_->requestsFor("gallery_status").first().query.queryItemValue("token"),
                 QStringLiteral("Ab12cD"));
        QVERIFY(screen_->waitUntil([&] { return screen_->isShown("emptyText"); }));
        QCOMPARE(t->context().tokens().load(TokenKind::gallery), std::optional<QString>("Ab12cD"));
    }

    void mistypedCodeLeadsBackToTheEntry()
    {
        t->context().tokens().save(TokenKind::gallery, QStringLiteral("Good42"));
        server_->on("gallery_status", ScriptedResponse::json({{"error", "Galerie unbekannt."}}, 404));
        QVERIFY(open());
        QVERIFY(screen_->type("codeField", "Ab12cX"));
        QVERIFY(screen_->tap("openButton"));
        QVERIFY(screen_->waitUntil([&] { return screen_->isShown("notFoundView"); }));
        QCOMPARE(screen_->text("notFoundText"), QStringLiteral("Galerie nicht gefunden – bitte den Code prüfen."));
        QVERIFY(!screen_->tryFind("expiredView") || !screen_->isShown("expiredView"));
        QVERIFY(!screen_->isShown("deleteButton"));
        QVERIFY(screen_->isShown("backToEntryButton"));
        screen_->savePng("visitor-gallery-not-found.png");

        // Back at the entry with the code there to correct; the wrong code
        // did not become the visitor's gallery.
        QVERIFY(screen_->tap("backToEntryButton"));
        QVERIFY(screen_->waitUntil([&] { return screen_->isShown("entryView"); }));
        QCOMPARE(screen_->text("codeField"), QStringLiteral("Ab12cX"));
        QCOMPARE(t->context().tokens().load(TokenKind::gallery), std::nullopt);

        server_->on("gallery_status", ScriptedResponse::json({{"state", "current"}, {"photos", QJsonArray()}}));
        QVERIFY(screen_->clear("codeField"));
        QVERIFY(screen_->type("codeField", "Ab12cD"));
        QVERIFY(screen_->tap("openButton"));
        QVERIFY(screen_->waitUntil([&] { return screen_->isShown("emptyText"); }));
        QCOMPARE(t->context().tokens().load(TokenKind::gallery), std::optional<QString>("Ab12cD"));
    }

    void scannedGalleryLinkOpensTheGallery()
    {
        QVERIFY(open());
        QObject* scanner = screen_->find("qrScanner");
        // Emits the scanner's own signal by name, so no camera picture is needed. invokeMethod
        // returns false if the scanner has no such signal, and the test then fails here.
        QVERIFY(QMetaObject::invokeMethod(scanner, "code", Q_ARG(QString, QStringLiteral("WIFI:T:WPA;S:Stand;P:x;;"))));
        // Pending events get their chance to run first; otherwise "still on the entry" would hold
        // even if the switch were merely late.
        screen_->settle();
        QVERIFY(screen_->isShown("entryView"));
        QVERIFY(QMetaObject::invokeMethod(scanner, "code",
                                          Q_ARG(QString, QStringLiteral("https://stand.example/zelvo/#/g/Qr77"))));
        QVERIFY(screen_->waitUntil([&] { return screen_->isShown("galleryPage"); }));
        QCOMPARE(qobject_cast<GalleryView*>(screen_->find("galleryView"))->token(), QStringLiteral("Qr77"));
        QCOMPARE(t->context().tokens().load(TokenKind::gallery), std::optional<QString>("Qr77"));
    }

    void linkTokenGoesStraightToTheGallery()
    {
        t->context().tokens().save(TokenKind::gallery, QStringLiteral("earlier"));
        const int camerasBefore = t->context().cameraThreads().started();
        QVERIFY(open({{"token", "L1nk"}}));
        QVERIFY(screen_->isShown("galleryPage"));
        // The entry is never built for a link, so its scanner never opens
        // the camera (on a phone: no camera start, no permission prompt).
        QCOMPARE(t->context().cameraThreads().started(), camerasBefore);
        QVERIFY(!screen_->tryFind("entryView"));
        QCOMPARE(screen_->text("navigationTitle"), QStringLiteral("Galerie"));
        QCOMPARE(qobject_cast<GalleryView*>(screen_->find("galleryView"))->token(), QStringLiteral("L1nk"));
        QCOMPARE(t->context().tokens().load(TokenKind::gallery), std::optional<QString>("earlier"));
    }

    void doneClosesTheScreen()
    {
        QVERIFY(open());
        // The string form is resolved at run time, so it also works for a signal declared in QML,
        // which has no C++ member to point to.
        QSignalSpy closed(screen_->page(), SIGNAL(closeRequested()));
        QVERIFY(screen_->tap("doneButton"));
        QCOMPARE(closed.count(), 1);
    }

    void closingTheGalleryStopsItsPoll()
    {
        QVERIFY(open({{"token", "L1nk"}}));
        QVERIFY(screen_->waitUntil([&] { return server_->count("gallery_status") == 1; }));
        // One ticker is the gallery's poll. Without this check the zero at the end could also mean
        // that polling never began.
        QCOMPARE(clock_->activeTickers(), 1);
        screen_.reset();
        // Objects released with deleteLater() go only when their event is delivered, and no event
        // loop runs between the reset and the check.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(clock_->activeTickers(), 0);
    }

private:
    // The context is set before loading because the page needs it while it is built. The props are
    // there from the start too, which is how a link token keeps the entry from being created.
    bool open(const QVariantMap& props = {})
    {
        screen_ = std::make_unique<ScreenHarness>();
        screen_->setPageContext(&t->context());
        return screen_->load(entryPage, props);
    }

    // Members are destroyed in reverse order, so even without cleanup() the screen would go before
    // the context it uses.
    std::optional<TestContext> t;
    FakeTimeSource* clock_ = nullptr;
    FakeHttpServer* server_ = nullptr;
    std::unique_ptr<ScreenHarness> screen_;
};

QTEST_MAIN(TstVisitorEntryPage)
#include "tst_visitorentrypage.moc"
