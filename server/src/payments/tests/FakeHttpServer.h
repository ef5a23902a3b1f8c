#pragma once
// A provider on loopback for the client tests: answers what the test says,
// records what it was sent, and can be slow on purpose.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct MHD_Daemon;

class FakeHttpServer {
public:
    struct Request {
        std::string method;
        std::string url;                          // the path, without the query
        std::map<std::string, std::string> query; // the query's fields, decoded
        std::string authorization;
        std::string contentType;
        std::string body;
    };
    struct Reply {
        unsigned status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};
    };
    using Handler = std::function<Reply(const Request&)>;

    explicit FakeHttpServer(Handler handler);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::string baseUrl() const;
    std::vector<Request> requests() const;

    // A loopback URL on which nothing listens.
    static std::string deadUrl();

    // libmicrohttpd's callbacks.
    Reply handle(const Request& request);

private:
    Handler handler_;
    MHD_Daemon* daemon_ = nullptr;
    unsigned short port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::vector<Request> requests_;
};
