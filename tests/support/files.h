// Whole files read and written as bytes, for tests that look at what a program
// left on disk.
#pragma once

#include <filesystem>
#include <string>

namespace TestSupport {

// The file's bytes; empty when it cannot be read.
std::string ReadBytes(const std::filesystem::path& path);

// Replaces the file with the bytes, creating its folders first.
void WriteBytes(const std::filesystem::path& path, const std::string& bytes);

} // namespace TestSupport
