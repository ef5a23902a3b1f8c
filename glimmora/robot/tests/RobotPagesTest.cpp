// The robot pages in an offscreen window: what shows when, what is enabled,
// the sheet, and the kiosk's hold on the screen and the window.
#include "KioskMode.h"
#include "RobotCropEditor.h"
#include "RobotTestHelpers.h"
#include "RobotView.h"
#include "ScreenHarness.h"

#include "Endpoints.h"

#include <QQmlComponent>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include "TestContext.h"

using namespace glimmora;
using namespace glimmora::testing;

namespace {

const QUrl setupPage(QStringLiteral("qrc:/Glimmora/Robot/RobotSetupPage.qml"));
const QUrl kioskPage(QStringLiteral("qrc:/Glimmora/Robot/RobotPage.qml"));

QJsonObject job(double inSeconds)
{
    return QJsonObject{{"job", "job-1"},
                       {"visitor_token", "visitor-1"},
                       {"capture_at", TestContext::serverNowMs / 1000.0 + inSeconds}};
}

} // namespace

class RobotPagesTest : public QObject {
    Q_OBJECT
private slots:
    void setupFormThenKiosk();
    void storedTokenShowsTheKioskAtOnce();
    void refusedTokenBringsTheSetupBackAndKeepsOtherRoles();
    void headerAndCountdown();
    void automaticShutterShootsAtZeroWithoutAHint();
    void shutterDimsWhileBusyAndShowsTheToast();
    void cropEditorSheet();
    void kioskHoldsTheScreenAndTheWindow();
};

void RobotPagesTest::setupFormThenKiosk()
{
    TestContext t;
    t.server().on(Endpoints::robotStatus, TestContext::answer({}));
    t.server().on(Endpoints::robotPoll, TestContext::answer({{"name", "Stand Nord"}}));
    ScreenHarness screen;
    screen.setPageContext(&t.context());
    QVERIFY(screen.load(setupPage, {{"kioskFullScreen", false}}));
    QVERIFY(screen.isShown("setupForm"));
    QCOMPARE(screen.text("navigationTitle"), QStringLiteral("Fotoautomat"));
    QCOMPARE(screen.text("setupTitle"), QStringLiteral("Fotoautomat einrichten"));
    QCOMPARE(screen.property("tokenField", "placeholderText").toString(), QStringLiteral("Roboter-Token"));
    QCOMPARE(screen.property("tokenField", "echoMode").toInt(), 2); // TextInput.Password
    QVERIFY(!screen.isShown("checkErrorText"));

    QVERIFY(screen.type("tokenField", QStringLiteral("abc")));
    QVERIFY(screen.tap("startRobotButton"));
    QVERIFY(screen.waitUntil([&] { return screen.isShown("checkErrorText"); }));
    QCOMPARE(screen.text("checkErrorText"), QStringLiteral("Token zu kurz."));
    // Return does nothing.
    QTest::keyClick(screen.window(), Qt::Key_Return);
    screen.settle();
    // Counted after a request through the same client has been answered: a
    // check sent by the key would have been recorded first.
    t.settle();
    QCOMPARE(t.server().requests().size(), 1); // the settling request alone

    QVERIFY(screen.clear("tokenField"));
    QVERIFY(screen.type("tokenField", QStringLiteral("robot-token-1")));
    QVERIFY(screen.tap("startRobotButton"));
    QVERIFY(screen.waitUntil([&] { return screen.tryFind("robotView") != nullptr; }));
    QVERIFY(!screen.isShown("setupForm"));
    auto* view = qobject_cast<RobotView*>(screen.find("robotView"));
    QCOMPARE(view->token(), QStringLiteral("robot-token-1"));
    QVERIFY(screen.waitUntil([&] { return screen.text("robotName") == QStringLiteral("Stand Nord"); }));
}

void RobotPagesTest::storedTokenShowsTheKioskAtOnce()
{
    TestContext t;
    t.context().tokens().save(TokenKind::robot, QStringLiteral("stored-token"));
    t.server().on(Endpoints::robotPoll, TestContext::answer({}));
    ScreenHarness screen;
    screen.setPageContext(&t.context());
    QVERIFY(screen.load(setupPage, {{"kioskFullScreen", false}}));
    QVERIFY(!screen.isShown("setupForm"));
    QVERIFY(screen.isShown("shutterButton"));
    QTRY_COMPARE(t.server().count(Endpoints::robotPoll), 1);
    QCOMPARE(t.server().requestsFor(Endpoints::robotPoll).first().header("x-device-token"), QByteArray("stored-token"));
}

