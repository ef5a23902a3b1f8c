// Renders the robot screens as PNGs (ctest -L screenshots).
#include "FakeScreenAwake.h"
#include "RobotTestRig.h"
#include "RobotView.h"
#include "ScreenHarness.h"

#include "Endpoints.h"

#include <QTest>
#include "AppContext.h"

namespace {
// The app's services for the running test.
glimmora::AppContext& appContext()
{
    return glimmora::testing::perTestContext().get();
}
} // namespace

using namespace glimmora;
using namespace glimmora::testing;

namespace {

const QUrl setupPage(QStringLiteral("qrc:/Glimmora/Robot/RobotSetupPage.qml"));
const QUrl kioskPage(QStringLiteral("qrc:/Glimmora/Robot/RobotPage.qml"));

QJsonObject pollAnswer(std::optional<double> jobInSeconds)
{
    QJsonObject o{{"name", "Fotoautomat Marktplatz"}, {"selfie_code", "482913"}, {"zoom", 1.0}};
    if (jobInSeconds)
        o.insert("job", QJsonObject{{"job", "job-1"},
                                    {"visitor_token", "visitor-1"},
                                    {"capture_at", rigServerNowMs / 1000.0 + *jobInSeconds}});
    return o;
}

} // namespace

class RobotScreenshots : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { prepareRobotTests(); }
    void init() { perTestContext().begin(); }
    void cleanup() { perTestContext().end(); }
    void setup();
    void setupWithError();
    void kiosk_data();
    void kiosk();
    void kioskWithToast();
    void kioskWithWaitingPhotos();
    void cropEditor();

private:
    bool showKiosk(ScreenHarness& screen, RobotRig& rig)
    {
        if (!screen.load(kioskPage, {{"token", "t0ken-123"}, {"fullScreen", false}}))
            return false;
        // The live picture and the first poll answer are in.
        return screen.waitUntil([&] {
            return screen.property("cameraPreview", "hasFrame").toBool()
                   && rig.server.count(Endpoints::robotPoll) > 0 && screen.isShown("robotName");
        });
    }
};

void RobotScreenshots::setup()
{
    RobotRig rig;
    FakeScreenAwake awake;
    ScreenHarness screen;
    screen.setPageContext(&appContext());
    QVERIFY(screen.load(setupPage, {{"kioskFullScreen", false}}));
    QVERIFY(!screen.savePng("robot-setup.png").isEmpty());
}

void RobotScreenshots::setupWithError()
{
    RobotRig rig;
    FakeScreenAwake awake;
    rig.server.on(Endpoints::robotStatus, RobotRig::answer({{"error", "Unbekanntes Gerät"}}, 403));
    ScreenHarness screen;
    screen.setPageContext(&appContext());
    QVERIFY(screen.load(setupPage, {{"kioskFullScreen", false}}));
    QVERIFY(screen.type("tokenField", QStringLiteral("falsches-token")));
    QVERIFY(screen.tap("startRobotButton"));
    QVERIFY(screen.waitUntil([&] { return screen.isShown("checkErrorText"); }));
    QCOMPARE(screen.text("checkErrorText"), QStringLiteral("Token ungültig: Unbekanntes Gerät"));
    QVERIFY(!screen.savePng("robot-setup-error.png").isEmpty());
}

void RobotScreenshots::kiosk_data()
{
    QTest::addColumn<QVariant>("jobInSeconds");
    QTest::addColumn<QString>("file");
    QTest::newRow("idle") << QVariant() << QStringLiteral("robot-kiosk-idle.png");
    QTest::newRow("job at 10") << QVariant(10.5) << QStringLiteral("robot-kiosk-countdown-10.png");
    QTest::newRow("smile") << QVariant(0.4) << QStringLiteral("robot-kiosk-smile.png");
}

void RobotScreenshots::kiosk()
{
    QFETCH(QVariant, jobInSeconds);
    QFETCH(QString, file);
    RobotRig rig(QSize(1600, 1200));
    FakeScreenAwake awake;
    rig.server.on(Endpoints::robotPoll,
                  RobotRig::answer(pollAnswer(jobInSeconds.isValid()
                                                  ? std::optional<double>(jobInSeconds.toDouble())
                                                  : std::nullopt)));
    ScreenHarness screen;
    screen.setPageContext(&appContext());
    QVERIFY(showKiosk(screen, rig));
    QCOMPARE(screen.isShown("countdown"), jobInSeconds.isValid());
    if (file.contains("10"))
        QCOMPARE(screen.text("countdownNumber"), QStringLiteral("10"));
    if (file.contains("smile"))
        QVERIFY(screen.isShown("smileLabel"));
    QVERIFY(!screen.savePng(file).isEmpty());
}

