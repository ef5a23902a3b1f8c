// The selfie page as the visitor sees it: which phase view shows, the
// enabling rule of "Selfie starten", the buttons, the way into the gallery,
// and a PNG of every phase.

#include "ClockSync.h"
#include "FakeHttpServer.h"
#include "FakeTimeSource.h"
#include "InstanceConfig.h"
#include "ScreenHarness.h"
#include "SelfieView.h"
#include "TokenStore.h"

#include <QJsonObject>
#include <QQuickItem>
#include <QStandardPaths>
#include <QTest>

#include <memory>

using namespace glimmora;
using glimmora::testing::FakeHttpServer;
using glimmora::testing::FakeTimeSource;
using glimmora::testing::ScreenHarness;
using glimmora::testing::ScriptedResponse;
using Phase = SelfieView::Phase;

namespace {

const QUrl pageUrl(QStringLiteral("qrc:/Glimmora/Selfie/SelfiePage.qml"));
constexpr double serverEpochMs = 1'750'000'000'000.0;
const QStringList phaseViews{QStringLiteral("codeView"), QStringLiteral("readyView"),
                             QStringLiteral("countdownView"), QStringLiteral("doneView"),
                             QStringLiteral("missedView")};

// Every visible text on the screen, to look for what must not be there.
QStringList shownTexts(QQuickItem* root)
{
    QStringList texts;
    if (!root || !root->isVisible())
        return texts;
    const QVariant text = root->property("text");
    if (text.isValid() && !text.toString().isEmpty())
        texts << text.toString();
    for (QQuickItem* child : root->childItems())
        texts << shownTexts(child);
    return texts;
}

} // namespace

