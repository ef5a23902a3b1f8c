pragma Singleton
import QtQuick

// The app's dark look: colours and the named text styles. Sizes are in
// points of a phone screen, drawn as pixels at device pixel ratio 1.
QtObject {
    readonly property color background: "#000000"
    readonly property color groupedBackground: "#000000"
    readonly property color elevatedBackground: "#1c1c1e"
    readonly property color primary: "#ffffff"
    readonly property color secondary: "#98989f"
    readonly property color tertiaryFill: "#2c2c2f"
    readonly property color separator: "#38383a"
    readonly property color yellow: "#ffd60a"
    readonly property color orange: "#ff9f0a"
    readonly property color green: "#30d158"
    readonly property color red: "#ff453a"
    // Tint of plain buttons (title bar items, links).
    readonly property color accent: yellow

    readonly property string fontFamily: "DejaVu Sans"

    readonly property int titleSize: 28
    readonly property int title2Size: 22
    readonly property int title3Size: 20
    readonly property int headlineSize: 17
    readonly property int bodySize: 17
    readonly property int subheadlineSize: 15
    readonly property int footnoteSize: 13
    readonly property int captionSize: 12

    readonly property font title: Qt.font({ family: fontFamily, pixelSize: titleSize, weight: Font.Bold })
    readonly property font title2: Qt.font({ family: fontFamily, pixelSize: title2Size })
    readonly property font title3: Qt.font({ family: fontFamily, pixelSize: title3Size })
    readonly property font headline: Qt.font({ family: fontFamily, pixelSize: headlineSize, weight: Font.DemiBold })
    readonly property font body: Qt.font({ family: fontFamily, pixelSize: bodySize })
    readonly property font subheadline: Qt.font({ family: fontFamily, pixelSize: subheadlineSize })
    readonly property font footnote: Qt.font({ family: fontFamily, pixelSize: footnoteSize })
    readonly property font caption: Qt.font({ family: fontFamily, pixelSize: captionSize })

    // Default padding of rows and stacks ("default padding on all sides").
    readonly property int padding: 16
    readonly property int cornerRadius: 14
}
