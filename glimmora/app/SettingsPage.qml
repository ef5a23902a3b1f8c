import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Glimmora.Media
import Glimmora.Context
import Glimmora.App

// Settings: backend instance, health check, deletion of all tokens.
Rectangle {
    id: page
    objectName: "settingsPage"
    signal closeRequested()
    property AppContext context
    color: Theme.background

    SettingsView {
        id: view
        objectName: "settingsView"
        context: page.context
    }

    NavigationBar {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        title: "Einstellungen"
        trailing: [
            BarButton {
                objectName: "doneButton"
                text: "Fertig"
                prominent: true
                onClicked: page.closeRequested()
            }
        ]
    }

    Flickable {
        id: scroll
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: form.implicitHeight + 2 * Theme.padding
        clip: true
        boundsBehavior: Flickable.DragOverBounds
        ScrollIndicator.vertical: ScrollIndicator { }

        Column {
            id: form
            x: Theme.padding
            y: Theme.padding
            width: scroll.width - 2 * Theme.padding
            spacing: 28

            FormSection {
                objectName: "instanceSection"
                width: parent.width
                header: "Zelvo-Instanz"

                FormRow {
                    RowLayout {
                        width: parent.width
                        spacing: 12
                        Text {
                            text: "Instanz"
                            font: Theme.body
                            color: Theme.primary
                            Layout.fillWidth: true
                        }
                        // The choice: one of the two built-in instances, or
                        // none marked for any other base URL.
                        Row {
                            objectName: "instancePicker"
                            spacing: 2
                            padding: 2
                            Repeater {
                                model: [
                                    { choice: "production", label: "Produktion", name: "instanceProduction" },
                                    { choice: "test", label: "Test", name: "instanceTest" }
                                ]
                                delegate: AbstractButton {
                                    id: option
                                    required property var modelData
                                    objectName: modelData.name
                                    checkable: false
                                    checked: view.instanceChoice === modelData.choice
                                    text: modelData.label
                                    font: Theme.subheadline
                                    leftPadding: 14
                                    rightPadding: 14
                                    topPadding: 6
                                    bottomPadding: 6
                                    Accessible.role: Accessible.RadioButton
                                    Accessible.checked: checked
                                    onClicked: view.chooseInstance(modelData.choice)
                                    contentItem: Text {
                                        text: option.text
                                        font: option.font
                                        color: option.checked ? "black" : Theme.primary
                                        horizontalAlignment: Text.AlignHCenter
                                    }
                                    background: Rectangle {
                                        radius: 7
                                        color: option.checked ? Theme.yellow
                                             : (option.down ? Theme.separator : Theme.tertiaryFill)
                                    }
                                }
                            }
                        }
                    }
                }
                FormSeparator { }
                FormRow {
                    Text {
                        objectName: "currentInstanceText"
                        width: parent.width
                        text: view.currentInstanceText
                        font: Theme.footnote
                        color: Theme.secondary
                        wrapMode: Text.WrapAnywhere
                    }
                }
                FormSeparator { }
                FormRow {
                    TextField {
                        id: customUrlField
                        objectName: "customUrlField"
                        width: parent.width
                        placeholderText: view.customUrlPlaceholder
                        placeholderTextColor: Theme.secondary
                        text: view.customUrl
                        onTextEdited: view.customUrl = text
                        font: Theme.body
                        color: Theme.primary
                        selectionColor: Theme.accent
                        selectedTextColor: "black"
                        leftPadding: 0
                        rightPadding: 0
                        inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText
                                          | Qt.ImhNoAutoUppercase | Qt.ImhSensitiveData
                        background: Item { }
                    }
                }
                FormSeparator { }
                FormButton {
                    objectName: "applyCustomUrlButton"
                    text: "Eigene URL übernehmen"
                    onClicked: view.applyCustomUrl()
                }
                FormRow {
                    visible: view.urlError !== ""
                    Text {
                        objectName: "urlErrorText"
                        width: parent.width
                        text: view.urlError
                        font: Theme.footnote
                        color: Theme.red
                        wrapMode: Text.Wrap
                    }
                }
            }

            FormSection {
                objectName: "connectionSection"
                width: parent.width
                header: "Verbindung"

                FormButton {
                    objectName: "healthCheckButton"
                    text: "Health-Check"
                    onClicked: view.runHealthCheck()
                }
                FormSeparator { visible: healthRow.visible }
                FormRow {
                    id: healthRow
                    visible: view.health !== ""
                    Text {
                        objectName: "healthText"
                        width: parent.width
                        text: view.health
                        font: Theme.footnote
                        color: Theme.primary
                        wrapMode: Text.Wrap
                    }
                }
            }

            FormSection {
                objectName: "deviceSection"
                width: parent.width
                header: "Gerät"

                FormRow {
                    Text {
                        objectName: "credentialStoreText"
                        width: parent.width
                        text: view.credentialStore
                        font: Theme.footnote
                        color: Theme.secondary
                        wrapMode: Text.Wrap
                    }
                }
                FormSeparator {}
                FormButton {
                    objectName: "clearTokensButton"
                    text: "Alle Tokens löschen"
                    destructive: true
                    onClicked: view.clearAllTokens()
                }
            }
        }
    }
}
