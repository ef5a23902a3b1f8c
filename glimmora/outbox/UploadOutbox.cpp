#include "UploadOutbox.h"

#include "ApiError.h"
#include "PrivateFolder.h"
#include "TimeSource.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace glimmora {

// For the operator: which photo was kept and when it was taken, by upload id
// only (no personal data), so a photo can be followed from kiosk to stand.
Q_LOGGING_CATEGORY(lcOutbox, "glimmora.outbox", QtInfoMsg)

namespace {

const QString uploadIdField = QStringLiteral("upload_id");

const QString noTokenText = QStringLiteral("Kein Geräte-Token – das Foto wartet, bis das Gerät wieder angemeldet ist.");
const QString damagedText = QStringLiteral("Zwischengespeichertes Foto ist beschädigt und wurde verworfen.");
const QString notStoredText = QStringLiteral("Foto konnte nicht zwischengespeichert werden.");

// Names on disk: stable words, independent of the keyring's account names.
constexpr std::array<std::pair<TokenKind, const char*>, 5> kindNames{{
    {TokenKind::device, "device"},
    {TokenKind::admin, "admin"},
    {TokenKind::display, "display"},
    {TokenKind::robot, "robot"},
    {TokenKind::gallery, "gallery"},
}};

QString kindName(TokenKind kind)
{
    for (const auto& [k, name] : kindNames)
        if (k == kind)
            return QString::fromLatin1(name);
    return {};
}

std::optional<TokenKind> kindFromName(const QString& name)
{
    for (const auto& [k, text] : kindNames)
        if (name == QLatin1String(text))
            return k;
    return std::nullopt;
}

// Only names this outbox writes are ever loaded or removed, so a folder
// given by mistake loses nothing else. The optional tail is the temporary
// name a save goes through before it is renamed into place.
const QRegularExpression& ownFileName()
{
    static const QRegularExpression pattern(QStringLiteral(
        "^([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\\.(jpg|json)(\\.[A-Za-z0-9]+)?$"));
    return pattern;
}

QByteArray sha256Of(const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

bool saveFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

// The photo goes first: once the description exists, the photo it names is
// complete. A description that cannot be written takes its photo with it.
bool writeEntry(const QString& jpegPath, const QString& jsonPath, const QByteArray& jpeg, const QByteArray& description)
{
    if (!saveFile(jpegPath, jpeg))
        return false;
    if (!saveFile(jsonPath, description)) {
        QFile::remove(jpegPath);
        return false;
    }
    // The renames are on disk only once the folder is: without this a power
    // cut could take a photo the kiosk had already counted as kept.
    return syncFolder(QFileInfo(jsonPath).absolutePath());
}

// The stored photo, if it is still the one that was enqueued.
std::optional<QByteArray> readPhoto(const QString& path, qint64 size, const QByteArray& sha256)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != size)
        return std::nullopt;
    QByteArray bytes = file.readAll();
    if (bytes.size() != size || sha256Of(bytes) != sha256)
        return std::nullopt;
    return bytes;
}

QByteArray describe(const QString& id, TokenKind kind, const QString& action, const QueryFields& fields,
                    const QByteArray& sha256, qint64 size)
{
    QJsonObject fieldObject;
    for (const auto& [name, value] : fields)
        fieldObject.insert(name, value);
    const QJsonObject description{
        {QStringLiteral("id"), id},
        {QStringLiteral("kind"), kindName(kind)},
        {QStringLiteral("action"), action},
        {QStringLiteral("fields"), fieldObject},
        {QStringLiteral("sha256"), QString::fromLatin1(sha256.toHex())},
        {QStringLiteral("size"), double(size)},
    };
    return QJsonDocument(description).toJson(QJsonDocument::Compact);
}

// A failure the server may get over: no answer, overload, a rate limit, or
// a request that took too long on its way.
bool isTemporary(int status) { return status == 0 || status == 408 || status == 429 || status >= 500; }

} // namespace

