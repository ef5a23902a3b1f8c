/*
 * Keeps a visitor's gallery screen up to date and carries out its two actions, asking for an
 * unlock and deleting the gallery. start() sets a ticker going and refreshes at once; each refresh
 * fetches the status, and setStatus and setError turn the outcome into signals. Layout and
 * countdown are worked out from the stored status and error, so those two setters are where a
 * change of layout is announced. The unlock and the deletion mark the screen busy while they wait,
 * which also blocks canSubmitUnlock. The context must be set before start() is called.
 */
#include "GalleryView.h"

#include "ApiError.h"
#include "ClockSync.h"
#include "Endpoints.h"
#include "ScreenRequest.h"
#include "TimeSource.h"
#include "ZelvoClient.h"

#include <QJsonObject>
#include <QTextBoundaryFinder>
#include <QVariantList>
#include <QVariantMap>

#include <cmath>

namespace glimmora {

namespace {

// Characters as the visitor sees them: "é" typed as e + accent is one.
qsizetype visibleLength(const QString& text)
{
    // The finder starts at position 0 and returns -1 past the end, so each successful step is one
    // visible character. Empty text gives -1 at the first call and counts 0.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype n = 0;
    while (finder.toNextBoundary() != -1)
        ++n;
    return n;
}

// Goes through the same reader as a server answer, with the state as its sole field, so a status
// made here takes the normal path through setStatus.
GalleryStatus statusOfState(const char* word)
{
    return GalleryStatus::read(QJsonObject{{QStringLiteral("state"), QLatin1String(word)}});
}

} // namespace

GalleryView::GalleryView(QObject* parent) : ScreenModel(parent) {}

// Uses up the one token assignment, so a later setToken call on this object has no effect.
GalleryView::GalleryView(const QString& token, QObject* parent) : ScreenModel(parent)
{
    setToken(token);
}

GalleryView::~GalleryView() = default;

void GalleryView::setToken(const QString& token)
{
    // The token belongs to the screen for its whole life.
    if (tokenSet_)
        return;
    // A flag rather than a comparison with the old token, so even an empty first token counts as
    // set.
    tokenSet_ = true;
    token_ = token;
    photos_.setToken(token);
    emit tokenChanged();
}

void GalleryView::setName(const QString& name)
{
    if (name == name_)
        return;
    // Has to be read before the name changes. With the contact "abc", going from "A" to "An" turns
    // the answer from false to true and is announced; going on to "Ann" is not.
    const bool could = canSubmitUnlock();
    name_ = name;
    emit nameChanged();
    if (could != canSubmitUnlock())
        emit canSubmitUnlockChanged();
}

void GalleryView::setContact(const QString& contact)
{
    if (contact == contact_)
        return;
    const bool could = canSubmitUnlock();
    contact_ = contact;
    emit contactChanged();
    if (could != canSubmitUnlock())
        emit canSubmitUnlockChanged();
}

// The message plays no part in canSubmitUnlock, so nothing beyond its own signal is needed.
void GalleryView::setMessage(const QString& message)
{
    if (message == message_)
        return;
    message_ = message;
    emit messageChanged();
}

void GalleryView::setBusy(bool busy)
{
    if (busy == busy_)
        return;
    const bool could = canSubmitUnlock();
    busy_ = busy;
    emit busyChanged();
    if (could != canSubmitUnlock())
        emit canSubmitUnlockChanged();
}

// Goes one way: once an unlock has been requested, nothing here takes it back.
void GalleryView::setRequested()
{
    if (requested_)
        return;
    requested_ = true;
    emit requestedChanged();
}

void GalleryView::setStatus(GalleryStatus status)
{
    status_ = std::move(status);
    // The photo list is updated before the signals go out, so a listener that reacts to the new
    // status finds the matching ids.
    photos_.setIds(status_->photoIds);
    // Every answer counts: the countdown from validUntilSec moves with the
    // server clock even when the answer itself is unchanged.
    emit statusChanged();
    emit countdownChanged();
    // layout_ holds the layout last announced. Comparing with it keeps repeated answers with the
    // same state from signalling a layout change at each poll.
    const Layout now = layout();
    if (now != layout_) {
        layout_ = now;
        emit layoutChanged();
    }
}

void GalleryView::setError(std::optional<QString> error)
{
    if (error == error_)
        return;
    error_ = std::move(error);
    emit errorChanged();
    // An error changes the layout just while no status is held, turning Loading into Failed. Once
    // a gallery has been shown, a failed refresh leaves its layout alone.
    const Layout now = layout();
    if (now != layout_) {
        layout_ = now;
        emit layoutChanged();
    }
}

GalleryView::Layout GalleryView::layout() const
{
    if (!status_)
        return error_ ? Layout::Failed : Layout::Loading;
    switch (status_->state) {
    case GalleryState::old:
    case GalleryState::expired:
        return Layout::Expired;
    case GalleryState::deleted:
        return Layout::Deleted;
    case GalleryState::current:
    // An unknown state is shown like a current gallery, not as one that has expired.
    case GalleryState::unknown:
        break;
    }
    return Layout::Current;
}

std::optional<qint64> GalleryView::effectiveSecondsLeft() const
{
    if (!status_)
        return std::nullopt;
    // Tests whether the value is present, not whether it is above zero: 0 seconds is an answer and
    // must not fall through to the grace time.
    if (status_->secondsLeft)
        return status_->secondsLeft;
    if (status_->graceSecondsLeft)
        return status_->graceSecondsLeft;
    if (status_->validUntilSec) {
        // The server clock is in milliseconds. Valid until 1000 s with the server at 940500 ms
        // leaves 59.5, cut to 59. At 1005200 ms it is -5.2, cut to -5 and returned as 0.
        const double left = std::trunc(*status_->validUntilSec - context().clock().serverNowMs() / 1000.0);
        // Beyond what a 64-bit count of seconds holds (or not a number at
        // all) there is nothing sensible to count down: no line.
        if (!std::isfinite(left) || left >= 9.2e18 || left <= -9.2e18)
            return std::nullopt;
        return left < 0 ? 0 : qint64(left);
    }
    return std::nullopt;
}

QString GalleryView::countdownLine(qint64 seconds)
{
    // A link's remaining time never goes below zero on screen.
    const qint64 s = std::max<qint64>(seconds, 0);
    // Minutes are not split into hours: 125 s reads 2:05 and 3725 s reads 62:05. The padding to
    // two digits keeps 5 seconds from showing as 2:5.
    const qint64 minutes = s / 60;
    return QStringLiteral("Token läuft noch %1:%2")
        .arg(minutes)
        .arg(s - 60 * minutes, 2, 10, QLatin1Char('0'));
}

QString GalleryView::countdownText() const
{
    const auto s = effectiveSecondsLeft();
    return s ? countdownLine(*s) : QString();
}

bool GalleryView::countdownUrgent() const
{
    const auto s = effectiveSecondsLeft();
    return s && *s <= urgentSeconds;
}

// The limits apply to visible characters, so a name typed as "e" plus an accent counts as 1 and is
// too short, although the string holds two code units.
bool GalleryView::canSubmitUnlock() const
{
    return !busy_ && visibleLength(name_) >= 2 && visibleLength(contact_) >= 3;
}

QVariant GalleryView::statusValue() const
{
    if (!status_)
        return {};
    // An absent number becomes an invalid QVariant, which QML sees as undefined, so it cannot be
    // mistaken for 0 seconds left.
    const auto orUndefined = [](const auto& v) { return v ? QVariant::fromValue(*v) : QVariant(); };
    QVariantList ids;
    ids.reserve(status_->photoIds.size());
    for (qint64 id : status_->photoIds)
        ids.append(id);
    return QVariantMap{
        {QStringLiteral("state"), wordOf(status_->state)},
        {QStringLiteral("validUntilSec"), orUndefined(status_->validUntilSec)},
        {QStringLiteral("secondsLeft"), orUndefined(status_->secondsLeft)},
        {QStringLiteral("graceSecondsLeft"), orUndefined(status_->graceSecondsLeft)},
        {QStringLiteral("photoIds"), ids},
    };
}

QVariant GalleryView::errorValue() const
{
    return error_ ? QVariant(*error_) : QVariant();
}

void GalleryView::start()
{
    // The ticker doubles as the mark that the screen has started; a second call would otherwise
    // add a second round of polling.
    if (poll_)
        return;
    photos_.setInstance(&context().instance());
    poll_ = context().time().createTicker(this);
    connect(poll_, &Ticker::timeout, this, &GalleryView::refresh);
    poll_->start(pollIntervalMs);
    // The ticker first fires after a full interval, so without this call the screen would stay on
    // Loading until then.
    refresh();
}

void GalleryView::refresh()
{
    // A QCoro task runs at once up to its first wait and carries on after its Task object is
    // dropped, so this returns without the answer.
    refreshTask();
}

void GalleryView::submitUnlock()
{
    submitUnlockTask();
}

void GalleryView::deleteGallery()
{
    deleteGalleryTask();
}

QCoro::Task<> GalleryView::refreshTask()
{
    const QueryFields fields{{QStringLiteral("token"), token_}};
    try {
        auto answer = co_await request(this, context().client().get(QString::fromLatin1(Endpoints::galleryStatus), fields));
        // An empty result ends the task before it touches any member.
        if (!answer)
            co_return;
        // Status first, then the error: after a failed start the layout goes straight from Failed
        // to the gallery. The other way round it would pass through Loading and signal twice.
        setStatus(GalleryStatus::read(*answer));
        setError(std::nullopt);
    } catch (const ApiError& e) {
        // An unknown or vanished gallery is one whose link has run out.
        if (e.status == 404)
            setStatus(statusOfState("expired"));
        else
            setError(e.description());
    } catch (const RequestError& e) {
        // The last status is kept, so a gallery already on screen stays there with its countdown
        // while the error is reported.
        setError(e.description());
    }
}

QCoro::Task<> GalleryView::submitUnlockTask()
{
    // Runs before the first wait, so canSubmitUnlock is already false when submitUnlock returns to
    // its caller.
    setBusy(true);
    // Sent exactly as typed.
    const QueryFields fields{
        {QStringLiteral("token"), token_},
        {QStringLiteral("name"), name_},
        {QStringLiteral("contact"), contact_},
        {QStringLiteral("message"), message_},
    };
    try {
        auto answer = co_await request(this, context().client().get(QString::fromLatin1(Endpoints::submitUnlock), fields));
        if (!answer)
            co_return;
        setRequested();
        setError(std::nullopt);
    } catch (const RequestError& e) {
        // The typed fields and requested_ are left as they were, so the visitor can send the same
        // form again.
        setError(e.description());
    }
    // Reached after success and after a failure alike. An empty answer has left the task earlier,
    // with no member touched.
    setBusy(false);
}

QCoro::Task<> GalleryView::deleteGalleryTask()
{
    setBusy(true);
    const QueryFields fields{{QStringLiteral("token"), token_}};
    try {
        auto answer = co_await request(this, context().client().get(QString::fromLatin1(Endpoints::deleteGallery), fields));
        if (!answer)
            co_return;
        // The deleted state is set here from the server's acceptance, without waiting for the next
        // poll. If the request fails, the old status stays and the error is set.
        setStatus(statusOfState("deleted"));
    } catch (const RequestError& e) {
        setError(e.description());
    }
    setBusy(false);
}

} // namespace glimmora
