// Rounds, galleries and selfies walked through time with the test clock,
// and a restart in the middle of it all.
#include "Stand.h"

#include <filesystem>

using namespace zelvo::test;
using nlohmann::json;

namespace {

// Drives a running stand server through its HTTP actions, uploads and command line, and compares
// replies, files on disk and the log with a clock that moves when a test calls advance(). Requests
// between two advance() calls share one moment, which is why countdowns can be compared exactly.
// Data flows from one reply into the next request: a gallery token has to be read before
// admin_next replaces it, and robot_poll yields the code that selfie_begin turns into a session
// and selfie_start into a job. Several checks sit just before and at a limit, so a changed
// duration in the server fails here.
class Lifecycle : public StandTest {};

// Milliseconds, the unit advance() and now() work in. The JSON replies give times in seconds,
// hence the divisions by 1000.0 further down.
constexpr int64_t kMin = 60 * 1000;

TEST_F(Lifecycle, GalleryLivesThroughCurrentOldExtendedDeletedAndExpired)
{
    const std::string first = galleryToken();
    const int64_t photoId = uploadAsPhotographer();
    ASSERT_EQ(admin("admin_next").status, 200);
    const std::string second = galleryToken();
    EXPECT_NE(first, second);
    EXPECT_GE(second.size(), 16u);
    EXPECT_EQ(second.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);

    // Archived, inside its 30 minutes.
    auto j = api("gallery_status", {{"token", first}}).json();
    EXPECT_EQ(j["state"], "current");
    EXPECT_EQ(j["seconds_left"], 30 * 60);
    EXPECT_DOUBLE_EQ(j["valid_until"].get<double>(), double(now() + 30 * kMin) / 1000.0);
    EXPECT_EQ(j["photos"], json::array({{{"id", photoId}}}));
    EXPECT_EQ(api("gallery_status", {{"token", second}}).json()["photos"], json::array());

    advance(29 * kMin + 30 * 1000);
    EXPECT_EQ(api("gallery_status", {{"token", first}}).json()["seconds_left"], 30);
    auto groups = admin("admin_archive").json()["groups"];
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]["token"], first);
    EXPECT_EQ(groups[0]["seconds_left"], 30);
    EXPECT_EQ(groups[0]["count"], 1);
    EXPECT_EQ(groups[0]["deleted"], false);

    // Closed: old, no photos, and the photo is no longer served.
    advance(30 * 1000);
    j = api("gallery_status", {{"token", first}}).json();
    EXPECT_EQ(j["state"], "old");
    EXPECT_FALSE(j.contains("photos"));
    EXPECT_EQ(photo(photoId, first).status, 403);
    EXPECT_EQ(admin("admin_archive").json()["groups"][0]["seconds_left"], 0);

    // Extended by the admin: current again with the grace countdown.
    const int64_t roundId = groups[0]["id"];
    ASSERT_EQ(admin("admin_extend", {{"id", std::to_string(roundId)}}).status, 200);
    j = api("gallery_status", {{"token", first}}).json();
    EXPECT_EQ(j["state"], "current");
    EXPECT_EQ(j["grace_seconds_left"], 30 * 60);
    EXPECT_FALSE(j.contains("seconds_left"));
    EXPECT_EQ(photo(photoId, first).status, 200);
    // A second press adds to the end it has, not to now: the admin sees
    // the time the server set.
    advance(1000);
    const auto again = admin("admin_extend", {{"id", std::to_string(roundId)}});
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json()["seconds_left"], 60 * 60 - 1);
    EXPECT_EQ(api("gallery_status", {{"token", first}}).json()["grace_seconds_left"], 60 * 60 - 1);
    EXPECT_EQ(admin("admin_archive").json()["groups"][0]["seconds_left"], 60 * 60 - 1);
    advance(60 * kMin - 1000);
    EXPECT_EQ(api("gallery_status", {{"token", first}}).json()["state"], "old");

    // What a deletion would take, for the visitor's question.
    EXPECT_EQ(api("gallery_status", {{"token", first}}).json()["count"], 1);

    // The visitor deletes it for good.
    ASSERT_EQ(api("delete_gallery", {{"token", first}}).status, 200);
    EXPECT_EQ(api("gallery_status", {{"token", first}}).json()["state"], "deleted");
    EXPECT_EQ(photo(photoId, first).status, 404);
    groups = admin("admin_archive").json()["groups"];
    EXPECT_EQ(groups[0]["deleted"], true);
    EXPECT_EQ(groups[0]["count"], 0);
    EXPECT_EQ(admin("admin_extend", {{"id", std::to_string(roundId)}}).status, 409);

    // Past retention every archived round reads expired.
    advance(14LL * 24 * 60 * kMin);
    EXPECT_EQ(api("gallery_status", {{"token", first}}).json()["state"], "expired");
    EXPECT_EQ(api("gallery_status", {{"token", "unknown-token"}}).status, 404);
}

