// From the shutter's photo to the upload body ready to send, for a
// 4032 × 3024 frame, next to its limit: TurboJPEG's encode of the same cut
// pixels alone, already in a buffer of their own. Ours is the real road
// (cut in place, encode, lossless strip, multipart body), so the ratio is
// what cutting, stripping and framing the body add to the encode.
//
// Both run in alternating rounds in one process (which goes first swaps
// every round), so load from elsewhere on the machine hits both alike; the
// ratio is taken per round and its median printed.
//
//   robot_shutter_bench [ROUNDS]      (21 without one)
#include "CropMath.h"
#include "PhotoProcessing.h"
#include "StandInCameraBackend.h"
#include "ZelvoClient.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>

#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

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

// What upload() sends for "robot_upload": two text fields, the upload id
// the outbox adds, and the photo.
QByteArray multipartBody(QByteArray jpeg)
{
    const QueryFields fields{{QStringLiteral("job"), QStringLiteral("job-1234")},
                             {QStringLiteral("upload_id"), QStringLiteral("6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f")},
                             {QStringLiteral("visitor_token"), QStringLiteral("v-abcdef0123456789")}};
    return ZelvoClient::multipartBody(fields, std::move(jpeg), "zelvo-ios-0F8A3C2E-9B1D-4E7F-A6C5-3D2B1A0F9E8D");
}

// Milliseconds of one run of our road; the body's size in `bytes`.
double ours(const Case& c, qsizetype& bytes)
{
    const CameraPhoto photo{frame(), QImageIOHandler::TransformationNone};
    QElapsedTimer t;
    t.start();
    std::optional<QByteArray> jpeg = preparePhotoForUpload(photo, c.crop, c.zoom);
    if (!jpeg) {
        std::fprintf(stderr, "%s: the photo could not be prepared\n", c.name);
        std::exit(1);
    }
    const QByteArray body = multipartBody(std::move(*jpeg));
    const double ms = double(t.nsecsElapsed()) / 1e6;
    bytes = body.size();
    return ms;
}

// Milliseconds of the encode alone, from pixels cut beforehand.
double encodeOnly(tjhandle tj, const QImage& cut)
{
    QElapsedTimer t;
    t.start();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(tj, cut.constBits(), cut.width(), int(cut.bytesPerLine()), cut.height(), TJPF_BGRX, &out,
                               &size, TJSAMP_420, uploadJpegQuality, 0);
    const double ms = double(t.nsecsElapsed()) / 1e6;
    tjFree(out);
    if (rc != 0) {
        std::fprintf(stderr, "encode failed: %s\n", tjGetErrorStr2(tj));
        std::exit(1);
    }
    return ms;
}

double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    const double at = q * double(v.size() - 1);
    const auto lo = std::size_t(at);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - double(lo));
}

} // namespace

int main(int argc, char** argv)
{
    // Qt's image code wants an application object (the test pattern paints).
    QGuiApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    if (frame().format() != QImage::Format_RGB32 && frame().format() != QImage::Format_ARGB32) {
        std::fprintf(stderr, "the frame is not 32-bit RGB\n");
        return 1;
    }
    tjhandle tj = tjInitCompress();
    std::printf("shutter to upload body, 4032x3024, %d rounds; ours / encode-only baseline\n", rounds);
    for (const Case& c : cases) {
        const PixelRect p = pixelCropRect(captureRect(c.crop, c.zoom), frame().width(), frame().height());
        const QImage cut = frame().copy(int(p.x), int(p.y), int(p.width), int(p.height));
        qsizetype bytes = 0;
        // A round of each first: thread-local encoders, the heap.
        ours(c, bytes);
        encodeOnly(tj, cut);
        std::vector<double> a, b, ratio;
        for (int r = 0; r < rounds; ++r) {
            double x = 0, y = 0;
            if (r % 2 == 0) {
                x = ours(c, bytes);
                y = encodeOnly(tj, cut);
            } else {
                y = encodeOnly(tj, cut);
                x = ours(c, bytes);
            }
            a.push_back(x);
            b.push_back(y);
            ratio.push_back(x / y);
        }
        std::printf("  %-11s %4lldx%-4lld body %.2f MB: ours %.2f ms [%.2f-%.2f], baseline %.2f ms [%.2f-%.2f], "
                    "ratio %.3f [%.3f-%.3f] (median [p10-p90], n=%d)\n",
                    c.name, qlonglong(p.width), qlonglong(p.height), double(bytes) / 1e6, quantile(a, 0.5),
                    quantile(a, 0.1), quantile(a, 0.9), quantile(b, 0.5), quantile(b, 0.1), quantile(b, 0.9),
                    quantile(ratio, 0.5), quantile(ratio, 0.1), quantile(ratio, 0.9), rounds);
    }
    tjDestroy(tj);
    return 0;
}
