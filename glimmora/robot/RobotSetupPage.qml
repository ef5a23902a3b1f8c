import QtQuick
import QtQuick.Controls.Basic
import Glimmora.Media
import Glimmora.Context
import Glimmora.Robot

// The robot role: the token form until a robot token is accepted or stored,
// then the kiosk in its place.
Item {
    id: page
    signal closeRequested()
    property AppContext context
    // Screen tests keep their window size.
    property bool kioskFullScreen: true

    RobotSetupView {
        id: setup
        objectName: "robotSetupView"
        context: page.context
    }

    Loader {
        id: kioskLoader
        objectName: "kioskLoader"
        anchors.fill: parent
        active: setup.showsKiosk
        sourceComponent: Component {
            RobotPage {
                token: setup.kioskToken
                context: page.context
                fullScreen: page.kioskFullScreen
                onTokenRefused: setup.tokenRefused()
            }
        }
    }

    TokenSetupForm {
        anchors.fill: parent
        model: setup
        title: "Fotoautomat"
        iconName: "camera.metering.matrix"
        heading: "Fotoautomat einrichten"
        hint: "Roboter-Token eingeben: in der Web-Konsole des Stands (Adresse des Stands + /console/) unter „Geräte“."
        placeholder: "Roboter-Token"
        startText: "Fotoautomat starten"
        startButtonName: "startRobotButton"
    }
}
