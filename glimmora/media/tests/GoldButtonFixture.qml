import QtQuick
import Glimmora.Media

Rectangle {
    color: Theme.background
    property int clicks: 0
    Column {
        anchors.centerIn: parent
        spacing: 20
        GoldButton { objectName: "gold"; text: "Weiter"; onClicked: parent.parent.clicks++ }
        GoldButton { objectName: "goldIcon"; text: "Kamera"; iconName: "camera.fill" }
        GoldButton { objectName: "goldDisabled"; text: "Gesperrt"; enabled: false }
    }
}
