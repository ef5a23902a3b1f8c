#include "CardFlowView.h"
#include "CardSteps.h"
#include "TestContext.h"

#include <QJsonObject>
#include <QLocale>
#include <QSignalSpy>
#include <QtTest>

using namespace glimmora;
using glimmora::testing::TestContext;
using Step = CardFlowView::Step;

namespace {

const QString fitAction = QStringLiteral("card_fit");
const QString statusAction = QStringLiteral("card_status");

} // namespace

class CardFlowViewTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TestContext> t;

    // A started screen with an open order 41 and the first fit answered.
    std::unique_ptr<CardFlowView> openCard(QJsonObject config = {{"enabled", true}, {"price", 2.5}},
                                           QJsonObject fit = {{"fits", true}, {"lines_used", 2}})
    {
        t->server().on(QStringLiteral("card_config"), TestContext::answer(config));
        t->server().on(QStringLiteral("card_start"), TestContext::answer({{"order_id", 41}}));
        t->server().on(fitAction, TestContext::answer(fit));
        auto view = t->make<CardFlowView>(7, QStringLiteral("vt-1"));
        if (!config.value(QStringLiteral("enabled")).toBool())
            return view;
        [&] { QTRY_VERIFY(view->orderId().has_value()); }();
        t->time().advance(CardFlowView::fitDelayMs);
        [&] { QTRY_VERIFY(view->hasFitResult()); }();
        t->server().clear();
        return view;
    }

    // Types the text and lets its one check be answered.
    void typeAndFit(CardFlowView& view, const QString& text)
    {
        const int before = t->server().count(fitAction);
        view.setContent(text);
        t->time().advance(CardFlowView::fitDelayMs);
        QTRY_COMPARE(t->server().count(fitAction), before + 1);
        QTRY_VERIFY(!view.fitPending());
    }

    // From a fitting text through a filled address to the payment step.
    void reachPayment(CardFlowView& view)
    {
        typeAndFit(view, QStringLiteral("Frohe Weihnachten"));
        view.continueToAddress();
        QCOMPARE(view.step(), Step::address);
        view.setName(QStringLiteral("Oma Erna"));
        view.setStreet(QStringLiteral("Lindenweg 3"));
        view.setZip(QStringLiteral("12345"));
        view.setCity(QStringLiteral("Bonn"));
        view.placeOrder();
        // The order's own status check may already confirm.
        QTRY_VERIFY(view.step() == Step::payment || view.step() == Step::sent);
        QTRY_VERIFY(!view.busy());
    }

