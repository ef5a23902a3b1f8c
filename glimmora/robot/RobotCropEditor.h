#pragma once

#include "CropEditorPad.h"
#include "Records.h"
#include "RobotView.h"

#include "ScreenModel.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <optional>

namespace glimmora {

class Ticker;

// The crop and zoom editor, a sheet over the kiosk: the switch and the pad
// for the rectangle, the stepper for the zoom, and saving to the backend.
// The kiosk picks the saved values up with its next poll.
class RobotCropEditor : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString token READ token WRITE setToken NOTIFY tokenChanged)
    // "Crop aktiv": on while a crop is set.
    Q_PROPERTY(bool cropActive READ cropActive WRITE setCropActive NOTIFY cropChanged)
    Q_PROPERTY(double zoom READ zoom NOTIFY zoomChanged)
    // "Zoom: 1.5×"
    Q_PROPERTY(QString zoomLabel READ zoomLabel NOTIFY zoomChanged)
    Q_PROPERTY(bool canZoomIn READ canZoomIn NOTIFY zoomChanged)
    Q_PROPERTY(bool canZoomOut READ canZoomOut NOTIFY zoomChanged)
    Q_PROPERTY(bool hasMessage READ hasMessage NOTIFY messageChanged)
    Q_PROPERTY(QString message READ messageText NOTIFY messageChanged)
    Q_PROPERTY(glimmora::CropEditorPad* pad READ pad CONSTANT)
public:
    static constexpr int closeDelayMs = 500;

    explicit RobotCropEditor(QObject* parent = nullptr);
    ~RobotCropEditor() override;

    QString token() const { return token_; }
    void setToken(const QString& token);
    const RobotPollResult& current() const { return current_; }
    void setCurrent(const RobotPollResult& current) { current_ = current; }
    // The kiosk's poll record as it is now.
    Q_INVOKABLE void setCurrentFrom(glimmora::RobotView* kiosk);

    const std::optional<CropRect>& crop() const { return crop_; }
    void setCrop(const std::optional<CropRect>& crop);
    bool cropActive() const { return crop_.has_value(); }
    void setCropActive(bool on);
    double zoom() const { return zoom_; }
    void setZoom(double zoom);
    QString zoomLabel() const;
    bool canZoomIn() const;
    bool canZoomOut() const;
    const std::optional<QString>& message() const { return message_; }
    bool hasMessage() const { return message_.has_value(); }
    QString messageText() const { return message_.value_or(QString()); }
    CropEditorPad* pad() const { return pad_; }

    // The sheet appeared: starting values from the kiosk's record.
    Q_INVOKABLE void appear();
    Q_INVOKABLE void zoomIn();
    Q_INVOKABLE void zoomOut();
    // "Speichern".
    Q_INVOKABLE void saveCrop();
    QCoro::Task<> saveCropTask();

signals:
    void tokenChanged();
    void cropChanged();
    void zoomChanged();
    void messageChanged();
    // Saved: the sheet closes (half a second after "Gespeichert.").
    void closeRequested();

protected:
    void start() override;

private:
    void setMessage(const QString& message);

    QString token_;
    RobotPollResult current_ = RobotPollResult::read({});
    std::optional<CropRect> crop_;
    double zoom_ = 1.0;
    std::optional<QString> message_;
    CropEditorPad* pad_;
    Ticker* closeTimer_ = nullptr;
};

} // namespace glimmora
