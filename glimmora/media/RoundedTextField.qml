import QtQuick
import QtQuick.Controls.Basic
import Glimmora.Media

// A single-line field with a rounded border, as the gallery, the visitor
// entry and the photographer's registration use it.
TextField {
    id: field
    color: Theme.primary
    placeholderTextColor: Theme.secondary
    font: Theme.body
    leftPadding: 12; rightPadding: 12; topPadding: 9; bottomPadding: 9
    selectByMouse: true
    background: Rectangle {
        radius: 8
        color: Theme.tertiaryFill
        border.width: 1
        border.color: field.activeFocus ? Theme.yellow : Qt.lighter(Theme.tertiaryFill, 1.6)
    }
}
