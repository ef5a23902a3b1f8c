// photo.php?w=: renditions made after the upload, chosen by width, behind
// the same access rule, deleted with their photo, and whole after a crash.
#include "Stand.h"

#include <JpegFixtures.h>
#include <PhotoMetadata.h>
#include <sqlite3.h>
#include <turbojpeg.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

using namespace zelvo::test;
namespace fx = glimmora::testing;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kMin = 60 * 1000;

struct Decoded {
    bool clean = false; // decoded without any warning
    int width = 0;
    int height = 0;
};

Decoded decodeStrictly(const std::string& body)
{
    Decoded d;
    tjhandle tj = tjInitDecompress();
    const auto* data = reinterpret_cast<const unsigned char*>(body.data());
    int sub = 0, cs = 0;
    if (tjDecompressHeader3(tj, data, body.size(), &d.width, &d.height, &sub, &cs) == 0) {
        std::vector<unsigned char> rgb(std::size_t(d.width) * std::size_t(d.height) * 3);
        d.clean =
            tjDecompress2(tj, data, body.size(), rgb.data(), d.width, 0, d.height, TJPF_RGB, TJFLAG_STOPONWARNING) == 0;
    }
    tjDestroy(tj);
    return d;
}

std::string hdr(const HttpResponse& r, const std::string& name)
{
    const auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : it->second;
}

Bytes photoJpeg(int w, int h, unsigned seed = 1)
{
    fx::JpegOptions o;
    o.width = w;
    o.height = h;
    o.seed = seed;
    return fx::encodeJpeg(o);
}

class PhotoWidth : public StandTest {
protected:
    HttpResponse photoAt(int64_t id, const std::string& token, const std::string& w,
                         const std::map<std::string, std::string>& headers = {})
    {
        return client->get("/zelvo/photo.php?id=" + std::to_string(id) + "&t=" + urlEncode(token) + "&w=" + w, headers);
    }

    // The worker runs after the upload is answered: wait (bounded) until a
    // width request is answered from a rendition.
    bool waitForRendition(int64_t id, const std::string& token, const std::string& w = "1")
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            const auto r = photoAt(id, token, w);
            if (r.status == 200 && hdr(r, "etag").find("-w") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::set<std::string> filesOf(int64_t id) const
    {
        std::set<std::string> out;
        const std::string prefix = std::to_string(id) + ".";
        for (const auto& e : fs::directory_iterator(dir + "/photos"))
            if (e.path().filename().string().starts_with(prefix))
                out.insert(e.path().filename().string());
        return out;
    }
};

TEST_F(PhotoWidth, SmallestRenditionAtLeastTheWidthWithoutMetadata)
{
    const std::string gallery = galleryToken();
    const Bytes withMeta = fx::addMetadataWithExiv2(photoJpeg(1600, 1200));
    const int64_t id = uploadAsPhotographer(withMeta);
    ASSERT_TRUE(waitForRendition(id, gallery, "400")); // the grid size comes after the thumbnail
    EXPECT_EQ(filesOf(id),
              (std::set<std::string>{std::to_string(id) + ".jpg", std::to_string(id) + ".w320.jpg",
                                     std::to_string(id) + ".w480.jpg"}))
        << "1600 px wide: a thumbnail and a grid size, no screen size larger than the original";

    const auto original = photo(id, gallery);
    ASSERT_EQ(original.status, 200);
    EXPECT_EQ(decodeStrictly(original.body).width, 1600);

    const auto grid = photoAt(id, gallery, "480");
    ASSERT_EQ(grid.status, 200);
    const Decoded d = decodeStrictly(grid.body);
    EXPECT_TRUE(d.clean);
    EXPECT_EQ(d.width, 480);
    EXPECT_EQ(d.height, 360);
    EXPECT_EQ(hdr(grid, "content-type"), "image/jpeg");
    for (const auto& s : fx::parseSegments(Bytes(grid.body.begin(), grid.body.end())))
        EXPECT_TRUE(s.marker != 0xE1 && s.marker != 0xED && s.marker != 0xFE) << "marker " << int(s.marker);

    const Decoded thumb = decodeStrictly(photoAt(id, gallery, "100").body);
    EXPECT_TRUE(thumb.clean);
    EXPECT_EQ(thumb.width, 320);
    EXPECT_EQ(thumb.height, 240);

    // Wider than every rendition: the original, unchanged.
    const auto wide = photoAt(id, gallery, "481");
    EXPECT_EQ(wide.body, original.body);
    EXPECT_EQ(hdr(wide, "etag"), hdr(original, "etag"));

    // Each width has its own validator, and every use revalidates.
    EXPECT_NE(hdr(grid, "etag"), hdr(original, "etag"));
    for (const auto* r : {&original, &grid})
        EXPECT_EQ(r->headers.at("cache-control"), "private, no-cache");
    EXPECT_EQ(photoAt(id, gallery, "400", {{"If-None-Match", hdr(grid, "etag")}}).status, 304);
    EXPECT_EQ(photoAt(id, gallery, "400", {{"If-None-Match", hdr(original, "etag")}}).status, 200);
    EXPECT_EQ(photoAt(id, gallery, "100", {{"If-None-Match", hdr(grid, "etag")}}).status, 200);
}

TEST_F(PhotoWidth, BadWidthIsRefusedInGerman)
{
    const std::string gallery = galleryToken();
    const int64_t id = uploadAsPhotographer();
    for (const char* w : {"", "0", "-5", "%2B5", "abc", "1.5", "1e3", "%20480", "10001", "99999999999999999999"}) {
        SCOPED_TRACE(w);
        const auto r = photoAt(id, gallery, w);
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.json()["error"].get<std::string>().find("Breite"), std::string::npos);
    }
    EXPECT_EQ(photoAt(id, gallery, "10000").status, 200);
    EXPECT_EQ(photoAt(id, gallery, "007").status, 200);
}

