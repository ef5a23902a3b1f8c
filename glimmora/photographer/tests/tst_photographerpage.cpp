#include "HeicFixture.h"
#include "PhotographerView.h"
#include "ScreenHarness.h"
#include "TestContext.h"
#include "TokenStore.h"
#include "UploadOutbox.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace glimmora;
using glimmora::testing::ScreenHarness;
using glimmora::testing::TestContext;

namespace {

const QUrl pageUrl(QStringLiteral("qrc:/Glimmora/Photographer/PhotographerPage.qml"));

// At 300×200 the image is below the preview limit of 520, so the page shows it unscaled. Different
// colours keep the photos of one test distinct.
QImage sample(QColor colour = QColor(40, 120, 200))
{
    QImage image(300, 200, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

PhotographerView* viewOf(ScreenHarness& screen)
{
    // Null when the item is not found or has another type.
    return qobject_cast<PhotographerView*>(screen.find(QStringLiteral("photographerView")));
}

} // namespace

class PhotographerPageTest : public QObject {
    Q_OBJECT
private slots:
    void formEnablesRegistration();
    void blockedDeviceShowsForm();
    void uploadSectionBeforeAndAfterPhotos();
    void cameraPickerCancelCloses();
    void heicFromTheLibraryGoesUpAsAnUprightJpeg();
    void enterRegisters();
    void theUploadSectionScrollsOnALandscapeWindow();
};

void PhotographerPageTest::formEnablesRegistration()
{
    TestContext t;
    ScreenHarness screen;
    QVERIFY(screen.load(pageUrl, {{QStringLiteral("context"), QVariant::fromValue(&t.context())}}));
    QVERIFY(screen.isShown(QStringLiteral("registrationForm")));
    QVERIFY(!screen.isShown(QStringLiteral("uploadSection")));
    QVERIFY(!screen.isEnabled(QStringLiteral("registerButton")));
    screen.savePng(QStringLiteral("photographer-form.png"));
    QVERIFY(screen.type(QStringLiteral("regTokenField"), QStringLiteral("abcdefg")));
    QVERIFY(screen.type(QStringLiteral("devNameField"), QStringLiteral("Quibs Handy")));
    QVERIFY(!screen.isEnabled(QStringLiteral("registerButton")));
    QVERIFY(screen.type(QStringLiteral("regTokenField"), QStringLiteral("h")));
    QVERIFY(screen.isEnabled(QStringLiteral("registerButton")));

    t.server().on(QStringLiteral("register_photographer"),
                  TestContext::answer({{QStringLiteral("device_token"), QStringLiteral("dev-1")}}));
    t.server().on(QStringLiteral("photographer_status"), TestContext::answer({}));
    QVERIFY(screen.tap(QStringLiteral("registerButton")));
    QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("uploadSection")); }));
    QCOMPARE(
        t.server().requestsFor(QStringLiteral("register_photographer")).first().queryValue(QStringLiteral("reg_token")),
        QStringLiteral("abcdefgh"));
}

void PhotographerPageTest::blockedDeviceShowsForm()
{
    TestContext t;
    t.context().tokens().save(TokenKind::device, QStringLiteral("dev-1"));
    // The status 403 is what makes the view drop its token; the error text in this answer is not
    // what the page shows.
    t.server().on(QStringLiteral("photographer_status"),
                  TestContext::answer({{QStringLiteral("error"), QStringLiteral("gesperrt")}}, 403));
    ScreenHarness screen;
    QVERIFY(screen.load(pageUrl, {{QStringLiteral("context"), QVariant::fromValue(&t.context())}}));
    // With a stored token the view starts as registered, so the form appears only once the 403 has
    // arrived.
    QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("registrationForm")); }));
    QCOMPARE(screen.text(QStringLiteral("message")), QStringLiteral("Gerät wurde gesperrt – bitte neu registrieren."));
    screen.savePng(QStringLiteral("photographer-blocked.png"));
}

