import QtQuick
import QtQuick.Controls.Basic
import Glimmora.Media
import Glimmora.Context
import Glimmora.App

// The role chooser. Role screens and the settings open over it in modal
// sheets; what they show comes from the RootView model.
Rectangle {
    id: page
    color: Theme.background
    // The app's services; every screen opened here gets them.
    property AppContext context
    // Screen tests: role id -> stand-in page.
    property var pageOverrides: ({})
    // A role to open at once ("" = the chooser).
    property string startRole: ""

    readonly property var roles: [
        { id: "visitor", iconName: "person.crop.circle", title: "Besucher",
          subtitle: "QR scannen, Galerie ansehen, Selfie" },
        { id: "selfie", iconName: "figure.wave", title: "Selfie",
          subtitle: "Stations-Code eingeben, Foto aufnehmen" },
        { id: "photographer", iconName: "camera.on.rectangle", title: "Fotograf",
          subtitle: "Gerät registrieren, Fotos hochladen" },
        { id: "robot", iconName: "web.camera", title: "Fotoautomat",
          subtitle: "Kamera-Kiosk am Stand (Roboter)" },
        { id: "display", iconName: "tv", title: "Ausgabe / Kiosk",
          subtitle: "Vollbild-Slideshow am Stand" },
        { id: "admin", iconName: "lock.shield", title: "Admin",
          subtitle: "PIN-Login, Runden & Freischaltungen" }
    ]

    RootView {
        id: view
        objectName: "rootView"
        context: page.context
        pageOverrides: page.pageOverrides
        startRole: page.startRole
        onScreenChanged: page.showRoleScreen()
        onShowSettingsChanged: page.showSettingsScreen()
    }

    function showRoleScreen() {
        if (view.screenUrl.toString() === "") {
            roleSheet.close()
            return
        }
        if (!roleSheet.present(view.screenUrl,
                                Object.assign({ context: view.context }, view.screenProperties)))
            view.closeSheet()
    }

    function showSettingsScreen() {
        if (!view.showSettings) {
            settingsSheet.close()
            return
        }
        if (!settingsSheet.present(view.settingsUrl, { context: view.context }))
            view.closeSettings()
    }

    NavigationBar {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        trailing: [
            BarButton {
                objectName: "settingsButton"
                iconName: "gearshape"
                Accessible.name: "Einstellungen"
                onClicked: view.openSettings()
            }
        ]
    }

    Flickable {
        id: scroll
        objectName: "chooserScroll"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: stack.implicitHeight + 2 * Theme.padding
        clip: true
        boundsBehavior: Flickable.DragOverBounds
        ScrollIndicator.vertical: ScrollIndicator { }

        Column {
            id: stack
            x: Theme.padding
            y: Theme.padding
            width: scroll.width - 2 * Theme.padding
            spacing: 18

            Icon {
                objectName: "chooserIcon"
                anchors.horizontalCenter: parent.horizontalCenter
                name: "camera.viewfinder"
                size: 56
                color: Theme.yellow
            }
            Text {
                objectName: "chooserTitle"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Glimmora"
                font: Theme.title
                color: Theme.primary
            }
            Text {
                objectName: "chooserSubtitle"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Rolle wählen"
                font: Theme.body
                color: Theme.secondary
            }

            Repeater {
                model: page.roles
                delegate: AbstractButton {
                    id: row
                    required property var modelData
                    objectName: "roleRow_" + modelData.id
                    width: stack.width
                    padding: Theme.padding
                    Accessible.name: modelData.title
                    Accessible.description: modelData.subtitle
                    onClicked: view.chooseRole(modelData.id)

                    background: Rectangle {
                        radius: Theme.cornerRadius
                        color: Theme.tertiaryFill
                        opacity: row.down ? 0.6 : 1.0
                    }
                    contentItem: Row {
                        spacing: 14
                        Icon {
                            objectName: "roleIcon_" + row.modelData.id
                            width: 44
                            anchors.verticalCenter: parent.verticalCenter
                            name: row.modelData.iconName
                            size: Theme.title2Size
                            color: Theme.yellow
                        }
                        Column {
                            id: labels
                            width: row.availableWidth - 44 - chevron.width - 2 * 14
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Text {
                                objectName: "roleTitle_" + row.modelData.id
                                width: parent.width
                                text: row.modelData.title
                                font: Theme.headline
                                color: Theme.primary
                                wrapMode: Text.Wrap
                            }
                            Text {
                                objectName: "roleSubtitle_" + row.modelData.id
                                width: parent.width
                                text: row.modelData.subtitle
                                font: Theme.subheadline
                                color: Theme.secondary
                                wrapMode: Text.Wrap
                            }
                        }
                        Icon {
                            id: chevron
                            anchors.verticalCenter: parent.verticalCenter
                            name: "chevron.right"
                            size: Theme.bodySize
                            color: Theme.secondary
                        }
                    }
                }
            }
        }
    }

    ModalSheet {
        id: settingsSheet
        objectName: "settingsSheet"
        anchors.fill: parent
        onDismissed: view.closeSettings()
    }

    ModalSheet {
        id: roleSheet
        objectName: "roleSheet"
        anchors.fill: parent
        z: 101
        // Started as a kiosk (--kiosk): nobody at the stand can close it;
        // only the unit's stop ends it.
        lockedKiosk: page.startRole !== ""
        onDismissed: view.closeSheet()
        // Leaving a kiosk opened from the chooser takes the admin PIN.
        staffPinNeeded: true
        staffError: staffPin.error
        staffChecking: staffPin.busy
        onStaffPinEntered: (pin) => staffPin.check(pin)
        onStaffAskingChanged: staffPin.reset()
    }

    StaffPinCheck {
        id: staffPin
        context: page.context
        onAccepted: roleSheet.staffPinAccepted()
    }
}
