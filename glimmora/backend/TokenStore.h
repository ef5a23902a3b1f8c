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
inline constexpr std::array<TokenKind, 5> allTokenKinds{TokenKind::device, TokenKind::admin, TokenKind::display,
                                                        TokenKind::robot, TokenKind::gallery};

// Where the entries live, as the settings screen names it.
enum class CredentialStoreKind { keyring, file, memory };

// Where the entries really live: the Secret Service through QtKeychain or a
// private file in the app, memory in screen tests. Each call reports
// success; failures are never shown to the user.
class CredentialBackend {
public:
    virtual ~CredentialBackend() = default;
    virtual CredentialStoreKind kind() const { return CredentialStoreKind::memory; }
    virtual QCoro::Task<std::optional<QByteArray>> read(QString account) = 0;
    // Replaces an existing entry in one step.
    virtual QCoro::Task<bool> write(QString account, QByteArray data) = 0;
    virtual QCoro::Task<bool> remove(QString account) = 0;
};

std::unique_ptr<CredentialBackend> makeKeychainBackend(const QString& service);
std::unique_ptr<CredentialBackend> makeMemoryBackend();
// One file only this user may read ("tokens.json", 0600) in folder, which is
// made (or narrowed to) 0700. Every write replaces the file whole: a crash
// leaves the old or the new file, never half of one. The file work runs off
// the main thread.
std::unique_ptr<CredentialBackend> makeFileBackend(const QString& folder);
QString credentialFileName(const QString& folder);

// Whether the session's Secret Service could take the entries right now with
// nobody at the keyboard: it runs, and its default collection exists and is
// unlocked. Asks without starting the service and without any prompt; no
// session bus, no service, no default collection or a locked one all give
// false.
bool secretServiceUnlocked();

// The store for the app: a token file that exists already stays the store
// (a keyring that is unlocked only now and then, say by a desktop login of
// the kiosk user, must not split the tokens between two places); otherwise
// the Secret Service when it is unlocked, else a new token file in folder.
// The choice holds for the whole run.
std::unique_ptr<CredentialBackend> chooseCredentialBackend(const QString& service, const QString& folder,
                                                           bool keyringUnlocked);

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
    // Before the process ends: runs the event loop until flushed() or
    // timeoutMs passed, so a backend that does not answer holds the exit
    // only that long. True if everything reached the backend.
    bool waitForWrites(int timeoutMs);

    CredentialStoreKind storeKind() const;

signals:
    // The queue of backend operations ran empty.
    void writesFlushed();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace glimmora
