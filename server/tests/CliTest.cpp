// The operator's commands, start-up checks and refusals.
#include "Stand.h"
#include "TempDir.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

using namespace zelvo::test;
using nlohmann::json;

namespace {

class Cli : public StandTest {};

std::string lastLine(const std::string& s)
{
    std::string t = s;
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    return t.substr(t.rfind('\n') + 1);
}

TEST_F(Cli, DeviceAddListRevoke)
{
    const std::string out = cli({"device", "add", "robot", "Zweiter Automat"});
    const std::string token = lastLine(out);
    EXPECT_GE(token.size(), 22u);
    const auto j = api("robot_poll", {}, {{"X-Device-Token", token}}).json();
    EXPECT_EQ(j["name"], "Zweiter Automat");
    EXPECT_NE(j["selfie_code"]["code"], robot("robot_poll").json()["selfie_code"]["code"]) << "codes differ per robot";
    const std::string display = lastLine(cli({"device", "add", "display", "Eingang"}));
    EXPECT_EQ(api("display_status", {{"token", display}}).status, 200);

    const std::string list = cli({"device", "list"});
    EXPECT_NE(list.find("Zweiter Automat"), std::string::npos);
    EXPECT_EQ(list.find(token), std::string::npos) << "tokens are never shown again";
    EXPECT_EQ(runServerCommand({"device", "add", "toaster", "X", "--data", dir}).exitCode == 0, false);
    EXPECT_NE(runServerCommand({"device", "revoke", "999", "--data", dir}).exitCode, 0);
    // The token is in the database only as a hash.
    std::ifstream db(dir + "/zelvo.db", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(db)), {});
    EXPECT_EQ(raw.find(token), std::string::npos);
    EXPECT_EQ(raw.find(robotToken), std::string::npos);
}

TEST_F(Cli, PhotographerInviteAndBlock)
{
    const std::string fresh = lastLine(cli({"photographer", "invite", "--hours", "1"}));
    const auto r = api("register_photographer", {{"reg_token", fresh}, {"name", "Handy"}});
    ASSERT_EQ(r.status, 200);
    const std::string device = r.json()["device_token"];
    cli({"photographer", "block", std::to_string(r.json()["id"].get<int64_t>())});
    EXPECT_EQ(api("photographer_status", {}, {{"X-Device-Token", device}}).status, 403);
    advance(3600 * 1000 + 60 * 1000); // the CLI ran on the real clock, a moment later
    EXPECT_EQ(api("register_photographer", {{"reg_token", fresh}, {"name", "Handy"}}).status, 403);
    EXPECT_NE(runServerCommand({"photographer", "block", "1", "--data", dir}).exitCode, 0) << "id 1 is the robot";
}

TEST_F(Cli, PinSetReadsStandardInput)
{
    const std::string before = adminToken();
    ASSERT_EQ(admin("admin_archive").status, 200);
    cli({"pin", "set"}, "4711\n");
    EXPECT_EQ(api("admin_archive", {}, {{"X-Admin-Token", before}}).status, 403) << "a new PIN logs admins out";
    EXPECT_EQ(api("login", {{"pin", pin}}).status, 403);
    EXPECT_EQ(api("login", {{"pin", "4711"}}).status, 200);
    for (const char* bad : {"12\n", "\n", "12 34\n", "abcd\n", "12345a\n", "1234567890123\n"})
        EXPECT_NE(runServerCommand({"pin", "set", "--data", dir}, bad).exitCode, 0) << bad;
    EXPECT_EQ(api("login", {{"pin", "4711"}}).status, 200);
}

TEST_F(Cli, WithoutPinThereIsNoLogin)
{
    const std::string bare = testdir::make("zelvo-test").string();
    ServerProcess s;
    ASSERT_TRUE(s.start({"serve", "--data", bare, "--listen", "127.0.0.1:0"}));
    HttpClient c(s.port());
    EXPECT_EQ(c.get(apiTarget("login", {{"pin", "0000"}})).status, 409);
    // Without the test clock flag the server runs on the real clock.
    const int64_t real =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_NEAR(double(c.get(apiTarget("health")).json()["now_ms"].get<int64_t>()), double(real), 60000.0);
    s.stop();
    EXPECT_EQ(s.exitCode(), 0) << "SIGTERM is a clean stop";
    removeTree(bare);
}

TEST_F(Cli, DemoRefusesAnExistingStand)
{
    const auto r = runServerCommand({"demo", dir});
    EXPECT_NE(r.exitCode, 0);
    const std::string other = testdir::make("zelvo-test").string() + "/new";
    const auto human = runServerCommand({"demo", other});
    EXPECT_EQ(human.exitCode, 0);
    for (const char* word : {"Robot", "Display", "Photographer", "PIN", "gallery", "serve --data"})
        EXPECT_NE(human.out.find(word), std::string::npos) << word;
    removeTree(std::filesystem::path(other).parent_path().string());
}

TEST_F(Cli, FailedListenExitsNonZero)
{
    ServerProcess second;
    EXPECT_FALSE(second.start({"serve", "--data", dir, "--listen", "127.0.0.1:" + std::to_string(server.port())}));
    EXPECT_NE(second.exitCode(), 0);
    ServerProcess bad;
    EXPECT_FALSE(bad.start({"serve", "--data", dir, "--listen", "localhost:x"}));
    EXPECT_NE(bad.exitCode(), 0);
    ServerProcess missing;
    EXPECT_FALSE(missing.start({"serve", "--data", dir + "/nope", "--listen", "127.0.0.1:0"}));
    EXPECT_NE(missing.exitCode(), 0);
}

