#pragma once

#include <QObject>

namespace glimmora {

// Open once the token store has read its entries at start. Role screens read
// their token when they are created, so RootView holds a role screen back
// while the gate is closed (a few milliseconds after start). Open unless the
// app closes it before loading the tokens.
class StartupGate : public QObject {
    Q_OBJECT
public:
    bool isOpen() const { return open_; }
    void setOpen(bool open);

signals:
    void openChanged();

private:
    using QObject::QObject;
    bool open_ = true;
};

} // namespace glimmora
