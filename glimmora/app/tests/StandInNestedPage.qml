import QtQuick
import Glimmora.Media

// Stands in for a page that opens a sheet of its own (the selfie's postcard).
Rectangle {
    id: page
    objectName: "standInNested"
    property var token
    property var context
    color: Theme.background
    function openInner() { inner.present("qrc:/app-tests/StandInRolePage.qml", {}) }
    ModalSheet {
        id: inner
        objectName: "innerSheet"
        anchors.fill: parent
    }
}
