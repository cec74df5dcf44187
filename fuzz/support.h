// What the fuzz targets share: a throw-away machine root for the whole run, and
// small file helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace FuzzSupport {

// Makes a fresh machine root (in /dev/shm when it is there, so that rewriting a
// file for every input costs no disk), writes its machine.ini and points
// MORVIK_ROOT at it; the folder is removed when the process exits normally. A
// crashing input leaves it behind, named morvik-fuzz-*. The root is the folder
// "root" of the run's folder, beside the folder Outside().
const std::filesystem::path& MakeRoot(std::string_view machineIni);

// A folder beside the machine root, which nothing the root holds leads to:
// "..\\..\\..\\outside" from the root folder of drive C:.
std::filesystem::path Outside();

// A fresh empty folder below the root, for one input's work.
std::filesystem::path FreshFolder(std::string_view name);

void WriteFile(const std::filesystem::path& path, std::string_view bytes);
std::string ReadFile(const std::filesystem::path& path);

// Stops the run with a message when a property does not hold (libFuzzer then
// keeps the input that broke it).
[[noreturn]] void Fail(const char* what, std::string_view detail = {});

inline void Check(bool holds, const char* what, std::string_view detail = {}) {
    if (!holds)
        Fail(what, detail);
}

// A text for a failure message: bytes outside printable ASCII as \xNN.
std::string Shown(std::string_view bytes);

} // namespace FuzzSupport
