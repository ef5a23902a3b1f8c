// The crop and zoom editor: starting values, switch, stepper and saving.
#include "RobotCropEditor.h"
#include "RobotTestHelpers.h"
#include "RobotView.h"

#include "Endpoints.h"

#include <QLocale>
#include <QSignalSpy>
#include <QTest>

#include <QCoroTask>

#include <clocale>
#include "TestContext.h"

using namespace glimmora;
using namespace glimmora::testing;

namespace {

RobotPollResult pollWith(double zoom, std::optional<CropRect> crop = std::nullopt)
{
    RobotPollResult poll = RobotPollResult::read({});
    poll.zoom = zoom;
    poll.crop = crop;
    return poll;
}

} // namespace

Q_DECLARE_METATYPE(std::optional<glimmora::CropRect>)

class RobotCropEditorTest : public QObject {
    Q_OBJECT
private slots:
    void startingValues_data();
    void startingValues();
    void startsFromTheKiosksRecord();
    void switchSetsAndClearsTheCrop();
    void padEditsReachTheEditor();
    void stepperSteps();
    void savesTheExactTexts_data();
    void savesTheExactTexts();
    void savedClosesAfterHalfASecond();
    void failedSaveStaysOpen_data();
    void failedSaveStaysOpen();
    void closedWhileSavingOrWaiting();
};

void RobotCropEditorTest::startingValues_data()
{
    QTest::addColumn<double>("zoom");
    QTest::addColumn<double>("snapped");
    QTest::addColumn<std::optional<CropRect>>("crop");
    QTest::newRow("2.3 opens at 2.5") << 2.3 << 2.5 << std::optional<CropRect>();
    QTest::newRow("0.4 opens at 1.0") << 0.4 << 1.0 << std::optional<CropRect>(CropRect{0, 0, 0.5, 0.5});
    QTest::newRow("9 opens at 4.0") << 9.0 << 4.0 << std::optional<CropRect>();
}

void RobotCropEditorTest::startingValues()
{
    QFETCH(double, zoom);
    QFETCH(double, snapped);
    QFETCH(std::optional<CropRect>, crop);
    TestContext t;
    auto editor = t.make<RobotCropEditor>();
    editor->setCurrent(pollWith(zoom, crop));
    // Before appearing: crop none, zoom 1.
    QVERIFY(!editor->cropActive());
    QCOMPARE(editor->zoom(), 1.0);
    editor->appear();
    QCOMPARE(editor->zoom(), snapped);
    QCOMPARE(editor->crop(), crop);
    QCOMPARE(editor->cropActive(), crop.has_value());
    // Every appearance starts afresh.
    editor->zoomOut();
    editor->setCropActive(!crop.has_value());
    editor->appear();
    QCOMPARE(editor->zoom(), snapped);
    QCOMPARE(editor->crop(), crop);
}

void RobotCropEditorTest::startsFromTheKiosksRecord()
{
    TestContext t;
    t.server().on(
        Endpoints::robotPoll,
        TestContext::answer({{"zoom", 3.2}, {"crop", QJsonObject{{"x", 0.2}, {"y", 0.1}, {"w", 0.6}, {"h", 0.7}}}}));
    RobotView kiosk;
    kiosk.setContext(&t.context());
    QCoro::waitFor(kiosk.pollRobotTask());
    auto editor = t.make<RobotCropEditor>();
    editor->setCurrentFrom(&kiosk);
    editor->appear();
    QCOMPARE(editor->zoom(), 3.0);
    QCOMPARE(editor->crop(), std::optional<CropRect>(CropRect{0.2, 0.1, 0.6, 0.7}));
    QCOMPARE(editor->pad()->crop(), (CropRect{0.2, 0.1, 0.6, 0.7}));
    // Editing does not touch the kiosk's record.
    editor->zoomIn();
    editor->setCropActive(false);
    QCOMPARE(kiosk.poll().zoom, 3.2);
    QVERIFY(kiosk.poll().crop);
}

void RobotCropEditorTest::switchSetsAndClearsTheCrop()
{
    TestContext t;
    auto editor = t.make<RobotCropEditor>();
    editor->appear();
    QSignalSpy changed(editor.get(), &RobotCropEditor::cropChanged);
    editor->setCropActive(true);
    QCOMPARE(editor->crop(), std::optional<CropRect>(CropRect{0.1, 0.1, 0.8, 0.8}));
    QCOMPARE(editor->pad()->crop(), (CropRect{0.1, 0.1, 0.8, 0.8}));
    editor->setCropActive(false);
    QVERIFY(!editor->crop());
    QCOMPARE(changed.count(), 2);
}

void RobotCropEditorTest::padEditsReachTheEditor()
{
    TestContext t;
    auto editor = t.make<RobotCropEditor>();
    editor->setCropActive(true);
    editor->pad()->setPadSize(QSizeF(300, 240));
    editor->pad()->moveChanged(QSizeF(-100, 0));
    QCOMPARE(editor->crop(), std::optional<CropRect>(CropRect{0, 0.1, 0.8, 0.8}));
}

