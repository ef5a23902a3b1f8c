#pragma once

#include "AppContext.h"
#include "CameraFeed.h"
#include "CodeDetection.h"
#include "QrFrameDecoder.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVideoSink>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace glimmora {

// Decides which recognised codes count, and runs the camera behind a
// QrScannerView. A code held in front of the camera is reported once; a
// different code is reported once it is recognised, but never within 1.5 s
// of the previous report; only QR codes count, and only the first code of a
// frame is looked at. Times come from the wall clock of the context's time
// source; without a context nothing is reported (there is no clock to keep
// the quiet period by).
//
// The camera runs on a thread of the context's camera threads, so it starts
// only once there is a context: in QML (inside QrScannerView) once the
// component is complete and has one; created from C++, nothing runs until
// startCamera(), so the rule and the decoder can be driven without a camera.
class ScannerController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QVideoSink* previewSink READ previewSink WRITE setPreviewSink NOTIFY previewSinkChanged)
    // The page's services, set by the page as for a screen model.
    Q_PROPERTY(glimmora::AppContext* context READ context WRITE setContext NOTIFY contextChanged)
public:
    // No report within this time of the last one.
    static constexpr qint64 quietPeriodMs = 1500;

    explicit ScannerController(QObject* parent = nullptr);
    ~ScannerController() override;

    // The objects recognised in one frame, on the main thread.
    void handleDetections(const CodeDetections& objects);

    std::optional<QString> lastCode() const { return lastCode_; }
    // None: no report yet (the distant past).
    std::optional<qint64> lastAtMs() const { return lastAtMs_; }

    // Where camera frames are decoded; tests feed frames into it directly.
    QrFrameDecoder* decoder() const { return decoder_; }
    // Null until the camera was started.
    CameraFeed* session() const { return session_; }

    // Opens the default camera in the background; once per controller.
    // Without a context, as soon as it gets one.
    void startCamera();

    QVideoSink* previewSink() const { return previewSink_; }
    void setPreviewSink(QVideoSink* sink);

    AppContext* context() const { return context_; }
    void setContext(AppContext* context);

    void classBegin() override {}
    void componentComplete() override { startCamera(); }

signals:
    void code(const QString& text);
    void previewSinkChanged();
    void contextChanged();

private:
    QrFrameDecoder* decoder_;
    CameraFeed* session_ = nullptr;
    QPointer<QVideoSink> previewSink_;
    QPointer<AppContext> context_;
    std::optional<QString> lastCode_;
    std::optional<qint64> lastAtMs_;
    bool cameraWanted_ = false;
};

} // namespace glimmora
