// Photos as other cameras and phones hand them over: turned by an EXIF
// orientation, in CMYK, or HEIC from an iPhone. Fixtures are made on the
// spot with ImageMagick, exiftool and libheif's heif-enc, so what the
// server is tested against is written by none of our code.
#include "Stand.h"

#include <JpegFixtures.h>

#include <turbojpeg.h>

#include <cstdlib>
#include <filesystem>

using namespace zelvo::test;
namespace fs = std::filesystem;
namespace gt = glimmora::testing;

namespace {

class UploadFormats : public StandTest {
protected:
    std::string extraConfig() const override { return "[uploads]\nper_device_per_minute = 100000\n"; }

    std::string work() const { return dir + "/../fixtures"; }

    // Runs a shell command of the fixture tools; fails the test when it fails.
    void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

    // An upright picture w × h with a colour in each quarter: red, green
    // above; blue, white below.
    std::string upright(int w, int h)
    {
        fs::create_directories(work());
        const std::string png = work() + "/upright-" + std::to_string(w) + "x" + std::to_string(h) + ".png";
        run("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " xc:red -fill lime -draw 'rectangle " +
            std::to_string(w / 2) + ",0 " + std::to_string(w) + "," + std::to_string(h / 2 - 1) +
            "' -fill blue -draw 'rectangle 0," + std::to_string(h / 2) + " " + std::to_string(w / 2 - 1) + "," +
            std::to_string(h) + "' -fill white -draw 'rectangle " + std::to_string(w / 2) + "," +
            std::to_string(h / 2) + " " + std::to_string(w) + "," + std::to_string(h) + "' " + png);
        return png;
    }

    struct Rgb {
        int r, g, b;
    };
    struct Decoded {
        int w = 0, h = 0;
        std::vector<unsigned char> rgb;
        Rgb at(double fx, double fy) const
        {
            const int x = int(fx * w), y = int(fy * h);
            const unsigned char* p = &rgb[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3];
            return {p[0], p[1], p[2]};
        }
    };
    static Decoded decode(const std::string& body)
    {
        Decoded d;
        tjhandle tj = tjInitDecompress();
        int sub = 0, cs = 0;
        const auto* data = reinterpret_cast<const unsigned char*>(body.data());
        if (tjDecompressHeader3(tj, data, body.size(), &d.w, &d.h, &sub, &cs) == 0) {
            d.rgb.resize(std::size_t(d.w) * std::size_t(d.h) * 3);
            if (tjDecompress2(tj, data, body.size(), d.rgb.data(), d.w, 0, d.h, TJPF_RGB, 0) != 0)
                d.rgb.clear();
        }
        tjDestroy(tj);
        return d;
    }
    static bool near(Rgb a, Rgb b, int tolerance)
    {
        return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
    }
    // The served photo is the upright picture: its size and the colour of
    // each quarter.
    static void expectUpright(const Decoded& d, int w, int h, int tolerance)
    {
        ASSERT_FALSE(d.rgb.empty());
        EXPECT_EQ(d.w, w);
        EXPECT_EQ(d.h, h);
        const Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};
        EXPECT_TRUE(near(d.at(0.25, 0.25), red, tolerance)) << "top left";
        EXPECT_TRUE(near(d.at(0.75, 0.25), green, tolerance)) << "top right";
        EXPECT_TRUE(near(d.at(0.25, 0.75), blue, tolerance)) << "bottom left";
        EXPECT_TRUE(near(d.at(0.75, 0.75), white, tolerance)) << "bottom right";
    }

    // A visitor's selfie up to the shutter: the fields of its robot_upload.
    std::map<std::string, std::string> selfieJob()
    {
        advance(60 * 1000); // the robot is free again and shows a fresh code
        const std::string code = robot("robot_poll").json()["selfie_code"]["code"];
        const auto session = api("selfie_begin", {{"code", code}}).json();
        const auto job = api("selfie_start", {{"session", session.value("session", "")}}).json();
        advance(2500);
        return {{"job", job.value("job", "")}, {"visitor_token", job.value("visitor_token", "")}};
    }

    // Uploads and returns the photo as served once it can be seen.
    std::string filedPhoto(const std::string& action, const std::string& token, const Bytes& data,
                           const std::map<std::string, std::string>& fields = {})
    {
        const auto r = upload(action, token, data, fields);
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.status != 200)
            return {};
        const int64_t id = r.json()["photo_id"].get<int64_t>();
        EXPECT_TRUE(waitUntilVisible(id)) << server.stderrText();
        return photo(id, galleryToken()).body;
    }
};

