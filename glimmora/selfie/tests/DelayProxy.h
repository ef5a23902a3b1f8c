#pragma once

#include <QHostAddress>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace glimmora::testing {

// A TCP relay on loopback that holds every chunk for a jittered delay in each
// direction, as a slow mobile link would. Order within a connection is kept
// (a chunk never overtakes an earlier one). It runs its own event loop on a
// thread of its own, so a busy test thread does not distort the delays.
class DelayProxy {
public:
    struct Path {
        // One-way delay of a chunk: baseMs plus a uniform draw from [0, jitterMs].
        double baseMs = 10;
        double jitterMs = 0;
        std::uint32_t seed = 1;
    };

    DelayProxy(QHostAddress target, quint16 targetPort, Path path);
    ~DelayProxy();
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    // Starts the thread and listens on 127.0.0.1 at a free port; false if
    // listening failed.
    bool start();
    quint16 port() const { return port_; }
    // Chunks relayed so far, both directions.
    int chunks() const { return chunks_.load(); }

private:
    class Worker;
    QHostAddress target_;
    quint16 targetPort_;
    Path path_;
    QThread thread_;
    Worker* worker_ = nullptr;
    quint16 port_ = 0;
    std::atomic<int> chunks_{0};
};

} // namespace glimmora::testing
