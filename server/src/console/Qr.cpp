#include "console/Qr.h"

#include <qrencode.h>

#include <memory>

namespace zelvo {

std::optional<QrPath> qrPath(const std::string& text)
{
    constexpr int kQuiet = 4;
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!code)
        return std::nullopt;
    QrPath out;
    const int w = code->width;
    out.size = w + 2 * kQuiet;
    for (int y = 0; y < w; ++y)
        for (int x = 0; x < w; ++x)
            if (code->data[y * w + x] & 1)
                out.d += "M" + std::to_string(x + kQuiet) + " " + std::to_string(y + kQuiet) + "h1v1h-1z";
    return out;
}

} // namespace zelvo