// One visitor's tap takes every visitor's photos of the round: held for a
// day like the admin's deletion, and the staff can bring them back.
TEST_F(Lifecycle, AVisitorsDeletionIsHeldForTheStaffToUndo)
{
    const std::string gallery = galleryToken();
    const int64_t a = uploadAsPhotographer();
    const int64_t b = uploadAsPhotographer(smallJpeg(30, 20));
    ASSERT_EQ(admin("admin_next").status, 200);
    advance(31 * kMin);
    auto j = api("gallery_status", {{"token", gallery}}).json();
    ASSERT_EQ(j["state"], "old");
    EXPECT_EQ(j["count"], 2);

    ASSERT_EQ(api("delete_gallery", {{"token", gallery}}).status, 200);
    EXPECT_EQ(api("gallery_status", {{"token", gallery}}).json()["state"], "deleted");
    auto archive = admin("admin_archive").json();
    EXPECT_EQ(archive["held"], 2);
    EXPECT_EQ(archive["groups"][0]["deleted"], true);
    EXPECT_EQ(archive["groups"][0]["count"], 0);
    const int64_t roundId = archive["groups"][0]["id"];
    EXPECT_EQ(admin("admin_extend", {{"id", std::to_string(roundId)}}).status, 409);

    // Nearly a day later (a new admin login: sessions last 12 hours).
    advance(23 * 60 * kMin);
    const std::string staff = api("login", {{"pin", pin}}).json().value("admin_token", "");
    const auto asStaff = [&](const std::string& action, std::map<std::string, std::string> fields = {}) {
        return api(action, fields, {{"X-Admin-Token", staff}});
    };
    const auto restored = asStaff("admin_restore");
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(restored.json()["restored"], 2);
    archive = asStaff("admin_archive").json();
    EXPECT_EQ(archive["held"], 0);
    EXPECT_EQ(archive["groups"][0]["deleted"], false);
    EXPECT_EQ(archive["groups"][0]["count"], 2);
    EXPECT_EQ(api("gallery_status", {{"token", gallery}}).json()["state"], "old");
    ASSERT_EQ(asStaff("admin_extend", {{"id", std::to_string(roundId)}}).status, 200);
    EXPECT_EQ(photo(a, gallery).status, 200);
    EXPECT_EQ(photo(b, gallery).status, 200);
    EXPECT_EQ(asStaff("admin_restore").json()["restored"], 0);

    // Past the day a deletion is final: housekeeping takes the photos.
    advance(31 * kMin);
    ASSERT_EQ(api("delete_gallery", {{"token", gallery}}).status, 200);
    advance(24 * 60 * kMin + kMin);
    const std::string later = api("login", {{"pin", pin}}).json().value("admin_token", "");
    EXPECT_EQ(api("admin_restore", {}, {{"X-Admin-Token", later}}).json()["restored"], 0);
    EXPECT_EQ(api("admin_archive", {}, {{"X-Admin-Token", later}}).json()["groups"][0]["deleted"], true);
    EXPECT_EQ(photo(a, gallery).status, 404);
}

// The staff's shutter setting reaches the robot's poll.
TEST_F(Lifecycle, TheRobotsShutterIsSetByTheStaff)
{
    // The demo's robot needs nobody at the kiosk.
    EXPECT_EQ(robot("robot_poll").json()["shutter"], "auto");
    const std::string id = cli({"device", "list"}).substr(cli({"device", "list"}).find('\n') + 1, 1);
    EXPECT_NE(cli({"device", "shutter", id, "manual"}).find("shutter: manual"), std::string::npos);
    EXPECT_EQ(robot("robot_poll").json()["shutter"], "manual");
    // Only robots, only the two modes.
    const auto added = cli({"device", "add", "display", "Bildschirm 2"});
    const std::string displayId = added.substr(7, added.find(' ', 7) - 7);
    EXPECT_NE(runServerCommand({"device", "shutter", displayId, "auto", "--data", dir}).exitCode, 0);
    EXPECT_NE(runServerCommand({"device", "shutter", id, "sometimes", "--data", dir}).exitCode, 0);
    EXPECT_EQ(robot("robot_poll").json()["shutter"], "manual");
}

TEST_F(Lifecycle, RetentionRemovesOldPhotos)
{
    const std::string first = galleryToken();
    const int64_t id = uploadAsPhotographer();
    ASSERT_EQ(admin("admin_next").status, 200);
    // One minute beyond the 14 days, so the round is clearly past the limit when the next request
    // arrives. The disk is looked at after that request, to see that the file is removed and not
    // just hidden.
    advance(14LL * 24 * 60 * kMin + kMin);
    EXPECT_EQ(api("gallery_status", {{"token", first}}).json()["state"], "expired");
    EXPECT_FALSE(std::filesystem::exists(dir + "/photos/" + std::to_string(id) + ".jpg"));
}

TEST_F(Lifecycle, TheLiveRoundIsDeletedOnlyByTheStand)
{
    const std::string gallery = galleryToken();
    uploadAsPhotographer();
    // A visitor holding the valid token is still refused with 403 while the round is live; an
    // unknown token gives 404. The photo count afterwards shows that the refusal changed nothing.
    EXPECT_EQ(api("delete_gallery", {{"token", gallery}}).status, 403);
    EXPECT_EQ(api("delete_gallery", {{"token", "nope"}}).status, 404);
    EXPECT_EQ(api("gallery_status", {{"token", gallery}}).json()["photos"].size(), 1u);

    // Id "0" stands for the live round, which is not in the archive list and so has no id to take
    // from there.
    ASSERT_EQ(admin("admin_delete_group", {{"id", "0"}}).status, 200);
    auto j = api("gallery_status", {{"token", gallery}}).json();
    EXPECT_EQ(j["state"], "current") << "the round goes on";
    EXPECT_EQ(j["photos"].size(), 0u);
    // The token and round stay in use after the photos are gone, so the next upload lands in the
    // same gallery as its sole photo.
    const int64_t next = uploadAsPhotographer();
    EXPECT_EQ(api("gallery_status", {{"token", gallery}}).json()["photos"], json::array({{{"id", next}}}));

    // An archived round's id deletes its photos.
    ASSERT_EQ(admin("admin_next").status, 200);
    const int64_t roundId = admin("admin_archive").json()["groups"][0]["id"];
    ASSERT_EQ(admin("admin_delete_group", {{"id", std::to_string(roundId)}}).status, 200);
    EXPECT_EQ(api("gallery_status", {{"token", gallery}}).json()["state"], "deleted");
}

