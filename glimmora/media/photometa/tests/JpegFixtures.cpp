/*
 * Makes JPEG data for tests and takes it apart again. Two encoders compress generated pixels;
 * exiv2 or insertSegment() then adds metadata to such bytes, and the parser, the search and the
 * decoder show what a result contains. decodeRgb() answers a broken picture with nullopt, while
 * parseSegments() throws on a broken structure. The functions share no state, and the byte
 * sequences they take are left unchanged.
 */
#include "JpegFixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <unistd.h>

#include <jpeglib.h>
#include <turbojpeg.h>

namespace glimmora::testing {

namespace {

Bytes pattern(int w, int h, bool noise, unsigned seed)
{
    Bytes rgb(std::size_t(w) * std::size_t(h) * 3);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &rgb[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3];
            if (noise) {
                // One draw supplies all three channels. The generator starts from the seed at each
                // call, so equal size and seed give equal pixels.
                const unsigned r = rng();
                p[0] = static_cast<unsigned char>(r);
                p[1] = static_cast<unsigned char>(r >> 8);
                p[2] = static_cast<unsigned char>(r >> 16);
            } else {
                // Dividing by w - 1 lets the last column reach 255: five columns give 0, 63, 127,
                // 191, 255. max() avoids a division by zero for a single column.
                p[0] = static_cast<unsigned char>(x * 255 / std::max(1, w - 1));
                p[1] = static_cast<unsigned char>(y * 255 / std::max(1, h - 1));
                p[2] = static_cast<unsigned char>((x ^ y) & 0xFF);
            }
        }
    return rgb;
}

} // namespace

