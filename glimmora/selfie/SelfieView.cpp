#include "SelfieView.h"

#include "ApiError.h"
#include "CaptureCountdown.h"
#include "Endpoints.h"
#include "InstanceConfig.h"
#include "ScreenRequest.h"
#include "TokenStore.h"
#include "UserTexts.h"
#include "ZelvoClient.h"

#include <QTextBoundaryFinder>
#include <QVariant>

namespace glimmora {

namespace {

constexpr int codeLength = 6;

// Kept out of the coroutines, where GCC 12 trips over some literals.
const QString tooManyAttempts = QString::fromUtf8(UserTexts::selfieRateLimited);
const QString codeNotAccepted =
    QStringLiteral("Code nicht gültig – bitte den Code am Stand prüfen und erneut versuchen.");
const QString codeField = QStringLiteral("code");
const QString sessionField = QStringLiteral("session");
const QString jobField = QStringLiteral("job");
const QString visitorTokenField = QStringLiteral("visitor_token");
const QString galleryField = QStringLiteral("gallery");
// The gallery field holds the gallery's path; without it, the token remains.
const QString galleryPath = QStringLiteral("#/g/");

// What the visitor sees as characters: a letter with a combining accent or an
// emoji counts once, as on the phone's keyboard.
int visibleCharacters(const QString& text)
{
    // toNextBoundary returns the position it reached, or -1 past the end, so the count rises once
    // per grapheme. An "e" with a combining accent is two QChars but has one boundary, at 2, and
    // counts 1; empty text counts 0.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

QString describe(const RequestError& e)
{
    // The cast gives null for an error that is no ApiError, and the status is then not looked at.
    // HTTP 429 gets the fixed text, other failures their own description.
    if (const auto* api = dynamic_cast<const ApiError*>(&e); api && api->status == 429)
        return tooManyAttempts;
    return e.description();
}

} // namespace

SelfieView::SelfieView(QObject* parent) : ScreenModel(parent), countdown_(new CaptureCountdown(this))
{
    connect(countdown_, &CaptureCountdown::secondsLeftChanged, this, &SelfieView::secondsLeftChanged);
    connect(this, &SelfieView::busyChanged, this, &SelfieView::canStartChanged);
    connect(this, &SelfieView::codeInputChanged, this, &SelfieView::canStartChanged);
    connect(this, &SelfieView::statusChanged, this, &SelfieView::photoUrlChanged);
    connect(this, &SelfieView::galleryTokenChanged, this, &SelfieView::photoUrlChanged);
}

void SelfieView::start()
{
    // Each tick decides whether there is anything to ask.
    statusTimer_ = context().time().createTicker(this);
    connect(statusTimer_, &Ticker::timeout, this, &SelfieView::onStatusTick);
    statusTimer_->start(statusPeriodMs);
    emit statusTimerChanged();
}

SelfieView::~SelfieView() = default;

void SelfieView::setCodeInput(const QString& text)
{
    if (text == codeInput_)
        return;
    codeInput_ = text;
    emit codeInputChanged();
}

bool SelfieView::canStart() const { return !busy_ && visibleCharacters(codeInput_) >= codeLength; }

void SelfieView::setShowCardFlow(bool show)
{
    if (show == showCardFlow_)
        return;
    showCardFlow_ = show;
    emit showCardFlowChanged();
}

qint64 SelfieView::secondsLeft() const { return job_ ? countdown_->secondsLeft() : 0; }

QString SelfieView::secondsText() const { return QString::number(secondsLeft()); }

QUrl SelfieView::photoUrl() const
{
    if (!hasContext() || !galleryToken_ || !status_ || !status_->photoId)
        return {};
    return context().instance().photoUrl(*status_->photoId, *galleryToken_);
}

QVariant SelfieView::photoIdVariant() const
{
    // Without a photo id the QVariant stays invalid, which QML sees as undefined.
    if (status_ && status_->photoId)
        return QVariant::fromValue(*status_->photoId);
    return {};
}

void SelfieView::startSelfie() { startSelfieTask(); }

QCoro::Task<> SelfieView::startSelfieTask()
{
    setBusy(true);
    try {
        QueryFields beginFields;
        beginFields[codeField] = codeInput_;
        auto begun = co_await request(
            this, context().client().get(QString::fromLatin1(Endpoints::selfieBegin), std::move(beginFields)));
        if (!begun)
            co_return;
        const SelfieSession session = SelfieSession::read(*begun);
        setSession(session);
        if (!session.gate) {
            // Nothing will happen on this session: no "Bereit!", the error
            // in the code view with the code there to correct.
            setError(codeNotAccepted);
            setBusy(false);
            co_return;
        }
        QueryFields startFields;
        startFields[sessionField] = session.session;
        auto started = co_await request(
            this, context().client().get(QString::fromLatin1(Endpoints::selfieStart), std::move(startFields)));
        if (!started)
            co_return;
        setJob(SelfieJob::read(*started));
        setPhase(Phase::countdown);
        setError(std::nullopt);
        setBusy(false);
    } catch (const RequestError& e) {
        setError(describe(e));
        setBusy(false);
    }
}

void SelfieView::onStatusTick()
{
    if (phase_ != Phase::countdown || !job_)
        return;
    // Read the clock afresh rather than the shown number, which flips on its
    // own ticker: both agree on the whole second, and this tick must not
    // depend on which of the two timers fired first.
    if (CaptureCountdown::wholeSeconds(secondsToCapture(context().clock(), *job_)) > 0)
        return;
    // A pending answer leaves the phase at countdown, so the next tick, statusPeriodMs later, asks
    // again.
    pollSelfieStatus();
}

void SelfieView::pollSelfieStatus() { pollSelfieStatusTask(); }

QCoro::Task<> SelfieView::pollSelfieStatusTask()
{
    if (!job_)
        co_return;
    const quint64 generation = jobGeneration_;
    const SelfieJob job = *job_;
    QJsonObject answer;
    try {
        QueryFields fields;
        fields[jobField] = job.job;
        fields[visitorTokenField] = job.visitorToken;
        auto reply = co_await request(
            this, context().client().get(QString::fromLatin1(Endpoints::selfieStatus), std::move(fields)));
        if (!reply)
            co_return;
        answer = std::move(*reply);
    } catch (const RequestError&) {
        // The next tick asks again.
        co_return;
    }
    // The answer fed the clock estimate; the number follows it at once.
    countdown_->refresh();
    if (!isCurrentJob(generation))
        co_return;
    const SelfieJobStatus status = SelfieJobStatus::read(answer);
    setStatus(status);
    switch (status.state) {
    case SelfieJobStatus::State::done:
        if (!galleryToken_) {
            auto fetched = co_await request(this, fetchSelfieGalleryTask());
            if (!fetched || !isCurrentJob(generation))
                co_return;
        }
        setPhase(Phase::done);
        break;
    case SelfieJobStatus::State::missed:
        setPhase(Phase::done);
        break;
    case SelfieJobStatus::State::pending:
    case SelfieJobStatus::State::unknown:
        break;
    }
}

void SelfieView::fetchSelfieGallery() { fetchSelfieGalleryTask(); }

QCoro::Task<> SelfieView::fetchSelfieGalleryTask()
{
    if (!job_)
        co_return;
    const quint64 generation = jobGeneration_;
    QJsonObject answer;
    try {
        // The token opens the whole round: the backend gives it only to the
        // visitor of a finished selfie.
        QueryFields fields;
        fields[jobField] = job_->job;
        fields[visitorTokenField] = job_->visitorToken;
        auto reply = co_await request(
            this, context().client().get(QString::fromLatin1(Endpoints::selfieGallery), std::move(fields)));
        if (!reply)
            co_return;
        answer = std::move(*reply);
    } catch (const RequestError&) {
        // The success view then goes without the gallery link.
        co_return;
    }
    if (generation != jobGeneration_)
        co_return;
    const QJsonValue gallery = answer.value(galleryField);
    if (!gallery.isString())
        co_return;
    setGalleryToken(gallery.toString().remove(galleryPath));
}

void SelfieView::resetSelfie()
{
    setPhase(Phase::code);
    setCodeInput(QString());
    setSession(std::nullopt);
    // Besides clearing the job, this moves the generation on, which makes polls and gallery
    // fetches still under way stale.
    setJob(std::nullopt);
    setStatus(std::nullopt);
    setGalleryToken(std::nullopt);
    setError(std::nullopt);
}

void SelfieView::rememberGalleryToken()
{
    if (galleryToken_)
        context().tokens().save(TokenKind::gallery, *galleryToken_);
}

void SelfieView::setPhase(Phase phase)
{
    // Like the other setters with this test, it stays silent when nothing changes and stores
    // before it emits, so handlers read the new value.
    if (phase == phase_)
        return;
    phase_ = phase;
    emit phaseChanged();
}

void SelfieView::setSession(std::optional<SelfieSession> session)
{
    if (session == session_)
        return;
    session_ = std::move(session);
    emit sessionChanged();
}

void SelfieView::setJob(std::optional<SelfieJob> job)
{
    // Counted even when the new job equals the old one, because an answer to the earlier request
    // must not pass for the new one.
    ++jobGeneration_;
    const bool changed = job != job_;
    job_ = std::move(job);
    // The constructor cannot do this, as the clocks come from the context; without one, the job is
    // still stored.
    if (hasContext())
        countdown_->attach(context().clock(), context().time());
    countdown_->setJob(job_);
    if (changed) {
        emit jobChanged();
        // secondsLeft depends on job_ as well as on the countdown, so a change of job must
        // announce it too.
        emit secondsLeftChanged();
    }
}

void SelfieView::setStatus(std::optional<SelfieJobStatus> status)
{
    if (status == status_)
        return;
    status_ = std::move(status);
    emit statusChanged();
}

void SelfieView::setGalleryToken(std::optional<QString> token)
{
    if (token == galleryToken_)
        return;
    galleryToken_ = std::move(token);
    emit galleryTokenChanged();
}

void SelfieView::setError(std::optional<QString> error)
{
    if (error == error_)
        return;
    error_ = std::move(error);
    emit errorChanged();
}

void SelfieView::setBusy(bool busy)
{
    if (busy == busy_)
        return;
    busy_ = busy;
    emit busyChanged();
}

} // namespace glimmora
