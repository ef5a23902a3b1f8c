// The stand's parts in-process: the statement cache and the housekeeper.
#include "housekeeping/Housekeeper.h"
#include "log/Log.h"
#include "stand/Crypto.h"
#include "stand/Database.h"
#include "stand/Stand.h"
#include "stand/UploadIds.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include <unistd.h>

using namespace zelvo;
namespace fs = std::filesystem;

namespace {

struct ManualClock final : Clock {
    std::atomic<int64_t> now{1'000'000'000'000};
    int64_t nowMs() override { return now.load(); }
};

} // namespace

TEST(Stand, StatementsAreCachedByTheirTextNotTheirAddress)
{
    testdir::TempDir dir{"zelvo-stand"};
    Database db((dir.path() / "t.db").string());
    // One buffer, two statements: the second must not run the first's.
    std::string sql = "SELECT 1";
    {
        auto q = db.query(sql);
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.i64(0), 1);
    }
    sql = "SELECT 2";
    auto q = db.query(sql);
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.i64(0), 2);
}

TEST(Stand, HousekeepingPurgesWithoutTheStandsLockAndStops)
{
    ASSERT_TRUE(cryptoInit());
    testdir::TempDir dir{"zelvo-stand"};
    ManualClock clock;
    Config config;
    Stand stand(dir.str(), config, clock);
    int64_t photo = 0;
    {
        std::lock_guard lock(stand.lock());
        Store& s = stand.writer();
        const int64_t round = stand.currentRound().id;
        photo = s.addPhoto({.roundId = round, .size = 3, .etag = "tag", .now = clock.nowMs(), .source = "robot"});
        std::ofstream(stand.files().pathOf(photo)) << "jpg";
        s.archiveRound(round, clock.nowMs(), clock.nowMs() + kMinute);
        stand.currentRound(); // the next one
    }
    Housekeeper housekeeper(stand, std::chrono::hours(1)); // only the first pass and catch-ups
    housekeeper.start();
    clock.now += stand.retentionMs() + kMinute;

    // Requests may hold the lock meanwhile: the purge must not need it.
    std::unique_lock held(stand.lock());
    auto caughtUp = std::async(std::launch::async, [&] { housekeeper.catchUp(); });
    ASSERT_EQ(caughtUp.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "waited for the stand's lock";
    held.unlock();
    EXPECT_FALSE(fs::exists(stand.files().pathOf(photo)));
    {
        std::shared_lock lock(stand.lock());
        EXPECT_FALSE(stand.reader().photoById(photo));
    }
    housekeeper.stop();
    housekeeper.catchUp(); // after the stop: returns at once
}

TEST(Stand, HousekeepingForgetsUploadIdsAfterADay)
{
    testdir::TempDir dir{"zelvo-stand"};
    ManualClock clock;
    Config config;
    Stand stand(dir.str(), config, clock);
    const int64_t start = clock.nowMs();
    {
        std::lock_guard lock(stand.lock());
        rememberUpload(stand.writer(), 1, "old", 10, start);
        rememberUpload(stand.writer(), 1, "young", 11, start + kUploadIdKeepMs / 2);
    }
    Housekeeper housekeeper(stand, std::chrono::hours(1));
    housekeeper.start();
    clock.now += kUploadIdKeepMs + 60'000;
    housekeeper.catchUp();
    housekeeper.stop();
    std::lock_guard lock(stand.lock());
    const auto rows = [&](const char* id) {
        auto q = stand.writer().db().query("SELECT COUNT(*) FROM upload_ids WHERE upload_id = ?", std::string_view(id));
        return q.next() ? q.i64(0) : -1;
    };
    EXPECT_EQ(rows("old"), 0) << "swept, not only ignored";
    EXPECT_EQ(rows("young"), 1);
    EXPECT_EQ(findUpload(stand.writer(), 1, "young", clock.nowMs()), std::optional<int64_t>(11));
}

namespace {

// What the log module writes to standard error while `write` runs.
std::string stderrOf(const std::function<void()>& write)
{
    char path[] = "/tmp/zelvo-log-XXXXXX";
    const int fd = ::mkstemp(path);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    write();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fd);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    ::unlink(path);
    return text;
}

TEST(Log, OneLinePerEntryWithCategoryAndJournalPriority)
{
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_EQ(stderrOf([] { log::error(log::Category::Cards, "card 7 not printed:\nno font\r"); }),
              "zelvo-server: cards: card 7 not printed: no font \n");
    EXPECT_EQ(stderrOf([] { log::info(log::Category::Server, log::format("removed %d files", 3)); }),
              "zelvo-server: removed 3 files\n");
    ::setenv("JOURNAL_STREAM", "8:1234", 1);
    EXPECT_EQ(stderrOf([] { log::warning(log::Category::Http, "accept failed"); }),
              "<4>zelvo-server: http: accept failed\n");
    EXPECT_EQ(stderrOf([] { log::error(log::Category::Store, "x"); }).substr(0, 3), "<3>");
    // A command's answer and the access log stay as they are.
    EXPECT_EQ(stderrOf([] { log::say("no card order 9"); }), "no card order 9\n");
    EXPECT_EQ(stderrOf([] { log::access("127.0.0.1 health 200 0.1ms\n"); }), "127.0.0.1 health 200 0.1ms\n");
    ::unsetenv("JOURNAL_STREAM");
}

} // namespace
