#pragma once

#include <cstddef>
#include <string>

namespace zelvo::files {

// Files the stand must find whole after a power cut: photos, their
// renditions, postcard PDFs. Each is written under a temporary name, synced,
// renamed into place and its folder synced, so the final name holds a whole
// file or does not exist. Failures throw std::system_error and leave no
// temporary file behind.

// A new file made from `pattern` (which ends in "XXXXXX"), holding `data`,
// synced to disk. Returns its path.
std::string writeSyncedTemp(std::string pattern, const unsigned char* data, std::size_t size);

// Renames the synced `temp` to `target` and syncs the target's folder. On
// failure `temp` is removed.
void publish(const std::string& temp, const std::string& target);

// Both steps: `target` in `dir`, through a temporary named `tempPrefix` +
// six random characters in the same folder.
void writeDurably(const std::string& dir, const std::string& name, const std::string& tempPrefix,
                  const unsigned char* data, std::size_t size);

// Makes a removal or rename in `dir` survive a power cut.
void syncFolder(const std::string& dir);

} // namespace zelvo::files