void RobotCropEditorTest::stepperSteps()
{
    TestContext t;
    auto editor = t.make<RobotCropEditor>();
    editor->appear();
    QCOMPARE(editor->zoomLabel(), QStringLiteral("Zoom: 1.0×"));
    QVERIFY(!editor->canZoomOut());
    editor->zoomOut(); // at 1.0: unchanged
    QCOMPARE(editor->zoom(), 1.0);
    QList<double> seen;
    for (int i = 0; i < 8; ++i) {
        editor->zoomIn();
        seen.append(editor->zoom());
    }
    QCOMPARE(seen, (QList<double>{1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.0, 4.0}));
    QVERIFY(!editor->canZoomIn());
    QCOMPARE(editor->zoomLabel(), QStringLiteral("Zoom: 4.0×"));
    editor->zoomOut();
    QCOMPARE(editor->zoomLabel(), QStringLiteral("Zoom: 3.5×"));
}

void RobotCropEditorTest::savesTheExactTexts_data()
{
    QTest::addColumn<bool>("german");
    QTest::newRow("C locale") << false;
    QTest::newRow("German locale") << true;
}

void RobotCropEditorTest::savesTheExactTexts()
{
    QFETCH(bool, german);
    const QLocale oldQt;
    const std::string oldC = std::setlocale(LC_NUMERIC, nullptr);
    if (german) {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    }
    TestContext t;
    t.server().on(Endpoints::robotCrop, TestContext::answer({}));
    auto editor = t.make<RobotCropEditor>();
    editor->setToken(QStringLiteral("robot-token"));
    editor->setCurrent(pollWith(1.5, CropRect{0.1, 0.2, 0.5, 0.25}));
    editor->appear();
    QCoro::waitFor(editor->saveCropTask());
    editor->setCropActive(false);
    QCoro::waitFor(editor->saveCropTask());
    QLocale::setDefault(oldQt);
    std::setlocale(LC_NUMERIC, oldC.c_str());

    const QList<RecordedRequest> saves = t.server().requestsFor(Endpoints::robotCrop);
    QCOMPARE(saves.size(), 2);
    QCOMPARE(saves[0].method, QByteArray("GET"));
    QCOMPARE(saves[0].header("x-device-token"), QByteArray("robot-token"));
    QCOMPARE(saves[0].query.queryItemValue("zoom", QUrl::FullyDecoded), QStringLiteral("1.5"));
    QCOMPARE(saves[0].query.queryItemValue("crop", QUrl::FullyDecoded), QStringLiteral("0.1000,0.2000,0.5000,0.2500"));
    QCOMPARE(saves[0].query.queryItems().size(), 3); // action, zoom, crop
    // Crop off: no "crop" field at all.
    QCOMPARE(saves[1].query.queryItemValue("zoom", QUrl::FullyDecoded), QStringLiteral("1.5"));
    QVERIFY(!saves[1].query.hasQueryItem("crop"));
    QCOMPARE(saves[1].query.queryItems().size(), 2);
}

void RobotCropEditorTest::savedClosesAfterHalfASecond()
{
    TestContext t;
    t.server().on(Endpoints::robotCrop, TestContext::answer({}));
    auto editor = t.make<RobotCropEditor>();
    QSignalSpy close(editor.get(), &RobotCropEditor::closeRequested);
    QCoro::waitFor(editor->saveCropTask());
    QCOMPARE(editor->messageText(), QStringLiteral("Gespeichert."));
    t.time().advance(499);
    QCOMPARE(close.count(), 0);
    t.time().advance(1);
    QCOMPARE(close.count(), 1);
    t.time().advance(5000);
    QCOMPARE(close.count(), 1);
}

void RobotCropEditorTest::failedSaveStaysOpen_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    QTest::newRow("rate limit") << 429 << QByteArray(R"({"error":"zu viele"})")
                                << QStringLiteral("Rate-Limit erreicht – später erneut versuchen.");
    QTest::newRow("error text") << 400 << QByteArray(R"({"error":"Ungültiger Zoom"})")
                                << QStringLiteral("Fehler: Ungültiger Zoom");
    QTest::newRow("server down") << 503 << QByteArray("") << QStringLiteral("Fehler: Serverfehler 503");
}

void RobotCropEditorTest::failedSaveStaysOpen()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    TestContext t;
    t.server().on(Endpoints::robotCrop, ScriptedResponse{status, body});
    auto editor = t.make<RobotCropEditor>();
    QSignalSpy close(editor.get(), &RobotCropEditor::closeRequested);
    QCoro::waitFor(editor->saveCropTask());
    QCOMPARE(editor->messageText(), message);
    t.time().advance(2000);
    QCOMPARE(close.count(), 0);
}

void RobotCropEditorTest::closedWhileSavingOrWaiting()
{
    TestContext t;
    auto held = TestContext::answer({});
    held.hold = true;
    t.server().on(Endpoints::robotCrop, held);
    auto editor = t.make<RobotCropEditor>();
    editor->saveCrop();
    QTRY_COMPARE(t.server().heldCount(), 1);
    QSignalSpy finished(&t.context().client().network(), &QNetworkAccessManager::finished);
    editor.reset();
    t.server().releaseHeld();
    QTRY_COMPARE(finished.count(), 1);

    // Dismissed during the half second: the wait ends with the sheet.
    t.server().on(Endpoints::robotCrop, TestContext::answer({}));
    editor = t.make<RobotCropEditor>();
    QCoro::waitFor(editor->saveCropTask());
    QCOMPARE(t.time().activeTickers(), 1);
    editor.reset();
    QCOMPARE(t.time().activeTickers(), 0);
    t.time().advance(1000);
}

QTEST_GUILESS_MAIN(RobotCropEditorTest)
#include "RobotCropEditorTest.moc"
