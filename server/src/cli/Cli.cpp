#include "cli/Cli.h"
#include "log/Log.h"

#include "Areas.h"
#include "area/TypedText.h"
#include "cli/CardCommands.h"
#include "cli/CardsPayments.h"
#include "operations/Operator.h"
#include "cli/TerminalText.h"
#include "gallery/Gallery.h"
#include "housekeeping/Housekeeper.h"
#include "http/HttpServer.h"
#include "payments/service/OrderSeam.h"
#include "payments/service/PaymentServices.h"
#include "payments/service/PaymentSettings.h"
#include "stand/Clock.h"
#include "stand/Config.h"
#include "stand/Crypto.h"
#include "stand/Stand.h"
#include "web/Site.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

namespace zelvo {
namespace {

namespace fs = std::filesystem;

std::string when(int64_t ms)
{
    const std::time_t t = std::time_t(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

std::string printable(const std::string& s) { return terminalSafe(s); }

// Every connection is a descriptor: lift the soft limit to the hard one and
// keep the connection cap below it, with room for the database, photos and
// the files the threads hold open.
int connectionBudget(int wanted, int held)
{
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return wanted;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            lim = raised;
    }
    const auto room = lim.rlim_cur == RLIM_INFINITY ? rlim_t(wanted) : lim.rlim_cur;
    const rlim_t spare = 128 + rlim_t(std::max(held, 0));
    const int budget = room > spare + 128 ? int(std::min<rlim_t>(rlim_t(wanted), room - spare)) : 16;
    if (budget < wanted)
        log::warning(log::Category::Server,
                     log::format("http.max_connections lowered to %d by the open-files limit", budget));
    return budget;
}

// A photo's decode and its renditions take buffers of tens of megabytes,
// on many threads at once. glibc raises its mmap threshold after the first
// such buffer is freed, and from then on keeps them in the threads' arenas:
// a burst of uploads stayed resident (256 MB after 16 photos of 24 MP). A
// fixed threshold keeps large buffers mapped, so each goes back when freed.
void keepLargeBuffersMapped() { mallopt(M_MMAP_THRESHOLD, 1024 * 1024); }

void requireDataDir(const std::string& dir)
{
    if (!fs::is_directory(dir))
        throw std::runtime_error("no such data folder: " + dir + " (create one with `zelvo-server demo DIR` or mkdir)");
}

struct Opened {
    SystemClock clock;
    std::unique_ptr<Stand> stand;
};

std::unique_ptr<Opened> openStand(const std::string& dir)
{
    requireDataDir(dir);
    auto o = std::make_unique<Opened>();
    Config config = loadConfig(dir);
    payments::loadPaymentSettings(config); // a bad [payments] block stops every command, as before
    o->stand = std::make_unique<Stand>(dir, std::move(config), o->clock);
    return o;
}

// A folder named in zelvo.toml must open; without one, a missing shipped
// gallery is said once and the API is served all the same.
std::unique_ptr<StaticFiles> openWebGallery(const Config& config, const std::string& dataDir)
{
    const SiteFolder site = findSiteFolder(config, dataDir);
    if (site.dir.empty()) {
        std::string looked;
        for (const auto& l : site.looked)
            looked += (looked.empty() ? "" : ", ") + l;
        log::warning(log::Category::Server,
                     log::format("no web gallery found (looked in %s): %s answers 404; set web.dir in zelvo.toml",
                                 looked.c_str(), config.basePath.c_str()));
        return nullptr;
    }
    return openSite(site.dir);
}

int serve(const std::string& dir, const std::string& listen, const std::string& testClockFile)
{
    keepLargeBuffersMapped();
    requireDataDir(dir);
    const Config config = loadConfig(dir);
    const payments::PaymentSettings paymentSettings = payments::loadPaymentSettings(config);
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos)
        throw std::runtime_error("--listen wants HOST:PORT, e.g. 127.0.0.1:8080");
    const std::string host = listen.substr(0, colon);
    const int port = std::stoi(listen.substr(colon + 1));
    if (port < 0 || port > 65535)
        throw std::runtime_error("port out of range");

    // Signals go to the waiting thread below, not to the server's threads.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    SystemClock systemClock;
    std::unique_ptr<FileClock> fileClock;
    if (!testClockFile.empty()) {
        fileClock = std::make_unique<FileClock>(testClockFile);
        log::warning(log::Category::Server,
                     log::format("TEST CLOCK from %s - never use this on a stand", testClockFile.c_str()));
    }
    Clock& clock = fileClock ? static_cast<Clock&>(*fileClock) : systemClock;

    Stand stand(dir, config, clock);
    if (const int removed = stand.recover())
        log::info(log::Category::Server, log::format("removed %d unfinished or orphaned photo files", removed));
    // Uploads acknowledged but not yet checked go first: nobody sees them
    // until then. Then photos filed before renditions existed, or whose
    // worker was killed.
    stand.renditions().enqueueAll(stand.uncheckedPhotos());
    stand.renditions().enqueueAll(stand.files().photosWithoutRenditions());
    Housekeeper housekeeper(stand, std::chrono::seconds(30));
    housekeeper.start();
    Router router(config.basePath, openWebGallery(config, dir));
    if (const std::string console = findConsoleFolder(); !console.empty())
        router.addFolder("console/", openSite(console));
    else
        log::warning(
            log::Category::Server,
            log::format("no web console found beside the program: %sconsole/ answers 404", config.basePath.c_str()));
    // The postcard page writes in the card's own fonts, read from the folder
    // the card layout uses.
    if (config.cards.enabled)
        router.addFolder("fonts/", openSite(config.cards.fontDir));
    // A stand in test mode simulates its card checkouts: the app's card tab
    // then loads this stand-in of the provider's widget from here, so it
    // works end to end with no network. Never served otherwise.
    if (paymentSettings.testMode && paymentSettings.sumup && config.cards.enabled) {
        if (const std::string standIn = findShippedFolder("test-checkout"); !standIn.empty())
            router.addFolder("test-checkout/", openSite(standIn));
        else
            log::warning(log::Category::Server, "no test-checkout folder beside the program: the card tab stays empty");
    }
    registerAreas(router, stand);
    // Payment workers run only where there are orders to pay.
    auto ledger = payments::openOrderLedger(stand);
    std::unique_ptr<payments::PaymentServices> paymentServices;
    if (ledger)
        paymentServices = std::make_unique<payments::PaymentServices>(stand, *ledger);
    payments::registerCardPaySumUp(router, paymentServices ? paymentServices->cardCheckouts() : nullptr,
                                   payments::payableOrderFinder(stand));
    if (fileClock) // the test clock jumps: housekeeping due by it runs before the request
        router.beforeActions([&housekeeper] { housekeeper.catchUp(); });
    HttpOptions options;
    options.threads = config.httpThreads;
    options.connectionTimeoutSeconds = config.connectionTimeoutSeconds;
    options.headerTimeoutSeconds = config.headerTimeoutSeconds;
    options.maxConnections = connectionBudget(config.maxConnections, config.httpThreads * kKeptFilesPerThread);
    options.perIpConnectionLimit = config.perIpConnectionLimit;
    options.trustedProxies = config.trustedProxies;
    options.bodyMinBytesPerSecond = config.bodyMinBytesPerSecond;
    options.bodyGraceSeconds = config.bodyGraceSeconds;
    options.accessLog = config.accessLog;
    options.uploadMaxBytes = config.uploadMaxBytes;
    options.scratchDir = stand.files().tmpDir();
    HttpServer http(
        router, [&stand] { return stand.nowMs(); }, options);
    std::string error;
    if (!http.start(host, uint16_t(port), error)) {
        log::error(log::Category::Server, log::format("%s", error.c_str()));
        return 1;
    }
    if (paymentServices)
        paymentServices->start();
    std::printf("listening on http://%s:%u%s\n", host.c_str(), unsigned(http.port()), config.basePath.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    http.stop();
    if (paymentServices)
        paymentServices->stop();
    housekeeper.stop();
    return 0;
}

int demo(const std::string& dir, bool asJson)
{
    if (fs::exists(fs::path(dir) / "zelvo.db"))
        throw std::runtime_error(dir + " already holds a stand; demo only fills a new folder");
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    const std::string ssid = "Glimmora-Demo";
    const std::string wifiPassword = randomToken().substr(0, 12);
    {
        std::ofstream f(fs::path(dir) / "zelvo.toml");
        f << defaultConfigText(ssid, wifiPassword)
          << "\n# Postcards in test mode: an order counts as paid 5 s after it is placed.\n"
             "[cards]\n"
             "enabled = true\n"
             "test_mode = true\n"
             "price = 2.5\n"
             "auto_pay_seconds = 5\n"
             "# retention_days = 30\n"
             "# outbox = \"/var/spool/zelvo-cards\"\n"
             "# printer = \"Kartendrucker\"  # a CUPS queue, or ipp://printer.local/ipp/print\n"
          << payments::demoPaymentsConfigText();
    }
    auto stand = openStand(dir);
    stand->stand->recover();
    Operator s(*stand->stand);
    const auto robot = s.addDevice(DeviceKind::Robot, "Fotoautomat 1");
    // Nobody stands at a demo's shutter: the photo is taken at 0.
    s.setShutter(robot.id, "auto");
    const auto display = s.addDevice(DeviceKind::Display, "Bildschirm 1");
    const auto invite = s.invitePhotographer(stand->stand->config().inviteHours);
    const std::string pin = randomCode();
    if (!s.setPin(pin))
        throw std::runtime_error("cannot hash the PIN (out of memory?)");
    const std::string gallery = s.currentGalleryToken();

    if (asJson) {
        const nlohmann::json j{{"data", dir},
                               {"robot_token", robot.token},
                               {"robot_id", robot.id},
                               {"display_token", display.token},
                               {"photographer_invite", invite.token},
                               {"pin", pin},
                               {"gallery_token", gallery},
                               {"wifi", {{"ssid", ssid}, {"password", wifiPassword}}}};
        std::cout << j.dump() << std::endl;
        return 0;
    }
    std::cout << "Demo stand created in " << dir << ". Each token is shown only this once.\n\n"
              << "  Robot kiosk   (role Fotoautomat, field \"Roboter-Token\"):         " << robot.token << "\n"
              << "  Display kiosk (role Ausgabe / Kiosk, field \"Display-Token\"):     " << display.token << "\n"
              << "  Photographer  (role Fotograf, field \"Registrierungs-Token\"):      " << invite.token << "\n"
              << "  Admin         (role Admin, field \"PIN\"):                          " << pin << "\n"
              << "  Visitor       (gallery code of the current round):                " << gallery << "\n"
              << "  Selfie        the 6-digit code appears on the robot kiosk and the display\n"
              << "  Wi-Fi shown on the display: " << ssid << " / " << wifiPassword << "\n\n"
              << "Start it with:  zelvo-server serve --data " << dir << "\n"
              << "Then a visitor's phone browser opens the web gallery at\n"
              << "  http://127.0.0.1:8080" << stand->stand->config().basePath << "#/g/" << gallery << "\n";
    return 0;
}

} // namespace

int runCli(int argc, char** argv)
{
    if (!cryptoInit()) {
        log::error(log::Category::Server, "libsodium failed to start");
        return 1;
    }
    CLI::App app{"zelvo-server: the photo stand's backend"};
    app.require_subcommand(1);

    std::string data, listen = "127.0.0.1:8080", testClock, kind, name, pinText;
    int64_t id = 0;
    int hours = 0;
    bool asJson = false;
    // Every command but demo takes the stand's data folder.
    auto dataCommand = [&](CLI::App* parent, const char* command, const char* help) {
        auto* sub = parent->add_subcommand(command, help);
        sub->add_option("--data", data, "the stand's data folder")->required();
        return sub;
    };

    auto* serveCmd = dataCommand(&app, "serve", "serve the API on HTTP");
    serveCmd->add_option("--listen", listen, "HOST:PORT to listen on (port 0: any free port)")->capture_default_str();
    serveCmd->add_option("--test-clock-file", testClock,
                         "TESTS ONLY: read the current time in ms from this file on every request");

    auto* device = app.add_subcommand("device", "robot and display devices");
    device->require_subcommand(1);
    auto* deviceAdd = dataCommand(device, "add", "add a device and print its token once");
    deviceAdd->add_option("kind", kind, "robot or display")->required()->check(CLI::IsMember({"robot", "display"}));
    deviceAdd->add_option("name", name, "a name shown on the kiosk")->required();
    auto* deviceList = dataCommand(device, "list", "list all devices");
    auto* deviceRevoke = dataCommand(device, "revoke", "switch a robot or display off for good");
    deviceRevoke->add_option("id", id, "device id (see device list)")->required();
    std::string shutter;
    auto* deviceShutter = dataCommand(device, "shutter", "a robot's shutter: auto (photo at 0 by itself) or manual");
    deviceShutter->add_option("id", id, "robot id (see device list)")->required();
    deviceShutter->add_option("mode", shutter, "auto or manual")->required()->check(CLI::IsMember({"auto", "manual"}));

    auto* photographer = app.add_subcommand("photographer", "photographers' phones");
    photographer->require_subcommand(1);
    auto* invite = dataCommand(photographer, "invite", "print a new registration token");
    invite->add_option("--hours", hours, "how long the token can be used (default from zelvo.toml, 72)");
    auto* photographerList = dataCommand(photographer, "list", "list registered phones and invites");
    auto* block = dataCommand(photographer, "block", "block a registered phone");
    block->add_option("id", id, "device id (see photographer list)")->required();

    auto* pin = app.add_subcommand("pin", "the admin PIN");
    pin->require_subcommand(1);
    auto* pinSet = dataCommand(pin, "set", "read a new PIN from standard input");

    auto* unlocks = dataCommand(&app, "unlocks", "visitors' requests to reopen a gallery");

    auto* restoreCmd = dataCommand(&app, "restore", "bring back the photos the admin deleted within the last 24 hours");

    auto* cardsCmd = app.add_subcommand("cards", "postcard orders");
    cardsCmd->require_subcommand(1);
    auto* cardsList = dataCommand(cardsCmd, "list", "list the orders, newest first");
    auto* cardsShow = dataCommand(cardsCmd, "show", "one order with its address, text and payments");
    cardsShow->add_option("id", id, "order id")->required();
    auto* cardsReprint = dataCommand(cardsCmd, "reprint", "render and print a paid order's card again");
    cardsReprint->add_option("id", id, "order id")->required();
    auto* cardsPaid = dataCommand(cardsCmd, "paid", "record a cash payment (test mode: a test payment)");
    cardsPaid->add_option("id", id, "order id")->required();
    std::string camtFile;
    auto* importCamt = dataCommand(cardsCmd, "import-camt", "mark orders paid from a bank statement (camt.053/054)");
    importCamt->add_option("file", camtFile, "the statement's XML file")->required();

    auto* demoCmd = app.add_subcommand("demo", "create a data folder with one of each device, a PIN and Wi-Fi data");
    demoCmd->add_option("dir", data, "a new folder")->required();
    demoCmd->add_flag("--json", asJson, "print the tokens as one JSON object");

    CLI11_PARSE(app, argc, argv);

    try {
        if (*serveCmd)
            return serve(data, listen, testClock);
        if (*demoCmd)
            return demo(data, asJson);
        auto stand = openStand(data);
        if (*importCamt)
            return importCamtCommand(*stand->stand, camtFile);
        Operator s(*stand->stand);
        if (*deviceAdd) {
            if (const auto problem = typedTextProblem(name, "Name")) {
                log::say(*problem);
                return 1;
            }
            const auto t = s.addDevice(*kindFromName(kind), name);
            std::cout << "device " << t.id << " (" << kind << " \"" << printable(name) << "\") token, shown once:\n"
                      << t.token << "\n";
        } else if (*deviceList || *photographerList) {
            const bool phones = photographerList->parsed();
            std::printf("%-5s %-13s %-8s %-17s %s\n", "ID", "KIND", "STATE", "CREATED", "NAME");
            for (const auto& d : s.devices())
                if ((d.kind == DeviceKind::Photographer) == phones)
                    std::printf("%-5lld %-13s %-8s %-17s %s\n", static_cast<long long>(d.id),
                                std::string(kindName(d.kind)).c_str(),
                                d.active ? "active" : (phones ? "blocked" : "revoked"), when(d.createdMs).c_str(),
                                printable(d.name).c_str());
            if (phones) {
                std::printf("\ninvites:\n%-5s %-17s %-17s %s\n", "ID", "CREATED", "EXPIRES", "USED");
                for (const auto& i : s.invites())
                    std::printf("%-5lld %-17s %-17s %lld\n", static_cast<long long>(i.id), when(i.createdMs).c_str(),
                                when(i.expiresMs).c_str(), static_cast<long long>(i.uses));
            }
        } else if (*deviceRevoke) {
            if (!s.revokeDevice(id)) {
                log::say(log::format("no robot or display with id %lld", static_cast<long long>(id)));
                return 1;
            }
            std::cout << "device " << id << " revoked\n";
        } else if (*deviceShutter) {
            if (!s.setShutter(id, shutter)) {
                std::fprintf(stderr, "no robot with id %lld\n", static_cast<long long>(id));
                return 1;
            }
            std::cout << "robot " << id << " shutter: " << shutter << "\n";
        } else if (*invite) {
            const int h = hours > 0 ? hours : stand->stand->config().inviteHours;
            const auto t = s.invitePhotographer(h);
            std::cout << "registration token, valid for " << h << " h, shown once:\n" << t.token << "\n";
        } else if (*block) {
            if (!s.blockPhotographer(id)) {
                log::say(log::format("no photographer with id %lld", static_cast<long long>(id)));
                return 1;
            }
            std::cout << "photographer " << id << " blocked\n";
        } else if (*pinSet) {
            std::getline(std::cin, pinText);
            while (!pinText.empty() && (pinText.back() == '\r' || pinText.back() == '\n'))
                pinText.pop_back();
            if (!Operator::acceptablePin(pinText)) {
                log::say("the PIN must be 4 to 12 digits");
                return 1;
            }
            if (!s.setPin(pinText))
                throw std::runtime_error("cannot hash the PIN");
            std::cout << "PIN set\n";
        } else if (*cardsList || *cardsShow || *cardsReprint || *cardsPaid) {
            const char* what = cardsList->parsed() ? "list"
                : cardsShow->parsed()              ? "show"
                : cardsPaid->parsed()              ? "paid"
                                                   : "reprint";
            return cardsCommand(*stand->stand, what, id);
        } else if (*restoreCmd) {
            const auto restored = s.restore();
            for (const auto& p : restored)
                std::printf("restored photo %lld (round %lld)\n", static_cast<long long>(p.id),
                            static_cast<long long>(p.roundId));
            std::printf("%zu photo%s restored\n", restored.size(), restored.size() == 1 ? "" : "s");
        } else if (*unlocks) {
            for (const auto& u : s.unlocks())
                std::printf("#%lld round %lld, %s\n  name: %s\n  contact: %s\n  message: %s\n",
                            static_cast<long long>(u.id), static_cast<long long>(u.roundId), when(u.createdMs).c_str(),
                            printable(u.name).c_str(), printable(u.contact).c_str(), printable(u.message).c_str());
        }
        return 0;
    } catch (const std::exception& e) {
        log::error(log::Category::Server, log::format("%s", e.what()));
        return 1;
    }
}

} // namespace zelvo
