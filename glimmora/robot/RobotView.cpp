#include "RobotView.h"

#include "ApiError.h"
#include "Endpoints.h"
#include "InstanceConfig.h"
#include "PhotoProcessing.h"
#include "Records.h"
#include "RobotCamera.h"
#include "ScreenRequest.h"
#include "TimeSource.h"
#include "TokenStore.h"
#include "UploadOutbox.h"
#include "UserTexts.h"
#include "WebLinks.h"
#include "ZelvoClient.h"

#include <QJsonObject>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

namespace glimmora {

RobotView::RobotView(QObject* parent) : ScreenModel(parent), countdown_(new CaptureCountdown(this))
{
    connect(countdown_, &CaptureCountdown::secondsLeftChanged, this, &RobotView::shootIfDue);
    connect(countdown_, &CaptureCountdown::activeChanged, this, &RobotView::shootIfDue);
    connect(this, &RobotView::busyChanged, this, &RobotView::shootIfDue);
    // The stored robot token is the screen's own unless the page brings one.
    connect(this, &ScreenModel::contextChanged, this, [this] {
        if (started_ || !token_.isEmpty())
            return;
        token_ = context().tokens().load(TokenKind::robot).value_or(QString());
        if (!token_.isEmpty())
            emit tokenChanged();
    });
}

RobotView::~RobotView() = default;

void RobotView::setToken(const QString& token)
{
    // The page hands its token over as it builds the screen; from the first
    // poll on it stays.
    if (started_ || token == token_)
        return;
    token_ = token;
    emit tokenChanged();
}

void RobotView::setShowCropEditor(bool show)
{
    if (show == showCropEditor_)
        return;
    showCropEditor_ = show;
    emit showCropEditorChanged();
}

void RobotView::setBusy(bool busy)
{
    if (busy == busy_)
        return;
    busy_ = busy;
    emit busyChanged();
}

void RobotView::start()
{
    if (started_)
        return;
    started_ = true;
    localAutoShutter_ =
        context().instance().settings().value(QLatin1String(shutterSettingKey)).toString() == QStringLiteral("auto");
    // Made now, if not before: photos left from an earlier run go up again
    // as soon as the kiosk is back.
    UploadOutbox& outbox = context().outbox();
    connect(&outbox, &UploadOutbox::waitingCountChanged, this, &RobotView::waitingChanged);
    emit waitingChanged();
    pollTimer_ = context().time().createTicker(this);
    connect(pollTimer_, &Ticker::timeout, this, &RobotView::pollRobot);
    pollRobot();
    pollTimer_->start(pollPeriodMs);
}

void RobotView::pollRobot() { pollRobotTask(); }

QCoro::Task<> RobotView::pollRobotTask()
{
    QJsonObject answer;
    try {
        auto reply =
            co_await request(this, context().client().get(QString::fromLatin1(Endpoints::robotPoll), {}, token_));
        if (!reply)
            co_return;
        answer = std::move(*reply);
    } catch (const ApiError& e) {
        // A token the server refuses (a revoked or mistyped robot) will not
        // get better by asking every second: the setup takes over.
        if (e.status == 403)
            emit tokenRefused();
        co_return;
    } catch (const RequestError&) {
        // The last good answer stays; the next tick tries again.
        co_return;
    }
    poll_ = RobotPollResult::read(answer);
    // The answer fed the clock estimate: the countdown re-reads it too.
    countdown_->attach(context().clock(), context().time());
    countdown_->setJob(poll_.job);
    emit pollChanged();
    shootIfDue();
}

bool RobotView::autoShutter() const { return poll_.autoShutter.value_or(localAutoShutter_); }

void RobotView::shootIfDue()
{
    // A photo at 0 for each job, through the shutter's own run: the same
    // crop, outbox and toast as a press. A run still going (a press just
    // before 0) is waited for; a press afterwards adds a photo as before.
    if (!started_ || !autoShutter() || !poll_.job || !countdown_->due() || busy_)
        return;
    if (poll_.job->job == autoShotJob_)
        return;
    autoShotJob_ = poll_.job->job;
    captureAndUpload();
}

int RobotView::waitingCount() const { return started_ ? context().outbox().waitingCount(TokenKind::robot) : 0; }

QString RobotView::waitingText() const
{
    const int n = waitingCount();
    return n > 0 ? QStringLiteral("Fotos warten auf Upload: %1").arg(n) : QString();
}

QString RobotView::failureToast(const UserError& error)
{
    if (auto* api = dynamic_cast<const ApiError*>(&error); api && api->status == 429)
        return QString::fromUtf8(UserTexts::robotRateLimited);
    return QString::fromUtf8(UserTexts::errorPrefix) + error.description();
}

void RobotView::finishRun(const QString& toast)
{
    toast_ = toast;
    emit toastChanged();
    setBusy(false);
}

void RobotView::captureAndUpload()
{
    // The disabled shutter is the guard; a call from elsewhere obeys it too.
    if (busy_)
        return;
    captureAndUploadTask();
}

QCoro::Task<> RobotView::captureAndUploadTask()
{
    setBusy(true);

    std::optional<CameraPhoto> photo;
    std::optional<QString> failure;
    try {
        auto taken = co_await request(this, context().camera().capturePhoto());
        if (!taken)
            co_return;
        photo = std::move(*taken);
    } catch (const UserError& e) {
        failure = failureToast(e);
    }
    if (failure) {
        finishRun(*failure);
        co_return;
    }

    // The poll as it is now that the photo is here: its job, crop and zoom.
    const RobotPollResult poll = poll_;
    // Cut, encode and strip off the main thread; the worker shares the
    // pixels. The future is made in a statement of its own: GCC 12 destroys
    // a lambda temporary inside a co_await expression twice.
    QFuture<std::optional<QByteArray>> work =
        QtConcurrent::run([taken = *photo, crop = poll.crop, zoom = poll.zoom, strip = context().photoStripper()] {
            return preparePhotoForUpload(taken, crop, zoom, strip);
        });
    auto prepared = co_await request(this, std::move(work));
    if (!prepared)
        co_return;
    std::optional<QByteArray> jpeg = std::move(*prepared);
    if (!jpeg) {
        finishRun(QString::fromUtf8(UserTexts::photoNotProcessed));
        co_return;
    }

    QueryFields fields;
    QString action = QString::fromLatin1(Endpoints::robotManual);
    if (poll.job) {
        action = QString::fromLatin1(Endpoints::robotUpload);
        fields = {{QStringLiteral("job"), poll.job->job}, {QStringLiteral("visitor_token"), poll.job->visitorToken}};
    }
    // Kept on disk before the first attempt; upload_id makes a repeat of a
    // photo the server already filed count once.
    auto sent = co_await request(
        this, context().outbox().enqueue(TokenKind::robot, action, std::move(fields), std::move(*jpeg)));
    if (!sent)
        co_return;
    const OutboxResult& result = *sent;
    QString toast;
    switch (result.state) {
    case OutboxResult::State::uploaded:
        if (poll.job) {
            const qint64 photoId = RobotUploadResult::read(result.answer).photoId;
            toast = QStringLiteral("Foto übermittelt (ID ") + QString::number(photoId) + QStringLiteral(").");
        } else {
            toast = QStringLiteral("Foto gespeichert.");
        }
        break;
    case OutboxResult::State::waiting:
    case OutboxResult::State::refused:
        // Waiting photos show in the count as well; the toast says why
        // this attempt failed.
        toast = result.status == 429 ? QString::fromUtf8(UserTexts::robotRateLimited)
                                     : QString::fromUtf8(UserTexts::errorPrefix) + result.error;
        break;
    case OutboxResult::State::duplicate:
        toast = QStringLiteral("Foto wartet bereits auf Upload.");
        break;
    case OutboxResult::State::notStored:
        toast = QString::fromUtf8(UserTexts::errorPrefix) + result.error;
        break;
    }
    finishRun(toast);
}

QString RobotView::selfieLink() const
{
    if (!hasSelfieCode() || !hasContext())
        return {};
    return selfieWebLink(context().instance(), *poll_.selfieCode);
}

} // namespace glimmora
