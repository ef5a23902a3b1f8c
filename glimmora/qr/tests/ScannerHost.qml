import QtQuick
import Glimmora.Context
import Glimmora.Qr

// A page holding the scanner the way the visitor entry does, and a code
// image the way the display kiosk will.
Item {
    id: page
    property string lastCode: ""
    property int codes: 0
    property AppContext context

    QrScannerView {
        id: scanner
        objectName: "scannerView"
        context: page.context
        x: 20; y: 20; width: 350; height: 280
        onCode: (text) => { page.lastCode = text; page.codes += 1 }
    }

    QrImage {
        objectName: "galleryCode"
        x: 20; y: 320; width: 96; height: 96
        text: "https://host/zelvo/#/g/Ab12Cd34Ef56Gh78"
        pixelsPerModule: 5
    }
}
