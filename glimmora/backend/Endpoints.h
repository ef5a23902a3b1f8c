#pragma once

// The backend's action names, as sent in "api.php?action=".
namespace glimmora::Endpoints {

inline constexpr const char* health = "health";
inline constexpr const char* galleryStatus = "gallery_status";
inline constexpr const char* submitUnlock = "submit_unlock";
inline constexpr const char* deleteGallery = "delete_gallery";
inline constexpr const char* robotStatus = "robot_status";
inline constexpr const char* robotPoll = "robot_poll";
inline constexpr const char* robotUpload = "robot_upload";
inline constexpr const char* robotManual = "robot_manual";
inline constexpr const char* robotCrop = "robot_crop";
inline constexpr const char* selfieBegin = "selfie_begin";
inline constexpr const char* selfieStart = "selfie_start";
inline constexpr const char* selfieStatus = "selfie_status";
inline constexpr const char* selfieGallery = "selfie_gallery";
inline constexpr const char* cardConfig = "card_config";
inline constexpr const char* cardStart = "card_start";
inline constexpr const char* cardFit = "card_fit";
inline constexpr const char* cardOrder = "card_order";
inline constexpr const char* cardPaySumup = "card_pay_sumup";
inline constexpr const char* cardStatus = "card_status";
inline constexpr const char* displayStatus = "display_status";
inline constexpr const char* login = "login";
inline constexpr const char* adminArchive = "admin_archive";
inline constexpr const char* adminNext = "admin_next";
inline constexpr const char* adminDeleteGroup = "admin_delete_group";
inline constexpr const char* adminExtend = "admin_extend";
inline constexpr const char* adminRequests = "admin_requests";
inline constexpr const char* adminRestore = "admin_restore";
inline constexpr const char* registerPhotographer = "register_photographer";
inline constexpr const char* photographerStatus = "photographer_status";
inline constexpr const char* uploadPhoto = "upload_photo";

} // namespace glimmora::Endpoints
