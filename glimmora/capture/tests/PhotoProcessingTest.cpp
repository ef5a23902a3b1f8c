// The cut on the stored grid, the TurboJPEG encode and the upload bytes.
#include "CropMath.h"
#include "PhotoProcessing.h"
#include "StandInCameraBackend.h"
#include "ZelvoClient.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QTest>

using namespace glimmora;

Q_DECLARE_METATYPE(std::optional<glimmora::CropRect>)
Q_DECLARE_METATYPE(QImage::Format)

namespace {

QImage decode(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer, "jpeg");
    reader.setAutoTransform(false);
    return reader.read();
}

QByteArray bytesOf(const EncodedJpeg& jpeg)
{
    return QByteArray(reinterpret_cast<const char*>(jpeg.bytes().data()), qsizetype(jpeg.bytes().size()));
}

// The payloads of every DQT segment, in order.
QByteArray quantTables(const QByteArray& jpeg)
{
    QByteArray out;
    qsizetype i = 2;
    while (i + 4 <= jpeg.size() && uchar(jpeg[i]) == 0xff && uchar(jpeg[i + 1]) != 0xda) {
        const int length = (uchar(jpeg[i + 2]) << 8) | uchar(jpeg[i + 3]);
        if (uchar(jpeg[i + 1]) == 0xdb)
            out += jpeg.mid(i + 4, length - 2);
        i += 2 + length;
    }
    return out;
}

bool hasApp1(const QByteArray& jpeg)
{
    qsizetype i = 2;
    while (i + 4 <= jpeg.size() && uchar(jpeg[i]) == 0xff && uchar(jpeg[i + 1]) != 0xda) {
        if (uchar(jpeg[i + 1]) == 0xe1)
            return true;
        i += 2 + ((uchar(jpeg[i + 2]) << 8) | uchar(jpeg[i + 3]));
    }
    return false;
}

bool near(QColor a, QColor b, int tolerance = 24)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
        std::abs(a.blue() - b.blue()) <= tolerance;
}

const QImage& fullFrame()
{
    static const QImage frame = StandInCameraBackend::testPattern(QSize(4032, 3024));
    return frame;
}

} // namespace

class PhotoProcessingTest : public QObject {
    Q_OBJECT
private slots:
    void cutsTheWorkedExamples_data();
    void cutsTheWorkedExamples();
    void cutSharesThePixels();
    void nothingToCutOrNothingToCutFrom();
    void cutKeepsTheOrientationTag();
    void encodesEveryPixelLayout_data();
    void encodesEveryPixelLayout();
    void encodesAtLibjpegQuality90();
    void encodesACutInPlace();
    void encoderRefusals();
    void uploadBytesAreUprightAndBare_data();
    void uploadBytesAreUprightAndBare();
    void eachStepOfThePipeline_data();
    void eachStepOfThePipeline();
};

void PhotoProcessingTest::cutsTheWorkedExamples_data()
{
    QTest::addColumn<std::optional<CropRect>>("crop");
    QTest::addColumn<double>("zoom");
    QTest::addColumn<QRect>("pixels");
    using C = std::optional<CropRect>;
    QTest::newRow("none, 1") << C{} << 1.0 << QRect(0, 0, 4032, 3024);
    QTest::newRow("none, 2") << C{} << 2.0 << QRect(1008, 756, 2016, 1512);
    QTest::newRow("none, 8") << C{} << 8.0 << QRect(1512, 1134, 1008, 756);
    QTest::newRow("crop, 1") << C{CropRect{0.1, 0.1, 0.8, 0.8}} << 1.0 << QRect(403, 302, 3226, 2420);
    QTest::newRow("crop, 2") << C{CropRect{0.1, 0.1, 0.8, 0.8}} << 2.0 << QRect(1008, 756, 2016, 1512);
    QTest::newRow("miss, 2") << C{CropRect{0, 0, 0.2, 0.2}} << 2.0 << QRect(1008, 756, 2016, 1512);
    QTest::newRow("edge, 1") << C{CropRect{0.7, 0.5, 0.5, 0.5}} << 1.0 << QRect(2822, 1512, 1210, 1512);
}