// What a camera stores for each EXIF orientation, made from the upright
// picture with ImageMagick's inverse of what the tag tells a viewer to do.
const char* storedBy(int orientation)
{
    switch (orientation) {
    case 2:
        return "-flop";
    case 3:
        return "-rotate 180";
    case 4:
        return "-flip";
    case 5:
        return "-transpose";
    case 6:
        return "-rotate 270";
    case 7:
        return "-transverse";
    case 8:
        return "-rotate 90";
    default:
        return "";
    }
}

TEST_F(UploadFormats, EveryExifOrientationIsServedUprightOnEveryPath)
{
    // 64 × 48 is whole 16-pixel blocks: turned losslessly. 72 × 40 is not:
    // turned in pixels.
    struct Path {
        const char* action;
        std::string token;
    };
    // The kiosk's selfie, its manual photo, the photographer's phone.
    const std::vector<Path> paths = {
        {"robot_upload", robotToken}, {"robot_manual", robotToken}, {"upload_photo", photographerToken()}};
    for (const auto& [w, h] : {std::pair{64, 48}, std::pair{72, 40}}) {
        const std::string png = upright(w, h);
        for (int o = 1; o <= 8; ++o) {
            const std::string jpg = work() + "/o" + std::to_string(o) + ".jpg";
            run(std::string("convert ") + png + " " + storedBy(o) + " -quality 95 " + jpg);
            run("exiftool -q -q -overwrite_original -n -Orientation=" + std::to_string(o) + " " + jpg);
            const Bytes tagged = gt::readFile(jpg);
            for (const Path& p : paths) {
                SCOPED_TRACE(std::string(p.action) + ", " + std::to_string(w) + "x" + std::to_string(h) +
                             ", orientation " + std::to_string(o));
                std::map<std::string, std::string> job;
                if (std::string(p.action) == "robot_upload")
                    job = selfieJob();
                const std::string served = filedPhoto(p.action, p.token, tagged, job);
                EXPECT_EQ(served.find("Exif"), std::string::npos) << "the metadata is stripped still";
                expectUpright(decode(served), w, h, 40);
            }
        }
    }
}

TEST_F(UploadFormats, ACmykPhotoIsConvertedNotRefused)
{
    // As Photoshop and ImageMagick write CMYK: inverted, with the Adobe segment.
    const std::string png = upright(64, 48);
    const std::string jpg = work() + "/cmyk.jpg";
    run("convert " + png + " -colorspace CMYK -quality 95 " + jpg);
    const Bytes cmyk = gt::readFile(jpg);
    ASSERT_NE(gt::find(cmyk, "Adobe"), std::string::npos);
    const std::string served = filedPhoto("upload_photo", photographerToken(), cmyk);
    expectUpright(decode(served), 64, 48, 60);
}

TEST_F(UploadFormats, AnIphoneHeicIsConvertedToAJpegWithoutMetadata)
{
    const std::string png = upright(64, 48);
    const std::string heic = work() + "/photo.heic";
    // With EXIF, as a phone's HEIC carries it.
    const std::string jpg = work() + "/camera.jpg";
    run("convert " + png + " -quality 95 " + jpg);
    run("exiftool -q -q -overwrite_original -Make=FixtureCam -GPSLatitude=52.5 -GPSLatitudeRef=N " + jpg);
    run("heif-enc -q 90 -o " + heic + " " + jpg + " > /dev/null");
    const Bytes photo = gt::readFile(heic);
    ASSERT_EQ(std::string(photo.begin() + 4, photo.begin() + 12), "ftypheic");
    ASSERT_NE(gt::find(photo, "FixtureCam"), std::string::npos);

    const std::string served = filedPhoto("upload_photo", photographerToken(), photo);
    ASSERT_GE(served.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(served[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(served[1]), 0xD8);
    EXPECT_EQ(served.find("FixtureCam"), std::string::npos);
    EXPECT_EQ(served.find("Exif"), std::string::npos);
    expectUpright(decode(served), 64, 48, 40);

    // The kiosk's own upload stays JPEG only.
    const auto robot = upload("robot_manual", robotToken, photo);
    EXPECT_EQ(robot.status, 400);
    EXPECT_EQ(robot.json()["error"], "Die Datei ist kein gültiges JPEG-Foto.");
    // A broken HEIC is acknowledged as filed, then never seen.
    Bytes broken(photo.begin(), photo.begin() + std::ptrdiff_t(photo.size() / 2));
    const auto r = upload("upload_photo", photographerToken(), broken);
    ASSERT_EQ(r.status, 200) << r.body;
    const int64_t id = r.json()["photo_id"].get<int64_t>();
    EXPECT_FALSE(waitUntilVisible(id));
    // Refused, not merely slower than the wait.
    EXPECT_NE(server.stderrText().find("upload of photo " + std::to_string(id) + " refused"), std::string::npos);
}

} // namespace
