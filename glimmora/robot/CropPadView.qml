import QtQuick
import Glimmora.Media
import Glimmora.Robot

// The pad: the crop rectangle on the pad's own proportions (no photo),
// moved by a drag anywhere and resized by the handle at its corner. The
// drag rules live in the CropEditorPad model.
Item {
    id: padView
    property CropEditorPad pad
    property color surround: Theme.elevatedBackground
    clip: true

    onWidthChanged: if (pad) pad.padWidth = width
    onHeightChanged: if (pad) pad.padHeight = height
    onPadChanged: if (pad) { pad.padWidth = width; pad.padHeight = height }

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.85)
    }
    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(Theme.yellow.r, Theme.yellow.g, Theme.yellow.b, 0.08)
    }
    Rectangle {
        objectName: "cropOutline"
        x: padView.pad ? padView.pad.cropX * padView.width : 0
        y: padView.pad ? padView.pad.cropY * padView.height : 0
        width: padView.pad ? padView.pad.cropW * padView.width : 0
        height: padView.pad ? padView.pad.cropH * padView.height : 0
        color: "transparent"
        border.width: 3
        border.color: Theme.yellow
    }
    MouseArea {
        objectName: "padDragArea"
        anchors.fill: parent
        preventStealing: true
        onPressed: (mouse) => padView.pad.press(mouse.x, mouse.y)
        onPositionChanged: (mouse) => padView.pad.drag(mouse.x, mouse.y)
        onReleased: padView.pad.release()
        onCanceled: padView.pad.release()
    }
    Rectangle {
        objectName: "resizeHandle"
        width: 22
        height: 22
        radius: 11
        color: Theme.yellow
        x: padView.pad ? (padView.pad.cropX + padView.pad.cropW) * padView.width - 11 : 0
        y: padView.pad ? (padView.pad.cropY + padView.pad.cropH) * padView.height - 11 : 0
    }
    RoundedMask {
        anchors.fill: parent
        radius: 10
        color: padView.surround
    }
}
