#pragma once

#include "http/Message.h"
#include "http/StaticFiles.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvo {

// GET for every action and page, POST only where a route takes it (uploads),
// HEAD for pages and files; anything else is refused before routing.
enum class Method { Get, Post, Head };

using Handler = std::function<Reply(const Request&)>;
// Hands over the reply of a deferred request, once, from any thread.
using Respond = std::function<void(Reply)>;
// Starts work whose answer comes later (a payment provider's); must not wait
// for it, so the HTTP worker thread goes on serving others.
using DeferredHandler = std::function<void(const Request&, Respond)>;
// Runs before an upload's body is read, so nobody streams 25 MiB only to
// hear 403. A reply refuses the upload.
using Precheck = std::function<std::optional<Reply>(const Request&)>;

struct Route {
    std::string name; // for the log
    Handler handler;
    DeferredHandler deferred;
    bool upload = false;               // the body is a multipart photo, streamed to a file
    std::string uploadField = "photo"; // the multipart part streamed to the file
    bool form = false;                 // a POST whose small form body adds to the fields
    Precheck precheck;
    bool isAction = true; // api.php, not a page beside it
};

// Maps (method, action) of `<base>api.php?action=…` and the pages beside it
// (`<base>photo.php`) to handlers; everything else under the base path is a
// static file from the site folder, if one is given. Areas add their actions
// at start-up, before the server runs; afterwards it is only read.
class Router {
public:
    explicit Router(std::string basePath, std::unique_ptr<StaticFiles> site = {});

    void add(Method method, const std::string& action, Handler handler);
    // An action read with GET; a POST to it is answered 405.
    void any(const std::string& action, const Handler& handler);
    void addDeferred(Method method, const std::string& action, DeferredHandler handler);
    // A POST whose body is a photo; precheck runs before the body is read.
    void addUpload(const std::string& action, Handler handler, Precheck precheck, std::string field = "photo");
    // A POST whose fields come in a small form body (urlencoded or
    // multipart text), so secrets stay out of URLs and proxy logs.
    void addForm(const std::string& action, Handler handler);
    // Every action starting with prefix that has no route of its own.
    void addPrefix(const std::string& prefix, Handler handler);
    // `<base>name`, GET and HEAD.
    void addPage(const std::string& name, const std::string& logName, Handler handler);
    // `<base>prefix…` (prefix ends in "/") from a folder of its own, GET and
    // HEAD; `<base>prefix` itself is its index.html.
    void addFolder(const std::string& prefix, std::unique_ptr<StaticFiles> files);
    // Runs before every action's handler (not pages or files).
    void beforeActions(std::function<void()> hook) { beforeActions_ = std::move(hook); }

    struct Resolved {
        const Route* route = nullptr;
        std::optional<Reply> reply; // answered without a handler
        std::string logName;
    };
    // Takes the action out of req's fields. Either route or reply is set.
    Resolved resolve(const std::string& path, Method method, Request& req) const;
    // Calls the route's handler; an exception becomes a 500.
    Reply run(const Route& route, const Request& req) const;
    // Starts a deferred route; an exception becomes a 500 reply at once.
    void start(const Route& route, const Request& req, const Respond& respond) const;

    const std::string& basePath() const { return base_; }

private:
    void hook() const;

    std::string base_;
    std::unique_ptr<StaticFiles> site_;
    std::map<std::pair<Method, std::string>, Route> actions_;
    std::vector<std::pair<std::string, Route>> prefixes_;
    std::map<std::string, Route> pages_;
    std::vector<std::pair<std::string, std::unique_ptr<StaticFiles>>> folders_;
    std::function<void()> beforeActions_;
};

// The answer every refusal shares: a German sentence under "error".
Reply errorReply(int status, const std::string& message);

} // namespace zelvo
