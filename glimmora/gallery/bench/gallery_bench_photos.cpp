// Makes the photos for gallery_memory_bench and display_bench:
// DIR/photo-NNN.jpg, 4000x3000 (12 megapixels) each, about 3.3 MB at
// quality 90 like a phone camera's JPEG (not the few hundred kB a flat test
// pattern compresses to). Files already there are kept, so the folder is a
// cache that later runs reuse.
//
//   gallery_bench_photos DIR [COUNT]
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string photoPath(const std::string& dir, int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "photo-%03d.jpg", i);
    return (std::filesystem::path(dir) / name).string();
}

constexpr int photoWidth = 4000;
constexpr int photoHeight = 3000;

// A photo-like picture: soft gradients, a bright disc, grain and colour
// noise, so it compresses to a few megabytes as a camera's JPEG does.
std::vector<unsigned char> makePhoto(int seed)
{
    std::vector<unsigned char> rgb(size_t(photoWidth) * photoHeight * 3);
    std::mt19937 rng(unsigned(seed) * 7919u + 17u);
    std::uniform_int_distribution<int> noise(-7, 7);
    std::uniform_int_distribution<int> chroma(-4, 4);
    const double hue = (seed * 37 % 360) / 360.0;
    const int cx = photoWidth / 4 + int(rng() % (photoWidth / 2));
    const int cy = photoHeight / 4 + int(rng() % (photoHeight / 2));
    const double r2 = double(photoHeight) * photoHeight / 9.0;
    for (int y = 0; y < photoHeight; ++y) {
        unsigned char* row = rgb.data() + size_t(y) * photoWidth * 3;
        for (int x = 0; x < photoWidth; ++x) {
            const double fx = double(x) / photoWidth;
            const double fy = double(y) / photoHeight;
            const double dx = x - cx;
            const double dy = y - cy;
            const bool disc = dx * dx + dy * dy < r2;
            double r = 255 * (0.5 + 0.5 * std::sin(6.283 * (fx + hue)));
            double g = 255 * (0.5 + 0.5 * std::sin(6.283 * (fy + hue * 2)));
            double b = 255 * (0.5 + 0.5 * std::cos(6.283 * (fx * fy + hue)));
            if (disc) {
                r = 255 - r * 0.5;
                g = g * 0.6;
            }
            // Grain that grows towards the bottom (a smooth sky above, grass
            // or a crowd below) plus a little colour noise of its own per
            // channel, as a sensor gives.
            const int grain = noise(rng) * (2 + 3 * y / photoHeight) / 2;
            row[x * 3 + 0] = (unsigned char)std::clamp(int(r) + grain + chroma(rng), 0, 255);
            row[x * 3 + 1] = (unsigned char)std::clamp(int(g) + grain + chroma(rng), 0, 255);
            row[x * 3 + 2] = (unsigned char)std::clamp(int(b) + grain + chroma(rng), 0, 255);
        }
    }
    return rgb;
}

// Writes photo i unless it is there; false on failure.
bool writePhoto(const std::string& dir, int i)
{
    const std::string path = photoPath(dir, i);
    if (std::filesystem::exists(path))
        return true;
    const auto rgb = makePhoto(i);
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const bool ok =
        tjCompress2(tj, rgb.data(), photoWidth, 0, photoHeight, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0) == 0;
    if (ok) {
        const std::string part = path + ".part";
        {
            std::ofstream out(part, std::ios::binary);
            out.write(reinterpret_cast<const char*>(jpeg), std::streamsize(size));
        }
        std::filesystem::rename(part, path);
    } else {
        std::fprintf(stderr, "compress failed: %s\n", tjGetErrorStr2(tj));
    }
    tjFree(jpeg);
    tjDestroy(tj);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [COUNT]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int count = argc > 2 ? std::stoi(argv[2]) : 300;
    std::filesystem::create_directories(dir);
    // Four at a time: each photo needs 36 MB of pixels while it is made.
    const int workers = int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    std::vector<std::thread> threads;
    std::vector<int> failed(size_t(workers), 0);
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            for (int i = w; i < count; i += workers)
                if (!writePhoto(dir, i))
                    failed[size_t(w)] = 1;
        });
    for (auto& t : threads)
        t.join();
    if (std::count(failed.begin(), failed.end(), 1) > 0)
        return 1;
    std::printf("%d photos of %dx%d in %s\n", count, photoWidth, photoHeight, dir.c_str());
    return 0;
}
