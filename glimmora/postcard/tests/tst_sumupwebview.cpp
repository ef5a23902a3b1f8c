// The card checkout page in a real web engine: the page as built, the
// provider's script served from loopback, each posted message reaching the
// postcard screen as one status request.
#include "CardFlowView.h"
#include "CheckoutWindow.h"
#include "SumUpBridge.h"
#include "TestContext.h"

#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QThread>
#include <QtTest>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

using namespace glimmora;
using glimmora::testing::ScriptedResponse;
using glimmora::testing::TestContext;

class SumUpWebViewTest : public QObject {
    Q_OBJECT
private slots:
    void thePageIsTheFixedTextWithAnEscapedId()
    {
        const QString page = SumUpBridge::checkoutPage(QStringLiteral("a'b\\c\nd</script>"),
                                                       QStringLiteral("https://pay.example/card/v2/sdk.js?a=1&b=\"2"));
        // The provider's Payment Widget mounted into its element, the id
        // escaped where it would end its string.
        const QStringList expected{
            QStringLiteral("<!DOCTYPE html><html><head>"),
            QStringLiteral("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
            QStringLiteral("<style>body{margin:0;font-family:-apple-system,sans-serif}"),
            QStringLiteral("#sumup-card{min-height:100vh}</style>"),
            QStringLiteral("<script src=\"https://pay.example/card/v2/sdk.js?a=1&amp;b=&quot;2\"></script>"),
            QStringLiteral("</head><body>"),
            QStringLiteral("<div id=\"sumup-card\"></div>"),
            QStringLiteral("<script>"),
            QStringLiteral("if (window.SumUpCard) SumUpCard.mount({"),
            QStringLiteral("    id: 'sumup-card',"),
            QStringLiteral("    checkoutId: 'a\\'b\\\\c\\nd\\x3c/script>',"),
            QStringLiteral("    locale: 'de-DE',"),
            QStringLiteral("    onResponse: function(type, body) {"),
            QStringLiteral("        window.webkit.messageHandlers.sumup.postMessage("),
            QStringLiteral("            JSON.stringify({type: type}));"),
            QStringLiteral("    }"),
            QStringLiteral("});"),
            QStringLiteral("</script></body></html>"),
        };
        QCOMPARE(page.split(QLatin1Char('\n')), expected);
        QVERIFY(!page.endsWith(QLatin1Char('\n')));
        QCOMPARE(SumUpBridge::defaultScriptUrl(),
                 QStringLiteral("https://gateway.sumup.com/gateway/ecom/card/v2/sdk.js"));
    }

    void eachMessageAsksForTheStatusOnce_data()
    {
        QTest::addColumn<QByteArray>("widget");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("two events of different types")
            << QByteArray("o.onResponse('sent', {a: 1}); o.onResponse('error', 'x');")
            << QStringList{"{\"type\":\"sent\"}", "{\"type\":\"error\"}"};
        QTest::newRow("every documented type")
            << QByteArray("['sent', 'invalid', 'auth-screen', 'error', 'success'].forEach(function(t) {"
                          " o.onResponse(t, {}); });")
            << QStringList{"{\"type\":\"sent\"}", "{\"type\":\"invalid\"}", "{\"type\":\"auth-screen\"}",
                           "{\"type\":\"error\"}", "{\"type\":\"success\"}"};
        QTest::newRow("a body that is not text")
            << QByteArray("window.webkit.messageHandlers.sumup.postMessage({type: 3});") << QStringList{QString()};
    }
    void eachMessageAsksForTheStatusOnce()
    {
        QFETCH(QByteArray, widget);
        QFETCH(QStringList, texts);
        TestContext t;
        const QString checkoutId = QStringLiteral("chk-'9\\");
        t.server().on(QStringLiteral("card_config"), TestContext::answer({{"enabled", true}, {"sumup_ready", true}}));
        t.server().on(QStringLiteral("card_start"), TestContext::answer({{"order_id", 5}}));
        t.server().on(QStringLiteral("card_fit"), TestContext::answer({{"fits", true}, {"lines_used", 1}}));
        t.server().on(QStringLiteral("card_order"), TestContext::answer({}));
        t.server().on(QStringLiteral("card_pay_sumup"), TestContext::answer({{"checkout_id", checkoutId}}));
        t.server().on(QStringLiteral("card_status"), TestContext::answer({{"state", "paid"}}));
        // A stand-in with the documented interface; it checks that it was
        // mounted into an element of the page, for the right checkout.
        t.server().onPath(QStringLiteral("/gateway/ecom/card/v2/sdk.js"),
                          ScriptedResponse::raw(200,
                                                "window.SumUpCard = {mount: function(o) {"
                                                " if (!document.getElementById(o.id)) return;"
                                                " if (typeof o.onResponse !== 'function') return;"
                                                " if (o.checkoutId !== \"chk-'9\\\\\") return; " +
                                                    widget + " }};",
                                                "application/javascript"));

        auto view = t.make<CardFlowView>(3, QStringLiteral("vt-3"));
        QTRY_VERIFY(view->orderId().has_value());
        view->setContent(QStringLiteral("Hallo"));
        t.time().advance(CardFlowView::fitDelayMs);
        QTRY_VERIFY(view->fits());
        view->continueToAddress();
        view->setName(QStringLiteral("Oma"));
        view->setStreet(QStringLiteral("Weg 1"));
        view->setZip(QStringLiteral("12345"));
        view->setCity(QStringLiteral("Ulm"));
        view->placeOrder();
        QTRY_COMPARE(view->checkoutId(), std::optional<QString>(checkoutId));
        QTRY_COMPARE(t.server().count(QStringLiteral("card_status")), 1);
        QTRY_VERIFY(!view->busy());
        t.server().clear();

        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        component.setData(kCheckoutWindowQml, QUrl());
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        // Not in test mode: the provider's widget, here from loopback.
        QCOMPARE(view->checkoutScriptUrl(), SumUpBridge::defaultScriptUrl());
        const QString script = t.server().origin() + QStringLiteral("gateway/ecom/card/v2/sdk.js");
        std::unique_ptr<QObject> window(component.createWithInitialProperties(
            {{QStringLiteral("checkoutId"), *view->checkoutId()}, {QStringLiteral("script"), script}}));
        QVERIFY2(window, qPrintable(component.errorString()));
        auto* checkout = window->property("checkout").value<QObject*>();
        QVERIFY(checkout);
        QStringList received;
        QObject::connect(checkout, SIGNAL(response(QString)), view.get(), SLOT(checkoutMessage(QString)));
        auto* bridge = checkout->property("bridge").value<SumUpBridge*>();
        QVERIFY(bridge);
        bool onMainThread = true;
        QObject::connect(bridge, &SumUpBridge::response, [&received, &onMainThread](const QString& text) {
            received << text;
            onMainThread = onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        });

        QTRY_COMPARE_WITH_TIMEOUT(received, texts, 30000);
        QVERIFY(onMainThread);
        int scriptLoads = 0;
        for (const auto& r : t.server().requests())
            scriptLoads += r.path == QStringLiteral("/gateway/ecom/card/v2/sdk.js");
        QCOMPARE(scriptLoads, 1);
        QTRY_COMPARE(t.server().count(QStringLiteral("card_status")), int(texts.size()));
        // The page's messages arrive in the order it posts them: once one
        // posted after the widget's last is here, a repeat of any would be
        // too. The screen does not hear this one, and every request it
        // started meanwhile has reached the server once the client's next
        // one is answered.
        QObject::disconnect(checkout, SIGNAL(response(QString)), view.get(), SLOT(checkoutMessage(QString)));
        auto* web = checkout->property("webView").value<QObject*>();
        QVERIFY(web);
        QMetaObject::invokeMethod(
            web, "runJavaScript",
            Q_ARG(QString, QStringLiteral("window.webkit.messageHandlers.sumup.postMessage('last')")));
        QTRY_COMPARE_WITH_TIMEOUT(received, texts + QStringList{QStringLiteral("last")}, 30000);
        t.settle();
        QCOMPARE(t.server().count(QStringLiteral("card_status")), int(texts.size()));
        QCOMPARE(view->step(), CardFlowView::Step::payment);
    }

    // The demo stand's own stand-in of the widget (what zelvo-server serves
    // in test mode), loaded as the postcard screen loads it in test mode:
    // its card form, filled in by hand, reports what the documented widget
    // reports, and each report asks for the status once.
    void theTestModeStandInWorksEndToEnd()
    {
        TestContext t;
        t.server().on(QStringLiteral("card_config"),
                      TestContext::answer({{"enabled", true}, {"sumup_ready", true}, {"is_test", true}}));
        t.server().on(QStringLiteral("card_start"), TestContext::answer({{"order_id", 8}}));
        t.server().on(QStringLiteral("card_status"), TestContext::answer({{"state", "ordered"}}));
        QFile standIn(QStringLiteral(GLIMMORA_TEST_CHECKOUT_JS));
        QVERIFY(standIn.open(QIODevice::ReadOnly));
        t.server().onPath(QStringLiteral("/zelvo/test-checkout/sdk.js"),
                          ScriptedResponse::raw(200, standIn.readAll(), "application/javascript"));
        t.server().on(QStringLiteral("card_fit"), TestContext::answer({{"fits", true}, {"lines_used", 1}}));
        t.server().on(QStringLiteral("card_order"), TestContext::answer({}));
        t.server().on(QStringLiteral("card_pay_sumup"), TestContext::answer({{"checkout_id", "test-chk-8"}}));
        auto view = t.make<CardFlowView>(4, QStringLiteral("vt-4"));
        QTRY_VERIFY(view->orderId().has_value());
        view->setContent(QStringLiteral("Hallo"));
        t.time().advance(CardFlowView::fitDelayMs);
        QTRY_VERIFY(view->fits());
        view->continueToAddress();
        view->setName(QStringLiteral("Oma"));
        view->setStreet(QStringLiteral("Weg 1"));
        view->setZip(QStringLiteral("12345"));
        view->setCity(QStringLiteral("Ulm"));
        view->placeOrder();
        QTRY_COMPARE(view->checkoutId(), std::optional<QString>(QStringLiteral("test-chk-8")));
        QTRY_VERIFY(!view->busy());
        QCOMPARE(view->checkoutScriptUrl(), t.server().baseUrl() + QStringLiteral("test-checkout/sdk.js"));

        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        component.setData(kCheckoutWindowQml, QUrl());
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        std::unique_ptr<QObject> window(
            component.createWithInitialProperties({{QStringLiteral("checkoutId"), QStringLiteral("test-chk-8")},
                                                   {QStringLiteral("script"), view->checkoutScriptUrl()}}));
        QVERIFY2(window, qPrintable(component.errorString()));
        auto* checkout = window->property("checkout").value<QObject*>();
        QVERIFY(checkout);
        QObject::connect(checkout, SIGNAL(response(QString)), view.get(), SLOT(checkoutMessage(QString)));
        QStringList received;
        QObject::connect(checkout->property("bridge").value<SumUpBridge*>(), &SumUpBridge::response,
                         [&received](const QString& text) { received << text; });
        auto* web = checkout->property("webView").value<QObject*>();
        QVERIFY(web);
        const auto run = [web](const QString& js) {
            QMetaObject::invokeMethod(web, "runJavaScript", Q_ARG(QString, js));
        };
        // The form is there once the widget mounted it, for this checkout:
        // asked again until the page's title says so.
        const auto mounted = [&run, web] {
            run(QStringLiteral("document.title = document.querySelector('form[data-test-checkout=\"test-chk-8\"]')"
                               " ? 'mounted' : 'waiting'"));
            return web->property("title").toString() == QStringLiteral("mounted");
        };
        QTRY_VERIFY_WITH_TIMEOUT(mounted(), 30000);
        t.server().clear();
        run(QStringLiteral("document.querySelector('form').requestSubmit()"));
        QTRY_COMPARE_WITH_TIMEOUT(received, QStringList{"{\"type\":\"invalid\"}"}, 10000);
        run(QStringLiteral("document.querySelector('input').value = '4200 0000 0000 0000';"
                           "document.querySelector('form').requestSubmit()"));
        const QStringList all{"{\"type\":\"invalid\"}", "{\"type\":\"sent\"}", "{\"type\":\"auth-screen\"}",
                              "{\"type\":\"success\"}"};
        QTRY_COMPARE_WITH_TIMEOUT(received, all, 10000);
        QTRY_COMPARE(t.server().count(QStringLiteral("card_status")), 4);
    }
};

int main(int argc, char** argv)
{
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    SumUpWebViewTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_sumupwebview.moc"
