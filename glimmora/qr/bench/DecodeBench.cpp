// Decode time per camera frame at three camera sizes, on frames with a code
// and without one, all in one run on the same NV12 frames:
//   scanner        the scanner's own path, QrFrameDecoder::decodeFrame (the
//                  Y plane read in place + ZXing with the scanner's hints)
//   zxing-defaults the same luminance + ZXing with its default hints (QR
//                  only), to show what the tuning buys
//   zbar           zbar with only QR enabled, on the Y plane as Y800
// Counters: `frames` in the set, `found` of them read right (on frames
// without a code: with any code reported, which should be none).
//
//   qr_decode_bench [--benchmark_filter=...]
// zbar.h first: its C++ wrappers declare names that ZXing's Error.h
// defines as macros.
#include <zbar.h>

#include "FrameLuminance.h"
#include "QrCode.h"
#include "QrFixtures.h"
#include "QrFrameDecoder.h"

#include <ZXing/ReadBarcode.h>
#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

using namespace glimmora;
using namespace zbar; // zbar.h puts its C API into this namespace under C++
namespace fx = glimmora::qrfixtures;

namespace {

struct TestFrame {
    QVideoFrame frame;
    QString text; // empty: no code in it
};

// The variants a visitor's phone sees: near and far, turned, noisy, out of
// focus. Sizes are relative to the frame's height, so every camera size
// gets the same scenes.
struct Variant {
    QString text;
    double centreX, centreY, sideOfHeight, rotation, noise;
    int blur;
};

const std::vector<Variant>& variants()
{
    static const std::vector<Variant> list{
        {fx::galleryLink, 0.5, 0.5, 0.55, 0.0, 4.0, 0},
        {fx::galleryLink, 0.45, 0.55, 0.40, 15.0, 10.0, 0},
        {fx::wifiNotice, 0.5, 0.5, 0.45, 90.0, 8.0, 0},
        {fx::umlautText, 0.55, 0.45, 0.50, -12.0, 12.0, 0},
        {fx::galleryLink, 0.3, 0.35, 0.32, 30.0, 6.0, 0},
        {fx::galleryLink, 0.6, 0.5, 0.45, 5.0, 15.0, 1},
        {fx::wifiNotice, 0.65, 0.6, 0.35, -25.0, 10.0, 0},
        {fx::umlautText, 0.4, 0.5, 0.60, 180.0, 18.0, 0},
        // Harder: far away, very noisy, out of focus.
        {fx::galleryLink, 0.5, 0.5, 0.20, 0.0, 6.0, 0},
        {fx::galleryLink, 0.3, 0.6, 0.16, 10.0, 4.0, 0},
        {fx::umlautText, 0.5, 0.5, 0.22, 45.0, 8.0, 0},
        {fx::galleryLink, 0.5, 0.5, 0.40, 20.0, 25.0, 0},
        {fx::wifiNotice, 0.5, 0.5, 0.40, 0.0, 10.0, 2},
        {fx::galleryLink, 0.6, 0.4, 0.30, -40.0, 12.0, 1},
        {fx::umlautText, 0.5, 0.5, 0.30, 0.0, 30.0, 0},
        {fx::galleryLink, 0.5, 0.5, 0.12, 0.0, 3.0, 0},
    };
    return list;
}

const std::vector<TestFrame>& frames(QSize size, bool withCode)
{
    static std::map<std::tuple<int, int, bool>, std::vector<TestFrame>> cache;
    auto& list = cache[{size.width(), size.height(), withCode}];
    if (!list.empty())
        return list;
    std::uint32_t seed = 1;
    for (const Variant& v : variants()) {
        QImage image = fx::cameraScene(size, seed);
        if (withCode) {
            fx::placeCode(image, *makeQrImage(v.text, 8),
                          {v.centreX, v.centreY, int(v.sideOfHeight * size.height()), v.rotation});
        }
        if (v.blur)
            image = fx::blurred(image, v.blur);
        fx::addNoise(image, v.noise, seed + 100);
        list.push_back({fx::toVideoFrame(image, QVideoFrameFormat::Format_NV12), withCode ? v.text : QString()});
        ++seed;
    }
    return list;
}

bool foundRight(const TestFrame& f, const QStringList& texts)
{
    return f.text.isEmpty() ? !texts.isEmpty() : texts.contains(f.text);
}

// The texts of the QR codes one way of decoding finds in a frame.
using DecodePath = std::function<QStringList(const TestFrame&)>;

QStringList scannerPath(const TestFrame& f)
{
    QStringList texts;
    for (const CodeDetection& c : QrFrameDecoder::decodeFrame(f.frame))
        texts.append(c.text.value_or(QString()));
    return texts;
}

QStringList zxingDefaultsPath(const TestFrame& f)
{
    static const auto hints = ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode);
    const FrameLuminance luminance(f.frame);
    QStringList texts;
    for (const ZXing::Result& r : ZXing::ReadBarcodes(luminance.view(), hints))
        texts.append(QString::fromStdString(r.text()));
    return texts;
}

