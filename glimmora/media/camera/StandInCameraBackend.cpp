#include "StandInCameraBackend.h"

#include "RobotCamera.h"

#include <QFile>
#include <QPainter>

namespace glimmora {

StandInCameraBackend::StandInCameraBackend(QSize size, QObject* parent)
    : CameraBackend(parent), size_(size)
{
}

StandInCameraBackend::StandInCameraBackend(QByteArray jpeg, QObject* parent)
    : CameraBackend(parent), jpeg_(std::move(jpeg))
{
}

std::unique_ptr<StandInCameraBackend> StandInCameraBackend::fromEnvironment()
{
    const QString path = qEnvironmentVariable("GLIMMORA_CAMERA_FILE");
    if (!path.isEmpty()) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            return std::make_unique<StandInCameraBackend>(file.readAll());
    }
    return std::make_unique<StandInCameraBackend>();
}

QImage StandInCameraBackend::testPattern(QSize size, int frameNumber)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(0x5a, 0x5e, 0x66));
    QPainter p(&image);
    const int w = size.width();
    const int h = size.height();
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

void StandInCameraBackend::releaseHeld()
{
    QMetaObject::invokeMethod(this, [this] {
        int count = 0;
        {
            std::lock_guard lock(mutex_);
            count = std::exchange(held_, 0);
        }
        deliver(count);
    }, Qt::QueuedConnection);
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
        preview = testPattern(size_, frameNumber_);
    }
    if (preview.width() > 1280)
        preview = preview.scaledToWidth(1280, Qt::SmoothTransformation);
    emit previewFrame(preview);
}

void StandInCameraBackend::stop()
{
    running_ = false;
}

void StandInCameraBackend::capture()
{
    ++captures_;
    {
        std::lock_guard lock(mutex_);
        if (hold_) {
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
