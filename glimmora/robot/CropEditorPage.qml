import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Glimmora.Media
import Glimmora.Context
import Glimmora.Robot

// Crop and zoom of every future photo of this kiosk, saved to the backend.
Item {
    id: page
    property string token
    // The kiosk's RobotView: the starting values come from its poll record.
    property var kiosk: null
    signal closeRequested()
    property AppContext context

    RobotCropEditor {
        id: editor
        objectName: "cropEditor"
        token: page.token
        context: page.context
        onCloseRequested: page.closeRequested()
    }
    Component.onCompleted: {
        editor.setCurrentFrom(page.kiosk)
        editor.appear()
    }

    NavigationBar {
        id: bar
        objectName: "navigationBar"
        anchors { top: parent.top; left: parent.left; right: parent.right }
        // Centred where it fits, else just right of the cancel button: the
        // bar's own title keeps room for a trailing item this page has not.
        Text {
            readonly property real leftLimit: Theme.padding + cancelButton.width + 8
            objectName: "cropEditorTitle"
            anchors.verticalCenter: parent.verticalCenter
            x: Math.max(leftLimit, (parent.width - implicitWidth) / 2)
            width: Math.min(implicitWidth, parent.width - x - Theme.padding)
            elide: Text.ElideRight
            text: "Crop & Zoom"
            font: Theme.headline
            color: Theme.primary
        }
        leading: [
            BarButton {
                id: cancelButton
                objectName: "cancelButton"
                text: "Abbrechen"
                onClicked: page.closeRequested()
            }
        ]
    }

    Flickable {
        anchors { top: bar.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }
        contentWidth: width
        contentHeight: form.implicitHeight + 2 * Theme.padding
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: form
            x: Theme.padding
            y: Theme.padding
            width: parent.width - 2 * Theme.padding
            spacing: 24

            FormSection {
                objectName: "cropSection"
                width: parent.width
                header: "Bildausschnitt"

                FormRow {
                    RowLayout {
                        width: parent.width
                        Text {
                            Layout.fillWidth: true
                            text: "Crop aktiv"
                            font: Theme.body
                            color: Theme.primary
                        }
                        Switch {
                            id: cropSwitch
                            objectName: "cropSwitch"
                            checked: editor.cropActive
                            onToggled: editor.cropActive = checked
                            padding: 0
                            implicitWidth: 51
                            implicitHeight: 31
                            contentItem: Item {}
                            indicator: Rectangle {
                                implicitWidth: 51
                                implicitHeight: 31
                                radius: height / 2
                                color: cropSwitch.checked ? Theme.green : Theme.tertiaryFill
                                Rectangle {
                                    x: cropSwitch.checked ? parent.width - width - 2 : 2
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 27
                                    height: 27
                                    radius: height / 2
                                    color: "white"
                                }
                            }
                        }
                    }
                }
                FormSeparator { visible: editor.cropActive }
                FormRow {
                    visible: editor.cropActive
                    CropPadView {
                        objectName: "cropPad"
                        width: parent.width
                        height: 240
                        pad: editor.pad
                    }
                }
                FormSeparator {}
                FormRow {
                    RowLayout {
                        width: parent.width
                        Text {
                            objectName: "zoomLabel"
                            Layout.fillWidth: true
                            text: editor.zoomLabel
                            font: Theme.body
                            color: Theme.primary
                        }
                        Row {
                            Repeater {
                                model: [
                                    { name: "zoomMinusButton", label: "−", step: -1 },
                                    { name: "zoomPlusButton", label: "+", step: 1 }
                                ]
                                AbstractButton {
                                    id: stepButton
                                    required property var modelData
                                    required property int index
                                    objectName: modelData.name
                                    implicitWidth: 47
                                    implicitHeight: 32
                                    Accessible.name: modelData.step > 0 ? "Zoom größer" : "Zoom kleiner"
                                    onClicked: modelData.step > 0 ? editor.zoomIn() : editor.zoomOut()
                                    contentItem: Text {
                                        text: stepButton.modelData.label
                                        font.family: Theme.fontFamily
                                        font.pixelSize: 22
                                        color: Theme.primary
                                        horizontalAlignment: Text.AlignHCenter
                                        verticalAlignment: Text.AlignVCenter
                                    }
                                    background: Rectangle {
                                        color: stepButton.down ? Qt.lighter(Theme.tertiaryFill, 1.5) : Theme.tertiaryFill
                                        radius: 8
                                        // Square inner edges where the two halves meet.
                                        Rectangle {
                                            width: 8
                                            height: parent.height
                                            x: stepButton.index === 0 ? parent.width - 8 : 0
                                            color: parent.color
                                        }
                                        Rectangle {
                                            visible: stepButton.index === 1
                                            width: 1
                                            height: parent.height - 12
                                            anchors.verticalCenter: parent.verticalCenter
                                            color: Theme.separator
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }

            Column {
                width: parent.width
                spacing: 6

                FormSection {
                    objectName: "saveSection"
                    width: parent.width

                    FormButton {
                        objectName: "saveButton"
                        text: "Speichern"
                        font: Theme.headline
                        onClicked: editor.saveCrop()
                    }
                    FormSeparator { visible: editor.hasMessage }
                    FormRow {
                        visible: editor.hasMessage
                        Text {
                            objectName: "messageText"
                            width: parent.width
                            text: editor.message
                            font: Theme.footnote
                            color: Theme.primary
                            wrapMode: Text.Wrap
                        }
                    }
                }
                Text {
                    objectName: "saveFooter"
                    x: Theme.padding
                    width: parent.width - 2 * Theme.padding
                    text: "Crop und Zoom gelten für alle künftigen Aufnahmen dieses Fotoautomaten (Werte ≤ 30 Änderungen / 5 Min., siehe Backend-Rate-Limit)."
                    font: Theme.footnote
                    color: Theme.secondary
                    wrapMode: Text.Wrap
                }
            }
        }
    }
}
