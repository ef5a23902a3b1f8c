import QtQuick
import QtQuick.Controls.Basic
import Glimmora.Media

// A plain title-bar button: text and/or icon in the accent colour.
AbstractButton {
    id: control
    property string iconName: ""
    property bool prominent: false   // the confirm action ("Fertig") is bold
    property color tint: Theme.accent

    padding: 6
    font: prominent ? Theme.headline : Theme.body
    opacity: !enabled ? 0.4 : (down ? 0.5 : 1.0)
    Accessible.name: text
    focusPolicy: Qt.StrongFocus

    contentItem: Row {
        spacing: 4
        Icon {
            name: control.iconName
            visible: control.iconName !== ""
            size: 22
            color: control.tint
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: control.text
            visible: control.text !== ""
            font: control.font
            color: control.tint
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    background: Item {
        implicitWidth: 32
        implicitHeight: 32
    }
}
