// Postcards through the HTTP contract, against real server processes: the
// demo stand has cards on in test mode (paid automatically 5 s after the
// order, by the stand's clock).
#include "Stand.h"

#include <CardLayout.h>
#include <FakeHttpServer.h>
#include <IppPrinterSim.h>
#include <JpegFixtures.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace zelvo::test;
using nlohmann::json;
namespace fs = std::filesystem;
using Fields = std::map<std::string, std::string>;

namespace {

// Joins n copies with n - 1 line breaks and no trailing one, so repeatLines(14, "Zeile") counts as
// exactly 14 lines in the fit checks.
std::string repeatLines(int n, const std::string& line)
{
    std::string t;
    for (int i = 0; i < n; ++i)
        t += (i ? "\n" : "") + line;
    return t;
}

// Returns the command's standard output. The pipe is read to its end before pclose, which then
// waits for the exit status; a status other than 0 fails the test but the output is still
// returned.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    // Only the n bytes just read are appended, because the last block is usually shorter than the
    // buffer.
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    EXPECT_EQ(::pclose(p), 0) << command;
    return out;
}

Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Chosen to strain the layout: umlauts, typographic quotes, a dash and an ellipsis, a line long
// enough to wrap, one explicit break, and an emoji that the handwriting font leaves to the
// fallback.
const std::string kGreeting = "Liebe Oma, viele Grüße vom Weihnachtsmarkt! Es ist kalt, aber der Glühwein ist heiß "
                              "und die Stimmung „super“ – bis bald…\nDeine Lena 🎄";

// The helpers follow a visitor's path: selfie() yields a photo and its visitor token, startOrder()
// opens an order for them, orderFields() fills in the form, and waitForSent() waits for the
// printer. Each selfie() also moves the stand's clock by 62.5 s, which several tests count on.
class Cards : public StandTest {
protected:
    // What the card calls need from a selfie: the photo, and the token proving that it belongs to
    // this visitor.
    struct Selfie {
        int64_t photoId = 0;
        std::string visitor;
    };

    // A whole selfie: code, session, job, the robot's upload.
    Selfie selfie(const Bytes& jpeg = smallJpeg(320, 240))
    {
        advance(60 * 1000); // the robot is free again and shows a fresh code
        const std::string code = robot("robot_poll").json()["selfie_code"]["code"];
        const json session = api("selfie_begin", {{"code", code}}).json();
        const auto start = api("selfie_start", {{"session", session.value("session", "")}});
        EXPECT_EQ(start.status, 200) << start.body;
        const json job = start.json();
        advance(2500);
        const Fields ids{{"job", job.value("job", "")}, {"visitor_token", job.value("visitor_token", "")}};
        const auto up = upload("robot_upload", robotToken, jpeg, ids);
        EXPECT_EQ(up.status, 200) << up.body;
        // A refused upload leaves photoId at 0 rather than throwing; the failed expectation above
        // has then already reported the answer.
        return {up.json().value("photo_id", int64_t(0)), ids.at("visitor_token")};
    }

    // Calling this twice for the same selfie returns the same order while that order is open, and
    // a new one once it has been sent.
    int64_t startOrder(const Selfie& s)
    {
        const auto r = api("card_start", {{"visitor_token", s.visitor}, {"photo_id", std::to_string(s.photoId)}});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json().value("order_id", int64_t(0));
    }

    // A complete form that the server accepts, with `extra` laid over it. A refusal test can so
    // spoil a single field, such as {"zip", "0410"}, and know that nothing else caused the
    // refusal.
    Fields orderFields(int64_t order, const Selfie& s, Fields extra = {})
    {
        Fields f{{"order_id", std::to_string(order)},
                 {"visitor_token", s.visitor},
                 {"content", kGreeting},
                 {"font_family", "architects_daughter"},
                 {"font_size", "13"},
                 {"name", "Oma Hildegard"},
                 {"street", "Lindenstraße 7"},
                 {"zip", "04109"},
                 {"city", "Leipzig"}};
        // Assignment by key replaces a default; an insert would keep the default and silently drop
        // the change.
        for (auto& [k, v] : extra)
            f[k] = v;
        return f;
    }

    // Does not look at the HTTP status, so tests that expect a refusal call card_status directly.
    json status(int64_t order, const Selfie& s)
    {
        return api("card_status", {{"order_id", std::to_string(order)}, {"visitor_token", s.visitor}}).json();
    }

