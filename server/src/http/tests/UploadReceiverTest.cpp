// The upload receiver without a connection: a multipart body handed over in
// pieces, as a socket's reads cut it, into a sink in a scratch folder.

#include "http/RequestChecks.h"
#include "http/UploadReceiver.h"

#include <Stand.h>
#include <TempDir.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zelvo::detail {
namespace {

namespace fs = std::filesystem;

std::string part(const std::string& head, const std::string& data)
{
    return "--b\r\nContent-Disposition: form-data; " + head + "\r\n\r\n" + data + "\r\n";
}

class UploadReceiverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch = testdir::make("zelvo-upload").string();
        options.scratchDir = scratch;
        options.uploadMaxBytes = 64 * 1024;
        route.upload = true;
    }
    void TearDown() override { test::removeTree(scratch); }
    std::size_t scratchFiles() const
    {
        return std::size_t(std::distance(fs::directory_iterator(scratch), fs::directory_iterator()));
    }
    // The body in pieces; the first refusal, if any.
    std::optional<Reply> feed(UploadReceiver& r, const std::string& body, std::size_t piece)
    {
        for (std::size_t at = 0; at < body.size(); at += piece)
            if (auto refused = r.take(std::string_view(body).substr(at, piece)))
                return refused;
        return std::nullopt;
    }

    std::string scratch;
    HttpOptions options;
    Route route;
    Request request;
    static constexpr const char* kType = "multipart/form-data; boundary=b";
};

TEST_F(UploadReceiverTest, StreamsThePhotoAndCollectsTheFieldsHoweverTheBodyIsSplit)
{
    // Not a JPEG, so the sink stores it as it comes and the file can be
    // compared byte for byte.
    std::string photo;
    for (int i = 0; i < 40000; ++i)
        photo.push_back(char('a' + i % 23));
    const std::string body = part("name=\"upload_id\"", "u-17") + part("name=\"note\"", "from the body") +
        part("name=\"photo\"; filename=\"a.bin\"", photo) + part("name=\"photo\"; filename=\"b.bin\"", "second") +
        part("name=\"other\"; filename=\"c.bin\"", "ignored") + "--b--\r\n";
    for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096), body.size()}) {
        SCOPED_TRACE(piece);
        UploadReceiver r(options);
        r.next();
        Request req;
        req.fields["note"] = "from the query";
        ASSERT_FALSE(r.expectUpload(route, req, body.size(), kType));
        ASSERT_FALSE(feed(r, body, piece));
        ASSERT_FALSE(r.finish(req));
        EXPECT_EQ(r.bytes(), int64_t(body.size()));
        EXPECT_EQ(req.fields.at("upload_id"), "u-17");
        EXPECT_EQ(req.fields.at("note"), "from the body");
        EXPECT_EQ(req.fields.count("other"), 0u);
        ASSERT_TRUE(req.uploadPath);
        const auto sink = r.takeSink();
        ASSERT_TRUE(sink);
        EXPECT_EQ(sink->received()->storedBytes, int64_t(photo.size()));
        std::ifstream in(*req.uploadPath, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), photo);
    }
}

TEST_F(UploadReceiverTest, RefusesWhatIsOverItsCapsAndLeavesNoScratchFile)
{
    const std::string big(options.uploadMaxBytes + 1, 'x');
    const std::string overCap = part("name=\"photo\"; filename=\"a.bin\"", big) + "--b--\r\n";
    const std::string nulField = part("name=\"upload_id\"", std::string("a\0b", 3)) + "--b--\r\n";
    struct Case {
        const char* what;
        std::optional<uint64_t> length;
        const char* type;
        std::string body;
        std::size_t extensions; // a chunked body's extension bytes, before the body
        int status;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"a length over the cap, before the body", options.uploadMaxBytes + kMultipartSlack + 1, kType, "", 0, 413,
         kPhotoTooLarge},
        {"a photo over the cap", std::nullopt, kType, overCap, 0, 413, kPhotoTooLarge},
        {"extensions over the cap", std::nullopt, kType, "", std::size_t(options.uploadMaxBytes + kMultipartSlack + 1),
         413, kPhotoTooLarge},
        {"not a multipart body", std::nullopt, "image/jpeg", "", 0, 400, kNotMultipart},
        {"a NUL in a field", std::nullopt, kType, nulField, 0, 400, kNulField},
        {"a body cut short", std::nullopt, kType, part("name=\"photo\"; filename=\"a.bin\"", "abc"), 0, 400,
         kBodyUnreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UploadReceiver r(options);
        r.next();
        Request req;
        auto refused = r.expectUpload(route, req, c.length, c.type);
        if (!refused && c.extensions)
            refused = r.count(c.extensions);
        if (!refused)
            refused = feed(r, c.body, 4096);
        if (!refused)
            refused = r.finish(req);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, c.status);
        EXPECT_EQ(refused->body.value("error", ""), c.error);
        r.next(); // the connection's next request
        EXPECT_EQ(scratchFiles(), 0u);
    }
}

TEST_F(UploadReceiverTest, ABodyWhereNoneIsExpectedIsDroppedWithinItsCap)
{
    UploadReceiver r(options);
    r.next();
    EXPECT_FALSE(feed(r, std::string(kMaxPlainBody, 'x'), 4096));
    const auto refused = r.take("x");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_EQ(refused->body.value("error", ""), kBodyTooLarge);
}

} // namespace
} // namespace zelvo::detail