TEST_F(Lifecycle, ArchiveListsNewestFirst)
{
    std::vector<std::string> tokens;
    // Round i gets i photos and is archived at minute i, so the counts 0, 1 and 2 tell the rounds
    // apart and the clock gives each a different remaining time.
    for (int i = 0; i < 3; ++i) {
        tokens.push_back(galleryToken());
        for (int k = 0; k < i; ++k)
            uploadAsPhotographer();
        ASSERT_EQ(admin("admin_next").status, 200);
        advance(kMin);
    }
    const auto groups = admin("admin_archive").json()["groups"];
    ASSERT_EQ(groups.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // The list runs backwards in time: entry 0 is round 2 with two photos. It was archived one
        // minute ago, so 29 * 60 = 1740 seconds remain.
        EXPECT_EQ(groups[std::size_t(i)]["token"], tokens[std::size_t(2 - i)]);
        EXPECT_EQ(groups[std::size_t(i)]["count"], 2 - i);
        // Archived at minute 2 - i, now is minute 3, open for 30 minutes.
        EXPECT_EQ(groups[std::size_t(i)]["seconds_left"], (29 - i) * 60);
    }
    EXPECT_GT(groups[0]["id"].get<int64_t>(), groups[1]["id"].get<int64_t>());
}

TEST_F(Lifecycle, SelfieFromCodeToDone)
{
    const std::string code = robot("robot_poll").json()["selfie_code"]["code"];
    const auto begin = api("selfie_begin", {{"code", code}});
    ASSERT_EQ(begin.status, 200);
    const json session = begin.json();
    EXPECT_EQ(session["gate"], true);
    EXPECT_GT(session["expires_at"].get<double>(), double(now()) / 1000.0);

    const auto start = api("selfie_start", {{"session", session["session"]}});
    ASSERT_EQ(start.status, 200) << start.body;
    json job = start.json();
    job.erase("now_ms");
    EXPECT_DOUBLE_EQ(job["capture_at"].get<double>(), double(now() + 2000) / 1000.0) << "countdown from zelvo.toml";
    EXPECT_EQ(job["countdown"], 2);
    EXPECT_FALSE(job.contains("gallery")) << "no round's token before the photo";
    EXPECT_EQ(api("selfie_start", {{"session", session["session"]}}).status, 409) << "one job per session";

    // The robot sees the job while it is pending, and a fresh code.
    const json poll = robot("robot_poll").json();
    ASSERT_TRUE(poll.contains("job"));
    EXPECT_EQ(poll["job"], job);
    EXPECT_NE(poll["selfie_code"]["code"], code);
    // The old code opens no gate now, nor does the new one while the job runs.
    EXPECT_EQ(api("selfie_begin", {{"code", code}}).json()["gate"], false);
    EXPECT_EQ(api("selfie_begin", {{"code", poll["selfie_code"]["code"]}}).json()["gate"], false);

    const std::map<std::string, std::string> ids{{"job", job["job"]}, {"visitor_token", job["visitor_token"]}};
    EXPECT_EQ(api("selfie_status", ids).json()["state"], "pending");
    EXPECT_EQ(api("selfie_status", {{"job", job["job"]}, {"visitor_token", "falsch"}}).status, 403);
    EXPECT_EQ(api("selfie_status", {{"job", "unbekannt"}, {"visitor_token", "x"}}).status, 404);

    advance(2500);
    EXPECT_EQ(
        upload("robot_upload", robotToken, smallJpeg(), {{"job", job["job"]}, {"visitor_token", "falsch"}}).status,
        403);
    EXPECT_EQ(upload("robot_upload", robotToken, smallJpeg(), {{"job", "unbekannt"}, {"visitor_token", "x"}}).status,
              404);
    EXPECT_EQ(upload("robot_upload", robotToken, smallJpeg(), {{"job", job["job"]}}).status, 400);
    const auto up = upload("robot_upload", robotToken, smallJpeg(), ids);
    ASSERT_EQ(up.status, 200) << up.body;
    const int64_t photoId = up.json()["photo_id"];

    const json status = api("selfie_status", ids).json();
    EXPECT_EQ(status["state"], "done");
    EXPECT_EQ(status["photo_id"], photoId);
    EXPECT_EQ(status["card_ready"], true);
    EXPECT_EQ(status["cards_enabled"], true);
    EXPECT_FALSE(robot("robot_poll").json().contains("job")) << "done jobs leave the poll";
    EXPECT_EQ(api("gallery_status", {{"token", galleryToken()}}).json()["photos"], json::array({{{"id", photoId}}}));

    // A second shot just after still counts; the job shows the last photo.
    const auto again = upload("robot_upload", robotToken, smallJpeg(20, 20), ids);
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(api("selfie_status", ids).json()["photo_id"], again.json()["photo_id"]);
    // After the grace a photo for the job still reaches the gallery, as a
    // plain photo: the job keeps the photo it had.
    advance(31 * 1000);
    const auto late = upload("robot_upload", robotToken, smallJpeg(30, 30), ids);
    ASSERT_EQ(late.status, 200) << late.body;
    const int64_t lateId = late.json()["photo_id"];
    EXPECT_EQ(api("selfie_status", ids).json()["photo_id"], again.json()["photo_id"]);
    EXPECT_EQ(api("gallery_status", {{"token", galleryToken()}}).json()["photos"].size(), 3u);
    EXPECT_NE(lateId, again.json()["photo_id"].get<int64_t>());
}