    // The printer works on its own thread: wait for it, bounded.
    json waitForSent(int64_t order, const Selfie& s)
    {
        // Up to 300 polls, 50 ms apart, give the printer about 15 s of real time. The stand's
        // clock is not moved, so waiting cannot make an automatic payment due. On a timeout the
        // last answer is returned, and the caller's comparison shows the state it got stuck in.
        json j;
        for (int i = 0; i < 300; ++i) {
            j = status(order, s);
            if (j.value("sent", false))
                return j;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return j;
    }

    // Replaces the first occurrence only, so a line that could appear in several sections must be
    // given with its section header, as in "[payments]\ntest_mode = true". The running server does
    // not notice the change: callers restart it or start a new one.
    void rewriteCards(const std::string& from, const std::string& to)
    {
        std::ifstream in(dir + "/zelvo.toml");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto at = text.find(from);
        // A failed ASSERT leaves just this helper, not the calling test, which would go on with
        // unchanged settings.
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        writeText(dir + "/zelvo.toml", text);
    }
};

TEST_F(Cards, ConfigAndSelfieStatusAnnounceCards)
{
    json c = api("card_config").json();
    c.erase("now_ms");
    EXPECT_EQ(c,
              (json{{"enabled", true},
                    {"is_test", true},
                    {"price", 2.5},
                    {"pay_ready", true},
                    {"auto_check", true},
                    {"nano_ready", true},
                    {"sumup_ready", true}}))
        << "the demo sets up every way to pay in test mode";

    const std::string code = robot("robot_poll").json()["selfie_code"]["code"];
    const json session = api("selfie_begin", {{"code", code}}).json();
    const json job = api("selfie_start", {{"session", session["session"]}}).json();
    const Fields ids{{"job", job["job"]}, {"visitor_token", job["visitor_token"]}};
    json st = api("selfie_status", ids).json();
    EXPECT_EQ(st["cards_enabled"], true);
    EXPECT_EQ(st["card_ready"], false) << "no photo yet";
    advance(2500);
    ASSERT_EQ(upload("robot_upload", robotToken, smallJpeg(), ids).status, 200);
    st = api("selfie_status", ids).json();
    EXPECT_EQ(st["card_ready"], true);
    // Once the round's photos are deleted there is nothing to print.
    ASSERT_EQ(admin("admin_delete_group", {{"id", "0"}}).status, 200);
    EXPECT_EQ(api("selfie_status", ids).json()["card_ready"], false);
}

TEST_F(Cards, StartOnlyForTheVisitorWhoseSelfieMadeThePhoto)
{
    const Selfie mine = selfie();
    const Selfie other = selfie();
    const int64_t byPhotographer = uploadAsPhotographer();
    const std::string p = std::to_string(mine.photoId);
    struct Case {
        Fields fields;
        int status;
    };
    const std::vector<Case> cases = {
        {{{"visitor_token", "falsch"}, {"photo_id", p}}, 404},
        {{{"visitor_token", other.visitor}, {"photo_id", p}}, 404},
        {{{"visitor_token", mine.visitor}, {"photo_id", std::to_string(byPhotographer)}}, 404},
        {{{"visitor_token", mine.visitor}, {"photo_id", "999999"}}, 404},
        {{{"visitor_token", mine.visitor}, {"photo_id", "-1"}}, 400},
        {{{"visitor_token", mine.visitor}, {"photo_id", "1 OR 1=1"}}, 400},
        {{{"visitor_token", mine.visitor}}, 400},
        {{{"photo_id", p}}, 400},
    };
    for (const auto& c : cases) {
        const auto r = api("card_start", c.fields);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_TRUE(r.json()["error"].is_string());
    }
    const auto r = api("card_start", {{"visitor_token", mine.visitor}, {"photo_id", p}});
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(r.json()["order_id"].is_number_integer()) << r.body;
    EXPECT_EQ(startOrder(mine), r.json()["order_id"]) << "the open order is handed out again";
    EXPECT_NE(startOrder(other), r.json()["order_id"]);
}

TEST_F(Cards, FitTableWithTheRealFonts)
{
    const Selfie s = selfie();
    const int64_t order = startOrder(s);
    std::string over450;
    for (int i = 0; i < 451; ++i)
        over450 += (i % 10 == 9) ? ' ' : 'a';
    struct Case {
        const char* name;
        std::string text;
        const char* font;
        int size;
        bool fits;
        int lines; // -1: not checked
        int suggested;
    };
    const std::vector<Case> cases = {
        {"short at 12", "Viele Grüße!", "architects_daughter", 12, true, 1, 14},
        {"short at 14", "Viele Grüße!", "architects_daughter", 14, true, 1, 14},
        {"short at 15", "Viele Grüße!", "reenie_beanie", 15, true, 1, 17},
        {"short at 17", "Viele Grüße!", "reenie_beanie", 17, true, 1, 17},
        {"short at 11", "Viele Grüße!", "special_elite", 11, true, 1, 13},
        {"short at 13", "Viele Grüße!", "special_elite", 13, true, 1, 13},
        {"fits at 12, not 14", repeatLines(14, "Zeile"), "architects_daughter", 14, false, 14, 12},
        {"nothing fits", repeatLines(40, "Zeile"), "architects_daughter", 13, false, 40, 0},
        {"explicit breaks", "Eins\nZwei\n\nVier", "special_elite", 12, true, 4, 13},
        {"emoji by the fallback", "Frohe Weihnachten 🎄", "architects_daughter", 13, true, 1, 14},
        {"451 characters", over450, "special_elite", 11, false, 0, 0},
        {"8000 characters in one word", std::string(8000, 'W'), "special_elite", 11, false, 0, 0},
        {"Chinese, Devanagari, Thai", "圣诞快乐 क्रिसमस สุขสันต์", "architects_daughter", 13, true, 1, 14},
        {"flags and skin tones", "🇩🇪 🇺🇦 👍🏽 👋🏿", "architects_daughter", 13, true, 1, 14},
        {"size outside the font's range", "Hallo", "reenie_beanie", 13, false, 1, 17},
    };
    for (const auto& c : cases) {
        advance(1000); // a visitor typing, not a flood
        const auto r = api("card_fit",
                           {{"order_id", std::to_string(order)},
                            {"visitor_token", s.visitor},
                            {"content", c.text},
                            {"font_family", c.font},
                            {"font_size", std::to_string(c.size)}});
        ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
        const json j = r.json();
        EXPECT_EQ(j["fits"], c.fits) << c.name;
        if (c.lines >= 0) {
            EXPECT_EQ(j["lines_used"], c.lines) << c.name;
        }
        EXPECT_EQ(j["suggested_font_size"], c.suggested) << c.name;
        EXPECT_FALSE(j.contains("message")) << c.name;
    }
    // What the card cannot print, and what nobody should type, is said in
    // the fit's answer while the visitor types.
    const std::vector<std::pair<std::string, std::string>> said = {
        {"Grüße ᚠ", "Dieses Zeichen kann die Karte nicht drucken: „ᚠ“ (U+16A0). Bitte ohne sie schreiben."},
        {"Grüße\u202E",
         "„Grußtext“ enthält ein unsichtbares Steuer- oder Formatzeichen (U+202E). Bitte ohne dieses "
         "Zeichen eingeben."},
    };
    for (const auto& [text, message] : said) {
        advance(1000);
        const auto r = api("card_fit",
                           {{"order_id", std::to_string(order)},
                            {"visitor_token", s.visitor},
                            {"content", text},
                            {"font_family", "special_elite"},
                            {"font_size", "12"}});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["fits"], false);
        EXPECT_EQ(r.json()["message"], message);
    }
    const std::vector<std::pair<Fields, int>> bad = {
        {{{"font_family", "comic_sans"}}, 400}, {{{"content", "Hallo \xC3"}}, 400},
        {{{"font_size", "zwölf"}}, 400},        {{{"font_size", ""}}, 400},
        {{{"visitor_token", "falsch"}}, 404},   {{{"order_id", "424242"}}, 404},
    };
    for (const auto& [change, code] : bad) {
        Fields f{{"order_id", std::to_string(order)},
                 {"visitor_token", s.visitor},
                 {"content", "Hallo"},
                 {"font_family", "special_elite"},
                 {"font_size", "12"}};
        for (const auto& [k, v] : change)
            f[k] = v;
        const auto r = api("card_fit", f);
        EXPECT_EQ(r.status, code) << r.body;
        EXPECT_TRUE(r.json()["error"].is_string());
    }
}

