#pragma once

#include <QImage>
#include <QString>

#include <optional>

namespace glimmora {

// Quiet zone around every code, in modules. Four is the width the QR
// standard asks for; narrower margins make phone cameras miss codes that sit
// on dark backgrounds, and the callers stretch the image to a fixed frame
// anyway.
inline constexpr int qrQuietZoneModules = 4;

// The text as a QR code image: its UTF-8 bytes in byte mode, error
// correction level M, the smallest version that holds them; dark modules
// black, light ones white, the quiet zone included; `scale` x `scale` pixels
// per module. None when the bytes do not fit into a QR code at level M, when
// the text is empty, or when scale is not positive or the image would be
// too large to allocate.
std::optional<QImage> makeQrImage(const QString& text, int scale);

} // namespace glimmora