class TestSelfiePage : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<FakeTimeSource> time_;
    std::unique_ptr<FakeTimeSource::Scope> scope_;
    std::unique_ptr<FakeHttpServer> server_;
    std::unique_ptr<ScreenHarness> screen_;
    double startUptimeMs_ = 0;

    double serverNowMs() const { return serverEpochMs + (time_->uptimeMs() - startUptimeMs_); }
    ScriptedResponse answer(QJsonObject o, int status = 200) const
    {
        o.insert(QStringLiteral("now_ms"), serverNowMs());
        return ScriptedResponse::json(o, status);
    }

    SelfieView* view() { return qobject_cast<SelfieView*>(screen_->find(QStringLiteral("selfieView"))); }

    // Exactly the one phase view is shown.
    bool onlyShown(const QString& name) const
    {
        for (const QString& v : phaseViews)
            if (screen_->isShown(v) != (v == name)) {
                qWarning() << v << "shown:" << screen_->isShown(v) << "expected only" << name;
                return false;
            }
        return true;
    }

    bool typeCodeAndStart(const QString& code = QStringLiteral("482913"))
    {
        if (!screen_->type(QStringLiteral("codeField"), code))
            return false;
        if (!screen_->tap(QStringLiteral("startButton")))
            return false;
        return screen_->waitUntil([this] { return !view()->busy(); });
    }

    void scriptCountdown(double aheadMs)
    {
        server_->once(QStringLiteral("selfie_begin"), answer({{"session", "s1"}, {"gate", true}}));
        server_->once(QStringLiteral("selfie_start"),
                      answer({{"job", "j1"},
                              {"visitor_token", "vt"},
                              {"capture_at", (serverNowMs() + aheadMs) / 1000.0}}));
    }

    // Into the outcome view with this status answer and gallery field.
    bool reachDone(const QJsonObject& status, const QJsonObject& gallery)
    {
        scriptCountdown(300);
        server_->on(QStringLiteral("selfie_status"), answer(status));
        server_->on(QStringLiteral("selfie_gallery"), answer(gallery));
        if (!typeCodeAndStart())
            return false;
        time_->advance(1000);
        return screen_->waitUntil([this] { return view()->phase() == Phase::done; });
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        TokenStore::useBackendForShared(makeMemoryBackend());
    }

    void init()
    {
        time_ = std::make_unique<FakeTimeSource>();
        scope_ = std::make_unique<FakeTimeSource::Scope>(*time_);
        startUptimeMs_ = time_->uptimeMs();
        ClockSync::shared().reset();
        server_ = std::make_unique<FakeHttpServer>();
        QVERIFY(server_->listen());
        InstanceConfig::shared().setBaseUrl(server_->baseUrl());
        screen_ = std::make_unique<ScreenHarness>();
        QVERIFY(screen_->load(pageUrl));
        QVERIFY(view());
    }

    void cleanup()
    {
        screen_.reset();
        server_.reset();
        scope_.reset();
        time_.reset();
    }

    void codeView()
    {
        QVERIFY(onlyShown(QStringLiteral("codeView")));
        QCOMPARE(screen_->text(QStringLiteral("navigationTitle")), QStringLiteral("Selfie"));
        QCOMPARE(screen_->property(QStringLiteral("codeField"), "placeholderText").toString(),
                 QStringLiteral("6-stelliger Code"));
        QVERIFY(!screen_->isShown(QStringLiteral("codeError")));
        QVERIFY(!screen_->isEnabled(QStringLiteral("startButton")));
        screen_->savePng(QStringLiteral("selfie-code-empty.png"));
    }

    // Disabled with five characters, enabled from six; seven still go out.
    void enablingRule()
    {
        QVERIFY(screen_->type(QStringLiteral("codeField"), QStringLiteral("48291")));
        QCOMPARE(view()->codeInput(), QStringLiteral("48291"));
        QVERIFY(!screen_->isEnabled(QStringLiteral("startButton")));
        QVERIFY(screen_->type(QStringLiteral("codeField"), QStringLiteral("3")));
        QVERIFY(screen_->isEnabled(QStringLiteral("startButton")));
        screen_->savePng(QStringLiteral("selfie-code-filled.png"));
        QVERIFY(screen_->type(QStringLiteral("codeField"), QStringLiteral("7")));
        QVERIFY(screen_->isEnabled(QStringLiteral("startButton")));

        server_->on(QStringLiteral("selfie_begin"), answer({{"session", "s1"}, {"gate", false}}));
        QVERIFY(screen_->tap(QStringLiteral("startButton")));
        QVERIFY(screen_->waitUntil([this] { return server_->count(QStringLiteral("selfie_begin")) == 1; }));
        QCOMPARE(server_->requestsFor(QStringLiteral("selfie_begin"))[0].query.queryItemValue(
                     QStringLiteral("code")),
                 QStringLiteral("4829137"));
    }

    void busyDisablesTheButton()
    {
        ScriptedResponse held = answer({{"error", "x"}}, 429);
        held.hold = true;
        server_->on(QStringLiteral("selfie_begin"), held);
        QVERIFY(screen_->type(QStringLiteral("codeField"), QStringLiteral("482913")));
        QVERIFY(screen_->tap(QStringLiteral("startButton")));
        QVERIFY(view()->busy());
        QVERIFY(!screen_->findItem(QStringLiteral("startButton"))->isEnabled());
        QVERIFY(screen_->waitUntil([this] { return server_->heldCount() == 1; }));
        server_->releaseHeld();
        QVERIFY(screen_->waitUntil([this] { return !view()->busy(); }));
        QVERIFY(screen_->isEnabled(QStringLiteral("startButton")));
    }

    void codeWithError()
    {
        server_->on(QStringLiteral("selfie_begin"), answer({{"error", "limit"}}, 429));
        QVERIFY(typeCodeAndStart());
        QVERIFY(onlyShown(QStringLiteral("codeView")));
        QVERIFY(screen_->isShown(QStringLiteral("codeError")));
        QCOMPARE(screen_->text(QStringLiteral("codeError")),
                 QStringLiteral("Zu viele Versuche – bitte kurz warten."));
        // The code stays for another try.
        QCOMPARE(screen_->text(QStringLiteral("codeField")), QStringLiteral("482913"));
        QVERIFY(screen_->isEnabled(QStringLiteral("startButton")));
        screen_->savePng(QStringLiteral("selfie-code-error.png"));
    }

    void readyAndBack()
    {
        server_->on(QStringLiteral("selfie_begin"), answer({{"session", "s2"}, {"gate", false}}));
        QVERIFY(typeCodeAndStart());
        QVERIFY(onlyShown(QStringLiteral("readyView")));
        QVERIFY(screen_->isShown(QStringLiteral("readyHint")));
        QCOMPARE(screen_->text(QStringLiteral("readyError")),
                 QStringLiteral("Code nicht gültig – die Session läuft ohne Freigabe weiter."));
        screen_->savePng(QStringLiteral("selfie-ready.png"));

        QVERIFY(screen_->tap(QStringLiteral("restartButton")));
        QVERIFY(onlyShown(QStringLiteral("codeView")));
        QCOMPARE(screen_->text(QStringLiteral("codeField")), QString());
        QVERIFY(!screen_->isShown(QStringLiteral("codeError")));
        QVERIFY(!screen_->isEnabled(QStringLiteral("startButton")));
    }

    void countdown()
    {
        scriptCountdown(4600);
        QVERIFY(typeCodeAndStart());
        QVERIFY(onlyShown(QStringLiteral("countdownView")));
        QVERIFY(!screen_->isShown(QStringLiteral("countdownSpinner")));
        QVERIFY(!screen_->isShown(QStringLiteral("countdownError")));
        QCOMPARE(screen_->text(QStringLiteral("secondsText")), QStringLiteral("4"));
        screen_->savePng(QStringLiteral("selfie-countdown.png"));
        time_->advance(601);
        screen_->settle();
        QCOMPARE(screen_->text(QStringLiteral("secondsText")), QStringLiteral("3"));
        time_->advance(3000);
        screen_->settle();
        QCOMPARE(screen_->text(QStringLiteral("secondsText")), QStringLiteral("0"));
    }

    void doneWithGalleryLink()
    {
        TokenStore::shared().save(TokenKind::gallery, QStringLiteral("earlier"));
        server_->on(QStringLiteral("gallery_status"), answer({{"state", "current"}}));
        QVERIFY(reachDone({{"state", "done"}, {"photo_id", 77}, {"card_ready", true}},
                          {{"gallery", "#/g/Rd42"}}));
        QVERIFY(onlyShown(QStringLiteral("doneView")));
        QVERIFY(screen_->isShown(QStringLiteral("galleryButton")));
        QCOMPARE(screen_->text(QStringLiteral("galleryButton")), QStringLiteral("Zur aktuellen Galerie"));
        // The postcard comes later: no button for it even when the photo is ready.
        QVERIFY(!shownTexts(screen_->page()).contains(QStringLiteral("Als Postkarte versenden")));
        QVERIFY(!screen_->isShown(QStringLiteral("doneError")));
        screen_->savePng(QStringLiteral("selfie-done-gallery.png"));

        auto* stack = screen_->findItem(QStringLiteral("screenHarnessStack"));
        QVERIFY(stack);
        QCOMPARE(stack->property("depth").toInt(), 1);
        QVERIFY(screen_->tap(QStringLiteral("galleryButton")));
        QCOMPARE(TokenStore::shared().load(TokenKind::gallery), QStringLiteral("Rd42"));
        QVERIFY(screen_->waitUntil([stack] { return stack->property("depth").toInt() == 2; }));
        auto* gallery = stack->property("currentItem").value<QQuickItem*>();
        QVERIFY(gallery);
        QCOMPARE(gallery->property("token").toString(), QStringLiteral("Rd42"));
        QVERIFY(screen_->waitUntil(
            [this] { return server_->count(QStringLiteral("gallery_status")) >= 1; }));
        QCOMPARE(server_->requestsFor(QStringLiteral("gallery_status"))[0].query.queryItemValue(
                     QStringLiteral("token")),
                 QStringLiteral("Rd42"));
    }

    void doneWithoutGalleryLink()
    {
        QVERIFY(reachDone({{"state", "done"}}, {}));
        QVERIFY(onlyShown(QStringLiteral("doneView")));
        QVERIFY(!screen_->isShown(QStringLiteral("galleryButton")));
        QVERIFY(shownTexts(screen_->page()).contains(QStringLiteral("Dein Selfie ist da!")));
        screen_->savePng(QStringLiteral("selfie-done-no-gallery.png"));
    }

    void missedAndTryAgain()
    {
        QVERIFY(reachDone({{"state", "missed"}}, {{"gallery", "#/g/x"}}));
        QVERIFY(onlyShown(QStringLiteral("missedView")));
        QVERIFY(shownTexts(screen_->page())
                    .contains(QStringLiteral("Aufnahme verpasst – kein Foto vom Roboter erhalten.")));
        QCOMPARE(screen_->text(QStringLiteral("retryButton")), QStringLiteral("Nochmal versuchen"));
        screen_->savePng(QStringLiteral("selfie-missed.png"));

        QVERIFY(screen_->tap(QStringLiteral("retryButton")));
        QVERIFY(onlyShown(QStringLiteral("codeView")));
        QCOMPARE(screen_->text(QStringLiteral("codeField")), QString());
        QCOMPARE(view()->phase(), Phase::code);
    }
};

QTEST_MAIN(TestSelfiePage)
#include "tst_selfiepage.moc"
