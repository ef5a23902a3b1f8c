import QtQuick
import QtQuick.Controls.Basic
import Glimmora.Media

Rectangle {
    id: page
    objectName: "sheetPage" + depthTag
    property string greeting: ""
    property string depthTag: "1"
    signal closeRequested()
    color: Theme.background

    Column {
        anchors.centerIn: parent
        spacing: 12
        Text { objectName: "greeting" + page.depthTag; text: page.greeting; color: Theme.primary; font: Theme.body }
        GoldButton { objectName: "closePage" + page.depthTag; text: "Schließen"; onClicked: page.closeRequested() }
        GoldButton {
            objectName: "pushPage" + page.depthTag
            text: "Weiter"
            onClicked: page.StackView.view.push(Qt.resolvedUrl("SheetPage.qml"),
                                                { greeting: "zweite", depthTag: "2" }, StackView.Immediate)
        }
    }
}
