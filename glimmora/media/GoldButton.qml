import QtQuick
import QtQuick.Controls

Button {
    id: control
    contentItem: Text {
        text: control.text
        font.pixelSize: 17
        font.weight: Font.DemiBold
        color: "black"
        horizontalAlignment: Text.AlignHCenter
    }
    topPadding: 10; bottomPadding: 10; leftPadding: 18; rightPadding: 18
    background: Rectangle {
        radius: height / 2
        color: Qt.rgba(1, 0.84, 0.04, control.pressed ? 0.6 : 0.9)
    }
}
