import QtQuick
import Glimmora.Media

// One row of a FormSection: at least 44 points high, content inset by the
// default padding and centred vertically.
Item {
    id: row
    default property alias content: box.data
    width: parent ? parent.width : 0
    implicitHeight: Math.max(44, box.childrenRect.height + 22)
    Item {
        id: box
        x: Theme.padding
        width: row.width - 2 * Theme.padding
        height: childrenRect.height
        anchors.verticalCenter: parent.verticalCenter
    }
}
