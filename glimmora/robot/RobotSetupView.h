#pragma once

#include "KioskTokenSetup.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

namespace glimmora {

// The robot role's first screen: the operator types the robot token, the
// backend checks it, and once it is accepted (or one is stored already) the
// kiosk takes the screen's place.
class RobotSetupView : public KioskTokenSetup {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit RobotSetupView(QObject* parent = nullptr);
    ~RobotSetupView() override;

    // "Fotoautomat starten".
    Q_INVOKABLE void startRobot() { submit(); }
    QCoro::Task<> startRobotTask() { return submitTask(); }

protected:
    bool checksWithServer() const override { return true; }
    QCoro::Task<std::optional<QString>> checkWithServer(QString token) override;
    void tokenAccepted() override;
};

} // namespace glimmora
