// From the shutter's photo to the upload body ready to send, for a
// 4032 × 3024 frame: our path (cut in place, TurboJPEG encode, lossless
// strip, multipart body), the naive path (copy the cut, encode, then decode
// and encode again to lose the metadata, body) and the limit (TurboJPEG's
// encode of the same cut pixels alone, already in a buffer of their own).
//
//   robot_shutter_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "CropMath.h"
#include "PhotoMetadata.h"
#include "PhotoProcessing.h"
#include "StandInCameraBackend.h"
#include "ZelvoClient.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QImage>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <optional>
#include <vector>
#include <stdexcept>

using namespace glimmora;

namespace {

// A frame that compresses like a photo (a few MB at quality 90, not the few
// hundred kB of flat test colours): the stand-in's pattern under sensor-like
// noise, the same every run.
const QImage& frame()
{
    static const QImage image = [] {
        QImage img = StandInCameraBackend::testPattern(QSize(4032, 3024));
        quint32 state = 0x12345678;
        for (int y = 0; y < img.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
            for (int x = 0; x < img.width(); ++x) {
                state = state * 1664525u + 1013904223u;
                const int n = int((state >> 24) % 41) - 20;
                const QRgb p = row[x];
                row[x] = qRgb(std::clamp(qRed(p) + n, 0, 255), std::clamp(qGreen(p) + n, 0, 255),
                              std::clamp(qBlue(p) + n, 0, 255));
            }
        }
        return img;
    }();
    return image;
}

struct Case {
    const char* name;
    std::optional<CropRect> crop;
    double zoom;
};

const Case cases[] = {
    {"whole frame", std::nullopt, 1.0},
    {"crop 0.8", CropRect{0.1, 0.1, 0.8, 0.8}, 1.0},
    {"zoom 2", std::nullopt, 2.0},
};

// The client's own multipart body for "robot_upload": two text fields and
// the photo.
QByteArray multipartBody(const QByteArray& jpeg)
{
    const glimmora::QueryFields fields{{QStringLiteral("job"), QStringLiteral("job-1234")},
                                       {QStringLiteral("visitor_token"), QStringLiteral("v-abcdef0123456789")}};
    return glimmora::ZelvoClient::multipartBody(fields, jpeg, "zelvo-ios-0F8A3C2E-9B1D-4E7F-A6C5-3D2B1A0F9E8D");
}

QByteArray tjEncode(tjhandle tj, const unsigned char* pixels, int w, int pitch, int h, int format)
{
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, pixels, w, pitch, h, format, &out, &size, TJSAMP_420, 90, 0) != 0)
        throw std::runtime_error(tjGetErrorStr2(tj));
    QByteArray bytes(reinterpret_cast<const char*>(out), qsizetype(size));
    tjFree(out);
    return bytes;
}

void BM_Ours(benchmark::State& state)
{
    const Case& c = cases[state.range(0)];
    state.SetLabel(c.name);
    const CameraPhoto photo{frame(), QImageIOHandler::TransformationNone};
    qint64 bytes = 0;
    for (auto _ : state) {
        std::optional<QByteArray> jpeg = preparePhotoForUpload(photo, c.crop, c.zoom);
        if (!jpeg)
            state.SkipWithError("the photo could not be prepared");
        QByteArray body = multipartBody(*jpeg);
        bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.counters["body_bytes"] = double(bytes);
}

void BM_Naive(benchmark::State& state)
{
    const Case& c = cases[state.range(0)];
    state.SetLabel(c.name);
    const PixelRect p = pixelCropRect(captureRect(c.crop, c.zoom), frame().width(), frame().height());
    tjhandle enc = tjInitCompress();
    tjhandle dec = tjInitDecompress();
    std::vector<unsigned char> decoded;
    for (auto _ : state) {
        const QImage cut = frame().copy(int(p.x), int(p.y), int(p.width), int(p.height));
        const QByteArray first =
            tjEncode(enc, cut.constBits(), cut.width(), int(cut.bytesPerLine()), cut.height(), TJPF_BGRX);
        // Re-encoding drops whatever the first file carried besides pixels.
        int w = 0, h = 0, sub = 0, space = 0;
        tjDecompressHeader3(dec, reinterpret_cast<const unsigned char*>(first.constData()), (unsigned long)first.size(),
                            &w, &h, &sub, &space);
        decoded.resize(size_t(w) * size_t(h) * 4);
        tjDecompress2(dec, reinterpret_cast<const unsigned char*>(first.constData()), (unsigned long)first.size(),
                      decoded.data(), w, w * 4, h, TJPF_BGRX, 0);
        const QByteArray second = tjEncode(enc, decoded.data(), w, w * 4, h, TJPF_BGRX);
        QByteArray body = multipartBody(second);
        benchmark::DoNotOptimize(body.data());
    }
    tjDestroy(enc);
    tjDestroy(dec);
}

void BM_EncodeLimit(benchmark::State& state)
{
    const Case& c = cases[state.range(0)];
    state.SetLabel(c.name);
    const PixelRect p = pixelCropRect(captureRect(c.crop, c.zoom), frame().width(), frame().height());
    // The cut pixels in a buffer of their own, made before timing.
    const QImage cut = frame().copy(int(p.x), int(p.y), int(p.width), int(p.height));
    tjhandle enc = tjInitCompress();
    for (auto _ : state) {
        unsigned char* out = nullptr;
        unsigned long size = 0;
        tjCompress2(enc, cut.constBits(), cut.width(), int(cut.bytesPerLine()), cut.height(), TJPF_BGRX, &out, &size,
                    TJSAMP_420, 90, 0);
        benchmark::DoNotOptimize(out);
        tjFree(out);
    }
    tjDestroy(enc);
}

} // namespace

int main(int argc, char** argv)
{
    // Qt's image code wants an application object (the test pattern paints).
    QGuiApplication app(argc, argv);
    // Grouped by case, so the three paths of a case run close together and
    // share the machine's load.
    for (int c = 0; c < int(std::size(cases)); ++c) {
        for (auto [name, fn] :
             {std::pair{"ours", &BM_Ours}, std::pair{"naive", &BM_Naive}, std::pair{"encode_limit", &BM_EncodeLimit}}) {
            benchmark::RegisterBenchmark((std::string("shutter_to_body/") + name).c_str(), fn)
                ->Arg(c)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                // The fastest repetition is the one least disturbed by other
                // work on the machine.
                ->ComputeStatistics("min",
                                    [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
