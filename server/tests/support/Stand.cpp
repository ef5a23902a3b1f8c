#include "Stand.h"

#include "TempDir.h"

#include <turbojpeg.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zelvo::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The pointers lead into the strings of args, which must stay alive and unchanged until execv. The
// null at the end is how execv finds the end of the list.
std::vector<char*> argvOf(std::vector<std::string>& args)
{
    std::vector<char*> v;
    for (auto& a : args)
        v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

int waitFor(pid_t pid, int timeoutMs)
{
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (true) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // A child ended by a signal reports 128 plus its number, as a shell does, so SIGKILL gives
        // 137. That leaves -1 to mean that the time ran out.
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (SteadyClock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // polling a child, not timing a test
    }
}

} // namespace

CommandResult runServerCommand(const std::vector<std::string>& argsIn, const std::string& input, int timeoutMs)
{
    std::vector<std::string> args{ZELVO_SERVER_BIN};
    args.insert(args.end(), argsIn.begin(), argsIn.end());
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive a crashed test
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        auto argv = argvOf(args);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (!input.empty())
        (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    CommandResult r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    int open = 2;
    while (open > 0 && SteadyClock::now() < deadline) {
        if (::poll(fds, 2, 200) <= 0)
            continue;
        for (auto& f : fds) {
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t n = ::read(f.fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(f.fd);
                f.fd = -1;
                --open;
            } else {
                (f.fd == out[0] ? r.out : r.err).append(buf, std::size_t(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            ::close(f.fd);
    r.exitCode = waitFor(
        pid,
        std::max(0, int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count())));
    return r;
}

ServerProcess::~ServerProcess()
{
    if (pid_ > 0)
        kill9();
    if (!errPath_.empty())
        ::unlink(errPath_.c_str());
}

bool ServerProcess::start(const std::vector<std::string>& argsIn, int timeoutMs)
{
    std::vector<std::string> args{binary_};
    args.insert(args.end(), argsIn.begin(), argsIn.end());
    // The file is made once and kept for later starts. Together with O_APPEND below, stderrText()
    // then shows the output from before and after a restart.
    if (errPath_.empty()) {
        char tmpl[] = "/tmp/zelvo-stderr-XXXXXX";
        const int fd = ::mkstemp(tmpl);
        ::close(fd);
        errPath_ = tmpl;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC))
        return false;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive a crashed test
        ::dup2(out[1], 1);
        const int e = ::open(errPath_.c_str(), O_WRONLY | O_APPEND);
        ::dup2(e, 2);
        auto argv = argvOf(args);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd p{out[0], POLLIN, 0};
    // The line may arrive in several pieces, so they are collected until the line break. Otherwise
    // a port could be cut in half.
    while (line.find('\n') == std::string::npos && SteadyClock::now() < deadline) {
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[256];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, std::size_t(n));
    }
    ::close(out[0]); // the server prints nothing else on stdout
    const std::string prefix = "listening on http://127.0.0.1:";
    const auto at = line.find(prefix);
    if (at == std::string::npos) {
        // Without the expected line the start has failed. The child gets 5 seconds to end by
        // itself before it is killed, and pid_ is reset so that later calls leave it alone.
        exitCode_ = waitFor(pid_, 5000);
        pid_ = -1;
        return false;
    }
    port_ = std::atoi(line.c_str() + at + prefix.size());
    return port_ > 0;
}

void ServerProcess::reap(int timeoutMs)
{
    if (pid_ <= 0)
        return;
    exitCode_ = waitFor(pid_, timeoutMs);
    pid_ = -1;
}

void ServerProcess::stop()
{
    // The check is essential: after reap() pid_ is -1, and kill() with -1 would signal every
    // process this user is allowed to signal.
    if (pid_ > 0)
        ::kill(pid_, SIGTERM);
    // A server that ignores SIGTERM for 10 seconds is killed by waitFor(), and exitCode_ is then
    // -1.
    reap(10000);
}

void ServerProcess::kill9()
{
    if (pid_ > 0)
        ::kill(pid_, SIGKILL);
    reap(10000);
}

long ServerProcess::peakRssKiB() const
{
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    // VmHWM is the kernel's high-water mark of resident memory, in kB. It can only be read while
    // the server runs: once it has been reaped there is no such file and the result is -1.
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

long ServerProcess::rssKiB() const
{
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

std::string ServerProcess::stderrText() const
{
    std::ifstream f(errPath_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void removeTree(const std::string& dir)
{
    std::error_code ec;
    // The error code overload doesn't throw for file system errors, so a failed cleanup can't end
    // a test run.
    std::filesystem::remove_all(dir, ec);
}

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::trunc);
    f << text;
}

Bytes smallJpeg(int w, int h, unsigned seed)
{
    std::vector<unsigned char> rgb(std::size_t(w) * std::size_t(h) * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<unsigned char>((i * 31 + seed * 17) & 0xFF);
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // With buf null the library allocates the output itself, which is why it is released with
    // tjFree. The 0 after the width means the rows lie in rgb without padding.
    tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_420, 85, 0);
    Bytes out(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

void StandTest::SetUp()
{
    dir = testdir::make("zelvo-test").string() + "/stand";
    const auto demo = runServerCommand({"demo", dir, "--json"});
    ASSERT_EQ(demo.exitCode, 0) << demo.err;
    const auto j = nlohmann::json::parse(demo.out);
    robotToken = j["robot_token"];
    displayToken = j["display_token"];
    invite = j["photographer_invite"];
    pin = j["pin"];
    {
        std::ofstream f(dir + "/zelvo.toml", std::ios::app);
        f << "\n" << extraConfig();
    }
    clockFile = dir + "/../clock";
    // Start the test clock at the real time, so what demo created (with the
    // real clock) is as fresh as it would be on a stand.
    using namespace std::chrono;
    setTime(duration_cast<seconds>(system_clock::now().time_since_epoch()).count() * 1000);
    startServer();
}

void StandTest::TearDown()
{
    // The client goes first, so its keep-alive connection is already closed when the server is
    // told to stop.
    client.reset();
    server.stop();
    removeTree(std::filesystem::path(dir).parent_path().string());
}

void StandTest::startServer()
{
    // Port 0 lets the kernel choose a free one, so test runs side by side don't collide. The real
    // number comes from the line the server prints.
    ASSERT_TRUE(server.start({"serve", "--data", dir, "--listen", "127.0.0.1:0", "--test-clock-file", clockFile}))
        << server.stderrText();
    client = std::make_unique<HttpClient>(server.port());
}

void StandTest::restartServer()
{
    // The old client is tied to the old port. The restarted server may get another one, so
    // startServer() makes a new client.
    client.reset();
    server.stop();
    startServer();
}

void StandTest::setTime(int64_t ms)
{
    now_ = ms;
    // The temporary file lies in the same directory because rename() replaces a file in one step
    // only within one file system.
    const std::string tmp = clockFile + ".tmp";
    writeText(tmp, std::to_string(ms));
    std::filesystem::rename(tmp, clockFile); // the server never reads half a number
}

HttpResponse StandTest::api(const std::string& action, const std::map<std::string, std::string>& fields,
                            const std::map<std::string, std::string>& headers)
{
    return client->get(apiTarget(action, fields), headers);
}

HttpResponse StandTest::upload(const std::string& action, const std::string& deviceToken, const Bytes& jpeg,
                               const std::map<std::string, std::string>& fields)
{
    const std::string boundary = "zelvo-ios-0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    std::map<std::string, std::string> headers{{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    if (!deviceToken.empty())
        headers["X-Device-Token"] = deviceToken;
    auto r = client->request("POST", apiTarget(action), headers, multipartBody(boundary, fields, jpeg));
    // Acknowledged means filed; it is seen once its check has passed, which
    // the tests after an upload take for granted.
    if (r.status == 200 && r.json().contains("photo_id"))
        waitUntilVisible(r.json().value("photo_id", int64_t(0)));
    return r;
}

bool StandTest::waitUntilVisible(int64_t photoId, int timeoutMs)
{
    const std::string token = galleryToken();
    const std::string refused = "upload of photo " + std::to_string(photoId) + " refused";
    for (int i = 0; i < timeoutMs / 10; ++i) {
        if (photo(photoId, token).status != 404)
            return true;
        if (server.stderrText().find(refused) != std::string::npos)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

HttpResponse StandTest::photo(int64_t id, const std::string& token)
{
    return client->get("/zelvo/photo.php?id=" + std::to_string(id) + "&t=" + urlEncode(token));
}

std::string StandTest::adminToken()
{
    // The login happens once per test, on first use. If it fails the token stays empty, and the
    // next call tries again.
    if (adminToken_.empty()) {
        const auto r = api("login", {{"pin", pin}});
        EXPECT_EQ(r.status, 200) << r.body;
        adminToken_ = r.json().value("admin_token", "");
    }
    return adminToken_;
}

std::string StandTest::photographerToken()
{
    if (photographerToken_.empty()) {
        const auto r = api("register_photographer", {{"reg_token", invite}, {"name", "Kamera Eins"}});
        EXPECT_EQ(r.status, 200) << r.body;
        photographerToken_ = r.json().value("device_token", "");
    }
    return photographerToken_;
}

std::string StandTest::galleryToken()
{
    // The display shows the current round's QR code.
    const auto r = api("display_status", {{"token", displayToken}});
    return r.json().value("gallery_token", "");
}

int64_t StandTest::uploadAsPhotographer(const Bytes& jpeg)
{
    const auto r = upload("upload_photo", photographerToken(), jpeg);
    EXPECT_EQ(r.status, 200) << r.body;
    // The typed 0 makes value() return 64 bits, and it is also what a caller gets when the answer
    // has no photo_id.
    return r.json().value("photo_id", int64_t(0));
}

std::string StandTest::cli(const std::vector<std::string>& args, const std::string& input)
{
    auto all = args;
    all.push_back("--data");
    all.push_back(dir);
    const auto r = runServerCommand(all, input);
    // Any exit code but 0 counts as a test failure here, so commands that are meant to fail have
    // to go through runServerCommand() directly.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

} // namespace zelvo::test
