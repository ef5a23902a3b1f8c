#include "StandInCameraBackend.h"

#include "RobotCamera.h"

#include <QFile>
#include <QPainter>

namespace glimmora {

StandInCameraBackend::StandInCameraBackend(QSize size, QObject* parent) : CameraBackend(parent), size_(size) {}

StandInCameraBackend::StandInCameraBackend(QByteArray jpeg, QObject* parent)
    : CameraBackend(parent), jpeg_(std::move(jpeg))
{
}

std::unique_ptr<StandInCameraBackend> StandInCameraBackend::fromEnvironment()
{
    const QString path = qEnvironmentVariable("GLIMMORA_CAMERA_FILE");
    std::unique_ptr<StandInCameraBackend> backend;
    if (!path.isEmpty()) {
        // A file that can't be opened leaves backend null, so the pattern takes over below. An
        // empty file ends in the pattern too, because start() and defaultShot() test jpeg_ for
        // emptiness.
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            backend = std::make_unique<StandInCameraBackend>(file.readAll());
    }
    if (!backend)
        backend = std::make_unique<StandInCameraBackend>();
    // Ten pictures a second: enough for the preview watchdog to see a
    // living camera, little load for a long demo or soak run.
    backend->setFrameIntervalMs(100);
    return backend;
}

QImage StandInCameraBackend::testPattern(QSize size, int frameNumber)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(0x5a, 0x5e, 0x66));
    QPainter p(&image);
    const int w = size.width();
    const int h = size.height();
    // 1920 x 1440 gives a grid of 1440 / 12 = 120 pixels. The floor of 8 keeps the step above zero
    // for tiny sizes, where the loops below would never end.
    const int step = std::max(8, std::min(w, h) / 12);
    p.setPen(QPen(QColor(0x80, 0x84, 0x8c), std::max(1, step / 16)));
    for (int x = 0; x < w; x += step)
        p.drawLine(x, 0, x, h);
    for (int y = 0; y < h; y += step)
        p.drawLine(0, y, w, y);
    // A gradient band across the lower third, moved by the frame number; cool
    // colours, so the kiosk's yellow texts stay readable over it.
    QLinearGradient band(0, 0, w, 0);
    band.setColorAt(0, QColor(0x1e, 0x6f, 0x9f));
    band.setColorAt(1, QColor(0x2e, 0x3a, 0x8c));
    // With 1440 lines and a step of 120 the top lies at 900, 912, 924, 936 or 948, then starts
    // over, so only the bit row tells shots 1 and 6 apart.
    const int bandTop = 2 * h / 3 - step / 2 + (frameNumber % 5) * step / 10;
    p.fillRect(QRect(0, bandTop, w, step), band);
    const QSize corner(w / 5, h / 5);
    p.fillRect(QRect(QPoint(0, 0), corner), Qt::red);
    p.fillRect(QRect(QPoint(w - corner.width(), 0), corner), Qt::green);
    p.fillRect(QRect(QPoint(0, h - corner.height()), corner), Qt::blue);
    p.fillRect(QRect(QPoint(w - corner.width(), h - corner.height()), corner), Qt::white);
    // A circle shows a squeezed aspect ratio at once.
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, std::max(2, step / 6)));
    p.setBrush(Qt::NoBrush);
    const int r = std::min(w, h) / 3;
    p.drawEllipse(QPoint(w / 2, h / 2), r, r);
    if (frameNumber > 0) {
        // Every shot differs from the last: photos of the same scene must
        // not look like one photo sent twice.
        constexpr int bits = 24;
        // 1920 pixels leave 1152 between the corner blocks; divided by 26 that is 44 a cell, with
        // the spare two cells as a gap at the sides. The highest bit comes first: shot 5 ends in
        // white, black, white.
        const int cell = std::max(1, (w - 2 * corner.width()) / (bits + 2));
        const int left = (w - bits * cell) / 2;
        for (int bit = 0; bit < bits; ++bit)
            p.fillRect(QRect(left + bit * cell, cell, cell, cell),
                       (frameNumber >> (bits - 1 - bit)) & 1 ? Qt::white : Qt::black);
    }
    return image;
}

void StandInCameraBackend::setAvailable(bool available)
{
    std::lock_guard lock(mutex_);
    available_ = available;
}

