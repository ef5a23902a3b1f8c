#pragma once

#include <QObject>

class QSocketNotifier;

namespace glimmora {

// SIGTERM (systemd stopping the kiosk) and SIGINT end the event loop through
// QCoreApplication::quit(), so the normal exit path runs and writes still
// pending (a token just saved) reach their store. The handler only writes
// the signal's number to a pipe; everything else happens on the main thread.
// One at a time per process; its end puts the default handlers back.
class QuitOnSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitOnSignals(QObject* parent = nullptr);
    ~QuitOnSignals() override;

    bool isInstalled() const { return notifier_ != nullptr; }

signals:
    void received(int signalNumber);

private:
    void drain();

    QSocketNotifier* notifier_ = nullptr;
};

} // namespace glimmora
