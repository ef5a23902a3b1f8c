#include "GalleryView.h"

#include "ApiError.h"
#include "ClockSync.h"
#include "Endpoints.h"
#include "ScreenRequest.h"
#include "TimeSource.h"
#include "ZelvoClient.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTextBoundaryFinder>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>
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

GalleryView::GalleryView(const QString& token, QObject* parent) : ScreenModel(parent) { setToken(token); }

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
    photos_.setIds(status_->photoIds);
    // Every answer counts: the countdown from validUntilSec moves with the
    // server clock even when the answer itself is unchanged.
    emit statusChanged();
    emit countdownChanged();
    updateLayout();
}

void GalleryView::updateLayout()
{
    const Layout now = layout();
    if (now != layout_) {
        layout_ = now;
        emit layoutChanged();
    }
    // The question belongs to the expired view only.
    if (now != Layout::Expired)
        setConfirmingDelete(false);
}

void GalleryView::setNotFound(bool notFound)
{
    if (notFound == notFound_)
        return;
    notFound_ = notFound;
    updateLayout();
}

void GalleryView::setConfirmingDelete(bool on)
{
    if (on == confirmingDelete_)
        return;
    confirmingDelete_ = on;
    emit confirmingDeleteChanged();
}

QString GalleryView::deleteQuestion() const
{
    const std::optional<qint64> n = status_ ? status_->photoCount : std::nullopt;
    if (!n)
        return QStringLiteral("Alle Fotos dieser Runde löschen?");
    if (*n == 1)
        return QStringLiteral("Das Foto dieser Runde löschen?");
    return QStringLiteral("Alle %1 Fotos dieser Runde löschen?").arg(*n);
}

void GalleryView::setSaveFolder(const QString& folder)
{
    if (folder == saveFolder_)
        return;
    saveFolder_ = folder;
    emit saveFolderChanged();
}

QUrl GalleryView::fullPhotoUrl(qint64 photoId) const
{
    return hasContext() ? context().instance().photoUrl(photoId, token_) : QUrl();
}

void GalleryView::clearSaveMessage()
{
    if (saveMessage_.isEmpty())
        return;
    saveMessage_.clear();
    saveFailed_ = false;
    emit saveMessageChanged();
}

void GalleryView::savePhoto(qint64 photoId)
{
    if (saving_)
        return;
    savePhotoTask(photoId);
}

QCoro::Task<> GalleryView::savePhotoTask(qint64 photoId)
{
    saving_ = true;
    emit savingChanged();
    QString message;
    bool failed = true;
    try {
        auto bytes = co_await request(this, context().client().fetchPhoto(fullPhotoUrl(photoId)));
        if (!bytes)
            co_return;
        const QString folder = saveFolder_;
        const QString base = QStringLiteral("Glimmora-%1").arg(photoId);
        // The file is written off the main thread; a name already taken
        // (the same photo saved before, or someone else's file) gets a number.
        QFuture<QString> written = QtConcurrent::run([folder, base, data = std::move(*bytes)]() -> QString {
            if (!QDir().mkpath(folder))
                return {};
            for (int n = 1; n < 1000; ++n) {
                const QString name =
                    n == 1 ? base + QStringLiteral(".jpg") : QStringLiteral("%1-%2.jpg").arg(base).arg(n);
                QFile file(QDir(folder).filePath(name));
                if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                    continue;
                if (file.write(data) != data.size() || !file.flush()) {
                    file.remove();
                    return {};
                }
                return file.fileName();
            }
            return {};
        });
        auto path = co_await request(this, std::move(written));
        if (!path)
            co_return;
        if (path->isEmpty()) {
            message = QStringLiteral("Speichern fehlgeschlagen: Der Ordner %1 ist nicht beschreibbar.").arg(folder);
        } else {
            message = QStringLiteral("Gespeichert: ") + QDir::toNativeSeparators(*path);
            failed = false;
        }
    } catch (const RequestError& e) {
        message = QStringLiteral("Speichern fehlgeschlagen: ") + e.description();
    }
    saveMessage_ = message;
    saveFailed_ = failed;
    emit saveMessageChanged();
    saving_ = false;
    emit savingChanged();
}

