import QtQuick
import Glimmora.Media

Rectangle {
    id: root
    color: Theme.background
    property int dismissals: 0
    property int failures: 0
    property alias sheet: sheet

    function show(url, props) { return sheet.present(url, props) }

    GoldButton { objectName: "underneath"; anchors.centerIn: parent; text: "Darunter" }

    ModalSheet {
        id: sheet
        anchors.fill: parent
        onDismissed: root.dismissals++
        onFailed: root.failures++
    }
}
