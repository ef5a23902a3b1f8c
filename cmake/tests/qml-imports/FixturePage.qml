import QtQuick
import Glimmora.Media
import Glimmora.Gallery
import Glimmora.Fixture

// Comments may name pages as examples: qrc:/Glimmora/Robot/RobotPage.qml
Item {
    readonly property string card: "qrc:/Glimmora/Postcard/CardFlowPage.qml"
    readonly property string own: "qrc:/Glimmora/Fixture/Other.qml"
}
