import QtQuick
import Glimmora.Media

// The hairline between two rows of a FormSection.
Rectangle {
    width: parent ? parent.width - Theme.padding : 0
    x: Theme.padding
    height: 1
    color: Theme.separator
}
