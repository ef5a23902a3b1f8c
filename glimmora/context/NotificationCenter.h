#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

namespace glimmora {

// The app's notification centre (one per context): a named notification with any
// object. The open-URL handler posts "zvOpenGallery" with a gallery token;
// RootView observes it.
class NotificationCenter : public QObject {
    Q_OBJECT
public:
    static constexpr const char* openGallery = "zvOpenGallery";

    // Delivered synchronously to every observer, on the caller's thread
    // (the main thread in the app).
    void post(const QString& name, const QVariant& object);

signals:
    void posted(const QString& name, const QVariant& object);

private:
    using QObject::QObject;
};

} // namespace glimmora
