#pragma once

#include <filesystem>
#include <string>

// Temporary folders for the server's tests and benchmarks. Each is made
// fresh under the system's temp folder (TMPDIR, else /tmp) with a name no
// other process has: the tests of several builds on one machine run at
// once and must never share or delete each other's files.
namespace testdir {

// A new, empty folder "<stem>-XXXXXX" that stays until the caller removes
// it. Throws std::runtime_error when none can be made: a test must not go
// on writing into a folder it does not own.
std::filesystem::path make(const std::string& stem);

// A new folder (make) removed with everything in it when this goes.
class TempDir {
public:
    explicit TempDir(const std::string& stem = "zelvo-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder as text, and a name in it as text.
    std::string str() const { return path_.string(); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

} // namespace testdir
