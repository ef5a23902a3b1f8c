#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo {

// Reads a multipart/form-data body as it arrives, in pieces of any size split
// anywhere. A part's data is handed on as it comes, holding back only the few
// bytes that could still turn out to be the start of a boundary, so a photo of
// any size passes through in memory of the order of the boundary.
class MultipartReader {
public:
    struct Part {
        std::string name;
        std::optional<std::string> filename; // present, maybe empty, when the part says filename=
        std::string contentType;             // empty when the part names none
    };
    // Returning false from any of them stops the reader: feed() then fails.
    struct Callbacks {
        std::function<bool(const Part&)> onPart;
        std::function<bool(const char*, std::size_t)> onData;
        std::function<bool()> onPartEnd;
    };

    static constexpr std::size_t kMaxBoundary = 70;
    static constexpr std::size_t kMaxHeaderBytes = 8 * 1024; // one part's header block, blank line included
    static constexpr std::size_t kMaxParts = 64;

    // The boundary of a multipart/form-data Content-Type; nothing for any
    // other type, or for a boundary that is missing, named twice or not one
    // a sender may use.
    static std::optional<std::string> boundaryOf(std::string_view contentType);

    MultipartReader(std::string boundary, Callbacks callbacks);
    MultipartReader(const MultipartReader&) = delete;
    MultipartReader& operator=(const MultipartReader&) = delete;

    // False once the body is malformed or a callback said stop; error() says why.
    bool feed(const char* data, std::size_t size);
    // At the end of the body: true only if the closing boundary was seen.
    bool finish();
    // Why the body was refused, in English for the log; empty while all is well.
    const std::string& error() const { return error_; }

private:
    enum class State {
        Preamble,      // before the first boundary, skipped
        AfterBoundary, // right after a boundary: "--", padding or CRLF follow
        CloseDash,     // one '-' of a closing boundary seen
        Padding,       // blanks after a boundary
        BoundaryCr,    // the CR that ends a boundary line
        Headers,       // a part's header block
        Data,          // a part's data, up to the next boundary
        Epilogue,      // after the closing boundary, skipped
        Failed,
    };

    std::size_t step(const char* p, std::size_t n);
    std::size_t headerBytes(const char* p, std::size_t n);
    bool headerLine(std::string_view line);
    bool beginPart();
    bool fail(std::string why);

    std::string delimiter_; // CRLF "--" boundary
    Callbacks cb_;
    State state_ = State::Preamble;
    std::string held_; // bytes of an earlier feed() not decided yet, at most about two delimiters
    std::string line_; // the header line being read
    std::size_t headerBytes_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_; // of the part being read, names lower-case
    std::size_t parts_ = 0;
    std::string error_;
};

} // namespace zelvo
