#pragma once

class QCoreApplication;

namespace glimmora {

// Qt's own texts (transport errors such as a refused connection, the file
// dialog) in German, to match the app's fixed German interface whatever
// locale the machine runs with: a kiosk started by systemd often has none.
// The translations are Debian's (qt6-translations-l10n); false if they are
// not installed, and the texts stay English.
bool installGermanPlatformTexts(QCoreApplication& app);

} // namespace glimmora
