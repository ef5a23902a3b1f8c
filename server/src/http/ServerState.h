#pragma once

// The server's state the connections reach: its options, the router, the
// guard and the parked requests. Internal to server/src/http.

#include "http/ConnectionGuard.h"
#include "http/HttpDetail.h"
#include "http/HttpServer.h"
#include "http/UploadWorkers.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zelvo {
namespace detail {
struct Waiting;
}

// Every parked request, so that stop() can answer them. Shared with the
// Respond callbacks, which may outlive the server.
struct HttpServer::Parked {
    std::mutex mutex;
    std::condition_variable drained;
    bool stopped = false;
    int open = 0;     // parked requests not yet answered in full; stop() waits for them
    int handlers = 0; // upload handlers still running on their own threads; stop() waits for them too
    std::set<std::shared_ptr<detail::Waiting>> waiting;

    // Hands the reply to the connection's strand, the first time only.
    void deliver(const std::shared_ptr<detail::Waiting>& w, Reply reply);
};

struct HttpServer::Impl {
    Impl(HttpServer& s, const ConnectionGuard::Options& guarded)
        : router(s.router_), nowMs(s.nowMs_), options(s.options_), parked(s.parked_), guard(guarded),
          acceptor(detail::asio::make_strand(io)), retry(acceptor.get_executor())
    {
        hardCap = std::size_t(options.maxConnections) + std::size_t(options.maxConnections) / 8 + 32;
    }
    void accept();
    void take(detail::tcp::socket socket); // a new connection, or closed when full
    static constexpr int kAcceptBurst = 64;

    const Router& router;
    const std::function<int64_t()>& nowMs;
    const HttpOptions& options;
    std::shared_ptr<Parked> parked;
    // Destroyed after the io_context, whose handlers own the connections.
    ConnectionGuard guard;
    detail::asio::io_context io{std::max(1, options.threads)};
    detail::asio::executor_work_guard<detail::asio::io_context::executor_type> work{io.get_executor()};
    detail::tcp::acceptor acceptor;
    detail::asio::steady_timer retry; // after a failed accept (out of descriptors)
    std::vector<std::thread> threads;
    // Upload handlers; joined in stop() after the last handler has answered.
    detail::UploadWorkers uploads;
    std::size_t hardCap = 0; // beyond it, with nobody idle to make room, new connections are closed
    uint16_t port = 0;
};

} // namespace zelvo
