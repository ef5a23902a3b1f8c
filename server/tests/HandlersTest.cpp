// The areas' handlers in this process: a stand in a temporary folder, the
// router with every area, requests handed to it as the HTTP front would,
// time from a clock the test turns. Fast enough for the unit label; the
// process suites beside it keep the wire and the command line honest.
#include "Areas.h"
#include "http/Router.h"
#include "operations/Operator.h"
#include "stand/Clock.h"
#include "stand/Crypto.h"
#include "stand/Stand.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>

using namespace zelvo;

namespace {

struct TurnedClock final : Clock {
    std::atomic<int64_t> now{1'800'000'000'000};
    int64_t nowMs() override { return now.load(); }
};

class Handlers : public ::testing::Test {
protected:
    Handlers()
    {
        EXPECT_TRUE(cryptoInit());
        stand_ = std::make_unique<Stand>(dir_.str(), config_, clock_);
        router_ = std::make_unique<Router>(config_.basePath);
        registerAreas(*router_, *stand_);
        robotToken_ = Operator(*stand_).addDevice(DeviceKind::Robot, "Fotoautomat").token;
    }
    ~Handlers() override
    {
        router_.reset();
        stand_.reset();
    }

    // One GET of api.php, as the HTTP front resolves and runs it.
    Reply get(const std::string& action, std::map<std::string, std::string> fields = {},
              std::optional<std::string> deviceToken = std::nullopt)
    {
        Request req;
        req.fields = std::move(fields);
        req.fields["action"] = action;
        req.deviceToken = std::move(deviceToken);
        req.clientIp = "192.0.2.10";
        auto resolved = router_->resolve(config_.basePath + "api.php", Method::Get, req);
        if (resolved.reply)
            return *resolved.reply;
        return router_->run(*resolved.route, req);
    }

    testdir::TempDir dir_{"zelvo-handlers"};
    Config config_;
    TurnedClock clock_;
    std::unique_ptr<Stand> stand_;
    std::unique_ptr<Router> router_;
    std::string robotToken_;
};

TEST_F(Handlers, TokensAreCheckedBeforeAnyWork)
{
    struct Row {
        const char* action;
        std::optional<std::string> token;
        int status;
    };
    const Row rows[] = {
        {"health", std::nullopt, 200},
        {"robot_poll", std::nullopt, 401},
        {"robot_poll", std::string("falsch"), 403},
        {"robot_poll", robotToken_, 200},
        {"no_such_action", std::nullopt, 404},
    };
    for (const auto& r : rows)
        EXPECT_EQ(get(r.action, {}, r.token).status, r.status) << r.action;
}

TEST_F(Handlers, TheRobotsCodeOpensASelfieAndAWrongOneDoesNot)
{
    const Reply poll = get("robot_poll", {}, robotToken_);
    ASSERT_EQ(poll.status, 200);
    const std::string code = poll.body["selfie_code"]["code"];
    ASSERT_EQ(code.size(), 6u);
    const std::string wrong = code == "000000" ? "111111" : "000000";
    const Reply guessed = get("selfie_begin", {{"code", wrong}});
    EXPECT_FALSE(guessed.body.value("gate", true)) << guessed.body.dump();
    EXPECT_NE(get("selfie_start", {{"session", guessed.body.value("session", "")}}).status, 200)
        << "a wrong code's session starts nothing";
    const Reply begun = get("selfie_begin", {{"code", code}});
    ASSERT_EQ(begun.status, 200) << begun.body.dump();
    EXPECT_TRUE(begun.body.value("gate", false));
    const Reply started = get("selfie_start", {{"session", begun.body.value("session", "")}});
    ASSERT_EQ(started.status, 200) << started.body.dump();
    const double captureAt = started.body.value("capture_at", 0.0);
    EXPECT_NEAR(captureAt * 1000, double(clock_.nowMs() + int64_t(config_.selfieCountdownSeconds) * 1000), 1.0)
        << "the capture time comes from the stand's clock";
    // The robot's next poll carries the job.
    EXPECT_EQ(get("robot_poll", {}, robotToken_).body["job"].value("job", ""), started.body.value("job", ""));
}

TEST_F(Handlers, TheCurrentRoundsGalleryIsCurrentAndAnUnknownOneIsNotFound)
{
    const std::string token = Operator(*stand_).currentGalleryToken();
    const Reply current = get("gallery_status", {{"token", token}});
    ASSERT_EQ(current.status, 200);
    EXPECT_EQ(current.body.value("state", ""), "current");
    EXPECT_EQ(get("gallery_status", {{"token", "Unbekannt1234567890abcdef"}}).status, 404);
}

// A photo filed but not yet checked is in no gallery: neither in its list
// nor in the size the "Alle herunterladen" button announces.
TEST_F(Handlers, AnUncheckedPhotoCountsNowhereInTheGallery)
{
    const std::string token = Operator(*stand_).currentGalleryToken();
    {
        std::unique_lock lock(stand_->lock());
        Store& s = stand_->writer();
        const auto round = s.currentRound();
        ASSERT_TRUE(round);
        s.addPhoto({.roundId = round->id, .size = 4'000'000, .etag = "e1", .now = clock_.nowMs()});
    }
    const Reply status = get("gallery_status", {{"token", token}});
    ASSERT_EQ(status.status, 200);
    ASSERT_TRUE(status.serialisedMembers);
    const std::string& listed = *status.serialisedMembers;
    const auto members = nlohmann::json::parse("{" + listed + "}", nullptr, false);
    ASSERT_FALSE(members.is_discarded()) << listed;
    EXPECT_EQ(members["photos"].size(), 0u) << listed;
    EXPECT_EQ(members["bytes"], 0) << listed;
}

} // namespace