void RobotScreenshots::kioskWithToast()
{
    RobotRig rig(QSize(1600, 1200));
    FakeScreenAwake awake;
    rig.server.on(Endpoints::robotPoll, RobotRig::answer(pollAnswer(5.5)));
    rig.server.on(Endpoints::robotUpload, RobotRig::answer({{"photo_id", 123}}));
    // The outbox sends with the stored token, as on a set-up kiosk.
    appContext().tokens().save(TokenKind::robot, QStringLiteral("t0ken-123"));
    ScreenHarness screen;
    screen.setPageContext(&appContext());
    QVERIFY(showKiosk(screen, rig));
    QVERIFY(screen.tap("shutterButton"));
    QVERIFY(screen.waitUntil([&] { return screen.isShown("toast"); }, 10000));
    QCOMPARE(screen.text("toastText"), QStringLiteral("Foto übermittelt (ID 123)."));
    QVERIFY(!screen.savePng("robot-kiosk-toast.png").isEmpty());
}

void RobotScreenshots::kioskWithWaitingPhotos()
{
    RobotRig rig(QSize(1600, 1200));
    FakeScreenAwake awake;
    rig.server.on(Endpoints::robotPoll, RobotRig::answer(pollAnswer(std::nullopt)));
    rig.server.on(Endpoints::robotManual, RobotRig::answer({{"error", "Server nicht erreichbar"}}, 503));
    appContext().tokens().save(TokenKind::robot, QStringLiteral("t0ken-123"));
    ScreenHarness screen;
    screen.setPageContext(&appContext());
    QVERIFY(showKiosk(screen, rig));
    for (int i = 0; i < 3; ++i) {
        QVERIFY(screen.waitUntil([&] { return screen.isEnabled("shutterButton"); }));
        QVERIFY(screen.tap("shutterButton"));
        QVERIFY(screen.waitUntil([&] { return rig.server.count(Endpoints::robotManual) == i + 1; }, 10000));
    }
    QVERIFY(screen.waitUntil([&] { return screen.text("waitingText") == "Fotos warten auf Upload: 3"; }, 10000));
    QVERIFY(screen.waitUntil([&] { return screen.isEnabled("shutterButton"); }));
    QCOMPARE(screen.text("toastText"), QStringLiteral("Fehler: Server nicht erreichbar"));
    QVERIFY(!screen.savePng("robot-kiosk-waiting.png").isEmpty());
}

void RobotScreenshots::cropEditor()
{
    RobotRig rig;
    FakeScreenAwake awake;
    QJsonObject poll = pollAnswer(std::nullopt);
    poll.insert("zoom", 1.5);
    poll.insert("crop", QJsonObject{{"x", 0.15}, {"y", 0.2}, {"w", 0.6}, {"h", 0.55}});
    rig.server.on(Endpoints::robotPoll, RobotRig::answer(poll));
    rig.server.on(Endpoints::robotCrop, RobotRig::answer({}, 429));
    ScreenHarness screen;
    screen.setPageContext(&appContext());
    QVERIFY(showKiosk(screen, rig));
    auto* view = qobject_cast<RobotView*>(screen.find("robotView"));
    QVERIFY(screen.waitUntil([&] { return view->poll().crop.has_value(); }));
    QVERIFY(screen.tap("cropButton"));
    QVERIFY(screen.waitUntil([&] { return screen.isShown("cropPad"); }));
    QVERIFY(screen.tap("saveButton"));
    QVERIFY(screen.waitUntil([&] { return screen.isShown("messageText"); }));
    QCOMPARE(screen.text("messageText"), QStringLiteral("Rate-Limit erreicht – später erneut versuchen."));
    QVERIFY(!screen.savePng("robot-crop-editor.png").isEmpty());
}

QTEST_MAIN(RobotScreenshots)
#include "RobotScreenshots.moc"
