/*
 * Reads and writes whole files in binary mode; a file that cannot be opened reads as empty.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>

namespace TestSupport {

std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes, and so flushes, before the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace TestSupport
