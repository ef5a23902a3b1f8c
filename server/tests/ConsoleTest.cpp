// The web console's server side: what the browser tests cannot see.
#include "Stand.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>

namespace zelvo::test {
namespace {

class Console : public StandTest {
protected:
    struct Session {
        std::string token, csrf;
    };

    // The test client names the host without a port.
    static std::string origin() { return "http://127.0.0.1"; }

    HttpResponse post(const std::string& action, const std::string& body, const Session* s = nullptr)
    {
        std::map<std::string, std::string> h{{"Origin", origin()},
                                             {"Content-Type", "application/x-www-form-urlencoded"}};
        if (s) {
            h["Cookie"] = "zelvo_console=" + s->token;
            h["X-CSRF-Token"] = s->csrf;
        }
        return client->request("POST", apiTarget(action), h, body);
    }

    HttpResponse get(const std::string& action, const Session& s)
    {
        return client->get(apiTarget(action), {{"Cookie", "zelvo_console=" + s.token}});
    }

    Session login()
    {
        const auto r = post("console_login", "pin=" + urlEncode(pin));
        EXPECT_EQ(r.status, 200) << r.body;
        const std::string cookies = r.header("set-cookie");
        const auto at = cookies.find("zelvo_console=");
        EXPECT_NE(at, std::string::npos) << cookies;
        const auto start = at + std::string("zelvo_console=").size();
        return {cookies.substr(start, cookies.find(';', start) - start), r.json().value("csrf", "")};
    }

    std::string fileText(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(Console, SessionsAreKeptAsHashesOnly)
{
    const Session s = login();
    ASSERT_EQ(s.token.size(), 24u);
    ASSERT_EQ(get("console_devices", s).status, 200);
    for (const char* file : {"/zelvo.db", "/zelvo.db-wal"})
        EXPECT_EQ(fileText(dir + file).find(s.token), std::string::npos) << file << " holds the session in clear";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir + "/zelvo.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*), length(token_hash) FROM console_sessions", -1, &q, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(q, 0), 1);
    EXPECT_EQ(sqlite3_column_int(q, 1), 32);
    sqlite3_finalize(q);
    sqlite3_close(db);
}

// The operator's `pin set` ends the console's sessions as well as the app's.
TEST_F(Console, PinSetOnTheCommandLineLogsTheConsoleOut)
{
    const Session s = login();
    ASSERT_EQ(get("console_devices", s).status, 200);
    cli({"pin", "set"}, "13572468\n");
    EXPECT_EQ(get("console_devices", s).status, 401);
}

// A refused new PIN changes nothing: the old one still opens the console and
// the session that asked goes on.
TEST_F(Console, PinChangeChecksTheNewPinAsTheCommandLineDoes)
{
    const Session s = login();
    for (const std::string& bad :
         std::vector<std::string>{"123", "12 3456", std::string(13, '7'), "abcd", "1234x", "１２３４"}) {
        const auto r = post("console_pin", "old_pin=" + urlEncode(pin) + "&new_pin=" + urlEncode(bad), &s);
        EXPECT_EQ(r.status, 400) << bad;
    }
    EXPECT_EQ(get("console_devices", s).status, 200);
    EXPECT_EQ(post("console_login", "pin=" + urlEncode(pin)).status, 200);
}

// Form actions read their fields from the body; an oversized field or a NUL
// in one is refused and files nothing.
// A robot that only uploads, never polls, is still seen.
TEST_F(Console, AnUploadCountsAsSeen)
{
    const Session s = login();
    auto robotSeen = [&]() -> nlohmann::json {
        const auto devices = get("console_devices", s).json()["devices"];
        for (const auto& d : devices)
            if (d["kind"] == "robot")
                return d["last_seen"];
        return "no robot";
    };
    EXPECT_TRUE(robotSeen().is_null());
    ASSERT_EQ(upload("robot_manual", robotToken, smallJpeg()).status, 200);
    EXPECT_EQ(robotSeen(), double(now()) / 1000.0);
}

TEST_F(Console, FormBodiesAreReadAndBounded)
{
    const Session s = login();
    const auto named = post("console_device_add", "kind=display&name=" + urlEncode("Ausgabe Nord"), &s);
    ASSERT_EQ(named.status, 200) << named.body;
    EXPECT_EQ(named.json()["token"].get<std::string>().size(), 24u);
    const auto big = post("console_device_add", "kind=display&name=" + std::string(20 * 1024, 'x'), &s);
    EXPECT_EQ(big.status, 400);
    const auto nul = post("console_device_add", "kind=display&name=a%00b", &s);
    EXPECT_EQ(nul.status, 400);
    // Controls and direction changes, C1 ones included, never name a device.
    for (const char* name : {"Nord\u202E", "Nord\u009B2J", "Nord\u0085", "Nord\r\nSüd"}) {
        const auto r = post("console_device_add", "kind=display&name=" + urlEncode(name), &s);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_NE(r.json().value("error", "").find("„Name“"), std::string::npos) << r.body;
    }
    const auto listed = get("console_devices", s).json()["devices"];
    EXPECT_EQ(listed.size(), 3u) << listed.dump(); // the demo's robot and display, and the one above
}

} // namespace
} // namespace zelvo::test
