import QtQuick
import QtQuick.Controls.Basic
import Glimmora.Media

// The round shutter: a white ring with a yellow disc, dimmed to 40 % while
// disabled.
AbstractButton {
    id: control
    implicitWidth: 84
    implicitHeight: 84
    Accessible.name: "Auslöser"
    focusPolicy: Qt.StrongFocus

    contentItem: Item {}
    background: Item {
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: "transparent"
            border.width: 5
            border.color: "white"
        }
        Rectangle {
            objectName: "shutterDisc"
            anchors.centerIn: parent
            width: 68
            height: 68
            radius: 34
            color: Theme.yellow
            opacity: control.enabled ? (control.down ? 0.8 : 1.0) : 0.4
        }
    }
}
