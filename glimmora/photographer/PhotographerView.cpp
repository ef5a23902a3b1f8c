/*
 * Registers the device, checks that it is still admitted and turns images into outbox uploads.
 * Camera and library photos meet in uploadImage(), which encodes on a worker thread and hands the
 * bytes to the outbox. A photo that goes through becomes the last shot; one that has to wait is
 * parked in waiting_ until the signals connected in start() release it. The tasks are coroutines
 * on the view's thread and may outlive the view, so each holds a QPointer to it and tests that
 * after a co_await before touching members.
 */
#include "PhotographerView.h"

#include "ApiError.h"
#include "PhotoMetadata.h"
#include "PhotoProcessing.h"
#include "Records.h"
#include "TokenStore.h"
#include "UploadOutbox.h"
#include "UserError.h"
#include "ZelvoClient.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

namespace glimmora {

namespace {

const QString blockedText = QStringLiteral("Gerät wurde gesperrt – bitte neu registrieren.");
const QString noTokenText = QStringLiteral("Antwort ohne device_token.");
// Longest side in pixels of the preview: a 4000×3000 photo becomes 520×390.
constexpr int lastShotMaxSide = 520;

// Encoded, stripped upload bytes; nothing when encoding fails. Metadata
// removal that fails leaves the JPEG as encoded.
std::optional<QByteArray> uploadBytes(const QImage& image)
{
    const std::optional<EncodedJpeg> jpeg = encodeJpeg(image, PhotographerView::jpegQuality);
    if (!jpeg)
        return std::nullopt;
    // QByteArray(pointer, size) copies the data, which is needed because both source buffers end
    // with this function.
    if (const auto stripped = stripPhotoMetadata(jpeg->bytes()))
        return QByteArray(reinterpret_cast<const char*>(stripped->data()), qsizetype(stripped->size()));
    return QByteArray(reinterpret_cast<const char*>(jpeg->bytes().data()), qsizetype(jpeg->bytes().size()));
}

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

// The stored token decides registered_ first, because checkDeviceStatusTask() returns at once
// while it is false. The signal goes out even when the value did not change.
void PhotographerView::start()
{
    registered_ = context().tokens().load(TokenKind::device).has_value();
    emit registeredChanged();
    UploadOutbox& outbox = context().outbox();
    connect(&outbox, &UploadOutbox::waitingCountChanged, this, &PhotographerView::waitingCountChanged);
    // The outbox reports entries of any origin; an id that is not in waiting_ was not parked by
    // this view and is ignored.
    connect(&outbox, &UploadOutbox::uploaded, this, [this](const QString& id, const QJsonObject&) {
        const auto it = waiting_.find(id);
        if (it == waiting_.end())
            return;
        setLastShot(it->second);
        setMessage(std::nullopt);
        // Erased last, since the iterator and the image it refers to end here.
        waiting_.erase(it);
    });
    // erase() returns 0 for an unknown id, so a refusal of some other entry leaves the message
    // alone.
    connect(&outbox, &UploadOutbox::refused, this, [this](const QString& id, const QString& error) {
        if (waiting_.erase(id))
            setMessage(error);
    });
    // waitingCount() gives 0 until there is a context, so bindings evaluated earlier must read it
    // again.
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
    // The name is measured without its outer blanks, so "a " has one character and stays below the
    // minimum of two.
    return characterCount(regToken_) >= minTokenLength
        && characterCount(trimmed(devName_)) >= minNameLength;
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

void PhotographerView::setLastShot(const QImage& image)
{
    lastShot_ = image;
    // Both last-shot properties share one signal, so the URL must be ready before it is emitted.
    lastShotUrl_ = thumbnailUrl(image);
    emit lastShotChanged();
}

int PhotographerView::waitingCount() const
{
    // Asks the outbox rather than waiting_, which knows only the photos this view has parked.
    return hasContext() ? context().outbox().waitingCount() : 0;
}

QString PhotographerView::waitingText() const
{
    const int n = waitingCount();
    if (n == 0)
        return {};
    return n == 1 ? QStringLiteral("1 Foto wartet auf Upload")
                  : QStringLiteral("%1 Fotos warten auf Upload").arg(n);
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
        const QJsonObject answer = co_await ctx.client().get(QStringLiteral("register_photographer"), fields);
        if (!self)
            co_return;
        // The first use of a member after the wait, hence after the self test. Nothing suspends
        // from here on, so the rest needs no further test.
        token = jsonString(answer, QStringLiteral("device_token"));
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
    // Stored before the upload section appears and before the outbox is told, because
    // uploadImage() gives up when it finds no token.
    ctx.tokens().save(TokenKind::device, *token);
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
    try {
        co_await ctx.client().get(QStringLiteral("photographer_status"), {}, *token);
        if (self)
            setMessage(std::nullopt);
    } catch (const ApiError& error) {
        // Only a 403 counts as blocked; other API errors leave the token and the registration as
        // they are.
        if (!self || error.status != 403)
            co_return;
        // Saving std::nullopt clears the token, so uploadImage() stops at its token test until the
        // device registers again.
        ctx.tokens().save(TokenKind::device, std::nullopt);
        setRegistered(false);
        setMessage(blockedText);
    } catch (const UserError&) {
        // No network or another failure: the phone stays registered.
    }
}

// Static and free of shared state, so pickLibraryItemTask() can run it on a worker thread. The
// reader only points to the buffer, which therefore has to outlive it.
QImage PhotographerView::decodeUpright(const QByteArray& data)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The stripped upload loses the orientation tag: the pixels must be
    // upright before they are encoded.
    reader.setAutoTransform(true);
    return reader.read();
}

void PhotographerView::takeImage(const QImage& image)
{
    // Closes the camera for a null image too; such an image then goes no further.
    setShowCamera(false);
    if (!image.isNull() && hasContext())
        uploadImage(image);
}

void PhotographerView::pickLibraryItem(const QUrl& item)
{
    if (!hasContext())
        return;
    pickLibraryItemTask(item);
}

// Takes the URL by value, because a reference could dangle once the coroutine suspends.
QCoro::Task<> PhotographerView::pickLibraryItemTask(QUrl item)
{
    if (item == pickerItem_)
        co_return;
    // An empty item is remembered as well, which lets the same photo be picked again after a
    // reset.
    pickerItem_ = item;
    emit pickerItemChanged();
    if (item.isEmpty())
        co_return;
    QPointer<PhotographerView> self = this;
    // Other URLs, such as Android's content: ones, keep their full string form, which QFile can
    // open there.
    const QString path = item.isLocalFile() ? item.toLocalFile() : item.toString();
    // Captures the path alone, so the worker never touches the view, which may be gone by then.
    QFuture<QImage> decoding = QtConcurrent::run([path] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QImage();
        return decodeUpright(file.readAll());
    });
    const QImage image = co_await decoding;
    if (!self || image.isNull())
        co_return;
    co_await uploadImage(image);
}

QCoro::Task<> PhotographerView::uploadImage(QImage image)
{
    QPointer<PhotographerView> self = this;
    AppContext& ctx = context();
    // The future as a named local: with the lambda a temporary inside the
    // co_await expression, GCC 12 freed the frame's image while it was
    // still in use.
    QFuture<std::optional<QByteArray>> encoding = QtConcurrent::run([image] { return uploadBytes(image); });
    const std::optional<QByteArray> bytes = co_await encoding;
    if (!self || !bytes)
        co_return;
    // Looked up after encoding, so a token cleared in the meantime by a blocked status ends the
    // upload here.
    if (!ctx.tokens().load(TokenKind::device))
        co_return;
    const OutboxResult result =
        co_await ctx.outbox().enqueue(TokenKind::device, QStringLiteral("upload_photo"), {}, *bytes);
    if (!self)
        co_return;
    const auto state = result.state;
    if (state == OutboxResult::State::uploaded) {
        setLastShot(image);
        setMessage(std::nullopt);
    } else if (state == OutboxResult::State::waiting) {
        // The outbox names this same id in its later uploaded or refused signal, which is how the
        // image is found again.
        waiting_.insert_or_assign(result.id, image);
        // A duplicate changes neither message nor last shot; the remaining states show the
        // outbox's error.
        setMessage(result.error);
    } else if (state != OutboxResult::State::duplicate) {
        setMessage(result.error);
    }
}

} // namespace glimmora