void PhotoProcessingTest::cutsTheWorkedExamples()
{
    QFETCH(std::optional<CropRect>, crop);
    QFETCH(double, zoom);
    QFETCH(QRect, pixels);
    const QImage cut = applyCropAndZoom(fullFrame(), crop, zoom);
    QCOMPARE(cut.size(), pixels.size());
    QVERIFY(cut == fullFrame().copy(pixels));
}

void PhotoProcessingTest::cutSharesThePixels()
{
    const QImage& frame = fullFrame();
    const QImage cut = applyCropAndZoom(frame, std::nullopt, 2.0);
    // The cut's first row starts inside the frame's buffer, at (1008, 756).
    QCOMPARE(cut.constBits(), frame.constBits() + 756 * frame.bytesPerLine() + 1008 * 4);
    QCOMPARE(cut.bytesPerLine(), frame.bytesPerLine());
    // Writing to it copies; the frame stays as it was.
    QImage written = cut;
    written.setPixel(0, 0, qRgb(1, 2, 3));
    QCOMPARE(frame.pixel(1008, 756), cut.pixel(0, 0));
    QVERIFY(written.constBits() != cut.constBits());

    // The pixels outlive the image they were cut from.
    QImage survivor;
    {
        QImage source = StandInCameraBackend::testPattern(QSize(400, 300));
        survivor = applyCropAndZoom(source, CropRect{0.5, 0.5, 0.5, 0.5}, 1.0);
        source = QImage();
    }
    QCOMPARE(survivor.size(), QSize(200, 150));
    QCOMPARE(survivor.pixelColor(199, 149), QColor(Qt::white));
}

void PhotoProcessingTest::nothingToCutOrNothingToCutFrom()
{
    const QImage& frame = fullFrame();
    // No crop and zoom 1: the very same image.
    QCOMPARE(applyCropAndZoom(frame, std::nullopt, 1.0).cacheKey(), frame.cacheKey());
    // A crop within 0.001 of the whole picture counts as none.
    QCOMPARE(applyCropAndZoom(frame, CropRect{0, 0, 0.9995, 1}, 1.0).cacheKey(), frame.cacheKey());
    // No pixels: unchanged.
    QVERIFY(applyCropAndZoom(QImage(), std::nullopt, 2.0).isNull());
    // A cut that does not fit the picture (origin at the right edge) is not made.
    const QImage small = frame.copy(0, 0, 40, 30);
    QCOMPARE(applyCropAndZoom(small, CropRect{1.0, 0, 0.5, 1}, 1.0).size(), QSize(40, 30));
    // Sub-byte pixels are copied, not shared.
    const QImage mono = small.convertToFormat(QImage::Format_Mono);
    QCOMPARE(applyCropAndZoom(mono, CropRect{0, 0, 0.5, 0.5}, 1.0).size(), QSize(20, 15));
}

void PhotoProcessingTest::cutKeepsTheOrientationTag()
{
    // Stored sideways (portrait taken as landscape pixels), tagged "turn right".
    const CameraPhoto photo{fullFrame(), QImageIOHandler::TransformationRotate90};
    const CameraPhoto cut = applyCropAndZoom(photo, CropRect{0, 0, 0.5, 1}, 1.0);
    QCOMPARE(cut.orientation, QImageIOHandler::TransformationRotate90);
    // The crop is on the stored grid: half its width.
    QCOMPARE(cut.image.size(), QSize(2016, 3024));
}

void PhotoProcessingTest::encodesEveryPixelLayout_data()
{
    QTest::addColumn<QImage::Format>("format");
    QTest::newRow("RGB32") << QImage::Format_RGB32;
    QTest::newRow("ARGB32") << QImage::Format_ARGB32;
    QTest::newRow("ARGB32 premultiplied") << QImage::Format_ARGB32_Premultiplied;
    QTest::newRow("RGBX8888") << QImage::Format_RGBX8888;
    QTest::newRow("RGBA8888") << QImage::Format_RGBA8888;
    QTest::newRow("RGB888") << QImage::Format_RGB888;
    QTest::newRow("BGR888") << QImage::Format_BGR888;
    QTest::newRow("RGB16 (converted)") << QImage::Format_RGB16;
    QTest::newRow("RGB444 (converted)") << QImage::Format_RGB444;
}

