import QtQuick
import Glimmora.Media

// A page's inline title bar: leading items, centred title, trailing items.
//   NavigationBar { title: "Einstellungen"; trailing: [ BarButton { text: "Fertig" } ] }
Rectangle {
    id: bar
    property string title: ""
    property alias leading: leadingRow.data
    property alias trailing: trailingRow.data

    implicitWidth: 390
    implicitHeight: 44
    color: Theme.background

    Row {
        id: leadingRow
        objectName: "navigationLeading"
        anchors.left: parent.left
        anchors.leftMargin: Theme.padding
        anchors.verticalCenter: parent.verticalCenter
        spacing: 16
    }

    Text {
        objectName: "navigationTitle"
        anchors.centerIn: parent
        width: Math.max(0, parent.width - 2 * Math.max(leadingRow.width, trailingRow.width) - 4 * Theme.padding)
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        text: bar.title
        visible: text !== ""
        font: Theme.headline
        color: Theme.primary
    }

    Row {
        id: trailingRow
        objectName: "navigationTrailing"
        anchors.right: parent.right
        anchors.rightMargin: Theme.padding
        anchors.verticalCenter: parent.verticalCenter
        spacing: 16
    }
}
