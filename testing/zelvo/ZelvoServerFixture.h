#pragma once

#include <QByteArray>
#include <QColor>
#include <QSize>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace glimmora::testing {

// A JPEG of one colour, for uploads whose picture does not matter.
QByteArray solidJpeg(QSize size, QColor colour);

// A real zelvo-server for the app's end-to-end tests: a demo stand in a
// temporary folder, served on a free loopback port with the server's test
// clock, so tests move the server's time instead of waiting. All waits are
// bounded; this is test support, not app code.
class ZelvoServerFixture {
public:
    struct Options {
        int countdownSeconds = 2; // the selfie countdown (a stand uses 10)
        QString extraConfig;      // more zelvo.toml text, appended
        // The demo's robot takes its photo at 0 by itself; tests that press
        // the shutter themselves keep it "manual".
        QString robotShutter = QStringLiteral("manual");
    };
    struct Reply {
        int status = 0; // 0: no answer
        QJsonObject json;
        QByteArray body;
        QByteArray head; // status line and header lines
    };

    ZelvoServerFixture();
    ~ZelvoServerFixture();
    ZelvoServerFixture(const ZelvoServerFixture&) = delete;
    ZelvoServerFixture& operator=(const ZelvoServerFixture&) = delete;

    // Creates the stand and starts serving; false with errorString() set
    // when anything fails within about 20 seconds.
    bool start();
    bool start(const Options& options);
    void stop();
    // kill -9 of the server; the stand, its port and its tokens stay.
    void killServer();
    // Kills the server if it runs and serves the same stand on the same port.
    bool restartServer();
    bool isRunning() const;
    QString errorString() const { return error_; }

    QString baseUrl() const; // "http://127.0.0.1:PORT/zelvo/"
    int port() const { return port_; }
    QString dataDir() const;

    QString robotToken() const { return robotToken_; }
    qint64 robotId() const { return robotId_; }
    QString displayToken() const { return displayToken_; }
    QString photographerInvite() const { return invite_; }
    QString pin() const { return pin_; }
    // The gallery token of the round that is current now.
    QString currentGalleryToken();

    // The server's clock (ms since the epoch); starts at the real time.
    qint64 serverTimeMs() const { return nowMs_; }
    void setServerTimeMs(qint64 ms);
    void advanceServerTime(qint64 ms) { setServerTimeMs(nowMs_ + ms); }

    // GET api.php?action=...&fields, with optional headers
    // ("X-Device-Token", "X-Admin-Token").
    Reply get(const QString& action, const QMap<QString, QString>& fields = {},
              const QMap<QByteArray, QByteArray>& headers = {});
    // The app's multipart upload (photo part "photo", "foto.jpg").
    Reply upload(const QString& action, const QByteArray& jpeg, const QByteArray& deviceToken,
                 const QMap<QString, QString>& fields = {});

    QString adminToken(); // logs in with the PIN once
    // What the stand's web console does when the staff add a device
    // ("robot" or "display"): log in with the PIN, then add it with the
    // session's cookie, CSRF token and this host's Origin. Gives the token
    // the page shows once, or an empty string.
    QString consoleAddDevice(const QString& kind, const QString& name);
    QString photographerToken(); // registers a phone with the invite once
    // Returns the new photo's id once the gallery lists it, or -1.
    qint64 uploadPhotoAsPhotographer(const QByteArray& jpeg);
    // An acknowledged upload is listed once its check has passed: waits
    // (bounded) until the current round's gallery lists it.
    bool waitForPhoto(qint64 id);
    bool adminNext();

    // Runs an operator command on this stand (adds --data); gives stdout.
    QString runCommand(const QStringList& args, const QByteArray& input = {}, int* exitCode = nullptr);

private:
    Reply request(const QByteArray& method, const QByteArray& target, const QMap<QByteArray, QByteArray>& headers,
                  const QByteArray& body);
    bool fail(const QString& message);
    bool serve(const QString& listen);

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QProcess> process_;
    QString error_;
    int port_ = 0;
    qint64 nowMs_ = 0;
    qint64 robotId_ = 0;
    QString robotToken_, displayToken_, invite_, pin_, adminToken_, photographerToken_;
};

} // namespace glimmora::testing
