#include "PhotographerView.h"

#include "ApiError.h"
#include "Endpoints.h"
#include "InstanceConfig.h"
#include "PhotoDecoding.h"
#include "PhotoProcessing.h"
#include "Records.h"
#include "TokenStore.h"
#include "UploadOutbox.h"
#include "UserTexts.h"
#include "UserError.h"
#include "ZelvoClient.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <QVariantMap>
#include <QTextBoundaryFinder>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

namespace glimmora {

namespace {

const QString blockedText = QStringLiteral("Gerät wurde gesperrt – bitte neu registrieren.");
const QString noTokenText = QStringLiteral("Antwort ohne device_token.");
constexpr int lastShotMaxSide = 520;
// Which instance the device token is from: a token of one stand is no
// registration at another, and its 403 there says nothing about it.
constexpr const char* kDeviceInstanceKey = "zv_photographer_instance";

QString thumbnailUrl(const QImage& image)
{
    // Without this test scaled() would also enlarge small images: a 300×200 photo would grow to
    // 520 wide.
    const QImage small = image.width() > lastShotMaxSide || image.height() > lastShotMaxSide
        ? image.scaled(lastShotMaxSide, lastShotMaxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)
        : image;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    small.save(&buffer, "JPEG", 85);
    return QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(bytes.toBase64());
}

} // namespace

PhotographerView::PhotographerView(QObject* parent) : ScreenModel(parent) {}

PhotographerView::~PhotographerView() = default;

std::optional<QString> PhotographerView::registeredInstance() const
{
    const QString instance = context().instance().settings().value(QString::fromLatin1(kDeviceInstanceKey)).toString();
    if (instance.isEmpty())
        return std::nullopt;
    return instance;
}

void PhotographerView::keepRegisteredInstance()
{
    QSettings settings = context().instance().settings();
    settings.setValue(QString::fromLatin1(kDeviceInstanceKey), context().instance().baseUrl());
}

void PhotographerView::start()
{
    const std::optional<QString> from = registeredInstance();
    registered_ =
        context().tokens().load(TokenKind::device).has_value() && (!from || *from == context().instance().baseUrl());
    emit registeredChanged();
    UploadOutbox& outbox = context().outbox();
    connect(&outbox, &UploadOutbox::waitingCountChanged, this, &PhotographerView::waitingCountChanged);
    connect(&outbox, &UploadOutbox::uploaded, this, [this](const QString& id, const QJsonObject&) {
        for (const PhotoRow& row : std::as_const(rows_))
            if (row.outboxId == id)
                setRowState(row.key, PhotoState::uploaded);
        const auto it = waiting_.find(id);
        if (it == waiting_.end())
            return;
        setLastShot(it->second);
        waiting_.erase(it);
    });
    connect(&outbox, &UploadOutbox::refused, this, [this](const QString& id, const QString& error) {
        for (const PhotoRow& row : std::as_const(rows_))
            if (row.outboxId == id)
                setRowState(row.key, PhotoState::refused, error);
        waiting_.erase(id);
    });
    emit waitingCountChanged();
    checkDeviceStatusTask();
}

void PhotographerView::setRegToken(const QString& text)
{
    if (text == regToken_)
        return;
    regToken_ = text;
    emit formChanged();
}

void PhotographerView::setDevName(const QString& text)
{
    if (text == devName_)
        return;
    devName_ = text;
    emit formChanged();
}

// Moves both ends inward over blanks: for " \tAnna " from stops at 2 and to at 6, giving the 4
// characters "Anna". In all-blank text from meets to, the second loop does not run and the result
// is empty.
QString PhotographerView::trimmed(const QString& text)
{
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    qsizetype from = 0;
    qsizetype to = text.size();
    while (from < to && blank(text.at(from)))
        ++from;
    while (to > from && blank(text.at(to - 1)))
        --to;
    return text.mid(from, to - from);
}

int PhotographerView::characterCount(const QString& text)
{
    // Counts grapheme boundaries after the start; toNextBoundary() returns -1 at the end. An "e"
    // followed by a combining accent is two QChars but counts as 1, and empty text gives 0.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

bool PhotographerView::canRegister() const
{
    return characterCount(regToken_) >= minTokenLength && characterCount(trimmed(devName_)) >= minNameLength;
}

void PhotographerView::setRegistered(bool registered)
{
    if (registered == registered_)
        return;
    registered_ = registered;
    emit registeredChanged();
}

void PhotographerView::setShowCamera(bool show)
{
    if (show == showCamera_)
        return;
    showCamera_ = show;
    emit showCameraChanged();
}

// std::nullopt means no message, which hasMessage() tells apart from a message with empty text.
void PhotographerView::setMessage(std::optional<QString> text)
{
    if (text == message_)
        return;
    message_ = std::move(text);
    emit messageChanged();
}

QString PhotographerView::unreadableText(const QString& fileName)
{
    return QString::fromUtf8("„%1“ konnte nicht gelesen werden – kein Foto, das die App öffnen kann.").arg(fileName);
}

QString PhotographerView::stateText(const PhotoRow& row)
{
    switch (row.state) {
    case PhotoState::preparing:
        return QString::fromUtf8("wird vorbereitet …");
    case PhotoState::sending:
        return QString::fromUtf8("wird hochgeladen …");
    case PhotoState::waiting:
        return row.detail.isEmpty() ? QStringLiteral("wartet auf Upload")
                                    : QString::fromUtf8("wartet auf Upload – ") + row.detail;
    case PhotoState::uploaded:
        return QStringLiteral("hochgeladen");
    case PhotoState::refused:
        return QString::fromUtf8("abgelehnt – ") + row.detail;
    case PhotoState::failed:
        return row.detail;
    }
    return {};
}

QVariantList PhotographerView::photoRows() const
{
    QVariantList rows;
    for (const PhotoRow& row : rows_)
        rows << QVariantMap{
            {QStringLiteral("key"), row.key},
            {QStringLiteral("label"), row.label},
            {QStringLiteral("text"), stateText(row)},
            {QStringLiteral("done"), row.state == PhotoState::uploaded},
            {QStringLiteral("failed"), row.state == PhotoState::refused || row.state == PhotoState::failed},
            {QStringLiteral("busy"), row.state == PhotoState::preparing || row.state == PhotoState::sending}};
    return rows;
}

int PhotographerView::addRow(const QString& label)
{
    PhotoRow row;
    row.key = ++nextKey_;
    row.label = label;
    rows_.prepend(row);
    while (rows_.size() > shownPhotos)
        rows_.removeLast();
    emit photosChanged();
    return row.key;
}

void PhotographerView::setRowState(int key, PhotoState state, const QString& detail, const QString& outboxId)
{
    for (PhotoRow& row : rows_) {
        if (row.key != key)
            continue;
        row.state = state;
        row.detail = detail;
        if (!outboxId.isEmpty())
            row.outboxId = outboxId;
        emit photosChanged();
        return;
    }
}

void PhotographerView::setLastShot(const QImage& image)
{
    lastShot_ = image;
    // Both last-shot properties share one signal, so the URL must be ready before it is emitted.
    lastShotUrl_ = thumbnailUrl(image);
    emit lastShotChanged();
}

int PhotographerView::waitingCount() const { return hasContext() ? context().outbox().waitingCount() : 0; }

QString PhotographerView::waitingText() const
{
    const int n = waitingCount();
    if (n == 0)
        return {};
    return n == 1 ? QStringLiteral("1 Foto wartet auf Upload") : QStringLiteral("%1 Fotos warten auf Upload").arg(n);
}

void PhotographerView::registerDevice()
{
    // A page shown without its context has no services to ask.
    if (!hasContext())
        return;
    // A QCoro task starts at once and keeps running after its Task object is dropped, so the
    // result can be ignored.
    registerDeviceTask();
}

QCoro::Task<> PhotographerView::registerDeviceTask()
{
    QPointer<PhotographerView> self = this;
    AppContext& ctx = context();
    const QueryFields fields{{QStringLiteral("reg_token"), trimmed(regToken_)},
                             {QStringLiteral("name"), trimmed(devName_)}};
    std::optional<QString> token;
    try {
        const QJsonObject answer =
            co_await ctx.client().get(QString::fromLatin1(Endpoints::registerPhotographer), fields);
        if (!self)
            co_return;
        token = PhotographerRegistration::read(answer).deviceToken;
    } catch (const UserError& error) {
        if (self)
            setMessage(error.description());
        co_return;
    }
    // An empty token would show the upload section while every upload
    // silently did nothing: it is no token.
    if (!token || token->isEmpty()) {
        setMessage(noTokenText);
        co_return;
    }
    ctx.tokens().save(TokenKind::device, *token);
    keepRegisteredInstance();
    setRegistered(true);
    setMessage(std::nullopt);
    // Photos held back while the device was blocked go now.
    ctx.outbox().tokenChanged(TokenKind::device);
}

QCoro::Task<> PhotographerView::checkDeviceStatusTask()
{
    if (!registered_)
        co_return;
    QPointer<PhotographerView> self = this;
    AppContext& ctx = context();
    const std::optional<QString> token = ctx.tokens().load(TokenKind::device);
    if (!token)
        co_return;
    // Asked at another stand than the one it is from, a 403 would say
    // nothing about it: registered_ is false there, and this is not sent.
    const QString instance = ctx.instance().baseUrl();
    try {
        co_await ctx.client().get(QString::fromLatin1(Endpoints::photographerStatus), {}, *token);
        // Only its own word is taken back: a message about a photo picked
        // meanwhile stays.
        if (self && message_ == blockedText)
            setMessage(std::nullopt);
    } catch (const ApiError& error) {
        // The instance was changed while the check ran: not this stand's word.
        if (self && error.status == 403 && ctx.instance().baseUrl() == instance) {
            ctx.tokens().save(TokenKind::device, std::nullopt);
            setRegistered(false);
            setMessage(blockedText);
        }
    } catch (const UserError&) {
        // No network or another failure: the phone stays registered.
    }
    if (self)
        emit deviceStatusChecked();
}

void PhotographerView::takeImage(const QImage& image)
{
    setShowCamera(false);
    if (!image.isNull() && hasContext())
        uploadPhoto(CameraPhoto{image, QImageIOHandler::TransformationNone}, QStringLiteral("Kamerafoto"));
}

void PhotographerView::pickLibraryItem(const QUrl& item)
{
    if (!hasContext())
        return;
    pickLibraryItemTask(item);
}

QCoro::Task<> PhotographerView::pickLibraryItemTask(QUrl item)
{
    if (item == pickerItem_)
        co_return;
    pickerItem_ = item;
    emit pickerItemChanged();
    if (item.isEmpty())
        co_return;
    QPointer<PhotographerView> self = this;
    const QString path = item.isLocalFile() ? item.toLocalFile() : item.toString();
    const QString name = QFileInfo(path).fileName();
    const int key = addRow(name);
    QFuture<std::optional<CameraPhoto>> decoding = QtConcurrent::run([path]() -> std::optional<CameraPhoto> {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        return decodePhotoFile(file.readAll());
    });
    const std::optional<CameraPhoto> photo = co_await decoding;
    if (!self)
        co_return;
    if (!photo) {
        setRowState(key, PhotoState::failed, QStringLiteral("konnte nicht gelesen werden"));
        setMessage(unreadableText(name));
        co_return;
    }
    rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [key](const PhotoRow& r) { return r.key == key; }),
                rows_.end());
    // The task as a named local: GCC 12 destroys the argument temporaries
    // of a call inside a co_await expression twice.
    QCoro::Task<> upload = uploadPhoto(*photo, name);
    co_await std::move(upload);
}

