#include "http/Router.h"
#include "log/Log.h"

#include <cstdio>
#include <unistd.h>

namespace zelvo {
namespace {

constexpr const char* kInternal = "Interner Fehler – bitte später erneut versuchen.";

// Only well-formed action names reach the log; anything else shows as "?".
std::string safeName(const std::string& s)
{
    if (s.empty() || s.size() > 40)
        return "?";
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || c == '_'))
            return "?";
    return s;
}

} // namespace

OpenFile::~OpenFile()
{
    if (fd >= 0)
        ::close(fd);
}

Reply errorReply(int status, const std::string& message)
{
    Reply r;
    r.status = status;
    r.body = nlohmann::json{{"error", message}};
    return r;
}

Router::Router(std::string basePath, std::unique_ptr<StaticFiles> site)
    : base_(std::move(basePath)), site_(std::move(site))
{
}

// The key is the pair of method and action, so GET and POST of one name are separate routes, and
// adding the same pair again replaces the earlier route.
void Router::add(Method method, const std::string& action, Handler handler)
{
    Route r;
    r.name = action;
    r.handler = std::move(handler);
    actions_[{method, action}] = std::move(r);
}

void Router::any(const std::string& action, const Handler& handler) { add(Method::Get, action, handler); }

void Router::addDeferred(Method method, const std::string& action, DeferredHandler handler)
{
    // handler stays empty, so this route has to go through start; run would call an empty
    // function.
    Route r;
    r.name = action;
    r.deferred = std::move(handler);
    actions_[{method, action}] = std::move(r);
}

void Router::addForm(const std::string& action, Handler handler)
{
    Route r;
    r.name = action;
    r.handler = std::move(handler);
    r.form = true;
    actions_[{Method::Post, action}] = std::move(r);
}

void Router::addUpload(const std::string& action, Handler handler, Precheck precheck, std::string field)
{
    Route r;
    r.name = action;
    r.handler = std::move(handler);
    r.upload = true;
    r.uploadField = std::move(field);
    r.precheck = std::move(precheck);
    actions_[{Method::Post, action}] = std::move(r);
    // The upload's name gets a GET route too, so a GET hears this sentence rather than resolve's
    // general 405. It replaces a GET action added earlier under the same name.
    add(Method::Get, action, [](const Request&) { return errorReply(405, "Fotos werden per POST hochgeladen."); });
}

void Router::addPrefix(const std::string& prefix, Handler handler)
{
    Route r;
    r.name = prefix;
    r.handler = std::move(handler);
    // Tried in the order added, the first match winning, so a longer prefix has to be added before
    // a shorter one that it begins with.
    prefixes_.emplace_back(prefix, std::move(r));
}

void Router::addPage(const std::string& name, const std::string& logName, Handler handler)
{
    Route r;
    r.name = logName;
    r.handler = std::move(handler);
    r.isAction = false;
    pages_[name] = std::move(r);
}

void Router::addFolder(const std::string& prefix, std::unique_ptr<StaticFiles> files)
{
    folders_.emplace_back(prefix, std::move(files));
}

Router::Resolved Router::resolve(const std::string& path, Method method, Request& req) const
{
    Resolved out;
    if (path.size() < base_.size() || path.compare(0, base_.size(), base_) != 0) {
        out.logName = "-";
        out.reply = errorReply(404, "Nicht gefunden.");
        return out;
    }
    const std::string rest = path.substr(base_.size());
    if (rest == "api.php") {
        const auto a = req.fields.find("action");
        req.action = a == req.fields.end() ? std::string() : a->second;
        req.fields.erase("action");
        out.logName = safeName(req.action);
        if (method != Method::Head)
            if (const auto it = actions_.find({method, req.action}); it != actions_.end()) {
                out.route = &it->second;
                return out;
            }
        const bool known = actions_.count({Method::Get, req.action}) || actions_.count({Method::Post, req.action});
        for (const auto& [prefix, route] : prefixes_)
            if (req.action.starts_with(prefix)) {
                if (method == Method::Get) {
                    out.route = &route;
                    return out;
                }
                out.reply = errorReply(405, "Diese Aktion nimmt nur GET an.");
                return out;
            }
        if (known)
            out.reply = errorReply(405,
                                   method == Method::Post && actions_.count({Method::Get, req.action})
                                       ? "Diese Aktion nimmt nur GET an."
                                       : "Diese Methode passt nicht zu dieser Aktion.");
        else
            out.reply = errorReply(404, "Unbekannte Aktion.");
        return out;
    }
    if (const auto it = pages_.find(rest); it != pages_.end()) {
        if (method == Method::Post) {
            out.logName = it->second.name;
            out.reply = errorReply(405, "Diese Seite nimmt nur GET an.");
            return out;
        }
        out.route = &it->second;
        out.logName = it->second.name;
        return out;
    }
    for (const auto& [prefix, files] : folders_)
        if (rest.starts_with(prefix)) {
            out.logName = "static";
            if (method != Method::Post)
                if (auto file = files->serve(rest.substr(prefix.size()), req)) {
                    out.reply = std::move(*file);
                    return out;
                }
            out.reply = errorReply(404, "Nicht gefunden.");
            return out;
        }
    if (site_ && method != Method::Post) {
        out.logName = "static";
        if (auto file = site_->serve(rest, req)) {
            out.reply = std::move(*file);
            return out;
        }
    } else {
        out.logName = "-";
    }
    out.reply = errorReply(404, "Nicht gefunden.");
    return out;
}

void Router::hook() const
{
    if (beforeActions_)
        beforeActions_();
}

Reply Router::run(const Route& route, const Request& req) const
{
    try {
        if (route.isAction)
            hook();
        return route.handler(req);
    } catch (const std::exception& e) {
        log::error(
            log::Category::Http,
            log::format("%s failed: %s", req.action.empty() ? route.name.c_str() : req.action.c_str(), e.what()));
        return errorReply(500, kInternal);
    }
}

void Router::start(const Route& route, const Request& req, const Respond& respond) const
{
    try {
        hook();
        route.deferred(req, respond);
    } catch (const std::exception& e) {
        log::error(log::Category::Http, log::format("%s failed: %s", route.name.c_str(), e.what()));
        respond(errorReply(500, kInternal));
    }
}

} // namespace zelvo
