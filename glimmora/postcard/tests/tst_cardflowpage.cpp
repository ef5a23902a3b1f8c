// The postcard page over the scriptable server: what each step shows, the
// buttons' enabling, the payment tabs with their codes, and a PNG of each.
#include "CardFlowView.h"
#include "ScreenHarness.h"
#include "TestContext.h"

#include <QImage>
#include <QFontInfo>
#include <QRawFont>
#include <QtTest>
#include <ZXing/ReadBarcode.h>

using namespace glimmora;
using glimmora::testing::ScreenHarness;
using glimmora::testing::TestContext;

namespace {
const QUrl pageUrl(QStringLiteral("qrc:/Glimmora/Postcard/CardFlowPage.qml"));
const QString epc = QStringLiteral("BCD\n002\n1\nSCT\n\nGlimmora Stand\nDE02120300000000202051\nEUR3.00\n\n\nKarte 41");
const QString nanoUri = QStringLiteral("nano:nano_1glimmora?amount=300000000000000000000000000000");
} // namespace

class CardFlowPageTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TestContext> t;
    std::unique_ptr<ScreenHarness> screen;

    CardFlowView* view() { return qobject_cast<CardFlowView*>(screen->find(QStringLiteral("cardFlowView"))); }

    bool load(const QJsonObject& config, const QJsonObject& fit = {{"fits", true}, {"lines_used", 2}})
    {
        t->server().on(QStringLiteral("card_config"), TestContext::answer(config));
        t->server().on(QStringLiteral("card_start"), TestContext::answer({{"order_id", 41}}));
        t->server().on(QStringLiteral("card_fit"), TestContext::answer(fit));
        return screen->load(pageUrl,
                            {{QStringLiteral("context"), QVariant::fromValue(&t->context())},
                             {QStringLiteral("photoId"), 7},
                             {QStringLiteral("visitorToken"), QStringLiteral("vt-1")}});
    }

    bool typeAndFit(const QString& text)
    {
        const int before = t->server().count(QStringLiteral("card_fit"));
        screen->clear(QStringLiteral("contentEditor"));
        if (!screen->type(QStringLiteral("contentEditor"), text))
            return false;
        t->time().advance(CardFlowView::fitDelayMs);
        return screen->waitUntil(
            [&] { return t->server().count(QStringLiteral("card_fit")) > before && !view()->fitPending(); });
    }

    bool reachPayment(const QJsonObject& config, const QJsonObject& order)
    {
        if (!load(config))
            return false;
        t->server().on(QStringLiteral("card_order"), TestContext::answer(order));
        t->server().on(QStringLiteral("card_pay_sumup"), TestContext::answer({}, 502));
        t->server().on(QStringLiteral("card_status"), TestContext::answer({{"state", "paid"}}));
        if (!screen->waitUntil([&] { return view()->orderId().has_value(); }) ||
            !typeAndFit(QStringLiteral("Frohe Weihnachten")))
            return false;
        screen->tap(QStringLiteral("continueButton"));
        screen->type(QStringLiteral("nameField"), QStringLiteral("Oma Erna"));
        screen->type(QStringLiteral("streetField"), QStringLiteral("Lindenweg 3"));
        screen->type(QStringLiteral("zipField"), QStringLiteral("12345"));
        screen->type(QStringLiteral("cityField"), QStringLiteral("Bonn"));
        screen->tap(QStringLiteral("orderButton"));
        return screen->waitUntil([&] { return view()->step() == CardFlowView::Step::payment && !view()->busy(); });
    }

    // The first QR code in the grabbed page, decoded.
    QString decodedQr()
    {
        const QImage image = screen->grab().convertToFormat(QImage::Format_Grayscale8);
        const ZXing::ImageView zimage(image.constBits(), image.width(), image.height(), ZXing::ImageFormat::Lum,
                                      int(image.bytesPerLine()));
        const auto result = ZXing::ReadBarcode(zimage, ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
        return result.isValid() ? QString::fromStdString(result.text()) : QString();
    }

private slots:
    void init()
    {
        t = std::make_unique<TestContext>();
        screen = std::make_unique<ScreenHarness>();
    }
    void cleanup()
    {
        screen.reset();
        t.reset();
    }

    void theTextStep()
    {
        QVERIFY(load({{"enabled", true}, {"price", 2.5}}, {{"fits", true}, {"lines_used", 2}}));
        QVERIFY(screen->waitUntil([&] { return view()->orderId().has_value(); }));
        QVERIFY(typeAndFit(QStringLiteral("Hi")));
        QCOMPARE(screen->text(QStringLiteral("charCount")), QStringLiteral("2/450"));
        QCOMPARE(screen->text(QStringLiteral("fitText")), QStringLiteral("Passt (2 Zeilen)"));
        QVERIFY(!screen->isEnabled(QStringLiteral("continueButton")));
        QVERIFY(typeAndFit(QStringLiteral("Hi!")));
        QVERIFY(screen->isEnabled(QStringLiteral("continueButton")));
        // The editor writes in the chosen handwriting, at a size that follows
        // the stepper: the face drawn (not just the family asked for) is the
        // handwriting and has every letter of the greeting, so no letter
        // falls back to the default font.
        const QString greeting = QStringLiteral("Grüße aus Köln!");
        QVERIFY(typeAndFit(greeting));
        // Each font at the size the change brought it to.
        for (const auto& [index, family, size] :
             {std::tuple{1, "Reenie Beanie", 15}, std::tuple{2, "Special Elite", 13},
              std::tuple{0, "Architects Daughter", 13}}) {
            view()->setFontIndex(index);
            screen->settle();
            const QFont font = screen->find(QStringLiteral("contentEditor"))->property("font").value<QFont>();
            QCOMPARE(QFontInfo(font).family(), QString::fromLatin1(family));
            const QRawFont drawn = QRawFont::fromFont(font);
            QCOMPARE(drawn.familyName(), QString::fromLatin1(family));
            for (const QChar c : greeting)
                QVERIFY2(c.isSpace() || drawn.supportsCharacter(c),
                         qPrintable(QStringLiteral("%1 lacks %2").arg(family, c)));
            QCOMPARE(font.pixelSize(), qRound(size * 1.5));
        }
        t->time().advance(CardFlowView::fitDelayMs);
        QVERIFY(screen->waitUntil([&] { return !view()->fitPending(); }));
        screen->savePng(QStringLiteral("postcard-text-fits.png"));

        // Too long at 14: the server suggests 12, and the label is the
        // answer about 12, not the one about 14.
        t->server().once(QStringLiteral("card_fit"),
                         TestContext::answer({{"fits", false}, {"suggested_font_size", 12}}));
        t->server().on(QStringLiteral("card_fit"), TestContext::answer({{"fits", true}, {"lines_used", 1}}));
        QVERIFY(screen->tap(QStringLiteral("sizeUp")));
        QCOMPARE(screen->text(QStringLiteral("fontSizeText")), QStringLiteral("Schriftgröße: 14"));
        t->time().advance(CardFlowView::fitDelayMs);
        QVERIFY(screen->waitUntil([&] { return view()->fontSize() == 12 && !view()->fitPending(); }));
        QCOMPARE(screen->text(QStringLiteral("fitText")), QStringLiteral("Passt (1 Zeile)"));
        QCOMPARE(screen->text(QStringLiteral("fontSizeText")), QStringLiteral("Schriftgröße: 12"));
        QCOMPARE(screen->property(QStringLiteral("contentEditor"), "font").value<QFont>().pixelSize(),
                 qRound(12 * 1.5));
        QVERIFY(screen->isEnabled(QStringLiteral("continueButton")));
        screen->savePng(QStringLiteral("postcard-text-suggested-size.png"));

        t->server().on(QStringLiteral("card_fit"), TestContext::answer({{"fits", false}}));
        QVERIFY(typeAndFit(greeting + QStringLiteral(" Und noch viel mehr.")));
        QCOMPARE(screen->text(QStringLiteral("fitText")), QStringLiteral("Zu lang"));
        QVERIFY(!screen->isEnabled(QStringLiteral("continueButton")));
        screen->savePng(QStringLiteral("postcard-text-too-long.png"));

        // Past the limit the count says so; the server decides what fits.
        const QString longText(500, QLatin1Char('x'));
        QVERIFY(typeAndFit(longText));
        QCOMPARE(screen->text(QStringLiteral("charCount")), QStringLiteral("500/450"));
        QCOMPARE(t->server().requestsFor(QStringLiteral("card_fit")).last().queryValue(QStringLiteral("content")),
                 longText);
    }

    // What the card cannot print is said while the visitor types, as the
    // server names it, and the text cannot go on.
    void unprintableCharactersAreNamed()
    {
        const QString message =
            QStringLiteral("Dieses Zeichen kann die Karte nicht drucken: „ᚠ“ (U+16A0). Bitte ohne sie schreiben.");
        QVERIFY(load({{"enabled", true}, {"price", 2.5}}, {{"fits", false}, {"lines_used", 1}, {"message", message}}));
        QVERIFY(screen->waitUntil([&] { return view()->orderId().has_value(); }));
        QVERIFY(typeAndFit(QStringLiteral("Grüße ᚠ")));
        QCOMPARE(screen->text(QStringLiteral("fitText")), QStringLiteral("Nicht druckbar"));
        QCOMPARE(screen->text(QStringLiteral("fitMessage")), message);
        QVERIFY(screen->isShown(QStringLiteral("fitMessage")));
        QVERIFY(!screen->isEnabled(QStringLiteral("continueButton")));
        screen->savePng(QStringLiteral("postcard-text-unprintable.png"));
        // Corrected, the message goes.
        t->server().on(QStringLiteral("card_fit"), TestContext::answer({{"fits", true}, {"lines_used", 1}}));
        QVERIFY(typeAndFit(QStringLiteral("Grüße aus Köln")));
        QVERIFY(!screen->isShown(QStringLiteral("fitMessage")));
        QCOMPARE(screen->text(QStringLiteral("fitText")), QStringLiteral("Passt (1 Zeile)"));
    }

    void disabledPostcards()
    {
        QVERIFY(load({{"enabled", false}}));
        QVERIFY(screen->waitUntil([&] { return screen->isShown(QStringLiteral("textError")); }));
        QVERIFY(screen->type(QStringLiteral("contentEditor"), QStringLiteral("Hallo Welt")));
        QCOMPARE(screen->text(QStringLiteral("charCount")), QStringLiteral("10/450"));
        QVERIFY(!screen->isShown(QStringLiteral("fitLabel")));
        QVERIFY(!screen->isEnabled(QStringLiteral("continueButton")));
        QCOMPARE(view()->errorText(), QStringLiteral("Postkarten sind gerade deaktiviert."));
        screen->savePng(QStringLiteral("postcard-disabled.png"));
    }

    void theAddressStep()
    {
        QVERIFY(load({{"enabled", true}, {"price", 2.5}}));
        QVERIFY(screen->waitUntil([&] { return view()->orderId().has_value(); }));
        QVERIFY(typeAndFit(QStringLiteral("Frohe Weihnachten")));
        QVERIFY(screen->tap(QStringLiteral("continueButton")));
        QVERIFY(screen->isShown(QStringLiteral("addressStep")));
        QVERIFY(!screen->isShown(QStringLiteral("textStep")));
        QCOMPARE(screen->text(QStringLiteral("orderButton")), QStringLiteral("Karte bestellen (2.50 €)"));
        screen->type(QStringLiteral("nameField"), QStringLiteral("Oma Erna"));
        screen->type(QStringLiteral("streetField"), QStringLiteral("Lindenweg 3"));
        screen->type(QStringLiteral("cityField"), QStringLiteral("Bonn"));
        screen->type(QStringLiteral("zipField"), QStringLiteral("1234"));
        QVERIFY(!screen->isEnabled(QStringLiteral("orderButton")));
        screen->clear(QStringLiteral("zipField"));
        screen->type(QStringLiteral("zipField"), QStringLiteral("ABCDE"));
        QVERIFY(screen->isEnabled(QStringLiteral("orderButton")));
        screen->savePng(QStringLiteral("postcard-address.png"));
    }

    void thePaymentTabs()
    {
        const QJsonObject nano{{"address", "nano_1glimmora"}, {"uri", nanoUri}, {"amount_display", "0.3 XNO"}};
        QVERIFY(reachPayment(
            {{"enabled", true}, {"price", 2.5}, {"is_test", true}, {"nano_ready", true}, {"sumup_ready", true}},
            {{"price", 3}, {"epc", epc}, {"nano", nano}}));
        QCOMPARE(screen->text(QStringLiteral("payTab0")), QStringLiteral("GiroCode"));
        QCOMPARE(screen->text(QStringLiteral("payTab1")), QStringLiteral("Nano"));
        QCOMPARE(screen->text(QStringLiteral("payTab2")), QStringLiteral("Karte (SumUp)"));
        QVERIFY(screen->isShown(QStringLiteral("giroTab")));
        QVERIFY(screen->isShown(QStringLiteral("giroQr")));
        QCOMPARE(screen->text(QStringLiteral("giroAmount")), QStringLiteral("Betrag: 3.00 €"));
        QVERIFY(screen->isShown(QStringLiteral("testNotice")));
        QCOMPARE(decodedQr(), epc);
        screen->savePng(QStringLiteral("postcard-pay-girocode.png"));

        QVERIFY(screen->tap(QStringLiteral("payTab1")));
        QVERIFY(screen->isShown(QStringLiteral("nanoQr")));
        QCOMPARE(decodedQr(), nanoUri);
        screen->savePng(QStringLiteral("postcard-pay-nano.png"));

        QVERIFY(screen->tap(QStringLiteral("payTab2")));
        QCOMPARE(screen->text(QStringLiteral("sumUpPreparing")), QStringLiteral("SumUp-Kasse wird vorbereitet …"));
        screen->savePng(QStringLiteral("postcard-pay-card.png"));

        t->server().on(QStringLiteral("card_status"), TestContext::answer({{"state", "sent"}}));
        t->time().advance(CardFlowView::statusIntervalMs);
        QVERIFY(screen->waitUntil([&] { return screen->isShown(QStringLiteral("sentStep")); }));
        QVERIFY(!screen->isShown(QStringLiteral("paymentStep")));
        QCOMPARE(screen->text(QStringLiteral("sentText")),
                 QString::fromUtf8("Zahlung erkannt – die Postkarte ist unterwegs! 🎄"));
        QCOMPARE(screen->text(QStringLiteral("doneButton")), QStringLiteral("Fertig"));
        screen->savePng(QStringLiteral("postcard-sent.png"));
        QSignalSpy closed(screen->find(QStringLiteral("cardFlowPage")), SIGNAL(closeRequested()));
        QVERIFY(screen->tap(QStringLiteral("doneButton")));
        QCOMPARE(closed.count(), 1);
    }

    // An empty GiroCode text is no GiroCode: no tab for it, and no scan
    // instruction without a code.
    void noGiroCode()
    {
        const QJsonObject nano{{"address", "nano_1glimmora"}, {"uri", nanoUri}, {"amount_display", "0.3 XNO"}};
        QVERIFY(reachPayment({{"enabled", true}, {"nano_ready", true}}, {{"epc", ""}, {"nano", nano}}));
        QVERIFY(!screen->tryFind(QStringLiteral("payTab0")));
        QCOMPARE(screen->text(QStringLiteral("payTab1")), QStringLiteral("Nano"));
        QVERIFY(!screen->isShown(QStringLiteral("giroTab")));
        QVERIFY(screen->isShown(QStringLiteral("nanoQr")));
        screen->savePng(QStringLiteral("postcard-pay-empty-girocode.png"));
    }

    // Nothing typed: no fit label, though the empty text was checked.
    void noLabelBeforeAnythingIsTyped()
    {
        QVERIFY(load({{"enabled", true}}, {{"fits", true}, {"lines_used", 0}}));
        QVERIFY(screen->waitUntil([&] { return view()->orderId().has_value(); }));
        t->time().advance(CardFlowView::fitDelayMs);
        QVERIFY(screen->waitUntil([&] { return view()->hasFitResult(); }));
        QVERIFY(!screen->isShown(QStringLiteral("fitLabel")));
    }

    // A font change through the picker: the size comes into the font's
    // range and the text is checked in it before anyone can go on.
    void aFontChangeChecksTheText()
    {
        QVERIFY(load({{"enabled", true}}, {{"fits", true}, {"lines_used", 1}}));
        QVERIFY(screen->waitUntil([&] { return view()->orderId().has_value(); }));
        QVERIFY(typeAndFit(QStringLiteral("Frohe Weihnachten")));
        QVERIFY(screen->isEnabled(QStringLiteral("continueButton")));
        t->server().on(QStringLiteral("card_fit"), TestContext::answer({{"fits", false}}));
        const int before = t->server().count(QStringLiteral("card_fit"));
        QVERIFY(QMetaObject::invokeMethod(screen->find(QStringLiteral("fontPicker")), "activated", Q_ARG(int, 1)));
        screen->settle();
        QCOMPARE(screen->text(QStringLiteral("fontSizeText")), QStringLiteral("Schriftgröße: 15"));
        QVERIFY(!screen->isShown(QStringLiteral("fitLabel")));
        t->time().advance(CardFlowView::fitDelayMs);
        QVERIFY(screen->waitUntil(
            [&] { return t->server().count(QStringLiteral("card_fit")) > before && !view()->fitPending(); }));
        const auto fit = t->server().requestsFor(QStringLiteral("card_fit")).last();
        QCOMPARE(fit.queryValue(QStringLiteral("font_family")), QStringLiteral("reenie_beanie"));
        QCOMPARE(fit.queryValue(QStringLiteral("font_size")), QStringLiteral("15"));
        QCOMPARE(screen->text(QStringLiteral("fitText")), QStringLiteral("Zu lang"));
        QVERIFY(!screen->isEnabled(QStringLiteral("continueButton")));
        screen->savePng(QStringLiteral("postcard-font-change.png"));
    }

    // "Weiter" pressed before the check of the longer text came back: the
    // address step does not open on the old answer.
    void continueWaitsForTheCheck()
    {
        QVERIFY(load({{"enabled", true}}, {{"fits", true}, {"lines_used", 1}}));
        QVERIFY(screen->waitUntil([&] { return view()->orderId().has_value(); }));
        QVERIFY(typeAndFit(QStringLiteral("Frohe Weihnachten")));
        t->server().on(QStringLiteral("card_fit"), TestContext::answer({{"fits", false}}));
        QVERIFY(screen->type(QStringLiteral("contentEditor"), QStringLiteral(" und ein gutes neues Jahr")));
        QVERIFY(screen->tap(QStringLiteral("continueButton")));
        QVERIFY(screen->waitUntil([&] { return !view()->fitPending(); }));
        QVERIFY(screen->isShown(QStringLiteral("textStep")));
        QVERIFY(!screen->isShown(QStringLiteral("addressStep")));
        QCOMPARE(screen->text(QStringLiteral("fitText")), QStringLiteral("Zu lang"));
    }

    // From a refused order back to the text, everything kept; the message
    // goes once the input it names changes, not before.
    void backKeepsEverythingAndAnErrorClearsWithItsField()
    {
        QVERIFY(load({{"enabled", true}, {"price", 2.5}}, {{"fits", true}, {"lines_used", 1}}));
        QVERIFY(screen->waitUntil([&] { return view()->orderId().has_value(); }));
        QVERIFY(typeAndFit(QStringLiteral("Frohe Weihnachten")));
        QVERIFY(screen->tap(QStringLiteral("continueButton")));
        t->server().once(QStringLiteral("card_order"),
                         TestContext::answer({{"error", "Der Name darf höchstens 80 Zeichen haben."}}, 400));
        screen->type(QStringLiteral("nameField"), QStringLiteral("Oma Erna"));
        screen->type(QStringLiteral("streetField"), QStringLiteral("Lindenweg 3"));
        screen->type(QStringLiteral("zipField"), QStringLiteral("12345"));
        screen->type(QStringLiteral("cityField"), QStringLiteral("Bonn"));
        QVERIFY(screen->tap(QStringLiteral("orderButton")));
        QVERIFY(screen->waitUntil([&] { return screen->isShown(QStringLiteral("addressError")); }));
        screen->type(QStringLiteral("cityField"), QStringLiteral("-Beuel"));
        QVERIFY(screen->isShown(QStringLiteral("addressError")));
        screen->type(QStringLiteral("nameField"), QStringLiteral("!"));
        QVERIFY(!screen->isShown(QStringLiteral("addressError")));

        t->server().once(
            QStringLiteral("card_order"),
            TestContext::answer({{"error", "Der Grußtext passt in dieser Schriftgröße nicht auf die Karte."}}, 400));
        QVERIFY(screen->tap(QStringLiteral("orderButton")));
        QVERIFY(screen->waitUntil([&] { return screen->isShown(QStringLiteral("addressError")); }));
        QVERIFY(screen->tap(QStringLiteral("backButton")));
        QVERIFY(screen->isShown(QStringLiteral("textStep")));
        QCOMPARE(screen->text(QStringLiteral("contentEditor")), QStringLiteral("Frohe Weihnachten"));
        QVERIFY(screen->isShown(QStringLiteral("textError")));
        QVERIFY(!screen->isShown(QStringLiteral("backButton")));
        screen->savePng(QStringLiteral("postcard-back-step.png"));
        QVERIFY(screen->tap(QStringLiteral("sizeDown")));
        QVERIFY(!screen->isShown(QStringLiteral("textError")));
        t->time().advance(CardFlowView::fitDelayMs);
        QVERIFY(screen->waitUntil([&] { return !view()->fitPending(); }));
        QVERIFY(screen->tap(QStringLiteral("continueButton")));
        QCOMPARE(screen->text(QStringLiteral("nameField")), QStringLiteral("Oma Erna!"));
        QCOMPARE(screen->text(QStringLiteral("cityField")), QStringLiteral("Bonn-Beuel"));
        QCOMPARE(screen->text(QStringLiteral("zipField")), QStringLiteral("12345"));
    }

    // Closed and opened again for the same photo: the open order comes
    // back with what was typed; a placed one with its payment.
    void reopeningRestoresTheOrder()
    {
        QVERIFY(load({{"enabled", true}}, {{"fits", true}, {"lines_used", 1}}));
        QVERIFY(screen->waitUntil([&] { return view()->orderId().has_value(); }));
        QVERIFY(typeAndFit(QStringLiteral("Liebe Grüße")));
        QVERIFY(QMetaObject::invokeMethod(screen->find(QStringLiteral("fontPicker")), "activated", Q_ARG(int, 2)));
        QVERIFY(screen->tap(QStringLiteral("sizeDown")));
        t->time().advance(CardFlowView::fitDelayMs);
        QVERIFY(screen->waitUntil([&] { return !view()->fitPending(); }));
        QVERIFY(screen->tap(QStringLiteral("continueButton")));
        screen->type(QStringLiteral("nameField"), QStringLiteral("Oma Erna"));
        screen->type(QStringLiteral("zipField"), QStringLiteral("53111"));

        QVERIFY(load({{"enabled", true}}, {{"fits", true}, {"lines_used", 1}}));
        QVERIFY(screen->waitUntil([&] { return view()->orderId().has_value(); }));
        QCOMPARE(screen->text(QStringLiteral("contentEditor")), QStringLiteral("Liebe Grüße"));
        QCOMPARE(screen->property(QStringLiteral("fontPicker"), "currentIndex").toInt(), 2);
        QCOMPARE(screen->text(QStringLiteral("fontSizeText")), QStringLiteral("Schriftgröße: 12"));
        t->time().advance(CardFlowView::fitDelayMs);
        QVERIFY(screen->waitUntil([&] { return !view()->fitPending(); }));
        QVERIFY(screen->tap(QStringLiteral("continueButton")));
        QCOMPARE(screen->text(QStringLiteral("nameField")), QStringLiteral("Oma Erna"));
        QCOMPARE(screen->text(QStringLiteral("zipField")), QStringLiteral("53111"));

        // Another photo's screen starts empty.
        t->server().on(QStringLiteral("card_start"), TestContext::answer({{"order_id", 42}}));
        QVERIFY(screen->load(pageUrl,
                             {{QStringLiteral("context"), QVariant::fromValue(&t->context())},
                              {QStringLiteral("photoId"), 8},
                              {QStringLiteral("visitorToken"), QStringLiteral("vt-1")}}));
        QVERIFY(screen->waitUntil([&] { return view()->orderId().has_value(); }));
        QCOMPARE(screen->text(QStringLiteral("contentEditor")), QString());

        // Placed and paid, not sent yet: the payment step, as the server has it.
        t->server().on(QStringLiteral("card_config"), TestContext::answer({{"enabled", true}, {"is_test", true}}));
        t->server().on(QStringLiteral("card_start"),
                       TestContext::answer({{"order_id", 41},
                                            {"state", "paid"},
                                            {"content", "Liebe Grüße"},
                                            {"font_family", "special_elite"},
                                            {"font_size", 12},
                                            {"name", "Oma Erna"},
                                            {"street", "Lindenweg 3"},
                                            {"zip", "53111"},
                                            {"city", "Bonn"},
                                            {"price", 3},
                                            {"epc", epc}}));
        t->server().on(QStringLiteral("card_status"), TestContext::answer({{"state", "paid"}}));
        QVERIFY(screen->load(pageUrl,
                             {{QStringLiteral("context"), QVariant::fromValue(&t->context())},
                              {QStringLiteral("photoId"), 7},
                              {QStringLiteral("visitorToken"), QStringLiteral("vt-1")}}));
        QVERIFY(screen->waitUntil([&] { return screen->isShown(QStringLiteral("paymentStep")) && !view()->busy(); }));
        QCOMPARE(screen->text(QStringLiteral("giroAmount")), QStringLiteral("Betrag: 3.00 €"));
        QCOMPARE(decodedQr(), epc);
        QCOMPARE(view()->name(), QStringLiteral("Oma Erna"));
        QCOMPARE(view()->fontIndex(), 2);
        QVERIFY(screen->waitUntil([&] { return t->server().count(QStringLiteral("card_status")) >= 1; }));
        t->server().on(QStringLiteral("card_status"), TestContext::answer({{"state", "sent"}}));
        t->time().advance(CardFlowView::statusIntervalMs);
        QVERIFY(screen->waitUntil([&] { return screen->isShown(QStringLiteral("sentStep")); }));
        QCOMPARE(t->server().count(QStringLiteral("card_order")), 0);
    }
};

QTEST_MAIN(CardFlowPageTest)
#include "tst_cardflowpage.moc"
