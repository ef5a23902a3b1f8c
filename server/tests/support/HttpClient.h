#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::test {

struct HttpResponse {
    int status = 0;                             // 0: no answer (connection closed or timed out)
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;

    nlohmann::json json() const;
    std::string header(const std::string& lowerName) const;
};

// A tiny blocking HTTP/1.1 client over one keep-alive TCP connection, enough
// to talk to the server under test on loopback. Reconnects when the server
// closed the connection.
class HttpClient {
public:
    // sourceIp binds the local end (127.0.0.N) so tests can play many clients.
    explicit HttpClient(int port, std::string sourceIp = {}, int timeoutMs = 10000);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpResponse request(const std::string& method, const std::string& target,
                         const std::map<std::string, std::string>& headers = {}, const std::string& body = {});
    HttpResponse get(const std::string& target, const std::map<std::string, std::string>& headers = {})
    {
        return request("GET", target, headers);
    }
    // Sends raw bytes and reads one response (for malformed requests).
    HttpResponse raw(const std::string& bytes);
    void close();

private:
    bool connect();
    HttpResponse readResponse();
    bool fill();

    int port_;
    std::string sourceIp_;
    int timeoutMs_;
    int fd_ = -1;
    std::string buf_;
};

// Percent-encodes a query value.
std::string urlEncode(const std::string& s);
// "?action=...&k=v..." for api.php.
std::string apiTarget(const std::string& action, const std::map<std::string, std::string>& fields = {});
// The app's multipart body: text fields, then the photo as "photo"/"foto.jpg".
std::string multipartBody(const std::string& boundary, const std::map<std::string, std::string>& fields,
                          const std::vector<unsigned char>& jpeg);

// A connected socket (optionally bound to sourceIp), or -1.
int connectTo(int port, const std::string& sourceIp = {});
// Writes all of data to a socket; false when the peer stops taking it.
bool sendAll(int fd, const std::string& data);

} // namespace zelvo::test