TEST_F(Lifecycle, SelfieWithoutPhotoIsMissedAfterTwentySeconds)
{
    const std::string code = robot("robot_poll").json()["selfie_code"]["code"];
    const json session = api("selfie_begin", {{"code", code}}).json();
    const json job = api("selfie_start", {{"session", session["session"]}}).json();
    const std::map<std::string, std::string> ids{{"job", job["job"]}, {"visitor_token", job["visitor_token"]}};
    advance(2000 + 19999);
    EXPECT_EQ(api("selfie_status", ids).json()["state"], "pending");
    EXPECT_TRUE(robot("robot_poll").json().contains("job"));
    advance(1);
    EXPECT_EQ(api("selfie_status", ids).json()["state"], "missed");
    EXPECT_FALSE(robot("robot_poll").json().contains("job"));

    // The photo the kiosk could not deliver in time (taken, then kept while
    // the network was away) is filed as a plain photo of the round, once
    // however often it is sent again; the job stays missed.
    std::map<std::string, std::string> late = ids;
    late["upload_id"] = "kiosk-late-1";
    const auto first = upload("robot_upload", robotToken, smallJpeg(), late);
    ASSERT_EQ(first.status, 200) << first.body;
    const int64_t photoId = first.json()["photo_id"];
    const auto repeat = upload("robot_upload", robotToken, smallJpeg(), late);
    ASSERT_EQ(repeat.status, 200) << repeat.body;
    EXPECT_EQ(repeat.json()["photo_id"], photoId);
    EXPECT_EQ(api("gallery_status", {{"token", galleryToken()}}).json()["photos"], json::array({{{"id", photoId}}}));
    const json status = api("selfie_status", ids).json();
    EXPECT_EQ(status["state"], "missed");
    EXPECT_FALSE(status.contains("photo_id"));
    // Still refused: a wrong visitor token.
    EXPECT_EQ(
        upload("robot_upload", robotToken, smallJpeg(), {{"job", job["job"]}, {"visitor_token", "falsch"}}).status,
        403);
    // The robot is free again.
    const std::string next = robot("robot_poll").json()["selfie_code"]["code"];
    EXPECT_EQ(api("selfie_begin", {{"code", next}}).json()["gate"], true);
}

TEST_F(Lifecycle, AJobPhotoSentUnderTheKiosksNewDeviceIsFiledAsAPlainPhoto)
{
    const std::string code = robot("robot_poll").json()["selfie_code"]["code"];
    const json session = api("selfie_begin", {{"code", code}}).json();
    const json job = api("selfie_start", {{"session", session["session"]}}).json();
    const std::map<std::string, std::string> ids{{"job", job["job"]}, {"visitor_token", job["visitor_token"]}};

    // The photo waited on the kiosk while the staff made it a new device.
    cli({"device", "revoke", "1"});
    std::string added = cli({"device", "add", "robot", "Fotoautomat neu"});
    while (!added.empty() && added.back() == '\n')
        added.pop_back();
    const std::string newToken = added.substr(added.rfind('\n') + 1);
    EXPECT_EQ(upload("robot_upload", robotToken, smallJpeg(), ids).status, 403) << "the old token is gone";

    const auto sent = upload("robot_upload", newToken, smallJpeg(), ids);
    ASSERT_EQ(sent.status, 200) << sent.body;
    const int64_t photoId = sent.json()["photo_id"];
    EXPECT_EQ(api("gallery_status", {{"token", galleryToken()}}).json()["photos"], json::array({{{"id", photoId}}}));
    // It cannot finish the job of the device that is gone.
    EXPECT_NE(api("selfie_status", ids).json()["state"], "done");
}

TEST_F(Lifecycle, SelfieRefusals)
{
    const auto wrong = api("selfie_begin", {{"code", "000000"}}).json();
    EXPECT_EQ(wrong["gate"], false) << "(one in a million flaky: the robot's code could be 000000)";
    // A wrong code is not an HTTP error. The visitor gets a session whose gate is closed, and the
    // refusal follows at selfie_start with 403.
    EXPECT_FALSE(wrong["session"].get<std::string>().empty());
    EXPECT_EQ(api("selfie_start", {{"session", wrong["session"]}}).status, 403);
    // A wrong code of eight digits is merely wrong, while one of 65 characters is rejected as a
    // bad request.
    EXPECT_EQ(api("selfie_begin", {{"code", "12345678"}}).json()["gate"], false);
    EXPECT_EQ(api("selfie_begin", {{"code", std::string(65, '1')}}).status, 400);
    EXPECT_EQ(api("selfie_start", {{"session", "unbekannt"}}).status, 404);

    // Two visitors with the same code: the second start finds the robot busy.
    const std::string code = robot("robot_poll").json()["selfie_code"]["code"];
    // selfie_begin does not use up the code, so both gates open. What is exclusive is the job: the
    // first start takes the robot, the second gets 409.
    const json a = api("selfie_begin", {{"code", code}}).json();
    const json b = api("selfie_begin", {{"code", code}}).json();
    ASSERT_EQ(a["gate"], true);
    ASSERT_EQ(b["gate"], true);
    EXPECT_EQ(api("selfie_start", {{"session", a["session"]}}).status, 200);
    EXPECT_EQ(api("selfie_start", {{"session", b["session"]}}).status, 409);

    // Sessions run out.
    advance(25 * 1000); // the first job is over
    const json c = api("selfie_begin", {{"code", robot("robot_poll").json()["selfie_code"]["code"]}}).json();
    ASSERT_EQ(c["gate"], true);
    // At exactly five minutes the session is gone and answers 404 like an unknown one, although
    // its gate had been open.
    advance(5 * kMin);
    EXPECT_EQ(api("selfie_start", {{"session", c["session"]}}).status, 404);
}

