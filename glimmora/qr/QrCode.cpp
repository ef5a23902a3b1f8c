#include "QrCode.h"

#include <qrencode.h>

#include <algorithm>
#include <memory>

namespace glimmora {

namespace {

struct QrCodeFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

// Keeps a bogus scale from asking for gigabytes; a real caller draws a few
// hundred pixels.
constexpr int maxImageSide = 16384;

} // namespace

std::optional<QImage> makeQrImage(const QString& text, int scale)
{
    if (scale <= 0)
        return std::nullopt;
    const QByteArray bytes = text.toUtf8();
    if (bytes.isEmpty())
        return std::nullopt;

    // Version 0 lets the library pick the smallest version that holds the
    // data; encodeData always uses 8-bit mode, so the bytes go in unchanged.
    std::unique_ptr<QRcode, QrCodeFree> code(QRcode_encodeData(
        int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M));
    if (!code)
        return std::nullopt;

    const int modules = code->width + 2 * qrQuietZoneModules;
    if (modules > maxImageSide / scale)
        return std::nullopt;
    const int side = modules * scale;

    QImage image(side, side, QImage::Format_Grayscale8);
    if (image.isNull())
        return std::nullopt;
    image.fill(255);
    for (int my = 0; my < code->width; ++my) {
        const unsigned char* row = code->data + my * code->width;
        for (int py = 0; py < scale; ++py) {
            uchar* line = image.scanLine((my + qrQuietZoneModules) * scale + py);
            for (int mx = 0; mx < code->width; ++mx) {
                if (!(row[mx] & 1))
                    continue;
                uchar* px = line + (mx + qrQuietZoneModules) * scale;
                std::fill(px, px + scale, uchar(0));
            }
        }
    }
    return image;
}

} // namespace glimmora