void PhotographerPageTest::uploadSectionBeforeAndAfterPhotos()
{
    TestContext t;
    t.context().tokens().save(TokenKind::device, QStringLiteral("dev-1"));
    t.server().on(QStringLiteral("photographer_status"), TestContext::answer({}));
    t.server().once(QStringLiteral("upload_photo"), TestContext::answer({{"photo_id", 1}}));
    ScreenHarness screen;
    QVERIFY(screen.load(pageUrl, {{QStringLiteral("context"), QVariant::fromValue(&t.context())}}));
    QVERIFY(screen.isShown(QStringLiteral("uploadSection")));
    QVERIFY(!screen.isShown(QStringLiteral("lastShot")));
    QVERIFY(!screen.isShown(QStringLiteral("waitingText")));
    screen.savePng(QStringLiteral("photographer-empty.png"));

    PhotographerView* view = viewOf(screen);
    QVERIFY(view);
    view->takeImage(sample());
    QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("uploadedNotice")); }));
    QVERIFY(screen.waitUntil([&] {
        return screen.property(QStringLiteral("lastShot"), "status").toInt() == 1; // Image.Ready
    }));
    screen.savePng(QStringLiteral("photographer-uploaded.png"));

    t.server().on(QStringLiteral("upload_photo"),
                  TestContext::answer({{QStringLiteral("error"), QStringLiteral("Server nicht erreichbar")}}, 503));
    view->takeImage(sample(QColor(90, 200, 90)));
    view->takeImage(sample(QColor(200, 80, 40)));
    QVERIFY(screen.waitUntil([&] {
        return t.server().count(QStringLiteral("upload_photo")) == 3 && view->waitingCount() == 2 &&
            !t.context().outbox().busy() && view->photos().first().state == PhotographerView::PhotoState::waiting;
    }));
    QCOMPARE(screen.text(QStringLiteral("waitingText")), QStringLiteral("2 Fotos warten auf Upload"));
    // What is true now, photo by photo: the newest two wait, the first is
    // up; no green "hochgeladen" for the screen beside a red failure.
    QVERIFY(!screen.isShown(QStringLiteral("uploadedNotice")));
    QVERIFY(!screen.isShown(QStringLiteral("message")));
    const auto rows = view->photos();
    QCOMPARE(rows.size(), 3);
    QCOMPARE(screen.text(QStringLiteral("photoStateText_%1").arg(rows[0].key)),
             QString::fromUtf8("Kamerafoto: wartet auf Upload – Server nicht erreichbar"));
    QCOMPARE(screen.text(QStringLiteral("photoStateText_%1").arg(rows[2].key)),
             QStringLiteral("Kamerafoto: hochgeladen"));
    screen.savePng(QStringLiteral("photographer-waiting.png"));
}

// An iPhone photo from the library: decoded with libheif, turned as its
// file says, sent as a JPEG without metadata.
void PhotographerPageTest::heicFromTheLibraryGoesUpAsAnUprightJpeg()
{
    TestContext t;
    t.context().tokens().save(TokenKind::device, QStringLiteral("dev-1"));
    t.server().on(QStringLiteral("photographer_status"), TestContext::answer({}));
    t.server().on(QStringLiteral("upload_photo"), TestContext::answer({{"photo_id", 1}}));
    const QByteArray heic =
        glimmora::testing::heicOf(glimmora::testing::heicSourcePicture(), heif_orientation_rotate_90_cw);
    QVERIFY(!heic.isEmpty());
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("IMG_1234.HEIC")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(heic);
    file.close();
    ScreenHarness screen;
    QVERIFY(screen.load(pageUrl, {{QStringLiteral("context"), QVariant::fromValue(&t.context())}}));
    PhotographerView* view = viewOf(screen);
    view->pickLibraryItem(QUrl::fromLocalFile(file.fileName()));
    QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("uploadedNotice")); }));
    QVERIFY(screen.waitUntil([&] { return screen.property(QStringLiteral("lastShot"), "status").toInt() == 1; }));
    const QByteArray sent =
        t.server().requestsFor(QStringLiteral("upload_photo")).first().formParts().value(QStringLiteral("photo"));
    QVERIFY(sent.startsWith("\xff\xd8"));
    QImage received;
    QVERIFY(received.loadFromData(sent, "JPEG"));
    // Stored 128 x 64 with its left half red; turned a quarter clockwise
    // the red half is on top.
    QCOMPARE(received.size(), QSize(64, 128));
    const QColor top = received.pixelColor(32, 16);
    const QColor bottom = received.pixelColor(32, 112);
    QVERIFY2(top.red() > 200 && top.blue() < 70, qPrintable(top.name()));
    QVERIFY2(bottom.blue() > 200 && bottom.red() < 70, qPrintable(bottom.name()));
    QCOMPARE(screen.text(QStringLiteral("photoStateText_%1").arg(view->photos().first().key)),
             QStringLiteral("IMG_1234.HEIC: hochgeladen"));
    screen.savePng(QStringLiteral("photographer-heic-upload.png"));
}

