#pragma once

#include "http/Message.h"
#include "http/Router.h"
#include "stand/Store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

// Messages are our own sentences; request values never go into them.
inline constexpr const char* kNoDeviceToken = "Kein Geräte-Token angegeben.";
inline constexpr const char* kBadDeviceToken = "Geräte-Token ungültig oder gesperrt.";
inline constexpr const char* kTooMany = "Zu viele Anfragen – bitte kurz warten.";
inline constexpr const char* kGalleryUnknown = "Galerie nicht gefunden.";
inline constexpr const char* kGalleryGone = "Die Fotos dieser Galerie sind nicht mehr gespeichert.";

inline Reply fail(int status, const std::string& message) { return errorReply(status, message); }
// field is one of our own constant names.
Reply missing(const char* field);
Reply invalid(const char* field);
Reply ok(nlohmann::json body = nlohmann::json::object());
inline Reply answer(nlohmann::json body) { return Reply{200, std::move(body), {}, {}, {}, {}}; }

// A positive decimal id: digits only, no sign, no spaces, at most 18 digits.
std::optional<int64_t> parseId(const std::string* s);

struct IdField {
    int64_t id = 0;
    std::optional<Reply> error; // the field is missing or not an id
};
IdField idField(const Request& r, const char* name);

// Digits, optionally a full stop and more digits: the app's "%.1f" and
// "%.4f" formats. No sign, exponent, spaces or locale commas.
std::optional<double> parseDecimal(std::string_view s, std::size_t maxInt, std::size_t maxFrac);

std::size_t codePoints(const std::string& s);
std::string trimBlanks(const std::string& s);
nlohmann::json photoList(const std::vector<int64_t>& ids);
// Where the app opens the current round's gallery.
std::string galleryPath(const std::optional<Round>& round);
bool isSixDigits(const std::string& s);

} // namespace zelvo
