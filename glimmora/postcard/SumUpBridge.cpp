#include "SumUpBridge.h"

#include <QFile>
#include <QtDebug>

namespace glimmora {

SumUpBridge::SumUpBridge(QObject* parent) : QObject(parent), scriptOrigin_(defaultScriptOrigin()) {}

QString SumUpBridge::defaultScriptOrigin()
{
    return QStringLiteral(GLIMMORA_SUMUP_SCRIPT_ORIGIN);
}

void SumUpBridge::setCheckoutId(const QString& id)
{
    if (id == checkoutId_)
        return;
    checkoutId_ = id;
    emit checkoutIdChanged();
    emit pageChanged();
}

void SumUpBridge::setScriptOrigin(const QString& origin)
{
    if (origin == scriptOrigin_)
        return;
    scriptOrigin_ = origin;
    emit scriptOriginChanged();
    emit pageChanged();
}

QString SumUpBridge::scriptString(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\'': out += QStringLiteral("\\'"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case 0x2028: out += QStringLiteral("\\u2028"); break;
        case 0x2029: out += QStringLiteral("\\u2029"); break;
        // "</script>" inside the string would end the script element.
        case '<': out += QStringLiteral("\\x3c"); break;
        default: out += c;
        }
    }
    return out;
}

QString SumUpBridge::checkoutPage(const QString& checkoutId, const QString& scriptUrl)
{
    const QStringList lines{
        QStringLiteral("<!DOCTYPE html><html><head>"),
        QStringLiteral("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
        QStringLiteral("<style>body{margin:0;font-family:-apple-system,sans-serif}"),
        QStringLiteral("#sumup-payment</style>"),
        QStringLiteral("<script src=\"") + scriptUrl + QStringLiteral("\"></script>"),
        QStringLiteral("</head><body>"),
        QStringLiteral("<div id=\"sumup-payment\"></div>"),
        QStringLiteral("<script>"),
        QStringLiteral("window.sumup.pay({"),
        QStringLiteral("    checkoutId: '") + scriptString(checkoutId) + QStringLiteral("',"),
        QStringLiteral("    onResponse: function(type, body) {"),
        QStringLiteral("        window.webkit.messageHandlers.sumup.postMessage("),
        QStringLiteral("            JSON.stringify({type: type}));"),
        QStringLiteral("    },"),
        QStringLiteral("    onLoad: function() {}"),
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

void SumUpBridge::post(const QJsonValue& body)
{
    emit response(body.isString() ? body.toString() : QString());
}

} // namespace glimmora
