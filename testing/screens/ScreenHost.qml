import QtQuick
import QtQuick.Controls.Basic

// The window content of a screen test: the page as the first page of a
// StackView, as in the app's modal sheet.
Rectangle {
    id: host
    objectName: "screenHarnessHost"
    color: "black"

    function show(item) {
        return stack.push(item, {}, StackView.Immediate)
    }

    StackView {
        id: stack
        objectName: "screenHarnessStack"
        anchors.fill: parent
    }
}
