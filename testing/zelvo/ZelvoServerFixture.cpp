#include "ZelvoServerFixture.h"

#include <QBuffer>
#include <QImage>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QThread>
#include <QJsonDocument>
#include <QSaveFile>
#include <QUrl>
#include <QUuid>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace glimmora::testing {

QByteArray solidJpeg(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}
namespace {

constexpr int kTimeoutMs = 10000;

QByteArray queryOf(const QString& action, const QMap<QString, QString>& fields)
{
    QByteArray t = "/zelvo/api.php?action=" + QUrl::toPercentEncoding(action);
    for (auto it = fields.begin(); it != fields.end(); ++it)
        t += "&" + QUrl::toPercentEncoding(it.key()) + "=" + QUrl::toPercentEncoding(it.value());
    return t;
}

} // namespace

ZelvoServerFixture::ZelvoServerFixture() = default;

ZelvoServerFixture::~ZelvoServerFixture() { stop(); }

bool ZelvoServerFixture::fail(const QString& message)
{
    error_ = message;
    stop();
    return false;
}

QString ZelvoServerFixture::dataDir() const { return dir_ ? dir_->filePath(QStringLiteral("stand")) : QString(); }

QString ZelvoServerFixture::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1/zelvo/").arg(port_); }

bool ZelvoServerFixture::isRunning() const { return process_ && process_->state() == QProcess::Running; }

bool ZelvoServerFixture::start() { return start(Options{}); }

bool ZelvoServerFixture::start(const Options& options)
{
    stop();
    dir_ = std::make_unique<QTemporaryDir>();
    if (!dir_->isValid())
        return fail(QStringLiteral("no temporary folder"));

    QProcess demo;
    demo.start(QStringLiteral(ZELVO_SERVER_BIN), {QStringLiteral("demo"), dataDir(), QStringLiteral("--json")});
    if (!demo.waitForFinished(20000) || demo.exitCode() != 0)
        return fail(QStringLiteral("zelvo-server demo failed: ") + QString::fromUtf8(demo.readAllStandardError()));
    const QJsonObject tokens = QJsonDocument::fromJson(demo.readAllStandardOutput()).object();
    robotToken_ = tokens.value(QStringLiteral("robot_token")).toString();
    displayToken_ = tokens.value(QStringLiteral("display_token")).toString();
    invite_ = tokens.value(QStringLiteral("photographer_invite")).toString();
    pin_ = tokens.value(QStringLiteral("pin")).toString();
    robotId_ = tokens.value(QStringLiteral("robot_id")).toInteger();
    if (robotToken_.isEmpty() || pin_.isEmpty() || robotId_ <= 0)
        return fail(QStringLiteral("zelvo-server demo printed no tokens"));
    if (options.robotShutter != QStringLiteral("auto")) {
        int code = -1;
        runCommand(
            {QStringLiteral("device"), QStringLiteral("shutter"), QString::number(robotId_), options.robotShutter}, {},
            &code);
        if (code != 0)
            return fail(QStringLiteral("zelvo-server device shutter failed"));
    }

    QFile config(dataDir() + QStringLiteral("/zelvo.toml"));
    if (!config.open(QIODevice::Append | QIODevice::Text))
        return fail(QStringLiteral("cannot extend zelvo.toml"));
    config.write(QStringLiteral("\n[selfie]\ncountdown_seconds = %1\n").arg(options.countdownSeconds).toUtf8());
    config.write(options.extraConfig.toUtf8());
    config.close();

    setServerTimeMs(QDateTime::currentMSecsSinceEpoch());
    return serve(QStringLiteral("127.0.0.1:0"));
}

bool ZelvoServerFixture::serve(const QString& listen)
{
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    process_->setStandardErrorFile(dir_->filePath(QStringLiteral("server.log")));
    // A test that crashes or is killed must not leave its server running.
    process_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process_->start(QStringLiteral(ZELVO_SERVER_BIN),
                    {QStringLiteral("serve"), QStringLiteral("--data"), dataDir(), QStringLiteral("--listen"), listen,
                     QStringLiteral("--test-clock-file"), dir_->filePath(QStringLiteral("clock"))});
    if (!process_->waitForStarted(kTimeoutMs))
        return fail(QStringLiteral("zelvo-server did not start"));
    QByteArray line;
    QElapsedTimer timer;
    timer.start();
    while (!line.contains('\n') && timer.elapsed() < kTimeoutMs && process_->state() == QProcess::Running) {
        process_->waitForReadyRead(200);
        line += process_->readAllStandardOutput();
    }
    const QByteArray prefix = "listening on http://127.0.0.1:";
    const qsizetype at = line.indexOf(prefix);
    if (at < 0) {
        QFile log(dir_->filePath(QStringLiteral("server.log")));
        log.open(QIODevice::ReadOnly);
        return fail(QStringLiteral("zelvo-server did not listen: ") + QString::fromUtf8(log.readAll()));
    }
    port_ = line.mid(at + prefix.size()).split('/').value(0).toInt();
    return port_ > 0 ? true : fail(QStringLiteral("no port in: ") + QString::fromUtf8(line));
}

