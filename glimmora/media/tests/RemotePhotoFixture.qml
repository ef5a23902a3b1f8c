import QtQuick
import Glimmora.Media

Rectangle {
    id: root
    color: Theme.background
    property url photoUrl
    RemotePhoto {
        objectName: "photo"
        x: 20; y: 20
        width: 110; height: 110
        url: root.photoUrl
    }
}
