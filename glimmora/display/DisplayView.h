#pragma once

#include "Records.h"
#include "ScreenModel.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace glimmora {

class Ticker;

// The stand's display: the round's photos one after another, a newly arrived
// photo taking over for a while, and the gallery and Wi-Fi codes. The state
// is the last good poll answer; failed polls change nothing.
class DisplayView : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString token READ token WRITE setToken NOTIFY tokenChanged)
    // Physical pixels the photo is drawn across; the server scales to it.
    Q_PROPERTY(int photoWidthPx READ photoWidthPx WRITE setPhotoWidthPx NOTIFY photoWidthPxChanged)
    Q_PROPERTY(bool hasCurrent READ hasCurrent NOTIFY currentChanged)
    Q_PROPERTY(qint64 currentId READ currentId NOTIFY currentChanged)
    Q_PROPERTY(QUrl currentUrl READ currentUrl NOTIFY currentChanged)
    // The photo the slideshow shows next, for the page to load ahead of time.
    Q_PROPERTY(QUrl nextUrl READ nextUrl NOTIFY currentChanged)
    Q_PROPERTY(QString galleryLink READ galleryLink NOTIFY pollChanged)
    Q_PROPERTY(QString wifiPayload READ wifiPayload NOTIFY pollChanged)
    Q_PROPERTY(QString selfieCode READ selfieCode NOTIFY pollChanged)
public:
    static constexpr int pollPeriodMs = 4000;
    // While the server cannot be reached (or answers with a server error):
    // the kiosk is back within a second of the server's return.
    static constexpr int retryPeriodMs = 1000;
    static constexpr int slideshowPeriodMs = 8000;
    static constexpr int takeoverMs = 12000;

    explicit DisplayView(QObject* parent = nullptr);
    ~DisplayView() override;

    QString token() const { return token_; }
    void setToken(const QString& token);
    int photoWidthPx() const { return photoWidthPx_; }
    void setPhotoWidthPx(int px);

    const DisplayPoll& poll() const { return poll_; }
    std::optional<qint64> current() const { return current_; }
    std::optional<qint64> lastKnown() const { return lastKnown_; }
    bool hasCurrent() const { return current_.has_value(); }
    qint64 currentId() const { return current_.value_or(-1); }
    QUrl currentUrl() const;
    QUrl nextUrl() const;
    // What advanceSlideshow would show after `current` with the present list.
    std::optional<qint64> nextId() const;
    // "" while the answer carries none.
    QString galleryLink() const;
    QString wifiPayload() const;
    QString selfieCode() const { return poll_.selfieCode.value_or(QString()); }

    QCoro::Task<> pollDisplay();
    void advanceSlideshow();

signals:
    void tokenChanged();
    void photoWidthPxChanged();
    void currentChanged();
    void pollChanged();
    // The server refused the display token (403).
    void tokenRefused();

protected:
    void start() override;

private:
    QUrl urlFor(std::optional<qint64> id) const;
    void setCurrent(std::optional<qint64> id);

    QString token_;
    int photoWidthPx_ = 0;
    DisplayPoll poll_;
    std::optional<qint64> current_;
    std::optional<qint64> lastKnown_;
    // Monotonic: a wall-clock jump must not cut a takeover short or stretch it.
    double takeoverUntilMs_ = -1e300;
    Ticker* pollTimer_ = nullptr;
    bool retrying_ = false;
    Ticker* slideshow_ = nullptr;
};

} // namespace glimmora
