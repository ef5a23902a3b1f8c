// Renders the robot screens as PNGs (ctest -L screenshots).
#include "RobotTestHelpers.h"
#include "RobotView.h"
#include "ScreenHarness.h"

#include "Endpoints.h"

#include <QTest>
#include "TestContext.h"

using namespace glimmora;
using namespace glimmora::testing;

namespace {

const QUrl setupPage(QStringLiteral("qrc:/Glimmora/Robot/RobotSetupPage.qml"));
const QUrl kioskPage(QStringLiteral("qrc:/Glimmora/Robot/RobotPage.qml"));

QJsonObject pollAnswer(std::optional<double> jobInSeconds)
{
    QJsonObject o{{"name", "Fotoautomat Marktplatz"}, {"selfie_code", "482913"}, {"zoom", 1.0}};
    if (jobInSeconds)
        o.insert("job",
                 QJsonObject{{"job", "job-1"},
                             {"visitor_token", "visitor-1"},
                             {"capture_at", TestContext::serverNowMs / 1000.0 + *jobInSeconds}});
    return o;
}

} // namespace

class RobotScreenshots : public QObject {
    Q_OBJECT
private slots:
    void setup();
    void setupWithError();
    void kiosk_data();
    void kiosk();
    void kioskWithToast();
    void kioskWithWaitingPhotos();
    void cropEditor();

private:
    bool showKiosk(ScreenHarness& screen, TestContext& t)
    {
        if (!screen.load(kioskPage, {{"token", "t0ken-123"}, {"fullScreen", false}}))
            return false;
        // The live picture and the first poll answer are in.
        return screen.waitUntil([&] {
            return screen.property("cameraPreview", "hasFrame").toBool() &&
                t.server().count(Endpoints::robotPoll) > 0 && screen.isShown("robotName");
        });
    }
};

void RobotScreenshots::setup()
{
    TestContext t;
    ScreenHarness screen;
    screen.setPageContext(&t.context());
    QVERIFY(screen.load(setupPage, {{"kioskFullScreen", false}}));
    QVERIFY(!screen.savePng("robot-setup.png").isEmpty());
}

void RobotScreenshots::setupWithError()
{
    TestContext t;
    t.server().on(Endpoints::robotStatus, TestContext::answer({{"error", "Unbekanntes Gerät"}}, 403));
    ScreenHarness screen;
    screen.setPageContext(&t.context());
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
    TestContext t({}, QSize(1600, 1200));
    t.server().on(Endpoints::robotPoll,
                  TestContext::answer(pollAnswer(jobInSeconds.isValid() ? std::optional<double>(jobInSeconds.toDouble())
                                                                        : std::nullopt)));
    ScreenHarness screen;
    screen.setPageContext(&t.context());
    QVERIFY(showKiosk(screen, t));
    QCOMPARE(screen.isShown("countdown"), jobInSeconds.isValid());
    if (file.contains("10"))
        QCOMPARE(screen.text("countdownNumber"), QStringLiteral("10"));
    if (file.contains("smile"))
        QVERIFY(screen.isShown("smileLabel"));
    QVERIFY(!screen.savePng(file).isEmpty());
}

void RobotScreenshots::kioskWithToast()
{
    TestContext t({}, QSize(1600, 1200));
    t.server().on(Endpoints::robotPoll, TestContext::answer(pollAnswer(5.5)));
    t.server().on(Endpoints::robotUpload, TestContext::answer({{"photo_id", 123}}));
    t.context().tokens().save(TokenKind::robot, QStringLiteral("t0ken-123"));
    ScreenHarness screen;
    screen.setPageContext(&t.context());
    QVERIFY(showKiosk(screen, t));
    QVERIFY(screen.tap("shutterButton"));
    QVERIFY(screen.waitUntil([&] { return screen.isShown("toast"); }, 10000));
    QCOMPARE(screen.text("toastText"), QStringLiteral("Foto übermittelt (ID 123)."));
    QVERIFY(!screen.savePng("robot-kiosk-toast.png").isEmpty());
}

void RobotScreenshots::kioskWithWaitingPhotos()
{
    TestContext t({}, QSize(1600, 1200));
    t.server().on(Endpoints::robotPoll, TestContext::answer(pollAnswer(std::nullopt)));
    t.server().on(Endpoints::robotManual, TestContext::answer({{"error", "Server nicht erreichbar"}}, 503));
    t.context().tokens().save(TokenKind::robot, QStringLiteral("t0ken-123"));
    ScreenHarness screen;
    screen.setPageContext(&t.context());
    QVERIFY(showKiosk(screen, t));
    for (int i = 0; i < 3; ++i) {
        QVERIFY(screen.waitUntil([&] { return screen.isEnabled("shutterButton"); }));
        QVERIFY(screen.tap("shutterButton"));
        QVERIFY(screen.waitUntil([&] { return t.server().count(Endpoints::robotManual) == i + 1; }, 10000));
    }
    QVERIFY(screen.waitUntil([&] { return screen.text("waitingText") == "Fotos warten auf Upload: 3"; }, 10000));
    QVERIFY(screen.waitUntil([&] { return screen.isEnabled("shutterButton"); }));
    QCOMPARE(screen.text("toastText"), QStringLiteral("Fehler: Server nicht erreichbar"));
    QVERIFY(!screen.savePng("robot-kiosk-waiting.png").isEmpty());
}

void RobotScreenshots::cropEditor()
{
    TestContext t;
    QJsonObject poll = pollAnswer(std::nullopt);
    poll.insert("zoom", 1.5);
    poll.insert("crop", QJsonObject{{"x", 0.15}, {"y", 0.2}, {"w", 0.6}, {"h", 0.55}});
    t.server().on(Endpoints::robotPoll, TestContext::answer(poll));
    t.server().on(Endpoints::robotCrop, TestContext::answer({}, 429));
    ScreenHarness screen;
    screen.setPageContext(&t.context());
    QVERIFY(showKiosk(screen, t));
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
