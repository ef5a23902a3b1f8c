import QtQuick
import QtQuick.Controls.Basic
import Glimmora.Media
import Glimmora.Context
import Glimmora.App

// The one window: a phone-sized frame around the role chooser.
ApplicationWindow {
    id: window
    objectName: "glimmoraWindow"
    width: 390
    height: 844
    visible: true
    title: "Glimmora"
    color: Theme.background

    RootPage {
        context: glimmoraApp.context
        startRole: glimmoraApp.startRole
        anchors.fill: parent
    }
}