void StandInCameraBackend::queueShot(const CameraShot& shot)
{
    std::lock_guard lock(mutex_);
    script_.push_back(Scripted{false, {}, shot});
}

void StandInCameraBackend::queueFailure(const QString& text)
{
    std::lock_guard lock(mutex_);
    script_.push_back(Scripted{true, text, {}});
}

void StandInCameraBackend::setHoldCaptures(bool hold)
{
    std::lock_guard lock(mutex_);
    hold_ = hold;
}

void StandInCameraBackend::stall()
{
    std::lock_guard lock(mutex_);
    stalled_ = true;
}

void StandInCameraBackend::setInputsChanged()
{
    QMetaObject::invokeMethod(
        this, [this] { emit inputsChanged(); }, Qt::QueuedConnection);
}

void StandInCameraBackend::pushFrame()
{
    QMetaObject::invokeMethod(
        this, [this] { sendPreview(); }, Qt::QueuedConnection);
}

void StandInCameraBackend::sendPreview()
{
    {
        // The lock ends before the signal goes out, so a directly connected slot may call the
        // script setters without blocking on the same mutex.
        std::lock_guard lock(mutex_);
        if (stalled_)
            return;
    }
    if (running_ && !preview_.isNull())
        emit previewFrame(preview_);
}

void StandInCameraBackend::releaseHeld()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            int count = 0;
            {
                std::lock_guard lock(mutex_);
                count = std::exchange(held_, 0);
            }
            deliver(count);
        },
        Qt::QueuedConnection);
}

bool StandInCameraBackend::configure()
{
    ++configures_;
    std::lock_guard lock(mutex_);
    configured_ = available_;
    return configured_;
}

void StandInCameraBackend::start()
{
    if (!configured_)
        return;
    ++starts_;
    running_ = true;
    QImage preview;
    if (!jpeg_.isEmpty()) {
        if (auto photo = photoFromShot(CameraShot{jpeg_, {}, {}}))
            preview = orientedUpright(photo->image, photo->orientation);
    } else {
        // The number is used but not raised, so a restart uses up no shot number.
        preview = testPattern(size_, frameNumber_);
    }
    if (preview.width() > 1280)
        preview = preview.scaledToWidth(1280, Qt::SmoothTransformation);
    preview_ = preview;
    sendPreview();
    if (frameIntervalMs_ > 0) {
        // Made here, on the camera's thread, where it must run.
        if (!frameTimer_) {
            frameTimer_ = new QTimer(this);
            connect(frameTimer_, &QTimer::timeout, this, &StandInCameraBackend::sendPreview);
        }
        frameTimer_->start(frameIntervalMs_);
    }
}

void StandInCameraBackend::stop()
{
    running_ = false;
    if (frameTimer_)
        frameTimer_->stop();
}

void StandInCameraBackend::release()
{
    ++releases_;
    stop();
    configured_ = false;
    // A hung session's captures are never answered; the next one is healthy.
    std::lock_guard lock(mutex_);
    stalled_ = false;
    // hold_, available_ and script_ are kept, so answers still queued go to the next session.
    held_ = 0;
}

void StandInCameraBackend::capture()
{
    ++captures_;
    {
        std::lock_guard lock(mutex_);
        if (stalled_)
            return;
        if (hold_) {
            // Only a count is kept: which scripted answer a held capture gets is decided when it
            // is released.
            ++held_;
            return;
        }
    }
    deliver(1);
}

CameraShot StandInCameraBackend::defaultShot()
{
    if (!jpeg_.isEmpty())
        return CameraShot{jpeg_, {}, {}};
    // Raised before use, so the first shot is number 1 and has a bit row; 0 would draw none.
    return CameraShot{{}, testPattern(size_, ++frameNumber_), {}};
}

void StandInCameraBackend::deliver(int count)
{
    for (int i = 0; i < count; ++i) {
        std::optional<Scripted> next;
        {
            std::lock_guard lock(mutex_);
            if (!script_.empty()) {
                next = std::move(script_.front());
                script_.pop_front();
            }
        }
        if (next && next->fail)
            emit shotFailed(next->text);
        else
            emit shotReady(next ? next->shot : defaultShot());
    }
}

} // namespace glimmora
