import QtQuick

// The gallery cell as it would be without decoding at the drawn size: the
// same image element with sourceSize unset, so every photo is decoded at
// its full resolution. Only for the memory comparison.
Item {
    id: cell
    readonly property string phase: image.status === Image.Ready ? "loaded"
                                  : image.status === Image.Error ? "failed" : "loading"
    Image {
        id: image
        anchors.fill: parent
        asynchronous: true
        fillMode: Image.PreserveAspectFit
        smooth: true
        source: cell.parent ? cell.parent.photoUrl : ""
    }
}