TEST_F(Lifecycle, FiftyVisitorsBehindOneAddressAllGetInDespiteTypos)
{
    // Everyone on the stand's Wi-Fi shares one address; each visitor types
    // a wrong code first and the right one a second later.
    const std::string code = robot("robot_poll").json()["selfie_code"]["code"];
    // Changes the sixth digit so that the result differs from the code: 123456 gives 123457, and
    // 123459 gives 123450. The code must have six digits for this.
    const std::string typo = code.substr(0, 5) + (code[5] == '9' ? "0" : std::string(1, char(code[5] + 1)));
    int in = 0;
    // Fifty wrong codes in fifty seconds stay below both limits tested further down, 120 a minute
    // for an address and 200 for a code. The code also has to stay valid for the whole loop.
    for (int visitor = 0; visitor < 50; ++visitor) {
        EXPECT_EQ(api("selfie_begin", {{"code", typo}}).json()["gate"], false);
        const auto r = api("selfie_begin", {{"code", code}});
        in += r.status == 200 && r.json()["gate"] == true;
        advance(1000);
    }
    EXPECT_EQ(in, 50);
}

// The codes not equal to `avoid`, in a fixed order.
std::string wrongCode(int i, const std::string& avoid)
{
    // Room for six digits and the terminating zero; i has to stay below 1000000 for the number to
    // fit.
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06d", i);
    return buf == avoid ? std::string("999999") == avoid ? "999998" : "999999" : std::string(buf);
}

TEST_F(Lifecycle, SelfieCodeGuessingIsBoundedPerCodeAndInAll)
{
    const std::string first = robot("robot_poll").json()["selfie_code"]["code"];
    int guesses = 0;
    auto guess = [&](HttpClient& c, const std::string& avoid) {
        return c.get(apiTarget("selfie_begin", {{"code", wrongCode(guesses++, avoid)}})).status;
    };
    // One address: 120 wrong codes a minute, then it waits; others do not.
    HttpClient one(server.port(), "127.0.0.10");
    for (int i = 0; i < 120; ++i)
        ASSERT_EQ(guess(one, first), 200) << i;
    EXPECT_EQ(guess(one, first), 429);
    // A code takes 200 wrong guesses, then the kiosk shows a new one; the
    // refused one above was checked, so it counts.
    HttpClient two(server.port(), "127.0.0.11");
    for (int i = 0; i < 78; ++i)
        ASSERT_EQ(guess(two, first), 200);
    EXPECT_EQ(robot("robot_poll").json()["selfie_code"]["code"], first) << "199 wrong guesses";
    ASSERT_EQ(guess(two, first), 200);
    const std::string second = robot("robot_poll").json()["selfie_code"]["code"];
    EXPECT_NE(second, first);
    EXPECT_EQ(api("selfie_begin", {{"code", first}}).json()["gate"], false);
    ++guesses; // the old code is a wrong one now
    // 600 wrong codes a minute from all addresses together, then everyone
    // waits; the first address's refused guess took none of them.
    for (int a = 12; guesses < 601; ++a) {
        HttpClient c(server.port(), "127.0.0." + std::to_string(a));
        for (int i = 0; i < 100 && guesses < 601; ++i)
            ASSERT_EQ(guess(c, second), 200) << guesses;
    }
    HttpClient fresh(server.port(), "127.0.0.99");
    EXPECT_EQ(guess(fresh, second), 429);
    // The right code is no guess: it gets in while the budgets are spent.
    const std::string live = robot("robot_poll").json()["selfie_code"]["code"];
    EXPECT_EQ(fresh.get(apiTarget("selfie_begin", {{"code", live}})).json()["gate"], true);
    EXPECT_EQ(one.get(apiTarget("selfie_begin", {{"code", live}})).json()["gate"], true);
    advance(kMin);
    const std::string now = robot("robot_poll").json()["selfie_code"]["code"];
    EXPECT_EQ(fresh.get(apiTarget("selfie_begin", {{"code", now}})).json()["gate"], true);
}

TEST_F(Lifecycle, LoginAttemptsAreLimitedPerAddressAndInAll)
{
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(api("login", {{"pin", "99999999"}}).status, 403);
    EXPECT_EQ(api("login", {{"pin", "99999999"}}).status, 429);
    EXPECT_EQ(api("login", {{"pin", pin}}).status, 429) << "even the right PIN waits";
    // The refusal says how long: the first failure leaves the window 15
    // minutes after it was made.
    advance(4 * kMin + 30 * 1000);
    const auto waiting = api("login", {{"pin", pin}});
    EXPECT_EQ(waiting.status, 429);
    EXPECT_EQ(waiting.json()["error"], "Zu viele Anmeldeversuche – bitte in 11 Minuten erneut versuchen.");
    advance(10 * kMin);
    EXPECT_EQ(api("login", {{"pin", pin}}).json()["error"],
              "Zu viele Anmeldeversuche – bitte in 1 Minute erneut versuchen.");

    // Many addresses: 20 failures in all, then everyone waits.
    int failures = 5, limited = 0;
    for (int a = 2; a < 12; ++a) {
        HttpClient c(server.port(), "127.0.0." + std::to_string(a));
        for (int i = 0; i < 3; ++i) {
            const int s = c.get(apiTarget("login", {{"pin", "88888888"}})).status;
            failures += s == 403;
            limited += s == 429;
        }
    }
    EXPECT_EQ(failures, 20);
    EXPECT_EQ(limited, 30 - 15);
    HttpClient fresh(server.port(), "127.0.0.99");
    EXPECT_EQ(fresh.get(apiTarget("login", {{"pin", pin}})).status, 429);
    advance(15 * kMin);
    EXPECT_EQ(fresh.get(apiTarget("login", {{"pin", pin}})).status, 200);
}

