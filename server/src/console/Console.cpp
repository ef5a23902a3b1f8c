#include "console/Console.h"

#include "area/Replies.h"
#include "area/TypedText.h"
#include "stand/CardOrders.h"
#include "cards/CardPrinter.h"
#include "stand/CardPrints.h"
#include "cards/Cards.h"
#include "operations/Operator.h"
#include "stand/ConsoleSessions.h"
#include "console/Qr.h"
#include "payments/Money.h"
#include "payments/service/BankImport.h"
#include "payments/service/OrderSeam.h"
#include "stand/Crypto.h"

#include <arpa/inet.h>
#include <tuple>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

namespace zelvo {
namespace {

using json = nlohmann::json;

constexpr const char* kCookie = "zelvo_console";
constexpr const char* kNoSession = "Nicht angemeldet.";
constexpr const char* kForeign = "Anfrage von einer fremden Seite abgelehnt.";
constexpr const char* kBadCsrf = "Sicherheitsmerkmal fehlt oder ist falsch – bitte die Seite neu laden.";
constexpr int kUnmatchedPage = 50;
constexpr std::size_t kCamtLinesShown = 200;
constexpr const char* kNoCards = "Postkarten sind an diesem Stand nicht eingeschaltet.";
constexpr const char* kNoOrder = "Bestellung nicht gefunden.";

double seconds(int64_t ms) { return double(ms) / 1000.0; }
json secondsOrNull(const std::optional<int64_t>& ms) { return ms ? json(seconds(*ms)) : json(nullptr); }

json qrJson(const std::string& text)
{
    const auto qr = qrPath(text);
    return qr ? json{{"size", qr->size}, {"d", qr->d}} : json(nullptr);
}

class ConsoleArea {
public:
    ConsoleArea(Stand& stand, std::shared_ptr<AdminLogin> admins) : stand_(stand), admins_(std::move(admins)) {}

    // A changing request must come from a page of the console: the browser
    // names its origin in Origin, which a foreign page cannot forge. The
    // Host header is no proof: a page under a name of its own can point the
    // name at the stand (DNS rebinding), and then Origin and Host agree. So
    // the origin is one configured, or, without one, the typed address of a
    // LAN or loopback stand, which no other site's page can have.
    bool sameOrigin(const Request& r) const
    {
        if (!r.origin)
            return false;
        const auto& configured = stand_.config().publicOrigins;
        if (!configured.empty())
            return std::find(configured.begin(), configured.end(), *r.origin) != configured.end();
        if (!r.host || r.host->empty() || !addressLiteral(*r.host))
            return false;
        if (*r.origin == "https://" + *r.host)
            return true;
        return !r.viaTls && *r.origin == "http://" + *r.host;
    }

    // "192.168.1.20:8080", "[::1]:8080", "localhost:8080": a host no DNS
    // answer decides.
    static bool addressLiteral(std::string_view host)
    {
        std::string name;
        if (!host.empty() && host.front() == '[') {
            const auto end = host.find(']');
            if (end == std::string_view::npos)
                return false;
            name = std::string(host.substr(1, end - 1));
            in6_addr v6{};
            return inet_pton(AF_INET6, name.c_str(), &v6) == 1;
        }
        name = std::string(host.substr(0, host.find(':')));
        in_addr v4{};
        return name == "localhost" || inet_pton(AF_INET, name.c_str(), &v4) == 1;
    }

    // nullopt: the request may go on.
    std::optional<Reply> admit(const Request& r, bool changing)
    {
        if (changing && !sameOrigin(r))
            return fail(403, kForeign);
        if (!r.consoleSession || r.consoleSession->empty() || r.consoleSession->size() > 64)
            return fail(401, kNoSession);
        if (changing && (!r.csrfToken || !console::csrfMatches(*r.consoleSession, *r.csrfToken)))
            return fail(403, kBadCsrf);
        std::lock_guard lock(stand_.lock());
        if (!console::touchSession(stand_.writer(), hashToken(*r.consoleSession), stand_.nowMs()))
            return fail(401, "Die Sitzung ist abgelaufen – bitte neu anmelden.");
        return std::nullopt;
    }

