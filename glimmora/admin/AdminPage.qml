import QtQuick
import QtQuick.Controls.Basic
import Glimmora.Context
import Glimmora.Media
import Glimmora.Admin

// The admin role: the PIN form until an admin token is known, then the
// panel in its place.
Item {
    id: page
    property AppContext context
    signal closeRequested()

    AdminView {
        id: admin
        objectName: "adminView"
        context: page.context
    }

    Loader {
        id: panelLoader
        objectName: "panelLoader"
        anchors.fill: parent
        active: admin.loggedIn
        sourceComponent: Component {
            AdminPanelPage {
                context: page.context
                adminToken: admin.adminToken
                onLogout: admin.logOut()
                onSessionEnded: admin.endSession()
            }
        }
    }

    Item {
        id: form
        objectName: "loginForm"
        anchors.fill: parent
        visible: !admin.loggedIn

        NavigationBar {
            id: bar
            objectName: "navigationBar"
            anchors { top: parent.top; left: parent.left; right: parent.right }
            title: "Admin"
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
                    objectName: "loginIcon"
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "lock.shield"
                    size: 48
                    color: Theme.yellow
                }
                Text {
                    objectName: "loginTitle"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Admin-PIN"
                    font: Theme.headline
                    color: Theme.primary
                }
                TextField {
                    id: pinField
                    objectName: "pinField"
                    width: parent.width
                    text: admin.pin
                    onTextEdited: admin.pin = text
                    placeholderText: "PIN"
                    echoMode: TextInput.Password
                    // A PIN is 4 to 12 digits, as the server's console and
                    // `pin set` have it: a digits keypad, and nothing else
                    // gets into the field.
                    inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                    validator: RegularExpressionValidator { regularExpression: /[0-9]{0,12}/ }
                    maximumLength: 12
                    color: Theme.primary
                    placeholderTextColor: Theme.secondary
                    font: Theme.body
                    leftPadding: 12; rightPadding: 12; topPadding: 9; bottomPadding: 9
                    selectByMouse: true
                    // Enter logs in, as the button does.
                    onAccepted: if (admin.canLogIn) admin.logIn()
                    background: Rectangle {
                        radius: 8
                        color: Theme.tertiaryFill
                        border.width: 1
                        border.color: pinField.activeFocus ? Theme.yellow : Qt.lighter(Theme.tertiaryFill, 1.6)
                    }
                }
                GoldButton {
                    objectName: "loginButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Anmelden"
                    enabled: admin.canLogIn
                    onClicked: admin.logIn()
                }
                Text {
                    objectName: "loginError"
                    width: parent.width
                    visible: admin.hasError
                    text: admin.error
                    font: Theme.footnote
                    color: Theme.red
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                }
            }
        }
    }
}
