import QtQuick
import QtQuick.Window
import Glimmora.Context
import Glimmora.Kiosk
import Glimmora.Media
import Glimmora.Display

// The stand's display: black, the photo of the moment, the codes bottom left
// and the selfie code bottom right. Two photo slots take turns: the hidden
// one loads the next photo ahead, and a photo is faded in only once it has
// loaded, so a change never shows an empty frame.
Item {
    id: kiosk
    property AppContext context
    property string token
    // Screen tests keep their window size.
    property bool fullScreen: true
    property alias view: view
    // The cross-fade between two photos.
    property int fadeMs: 450
    signal closeRequested()
    // The server refused the kiosk's token: the setup shows again.
    signal tokenRefused()

    DisplayView {
        id: view
        objectName: "displayView"
        context: kiosk.context
        token: kiosk.token
        photoWidthPx: Math.round(kiosk.width * (Screen.devicePixelRatio > 0 ? Screen.devicePixelRatio : 1))
        onCurrentChanged: kiosk.sync()
        onTokenRefused: kiosk.tokenRefused()
    }

    KioskMode {
        objectName: "kioskMode"
        context: kiosk.context
        fullScreen: kiosk.fullScreen
    }

    Rectangle {
        anchors.fill: parent
        color: "black"
    }

    // 0: slotA is in front.
    property int front: 0
    readonly property Item frontSlot: front === 0 ? slotA : slotB
    readonly property Item backSlot: front === 0 ? slotB : slotA

    function sync() {
        const want = view.currentUrl.toString()
        if (want === "")
            return
        if (frontSlot.url.toString() === want) {
            preload()
            return
        }
        if (backSlot.url.toString() !== want)
            backSlot.url = view.currentUrl
        if (backSlot.phase !== "loading") {
            front = 1 - front
            // A slot that never got to fade in (the photo came quickly) sends
            // no opacity change to 0 that would preload it.
            preload()
        }
    }
    // Only into a slot that has faded out completely.
    function preload() {
        const next = view.nextUrl.toString()
        if (next === "" || backSlot.opacity > 0 || backSlot.url.toString() === next
                || next === frontSlot.url.toString())
            return
        backSlot.url = view.nextUrl
    }

    Repeater {
        model: 2
        delegate: RemotePhoto {
            required property int index
            objectName: "photoSlot" + index
            anchors.fill: parent
            opacity: kiosk.front === index && view.hasCurrent ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: kiosk.fadeMs; easing.type: Easing.InOutQuad } }
            onPhaseChanged: kiosk.sync()
            onOpacityChanged: if (opacity === 0) kiosk.preload()
            Component.onCompleted: if (index === 0) kiosk.slotA = this; else kiosk.slotB = this
        }
    }
    property Item slotA
    property Item slotB

    Text {
        objectName: "waitingText"
        anchors.centerIn: parent
        visible: !view.hasCurrent
        text: "Warte auf Fotos …"
        font: Theme.body
        color: Qt.rgba(1, 1, 1, 0.6)
    }

    Row {
        id: qrRow
        objectName: "qrRow"
        anchors { left: parent.left; bottom: parent.bottom; margins: Theme.padding }
        spacing: 16
        QrTile {
            objectName: "galleryTile"
            visible: view.galleryLink !== ""
            text: view.galleryLink
            caption: "Galerie"
        }
        QrTile {
            objectName: "wifiTile"
            visible: view.wifiPayload !== ""
            text: view.wifiPayload
            caption: "WLAN"
        }
    }

    // The code the selfie screen sends visitors to; big enough for two metres.
    // On a dark backdrop, so it reads over a bright photo too; beside the
    // code tiles where the width allows, else at the top, clear of them.
    readonly property bool selfieCodeBesideTiles:
        kiosk.width - qrRow.width - 3 * Theme.padding >= selfieCodeBox.width
    Rectangle {
        objectName: "selfieCodeBox"
        id: selfieCodeBox
        anchors.right: parent.right
        anchors.rightMargin: Theme.padding
        y: kiosk.selfieCodeBesideTiles ? kiosk.height - height - Theme.padding : Theme.padding
        visible: view.selfieCode !== ""
        width: codeColumn.implicitWidth + 2 * 14
        height: codeColumn.implicitHeight + 2 * 10
        radius: 12
        color: Qt.rgba(0, 0, 0, 0.85)
        Column {
            id: codeColumn
            anchors.centerIn: parent
            spacing: 2
            Text {
                objectName: "selfieCodeCaption"
                anchors.right: parent.right
                text: "Selfie-Code"
                font: Theme.caption
                color: "white"
            }
            Text {
                objectName: "selfieCodeText"
                anchors.right: parent.right
                text: view.selfieCode
                font.family: Theme.body.family
                // About 7 cm tall digits on a 10" tablet, smaller on a phone.
                font.pixelSize: Math.max(32, Math.min(96, Math.round(kiosk.width / 14)))
                font.bold: true
                font.letterSpacing: 4
                color: "white"
            }
        }
    }

    // No pointer over the kiosk.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.NoButton
        hoverEnabled: true
        cursorShape: Qt.BlankCursor
    }
}
