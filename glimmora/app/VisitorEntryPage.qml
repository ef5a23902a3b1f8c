import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Glimmora.Media
import Glimmora.Context
import Glimmora.Gallery
import Glimmora.Qr
import Glimmora.App

// The visitor's entry: scan the stand's code or type it. Once a gallery is
// chosen the whole page is that gallery; there is no way back within it.
Item {
    id: page
    // A gallery link's token, or undefined/empty for none.
    property var token
    property AppContext context
    signal closeRequested()

    readonly property int padding: Theme.padding
    // The entry is built only once the screen has been shown: a link's token
    // goes straight to the gallery, and its scanner must not open the camera
    // on the way.
    property bool shown: false

    VisitorEntryView {
        id: view
        objectName: "visitorEntryView"
        token: page.token
        context: page.context
    }
    Component.onCompleted: shown = true

    Loader {
        id: entryLoader
        objectName: "entryLoader"
        anchors.fill: parent
        active: page.shown && !view.hasGalleryToken
        sourceComponent: entryComponent
    }

    Loader {
        id: galleryLoader
        objectName: "galleryLoader"
        anchors.fill: parent
        active: view.hasGalleryToken
        sourceComponent: GalleryPage {
            objectName: "galleryPage"
            token: view.galleryToken
            context: page.context
            canGoBack: true
            onCloseRequested: page.closeRequested()
            onBackRequested: view.backToEntry()
        }
    }

    Component {
        id: entryComponent
        Item {
            objectName: "entryView"

            NavigationBar {
                id: bar
                objectName: "navigationBar"
                anchors { top: parent.top; left: parent.left; right: parent.right }
                leading: [
                    BarButton {
                        objectName: "doneButton"
                        text: "Fertig"
                        onClicked: page.closeRequested()
                    }
                ]
            }

            ColumnLayout {
                anchors {
                    top: bar.bottom; left: parent.left; right: parent.right; bottom: parent.bottom
                    margins: page.padding
                }
                spacing: 24

                Item { Layout.fillHeight: true }
                Text {
                    Layout.fillWidth: true
                    text: "Galerie öffnen"
                    color: Theme.primary
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.title2Size
                    font.bold: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                Text {
                    Layout.fillWidth: true
                    text: "Scanne den QR-Code am Stand oder gib deinen Galerie-Code ein."
                    color: Theme.secondary
                    font: Theme.body
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                Item {
                    objectName: "scannerFrame"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.maximumHeight: 280
                    Layout.minimumHeight: 120
                    QrScannerView {
                        objectName: "qrScanner"
                        anchors.fill: parent
                        context: page.context
                        onCode: (text) => view.handleScannedCode(text)
                    }
                    RoundedCorners {
                        anchors.fill: parent
                        radius: 14
                        color: Theme.background
                    }
                    // Without a camera the picture is as black as the page:
                    // the outline still shows where to aim.
                    Rectangle {
                        anchors.fill: parent
                        radius: 14
                        color: "transparent"
                        border.width: 1
                        border.color: Theme.separator
                        antialiasing: true
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: page.padding
                    Layout.rightMargin: page.padding
                    spacing: 12
                    RoundedTextField {
                        objectName: "codeField"
                        Layout.fillWidth: true
                        placeholderText: "Galerie-Code"
                        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                        // Back from an unknown gallery the typed code is there to correct.
                        Component.onCompleted: text = view.manualToken
                        onTextChanged: view.manualToken = text
                        onAccepted: view.openManualCode()
                    }
                    GoldButton {
                        objectName: "openButton"
                        text: "Öffnen"
                        onClicked: view.openManualCode()
                    }
                }
                Item { Layout.fillHeight: true }
            }
        }
    }
}
