#include "AdminPanelView.h"

#include "ApiError.h"
#include "Endpoints.h"
#include "ZelvoClient.h"

#include <QDateTime>
#include <QPointer>
#include <QVariantMap>

namespace glimmora {

AdminPanelView::AdminPanelView(QObject* parent) : ScreenModel(parent) {}

AdminPanelView::~AdminPanelView() = default;

void AdminPanelView::start() { loadArchive(); }

void AdminPanelView::setAdminToken(const QString& token)
{
    if (token == adminToken_)
        return;
    adminToken_ = token;
    emit adminTokenChanged();
}

std::optional<QString> AdminPanelView::timeLine(qint64 secondsLeft)
{
    if (secondsLeft < 1)
        return std::nullopt;
    return QStringLiteral("Token noch %1:%2 frei").arg(secondsLeft / 60).arg(secondsLeft % 60, 2, 10, QLatin1Char('0'));
}

QString AdminPanelView::extendNotice(qint64 id, std::optional<qint64> secondsLeft)
{
    const QString round = QStringLiteral("Runde ") + QString::number(id) + QStringLiteral(" freigeschaltet");
    if (const auto line = secondsLeft ? timeLine(*secondsLeft) : std::nullopt)
        return round + QStringLiteral(": ") + *line + QLatin1Char('.');
    return round + QLatin1Char('.');
}

QString AdminPanelView::photoCount(qint64 count)
{
    return count == 1 ? QStringLiteral("1 Foto") : QStringLiteral("%1 Fotos").arg(count);
}

QVariantList AdminPanelView::roundRows() const
{
    QVariantList rows;
    for (const ArchiveRound& r : rounds_) {
        QVariantMap row;
        row[QStringLiteral("id")] = r.id;
        row[QStringLiteral("title")] = QStringLiteral("Runde ") + QString::number(r.id);
        row[QStringLiteral("deleted")] = r.deleted;
        row[QStringLiteral("countLine")] = photoCount(r.count);
        row[QStringLiteral("timeLine")] = r.deleted ? QString() : timeLine(r.secondsLeft).value_or(QString());
        rows.append(row);
    }
    return rows;
}

QVariantList AdminPanelView::requestRows() const
{
    QVariantList rows;
    for (const ExtensionRequest& r : requests_) {
        QVariantMap row;
        row[QStringLiteral("id")] = r.id;
        row[QStringLiteral("round")] = r.round;
        row[QStringLiteral("roundTitle")] = QStringLiteral("Runde ") + QString::number(r.round);
        row[QStringLiteral("name")] = r.name;
        row[QStringLiteral("contact")] = r.contact;
        row[QStringLiteral("message")] = r.message;
        row[QStringLiteral("time")] = QDateTime::fromMSecsSinceEpoch(qint64(r.createdAtSec * 1000.0))
                                          .toLocalTime()
                                          .toString(QStringLiteral("dd.MM. HH:mm"));
        rows.append(row);
    }
    return rows;
}

void AdminPanelView::setMessage(std::optional<QString> message, bool isError)
{
    if (message == message_ && isError == messageIsError_)
        return;
    message_ = std::move(message);
    messageIsError_ = isError;
    emit messageChanged();
}

bool AdminPanelView::failed(const RequestError& e)
{
    const auto* api = dynamic_cast<const ApiError*>(&e);
    if (api && (api->status == 401 || api->status == 403)) {
        // Whatever the action, a refused token ends the panel: an expired
        // login must not look like an empty archive.
        emit sessionEnded();
        return true;
    }
    setMessage(e.description(), true);
    return false;
}

void AdminPanelView::setBusy(bool busy)
{
    if (busy == busy_)
        return;
    busy_ = busy;
    emit busyChanged();
}

void AdminPanelView::closeRound()
{
    runAdminAction(QString::fromLatin1(Endpoints::adminNext), {},
                   [](const QJsonObject&) { return QStringLiteral("Neue Runde gestartet, Fotos archiviert."); });
}

QString AdminPanelView::deleteQuestion() const
{
    if (currentCount_ == 1)
        return QStringLiteral("Das Foto der aktuellen Runde endgültig löschen?");
    return QStringLiteral("Alle %1 Fotos der aktuellen Runde endgültig löschen?").arg(currentCount_);
}

QString AdminPanelView::heldText() const
{
    if (heldCount_ == 1)
        return QStringLiteral("1 gelöschtes Foto lässt sich noch wiederherstellen.");
    return QStringLiteral("%1 gelöschte Fotos lassen sich noch wiederherstellen.").arg(heldCount_);
}

void AdminPanelView::askDeleteCurrentPhotos()
{
    if (confirmingDelete_)
        return;
    confirmingDelete_ = true;
    emit confirmingDeleteChanged();
}

void AdminPanelView::cancelDelete()
{
    if (!confirmingDelete_)
        return;
    confirmingDelete_ = false;
    emit confirmingDeleteChanged();
}

void AdminPanelView::restoreDeletedPhotos()
{
    runAdminAction(QString::fromLatin1(Endpoints::adminRestore), {}, [held = heldCount_](const QJsonObject& answer) {
        const qint64 n = RestoreResult::read(answer).restored.value_or(held);
        return n == 1 ? QStringLiteral("1 Foto wiederhergestellt.")
                      : QStringLiteral("%1 Fotos wiederhergestellt.").arg(n);
    });
}

void AdminPanelView::deleteCurrentPhotos()
{
    cancelDelete();
    runAdminAction(QString::fromLatin1(Endpoints::adminDeleteGroup), {{QStringLiteral("id"), QStringLiteral("0")}},
                   [](const QJsonObject&) { return QStringLiteral("Fotos der aktuellen Runde gelöscht."); });
}

void AdminPanelView::extendRound(qint64 id)
{
    runAdminAction(
        QString::fromLatin1(Endpoints::adminExtend), {{QStringLiteral("id"), QString::number(id)}},
        [id](const QJsonObject& answer) { return extendNotice(id, ExtendResult::read(answer).secondsLeft); });
}

void AdminPanelView::reload() { loadArchive(); }

QCoro::Task<> AdminPanelView::loadArchive()
{
    if (!hasContext())
        co_return;
    QPointer self(this);
    const QString token = adminToken_;
    // Two loads, each shown on its own: failing requests leave the archive
    // in view, and the other way round.
    try {
        const QJsonObject archive =
            co_await context().client().get(QString::fromLatin1(Endpoints::adminArchive), {}, std::nullopt, token);
        if (!self)
            co_return;
        applyArchive(archive);
    } catch (const RequestError& e) {
        if (!self || failed(e))
            co_return;
    }
    try {
        const QJsonObject open =
            co_await context().client().get(QString::fromLatin1(Endpoints::adminRequests), {}, std::nullopt, token);
        if (!self)
            co_return;
        applyRequests(open);
    } catch (const RequestError& e) {
        if (self)
            failed(e);
    }
}

void AdminPanelView::applyArchive(const QJsonObject& answer)
{
    AdminArchive archive = AdminArchive::read(answer);
    if (archive.rounds != rounds_) {
        rounds_ = std::move(archive.rounds);
        emit roundsChanged();
    }
    const int current = int(archive.currentCount);
    const int held = int(archive.heldCount);
    if (current != currentCount_ || held != heldCount_) {
        currentCount_ = current;
        heldCount_ = held;
        emit countsChanged();
    }
}

void AdminPanelView::applyRequests(const QJsonObject& answer)
{
    QList<ExtensionRequest> requests = ExtensionRequest::readAll(answer);
    if (requests != requests_) {
        requests_ = std::move(requests);
        emit requestsChanged();
    }
}

QCoro::Task<> AdminPanelView::runAdminAction(QString action, std::map<QString, QString> fields,
                                             std::function<QString(const QJsonObject&)> notice)
{
    if (!hasContext() || busy_)
        co_return;
    QPointer self(this);
    setBusy(true);
    QJsonObject answer;
    try {
        answer = co_await context().client().get(action, fields, std::nullopt, adminToken_);
    } catch (const RequestError& e) {
        if (!self)
            co_return;
        setBusy(false);
        failed(e);
        co_return;
    }
    if (!self)
        co_return;
    setMessage(notice(answer));
    co_await loadArchive();
    if (!self)
        co_return;
    setBusy(false);
}

} // namespace glimmora