void ZelvoServerFixture::stop()
{
    if (process_) {
        if (process_->state() != QProcess::NotRunning) {
            process_->terminate();
            if (!process_->waitForFinished(kTimeoutMs)) {
                process_->kill();
                process_->waitForFinished(kTimeoutMs);
            }
        }
        process_.reset();
    }
    port_ = 0;
    adminToken_.clear();
    photographerToken_.clear();
}

void ZelvoServerFixture::killServer()
{
    if (!process_)
        return;
    process_->kill();
    process_->waitForFinished(kTimeoutMs);
    process_.reset();
}

bool ZelvoServerFixture::restartServer()
{
    killServer();
    if (!dir_ || port_ <= 0)
        return fail(QStringLiteral("no stand to restart"));
    return serve(QStringLiteral("127.0.0.1:%1").arg(port_));
}

void ZelvoServerFixture::setServerTimeMs(qint64 ms)
{
    nowMs_ = ms;
    if (!dir_)
        return;
    QSaveFile f(dir_->filePath(QStringLiteral("clock"))); // renamed into place: never half a number
    if (f.open(QIODevice::WriteOnly)) {
        f.write(QByteArray::number(ms));
        f.commit();
    }
}

ZelvoServerFixture::Reply ZelvoServerFixture::request(const QByteArray& method, const QByteArray& target,
                                                      const QMap<QByteArray, QByteArray>& headers,
                                                      const QByteArray& body)
{
    Reply reply;
    if (port_ <= 0)
        return reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return reply;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (auto it = headers.begin(); it != headers.end(); ++it)
        req += it.key() + ": " + it.value() + "\r\n";
    if (!body.isEmpty() || method == "POST")
        req += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    req += "\r\n" + body;
    QByteArray in;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        qsizetype sent = 0;
        while (sent < req.size()) {
            const ssize_t n = ::send(fd, req.constData() + sent, size_t(req.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kTimeoutMs) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            in.append(buf, n);
        }
    }
    ::close(fd);
    const qsizetype headEnd = in.indexOf("\r\n\r\n");
    if (headEnd < 0 || in.size() < 12)
        return reply;
    reply.status = in.mid(9, 3).toInt();
    reply.head = in.left(headEnd);
    reply.body = in.mid(headEnd + 4); // the server answers with Content-Length, then closes
    reply.json = QJsonDocument::fromJson(reply.body).object();
    return reply;
}

ZelvoServerFixture::Reply ZelvoServerFixture::get(const QString& action, const QMap<QString, QString>& fields,
                                                  const QMap<QByteArray, QByteArray>& headers)
{
    return request("GET", queryOf(action, fields), headers, {});
}

ZelvoServerFixture::Reply ZelvoServerFixture::upload(const QString& action, const QByteArray& jpeg,
                                                     const QByteArray& deviceToken,
                                                     const QMap<QString, QString>& fields)
{
    const QByteArray boundary = "zelvo-ios-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces).toUpper();
    QByteArray body;
    for (auto it = fields.begin(); it != fields.end(); ++it)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + it.key().toUtf8() + "\"\r\n\r\n" +
            it.value().toUtf8() + "\r\n";
    body += "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"foto.jpg\"\r\n"
        "Content-Type: image/jpeg\r\n\r\n" +
        jpeg + "\r\n--" + boundary + "--\r\n";
    return request("POST", queryOf(action, {}),
                   {{"Content-Type", "multipart/form-data; boundary=" + boundary}, {"X-Device-Token", deviceToken}},
                   body);
}

