import QtQuick
import QtMultimedia
import Glimmora.Context
import Glimmora.Qr

// The live camera picture, filling the element and cropped to it. Reports
// the text of each QR code that counts as new through `code`. Without a
// camera, or without access to it, it stays a black area.
Rectangle {
    id: root
    signal code(string text)
    // The page's services; the scanner keeps its quiet period by their clock.
    property AppContext context

    color: "black"
    clip: true

    VideoOutput {
        id: preview
        objectName: "scannerPreview"
        anchors.fill: parent
        fillMode: VideoOutput.PreserveAspectCrop
    }

    ScannerController {
        id: controller
        objectName: "scannerController"
        previewSink: preview.videoSink
        context: root.context
        onCode: (text) => root.code(text)
    }
}