TEST_F(PhotoWidth, AccessRuleHoldsForEveryWidth)
{
    const std::string first = galleryToken();
    const int64_t id = uploadAsPhotographer(photoJpeg(2400, 1600));
    ASSERT_TRUE(waitForRendition(id, first, "1000")); // the screen size is written last
    ASSERT_EQ(filesOf(id).size(), 4u);
    ASSERT_EQ(admin("admin_next").status, 200);
    const std::string other = galleryToken(); // the new round's
    ASSERT_FALSE(other.empty());
    ASSERT_NE(other, first);
    const std::vector<std::string> widths{"100", "1000", "5000"};
    for (const std::string& w : widths) {
        SCOPED_TRACE(w);
        EXPECT_EQ(photoAt(id, first, w).status, 200);
        EXPECT_EQ(photoAt(id, "not-a-token", w).status, 403);
        EXPECT_EQ(photoAt(id, displayToken, w).status, 403) << "displays see the live round only";
        EXPECT_EQ(photoAt(id, other, w).status, 403) << "another round's token";
    }
    advance(31 * kMin); // the archived gallery closes
    for (const std::string& w : widths)
        EXPECT_EQ(photoAt(id, first, w).status, 403) << w;
    ASSERT_EQ(api("delete_gallery", {{"token", first}}).status, 200);
    for (const std::string& w : widths)
        EXPECT_EQ(photoAt(id, first, w).status, 404) << w;
    // Held for the staff's restore for a day, then gone with every rendition.
    EXPECT_EQ(filesOf(id).size(), 4u);
    advance(24 * 60 * kMin + kMin);
    EXPECT_EQ(api("health").status, 200); // housekeeping runs before an action
    EXPECT_EQ(photoAt(id, first, "100").status, 404);
    EXPECT_TRUE(filesOf(id).empty()) << "the visitor's deletion leaves renditions behind";
}