void RobotPagesTest::refusedTokenBringsTheSetupBackAndKeepsOtherRoles()
{
    TestContext t;
    t.context().tokens().save(TokenKind::robot, QStringLiteral("revoked-robot"));
    t.context().tokens().save(TokenKind::admin, QStringLiteral("admin-session"));
    t.context().tokens().save(TokenKind::display, QStringLiteral("display-token"));
    t.server().on(Endpoints::robotPoll, ScriptedResponse::json({{"error", "Unbekanntes Gerät"}}, 403));
    ScreenHarness screen;
    screen.setPageContext(&t.context());
    QVERIFY(screen.load(setupPage, {{"kioskFullScreen", false}}));
    // The first refused poll: no kiosk polling a dead stand every second.
    QVERIFY(screen.waitUntil([&] { return screen.isShown("setupForm"); }));
    QCOMPARE(screen.text("checkErrorText"), QStringLiteral("Token ungültig – bitte neu einrichten"));
    QVERIFY(!screen.tryFind("robotView"));
    QCOMPARE(t.context().tokens().load(TokenKind::robot), std::nullopt);
    QCOMPARE(t.context().tokens().load(TokenKind::admin), std::optional<QString>(u"admin-session"_qs));
    QCOMPARE(t.context().tokens().load(TokenKind::display), std::optional<QString>(u"display-token"_qs));
    const int polls = t.server().count(Endpoints::robotPoll);
    t.time().advance(3000);
    screen.settle();
    t.settle();
    QCOMPARE(t.server().count(Endpoints::robotPoll), polls);

    // The refused token is there to look at and correct.
    QCOMPARE(screen.property("tokenField", "text").toString(), QStringLiteral("revoked-robot"));
    QCOMPARE(screen.property("tokenField", "echoMode").toInt(), 2);
    QVERIFY(screen.tap("showTokenBox"));
    QVERIFY(screen.waitUntil([&] { return screen.property("tokenField", "echoMode").toInt() == 0; }));
    screen.savePng(QStringLiteral("robot-setup-token-refused.png"));

    t.server().on(Endpoints::robotStatus, TestContext::answer({}));
    t.server().on(Endpoints::robotPoll, TestContext::answer({{"name", "Stand Nord"}}));
    QVERIFY(screen.clear("tokenField"));
    QVERIFY(screen.type("tokenField", QStringLiteral("robot-token-2")));
    QVERIFY(screen.tap("startRobotButton"));
    QVERIFY2(screen.waitUntil([&] { return screen.tryFind("robotName") != nullptr; }),
             qPrintable(screen.text("checkErrorText") + u" / "_qs + screen.property("tokenField", "text").toString()));
    QVERIFY(screen.waitUntil([&] { return screen.text("robotName") == QStringLiteral("Stand Nord"); }));
}

void RobotPagesTest::headerAndCountdown()
{
    TestContext t;
    t.server().on(Endpoints::robotPoll, TestContext::answer({{"name", "Stand Nord"}, {"selfie_code", ""}}));
    ScreenHarness screen;
    screen.setPageContext(&t.context());
    QVERIFY(screen.load(kioskPage, {{"token", "t0ken-123"}, {"fullScreen", false}}));
    QVERIFY(screen.waitUntil([&] { return screen.isShown("robotName"); }));
    QVERIFY(!screen.isShown("selfieCodeRow")); // "" is not shown
    QVERIFY(!screen.isShown("selfieTile"));
    QVERIFY(!screen.isShown("countdown"));
    QVERIFY(!screen.isShown("toast"));

    // The next answer brings a job. Its clock sample is no better than the
    // first one's, so the server clock runs on from the first: one second
    // later, a capture 11.4 s after the first answer's time is 10.4 s away.
    t.server().on(Endpoints::robotPoll,
                  TestContext::answer({{"name", "Stand Nord"}, {"selfie_code", "482913"}, {"job", job(11.4)}}));
    t.time().advance(1000);
    QVERIFY(screen.waitUntil([&] { return screen.isShown("countdown"); }));
    QCOMPARE(screen.text("selfieCodeText"), QStringLiteral("Selfie-Code: 482913"));
    // A phone without the app scans the web selfie page with this code in its link.
    QVERIFY(screen.isShown("selfieTile"));
    QVERIFY(screen.property("selfieQr", "text").toString().endsWith(QStringLiteral("/selfie.html#/s/482913")));
    QCOMPARE(screen.text("selfieTileCaption"), QStringLiteral("Selfie mit dem Handy"));
    QCOMPARE(screen.text("countdownNumber"), QStringLiteral("10"));
    QCOMPARE(screen.text("countdownCaption"), QStringLiteral("Aufnahme in 10 s"));
    QVERIFY(!screen.isShown("smileLabel"));

    // The number flips on the second without a new answer.
    t.server().on(Endpoints::robotPoll, [] {
        auto r = TestContext::answer({});
        r.hold = true;
        return r;
    }());
    t.time().advance(399);
    screen.settle();
    QCOMPARE(screen.text("countdownNumber"), QStringLiteral("10"));
    t.time().advance(2);
    screen.settle();
    QCOMPARE(screen.text("countdownNumber"), QStringLiteral("9"));
    QCOMPARE(screen.text("countdownCaption"), QStringLiteral("Aufnahme in 9 s"));
    t.time().advance(9000);
    screen.settle();
    QVERIFY(screen.isShown("smileLabel"));
    QCOMPARE(screen.text("smileText"), QStringLiteral("Bitte lächeln!"));
    QVERIFY(!screen.isShown("countdownNumber"));
    // Nobody set the shutter to automatic: whoever stands there is told.
    QVERIFY(screen.isShown("shutterHint"));
    QVERIFY(!screen.isShown("toast"));
    t.server().releaseHeld();
}

