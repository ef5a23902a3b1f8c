#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvo::test {

struct ZipItem {
    std::string name;
    uint64_t size = 0;
    uint64_t compressedSize = 0;
    uint32_t crc = 0;
    uint64_t headerOffset = 0;
    int method = -1;
    std::array<int, 6> dateTime{}; // year, month, day, hour, minute, second
};

struct ZipCheck {
    bool ok = false;
    std::string error; // python's exception when not ok
    std::vector<ZipItem> items;
};

// Reads a ZIP with python3's zipfile, a reader independent of ours: every
// entry is read to its end, so its CRC-32 is checked; with extractTo the
// entries are written there.
ZipCheck checkWithPython(const std::string& zipPath, const std::string& extractTo = {});

struct ShellResult {
    int exitCode = -1;
    std::string output; // standard output and error
};
// Runs a shell command line (our own temporary paths only) and collects
// what it prints.
ShellResult shell(const std::string& command);

} // namespace zelvo::test
