#pragma once

#include "RobotCamera.h"

#include <QByteArray>

#include <optional>

namespace glimmora {

// A picked photo's file as the pipeline's start: JPEG, PNG, WebP through
// Qt's readers (orientation tag read, not applied: uprightStep turns it),
// HEIF/HEIC (the iPhone's) through libheif, which applies the file's own
// rotation and mirroring. Nothing for a file neither can read.
std::optional<CameraPhoto> decodePhotoFile(const QByteArray& data);

// The file starts as a HEIF file does (an ISO BMFF "ftyp" box of a HEIF
// brand).
bool looksLikeHeif(const QByteArray& data);

} // namespace glimmora
