// The selfie page as the visitor sees it: which phase view shows, the
// enabling rule of "Selfie starten", the buttons, the way into the gallery,
// and a PNG of every phase.

#include "ScreenHarness.h"
#include "SelfieScripts.h"
#include "SelfieView.h"

#include <QBuffer>
#include <QImage>
#include <QJsonObject>
#include <QQuickItem>
#include <QTest>
#include <QUrlQuery>

#include <memory>

using namespace glimmora;
using glimmora::testing::ScreenHarness;
using glimmora::testing::ScriptedResponse;
using glimmora::testing::SelfieScripts;
using Phase = SelfieView::Phase;

namespace {

const QUrl pageUrl(QStringLiteral("qrc:/Glimmora/Selfie/SelfiePage.qml"));
const QStringList phaseViews{QStringLiteral("codeView"), QStringLiteral("countdownView"), QStringLiteral("doneView"),
                             QStringLiteral("missedView")};

// What the visitor reads, top to bottom: every visible text, each icon as
// "[its symbol name]", the typed code.
QStringList shownTexts(QQuickItem* root)
{
    QStringList texts;
    if (!root || !root->isVisible())
        return texts;
    if (root->inherits("QQuickText") || root->inherits("QQuickTextInput")) {
        const QVariant icon = root->property("name");
        const QString text = root->property("text").toString();
        if (icon.isValid())
            texts << QLatin1Char('[') + icon.toString() + QLatin1Char(']');
        else if (!text.isEmpty())
            texts << text;
    }
    for (QQuickItem* child : root->childItems())
        texts << shownTexts(child);
    return texts;
}

} // namespace

class TestSelfiePage : public QObject, private SelfieScripts {
    Q_OBJECT

private:
    std::unique_ptr<ScreenHarness> screen_;

    QStringList shownIn(const QString& phaseView) { return shownTexts(screen_->findItem(phaseView)); }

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

    // Into the outcome view with this status answer and gallery field.
    bool reachDone(const QJsonObject& status, const QJsonObject& gallery)
    {
        scriptGoodStart(300);
        server().on(QStringLiteral("selfie_status"), answer(status));
        server().on(QStringLiteral("selfie_gallery"), answer(gallery));
        if (!typeCodeAndStart())
            return false;
        time().advance(1000);
        return screen_->waitUntil([this] { return view()->phase() == Phase::done; });
    }

private slots:

    void init()
    {
        setUp();
        screen_ = std::make_unique<ScreenHarness>();
        screen_->setPageContext(&context());
        QVERIFY(screen_->load(pageUrl));
        QVERIFY(view());
    }

    void cleanup()
    {
        screen_.reset();
        tearDown();
    }

    void codeView()
    {
        QVERIFY(onlyShown(QStringLiteral("codeView")));
        QCOMPARE(screen_->text(QStringLiteral("navigationTitle")), QStringLiteral("Selfie"));
        QCOMPARE(screen_->property(QStringLiteral("codeField"), "placeholderText").toString(),
                 QStringLiteral("6-stelliger Code"));
        QVERIFY(!screen_->isShown(QStringLiteral("codeError")));
        QVERIFY(!screen_->isEnabled(QStringLiteral("startButton")));
        QCOMPARE(shownIn(QStringLiteral("codeView")),
                 (QStringList{"[camera.aperture]", "Selfie-Code eingeben",
                              "Der 6-stellige Code steht auf dem Ausgabe-Bildschirm am Stand.", "[number]",
                              "6-stelliger Code", "Selfie starten"}));
        screen_->savePng(QStringLiteral("selfie-code-empty.png"));
    }

