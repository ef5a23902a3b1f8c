#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <array>
#include <memory>
#include <optional>

namespace glimmora {

enum class TokenKind { device, admin, display, robot, gallery };
inline constexpr std::array<TokenKind, 5> allTokenKinds{
    TokenKind::device, TokenKind::admin, TokenKind::display, TokenKind::robot, TokenKind::gallery};

// Where the entries really live: the Secret Service through QtKeychain in the
// app, memory in screen tests. Each call reports success; failures are never
// shown to the user.
class CredentialBackend {
public:
    virtual ~CredentialBackend() = default;
    virtual QCoro::Task<std::optional<QByteArray>> read(QString account) = 0;
    // Replaces an existing entry in one step.
    virtual QCoro::Task<bool> write(QString account, QByteArray data) = 0;
    virtual QCoro::Task<bool> remove(QString account) = 0;
};

std::unique_ptr<CredentialBackend> makeKeychainBackend(const QString& service);
std::unique_ptr<CredentialBackend> makeMemoryBackend();

// Five named entries, read, replaced and deleted whole. Screens use it
// synchronously: the entries are read once at start (loadAll) into memory;
// save and clearAll change memory at once and go through to the backend in
// the order they were made, one after another, so no screen ever waits on
// (or re-enters through) the credential store.
class TokenStore : public QObject {
    Q_OBJECT
public:
    static constexpr const char* service = "glimmora";

    explicit TokenStore(std::unique_ptr<CredentialBackend> backend, QObject* parent = nullptr);
    ~TokenStore() override;

    // The app's store (Secret Service, service "glimmora") is owned by the
    // app context. Empty until loadAll(): the app entry awaits it once before
    // the first screen reads a token, and flushed() before quitting.

    static QString accountName(TokenKind kind);

    std::optional<QString> load(TokenKind kind) const;
    // nullopt or "" deletes.
    void save(TokenKind kind, std::optional<QString> text);
    void clearAll();

    // Reads the five entries from the backend into memory.
    QCoro::Task<> loadAll();
    // Completes once every write made so far has reached the backend.
    QCoro::Task<> flushed();

signals:
    // The queue of backend operations ran empty.
    void writesFlushed();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace glimmora
