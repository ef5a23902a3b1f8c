#pragma once

// The admin PIN that lets staff leave a kiosk opened from the chooser: the
// hidden corner alone is something a visitor may find by chance. The PIN
// is checked by the stand (a login, in the request body), so it is the
// stand's PIN and its lockout, not one kept in the app.

#include "ScreenModel.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace glimmora {

class StaffPinCheck : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
public:
    explicit StaffPinCheck(QObject* parent = nullptr) : ScreenModel(parent) {}

    bool busy() const { return busy_; }
    QString error() const { return error_; }

    Q_INVOKABLE void check(const QString& pin);
    Q_INVOKABLE void reset();

signals:
    void changed();
    void accepted();

private:
    QCoro::Task<> checkTask(QString pin);

    bool busy_ = false;
    QString error_;
};

} // namespace glimmora
