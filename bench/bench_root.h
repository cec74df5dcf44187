// A machine root of its own for a benchmark run: a fresh temporary folder that
// MORVIK_ROOT points at (and MORVIK_LIBDIR at the built components), with an NT
// machine.ini (computer WS01), drive C: and its Windows folder; removed with
// everything in it when the object goes.
#pragma once

#include "agent/layout.h"
#include "platform/machine/os_version.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace Bench {

class BenchRoot {
public:
    BenchRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvik-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path_ = pattern;
        setenv("MORVIK_ROOT", path_.c_str(), 1);
        setenv("MORVIK_LIBDIR", MORVIK_BENCH_LIBDIR, 1);
        std::ofstream(path_ / "machine.ini") << "[System]\nFamily=NT\nMajor=5\nMinor=1\nComputerName=WS01\n";
        std::filesystem::create_directories(path_ / "drives/c/WINDOWS");
        Platform::ReloadMachineFacts();
        Rules::ReloadInstallationLayout();
    }
    ~BenchRoot() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    BenchRoot(const BenchRoot&) = delete;
    BenchRoot& operator=(const BenchRoot&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

    // secrets.ini with a fixed cipher key, written now.
    void WriteCipherKey() const {
        std::ofstream(path_ / "secrets.ini")
            << "[Secrets]\nCipherKey=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\n";
    }

private:
    std::filesystem::path path_;
};

} // namespace Bench
