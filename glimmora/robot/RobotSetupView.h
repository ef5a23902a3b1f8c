#pragma once

#include "ScreenModel.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <optional>

namespace glimmora {

// The robot role's first screen: the operator types the robot token, the
// backend checks it, and once it is accepted (or one is stored already) the
// kiosk takes the screen's place.
class RobotSetupView : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString tokenInput READ tokenInput WRITE setTokenInput NOTIFY tokenInputChanged)
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    Q_PROPERTY(bool hasCheckError READ hasCheckError NOTIFY checkErrorChanged)
    Q_PROPERTY(QString checkError READ checkErrorText NOTIFY checkErrorChanged)
    // The kiosk shows instead of the form: active and a robot token stored.
    Q_PROPERTY(bool showsKiosk READ showsKiosk NOTIFY activeChanged)
    // The stored robot token the kiosk is built with ("" while none).
    Q_PROPERTY(QString kioskToken READ kioskToken NOTIFY activeChanged)
public:
    static constexpr int minimumTokenLength = 8;

    explicit RobotSetupView(QObject* parent = nullptr);
    ~RobotSetupView() override;

    QString tokenInput() const { return tokenInput_; }
    void setTokenInput(const QString& text);
    bool active() const { return active_; }
    const std::optional<QString>& checkError() const { return checkError_; }
    bool hasCheckError() const { return checkError_.has_value(); }
    QString checkErrorText() const { return checkError_.value_or(QString()); }
    bool showsKiosk() const;
    QString kioskToken() const;

    // Spaces and tabs off both ends; line breaks stay.
    static QString trimmedToken(const QString& text);

    // "Fotoautomat starten".
    Q_INVOKABLE void startRobot();
    QCoro::Task<> startRobotTask();

signals:
    void tokenInputChanged();
    void activeChanged();
    void checkErrorChanged();

protected:
    // The stored robot token fills the form and, if there, opens the kiosk.
    void start() override;

private:
    void setCheckError(std::optional<QString> error);

    QString tokenInput_;
    bool active_ = false;
    std::optional<QString> checkError_;
};

} // namespace glimmora
