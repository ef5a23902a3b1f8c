/*
 * Drives the photographer page through its named QML items, with a test server giving the answers,
 * and checks what the page shows for an unregistered, a blocked and a registered device. Stored
 * tokens and the status answer are set up before the page loads, because the view reads the token
 * and asks for its status as it starts. Answers arrive asynchronously, so results that depend on
 * them are awaited with waitUntil() before they are compared.
 */
#include "PhotographerView.h"
#include "ScreenHarness.h"
#include "TestContext.h"
#include "TokenStore.h"
#include "UploadOutbox.h"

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

// Each slot declares its TestContext before its ScreenHarness, so the screen is destroyed first,
// while the context its page uses still exists.
class PhotographerPageTest : public QObject {
    Q_OBJECT
private slots:
    void formEnablesRegistration();
    void blockedDeviceShowsForm();
    void uploadSectionBeforeAndAfterPhotos();
    void cameraPickerCancelCloses();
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
    // Seven characters, one short of minTokenLength, so the button stays disabled even with a
    // valid name.
    QVERIFY(screen.type(QStringLiteral("regTokenField"), QStringLiteral("abcdefg")));
    QVERIFY(screen.type(QStringLiteral("devNameField"), QStringLiteral("Quibs Handy")));
    QVERIFY(!screen.isEnabled(QStringLiteral("registerButton")));
    // Typing adds to the field: the eighth character completes "abcdefgh" and enables the button.
    QVERIFY(screen.type(QStringLiteral("regTokenField"), QStringLiteral("h")));
    QVERIFY(screen.isEnabled(QStringLiteral("registerButton")));

    t.server().on(QStringLiteral("register_photographer"),
                  TestContext::answer({{QStringLiteral("device_token"), QStringLiteral("dev-1")}}));
    t.server().on(QStringLiteral("photographer_status"), TestContext::answer({}));
    QVERIFY(screen.tap(QStringLiteral("registerButton")));
    QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("uploadSection")); }));
    // The request must carry the joined text of both typing steps, not just the last one.
    QCOMPARE(t.server().requestsFor(QStringLiteral("register_photographer")).first()
                 .queryValue(QStringLiteral("reg_token")),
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
    // Answers a single upload; the two later photos get the 503 set further down.
    t.server().once(QStringLiteral("upload_photo"), TestContext::answer({{"photo_id", 1}}));
    ScreenHarness screen;
    QVERIFY(screen.load(pageUrl, {{QStringLiteral("context"), QVariant::fromValue(&t.context())}}));
    // Needs no waiting, since the stored token alone makes the view registered.
    QVERIFY(screen.isShown(QStringLiteral("uploadSection")));
    QVERIFY(!screen.isShown(QStringLiteral("lastShot")));
    QVERIFY(!screen.isShown(QStringLiteral("waitingText")));
    screen.savePng(QStringLiteral("photographer-empty.png"));

    PhotographerView* view = viewOf(screen);
    QVERIFY(view);
    view->takeImage(sample());
    QVERIFY(screen.waitUntil([&] { return screen.isShown(QStringLiteral("uploadedNotice")); }));
    // The notice can appear before the image element has loaded the data: URL, so the picture is
    // awaited separately.
    QVERIFY(screen.waitUntil([&] {
        return screen.property(QStringLiteral("lastShot"), "status").toInt() == 1; // Image.Ready
    }));
    screen.savePng(QStringLiteral("photographer-uploaded.png"));

    // A 503 is expected to keep the photos in the outbox as waiting, not to have them refused.
    t.server().on(QStringLiteral("upload_photo"),
                  TestContext::answer({{QStringLiteral("error"), QStringLiteral("Server nicht erreichbar")}}, 503));
    view->takeImage(sample(QColor(90, 200, 90)));
    view->takeImage(sample(QColor(200, 80, 40)));
    // One successful upload plus two failed ones make 3 requests, with 2 photos left waiting. The
    // outbox must also be idle, so that the texts compared next no longer change.
    QVERIFY(screen.waitUntil([&] { return t.server().count(QStringLiteral("upload_photo")) == 3 && view->waitingCount() == 2
            && view->hasMessage() && !t.context().outbox().busy(); }));
    QCOMPARE(screen.text(QStringLiteral("waitingText")), QStringLiteral("2 Fotos warten auf Upload"));
    // The notice still belongs to the first photo, because a waiting upload does not replace the
    // last shot.
    QVERIFY(screen.isShown(QStringLiteral("uploadedNotice")));
    QCOMPARE(screen.text(QStringLiteral("message")), QStringLiteral("Server nicht erreichbar"));
    screen.savePng(QStringLiteral("photographer-waiting.png"));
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
