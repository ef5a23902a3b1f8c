#pragma once

#include "admin/DeviceCookies.h"
#include "http/Router.h"
#include "stand/Stand.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelvo {

// The PIN check behind every admin login, the app's and the web console's:
// one set of counters, so neither door gives a guesser more tries.
class AdminLogin {
public:
    explicit AdminLogin(Stand& stand) : stand_(stand), devices_(stand) {}

    // nullopt: the PIN is right. Otherwise the refusal: no PIN set (409),
    // too many attempts (429) or a wrong PIN (403), counted as a login.
    std::optional<Reply> checkPin(const Request& r, const std::string& pin);
    // A new device cookie for a browser or app that just proved the PIN,
    // and its Set-Cookie header value: Secure when the request came over
    // HTTPS, as a browser drops a Secure cookie set over plain HTTP (a
    // console opened at http://LAN-address:8080).
    struct Cookie {
        std::string value;
        std::string header;
    };
    Cookie deviceCookie(const Request& r, int64_t now);

private:
    Stand& stand_;
    DeviceCookies devices_;
};

// The round actions of the admin panel, for whoever has checked the asker:
// `allowed` runs under the stand's lock and answers a refusal or nullopt.
using AdminGate = std::function<std::optional<Reply>(Store&)>;
namespace admin {
Reply archive(Stand& stand, const AdminGate& allowed);
Reply next(Stand& stand, const AdminGate& allowed);
Reply deleteGroup(Stand& stand, const AdminGate& allowed, const Request& r);
Reply extend(Stand& stand, const AdminGate& allowed, const Request& r);
Reply requests(Stand& stand, const AdminGate& allowed);
// Brings back every photo held within the last day (the admin's and the
// visitors' deletions), with their rounds.
Reply restore(Stand& stand, const AdminGate& allowed);
} // namespace admin

// The stand's admin: login, admin_archive, admin_next, admin_delete_group, admin_extend,
// admin_requests.
void registerAdminArea(Router& router, Stand& stand, std::shared_ptr<AdminLogin> login);

} // namespace zelvo
