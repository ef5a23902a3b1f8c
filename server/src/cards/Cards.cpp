#include "cards/Cards.h"

#include "CardLayout.h"
#include "area/Replies.h"
#include "area/TypedText.h"
#include "stand/CardOrders.h"
#include "cards/CardLedger.h"
#include "cards/CardPrinter.h"
#include "stand/Crypto.h"
#include "stand/RateLimiter.h"

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

namespace zelvo::cards {

std::shared_ptr<const CardLayoutEngine> loadCardEngine(const Stand& stand)
{
    return std::make_shared<const CardLayoutEngine>(stand.config().cards.fontDir);
}

double euros(int64_t cents) { return double(cents) / 100.0; }

namespace {

using json = nlohmann::json;

constexpr const char* kPhotoUnknown = "Foto nicht gefunden.";
// Address fields are printed on a card: a bound that no real address meets.
constexpr int kMaxAddressCharacters = 80;
// A visitor may send several cards of one selfie, not a print run.
constexpr int64_t kMaxOrdersPerPhoto = 20;

class CardsArea {
public:
    CardsArea(Stand& stand, std::shared_ptr<CardPayments> payments)
        : stand_(stand), payments_(std::move(payments)), engine_(loadCardEngine(stand)),
          printer_(stand, engine_, std::chrono::seconds(1))
    {
        const std::string& outbox = stand.config().cards.outbox;
        if (!outbox.empty() && !std::filesystem::is_directory(outbox))
            throw std::runtime_error("cards.outbox: no such folder: " + outbox);
        printer_.start();
    }

    Reply config() const
    {
        const auto& c = stand_.config().cards;
        const PaymentReadiness p = payments_->readiness();
        return answer(json{{"enabled", c.enabled},
                           {"is_test", c.testMode},
                           {"price", euros(stand_.live().priceCents)},
                           {"pay_ready", p.payReady},
                           {"auto_check", p.autoCheck || (c.testMode && c.autoPaySeconds > 0)},
                           {"nano_ready", p.nanoReady},
                           {"sumup_ready", p.sumupReady}});
    }

    Reply start(const Request& r)
    {
        const std::string* visitor = r.field("visitor_token");
        if (!visitor)
            return missing("visitor_token");
        const auto photo = idField(r, "photo_id");
        if (photo.error)
            return *photo.error;
        const int64_t now = stand_.nowMs();
        if (!startsPerIp_.tryAcquire(r.clientIp, now))
            return fail(429, kTooMany);
        const TokenHash vh = hashToken(*visitor);
        std::lock_guard lock(stand_.lock());
        Store& store = stand_.writer();
        // Only the visitor whose selfie made the photo may send it. Someone
        // else's photo is answered as a missing one: ids are sequential, and
        // two answers would tell which exist.
        if (!store.photoOfVisitor(photo.id, vh) || !store.photoExists(photo.id))
            return fail(404, kPhotoUnknown);
        CardOrders orders(store);
        // A screen opened again goes on where the visitor left: the open
        // order, or one placed and not yet sent with what it holds, so a
        // visitor who closed the payment can still pay.
        if (const auto resumed = orders.unsentOrderFor(photo.id, vh)) {
            json body{{"order_id", resumed->id}, {"state", stateName(resumed->state)}};
            if (resumed->state != OrderState::open) {
                body.update(json{{"content", resumed->content},
                                 {"font_family", resumed->fontFamily},
                                 {"font_size", resumed->fontSize},
                                 {"name", resumed->name},
                                 {"street", resumed->street},
                                 {"zip", resumed->zip},
                                 {"city", resumed->city},
                                 {"price", euros(resumed->priceCents)}});
                payments_->describe(*resumed, body);
            }
            return answer(body);
        }
        if (orders.ordersOfPhoto(photo.id) >= kMaxOrdersPerPhoto)
            return fail(429, "Von diesem Foto wurden schon genug Postkarten bestellt.");
        return answer(json{{"order_id", orders.create(photo.id, vh, now)}});
    }

