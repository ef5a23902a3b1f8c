#include "ScreenAwake.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <memory>

namespace glimmora {

DBusScreenAwake::DBusScreenAwake(QDBusConnection bus) : bus_(std::move(bus)) {}

DBusScreenAwake::~DBusScreenAwake()
{
    if (cookieValid_)
        uninhibit(cookie_);
}

void DBusScreenAwake::hold(const QString& reason)
{
    if (holds_++ > 0 || !bus_.isConnected())
        return;
    const quint64 generation = ++generation_;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Inhibit"));
    QString app = QCoreApplication::applicationName();
    if (app.isEmpty())
        app = QStringLiteral("Glimmora");
    call << app << reason;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), context_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_.get(), [this, watcher, generation] {
        watcher->deleteLater();
        QDBusPendingReply<quint32> reply = *watcher;
        if (reply.isError())
            return; // no screen saver here: nothing to keep awake
        if (generation != generation_ || holds_ == 0) {
            uninhibit(reply.value()); // released while asking
            return;
        }
        cookie_ = reply.value();
        cookieValid_ = true;
    });
}

void DBusScreenAwake::release()
{
    if (holds_ == 0 || --holds_ > 0)
        return;
    ++generation_;
    if (cookieValid_) {
        cookieValid_ = false;
        uninhibit(cookie_);
    }
}

void DBusScreenAwake::uninhibit(quint32 cookie)
{
    if (!bus_.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("UnInhibit"));
    call << cookie;
    bus_.asyncCall(call);
}

} // namespace glimmora
