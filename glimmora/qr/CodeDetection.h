#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

namespace glimmora {

// One machine-readable code recognised in a camera frame, as the scanner's
// decision rule sees it: what kind of code it is and its decoded text.
struct CodeDetection {
    enum class Symbology { QrCode, Other };

    Symbology symbology = Symbology::Other;
    // None when the code's content could not be read as text.
    std::optional<QString> text;

    static CodeDetection qr(const QString& text) { return {Symbology::QrCode, text}; }
    static CodeDetection other(const QString& text) { return {Symbology::Other, text}; }
};

// The codes of one frame, in the order the decoder found them.
using CodeDetections = QList<CodeDetection>;

} // namespace glimmora

Q_DECLARE_METATYPE(glimmora::CodeDetections)
