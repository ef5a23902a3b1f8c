#pragma once

#include "Records.h"
#include "TimeSource.h"

#include "ScreenModel.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <optional>

namespace glimmora {

class CaptureCountdown;

// The visitor's selfie: the stand's code, the countdown to the capture the
// backend announced (on the server's clock, in step with the kiosk), then the
// outcome and the way on to the round's gallery.
class SelfieView : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(QString codeInput READ codeInput WRITE setCodeInput NOTIFY codeInputChanged)
    // "Selfie starten" may be pressed: not busy and at least six characters.
    Q_PROPERTY(bool canStart READ canStart NOTIFY canStartChanged)

    Q_PROPERTY(bool hasSession READ hasSession NOTIFY sessionChanged)
    Q_PROPERTY(QString sessionId READ sessionId NOTIFY sessionChanged)
    Q_PROPERTY(bool hasJob READ hasJob NOTIFY jobChanged)
    Q_PROPERTY(QString jobId READ jobId NOTIFY jobChanged)
    Q_PROPERTY(QString visitorToken READ visitorToken NOTIFY jobChanged)
    Q_PROPERTY(double captureAtSec READ captureAtSec NOTIFY jobChanged)
    // The number the countdown shows: whole seconds left, never below 0.
    Q_PROPERTY(qint64 secondsLeft READ secondsLeft NOTIFY secondsLeftChanged)
    // The same in decimal: a QML number cannot hold every qint64.
    Q_PROPERTY(QString secondsText READ secondsText NOTIFY secondsLeftChanged)

    Q_PROPERTY(bool hasStatus READ hasStatus NOTIFY statusChanged)
    Q_PROPERTY(bool missed READ missed NOTIFY statusChanged)
    Q_PROPERTY(QVariant photoId READ photoIdVariant NOTIFY statusChanged)
    Q_PROPERTY(bool cardReady READ cardReady NOTIFY statusChanged)

    Q_PROPERTY(bool hasGalleryToken READ hasGalleryToken NOTIFY galleryTokenChanged)
    Q_PROPERTY(QString galleryToken READ galleryTokenText NOTIFY galleryTokenChanged)
    // The selfie itself, once its id and the round's gallery token are
    // known (the gallery token opens the photo); empty before.
    Q_PROPERTY(QUrl photoUrl READ photoUrl NOTIFY photoUrlChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QObject* statusTimer READ statusTimerObject NOTIFY statusTimerChanged)
    Q_PROPERTY(bool showCardFlow READ showCardFlow WRITE setShowCardFlow NOTIFY showCardFlowChanged)

public:
    enum class Phase { code, countdown, done };
    Q_ENUM(Phase)

    static constexpr int statusPeriodMs = 1000;

    explicit SelfieView(QObject* parent = nullptr);
    ~SelfieView() override;

    Phase phase() const { return phase_; }
    QString codeInput() const { return codeInput_; }
    void setCodeInput(const QString& text);
    bool canStart() const;

    const std::optional<SelfieSession>& session() const { return session_; }
    const std::optional<SelfieJob>& job() const { return job_; }
    const std::optional<SelfieJobStatus>& status() const { return status_; }
    const std::optional<QString>& galleryToken() const { return galleryToken_; }
    const std::optional<QString>& error() const { return error_; }
    bool busy() const { return busy_; }
    Ticker* statusTimer() const { return statusTimer_; }
    bool showCardFlow() const { return showCardFlow_; }
    void setShowCardFlow(bool show);

    bool hasSession() const { return session_.has_value(); }
    QString sessionId() const { return session_ ? session_->session : QString(); }
    bool hasJob() const { return job_.has_value(); }
    QString jobId() const { return job_ ? job_->job : QString(); }
    QString visitorToken() const { return job_ ? job_->visitorToken : QString(); }
    double captureAtSec() const { return job_ ? job_->captureAtSec : 0.0; }
    qint64 secondsLeft() const;
    QString secondsText() const;
    bool hasStatus() const { return status_.has_value(); }
    bool missed() const { return status_ && status_->state == SelfieJobStatus::State::missed; }
    QVariant photoIdVariant() const;
    bool cardReady() const { return status_ && status_->cardReady; }
    bool hasGalleryToken() const { return galleryToken_.has_value(); }
    QString galleryTokenText() const { return galleryToken_.value_or(QString()); }
    QUrl photoUrl() const;
    bool hasError() const { return error_.has_value(); }
    QString errorText() const { return error_.value_or(QString()); }
    QObject* statusTimerObject() const { return statusTimer_; }

    // "Selfie starten".
    Q_INVOKABLE void startSelfie();
    QCoro::Task<> startSelfieTask();
    // Started by the status timer once the countdown shows 0.
    Q_INVOKABLE void pollSelfieStatus();
    QCoro::Task<> pollSelfieStatusTask();
    Q_INVOKABLE void fetchSelfieGallery();
    QCoro::Task<> fetchSelfieGalleryTask();
    // "Nochmal von vorn" / "Nochmal versuchen".
    Q_INVOKABLE void resetSelfie();
    // "Zur aktuellen Galerie": the round's gallery becomes the visitor's
    // remembered gallery; the page then opens it.
    Q_INVOKABLE void rememberGalleryToken();

signals:
    void statusTimerChanged();
    void phaseChanged();
    void codeInputChanged();
    void canStartChanged();
    void sessionChanged();
    void jobChanged();
    void secondsLeftChanged();
    void statusChanged();
    void galleryTokenChanged();
    void photoUrlChanged();
    void errorChanged();
    void busyChanged();
    void showCardFlowChanged();

protected:
    // The status timer runs from here for the screen's whole life.
    void start() override;

private:
    void onStatusTick();
    void setPhase(Phase phase);
    void setSession(std::optional<SelfieSession> session);
    void setJob(std::optional<SelfieJob> job);
    void setStatus(std::optional<SelfieJobStatus> status);
    void setGalleryToken(std::optional<QString> token);
    void setError(std::optional<QString> error);
    void setBusy(bool busy);
    // Whether an answer for the job of this generation still belongs to what
    // the screen shows (a reset or a new start makes it stale).
    bool isCurrentJob(quint64 generation) const { return job_ && generation == jobGeneration_; }

    Phase phase_ = Phase::code;
    QString codeInput_;
    std::optional<SelfieSession> session_;
    std::optional<SelfieJob> job_;
    std::optional<SelfieJobStatus> status_;
    std::optional<QString> galleryToken_;
    std::optional<QString> error_;
    bool busy_ = false;
    bool showCardFlow_ = false;
    Ticker* statusTimer_ = nullptr;
    CaptureCountdown* countdown_ = nullptr;
    // Changes with every change of job_, so that late answers for an earlier
    // job (after a reset) are recognised even if the backend reuses job ids.
    quint64 jobGeneration_ = 0;
};

} // namespace glimmora
