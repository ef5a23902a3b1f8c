import QtQuick
import Glimmora.Kiosk
import Glimmora.Media

// Stands in for a kiosk page (slideshow, robot): the kiosk mode of the real
// pages, on a page that fills what it is given.
Rectangle {
    id: page
    objectName: "standInKiosk"
    property var token
    property var context
    color: "#204060"
    KioskMode {
        objectName: "standInKioskMode"
        context: page.context
        fullScreen: false
    }
    Text {
        anchors.centerIn: parent
        text: "Kiosk"
        color: "white"
        font: Theme.title
    }
}