    std::string sessionCookie(const Request& r, const std::string& value, bool clear) const
    {
        std::string c =
            std::string(kCookie) + "=" + value + "; Path=" + stand_.config().basePath + "; HttpOnly; SameSite=Strict";
        if (clear)
            c += "; Max-Age=0";
        if (r.viaTls)
            c += "; Secure";
        return c;
    }

    Reply login(const Request& r)
    {
        if (!sameOrigin(r))
            return fail(403, kForeign);
        const std::string* pin = r.field("pin");
        if (!pin)
            return missing("pin");
        if (auto refused = admins_->checkPin(r, *pin))
            return *refused;
        const int64_t now = stand_.nowMs();
        const std::string token = randomToken();
        {
            std::lock_guard lock(stand_.lock());
            console::addSession(stand_.writer(), hashToken(token), now);
        }
        Reply reply = answer(json{{"csrf", console::csrfFor(token)}});
        reply.cookies.push_back(sessionCookie(r, token, false));
        reply.cookies.push_back(admins_->deviceCookie(r, now).header);
        return reply;
    }

    Reply logout(const Request& r)
    {
        {
            std::lock_guard lock(stand_.lock());
            console::dropSession(stand_.writer(), hashToken(*r.consoleSession));
        }
        Reply reply = ok();
        reply.cookies.push_back(sessionCookie(r, "", true));
        return reply;
    }

    Reply session(const Request& r)
    {
        return answer(json{{"csrf", console::csrfFor(*r.consoleSession)},
                           {"cards", stand_.config().cards.enabled},
                           {"idle_seconds", kConsoleIdleMs / 1000}});
    }

    Reply devices(const Request&)
    {
        json kiosks = json::array(), phones = json::array(), invites = json::array();
        std::shared_lock lock(stand_.lock());
        Store& s = stand_.reader();
        for (const Device& d : s.devices()) {
            json j{{"id", d.id},
                   {"kind", kindName(d.kind)},
                   {"name", d.name},
                   {"active", d.active},
                   {"created_at", seconds(d.createdMs)}};
            if (d.kind == DeviceKind::Photographer) {
                j["last_upload"] = secondsOrNull(console::lastUpload(s, d.id));
                phones.push_back(j);
            } else {
                j["last_seen"] = secondsOrNull(stand_.lastSeen(d.id));
                if (d.kind == DeviceKind::Robot)
                    j["shutter"] = d.shutter;
                kiosks.push_back(j);
            }
        }
        for (const Invite& i : s.invites())
            invites.push_back(json{{"id", i.id},
                                   {"created_at", seconds(i.createdMs)},
                                   {"expires_at", seconds(i.expiresMs)},
                                   {"uses", i.uses}});
        return answer(json{{"devices", kiosks}, {"photographers", phones}, {"invites", invites}});
    }

    Reply addDevice(const Request& r)
    {
        const std::string* kindText = r.field("kind");
        if (!kindText)
            return missing("kind");
        const auto kind = kindFromName(*kindText);
        if (!kind || *kind == DeviceKind::Photographer)
            return invalid("kind");
        const std::string* nameText = r.field("name");
        if (!nameText)
            return missing("name");
        const std::string name = trimBlanks(*nameText);
        if (const auto problem = typedTextProblem(name, "Name"))
            return fail(400, *problem);
        if (name.empty() || codePoints(name) > 60)
            return fail(400, "Der Name braucht 1 bis 60 Zeichen.");
        const auto added = Operator(stand_).addDevice(*kind, name);
        // The token exists only in this answer: the stand keeps its hash.
        return ok(json{{"id", added.id}, {"token", added.token}, {"qr", qrJson(added.token)}});
    }

    Reply revokeDevice(const Request& r)
    {
        const auto [id, bad] = idField(r, "id");
        if (bad)
            return *bad;
        if (!Operator(stand_).revokeDevice(id))
            return fail(404, "Gerät nicht gefunden.");
        return ok();
    }

    Reply setShutter(const Request& r)
    {
        const auto [id, bad] = idField(r, "id");
        if (bad)
            return *bad;
        const std::string* shutter = r.field("shutter");
        if (!shutter)
            return missing("shutter");
        if (*shutter != "auto" && *shutter != "manual" && !shutter->empty())
            return invalid("shutter");
        if (!Operator(stand_).setShutter(id, *shutter))
            return fail(404, "Fotoautomat nicht gefunden.");
        return ok();
    }

