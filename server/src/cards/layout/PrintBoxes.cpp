#include "PrintBoxes.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace zelvo::cards {

// What a print shop's preflight looks for and cairo does not write: each
// page's trim box (the card, 3 mm inside the page) and bleed box (the whole
// page), and an output intent saying the colours are sRGB, with the
// profile. qpdf rewrites the file; the photo's JPEG stream passes through
// as it is.
std::vector<unsigned char> withPrintBoxes(const std::vector<unsigned char>& pdf, const std::string& srgbProfile,
                                          double pageWidth, double pageHeight, double bleed)
{
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("card.pdf", reinterpret_cast<const char*>(pdf.data()), pdf.size());
    const auto box = [&](double inset) {
        return QPDFObjectHandle::newFromRectangle(
            QPDFObjectHandle::Rectangle(inset, inset, pageWidth - inset, pageHeight - inset));
    };
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(q).getAllPages()) {
        QPDFObjectHandle o = page.getObjectHandle();
        o.replaceKey("/BleedBox", box(0));
        o.replaceKey("/TrimBox", box(bleed));
    }
    QPDFObjectHandle profile = QPDFObjectHandle::newStream(&q, srgbProfile);
    profile.getDict().replaceKey("/N", QPDFObjectHandle::newInteger(3));
    QPDFObjectHandle intent =
        QPDFObjectHandle::parse("<< /Type /OutputIntent /S /GTS_PDFX /OutputConditionIdentifier (sRGB IEC61966-2.1)"
                                " /Info (sRGB IEC61966-2.1) /RegistryName (http://www.color.org) >>");
    intent.replaceKey("/DestOutputProfile", profile);
    QPDFObjectHandle intents = QPDFObjectHandle::newArray();
    intents.appendItem(q.makeIndirectObject(intent));
    q.getRoot().replaceKey("/OutputIntents", intents);
    QPDFWriter w(q);
    w.setOutputMemory();
    w.setStaticID(false);
    w.write();
    const auto buffer = w.getBufferSharedPointer();
    return {buffer->getBuffer(), buffer->getBuffer() + buffer->getSize()};
}

} // namespace zelvo::cards