TEST_F(Lifecycle, StaffDevicesThatLoggedInBeforeGetInDuringAGuessingFlood)
{
    // Two staff devices logged in once: one keeps the cookie for the app's
    // header, the other as a browser would.
    const auto first = api("login", {{"pin", pin}});
    ASSERT_EQ(first.status, 200);
    const std::string app = first.json()["device_cookie"];
    const std::string setCookie = first.header("set-cookie");
    EXPECT_EQ(setCookie.rfind("zelvo_admin_device=" + app + ";", 0), 0u) << setCookie;
    for (const char* attr : {"HttpOnly", "SameSite=Strict", "Path=/zelvo/"})
        EXPECT_NE(setCookie.find(attr), std::string::npos) << attr;
    // Plain HTTP here: a Secure cookie would be dropped by the browser.
    EXPECT_EQ(setCookie.find("Secure"), std::string::npos) << setCookie;
    const std::string browser = api("login", {{"pin", pin}}).json()["device_cookie"];
    ASSERT_NE(browser, app);

    // A flood from many addresses uses up every allowance of unknown devices.
    for (int a = 2; a < 12; ++a) {
        HttpClient c(server.port(), "127.0.0." + std::to_string(a));
        for (int i = 0; i < 3; ++i)
            c.get(apiTarget("login", {{"pin", "88888888"}}));
    }
    HttpClient unknown(server.port(), "127.0.0.99");
    EXPECT_EQ(unknown.get(apiTarget("login", {{"pin", pin}})).status, 429);
    std::string forged = app;
    forged[forged.size() - 1] = forged.back() == '0' ? '1' : '0';
    EXPECT_EQ(unknown.get(apiTarget("login", {{"pin", pin}}), {{"X-Admin-Device", forged}}).status, 429);
    EXPECT_EQ(unknown.get(apiTarget("login", {{"pin", pin}}), {{"X-Admin-Device", "v1.x.1.y"}}).status, 429);

    // The staff's devices are not held up.
    const auto inApp = unknown.get(apiTarget("login", {{"pin", pin}}), {{"X-Admin-Device", app}});
    EXPECT_EQ(inApp.status, 200) << inApp.body;
    EXPECT_EQ(
        unknown.get(apiTarget("login", {{"pin", pin}}), {{"Cookie", "a=b; zelvo_admin_device=" + browser}}).status,
        200);

    // A device guessing wrong has five failures of its own per 15 minutes.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(unknown.get(apiTarget("login", {{"pin", "77777777"}}), {{"X-Admin-Device", app}}).status, 403);
    EXPECT_EQ(unknown.get(apiTarget("login", {{"pin", pin}}), {{"X-Admin-Device", app}}).status, 429);
    EXPECT_EQ(unknown.get(apiTarget("login", {{"pin", pin}}), {{"Cookie", "zelvo_admin_device=" + browser}}).status,
              200);

    // A cookie is good for 180 days; then the device is an unknown one again.
    advance(179LL * 24 * 60 * kMin);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(unknown.get(apiTarget("login", {{"pin", "66666666"}})).status, 403);
    EXPECT_EQ(unknown.get(apiTarget("login", {{"pin", pin}}), {{"X-Admin-Device", browser}}).status, 200);
    advance(2LL * 24 * 60 * kMin);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(unknown.get(apiTarget("login", {{"pin", "66666666"}})).status, 403);
    EXPECT_EQ(unknown.get(apiTarget("login", {{"pin", pin}}), {{"X-Admin-Device", browser}}).status, 429);
}

TEST_F(Lifecycle, RestartKeepsEverything)
{
    // Both tokens are kept and sent by hand after the restart, to show that the old ones are still
    // accepted and not replaced by a new login.
    const std::string admin = adminToken();
    const std::string phone = photographerToken();
    const std::string first = galleryToken();
    const int64_t p1 = uploadAsPhotographer();
    ASSERT_EQ(robot("robot_crop", {{"zoom", "2.5"}, {"crop", "0.1,0.1,0.5,0.5"}}).status, 200);
    ASSERT_EQ(api("admin_next", {}, {{"X-Admin-Token", admin}}).status, 200);
    const std::string second = galleryToken();
    const int64_t p2 = uploadAsPhotographer();
    const std::string code = robot("robot_poll").json()["selfie_code"]["code"];
    const json session = api("selfie_begin", {{"code", code}}).json();
    json job = api("selfie_start", {{"session", session["session"]}}).json();
    job.erase("now_ms");
    const std::string photoBefore = photo(p1, first).body;

    // By now there is an archived round, a live one with a photo, a crop setting and a pending
    // job; each is looked up again afterwards.
    restartServer();

    EXPECT_EQ(galleryToken(), second);
    // The archived round is still within its open time, so its photos must be listed as before.
    EXPECT_EQ(api("gallery_status", {{"token", first}}).json()["photos"], json::array({{{"id", p1}}}));
    EXPECT_EQ(api("gallery_status", {{"token", second}}).json()["photos"], json::array({{{"id", p2}}}));
    EXPECT_EQ(photo(p1, first).body, photoBefore);
    EXPECT_EQ(api("admin_archive", {}, {{"X-Admin-Token", admin}}).status, 200);
    EXPECT_EQ(api("photographer_status", {}, {{"X-Device-Token", phone}}).status, 200);
    const json poll = robot("robot_poll").json();
    EXPECT_EQ(poll["zoom"], 2.5);
    EXPECT_EQ(poll["job"], job) << "a pending job survives, visitor token included";
    const std::map<std::string, std::string> ids{{"job", job["job"]}, {"visitor_token", job["visitor_token"]}};
    // The job is not just remembered but can be finished: the upload with the old visitor token
    // turns it to done.
    ASSERT_EQ(upload("robot_upload", robotToken, smallJpeg(), ids).status, 200);
    EXPECT_EQ(api("selfie_status", ids).json()["state"], "done");
}

