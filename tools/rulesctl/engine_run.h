// What the commands that run the agent's engine in this process (apply, take)
// share: the agent's folders made ready on the root, and the lines the engine
// adds to Rules.log shown afterwards.
#pragma once

#include "common/strings.h"

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

namespace Rulesctl {

// The host path of a Windows path of the root; empty when it is on no drive of the root.
std::filesystem::path HostPathOf(const Common::CAnsiString& path);

// Makes the agent folder and derives the agent's other folders, as the agent
// does at its start; the reason on failure, else empty.
std::string PrepareAgentFolders();

// The end of a log file as it is now; Print shows what was added after it
// (all of the file when it was started again meanwhile).
class LogTail {
public:
    explicit LogTail(std::filesystem::path log);
    const std::filesystem::path& Path() const { return log_; }
    void Print(std::ostream& out) const;

private:
    std::filesystem::path log_;
    std::uintmax_t start_ = 0;
};

} // namespace Rulesctl