void PhotoProcessingTest::encodesEveryPixelLayout()
{
    QFETCH(QImage::Format, format);
    const QImage source = StandInCameraBackend::testPattern(QSize(160, 120)).convertToFormat(format);
    const std::optional<EncodedJpeg> jpeg = encodeJpeg(source);
    QVERIFY(jpeg);
    const QImage back = decode(bytesOf(*jpeg));
    QCOMPARE(back.size(), QSize(160, 120));
    // The channels are where they belong: red, green, blue, white corners.
    QVERIFY(near(back.pixelColor(8, 8), Qt::red));
    QVERIFY(near(back.pixelColor(150, 8), Qt::green));
    QVERIFY(near(back.pixelColor(8, 112), Qt::blue));
    QVERIFY(near(back.pixelColor(150, 112), Qt::white));
}

void PhotoProcessingTest::encodesAtLibjpegQuality90()
{
    const QImage source = StandInCameraBackend::testPattern(QSize(64, 48));
    const std::optional<EncodedJpeg> ours = encodeJpeg(source, 90);
    QVERIFY(ours);
    // Qt's own writer is libjpeg with jpeg_set_quality(90): the same tables.
    QByteArray reference;
    QBuffer buffer(&reference);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(90);
    QVERIFY(writer.write(source));
    QCOMPARE(quantTables(bytesOf(*ours)), quantTables(reference));
    QVERIFY(quantTables(bytesOf(*ours)) != quantTables(bytesOf(*encodeJpeg(source, 75))));
}

void PhotoProcessingTest::encodesACutInPlace()
{
    const QImage cut = applyCropAndZoom(fullFrame(), CropRect{0.7, 0.5, 0.5, 0.5}, 1.0);
    const std::optional<EncodedJpeg> jpeg = encodeJpeg(cut);
    QVERIFY(jpeg);
    const QImage back = decode(bytesOf(*jpeg));
    QCOMPARE(back.size(), QSize(1210, 1512));
    // The bottom-right corner of the frame is its white block.
    QVERIFY(near(back.pixelColor(1200, 1500), Qt::white));
}

void PhotoProcessingTest::encoderRefusals()
{
    QVERIFY(!encodeJpeg(QImage()));
    QImage tooWide(70000, 1, QImage::Format_RGB32);
    tooWide.fill(Qt::black);
    QVERIFY(!encodeJpeg(tooWide));
    QVERIFY(!preparePhotoForUpload(CameraPhoto{tooWide, {}}, std::nullopt, 1.0));
    QVERIFY(!preparePhotoForUpload(CameraPhoto{}, std::nullopt, 1.0));
}

void PhotoProcessingTest::uploadBytesAreUprightAndBare_data()
{
    QTest::addColumn<int>("orientation");
    QTest::addColumn<std::optional<CropRect>>("crop");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<QColor>("colour");
    using T = QImageIOHandler;
    using C = std::optional<CropRect>;
    QTest::newRow("upright, whole") << int(T::TransformationNone) << C{} << QSize(400, 300) << QPoint(6, 6)
                                    << QColor(Qt::red);
    // Turned right, the stored bottom-left (blue) comes to the top left.
    QTest::newRow("turned right, whole") << int(T::TransformationRotate90) << C{} << QSize(300, 400) << QPoint(6, 6)
                                         << QColor(Qt::blue);
    QTest::newRow("upside down") << int(T::TransformationRotate180) << C{} << QSize(400, 300) << QPoint(6, 6)
                                 << QColor(Qt::white);
    QTest::newRow("mirrored") << int(T::TransformationMirror) << C{} << QSize(400, 300) << QPoint(6, 6)
                              << QColor(Qt::green);
    // The crop takes the stored right half (green top right, white bottom
    // right), then it is turned: white lands at the bottom left, green at the
    // bottom right.
    QTest::newRow("turned right, stored right half") << int(T::TransformationRotate90) << C{CropRect{0.5, 0, 0.5, 1}}
                                                     << QSize(300, 200) << QPoint(6, 193) << QColor(Qt::white);
    QTest::newRow("turned right, stored right half, green")
        << int(T::TransformationRotate90) << C{CropRect{0.5, 0, 0.5, 1}} << QSize(300, 200) << QPoint(293, 193)
        << QColor(Qt::green);
}