UploadOutbox::UploadOutbox(QString folder, ZelvoClient& client, TimeSource& time, TokenLookup token, Options options,
                           QObject* parent)
    : QObject(parent), folder_(std::move(folder)), client_(client), time_(time), token_(std::move(token)),
      options_(std::move(options))
{
    if (!options_.random)
        options_.random = [] { return QRandomGenerator::global()->generateDouble(); };
    load();
    // From the event loop, so whoever made the outbox sees the retries'
    // notifications.
    QMetaObject::invokeMethod(this, &UploadOutbox::pump, Qt::QueuedConnection);
}

UploadOutbox::UploadOutbox(QString folder, ZelvoClient& client, TimeSource& time, TokenLookup token, QObject* parent)
    : UploadOutbox(std::move(folder), client, time, std::move(token), Options{}, parent)
{
}

UploadOutbox::~UploadOutbox() = default;

QString UploadOutbox::pathOf(const QString& id, const char* suffix) const
{
    return folder_ + QLatin1Char('/') + id + QLatin1String(suffix);
}

void UploadOutbox::load()
{
    // Visitors' photos wait here: nobody else on the machine reads them.
    preparePrivateFolder(folder_);
    QDir dir(folder_);
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden);

    for (const QString& name : names) {
        const QRegularExpressionMatch match = ownFileName().match(name);
        if (!match.hasMatch() || match.captured(2) != QLatin1String("json") || match.hasCaptured(3))
            continue;
        const QString id = match.captured(1);
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
        const QJsonObject object = doc.object();
        const std::optional<TokenKind> kind = kindFromName(object.value(QStringLiteral("kind")).toString());
        const QString action = object.value(QStringLiteral("action")).toString();
        const QByteArray sha256 = QByteArray::fromHex(object.value(QStringLiteral("sha256")).toString().toLatin1());
        const qint64 size = qint64(object.value(QStringLiteral("size")).toDouble(-1));
        const QFileInfo photo(pathOf(id, ".jpg"));
        if (!doc.isObject() || object.value(QStringLiteral("id")).toString() != id || !kind || action.isEmpty() ||
            sha256.size() != 32 || size < 0 || !photo.isFile() || photo.size() != size)
            continue;

        Entry entry;
        entry.data.id = id;
        entry.data.kind = *kind;
        entry.data.action = action;
        entry.data.jpegPath = photo.filePath();
        const QJsonObject fields = object.value(QStringLiteral("fields")).toObject();
        for (auto it = fields.begin(); it != fields.end(); ++it)
            entry.data.fields[it.key()] = it.value().toString();
        entry.sha256 = sha256;
        entry.size = size;
        entry.due = true;
        entries_.emplace(id, std::move(entry));
    }

    // Whatever is not part of a complete entry was left by a crash: a
    // temporary file, a photo without its description, a broken description.
    for (const QString& name : names) {
        const QRegularExpressionMatch match = ownFileName().match(name);
        if (!match.hasMatch())
            continue;
        if (match.hasCaptured(3) || !entries_.count(match.captured(1)))
            dir.remove(name);
    }
}

int UploadOutbox::waitingCount(TokenKind kind) const
{
    return int(std::count_if(entries_.begin(), entries_.end(),
                             [kind](const auto& item) { return item.second.data.kind == kind; }));
}

QList<OutboxEntry> UploadOutbox::entries() const
{
    QList<OutboxEntry> list;
    for (const auto& [id, entry] : entries_)
        list.append(entry.data);
    return list;
}

int UploadOutbox::backoffMs(int failures, int firstMs, int maxMs)
{
    qint64 delay = firstMs;
    for (int i = 1; i < failures && delay < maxMs; ++i)
        delay *= 2;
    return int(std::min<qint64>(delay, maxMs));
}

