// The card tab against a real demo stand (payments in test mode), offline:
// the postcard screen's order gets a simulated checkout, the checkout page
// loads the stand's own stand-in of the provider's widget from the server,
// the visitor fills in its card form, and every event of the widget asks
// the server for the status; once the card is paid the screen says so.
#include "AppContext.h"
#include "CardFlowView.h"
#include "CheckoutWindow.h"
#include "CheckoutWebEngine.h"
#include "InstanceConfig.h"
#include "SumUpBridge.h"
#include "TokenStore.h"
#include "ZelvoServerFixture.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtTest>

using namespace glimmora;
using glimmora::testing::solidJpeg;
using glimmora::testing::ZelvoServerFixture;

class CardCheckoutE2ETest : public QObject {
    Q_OBJECT
private slots:
    void theCardTabWorksOfflineOnTheDemoStand()
    {
        ZelvoServerFixture server;
        ZelvoServerFixture::Options options;
        options.countdownSeconds = 1;
        QVERIFY2(server.start(options), qPrintable(server.errorString()));

        // A selfie through the kiosk's code and the robot's upload.
        const QMap<QByteArray, QByteArray> robot{{"X-Device-Token", server.robotToken().toUtf8()}};
        const QString code = server.get(QStringLiteral("robot_poll"), {}, robot)
                                 .json.value(QStringLiteral("selfie_code"))
                                 .toObject()
                                 .value(QStringLiteral("code"))
                                 .toString();
        const QString session = server.get(QStringLiteral("selfie_begin"), {{QStringLiteral("code"), code}})
                                    .json.value(QStringLiteral("session"))
                                    .toString();
        const QJsonObject job = server.get(QStringLiteral("selfie_start"), {{QStringLiteral("session"), session}}).json;
        const QString visitor = job.value(QStringLiteral("visitor_token")).toString();
        QVERIFY2(!visitor.isEmpty(), qPrintable(QJsonDocument(job).toJson()));
        server.advanceServerTime(3000);
        const qint64 photoId =
            qint64(server
                       .upload(QStringLiteral("robot_upload"), solidJpeg({640, 480}, QColor(40, 90, 200)),
                               server.robotToken().toUtf8(),
                               {{QStringLiteral("job"), job.value(QStringLiteral("job")).toString()},
                                {QStringLiteral("visitor_token"), visitor}})
                       .json.value(QStringLiteral("photo_id"))
                       .toDouble(-1));
        QVERIFY(photoId > 0);

        QTemporaryDir settings;
        AppContext::Parts parts;
        parts.credentials = makeMemoryBackend();
        parts.settingsFile = settings.filePath(QStringLiteral("settings.ini"));
        AppContext context(std::move(parts));
        context.instance().setBaseUrl(server.baseUrl());
        auto view = ScreenModel::make<CardFlowView>(context, int(photoId), visitor);
        QTRY_VERIFY_WITH_TIMEOUT(view->orderId().has_value(), 10000);
        view->setContent(QStringLiteral("Viele Grüße vom Markt!"));
        QTRY_VERIFY_WITH_TIMEOUT(view->fits(), 10000);
        view->continueToAddress();
        view->setName(QStringLiteral("Oma Erna"));
        view->setStreet(QStringLiteral("Lindenweg 3"));
        view->setZip(QStringLiteral("53111"));
        view->setCity(QStringLiteral("Bonn"));
        view->placeOrder();
        QTRY_VERIFY_WITH_TIMEOUT(view->step() == CardFlowView::Step::payment && !view->busy(), 10000);
        QVERIFY(view->checkoutId().has_value());
        QVERIFY(view->isTest());
        // The widget comes from the stand itself, not from the provider.
        QCOMPARE(view->checkoutScriptUrl(), server.baseUrl() + QStringLiteral("test-checkout/sdk.js"));

        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        component.setData(kCheckoutWindowQml, QUrl());
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        std::unique_ptr<QObject> window(
            component.createWithInitialProperties({{QStringLiteral("checkoutId"), *view->checkoutId()},
                                                   {QStringLiteral("script"), view->checkoutScriptUrl()}}));
        QVERIFY2(window, qPrintable(component.errorString()));
        auto* checkout = window->property("checkout").value<QObject*>();
        QObject::connect(checkout, SIGNAL(response(QString)), view.get(), SLOT(checkoutMessage(QString)));
        QStringList received;
        QObject::connect(checkout->property("bridge").value<SumUpBridge*>(), &SumUpBridge::response,
                         [&received](const QString& text) { received << text; });
        auto* web = checkout->property("webView").value<QObject*>();
        const auto run = [web](const QString& js) {
            QMetaObject::invokeMethod(web, "runJavaScript", Q_ARG(QString, js));
        };
        const QString form = QStringLiteral("form[data-test-checkout=\"%1\"]").arg(*view->checkoutId());
        bool mounted = false;
        for (int i = 0; i < 300 && !mounted; ++i) {
            run(QStringLiteral("document.title = document.querySelector('%1') ? 'mounted' : 'waiting'").arg(form));
            QTest::qWait(100);
            mounted = web->property("title").toString() == QStringLiteral("mounted");
        }
        QVERIFY2(mounted, "the stand-in widget never mounted its form");

        // An empty form: the widget says invalid; the order is not paid.
        run(QStringLiteral("document.querySelector('form').requestSubmit()"));
        QTRY_COMPARE_WITH_TIMEOUT(received, QStringList{"{\"type\":\"invalid\"}"}, 10000);
        QCOMPARE(view->step(), CardFlowView::Step::payment);

        // Paid (the demo's test payment, here by the operator) and printed;
        // the widget's next events make the screen ask, and it shows sent.
        int exitCode = -1;
        server.runCommand({QStringLiteral("cards"), QStringLiteral("paid"), QString::number(*view->orderId())}, {},
                          &exitCode);
        QCOMPARE(exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(server
                                      .get(QStringLiteral("card_status"),
                                           {{QStringLiteral("order_id"), QString::number(*view->orderId())},
                                            {QStringLiteral("visitor_token"), visitor}})
                                      .json.value(QStringLiteral("state"))
                                      .toString(),
                                  QStringLiteral("sent"), 10000);
        run(QStringLiteral("document.querySelector('input').value = '4200 0000 0000 0000';"
                           "document.querySelector('form').requestSubmit()"));
        QTRY_COMPARE_WITH_TIMEOUT(received,
                                  (QStringList{"{\"type\":\"invalid\"}", "{\"type\":\"sent\"}",
                                               "{\"type\":\"auth-screen\"}", "{\"type\":\"success\"}"}),
                                  10000);
        // Within a status request of the events, well before the 4 s timer.
        QTRY_COMPARE_WITH_TIMEOUT(view->step(), CardFlowView::Step::sent, 3000);
    }
};

int main(int argc, char** argv)
{
    // As the app starts its web engine (as root: without its sandbox).
    startCheckoutWebEngine();
    QGuiApplication app(argc, argv);
    CardCheckoutE2ETest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_cardcheckout_e2e.moc"
