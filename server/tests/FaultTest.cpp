// kill -9 in the middle of a burst of uploads: what was confirmed stays,
// nothing half-written remains.
#include "Stand.h"

#include <PhotoMetadata.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

using namespace zelvo::test;
using nlohmann::json;

namespace {

class Fault : public StandTest {
protected:
    std::string extraConfig() const override { return "[uploads]\nper_device_per_minute = 100000\n"; }
};

TEST_F(Fault, KillDuringUploadsKeepsEveryConfirmedPhoto)
{
    const std::string gallery = galleryToken();
    const std::string phone = photographerToken();
    std::mutex m;
    std::condition_variable progress;
    std::map<int64_t, Bytes> confirmed; // photo id -> what the server must serve
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    const int port = server.port();

    auto uploader = [&](int worker) {
        HttpClient c(port, {}, 5000);
        for (int i = 0; i < 60 && !stop; ++i) {
            const Bytes jpeg = smallJpeg(320 + worker * 16, 240, unsigned(worker * 1000 + i));
            const std::string boundary = "zelvo-ios-FAULT";
            const auto r = c.request("POST", apiTarget(worker % 2 ? "robot_manual" : "upload_photo"),
                                     {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                                      {"X-Device-Token", worker % 2 ? robotToken : phone}},
                                     multipartBody(boundary, {}, jpeg));
            if (r.status != 200)
                continue; // cut off by the kill
            std::lock_guard lock(m);
            confirmed[r.json()["photo_id"].get<int64_t>()] = *glimmora::stripPhotoMetadata(jpeg);
            ++answered;
            progress.notify_all();
        }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back(uploader, w);
    // Kill once a fair number went through, with the others in flight.
    {
        std::unique_lock lock(m);
        progress.wait_for(lock, std::chrono::seconds(20), [&] { return answered >= 25; });
    }
    server.kill9();
    stop = true;
    for (auto& t : workers)
        t.join();
    ASSERT_GE(confirmed.size(), 25u);

    restartServer();
    // Acknowledged photos whose check the kill cut short are checked after
    // the restart, and seen then; so are those committed whose answer the
    // kill cut off.
    for (const auto& [id, bytes] : confirmed)
        EXPECT_TRUE(waitUntilVisible(id, 20000)) << "photo " << id << " was confirmed but never shows";
    std::set<int64_t> onDisk;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/photos"))
        onDisk.insert(std::stoll(e.path().stem().string()));
    for (const int64_t id : onDisk)
        waitUntilVisible(id, 20000);
    const json photos = api("gallery_status", {{"token", gallery}}).json()["photos"];
    std::set<int64_t> listed;
    for (const auto& p : photos)
        listed.insert(p["id"].get<int64_t>());
    for (const auto& [id, bytes] : confirmed) {
        EXPECT_TRUE(listed.count(id)) << "photo " << id << " was confirmed but is gone";
        const auto r = photo(id, gallery);
        ASSERT_EQ(r.status, 200) << id;
        EXPECT_EQ(Bytes(r.body.begin(), r.body.end()), bytes) << "photo " << id << " differs";
    }
    // Every file belongs to a listed photo; the scratch folder is empty.
    std::set<int64_t> files;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/photos"))
        files.insert(std::stoll(e.path().stem().string()));
    EXPECT_EQ(files, listed);
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/tmp"));
}

TEST_F(Fault, UploadIntoALockedDatabaseLeavesNoTemporaryFile)
{
    const std::string phone = photographerToken();
    // Another program holds the write lock past the server's 5 s patience.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/zelvo.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto r = upload("upload_photo", phone, smallJpeg());
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_TRUE(r.json()["error"].is_string());
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/tmp"))
        left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Once the lock is gone uploads are filed again, and nothing lingers.
    EXPECT_GT(uploadAsPhotographer(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/tmp"));
}

// Threads of the server process, from /proc.
int threadsOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

TEST_F(Fault, ABurstOfUploadsWaitsForTheWorkersInsteadOfTakingAThreadEach)
{
    const std::string phone = photographerToken();
    ASSERT_GT(uploadAsPhotographer(), 0);
    const int before = threadsOf(server.pid());
    // Every handler waits for the database while the burst arrives.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/zelvo.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    constexpr int kBurst = 40;
    std::vector<int> statuses(kBurst, 0);
    std::vector<std::thread> clients;
    const int port = server.port();
    for (int i = 0; i < kBurst; ++i)
        clients.emplace_back([&, i] {
            HttpClient c(port, {}, 30000);
            const std::string boundary = "zelvo-BURST";
            statuses[std::size_t(i)] =
                c.request("POST", apiTarget("upload_photo"),
                          {{"Content-Type", "multipart/form-data; boundary=" + boundary}, {"X-Device-Token", phone}},
                          multipartBody(boundary, {}, smallJpeg(64, 48, unsigned(i + 100))))
                    .status;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int during = threadsOf(server.pid());
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    for (auto& t : clients)
        t.join();
    // At most the two pools' eight each (handlers; writing, hashing and
    // syncing bodies), not one per upload.
    EXPECT_LE(during, before + 16) << before << " threads before the burst";
    for (int s : statuses)
        EXPECT_EQ(s, 200);
}

TEST_F(Fault, UploadWaitingForALockedDatabaseDoesNotHoldUpOthers)
{
    const std::string gallery = galleryToken();
    const int64_t shown = uploadAsPhotographer();
    const std::string phone = photographerToken();
    // The kiosk's first poll gives it its selfie code, a write that must wait
    // for the lock like the upload; the one measured below only reads.
    ASSERT_EQ(robot("robot_poll").status, 200);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/zelvo.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::atomic<bool> uploadDone{false};
    const int port = server.port();
    std::thread uploader([&] { // on a connection of its own
        HttpClient c(port, {}, 10000);
        const std::string boundary = "zelvo-LOCKED";
        c.request("POST", apiTarget("upload_photo"),
                  {{"Content-Type", "multipart/form-data; boundary=" + boundary}, {"X-Device-Token", phone}},
                  multipartBody(boundary, {}, smallJpeg(320, 240, 7)));
        uploadDone = true;
    });
    // The upload is read and waits for the database well before this.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const bool stillWaiting = !uploadDone;
    const auto started = std::chrono::steady_clock::now();
    const auto poll = robot("robot_poll");
    const auto picture = photo(shown, gallery);
    const auto took = std::chrono::steady_clock::now() - started;
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    uploader.join();
    ASSERT_TRUE(stillWaiting) << "the upload did not wait for the lock";
    EXPECT_EQ(poll.status, 200) << poll.body;
    EXPECT_EQ(picture.status, 200);
    EXPECT_LT(took, std::chrono::seconds(2)) << "a poll and a photo waited behind the upload";
}

} // namespace
