#include "engine_run.h"

#include "agent/layout.h"
#include "common/exception.h"
#include "platform/base/errors.h"
#include "platform/machine/paths.h"

#include <fstream>
#include <system_error>

namespace Rulesctl {

namespace fs = std::filesystem;

namespace {

std::uintmax_t SizeOf(const fs::path& file) {
    std::error_code ec;
    std::uintmax_t size = fs::file_size(file, ec);
    // A log that is not there yet counts as 0 bytes, so Print later shows it from its first line.
    return ec ? 0 : size;
}

} // namespace

fs::path HostPathOf(const Common::CAnsiString& path) {
    Platform::ResolvedPath resolved;
    if (Platform::ResolvePath(path.str(), resolved) != Platform::ERROR_SUCCESS)
        return {};
    return resolved.host;
}

std::string PrepareAgentFolders() {
    try {
        Rules::InitAgentFolder();
    } catch (const Common::CStructException& error) {
        return "cannot make the agent folder: " + error.Report().str();
    }
    Rules::InitBaseFolder();
    Rules::DeriveFolders();
    return {};
}

LogTail::LogTail(fs::path log) : log_(std::move(log)), start_(SizeOf(log_)) {}

void LogTail::Print(std::ostream& out) const {
    std::ifstream in(log_, std::ios::binary);
    if (!in)
        return;
    // A log now shorter than start_ was begun anew and is read from byte 0: with start_ 500 and a
    // size of 120, seeking to 500 would miss the new lines.
    if (SizeOf(log_) >= start_)
        in.seekg(static_cast<std::streamoff>(start_));
    out << in.rdbuf();
}

} // namespace Rulesctl
