pragma Singleton
import QtQuick

QtObject {
    readonly property color background: "#101114"
    readonly property color primary: "#f4f4f6"
    readonly property color secondary: "#9a9ca5"
    readonly property color tertiaryFill: "#23252b"
    readonly property color yellow: "#ffd60a"
    readonly property color orange: "#ff9f0a"
    readonly property color green: "#30d158"
    readonly property color red: "#ff453a"
}
