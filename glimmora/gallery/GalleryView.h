#pragma once

#include "PhotoListModel.h"
#include "Records.h"

#include "ScreenModel.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <optional>

namespace glimmora {

class Ticker;

// One round's gallery on the visitor's phone: its photos while the link is
// valid, the link's remaining time, the extension request and the deletion
// once it has expired. Asks the server for the gallery's state every 5 s for
// as long as the screen exists.
class GalleryView : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    // Set once by whoever creates the screen; later writes are ignored.
    Q_PROPERTY(QString token READ token WRITE setToken NOTIFY tokenChanged)
    // undefined, or {state, validUntilSec, secondsLeft, graceSecondsLeft,
    // photoIds} with undefined for the absent times.
    Q_PROPERTY(QVariant status READ statusValue NOTIFY statusChanged)
    // undefined, or the description of the last failed request.
    Q_PROPERTY(QVariant error READ errorValue NOTIFY errorChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString contact READ contact WRITE setContact NOTIFY contactChanged)
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY messageChanged)
    Q_PROPERTY(bool requested READ requested NOTIFY requestedChanged)

    // What the page lays out, decided from status and error in a fixed order.
    Q_PROPERTY(Layout layout READ layout NOTIFY layoutChanged)
    // Re-evaluated against the server clock with every status answer.
    Q_PROPERTY(bool hasCountdown READ hasCountdown NOTIFY countdownChanged)
    Q_PROPERTY(QString countdownText READ countdownText NOTIFY countdownChanged)
    Q_PROPERTY(bool countdownUrgent READ countdownUrgent NOTIFY countdownChanged)
    Q_PROPERTY(bool canSubmitUnlock READ canSubmitUnlock NOTIFY canSubmitUnlockChanged)
    // "Fotos endgültig löschen" was pressed: the page asks once, saying how
    // many photos of the round go, before anything is sent.
    Q_PROPERTY(bool confirmingDelete READ confirmingDelete NOTIFY confirmingDeleteChanged)
    Q_PROPERTY(QString deleteQuestion READ deleteQuestion NOTIFY statusChanged)
    // The full view's "Speichern": where photos go (the Pictures folder
    // unless a test sets another), whether one is on its way, and what
    // became of the last one.
    Q_PROPERTY(QString saveFolder READ saveFolder WRITE setSaveFolder NOTIFY saveFolderChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
    Q_PROPERTY(QString saveMessage READ saveMessage NOTIFY saveMessageChanged)
    Q_PROPERTY(bool saveFailed READ saveFailed NOTIFY saveMessageChanged)
    // The photos of status, in order, one row per photo id.
    Q_PROPERTY(PhotoListModel* photos READ photos CONSTANT)

public:
    enum class Layout { Failed, Loading, NotFound, Expired, Deleted, Current };
    Q_ENUM(Layout)

    static constexpr int pollIntervalMs = 5000;
    // At or below this many seconds the countdown turns orange.
    static constexpr qint64 urgentSeconds = 299;

    explicit GalleryView(QObject* parent = nullptr);
    explicit GalleryView(const QString& token, QObject* parent = nullptr);
    ~GalleryView() override;

    QString token() const { return token_; }
    void setToken(const QString& token);
    const std::optional<GalleryStatus>& status() const { return status_; }
    const std::optional<QString>& error() const { return error_; }
    bool busy() const { return busy_; }
    QString name() const { return name_; }
    void setName(const QString& name);
    QString contact() const { return contact_; }
    void setContact(const QString& contact);
    QString message() const { return message_; }
    void setMessage(const QString& message);
    bool requested() const { return requested_; }

    Layout layout() const;
    // none: no countdown line.
    std::optional<qint64> effectiveSecondsLeft() const;
    bool hasCountdown() const { return effectiveSecondsLeft().has_value(); }
    QString countdownText() const;
    bool countdownUrgent() const;
    bool canSubmitUnlock() const;
    PhotoListModel* photos() { return &photos_; }
    bool confirmingDelete() const { return confirmingDelete_; }
    QString saveFolder() const { return saveFolder_; }
    void setSaveFolder(const QString& folder);
    bool saving() const { return saving_; }
    QString saveMessage() const { return saveMessage_; }
    bool saveFailed() const { return saveFailed_; }
    // The photo at its full size, for the full view.
    Q_INVOKABLE QUrl fullPhotoUrl(qint64 photoId) const;
    // Downloads the photo and keeps it in saveFolder as Glimmora-ID.jpg
    // (never over a file that is there).
    Q_INVOKABLE void savePhoto(qint64 photoId);
    QCoro::Task<> savePhotoTask(qint64 photoId);
    // The full view was opened on another photo: the last outcome goes.
    Q_INVOKABLE void clearSaveMessage();
    QString deleteQuestion() const;

    QVariant statusValue() const;
    QVariant errorValue() const;

    // The screen is shown: one refresh now, then one every 5 s until the
    // screen is destroyed. Later calls do nothing.
    void start() override;
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void submitUnlock();
    // The question first; deleteGallery() is the answer "Löschen".
    Q_INVOKABLE void askDelete();
    Q_INVOKABLE void cancelDelete();
    Q_INVOKABLE void deleteGallery();

    QCoro::Task<> refreshTask();
    QCoro::Task<> submitUnlockTask();
    QCoro::Task<> deleteGalleryTask();

    // "Token läuft noch m:ss" for s seconds; every negative s reads 0:00.
    static QString countdownLine(qint64 seconds);

signals:
    void tokenChanged();
    void statusChanged();
    void errorChanged();
    void busyChanged();
    void nameChanged();
    void contactChanged();
    void messageChanged();
    void requestedChanged();
    void layoutChanged();
    void countdownChanged();
    void canSubmitUnlockChanged();
    void confirmingDeleteChanged();
    void saveFolderChanged();
    void savingChanged();
    void saveMessageChanged();

private:
    void setStatus(GalleryStatus status);
    void setError(std::optional<QString> error);
    void setBusy(bool busy);
    void setRequested();
    void setConfirmingDelete(bool on);
    void setNotFound(bool notFound);
    void updateLayout();

    QString token_;
    bool tokenSet_ = false;
    std::optional<GalleryStatus> status_;
    std::optional<QString> error_;
    bool busy_ = false;
    QString name_;
    QString contact_;
    QString message_;
    bool requested_ = false;
    bool confirmingDelete_ = false;
    QString saveFolder_;
    bool saving_ = false;
    QString saveMessage_;
    bool saveFailed_ = false;
    // The server knows no gallery by this token (a mistyped code).
    bool notFound_ = false;
    Layout layout_ = Layout::Loading;
    PhotoListModel photos_;
    Ticker* poll_ = nullptr;
};

} // namespace glimmora
