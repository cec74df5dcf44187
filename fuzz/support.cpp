/*
 * Keeps one throw-away folder per process and gives the fuzz targets file helpers that stop the
 * run when setup or a write fails. MakeRoot must come first, because FreshFolder and Outside build
 * their paths from the two folders it stores. Each input can then get an emptied folder below that
 * root, and a broken property ends in Fail, which prints and aborts.
 */
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace FuzzSupport {

namespace fs = std::filesystem;

namespace {

// The run's own folder: the machine root and, beside it, the folder "outside".
fs::path runFolder;
fs::path root;

void RemoveRoot() {
    std::error_code ec;
    if (!runFolder.empty())
        fs::remove_all(runFolder, ec);
}

} // namespace

const fs::path& MakeRoot(std::string_view machineIni) {
    if (!root.empty())
        return root;
    fs::path parent = ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (parent / "morvik-fuzz-XXXXXX").string();
    // mkdtemp replaces the six X characters in the string itself, so pattern holds the real folder
    // name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        Fail("cannot make a machine root", pattern);
    runFolder = fs::canonical(pattern);
    // Registered after both path objects were constructed, so the handler runs before they are
    // destroyed at exit.
    std::atexit(RemoveRoot);
    root = runFolder / "root";
    std::error_code ec;
    fs::create_directories(root, ec);
    fs::create_directories(runFolder / "outside", ec);
    if (ec)
        Fail("cannot make a machine root", root.native());
    ::setenv("MORVIK_ROOT", root.c_str(), 1);
    WriteFile(root / "machine.ini", machineIni);
    return root;
}

fs::path Outside() {
    return runFolder / "outside";
}

fs::path FreshFolder(std::string_view name) {
    fs::path folder = root / name;
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    if (ec)
        Fail("cannot make a folder", folder.native());
    return folder;
}

void WriteFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        Fail("cannot write", path.native());
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "\n*** property broken: %s\n    %s\n", what, Shown(detail).c_str());
    std::abort();
}

// The backslash is escaped as well, so a real one (\x5C) can't be taken for the start of an
// escape; a newline gives \x0A.
std::string Shown(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

} // namespace FuzzSupport
