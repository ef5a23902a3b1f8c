#include "PhotographerView.h"
#include "InstanceConfig.h"
#include "PhotoDecoding.h"
#include "PhotoProcessing.h"
#include "TestContext.h"
#include "TokenStore.h"
#include "UploadOutbox.h"

#include <QBuffer>
#include <QImageWriter>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

using namespace glimmora;
using glimmora::testing::TestContext;

namespace {

QImage sample(QColor colour = Qt::red)
{
    QImage image(64, 32, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// A JPEG whose stored pixels are landscape (left half red, right half blue)
// with an EXIF tag saying "turn 90° clockwise to show".
QByteArray rotatedJpeg()
{
    QImage image(64, 32, QImage::Format_RGB32);
    image.fill(Qt::blue);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            image.setPixel(x, y, qRgb(255, 0, 0));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(95);
    writer.write(image);
    // APP1 Exif with one IFD0 entry: Orientation (0x0112) = 6.
    const QByteArray tiff = QByteArray::fromHex("4d4d002a00000008"
                                                "0001"
                                                "011200030000000100060000"
                                                "00000000");
    QByteArray app1 = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment = QByteArray::fromHex("ffe1");
    const int length = int(app1.size()) + 2;
    segment.append(char(length >> 8)).append(char(length & 0xff)).append(app1);
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// A photo row still on its way: being prepared, or sent and not answered.
bool anyInWork(const PhotographerView& view)
{
    return std::any_of(view.photos().begin(), view.photos().end(), [](const PhotographerView::PhotoRow& row) {
        return row.state == PhotographerView::PhotoState::preparing ||
            row.state == PhotographerView::PhotoState::sending;
    });
}

} // namespace

class PhotographerViewTest : public QObject {
    Q_OBJECT
private slots:
    void registrationRule_data();
    void registrationRule();
    void registrationSendsTrimmedAndStores();
    void registrationAnswers_data();
    void registrationAnswers();
    void statusCheck_data();
    void statusCheck();
    void failedUploadAfterSuccessKeepsBoth();
    void noTokenUploadsNothing();
    void sameLibraryItemTwiceUploadsOnce();
    void exifRotatedPhotoArrivesUpright();
    void blockedUploadWaitsForRegistration();
    void aFailingMetadataRemovalUploadsNothing();
    void anUnreadableFileIsNamed();
    void anotherInstancesRegistrationIsKept();
};

void PhotographerViewTest::registrationRule_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("7 characters") << "abcdefg"
                                  << "Quib" << false;
    QTest::newRow("8 characters") << "abcdefgh"
                                  << "Quib" << true;
    QTest::newRow("one letter in spaces") << "abcdefgh"
                                          << "  Q  " << false;
    QTest::newRow("two letters in spaces") << "abcdefgh"
                                           << "  Qu\t" << true;
    QTest::newRow("spaces count untrimmed") << " abcdef "
                                            << "Quib" << true;
    QTest::newRow("empty token") << ""
                                 << "Quib" << false;
    QTest::newRow("8 user-perceived characters") << QString::fromUtf8("ä🎄ä🎄ä🎄ä🎄") << "Quib" << true;
    QTest::newRow("7 flags are 14 code points") << QString::fromUtf8("🇩🇪🇩🇪🇩🇪🇩🇪🇩🇪🇩🇪🇩🇪") << "Quib" << false;
}

void PhotographerViewTest::registrationRule()
{
    QFETCH(QString, token);
    QFETCH(QString, name);
    QFETCH(bool, enabled);
    TestContext t;
    auto view = t.make<PhotographerView>();
    view->setRegToken(token);
    view->setDevName(name);
    QCOMPARE(view->canRegister(), enabled);
}

void PhotographerViewTest::registrationSendsTrimmedAndStores()
{
    TestContext t;
    t.server().on(QStringLiteral("register_photographer"),
                  TestContext::answer({{QStringLiteral("device_token"), QStringLiteral("dev-1")}}));
    auto view = t.make<PhotographerView>();
    QVERIFY(!view->registered());
    view->setRegToken(QStringLiteral(" abcdefgh\t"));
    view->setDevName(QStringLiteral("  Quibs Handy "));
    view->registerDevice();
    QTRY_VERIFY(view->registered());
    const auto request = t.server().requestsFor(QStringLiteral("register_photographer")).first();
    QCOMPARE(request.queryValue(QStringLiteral("reg_token")), QStringLiteral("abcdefgh"));
    QCOMPARE(request.queryValue(QStringLiteral("name")), QStringLiteral("Quibs Handy"));
    QCOMPARE(t.context().tokens().load(TokenKind::device), std::optional<QString>(QStringLiteral("dev-1")));
    QVERIFY(!view->hasMessage());
    QCOMPARE(view->regToken(), QStringLiteral(" abcdefgh\t"));
}

void PhotographerViewTest::registrationAnswers_data()
{
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::newRow("missing") << QJsonObject{} << 200 << "Antwort ohne device_token.";
    QTest::newRow("empty") << QJsonObject{{"device_token", ""}} << 200 << "Antwort ohne device_token.";
    QTest::newRow("refused") << QJsonObject{{"error", "Token ungültig"}} << 403 << "Token ungültig";
}

void PhotographerViewTest::registrationAnswers()
{
    QFETCH(QJsonObject, answer);
    QFETCH(int, status);
    QFETCH(QString, message);
    TestContext t;
    t.server().on(QStringLiteral("register_photographer"), TestContext::answer(answer, status));
    auto view = t.make<PhotographerView>();
    view->setRegToken(QStringLiteral("abcdefgh"));
    view->setDevName(QStringLiteral("Quib"));
    view->registerDevice();
    QTRY_VERIFY(view->hasMessage());
    QCOMPARE(view->messageText(), message);
    QVERIFY(!view->registered());
    QVERIFY(!t.context().tokens().load(TokenKind::device));
}

void PhotographerViewTest::statusCheck_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("stillRegistered");
    QTest::newRow("blocked") << 403 << false;
    QTest::newRow("server failure") << 500 << true;
    QTest::newRow("no server") << 0 << true;
}

void PhotographerViewTest::statusCheck()
{
    QFETCH(int, status);
    QFETCH(bool, stillRegistered);
    TestContext t;
    t.context().tokens().save(TokenKind::device, QStringLiteral("dev-1"));
    if (status == 0) {
        // A port just given up: nothing listens there (a fixed low port may
        // be taken by another program on the machine).
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        t.context().instance().setBaseUrl(QStringLiteral("http://127.0.0.1:%1/zelvo/").arg(port));
    } else
        t.server().on(QStringLiteral("photographer_status"),
                      TestContext::answer({{QStringLiteral("error"), QStringLiteral("x")}}, status));
    auto view = t.make<PhotographerView>();
    QSignalSpy checked(view.get(), &PhotographerView::deviceStatusChecked);
    QVERIFY(view->registered());
    // The view has taken the check's outcome (without a server: the failed
    // connection) before anything is asked of it.
    QTRY_COMPARE(checked.count(), 1);
    if (status != 0) {
        QCOMPARE(t.server().count(QStringLiteral("photographer_status")), 1);
        QCOMPARE(t.server().requests().first().header("x-device-token"), QByteArray("dev-1"));
    }
    QCOMPARE(view->registered(), stillRegistered);
    QCOMPARE(t.context().tokens().load(TokenKind::device).has_value(), stillRegistered);
    if (!stillRegistered)
        QCOMPARE(view->messageText(), QStringLiteral("Gerät wurde gesperrt – bitte neu registrieren."));
    else
        QVERIFY(!view->hasMessage());
}

void PhotographerViewTest::failedUploadAfterSuccessKeepsBoth()
{
    TestContext t;
    t.context().tokens().save(TokenKind::device, QStringLiteral("dev-1"));
    t.server().on(QStringLiteral("photographer_status"), TestContext::answer({}));
    t.server().once(QStringLiteral("upload_photo"), TestContext::answer({{"ok", true}}));
    auto view = t.make<PhotographerView>();
    view->takeImage(sample(Qt::red));
    QTRY_VERIFY(view->hasLastShot());
    QVERIFY(!view->hasMessage());
    t.server().on(QStringLiteral("upload_photo"),
                  TestContext::answer({{QStringLiteral("error"), QStringLiteral("Serverfehler")}}, 503));
    view->takeImage(sample(Qt::green));
    QTRY_COMPARE(view->photos().size(), 2);
    QTRY_COMPARE(view->photos().first().state, PhotographerView::PhotoState::waiting);
    // Each photo says where it is; no screen-wide failure beside the
    // success of the one before.
    QCOMPARE(PhotographerView::stateText(view->photos().first()),
             QString::fromUtf8("wartet auf Upload – Serverfehler"));
    QCOMPARE(view->photos().last().state, PhotographerView::PhotoState::uploaded);
    QVERIFY(!view->newestUploaded());
    QVERIFY(!view->hasMessage());
    QCOMPARE(view->lastShot()->pixelColor(1, 1), QColor(Qt::red));
    // The failed photo is kept for a later try, not dropped.
    QCOMPARE(view->waitingCount(), 1);
    QCOMPARE(view->waitingText(), QStringLiteral("1 Foto wartet auf Upload"));
    const auto upload = t.server().requestsFor(QStringLiteral("upload_photo")).first();
    QCOMPARE(upload.header("x-device-token"), QByteArray("dev-1"));
    QVERIFY(!upload.formParts().value(QStringLiteral("upload_id")).isEmpty());
}

void PhotographerViewTest::noTokenUploadsNothing()
{
    TestContext t;
    auto view = t.make<PhotographerView>();
    t.server().on(QStringLiteral("upload_photo"), TestContext::answer({}));
    bool done = false;
    [](PhotographerView* v, bool* flag) -> QCoro::Task<> {
        co_await v->uploadImage(sample());
        *flag = true;
    }(view.get(), &done);
    QTRY_VERIFY(done);
    QCOMPARE(t.server().count(QStringLiteral("upload_photo")), 0);
    QVERIFY(!view->hasMessage());
    QCOMPARE(view->waitingCount(), 0);
}

void PhotographerViewTest::sameLibraryItemTwiceUploadsOnce()
{
    TestContext t;
    t.context().tokens().save(TokenKind::device, QStringLiteral("dev-1"));
    t.server().on(QStringLiteral("photographer_status"), TestContext::answer({}));
    t.server().on(QStringLiteral("upload_photo"), TestContext::answer({}));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.png"));
    QVERIFY(sample().save(path));
    auto view = t.make<PhotographerView>();
    view->pickLibraryItem(QUrl::fromLocalFile(path));
    QTRY_VERIFY(view->hasLastShot());
    view->pickLibraryItem(QUrl::fromLocalFile(path));
    // A pick that is taken gets its row at once, and the row stays busy
    // until the outbox has the server's answer: once no row is busy and the
    // outbox is idle, a second upload would have been counted.
    QTRY_VERIFY(!anyInWork(*view) && !t.context().outbox().busy());
    QCOMPARE(t.server().count(QStringLiteral("upload_photo")), 1);
}

void PhotographerViewTest::exifRotatedPhotoArrivesUpright()
{
    const std::optional<CameraPhoto> decoded = decodePhotoFile(rotatedJpeg());
    QVERIFY(decoded);
    const QImage upright = uprightStep(*decoded);
    QCOMPARE(upright.size(), QSize(32, 64));
    // Turned clockwise: the stored left (red) half is now on top.
    const QColor top = upright.pixelColor(16, 8);
    const QColor bottom = upright.pixelColor(16, 56);
    QVERIFY2(top.red() > 200 && top.blue() < 60, qPrintable(top.name()));
    QVERIFY2(bottom.blue() > 200 && bottom.red() < 60, qPrintable(bottom.name()));

    // And the upload is that upright picture, without the tag.
    TestContext t;
    t.context().tokens().save(TokenKind::device, QStringLiteral("dev-1"));
    t.server().on(QStringLiteral("photographer_status"), TestContext::answer({}));
    t.server().on(QStringLiteral("upload_photo"), TestContext::answer({}));
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("r.jpg")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(rotatedJpeg());
    file.close();
    auto view = t.make<PhotographerView>();
    view->pickLibraryItem(QUrl::fromLocalFile(file.fileName()));
    QTRY_COMPARE(t.server().count(QStringLiteral("upload_photo")), 1);
    const QByteArray sent =
        t.server().requestsFor(QStringLiteral("upload_photo")).first().formParts().value(QStringLiteral("photo"));
    QImage received;
    QVERIFY(received.loadFromData(sent, "JPEG"));
    QCOMPARE(received.size(), QSize(32, 64));
    QVERIFY(received.pixelColor(16, 8).red() > 200);
}

void PhotographerViewTest::blockedUploadWaitsForRegistration()
{
    TestContext t;
    t.context().tokens().save(TokenKind::device, QStringLiteral("dev-old"));
    t.server().on(QStringLiteral("photographer_status"), TestContext::answer({}));
    t.server().once(QStringLiteral("upload_photo"),
                    TestContext::answer({{QStringLiteral("error"), QStringLiteral("gesperrt")}}, 403));
    auto view = t.make<PhotographerView>();
    view->takeImage(sample());
    QTRY_VERIFY(!view->photos().isEmpty() && view->photos().first().state == PhotographerView::PhotoState::waiting);
    QCOMPARE(view->waitingCount(), 1);
    // Past every retry delay: a retry due by then has been started by the
    // time advance() returns, and the outbox is busy until its answer.
    t.time().advance(120000);
    QTRY_VERIFY(!t.context().outbox().busy());
    QCOMPARE(t.server().count(QStringLiteral("upload_photo")), 1);

    t.server().on(QStringLiteral("upload_photo"), TestContext::answer({}));
    t.server().on(QStringLiteral("register_photographer"),
                  TestContext::answer({{QStringLiteral("device_token"), QStringLiteral("dev-new")}}));
    view->setRegToken(QStringLiteral("abcdefgh"));
    view->setDevName(QStringLiteral("Quib"));
    view->registerDevice();
    QTRY_COMPARE(view->waitingCount(), 0);
    QTRY_VERIFY(view->hasLastShot());
    QCOMPARE(t.server().requestsFor(QStringLiteral("upload_photo")).last().header("x-device-token"),
             QByteArray("dev-new"));
}

// Nothing the stripper could not vouch for goes up, whatever the source.
void PhotographerViewTest::aFailingMetadataRemovalUploadsNothing()
{
    AppContext::Parts parts;
    int stripped = 0;
    parts.photoStripper = [&stripped](std::span<const unsigned char>) -> std::optional<std::vector<unsigned char>> {
        ++stripped;
        return std::nullopt;
    };
    TestContext t(std::move(parts));
    t.context().tokens().save(TokenKind::device, QStringLiteral("dev-1"));
    t.server().on(QStringLiteral("photographer_status"), TestContext::answer({}));
    t.server().on(QStringLiteral("upload_photo"), TestContext::answer({}));
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("r.jpg")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(rotatedJpeg());
    file.close();
    auto view = t.make<PhotographerView>();
    view->pickLibraryItem(QUrl::fromLocalFile(file.fileName()));
    QTRY_VERIFY(view->hasMessage());
    view->takeImage(sample());
    QTRY_COMPARE(stripped, 2);
    QTRY_COMPARE(view->photos().first().state, PhotographerView::PhotoState::failed);
    t.settle();
    QCOMPARE(view->messageText(), QStringLiteral("Foto konnte nicht verarbeitet werden."));
    QCOMPARE(t.server().count(QStringLiteral("upload_photo")), 0);
    QCOMPARE(view->waitingCount(), 0);
    QVERIFY(!view->hasLastShot());
}

void PhotographerViewTest::anUnreadableFileIsNamed()
{
    TestContext t;
    t.context().tokens().save(TokenKind::device, QStringLiteral("dev-1"));
    t.server().on(QStringLiteral("photographer_status"), TestContext::answer({}));
    t.server().on(QStringLiteral("upload_photo"), TestContext::answer({}));
    QTemporaryDir dir;
    for (const char* name : {"IMG_0042.HEIC", "notiz.jpg"}) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A HEIF file's start without a picture, and text under a photo's name.
        file.write(QByteArray(name).endsWith("HEIC")
                       ? QByteArray::fromHex("00000018667479706865696300000000686569636d696631")
                       : QByteArray("Einkaufsliste: Glühwein"));
        file.close();
        auto view = t.make<PhotographerView>();
        view->pickLibraryItem(QUrl::fromLocalFile(file.fileName()));
        QTRY_VERIFY(view->hasMessage());
        QCOMPARE(view->messageText(), PhotographerView::unreadableText(QString::fromLatin1(name)));
        QVERIFY(view->messageText().contains(QString::fromLatin1(name)));
        QCOMPARE(view->photos().first().state, PhotographerView::PhotoState::failed);
    }
    t.settle();
    QCOMPARE(t.server().count(QStringLiteral("upload_photo")), 0);
}

