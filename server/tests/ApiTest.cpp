// Every action's main path, its authentication failures and its bad inputs,
// against a real server process.
#include "Stand.h"

#include <JpegFixtures.h>
#include <PhotoMetadata.h>

using namespace zelvo::test;
using nlohmann::json;

namespace {

class Api : public StandTest {};

TEST_F(Api, EveryAnswerIsJsonWithServerTime)
{
    for (const char* action : {"health", "gallery_status", "robot_poll", "nonsense", "card_config"}) {
        const auto r = api(action);
        const json j = r.json();
        ASSERT_TRUE(j.is_object()) << action << ": " << r.body;
        EXPECT_EQ(j.value("now_ms", int64_t(0)), now()) << action;
        EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
        if (r.status >= 400) {
            EXPECT_TRUE(j["error"].is_string()) << action;
        }
    }
    EXPECT_EQ(api("health").json()["version"], "0.1.0");
    EXPECT_EQ(api("nonsense").status, 404);
    EXPECT_EQ(api("card_config").json()["enabled"], true) << "the demo stand sells postcards";
    EXPECT_EQ(client->get("/zelvo/other.php").status, 404);
    EXPECT_EQ(client->get("/api.php?action=health").status, 404) << "only under the base path";
}

TEST_F(Api, DeviceTokensAreCheckedByKind)
{
    const std::string photographer = photographerToken();
    struct Case {
        const char* action;
        std::string token;
        int status;
    };
    const std::vector<Case> cases = {
        {"robot_status", robotToken, 200},
        {"robot_status", "", 401},
        {"robot_status", "wrong-token-123", 403},
        {"robot_status", displayToken, 403},
        {"robot_status", photographer, 403},
        {"robot_poll", robotToken, 200},
        {"robot_poll", "", 401},
        {"robot_poll", displayToken, 403},
        {"photographer_status", photographer, 200},
        {"photographer_status", robotToken, 403},
        {"photographer_status", "", 401},
        {"robot_crop", "", 401},
        {"robot_crop", photographer, 403},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> headers;
        if (!c.token.empty())
            headers["X-Device-Token"] = c.token;
        EXPECT_EQ(api(c.action, {{"zoom", "1.0"}}, headers).status, c.status) << c.action << " " << c.token;
    }
    // The display's token travels as a query field.
    EXPECT_EQ(api("display_status", {{"token", displayToken}}).status, 200);
    EXPECT_EQ(api("display_status").status, 401);
    EXPECT_EQ(api("display_status", {{"token", robotToken}}).status, 403);
    EXPECT_EQ(api("display_status", {{"token", "x"}}).status, 403);
}

TEST_F(Api, RevokedAndBlockedDevicesAreRefused)
{
    const std::string photographer = photographerToken();
    const auto phones = cli({"photographer", "list"});
    ASSERT_NE(phones.find("Kamera Eins"), std::string::npos) << phones;
    // Device ids from the demo: robot 1, display 2, photographer 3.
    cli({"device", "revoke", "1"});
    cli({"device", "revoke", "2"});
    cli({"photographer", "block", "3"});
    EXPECT_EQ(robot("robot_poll").status, 403);
    EXPECT_EQ(api("display_status", {{"token", displayToken}}).status, 403);
    const auto r = api("photographer_status", {}, {{"X-Device-Token", photographer}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(upload("upload_photo", photographer, smallJpeg()).status, 403);
    const auto list = cli({"device", "list"});
    EXPECT_NE(list.find("revoked"), std::string::npos) << list;
}

TEST_F(Api, RobotPollShowsNameCodeCropAndZoom)
{
    auto j = robot("robot_poll").json();
    EXPECT_EQ(j["name"], "Fotoautomat 1");
    EXPECT_EQ(j["zoom"], 1.0);
    EXPECT_FALSE(j.contains("crop"));
    EXPECT_FALSE(j.contains("job"));
    const std::string code = j["selfie_code"]["code"];
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(robot("robot_poll").json()["selfie_code"]["code"], code) << "stable between polls";

    ASSERT_EQ(robot("robot_crop", {{"zoom", "1.5"}, {"crop", "0.1000,0.2000,0.5000,0.2500"}}).status, 200);
    j = robot("robot_poll").json();
    EXPECT_EQ(j["zoom"], 1.5);
    EXPECT_EQ(j["crop"], (json{{"x", 0.1}, {"y", 0.2}, {"w", 0.5}, {"h", 0.25}}));
    ASSERT_EQ(robot("robot_crop", {{"zoom", "2.0"}}).status, 200);
    j = robot("robot_poll").json();
    EXPECT_EQ(j["zoom"], 2.0);
    EXPECT_FALSE(j.contains("crop")) << "no crop field switches the crop off";

    // The code is renewed every 10 minutes.
    advance(10 * 60 * 1000);
    EXPECT_NE(robot("robot_poll").json()["selfie_code"]["code"], code);
}

TEST_F(Api, RobotCropChecksFormatsAndRanges)
{
    const std::vector<std::pair<std::map<std::string, std::string>, int>> cases = {
        {{{"zoom", "1.0"}}, 200},
        {{{"zoom", "4.0"}}, 200},
        {{{"zoom", "2"}}, 200},
        {{{"zoom", "0.9"}}, 400},
        {{{"zoom", "4.1"}}, 400},
        {{{"zoom", "1,5"}}, 400},
        {{{"zoom", "-1.0"}}, 400},
        {{{"zoom", "1e0"}}, 400},
        {{{"zoom", ""}}, 400},
        {{{"zoom", " 1.0"}}, 400},
        {{}, 400},
        {{{"zoom", "1.0"}, {"crop", "0.0000,0.0000,1.0000,1.0000"}}, 200},
        {{{"zoom", "1.0"}, {"crop", "0.7000,0.5000,0.3000,0.5000"}}, 200},
        {{{"zoom", "1.0"}, {"crop", "0.7000,0.5000,0.5000,0.5000"}}, 400}, // past the right edge
        {{{"zoom", "1.0"}, {"crop", "0.1000,0.1000,0.0000,0.5000"}}, 400}, // no width
        {{{"zoom", "1.0"}, {"crop", "0.1,0.1,0.5"}}, 400},
        {{{"zoom", "1.0"}, {"crop", "0.1,0.1,0.5,0.5,0.1"}}, 400},
        {{{"zoom", "1.0"}, {"crop", "-0.1,0.1,0.5,0.5"}}, 400},
        {{{"zoom", "1.0"}, {"crop", "a,b,c,d"}}, 400},
        {{{"zoom", "1.0"}, {"crop", ""}}, 400},
        {{{"zoom", "1.0"}, {"crop", "../../etc/passwd"}}, 400},
    };
    for (const auto& [fields, status] : cases) {
        std::string desc;
        for (const auto& [k, v] : fields)
            desc += k + "=" + v + " ";
        EXPECT_EQ(robot("robot_crop", fields).status, status) << desc;
    }
}

TEST_F(Api, RobotCropAllowsThirtyChangesInFiveMinutes)
{
    int ok = 0;
    for (int i = 0; i < 30; ++i)
        ok += robot("robot_crop", {{"zoom", "1.0"}}).status == 200;
    EXPECT_EQ(ok, 30);
    const auto r = robot("robot_crop", {{"zoom", "1.0"}});
    EXPECT_EQ(r.status, 429);
    EXPECT_TRUE(r.json()["error"].is_string());
    advance(5 * 60 * 1000 + 1);
    EXPECT_EQ(robot("robot_crop", {{"zoom", "1.0"}}).status, 200);
}

TEST_F(Api, UploadsLandInTheCurrentRoundWithoutMetadata)
{
    const Bytes withGps = glimmora::testing::addMetadataWithExiv2(smallJpeg(80, 60));
    ASSERT_TRUE(glimmora::testing::contains(withGps, "FixtureCam"));
    const int64_t a = uploadAsPhotographer(withGps);
    const auto manual = upload("robot_manual", robotToken, smallJpeg(32, 32, 2));
    ASSERT_EQ(manual.status, 200) << manual.body;
    const int64_t b = manual.json()["photo_id"];
    EXPECT_GT(b, a);

    const std::string gallery = galleryToken();
    const auto status = api("gallery_status", {{"token", gallery}}).json();
    EXPECT_EQ(status["state"], "current");
    EXPECT_EQ(status["photos"], (json::array({{{"id", a}}, {{"id", b}}}))) << "upload order";
    EXPECT_FALSE(status.contains("seconds_left"));
    EXPECT_FALSE(status.contains("valid_until"));

    const auto p = photo(a, gallery);
    ASSERT_EQ(p.status, 200);
    EXPECT_EQ(p.header("content-type"), "image/jpeg");
    EXPECT_EQ(p.header("cache-control").rfind("private", 0), 0u);
    const Bytes served(p.body.begin(), p.body.end());
    EXPECT_FALSE(glimmora::testing::contains(served, "FixtureCam"));
    EXPECT_FALSE(glimmora::testing::contains(served, "Exif"));
    EXPECT_EQ(served, *glimmora::stripPhotoMetadata(withGps));

    // ETag revalidation.
    const std::string etag = p.header("etag");
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ(
        client->get("/zelvo/photo.php?id=" + std::to_string(a) + "&t=" + gallery, {{"If-None-Match", etag}}).status,
        304);

    const auto display = api("display_status", {{"token", displayToken}}).json();
    EXPECT_EQ(display["photos"], status["photos"]);
    EXPECT_EQ(display["gallery_token"], gallery);
    EXPECT_EQ(display["wifi"]["ssid"], "Glimmora-Demo");
    EXPECT_EQ(display["selfie_code"]["code"], robot("robot_poll").json()["selfie_code"]["code"]);
    EXPECT_EQ(photo(a, displayToken).status, 200);
}

TEST_F(Api, PhotoAccessNeedsTheRightToken)
{
    const int64_t id = uploadAsPhotographer();
    const std::string gallery = galleryToken();
    const std::vector<std::pair<std::string, int>> cases = {
        {"/zelvo/photo.php?id=" + std::to_string(id) + "&t=" + gallery, 200},
        {"/zelvo/photo.php?id=" + std::to_string(id) + "&t=" + robotToken, 403},
        {"/zelvo/photo.php?id=" + std::to_string(id) + "&t=nope", 403},
        {"/zelvo/photo.php?id=" + std::to_string(id), 403},
        {"/zelvo/photo.php?id=999&t=" + gallery, 404},
        {"/zelvo/photo.php?id=../zelvo.db&t=" + gallery, 404},
        {"/zelvo/photo.php?id=1%2F..%2F..%2Fzelvo.db&t=" + gallery, 404},
        {"/zelvo/photo.php?id=-1&t=" + gallery, 404},
        {"/zelvo/photo.php?id=1.jpg&t=" + gallery, 404},
        {"/zelvo/photo.php?id=%20" + std::to_string(id) + "&t=" + gallery, 404},
        {"/zelvo/photo.php?id=99999999999999999999999&t=" + gallery, 404},
        {"/zelvo/photo.php?t=" + gallery, 404},
        {"/zelvo/../zelvo/zelvo.db", 404},
        {"/zelvo/photos/1.jpg", 404},
    };
    for (const auto& [target, status] : cases)
        EXPECT_EQ(client->get(target).status, status) << target;

    // After the round is archived the display loses access; the gallery keeps it.
    ASSERT_EQ(admin("admin_next").status, 200);
    EXPECT_EQ(photo(id, displayToken).status, 403);
    EXPECT_EQ(photo(id, gallery).status, 200);
}

TEST_F(Api, UploadRefusals)
{
    const std::string phone = photographerToken();
    Bytes truncated = smallJpeg(64, 64);
    truncated.resize(truncated.size() / 2);
    const std::string text = "this is not a picture";
    const Bytes notJpeg(text.begin(), text.end());

    EXPECT_EQ(upload("upload_photo", phone, notJpeg).status, 400);
    EXPECT_EQ(upload("upload_photo", phone, truncated).status, 400);
    EXPECT_EQ(upload("upload_photo", "", smallJpeg()).status, 401);
    EXPECT_EQ(upload("upload_photo", robotToken, smallJpeg()).status, 403);
    EXPECT_EQ(upload("robot_manual", phone, smallJpeg()).status, 403);
    EXPECT_EQ(api("upload_photo", {}, {{"X-Device-Token", phone}}).status, 405) << "GET is no upload";
    // A form without the photo part.
    const auto noPhoto =
        client->request("POST", apiTarget("upload_photo"),
                        {{"X-Device-Token", phone}, {"Content-Type", "multipart/form-data; boundary=zelvo-b"}},
                        "--zelvo-b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--zelvo-b--\r\n");
    EXPECT_EQ(noPhoto.status, 400);
    const auto notMultipart = client->request("POST", apiTarget("upload_photo"),
                                              {{"X-Device-Token", phone}, {"Content-Type", "application/octet-stream"}},
                                              std::string(notJpeg.begin(), notJpeg.end()));
    EXPECT_EQ(notMultipart.status, 400);
    EXPECT_EQ(api("gallery_status", {{"token", galleryToken()}}).json()["photos"].size(), 0u);
}

TEST_F(Api, UploadsPerDeviceAreRateLimited)
{
    int ok = 0, limited = 0;
    for (int i = 0; i < 32; ++i) {
        const int s = upload("robot_manual", robotToken, smallJpeg(16, 16)).status;
        ok += s == 200;
        limited += s == 429;
    }
    EXPECT_EQ(ok, 30);
    EXPECT_EQ(limited, 2);
    advance(60 * 1000);
    EXPECT_EQ(upload("robot_manual", robotToken, smallJpeg(16, 16)).status, 200);
}

TEST_F(Api, PhotographerRegistration)
{
    const std::vector<std::pair<std::map<std::string, std::string>, int>> cases = {
        {{{"reg_token", invite}, {"name", "  Quibs Handy  "}}, 200},
        {{{"reg_token", " " + invite + " "}, {"name", "Zweites"}}, 200}, // invites serve several phones
        {{{"reg_token", invite}, {"name", " A "}}, 400},
        {{{"reg_token", invite}}, 400},
        {{{"name", "Handy"}}, 400},
        {{{"reg_token", "falsch-falsch"}, {"name", "Handy"}}, 403},
        {{{"reg_token", robotToken}, {"name", "Handy"}}, 403},
    };
    for (const auto& [fields, status] : cases) {
        const auto r = api("register_photographer", fields);
        EXPECT_EQ(r.status, status) << r.body;
        if (status == 200) {
            const std::string token = r.json()["device_token"];
            EXPECT_GE(token.size(), 22u);
            EXPECT_EQ(api("photographer_status", {}, {{"X-Device-Token", token}}).status, 200);
        }
    }
    EXPECT_NE(cli({"photographer", "list"}).find("Quibs Handy"), std::string::npos);
    // An invite past its time no longer works.
    advance(73LL * 3600 * 1000);
    EXPECT_EQ(api("register_photographer", {{"reg_token", invite}, {"name", "Spät"}}).status, 403);
}

TEST_F(Api, AdminLoginAndTokenChecks)
{
    EXPECT_EQ(api("login").status, 400);
    EXPECT_EQ(api("login", {{"pin", "0000000"}}).status, 403);
    const auto r = api("login", {{"pin", pin}});
    ASSERT_EQ(r.status, 200);
    const std::string token = r.json()["admin_token"];
    EXPECT_GE(token.size(), 22u);
    for (const char* action : {"admin_archive", "admin_next", "admin_delete_group", "admin_extend"}) {
        EXPECT_EQ(api(action, {{"id", "0"}}).status, 401) << action;
        EXPECT_EQ(api(action, {{"id", "0"}}, {{"X-Admin-Token", "falsch"}}).status, 403) << action;
        EXPECT_EQ(api(action, {{"id", "0"}}, {{"X-Device-Token", robotToken}}).status, 401) << action;
    }
    EXPECT_EQ(api("admin_archive", {}, {{"X-Admin-Token", token}}).status, 200);
    // The admin token lasts 12 hours.
    advance(12LL * 3600 * 1000 - 1000);
    EXPECT_EQ(api("admin_archive", {}, {{"X-Admin-Token", token}}).status, 200);
    advance(2000);
    EXPECT_EQ(api("admin_archive", {}, {{"X-Admin-Token", token}}).status, 403);
}

TEST_F(Api, AdminIdsAreCheckedStrictly)
{
    for (const char* action : {"admin_delete_group", "admin_extend"}) {
        EXPECT_EQ(admin(action).status, 400) << action;
        for (const char* bad : {"", "abc", "-1", "1.0", " 1", "1 OR 1=1", "../1"})
            EXPECT_EQ(admin(action, {{"id", bad}}).status, 400) << action << " " << bad;
        EXPECT_EQ(admin(action, {{"id", "999"}}).status, 404) << action;
    }
    EXPECT_EQ(admin("admin_extend", {{"id", "0"}}).status, 409) << "the live round needs no extension";
}

// A request the stand could never grant is refused, not filed and
// confirmed: the photos of a deleted or purged gallery are gone.
TEST_F(Api, UnlockRequestsForGoneGalleriesAreRefused)
{
    const std::map<std::string, std::string> who{{"name", "Jo"}, {"contact", "0171"}};
    auto ask = [&](const std::string& token) {
        auto fields = who;
        fields["token"] = token;
        return api("submit_unlock", fields);
    };
    ASSERT_EQ(upload("robot_manual", robotToken, smallJpeg()).status, 200);
    const std::string kept = galleryToken();
    ASSERT_EQ(admin("admin_next").status, 200);
    ASSERT_EQ(upload("robot_manual", robotToken, smallJpeg()).status, 200);
    const std::string deleted = galleryToken();
    ASSERT_EQ(admin("admin_next").status, 200);
    advance(31 * 60 * 1000);
    ASSERT_EQ(api("delete_gallery", {{"token", deleted}}).status, 200);
    EXPECT_EQ(ask(kept).status, 200) << "closed, photos kept: the stand can reopen it";
    const auto gone = ask(deleted);
    EXPECT_EQ(gone.status, 410) << gone.body;
    EXPECT_EQ(gone.json()["error"], "Die Fotos dieser Galerie sind nicht mehr gespeichert.");
    EXPECT_EQ(admin("admin_requests").json()["requests"].size(), 1u);
    advance(15LL * 24 * 3600 * 1000); // past the 14 days photos are kept
    EXPECT_EQ(ask(kept).status, 410);
}

// The gallery names what "all photos" weigh, from the originals' sizes.
TEST_F(Api, GalleryStatusNamesTheBytes)
{
    const Bytes a = smallJpeg(64, 48, 1), b = smallJpeg(120, 90, 2);
    ASSERT_EQ(upload("robot_manual", robotToken, a).status, 200);
    ASSERT_EQ(upload("robot_manual", robotToken, b).status, 200);
    const auto st = api("gallery_status", {{"token", galleryToken()}}).json();
    EXPECT_EQ(st["bytes"], int64_t(a.size() + b.size())) << st.dump();
}

TEST_F(Api, UnlockRequests)
{
    const std::string gallery = galleryToken();
    const std::vector<std::pair<std::map<std::string, std::string>, int>> cases = {
        {{{"token", gallery}, {"name", "Jo"}, {"contact", "0171"}, {"message", ""}}, 200},
        {{{"token", gallery}, {"name", "Ännchen <script>"}, {"contact", "a@b.de"}}, 200},
        {{{"token", gallery}, {"name", "J"}, {"contact", "0171"}}, 400},
        {{{"token", gallery}, {"name", "Jo"}, {"contact", "01"}}, 400},
        {{{"token", gallery}, {"name", std::string(101, 'x')}, {"contact", "0171"}}, 400},
        {{{"token", gallery}, {"name", "Jo"}, {"contact", "0171"}, {"message", std::string(2001, 'm')}}, 400},
        {{{"token", gallery}, {"contact", "0171"}}, 400},
        {{{"name", "Jo"}, {"contact", "0171"}}, 400},
        {{{"token", "unbekannt"}, {"name", "Jo"}, {"contact", "0171"}}, 404},
    };
    for (const auto& [fields, status] : cases) {
        const auto r = api("submit_unlock", fields);
        EXPECT_EQ(r.status, status) << r.body;
        EXPECT_EQ(r.body.find("<script>"), std::string::npos) << "input is not echoed";
    }
    const auto list = cli({"unlocks"});
    EXPECT_NE(list.find("Ännchen"), std::string::npos) << list;
    EXPECT_NE(list.find("0171"), std::string::npos);
    // Five requests per gallery and hour.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(api("submit_unlock", {{"token", gallery}, {"name", "Jo"}, {"contact", "0171"}}).status, 200);
    EXPECT_EQ(api("submit_unlock", {{"token", gallery}, {"name", "Jo"}, {"contact", "0171"}}).status, 429);
}

TEST_F(Api, MissingFieldsAreBadRequests)
{
    struct Case {
        const char* action;
        std::map<std::string, std::string> fields;
    };
    const std::vector<Case> cases = {
        {"gallery_status", {}},
        {"delete_gallery", {}},
        {"selfie_begin", {}},
        {"selfie_start", {}},
        {"selfie_status", {{"job", "x"}}},
        {"selfie_status", {{"visitor_token", "x"}}},
        {"register_photographer", {}},
        {"login", {}},
    };
    for (const auto& c : cases) {
        const auto r = api(c.action, c.fields);
        EXPECT_EQ(r.status, 400) << c.action;
        EXPECT_TRUE(r.json()["error"].is_string());
    }
    EXPECT_EQ(api("gallery_status", {{"token", "../../zelvo.db"}}).status, 404);
    EXPECT_EQ(api("gallery_status", {{"token", std::string(4000, 'a')}}).status, 404);
}

} // namespace

TEST_F(Api, UploadIdAnswersARepeatWithTheFirstAnswer)
{
    const std::string phone = photographerToken();
    const auto photoId = [&](const std::map<std::string, std::string>& fields, const std::string& token,
                             const char* action = "upload_photo") {
        const auto r = upload(action, token, smallJpeg(), fields);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? r.json()["photo_id"].get<int64_t>() : int64_t(-1);
    };
    const int64_t first = photoId({{"upload_id", "a-1"}}, phone);
    EXPECT_EQ(photoId({{"upload_id", "a-1"}}, phone), first) << "a repeat gets the first answer";
    const int64_t other = photoId({{"upload_id", "a-2"}}, phone);
    EXPECT_NE(other, first);
    // Ids are per device: the robot's "a-1" is its own photo.
    EXPECT_NE(photoId({{"upload_id", "a-1"}}, robotToken, "robot_manual"), first);
    // Without the field (or empty) every upload is filed.
    EXPECT_NE(photoId({}, phone), photoId({}, phone));
    EXPECT_NE(photoId({{"upload_id", ""}}, phone), photoId({{"upload_id", ""}}, phone));
    EXPECT_EQ(api("gallery_status", {{"token", galleryToken()}}).json()["photos"].size(), 7u);

    // Kept across a restart, forgotten after a day.
    restartServer();
    EXPECT_EQ(photoId({{"upload_id", "a-1"}}, phone), first);
    advance(24LL * 60 * 60 * 1000 + 1000);
    EXPECT_NE(photoId({{"upload_id", "a-1"}}, phone), first);

    EXPECT_EQ(upload("upload_photo", phone, smallJpeg(), {{"upload_id", std::string(101, 'x')}}).status, 400);
}
