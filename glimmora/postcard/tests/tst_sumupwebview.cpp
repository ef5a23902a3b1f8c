// The card checkout page in a real web engine: the page as built, the
// provider's script served from loopback, each posted message reaching the
// postcard screen as one status request.
#include "CardFlowView.h"
#include "SumUpBridge.h"
#include "TestContext.h"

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
                                                       QStringLiteral("https://pay.example/checkout/sdk.js"));
        // Every line as the widget expects it, the id escaped where it would end its string.
        const QStringList expected{
            QStringLiteral("<!DOCTYPE html><html><head>"),
            QStringLiteral("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
            QStringLiteral("<style>body{margin:0;font-family:-apple-system,sans-serif}"),
            QStringLiteral("#sumup-payment</style>"),
            QStringLiteral("<script src=\"https://pay.example/checkout/sdk.js\"></script>"),
            QStringLiteral("</head><body>"),
            QStringLiteral("<div id=\"sumup-payment\"></div>"),
            QStringLiteral("<script>"),
            QStringLiteral("window.sumup.pay({"),
            QStringLiteral("    checkoutId: 'a\\'b\\\\c\\nd\\x3c/script>',"),
            QStringLiteral("    onResponse: function(type, body) {"),
            QStringLiteral("        window.webkit.messageHandlers.sumup.postMessage("),
            QStringLiteral("            JSON.stringify({type: type}));"),
            QStringLiteral("    },"),
            QStringLiteral("    onLoad: function() {}"),
            QStringLiteral("});"),
            QStringLiteral("</script></body></html>"),
        };
        QCOMPARE(page.split(QLatin1Char('\n')), expected);
        QVERIFY(!page.endsWith(QLatin1Char('\n')));
        QVERIFY(SumUpBridge::defaultScriptOrigin().startsWith(QStringLiteral("https://")));
    }

    void eachMessageAsksForTheStatusOnce_data()
    {
        QTest::addColumn<QByteArray>("widget");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("two events of different types")
            << QByteArray("o.onResponse('sent', {a: 1}); o.onResponse('error', 'x');")
            << QStringList{"{\"type\":\"sent\"}", "{\"type\":\"error\"}"};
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
        // The widget checks that it was started for the right checkout.
        t.server().onPath(QStringLiteral("/checkout/sdk.js"),
                          ScriptedResponse::raw(200,
                                                "window.sumup = {pay: function(o) {"
                                                " if (o.checkoutId !== \"chk-'9\\\\\") return; "
                                                    + widget + " }};",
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
        component.setData("import QtQuick\nimport QtQuick.Window\nimport Glimmora.Postcard\n"
                          "Window { id: w; width: 390; height: 600; visible: true\n"
                          "  property string checkoutId; property string origin\n"
                          "  property alias checkout: checkout\n"
                          "  SumUpWebView { id: checkout; anchors.fill: parent;"
                          " checkoutId: w.checkoutId; scriptOrigin: w.origin } }",
                          QUrl());
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        QString origin = t.server().origin();
        origin.chop(1);
        std::unique_ptr<QObject> window(component.createWithInitialProperties(
            {{QStringLiteral("checkoutId"), *view->checkoutId()}, {QStringLiteral("origin"), origin}}));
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
            scriptLoads += r.path == QStringLiteral("/checkout/sdk.js");
        QCOMPARE(scriptLoads, 1);
        QTRY_COMPARE(t.server().count(QStringLiteral("card_status")), int(texts.size()));
        QTest::qWait(300);
        QCOMPARE(t.server().count(QStringLiteral("card_status")), int(texts.size()));
        QCOMPARE(view->step(), CardFlowView::Step::payment);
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
