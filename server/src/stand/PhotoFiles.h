#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo {

// The photo files under DIR/photos, named only by the server's integer id,
// their smaller renditions beside them ("N.w480.jpg", by pixel width), and
// the scratch folder DIR/tmp for uploads on their way in.
//
// Which renditions exist is kept in memory (filled at start-up, then by the
// rendition worker), so photo.php never lists the folder.
class PhotoFiles {
public:
    explicit PhotoFiles(std::string dataDir);

    const std::string& tmpDir() const { return tmp_; }
    const std::string& photosDir() const { return photos_; }
    std::string pathOf(int64_t id) const;
    std::string renditionPathOf(int64_t id, int width) const;

    // Removes the photo and every rendition of it.
    void remove(int64_t id) const;
    // Start-up: empties tmp, removes rendition temps left by a crash and
    // photo files (renditions included) whose id has no row, and indexes the
    // renditions that stay. Returns the number of files removed.
    int removeOrphans(const std::function<bool(int64_t)>& hasRow) const;

    // Rendition widths of a photo, ascending; empty when it has none (yet).
    std::vector<int> renditionWidths(int64_t id) const;
    void addRenditions(int64_t id, const std::vector<int>& widths) const;
    // Changes whenever a photo's renditions come or go: what was chosen
    // from renditionWidths stays right while this stays the same.
    uint64_t renditionsVersion() const { return renditionsVersion_.load(std::memory_order_acquire); }
    // Photos found by removeOrphans that lack a rendition their size calls for.
    std::vector<int64_t> photosWithoutRenditions() const;

private:
    std::string photos_;
    std::string tmp_;
    mutable std::mutex indexMutex_;
    mutable std::map<int64_t, std::vector<int>> renditions_;
    mutable std::vector<int64_t> unrendered_;
    mutable std::atomic<uint64_t> renditionsVersion_{0}; // raised under indexMutex_
};

} // namespace zelvo
