import QtQuick
import Glimmora.Media

// A symbol by its platform name ("gearshape"), drawn from the icon font.
// Give the name as a string literal to `name` here (or to `iconName` on
// buttons that take an icon): the icon test scans the QML sources for those
// literals and fails for a name the table doesn't map.
Text {
    id: icon
    property string name
    property real size: Theme.bodySize

    text: IconTable.glyph(name)
    color: Theme.primary
    font.family: IconTable.fontFamily
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
