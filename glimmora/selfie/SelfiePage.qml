import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Glimmora.Media
import Glimmora.Context
import Glimmora.Selfie

// The visitor's selfie: one centred column per phase, laid out from the
// screen model alone.
Item {
    id: page
    objectName: "selfiePage"
    signal closeRequested()
    property AppContext context

    readonly property int iconSize: 52
    readonly property string galleryPageUrl: "qrc:/Glimmora/Gallery/GalleryPage.qml"
    readonly property string cardPageUrl: "qrc:/Glimmora/Postcard/CardFlowPage.qml"
    property alias view: view

    SelfieView {
        id: view
        objectName: "selfieView"
        context: page.context
    }

    // "Zur aktuellen Galerie": remember the round's gallery, then show it on
    // top of the selfie (back returns here).
    function openGallery() {
        if (!view.hasGalleryToken)
            return
        view.rememberGalleryToken()
        if (page.StackView.view)
            page.StackView.view.push(galleryPageUrl, { token: view.galleryToken, context: page.context })
    }

    // "Als Postkarte versenden": the postcard for this photo and job, in a
    // sheet of its own; closing it ends the flow.
    function openCardFlow() {
        if (view.photoId === undefined || !view.cardReady)
            return
        view.showCardFlow = true
        if (!cardSheet.present(cardPageUrl, { context: page.context, photoId: view.photoId,
                                              visitorToken: view.visitorToken }))
            view.showCardFlow = false
    }

    ModalSheet {
        id: cardSheet
        objectName: "cardSheet"
        anchors.fill: parent
        onDismissed: view.showCardFlow = false
    }

    NavigationBar {
        id: bar
        objectName: "navigationBar"
        anchors { top: parent.top; left: parent.left; right: parent.right }
        title: "Selfie"
    }

    Item {
        id: content
        anchors { top: bar.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }

        // Phase code: the stand's code.
        Column {
            id: codeView
            objectName: "codeView"
            visible: view.phase === SelfieView.Phase.code
            anchors.centerIn: parent
            width: parent.width - 2 * Theme.padding
            spacing: 18

            Icon {
                name: "camera.aperture"
                size: page.iconSize
                color: Theme.yellow
                anchors.horizontalCenter: parent.horizontalCenter
            }
            Text {
                text: "Selfie-Code eingeben"
                font.family: Theme.fontFamily
                font.pixelSize: Theme.title3Size
                font.bold: true
                color: Theme.primary
                anchors.horizontalCenter: parent.horizontalCenter
            }
            Text {
                width: parent.width
                text: "Der 6-stellige Code steht auf dem Ausgabe-Bildschirm am Stand."
                font: Theme.subheadline
                color: Theme.secondary
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
            Row {
                spacing: 8
                width: parent.width
                Icon {
                    id: numberIcon
                    name: "number"
                    size: Theme.title2Size
                    color: Theme.secondary
                    anchors.verticalCenter: parent.verticalCenter
                }
                TextField {
                    id: codeField
                    objectName: "codeField"
                    width: parent.width - numberIcon.width - parent.spacing
                    placeholderText: "6-stelliger Code"
                    text: view.codeInput
                    onTextEdited: view.codeInput = text
                    // A hint for the keyboard only: what is typed is sent as typed.
                    inputMethodHints: Qt.ImhDigitsOnly
                    font: Theme.title2
                    color: Theme.primary
                    placeholderTextColor: Theme.secondary
                    horizontalAlignment: TextInput.AlignHCenter
                    leftPadding: 12; rightPadding: 12; topPadding: 8; bottomPadding: 8
                    selectByMouse: true
                    background: Rectangle {
                        radius: 8
                        color: Theme.tertiaryFill
                        border.width: 1
                        border.color: codeField.activeFocus ? Theme.yellow
                                                            : Qt.lighter(Theme.tertiaryFill, 1.6)
                    }
                }
            }
            GoldButton {
                objectName: "startButton"
                text: "Selfie starten"
                enabled: view.canStart
                anchors.horizontalCenter: parent.horizontalCenter
                onClicked: view.startSelfie()
            }
            Text {
                objectName: "codeError"
                visible: view.hasError
                width: parent.width
                text: view.error
                font: Theme.footnote
                color: Theme.red
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
        }

        // Phase countdown: the seconds to the capture on the server's clock.
        ColumnLayout {
            objectName: "countdownView"
            visible: view.phase === SelfieView.Phase.countdown
            anchors.fill: parent
            anchors.margins: Theme.padding
            spacing: 20

            Item { Layout.fillHeight: true }
            Column {
                objectName: "countdownNumbers"
                visible: view.hasJob
                Layout.alignment: Qt.AlignHCenter
                Text {
                    objectName: "secondsText"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: view.secondsText
                    // The theme's face has digits of one width, so the
                    // number does not jitter as it counts.
                    font.family: Theme.fontFamily
                    font.pixelSize: 120
                    font.bold: true
                    color: Theme.yellow
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Sekunden bis zur Aufnahme"
                    font: Theme.body
                    color: Theme.secondary
                }
            }
            Spinner {
                objectName: "countdownSpinner"
                visible: !view.hasJob
                running: visible
                Layout.alignment: Qt.AlignHCenter
            }
            Item { Layout.fillHeight: true }
            Text {
                objectName: "countdownError"
                visible: view.hasError
                Layout.fillWidth: true
                text: view.error
                font: Theme.footnote
                color: Theme.red
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
        }

        // Phase done with the photo (or at least without a miss).
        Column {
            objectName: "doneView"
            visible: view.phase === SelfieView.Phase.done && !view.missed
            anchors.centerIn: parent
            width: parent.width - 2 * Theme.padding
            spacing: 18

            Icon {
                name: "photo.circle"
                size: page.iconSize
                color: Theme.green
                anchors.horizontalCenter: parent.horizontalCenter
                visible: !selfiePhoto.visible
            }
            // The selfie itself, as the kiosk took it.
            RemotePhoto {
                id: selfiePhoto
                objectName: "selfiePhoto"
                visible: view.photoUrl.toString() !== ""
                url: view.photoUrl
                width: parent.width
                height: visible ? Math.min(parent.width * 0.75, page.height * 0.45) : 0
            }
            Text {
                text: "Dein Selfie ist da!"
                font.family: Theme.fontFamily
                font.pixelSize: Theme.title3Size
                font.bold: true
                color: Theme.primary
                anchors.horizontalCenter: parent.horizontalCenter
            }
            GoldButton {
                objectName: "galleryButton"
                visible: view.hasGalleryToken
                text: "Zur aktuellen Galerie"
                anchors.horizontalCenter: parent.horizontalCenter
                onClicked: page.openGallery()
            }
            GoldButton {
                objectName: "cardButton"
                visible: view.photoId !== undefined && view.cardReady
                text: "Als Postkarte versenden"
                anchors.horizontalCenter: parent.horizontalCenter
                onClicked: page.openCardFlow()
            }
            Text {
                objectName: "doneError"
                visible: view.hasError
                width: parent.width
                text: view.error
                font: Theme.footnote
                color: Theme.red
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
        }

        // Phase done without a photo: the robot delivered nothing in time.
        Column {
            objectName: "missedView"
            visible: view.phase === SelfieView.Phase.done && view.missed
            anchors.centerIn: parent
            width: parent.width - 2 * Theme.padding
            spacing: 18

            Icon {
                name: "camera.badge.ellipsis"
                size: page.iconSize
                color: Theme.orange
                anchors.horizontalCenter: parent.horizontalCenter
            }
            Text {
                width: parent.width
                text: "Aufnahme verpasst – kein Foto vom Roboter erhalten."
                font: Theme.body
                color: Theme.primary
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
            GoldButton {
                objectName: "retryButton"
                text: "Nochmal versuchen"
                anchors.horizontalCenter: parent.horizontalCenter
                onClicked: view.resetSelfie()
            }
            Text {
                objectName: "missedError"
                visible: view.hasError
                width: parent.width
                text: view.error
                font: Theme.footnote
                color: Theme.red
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }
}
