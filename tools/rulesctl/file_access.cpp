#include "file_access.h"

#include "platform/base/errors.h"
#include "platform/machine/drives.h"
#include "platform/machine/paths.h"
#include "tarnex/file_access.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

namespace Rulesctl {

const char* const kFileAccessHelp =
    R"HELP(device file-access - present a file access to the simulated file driver

  rulesctl device file-access [--pid N] open|create|delete|exec PATH
      Asks the simulated file-protection driver of the machine root (every
      session of TARNEX.DLL and Gellum.dll in every process, through their
      sockets in filesim/) whether the access to PATH is allowed: opening,
      creation, deletion or the start of a program (exec). PATH is a Windows
      path (made full from the current folder C:\ when relative) or a host path
      below a drive's folder, turned back into its Windows path. --pid names the
      process making the access (default: none known), for entries that apply
      to some programs only. An entry that the access matches calls its
      callback in the agent, which decides.
      Prints "allowed" or "refused" with the status; with no simulated driver
      in the root, nothing enforces and the access is allowed.

  Exit codes: 0 allowed, 1 refused (or no answer), 2 bad usage.

  Examples:
      rulesctl --root /tmp/ws device file-access open 'C:\DATA\SECRET.TXT'
      rulesctl --root /tmp/ws device file-access --pid 4242 exec 'C:\TOOLS\SETUP.EXE'
)HELP";

int RunFileAccess(const std::string& kind, const std::string& path, std::optional<std::uint32_t> pid) {
    FileAccess::Request request;
    if (!FileAccess::ParseKind(kind, &request.kind))
        return Fail(kExitUsage, "device file-access: " + kind + " is none of open, create, delete, exec");
    if (path.empty())
        return Fail(kExitUsage, "device file-access: the path is empty");
    // The first character decides the form: a leading slash means a host path, which must map back
    // to a drive. Anything else is completed as a Windows path.
    if (path.front() == '/') {
        auto windows = Platform::WindowsPathOfHost(path);
        if (!windows)
            return Fail(kExitUsage, "device file-access: " + path + " is on no drive of the machine");
        request.name = *windows;
    } else if (Platform::GetFullPathName(path, request.name) != Platform::ERROR_SUCCESS) {
        return Fail(kExitUsage, "device file-access: " + path + " is not a path");
    }
    // 0 stands for no known process, so "--pid 0" has the same effect as leaving the option out.
    request.pid = pid.value_or(0);
    FileAccess::Outcome outcome = FileAccess::Present(request);
    for (const auto& failure : outcome.failures)
        std::cerr << "rulesctl: device file-access: " << failure << "\n";
    if (outcome.refused) {
        char status[16];
        std::snprintf(status, sizeof status, "0x%08X", outcome.status);
        std::cout << "refused: " << kind << " " << request.name << " (status " << status << ", "
                  << outcome.refusedBy << ")\n";
        return kExitFailed;
    }
    // Failures count as no answer only when nothing was asked. If some were asked and none
    // refused, the access is allowed although the failures were printed.
    if (outcome.asked == 0 && !outcome.failures.empty()) {
        std::cout << "no answer: " << kind << " " << request.name << "\n";
        return kExitFailed;
    }
    std::cout << "allowed: " << kind << " " << request.name
              << (outcome.asked == 0 ? " (no simulated file driver in the machine root)" : "") << "\n";
    return kExitOk;
}

// The parser stores into these values after this function has returned, so the action shares their
// ownership. It also holds the option pointer, which belongs to the command, so it must not
// outlive that command.
Action DefineFileAccess(CLI::App& command) {
    auto kind = std::make_shared<std::string>();
    auto path = std::make_shared<std::string>();
    auto pid = std::make_shared<std::uint32_t>(0);
    command.add_option("KIND", *kind)->required()->check(CLI::IsMember({"open", "create", "delete", "exec"}));
    command.add_option("PATH", *path)->required();
    CLI::Option* pidOption = command.add_option("--pid", *pid)->type_name("N");
    return [=] {
        return RunFileAccess(*kind, *path,
                             pidOption->count() > 0 ? std::optional<std::uint32_t>(*pid) : std::nullopt);
    };
}

} // namespace Rulesctl
