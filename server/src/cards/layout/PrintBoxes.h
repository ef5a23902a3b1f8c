#pragma once

// The print file's trim and bleed boxes and its sRGB output intent, which
// cairo does not write. Apart from the layout because qpdf's headers do not
// build as C++20 with every compiler we build with (clang 14 with GCC 12's
// library): this file is compiled as C++17.

#include <string>
#include <vector>

namespace zelvo::cards {

// Page size and bleed in points.
std::vector<unsigned char> withPrintBoxes(const std::vector<unsigned char>& pdf, const std::string& srgbProfile,
                                          double pageWidth, double pageHeight, double bleed);

} // namespace zelvo::cards
