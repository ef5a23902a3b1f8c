import QtQuick
import Glimmora.Media
import Glimmora.Qr

// One code with its caption on a dark backdrop of its own, so the caption
// reads over any photo, a white one too; the code is left out when the text
// gives none.
Item {
    id: tile
    property string text
    property string caption
    readonly property real inset: 8
    implicitWidth: column.implicitWidth + 2 * inset
    implicitHeight: column.implicitHeight + 2 * inset

    Rectangle {
        objectName: "qrTileBackdrop"
        anchors.fill: parent
        radius: 10
        color: "black"
        opacity: 0.85
    }

    Column {
        id: column
        x: tile.inset
        y: tile.inset
        spacing: 6

        Rectangle {
            objectName: "qrTileCode"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: code.available
            width: 96; height: 96
            radius: 6
            color: "white"
            QrImage {
                id: code
                anchors.fill: parent
                text: tile.text
                pixelsPerModule: 5
            }
            // The code's square corners covered in the screen's black: rounds
            // them on the software scene graph too, where masks do not work.
            Rectangle {
                readonly property real reach: 3
                x: -reach; y: -reach
                width: parent.width + 2 * reach; height: parent.height + 2 * reach
                color: "transparent"
                radius: 6 + reach
                border.width: reach
                border.color: "black"
                antialiasing: true
            }
        }
        Text {
            objectName: "qrTileCaption"
            anchors.horizontalCenter: parent.horizontalCenter
            text: tile.caption
            font: Theme.caption
            color: Qt.rgba(1, 1, 1, 0.8)
        }
    }
}