TEST_F(Lifecycle, TheAdminsDeletionIsHeldForADayAndRestorable)
{
    const std::string gallery = galleryToken();
    const int64_t a = uploadAsPhotographer();
    const int64_t b = uploadAsPhotographer();
    const std::string fileA = dir + "/photos/" + std::to_string(a) + ".jpg";
    ASSERT_EQ(admin("admin_delete_group", {{"id", "0"}}).status, 200);
    EXPECT_EQ(api("gallery_status", {{"token", gallery}}).json()["photos"].size(), 0u);
    EXPECT_EQ(api("display_status", {{"token", displayToken}}).json()["photos"].size(), 0u);
    EXPECT_EQ(photo(a, gallery).status, 404);
    EXPECT_EQ(photo(b, displayToken).status, 404);
    EXPECT_TRUE(std::filesystem::exists(fileA)) << "kept back, not gone";
    // A photo taken after the deletion is not part of it.
    const int64_t c = uploadAsPhotographer();

    const std::string restored = cli({"restore"});
    // The blank after the id keeps a short id from matching the start of a longer one, so 1 is not
    // found in 12.
    EXPECT_NE(restored.find("restored photo " + std::to_string(a) + " "), std::string::npos) << restored;
    EXPECT_NE(restored.find("restored photo " + std::to_string(b) + " "), std::string::npos) << restored;
    EXPECT_EQ(restored.find("restored photo " + std::to_string(c) + " "), std::string::npos) << restored;
    EXPECT_NE(restored.find("2 photos restored"), std::string::npos) << restored;
    EXPECT_EQ(api("gallery_status", {{"token", gallery}}).json()["photos"],
              (json::array({{{"id", a}}, {{"id", b}}, {{"id", c}}})));
    EXPECT_EQ(photo(a, gallery).status, 200);
    EXPECT_NE(cli({"restore"}).find("0 photos restored"), std::string::npos) << "nothing held twice";

    // After a day the deletion is final.
    ASSERT_EQ(admin("admin_delete_group", {{"id", "0"}}).status, 200);
    // Checked at 23 h 59 min and then at 24 h 1 min after the second deletion. A request follows
    // each step before the disk is examined, as its reply does not matter.
    advance(24LL * 60 * kMin - kMin);
    api("health");
    EXPECT_TRUE(std::filesystem::exists(fileA));
    advance(2 * kMin);
    api("health");
    EXPECT_FALSE(std::filesystem::exists(fileA));
    EXPECT_NE(cli({"restore"}).find("0 photos restored"), std::string::npos);
    EXPECT_EQ(photo(a, gallery).status, 404);
}

// Each of the server's threads keeps what it last read of a gallery until
// the database changes; a request over a new connection may land on any of
// them, so each check asks this many times and wants every answer right.
constexpr int kAsks = 24;

// The answers of kAsks requests for target, each over a new connection.
std::vector<HttpResponse> askEveryThread(int port, const std::string& target)
{
    std::vector<HttpResponse> out;
    for (int i = 0; i < kAsks; ++i)
        out.push_back(HttpClient(port).get(target));
    return out;
}

TEST_F(Lifecycle, EveryPollAfterAChangeShowsIt)
{
    const std::string gallery = galleryToken();
    const std::string status = apiTarget("gallery_status", {{"token", gallery}});
    const auto expect = [&](const json& photos, const char* after) -> int64_t {
        int64_t lastBytes = -1;
        for (const auto& r : askEveryThread(server.port(), status)) {
            EXPECT_EQ(r.status, 200) << after << ": " << r.body;
            if (r.status != 200)
                return -1;
            const json j = r.json();
            EXPECT_EQ(j["state"], "current") << after;
            EXPECT_EQ(j["photos"], photos) << after;
            EXPECT_GE(j["now_ms"].get<int64_t>(), now()) << after;
            if (lastBytes >= 0) {
                EXPECT_EQ(j["bytes"], lastBytes) << after;
            }
            lastBytes = j["bytes"];
        }
        return lastBytes;
    };
    EXPECT_EQ(expect(json::array(), "an empty round"), 0);
    const int64_t a = uploadAsPhotographer();
    const int64_t withA = expect(json::array({{{"id", a}}}), "the first photo");
    const int64_t b = uploadAsPhotographer(smallJpeg(30, 20));
    EXPECT_GT(expect(json::array({{{"id", a}}, {{"id", b}}}), "the second photo"), withA);
    ASSERT_EQ(admin("admin_delete_group", {{"id", "0"}}).status, 200);
    EXPECT_EQ(expect(json::array(), "the admin's deletion"), 0);
    // Another program's commit counts as much as the server's own.
    cli({"restore"});
    expect(json::array({{{"id", a}}, {{"id", b}}}), "the restore by the command");

    // The next round: the old token shows its round archived, the new one
    // an empty round.
    ASSERT_EQ(admin("admin_next").status, 200);
    for (const auto& r : askEveryThread(server.port(), status)) {
        EXPECT_EQ(r.json()["seconds_left"], 30 * 60) << r.body;
        EXPECT_EQ(r.json()["photos"], json::array({{{"id", a}}, {{"id", b}}}));
    }
    for (const auto& r : askEveryThread(server.port(), apiTarget("gallery_status", {{"token", galleryToken()}})))
        EXPECT_EQ(r.json()["photos"], json::array()) << r.body;
    // Its time runs out with no change to the database: closed on the
    // second, on every thread.
    advance(30 * kMin);
    for (const auto& r : askEveryThread(server.port(), status)) {
        EXPECT_EQ(r.json()["state"], "old") << r.body;
        EXPECT_EQ(r.json()["count"], 2);
        EXPECT_FALSE(r.json().contains("photos"));
    }
}

