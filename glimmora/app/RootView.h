#pragma once
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace glimmora {
class RootView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool showSettings READ showSettings WRITE setShowSettings NOTIFY showSettingsChanged)
public:
    using QObject::QObject;
    bool showSettings() const { return showSettings_; }
    void setShowSettings(bool v) { if (v != showSettings_) { showSettings_ = v; emit showSettingsChanged(); } }
signals:
    void showSettingsChanged();
private:
    bool showSettings_ = false;
};
}
