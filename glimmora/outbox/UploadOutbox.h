#pragma once

#include "TokenStore.h"
#include "ZelvoClient.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <map>
#include <optional>
#include <set>

namespace glimmora {

class Ticker;
class TimeSource;

// What became of one enqueue: the first attempt's outcome. A photo that is
// waiting or a duplicate is safe on disk and will be uploaded later.
struct OutboxResult {
    enum class State {
        uploaded,  // the server took it: answer holds its reply
        waiting,   // stored; retried later (error says why it failed now)
        refused,   // the server refused the photo itself: dropped
        duplicate, // the same photo of the same kind is already waiting
        notStored, // it could not be written to disk; nothing was sent
    };
    State state = State::notStored;
    QString id;
    QJsonObject answer;
    QString error;
    // The HTTP status of a failed attempt; 0 without an answer.
    int status = 0;
};

// One waiting photo as kept on disk.
struct OutboxEntry {
    QString id;
    TokenKind kind = TokenKind::device;
    QString action;
    QueryFields fields;
    QString jpegPath;
};

// Photos on their way to the backend. Every photo is written to the folder
// before it is sent and removed only once the server acknowledged it, so a
// network drop, a server failure or a crashed app never loses one. Each
// entry carries a client-made id, sent as the text field "upload_id", which
// the server uses to answer a repeated upload with its first answer.
//
// On disk an entry is "<id>.jpg" and "<id>.json"; the JPEG is committed
// first, so a description always points at a complete photo. One outbox per
// folder at a time.
class UploadOutbox : public QObject {
    Q_OBJECT
    Q_PROPERTY(int waitingCount READ waitingCount NOTIFY waitingCountChanged)
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
public:
    // The token is asked for at each attempt; an empty one holds the kind's
    // photos back until tokenChanged(kind).
    using TokenLookup = std::function<QString(TokenKind)>;

    struct Options {
        int firstRetryMs = 2000;
        int maxRetryMs = 60000;
        // Each delay is shortened by up to this share, so devices that lost
        // the network together do not all come back in the same second.
        double jitter = 0.25;
        // Uniform in [0, 1); tests pin it.
        std::function<double()> random;
        // Retries running at once; a fresh enqueue always starts at once.
        int maxParallelRetries = 3;
    };

    // Loads the entries waiting in folder (creating it if need be), removes
    // what a crash left half written, and starts retrying them from the
    // event loop.
    UploadOutbox(QString folder, ZelvoClient& client, TimeSource& time, TokenLookup token, Options options,
                 QObject* parent = nullptr);
    UploadOutbox(QString folder, ZelvoClient& client, TimeSource& time, TokenLookup token, QObject* parent = nullptr);
    ~UploadOutbox() override;

    // Stores the photo, then makes the first attempt. Parameters by value:
    // the coroutine outlives the caller's temporaries. "upload_id" in fields
    // is replaced by the entry's id.
    QCoro::Task<OutboxResult> enqueue(TokenKind kind, QString action, QueryFields fields, QByteArray jpeg);

    // The kind's device registered again: its held-back photos go now, with
    // the new token.
    void tokenChanged(TokenKind kind);

    int waitingCount() const { return int(entries_.size()); }
    // Those of one kind: a kiosk counts its own photos.
    int waitingCount(TokenKind kind) const;
    QString lastError() const { return lastError_; }
    bool busy() const { return running_ > 0 || storing_ > 0; }
    bool isPaused(TokenKind kind) const { return paused_.count(kind) > 0; }
    // The waiting entries, ordered by id.
    QList<OutboxEntry> entries() const;

    // Delay before retry number failures (1 = after the first failure),
    // before jitter.
    static int backoffMs(int failures, int firstMs, int maxMs);

signals:
    void waitingCountChanged();
    void lastErrorChanged();
    void busyChanged();
    // An entry left the outbox: uploaded (answer) or refused (error).
    void uploaded(const QString& id, const QJsonObject& answer);
    void refused(const QString& id, const QString& error);

private:
    struct Entry {
        OutboxEntry data;
        QByteArray sha256;
        qint64 size = 0;
        bool uploading = false;
        bool due = false;
        int failures = 0;
        Ticker* retry = nullptr;
    };

    void load();
    // `stored`: the entry's bytes as just written, so they need not be read
    // back; without them the file is read and checked.
    QCoro::Task<OutboxResult> attempt(QString id, std::optional<QByteArray> stored = std::nullopt);
    void pump();
    void scheduleRetry(Entry& entry);
    void drop(const QString& id);
    void setLastError(const QString& text);
    void changeRunning(int delta);
    void changeStoring(int delta);
    QString pathOf(const QString& id, const char* suffix) const;

    QString folder_;
    ZelvoClient& client_;
    TimeSource& time_;
    TokenLookup token_;
    Options options_;
    // Ordered by id, so retries after a restart go in a stable order.
    std::map<QString, Entry> entries_;
    // Photos being written, by kind and content hash: a second enqueue of
    // the same photo meanwhile is a duplicate as well.
    std::set<std::pair<TokenKind, QByteArray>> storingHashes_;
    std::set<TokenKind> paused_;
    QString lastError_;
    int running_ = 0;
    int retriesRunning_ = 0;
    int storing_ = 0;
};

} // namespace glimmora
