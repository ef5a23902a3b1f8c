// A process that saves a robot token and is then stopped the way systemd
// stops a kiosk. Its write takes a while on purpose (a slow SD card, a busy
// disk), so the SIGTERM arrives while the token is still on its way.
//   tokensave_helper FOLDER TOKEN
#include "QuitOnSignals.h"
#include "TokenStore.h"

#include <QCoreApplication>

#include <QCoroTimer>

#include <chrono>
#include <cstdio>

using namespace glimmora;
using namespace std::chrono_literals;

namespace {

class SlowBackend final : public CredentialBackend {
public:
    explicit SlowBackend(std::unique_ptr<CredentialBackend> inner) : inner_(std::move(inner)) {}
    CredentialStoreKind kind() const override { return inner_->kind(); }
    QCoro::Task<std::optional<QByteArray>> read(QString account) override { co_return co_await inner_->read(account); }
    QCoro::Task<bool> write(QString account, QByteArray data) override
    {
        co_await QCoro::sleepFor(1500ms);
        co_return co_await inner_->write(account, data);
    }
    QCoro::Task<bool> remove(QString account) override { co_return co_await inner_->remove(account); }

private:
    std::unique_ptr<CredentialBackend> inner_;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 3)
        return 2;
    QuitOnSignals quitOnSignals;
    if (!quitOnSignals.isInstalled())
        return 3;
    TokenStore store(std::make_unique<SlowBackend>(makeFileBackend(args.at(1))));
    store.save(TokenKind::robot, args.at(2));
    std::fputs("saved\n", stdout);
    std::fflush(stdout);
    // Only a signal ends this loop.
    const int rc = app.exec();
    return store.waitForWrites(5000) ? rc : 4;
}