    Reply invite(const Request& r)
    {
        int hours = stand_.config().inviteHours;
        if (const std::string* h = r.field("hours"); h && !h->empty()) {
            const auto n = parseId(h);
            if (!n || *n > 24 * 365)
                return invalid("hours");
            hours = int(*n);
        }
        const auto made = Operator(stand_).invitePhotographer(hours);
        // The poster's code opens the photographer's web page with the
        // invite filled in; the origin is this page's own (a change is
        // refused unless the browser named it).
        const std::string link =
            (r.origin ? *r.origin : std::string()) + stand_.config().basePath + "fotograf.html#/r/" + made.token;
        return ok(json{{"id", made.id},
                       {"token", made.token},
                       {"link", link},
                       {"expires_at", seconds(stand_.nowMs() + int64_t(hours) * 60 * kMinute)},
                       {"qr", qrJson(link)}});
    }

    Reply block(const Request& r)
    {
        const auto [id, bad] = idField(r, "id");
        if (bad)
            return *bad;
        if (!Operator(stand_).blockPhotographer(id))
            return fail(404, "Gerät nicht gefunden.");
        return ok();
    }

    Reply rounds(const Request&)
    {
        Reply reply = admin::archive(stand_, allowed());
        std::lock_guard lock(stand_.lock());
        const Round current = stand_.currentRound();
        reply.body["current"] = json{{"id", current.id},
                                     {"count", stand_.writer().photoCount(current.id)},
                                     {"started_at", seconds(current.createdMs)}};
        return reply;
    }

    // After admit(): the admin panel's actions need no further check.
    static AdminGate allowed()
    {
        return [](Store&) { return std::optional<Reply>(); };
    }

    Reply cards(const Request& r)
    {
        json orders = json::array(), unmatched = json::array();
        int64_t unmatchedTotal = 0;
        std::optional<int64_t> unmatchedNext;
        json printer = nullptr;
        const bool printing = !stand_.config().cards.printer.empty();
        if (stand_.config().cards.enabled) {
            std::shared_lock lock(stand_.lock());
            cards::CardOrders all(stand_.reader());
            if (printing)
                printer = cards::printerState(stand_.reader()).value_or("Drucker wird gefragt …");
            // Addresses and texts stay out of the list: the state is what the
            // stand works by.
            for (const auto& o : all.all(200))
                orders.push_back(json{{"id", o.id},
                                      {"state", cards::stateName(o.state)},
                                      {"created_at", seconds(o.createdMs)},
                                      {"ordered_at", secondsOrNull(o.orderedMs)},
                                      {"paid_at", secondsOrNull(o.paidMs)},
                                      {"sent_at", secondsOrNull(o.sentMs)},
                                      {"price", o.orderedMs ? json(cards::euros(o.priceCents)) : json(nullptr)},
                                      {"reference", o.creditorReference.value_or("")},
                                      {"paid_method", o.paidMethod.value_or("")},
                                      {"print_error", o.printError ? json("Drucken fehlgeschlagen") : json(nullptr)},
                                      {"print_state", printing ? printState(o) : json(nullptr)},
                                      {"prints", o.prints},
                                      {"returned", o.returned}});
            // The money nobody's order claims can pile up (a statement with
            // thousands of strangers' transfers): it comes in pages.
            const auto before = r.field("unmatched_before");
            int64_t beforeId = 0;
            if (before && !before->empty()) {
                const auto [id, bad] = idField(r, "unmatched_before");
                if (bad)
                    return *bad;
                beforeId = id;
            }
            const auto page = all.unmatchedPayments(beforeId, kUnmatchedPage + 1);
            for (std::size_t i = 0; i < page.size() && i < std::size_t(kUnmatchedPage); ++i) {
                const auto& p = page[i];
                unmatched.push_back(json{{"id", p.id},
                                         {"method", p.method},
                                         {"amount", cards::euros(p.amountCents)},
                                         {"reference", p.reference},
                                         {"outcome", p.outcome},
                                         {"created_at", seconds(p.createdMs)}});
            }
            unmatchedTotal = all.unmatchedCount();
            if (page.size() > std::size_t(kUnmatchedPage))
                unmatchedNext = page[kUnmatchedPage - 1].id;
        }
        return answer(json{{"enabled", stand_.config().cards.enabled},
                           {"test_mode", stand_.config().cards.testMode},
                           {"printer", printer},
                           {"orders", orders},
                           {"unmatched", unmatched},
                           {"unmatched_total", unmatchedTotal},
                           {"unmatched_next", unmatchedNext ? json(*unmatchedNext) : json(nullptr)}});
    }

