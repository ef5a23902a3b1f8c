#include "http/HttpServer.h"
#include "log/Log.h"

#include "http/Connection.h"
#include "http/RequestChecks.h"
#include "http/ServerState.h"

#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <future>

namespace zelvo {

using detail::Connection;
using detail::error_code;
using detail::fail;
using detail::kShuttingDown;
using detail::tcp;
using detail::Waiting;
namespace asio = detail::asio;

void HttpServer::Parked::deliver(const std::shared_ptr<Waiting>& w, Reply reply)
{
    // Under the lock, so stop() cannot tear the server down in between.
    std::lock_guard lock(mutex);
    if (stopped || w->answered)
        return;
    w->answered = true;
    waiting.erase(w);
    if (const auto c = std::move(w->connection))
        c->post(std::move(reply));
}

void HttpServer::Impl::accept()
{
    acceptor.async_accept(asio::make_strand(io), [this](const error_code& ec, tcp::socket socket) {
        if (!acceptor.is_open())
            return;
        if (ec) {
            if (ec == asio::error::operation_aborted)
                return;
            // Out of descriptors, most likely: a moment for some to close.
            log::error(log::Category::Http, log::format("accept failed: %s", ec.message().c_str()));
            retry.expires_after(std::chrono::milliseconds(50));
            retry.async_wait([this](const error_code& e) {
                if (!e && acceptor.is_open())
                    accept();
            });
            return;
        }
        take(std::move(socket));
        // Each accept's completion queues behind the reads of every open
        // connection, so under a burst (a flood, or every phone back after a
        // Wi-Fi drop) a newcomer waited for thousands of them: the queue is
        // drained here, a bounded number at a time.
        for (int i = 0; i < kAcceptBurst; ++i) {
            tcp::socket next(asio::make_strand(io));
            error_code e;
            acceptor.accept(next, e); // non-blocking: would_block once the queue is empty
            if (e)
                break;
            take(std::move(next));
        }
        accept();
    });
}

void HttpServer::Impl::take(tcp::socket socket)
{
    if (guard.open() >= hardCap) {
        error_code ignored;
        socket.close(ignored);
        return;
    }
    auto c = std::make_shared<Connection>(*this, std::move(socket));
    guard.opened(c);
    asio::post(c->executor(), [c] { c->begin(); });
}

HttpServer::HttpServer(const Router& router, std::function<int64_t()> nowMs, HttpOptions options)
    : router_(router), nowMs_(std::move(nowMs)), options_(std::move(options)), parked_(std::make_shared<Parked>())
{
}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(const std::string& host, uint16_t port, std::string& error)
{
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
        error = "not an IPv4 address: " + host;
        return false;
    }
    if (impl_) {
        error = "already listening";
        return false;
    }
    {
        std::lock_guard lock(parked_->mutex);
        parked_->stopped = false;
        parked_->open = 0;
    }
    ConnectionGuard::Options guarded;
    guarded.maxConnections = std::size_t(options_.maxConnections);
    guarded.perIpBusyLimit = options_.perIpConnectionLimit;
    auto impl = std::make_unique<Impl>(*this, guarded);
    const tcp::endpoint endpoint(asio::ip::address_v4(ntohl(address.s_addr)), port);
    error_code ec;
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        impl->acceptor.bind(endpoint, ec);
    if (!ec)
        impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec)
        impl->acceptor.non_blocking(true, ec);
    if (ec) {
        error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message();
        return false;
    }
    impl->port = impl->acceptor.local_endpoint(ec).port();
    impl->accept();
    Impl& running = *impl;
    for (int i = 0; i < std::max(1, options_.threads); ++i)
        impl->threads.emplace_back([&running] {
            for (;;) {
                try {
                    running.io.run();
                    return;
                } catch (const std::exception& e) {
                    // A handler's surprise costs its connection, not the server.
                    log::error(log::Category::Http, log::format("http worker: %s", e.what()));
                }
            }
        });
    impl_ = std::move(impl);
    return true;
}

uint16_t HttpServer::port() const { return impl_ ? impl_->port : 0; }

void HttpServer::stop()
{
    if (!impl_)
        return;
    Impl& impl = *impl_;
    // No new connections while the parked ones drain.
    {
        std::promise<void> closed;
        asio::post(impl.acceptor.get_executor(), [&] {
            error_code ignored;
            impl.acceptor.close(ignored);
            impl.retry.cancel();
            closed.set_value();
        });
        closed.get_future().wait();
    }
    {
        std::unique_lock lock(parked_->mutex);
        parked_->stopped = true;
        for (const auto& w : parked_->waiting) {
            w->answered = true;
            if (const auto c = std::move(w->connection))
                c->post(fail(503, kShuttingDown));
        }
        parked_->waiting.clear();
        // Bounded: a client that does not read its answer is cut off.
        parked_->drained.wait_for(lock, std::chrono::seconds(2), [&] { return parked_->open <= 0; });
        // Not bounded: an upload's handler runs on its own thread against the
        // router and the stand, which go once we return.
        parked_->drained.wait(lock, [&] { return parked_->handlers <= 0; });
    }
    impl.work.reset();
    impl.io.stop();
    for (auto& t : impl.threads)
        t.join();
    impl_.reset();
}

} // namespace zelvo
