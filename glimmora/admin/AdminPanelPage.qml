import QtQuick
import QtQuick.Controls.Basic
import Glimmora.Context
import Glimmora.Media
import Glimmora.Admin

// The logged-in admin's panel. Layout only: every action is the model's.
Item {
    id: page
    property AppContext context
    property string adminToken
    signal logout()
    signal sessionEnded()

    AdminPanelView {
        id: panel
        objectName: "adminPanelView"
        adminToken: page.adminToken
        context: page.context
        onLogoutRequested: page.logout()
        onSessionEnded: page.sessionEnded()
    }

    NavigationBar {
        id: bar
        objectName: "navigationBar"
        anchors { top: parent.top; left: parent.left; right: parent.right }
        title: "Admin"
    }

    Flickable {
        id: scroll
        objectName: "panelScroll"
        anchors { top: bar.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }
        contentWidth: width
        contentHeight: sections.implicitHeight + 2 * Theme.padding
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollIndicator.vertical: ScrollIndicator { }

        Column {
            id: sections
            x: Theme.padding
            y: Theme.padding
            width: scroll.width - 2 * Theme.padding
            spacing: 24

            FormSection {
                objectName: "currentSection"
                width: parent.width
                header: "Aktuelle Runde"
                FormButton {
                    id: nextButton
                    objectName: "nextButton"
                    text: "Weiter → Runde schließen"
                    contentItem: Row {
                        leftPadding: Theme.padding
                        spacing: 10
                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            name: "forward.end.fill"
                            size: Theme.bodySize
                            color: Theme.accent
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: nextButton.text
                            font: Theme.body
                            color: Theme.accent
                        }
                    }
                    // One action at a time: a second tap cannot close a
                    // second round.
                    enabled: !panel.busy
                    onClicked: panel.closeRound()
                }
                FormSeparator {}
                FormButton {
                    id: deleteButton
                    objectName: "deleteButton"
                    text: "Fotos der aktuellen Runde löschen"
                    contentItem: Row {
                        leftPadding: Theme.padding
                        spacing: 10
                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            name: "trash"
                            size: Theme.bodySize
                            color: Theme.red
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: deleteButton.text
                            font: Theme.body
                            color: Theme.red
                        }
                    }
                    destructive: true
                    enabled: !panel.busy
                    visible: !panel.confirmingDelete
                    onClicked: panel.askDeleteCurrentPhotos()
                }
                // Asked once, with what goes; the photos stay restorable for
                // a day.
                Text {
                    objectName: "deleteQuestion"
                    visible: panel.confirmingDelete
                    width: parent.width
                    padding: Theme.padding
                    text: panel.deleteQuestion
                    font: Theme.headline
                    color: Theme.primary
                    wrapMode: Text.Wrap
                }
                FormButton {
                    objectName: "confirmDeleteButton"
                    visible: panel.confirmingDelete
                    text: "Löschen"
                    destructive: true
                    enabled: !panel.busy
                    onClicked: panel.deleteCurrentPhotos()
                }
                FormButton {
                    objectName: "cancelDeleteButton"
                    visible: panel.confirmingDelete
                    text: "Abbrechen"
                    onClicked: panel.cancelDelete()
                }
                FormSeparator { visible: panel.heldCount > 0 }
                Text {
                    objectName: "heldText"
                    visible: panel.heldCount > 0
                    width: parent.width
                    leftPadding: Theme.padding; rightPadding: Theme.padding; topPadding: 8
                    text: panel.heldText
                    font: Theme.footnote
                    color: Theme.secondary
                    wrapMode: Text.Wrap
                }
                FormButton {
                    objectName: "restoreButton"
                    visible: panel.heldCount > 0
                    text: "Gelöschte Fotos wiederherstellen"
                    enabled: !panel.busy
                    onClicked: panel.restoreDeletedPhotos()
                }
            }

            FormSection {
                objectName: "requestsSection"
                width: parent.width
                header: "Anfragen"
                FormRow {
                    visible: panel.requests.length === 0
                    Text {
                        objectName: "noRequests"
                        width: parent.width
                        text: "Keine offenen Anfragen."
                        font: Theme.body
                        color: Theme.secondary
                    }
                }
                Repeater {
                    model: panel.requests
                    delegate: FormRow {
                        id: requestRow
                        required property var modelData
                        objectName: "request_" + modelData.id
                        Item {
                            width: parent.width
                            height: Math.max(requestText.implicitHeight, requestButton.implicitHeight)
                            Column {
                                id: requestText
                                anchors.left: parent.left
                                anchors.right: requestButton.left
                                anchors.rightMargin: 8
                                spacing: 2
                                Text {
                                    width: parent.width
                                    text: requestRow.modelData.name + " · " + requestRow.modelData.contact
                                    font: Theme.body; color: Theme.primary; wrapMode: Text.Wrap
                                }
                                Text {
                                    width: parent.width
                                    visible: text !== ""
                                    text: requestRow.modelData.message
                                    font: Theme.subheadline; color: Theme.primary; wrapMode: Text.Wrap
                                }
                                Text {
                                    width: parent.width
                                    text: requestRow.modelData.roundTitle + " · " + requestRow.modelData.time
                                    font: Theme.caption; color: Theme.secondary
                                }
                            }
                            GoldButton {
                                id: requestButton
                                objectName: "requestExtend_" + requestRow.modelData.id
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                font: Theme.subheadline
                                topPadding: 6; bottomPadding: 6; leftPadding: 12; rightPadding: 12
                                enabled: !panel.busy
                                text: "Freischalten"
                                onClicked: panel.extendRound(requestRow.modelData.round)
                            }
                        }
                    }
                }
            }

            FormSection {
                objectName: "archiveSection"
                width: parent.width
                header: "Archiv"
                FormRow {
                    visible: panel.rounds.length === 0
                    Text {
                        objectName: "noRounds"
                        width: parent.width
                        text: "Keine archivierten Runden."
                        font: Theme.body
                        color: Theme.secondary
                    }
                }
                Repeater {
                    model: panel.rounds
                    delegate: FormRow {
                        id: roundRow
                        required property var modelData
                        objectName: "round_" + modelData.id
                        Item {
                            width: parent.width
                            height: Math.max(roundText.implicitHeight, extendButton.implicitHeight)
                            Column {
                                id: roundText
                                anchors.left: parent.left
                                anchors.verticalCenter: parent.verticalCenter
                                spacing: 2
                                Text {
                                    objectName: "roundTitle_" + roundRow.modelData.id
                                    text: roundRow.modelData.title
                                    font: Theme.body; color: Theme.primary
                                }
                                Text {
                                    objectName: "roundCount_" + roundRow.modelData.id
                                    visible: !roundRow.modelData.deleted
                                    text: roundRow.modelData.countLine
                                    font: Theme.caption; color: Theme.secondary
                                }
                                Text {
                                    objectName: "roundDeleted_" + roundRow.modelData.id
                                    visible: roundRow.modelData.deleted
                                    text: "Fotos gelöscht"
                                    font: Theme.caption; color: Theme.secondary
                                }
                                Text {
                                    objectName: "roundTime_" + roundRow.modelData.id
                                    visible: text !== ""
                                    text: roundRow.modelData.timeLine
                                    font: Theme.caption; color: Theme.orange
                                }
                            }
                            GoldButton {
                                id: extendButton
                                objectName: "extend_" + roundRow.modelData.id
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                visible: !roundRow.modelData.deleted
                                font: Theme.subheadline
                                topPadding: 6; bottomPadding: 6; leftPadding: 12; rightPadding: 12
                                enabled: !panel.busy
                                text: "Freischalten"
                                onClicked: panel.extendRound(roundRow.modelData.id)
                            }
                        }
                    }
                }
                FormSeparator {}
                FormButton {
                    objectName: "reloadButton"
                    text: "Archiv aktualisieren"
                    enabled: !panel.busy
                    onClicked: panel.reload()
                }
            }

            FormSection {
                objectName: "messageSection"
                width: parent.width
                visible: panel.hasMessage || panel.busy
                FormRow {
                    Row {
                        width: parent.width
                        spacing: 8
                        Spinner {
                            objectName: "busyIndicator"
                            width: 22; height: 22
                            visible: panel.busy
                            running: panel.busy
                        }
                        Text {
                            objectName: "messageText"
                            width: parent.width - (panel.busy ? 30 : 0)
                            anchors.verticalCenter: parent.verticalCenter
                            text: panel.message
                            font: Theme.footnote
                            color: panel.messageIsError ? Theme.red : Theme.green
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }

            FormSection {
                objectName: "logoutSection"
                width: parent.width
                FormButton {
                    objectName: "logoutButton"
                    text: "Abmelden"
                    destructive: true
                    onClicked: panel.logOut()
                }
            }
        }
    }
}