TEST_F(Cards, TypingPaceIsServedAndFloodsAreRefused)
{
    const Selfie s = selfie();
    const int64_t order = startOrder(s);
    const Fields f{{"order_id", std::to_string(order)},
                   {"visitor_token", s.visitor},
                   {"content", "Hallo"},
                   {"font_family", "special_elite"},
                   {"font_size", "12"}};
    // Counts the answers with status 200; the comparison adds 1 or 0.
    int served = 0;
    for (int i = 0; i < 60; ++i) { // 36 s of typing, one check every 600 ms
        advance(600);
        served += api("card_fit", f).status == 200;
    }
    EXPECT_EQ(served, 60);
    // The clock is not advanced in this loop, so all 40 checks fall into the same moment. How many
    // of them pass is left open; the test just asks that some are refused.
    int refused = 0;
    for (int i = 0; i < 40; ++i)
        refused += api("card_fit", f).status == 429;
    EXPECT_GT(refused, 0);
    // Another visitor's order is not throttled by this one's flood, nor is
    // the flooded order once the burst has passed.
    const Selfie other = selfie();
    const int64_t second = startOrder(other);
    Fields g = f;
    g["order_id"] = std::to_string(second);
    g["visitor_token"] = other.visitor;
    EXPECT_EQ(api("card_fit", g).status, 200);
    EXPECT_EQ(api("card_fit", f).status, 200);
}

TEST_F(Cards, OrderStateMachineWithEveryRefusal)
{
    const Selfie s = selfie();
    const Selfie other = selfie();
    const int64_t order = startOrder(s);
    EXPECT_EQ(status(order, s), (json{{"state", "open"}, {"sent", false}, {"now_ms", now()}}));
    struct Case {
        const char* name;
        Fields change;
        int status;
        const char* error = nullptr;
    };
    const std::vector<Case> refusals = {
        {"wrong visitor token", {{"visitor_token", "falsch"}}, 404},
        {"another visitor's token", {{"visitor_token", other.visitor}}, 404},
        {"unknown order", {{"order_id", "777777"}}, 404},
        {"text does not fit", {{"content", repeatLines(20, "Zeile")}}, 400},
        {"text too short", {{"content", "Hi"}}, 400},
        {"size outside the font", {{"font_size", "15"}}, 400},
        {"unknown font", {{"font_family", "comic_sans"}}, 400},
        {"postcode of 4", {{"zip", "0410"}}, 400},
        {"postcode of 6", {{"zip", "041090"}}, 400},
        {"name of 1", {{"name", "O"}}, 400},
        {"street of 1", {{"street", "L"}}, 400},
        {"city of 1", {{"city", "L"}}, 400},
        {"name too long", {{"name", std::string(81, 'x')}}, 400, "Der Name darf höchstens 80 Zeichen haben."},
        {"street too long",
         {{"street", std::string(81, 'x')}},
         400,
         "Straße und Hausnummer dürfen höchstens 80 Zeichen haben."},
        {"city too long", {{"city", std::string(81, 'x')}}, 400, "Der Ort darf höchstens 80 Zeichen haben."},
        // What people type: no control or format character reaches the card.
        {"postcode of letters", {{"zip", "ABCDE"}}, 400},
        {"postcode no place has", {{"zip", "00999"}}, 400},
        {"line break in the city", {{"city", "Leipzig\r\nX"}}, 400},
        {"line separator in the city", {{"city", "Leip\u2028zig"}}, 400},
        {"direction override in the street", {{"street", "\u202E7 Lindenstraße"}}, 400},
        {"C1 control in the name", {{"name", "Oma\u0085Hildegard"}}, 400},
        {"byte order mark in the name", {{"name", "\uFEFFOma Hildegard"}}, 400},
        {"tab in the street", {{"street", "Lindenstraße\t7"}}, 400},
        {"direction override in the greeting", {{"content", std::string(kGreeting) + "\u202E"}}, 400},
        {"lone CR in the greeting", {{"content", "Liebe Oma,\rviele Grüße"}}, 400},
        {"a name no font prints", {{"name", "Oma ᚠᚢ"}}, 400},
    };
    for (const auto& c : refusals) {
        advance(7000); // past the order limit, so each refusal is its own
        const auto r = api("card_order", orderFields(order, s, c.change));
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_TRUE(r.json()["error"].is_string()) << c.name;
        if (c.error) {
            EXPECT_EQ(r.json()["error"], c.error) << c.name;
        }
        EXPECT_EQ(r.body.find("Hildegard"), std::string::npos) << c.name;
    }
    EXPECT_EQ(status(order, s)["state"], "open") << "no refusal changed the order";
    advance(7000);
    EXPECT_EQ(api("card_order", orderFields(order, s, {{"street", "\u202E7 Lindenstraße"}})).json()["error"],
              "„Straße und Hausnummer“ enthält ein unsichtbares Steuer- oder Formatzeichen (U+202E). Bitte ohne "
              "dieses Zeichen eingeben.");
    advance(7000);
    EXPECT_EQ(api("card_order", orderFields(order, s, {{"name", "Oma ᚠ"}})).json()["error"],
              "Dieses Zeichen kann die Karte nicht drucken: „ᚠ“ (U+16A0). Bitte ohne sie schreiben.");

    // Scripts and emoji the fonts draw, with the joiners they need, and a
    // greeting over two lines.
    advance(61 * 1000); // a fresh minute for the order limit, short of any test payment
    const auto placed = api("card_order",
                            orderFields(order, s,
                                        {{"name", "李伟 👨‍👩‍👧"},
                                         {"city", "Leipzig"},
                                         {"content", "Liebe Oma,\r\nviele Grüße 🏴󠁧󠁢󠁳󠁣󠁴󠁿"}}));
    ASSERT_EQ(placed.status, 200) << placed.body;
    json j = placed.json();
    EXPECT_EQ(j["state"], "ordered");
    EXPECT_EQ(j["price"], 2.5);
    EXPECT_EQ(j["order_id"], order);
    // The demo's ways to pay: the GiroCode carries the price and the order's
    // own reference, the Nano link its amount in raw.
    EXPECT_TRUE(std::regex_search(j.value("epc", ""), std::regex("\nEUR2\\.50\n\n(RF[0-9]{2}[0-9A-Z]+)$"))) << j.dump();
    EXPECT_TRUE(std::regex_match(j["nano"].value("uri", ""), std::regex("nano:nano_[13][0-9a-z]{59}\\?amount=[0-9]+")))
        << j.dump();
    EXPECT_EQ(api("card_order", orderFields(order, s)).status, 409) << "double order";
    // Opened again before it is paid, the screen gets the placed order back
    // with what it holds and how to pay it, not a new empty one.
    {
        const auto again = api("card_start", {{"visitor_token", s.visitor}, {"photo_id", std::to_string(s.photoId)}});
        ASSERT_EQ(again.status, 200) << again.body;
        const json r = again.json();
        EXPECT_EQ(r["order_id"], order);
        EXPECT_EQ(r["state"], "ordered");
        EXPECT_EQ(r["content"], "Liebe Oma,\r\nviele Grüße 🏴󠁧󠁢󠁳󠁣󠁴󠁿");
        EXPECT_EQ(r["font_family"], "architects_daughter");
        EXPECT_EQ(r["font_size"], 13);
        EXPECT_EQ(r["name"], "李伟 👨‍👩‍👧");
        EXPECT_EQ(r["zip"], "04109");
        EXPECT_EQ(r["price"], 2.5);
        EXPECT_EQ(r["epc"], j["epc"]);
    }
    // The text is fixed now: no more fits for this order.
    EXPECT_EQ(api("card_fit",
                  {{"order_id", std::to_string(order)},
                   {"visitor_token", s.visitor},
                   {"content", "Hallo"},
                   {"font_family", "special_elite"},
                   {"font_size", "12"}})
                  .status,
              409);
    EXPECT_EQ(status(order, s)["state"], "ordered");
    EXPECT_EQ(api("card_status", {{"order_id", std::to_string(order)}, {"visitor_token", other.visitor}}).status, 404);
    EXPECT_EQ(api("card_status", {{"order_id", "777777"}, {"visitor_token", s.visitor}}).status, 404);

    // The operator records cash; the printer then sends the card.
    const auto paid = runServerCommand({"cards", "paid", std::to_string(order), "--data", dir});
    EXPECT_EQ(paid.exitCode, 0) << paid.err;
    EXPECT_EQ(waitForSent(order, s), (json{{"state", "sent"}, {"sent", true}, {"now_ms", now()}}));
    EXPECT_TRUE(fs::exists(dir + "/cards/" + std::to_string(order) + ".pdf"));
    // A second payment is kept, not lost, and changes nothing.
    const auto again = runServerCommand({"cards", "paid", std::to_string(order), "--data", dir});
    EXPECT_NE(again.exitCode, 0);
    const std::string shown = cli({"cards", "show", std::to_string(order)});
    EXPECT_NE(shown.find("order " + std::to_string(order) + ": sent"), std::string::npos) << shown;
    EXPECT_NE(shown.find("李伟"), std::string::npos) << shown;
    EXPECT_NE(shown.find("payments: 2"), std::string::npos) << shown;
    EXPECT_NE(shown.find("already_paid"), std::string::npos) << shown;
    // The order is closed: a new card of the same selfie is a new order.
    EXPECT_NE(startOrder(s), order);
}