TEST_F(PhotoWidth, AChangeByAnotherProgramIsSeenAtOnce)
{
    const std::string gallery = galleryToken();
    const int64_t id = uploadAsPhotographer();
    // Asked often enough that every worker has answered it before.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(photo(id, gallery).status, 200);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/zelvo.db").c_str(), &other), SQLITE_OK);
    const std::string hold = "UPDATE photos SET held_until_ms = 9000000000000000 WHERE id = " + std::to_string(id);
    ASSERT_EQ(sqlite3_exec(other, hold.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(photo(id, gallery).status, 404) << "request " << i << " was answered from before the change";
}

TEST_F(PhotoWidth, AdminDeletionAndRetentionRemoveRenditions)
{
    const std::string gallery = galleryToken();
    const int64_t live = uploadAsPhotographer(photoJpeg(1200, 900, 1));
    ASSERT_TRUE(waitForRendition(live, gallery, "400"));
    ASSERT_EQ(filesOf(live).size(), 3u);
    ASSERT_EQ(admin("admin_delete_group", {{"id", "0"}}).status, 200);
    // Held back for a day so that a mis-tap can be undone: no width serves
    // it meanwhile, and after the day its renditions go with it.
    for (const char* w : {"100", "480", "1920", "5000"})
        EXPECT_EQ(photoAt(live, gallery, w).status, 404) << "w=" << w;

    const int64_t kept = uploadAsPhotographer(photoJpeg(1200, 900, 2));
    ASSERT_TRUE(waitForRendition(kept, gallery, "400"));
    ASSERT_EQ(filesOf(kept).size(), 3u);
    ASSERT_EQ(admin("admin_next").status, 200);
    advance(14LL * 24 * 60 * kMin + kMin);
    EXPECT_EQ(api("gallery_status", {{"token", gallery}}).json()["state"], "expired");
    EXPECT_TRUE(filesOf(live).empty()) << "admin deletion, after the day it is held";
    EXPECT_TRUE(filesOf(kept).empty()) << "retention";
}

TEST_F(PhotoWidth, UploadThatDoesNotDecodeToItsSizeIsRefused)
{
    const std::string gallery = galleryToken();
    const Bytes good = photoJpeg(640, 480);
    // The same data under a 7000 × 7000 header: phones would reserve 196 MB.
    Bytes forged = good;
    bool patched = false;
    for (std::size_t i = 0; i + 8 < forged.size() && !patched; ++i)
        if (forged[i] == 0xFF && forged[i + 1] == 0xC0) {
            forged[i + 5] = 7000 >> 8, forged[i + 6] = 7000 & 0xFF; // height
            forged[i + 7] = 7000 >> 8, forged[i + 8] = 7000 & 0xFF; // width
            patched = true;
        }
    ASSERT_TRUE(patched);
    const Bytes truncated(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2));
    Bytes padded = good; // padding before the end marker, as some cameras leave
    padded.insert(padded.end() - 2, 40, 0x00);
    // A header the data does not fill is found by the decode that makes the
    // renditions, after the acknowledgement: the photo is never seen and
    // its file goes. A file cut short is no JPEG even before that.
    struct Case {
        const char* name;
        const Bytes& data;
        int status;
        bool seen;
    } cases[] = {
        {"forged header", forged, 200, false}, {"cut in half", truncated, 400, false}, {"padded", padded, 200, true}};
    const std::string phone = photographerToken();
    int64_t paddedId = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = upload("upload_photo", phone, c.data);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (r.status != 200)
            continue;
        const int64_t id = r.json()["photo_id"].get<int64_t>();
        EXPECT_EQ(waitUntilVisible(id), c.seen);
        if (c.seen)
            paddedId = id;
        else
            EXPECT_NE(server.stderrText().find("upload of photo " + std::to_string(id) + " refused"),
                      std::string::npos);
    }
    EXPECT_EQ(api("gallery_status", {{"token", gallery}}).json()["photos"].size(), 1u);
    ASSERT_TRUE(waitForRendition(paddedId, gallery, "400"));
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir + "/photos"))
        files += e.path().extension() == ".jpg";
    EXPECT_EQ(files, 3u) << "the padded photo and its thumbnail and grid sizes only";
}

