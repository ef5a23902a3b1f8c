import QtQuick
import QtQuick.Controls.Basic
import Glimmora.Media

// A multi-line field with a rounded border that grows with its text from
// minimumLines to maximumLines and scrolls beyond that.
Item {
    id: root
    property alias text: area.text
    property alias placeholderText: area.placeholderText
    property int minimumLines: 2
    property int maximumLines: 4
    readonly property real lineHeight: metrics.height
    readonly property int shownLines: Math.max(minimumLines, Math.min(maximumLines, area.lineCount))

    implicitHeight: shownLines * lineHeight + area.topPadding + area.bottomPadding
    implicitWidth: 200

    FontMetrics { id: metrics; font: area.font }

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: Theme.tertiaryFill
        border.width: 1
        border.color: area.activeFocus ? Theme.yellow : Qt.lighter(Theme.tertiaryFill, 1.6)
    }

    Flickable {
        id: flick
        anchors.fill: parent
        clip: true
        contentWidth: width
        boundsBehavior: Flickable.StopAtBounds
        TextArea.flickable: TextArea {
            id: area
            objectName: root.objectName + "Input"
            color: Theme.primary
            placeholderTextColor: Theme.secondary
            font: Theme.body
            wrapMode: TextEdit.Wrap
            leftPadding: 12; rightPadding: 12; topPadding: 9; bottomPadding: 9
            selectByMouse: true
            background: null
        }
    }
}
