#pragma once

// What the pieces of the HTTP front share: names, limits and small helpers.
// Internal to server/src/http.

#include "http/HeaderText.h"
#include "http/Router.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelvo::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxFields = 32;
inline constexpr std::size_t kMaxFieldBytes = 8 * 1024;
inline constexpr int64_t kMultipartSlack = 64 * 1024; // boundaries and text parts around the photo
inline constexpr int64_t kMaxPlainBody = 64 * 1024;   // a body where none is expected is read and dropped
// What libmicrohttpd let through before us, so no client that worked is
// refused now; the request target alone is kept to half of it, which still
// holds a postcard's greeting of emoji, percent-encoded.
inline constexpr std::size_t kMaxHeaderBytes = 32 * 1024;
inline constexpr std::size_t kMaxTarget = 16 * 1024;
inline constexpr std::size_t kHeaderRead = 4 * 1024; // most requests are one small read
inline constexpr std::size_t kBodyRead = 64 * 1024;
// A refused request's remaining body is read and dropped for a while, so
// the client sees the answer instead of a reset; someone who keeps sending
// is cut off.
inline constexpr auto kLingerAtMost = std::chrono::seconds(10);
// One connection does not keep its worker thread for longer than this many
// bytes of a reply in a row while the socket takes them.
inline constexpr std::size_t kWriteSlice = 4 * 1024 * 1024;

inline Reply fail(int status, const char* message) { return errorReply(status, message); }

inline std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

} // namespace zelvo::detail
