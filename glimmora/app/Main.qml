import QtQuick
import QtQuick.Controls
import Glimmora.Media
import Glimmora.App

ApplicationWindow {
    width: 390; height: 844; visible: true
    color: Theme.background
    RootView { id: root }
    Column {
        anchors.centerIn: parent
        Text { text: "Glimmora " + root.showSettings; color: Theme.primary; font.pixelSize: 28 }
        GoldButton { text: "Öffnen"; onClicked: root.showSettings = !root.showSettings }
    }
}
