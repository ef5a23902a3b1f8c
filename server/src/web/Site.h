#pragma once

#include "http/StaticFiles.h"
#include "stand/Config.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

// Sent with every page and asset: the gallery loads only its own scripts,
// styles and images (and blobs it made itself), talks only to this server,
// and no other site may frame it.
inline constexpr const char* kSiteCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Where the web gallery's files are. web.dir of zelvo.toml wins (relative to
// the data folder); otherwise the folder shipped with the program: beside
// it in a build tree (web/gallery), or <prefix>/share/zelvo-server/web for
// an installed one.
struct SiteFolder {
    std::string dir;                 // empty: none found
    bool configured = false;         // from web.dir: it must open
    std::vector<std::string> looked; // where the shipped one was looked for
};
SiteFolder findSiteFolder(const Config& config, const std::string& dataDir);

// The web console's folder shipped with the program: beside it in a build
// tree (web/console) or <prefix>/share/zelvo-server/console. Empty: none.
std::string findConsoleFolder();
// Any folder shipped that way: "console", "test-checkout".
std::string findShippedFolder(const std::string& name);

// The gallery's files with its headers and caching. Throws
// std::runtime_error when dir cannot be opened.
std::unique_ptr<StaticFiles> openSite(const std::string& dir);

// Pages are revalidated on every visit (their ETag makes that cheap), so a
// new version reaches phones at once; an asset whose name or query carries
// a version ("app.3f9c2a.js", "app.js?v=3") never changes under that name
// and is kept for a year; anything else is revalidated too.
std::string siteCaching(std::string_view relPath, const Request& req);

} // namespace zelvo
