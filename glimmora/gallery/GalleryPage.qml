import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Glimmora.Media
import Glimmora.Context
import Glimmora.Gallery

// One round's gallery: laid out from the screen model's state alone.
Item {
    id: page
    property string token
    property AppContext context
    signal closeRequested()
    // Where the gallery was opened from a typed or scanned code, the way
    // back to that entry.
    property bool canGoBack: false
    signal backRequested()

    readonly property int padding: Theme.padding
    readonly property int minColumnWidth: 110
    readonly property int photoSpacing: 8
    readonly property int cellHeight: 110
    // Lets a benchmark swap the photo cell (e.g. for a full-size decode).
    property Component photoCell: defaultPhotoCell

    GalleryView {
        id: view
        objectName: "galleryView"
        token: page.token
        context: page.context
    }

    NavigationBar {
        id: bar
        objectName: "navigationBar"
        anchors { top: parent.top; left: parent.left; right: parent.right }
        title: "Galerie"
    }

    Item {
        id: content
        anchors { top: bar.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }

        // The first request failed: nothing to show but the reason.
        Column {
            objectName: "errorView"
            visible: view.layout === GalleryView.Failed
            anchors.centerIn: parent
            width: parent.width - 2 * page.padding
            spacing: 12
            Text {
                objectName: "errorText"
                width: parent.width
                text: view.error === undefined ? "" : view.error
                color: Theme.secondary
                font: Theme.body
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
            GoldButton {
                objectName: "retryButton"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Erneut versuchen"
                onClicked: view.refresh()
            }
        }

        // A code the server does not know: say so, and lead back to it.
        Column {
            objectName: "notFoundView"
            visible: view.layout === GalleryView.NotFound
            anchors.centerIn: parent
            width: parent.width - 2 * page.padding
            spacing: 14
            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: "exclamationmark.triangle"
                size: 44
                color: Theme.orange
            }
            Text {
                objectName: "notFoundText"
                width: parent.width
                text: "Galerie nicht gefunden – bitte den Code prüfen."
                color: Theme.primary
                font: Theme.headline
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
            GoldButton {
                objectName: "backToEntryButton"
                visible: page.canGoBack
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Code ändern"
                onClicked: page.backRequested()
            }
        }

        Spinner {
            objectName: "loadingIndicator"
            visible: view.layout === GalleryView.Loading
            running: visible
            anchors.centerIn: parent
            padding: page.padding
        }

        Flickable {
            id: expiredView
            objectName: "expiredView"
            visible: view.layout === GalleryView.Expired
            anchors.fill: parent
            contentWidth: width
            contentHeight: expiredColumn.implicitHeight + 2 * page.padding
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            ScrollIndicator.vertical: ScrollIndicator {}

            ColumnLayout {
                id: expiredColumn
                x: page.padding
                y: page.padding
                width: expiredView.width - 2 * page.padding
                spacing: 14

                Icon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "clock.badge.exclamationmark"
                    size: 44
                    color: Theme.orange
                }
                Text {
                    objectName: "expiredTitle"
                    Layout.fillWidth: true
                    text: "Der Galerie-Link ist abgelaufen."
                    color: Theme.primary
                    font: Theme.headline
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                }
                Text {
                    Layout.fillWidth: true
                    text: "Du kannst eine Verlängerung anfragen – der Stand freischaltet sie."
                    color: Theme.secondary
                    font: Theme.subheadline
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                }
                Row {
                    objectName: "requestedLabel"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: expiredColumn.width
                    visible: view.requested
                    spacing: 6
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "checkmark.circle"
                        size: 17
                        color: Theme.green
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth, expiredColumn.width - 23)
                        text: "Anfrage gesendet – der Stand entscheidet."
                        color: Theme.green
                        font: Theme.subheadline
                        wrapMode: Text.Wrap
                    }
                }
                RoundedTextField {
                    objectName: "nameField"
                    Layout.fillWidth: true
                    placeholderText: "Name"
                    onTextChanged: view.name = text
                }
                RoundedTextField {
                    objectName: "contactField"
                    Layout.fillWidth: true
                    placeholderText: "Kontakt (z. B. Handynummer)"
                    onTextChanged: view.contact = text
                }
                RoundedTextArea {
                    objectName: "messageField"
                    Layout.fillWidth: true
                    placeholderText: "Nachricht (optional)"
                    minimumLines: 2
                    maximumLines: 4
                    onTextChanged: view.message = text
                }
                GoldButton {
                    objectName: "unlockButton"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Verlängerung anfragen"
                    enabled: view.canSubmitUnlock
                    onClicked: view.submitUnlock()
                }
                Rectangle {
                    objectName: "divider"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 1
                    color: Theme.separator
                }
                Button {
                    id: deleteButton
                    objectName: "deleteButton"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Fotos endgültig löschen"
                    enabled: !view.busy
                    flat: true
                    contentItem: Text {
                        text: deleteButton.text
                        color: Theme.red
                        opacity: deleteButton.enabled ? (deleteButton.pressed ? 0.6 : 1) : 0.4
                        font: Theme.body
                        horizontalAlignment: Text.AlignHCenter
                    }
                    background: Item {}
                    visible: !view.confirmingDelete
                    onClicked: view.askDelete()
                }
                // Asked once: a deletion takes every visitor's photos of the
                // round, not only this visitor's.
                Rectangle {
                    objectName: "deleteConfirm"
                    visible: view.confirmingDelete
                    Layout.fillWidth: true
                    Layout.preferredHeight: confirmColumn.implicitHeight + 28
                    radius: 12
                    color: Theme.elevatedBackground
                    border.color: Theme.red
                    border.width: 1
                    ColumnLayout {
                        id: confirmColumn
                        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 14 }
                        spacing: 10
                        Text {
                            objectName: "deleteQuestion"
                            Layout.fillWidth: true
                            text: view.deleteQuestion
                            color: Theme.primary
                            font: Theme.headline
                            wrapMode: Text.Wrap
                            horizontalAlignment: Text.AlignHCenter
                        }
                        Text {
                            Layout.fillWidth: true
                            text: "Das betrifft die Fotos aller Besucher dieser Runde, nicht nur deine."
                            color: Theme.secondary
                            font: Theme.subheadline
                            wrapMode: Text.Wrap
                            horizontalAlignment: Text.AlignHCenter
                        }
                        RowLayout {
                            Layout.alignment: Qt.AlignHCenter
                            spacing: 16
                            FormButton {
                                objectName: "cancelDeleteButton"
                                Layout.preferredWidth: implicitContentWidth + 8
                                text: "Abbrechen"
                                onClicked: view.cancelDelete()
                            }
                            FormButton {
                                objectName: "confirmDeleteButton"
                                Layout.preferredWidth: implicitContentWidth + 8
                                text: "Löschen"
                                destructive: true
                                enabled: !view.busy
                                onClicked: view.deleteGallery()
                            }
                        }
                    }
                }
            }
        }

        Column {
            objectName: "deletedView"
            visible: view.layout === GalleryView.Deleted
            anchors.centerIn: parent
            width: parent.width - 2 * page.padding
            spacing: 12
            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: "trash"
                size: 44
                color: Theme.secondary
            }
            Text {
                width: parent.width
                text: "Die Fotos dieser Galerie wurden gelöscht."
                color: Theme.primary
                font: Theme.body
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
        }

        // The photos scroll together with the countdown above them; only the
        // cells in view exist, so a long round costs no more than a screenful.
        GridView {
            id: grid
            objectName: "photoGrid"
            visible: view.layout === GalleryView.Current
            readonly property real available: content.width - 2 * page.padding
            readonly property int columns: Math.max(1, Math.floor((available + page.photoSpacing)
                                                                  / (page.minColumnWidth + page.photoSpacing)))
            // The last column's spacing falls into the right padding.
            x: page.padding
            width: available + page.photoSpacing
            height: parent.height
            topMargin: page.padding
            bottomMargin: page.padding
            cellWidth: width / columns
            cellHeight: page.cellHeight + page.photoSpacing
            model: visible ? view.photos : null
            // Photos are fetched at the size their cells are drawn.
            Binding {
                target: view.photos
                property: "cellWidth"
                value: grid.cellWidth - page.photoSpacing
            }
            Binding {
                target: view.photos
                property: "devicePixelRatio"
                value: Screen.devicePixelRatio
            }
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            ScrollIndicator.vertical: ScrollIndicator {}

            header: Column {
                width: grid.available
                bottomPadding: countdown.visible || emptyText.visible ? 14 : 0
                spacing: 14
                Text {
                    id: countdown
                    objectName: "countdownText"
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: view.hasCountdown
                    text: view.countdownText
                    color: view.countdownUrgent ? Theme.orange : Theme.primary
                    font: Theme.headline
                }
                Text {
                    id: emptyText
                    objectName: "emptyText"
                    width: parent.width
                    visible: view.photos.count === 0
                    text: "Noch keine Fotos in dieser Runde."
                    color: Theme.secondary
                    font: Theme.body
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                }
            }

            delegate: Item {
                id: cell
                required property int index
                required property var photoId
                required property url url
                objectName: "photoCell_" + photoId
                width: grid.cellWidth - page.photoSpacing
                height: page.cellHeight

                // "loading", "loaded" or "failed", as the photo reports it.
                readonly property string phase: photoLoader.item && photoLoader.item.phase !== undefined
                                                ? photoLoader.item.phase : ""

                Loader {
                    id: photoLoader
                    anchors.fill: parent
                    sourceComponent: page.photoCell
                    property url photoUrl: cell.url
                }
                RoundedCorners {
                    anchors.fill: parent
                    radius: 10
                    color: Theme.background
                }
                TapHandler {
                    onTapped: page.openFullView(cell.index)
                }
            }
        }
    }

    // A tapped photo at full size, with "Speichern"; a swipe goes to the
    // next or the previous one, as in the web gallery.
    property int fullIndex: -1
    function openFullView(index) {
        view.clearSaveMessage()
        fullIndex = index
        fullList.positionViewAtIndex(index, ListView.Beginning)
        fullList.currentIndex = index
    }
    function closeFullView() { fullIndex = -1 }
    readonly property var fullPhotoId: fullIndex >= 0 && fullList.currentItem ? fullList.currentItem.photoId : undefined

    Rectangle {
        id: fullView
        objectName: "fullView"
        anchors.fill: parent
        visible: page.fullIndex >= 0 && view.layout === GalleryView.Current
        color: "black"

        NavigationBar {
            id: fullBar
            objectName: "fullViewBar"
            anchors { top: parent.top; left: parent.left; right: parent.right }
            title: fullList.count > 0 ? (fullList.currentIndex + 1) + " von " + fullList.count : ""
            leading: [
                BarButton {
                    objectName: "fullViewClose"
                    text: "Schließen"
                    onClicked: page.closeFullView()
                }
            ]
            trailing: [
                BarButton {
                    objectName: "saveButton"
                    text: "Speichern"
                    enabled: !view.saving && page.fullPhotoId !== undefined
                    onClicked: view.savePhoto(page.fullPhotoId)
                }
            ]
        }

        ListView {
            id: fullList
            objectName: "fullList"
            anchors { top: fullBar.bottom; left: parent.left; right: parent.right; bottom: saveLine.top }
            orientation: ListView.Horizontal
            snapMode: ListView.SnapOneItem
            highlightRangeMode: ListView.StrictlyEnforceRange
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            model: fullView.visible ? view.photos : null
            onCurrentIndexChanged: view.clearSaveMessage()
            delegate: Item {
                required property int index
                required property var photoId
                objectName: "fullPhoto_" + photoId
                width: fullList.width
                height: fullList.height
                RemotePhoto {
                    anchors.fill: parent
                    anchors.margins: 4
                    url: view.fullPhotoUrl(parent.photoId)
                }
            }
        }

        Text {
            id: saveLine
            objectName: "saveMessage"
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
            height: text === "" ? 0 : implicitHeight + 2 * page.padding
            padding: page.padding
            text: view.saveMessage
            color: view.saveFailed ? Theme.red : Theme.green
            font: Theme.footnote
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }

    Component {
        id: defaultPhotoCell
        RemotePhoto {
            url: parent ? parent.photoUrl : ""
        }
    }
}
