import QtQuick
import QtQuick.Controls.Basic
import Glimmora.Media

// The kiosks' token form, laid out from their one setup model: the token
// (masked unless shown), the start button, and why the form is back.
Item {
    id: form
    objectName: "setupForm"
    // The robot's or the display's KioskTokenSetup.
    property var model
    property string title
    property string iconName
    property string heading
    property string hint
    property string placeholder
    property string startText
    property string startButtonName: "startButton"
    visible: !form.model.showsKiosk

    NavigationBar {
        id: bar
        objectName: "navigationBar"
        anchors { top: parent.top; left: parent.left; right: parent.right }
        title: form.title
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
                name: form.iconName
                size: 48
                color: Theme.yellow
            }
            Text {
                objectName: "setupTitle"
                anchors.horizontalCenter: parent.horizontalCenter
                text: form.heading
                font: Theme.headline
                color: Theme.primary
            }
            Text {
                objectName: "setupHint"
                width: parent.width
                text: form.hint
                font: Theme.subheadline
                color: Theme.secondary
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
            TextField {
                id: tokenField
                objectName: "tokenField"
                width: parent.width
                text: form.model.tokenInput
                onTextEdited: form.model.tokenInput = text
                placeholderText: form.placeholder
                echoMode: form.model.tokenShown ? TextInput.Normal : TextInput.Password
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
                checked: form.model.tokenShown
                onToggled: form.model.tokenShown = checked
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
                objectName: form.startButtonName
                anchors.horizontalCenter: parent.horizontalCenter
                text: form.startText
                onClicked: form.model.submit()
            }
            Text {
                objectName: "checkErrorText"
                width: parent.width
                visible: form.model.hasCheckError
                text: form.model.checkError
                font: Theme.footnote
                color: Theme.red
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }
}
