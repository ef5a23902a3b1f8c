#pragma once

#include "Service.h"

#include <cstdint>
#include <string>

struct MHD_Daemon;

namespace zelvo {

// libmicrohttpd front: epoll with a small pool of threads, so many kiosks
// and phones can keep idle connections open; time-outs and a per-address
// connection limit against stalled clients; uploads streamed to a temporary
// file under a hard cap. Parses requests into Service::Request and writes
// the service's answers; it holds no rules of its own.
class HttpServer {
public:
    HttpServer(Service& service, const Config& config);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // host must be an IPv4 address; port 0 picks a free one.
    bool start(const std::string& host, uint16_t port, std::string& error);
    uint16_t port() const;
    void stop();

    struct Impl;

private:
    Service& service_;
    const Config& config_;
    MHD_Daemon* daemon_ = nullptr;
};

} // namespace zelvo
