#include "HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

namespace zelvo::test {

nlohmann::json HttpResponse::json() const
{
    // With exceptions turned off, a body that isn't JSON comes back as a discarded value, which is
    // turned into a plain null here.
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

std::string HttpResponse::header(const std::string& name) const
{
    // The lookup is exact and readResponse() stores names in lower case, so "Content-Length" finds
    // nothing where "content-length" does. A missing header and an empty one look the same.
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

bool sendAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return, where SIGPIPE would end the whole test program.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

int connectTo(int port, const std::string& sourceIp)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (!sourceIp.empty()) {
        // The port stays 0, so the kernel picks a free one and only the address is fixed.
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, sourceIp.c_str(), &src.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    // Small requests go out at once instead of waiting for earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

HttpClient::HttpClient(int port, std::string sourceIp, int timeoutMs)
    : port_(port), sourceIp_(std::move(sourceIp)), timeoutMs_(timeoutMs)
{
}

HttpClient::~HttpClient() { close(); }

void HttpClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // Bytes left from the old connection would otherwise be parsed as the start of the next
    // answer.
    buf_.clear();
}

bool HttpClient::connect()
{
    if (fd_ >= 0)
        return true;
    fd_ = connectTo(port_, sourceIp_);
    return fd_ >= 0;
}

bool HttpClient::fill()
{
    pollfd p{fd_, POLLIN, 0};
    // The timeout applies to each wait, not to the whole answer. Timeout, closed connection and
    // error all return false, so callers can't tell them apart.
    if (::poll(&p, 1, timeoutMs_) <= 0)
        return false;
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0)
        return false;
    buf_.append(tmp, std::size_t(n));
    return true;
}

HttpResponse HttpClient::readResponse()
{
    HttpResponse r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
        if (!fill())
            return r;
    std::istringstream head(buf_.substr(0, end));
    buf_.erase(0, end + 4);
    std::string line;
    std::getline(head, line);
    // "HTTP/1.1 200" has 12 characters: 9 up to and including the space, then the three digits
    // that atoi reads below.
    if (line.size() < 12)
        return r;
    r.status = std::atoi(line.c_str() + 9);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // A repeated header (Set-Cookie) keeps every value, in order.
        auto [it, fresh] = r.headers.emplace(name, value);
        if (!fresh)
            it->second += "\n" + value;
    }
    if (r.header("transfer-encoding") == "chunked") {
        while (true) {
            std::size_t eol;
            while ((eol = buf_.find("\r\n")) == std::string::npos)
                if (!fill())
                    return HttpResponse{};
            // Chunk sizes are hexadecimal: "1a" means 26 bytes.
            const std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
            buf_.erase(0, eol + 2);
            // The 2 extra bytes are the line break after the chunk's data. The last chunk, of size
            // 0, has one too, and it must be removed before the next answer on this connection.
            while (buf_.size() < size + 2)
                if (!fill())
                    return HttpResponse{};
            r.body.append(buf_, 0, size);
            buf_.erase(0, size + 2);
            if (size == 0)
                break;
        }
    } else if (!r.header("content-length").empty()) {
        const std::size_t len = std::stoul(r.header("content-length"));
        while (buf_.size() < len)
            if (!fill())
                return HttpResponse{};
        r.body = buf_.substr(0, len);
        buf_.erase(0, len);
    } else if (r.status != 304 && r.status != 204) {
        while (fill()) {
        }
        r.body = std::move(buf_);
        buf_.clear();
    }
    if (r.header("connection") == "close")
        close();
    return r;
}

HttpResponse HttpClient::request(const std::string& method, const std::string& target,
                                 const std::map<std::string, std::string>& headers, const std::string& body)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!connect())
            return {};
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const auto& [k, v] : headers)
            req += k + ": " + v + "\r\n";
        // A POST without a body still announces a length of 0, so the server knows not to wait for
        // one.
        if (!body.empty() || method == "POST")
            req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n";
        req += body;
        if (!sendAll(fd_, req)) {
            close();
            continue;
        }
        HttpResponse r = readResponse();
        if (r.status == 0) {
            close();
            // Only the first attempt, and only with a body under 64 KiB, is sent again. Otherwise
            // the answer with status 0 goes back to the caller.
            if (attempt == 0 && body.size() < 65536)
                continue; // a keep-alive connection the server had closed
        }
        return r;
    }
    return {};
}

HttpResponse HttpClient::raw(const std::string& bytes)
{
    // Malformed bytes start on a fresh connection, so nothing from an earlier request can affect
    // the answer. Nothing is sent twice here.
    close();
    if (!connect() || !sendAll(fd_, bytes))
        return {};
    return readResponse();
}

std::string urlEncode(const std::string& s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would be outside what isalnum accepts and would
    // index before hex. A space becomes %20, and the two UTF-8 bytes C3 BC become %C3%BC.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out += char(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string apiTarget(const std::string& action, const std::map<std::string, std::string>& fields)
{
    // The action goes in unencoded, so it has to be made of characters that are fine in a query.
    std::string t = "/zelvo/api.php?action=" + action;
    for (const auto& [k, v] : fields)
        t += "&" + urlEncode(k) + "=" + urlEncode(v);
    return t;
}

std::string multipartBody(const std::string& boundary, const std::map<std::string, std::string>& fields,
                          const std::vector<unsigned char>& jpeg)
{
    std::string b;
    for (const auto& [k, v] : fields)
        b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    b += "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"foto.jpg\"\r\n"
        "Content-Type: image/jpeg\r\n\r\n";
    b.append(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    b += "\r\n--" + boundary + "--\r\n";
    return b;
}

} // namespace zelvo::test