void RobotPagesTest::automaticShutterShootsAtZeroWithoutAHint()
{
    TestContext t;
    t.context().tokens().save(TokenKind::robot, QStringLiteral("t0ken-123"));
    t.server().on(Endpoints::robotPoll,
                  TestContext::answer({{"name", "Stand Nord"}, {"shutter", "auto"}, {"job", job(0.4)}}));
    t.server().on(Endpoints::robotUpload, TestContext::answer({{"photo_id", 5}}));
    startCamera(t);
    ScreenHarness screen;
    screen.setPageContext(&t.context());
    QVERIFY(screen.load(kioskPage, {{"token", "t0ken-123"}, {"fullScreen", false}}));
    QVERIFY(screen.waitUntil([&] { return screen.isShown("smileLabel"); }));
    QVERIFY(!screen.isShown("shutterHint"));
    // The run a press would start, once for the job though polls go on.
    QVERIFY(screen.waitUntil([&] { return screen.isShown("toast"); }));
    QCOMPARE(screen.text("toastText"), QStringLiteral("Foto übermittelt (ID 5)."));
    // Each later poll answered, and any run it started finished and sent,
    // before the uploads are counted.
    auto* view = qobject_cast<RobotView*>(screen.find("robotView"));
    QVERIFY(view);
    QSignalSpy polled(view, &RobotView::pollChanged);
    for (int i = 0; i < 3; ++i) {
        t.time().advance(1000);
        QVERIFY(screen.waitUntil([&] { return polled.count() > i; }));
    }
    QVERIFY(screen.waitUntil([&] { return !view->busy(); }));
    t.settle();
    QCOMPARE(t.server().count(Endpoints::robotUpload), 1);
}

void RobotPagesTest::shutterDimsWhileBusyAndShowsTheToast()
{
    TestContext t;
    t.server().on(Endpoints::robotPoll, TestContext::answer({}));
    auto held = TestContext::answer({}, 429);
    held.hold = true;
    t.server().on(Endpoints::robotManual, held);
    // The outbox sends with the stored token, as on a set-up kiosk.
    t.context().tokens().save(TokenKind::robot, QStringLiteral("t0ken-123"));
    ScreenHarness screen;
    screen.setPageContext(&t.context());
    QVERIFY(screen.load(kioskPage, {{"token", "t0ken-123"}, {"fullScreen", false}}));
    // The preview started the session.
    QVERIFY(screen.waitUntil([&] { return screen.property("cameraPreview", "hasFrame").toBool(); }));
    QCOMPARE(screen.property("shutterDisc", "opacity").toDouble(), 1.0);
    QVERIFY(screen.tap("shutterButton"));
    QVERIFY(!screen.isEnabled("shutterButton"));
    QCOMPARE(screen.property("shutterDisc", "opacity").toDouble(), 0.4);
    QTRY_COMPARE(t.server().heldCount(), 1);
    t.server().releaseHeld();
    QVERIFY(screen.waitUntil([&] { return screen.isShown("toast"); }));
    QCOMPARE(screen.text("toastText"), QStringLiteral("Rate-Limit: Zu viele Fotos, kurz warten."));
    // The refused photo is kept, and the kiosk says so.
    QVERIFY(screen.isShown("waiting"));
    QCOMPARE(screen.text("waitingText"), QStringLiteral("Fotos warten auf Upload: 1"));
    // The capsule holds the one-line text with 8 points all round.
    QQuickItem* capsule = screen.findItem("toast");
    const double textWidth = screen.property("toastText", "contentWidth").toDouble();
    const double textHeight = screen.property("toastText", "contentHeight").toDouble();
    // (Text sizes round up to whole points.)
    QVERIFY2(qAbs(capsule->width() - (textWidth + 16)) < 1, qPrintable(QString::number(capsule->width())));
    QVERIFY2(qAbs(capsule->height() - (textHeight + 16)) < 1, qPrintable(QString::number(capsule->height())));
    QVERIFY(screen.isEnabled("shutterButton"));
    QCOMPARE(screen.property("shutterDisc", "opacity").toDouble(), 1.0);
}

