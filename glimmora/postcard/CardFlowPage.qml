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
        trailing: BarButton {
            objectName: "backButton"
            // Everything typed stays: the text step shows it again.
            visible: view.step === CardFlowView.Step.address
            enabled: !view.busy
            iconName: "chevron.left"
            text: "Zurück"
            onClicked: view.goBack()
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
                                text: view.text.content
                                onTextChanged: if (text !== view.text.content) view.text.content = text
                                wrapMode: TextEdit.Wrap
                                color: Theme.primary
                                background: null
                                font.family: CardFonts.families[view.text.fontIndex] || Theme.fontFamily
                                // Points on the card, drawn a little larger than
                                // the print so the phone shows the handwriting.
                                font.pixelSize: Math.round(view.text.fontSize * 1.5)
                            }
                        }
                    }
                    FormSeparator {}
                    FormRow {
                        RowLayout {
                            width: parent.width
                            Text {
                                objectName: "charCount"
                                text: view.text.contentLength + "/450"
                                font: Theme.caption
                                color: Theme.secondary
                            }
                            Item { Layout.fillWidth: true }
                            Row {
                                objectName: "fitLabel"
                                visible: view.text.fitLabel !== ""
                                spacing: 4
                                Icon {
                                    name: view.text.fits ? "checkmark" : "exclamationmark.triangle"
                                    size: Theme.captionSize
                                    color: view.text.fits ? Theme.green : Theme.orange
                                }
                                Text {
                                    objectName: "fitText"
                                    text: view.text.fitLabel
                                    font: Theme.caption
                                    color: view.text.fits ? Theme.green : Theme.orange
                                }
                            }
                        }
                    }
                    // What the server says cannot go on the card, and why.
                    FormRow {
                        visible: view.text.fitMessage !== ""
                        Text {
                            objectName: "fitMessage"
                            width: parent.width
                            text: view.text.fitMessage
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
                                model: view.text.fontLabels
                                currentIndex: view.text.fontIndex
                                onActivated: (index) => view.text.fontIndex = index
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
                                text: "Schriftgröße: " + view.text.fontSize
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
                        text: view.text.waitingForFit ? "Text wird geprüft …" : "Weiter zur Adresse"
                        enabled: view.text.canContinue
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
                            text: view.address.name
                            onTextChanged: view.address.name = text
                        }
                    }
                    FormSeparator {}
                    FormRow {
                        TextField {
                            objectName: "streetField"
                            width: parent.width
                            placeholderText: "Straße und Hausnummer"
                            text: view.address.street
                            onTextChanged: view.address.street = text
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
                                text: view.address.zip
                                onTextChanged: view.address.zip = text
                            }
                            TextField {
                                objectName: "cityField"
                                Layout.fillWidth: true
                                placeholderText: "Ort"
                                text: view.address.city
                                onTextChanged: view.address.city = text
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
                        enabled: view.address.canOrder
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
                    visible: view.payment.hasOrder
                    Layout.fillWidth: true
                    Layout.margins: Theme.padding
                    Repeater {
                        model: view.payment.payTabs
                        TabButton {
                            objectName: "payTab" + modelData.value
                            text: modelData.label
                            checked: view.payment.payTab === modelData.value
                            onClicked: view.payment.payTab = modelData.value
                        }
                    }
                }

                // GiroCode.
                Flickable {
                    objectName: "giroTab"
                    visible: view.payment.payTab === 0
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
                            visible: view.payment.hasGiroCode && available
                            text: view.payment.hasGiroCode ? view.payment.epc : ""
                        }
                        Text {
                            visible: view.payment.hasGiroCode
                            width: parent.width
                            text: "Mit deiner Banking-App scannen (GiroCode/epc)."
                            font: Theme.subheadline
                            color: Theme.secondary
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                        }
                        Text {
                            objectName: "giroAmount"
                            visible: view.payment.hasGiroCode
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: "Betrag: " + view.priceText
                            font: Theme.headline
                            color: Theme.primary
                        }
                        Row {
                            objectName: "testNotice"
                            visible: view.payment.hasGiroCode && view.isTest
                            spacing: 4
                            anchors.horizontalCenter: parent.horizontalCenter
                            Icon { name: "flask"; size: Theme.captionSize; color: Theme.orange }
                            Text { text: "Test-Modus – keine echte Zahlung nötig."; font: Theme.caption; color: Theme.orange }
                        }
                        Text {
                            visible: !view.payment.hasGiroCode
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
                    visible: view.payment.payTab === 1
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
                            visible: view.payment.nanoUri !== undefined && available
                            text: view.payment.nanoUri !== undefined ? view.payment.nanoUri : ""
                        }
                        Text {
                            visible: view.payment.nanoUri !== undefined && view.payment.nanoAddress !== undefined
                            width: parent.width
                            text: view.payment.nanoAddress !== undefined ? view.payment.nanoAddress : ""
                            font.family: "DejaVu Sans Mono"
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondary
                            maximumLineCount: 2
                            elide: Text.ElideMiddle
                            wrapMode: Text.WrapAnywhere
                            horizontalAlignment: Text.AlignHCenter
                        }
                        Text {
                            visible: view.payment.nanoUri !== undefined && view.payment.nanoAmountDisplay !== undefined
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: "Betrag: " + (view.payment.nanoAmountDisplay !== undefined ? view.payment.nanoAmountDisplay : "")
                            font: Theme.headline
                            color: Theme.primary
                        }
                        Text {
                            visible: view.payment.nanoUri === undefined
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
                    visible: view.payment.payTab !== 0 && view.payment.payTab !== 1
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Loader {
                        objectName: "sumUpLoader"
                        anchors.fill: parent
                        active: parent.visible && view.payment.checkoutId !== undefined
                        sourceComponent: SumUpWebView {
                            checkoutId: view.payment.checkoutId
                            scriptUrl: view.checkoutScriptUrl
                            onResponse: (text) => view.checkoutMessage(text)
                        }
                    }
                    Column {
                        visible: view.payment.checkoutId === undefined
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
