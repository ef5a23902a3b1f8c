#include "DelayProxy.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>

namespace glimmora::testing {

namespace {

// Steady time in fractional milliseconds: it never jumps with the wall clock, and just the
// differences matter.
double nowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

class DelayProxy::Worker : public QObject {
public:
    explicit Worker(DelayProxy& owner) : owner_(owner), rng_(owner.path_.seed) {}

    quint16 listen()
    {
        // Created here and not in the constructor, because listen() runs on the worker's thread
        // and the server must belong to it.
        server_ = new QTcpServer(this);
        // Port 0 lets the system pick a free port. The 0 returned on failure is what start()
        // reports as false.
        if (!server_->listen(QHostAddress::LocalHost, 0))
            return 0;
        connect(server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = server_->nextPendingConnection())
                relay(client);
        });
        return server_->serverPort();
    }

    void shutdown()
    {
        // The server goes first, so no new connection arrives while the rest is cleared.
        delete server_;
        server_ = nullptr;
        // Sockets and pending deliveries are children of this object.
        const auto children = this->children();
        for (QObject* child : children)
            delete child;
    }

private:
    // One direction of one connection: when its last chunk leaves, so that
    // the next one never overtakes it.
    struct Lane {
        double lastDeliveryMs = 0;
    };

    double draw()
    {
        // A negative jitter is raised to 0, as the distribution needs an ordered range. With
        // baseMs 10 and jitterMs 5 the draw lies between 10 and 15.
        std::uniform_real_distribution<double> jitter(0.0, std::max(0.0, owner_.path_.jitterMs));
        return owner_.path_.baseMs + jitter(rng_);
    }

    // Schedules action for one chunk's delay from now, but not before the
    // lane's previous chunk.
    void schedule(QObject* context, Lane& lane, std::function<void()> action)
    {
        const double now = nowMs();
        const double due = std::max(lane.lastDeliveryMs, now + draw());
        lane.lastDeliveryMs = due;
        auto* timer = new QTimer(context);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer, &QTimer::timeout, context, [timer, action = std::move(action)] {
            action();
            timer->deleteLater();
        });
        timer->start(int(std::lround(std::max(0.0, due - now))));
    }

    void relay(QTcpSocket* client)
    {
        // An accepted socket starts as a child of the server. As a child of the worker it outlives
        // the server and is found by shutdown().
        client->setParent(this);
        auto* upstream = new QTcpSocket(this);
        auto up = std::make_shared<Lane>();
        auto down = std::make_shared<Lane>();
        // The lambdas hold guarded pointers, because a socket may be deleted while a delivery for
        // it still waits; that delivery then does nothing.
        QPointer<QTcpSocket> c(client), u(upstream);
        upstream->connectToHost(owner_.target_, owner_.targetPort_);

        connect(client, &QTcpSocket::readyRead, this, [this, c, u, up] {
            if (!c)
                return;
            const QByteArray data = c->readAll();
            ++owner_.chunks_;
            schedule(this, *up, [u, data] {
                if (u)
                    u->write(data);
            });
        });
        connect(upstream, &QTcpSocket::readyRead, this, [this, c, u, down] {
            if (!u)
                return;
            const QByteArray data = u->readAll();
            ++owner_.chunks_;
            schedule(this, *down, [c, data] {
                if (c)
                    c->write(data);
            });
        });
        // A close travels behind the data that went before it.
        connect(client, &QTcpSocket::disconnected, this, [this, c, u, up] {
            // Each socket's close ends the other side and frees itself, both after the lane's
            // delay.
            schedule(this, *up, [c, u] {
                if (u)
                    u->disconnectFromHost();
                if (c)
                    c->deleteLater();
            });
        });
        connect(upstream, &QTcpSocket::disconnected, this, [this, c, u, down] {
            schedule(this, *down, [c, u] {
                if (c)
                    c->disconnectFromHost();
                if (u)
                    u->deleteLater();
            });
        });
        // A server that closes or cannot be reached: the client learns it
        // behind whatever was already on its way to it.
        connect(upstream, &QTcpSocket::errorOccurred, this, [this, c, down](QAbstractSocket::SocketError) {
            schedule(this, *down, [c] {
                if (c)
                    c->disconnectFromHost();
            });
        });
    }

    DelayProxy& owner_;
    std::mt19937 rng_;
    QTcpServer* server_ = nullptr;
};

DelayProxy::DelayProxy(QHostAddress target, quint16 targetPort, Path path)
    : target_(std::move(target)), targetPort_(targetPort), path_(path)
{
}

DelayProxy::~DelayProxy()
{
    if (worker_)
        QMetaObject::invokeMethod(
            worker_, [this] { worker_->shutdown(); }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    // The thread has ended, so nothing runs on the worker any more.
    delete worker_;
}

bool DelayProxy::start()
{
    worker_ = new Worker(*this);
    worker_->moveToThread(&thread_);
    thread_.start();
    QMetaObject::invokeMethod(
        worker_, [this] { port_ = worker_->listen(); }, Qt::BlockingQueuedConnection);
    return port_ != 0;
}

} // namespace glimmora::testing