// The photo can vanish between start and order. The order is then refused with 409 and stays open,
// while a new start finds no photo and gets 404.
TEST_F(Cards, NoOrderForADeletedPhoto)
{
    const Selfie s = selfie();
    const int64_t order = startOrder(s);
    ASSERT_EQ(admin("admin_delete_group", {{"id", "0"}}).status, 200);
    const auto r = api("card_order", orderFields(order, s));
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(status(order, s)["state"], "open");
    EXPECT_EQ(api("card_start", {{"visitor_token", s.visitor}, {"photo_id", std::to_string(s.photoId)}}).status, 404);
}

TEST_F(Cards, TestModePaysAutomaticallyAndThePdfHasTheFittedLines)
{
    const Bytes withGps = glimmora::testing::addMetadataWithExiv2(smallJpeg(640, 480));
    const Selfie s = selfie(withGps);
    const int64_t order = startOrder(s);
    const auto fit = api("card_fit",
                         {{"order_id", std::to_string(order)},
                          {"visitor_token", s.visitor},
                          {"content", kGreeting},
                          {"font_family", "architects_daughter"},
                          {"font_size", "13"}});
    ASSERT_EQ(fit.status, 200);
    ASSERT_EQ(fit.json()["fits"], true);
    const int lines = fit.json()["lines_used"];
    ASSERT_GT(lines, 2) << "the greeting wraps";
    ASSERT_EQ(api("card_order", orderFields(order, s)).status, 200);
    advance(4000);
    EXPECT_EQ(status(order, s)["state"], "ordered") << "not yet paid";
    advance(1500);
    ASSERT_EQ(waitForSent(order, s)["state"], "sent");

    const std::string pdf = dir + "/cards/" + std::to_string(order) + ".pdf";
    const std::string info = run("pdfinfo " + pdf);
    EXPECT_TRUE(std::regex_search(info, std::regex("Pages: +2\n"))) << info;
    EXPECT_TRUE(std::regex_search(info, std::regex("Page size: +436.535 x 314.646 pts"))) << "A6 with bleed\n" << info;
    const std::string fonts = run("pdffonts " + pdf);
    std::istringstream rows(fonts);
    std::string row;
    int listed = 0;
    for (int i = 0; std::getline(rows, row); ++i) {
        if (i < 2 || row.empty())
            continue;
        ++listed;
        EXPECT_TRUE(std::regex_search(row, std::regex(" yes +(yes|no) +(yes|no) +[0-9]+ +[0-9]+ *$")))
            << "not embedded: " << row;
    }
    EXPECT_GE(listed, 2) << fonts; // the handwriting, the address font
    // The emoji in colour: a picture on the back, fine enough for print.
    const std::string images = run("pdfimages -list -f 2 -l 2 " + pdf);
    EXPECT_TRUE(std::regex_search(images, std::regex("\n +2 +[0-9]+ +image .* 576 +576 "))) << images;

    // The greeting box alone, read back as a print shop would.
    using G = zelvo::cards::CardGeometry;
    std::ostringstream crop;
    crop << "pdftotext -f 2 -l 2 -layout -r 72 -x " << int(G::kTextLeft - 4) << " -y " << int(G::kTextTop - 4) << " -W "
         << int(G::kTextWidth + 8) << " -H " << int(G::kTextHeight + 8) << " " << pdf << " -";
    std::istringstream printed(run(crop.str()));
    std::vector<std::string> printedLines;
    while (std::getline(printed, row))
        if (row.find_first_not_of(" \f") != std::string::npos)
            printedLines.push_back(row);
    EXPECT_EQ(int(printedLines.size()), lines) << crop.str();
    ASSERT_FALSE(printedLines.empty());
    EXPECT_NE(printedLines.front().find("Liebe Oma,"), std::string::npos) << printedLines.front();
    EXPECT_NE(printedLines.back().find("Deine Lena"), std::string::npos) << printedLines.back();

    const std::string prefix = dir + "/../img";
    run("pdfimages -j " + pdf + " " + prefix);
    const Bytes front = readFile(prefix + "-000.jpg");
    ASSERT_FALSE(front.empty());
    EXPECT_FALSE(glimmora::testing::contains(front, "Exif"));
    EXPECT_FALSE(glimmora::testing::contains(front, "FixtureCam"));

    // The operator can redo a card, e.g. after a paper jam.
    fs::remove(pdf);
    const std::string reprint = cli({"cards", "reprint", std::to_string(order)});
    EXPECT_NE(reprint.find("printed again"), std::string::npos) << reprint;
    EXPECT_TRUE(fs::exists(pdf));
    const std::string list = cli({"cards", "list"});
    EXPECT_TRUE(std::regex_search(list, std::regex(std::to_string(order) + " +sent .*2\\.50 EUR +2x"))) << list;
    EXPECT_EQ(list.find("Hildegard"), std::string::npos) << "the list shows no address";
    EXPECT_EQ(server.stderrText().find("Hildegard"), std::string::npos) << "addresses are never logged";
    EXPECT_EQ(server.stderrText().find("Weihnachtsmarkt"), std::string::npos) << "texts are never logged";
}

