#pragma once
#include <filesystem>
#include <string>

// A fresh directory of this process's own in the temp dir: the tests of
// several builds on one machine run at once and must not share files.
std::filesystem::path uniqueTempDir(const std::string& stem);
