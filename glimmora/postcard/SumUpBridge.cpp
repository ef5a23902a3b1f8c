#include "SumUpBridge.h"

#include <QFile>
#include <QtDebug>

namespace glimmora {

SumUpBridge::SumUpBridge(QObject* parent) : QObject(parent), scriptUrl_(defaultScriptUrl()) {}

QString SumUpBridge::defaultScriptUrl() { return QStringLiteral(GLIMMORA_SUMUP_SCRIPT_URL); }

void SumUpBridge::setCheckoutId(const QString& id)
{
    if (id == checkoutId_)
        return;
    checkoutId_ = id;
    emit checkoutIdChanged();
    emit pageChanged();
}

void SumUpBridge::setScriptUrl(const QString& url)
{
    if (url == scriptUrl_)
        return;
    scriptUrl_ = url;
    emit scriptUrlChanged();
    emit pageChanged();
}

QString SumUpBridge::scriptString(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\':
            out += QStringLiteral("\\\\");
            break;
        case '\'':
            out += QStringLiteral("\\'");
            break;
        case '\n':
            out += QStringLiteral("\\n");
            break;
        case '\r':
            out += QStringLiteral("\\r");
            break;
        case 0x2028:
            out += QStringLiteral("\\u2028");
            break;
        case 0x2029:
            out += QStringLiteral("\\u2029");
            break;
        // "</script>" inside the string would end the script element.
        case '<':
            out += QStringLiteral("\\x3c");
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The provider's documented Payment Widget: SumUpCard.mount with the id of
// the element it renders into, the checkout and a callback for its events
// ("sent", "invalid", "auth-screen", "error", "success"). Only the event's
// type goes to the app, never its body. When the script did not load (no
// network), there is no SumUpCard and the page stays empty.
QString SumUpBridge::checkoutPage(const QString& checkoutId, const QString& scriptUrl)
{
    const QStringList lines{
        QStringLiteral("<!DOCTYPE html><html><head>"),
        QStringLiteral("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
        QStringLiteral("<style>body{margin:0;font-family:-apple-system,sans-serif}"),
        QStringLiteral("#sumup-card{min-height:100vh}</style>"),
        QStringLiteral("<script src=\"") + scriptUrl.toHtmlEscaped() + QStringLiteral("\"></script>"),
        QStringLiteral("</head><body>"),
        QStringLiteral("<div id=\"sumup-card\"></div>"),
        QStringLiteral("<script>"),
        QStringLiteral("if (window.SumUpCard) SumUpCard.mount({"),
        QStringLiteral("    id: 'sumup-card',"),
        QStringLiteral("    checkoutId: '") + scriptString(checkoutId) + QStringLiteral("',"),
        QStringLiteral("    locale: 'de-DE',"),
        QStringLiteral("    onResponse: function(type, body) {"),
        QStringLiteral("        window.webkit.messageHandlers.sumup.postMessage("),
        QStringLiteral("            JSON.stringify({type: type}));"),
        QStringLiteral("    }"),
        QStringLiteral("});"),
        QStringLiteral("</script></body></html>"),
    };
    return lines.join(QLatin1Char('\n'));
}

QString SumUpBridge::bridgeScript()
{
    static const QString script = [] {
        QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        QString channel;
        if (file.open(QIODevice::ReadOnly))
            channel = QString::fromUtf8(file.readAll());
        else
            qWarning("glimmora: the web channel script is missing; the checkout cannot report");
        return channel + QStringLiteral(R"JS(
(function() {
    var queue = [];
    var bridge = null;
    var handler = {
        postMessage: function(body) {
            if (bridge) bridge.post(body); else queue.push(body);
        }
    };
    window.webkit = window.webkit || {};
    window.webkit.messageHandlers = window.webkit.messageHandlers || {};
    window.webkit.messageHandlers.sumup = handler;
    if (typeof qt === 'undefined' || !qt.webChannelTransport) return;
    new QWebChannel(qt.webChannelTransport, function(channel) {
        bridge = channel.objects.sumupBridge;
        while (queue.length) bridge.post(queue.shift());
    });
})();
)JS");
    }();
    return script;
}

void SumUpBridge::post(const QJsonValue& body) { emit response(body.isString() ? body.toString() : QString()); }

} // namespace glimmora
