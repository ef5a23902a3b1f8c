#pragma once

#include "CaptureCountdown.h"
#include "Records.h"

#include "ScreenModel.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <optional>

namespace glimmora {

class UserError;
class Ticker;

// The camera kiosk: asks the backend once a second what to show (name,
// selfie code, an announced job with its capture time), counts down to the
// job's moment, and on the shutter takes, cuts, encodes, strips and uploads
// one photo. Uploads go through the app's outbox: a photo the backend did
// not take yet stays on disk and is sent again later, never lost.
class RobotView : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    // Sent as the device token with every robot request; fixed once shown.
    Q_PROPERTY(QString token READ token WRITE setToken NOTIFY tokenChanged)
    Q_PROPERTY(QString name READ name NOTIFY pollChanged)
    // Present and not empty.
    Q_PROPERTY(bool hasSelfieCode READ hasSelfieCode NOTIFY pollChanged)
    Q_PROPERTY(QString selfieCode READ selfieCodeText NOTIFY pollChanged)
    Q_PROPERTY(bool hasJob READ hasJob NOTIFY pollChanged)
    Q_PROPERTY(glimmora::CaptureCountdown* countdown READ countdown CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool showCropEditor READ showCropEditor WRITE setShowCropEditor NOTIFY showCropEditorChanged)
    Q_PROPERTY(bool hasToast READ hasToast NOTIFY toastChanged)
    Q_PROPERTY(QString toast READ toastText NOTIFY toastChanged)
    // The photo is taken by itself when the countdown reaches 0 (the staff's
    // setting in the poll answer, else this kiosk's "robot_shutter").
    Q_PROPERTY(bool autoShutter READ autoShutter NOTIFY pollChanged)
    // The kiosk's photos kept on disk until the backend takes them.
    Q_PROPERTY(int waitingCount READ waitingCount NOTIFY waitingChanged)
    // "Fotos warten auf Upload: 3"; empty when none waits.
    Q_PROPERTY(QString waitingText READ waitingText NOTIFY waitingChanged)
public:
    static constexpr int pollPeriodMs = 1000;

    explicit RobotView(QObject* parent = nullptr);
    ~RobotView() override;

    QString token() const { return token_; }
    void setToken(const QString& token);

    const RobotPollResult& poll() const { return poll_; }
    QString name() const { return poll_.name; }
    bool hasSelfieCode() const { return poll_.selfieCode && !poll_.selfieCode->isEmpty(); }
    QString selfieCodeText() const { return poll_.selfieCode.value_or(QString()); }
    bool hasJob() const { return poll_.job.has_value(); }
    bool autoShutter() const;
    // The kiosk's own default, from its settings: "auto" or anything else.
    static constexpr const char* shutterSettingKey = "robot_shutter";
    CaptureCountdown* countdown() const { return countdown_; }
    bool busy() const { return busy_; }
    bool showCropEditor() const { return showCropEditor_; }
    void setShowCropEditor(bool show);
    const std::optional<QString>& toast() const { return toast_; }
    bool hasToast() const { return toast_.has_value(); }
    QString toastText() const { return toast_.value_or(QString()); }
    int waitingCount() const;
    QString waitingText() const;
    // Made by start().
    Ticker* pollTimer() const { return pollTimer_; }

    // The kiosk appeared: one poll now, then one every second.
    void start() override;
    Q_INVOKABLE void pollRobot();
    QCoro::Task<> pollRobotTask();
    // The shutter.
    Q_INVOKABLE void captureAndUpload();
    QCoro::Task<> captureAndUploadTask();

    // The toast for a failed capture or upload.
    static QString failureToast(const UserError& error);

signals:
    void tokenChanged();
    void pollChanged();
    void busyChanged();
    void showCropEditorChanged();
    void toastChanged();
    void waitingChanged();
    // The server refused the robot token (403).
    void tokenRefused();

private:
    void setBusy(bool busy);
    void finishRun(const QString& toast);
    // At 0 with the automatic shutter: the same run as a press, once a job.
    void shootIfDue();

    QString token_;
    bool started_ = false;
    RobotPollResult poll_ = RobotPollResult::read({});
    bool busy_ = false;
    bool showCropEditor_ = false;
    std::optional<QString> toast_;
    CaptureCountdown* countdown_;
    Ticker* pollTimer_ = nullptr;
    bool localAutoShutter_ = false;
    // The job the automatic shutter last took a photo for.
    QString autoShotJob_;
};

} // namespace glimmora
