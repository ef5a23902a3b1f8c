#include "QuitOnSignals.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace glimmora {

namespace {

Q_LOGGING_CATEGORY(lcExit, "glimmora.exit", QtInfoMsg)

int signalPipe[2] = {-1, -1};
constexpr int handledSignals[] = {SIGTERM, SIGINT};

// One signal as it travels through the pipe: far below PIPE_BUF, so each
// write lands whole.
struct Caught {
    int number;
    pid_t sender;
};

extern "C" void onSignal(int number, siginfo_t* info, void*)
{
    const int savedErrno = errno;
    const Caught caught{number, info ? info->si_pid : 0};
    // Async-signal-safe; a full pipe means a quit is on its way already.
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &caught, sizeof caught);
    errno = savedErrno;
}

} // namespace

QuitOnSignals::QuitOnSignals(QObject* parent) : QObject(parent)
{
    if (signalPipe[0] >= 0 || ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QuitOnSignals::drain);
    struct sigaction action {};
    action.sa_sigaction = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    for (const int number : handledSignals)
        ::sigaction(number, &action, nullptr);
}

QuitOnSignals::~QuitOnSignals()
{
    if (!notifier_)
        return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int number : handledSignals)
        ::sigaction(number, &action, nullptr);
    delete notifier_;
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

void QuitOnSignals::drain()
{
    Caught caught{};
    while (::read(signalPipe[0], &caught, sizeof caught) == sizeof caught) {
        // For the operator's journal: a stop by systemd (pid 1) reads
        // differently from one by anything else.
        qCInfo(lcExit, "leaving on signal %d from process %d", caught.number, int(caught.sender));
        emit received(caught.number);
    }
    QCoreApplication::quit();
}

} // namespace glimmora