// Real payments instead of the demo's automatic one: the Nano node and the
// card provider are fakes on loopback, the bank statement is a file.
TEST_F(Cards, EachWayToPayLeadsToSent)
{
    std::mutex mutex;
    json receivable = json::object();
    std::string cardStatus = "PENDING";
    FakeHttpServer node([&](const FakeHttpServer::Request& r) {
        std::lock_guard lock(mutex);
        if (json::parse(r.body, nullptr, false).value("action", "") == "receivable")
            return FakeHttpServer::Reply{200, json{{"blocks", receivable.empty() ? json("") : receivable}}.dump()};
        return FakeHttpServer::Reply{200, json{{"history", json::array()}}.dump()};
    });
    FakeHttpServer provider([&](const FakeHttpServer::Request& r) {
        std::lock_guard lock(mutex);
        if (r.method == "POST")
            return FakeHttpServer::Reply{201, json{{"id", "co-1"}, {"status", "PENDING"}}.dump()};
        return FakeHttpServer::Reply{200, json{{"id", "co-1"}, {"status", cardStatus}}.dump()};
    });
    const std::string keyFile = dir + "/sumup.key";
    writeText(keyFile, "sup_sk_test\n");
    fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    rewriteCards("auto_pay_seconds = 5", "auto_pay_seconds = 0");
    rewriteCards("[payments]\ntest_mode = true", "[payments]\ntest_mode = false");
    rewriteCards("[payments.nano]\n", "[payments.nano]\nnode_url = \"" + node.baseUrl() + "\"\npoll_seconds = 1\n");
    rewriteCards("[payments.sumup]\n",
                 "[payments.sumup]\napi_key_file = \"" + keyFile + "\"\nbase_url = \"" + provider.baseUrl() +
                     "\"\npoll_seconds = 1\n");
    restartServer();
    json c = api("card_config").json();
    EXPECT_EQ(c["pay_ready"], true);
    EXPECT_EQ(c["nano_ready"], true);
    EXPECT_EQ(c["sumup_ready"], true);
    EXPECT_EQ(c["auto_check"], true) << "Nano and card payments are seen without the operator";

    struct Placed {
        Selfie s;
        int64_t id = 0;
        json answer;
    };
    auto place = [&] {
        Placed p{selfie(), 0, {}};
        p.id = startOrder(p.s);
        const auto r = api("card_order", orderFields(p.id, p.s));
        EXPECT_EQ(r.status, 200) << r.body;
        p.answer = r.json();
        return p;
    };
    const Placed giro = place(), nano = place(), card = place(), cash = place();
    for (const Placed* p : {&giro, &nano, &card, &cash}) {
        ASSERT_TRUE(p->answer.contains("epc") && p->answer.contains("nano")) << p->answer.dump();
        EXPECT_EQ(status(p->id, p->s)["state"], "ordered") << "nothing is paid without evidence";
    }

    // GiroCode: the statement names the reference the code carried, grouped
    // as banking apps print it.
    const std::string epc = giro.answer["epc"];
    std::smatch ref;
    ASSERT_TRUE(std::regex_search(epc, ref, std::regex("\n(RF[0-9]{2}[0-9A-Z]+)$"))) << epc;
    const std::string camt = dir + "/../statement.xml";
    writeText(camt,
              R"(<?xml version="1.0" encoding="UTF-8"?>
<Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.054.001.08"><BkToCstmrDbtCdtNtfctn>
<GrpHdr><MsgId>N-1</MsgId></GrpHdr><Ntfctn><Id>N-1-1</Id>
<Ntry><NtryRef>E-1</NtryRef><Amt Ccy="EUR">2.50</Amt><CdtDbtInd>CRDT</CdtDbtInd><Sts><Cd>BOOK</Cd></Sts>
<BookgDt><Dt>2026-12-20</Dt></BookgDt><NtryDtls><TxDtls><RmtInf><Strd><CdtrRefInf><Ref>)" +
                  ref[1].str().insert(4, " ") + R"(</Ref></CdtrRefInf></Strd></RmtInf></TxDtls></NtryDtls></Ntry>
<Ntry><NtryRef>E-2</NtryRef><Amt Ccy="EUR">4.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><Sts><Cd>BOOK</Cd></Sts>
<BookgDt><Dt>2026-12-20</Dt></BookgDt><NtryDtls><TxDtls><RmtInf><Strd><CdtrRefInf><Ref>RF18539007547034</Ref>
</CdtrRefInf></Strd></RmtInf></TxDtls></NtryDtls></Ntry>
</Ntfctn></BkToCstmrDbtCdtNtfctn></Document>
)");
    const std::string first = cli({"cards", "import-camt", camt});
    EXPECT_NE(first.find("paid:      order " + std::to_string(giro.id) + "  " + ref[1].str()), std::string::npos)
        << first;
    EXPECT_EQ(waitForSent(giro.id, giro.s)["state"], "sent");
    const std::string again = cli({"cards", "import-camt", camt});
    EXPECT_NE(again.find("0 orders marked paid"), std::string::npos) << again;
    const std::string shown = cli({"cards", "show", std::to_string(giro.id)});
    EXPECT_NE(shown.find("payments: 1\n"), std::string::npos) << "the second import recorded nothing\n" << shown;
    const std::string list = cli({"cards", "list"});
    EXPECT_TRUE(std::regex_search(list,
                                  std::regex("payments for no known order:\n  #[0-9]+ .* giro 4\\.00 EUR ref "
                                             "RF18539007547034 id S:\\|N-1-1\\|\\|\\|\\|N-1#2\n$")))
        << "kept for the operator, once\n"
        << list;
    // The stand's references carry its prefix: four letters, then the order.
    EXPECT_TRUE(std::regex_match(ref[1].str(), std::regex("RF[0-9]{2}[A-HJ-NP-Z]{4}" + std::to_string(giro.id))))
        << ref[1].str();

    // The visitor's bank sends the money back: recorded against the order,
    // which stays sent and shows it.
    const std::string back = dir + "/../return.xml";
    writeText(back,
              R"(<?xml version="1.0" encoding="UTF-8"?>
<Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.053.001.02"><BkToCstmrStmt>
<GrpHdr><MsgId>S-2</MsgId></GrpHdr><Stmt><Id>S-2-1</Id><Acct><Id><IBAN>DE89370400440532013000</IBAN></Id></Acct>
<Ntry><Amt Ccy="EUR">2.50</Amt><CdtDbtInd>DBIT</CdtDbtInd><Sts>BOOK</Sts><BookgDt><Dt>2026-12-22</Dt></BookgDt>
<AcctSvcrRef>NONREF</AcctSvcrRef><NtryDtls><TxDtls><Refs><Prtry><Tp>FI-UMSATZ-ID</Tp><Ref>2026-12-22-1</Ref></Prtry></Refs>
<RmtInf><Ustrd>RUECKUEBERWEISUNG )" +
                  ref[1].str() + R"(</Ustrd></RmtInf><RtrInf><Rsn><Cd>AC04</Cd></Rsn></RtrInf>
