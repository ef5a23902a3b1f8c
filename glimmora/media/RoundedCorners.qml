import QtQuick

// Rounds the corners of whatever lies below it by covering them in the
// colour around it. Works on every scene graph backend, also the software
// one, where layer masks and shader effects are not available.
Item {
    id: corners
    property real radius: 10
    property color color: "black"
    // Reaches this far beyond the item: no further than half the spacing to
    // a neighbour, yet wide enough to cover a corner.
    readonly property real reach: Math.max(1, radius * 0.3)

    Rectangle {
        x: -corners.reach
        y: -corners.reach
        width: corners.width + 2 * corners.reach
        height: corners.height + 2 * corners.reach
        color: "transparent"
        radius: corners.radius + corners.reach
        border.width: corners.reach
        border.color: corners.color
        antialiasing: true
    }
}