QString ZelvoServerFixture::currentGalleryToken()
{
    // The display shows the current round's QR code; "selfie_gallery" answers
    // only the visitor of a finished selfie.
    return get(QStringLiteral("display_status"), {{QStringLiteral("token"), displayToken_}})
        .json.value(QStringLiteral("gallery_token"))
        .toString();
}

QString ZelvoServerFixture::adminToken()
{
    if (adminToken_.isEmpty())
        adminToken_ = get(QStringLiteral("login"), {{QStringLiteral("pin"), pin_}})
                          .json.value(QStringLiteral("admin_token"))
                          .toString();
    return adminToken_;
}

QString ZelvoServerFixture::consoleAddDevice(const QString& kind, const QString& name)
{
    const auto form = [](const QMap<QString, QString>& fields) {
        QByteArray body;
        for (auto it = fields.begin(); it != fields.end(); ++it)
            body += (body.isEmpty() ? "" : "&") + QUrl::toPercentEncoding(it.key()) + "=" +
                QUrl::toPercentEncoding(it.value());
        return body;
    };
    // The fixture's requests name the host "127.0.0.1", so the page's Origin is that host's.
    const QByteArray origin = "http://127.0.0.1";
    const QByteArray formType = "application/x-www-form-urlencoded";
    const Reply login =
        request("POST", queryOf(QStringLiteral("console_login"), {}), {{"Origin", origin}, {"Content-Type", formType}},
                form({{QStringLiteral("pin"), pin_}}));
    const QByteArray cookieStart = "\r\nSet-Cookie: zelvo_console=";
    const qsizetype at = login.head.indexOf(cookieStart);
    const QString csrf = login.json.value(QStringLiteral("csrf")).toString();
    if (login.status != 200 || at < 0 || csrf.isEmpty())
        return {};
    const qsizetype from = at + cookieStart.indexOf("zelvo_console="); // the cookie itself
    qsizetype to = from;
    while (to < login.head.size() && login.head[to] != ';' && login.head[to] != '\r')
        ++to;
    const Reply added = request("POST", queryOf(QStringLiteral("console_device_add"), {}),
                                {{"Origin", origin},
                                 {"Content-Type", formType},
                                 {"Cookie", login.head.mid(from, to - from)},
                                 {"X-CSRF-Token", csrf.toLatin1()}},
                                form({{QStringLiteral("kind"), kind}, {QStringLiteral("name"), name}}));
    return added.status == 200 ? added.json.value(QStringLiteral("token")).toString() : QString();
}

QString ZelvoServerFixture::photographerToken()
{
    if (photographerToken_.isEmpty())
        photographerToken_ =
            get(QStringLiteral("register_photographer"),
                {{QStringLiteral("reg_token"), invite_}, {QStringLiteral("name"), QStringLiteral("Testkamera")}})
                .json.value(QStringLiteral("device_token"))
                .toString();
    return photographerToken_;
}

qint64 ZelvoServerFixture::uploadPhotoAsPhotographer(const QByteArray& jpeg)
{
    const Reply r = upload(QStringLiteral("upload_photo"), jpeg, photographerToken().toUtf8());
    const qint64 id = r.status == 200 ? qint64(r.json.value(QStringLiteral("photo_id")).toDouble(-1)) : -1;
    return id > 0 && waitForPhoto(id) ? id : -1;
}

bool ZelvoServerFixture::waitForPhoto(qint64 id)
{
    const QString token = currentGalleryToken();
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < kTimeoutMs) {
        const auto photos = get(QStringLiteral("gallery_status"), {{QStringLiteral("token"), token}})
                                .json.value(QStringLiteral("photos"))
                                .toArray();
        for (const auto& p : photos)
            if (qint64(p.toObject().value(QStringLiteral("id")).toDouble()) == id)
                return true;
        QThread::msleep(10);
    }
    return false;
}

bool ZelvoServerFixture::adminNext()
{
    return get(QStringLiteral("admin_next"), {}, {{"X-Admin-Token", adminToken().toUtf8()}}).status == 200;
}

QString ZelvoServerFixture::runCommand(const QStringList& args, const QByteArray& input, int* exitCode)
{
    QProcess p;
    p.start(QStringLiteral(ZELVO_SERVER_BIN), args + QStringList{QStringLiteral("--data"), dataDir()});
    p.waitForStarted(kTimeoutMs);
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    const bool finished = p.waitForFinished(20000);
    if (exitCode)
        *exitCode = finished ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace glimmora::testing