// zbar on the frame's Y plane as an 8-bit grey image (Y800), copied to a
// tight buffer only if the frame's lines are padded.
QStringList zbarPath(const TestFrame& f)
{
    struct Scanner {
        zbar_image_scanner_t* scanner = zbar_image_scanner_create();
        Scanner()
        {
            zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
            zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
        }
        ~Scanner() { zbar_image_scanner_destroy(scanner); }
    };
    static Scanner zbar;
    static std::vector<unsigned char> tight;

    QVideoFrame frame = f.frame;
    frame.map(QVideoFrame::ReadOnly);
    const int w = frame.width(), h = frame.height();
    const unsigned char* y = frame.bits(0);
    if (frame.bytesPerLine(0) != w) {
        tight.resize(std::size_t(w) * h);
        for (int row = 0; row < h; ++row)
            std::memcpy(tight.data() + std::size_t(row) * w, y + std::size_t(row) * frame.bytesPerLine(0), w);
        y = tight.data();
    }
    zbar_image_t* image = zbar_image_create();
    zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image, unsigned(w), unsigned(h));
    zbar_image_set_data(image, y, std::size_t(w) * h, nullptr);
    zbar_scan_image(zbar.scanner, image);
    QStringList texts;
    for (const zbar_symbol_t* s = zbar_image_first_symbol(image); s; s = zbar_symbol_next(s)) {
        if (zbar_symbol_get_type(s) == ZBAR_QRCODE)
            texts.append(QString::fromUtf8(zbar_symbol_get_data(s), int(zbar_symbol_get_data_length(s))));
    }
    zbar_image_destroy(image);
    frame.unmap();
    return texts;
}

// Times one frame per iteration, cycling through the set; then, untimed,
// counts over the whole set once: `frames` in it and `found` (frames with
// their code read right; for frames without a code, frames with any code
// reported).
void run(benchmark::State& state, const DecodePath& decode, QSize size, bool withCode)
{
    const auto& list = frames(size, withCode);
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(decode(list[i++ % list.size()]));
    int found = 0;
    for (const TestFrame& f : list)
        found += foundRight(f, decode(f));
    state.counters["frames"] = double(list.size());
    state.counters["found"] = found;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    for (QSize size : {QSize(640, 480), QSize(1280, 720), QSize(1920, 1080)}) {
        for (bool withCode : {true, false}) {
            const QString suffix = QStringLiteral("/%1x%2/%3")
                                       .arg(size.width())
                                       .arg(size.height())
                                       .arg(withCode ? QStringLiteral("code") : QStringLiteral("none"));
            for (const auto& [name, path] : {std::pair<const char*, DecodePath>{"scanner", scannerPath},
                                             {"zxing-defaults", zxingDefaultsPath},
                                             {"zbar", zbarPath}}) {
                // Whole rounds through the set, so every frame weighs the same.
                benchmark::RegisterBenchmark((name + suffix).toStdString().c_str(), run, path, size, withCode)
                    ->Iterations(2 * std::int64_t(variants().size()))
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