QCoro::Task<OutboxResult> UploadOutbox::enqueue(TokenKind kind, QString action, QueryFields fields, QByteArray jpeg)
{
    QPointer self(this);
    changeStoring(+1);
    QFuture<QByteArray> hashing = QtConcurrent::run([jpeg] { return sha256Of(jpeg); });
    const QByteArray sha256 = co_await hashing;
    if (!self)
        co_return OutboxResult{};

    OutboxResult result;
    for (const auto& [id, entry] : entries_) {
        if (entry.data.kind == kind && entry.sha256 == sha256) {
            changeStoring(-1);
            result.state = OutboxResult::State::duplicate;
            result.id = id;
            co_return result;
        }
    }
    const auto key = std::make_pair(kind, sha256);
    if (!storingHashes_.insert(key).second) {
        changeStoring(-1);
        result.state = OutboxResult::State::duplicate;
        co_return result;
    }

    fields.erase(uploadIdField);
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    const qint64 size = jpeg.size();
    // The worker shares the bytes; the first attempt sends them from here.
    QFuture<bool> writing = QtConcurrent::run([jpegPath = pathOf(id, ".jpg"), jsonPath = pathOf(id, ".json"), jpeg,
                                               description = describe(id, kind, action, fields, sha256, size)] {
        return writeEntry(jpegPath, jsonPath, jpeg, description);
    });
    const bool stored = co_await writing;
    // Gone meanwhile: the entry is on disk, and the next outbox sends it.
    if (!self)
        co_return OutboxResult{};
    storingHashes_.erase(key);
    if (!stored) {
        changeStoring(-1);
        setLastError(notStoredText);
        result.state = OutboxResult::State::notStored;
        result.error = notStoredText;
        co_return result;
    }

    Entry entry;
    entry.data = OutboxEntry{id, kind, std::move(action), std::move(fields), pathOf(id, ".jpg")};
    entry.sha256 = sha256;
    entry.size = size;
    entries_.emplace(id, std::move(entry));
    qCInfo(lcOutbox, "kept upload %s (%s) until the backend takes it", qPrintable(id),
           qPrintable(entries_.at(id).data.action));
    emit waitingCountChanged();
    // The attempt marks itself running before it first waits; only then does
    // storing end, so busy does not flicker off in between.
    // The first attempt sends the bytes just written from memory: the
    // buffer the photo was prepared in becomes the body without being read
    // back. Retries read the file.
    QCoro::Task<OutboxResult> first = attempt(id, std::move(jpeg));
    changeStoring(-1);
    co_return co_await std::move(first);
}

QCoro::Task<OutboxResult> UploadOutbox::attempt(QString id, std::optional<QByteArray> stored)
{
    QPointer self(this);
    OutboxResult result;
    result.id = id;
    result.state = OutboxResult::State::waiting;

    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.uploading)
        co_return result;
    Entry& entry = it->second;
    entry.due = false;
    const TokenKind kind = entry.data.kind;
    if (paused_.count(kind)) {
        result.error = lastError_;
        co_return result;
    }
    const QString token = token_(kind);
    if (token.isEmpty()) {
        paused_.insert(kind);
        setLastError(noTokenText);
        result.error = noTokenText;
        co_return result;
    }

    entry.uploading = true;
    changeRunning(+1);
    std::optional<QByteArray> photo = std::move(stored);
    if (!photo) {
        QFuture<std::optional<QByteArray>> reading =
            QtConcurrent::run([path = entry.data.jpegPath, size = entry.size, sha256 = entry.sha256] {
                return readPhoto(path, size, sha256);
            });
        photo = co_await reading;
        if (!self)
            co_return result;
    }
    if (!photo) {
        changeRunning(-1);
        drop(id);
        setLastError(damagedText);
        emit refused(id, damagedText);
        result.state = OutboxResult::State::refused;
        result.error = damagedText;
        co_return result;
    }

    QueryFields fields = entries_.at(id).data.fields;
    fields[uploadIdField] = id;
    const QString action = entries_.at(id).data.action;
    bool ok = false;
    QJsonObject answer;
    int status = 0; // 0: no answer at all
    QString error;
    try {
        answer = co_await client_.upload(action, std::move(fields), std::move(*photo), token);
        ok = true;
    } catch (const ApiError& e) {
        status = e.status;
        error = e.message;
    } catch (const RequestError& e) {
        error = e.description();
    }
    if (!self)
        co_return result;
    changeRunning(-1);
    Entry& done = entries_.at(id);
    done.uploading = false;

    if (ok) {
        drop(id);
        setLastError(QString());
        emit uploaded(id, answer);
        result.state = OutboxResult::State::uploaded;
        result.answer = answer;
        co_return result;
    }

    setLastError(error);
    result.error = error;
    result.status = status;
    if (status == 403) {
        // Refused under the token it went with; if the device registered
        // again meanwhile, the new token deserves its own try.
        if (token_(kind) == token) {
            paused_.insert(kind);
        } else {
            done.due = true;
            pump();
        }
        co_return result;
    }
    if (!isTemporary(status)) {
        // The server read the request and refused this photo or its fields:
        // sending the same bytes again would be refused again.
        drop(id);
        emit refused(id, error);
        result.state = OutboxResult::State::refused;
        co_return result;
    }
    ++done.failures;
    scheduleRetry(done);
    co_return result;
}

