#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelvo {

// The photo files under DIR/photos, named only by the server's integer id,
// and the scratch folder DIR/tmp for uploads on their way in.
class PhotoFiles {
public:
    explicit PhotoFiles(std::string dataDir);

    const std::string& tmpDir() const { return tmp_; }
    std::string pathOf(int64_t id) const;

    // Writes data to a new file in tmp, fsyncs and closes it; returns its
    // path or throws.
    std::string writeTemp(const unsigned char* data, std::size_t size) const;
    // Moves a synced temporary file to the photo's final name and syncs the
    // folder, so that after a crash the file is either there whole or not.
    void publish(const std::string& tempPath, int64_t id) const;
    void remove(int64_t id) const;
    // Start-up: empties tmp and removes photo files whose id has no row.
    // Returns the number of files removed.
    int removeOrphans(const std::function<bool(int64_t)>& hasRow) const;

private:
    std::string photos_;
    std::string tmp_;
};

} // namespace zelvo