    // Where a card stands with the printer, in the words the printer gave
    // (our own German, never the visitor's text). Needs the stand's lock.
    json printState(const cards::CardOrder& o)
    {
        if (o.state == cards::OrderState::sent)
            return "Gedruckt";
        if (o.state != cards::OrderState::paid)
            return nullptr;
        if (o.printError)
            return *o.printError;
        return CardPrints(stand_.reader().db()).of(o.id).jobId ? "Im Drucker" : "Wartet auf den Drucker";
    }

    // The order behind "id", or the refusal.
    std::variant<cards::CardOrder, Reply> order(const Request& r)
    {
        if (!stand_.config().cards.enabled)
            return fail(404, kNoCards);
        const auto [id, bad] = idField(r, "id");
        if (bad)
            return *bad;
        std::shared_lock lock(stand_.lock());
        auto o = cards::CardOrders(stand_.reader()).byId(id);
        if (!o)
            return fail(404, kNoOrder);
        return *o;
    }

    Reply markPaid(const Request& r)
    {
        if (!stand_.config().cards.enabled)
            return fail(404, kNoCards);
        const auto [id, bad] = idField(r, "id");
        if (bad)
            return *bad;
        cards::MarkPaid outcome;
        {
            // The state is read and changed under one lock: only an order
            // waiting for its money takes cash, and a second tap must not
            // record a payment the stand never received.
            std::lock_guard lock(stand_.lock());
            cards::CardOrders orders(stand_.writer());
            const auto o = orders.byId(id);
            if (!o)
                return fail(404, kNoOrder);
            if (o->state != cards::OrderState::ordered)
                return fail(409,
                            o->state == cards::OrderState::open ? "Diese Karte ist noch nicht bestellt."
                                                                : "Diese Karte ist schon bezahlt.");
            outcome = orders.markPaid(o->id, stand_.config().cards.testMode ? "test" : "cash", o->priceCents,
                                      o->creditorReference.value_or(""), "", stand_.nowMs());
        }
        if (outcome != cards::MarkPaid::paid)
            return fail(409, "Die Zahlung ist vermerkt, die Karte aber nicht als bezahlt markiert.");
        return ok(json{{"state", "paid"}});
    }

    Reply reprint(const Request& r)
    {
        auto found = order(r);
        if (auto* refused = std::get_if<Reply>(&found))
            return *refused;
        const auto& o = std::get<cards::CardOrder>(found);
        if (o.state != cards::OrderState::paid && o.state != cards::OrderState::sent)
            return fail(409, "Nur bezahlte Karten werden gedruckt.");
        if (o.state == cards::OrderState::paid && !stand_.config().cards.printer.empty())
            return fail(409, "Die Karte ist schon auf dem Weg zum Drucker.");
        if (cards::reprintCard(stand_, o))
            return fail(500, "Die Karte konnte nicht gedruckt werden.");
        std::lock_guard lock(stand_.lock());
        const auto now = cards::CardOrders(stand_.writer()).byId(o.id);
        return ok(json{{"state", now ? std::string(cards::stateName(now->state)) : "paid"}});
    }

    Reply pdf(const Request& r)
    {
        auto found = order(r);
        if (auto* refused = std::get_if<Reply>(&found))
            return *refused;
        const auto& o = std::get<cards::CardOrder>(found);
        const std::string path = cards::cardPdfPath(stand_, o.id);
        struct stat st {};
        if (o.state != cards::OrderState::sent || ::stat(path.c_str(), &st) != 0)
            return fail(404, "Zu dieser Karte gibt es kein PDF.");
        Reply reply;
        reply.file =
            FileReply{path,
                      nullptr,
                      "",
                      "application/pdf",
                      "private, no-store",
                      {{"Content-Disposition", "inline; filename=\"karte-" + std::to_string(o.id) + ".pdf\""}}};
        return reply;
    }

