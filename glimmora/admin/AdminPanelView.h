#pragma once

#include "Records.h"
#include "ScreenModel.h"

#include <QList>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace glimmora {

class RequestError;

// The logged-in admin's panel: close or clear the current round, the archive
// with each round's remaining open time, the visitors' unlock requests.
// Every request carries the admin token it was made with.
class AdminPanelView : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString adminToken READ adminToken WRITE setAdminToken NOTIFY adminTokenChanged)
    Q_PROPERTY(QVariantList rounds READ roundRows NOTIFY roundsChanged)
    Q_PROPERTY(QVariantList requests READ requestRows NOTIFY requestsChanged)
    Q_PROPERTY(bool hasMessage READ hasMessage NOTIFY messageChanged)
    Q_PROPERTY(QString message READ messageText NOTIFY messageChanged)
    // The message reports a failure (red), not a success (green).
    Q_PROPERTY(bool messageIsError READ messageIsError NOTIFY messageChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    // The current round's photos and those deleted within the last day
    // that a restore would bring back, as the archive's last answer said.
    Q_PROPERTY(int currentCount READ currentCount NOTIFY countsChanged)
    Q_PROPERTY(int heldCount READ heldCount NOTIFY countsChanged)
    // "Fotos der aktuellen Runde löschen" asks once before anything goes.
    Q_PROPERTY(bool confirmingDelete READ confirmingDelete NOTIFY confirmingDeleteChanged)
    Q_PROPERTY(QString deleteQuestion READ deleteQuestion NOTIFY countsChanged)
    Q_PROPERTY(QString heldText READ heldText NOTIFY countsChanged)
public:
    explicit AdminPanelView(QObject* parent = nullptr);
    ~AdminPanelView() override;

    QString adminToken() const { return adminToken_; }
    void setAdminToken(const QString& token);
    const QList<ArchiveRound>& rounds() const { return rounds_; }
    const QList<ExtensionRequest>& requests() const { return requests_; }
    QVariantList roundRows() const;
    QVariantList requestRows() const;
    const std::optional<QString>& message() const { return message_; }
    bool hasMessage() const { return message_.has_value(); }
    QString messageText() const { return message_.value_or(QString()); }
    bool messageIsError() const { return messageIsError_; }
    bool busy() const { return busy_; }

    // "Token noch m:ss frei", or none when no time is left.
    static std::optional<QString> timeLine(qint64 secondsLeft);
    // The notice of an extension, with the time left the server answered.
    static QString extendNotice(qint64 id, std::optional<qint64> secondsLeft);
    // "1 Foto", "N Fotos".
    static QString photoCount(qint64 count);

    Q_INVOKABLE void closeRound();
    int currentCount() const { return currentCount_; }
    int heldCount() const { return heldCount_; }
    bool confirmingDelete() const { return confirmingDelete_; }
    QString deleteQuestion() const;
    QString heldText() const;
    // The question first; deleteCurrentPhotos() is its "Löschen".
    Q_INVOKABLE void askDeleteCurrentPhotos();
    Q_INVOKABLE void cancelDelete();
    Q_INVOKABLE void deleteCurrentPhotos();
    // "Gelöschte Fotos wiederherstellen": every photo deleted within the
    // last 24 hours (the panel's, the console's, a visitor's gallery).
    Q_INVOKABLE void restoreDeletedPhotos();
    Q_INVOKABLE void extendRound(qint64 id);
    Q_INVOKABLE void reload();
    // "Abmelden": the admin screen does the logging out.
    Q_INVOKABLE void logOut() { emit logoutRequested(); }

    QCoro::Task<> loadArchive();
    // The notice is made from the action's answer. Ignored while another
    // action runs: a second tap cannot close a second round.
    QCoro::Task<> runAdminAction(QString action, std::map<QString, QString> fields,
                                 std::function<QString(const QJsonObject&)> notice);

signals:
    void adminTokenChanged();
    void roundsChanged();
    void requestsChanged();
    void messageChanged();
    void busyChanged();
    void logoutRequested();
    // The server refused the admin token (401/403): the login is needed again.
    void sessionEnded();
    void countsChanged();
    void confirmingDeleteChanged();

protected:
    void start() override;

private:
    void setMessage(std::optional<QString> message, bool isError = false);
    // A failed request: true when it ended the session (and said so).
    bool failed(const RequestError& e);
    void setBusy(bool busy);
    void applyArchive(const QJsonObject& answer);
    void applyRequests(const QJsonObject& answer);

    QString adminToken_;
    QList<ArchiveRound> rounds_;
    QList<ExtensionRequest> requests_;
    std::optional<QString> message_;
    bool messageIsError_ = false;
    bool busy_ = false;
    int currentCount_ = 0;
    int heldCount_ = 0;
    bool confirmingDelete_ = false;
};

} // namespace glimmora
