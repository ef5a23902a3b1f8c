#include "SingleInstance.h"

#include <QLocalSocket>
#include <QRegularExpression>

#include <unistd.h>

namespace glimmora {
namespace {
// A URL longer than this is not a link anybody typed or scanned.
constexpr qint64 maxMessageBytes = 64 * 1024;
} // namespace

QString SingleInstance::defaultServerName() { return QStringLiteral("glimmora-") + QString::number(::getuid()); }

QString SingleInstance::serverNameFor(const QString& instance)
{
    static const QRegularExpression usable(QStringLiteral("^[A-Za-z0-9_-]{1,40}$"));
    if (!usable.match(instance).hasMatch())
        return defaultServerName();
    return defaultServerName() + QLatin1Char('-') + instance;
}

SingleInstance::SingleInstance(QString serverName, QObject* parent)
    : QObject(parent), serverName_(std::move(serverName))
{
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::forwardToRunning(const QString& url, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(serverName_);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(url.toUtf8() + '\n');
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(timeoutMs);
    return true;
}

bool SingleInstance::listen()
{
    if (server_ && server_->isListening())
        return true;
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(serverName_)) {
        // Nobody answered forwardToRunning, so the socket file is stale.
        QLocalServer::removeServer(serverName_);
        if (!server_->listen(serverName_)) {
            server_.reset();
            return false;
        }
    }
    connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    return true;
}

bool SingleInstance::isListening() const { return server_ && server_->isListening(); }

void SingleInstance::acceptConnections()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            while (socket->canReadLine()) {
                QByteArray line = socket->readLine();
                line.chop(1);
                emit urlReceived(QString::fromUtf8(line));
            }
            if (socket->bytesAvailable() > maxMessageBytes)
                socket->abort();
        });
    }
}

} // namespace glimmora
