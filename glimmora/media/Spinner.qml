import QtQuick
import QtQuick.Controls.Basic

// The one progress indicator of the app. The control draws in the palette's
// dark grey, which all but vanishes on our black pages.
BusyIndicator {
    palette.dark: Theme.secondary
}