void PhotoProcessingTest::uploadBytesAreUprightAndBare()
{
    QFETCH(int, orientation);
    QFETCH(std::optional<CropRect>, crop);
    QFETCH(QSize, size);
    QFETCH(QPoint, at);
    QFETCH(QColor, colour);
    const CameraPhoto photo{StandInCameraBackend::testPattern(QSize(400, 300)),
                            QImageIOHandler::Transformations(orientation)};
    std::optional<QByteArray> bytes = preparePhotoForUpload(photo, crop, 1.0);
    QVERIFY(bytes);
    QVERIFY(!hasApp1(*bytes));
    const QImage shown = decode(*bytes);
    QCOMPARE(shown.size(), size);
    QVERIFY2(near(shown.pixelColor(at), colour), qPrintable(shown.pixelColor(at).name()));
    // Stripped straight into the buffer the body is sent from: framing it
    // for the upload leaves the photo where the stripper wrote it.
    const char* photoAt = bytes->constData();
    const qsizetype photoSize = bytes->size();
    const QByteArray body =
        ZelvoClient::multipartBody({{QStringLiteral("upload_id"), QStringLiteral("u-1")}}, std::move(*bytes), "b0");
    const qsizetype offset = body.indexOf("image/jpeg\r\n\r\n") + 14;
    QCOMPARE(quintptr(body.constData() + offset), quintptr(photoAt));
    QCOMPARE(body.size(), offset + photoSize + qsizetype(sizeof("\r\n--b0--\r\n") - 1));
}

// One row per step of the pipeline: what that step does shows in what goes
// up. A new step adds its row here.
void PhotoProcessingTest::eachStepOfThePipeline_data()
{
    QTest::addColumn<QString>("step");
    QTest::newRow("crop and zoom") << "crop";
    QTest::newRow("upright") << "upright";
    QTest::newRow("encode at the one quality") << "encode";
    QTest::newRow("strip: its output is what goes up") << "strip";
    QTest::newRow("strip fails: nothing goes up") << "strip fails";
}

void PhotoProcessingTest::eachStepOfThePipeline()
{
    QFETCH(QString, step);
    const QImage pattern = StandInCameraBackend::testPattern(QSize(400, 300));
    CameraPhoto photo{pattern, QImageIOHandler::TransformationNone};
    double zoom = 1.0;
    QByteArray seen;
    std::optional<std::vector<unsigned char>> answer; // what the stripper gives back
    if (step == u"crop")
        zoom = 2.0;
    if (step == u"upright")
        photo.orientation = QImageIOHandler::TransformationRotate90;
    const MetadataStripper strip =
        [&](std::span<const unsigned char> jpeg) -> std::optional<std::vector<unsigned char>> {
        seen = QByteArray(reinterpret_cast<const char*>(jpeg.data()), qsizetype(jpeg.size()));
        if (step == u"strip fails")
            return std::nullopt;
        std::vector<unsigned char> out(jpeg.begin(), jpeg.end());
        if (step == u"strip")
            out.insert(out.end() - 2, {0xff, 0xfe}); // marks the bytes as the stripper's
        return out;
    };
    const std::optional<QByteArray> up = preparePhotoForUpload(photo, std::nullopt, zoom, strip);
    QVERIFY(!seen.isEmpty()); // every photo reaches the stripper
    if (step == u"strip fails") {
        QVERIFY(!up);
        return;
    }
    QVERIFY(up);
    const QImage shown = decode(seen);
    if (step == u"crop")
        QCOMPARE(shown.size(), QSize(200, 150));
    else if (step == u"upright")
        QCOMPARE(shown.size(), QSize(300, 400));
    else
        QCOMPARE(shown.size(), QSize(400, 300));
    if (step == u"upright")
        QVERIFY(near(shown.pixelColor(6, 6), Qt::blue));
    if (step == u"encode") {
        QCOMPARE(uploadJpegQuality, 90);
        QCOMPARE(quantTables(seen), quantTables(bytesOf(*encodeJpeg(uprightStep(photo), 90))));
    }
    if (step == u"strip")
        QCOMPARE(up->mid(up->size() - 4, 2), QByteArray("\xff\xfe", 2));
    else
        QCOMPARE(*up, seen);
}

QTEST_GUILESS_MAIN(PhotoProcessingTest)
#include "PhotoProcessingTest.moc"
