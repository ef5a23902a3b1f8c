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

    Item {
        id: form
        objectName: "setupForm"
        anchors.fill: parent
        visible: !setup.showsKiosk

        NavigationBar {
            id: bar
            objectName: "navigationBar"
            anchors { top: parent.top; left: parent.left; right: parent.right }
            title: "Ausgabe"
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
                    name: "tv"
                    size: 48
                    color: Theme.yellow
                }
                Text {
                    objectName: "setupTitle"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Ausgabe-Gerät einrichten"
                    font: Theme.headline
                    color: Theme.primary
                }
                Text {
                    objectName: "setupHint"
                    width: parent.width
                    text: "Display-Token eingeben: in der Web-Konsole des Stands (Adresse des Stands + /console/) unter „Geräte“, Art Ausgabe-Gerät."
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
                    placeholderText: "Display-Token"
                    echoMode: setup.tokenShown ? TextInput.Normal : TextInput.Password
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    color: Theme.primary
                    placeholderTextColor: Theme.secondary
                    font: Theme.body
                    leftPadding: 12; rightPadding: 12; topPadding: 9; bottomPadding: 9
                    selectByMouse: true
                    // Return does nothing: only the button starts the kiosk.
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
                    objectName: "startKioskButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Kiosk starten"
                    onClicked: setup.startKiosk()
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
