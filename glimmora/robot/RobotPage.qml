import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Glimmora.Media
import Glimmora.Context
import Glimmora.Media.Camera
import Glimmora.Kiosk
import Glimmora.Robot

// The kiosk: the live picture under everything, the header card with name
// and selfie code, the countdown, the last capture's outcome and the shutter.
Item {
    id: kiosk
    property string token
    // Screen tests keep their window size.
    property bool fullScreen: true
    signal closeRequested()
    // The server refused the kiosk's token: the setup shows again.
    signal tokenRefused()
    property AppContext context

    RobotView {
        id: view
        objectName: "robotView"
        token: kiosk.token
        context: kiosk.context
        onTokenRefused: kiosk.tokenRefused()
    }

    KioskMode {
        objectName: "kioskMode"
        context: kiosk.context
        fullScreen: kiosk.fullScreen
    }

    CameraPreviewView {
        objectName: "cameraPreview"
        anchors.fill: parent
        camera: kiosk.context ? kiosk.context.camera : null
    }

    NavigationBar {
        id: bar
        objectName: "navigationBar"
        anchors { top: parent.top; left: parent.left; right: parent.right }
        title: "Fotoautomat"
        color: Qt.rgba(0, 0, 0, 0.35)
    }

    ColumnLayout {
        anchors { top: bar.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: Theme.padding
            spacing: 8

            Rectangle {
                id: card
                objectName: "headerCard"
                Layout.alignment: Qt.AlignTop
                implicitWidth: cardColumn.implicitWidth + 16
                implicitHeight: cardColumn.implicitHeight + 16
                radius: 10
                color: Qt.rgba(0, 0, 0, 0.55)

                Column {
                    id: cardColumn
                    x: 8
                    y: 8
                    spacing: 4
                    Text {
                        objectName: "robotName"
                        visible: view.name !== ""
                        text: view.name
                        font: Theme.headline
                        color: "white"
                    }
                    Row {
                        objectName: "selfieCodeRow"
                        visible: view.hasSelfieCode
                        spacing: 6
                        Icon {
                            name: "number"
                            size: Theme.subheadlineSize
                            color: "white"
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            objectName: "selfieCodeText"
                            text: "Selfie-Code: " + view.selfieCode
                            font: Theme.subheadline
                            color: "white"
                        }
                    }
                }
            }

            Item { Layout.fillWidth: true }

            AbstractButton {
                id: cropButton
                objectName: "cropButton"
                Layout.alignment: Qt.AlignTop
                padding: 8
                Accessible.name: "Crop & Zoom"
                onClicked: view.showCropEditor = true
                contentItem: Icon {
                    name: "crop"
                    size: Theme.title2Size
                    color: "white"
                }
                background: Rectangle {
                    radius: width / 2
                    color: Qt.rgba(0, 0, 0, 0.55)
                    opacity: cropButton.down ? 0.7 : 1.0
                }
            }
        }

        Item { Layout.fillHeight: true }

        // The countdown, while a job is announced.
        Item {
            objectName: "countdown"
            visible: view.hasJob
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: view.countdown.due ? smileColumn.implicitWidth : numberColumn.implicitWidth
            implicitHeight: view.countdown.due ? smileColumn.implicitHeight : numberColumn.implicitHeight

            Column {
                id: smileColumn
                visible: view.countdown.due
                anchors.centerIn: parent
                spacing: 10
                Row {
                    id: smile
                    objectName: "smileLabel"
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 8
                    Icon {
                        name: "face.smiling"
                        size: Theme.title2Size
                        color: Theme.yellow
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        objectName: "smileText"
                        text: "Bitte lächeln!"
                        font: Theme.title2
                        color: Theme.yellow
                    }
                }
                // With the shutter set to "von Hand" someone has to press it
                // now; the hint says so to whoever stands at the kiosk.
                Rectangle {
                    objectName: "shutterHint"
                    visible: !view.autoShutter
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: hintText.implicitWidth + 24
                    height: hintText.implicitHeight + 12
                    radius: height / 2
                    color: Qt.rgba(0, 0, 0, 0.55)
                    Text {
                        id: hintText
                        anchors.centerIn: parent
                        text: "Jetzt auslösen"
                        font: Theme.headline
                        color: "white"
                    }
                }
            }

            Column {
                id: numberColumn
                visible: !view.countdown.due
                anchors.centerIn: parent
                ShadowText {
                    objectName: "countdownNumber"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: view.countdown.secondsText
                    font.family: Theme.fontFamily
                    font.pixelSize: 140
                    font.bold: true
                    color: Theme.yellow
                    shadowColor: Qt.rgba(0, 0, 0, 0.33)
                    shadowRadius: 12
                }
                Text {
                    objectName: "countdownCaption"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Aufnahme in " + view.countdown.secondsText + " s"
                    font: Theme.body
                    color: "white"
                }
            }
        }

        Item { Layout.fillHeight: true }

        Rectangle {
            objectName: "toast"
            visible: view.hasToast
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: Math.min(toastText.implicitWidth, kiosk.width - 2 * Theme.padding)
            implicitHeight: toastText.implicitHeight
            radius: height / 2
            color: Qt.rgba(0, 0, 0, 0.55)
            Text {
                id: toastText
                objectName: "toastText"
                width: parent.width
                text: view.toast
                font: Theme.subheadline
                color: "white"
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                padding: 8
            }
        }

        // Photos the backend has not taken yet; they go up by themselves.
        Rectangle {
            objectName: "waiting"
            visible: view.waitingCount > 0
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: waitingLabel.implicitWidth
            implicitHeight: waitingLabel.implicitHeight
            radius: height / 2
            color: Qt.rgba(0, 0, 0, 0.55)
            Row {
                id: waitingLabel
                padding: 8
                spacing: 6
                Icon {
                    name: "icloud.and.arrow.up"
                    size: Theme.footnoteSize
                    color: Theme.orange
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "waitingText"
                    text: view.waitingText
                    font: Theme.footnote
                    color: "white"
                }
            }
        }

        ShutterButton {
            objectName: "shutterButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 32
            enabled: !view.busy
            onClicked: view.captureAndUpload()
        }
    }

    ModalSheet {
        id: cropSheet
        objectName: "cropSheet"
        anchors.fill: parent
        onDismissed: view.showCropEditor = false
    }
    Connections {
        target: view
        function onShowCropEditorChanged() {
            if (view.showCropEditor)
                cropSheet.present("qrc:/Glimmora/Robot/CropEditorPage.qml",
                                  { token: view.token, kiosk: view, context: kiosk.context })
            else
                cropSheet.close()
        }
    }
}
