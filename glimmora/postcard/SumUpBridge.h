#pragma once

#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace glimmora {

// The app's end of the card checkout page: builds the page that mounts the
// provider's Payment Widget (SumUpCard.mount) for one checkout and receives
// what the page posts through window.webkit.messageHandlers.sumup.postMessage
// (carried over the web channel). One bridge per web view.
class SumUpBridge : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString checkoutId READ checkoutId WRITE setCheckoutId NOTIFY checkoutIdChanged)
    // The widget script: the provider's (a build setting), a stand in test
    // mode's own stand-in, or a test's on loopback.
    Q_PROPERTY(QString scriptUrl READ scriptUrl WRITE setScriptUrl NOTIFY scriptUrlChanged)
    Q_PROPERTY(QString page READ page NOTIFY pageChanged)
    Q_PROPERTY(QString bridgeScript READ bridgeScript CONSTANT)
public:
    explicit SumUpBridge(QObject* parent = nullptr);

    QString checkoutId() const { return checkoutId_; }
    void setCheckoutId(const QString& id);
    QString scriptUrl() const { return scriptUrl_; }
    void setScriptUrl(const QString& url);
    QString page() const { return checkoutPage(checkoutId_, scriptUrl_); }

    // The page for one checkout: the checkout id as a script string that
    // nothing in it can end.
    static QString checkoutPage(const QString& checkoutId, const QString& scriptUrl);
    static QString scriptString(const QString& text);
    static QString defaultScriptUrl();
    // Injected before the page's own scripts: the web channel client and a
    // stand-in for WebKit's message handler that queues until it is connected.
    static QString bridgeScript();

    // Called by the page (over the web channel): a text body as it is, any
    // other body as the empty text.
    Q_INVOKABLE void post(const QJsonValue& body);

signals:
    void checkoutIdChanged();
    void scriptUrlChanged();
    void pageChanged();
    void response(const QString& text);

private:
    QString checkoutId_;
    QString scriptUrl_;
};

} // namespace glimmora