void UploadOutbox::scheduleRetry(Entry& entry)
{
    if (!entry.retry) {
        entry.retry = time_.createTicker(this);
        connect(entry.retry, &Ticker::timeout, this, [this, id = entry.data.id] {
            auto it = entries_.find(id);
            if (it == entries_.end())
                return;
            it->second.due = true;
            pump();
        });
    }
    const int full = backoffMs(entry.failures, options_.firstRetryMs, options_.maxRetryMs);
    const double factor = 1.0 - options_.jitter * std::clamp(options_.random(), 0.0, 1.0);
    entry.retry->startOnce(int(full * factor));
}

void UploadOutbox::pump()
{
    std::vector<QString> start;
    int room = options_.maxParallelRetries - retriesRunning_;
    for (const auto& [id, entry] : entries_) {
        if (room <= 0)
            break;
        if (!entry.due || entry.uploading || paused_.count(entry.data.kind))
            continue;
        start.push_back(id);
        --room;
    }
    for (const QString& id : start) {
        ++retriesRunning_;
        [](QPointer<UploadOutbox> self, QString entryId) -> QCoro::Task<> {
            co_await self->attempt(entryId);
            if (!self)
                co_return;
            --self->retriesRunning_;
            self->pump();
        }(QPointer<UploadOutbox>(this), id);
    }
}

void UploadOutbox::tokenChanged(TokenKind kind)
{
    paused_.erase(kind);
    for (auto& [id, entry] : entries_) {
        if (entry.data.kind != kind || entry.uploading)
            continue;
        if (entry.retry)
            entry.retry->stop();
        entry.failures = 0;
        entry.due = true;
    }
    pump();
}

void UploadOutbox::drop(const QString& id)
{
    auto it = entries_.find(id);
    if (it == entries_.end())
        return;
    // The description first: without it, a leftover photo is cleaned up at
    // the next start instead of being sent again.
    QFile::remove(pathOf(id, ".json"));
    QFile::remove(pathOf(id, ".jpg"));
    if (Ticker* retry = it->second.retry) {
        retry->stop();
        retry->deleteLater();
    }
    entries_.erase(it);
    emit waitingCountChanged();
}

void UploadOutbox::setLastError(const QString& text)
{
    if (text == lastError_)
        return;
    lastError_ = text;
    emit lastErrorChanged();
}

void UploadOutbox::changeRunning(int delta)
{
    const bool before = busy();
    running_ += delta;
    if (busy() != before)
        emit busyChanged();
}

void UploadOutbox::changeStoring(int delta)
{
    const bool before = busy();
    storing_ += delta;
    if (busy() != before)
        emit busyChanged();
}

} // namespace glimmora