void RobotPagesTest::cropEditorSheet()
{
    TestContext t;
    t.server().on(Endpoints::robotPoll, TestContext::answer({{"zoom", 2.3}}));
    t.server().on(Endpoints::robotCrop, TestContext::answer({}));
    ScreenHarness screen;
    screen.setPageContext(&t.context());
    QVERIFY(screen.load(kioskPage, {{"token", "t0ken-123"}, {"fullScreen", false}}));
    auto* view = qobject_cast<RobotView*>(screen.find("robotView"));
    QTRY_COMPARE(view->poll().zoom, 2.3);

    QVERIFY(screen.tap("cropButton"));
    QVERIFY(screen.waitUntil([&] { return screen.isShown("cropEditor") || screen.isShown("saveButton"); }));
    QVERIFY(view->showCropEditor());
    QCOMPARE(screen.text("zoomLabel"), QStringLiteral("Zoom: 2.5×"));
    QVERIFY(!screen.isShown("cropPad"));
    QVERIFY(screen.tap("cropSwitch"));
    QVERIFY(screen.isShown("cropPad"));
    auto* editor = qobject_cast<RobotCropEditor*>(screen.find("cropEditor"));
    QCOMPARE(editor->crop(), std::optional<CropRect>(CropRect{0.1, 0.1, 0.8, 0.8}));
    QVERIFY(screen.tap("zoomPlusButton"));
    QCOMPARE(screen.text("zoomLabel"), QStringLiteral("Zoom: 3.0×"));
    // A real drag on the pad moves the rectangle.
    auto* pad = screen.findItem("cropPad");
    const QPointF from = pad->mapToScene(QPointF(pad->width() / 2, pad->height() / 2));
    QTest::mousePress(screen.window(), Qt::LeftButton, {}, from.toPoint());
    for (int dx = 5; dx <= 40; dx += 5)
        QTest::mouseMove(screen.window(), (from + QPointF(-dx * 10, 0)).toPoint());
    QTest::mouseRelease(screen.window(), Qt::LeftButton, {}, (from + QPointF(-400, 0)).toPoint());
    QCOMPARE(editor->crop()->x, 0.0);

    QVERIFY(screen.tap("saveButton"));
    QVERIFY(screen.waitUntil([&] { return screen.isShown("messageText"); }));
    QCOMPARE(screen.text("messageText"), QStringLiteral("Gespeichert."));
    const RecordedRequest save = t.server().requestsFor(Endpoints::robotCrop).first();
    QCOMPARE(save.query.queryItemValue("zoom", QUrl::FullyDecoded), QStringLiteral("3.0"));
    QCOMPARE(save.query.queryItemValue("crop", QUrl::FullyDecoded), QStringLiteral("0.0000,0.1000,0.8000,0.8000"));
    t.time().advance(500);
    screen.settle();
    QVERIFY(!view->showCropEditor());
    QVERIFY(!screen.isShown("saveButton"));

    // Cancel closes without a request.
    QVERIFY(screen.tap("cropButton"));
    QVERIFY(screen.waitUntil([&] { return screen.isShown("cancelButton"); }));
    QVERIFY(screen.tap("cancelButton"));
    screen.settle();
    QVERIFY(!view->showCropEditor());
    QCOMPARE(t.server().count(Endpoints::robotCrop), 1);
}

void RobotPagesTest::kioskHoldsTheScreenAndTheWindow()
{
    TestContext t;
    FakeScreenAwake& awake = t.screenAwake();
    t.server().on(Endpoints::robotPoll, TestContext::answer({}));
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQuickWindow window;
    window.resize(390, 844);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.visibility(), QWindow::Windowed);
    {
        QQmlComponent component(&engine, kioskPage);
        std::unique_ptr<QObject> object(component.createWithInitialProperties(
            {{"token", "t0ken-123"}, {"context", QVariant::fromValue(&t.context())}}));
        QVERIFY2(object, qPrintable(component.errorString()));
        auto* kiosk = qobject_cast<QQuickItem*>(object.get());
        kiosk->setParentItem(window.contentItem());
        QTRY_COMPARE(window.visibility(), QWindow::FullScreen);
        QCOMPARE(awake.held, 1);
        QCOMPARE(awake.reasons, QStringList{QStringLiteral("Fotoautomat")});
    }
    // The kiosk is gone: the screen may sleep, the window is as it was.
    QCOMPARE(awake.held, 0);
    QCOMPARE(awake.releases, 1);
    QTRY_COMPARE(window.visibility(), QWindow::Windowed);
}

QTEST_MAIN(RobotPagesTest)
#include "RobotPagesTest.moc"
