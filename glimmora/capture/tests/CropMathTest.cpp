// The crop arithmetic and the "robot_crop" query texts.
#include "CropMath.h"

#include <QLocale>
#include <QTest>

#include <clocale>
#include <cstdio>
#include <optional>

using namespace glimmora;

Q_DECLARE_METATYPE(std::optional<glimmora::CropRect>)
Q_DECLARE_METATYPE(glimmora::CropRect)
Q_DECLARE_METATYPE(glimmora::PixelRect)

namespace {

// printf under the C locale, the reference for the query texts.
QString cPrintf(const char* format, double v)
{
    const std::string old = std::setlocale(LC_NUMERIC, nullptr);
    std::setlocale(LC_NUMERIC, "C");
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    std::setlocale(LC_NUMERIC, old.c_str());
    return QString::fromLatin1(buf);
}

// A German number format for both Qt and the C library, for one test.
class GermanNumbers {
public:
    GermanNumbers() : oldQt_(QLocale()), oldC_(std::setlocale(LC_NUMERIC, nullptr))
    {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
            if (std::setlocale(LC_NUMERIC, name)) {
                cLocale_ = true;
                break;
            }
        }
    }
    ~GermanNumbers()
    {
        QLocale::setDefault(oldQt_);
        std::setlocale(LC_NUMERIC, oldC_.c_str());
    }
    bool cLocale() const { return cLocale_; }

private:
    QLocale oldQt_;
    std::string oldC_;
    bool cLocale_ = false;
};

} // namespace

class CropMathTest : public QObject {
    Q_OBJECT
private slots:
    void workedExamples_data();
    void workedExamples();
    void captureRectEdges_data();
    void captureRectEdges();
    void pixelRectLimits_data();
    void pixelRectLimits();
    void snapZoomSteps_data();
    void snapZoomSteps();
    void queryTexts();
    void queryTextsUnderGermanLocale();
    void fixedFormatMatchesPrintf();
};

void CropMathTest::workedExamples_data()
{
    QTest::addColumn<std::optional<CropRect>>("crop");
    QTest::addColumn<double>("zoom");
    QTest::addColumn<CropRect>("rect");
    QTest::addColumn<PixelRect>("pixels");

    using C = std::optional<CropRect>;
    QTest::newRow("no crop, zoom 1") << C{} << 1.0 << CropRect{0, 0, 1, 1} << PixelRect{0, 0, 4032, 3024};
    QTest::newRow("no crop, zoom 2") << C{} << 2.0 << CropRect{0.25, 0.25, 0.5, 0.5}
                                     << PixelRect{1008, 756, 2016, 1512};
    QTest::newRow("no crop, zoom 8 acts as 4")
        << C{} << 8.0 << CropRect{0.375, 0.375, 0.25, 0.25} << PixelRect{1512, 1134, 1008, 756};
    QTest::newRow("crop, zoom 1") << C{CropRect{0.1, 0.1, 0.8, 0.8}} << 1.0 << CropRect{0.1, 0.1, 0.8, 0.8}
                                  << PixelRect{403, 302, 3226, 2420};
    QTest::newRow("crop inside window, zoom 2")
        << C{CropRect{0.1, 0.1, 0.8, 0.8}} << 2.0 << CropRect{0.25, 0.25, 0.5, 0.5} << PixelRect{1008, 756, 2016, 1512};
    QTest::newRow("crop misses window") << C{CropRect{0, 0, 0.2, 0.2}} << 2.0 << CropRect{0.25, 0.25, 0.5, 0.5}
                                        << PixelRect{1008, 756, 2016, 1512};
    QTest::newRow("crop past the edges") << C{CropRect{0.7, 0.5, 0.5, 0.5}} << 1.0 << CropRect{0.7, 0.5, 0.3, 0.5}
                                         << PixelRect{2822, 1512, 1210, 1512};
}