private slots:
    void init() { t = std::make_unique<TestContext>(); }
    void cleanup() { t.reset(); }

    void startOpensTheOrderAndChecksTheEmptyText()
    {
        t->server().on(QStringLiteral("card_config"), TestContext::answer({{"enabled", true}}));
        t->server().on(QStringLiteral("card_start"), TestContext::answer({{"order_id", 41}}));
        t->server().on(fitAction, TestContext::answer({{"fits", true}, {"lines_used", 1}}));
        auto view = t->make<CardFlowView>(7, QStringLiteral("vt-1"));
        QTRY_COMPARE(view->orderId(), std::optional<qint64>(41));
        const auto start = t->server().requestsFor(QStringLiteral("card_start"));
        QCOMPARE(start.size(), 1);
        QCOMPARE(start[0].queryValue(QStringLiteral("photo_id")), QStringLiteral("7"));
        QCOMPARE(start[0].queryValue(QStringLiteral("visitor_token")), QStringLiteral("vt-1"));
        t->time().advance(CardFlowView::fitDelayMs);
        QTRY_COMPARE(t->server().count(fitAction), 1);
        const auto fit = t->server().requestsFor(fitAction)[0];
        QCOMPARE(fit.queryValue(QStringLiteral("order_id")), QStringLiteral("41"));
        QCOMPARE(fit.queryValue(QStringLiteral("font_family")), QStringLiteral("architects_daughter"));
        QCOMPARE(fit.queryValue(QStringLiteral("font_size")), QStringLiteral("13"));
        QVERIFY(fit.query.hasQueryItem(QStringLiteral("content")));
    }

    void startFailures_data()
    {
        QTest::addColumn<QJsonObject>("config");
        QTest::addColumn<int>("configStatus");
        QTest::addColumn<QJsonObject>("start");
        QTest::addColumn<int>("startStatus");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("startRequests");
        QTest::newRow("disabled") << QJsonObject{{"enabled", false}} << 200 << QJsonObject{} << 200
                                  << "Postkarten sind gerade deaktiviert." << 0;
        QTest::newRow("config fails") << QJsonObject{{"error", "Wartung"}} << 503 << QJsonObject{} << 200 << "Wartung"
                                      << 0;
        QTest::newRow("start fails") << QJsonObject{{"enabled", true}} << 200
                                     << QJsonObject{{"error", "Foto unbekannt"}} << 404 << "Foto unbekannt" << 1;
        QTest::newRow("no order id") << QJsonObject{{"enabled", true}} << 200 << QJsonObject{{"order_id", "x"}} << 200
                                     << QString() << 1;
    }
    void startFailures()
    {
        QFETCH(QJsonObject, config);
        QFETCH(int, configStatus);
        QFETCH(QJsonObject, start);
        QFETCH(int, startStatus);
        QFETCH(QString, error);
        QFETCH(int, startRequests);
        t->server().on(QStringLiteral("card_config"), TestContext::answer(config, configStatus));
        t->server().on(QStringLiteral("card_start"), TestContext::answer(start, startStatus));
        t->server().on(fitAction, TestContext::answer({{"fits", true}, {"lines_used", 1}}));
        auto view = t->make<CardFlowView>(7, QStringLiteral("vt-1"));
        QTRY_COMPARE(t->server().count(QStringLiteral("card_config")), 1);
        if (startRequests)
            QTRY_COMPARE(t->server().count(QStringLiteral("card_start")), startRequests);
        if (!error.isEmpty())
            QTRY_COMPARE(view->errorText(), error);
        // The editor stays usable, but nothing is checked and nothing goes on.
        view->setContent(QStringLiteral("Hallo Welt"));
        QVERIFY(!view->fitPending());
        t->time().advance(5 * CardFlowView::fitDelayMs);
        t->settle();
        QCOMPARE(t->server().count(fitAction), 0);
        QCOMPARE(t->server().count(QStringLiteral("card_start")), startRequests);
        QCOMPARE(view->hasError(), !error.isEmpty());
        QVERIFY(!view->hasFitResult());
        QVERIFY(!view->canContinue());
    }

    void continueNeedsThreeCharactersAndAFit_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("2 characters") << "Hi" << false;
        QTest::newRow("3 characters") << "Hey" << true;
        // Two user-perceived characters, five code units.
        QTest::newRow("2 clusters, 5 code units") << QString::fromUtf8("e\u0301🎄") << false;
        QTest::newRow("3 clusters with an emoji") << QString::fromUtf8("A🎄B") << true;
    }
    void continueNeedsThreeCharactersAndAFit()
    {
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        auto view = openCard({{"enabled", true}}, {{"fits", true}, {"lines_used", 3}});
        typeAndFit(*view, text);
        QVERIFY(view->fits());
        QCOMPARE(view->linesUsed(), 3);
        QCOMPARE(view->canContinue(), enabled);
        view->continueToAddress();
        QCOMPARE(view->step(), enabled ? Step::address : Step::text);
    }

    void aNotFittingTextCannotGoOn()
    {
        auto view = openCard({{"enabled", true}}, {{"fits", false}});
        typeAndFit(*view, QStringLiteral("Viel zu viel Text"));
        QVERIFY(!view->fits());
        QVERIFY(!view->canContinue());
    }

    void aBurstOfTypingSendsOneCheckAfterTheLastKey()
    {
        auto view = openCard();
        const QString text = QStringLiteral("Hallo");
        for (int i = 1; i <= text.size(); ++i) {
            view->setContent(text.left(i));
            t->time().advance(300);
        }
        t->time().advance(CardFlowView::fitDelayMs - 301);
        t->settle();
        QCOMPARE(t->server().count(fitAction), 0);
        t->time().advance(1);
        QTRY_COMPARE(t->server().count(fitAction), 1);
        QCOMPARE(t->server().requestsFor(fitAction)[0].queryValue(QStringLiteral("content")), text);
        t->time().advance(10 * CardFlowView::fitDelayMs);
        t->settle();
        QCOMPARE(t->server().count(fitAction), 1);
    }

    void aCancelledCheckIsNeverApplied()
    {
        auto view = openCard();
        t->server().once(fitAction, [] {
            auto r = TestContext::answer({{"fits", false}, {"suggested_font_size", 12}});
            r.hold = true;
            return r;
        }());
        view->setContent(QStringLiteral("Erster Text"));
        t->time().advance(CardFlowView::fitDelayMs);
        QTRY_COMPARE(t->server().heldCount(), 1);
        // The next change cancels the check under way.
        view->setContent(QStringLiteral("Zweiter Text"));
        t->server().releaseHeld();
        t->settle(); // the released answer has come back by now
        QVERIFY(view->fits());
        QCOMPARE(view->fontSize(), 13);
        t->time().advance(CardFlowView::fitDelayMs);
        QTRY_COMPARE(t->server().count(fitAction), 2);
        QTRY_VERIFY(!view->fitPending());
        QVERIFY(view->fits());
    }

    void theSuggestedSizeIsCheckedAtOnce()
    {
        auto view = openCard();
        view->setContent(QStringLiteral("Frohe Weihnachten"));
        t->time().advance(CardFlowView::fitDelayMs);
        QTRY_VERIFY(!view->fitPending());
        t->server().clear();
        t->server().on(fitAction, TestContext::answer({{"fits", false}, {"suggested_font_size", 12}}));
        view->incrementFontSize();
        QCOMPARE(view->fontSize(), 14);
        t->time().advance(CardFlowView::fitDelayMs);
        QTRY_COMPARE(view->fontSize(), 12);
        QCOMPARE(t->server().requestsFor(fitAction).first().queryValue(QStringLiteral("font_size")),
                 QStringLiteral("14"));
        // The answer about 12 is asked without a delay.
        QTRY_COMPARE(t->server().count(fitAction), 2);
        QCOMPARE(t->server().requestsFor(fitAction).last().queryValue(QStringLiteral("font_size")),
                 QStringLiteral("12"));
        QTRY_VERIFY(!view->fitPending());
        QCOMPARE(view->fitLabel(), QStringLiteral("Zu lang"));
        // The same suggestion again asks no more.
        t->time().advance(5 * CardFlowView::fitDelayMs);
        t->settle();
        QCOMPARE(t->server().count(fitAction), 2);
        // A suggestion outside the font's sizes is not taken: the server
        // would refuse the order at that size.
        t->server().on(fitAction, TestContext::answer({{"fits", false}, {"suggested_font_size", 9}}));
        view->setContent(QStringLiteral("Frohe Weihnachten!"));
        t->time().advance(CardFlowView::fitDelayMs);
        QTRY_COMPARE(t->server().count(fitAction), 3);
        QTRY_VERIFY(!view->fitPending());
        QCOMPARE(view->fontSize(), 12);
        QCOMPARE(view->fitLabel(), QStringLiteral("Zu lang"));
        t->server().on(fitAction, TestContext::answer({{"fits", false}, {"suggested_font_size", 12}}));
        t->server().clear();
        // At the font's min already: the press still checks.
        view->decrementFontSize();
        QCOMPARE(view->fontSize(), 12);
        t->time().advance(CardFlowView::fitDelayMs);
        QTRY_COMPARE(t->server().count(fitAction), 1);
        QCOMPARE(t->server().requestsFor(fitAction).last().queryValue(QStringLiteral("font_size")),
                 QStringLiteral("12"));
    }

    void theFitLabel_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QJsonObject>("fit");
        QTest::addColumn<QString>("label");
        QTest::newRow("nothing typed") << QString() << QJsonObject{{"fits", true}, {"lines_used", 0}} << QString();
        QTest::newRow("one line") << "Hallo" << QJsonObject{{"fits", true}, {"lines_used", 1}} << "Passt (1 Zeile)";
        QTest::newRow("three lines") << "Hallo\ndu\nda" << QJsonObject{{"fits", true}, {"lines_used", 3}}
                                     << "Passt (3 Zeilen)";
        QTest::newRow("too long") << "Hallo" << QJsonObject{{"fits", false}} << "Zu lang";
    }
    void theFitLabel()
    {
        QFETCH(QString, text);
        QFETCH(QJsonObject, fit);
        QFETCH(QString, label);
        auto view = openCard({{"enabled", true}}, fit);
        if (!text.isEmpty())
            typeAndFit(*view, text);
        QVERIFY(view->hasFitResult());
        QCOMPARE(view->fitLabel(), label);
    }

    // A font change brings the size into the new font's range and checks
    // the text in it: the order can no longer go out at a size the server
    // refuses.
    void aFontChangeBringsTheSizeIntoRangeAndChecks_data()
    {
        QTest::addColumn<int>("fontIndex");
        QTest::addColumn<int>("size");
        QTest::newRow("Reenie Beanie from 13") << 1 << 15;
        QTest::newRow("Special Elite keeps 13") << 2 << 13;
    }
    void aFontChangeBringsTheSizeIntoRangeAndChecks()
    {
        QFETCH(int, fontIndex);
        QFETCH(int, size);
        auto view = openCard();
        typeAndFit(*view, QStringLiteral("Frohe Weihnachten"));
        QVERIFY(view->canContinue());
        t->server().clear();
        t->server().on(fitAction, TestContext::answer({{"fits", false}}));
        view->setFontIndex(fontIndex);
        QCOMPARE(view->fontSize(), size);
        // The answer for the old font is not shown for the new one.
        QCOMPARE(view->fitLabel(), QString());
        QVERIFY(view->fitPending());
        t->time().advance(CardFlowView::fitDelayMs);
        QTRY_COMPARE(t->server().count(fitAction), 1);
        const auto fit = t->server().requestsFor(fitAction).last();
        QCOMPARE(fit.queryValue(QStringLiteral("font_family")),
                 QString::fromLatin1(CardFlowView::fonts[fontIndex].key));
        QCOMPARE(fit.queryValue(QStringLiteral("font_size")), QString::number(size));
        QTRY_VERIFY(!view->fitPending());
        QVERIFY(!view->canContinue());
    }

    // "Weiter" right after typing waits for the pending check and goes on
    // only if it fits.
    void continueWaitsForThePendingCheck_data()
    {
        QTest::addColumn<bool>("fits");
        QTest::newRow("fits") << true;
        QTest::newRow("too long") << false;
    }
    void continueWaitsForThePendingCheck()
    {
        QFETCH(bool, fits);
        auto view = openCard();
        typeAndFit(*view, QStringLiteral("Frohe Weihnachten"));
        t->server().on(fitAction, [&] {
            auto r = TestContext::answer({{"fits", fits}, {"lines_used", 9}});
            r.hold = true;
            return r;
        }());
        view->setContent(QString(489, QLatin1Char('x')));
        view->continueToAddress();
        QCOMPARE(view->step(), Step::text);
        QVERIFY(view->waitingForFit());
        QVERIFY(!view->canContinue());
        // Sent at once, without the typing pause.
        QTRY_COMPARE(t->server().heldCount(), 1);
        QCOMPARE(t->server().requestsFor(fitAction).last().queryValue(QStringLiteral("content")).size(), 489);
        t->server().releaseHeld();
        QTRY_VERIFY(!view->fitPending());
        QCOMPARE(view->step(), fits ? Step::address : Step::text);
        QVERIFY(!view->waitingForFit());
    }

    // Each step is a model with its own signal: typing the address does
    // not redraw the greeting, a fit answer does not redraw the address.
    void eachStepSignalsOnItsOwn()
    {
        auto view = openCard();
        QSignalSpy text(view->textStep(), &CardTextStep::changed);
        QSignalSpy address(view->addressStep(), &CardAddressStep::changed);
        QSignalSpy payment(view->paymentStep(), &CardPaymentStep::changed);
        QSignalSpy step(view.get(), &CardFlowView::stepChanged);
        view->setName(QStringLiteral("Oma Erna"));
        QCOMPARE(address.count(), 1);
        QCOMPARE(text.count(), 0);
        typeAndFit(*view, QStringLiteral("Frohe Weihnachten"));
        QVERIFY(text.count() >= 2); // the text, then its answer
        QCOMPARE(address.count(), 1);
        QCOMPARE(view->textStep()->fitLabel(), QStringLiteral("Passt (2 Zeilen)"));
        QCOMPARE(view->addressStep()->name(), QStringLiteral("Oma Erna"));
        view->continueToAddress();
        QCOMPARE(step.count(), 1);
        QCOMPARE(payment.count(), 0);
        QCOMPARE(address.count(), 1);
    }

    void theStepperKeepsToTheChosenFontsRange_data()
    {
        QTest::addColumn<int>("fontIndex");
        QTest::addColumn<QList<int>>("presses"); // +1 / -1
        QTest::addColumn<QList<int>>("sizes");
        QTest::newRow("Reenie Beanie max 17") << 1 << QList<int>{+1, +1, +1, -1} << QList<int>{16, 17, 17, 16};
        QTest::newRow("Architects Daughter max 14") << 0 << QList<int>{+1, +1, -1} << QList<int>{14, 14, 13};
        QTest::newRow("Special Elite min 11") << 2 << QList<int>{-1, -1, -1} << QList<int>{12, 11, 11};
    }
    void theStepperKeepsToTheChosenFontsRange()
    {
        QFETCH(int, fontIndex);
        QFETCH(QList<int>, presses);
        QFETCH(QList<int>, sizes);
        auto view = openCard();
        view->setFontIndex(fontIndex);
        QCOMPARE(view->fontSize(), std::max(13, CardFlowView::fonts[fontIndex].minSize));
        t->time().advance(CardFlowView::fitDelayMs);
        QTRY_VERIFY(!view->fitPending());
        t->server().clear();
        for (int i = 0; i < presses.size(); ++i) {
            if (presses[i] > 0)
                view->incrementFontSize();
            else
                view->decrementFontSize();
            QCOMPARE(view->fontSize(), sizes[i]);
            t->time().advance(CardFlowView::fitDelayMs);
            QTRY_COMPARE(t->server().count(fitAction), i + 1);
        }
        const auto last = t->server().requestsFor(fitAction).last();
        QCOMPARE(last.queryValue(QStringLiteral("font_family")),
                 QString::fromLatin1(CardFlowView::fonts[fontIndex].key));
        QCOMPARE(last.queryValue(QStringLiteral("font_size")), QString::number(sizes.last()));
    }

    void aLongTextIsCountedAndSent()
    {
        auto view = openCard();
        const QString text(500, QLatin1Char('x'));
        typeAndFit(*view, text);
        QCOMPARE(view->contentLength(), 500);
        QCOMPARE(t->server().requestsFor(fitAction).last().queryValue(QStringLiteral("content")), text);
    }

    void aFailedCheckKeepsTheLastAnswer()
    {
        auto view = openCard();
        t->server().on(fitAction, TestContext::answer({{"error", "kaputt"}}, 500));
        typeAndFit(*view, QStringLiteral("Hallo"));
        QVERIFY(view->fits());
        QVERIFY(!view->hasError());
    }

    void orderNeedsAFullAddress_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("zip");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("4-digit postcode") << "Oma"
                                          << "1234" << false;
        QTest::newRow("5 letters") << "Oma"
                                   << "ABCDE" << true;
        QTest::newRow("6 digits") << "Oma"
                                  << "123456" << false;
        QTest::newRow("1-letter name") << "O"
                                       << "12345" << false;
    }
    void orderNeedsAFullAddress()
    {
        QFETCH(QString, name);
        QFETCH(QString, zip);
        QFETCH(bool, enabled);
        auto view = openCard();
        view->setName(name);
        view->setStreet(QStringLiteral("Weg 1"));
        view->setCity(QStringLiteral("Ulm"));
        view->setZip(zip);
        QCOMPARE(view->canOrder(), enabled);
    }

    void thePriceIsFromTheConfigThenFromTheOrder()
    {
        const QLocale before;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        auto view = openCard({{"enabled", true}, {"price", 2.5}});
        QCOMPARE(view->priceText(), QStringLiteral("2.50 €"));
        t->server().on(QStringLiteral("card_order"), TestContext::answer({{"price", 3}, {"epc", "BCD\n002"}}));
        t->server().on(statusAction, TestContext::answer({{"state", "paid"}}));
        reachPayment(*view);
        QCOMPARE(view->priceText(), QStringLiteral("3.00 €"));
        QLocale::setDefault(before);
    }

    void anOrderSendsEverythingAsTyped()
    {
        auto view = openCard();
        t->server().on(QStringLiteral("card_order"), TestContext::answer({{"price", 3}}));
        t->server().on(statusAction, TestContext::answer({{"state", "paid"}}));
        view->setFontIndex(2);
        view->decrementFontSize();
        t->time().advance(CardFlowView::fitDelayMs);
        QTRY_COMPARE(t->server().count(fitAction), 1);
        reachPayment(*view);
        const auto order = t->server().requestsFor(QStringLiteral("card_order"));
        QCOMPARE(order.size(), 1);
        const QMap<QString, QString> expected{{"order_id", "41"},
                                              {"visitor_token", "vt-1"},
                                              {"content", "Frohe Weihnachten"},
                                              {"font_family", "special_elite"},
                                              {"font_size", "12"},
                                              {"name", "Oma Erna"},
                                              {"street", "Lindenweg 3"},
                                              {"zip", "12345"},
                                              {"city", "Bonn"}};
        for (auto it = expected.begin(); it != expected.end(); ++it)
            QCOMPARE(order[0].queryValue(it.key()), it.value());
        QCOMPARE(t->server().count(QStringLiteral("card_pay_sumup")), 0);
    }

    void aFailedOrderStaysOnTheAddress()
    {
        auto view = openCard();
        t->server().on(QStringLiteral("card_order"), TestContext::answer({{"error", "Zu viele Anfragen"}}, 429));
        typeAndFit(*view, QStringLiteral("Frohe Weihnachten"));
        view->continueToAddress();
        view->setName(QStringLiteral("Oma Erna"));
        view->setStreet(QStringLiteral("Lindenweg 3"));
        view->setZip(QStringLiteral("12345"));
        view->setCity(QStringLiteral("Bonn"));
        view->placeOrder();
        QVERIFY(view->busy());
        QVERIFY(!view->canOrder());
        QTRY_COMPARE(view->errorText(), QStringLiteral("Zu viele Anfragen"));
        QCOMPARE(view->step(), Step::address);
        QVERIFY(!view->busy());
        QVERIFY(view->canOrder());
    }

    void thePaymentTabs_data()
    {
        QTest::addColumn<QJsonObject>("config");
        QTest::addColumn<QJsonObject>("order");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<int>("payTab");
        const QJsonObject nano{
            {"address", "nano_1abc"}, {"uri", "nano:nano_1abc?amount=1"}, {"amount_display", "0.3 XNO"}};
        QTest::newRow("all three") << QJsonObject{{"enabled", true}, {"nano_ready", true}, {"sumup_ready", true}}
                                   << QJsonObject{{"epc", "BCD\n002"}, {"nano", nano}}
                                   << QStringList{"GiroCode", "Nano", "Karte (SumUp)"} << 0;
        QTest::newRow("card only") << QJsonObject{{"enabled", true}, {"nano_ready", false}, {"sumup_ready", true}}
                                   << QJsonObject{{"nano", nano}} << QStringList{"Karte (SumUp)"} << 2;
        // An empty GiroCode text is none: the Nano tab is chosen, not an
        // empty GiroCode tab no segment leads to.
        QTest::newRow("nano, empty epc") << QJsonObject{{"enabled", true}, {"nano_ready", true}}
                                         << QJsonObject{{"epc", ""}, {"nano", nano}} << QStringList{"Nano"} << 1;
        QTest::newRow("nano without epc") << QJsonObject{{"enabled", true}, {"nano_ready", true}}
                                          << QJsonObject{{"nano", nano}} << QStringList{"Nano"} << 1;
        QTest::newRow("nothing ready") << QJsonObject{{"enabled", true}} << QJsonObject{} << QStringList{} << 2;
    }
    void thePaymentTabs()
    {
        QFETCH(QJsonObject, config);
        QFETCH(QJsonObject, order);
        QFETCH(QStringList, labels);
        QFETCH(int, payTab);
        auto view = openCard(config);
        t->server().on(QStringLiteral("card_order"), TestContext::answer(order));
        t->server().on(QStringLiteral("card_pay_sumup"), TestContext::answer({{"checkout_id", "chk-9"}}));
        t->server().on(statusAction, TestContext::answer({{"state", "paid"}}));
        reachPayment(*view);
        QStringList shown;
        for (const QVariant& tab : view->payTabs())
            shown << tab.toMap().value(QStringLiteral("label")).toString();
        QCOMPARE(shown, labels);
        QCOMPARE(view->payTab(), payTab);
        const bool sumup = config.value(QStringLiteral("sumup_ready")).toBool();
        QCOMPARE(t->server().count(QStringLiteral("card_pay_sumup")), sumup ? 1 : 0);
        QCOMPARE(view->checkoutId(), sumup ? std::optional<QString>(QStringLiteral("chk-9")) : std::nullopt);
    }

    void aFailedCheckoutLeavesNoMessage()
    {
        auto view = openCard({{"enabled", true}, {"sumup_ready", true}});
        t->server().on(QStringLiteral("card_order"), TestContext::answer({}));
        t->server().on(QStringLiteral("card_pay_sumup"), TestContext::answer({{"error", "SumUp weg"}}, 502));
        t->server().on(statusAction, TestContext::answer({{"state", "paid"}}));
        reachPayment(*view);
        QCOMPARE(view->checkoutId(), std::nullopt);
        QVERIFY(!view->hasError());
        QCOMPARE(view->payTab(), 2);
    }

    void theStatusDecidesTheConfirmation_data()
    {
        QTest::addColumn<QJsonObject>("status");
        QTest::addColumn<bool>("sent");
        QTest::newRow("paid") << QJsonObject{{"state", "paid"}} << false;
        QTest::newRow("Sent, other case") << QJsonObject{{"state", "Sent"}} << false;
        QTest::newRow("sent as text true") << QJsonObject{{"state", "paid"}, {"sent", "true"}} << false;
        QTest::newRow("state sent") << QJsonObject{{"state", "sent"}} << true;
        QTest::newRow("sent true") << QJsonObject{{"state", "printing"}, {"sent", true}} << true;
    }
    void theStatusDecidesTheConfirmation()
    {
        QFETCH(QJsonObject, status);
        QFETCH(bool, sent);
        auto view = openCard();
        t->server().on(QStringLiteral("card_order"), TestContext::answer({{"epc", "BCD"}}));
        t->server().on(statusAction, TestContext::answer(status));
        reachPayment(*view);
        // The order's own check, then one per 4 s.
        QTRY_COMPARE(t->server().count(statusAction), 1);
        t->settle();
        QCOMPARE(view->step(), sent ? Step::sent : Step::payment);
        t->time().advance(CardFlowView::statusIntervalMs);
        QTRY_VERIFY(t->server().count(statusAction) >= (sent ? 1 : 2));
        t->time().advance(3 * CardFlowView::statusIntervalMs);
        t->settle();
        QCOMPARE(view->step(), sent ? Step::sent : Step::payment);
        const auto checks = t->server().requestsFor(statusAction);
        QCOMPARE(checks.last().queryValue(QStringLiteral("order_id")), QStringLiteral("41"));
        QCOMPARE(checks.last().queryValue(QStringLiteral("visitor_token")), QStringLiteral("vt-1"));
        // Once sent, the ticks ask no more: only the order's own check went out.
        QCOMPARE(checks.size(), sent ? 1 : 5);
    }

    void theTimerAsksOnlyInThePaymentStep()
    {
        auto view = openCard();
        t->time().advance(3 * CardFlowView::statusIntervalMs);
        t->settle();
        QCOMPARE(t->server().count(statusAction), 0);
    }

    void eachCheckoutMessageAsksOnce()
    {
        auto view = openCard({{"enabled", true}, {"sumup_ready", true}});
        t->server().on(QStringLiteral("card_order"), TestContext::answer({}));
        t->server().on(QStringLiteral("card_pay_sumup"), TestContext::answer({{"checkout_id", "chk-9"}}));
        t->server().on(statusAction, TestContext::answer({{"state", "paid"}}));
        reachPayment(*view);
        QTRY_COMPARE(t->server().count(statusAction), 1);
        view->checkoutMessage(QStringLiteral("{\"type\":\"sent\"}"));
        view->checkoutMessage(QString());
        QTRY_COMPARE(t->server().count(statusAction), 3);
        t->settle();
        QCOMPARE(t->server().count(statusAction), 3);
        QCOMPARE(view->step(), Step::payment);
    }

    void anAnswerAfterTheScreenClosedIsDropped()
    {
        auto view = openCard();
        t->server().once(fitAction, [] {
            auto r = TestContext::answer({{"fits", false}, {"suggested_font_size", 12}});
            r.hold = true;
            return r;
        }());
        view->setContent(QStringLiteral("Tschüss"));
        t->time().advance(CardFlowView::fitDelayMs);
        QTRY_COMPARE(t->server().heldCount(), 1);
        view.reset();
        t->server().releaseHeld();
        t->settle(); // the released answer has come back: under ASan a late write is reported here
        QCOMPARE(t->server().count(fitAction), 1);
    }
};

QTEST_GUILESS_MAIN(CardFlowViewTest)
#include "tst_cardflowview.moc"