TEST_F(Cli, NewerSchemaAndBrokenConfigAreRefused)
{
    server.stop();
    std::string version;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir + "/zelvo.db").c_str(), &db), SQLITE_OK);
        sqlite3_exec(
            db, "PRAGMA user_version",
            [](void* out, int, char** values, char**) {
                *static_cast<std::string*>(out) = values[0];
                return 0;
            },
            &version, nullptr);
        sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    ASSERT_FALSE(version.empty());
    ServerProcess s;
    EXPECT_FALSE(s.start({"serve", "--data", dir, "--listen", "127.0.0.1:0"}));
    EXPECT_NE(s.exitCode(), 0);
    EXPECT_NE(s.stderrText().find("newer"), std::string::npos) << s.stderrText();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir + "/zelvo.db").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, ("PRAGMA user_version = " + version).c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    std::string config;
    {
        std::ifstream f(dir + "/zelvo.toml");
        config.assign(std::istreambuf_iterator<char>(f), {});
    }
    for (const char* broken : {"\n[gallery]\nopen_minutes = -5\n", "\n[gallery\n", "\nbase_path = \"zelvo\"\n"}) {
        writeText(dir + "/zelvo.toml", config + broken);
        ServerProcess t;
        EXPECT_FALSE(t.start({"serve", "--data", dir, "--listen", "127.0.0.1:0"})) << broken;
        EXPECT_NE(t.exitCode(), 0);
        EXPECT_NE(t.stderrText().find("zelvo-server:"), std::string::npos) << t.stderrText();
    }
    writeText(dir + "/zelvo.toml", config);
    startServer(); // TearDown stops it
}

TEST_F(Cli, StartUpRemovesOrphanFiles)
{
    const int64_t keep = uploadAsPhotographer();
    server.stop();
    writeText(dir + "/photos/9999.jpg", "left by a crash before its row");
    writeText(dir + "/photos/notes.txt", "not ours");
    writeText(dir + "/tmp/upload-abc", "half an upload");
    startServer();
    EXPECT_TRUE(std::filesystem::exists(dir + "/photos/" + std::to_string(keep) + ".jpg"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/photos/9999.jpg"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/photos/notes.txt"));
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/tmp"));
    EXPECT_EQ(photo(keep, galleryToken()).status, 200);
}

TEST_F(Cli, AccessLogShowsActionsNotSecrets)
{
    api("login", {{"pin", pin}});
    robot("robot_poll");
    api("display_status", {{"token", displayToken}});
    api("selfie_begin", {{"code", "123456"}});
    api("register_photographer", {{"reg_token", invite}, {"name", "Log"}});
    photo(1, displayToken);
    const std::string log = server.stderrText();
    EXPECT_NE(log.find("robot_poll 200"), std::string::npos) << log;
    EXPECT_NE(log.find("login 200"), std::string::npos);
    for (const std::string& secret : {pin, robotToken, displayToken, invite, std::string("123456")})
        EXPECT_EQ(log.find(secret), std::string::npos) << "leaked: " << secret;
}

} // namespace

namespace {

// A data folder an earlier server made opens and keeps its tokens, PIN,
// devices and round: the store's migrations and lookups read what that
// server wrote.
TEST(StandFromAnEarlierServer, OpensWithItsTokensAndPin)
{
    const std::string dir = testdir::make("zelvo-test").string();
    for (const char* file : {"zelvo.db", "zelvo.toml"})
        std::filesystem::copy_file(std::string(ZELVO_FIXTURES) + "/stand-3a2c18f/" + file, dir + "/" + file);
    const auto list = runServerCommand({"device", "list", "--data", dir});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find("Fotoautomat 1"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("Bildschirm 1"), std::string::npos) << list.out;
    const auto phones = runServerCommand({"photographer", "list", "--data", dir});
    EXPECT_NE(phones.out.find("Alt"), std::string::npos) << phones.out;

    ServerProcess server;
    ASSERT_TRUE(server.start({"serve", "--data", dir, "--listen", "127.0.0.1:0"})) << server.stderrText();
    HttpClient client(server.port());
    struct Case {
        std::string action;
        std::map<std::string, std::string> fields, headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"robot_status", {}, {{"X-Device-Token", "VkniaI8MQnnIkhkqEhIkjDvk"}}, 200},
        {"robot_status", {}, {{"X-Device-Token", "VkniaI8MQnnIkhkqEhIkjDvX"}}, 403},
        {"display_status", {{"token", "0C8YX2Y0wB3nkys51pbrIDwC"}}, {}, 200},
        {"photographer_status", {}, {{"X-Device-Token", "Kw5lop3KDnwR9HJi023N0jl9"}}, 200},
        {"login", {{"pin", "323182"}}, {}, 200},
        {"login", {{"pin", "323183"}}, {}, 403},
    };
    for (const auto& c : cases) {
        const auto r = client.get(apiTarget(c.action, c.fields), c.headers);
        EXPECT_EQ(r.status, c.status) << c.action << ": " << r.body;
    }
    const auto gallery = client.get(apiTarget("gallery_status", {{"token", "jKLjP0XHTDXoNO1cYK20nqbU"}})).json();
    EXPECT_EQ(gallery["state"], "current") << gallery.dump();
    server.stop();
    removeTree(dir);
}

} // namespace
