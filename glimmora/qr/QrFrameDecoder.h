#pragma once

#include "CodeDetection.h"

#include <QObject>
#include <QVideoFrame>

#include <functional>
#include <memory>

namespace glimmora {

// Decodes camera frames off the calling thread, one at a time: a frame that
// arrives while a decode runs is dropped, so a slow decode never builds up a
// backlog of frames (nor holds camera buffers). Each accepted frame gives one
// `decoded` signal on the decoder's own thread, possibly with no codes.
class QrFrameDecoder : public QObject {
    Q_OBJECT
public:
    enum class Symbologies {
        QrCodeOnly, // what the scanner recognises
        All,        // every format ZXing reads (to check how others are treated)
    };

    explicit QrFrameDecoder(QObject* parent = nullptr, Symbologies symbologies = Symbologies::QrCodeOnly);
    ~QrFrameDecoder() override;

    // Any thread. Starts decoding the frame in the background and returns
    // true, or drops it and returns false while a decode is still running.
    bool submit(const QVideoFrame& frame);

    // The same as submit(), as a callable that may outlive the decoder (it
    // drops every frame once the decoder is gone): for a camera thread.
    using FrameTap = std::function<bool(const QVideoFrame&)>;
    FrameTap frameTap() const;

    bool isBusy() const;
    int framesAccepted() const;
    int framesDropped() const;

    // One frame, decoded synchronously on the calling thread: the work a
    // background decode does.
    static CodeDetections decodeFrame(const QVideoFrame& frame, Symbologies symbologies = Symbologies::QrCodeOnly);

    // Runs on the background thread right before each decode.
    void setBeforeDecodeHookForTesting(std::function<void()> hook);

signals:
    void decoded(const glimmora::CodeDetections& codes);

private:
    struct Core;
    void deliver(const CodeDetections& codes);

    std::shared_ptr<Core> core_;
};

} // namespace glimmora
