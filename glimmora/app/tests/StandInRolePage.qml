import QtQuick
import Glimmora.Media

// Stands in for a role's page: shows the token it was created with.
Rectangle {
    id: page
    objectName: "standInPage"
    property var token
    property var context
    signal closeRequested()
    color: Theme.background
    Column {
        anchors.centerIn: parent
        spacing: 12
        Text {
            objectName: "standInToken"
            text: page.token === undefined ? "<none>" : page.token
            color: Theme.primary
            font: Theme.body
        }
        GoldButton { objectName: "standInClose"; text: "Zurück"; onClicked: page.closeRequested() }
    }
}