    Reply fit(const Request& r)
    {
        CardOrder order;
        if (auto e = visitorsOrder(r, fits_, order))
            return *e;
        // Once ordered the text is fixed: a fit then is work for nobody.
        if (order.state != OrderState::open)
            return fail(409, "Diese Karte ist schon bestellt.");
        const auto text = textFields(r);
        if (text.error)
            return *text.error;
        // The screen shows the fit's message while the visitor types.
        if (!isUtf8(text.content))
            return fail(400, "Der Text enthält ungültige Zeichen.");
        if (const auto problem = typedTextProblem(text.content, "Grußtext", LineBreaks::allowed))
            return answer(json{{"fits", false}, {"lines_used", 0}, {"suggested_font_size", 0}, {"message", *problem}});
        try {
            const auto f = engine_->fit(text.content, text.font, text.size);
            json body{{"fits", f.fits}, {"lines_used", f.linesUsed}, {"suggested_font_size", f.suggestedFontSize}};
            if (!f.unprintable.empty())
                body["message"] = unprintableMessage(f.unprintable);
            return answer(body);
        } catch (const CardInputError& e) {
            return fail(400, e.germanMessage());
        }
    }

    Reply order(const Request& r)
    {
        CardOrder order;
        if (auto e = visitorsOrder(r, orders_, order))
            return *e;
        if (order.state != OrderState::open)
            return fail(409, "Diese Karte ist schon bestellt.");
        const auto text = textFields(r);
        if (text.error)
            return *text.error;
        if (const auto problem = typedTextProblem(text.content, "Grußtext", LineBreaks::allowed))
            return fail(400, *problem);
        CardOrder fixed;
        try {
            const auto f = engine_->fit(text.content, text.font, text.size);
            if (f.characters < 3)
                return fail(400, "Der Grußtext braucht mindestens 3 Zeichen.");
            if (!f.unprintable.empty())
                return fail(400, unprintableMessage(f.unprintable));
            if (!f.fits)
                return fail(400, "Der Grußtext passt in dieser Schriftgröße nicht auf die Karte.");
            struct Rule {
                const char* field;
                std::string* into;
                int min, max;
                const char* tooShort;
                const char* tooLong;
            };
            const Rule rules[] = {
                {"name", &fixed.name, 2, kMaxAddressCharacters, "Bitte den Namen angeben (mindestens 2 Zeichen).",
                 "Der Name darf höchstens 80 Zeichen haben."},
                {"street", &fixed.street, 2, kMaxAddressCharacters,
                 "Bitte Straße und Hausnummer angeben (mindestens 2 Zeichen).",
                 "Straße und Hausnummer dürfen höchstens 80 Zeichen haben."},
                {"zip", &fixed.zip, 5, 5, "Die Postleitzahl muss 5 Zeichen haben.",
                 "Die Postleitzahl muss 5 Zeichen haben."},
                {"city", &fixed.city, 2, kMaxAddressCharacters, "Bitte den Ort angeben (mindestens 2 Zeichen).",
                 "Der Ort darf höchstens 80 Zeichen haben."},
            };
            const char* labels[] = {"Name", "Straße und Hausnummer", "PLZ", "Ort"};
            for (std::size_t i = 0; i < std::size(rules); ++i) {
                const auto& rule = rules[i];
                const std::string* v = r.field(rule.field);
                if (!v)
                    return missing(rule.field);
                if (const auto problem = typedTextProblem(*v, labels[i]))
                    return fail(400, *problem);
                // Counted as the app counts them: characters as seen, untrimmed.
                const int n = characters(*v);
                if (n < rule.min)
                    return fail(400, rule.tooShort);
                if (n > rule.max)
                    return fail(400, rule.tooLong);
                *rule.into = *v;
            }
            if (!isGermanPostalCode(fixed.zip))
                return fail(400, "Die Postleitzahl muss aus 5 Ziffern bestehen.");
            if (const auto missingGlyphs =
                    engine_->unprintable(CardAddress{fixed.name, fixed.street, fixed.zip, fixed.city});
                !missingGlyphs.empty())
                return fail(400, unprintableMessage(missingGlyphs));
        } catch (const CardInputError& e) {
            return fail(400, e.germanMessage());
        }
        fixed.content = text.content;
        fixed.fontFamily = text.font;
        fixed.fontSize = text.size;
        fixed.priceCents = stand_.live().priceCents;
        std::lock_guard lock(stand_.lock());
        Store& store = stand_.writer();
        // A deleted gallery takes the photo along; nobody pays for a card
        // that cannot be printed.
        if (!store.photoExists(order.photoId))
            return fail(409, "Das Foto dieser Karte wurde gelöscht.");
        CardOrders orders(store);
        Transaction t(store.db());
        if (!orders.place(order.id, fixed, stand_.nowMs()))
            return fail(409, "Diese Karte ist schon bestellt.");
        auto placed = orders.byId(order.id);
        payments_->onPlaced(orders, *placed);
        t.commit();
        placed = orders.byId(order.id);
        json body{{"order_id", placed->id}, {"state", stateName(placed->state)}, {"price", euros(placed->priceCents)}};
        payments_->describe(*placed, body);
        return answer(body);
    }

