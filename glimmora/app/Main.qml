import QtQuick
import QtQuick.Controls.Basic
import Glimmora.Media
import Glimmora.Context
import Glimmora.App

// The one window: a phone-sized frame around the role chooser. The app
// hands it the run's services and the role to open as it creates it.
ApplicationWindow {
    id: window
    required property AppContext context
    // "" = the chooser itself.
    required property string startRole
    objectName: "glimmoraWindow"
    width: 390
    height: 844
    visible: true
    title: "Glimmora"
    color: Theme.background

    RootPage {
        context: window.context
        startRole: window.startRole
        anchors.fill: parent
    }
}