</TxDtls></NtryDtls></Ntry></Stmt></BkToCstmrStmt></Document>
)");
    const std::string returned = cli({"cards", "import-camt", back});
    EXPECT_NE(returned.find("returned: recorded against the order (zurückgebucht)"), std::string::npos) << returned;
    const std::string shownBack = cli({"cards", "show", std::to_string(giro.id)});
    EXPECT_NE(shownBack.find("  zurückgebucht: "), std::string::npos) << shownBack;
    EXPECT_TRUE(std::regex_search(shownBack, std::regex("giro -2\\.50 EUR .*: returned\n"))) << shownBack;
    EXPECT_TRUE(std::regex_search(cli({"cards", "list"}),
                                  std::regex("\n" + std::to_string(giro.id) + " +sent .*zurückgebucht\n")));
    EXPECT_EQ(status(giro.id, giro.s)["state"], "sent");

    // Nano: a block of exactly the raw amount the link asked for.
    const std::string uri = nano.answer["nano"]["uri"];
    const std::string raw = uri.substr(uri.find("?amount=") + 8);
    {
        std::lock_guard lock(mutex);
        receivable["B0B"] = {{"amount", raw}, {"source", "nano_visitor"}};
    }
    EXPECT_EQ(waitForSent(nano.id, nano.s)["state"], "sent");

    // Card: the provider's checkout, paid once the provider says so.
    const auto checkout =
        api("card_pay_sumup", {{"order_id", std::to_string(card.id)}, {"visitor_token", card.s.visitor}});
    ASSERT_EQ(checkout.status, 200) << checkout.body;
    EXPECT_EQ(checkout.json()["checkout_id"], "co-1");
    EXPECT_EQ(api("card_pay_sumup", {{"order_id", std::to_string(card.id)}, {"visitor_token", giro.s.visitor}}).status,
              404);
    EXPECT_EQ(status(card.id, card.s)["state"], "ordered");
    {
        std::lock_guard lock(mutex);
        cardStatus = "PAID";
    }
    EXPECT_EQ(waitForSent(card.id, card.s)["state"], "sent");

    // Cash at the stand.
    EXPECT_EQ(status(cash.id, cash.s)["state"], "ordered") << "the other payments paid only their own orders";
    cli({"cards", "paid", std::to_string(cash.id)});
    EXPECT_EQ(waitForSent(cash.id, cash.s)["state"], "sent");
    EXPECT_EQ(server.stderrText().find("sup_sk_test"), std::string::npos) << "the API key is never logged";
}

