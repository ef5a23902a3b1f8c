#pragma once

// Ownership of TurboJPEG's handles and buffers, for the code that decodes,
// scales or turns photos.

#include <turbojpeg.h>

namespace zelvo::renditions {

struct TjHandle {
    explicit TjHandle(tjhandle h) : handle(h) {}
    ~TjHandle()
    {
        if (handle)
            tjDestroy(handle);
    }
    TjHandle(const TjHandle&) = delete;
    TjHandle& operator=(const TjHandle&) = delete;
    tjhandle handle;
};

// A buffer TurboJPEG allocated (tjCompress2, tjTransform). It moves and
// never copies: two owners would free it twice.
struct TjBuffer {
    TjBuffer() = default;
    TjBuffer(TjBuffer&& other) noexcept : data(other.data), size(other.size)
    {
        other.data = nullptr;
        other.size = 0;
    }
    TjBuffer(const TjBuffer&) = delete;
    TjBuffer& operator=(const TjBuffer&) = delete;
    TjBuffer& operator=(TjBuffer&&) = delete;
    ~TjBuffer() { tjFree(data); }
    unsigned char* data = nullptr;
    unsigned long size = 0;
};

} // namespace zelvo::renditions