QCoro::Task<> PhotographerView::uploadImage(QImage image)
{
    QCoro::Task<> upload =
        uploadPhoto(CameraPhoto{std::move(image), QImageIOHandler::TransformationNone}, QStringLiteral("Foto"));
    co_await std::move(upload);
}

QCoro::Task<> PhotographerView::uploadPhoto(CameraPhoto photo, QString label)
{
    QPointer<PhotographerView> self = this;
    AppContext& ctx = context();
    if (!ctx.tokens().load(TokenKind::device))
        co_return;
    const int key = addRow(label);
    // The future as a named local: with the lambda a temporary inside the
    // co_await expression, GCC 12 freed the frame's image while it was
    // still in use.
    QFuture<PreparedPhoto> encoding = QtConcurrent::run(
        [photo, strip = ctx.photoStripper()] { return preparePhoto(photo, std::nullopt, 1.0, strip); });
    // Not a structured binding: GCC 12 keeps those badly across co_await.
    const PreparedPhoto prepared = co_await encoding;
    const std::optional<QByteArray>& bytes = prepared.bytes;
    const QImage& upright = prepared.upright;
    if (!self)
        co_return;
    if (!bytes) {
        // Nothing the stripper could not vouch for goes up.
        setRowState(key, PhotoState::failed, QString::fromUtf8(UserTexts::photoNotProcessed));
        setMessage(QString::fromUtf8(UserTexts::photoNotProcessed));
        co_return;
    }
    setRowState(key, PhotoState::sending);
    const OutboxResult result =
        co_await ctx.outbox().enqueue(TokenKind::device, QString::fromLatin1(Endpoints::uploadPhoto), {}, *bytes);
    if (!self)
        co_return;
    switch (result.state) {
    case OutboxResult::State::uploaded:
        setRowState(key, PhotoState::uploaded);
        setLastShot(upright);
        setMessage(std::nullopt);
        break;
    case OutboxResult::State::waiting:
        setRowState(key, PhotoState::waiting, result.error, result.id);
        waiting_.insert_or_assign(result.id, upright);
        break;
    case OutboxResult::State::duplicate:
        // The same photo already waits: this row is that one's.
        setRowState(key, PhotoState::waiting, result.error, result.id);
        break;
    case OutboxResult::State::refused:
        setRowState(key, PhotoState::refused, result.error, result.id);
        break;
    case OutboxResult::State::notStored:
        setRowState(key, PhotoState::failed, result.error);
        break;
    }
}

} // namespace glimmora