void PhotographerPageTest::enterRegisters()
{
    TestContext t;
    t.server().on(QStringLiteral("register_photographer"), TestContext::answer({{"device_token", "dev-1"}}));
    ScreenHarness screen;
    QVERIFY(screen.load(pageUrl, {{QStringLiteral("context"), QVariant::fromValue(&t.context())}}));
    QVERIFY(screen.type(QStringLiteral("regTokenField"), QStringLiteral("abcdefgh")));
    QTest::keyClick(screen.window(), Qt::Key_Return);
    QVERIFY(screen.type(QStringLiteral("devNameField"), QStringLiteral("Quib")));
    QTest::keyClick(screen.window(), Qt::Key_Return);
    QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("uploadSection")); }));
    QCOMPARE(t.server().count(QStringLiteral("register_photographer")), 1);
}

// A phone on its side: the section is taller than the window and scrolls
// to its last line.
void PhotographerPageTest::theUploadSectionScrollsOnALandscapeWindow()
{
    TestContext t;
    t.context().tokens().save(TokenKind::device, QStringLiteral("dev-1"));
    t.server().on(QStringLiteral("photographer_status"), TestContext::answer({}));
    t.server().on(QStringLiteral("upload_photo"), TestContext::answer({{"photo_id", 1}}));
    ScreenHarness screen;
    QVERIFY(screen.load(pageUrl, {{QStringLiteral("context"), QVariant::fromValue(&t.context())}}, QSize(844, 390)));
    PhotographerView* view = viewOf(screen);
    for (int i = 0; i < 3; ++i) {
        view->takeImage(sample(QColor(40 * i, 120, 200)));
        QVERIFY(screen.waitUntil([&] { return view->photos().size() == i + 1 && view->newestUploaded(); }));
    }
    QVERIFY(screen.waitUntil([&] { return screen.property(QStringLiteral("lastShot"), "status").toInt() == 1; }));
    auto* scroll = qobject_cast<QQuickItem*>(screen.find(QStringLiteral("photographerScroll")));
    QVERIFY(scroll->property("contentHeight").toReal() > scroll->height());
    const QString last = QStringLiteral("photoStateText_%1").arg(view->photos().last().key);
    QVERIFY(!screen.isShown(last));
    scroll->setProperty("contentY", scroll->property("contentHeight").toReal() - scroll->height());
    screen.settle();
    QVERIFY(screen.isShown(last));
    screen.savePng(QStringLiteral("photographer-landscape-scrolled.png"));
}

void PhotographerPageTest::cameraPickerCancelCloses()
{
    TestContext t;
    t.context().tokens().save(TokenKind::device, QStringLiteral("dev-1"));
    t.server().on(QStringLiteral("photographer_status"), TestContext::answer({}));
    ScreenHarness screen;
    QVERIFY(screen.load(pageUrl, {{QStringLiteral("context"), QVariant::fromValue(&t.context())}}));
    QVERIFY(screen.tap(QStringLiteral("cameraButton")));
    PhotographerView* view = viewOf(screen);
    // The tap sets the property directly, while the picker itself may take a moment to appear and
    // is awaited.
    QVERIFY(view->showCamera());
    QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("cameraPicker")); }));
    QVERIFY(screen.tap(QStringLiteral("cancelButton")));
    QVERIFY(screen.waitUntil([&] { return !view->showCamera(); }));
    // Cancelling must leave no trace: no message, no last shot and no upload request.
    QVERIFY(!view->hasMessage());
    QVERIFY(!view->hasLastShot());
    QCOMPARE(t.server().count(QStringLiteral("upload_photo")), 0);
}

// Loading and drawing a page needs a GUI application object, which this macro creates.
QTEST_MAIN(PhotographerPageTest)
#include "tst_photographerpage.moc"
