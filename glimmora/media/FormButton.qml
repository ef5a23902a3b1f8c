import QtQuick
import QtQuick.Controls.Basic
import Glimmora.Media

// A whole-row button of a FormSection, its label in the accent colour (or
// red for a destructive action).
AbstractButton {
    id: control
    property bool destructive: false
    width: parent ? parent.width : 0
    implicitHeight: 44
    font: Theme.body
    Accessible.name: text
    focusPolicy: Qt.StrongFocus
    opacity: enabled ? 1.0 : 0.4

    contentItem: Text {
        leftPadding: Theme.padding
        rightPadding: Theme.padding
        text: control.text
        font: control.font
        color: control.destructive ? Theme.red : Theme.accent
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        color: control.down ? Theme.tertiaryFill : "transparent"
    }
}
