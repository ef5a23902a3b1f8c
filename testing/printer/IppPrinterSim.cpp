#include "IppPrinterSim.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zelvo::testing {
namespace fs = std::filesystem;
namespace {

int freePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(s);
        throw std::runtime_error("no free port");
    }
    ::close(s);
    return ntohs(a.sin_port);
}

bool answers(int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log)
{
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    for (const auto& e : env)
        ::putenv(const_cast<char*>(e.c_str()));
    std::freopen(log.c_str(), "a", stdout);
    std::freopen(log.c_str(), "a", stderr);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::_Exit(127);
}

void stopChild(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

std::string readAll(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

IppPrinterSim::IppPrinterSim()
{
    char tmpl[] = "/tmp/zelvo-ipp-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("no temporary folder");
    dir_ = tmpl;
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "spool");
    // The command finds its control files beside itself.
    fs::copy_file(fs::path(IPP_SIM_DIR) / "print-command.sh", dir_ / "print.sh");
    // ippeveprinter insists on reaching Avahi over the system bus even with
    // advertising off; a private bus without Avahi is enough for that.
    const fs::path busSocket = dir_ / "bus";
    const std::string busAddress = "unix:path=" + busSocket.string();
    dbus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + busAddress}, {},
                  dir_ / "dbus.log");
    for (int i = 0; i < 200 && !fs::exists(busSocket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port_ = freePort();
    printer_ = spawn({"ippeveprinter", "-r", "off", "-n", "localhost", "-p", std::to_string(port_), "-d",
                      (dir_ / "spool").string(), "-a", (fs::path(IPP_SIM_DIR) / "card-printer.conf").string(), "-c",
                      (dir_ / "print.sh").string(), "Karte"},
                     {"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress}, dir_ / "printer.log");
    for (int i = 0; i < 500; ++i) {
        if (answers(port_))
            return;
        int status = 0;
        if (::waitpid(printer_, &status, WNOHANG) == printer_) {
            printer_ = -1;
            stopChild(dbus_);
            throw std::runtime_error("ippeveprinter did not start: " + readAll(dir_ / "printer.log"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("ippeveprinter does not answer");
}

IppPrinterSim::~IppPrinterSim()
{
    release();
    stopChild(printer_);
    stopChild(dbus_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string IppPrinterSim::uri() const { return "ipp://localhost:" + std::to_string(port_) + "/ipp/print"; }

void IppPrinterSim::hold(const std::string& reason) { std::ofstream(dir_ / "hold") << reason; }

void IppPrinterSim::release()
{
    std::error_code ec;
    fs::remove(dir_ / "hold", ec);
}

void IppPrinterSim::failNext() { std::ofstream(dir_ / "fail") << "1"; }

int IppPrinterSim::printedCount() const
{
    int n = 0;
    for (const auto& e : fs::directory_iterator(outDir()))
        n += e.path().extension() == ".pdf" && e.path().filename().string()[0] != '.';
    return n;
}

std::string IppPrinterSim::attributes(int jobId) const { return readAll(outDir() / (std::to_string(jobId) + ".env")); }

void writeTestPdf(const fs::path& path, int pages)
{
    // 111 x 154 mm in points, landscape as the card is.
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
    std::string kids;
    for (int i = 0; i < pages; ++i)
        kids += std::to_string(3 + i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    for (int i = 0; i < pages; ++i)
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 436.54 314.65] >>");
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
        std::to_string(xref) + "\n%%EOF\n";
    std::ofstream(path, std::ios::binary) << out;
}

} // namespace zelvo::testing
