#include "TokenStore.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QStringDecoder>

#include <QCoroSignal>

#include <qt6keychain/keychain.h>

#include <deque>
#include <map>

namespace glimmora {

namespace {

std::optional<QString> decodeUtf8(const std::optional<QByteArray>& data)
{
    if (!data)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(*data);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

struct DeleteLater {
    void operator()(QObject* object) const
    {
        if (object)
            object->deleteLater();
    }
};

template <typename Job>
using JobPtr = std::unique_ptr<Job, DeleteLater>;

// Runs a job to its end. The job is ours until then: its result is read
// after the finished signal has been delivered.
template <typename Job>
QCoro::Task<bool> run(Job& job)
{
    auto finished = qCoro(static_cast<QKeychain::Job*>(&job), &QKeychain::Job::finished);
    job.start();
    co_await std::move(finished);
    co_return job.error() == QKeychain::NoError;
}

class KeychainBackend final : public CredentialBackend {
public:
    explicit KeychainBackend(QString service) : service_(std::move(service)) {}
    CredentialStoreKind kind() const override { return CredentialStoreKind::keyring; }

    QCoro::Task<std::optional<QByteArray>> read(QString account) override
    {
        JobPtr<QKeychain::ReadPasswordJob> job(new QKeychain::ReadPasswordJob(service_));
        prepare(*job, account);
        if (!co_await run(*job))
            co_return std::nullopt;
        co_return job->binaryData();
    }

    QCoro::Task<bool> write(QString account, QByteArray data) override
    {
        // The Secret Service replaces an item with the same attributes in one
        // step, so a failed write leaves the previous entry in place.
        JobPtr<QKeychain::WritePasswordJob> job(new QKeychain::WritePasswordJob(service_));
        prepare(*job, account);
        QStringDecoder decoder(QStringDecoder::Utf8,
                               QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        const QString text = decoder.decode(data);
        // Tokens are stored as readable UTF-8 text; only bytes that are not
        // text (never written by the app) go in encoded form.
        if (decoder.hasError() || data.contains('\0'))
            job->setBinaryData(data);
        else
            job->setTextData(text);
        co_return co_await run(*job);
    }

    QCoro::Task<bool> remove(QString account) override
    {
        JobPtr<QKeychain::DeletePasswordJob> job(new QKeychain::DeletePasswordJob(service_));
        prepare(*job, account);
        const bool ok = co_await run(*job);
        co_return ok || job->error() == QKeychain::EntryNotFound;
    }

private:
    static void prepare(QKeychain::Job& job, const QString& account)
    {
        job.setAutoDelete(false);
        // A token must never end up in a plain settings file.
        job.setInsecureFallback(false);
        job.setKey(account);
    }

    QString service_;
};

class MemoryBackend final : public CredentialBackend {
public:
    QCoro::Task<std::optional<QByteArray>> read(QString account) override
    {
        const auto it = entries_.find(account);
        if (it == entries_.end())
            co_return std::nullopt;
        co_return it->second;
    }
    QCoro::Task<bool> write(QString account, QByteArray data) override
    {
        entries_[account] = data;
        co_return true;
    }
    QCoro::Task<bool> remove(QString account) override
    {
        entries_.erase(account);
        co_return true;
    }

private:
    std::map<QString, QByteArray> entries_;
};

std::size_t indexOf(TokenKind kind) { return static_cast<std::size_t>(kind); }

} // namespace

std::unique_ptr<CredentialBackend> makeKeychainBackend(const QString& service)
{
    return std::make_unique<KeychainBackend>(service);
}

std::unique_ptr<CredentialBackend> makeMemoryBackend() { return std::make_unique<MemoryBackend>(); }

// Shared with the running coroutines, which may outlive a swap of the
// backend (tests) or the store itself.
struct TokenStore::Impl {
    struct Operation {
        QString account;
        // nullopt deletes the entry.
        std::optional<QByteArray> data;
    };
    struct Queue {
        std::shared_ptr<CredentialBackend> backend;
        std::deque<Operation> pending;
        bool running = false;
        QPointer<TokenStore> owner;
    };

    std::shared_ptr<Queue> queue = std::make_shared<Queue>();
    std::array<std::optional<QString>, allTokenKinds.size()> cache;
    // Bumped by every save or clear, so a read that started earlier does not
    // overwrite a newer value in memory.
    std::array<quint64, allTokenKinds.size()> generation{};

    // One operation at a time, in the order they were made: a later save of
    // the same entry must never be overtaken by an earlier one.
    static QCoro::Task<> drain(std::shared_ptr<Queue> queue)
    {
        queue->running = true;
        while (!queue->pending.empty()) {
            Operation operation = std::move(queue->pending.front());
            queue->pending.pop_front();
            // Failures are not reported: the entry keeps what it had.
            if (operation.data)
                co_await queue->backend->write(operation.account, *operation.data);
            else
                co_await queue->backend->remove(operation.account);
        }
        queue->running = false;
        if (queue->owner)
            emit queue->owner->writesFlushed();
    }

    void enqueue(Operation operation)
    {
        queue->pending.push_back(std::move(operation));
        if (!queue->running) {
            auto task = drain(queue);
            Q_UNUSED(task);
        }
    }
};

TokenStore::TokenStore(std::unique_ptr<CredentialBackend> backend, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>())
{
    d->queue->backend = std::move(backend);
    d->queue->owner = this;
}

TokenStore::~TokenStore() = default;

QString TokenStore::accountName(TokenKind kind)
{
    switch (kind) {
    case TokenKind::device:
        return QStringLiteral("quorvel.zelvo.device");
    case TokenKind::admin:
        return QStringLiteral("quorvel.zelvo.admin");
    case TokenKind::display:
        return QStringLiteral("quorvel.zelvo.display");
    case TokenKind::robot:
        return QStringLiteral("quorvel.zelvo.robot");
    case TokenKind::gallery:
        return QStringLiteral("quorvel.zelvo.gallery");
    }
    return {};
}

std::optional<QString> TokenStore::load(TokenKind kind) const { return d->cache[indexOf(kind)]; }

void TokenStore::save(TokenKind kind, std::optional<QString> text)
{
    const std::size_t i = indexOf(kind);
    ++d->generation[i];
    if (!text || text->isEmpty()) {
        d->cache[i].reset();
        d->enqueue({accountName(kind), std::nullopt});
        return;
    }
    d->cache[i] = *text;
    // One replacing write, not delete-then-add: should the write fail, the
    // previous token is still there.
    d->enqueue({accountName(kind), text->toUtf8()});
}

void TokenStore::clearAll()
{
    for (TokenKind kind : allTokenKinds)
        save(kind, std::nullopt);
}

QCoro::Task<> TokenStore::loadAll()
{
    QPointer self(this);
    std::shared_ptr<CredentialBackend> backend = d->queue->backend;
    for (TokenKind kind : allTokenKinds) {
        const std::size_t i = indexOf(kind);
        const quint64 before = d->generation[i];
        auto data = co_await backend->read(accountName(kind));
        if (!self)
            co_return;
        if (d->generation[i] == before && backend == d->queue->backend)
            d->cache[i] = decodeUtf8(data);
    }
}

QCoro::Task<> TokenStore::flushed()
{
    QPointer self(this);
    while (self && d->queue->running) {
        co_await qCoro(this, &TokenStore::writesFlushed);
    }
}

} // namespace glimmora

namespace glimmora {

bool TokenStore::waitForWrites(int timeoutMs)
{
    // Shared with the coroutine, which outlives this call on a time-out.
    struct State {
        QEventLoop loop;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    auto wait = [](TokenStore& store, std::shared_ptr<State> st) -> QCoro::Task<> {
        co_await store.flushed();
        st->done = true;
        st->loop.quit();
    };
    QCoro::Task<> task = wait(*this, state);
    if (!state->done) {
        QTimer::singleShot(timeoutMs, &state->loop, &QEventLoop::quit);
        state->loop.exec();
    }
    return state->done;
}

CredentialStoreKind TokenStore::storeKind() const { return d->queue->backend->kind(); }

} // namespace glimmora