// A token from another stand is not this one's registration: its 403
// here must not delete it.
void PhotographerViewTest::anotherInstancesRegistrationIsKept()
{
    TestContext t;
    t.server().on(QStringLiteral("photographer_status"), TestContext::answer({{"error", "unbekannt"}}, 403));
    t.server().on(QStringLiteral("register_photographer"), TestContext::answer({{"device_token", "dev-here"}}));
    {
        auto view = t.make<PhotographerView>();
        view->setRegToken(QStringLiteral("abcdefgh"));
        view->setDevName(QStringLiteral("Quib"));
        view->registerDevice();
        QTRY_VERIFY(view->registered());
    }
    const QString here = t.context().instance().baseUrl();
    t.context().instance().setBaseUrl(t.server().origin() + QStringLiteral("other/"));
    t.server().clear();
    {
        auto view = t.make<PhotographerView>();
        QVERIFY(!view->registered());
        t.settle();
        QCOMPARE(t.server().count(QStringLiteral("photographer_status")), 0);
        QCOMPARE(t.context().tokens().load(TokenKind::device), std::optional<QString>(QStringLiteral("dev-here")));
    }
    // Back at its own stand it is registered, and that stand's 403 counts.
    t.context().instance().setBaseUrl(here);
    auto view = t.make<PhotographerView>();
    QVERIFY(view->registered());
    QTRY_VERIFY(!view->registered());
    QCOMPARE(t.context().tokens().load(TokenKind::device), std::nullopt);
}

QTEST_MAIN(PhotographerViewTest)
#include "tst_photographerview.moc"
