#include "Http.h"

#include <curl/curl.h>
#include <memory>
#include <mutex>

namespace zelvo::payments::detail {
namespace {

struct Sink {
    std::string body;
    bool tooLarge = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    const std::size_t bytes = size * count;
    if (sink->body.size() + bytes > kMaxAnswerBytes) {
        sink->tooLarge = true;
        return 0; // aborts the transfer
    }
    sink->body.append(data, bytes);
    return bytes;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

} // namespace

Outcome<HttpAnswer> httpExchange(const std::string& service, const std::string& method, const std::string& url,
                                 const std::vector<std::string>& headers, const std::string& body,
                                 const HttpTimeouts& timeouts)
{
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return Outcome<HttpAnswer>::failure(service + ": HTTP-Client konnte nicht angelegt werden.");
    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (const auto& header : headers) {
        curl_slist* grown = curl_slist_append(list.get(), header.c_str());
        if (!grown)
            return Outcome<HttpAnswer>::failure(service + ": HTTP-Client konnte nicht angelegt werden.");
        static_cast<void>(list.release());
        list.reset(grown);
    }
    Sink sink;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(h);
    if (sink.tooLarge)
        return Outcome<HttpAnswer>::failure(service + ": Antwort ist zu groß.");
    if (code == CURLE_OPERATION_TIMEDOUT)
        return Outcome<HttpAnswer>::failure(service + ": keine Antwort in der Frist (Zeitüberschreitung).");
    if (code != CURLE_OK)
        return Outcome<HttpAnswer>::failure(service + ": nicht erreichbar (" + curl_easy_strerror(code) + ").");
    HttpAnswer answer;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(sink.body);
    return Outcome<HttpAnswer>::success(std::move(answer));
}

} // namespace zelvo::payments::detail
