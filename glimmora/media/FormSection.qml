import QtQuick
import Glimmora.Media

// A section of a settings-style form: a header over a rounded group of rows.
//   FormSection { header: "Verbindung"; FormRow { ... } FormSeparator {} FormRow { ... } }
Column {
    id: section
    property string header: ""
    default property alias rows: group.data

    spacing: 6

    Text {
        objectName: section.objectName !== "" ? section.objectName + "Header" : ""
        x: Theme.padding
        width: section.width - 2 * Theme.padding
        text: section.header
        visible: text !== ""
        font.family: Theme.footnote.family
        font.pixelSize: Theme.footnote.pixelSize
        font.capitalization: Font.AllUppercase
        color: Theme.secondary
    }

    Rectangle {
        width: section.width
        height: group.implicitHeight
        radius: 10
        color: Theme.elevatedBackground
        clip: true
        Column {
            id: group
            width: parent.width
        }
    }
}
