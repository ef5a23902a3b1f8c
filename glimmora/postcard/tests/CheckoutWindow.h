#pragma once

// A window holding the card checkout's web view as the postcard page places
// it, for the tests that drive the page: the checkout id and the widget's
// script come from the window's properties "checkoutId" and "script", and
// the view is its property "checkout".
inline constexpr const char* kCheckoutWindowQml = "import QtQuick\nimport QtQuick.Window\nimport Glimmora.Postcard\n"
                                                  "Window { id: w; width: 390; height: 600; visible: true\n"
                                                  "  property string checkoutId; property string script\n"
                                                  "  property alias checkout: checkout\n"
                                                  "  SumUpWebView { id: checkout; anchors.fill: parent;"
                                                  " checkoutId: w.checkoutId; scriptUrl: w.script } }";