TEST_F(PhotoWidth, StartUpMakesMissingRenditionsAndDropsOrphans)
{
    const std::string gallery = galleryToken();
    const int64_t bare = uploadAsPhotographer(photoJpeg(1600, 1200, 1));
    const int64_t partial = uploadAsPhotographer(photoJpeg(2400, 1600, 2));
    ASSERT_TRUE(waitForRendition(bare, gallery, "400"));
    ASSERT_TRUE(waitForRendition(partial, gallery, "1000"));
    const auto bareBefore = photoAt(bare, gallery, "100");
    const auto partialBefore = photoAt(partial, gallery, "1000");
    server.stop();
    // One as if filed before renditions existed, one as if the worker died
    // between its two files; plus debris of a photo that has no row.
    fs::remove(dir + "/photos/" + std::to_string(bare) + ".w320.jpg");
    fs::remove(dir + "/photos/" + std::to_string(bare) + ".w480.jpg");
    fs::remove(dir + "/photos/" + std::to_string(partial) + ".w1920.jpg");
    fx::writeFile(dir + "/photos/999.w480.jpg", {1, 2, 3});
    fx::writeFile(dir + "/photos/999.jpg", {1, 2, 3});
    restartServer();
    ASSERT_TRUE(waitForRendition(bare, gallery, "400"));
    ASSERT_TRUE(waitForRendition(partial, gallery, "1000"));
    const auto bareAfter = photoAt(bare, gallery, "100");
    EXPECT_EQ(hdr(bareAfter, "etag"), hdr(bareBefore, "etag"));
    EXPECT_EQ(decodeStrictly(bareAfter.body).width, 320);
    const auto partialAfter = photoAt(partial, gallery, "1000");
    EXPECT_EQ(hdr(partialAfter, "etag"), hdr(partialBefore, "etag"));
    EXPECT_EQ(decodeStrictly(partialAfter.body).width, 1920);
    EXPECT_FALSE(fs::exists(dir + "/photos/999.w480.jpg"));
    EXPECT_FALSE(fs::exists(dir + "/photos/999.jpg"));

    // A restart with renditions in place keeps them.
    restartServer();
    EXPECT_EQ(hdr(photoAt(bare, gallery, "100"), "etag"), hdr(bareBefore, "etag"));
    EXPECT_EQ(filesOf(partial).size(), 4u);
}

TEST_F(PhotoWidth, KillDuringRenditionsServesNoHalfFile)
{
    const std::string gallery = galleryToken();
    const std::string phone = photographerToken();
    std::vector<int64_t> ids;
    for (unsigned i = 0; i < 8; ++i) {
        fx::JpegOptions o;
        o.width = 4000;
        o.height = 3000;
        o.noise = true; // slow to decode, so the worker is busy when the kill comes
        o.seed = i + 1;
        const auto r = upload("upload_photo", phone, fx::encodeJpeg(o));
        ASSERT_EQ(r.status, 200);
        ids.push_back(r.json()["photo_id"].get<int64_t>());
    }
    server.kill9();
    restartServer();
    // Straight after the restart and once the start-up pass is done, every
    // width answers a whole JPEG.
    auto checkAll = [&](const char* when) {
        for (int64_t id : ids)
            for (const char* w : {"100", "1000", "3000"}) {
                const auto r = photoAt(id, gallery, w);
                ASSERT_EQ(r.status, 200) << when << " " << id << " w=" << w;
                EXPECT_TRUE(decodeStrictly(r.body).clean) << when << " " << id << " w=" << w;
            }
    };
    checkAll("after restart");
    for (int64_t id : ids)
        ASSERT_TRUE(waitForRendition(id, gallery, "1000")) << id; // the screen size is written last
    checkAll("after the pass");
    for (const auto& e : fs::directory_iterator(dir + "/photos")) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name.find_first_not_of("0123456789") != 0 && name.ends_with(".jpg") &&
                    name.find("tmp") == std::string::npos)
            << name;
    }
    for (int64_t id : ids)
        EXPECT_EQ(filesOf(id).size(), 4u) << id;
}

} // namespace
