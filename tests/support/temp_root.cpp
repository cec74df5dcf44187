#include "support/temp_root.h"

#include "common/registry.h"
#include "platform/files/folders.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace TestSupport {

TempRoot::TempRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvik-root-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so afterwards pattern holds the real
    // folder name.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary machine root");
    path_ = pattern;
    if (const char* old = std::getenv("MORVIK_ROOT")) {
        previous_ = old;
        hadPrevious_ = true;
    }
    setenv("MORVIK_ROOT", path_.c_str(), 1);
    setenv("MORVIK_LIBDIR", MORVIK_TEST_LIBDIR, 1);
}

TempRoot::~TempRoot() {
    if (hadPrevious_)
        setenv("MORVIK_ROOT", previous_.c_str(), 1);
    else
        unsetenv("MORVIK_ROOT");
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempRoot::WriteFile(const std::filesystem::path& relative, const std::string& text) const {
    auto full = path_ / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string TempRoot::ReadFile(const std::filesystem::path& relative) const {
    std::ifstream in(path_ / relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void TempRoot::WriteProgramFolders() const {
    Common::CRegistry key;
    key.Open(Common::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion", 1,
             Common::KEY_ALL_ACCESS);
    key.WriteString("ProgramFilesDir", Platform::GetProgramFilesDirectory());
    key.WriteString("CommonFilesDir", Platform::GetCommonFilesDirectory());
}

} // namespace TestSupport
