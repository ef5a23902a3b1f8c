#include "QrFrameDecoder.h"

#include "FrameLuminance.h"

#include <ZXing/ReadBarcode.h>

#include <QMutex>
#include <QMutexLocker>
#include <QStringDecoder>
#include <QThreadPool>

#include <atomic>

namespace glimmora {

namespace {

// Tuned on camera-like frames (see bench/DecodeBench.cpp): TryHarder scans
// every row for finder patterns and costs about a third more time at 720p
// and 1080p without finding more codes; the rule only looks at the first
// code, so the search stops at one. The local-average binarizer and ZXing's
// downscaled pass stay: without them noisy or large blurred codes are
// missed.
ZXing::DecodeHints hintsFor(QrFrameDecoder::Symbologies symbologies)
{
    ZXing::DecodeHints hints;
    if (symbologies == QrFrameDecoder::Symbologies::QrCodeOnly)
        hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(false);
    hints.setMaxNumberOfSymbols(1);
    return hints;
}

// Codes made for this app hold UTF-8 without an ECI marker; ZXing would
// guess a character set for such bytes (and short ones like "ü" can pass
// for Shift_JIS). So: a declared character set wins, valid UTF-8 is taken as
// UTF-8, and only other bytes are left to ZXing's guess.
std::optional<QString> textOf(const ZXing::Result& result)
{
    if (result.hasECI())
        return QString::fromStdString(result.text());
    const ZXing::ByteArray& bytes = result.bytes();
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    if (!utf8.hasError())
        return text;
    return QString::fromStdString(result.text());
}

CodeDetections decodeWith(const QVideoFrame& frame, const ZXing::DecodeHints& hints)
{
    const FrameLuminance luminance(frame);
    if (!luminance.isValid())
        return {};
    CodeDetections codes;
    for (const ZXing::Result& result : ZXing::ReadBarcodes(luminance.view(), hints)) {
        if (!result.isValid())
            continue;
        codes.append({result.format() == ZXing::BarcodeFormat::QRCode ? CodeDetection::Symbology::QrCode
                                                                      : CodeDetection::Symbology::Other,
                      textOf(result)});
    }
    return codes;
}

} // namespace

// Shared between the decoder, its frame taps and the running decode, so
// that whichever ends last frees it. `owner` is cleared (under the mutex)
// when the decoder is destroyed: a decode that finishes later posts nothing.
struct QrFrameDecoder::Core {
    explicit Core(Symbologies symbologies) : hints(hintsFor(symbologies)) {}

    const ZXing::DecodeHints hints;
    std::atomic<bool> busy{false};
    std::atomic<int> accepted{0};
    std::atomic<int> dropped{0};

    QMutex mutex;
    QrFrameDecoder* owner = nullptr;
    std::function<void()> beforeDecode;

    static bool submit(const std::shared_ptr<Core>& core, const QVideoFrame& frame)
    {
        bool idle = false;
        if (!core->busy.compare_exchange_strong(idle, true)) {
            ++core->dropped;
            return false;
        }
        std::function<void()> hook;
        {
            QMutexLocker lock(&core->mutex);
            if (!core->owner) {
                core->busy = false;
                ++core->dropped;
                return false;
            }
            hook = core->beforeDecode;
        }
        ++core->accepted;
        QThreadPool::globalInstance()->start([core, frame, hook = std::move(hook)] {
            if (hook)
                hook();
            CodeDetections codes = decodeWith(frame, core->hints);
            QMutexLocker lock(&core->mutex);
            if (QrFrameDecoder* owner = core->owner) {
                QMetaObject::invokeMethod(
                    owner, [owner, codes = std::move(codes)] { owner->deliver(codes); }, Qt::QueuedConnection);
            }
        });
        return true;
    }
};

QrFrameDecoder::QrFrameDecoder(QObject* parent, Symbologies symbologies)
    : QObject(parent), core_(std::make_shared<Core>(symbologies))
{
    core_->owner = this;
}

QrFrameDecoder::~QrFrameDecoder()
{
    QMutexLocker lock(&core_->mutex);
    core_->owner = nullptr;
}

bool QrFrameDecoder::submit(const QVideoFrame& frame) { return Core::submit(core_, frame); }

QrFrameDecoder::FrameTap QrFrameDecoder::frameTap() const
{
    return [core = core_](const QVideoFrame& frame) { return Core::submit(core, frame); };
}

bool QrFrameDecoder::isBusy() const { return core_->busy; }

int QrFrameDecoder::framesAccepted() const { return core_->accepted; }

int QrFrameDecoder::framesDropped() const { return core_->dropped; }

CodeDetections QrFrameDecoder::decodeFrame(const QVideoFrame& frame, Symbologies symbologies)
{
    return decodeWith(frame, hintsFor(symbologies));
}

void QrFrameDecoder::setBeforeDecodeHookForTesting(std::function<void()> hook)
{
    QMutexLocker lock(&core_->mutex);
    core_->beforeDecode = std::move(hook);
}

void QrFrameDecoder::deliver(const CodeDetections& codes)
{
    // Free for the next frame before anyone reacts to this one.
    core_->busy = false;
    emit decoded(codes);
}

} // namespace glimmora