void GalleryView::askDelete()
{
    if (layout() == Layout::Expired && !busy_)
        setConfirmingDelete(true);
}

void GalleryView::cancelDelete() { setConfirmingDelete(false); }

void GalleryView::setError(std::optional<QString> error)
{
    if (error == error_)
        return;
    error_ = std::move(error);
    emit errorChanged();
    updateLayout();
}

GalleryView::Layout GalleryView::layout() const
{
    if (notFound_)
        return Layout::NotFound;
    if (!status_)
        return error_ ? Layout::Failed : Layout::Loading;
    switch (status_->state) {
    case GalleryState::old:
    case GalleryState::expired:
        return Layout::Expired;
    case GalleryState::deleted:
        return Layout::Deleted;
    case GalleryState::current:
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
    const qint64 minutes = s / 60;
    return QStringLiteral("Token läuft noch %1:%2").arg(minutes).arg(s - 60 * minutes, 2, 10, QLatin1Char('0'));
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

QVariant GalleryView::errorValue() const { return error_ ? QVariant(*error_) : QVariant(); }

void GalleryView::start()
{
    if (poll_)
        return;
    if (saveFolder_.isEmpty())
        setSaveFolder(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
    photos_.setInstance(&context().instance());
    poll_ = context().time().createTicker(this);
    connect(poll_, &Ticker::timeout, this, &GalleryView::refresh);
    poll_->start(pollIntervalMs);
    refresh();
}

void GalleryView::refresh() { refreshTask(); }

void GalleryView::submitUnlock() { submitUnlockTask(); }

void GalleryView::deleteGallery() { deleteGalleryTask(); }

QCoro::Task<> GalleryView::refreshTask()
{
    const QueryFields fields{{QStringLiteral("token"), token_}};
    try {
        auto answer =
            co_await request(this, context().client().get(QString::fromLatin1(Endpoints::galleryStatus), fields));
        if (!answer)
            co_return;
        notFound_ = false;
        setStatus(GalleryStatus::read(*answer));
        setError(std::nullopt);
    } catch (const ApiError& e) {
        // The server knows every gallery it ever had (a closed one answers
        // "old" or "expired"): a 404 is a code that was never right, and an
        // extension form or a deletion would only fail on it.
        if (e.status == 404)
            setNotFound(true);
        else
            setError(e.description());
    } catch (const RequestError& e) {
        setError(e.description());
    }
}

QCoro::Task<> GalleryView::submitUnlockTask()
{
    setBusy(true);
    // Sent exactly as typed.
    const QueryFields fields{
        {QStringLiteral("token"), token_},
        {QStringLiteral("name"), name_},
        {QStringLiteral("contact"), contact_},
        {QStringLiteral("message"), message_},
    };
    try {
        auto answer =
            co_await request(this, context().client().get(QString::fromLatin1(Endpoints::submitUnlock), fields));
        if (!answer)
            co_return;
        setRequested();
        setError(std::nullopt);
    } catch (const RequestError& e) {
        setError(e.description());
    }
    setBusy(false);
}

QCoro::Task<> GalleryView::deleteGalleryTask()
{
    setConfirmingDelete(false);
    setBusy(true);
    const QueryFields fields{{QStringLiteral("token"), token_}};
    try {
        auto answer =
            co_await request(this, context().client().get(QString::fromLatin1(Endpoints::deleteGallery), fields));
        if (!answer)
            co_return;
        setStatus(statusOfState("deleted"));
    } catch (const RequestError& e) {
        setError(e.description());
    }
    setBusy(false);
}

} // namespace glimmora