    // Disabled with five characters, enabled from six; seven still go out as typed.
    void enablingRule()
    {
        QVERIFY(screen_->type(QStringLiteral("codeField"), QStringLiteral("48291")));
        QCOMPARE(view()->codeInput(), QStringLiteral("48291"));
        QVERIFY(!screen_->isEnabled(QStringLiteral("startButton")));
        QVERIFY(screen_->type(QStringLiteral("codeField"), QStringLiteral("3")));
        QVERIFY(screen_->isEnabled(QStringLiteral("startButton")));
        screen_->savePng(QStringLiteral("selfie-code-filled.png"));
        // The keypad is only a hint: a letter typed anyway stays as typed.
        QVERIFY(screen_->type(QStringLiteral("codeField"), QStringLiteral("x")));
        QCOMPARE(view()->codeInput(), QStringLiteral("482913x"));
        QVERIFY(screen_->isEnabled(QStringLiteral("startButton")));

        // Return in the field sends nothing; only the button starts.
        server().on(QStringLiteral("selfie_begin"), answer({{"session", "s1"}, {"gate", false}}));
        QTest::keyClick(screen_->window(), Qt::Key_Return);
        QTest::keyClick(screen_->window(), Qt::Key_Enter);
        screen_->settle();
        QCOMPARE(server().count(QStringLiteral("selfie_begin")), 0);
        QVERIFY(!view()->busy());
        QVERIFY(screen_->tap(QStringLiteral("startButton")));
        QVERIFY(screen_->waitUntil([this] { return server().count(QStringLiteral("selfie_begin")) == 1; }));
        QCOMPARE(server().requestsFor(QStringLiteral("selfie_begin"))[0].query.queryItemValue(QStringLiteral("code")),
                 QStringLiteral("482913x"));
    }

    void busyDisablesTheButton()
    {
        ScriptedResponse held = answer({{"error", "x"}}, 429);
        held.hold = true;
        server().on(QStringLiteral("selfie_begin"), held);
        QVERIFY(screen_->type(QStringLiteral("codeField"), QStringLiteral("482913")));
        QVERIFY(screen_->tap(QStringLiteral("startButton")));
        QVERIFY(view()->busy());
        QVERIFY(!screen_->findItem(QStringLiteral("startButton"))->isEnabled());
        QVERIFY(screen_->waitUntil([this] { return server().heldCount() == 1; }));
        server().releaseHeld();
        QVERIFY(screen_->waitUntil([this] { return !view()->busy(); }));
        QVERIFY(screen_->isEnabled(QStringLiteral("startButton")));
    }

    void codeWithError()
    {
        server().on(QStringLiteral("selfie_begin"), answer({{"error", "limit"}}, 429));
        QVERIFY(typeCodeAndStart());
        QVERIFY(onlyShown(QStringLiteral("codeView")));
        QVERIFY(screen_->isShown(QStringLiteral("codeError")));
        QCOMPARE(screen_->text(QStringLiteral("codeError")), QStringLiteral("Zu viele Versuche – bitte kurz warten."));
        // The code stays for another try.
        QCOMPARE(screen_->text(QStringLiteral("codeField")), QStringLiteral("482913"));
        QVERIFY(screen_->isEnabled(QStringLiteral("startButton")));
        QCOMPARE(shownIn(QStringLiteral("codeView")),
                 (QStringList{"[camera.aperture]", "Selfie-Code eingeben",
                              "Der 6-stellige Code steht auf dem Ausgabe-Bildschirm am Stand.", "[number]", "482913",
                              "Selfie starten", "Zu viele Versuche – bitte kurz warten."}));
        screen_->savePng(QStringLiteral("selfie-code-error.png"));
    }

    void wrongCodeIsAnErrorNotReady()
    {
        // A session without release starts nothing: no "Bereit!", the error
        // in the code view, the code there to correct.
        server().once(QStringLiteral("selfie_begin"), answer({{"session", "s2"}, {"gate", false}}));
        QVERIFY(typeCodeAndStart());
        QVERIFY(screen_->waitUntil([this] { return screen_->isShown(QStringLiteral("codeError")); }));
        QVERIFY(onlyShown(QStringLiteral("codeView")));
        QCOMPARE(screen_->text(QStringLiteral("codeError")),
                 QStringLiteral("Code nicht gültig – bitte den Code am Stand prüfen und erneut versuchen."));
        QCOMPARE(screen_->text(QStringLiteral("codeField")), QStringLiteral("482913"));
        QVERIFY(screen_->isEnabled(QStringLiteral("startButton")));
        const QStringList shown = shownIn(QStringLiteral("codeView"));
        QVERIFY(!shown.join(u' ').contains(QStringLiteral("Bereit")));
        QVERIFY(!shown.contains(QStringLiteral("[checkmark.circle]")));
        screen_->savePng(QStringLiteral("selfie-code-not-accepted.png"));

        // The corrected code goes through.
        scriptGoodStart(4600);
        QVERIFY(screen_->tap(QStringLiteral("startButton")));
        QVERIFY(screen_->waitUntil([this] { return onlyShown(QStringLiteral("countdownView")); }));
    }

