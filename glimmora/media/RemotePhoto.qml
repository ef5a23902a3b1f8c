import QtQuick
import QtQuick.Controls.Basic
import Glimmora.Media

// One photo from the backend by URL: a spinner while it loads, the photo
// scaled to fit (never cropped) once loaded, the "photo" icon if it fails.
// The photo is decoded at the size it is drawn (times the device pixel
// ratio), never at the camera's full resolution. No headers are added.
Item {
    id: root
    property url url
    // "loading", "loaded" or "failed"
    readonly property string phase: image.status === Image.Ready ? "loaded"
                                  : image.status === Image.Error ? "failed"
                                  : (root.url.toString() === "" ? "failed" : "loading")
    readonly property alias image: image

    implicitWidth: 110
    implicitHeight: 110

    Image {
        id: image
        objectName: "remotePhotoImage"
        // Fit by hand: with a preserve-aspect fill mode the decoder would
        // pick the larger scale of the two (crop size); stretching an item
        // that already has the photo's aspect lets it decode at fit size.
        readonly property real aspect: implicitHeight > 0 ? implicitWidth / implicitHeight : 1
        anchors.centerIn: parent
        width: Math.min(root.width, root.height * aspect)
        height: width / aspect
        asynchronous: true
        fillMode: Image.Stretch
        smooth: true
        // Loading starts once the element has its size, so the decode size
        // is known before the first byte is decoded.
        readonly property real pixelRatio: Screen.devicePixelRatio > 0 ? Screen.devicePixelRatio : 1
        sourceSize.width: Math.ceil(root.width * pixelRatio)
        sourceSize.height: Math.ceil(root.height * pixelRatio)
        source: root.width > 0 && root.height > 0 ? root.url : ""
        visible: status === Image.Ready
    }

    Spinner {
        objectName: "remotePhotoBusy"
        anchors.centerIn: parent
        running: root.phase === "loading"
        visible: running
    }

    Icon {
        objectName: "remotePhotoFailed"
        anchors.centerIn: parent
        name: "photo"
        size: Math.max(16, Math.min(44, Math.min(root.width, root.height) * 0.4))
        color: Theme.secondary
        visible: root.phase === "failed"
    }
}
