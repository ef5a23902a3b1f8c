#pragma once

#include "RobotCamera.h"
#include "ScreenModel.h"

#include <QImage>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <map>
#include <optional>

namespace glimmora {

// The photographer's phone: registers the device once, checks on opening
// that it was not blocked, and sends every taken or picked photo through the
// app's upload outbox, so a photo is never lost to a failed upload.
class PhotographerView : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString regToken READ regToken WRITE setRegToken NOTIFY formChanged)
    Q_PROPERTY(QString devName READ devName WRITE setDevName NOTIFY formChanged)
    Q_PROPERTY(bool canRegister READ canRegister NOTIFY formChanged)
    Q_PROPERTY(bool registered READ registered NOTIFY registeredChanged)
    Q_PROPERTY(bool showCamera READ showCamera WRITE setShowCamera NOTIFY showCameraChanged)
    Q_PROPERTY(QUrl pickerItem READ pickerItem NOTIFY pickerItemChanged)
    Q_PROPERTY(bool hasLastShot READ hasLastShot NOTIFY lastShotChanged)
    // The last uploaded photo, small enough for the page, as a data: URL.
    Q_PROPERTY(QString lastShotUrl READ lastShotUrl NOTIFY lastShotChanged)
    Q_PROPERTY(bool hasMessage READ hasMessage NOTIFY messageChanged)
    Q_PROPERTY(QString message READ messageText NOTIFY messageChanged)
    Q_PROPERTY(int waitingCount READ waitingCount NOTIFY waitingCountChanged)
    Q_PROPERTY(QString waitingText READ waitingText NOTIFY waitingCountChanged)
    // This screen's photos, newest first, each {label, state, text, done,
    // failed}: where each one is now, one line per photo.
    Q_PROPERTY(QVariantList photos READ photoRows NOTIFY photosChanged)
    // The newest photo is through: the green notice is about it alone.
    Q_PROPERTY(bool newestUploaded READ newestUploaded NOTIFY photosChanged)
public:
    static constexpr int minTokenLength = 8;
    static constexpr int shownPhotos = 5;

    enum class PhotoState { preparing, sending, waiting, uploaded, refused, failed };
    struct PhotoRow {
        int key = 0;
        QString label;
        PhotoState state = PhotoState::preparing;
        QString detail;
        QString outboxId;
    };
    static constexpr int minNameLength = 2;

    explicit PhotographerView(QObject* parent = nullptr);
    ~PhotographerView() override;

    QString regToken() const { return regToken_; }
    void setRegToken(const QString& text);
    QString devName() const { return devName_; }
    void setDevName(const QString& text);
    bool canRegister() const;
    bool registered() const { return registered_; }
    bool showCamera() const { return showCamera_; }
    void setShowCamera(bool show);
    QUrl pickerItem() const { return pickerItem_; }
    const std::optional<QImage>& lastShot() const { return lastShot_; }
    bool hasLastShot() const { return lastShot_.has_value(); }
    QString lastShotUrl() const { return lastShotUrl_; }
    const std::optional<QString>& message() const { return message_; }
    bool hasMessage() const { return message_.has_value(); }
    QString messageText() const { return message_.value_or(QString()); }
    int waitingCount() const;
    QString waitingText() const;

    // Leading and trailing spaces and tabs removed; line breaks stay.
    static QString trimmed(const QString& text);
    // User-perceived characters.
    static int characterCount(const QString& text);
    // The message for a picked file that cannot be read, naming it.
    static QString unreadableText(const QString& fileName);
    // The line of a photo's state.
    static QString stateText(const PhotoRow& row);
    const QList<PhotoRow>& photos() const { return rows_; }
    QVariantList photoRows() const;
    bool newestUploaded() const { return !rows_.isEmpty() && rows_.first().state == PhotoState::uploaded; }

    Q_INVOKABLE void registerDevice();
    QCoro::Task<> registerDeviceTask();
    QCoro::Task<> checkDeviceStatusTask();
    // The camera picker delivered a photo.
    Q_INVOKABLE void takeImage(const QImage& image);
    // The library picker's selection; the same item again is no change.
    Q_INVOKABLE void pickLibraryItem(const QUrl& item);
    QCoro::Task<> pickLibraryItemTask(QUrl item);
    QCoro::Task<> uploadImage(QImage image);
    // Through the app's one photo pipeline (upright, encode, strip) into
    // the outbox; the row of `label` follows it.
    QCoro::Task<> uploadPhoto(CameraPhoto photo, QString label);

signals:
    void formChanged();
    void registeredChanged();
    void showCameraChanged();
    void pickerItemChanged();
    void lastShotChanged();
    void messageChanged();
    void waitingCountChanged();
    void photosChanged();
    // A check of the device token sent to the server has its outcome
    // (accepted, blocked, or no answer) and the view shows it.
    void deviceStatusChecked();

protected:
    void start() override;

private:
    void setRegistered(bool registered);
    void setMessage(std::optional<QString> text);
    void setLastShot(const QImage& image);
    int addRow(const QString& label);
    void setRowState(int key, PhotoState state, const QString& detail = {}, const QString& outboxId = {});
    // The instance the device token was registered at (none: from before
    // this was kept, taken as the current one).
    std::optional<QString> registeredInstance() const;
    void keepRegisteredInstance();

    QString regToken_;
    QString devName_;
    bool registered_ = false;
    bool showCamera_ = false;
    QUrl pickerItem_;
    std::optional<QImage> lastShot_;
    QString lastShotUrl_;
    std::optional<QString> message_;
    // Photos of this screen still waiting in the outbox, by entry id: shown
    // as the last shot once a retry gets them through.
    std::map<QString, QImage> waiting_;
    QList<PhotoRow> rows_;
    int nextKey_ = 0;
};

} // namespace glimmora