    void countdown()
    {
        scriptGoodStart(4600);
        QVERIFY(typeCodeAndStart());
        QVERIFY(onlyShown(QStringLiteral("countdownView")));
        QVERIFY(!screen_->isShown(QStringLiteral("countdownSpinner")));
        QVERIFY(!screen_->isShown(QStringLiteral("countdownError")));
        QCOMPARE(screen_->text(QStringLiteral("secondsText")), QStringLiteral("4"));
        QCOMPARE(shownIn(QStringLiteral("countdownView")), (QStringList{"4", "Sekunden bis zur Aufnahme"}));
        screen_->savePng(QStringLiteral("selfie-countdown.png"));
        time().advance(601);
        screen_->settle();
        QCOMPARE(screen_->text(QStringLiteral("secondsText")), QStringLiteral("3"));
        time().advance(3000);
        screen_->settle();
        QCOMPARE(screen_->text(QStringLiteral("secondsText")), QStringLiteral("0"));
    }

    void doneWithGalleryLink()
    {
        context().tokens().save(TokenKind::gallery, QStringLiteral("earlier"));
        server().on(QStringLiteral("gallery_status"), answer({{"state", "current"}}));
        QImage picture(480, 360, QImage::Format_RGB32);
        picture.fill(QColor(40, 120, 200));
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "JPEG");
        server().onPath(QStringLiteral("/zelvo/photo.php"), ScriptedResponse::raw(200, jpeg, "image/jpeg"));
        QVERIFY(reachDone({{"state", "done"}, {"photo_id", 77}, {"card_ready", true}}, {{"gallery", "#/g/Rd42"}}));
        QVERIFY(onlyShown(QStringLiteral("doneView")));
        QVERIFY(screen_->isShown(QStringLiteral("galleryButton")));
        QCOMPARE(screen_->text(QStringLiteral("galleryButton")), QStringLiteral("Zur aktuellen Galerie"));
        // The selfie itself in place of the icon, through the round's gallery token.
        QCOMPARE(shownIn(QStringLiteral("doneView")),
                 (QStringList{"Dein Selfie ist da!", "Zur aktuellen Galerie", "Als Postkarte versenden"}));
        QVERIFY(screen_->isShown(QStringLiteral("selfiePhoto")));
        const QUrl photo = view()->photoUrl();
        QCOMPARE(QUrlQuery(photo).queryItemValue(QStringLiteral("id")), QStringLiteral("77"));
        QCOMPARE(QUrlQuery(photo).queryItemValue(QStringLiteral("t")), QStringLiteral("Rd42"));
        QVERIFY(screen_->waitUntil([this] {
            return screen_->findItem(QStringLiteral("selfiePhoto"))->property("phase").toString() == u"loaded";
        }));
        screen_->savePng(QStringLiteral("selfie-done-gallery.png"));

