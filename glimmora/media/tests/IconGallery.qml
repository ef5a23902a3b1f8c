import QtQuick
import Glimmora.Media

// Every symbol of the icon table with its name, to look at the choices.
Rectangle {
    color: Theme.background
    Grid {
        anchors.fill: parent
        anchors.margins: 8
        columns: 4
        spacing: 6
        Repeater {
            model: IconTable.symbolNamesList()
            Column {
                width: 88
                spacing: 2
                Icon { name: modelData; size: 36; color: Theme.yellow; anchors.horizontalCenter: parent.horizontalCenter }
                Text {
                    width: parent.width
                    text: modelData
                    color: Theme.secondary
                    font.pixelSize: 9
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WrapAnywhere
                }
            }
        }
    }
}
