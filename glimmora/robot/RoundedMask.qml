import QtQuick

// Rounds the corners of what lies below by covering them in the colour
// around it; works on the software scene graph too, where masks do not.
Item {
    id: mask
    property real radius: 10
    property color color: "black"
    readonly property real reach: Math.max(1, radius * 0.3)

    Rectangle {
        x: -mask.reach
        y: -mask.reach
        width: mask.width + 2 * mask.reach
        height: mask.height + 2 * mask.reach
        color: "transparent"
        radius: mask.radius + mask.reach
        border.width: mask.reach
        border.color: mask.color
        antialiasing: true
    }
}
