import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Glimmora.Media
import Glimmora.Qr
import Glimmora.Postcard

// The postcard: one view per step, laid out from the screen model alone.
Item {
    id: page
    objectName: "cardFlowPage"
    signal closeRequested()

    property var context: null
    property int photoId: 0
    property string visitorToken: ""
    property alias view: view

    CardFlowView {
        id: view
        objectName: "cardFlowView"
        context: page.context
        photoId: page.photoId
        visitorToken: page.visitorToken
    }

    NavigationBar {
        id: bar
        objectName: "navigationBar"
        anchors { top: parent.top; left: parent.left; right: parent.right }
        title: "Postkarte"
        leading: BarButton {
            objectName: "cancelButton"
            text: "Abbrechen"
            onClicked: page.closeRequested()
        }
    }

    component ErrorSection: FormSection {
        visible: view.hasError
        width: parent.width
        FormRow {
            Text {
                width: parent.width
                text: view.error
                font: Theme.footnote
                color: Theme.red
                wrapMode: Text.Wrap
            }
        }
    }

    component PaymentQr: Rectangle {
        property alias text: qr.text
        readonly property bool available: qr.available
        width: 220; height: 220
        radius: 10
        color: "white"
        anchors.horizontalCenter: parent.horizontalCenter
        QrImage {
            id: qr
            anchors.fill: parent
            pixelsPerModule: 8
        }
    }

    Item {
        id: content
        anchors { top: bar.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }

        // Step text: the greeting and its font.
        Flickable {
            objectName: "textStep"
            visible: view.step === CardFlowView.Step.text
            anchors.fill: parent
            contentHeight: textColumn.height + 2 * Theme.padding
            Column {
                id: textColumn
                y: Theme.padding
                width: parent.width
                spacing: 24
                FormSection {
                    header: "Grußtext (max. 450 Zeichen)"
                    width: parent.width
                    FormRow {
                        ScrollView {
                            width: parent.width
                            height: 140
                            TextArea {
                                id: editor
                                objectName: "contentEditor"
                                text: view.content
                                onTextChanged: if (text !== view.content) view.content = text
                                wrapMode: TextEdit.Wrap
                                color: Theme.primary
                                background: null
                                font.family: CardFonts.families[view.fontIndex] || Theme.fontFamily
                                // Points on the card, drawn a little larger than
                                // the print so the phone shows the handwriting.
                                font.pixelSize: Math.round(view.fontSize * 1.5)
                            }
                        }
                    }
                    FormSeparator {}
                    FormRow {
                        RowLayout {
                            width: parent.width
                            Text {
                                objectName: "charCount"
                                text: view.contentLength + "/450"
                                font: Theme.caption
                                color: Theme.secondary
                            }
                            Item { Layout.fillWidth: true }
                            Row {
                                objectName: "fitLabel"
                                visible: view.hasFitResult
                                spacing: 4
                                Icon {
                                    name: view.fits ? "checkmark" : "exclamationmark.triangle"
                                    size: Theme.captionSize
                                    color: view.fits ? Theme.green : Theme.orange
                                }
                                Text {
                                    objectName: "fitText"
                                    text: view.fits ? "Passt (" + view.linesUsed + " Zeilen)"
                                                    : view.fitMessage !== "" ? "Nicht druckbar" : "Zu lang"
                                    font: Theme.caption
                                    color: view.fits ? Theme.green : Theme.orange
                                }
                            }
                        }
                    }
                    // What the server says cannot go on the card, and why.
                    FormRow {
                        visible: view.fitMessage !== ""
                        Text {
                            objectName: "fitMessage"
                            width: parent.width
                            text: view.fitMessage
                            wrapMode: Text.Wrap
                            font: Theme.caption
                            color: Theme.orange
                        }
                    }
                }
                FormSection {
                    header: "Handschrift-Font"
                    width: parent.width
                    FormRow {
                        RowLayout {
                            width: parent.width
                            Text { text: "Font"; font: Theme.body; color: Theme.primary }
                            Item { Layout.fillWidth: true }
                            ComboBox {
                                objectName: "fontPicker"
                                model: view.fontLabels
                                currentIndex: view.fontIndex
                                onActivated: (index) => view.fontIndex = index
                                implicitWidth: 200
                            }
                        }
                    }
                    FormSeparator {}
                    FormRow {
                        RowLayout {
                            width: parent.width
                            Text {
                                objectName: "fontSizeText"
                                text: "Schriftgröße: " + view.fontSize
                                font: Theme.body
                                color: Theme.primary
                            }
                            Item { Layout.fillWidth: true }
                            Button {
                                objectName: "sizeDown"
                                text: "−"
                                onClicked: view.decrementFontSize()
                            }
                            Button {
                                objectName: "sizeUp"
                                text: "+"
                                onClicked: view.incrementFontSize()
                            }
                        }
                    }
                }
                ErrorSection { objectName: "textError" }
                FormSection {
                    width: parent.width
                    FormButton {
                        objectName: "continueButton"
                        text: "Weiter zur Adresse"
                        enabled: view.canContinue
                        onClicked: view.continueToAddress()
                    }
                }
            }
        }

        // Step address: the recipient.
        Flickable {
            objectName: "addressStep"
            visible: view.step === CardFlowView.Step.address
            anchors.fill: parent
            contentHeight: addressColumn.height + 2 * Theme.padding
            Column {
                id: addressColumn
                y: Theme.padding
                width: parent.width
                spacing: 24
                FormSection {
                    header: "Empfänger"
                    width: parent.width
                    FormRow {
                        TextField {
                            objectName: "nameField"
                            width: parent.width
                            placeholderText: "Name"
                            text: view.name
                            onTextChanged: view.name = text
                        }
                    }
                    FormSeparator {}
                    FormRow {
                        TextField {
                            objectName: "streetField"
                            width: parent.width
                            placeholderText: "Straße und Hausnummer"
                            text: view.street
                            onTextChanged: view.street = text
                        }
                    }
                    FormSeparator {}
                    FormRow {
                        RowLayout {
                            width: parent.width
                            TextField {
                                objectName: "zipField"
                                Layout.preferredWidth: 100
                                placeholderText: "PLZ"
                                inputMethodHints: Qt.ImhDigitsOnly
                                text: view.zip
                                onTextChanged: view.zip = text
                            }
                            TextField {
                                objectName: "cityField"
                                Layout.fillWidth: true
                                placeholderText: "Ort"
                                text: view.city
                                onTextChanged: view.city = text
                            }
                        }
                    }
                }
                ErrorSection { objectName: "addressError" }
                FormSection {
                    width: parent.width
                    FormButton {
                        objectName: "orderButton"
                        text: "Karte bestellen (" + view.priceText + ")"
                        enabled: view.canOrder
                        onClicked: view.placeOrder()
                    }
                }
            }
        }

        // Step payment.
        Item {
            objectName: "paymentStep"
            visible: view.step === CardFlowView.Step.payment
            anchors.fill: parent

            Spinner {
                objectName: "paymentSpinner"
                visible: !view.hasConfig
                anchors.centerIn: parent
            }

            ColumnLayout {
                visible: view.hasConfig
                anchors.fill: parent
                spacing: 0

                TabBar {
                    id: tabs
                    objectName: "payTabs"
                    visible: view.hasOrder
                    Layout.fillWidth: true
                    Layout.margins: Theme.padding
                    Repeater {
                        model: view.payTabs
                        TabButton {
                            objectName: "payTab" + modelData.value
                            text: modelData.label
                            checked: view.payTab === modelData.value
                            onClicked: view.payTab = modelData.value
                        }
                    }
                }

                // GiroCode.
                Flickable {
                    objectName: "giroTab"
                    visible: view.payTab === 0
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    contentHeight: giroColumn.height + 2 * Theme.padding
                    clip: true
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                    Column {
                        id: giroColumn
                        y: Theme.padding
                        x: Theme.padding
                        width: parent.width - 2 * Theme.padding
                        spacing: 16
                        PaymentQr {
                            objectName: "giroQr"
                            visible: view.epc !== undefined && available
                            text: view.epc !== undefined ? view.epc : ""
                        }
                        Text {
                            visible: view.epc !== undefined
                            width: parent.width
                            text: "Mit deiner Banking-App scannen (GiroCode/epc)."
                            font: Theme.subheadline
                            color: Theme.secondary
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                        }
                        Text {
                            objectName: "giroAmount"
                            visible: view.epc !== undefined
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: "Betrag: " + view.priceText
                            font: Theme.headline
                            color: Theme.primary
                        }
                        Row {
                            objectName: "testNotice"
                            visible: view.epc !== undefined && view.isTest
                            spacing: 4
                            anchors.horizontalCenter: parent.horizontalCenter
                            Icon { name: "flask"; size: Theme.captionSize; color: Theme.orange }
                            Text { text: "Test-Modus – keine echte Zahlung nötig."; font: Theme.caption; color: Theme.orange }
                        }
                        Text {
                            visible: view.epc === undefined
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: "Kein GiroCode verfügbar."
                            font: Theme.body
                            color: Theme.secondary
                        }
                        Text {
                            width: parent.width
                            text: "Die Karte wird automatisch versendet, sobald die Zahlung erkannt ist."
                            font: Theme.footnote
                            color: Theme.secondary
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                        }
                    }
                }

                // Nano.
                Flickable {
                    objectName: "nanoTab"
                    visible: view.payTab === 1
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    contentHeight: nanoColumn.height + 2 * Theme.padding
                    clip: true
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                    Column {
                        id: nanoColumn
                        y: Theme.padding
                        x: Theme.padding
                        width: parent.width - 2 * Theme.padding
                        spacing: 16
                        PaymentQr {
                            objectName: "nanoQr"
                            visible: view.nanoUri !== undefined && available
                            text: view.nanoUri !== undefined ? view.nanoUri : ""
                        }
                        Text {
                            visible: view.nanoUri !== undefined && view.nanoAddress !== undefined
                            width: parent.width
                            text: view.nanoAddress !== undefined ? view.nanoAddress : ""
                            font.family: "DejaVu Sans Mono"
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondary
                            maximumLineCount: 2
                            elide: Text.ElideMiddle
                            wrapMode: Text.WrapAnywhere
                            horizontalAlignment: Text.AlignHCenter
                        }
                        Text {
                            visible: view.nanoUri !== undefined && view.nanoAmountDisplay !== undefined
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: "Betrag: " + (view.nanoAmountDisplay !== undefined ? view.nanoAmountDisplay : "")
                            font: Theme.headline
                            color: Theme.primary
                        }
                        Text {
                            visible: view.nanoUri === undefined
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: "Nano-Zahlung nicht verfügbar."
                            font: Theme.body
                            color: Theme.secondary
                        }
                    }
                }

                // Card (SumUp).
                Item {
                    objectName: "cardTab"
                    visible: view.payTab !== 0 && view.payTab !== 1
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Loader {
                        objectName: "sumUpLoader"
                        anchors.fill: parent
                        active: parent.visible && view.checkoutId !== undefined
                        sourceComponent: SumUpWebView {
                            checkoutId: view.checkoutId
                            scriptUrl: view.checkoutScriptUrl
                            onResponse: (text) => view.checkoutMessage(text)
                        }
                    }
                    Column {
                        visible: view.checkoutId === undefined
                        anchors.centerIn: parent
                        spacing: 12
                        Spinner { anchors.horizontalCenter: parent.horizontalCenter }
                        Text {
                            objectName: "sumUpPreparing"
                            text: "SumUp-Kasse wird vorbereitet …"
                            font: Theme.body
                            color: Theme.secondary
                        }
                    }
                }
            }
        }

        // Step sent.
        Column {
            objectName: "sentStep"
            visible: view.step === CardFlowView.Step.sent
            anchors.centerIn: parent
            width: parent.width - 2 * Theme.padding
            spacing: 16
            Icon {
                name: "envelope.circle"
                size: 56
                color: Theme.green
                anchors.horizontalCenter: parent.horizontalCenter
            }
            Text {
                objectName: "sentText"
                width: parent.width
                text: "Zahlung erkannt – die Postkarte ist unterwegs! 🎄"
                font: Theme.body
                color: Theme.primary
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
            GoldButton {
                objectName: "doneButton"
                text: "Fertig"
                anchors.horizontalCenter: parent.horizontalCenter
                onClicked: page.closeRequested()
            }
        }
    }
}