void CropMathTest::workedExamples()
{
    QFETCH(std::optional<CropRect>, crop);
    QFETCH(double, zoom);
    QFETCH(CropRect, rect);
    QFETCH(PixelRect, pixels);

    const CropRect r = captureRect(crop, zoom);
    // 1 − 0.7 is 0.30000000000000004 in binary; the table means the decimal.
    QVERIFY2(qAbs(r.x - rect.x) < 1e-12 && qAbs(r.y - rect.y) < 1e-12 && qAbs(r.w - rect.w) < 1e-12 &&
                 qAbs(r.h - rect.h) < 1e-12,
             qPrintable(QStringLiteral("(%1, %2, %3, %4)").arg(r.x).arg(r.y).arg(r.w).arg(r.h)));
    const PixelRect p = pixelCropRect(r, 4032, 3024);
    QCOMPARE(p.x, pixels.x);
    QCOMPARE(p.y, pixels.y);
    QCOMPARE(p.width, pixels.width);
    QCOMPARE(p.height, pixels.height);
}

void CropMathTest::captureRectEdges_data()
{
    QTest::addColumn<std::optional<CropRect>>("crop");
    QTest::addColumn<double>("zoom");
    QTest::addColumn<CropRect>("rect");

    using C = std::optional<CropRect>;
    QTest::newRow("zoom below 1 is 1") << C{} << 0.4 << CropRect{0, 0, 1, 1};
    QTest::newRow("zoom 4") << C{} << 4.0 << CropRect{0.375, 0.375, 0.25, 0.25};
    QTest::newRow("window stays centred, not on the crop")
        << C{CropRect{0.6, 0.6, 0.4, 0.4}} << 2.0 << CropRect{0.6, 0.6, 0.15, 0.15};
    QTest::newRow("edge contact is no overlap")
        << C{CropRect{0, 0, 0.25, 0.5}} << 2.0 << CropRect{0.25, 0.25, 0.5, 0.5};
    // The width and height are not clamped, only the origin.
    QTest::newRow("crop left of the image") << C{CropRect{-0.5, 0.2, 0.8, 0.5}} << 1.0 << CropRect{0, 0.2, 0.3, 0.5};
    QTest::newRow("NaN zoom counts as none") << C{} << qQNaN() << CropRect{0, 0, 1, 1};
}

void CropMathTest::captureRectEdges()
{
    QFETCH(std::optional<CropRect>, crop);
    QFETCH(double, zoom);
    QFETCH(CropRect, rect);
    const CropRect r = captureRect(crop, zoom);
    QVERIFY2(qAbs(r.x - rect.x) < 1e-12 && qAbs(r.y - rect.y) < 1e-12 && qAbs(r.w - rect.w) < 1e-12 &&
                 qAbs(r.h - rect.h) < 1e-12,
             qPrintable(QStringLiteral("(%1, %2, %3, %4)").arg(r.x).arg(r.y).arg(r.w).arg(r.h)));
}

void CropMathTest::pixelRectLimits_data()
{
    QTest::addColumn<CropRect>("rect");
    QTest::addColumn<qint64>("width");
    QTest::addColumn<qint64>("height");
    QTest::addColumn<PixelRect>("pixels");

    QTest::newRow("empty grid") << CropRect{0.1, 0.1, 0.5, 0.5} << qint64(0) << qint64(100) << PixelRect{};
    QTest::newRow("negative grid") << CropRect{0, 0, 1, 1} << qint64(100) << qint64(-1) << PixelRect{};
    QTest::newRow("never past the right and bottom edges")
        << CropRect{0.55, 0.55, 0.5, 0.5} << qint64(100) << qint64(10) << PixelRect{55, 5, 45, 5};
    QTest::newRow("at least one pixel") << CropRect{0.5, 0.5, 0, 0} << qint64(100) << qint64(100)
                                        << PixelRect{50, 50, 1, 1};
    QTest::newRow("origin down, size up, each by itself")
        << CropRect{0.333, 0.25, 0.333, 0.5} << qint64(10) << qint64(10) << PixelRect{3, 2, 4, 5};
    QTest::newRow("negative origin held at 0")
        << CropRect{-0.2, -0.2, 0.5, 0.5} << qint64(10) << qint64(10) << PixelRect{0, 0, 5, 5};
}

