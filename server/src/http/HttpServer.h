#pragma once

#include "http/Router.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelvo {

struct HttpOptions {
    int threads = 2;
    int connectionTimeoutSeconds = 30;       // per activity, e.g. while a body arrives
    int headerTimeoutSeconds = 10;           // a request's headers, in total
    int maxConnections = 2000;               // beyond: the longest-idle one is closed
    int perIpConnectionLimit = 64;           // requests in progress per client address
    int bodyMinBytesPerSecond = 1024;        // a body slower than this on average is cut (0: never)
    int bodyGraceSeconds = 10;               // ... after this long
    std::vector<std::string> trustedProxies; // peers whose X-Real-IP is believed
    bool accessLog = true;
    int64_t uploadMaxBytes = 25 * 1024 * 1024;
    std::string scratchDir; // where upload bodies are streamed
};

// The HTTP front: Boost.Asio with a small pool of threads, so many kiosks
// and phones can keep idle connections open; Beast's parser reads the
// requests, with the stricter checks a proxy in front needs, and every
// refusal is one JSON answer. A total header deadline, a connection cap with
// longest-idle eviction and a per-address limit of requests in progress
// stand against slow and flooding clients; uploads are streamed to a
// temporary file under a hard cap; deferred replies park their connection
// instead of a worker thread; files go out by sendfile(2). Parses requests
// for the router and writes its answers; it holds no rules of its own.
class HttpServer {
public:
    // nowMs stamps every JSON answer with the stand's clock.
    HttpServer(const Router& router, std::function<int64_t()> nowMs, HttpOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // host must be an IPv4 address; port 0 picks a free one.
    bool start(const std::string& host, uint16_t port, std::string& error);
    uint16_t port() const;
    // Deferred requests still waiting are answered 503 first.
    void stop();

    struct Impl;
    struct Parked;

private:
    const Router& router_;
    std::function<int64_t()> nowMs_;
    HttpOptions options_;
    std::shared_ptr<Parked> parked_;
    std::unique_ptr<Impl> impl_; // while started
};

} // namespace zelvo