    Reply camt(const Request& r)
    {
        if (auto e = admit(r, true))
            return *e;
        if (!stand_.config().cards.enabled)
            return fail(404, kNoCards);
        if (!r.uploadPath)
            return fail(400, "Bitte eine camt-Datei (XML) wählen.");
        auto ledger = payments::openOrderLedger(stand_);
        if (!ledger)
            return fail(404, kNoCards);
        payments::PaymentJournal journal(stand_);
        const auto result = payments::importCamtStatement(*r.uploadPath, journal, *ledger, stand_.nowMs());
        if (!result.error.empty())
            return fail(400, result.error);
        // A month of a busy account is tens of thousands of entries: the
        // page gets the counts, and the lines only of the first ones.
        json entries = json::array();
        int paid = 0;
        for (const auto& e : result.entries) {
            const bool marked = e.recorded == payments::PaymentRecorded::MarkedPaid;
            paid += marked;
            if (entries.size() >= kCamtLinesShown)
                continue;
            entries.push_back(json{{"reference", e.reference},
                                   {"position", e.entry.position},
                                   {"amount", payments::formatCents(e.entry.amountCents)},
                                   {"currency", e.entry.currency},
                                   {"paid", marked},
                                   {"order_id", e.orderId ? json(*e.orderId) : json(nullptr)},
                                   {"note", note(e)}});
        }
        return ok(json{{"entries", entries}, {"entries_total", result.entries.size()}, {"paid", paid}});
    }

    static const char* note(const payments::ImportedEntry& e)
    {
        using payments::EntryVerdict;
        if (e.recorded == payments::PaymentRecorded::MarkedPaid)
            return "bezahlt";
        switch (e.verdict) {
        case EntryVerdict::Underpaid:
            return "weniger als der Preis";
        case EntryVerdict::OrderAlreadyPaid:
            return "Karte war schon bezahlt";
        case EntryVerdict::WrongCurrency:
            return "nicht in Euro";
        case EntryVerdict::AlreadyImported:
            return "schon eingelesen";
        case EntryVerdict::Reversal:
            return "Storno der Bank, zahlt nichts";
        case EntryVerdict::Returned:
            return e.recorded == payments::PaymentRecorded::Returned ? "zurückgebucht"
                                                                     : "Rückbuchung ohne bekannte Bestellung, vermerkt";
        case EntryVerdict::Unreadable:
            return "nicht lesbar, nicht eingelesen";
        default:
            break;
        }
        return e.entry.creditorReference.empty() ? "ohne Referenz" : "keine Bestellung mit dieser Referenz";
    }

    Reply settings(const Request&)
    {
        const LiveSettings live = stand_.live();
        return answer(json{{"wifi_ssid", live.wifiSsid},
                           {"wifi_password", live.wifiPassword},
                           {"price", payments::formatCents(live.priceCents)}});
    }

    Reply saveSettings(const Request& r)
    {
        LiveSettings next = stand_.live();
        for (const auto& [field, label, into] : {std::tuple{"wifi_ssid", "WLAN-Name", &next.wifiSsid},
                                                 std::tuple{"wifi_password", "WLAN-Passwort", &next.wifiPassword}}) {
            const std::string* v = r.field(field);
            if (!v)
                continue;
            if (const auto problem = typedTextProblem(*v, label))
                return fail(400, *problem);
            *into = *v;
        }
        if (const std::string* v = r.field("price")) {
            std::string text = trimBlanks(*v);
            std::replace(text.begin(), text.end(), ',', '.');
            const auto euros = parseDecimal(text, 4, 2);
            const auto cents = euros ? priceCents(*euros) : std::nullopt;
            if (!cents)
                return fail(400,
                            "Der Preis muss zwischen 0,01 und 1000 Euro liegen, mit höchstens zwei Nachkommastellen.");
            next.priceCents = *cents;
        }
        stand_.setLive(next);
        return ok();
    }

