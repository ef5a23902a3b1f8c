#pragma once

#include "HttpClient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zelvo::test {

using Bytes = std::vector<unsigned char>;

struct CommandResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs zelvo-server with arguments and optional standard input; bounded in
// time (killed after timeoutMs).
CommandResult runServerCommand(const std::vector<std::string>& args, const std::string& input = {},
                               int timeoutMs = 20000);

// One zelvo-server serve process on a free loopback port.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts and waits for the "listening on" line. False if the process
    // exited or said nothing within the time.
    bool start(const std::vector<std::string>& args, int timeoutMs = 10000);
    // Another copy of zelvo-server (default: the one built).
    void setBinary(std::string path) { binary_ = std::move(path); }
    void stop();  // SIGTERM, then wait
    void kill9(); // SIGKILL, then wait
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    int exitCode() const { return exitCode_; }
    // Peak resident memory in KiB (VmHWM), or -1.
    long peakRssKiB() const;
    // Resident memory now in KiB (VmRSS), or -1.
    long rssKiB() const;
    std::string stderrText() const;

private:
    void reap(int timeoutMs);
    pid_t pid_ = -1;
    int port_ = 0;
    int exitCode_ = -1;
    std::string errPath_;
    std::string binary_ = ZELVO_SERVER_BIN;
};

void removeTree(const std::string& dir);
void writeText(const std::string& path, const std::string& text);

// A small JPEG from TurboJPEG (solid-ish pattern).
Bytes smallJpeg(int w = 64, int h = 48, unsigned seed = 1);

// A demo stand in a temporary folder, served with the test clock. Each test
// gets its own folder and process.
class StandTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Extra zelvo.toml text appended before the server starts.
    virtual std::string extraConfig() const { return "[selfie]\ncountdown_seconds = 2\n"; }

    void startServer();
    void restartServer();

    void setTime(int64_t ms);
    void advance(int64_t ms) { setTime(now_ + ms); }
    int64_t now() const { return now_; }

    HttpResponse api(const std::string& action, const std::map<std::string, std::string>& fields = {},
                     const std::map<std::string, std::string>& headers = {});
    HttpResponse robot(const std::string& action, const std::map<std::string, std::string>& fields = {})
    {
        return api(action, fields, {{"X-Device-Token", robotToken}});
    }
    HttpResponse admin(const std::string& action, const std::map<std::string, std::string>& fields = {})
    {
        return api(action, fields, {{"X-Admin-Token", adminToken()}});
    }
    HttpResponse upload(const std::string& action, const std::string& deviceToken, const Bytes& jpeg,
                        const std::map<std::string, std::string>& fields = {});
    HttpResponse photo(int64_t id, const std::string& token);
    // Polls photo.php until the photo is served: false if it never is
    // within the time, or the server logged its refusal.
    bool waitUntilVisible(int64_t photoId, int timeoutMs = 5000);

    std::string adminToken();        // logs in once with the demo PIN
    std::string photographerToken(); // registers once with the demo invite
    std::string galleryToken();      // the current round's
    int64_t uploadAsPhotographer(const Bytes& jpeg = smallJpeg());
    std::string cli(const std::vector<std::string>& args, const std::string& input = {});

    std::string dir;
    std::string clockFile;
    std::string robotToken, displayToken, invite, pin;
    ServerProcess server;
    std::unique_ptr<HttpClient> client;

private:
    int64_t now_ = 1'750'000'000'000;
    std::string adminToken_, photographerToken_;
};

} // namespace zelvo::test
