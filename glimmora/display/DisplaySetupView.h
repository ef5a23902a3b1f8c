#pragma once

#include "KioskTokenSetup.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

namespace glimmora {

// The display role's first screen: the display token once, then the kiosk in
// its place, also on every later start while the token stays stored. The
// token is not asked about here; a token the server refuses brings the form
// back from the kiosk's first poll.
class DisplaySetupView : public KioskTokenSetup {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit DisplaySetupView(QObject* parent = nullptr);
    ~DisplaySetupView() override;

    // "Kiosk starten".
    Q_INVOKABLE void startKiosk() { submit(); }
};

} // namespace glimmora