TEST_F(Cards, ShowEscapesWhatTheVisitorTyped)
{
    const Selfie s = selfie();
    const int64_t order = startOrder(s);
    // Refused at the order now; an order placed before that rule may still
    // hold such a name, and the terminal never gets it raw.
    ASSERT_EQ(api("card_order", orderFields(order, s, {{"name", "Oma \u202E\u009BHilde"}})).status, 400);
    ASSERT_EQ(api("card_order", orderFields(order, s, {{"name", "Oma Hilde"}})).status, 200);
    ASSERT_EQ(
        run("sqlite3 " + dir + "/zelvo.db \"UPDATE card_orders SET name = 'Oma ' || char(0x202E, 0x9B) || 'Hilde'\""),
        "");
    const std::string shown = cli({"cards", "show", std::to_string(order)});
    EXPECT_NE(shown.find("to: Oma \\u{202E}\\u{009B}Hilde, "), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\u202E"), std::string::npos) << "a direction change reaches the terminal";
}

// Leaves one order in each of the states open, ordered and sent, then ends the server without
// warning. Whatever is found after the restart must have been written before, as kill -9 leaves no
// time to save.
TEST_F(Cards, RestartKeepsEveryOrder)
{
    const Selfie s = selfie();
    const int64_t open = startOrder(s);
    const Selfie u = selfie();
    const int64_t sent = startOrder(u);
    ASSERT_EQ(api("card_order", orderFields(sent, u)).status, 200);
    const Selfie t = selfie(); // a minute later: the test payment of `sent` is due
    // The clock does not move after this order is placed, so its automatic payment is not due and
    // it is still ordered after the restart.
    const int64_t ordered = startOrder(t);
    ASSERT_EQ(api("card_order", orderFields(ordered, t)).status, 200);
    ASSERT_EQ(waitForSent(sent, u)["state"], "sent");

    server.kill9();
    startServer();
    EXPECT_EQ(status(open, s)["state"], "open");
    EXPECT_EQ(status(ordered, t)["state"], "ordered");
    EXPECT_EQ(status(sent, u)["state"], "sent");
    // Beyond the stored state, the behaviour has to survive: the open order is handed out again
    // and can be placed, the ordered one still refuses a second placing.
    EXPECT_EQ(startOrder(s), open);
    EXPECT_EQ(api("card_order", orderFields(open, s)).status, 200);
    EXPECT_EQ(api("card_order", orderFields(ordered, t)).status, 409);
}

TEST_F(Cards, RetentionDeletesRowsAndFiles)
{
    const std::string outbox = dir + "/../outbox";
    fs::create_directories(outbox);
    // These lines are commented out in the demo settings; the replacement turns them into active
    // ones.
    rewriteCards("# retention_days = 30", "retention_days = 3");
    // The path contains "..", which weakly_canonical resolves, so the setting is a plain absolute
    // path.
    rewriteCards("# outbox = \"/var/spool/zelvo-cards\"", "outbox = \"" + fs::weakly_canonical(outbox).string() + "\"");
    restartServer();

    const Selfie s = selfie();
    const int64_t sent = startOrder(s);
    ASSERT_EQ(api("card_order", orderFields(sent, s)).status, 200);
    advance(5000);
    ASSERT_EQ(waitForSent(sent, s)["state"], "sent");
    const std::string kept = dir + "/cards/" + std::to_string(sent) + ".pdf";
    const std::string dropped = outbox + "/card-" + std::to_string(sent) + ".pdf";
    ASSERT_TRUE(fs::exists(kept));
    ASSERT_TRUE(fs::exists(dropped)) << "the printer's copy";
    EXPECT_EQ(readFile(kept), readFile(dropped));

    // Two days are within the retention of three, so the card and its file must still be there.
    advance(2 * 24 * 3600 * 1000LL);
    const Selfie later = selfie();
    const int64_t fresh = startOrder(later);
    EXPECT_EQ(status(sent, s)["state"], "sent") << "kept for three days";
    EXPECT_TRUE(fs::exists(kept));

    // With the two days above this makes a little over three days for the sent card, but only one
    // day and a minute for the fresh order. The first must be gone, row and both files, and the
    // second must remain.
    advance(1 * 24 * 3600 * 1000LL + 60 * 1000);
    EXPECT_EQ(api("card_status", {{"order_id", std::to_string(sent)}, {"visitor_token", s.visitor}}).status, 404);
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(dropped));
    const auto shown = runServerCommand({"cards", "show", std::to_string(sent), "--data", dir});
    EXPECT_NE(shown.exitCode, 0) << shown.out;
    EXPECT_EQ(status(fresh, later)["state"], "open") << "younger orders stay";
}

TEST_F(Cards, BadSettingsStopTheServer)
{
    server.stop();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"price = 2.5", "price = 2.555"},
        {"price = 2.5", "price = 0"},
        {"price = 2.5", "price = \"2.50\""},
        {"enabled = true", "enabled = 1"},
        {"test_mode = true", "test_mode = false"}, // auto-pay without test mode
        // real orders, simulated providers
        {"test_mode = true\nprice = 2.5\nauto_pay_seconds = 5", "test_mode = false\nprice = 2.5\nauto_pay_seconds = 0"},
        {"auto_pay_seconds = 5", "auto_pay_seconds = -1"},
        {"# outbox = \"/var/spool/zelvo-cards\"", "outbox = \"relative/folder\""},
        {"# outbox = \"/var/spool/zelvo-cards\"", "outbox = \"/nonexistent/zelvo-outbox\""},
        {"# retention_days = 30", "retention_days = 0"},
        {"# retention_days = 30", "retention_dayz = 3"},
        {"# outbox = \"/var/spool/zelvo-cards\"", "font_dir = \"/nonexistent/fonts\""},
        // A name the SEPA character set lacks would reach the bank changed.
        {"beneficiary = \"Glimmora Demo\"", "beneficiary = \"Glimmora – Demo\""},
        {"beneficiary = \"Glimmora Demo\"", "beneficiary = \"Glimmora 🎄\""},
    };
    std::ifstream in(dir + "/zelvo.toml");
    const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& [from, to] : cases) {
        writeText(dir + "/zelvo.toml", original);
        rewriteCards(from, to);
        const auto r = runServerCommand({"serve", "--data", dir, "--listen", "127.0.0.1:0"}, {}, 10000);
        EXPECT_EQ(r.exitCode, 1) << to << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("zelvo-server: "), std::string::npos) << to << ": " << r.err;
    }
    writeText(dir + "/zelvo.toml", original);
    rewriteCards("enabled = true", "enabled = false");
    startServer();
    EXPECT_EQ(api("card_config").json()["enabled"], false);
    EXPECT_EQ(api("card_start", {{"visitor_token", "x"}, {"photo_id", "1"}}).status, 404);
    EXPECT_EQ(api("card_fit").status, 404);
    EXPECT_EQ(api("card_pay_sumup", {{"order_id", "1"}, {"visitor_token", "x"}}).status, 404);
}

} // namespace

