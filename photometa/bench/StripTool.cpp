// photometa-strip IN OUT: writes IN without its metadata to OUT; exit 1 when
// IN is not a well-formed JPEG.
#include "PhotoMetadata.h"

#include <cstdio>
#include <fstream>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: photometa-strip IN OUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    in.seekg(0, std::ios::end);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    const auto out = glimmora::stripPhotoMetadata(bytes);
    if (!out) {
        std::fprintf(stderr, "not a well-formed JPEG: %s\n", argv[1]);
        return 1;
    }
    std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(out->data()), std::streamsize(out->size()));
    return o ? 0 : 2;
}
