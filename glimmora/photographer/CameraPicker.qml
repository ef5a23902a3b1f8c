import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtMultimedia
import Glimmora.Media

// The camera full screen with a shutter and a cancel button: hands one image
// over and closes. Without a camera the photo library opens instead.
Rectangle {
    id: picker
    objectName: "cameraPicker"
    color: "black"

    signal image(var image)
    signal fileChosen(url url)
    signal dismiss()

    readonly property bool hasCamera: devices.videoInputs.length > 0

    MediaDevices { id: devices }

    CaptureSession {
        id: session
        camera: Camera {
            id: camera
            active: picker.hasCamera
        }
        imageCapture: ImageCapture {
            id: capture
            onImageCaptured: (requestId, preview) => {
                picker.image(preview)
                picker.dismiss()
            }
            onErrorOccurred: picker.dismiss()
        }
        videoOutput: output
    }

    VideoOutput {
        id: output
        anchors.fill: parent
        fillMode: VideoOutput.PreserveAspectCrop
    }

    BarButton {
        objectName: "cancelButton"
        anchors { top: parent.top; left: parent.left; margins: 16 }
        text: "Abbrechen"
        onClicked: picker.dismiss()
    }

    Rectangle {
        objectName: "shutterButton"
        visible: picker.hasCamera
        anchors { bottom: parent.bottom; horizontalCenter: parent.horizontalCenter; bottomMargin: 32 }
        width: 72; height: 72; radius: 36
        color: "white"
        border { color: "#888888"; width: 4 }
        MouseArea {
            anchors.fill: parent
            enabled: capture.readyForCapture
            onClicked: capture.capture()
        }
    }

    FileDialog {
        id: library
        nameFilters: ["Bilder (*.jpg *.jpeg *.png *.heic *.webp)"]
        onAccepted: {
            picker.fileChosen(selectedFile)
            picker.dismiss()
        }
        onRejected: picker.dismiss()
    }

    Component.onCompleted: if (!hasCamera) library.open()
}
