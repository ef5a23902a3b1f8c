#include "FakeHttpServer.h"

#include <arpa/inet.h>
#include <map>
#include <microhttpd.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Pending {
    FakeHttpServer::Request request;
};

std::string header(MHD_Connection* connection, const char* name)
{
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? value : "";
}

MHD_Result onRequest(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char* upload, size_t* uploadSize, void** state)
{
    if (*state == nullptr) {
        auto* pending = new Pending;
        pending->request.method = method;
        pending->request.url = url;
        pending->request.authorization = header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
        pending->request.contentType = header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
        MHD_get_connection_values(
            connection, MHD_GET_ARGUMENT_KIND,
            [](void* cls, MHD_ValueKind, const char* key, const char* value) {
                static_cast<std::map<std::string, std::string>*>(cls)->emplace(key, value ? value : "");
                return MHD_YES;
            },
            &pending->request.query);
        *state = pending;
        return MHD_YES;
    }
    auto* pending = static_cast<Pending*>(*state);
    if (*uploadSize > 0) {
        pending->request.body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    const auto reply = static_cast<FakeHttpServer*>(self)->handle(pending->request);
    MHD_Response* response =
        MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    const MHD_Result queued = MHD_queue_response(connection, reply.status, response);
    MHD_destroy_response(response);
    return queued;
}

void onCompleted(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode)
{
    delete static_cast<Pending*>(*state);
    *state = nullptr;
}

} // namespace

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler))
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION, 0, nullptr, nullptr,
                               &onRequest, this, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_NOTIFY_COMPLETED,
                               &onCompleted, nullptr, MHD_OPTION_END);
    if (!daemon_)
        throw std::runtime_error("fake HTTP server did not start");
    port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
}

FakeHttpServer::~FakeHttpServer()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    MHD_stop_daemon(daemon_);
}

std::string FakeHttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<FakeHttpServer::Request> FakeHttpServer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

FakeHttpServer::Reply FakeHttpServer::handle(const Request& request)
{
    const Reply reply = handler_(request);
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    // Slow on purpose, but never slower than the test's life.
    stopped_.wait_for(lock, reply.delay, [this] { return stopping_; });
    return reply;
}

std::string FakeHttpServer::deadUrl()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("no free loopback port");
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd); // the port is free again and refuses connections
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}
