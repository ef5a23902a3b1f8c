import QtQuick
import QtQuick.Controls.Basic
import Glimmora.Media

// The app's main action button: headline label (and icon, if given) in
// black on a yellow capsule, 90 % opaque, 60 % while pressed. As wide as its
// label plus padding; disabled buttons fade to 40 %.
Button {
    id: control
    // Symbol name of an icon before the text (optional).
    property string iconName: ""

    topPadding: 10
    bottomPadding: 10
    leftPadding: 18
    rightPadding: 18
    font: Theme.headline
    opacity: enabled ? 1.0 : 0.4
    focusPolicy: Qt.StrongFocus
    Accessible.name: text

    contentItem: Row {
        spacing: 6
        Icon {
            objectName: "goldButtonIcon"
            name: control.iconName
            visible: control.iconName !== ""
            size: control.font.pixelSize
            color: "black"
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: control.text
            font: control.font
            color: "black"
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    background: Rectangle {
        objectName: "goldButtonBackground"
        implicitHeight: 20
        radius: height / 2
        color: Qt.rgba(Theme.yellow.r, Theme.yellow.g, Theme.yellow.b, control.down ? 0.6 : 0.9)
    }
}
