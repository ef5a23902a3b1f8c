import QtQuick
import QtWebEngine
import QtWebChannel
import Glimmora.Postcard

// The card checkout: a local page that runs the provider's widget for one
// checkout and passes each of its events on as one response(text). The page
// is built and loaded once, when the view is made.
Item {
    id: root
    objectName: "sumUpWebView"
    property string checkoutId: ""
    property alias scriptUrl: bridge.scriptUrl
    property alias bridge: bridge
    property alias webView: web
    signal response(string text)

    SumUpBridge {
        id: bridge
        objectName: "sumUpBridge"
        WebChannel.id: "sumupBridge"
        checkoutId: root.checkoutId
        onResponse: (text) => root.response(text)
    }

    WebChannel {
        id: channel
        registeredObjects: [bridge]
    }

    WebEngineView {
        id: web
        objectName: "sumUpWeb"
        anchors.fill: parent
        webChannel: channel
        Component.onCompleted: {
            const script = WebEngine.script()
            script.name = "sumup-bridge"
            script.sourceCode = bridge.bridgeScript
            script.injectionPoint = WebEngineScript.DocumentCreation
            script.worldId = WebEngineScript.MainWorld
            userScripts.insert(script)
            // Let the owner set the checkout and the widget's script before
            // the one load.
            Qt.callLater(() => web.loadHtml(bridge.page))
        }
    }
}
