#include "PhotoFiles.h"

#include <DurableFile.h>
#include <Renditions.h>
#include <turbojpeg.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo {
namespace fs = std::filesystem;

PhotoFiles::PhotoFiles(std::string dataDir) : photos_(dataDir + "/photos"), tmp_(dataDir + "/tmp")
{
    fs::create_directories(photos_);
    fs::create_directories(tmp_);
    ::chmod(photos_.c_str(), 0700);
    ::chmod(tmp_.c_str(), 0700);
}

std::string PhotoFiles::pathOf(int64_t id) const { return photos_ + "/" + std::to_string(id) + ".jpg"; }

std::string PhotoFiles::renditionPathOf(int64_t id, int width) const
{
    return photos_ + "/" + renditions::renditionFileName(std::to_string(id) + ".jpg", width);
}

void PhotoFiles::remove(int64_t id) const
{
    std::vector<int> widths;
    {
        std::lock_guard lock(indexMutex_);
        if (auto it = renditions_.find(id); it != renditions_.end()) {
            widths = std::move(it->second);
            renditions_.erase(it);
            renditionsVersion_.fetch_add(1, std::memory_order_release);
        }
    }
    // The index is what the worker published; a rendition it wrote but had
    // not yet recorded is removed by the worker itself once it sees the row
    // gone (see RenditionQueue).
    for (int w : widths)
        ::unlink(renditionPathOf(id, w).c_str());
    ::unlink(pathOf(id).c_str());
}

std::vector<int> PhotoFiles::renditionWidths(int64_t id) const
{
    std::lock_guard lock(indexMutex_);
    auto it = renditions_.find(id);
    return it == renditions_.end() ? std::vector<int>{} : it->second;
}

void PhotoFiles::addRenditions(int64_t id, const std::vector<int>& widths) const
{
    std::lock_guard lock(indexMutex_);
    auto& known = renditions_[id];
    for (int w : widths)
        if (std::find(known.begin(), known.end(), w) == known.end())
            known.push_back(w);
    std::sort(known.begin(), known.end());
    renditionsVersion_.fetch_add(1, std::memory_order_release);
}

std::vector<int64_t> PhotoFiles::photosWithoutRenditions() const
{
    std::lock_guard lock(indexMutex_);
    return unrendered_;
}

namespace {

// "123.jpg" → 123 and "123.w480.jpg" → 123 with width 480; anything else is
// no photo file of ours.
struct PhotoName {
    int64_t id = 0;
    int width = 0; // 0: the original
};

std::optional<PhotoName> parsePhotoName(const std::string& name)
{
    const std::size_t digits = name.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos || digits > 18)
        return std::nullopt;
    PhotoName p;
    std::from_chars(name.data(), name.data() + digits, p.id);
    const std::string original = name.substr(0, digits) + ".jpg";
    if (name == original)
        return p;
    if (const auto w = renditions::renditionWidthOf(original, name)) {
        p.width = *w;
        return p;
    }
    return std::nullopt;
}

// The rendition widths makeRenditions would make for this original, from its
// header (which a stripped photo has within its first kilobytes). Nothing
// when the header cannot be read: such a photo is tried once like any other.
std::optional<std::vector<int>> expectedWidths(const std::string& path)
{
    std::vector<unsigned char> head(256 * 1024);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return std::nullopt;
    head.resize(std::fread(head.data(), 1, head.size(), f));
    std::fclose(f);
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    const int rc = tj ? tjDecompressHeader3(tj, head.data(), head.size(), &w, &h, &sub, &cs) : -1;
    if (tj)
        tjDestroy(tj);
    if (rc != 0 || w <= 0 || h <= 0)
        return std::nullopt;
    std::vector<int> widths;
    for (int edge : renditions::kStandardLongEdges) {
        if (edge >= std::max(w, h))
            continue;
        const int width = renditions::sizeForLongEdge({w, h}, edge).width;
        if (widths.empty() || widths.back() != width)
            widths.push_back(width);
    }
    return widths;
}

} // namespace

int PhotoFiles::removeOrphans(const std::function<bool(int64_t)>& hasRow) const
{
    int removed = 0;
    for (const auto& e : fs::directory_iterator(tmp_)) {
        std::error_code ec;
        if (fs::remove(e.path(), ec))
            ++removed;
    }
    removed += renditions::removeStaleTemps(photos_);
    std::map<int64_t, std::vector<int>> index;
    std::set<int64_t> originals;
    for (const auto& e : fs::directory_iterator(photos_)) {
        const auto name = parsePhotoName(e.path().filename().string());
        if (!name || !hasRow(name->id)) {
            std::error_code ec;
            if (fs::remove(e.path(), ec))
                ++removed;
            continue;
        }
        if (name->width)
            index[name->id].push_back(name->width);
        else
            originals.insert(name->id);
    }
    if (removed)
        files::syncFolder(photos_);
    for (auto& [id, widths] : index)
        std::sort(widths.begin(), widths.end());
    // No renditions yet, or a crash between writing one and the next.
    std::vector<int64_t> unrendered;
    for (int64_t id : originals) {
        const auto it = index.find(id);
        if (it == index.end()) {
            unrendered.push_back(id);
            continue;
        }
        const auto expected = expectedWidths(pathOf(id));
        if (expected && !std::includes(it->second.begin(), it->second.end(), expected->begin(), expected->end()))
            unrendered.push_back(id);
    }
    std::lock_guard lock(indexMutex_);
    unrendered_ = std::move(unrendered);
    renditions_ = std::move(index);
    renditionsVersion_.fetch_add(1, std::memory_order_release);
    return removed;
}

} // namespace zelvo
