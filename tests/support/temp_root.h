// A fresh machine root per test: a temporary folder that MORVIK_ROOT points at
// while the object lives, removed afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace TestSupport {

class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

    // Writes a text file below the root, creating its folders.
    void WriteFile(const std::filesystem::path& relative, const std::string& text) const;
    std::string ReadFile(const std::filesystem::path& relative) const;

    // Writes the program and common files folders into the registry, as the
    // machine's installer (and rulesctl init) leaves them.
    void WriteProgramFolders() const;

private:
    std::filesystem::path path_;
    std::string previous_;
    bool hadPrevious_ = false;
};

// The folder of the built components and programs.
inline std::filesystem::path ComponentDir() {
    return MORVIK_TEST_LIBDIR;
}
inline std::filesystem::path BinDir() {
    return MORVIK_TEST_BINDIR;
}

} // namespace TestSupport
