import QtQuick
import Glimmora.Media
import Glimmora.Context
import Glimmora.Gallery

// The gallery's photos with every cell instantiated at once (a Repeater in
// a Flow instead of the page's GridView), so a run decodes every photo
// without scrolling. Same cell sizes and the same photo cell as the page.
Flickable {
    id: page
    property string token
    property AppContext context
    property Component photoCell
    readonly property int columns: Math.max(1, Math.floor((width - 32 + 8) / 118))
    readonly property real cellWidth: (width - 32 + 8) / columns - 8

    contentWidth: width
    contentHeight: flow.height + 32

    GalleryView {
        id: view
        objectName: "galleryView"
        token: page.token
        // Starts by itself once complete and given its context.
        context: page.context
    }

    Flow {
        id: flow
        x: 16; y: 16
        width: page.width - 32 + 8
        spacing: 8
        Repeater {
            objectName: "cells"
            model: view.photos
            delegate: Item {
                id: cell
                required property url url
                required property var photoId
                objectName: "photoCell_" + photoId
                width: page.cellWidth
                height: 110
                readonly property string phase: photoLoader.item ? photoLoader.item.phase : ""
                Loader {
                    id: photoLoader
                    anchors.fill: parent
                    sourceComponent: page.photoCell
                    property url photoUrl: cell.url
                }
            }
        }
    }
}