void CropMathTest::pixelRectLimits()
{
    QFETCH(CropRect, rect);
    QFETCH(qint64, width);
    QFETCH(qint64, height);
    QFETCH(PixelRect, pixels);
    const PixelRect p = pixelCropRect(rect, width, height);
    QCOMPARE(p.x, pixels.x);
    QCOMPARE(p.y, pixels.y);
    QCOMPARE(p.width, pixels.width);
    QCOMPARE(p.height, pixels.height);
}

void CropMathTest::snapZoomSteps_data()
{
    QTest::addColumn<double>("z");
    QTest::addColumn<double>("snapped");
    QTest::newRow("2.3 to 2.5") << 2.3 << 2.5;
    QTest::newRow("0.4 to 1") << 0.4 << 1.0;
    QTest::newRow("9 to 4") << 9.0 << 4.0;
    QTest::newRow("1 stays") << 1.0 << 1.0;
    QTest::newRow("1.2 down to 1") << 1.2 << 1.0;
    QTest::newRow("half step rounds away from zero") << 1.25 << 1.5;
    QTest::newRow("just under a half step") << 1.2499 << 1.0;
    QTest::newRow("3.75 to 4") << 3.75 << 4.0;
    QTest::newRow("negative") << -3.0 << 1.0;
    QTest::newRow("NaN") << qQNaN() << 1.0;
    QTest::newRow("infinity") << qInf() << 4.0;
}

void CropMathTest::snapZoomSteps()
{
    QFETCH(double, z);
    QFETCH(double, snapped);
    QCOMPARE(snapZoom(z), snapped);
}

void CropMathTest::queryTexts()
{
    const QueryFields withCrop = robotCropQuery(1.5, CropRect{0.1, 0.2, 0.5, 0.25});
    QCOMPARE(withCrop, (QueryFields{{"zoom", "1.5"}, {"crop", "0.1000,0.2000,0.5000,0.2500"}}));

    const QueryFields zoomOnly = robotCropQuery(4.0, std::nullopt);
    QCOMPARE(zoomOnly, (QueryFields{{"zoom", "4.0"}}));
}

void CropMathTest::queryTextsUnderGermanLocale()
{
    GermanNumbers german;
    // The environment really writes commas: what a locale-aware formatter
    // would have sent.
    QCOMPARE(QLocale().toString(1.5, 'f', 1), QStringLiteral("1,5"));
    if (german.cLocale()) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%.1f", 1.5);
        QCOMPARE(QString::fromLatin1(buf), QStringLiteral("1,5"));
    } else {
        qWarning("no German C locale installed (locale-gen de_DE.UTF-8); only QLocale is German");
    }

    QCOMPARE(robotCropQuery(1.5, CropRect{0.1, 0.2, 0.5, 0.25}),
             (QueryFields{{"zoom", "1.5"}, {"crop", "0.1000,0.2000,0.5000,0.2500"}}));
    QCOMPARE(formatZoomField(2.5), QStringLiteral("2.5"));
}

void CropMathTest::fixedFormatMatchesPrintf()
{
    // Exact binary ties and values on the rounding edge: "%.4f" rounds the
    // exact binary value, and so must the query text.
    for (double v :
         {0.03125, 0.15625, 0.00005, 0.99995, 0.123449999, 0.8, 1.0, 0.0, -0.00004, 1.0 / 3.0, 0.15000000000000002}) {
        QCOMPARE(formatCropField(CropRect{v, v, v, v}).section(u',', 0, 0), cPrintf("%.4f", v));
    }
    for (double z : {1.0, 1.25, 1.35, 2.05, 3.95, 4.0})
        QCOMPARE(formatZoomField(z), cPrintf("%.1f", z));
}

QTEST_GUILESS_MAIN(CropMathTest)
#include "CropMathTest.moc"
