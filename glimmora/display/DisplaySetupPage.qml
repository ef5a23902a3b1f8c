import QtQuick
import QtQuick.Controls.Basic
import Glimmora.Context
import Glimmora.Media
import Glimmora.Display

// The display role: the token form until a display token is stored, then the
// kiosk in its place.
Item {
    id: page
    property AppContext context
    signal closeRequested()
    // Screen tests keep their window size.
    property bool kioskFullScreen: true

    DisplaySetupView {
        id: setup
        objectName: "displaySetupView"
        context: page.context
    }
    onVisibleChanged: if (visible) setup.refresh()

    Loader {
        id: kioskLoader
        objectName: "kioskLoader"
        anchors.fill: parent
        active: setup.showsKiosk
        sourceComponent: Component {
            DisplayPage {
                context: page.context
                token: setup.kioskToken
                fullScreen: page.kioskFullScreen
                onTokenRefused: setup.tokenRefused()
            }
        }
    }

    TokenSetupForm {
        anchors.fill: parent
        model: setup
        title: "Ausgabe"
        iconName: "tv"
        heading: "Ausgabe-Gerät einrichten"
        hint: "Display-Token eingeben: in der Web-Konsole des Stands (Adresse des Stands + /console/) unter „Geräte“, Art Ausgabe-Gerät."
        placeholder: "Display-Token"
        startText: "Kiosk starten"
        startButtonName: "startKioskButton"
    }
}