    Reply status(const Request& r)
    {
        CardOrder order;
        if (auto e = visitorsOrder(r, statuses_, order))
            return *e;
        if (order.state == OrderState::ordered || order.state == OrderState::paid)
            printer_.kick();
        return answer(json{{"state", stateName(order.state)}, {"sent", order.state == OrderState::sent}});
    }

private:
    struct TextFields {
        std::string content, font;
        int size = 0;
        std::optional<Reply> error;
    };

    static TextFields textFields(const Request& r)
    {
        TextFields t;
        const std::string* content = r.field("content");
        const std::string* font = r.field("font_family");
        const std::string* size = r.field("font_size");
        if (!content)
            t.error = missing("content");
        else if (!font)
            t.error = missing("font_family");
        else if (!size)
            t.error = missing("font_size");
        else if (const auto s = parseId(size); !s || *s > 200)
            t.error = invalid("font_size");
        else {
            t.content = *content;
            t.font = *font;
            t.size = int(*s);
        }
        return t;
    }

    int characters(const std::string& s) const
    {
        // The layout counts grapheme clusters, as the app does.
        return engine_->fit(s, cardFonts().front().key, cardFonts().front().minSize).characters;
    }

    // The order the request names, if its visitor token is the one that
    // opened it. The limiter counts only requests of that visitor, so
    // someone guessing order ids cannot use up another visitor's fits.
    std::optional<Reply> visitorsOrder(const Request& r, RateLimiter& limiter, CardOrder& out)
    {
        auto found = cards::visitorsOrder(stand_, r);
        if (auto* reply = std::get_if<Reply>(&found))
            return std::move(*reply);
        CardOrder& order = std::get<CardOrder>(found);
        if (!limiter.tryAcquire(std::to_string(order.id), stand_.nowMs()))
            return fail(429, kTooMany);
        out = std::move(order);
        return std::nullopt;
    }

    Stand& stand_;
    std::shared_ptr<CardPayments> payments_;
    std::shared_ptr<const CardLayoutEngine> engine_;
    CardPrinter printer_;
    // A typing visitor's screen asks about every 600 ms (17 in 10 s).
    RateLimiter fits_{25, 10 * 1000};
    RateLimiter orders_{10, kMinute};
    // Every 4 s, plus one per event of the card checkout page.
    RateLimiter statuses_{60, kMinute};
    // The stand's visitors may share one address behind its Wi-Fi.
    RateLimiter startsPerIp_{120, kMinute};
};

} // namespace
} // namespace zelvo::cards

namespace zelvo {

void registerCardsArea(Router& router, Stand& stand, std::shared_ptr<cards::CardPayments> payments)
{
    if (!stand.config().cards.enabled) {
        router.any("card_config", [&stand](const Request&) {
            return answer(nlohmann::json{{"enabled", false},
                                         {"is_test", false},
                                         {"price", cards::euros(stand.live().priceCents)},
                                         {"pay_ready", false},
                                         {"auto_check", false},
                                         {"nano_ready", false},
                                         {"sumup_ready", false}});
        });
        router.addPrefix("card_",
                         [](const Request&) { return fail(404, "Postkarten sind an diesem Stand nicht verfügbar."); });
        return;
    }
    auto area = std::make_shared<cards::CardsArea>(stand, std::move(payments));
    router.any("card_config", [area](const Request&) { return area->config(); });
    router.any("card_start", [area](const Request& r) { return area->start(r); });
    router.any("card_fit", [area](const Request& r) { return area->fit(r); });
    router.any("card_order", [area](const Request& r) { return area->order(r); });
    router.any("card_status", [area](const Request& r) { return area->status(r); });
    // Actions of the ways to pay that are not set up here.
    router.addPrefix("card_",
                     [](const Request&) { return fail(404, "Diese Zahlungsart ist hier nicht eingerichtet."); });
}

} // namespace zelvo
