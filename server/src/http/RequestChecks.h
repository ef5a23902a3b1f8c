#pragma once

// The strictness rules a proxy in front needs, and the German text of every
// refusal. Internal to server/src/http.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::detail {

inline constexpr const char* kNulField = "Ein Feld der Anfrage enthält ein Nullzeichen.";
inline constexpr const char* kNulHeader = "Ein Kopffeld der Anfrage enthält ein Nullzeichen.";
inline constexpr const char* kControlHeader = "Ein Kopffeld der Anfrage enthält ein Steuerzeichen.";
inline constexpr const char* kFolded = "Ein Kopffeld der Anfrage ist über mehrere Zeilen umbrochen.";
inline constexpr const char* kBareCr = "Ein Zeilenende der Anfrage ist ungültig.";
inline constexpr const char* kBareLf = kBareCr;
inline constexpr const char* kUnreadable = "Die Anfrage ist nicht lesbar.";
inline constexpr const char* kHeaderTooLarge = "Die Kopfzeilen der Anfrage sind zu groß.";
inline constexpr const char* kTargetTooLong = "Die Adresse der Anfrage ist zu lang.";
inline constexpr const char* kVersion = "Diese HTTP-Version wird nicht unterstützt.";
inline constexpr const char* kNoHost = "Der Anfrage fehlt das Kopffeld „Host“.";
inline constexpr const char* kTwoHosts = "Die Anfrage nennt das Kopffeld „Host“ mehrfach.";
inline constexpr const char* kTeAndCl = "Die Anfrage nennt zugleich Transfer-Encoding und Content-Length.";
// Used when Beast rejects a length after onField has accepted an earlier one.
inline constexpr const char* kLengthsDiffer = "Die Anfrage nennt verschiedene Längen.";
inline constexpr const char* kTeUnsupported = "Diese Übertragungskodierung wird nicht unterstützt.";
inline constexpr const char* kBadLength = "Die Länge der Anfrage ist ungültig.";
inline constexpr const char* kMethod = "Diese Methode wird nicht unterstützt.";
inline constexpr const char* kBusy = "Zu viele gleichzeitige Anfragen von dieser Adresse – bitte kurz warten.";
inline constexpr const char* kTooManyFields = "Zu viele Felder in der Anfrage.";
inline constexpr const char* kPhotoTooLarge = "Das Foto ist zu groß.";
inline constexpr const char* kBodyTooLarge = "Die Anfrage ist zu groß.";
inline constexpr const char* kBodyUnreadable = "Der Inhalt der Anfrage ist nicht lesbar.";
inline constexpr const char* kNotMultipart = "Erwartet wird ein Foto als multipart/form-data.";
// Router.cpp has its own copy of this sentence for failing handlers; change both together.
inline constexpr const char* kInternal = "Interner Fehler – bitte später erneut versuchen.";
inline constexpr const char* kShuttingDown = "Der Stand fährt gerade herunter.";
inline constexpr const char* kPhotoMissing = "Foto nicht gefunden.";

// Looks at a finished map. onHeader tests the query while parsing instead, so it also sees the
// values of repeated names, which the map drops.
bool anyNul(const std::map<std::string, std::string>& fields);
// A cookie's value from the Cookie header(s), quotes taken off.
std::optional<std::string> cookie(std::string_view all, std::string_view name);

} // namespace zelvo::detail