TEST_F(Lifecycle, AGallerysTokenStopsOpeningItsPhotosAtOnce)
{
    const std::string first = galleryToken();
    const int64_t a = uploadAsPhotographer();
    ASSERT_EQ(admin("admin_next").status, 200);
    const auto statuses = [&](int64_t id, const std::string& token, const std::string& width = {}) {
        std::vector<int> out;
        const std::string target = "/zelvo/photo.php?id=" + std::to_string(id) + "&t=" + urlEncode(token) +
            (width.empty() ? "" : "&w=" + width);
        for (const auto& r : askEveryThread(server.port(), target))
            out.push_back(r.status);
        return out;
    };
    const std::vector<int> all200(kAsks, 200), all403(kAsks, 403), all404(kAsks, 404);
    EXPECT_EQ(statuses(a, first), all200) << "open for 30 minutes after the round";
    EXPECT_EQ(statuses(a, first, "320"), all200);
    EXPECT_EQ(statuses(a, galleryToken()), all403) << "the next round's token opens none of this round";
    EXPECT_EQ(statuses(a, first.substr(0, first.size() - 1) + (first.back() == 'A' ? "B" : "A")), all403);

    advance(30 * kMin); // nothing committed: the time alone closes it
    EXPECT_EQ(statuses(a, first), all403) << "closed when its time ran out";
    EXPECT_EQ(statuses(a, first, "320"), all403);

    const int64_t roundId = admin("admin_archive").json()["groups"][0]["id"];
    ASSERT_EQ(admin("admin_extend", {{"id", std::to_string(roundId)}}).status, 200);
    EXPECT_EQ(statuses(a, first), all200) << "reopened by the staff";
    ASSERT_EQ(api("delete_gallery", {{"token", first}}).status, 200);
    EXPECT_EQ(statuses(a, first), all404) << "deleted by a visitor";
    EXPECT_EQ(statuses(a, first, "320"), all404);
}

TEST_F(Lifecycle, UnlockRequestsReachTheAdminUntilHandledOrPastRetention)
{
    const std::string first = galleryToken();
    ASSERT_EQ(admin("admin_next").status, 200);
    const std::string second = galleryToken();
    ASSERT_EQ(admin("admin_next").status, 200);
    const auto groups = admin("admin_archive").json()["groups"];
    const int64_t secondId = groups[0]["id"], firstId = groups[1]["id"];
    ASSERT_EQ(api("submit_unlock",
                  {{"token", first},
                   {"name", "Ada Muster"},
                   {"contact", "ada@example.org"},
                   {"message", "Bitte noch einmal öffnen"}})
                  .status,
              200);
    advance(kMin);
    ASSERT_EQ(api("submit_unlock", {{"token", second}, {"name", "Bo"}, {"contact", "0171"}}).status, 200);

    EXPECT_EQ(api("admin_requests").status, 401);
    EXPECT_EQ(api("admin_requests", {}, {{"X-Admin-Token", "falsch"}}).status, 403);
    auto list = admin("admin_requests").json()["requests"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["round"], secondId) << "newest first";
    EXPECT_EQ(list[1]["round"], firstId);
    EXPECT_EQ(list[1]["name"], "Ada Muster");
    EXPECT_EQ(list[1]["contact"], "ada@example.org");
    EXPECT_EQ(list[1]["message"], "Bitte noch einmal öffnen");
    EXPECT_DOUBLE_EQ(list[0]["created_at"].get<double>(), double(now()) / 1000.0);

    // Unlocking a round answers its requests, and only those.
    ASSERT_EQ(admin("admin_extend", {{"id", std::to_string(firstId)}}).status, 200);
    list = admin("admin_requests").json()["requests"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["round"], secondId);

    // Past the round's retention the request goes with its photos.
    advance(14LL * 24 * 60 * kMin + kMin);
    api("health");
    EXPECT_EQ(admin("admin_requests").json()["requests"].size(), 0u);
    EXPECT_EQ(cli({"unlocks"}).find("0171"), std::string::npos) << "deleted, not only hidden";
    const std::string log = server.stderrText();
    for (const char* personal : {"Ada Muster", "ada@example.org", "noch einmal", "0171"})
        EXPECT_EQ(log.find(personal), std::string::npos) << personal << " in the log";
}

} // namespace
