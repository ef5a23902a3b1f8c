#pragma once

#include "UserError.h"

#include <QString>

namespace glimmora {

// The camera's own error: no running session, no camera, or a photo whose
// data cannot be decoded. Not a request error: a screen that shows any
// failure catches UserError.
class CameraError final : public UserError {
public:
    enum class Kind { notReady };
    explicit CameraError(Kind k = Kind::notReady) : kind(k) {}
    static CameraError notReady() { return CameraError(Kind::notReady); }
    QString description() const override { return QStringLiteral("Kamera nicht bereit."); }

    Kind kind;
};

// The capture framework reported an error for the photo: its text, unchanged.
class CaptureFailure final : public UserError {
public:
    explicit CaptureFailure(QString text) : text_(std::move(text)) {}
    QString description() const override { return text_; }

private:
    QString text_;
};

} // namespace glimmora
