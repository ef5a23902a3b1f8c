#pragma once

// Texts the screens show for answers of the backend, each wording written
// once. Where screens word the same answer differently (a refused request
// over the rate limit), each has its own constant, named after the screen.
namespace glimmora::UserTexts {

// Put before a failure's description.
inline constexpr const char* errorPrefix = "Fehler: ";
// Before why a kiosk token was refused.
inline constexpr const char* tokenInvalidPrefix = "Token ungültig: ";

// Status 429, on the robot kiosk's capture or upload.
inline constexpr const char* robotRateLimited = "Rate-Limit: Zu viele Fotos, kurz warten.";
// Status 429, on saving the crop editor.
inline constexpr const char* cropRateLimited = "Rate-Limit erreicht – später erneut versuchen.";
// Status 429, on a selfie code.
inline constexpr const char* selfieRateLimited = "Zu viele Versuche – bitte kurz warten.";

// A photo the pipeline could not encode or vouch for: nothing went up.
inline constexpr const char* photoNotProcessed = "Foto konnte nicht verarbeitet werden.";
// An admin token the server no longer takes.
inline constexpr const char* adminSessionEnded = "Admin-Anmeldung ungültig oder abgelaufen.";

} // namespace glimmora::UserTexts