    Reply changePin(const Request& r)
    {
        const std::string* oldPin = r.field("old_pin");
        const std::string* newPin = r.field("new_pin");
        if (!oldPin)
            return missing("old_pin");
        if (!newPin)
            return missing("new_pin");
        if (!Operator::acceptablePin(*newPin))
            return fail(400, "Die neue PIN braucht 4 bis 12 Ziffern.");
        if (auto refused = admins_->checkPin(r, *oldPin))
            return *refused;
        // Logs every admin out, in the app and here, this session included.
        if (!Operator(stand_).setPin(*newPin))
            return fail(500, "Die PIN konnte nicht gespeichert werden.");
        Reply reply = ok();
        reply.cookies.push_back(sessionCookie(r, "", true));
        return reply;
    }

private:
    Stand& stand_;
    std::shared_ptr<AdminLogin> admins_;
};

} // namespace

void registerConsoleArea(Router& router, Stand& stand, std::shared_ptr<AdminLogin> admins)
{
    auto area = std::make_shared<ConsoleArea>(stand, std::move(admins));
    // The page names its files relative to its folder, so the address typed
    // without its slash is sent on to the folder instead of answering 404.
    router.addPage("console", "console", [](const Request&) {
        Reply reply;
        reply.status = 301;
        reply.headers["Location"] = "console/";
        return reply;
    });
    // Every action but login needs a live session, and a changing one also
    // this host's Origin and the session's CSRF token: checked here, once.
    const auto guarded = [area](bool changing, Handler f) {
        return [area, changing, f = std::move(f)](const Request& r) {
            if (auto e = area->admit(r, changing))
                return *e;
            return f(r);
        };
    };
    const auto member = [area](Reply (ConsoleArea::*f)(const Request&)) {
        return [area, f](const Request& r) { return ((*area).*f)(r); };
    };
    const auto get = [&router, guarded, member](const char* action, Reply (ConsoleArea::*f)(const Request&)) {
        router.any(action, guarded(false, member(f)));
    };
    const auto post = [&router, guarded, member](const char* action, Reply (ConsoleArea::*f)(const Request&)) {
        router.addForm(action, guarded(true, member(f)));
    };
    get("console_session", &ConsoleArea::session);
    get("console_devices", &ConsoleArea::devices);
    get("console_rounds", &ConsoleArea::rounds);
    get("console_cards", &ConsoleArea::cards);
    get("console_card_pdf", &ConsoleArea::pdf);
    get("console_settings", &ConsoleArea::settings);
    router.any("console_requests",
               guarded(false, [&stand](const Request&) { return admin::requests(stand, ConsoleArea::allowed()); }));

    router.addForm("console_login", member(&ConsoleArea::login));
    post("console_logout", &ConsoleArea::logout);
    post("console_device_add", &ConsoleArea::addDevice);
    post("console_device_revoke", &ConsoleArea::revokeDevice);
    post("console_device_shutter", &ConsoleArea::setShutter);
    post("console_invite", &ConsoleArea::invite);
    post("console_photographer_block", &ConsoleArea::block);
    post("console_card_paid", &ConsoleArea::markPaid);
    post("console_card_reprint", &ConsoleArea::reprint);
    post("console_settings_save", &ConsoleArea::saveSettings);
    post("console_pin", &ConsoleArea::changePin);
    router.addForm("console_round_next",
                   guarded(true, [&stand](const Request&) { return admin::next(stand, ConsoleArea::allowed()); }));
    router.addForm("console_round_delete", guarded(true, [&stand](const Request& r) {
                       return admin::deleteGroup(stand, ConsoleArea::allowed(), r);
                   }));
    router.addForm("console_round_extend", guarded(true, [&stand](const Request& r) {
                       return admin::extend(stand, ConsoleArea::allowed(), r);
                   }));
    router.addForm("console_round_restore",
                   guarded(true, [&stand](const Request&) { return admin::restore(stand, ConsoleArea::allowed()); }));
    router.addUpload(
        "console_camt", [area](const Request& r) { return area->camt(r); },
        [area](const Request& r) { return area->admit(r, true); }, "camt");
}

} // namespace zelvo
