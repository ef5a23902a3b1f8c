#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <memory>

namespace glimmora {

// Keeps the display from dimming and locking while a kiosk is shown. Holds
// nest: the screen may sleep again once every hold has been released.
// Failures (no session bus, no screen saver service) are silent.
class ScreenAwake {
public:
    virtual ~ScreenAwake() = default;
    virtual void hold(const QString& reason) = 0;
    virtual void release() = 0;
};

// org.freedesktop.ScreenSaver: Inhibit(application, reason) -> cookie while
// held, UnInhibit(cookie) when the last hold goes. Calls are asynchronous:
// the screen never waits for the bus.
class DBusScreenAwake final : public ScreenAwake {
public:
    explicit DBusScreenAwake(QDBusConnection bus = QDBusConnection::sessionBus());
    ~DBusScreenAwake() override;

    void hold(const QString& reason) override;
    void release() override;

    static constexpr const char* service = "org.freedesktop.ScreenSaver";
    static constexpr const char* path = "/org/freedesktop/ScreenSaver";
    static constexpr const char* interface = "org.freedesktop.ScreenSaver";

private:
    void uninhibit(quint32 cookie);

    QDBusConnection bus_;
    // Replies arrive through it; it goes first when this object dies.
    std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
    int holds_ = 0;
    // The inhibit that is asked for or granted; a reply for an older one is
    // let go at once.
    quint64 generation_ = 0;
    bool cookieValid_ = false;
    quint32 cookie_ = 0;
};

} // namespace glimmora