namespace {

// The demo stand simulates its card checkouts, and serves the stand-in of
// the provider's widget that the app's card tab then loads: the documented
// SumUpCard.mount interface, with no network.
TEST_F(Cards, TestModeServesTheWidgetStandIn)
{
    const auto r = client->get("/zelvo/test-checkout/sdk.js");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.header("content-type").find("javascript"), std::string::npos) << r.header("content-type");
    EXPECT_NE(r.body.find("window.SumUpCard = {mount: mount}"), std::string::npos);
    for (const char* type : {"'sent'", "'invalid'", "'auth-screen'", "'error'", "'success'"})
        EXPECT_NE(r.body.find(type), std::string::npos) << type;
}

} // namespace

// The stand's printer through IPP: CUPS's own printer simulator as an A6
// card printer. "sent" is what the printer reports, never what we hoped.
class PrintedCards : public Cards {
protected:
    zelvo::testing::IppPrinterSim printer;

    void usePrinter(const std::string& uri)
    {
        rewriteCards("[cards]\n", "[cards]\nprinter = \"" + uri + "\"\n");
        restartServer();
    }

    // Paid by the demo's test mode, by the stand's clock.
    std::pair<Selfie, int64_t> paidOrder()
    {
        const Selfie s = selfie();
        const int64_t order = startOrder(s);
        EXPECT_EQ(api("card_order", orderFields(order, s)).status, 200);
        advance(6000);
        return {s, order};
    }

    std::string showUntil(int64_t order, const std::string& wanted)
    {
        std::string shown;
        for (int i = 0; i < 200; ++i) {
            shown = cli({"cards", "show", std::to_string(order)});
            if (shown.find(wanted) != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return shown;
    }
};

TEST_F(PrintedCards, SentOnlyOnceTheCardCameOutAndAKillNeitherLosesNorDoublesIt)
{
    printer.hold("media-empty");
    usePrinter(printer.uri());
    const auto [s, order] = paidOrder();

    // The job is at the printer, which has no cards: paid, with its reason.
    const std::string waiting = showUntil(order, "print: Drucker: kein Papier");
    EXPECT_NE(waiting.find("print: Drucker: kein Papier"), std::string::npos) << waiting;
    EXPECT_NE(waiting.find("print job: 1 (attempt 1)"), std::string::npos) << waiting;
    EXPECT_NE(waiting.find("printer: Drucker: kein Papier"), std::string::npos) << waiting;
    const json paid = status(order, s);
    EXPECT_EQ(paid["state"], "paid");
    EXPECT_EQ(paid["sent"], false);
    const auto twice = runServerCommand({"cards", "reprint", std::to_string(order), "--data", dir});
    EXPECT_EQ(twice.exitCode, 1);
    EXPECT_NE(twice.err.find("schon auf dem Weg"), std::string::npos) << "no second job beside the waiting one\n"
                                                                      << twice.err;

    // Killed with the job at the printer, and worse: as if the printer's
    // answer had never been stored. The printer still has the job.
    server.kill9();
    run("sqlite3 " + dir + "/zelvo.db \"UPDATE card_prints SET job_id = NULL, submitting = 1\"");
    restartServer();
    const std::string adopted = showUntil(order, "print job: 1 ");
    EXPECT_NE(adopted.find("print job: 1 (attempt 1)"), std::string::npos) << "found again, not sent again\n"
                                                                           << adopted;
    EXPECT_EQ(status(order, s)["state"], "paid");

    printer.release();
    EXPECT_EQ(waitForSent(order, s)["state"], "sent");
    ASSERT_EQ(printer.printedCount(), 1) << "one card, one job";
    const std::string attrs = printer.attributes(1);
    EXPECT_NE(attrs.find("IPP_JOB_NAME=Postkarte " + std::to_string(order) + "\n"), std::string::npos)
        << "named by the order, never by the visitor\n"
        << attrs;
    EXPECT_EQ(attrs.find("Hildegard"), std::string::npos) << attrs;
    EXPECT_NE(attrs.find("media-size-name=iso_a6_105x148mm"), std::string::npos) << attrs;
    EXPECT_NE(attrs.find("IPP_COPIES=1\n"), std::string::npos) << attrs;
    EXPECT_TRUE(std::regex_search(run("pdfinfo " + (printer.outDir() / "1.pdf").string()), std::regex("Pages: +2\n")));
}

TEST_F(PrintedCards, ABotchedJobIsPrintedAgainAndAPrinterThatIsOffKeepsTheCardPaid)
{
    usePrinter(printer.uri());
    const auto [s, order] = paidOrder();
    ASSERT_EQ(waitForSent(order, s)["state"], "sent");

    // "Erneut drucken", and the printer jams on it: paid with the reason,
    // then printed on a new job.
    printer.failNext();
    EXPECT_NE(cli({"cards", "reprint", std::to_string(order)}).find("queued for the printer again"), std::string::npos);
    EXPECT_EQ(waitForSent(order, s)["state"], "sent");
    EXPECT_EQ(printer.printedCount(), 2);
    const std::string shown = cli({"cards", "show", std::to_string(order)});
    EXPECT_NE(shown.find("print job: 3 (attempt 3)"), std::string::npos) << "2 jammed, 3 came out\n" << shown;

    // Switched off: nothing submitted, the card waits as paid.
    rewriteCards("printer = \"" + printer.uri() + "\"", "printer = \"ipp://127.0.0.1:9/ipp/print\"");
    restartServer();
    const auto [s2, order2] = paidOrder();
    const std::string off = showUntil(order2, "print: Drucker nicht erreichbar");
    EXPECT_NE(off.find("print: Drucker nicht erreichbar"), std::string::npos) << off;
    EXPECT_EQ(status(order2, s2)["state"], "paid");
}
