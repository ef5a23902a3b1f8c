#pragma once

#include "ApiError.h"

#include <QString>

namespace glimmora {

// The camera's own error: no running session, no camera, or a photo whose
// data cannot be decoded. Caught like any request error, so screens show its
// description.
class CameraError final : public RequestError {
public:
    enum class Kind { notReady };
    explicit CameraError(Kind k = Kind::notReady) : kind(k) {}
    static CameraError notReady() { return CameraError(Kind::notReady); }
    QString description() const override { return QStringLiteral("Kamera nicht bereit."); }

    Kind kind;
};

// The capture framework reported an error for the photo: its text, unchanged.
class CaptureFailure final : public RequestError {
public:
    explicit CaptureFailure(QString text) : text_(std::move(text)) {}
    QString description() const override { return text_; }

private:
    QString text_;
};

} // namespace glimmora