        auto* stack = screen_->findItem(QStringLiteral("screenHarnessStack"));
        QVERIFY(stack);
        QCOMPARE(stack->property("depth").toInt(), 1);
        QVERIFY(screen_->tap(QStringLiteral("galleryButton")));
        QCOMPARE(context().tokens().load(TokenKind::gallery), QStringLiteral("Rd42"));
        QVERIFY(screen_->waitUntil([stack] { return stack->property("depth").toInt() == 2; }));
        auto* gallery = stack->property("currentItem").value<QQuickItem*>();
        QVERIFY(gallery);
        QCOMPARE(gallery->property("token").toString(), QStringLiteral("Rd42"));
        QVERIFY(screen_->waitUntil([this] { return server().count(QStringLiteral("gallery_status")) >= 1; }));
        QCOMPARE(
            server().requestsFor(QStringLiteral("gallery_status"))[0].query.queryItemValue(QStringLiteral("token")),
            QStringLiteral("Rd42"));
    }

    void postcardButton_data()
    {
        QTest::addColumn<QJsonObject>("status");
        QTest::addColumn<bool>("shown");
        QTest::newRow("photo, cards ready")
            << QJsonObject{{"state", "done"}, {"photo_id", 77}, {"card_ready", true}} << true;
        QTest::newRow("photo, cards not ready")
            << QJsonObject{{"state", "done"}, {"photo_id", 77}, {"card_ready", false}} << false;
        QTest::newRow("no photo id") << QJsonObject{{"state", "done"}, {"card_ready", true}} << false;
    }
    void postcardButton()
    {
        QFETCH(QJsonObject, status);
        QFETCH(bool, shown);
        QVERIFY(reachDone(status, {}));
        QVERIFY(onlyShown(QStringLiteral("doneView")));
        QCOMPARE(screen_->isShown(QStringLiteral("cardButton")), shown);
        if (!shown)
            return;
        QCOMPARE(screen_->text(QStringLiteral("cardButton")), QStringLiteral("Als Postkarte versenden"));
        auto* sheet = screen_->findItem(QStringLiteral("cardSheet"));
        QVERIFY(sheet);
        QVERIFY(!sheet->property("isOpen").toBool());
        server().on(QStringLiteral("card_config"), answer({{"enabled", true}, {"price", 2.5}}));
        server().on(QStringLiteral("card_start"), answer({{"order_id", 5}}));
        QVERIFY(screen_->tap(QStringLiteral("cardButton")));
        QVERIFY(sheet->property("isOpen").toBool());
        QVERIFY(screen_->find(QStringLiteral("selfieView"))->property("showCardFlow").toBool());
        auto* card = sheet->property("page").value<QQuickItem*>();
        QVERIFY(card);
        QCOMPARE(card->objectName(), QStringLiteral("cardFlowPage"));
        QCOMPARE(card->property("photoId").toInt(), 77);
        QCOMPARE(card->property("visitorToken").toString(), QStringLiteral("vt-1"));
        // The sheet's screen opens its order for this photo and visitor.
        QVERIFY(screen_->waitUntil([this] { return server().count(QStringLiteral("card_start")) == 1; }));
        const auto start = server().requestsFor(QStringLiteral("card_start")).first();
        QCOMPARE(start.queryValue(QStringLiteral("photo_id")), QStringLiteral("77"));
        QCOMPARE(start.queryValue(QStringLiteral("visitor_token")), QStringLiteral("vt-1"));
        QVERIFY(screen_->waitUntil(
            [this] { return screen_->property(QStringLiteral("cardFlowView"), "orderId").isValid(); }));
        QVERIFY(!screen_->property(QStringLiteral("cardFlowView"), "hasError").toBool());
        screen_->savePng(QStringLiteral("selfie-postcard-sheet.png"));
    }

    void doneWithoutGalleryLink()
    {
        QVERIFY(reachDone({{"state", "done"}}, {}));
        QVERIFY(onlyShown(QStringLiteral("doneView")));
        QVERIFY(!screen_->isShown(QStringLiteral("galleryButton")));
        QCOMPARE(shownIn(QStringLiteral("doneView")), (QStringList{"[photo.circle]", "Dein Selfie ist da!"}));
        screen_->savePng(QStringLiteral("selfie-done-no-gallery.png"));
    }

    void missedAndTryAgain()
    {
        QVERIFY(reachDone({{"state", "missed"}}, {{"gallery", "#/g/x"}}));
        QVERIFY(onlyShown(QStringLiteral("missedView")));
        QCOMPARE(shownIn(QStringLiteral("missedView")),
                 (QStringList{"[camera.badge.ellipsis]", "Aufnahme verpasst – kein Foto vom Roboter erhalten.",
                              "Nochmal versuchen"}));
        screen_->savePng(QStringLiteral("selfie-missed.png"));

        QVERIFY(screen_->tap(QStringLiteral("retryButton")));
        QVERIFY(onlyShown(QStringLiteral("codeView")));
        QCOMPARE(screen_->text(QStringLiteral("codeField")), QString());
        QCOMPARE(view()->phase(), Phase::code);
    }
};

QTEST_MAIN(TestSelfiePage)
#include "tst_selfiepage.moc"
