#include "RobotCropEditor.h"

#include "ApiError.h"
#include "CropMath.h"
#include "Endpoints.h"
#include "RobotView.h"
#include "ScreenRequest.h"
#include "TimeSource.h"
#include "UserTexts.h"
#include "ZelvoClient.h"

namespace glimmora {

RobotCropEditor::RobotCropEditor(QObject* parent) : ScreenModel(parent), pad_(new CropEditorPad(this))
{
    connect(pad_, &CropEditorPad::cropEdited, this, [this](const CropRect& rect) { setCrop(rect); });
}

void RobotCropEditor::start()
{
    closeTimer_ = context().time().createTicker(this);
    connect(closeTimer_, &Ticker::timeout, this, &RobotCropEditor::closeRequested);
}

RobotCropEditor::~RobotCropEditor() = default;

void RobotCropEditor::setToken(const QString& token)
{
    if (token == token_)
        return;
    token_ = token;
    emit tokenChanged();
}

void RobotCropEditor::setCurrentFrom(RobotView* kiosk)
{
    if (kiosk)
        current_ = kiosk->poll();
}

void RobotCropEditor::setCrop(const std::optional<CropRect>& crop)
{
    // The pad shows the rectangle, or its default while there is none.
    pad_->setCrop(crop.value_or(CropEditorPad::defaultCrop));
    if (crop == crop_)
        return;
    crop_ = crop;
    emit cropChanged();
}

void RobotCropEditor::setCropActive(bool on)
{
    if (on == cropActive())
        return;
    setCrop(on ? std::optional<CropRect>(CropEditorPad::defaultCrop) : std::nullopt);
}

void RobotCropEditor::setZoom(double zoom)
{
    if (zoom == zoom_)
        return;
    zoom_ = zoom;
    emit zoomChanged();
}

QString RobotCropEditor::zoomLabel() const
{
    return QStringLiteral("Zoom: ") + formatZoomField(zoom_) + QStringLiteral("×");
}

bool RobotCropEditor::canZoomIn() const { return snapZoom(zoom_ + 0.5) != zoom_; }

bool RobotCropEditor::canZoomOut() const { return snapZoom(zoom_ - 0.5) != zoom_; }

void RobotCropEditor::appear()
{
    setCrop(current_.crop);
    setZoom(snapZoom(current_.zoom));
}

void RobotCropEditor::zoomIn() { setZoom(snapZoom(zoom_ + 0.5)); }

void RobotCropEditor::zoomOut() { setZoom(snapZoom(zoom_ - 0.5)); }

void RobotCropEditor::setMessage(const QString& message)
{
    message_ = message;
    emit messageChanged();
}

void RobotCropEditor::saveCrop() { saveCropTask(); }

QCoro::Task<> RobotCropEditor::saveCropTask()
{
    std::optional<QString> failure;
    try {
        auto answer = co_await request(
            this,
            context().client().get(QString::fromLatin1(Endpoints::robotCrop), robotCropQuery(zoom_, crop_), token_));
        if (!answer)
            co_return;
    } catch (const ApiError& e) {
        failure = e.status == 429 ? QString::fromUtf8(UserTexts::cropRateLimited)
                                  : QString::fromUtf8(UserTexts::errorPrefix) + e.description();
    } catch (const RequestError& e) {
        failure = QString::fromUtf8(UserTexts::errorPrefix) + e.description();
    }
    if (failure) {
        setMessage(*failure);
        co_return;
    }
    setMessage(QStringLiteral("Gespeichert."));
    // Closing the sheet earlier cuts the wait short: the ticker dies with it.
    closeTimer_->startOnce(closeDelayMs);
}

} // namespace glimmora
