import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import Glimmora.Media
import Glimmora.Photographer

// The photographer's phone: the registration form or the upload section,
// laid out from the screen model alone.
Item {
    id: page
    objectName: "photographerPage"
    signal closeRequested()

    property alias context: view.context
    property alias view: view
    readonly property int iconSize: 44

    PhotographerView {
        id: view
        objectName: "photographerView"
    }

    NavigationBar {
        id: bar
        objectName: "navigationBar"
        anchors { top: parent.top; left: parent.left; right: parent.right }
        title: "Fotograf"
    }

    // Scrolls when the window is short (a phone on its side): centred
    // while it fits.
    Flickable {
        id: scroller
        objectName: "photographerScroll"
        anchors { top: bar.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }
        contentWidth: width
        contentHeight: Math.max(height, content.implicitHeight + 32)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollIndicator.vertical: ScrollIndicator { }

    Column {
        id: content
        x: (scroller.width - width) / 2
        y: Math.max(16, (scroller.height - implicitHeight) / 2)
        width: Math.min(scroller.width - 32, 420)
        spacing: 18

        Column {
            id: form
            objectName: "registrationForm"
            visible: !view.registered
            width: parent.width
            spacing: 14

            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: "key.viewfinder"
                size: page.iconSize
                color: Theme.yellow
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "Gerät registrieren"
                font: Theme.headline
                color: Theme.primary
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: "Gib den Registrierungs-Token vom Stand ein (QR-Aushang „Fotograf“) und einen Namen für dieses Gerät."
                font: Theme.subheadline
                color: Theme.secondary
            }
            RoundedTextField {
                objectName: "regTokenField"
                width: parent.width
                placeholderText: "Registrierungs-Token"
                inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                text: view.regToken
                onTextEdited: view.regToken = text
                onAccepted: if (view.canRegister) view.registerDevice()
            }
            RoundedTextField {
                objectName: "devNameField"
                width: parent.width
                placeholderText: "Gerätename (z. B. „Quibs Handy“)"
                text: view.devName
                onTextEdited: view.devName = text
                onAccepted: if (view.canRegister) view.registerDevice()
            }
            GoldButton {
                objectName: "registerButton"
                width: parent.width
                text: "Registrieren"
                enabled: view.canRegister
                onClicked: view.registerDevice()
            }
        }

        Column {
            id: uploads
            objectName: "uploadSection"
            visible: view.registered
            width: parent.width
            spacing: 14

            Image {
                id: shot
                objectName: "lastShot"
                visible: view.hasLastShot
                anchors.horizontalCenter: parent.horizontalCenter
                // Fitted into the column, at most 260 high, so the corners
                // sit on the picture itself.
                readonly property real aspect: implicitHeight > 0 ? implicitWidth / implicitHeight : 1
                height: visible ? Math.min(260, parent.width / aspect) : 0
                width: height * aspect
                fillMode: Image.PreserveAspectFit
                source: view.lastShotUrl
                RoundedCorners {
                    anchors.fill: parent
                    radius: 12
                    color: Theme.background
                }
            }
            Text {
                objectName: "uploadedNotice"
                // About the newest photo only: never beside its failure.
                visible: view.hasLastShot && view.newestUploaded
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "Foto hochgeladen – sofort in der Galerie."
                font: Theme.footnote
                color: Theme.green
            }
            Icon {
                visible: !view.hasLastShot
                anchors.horizontalCenter: parent.horizontalCenter
                name: "camera"
                size: page.iconSize
                color: Theme.yellow
            }
            Text {
                visible: !view.hasLastShot
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "Foto aufnehmen oder auswählen"
                font: Theme.headline
                color: Theme.primary
            }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 12
                GoldButton {
                    objectName: "cameraButton"
                    text: "Kamera"
                    iconName: "camera.fill"
                    onClicked: view.showCamera = true
                }
                GoldButton {
                    objectName: "libraryButton"
                    text: "Mediathek"
                    iconName: "photo.on.rectangle"
                    onClicked: libraryDialog.open()
                }
            }
            // Each of this screen's photos where it is now, newest first.
            Column {
                objectName: "photoStates"
                visible: view.photos.length > 0
                width: parent.width
                spacing: 4
                Repeater {
                    model: view.photos
                    delegate: Row {
                        required property var modelData
                        objectName: "photoState_" + modelData.key
                        width: parent.width
                        spacing: 8
                        Spinner {
                            visible: modelData.busy
                            running: modelData.busy
                            width: 14; height: 14
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Icon {
                            visible: !modelData.busy
                            name: modelData.done ? "checkmark" : modelData.failed ? "exclamationmark.triangle" : "clock.badge.exclamationmark"
                            size: Theme.captionSize
                            color: modelData.done ? Theme.green : modelData.failed ? Theme.red : Theme.orange
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            objectName: "photoStateText_" + modelData.key
                            width: parent.width - 22
                            text: modelData.label + ": " + modelData.text
                            wrapMode: Text.Wrap
                            font: Theme.footnote
                            color: modelData.done ? Theme.green : modelData.failed ? Theme.red : Theme.secondary
                        }
                    }
                }
            }
            Text {
                objectName: "waitingText"
                visible: view.waitingCount > 0
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: view.waitingText
                font: Theme.footnote
                color: Theme.secondary
            }
        }

        Text {
            objectName: "message"
            visible: view.hasMessage
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: view.message
            font: Theme.footnote
            color: Theme.red
        }
    }
    }

    FileDialog {
        id: libraryDialog
        objectName: "libraryDialog"
        title: "Mediathek"
        nameFilters: ["Bilder (*.jpg *.jpeg *.png *.heic *.heif *.webp)"]
        onAccepted: view.pickLibraryItem(selectedFile)
    }

    Loader {
        objectName: "cameraLoader"
        anchors.fill: parent
        active: view.showCamera
        sourceComponent: CameraPicker {
            onImage: (image) => view.takeImage(image)
            onFileChosen: (url) => view.pickLibraryItem(url)
            onDismiss: view.showCamera = false
        }
    }
}
