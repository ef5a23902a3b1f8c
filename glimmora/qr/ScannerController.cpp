#include "ScannerController.h"

#include "AppContext.h"
#include "TimeSource.h"

namespace glimmora {

ScannerController::ScannerController(QObject* parent) : QObject(parent), decoder_(new QrFrameDecoder(this))
{
    connect(decoder_, &QrFrameDecoder::decoded, this, &ScannerController::handleDetections);
}

ScannerController::~ScannerController() = default;

void ScannerController::handleDetections(const CodeDetections& objects)
{
    if (!context_)
        return;
    const qint64 now = context_->time().wallClockMs();
    if (lastAtMs_ && now - *lastAtMs_ <= quietPeriodMs)
        return;
    if (objects.isEmpty())
        return;
    const CodeDetection& first = objects.constFirst();
    if (first.symbology != CodeDetection::Symbology::QrCode)
        return;
    if (!first.text)
        return;
    if (lastCode_ && *lastCode_ == *first.text)
        return;
    lastCode_ = *first.text;
    lastAtMs_ = now;
    emit code(*first.text);
}

void ScannerController::setContext(AppContext* context)
{
    if (context == context_)
        return;
    context_ = context;
    if (cameraWanted_)
        startCamera();
    emit contextChanged();
}

void ScannerController::startCamera()
{
    cameraWanted_ = true;
    if (session_ || !context_)
        return;
    session_ = new CameraFeed(context_->cameraThreads(), decoder_->frameTap(), this);
    session_->setPreviewSink(previewSink_);
    session_->start();
}

void ScannerController::setPreviewSink(QVideoSink* sink)
{
    if (sink == previewSink_)
        return;
    previewSink_ = sink;
    if (session_)
        session_->setPreviewSink(sink);
    emit previewSinkChanged();
}

} // namespace glimmora