Bytes encodeJpeg(const JpegOptions& o)
{
    const Bytes rgb = pattern(o.width, o.height, o.noise, o.seed);
    tjhandle tj = tjInitCompress();
    // A null pointer makes turbojpeg allocate the output, which must go back through tjFree()
    // after it is copied.
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    const int flags = o.progressive ? TJFLAG_PROGRESSIVE : 0;
    if (tjCompress2(tj, rgb.data(), o.width, 0, o.height, TJPF_RGB, &buf, &size, TJSAMP_420, o.quality, flags) != 0) {
        tjDestroy(tj);
        throw std::runtime_error("tjCompress2 failed");
    }
    Bytes out(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

Bytes encodeJpegWithRestarts(int width, int height, int restartRows)
{
    const Bytes rgb = pattern(width, height, false, 1);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    // The standard handler ends the process on a fatal libjpeg error, so the calls below have no
    // results to check.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buf, &size);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 85, TRUE);
    // Must stand after jpeg_set_defaults(), which resets it, and before the start, which turns
    // rows into an interval. The unit is a row of blocks: with the default colour sampling, 1
    // means a restart marker every 16 pixel lines.
    cinfo.restart_in_rows = restartRows;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<unsigned char*>(&rgb[std::size_t(cinfo.next_scanline) * std::size_t(width) * 3]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // jpeg_mem_dest() may move its buffer while it grows; buf and size are final only after
    // jpeg_finish_compress(). The memory comes from malloc, hence free() and not tjFree().
    Bytes out(buf, buf + size);
    std::free(buf);
    return out;
}

std::optional<Bytes> decodeRgb(const Bytes& jpeg)
{
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, subsamp = 0, cs = 0;
    if (tjDecompressHeader3(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h, &subsamp, &cs) != 0) {
        tjDestroy(tj);
        return std::nullopt;
    }
    Bytes rgb(std::size_t(w) * std::size_t(h) * 3);
    const int rc = tjDecompress2(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), rgb.data(), w, 0, h, TJPF_RGB,
                                 TJFLAG_ACCURATEDCT);
    tjDestroy(tj);
    // turbojpeg also reports mere warnings this way, so a damaged picture counts as undecodable
    // even if pixels came out.
    if (rc != 0)
        return std::nullopt;
    return rgb;
}

Bytes readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const std::string& path, const Bytes& data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

Bytes addMetadataWithExiv2(const Bytes& jpeg)
{
    char path[] = "/tmp/photometa-fixture-XXXXXX.jpg";
    // The 4 is the length of the ".jpg" ending that follows the six replaceable letters.
    const int fd = mkstemps(path, 4);
    if (fd < 0)
        throw std::runtime_error("mkstemps failed");
    close(fd);
    writeFile(path, jpeg);
    const std::string cmd = std::string(EXIV2_BIN) +
        " -q"
        " -M'set Exif.Image.Make Ascii FixtureCam'"
        " -M'set Exif.Image.Model Ascii FixtureModel 9'"
        " -M'set Exif.Photo.DateTimeOriginal Ascii 2024:06:01 12:34:56'"
        " -M'set Exif.GPSInfo.GPSLatitudeRef Ascii N'"
        " -M'set Exif.GPSInfo.GPSLatitude Rational 52/1 31/1 1234/100'"
        " -M'set Exif.GPSInfo.GPSLongitudeRef Ascii E'"
        " -M'set Exif.GPSInfo.GPSLongitude Rational 13/1 24/1 5678/100'"
        " -M'set Xmp.dc.title XmpFixtureTitle'"
        " -M'set Xmp.photoshop.City XmpFixtureCity'"
        " -M'set Iptc.Application2.City IptcFixtureCity'"
        " -M'set Iptc.Application2.Byline IptcFixtureByline'"
        " -c 'FixtureComment'"
        " '" + std::string(path) + "'";
    const int rc = std::system(cmd.c_str());
    // Read back and removed before the exit code is looked at, so a failed exiv2 run leaves no
    // temporary file.
    Bytes out = readFile(path);
    std::remove(path);
    if (rc != 0)
        throw std::runtime_error("exiv2 failed: " + cmd);
    return out;
}

Bytes insertSegment(const Bytes& jpeg, unsigned char marker, const Bytes& payload)
{
    std::size_t at = 2;
    // A JFIF segment stays first, as that format demands. Its length counts itself but not the
    // marker: a length of 16 gives 2 + 2 + 16 = 20 as the place to insert.
    if (jpeg.size() > 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0)
        at = 4 + ((std::size_t(jpeg[4]) << 8) | jpeg[5]);
    // The field has 16 bits and counts its own two, so a payload may have at most 65533 bytes.
    const std::size_t len = payload.size() + 2;
    Bytes seg{0xFF, marker, static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len & 0xFF)};
    seg.insert(seg.end(), payload.begin(), payload.end());
    Bytes out(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(at));
    out.insert(out.end(), seg.begin(), seg.end());
    out.insert(out.end(), jpeg.begin() + std::ptrdiff_t(at), jpeg.end());
    return out;
}

Bytes iccPayload(const Bytes& profile)
{
    const char id[] = "ICC_PROFILE";
    Bytes p(id, id + sizeof id); // with its terminating zero
    // Chunk number 1 of 1: the profile goes into a single segment and, after these 14 bytes of
    // header, may have at most 65519 bytes.
    p.push_back(1);
    p.push_back(1);
    p.insert(p.end(), profile.begin(), profile.end());
    return p;
}

std::vector<Segment> parseSegments(const Bytes& j)
{
    std::vector<Segment> segs;
    if (j.size() < 2 || j[0] != 0xFF || j[1] != 0xD8)
        throw std::runtime_error("no SOI");
    std::size_t pos = 2;
    while (pos < j.size()) {
        if (j[pos] != 0xFF)
            throw std::runtime_error("expected marker");
        // A marker may be preceded by any number of 0xFF fill bytes; the first other byte is its
        // code.
        while (pos < j.size() && j[pos] == 0xFF)
            ++pos;
        if (pos >= j.size())
            throw std::runtime_error("truncated marker");
        const unsigned char m = j[pos++];
        // The end marker has no length field, so it is handled before one is read. Whatever
        // follows it is ignored.
        if (m == 0xD9) {
            segs.push_back({m, {}});
            return segs;
        }
        if (pos + 2 > j.size())
            throw std::runtime_error("truncated length");
        const std::size_t len = (std::size_t(j[pos]) << 8) | j[pos + 1];
        if (len < 2 || pos + len > j.size())
            throw std::runtime_error("bad length");
        segs.push_back({m, Bytes(j.begin() + std::ptrdiff_t(pos + 2), j.begin() + std::ptrdiff_t(pos + len))});
        pos += len;
        if (m == 0xDA) {
            // Compressed data has no length, so it is searched for the next real marker and not
            // stored. FF 00 is a data byte and FF D0 to FF D7 are restarts, so both are passed
            // over; FF D9 or another table or scan ends the search.
            while (pos + 1 < j.size() && !(j[pos] == 0xFF && j[pos + 1] != 0x00 && (j[pos + 1] < 0xD0 || j[pos + 1] > 0xD7)))
                ++pos;
        }
    }
    throw std::runtime_error("no EOI");
}

bool contains(const Bytes& haystack, const std::string& needle)
{
    return find(haystack, needle) != std::string::npos;
}

std::size_t find(const Bytes& haystack, const std::string& needle)
{
    const Bytes n(needle.begin(), needle.end()); // char may be signed: compare as bytes
    const auto it = std::search(haystack.begin(), haystack.end(), n.begin(), n.end());
    // An empty needle is found at 0, except in an empty haystack, where the search ends at once
    // and gives npos.
    return it == haystack.end() ? std::string::npos : std::size_t(it - haystack.begin());
}

} // namespace glimmora::testing
