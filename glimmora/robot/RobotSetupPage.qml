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

    Item {
        id: form
        objectName: "setupForm"
        anchors.fill: parent
        visible: !setup.showsKiosk

        NavigationBar {
            id: bar
            objectName: "navigationBar"
            anchors { top: parent.top; left: parent.left; right: parent.right }
            title: "Fotoautomat"
        }

        Flickable {
            anchors { top: bar.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }
            contentWidth: width
            contentHeight: Math.max(height, column.implicitHeight + 2 * Theme.padding)
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            Column {
                id: column
                width: parent.width - 2 * Theme.padding
                x: Theme.padding
                y: Math.max(Theme.padding, (parent.height - implicitHeight) / 2)
                spacing: 16

                Icon {
                    objectName: "setupIcon"
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "camera.metering.matrix"
                    size: 48
                    color: Theme.yellow
                }
                Text {
                    objectName: "setupTitle"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Fotoautomat einrichten"
                    font: Theme.headline
                    color: Theme.primary
                }
                Text {
                    objectName: "setupHint"
                    width: parent.width
                    text: "Roboter-Token eingeben: in der Web-Konsole des Stands (Adresse des Stands + /console/) unter „Geräte“."
                    font: Theme.subheadline
                    color: Theme.secondary
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                }
                TextField {
                    id: tokenField
                    objectName: "tokenField"
                    width: parent.width
                    text: setup.tokenInput
                    onTextEdited: setup.tokenInput = text
                    placeholderText: "Roboter-Token"
                    echoMode: setup.tokenShown ? TextInput.Normal : TextInput.Password
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    color: Theme.primary
                    placeholderTextColor: Theme.secondary
                    font: Theme.body
                    leftPadding: 12; rightPadding: 12; topPadding: 9; bottomPadding: 9
                    selectByMouse: true
                    // Return does nothing: only the button starts the check.
                    Keys.onReturnPressed: (event) => { event.accepted = true }
                    Keys.onEnterPressed: (event) => { event.accepted = true }
                    background: Rectangle {
                        radius: 8
                        color: Theme.tertiaryFill
                        border.width: 1
                        border.color: tokenField.activeFocus ? Theme.yellow : Qt.lighter(Theme.tertiaryFill, 1.6)
                    }
                }
                // A long token is easily mistyped behind dots.
                CheckBox {
                    id: showToken
                    objectName: "showTokenBox"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Token anzeigen"
                    checked: setup.tokenShown
                    onToggled: setup.tokenShown = checked
                    font: Theme.subheadline
                    contentItem: Text {
                        leftPadding: showToken.indicator.width + 8
                        text: showToken.text
                        font: showToken.font
                        color: Theme.secondary
                        verticalAlignment: Text.AlignVCenter
                    }
                }
                GoldButton {
                    objectName: "startRobotButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Fotoautomat starten"
                    onClicked: setup.startRobot()
                }
                Text {
                    objectName: "checkErrorText"
                    width: parent.width
                    visible: setup.hasCheckError
                    text: setup.checkError
                    font: Theme.footnote
                    color: Theme.red
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                }
            }
        }
    }
}
