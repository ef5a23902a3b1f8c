#include "DisplayView.h"

#include "PhotoWidthUrl.h"

#include "ApiError.h"
#include "DisplayText.h"
#include "Endpoints.h"
#include "InstanceConfig.h"
#include "TimeSource.h"
#include "WebLinks.h"
#include "ZelvoClient.h"

#include <QPointer>

namespace glimmora {

DisplayView::DisplayView(QObject* parent) : ScreenModel(parent) {}

DisplayView::~DisplayView() = default;

void DisplayView::setToken(const QString& token)
{
    if (token == token_)
        return;
    token_ = token;
    emit tokenChanged();
    emit currentChanged();
}

void DisplayView::setPhotoWidthPx(int px)
{
    if (px == photoWidthPx_)
        return;
    photoWidthPx_ = px;
    emit photoWidthPxChanged();
    emit currentChanged();
}

void DisplayView::start()
{
    pollTimer_ = context().time().createTicker(this);
    slideshow_ = context().time().createTicker(this);
    connect(pollTimer_, &Ticker::timeout, this, [this] { pollDisplay(); });
    connect(slideshow_, &Ticker::timeout, this, &DisplayView::advanceSlideshow);
    pollTimer_->start(pollPeriodMs);
    slideshow_->start(slideshowPeriodMs);
    pollDisplay();
}

QCoro::Task<> DisplayView::pollDisplay()
{
    if (!hasContext())
        co_return;
    QPointer self(this);
    QJsonObject answer;
    QueryFields fields;
    fields.emplace(QString::fromLatin1("token"), token_);
    bool failed = true;
    bool unreachable = false;
    bool refused = false;
    try {
        answer = co_await context().client().get(QString::fromLatin1(Endpoints::displayStatus), std::move(fields));
        failed = false;
    } catch (const TransportError&) {
        unreachable = true;
    } catch (const ApiError& e) {
        unreachable = e.status >= 500;
        refused = e.status == 403;
    } catch (...) {
    }
    if (!self)
        co_return;
    // A token the server does not know (a typo, a revoked display) would
    // leave the kiosk waiting for photos for ever: the setup takes over.
    if (refused) {
        emit tokenRefused();
        co_return;
    }
    // A server that is down or restarting is asked every second until it
    // answers, then every four seconds again; a refusal does not hurry the
    // polls.
    if (unreachable != retrying_ && pollTimer_) {
        retrying_ = unreachable;
        pollTimer_->start(retrying_ ? retryPeriodMs : pollPeriodMs);
    }
    // A background poll: when it fails the kiosk keeps what it shows.
    if (failed)
        co_return;
    DisplayPoll next = DisplayPoll::read(answer);
    const bool changed = !(next == poll_);
    poll_ = std::move(next);
    if (changed)
        emit pollChanged();
    if (poll_.latestId && (!lastKnown_ || *lastKnown_ != *poll_.latestId)) {
        lastKnown_ = poll_.latestId;
        takeoverUntilMs_ = context().time().uptimeMs() + takeoverMs;
        setCurrent(poll_.latestId);
    } else if (current_ && !poll_.photoIds.contains(*current_)) {
        // The photo shown was deleted, or its round ended: it goes with
        // this answer, not at the next step, and a takeover of it ends.
        takeoverUntilMs_ = 0;
        setCurrent(poll_.photoIds.isEmpty() ? std::nullopt : std::optional(poll_.photoIds.last()));
    } else if (changed) {
        // The list changed under the same photo: what comes next may differ.
        emit currentChanged();
    }
}

std::optional<qint64> DisplayView::nextId() const
{
    const QList<qint64>& ids = poll_.photoIds;
    if (ids.isEmpty())
        return current_;
    const qsizetype i = current_ ? ids.indexOf(*current_) : -1;
    if (i < 0)
        return ids.last();
    const qsizetype n = ids.size();
    return ids.at((i - 1 + n) % n);
}

void DisplayView::advanceSlideshow()
{
    if (!hasContext() || poll_.photoIds.isEmpty())
        return;
    if (!(context().time().uptimeMs() > takeoverUntilMs_))
        return;
    setCurrent(nextId());
}

void DisplayView::setCurrent(std::optional<qint64> id)
{
    // Re-announced for the same id too: nextUrl may have changed with the list.
    current_ = id;
    emit currentChanged();
}

QUrl DisplayView::urlFor(std::optional<qint64> id) const
{
    if (!id || !hasContext())
        return {};
    return photoUrlForWidth(context().instance().photoUrl(*id, token_), photoWidthPx_, 1.0);
}

QUrl DisplayView::currentUrl() const { return urlFor(current_); }

QUrl DisplayView::nextUrl() const { return current_ ? urlFor(nextId()) : QUrl(); }

QString DisplayView::galleryLink() const
{
    if (!poll_.galleryToken || !hasContext())
        return {};
    return displayGalleryLink(context().instance().baseUrl(), *poll_.galleryToken);
}

QString DisplayView::selfieLink() const
{
    const QString code = selfieCode();
    if (code.isEmpty() || !hasContext())
        return {};
    return selfieWebLink(context().instance(), code);
}

QString DisplayView::wifiPayload() const
{
    return displayWifiPayload(poll_.wifiSsid, poll_.wifiPassword).value_or(QString());
}

} // namespace glimmora
