// libFuzzer entry: whatever the bytes, stripping never crashes or reads out
// of bounds, and what it gives back is a canonical JPEG.
#include "PhotoMetadata.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto out = glimmora::stripPhotoMetadata(std::span<const unsigned char>(data, size));
    if (!out)
        return 0;
    if (out->size() < 4 || (*out)[0] != 0xFF || (*out)[1] != 0xD8 || out->end()[-2] != 0xFF || out->end()[-1] != 0xD9)
        std::abort();
    if (out->size() > size)
        std::abort();
    const auto again = glimmora::stripPhotoMetadata(*out);
    if (!again || *again != *out)
        std::abort();
    return 0;
}
