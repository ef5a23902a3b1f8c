import QtQuick
import QtQuick.Controls.Basic
import Glimmora.Media

// A screen shown modally over the window's content, in its own StackView
// (pages push onto StackView.view, or replace themselves with a Loader).
// Fill the window with it:
//   ModalSheet { id: sheet; anchors.fill: parent; onDismissed: model.close() }
//   sheet.present("qrc:/Glimmora/Gallery/GalleryPage.qml", { token: t })
// A page may declare `signal closeRequested()`: the first page's closes the
// sheet, a pushed page's pops back. The close button closes it too.
// dismissed() tells the owner the sheet was closed by the user or a page;
// close() by the owner does not emit it.
// A kiosk page inside (KioskMode sets kioskInside) fills the sheet with no
// grabber and no close button: visitors cannot close the stand's screen.
// Staff show the close button by holding the top left corner for 3 s and,
// where the owner asks for it (staffPinNeeded), typing the admin PIN: the
// owner checks it on staffPinEntered and calls staffPinAccepted(). With
// lockedKiosk (the app started as a kiosk) there is no way out in the app
// at all, only the unit's stop. A sheet opened inside another one
// takes the place of the outer one's controls, so one of each shows.
Item {
    id: sheet
    objectName: "modalSheet"
    property alias stack: stack
    readonly property bool isOpen: visible
    readonly property Item page: stack.currentItem
    property string lastError: ""
    property var _connected: []
    // Engaged kiosk pages inside (counted: one going and one coming overlap).
    property int kioskInside: 0
    property bool lockedKiosk: false
    readonly property bool chromeless: kioskInside > 0 || lockedKiosk
    // The staff's long press showed the close button for a while.
    property bool revealed: false
    readonly property bool controlsShown: (!chromeless || (revealed && !lockedKiosk)) && !_innerOpen
    property bool _innerOpen: false
    readonly property int staffHoldMs: 3000
    // After the hold: the PIN asked for, and what the check said.
    property bool staffPinNeeded: false
    property bool staffAsking: false
    property string staffError: ""
    property bool staffChecking: false

    signal dismissed()
    signal staffPinEntered(string pin)
    // A refused PIN is typed anew, not appended to.
    onStaffErrorChanged: if (staffError !== "") staffPin.text = ""
    signal failed(string error)

    visible: false
    z: 100

    // Creates the page at url with the initial properties. Returns false
    // (and shows nothing) if the page cannot be loaded.
    function present(url, properties) {
        const component = Qt.createComponent(url, Component.PreferSynchronous)
        if (component.status !== Component.Ready) {
            lastError = component.status === Component.Error ? component.errorString()
                                                             : "page not ready: " + url
            console.warn("ModalSheet: cannot show " + url + ": " + lastError)
            failed(lastError)
            return false
        }
        stack.clear(StackView.Immediate)
        _innerOpen = false
        const item = stack.push(component, properties || {}, StackView.Immediate)
        if (!item) {
            lastError = "page could not be created: " + url
            console.warn("ModalSheet: " + lastError)
            failed(lastError)
            return false
        }
        visible = true
        sheet._tellOuter(true)
        sheet.forceActiveFocus()
        return true
    }

    function staffPinAccepted() {
        staffAsking = false
        revealed = true
        hideAgain.restart()
    }

    function close() {
        if (!visible)
            return
        visible = false
        revealed = false
        staffAsking = false
        sheet._tellOuter(false)
        stack.clear(StackView.Immediate)
        // The pages went, with any sheet they had open.
        _innerOpen = false
    }

    function _tellOuter(open) {
        for (let p = sheet.parent; p; p = p.parent) {
            if (p !== sheet && p._innerOpen !== undefined && p.controlsShown !== undefined) {
                p._innerOpen = open
                return
            }
        }
    }
    Component.onDestruction: if (visible) _tellOuter(false)

    function userClose() {
        if (!visible)
            return
        close()
        dismissed()
    }

    function _pageAsksToClose(item) {
        if (stack.depth > 1 && stack.currentItem === item)
            stack.pop(StackView.Immediate)
        else
            userClose()
    }

    Keys.onEscapePressed: if (controlsShown) userClose()

    // Dim the content behind and keep its buttons from being hit.
    Rectangle {
        anchors.fill: parent
        color: "black"
        opacity: 0.6
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: (wheel) => { wheel.accepted = true }
    }

    Rectangle {
        id: panel
        objectName: "modalSheetPanel"
        anchors.fill: parent
        anchors.topMargin: sheet.chromeless || sheet._innerOpen ? 0 : 10
        radius: sheet.chromeless ? 0 : 12
        color: Theme.background
        clip: true

        Item {
            id: header
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            visible: sheet.controlsShown
            height: visible ? 30 : 0

            Rectangle {
                objectName: "sheetGrabber"
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.top: parent.top
                anchors.topMargin: 6
                width: 36
                height: 5
                radius: 2.5
                color: Theme.separator
            }

            AbstractButton {
                id: closeButton
                objectName: "sheetCloseButton"
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.top: parent.top
                anchors.topMargin: 4
                width: 26
                height: 26
                Accessible.name: "Schließen"
                onClicked: sheet.userClose()
                background: Rectangle {
                    radius: width / 2
                    color: Theme.tertiaryFill
                    opacity: closeButton.down ? 0.6 : 1.0
                }
                contentItem: Icon {
                    name: "xmark"
                    size: 16
                    color: Theme.secondary
                }
            }
        }

        StackView {
            id: stack
            objectName: "sheetStack"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: header.bottom
            anchors.bottom: parent.bottom
            clip: true
            z: 0

            onCurrentItemChanged: {
                const item = currentItem
                if (!item || !item.closeRequested || sheet._connected.indexOf(item) >= 0)
                    return
                sheet._connected = sheet._connected.filter(i => i !== null).concat([item])
                item.closeRequested.connect(function() { sheet._pageAsksToClose(item) })
            }
        }

        // The staff's way out of a kiosk opened from the chooser.
        MouseArea {
            objectName: "staffCorner"
            anchors.left: parent.left
            anchors.top: parent.top
            width: 64
            height: 64
            z: 2
            enabled: sheet.kioskInside > 0 && !sheet.lockedKiosk && !sheet.revealed && !sheet.staffAsking
            visible: enabled
            pressAndHoldInterval: sheet.staffHoldMs
            onPressAndHold: {
                if (sheet.staffPinNeeded) {
                    staffPin.text = ""
                    sheet.staffAsking = true
                    staffPin.forceActiveFocus()
                    return
                }
                sheet.revealed = true
                hideAgain.restart()
            }
        }
        Timer {
            id: hideAgain
            interval: 8000
            onTriggered: sheet.revealed = false
        }

        // The staff's PIN, over the kiosk, after the hold.
        Rectangle {
            objectName: "staffPinPanel"
            visible: sheet.staffAsking
            z: 3
            anchors.centerIn: parent
            width: Math.min(parent.width - 2 * Theme.padding, 360)
            height: staffColumn.implicitHeight + 2 * Theme.padding
            radius: 12
            color: Theme.background
            border.color: Theme.separator
            Column {
                id: staffColumn
                anchors.fill: parent
                anchors.margins: Theme.padding
                spacing: 10
                Text {
                    width: parent.width
                    text: "Kiosk verlassen: Admin-PIN eingeben"
                    font: Theme.headline
                    color: Theme.primary
                    wrapMode: Text.Wrap
                }
                TextField {
                    id: staffPin
                    objectName: "staffPinField"
                    width: parent.width
                    echoMode: TextInput.Password
                    inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                    placeholderText: "Admin-PIN"
                    Accessible.name: "Admin-PIN"
                    enabled: !sheet.staffChecking
                    onAccepted: sheet.staffPinEntered(text)
                }
                Text {
                    objectName: "staffPinError"
                    visible: sheet.staffError !== ""
                    width: parent.width
                    text: sheet.staffError
                    font: Theme.footnote
                    color: Theme.red
                    wrapMode: Text.Wrap
                }
                Row {
                    spacing: 10
                    GoldButton {
                        objectName: "staffPinButton"
                        text: "Freigeben"
                        enabled: !sheet.staffChecking
                        onClicked: sheet.staffPinEntered(staffPin.text)
                    }
                    BarButton {
                        objectName: "staffPinCancel"
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Abbrechen"
                        onClicked: sheet.staffAsking = false
                    }
                }
            }
        }
    }
}
