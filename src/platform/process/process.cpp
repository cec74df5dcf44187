#include "platform/process/process.h"

#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "platform/machine/os_version.h"
#include "platform/machine/paths.h"
#include "platform/threads/sync.h"
#include "platform/threads/thread.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace Platform {

namespace {

// The environment variables that hand a started program its command line, and
// the program they were meant for (its first argv entry).
constexpr const char* kCommandLineVariable = "MORVIK_COMMAND_LINE";
constexpr const char* kCommandProgramVariable = "MORVIK_COMMAND_PROGRAM";

bool IsVariable(const char* entry, const char* name) {
    std::size_t length = std::strlen(name);
    return std::strncmp(entry, name, length) == 0 && entry[length] == '=';
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::vector<std::string> OwnArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

std::string Join(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        if (!line.empty())
            line += ' ';
        line += QuoteArgument(argument);
    }
    return line;
}

// --- Process handles ---------------------------------------------------------------

class ProcessObject final : public WaitableObject {
public:
    ProcessObject(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

    ~ProcessObject() override {
        if (!Reap(false)) {
            // Reaped in the background when it ends, so that it leaves no zombie.
            pid_t pid = pid_;
            int fd = pidfd_;
            pidfd_ = -1;
            try {
                std::thread([pid, fd] {
                    siginfo_t info{};
                    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
                    }
                    ::close(fd);
                }).detach();
            } catch (const std::system_error&) {
                ::close(fd);
            }
        }
        if (pidfd_ >= 0)
            ::close(pidfd_);
    }

    DWORD TryWait() override { return Reap(false) ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
    int Descriptor() const override { return pidfd_; }

    bool ExitCode(DWORD* code) {
        *code = Reap(false) ? exitCode_ : STILL_ACTIVE;
        return true;
    }

    bool Terminate(unsigned code) {
        std::lock_guard<std::mutex> guard(lock_);
        if (reaped_)
            return true;
        if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
            SetLastErrorFromErrno();
            return false;
        }
        forcedCode_ = code;
        forced_ = true;
        return true;
    }

private:
    // True once the process has ended (and was reaped here).
    bool Reap(bool block) {
        std::lock_guard<std::mutex> guard(lock_);
        if (reaped_)
            return true;
        siginfo_t info{};
        int rc;
        do
            rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | (block ? 0 : WNOHANG));
        while (rc != 0 && errno == EINTR);
        if (rc != 0 || info.si_pid == 0)
            return false;
        reaped_ = true;
        if (forced_)
            exitCode_ = forcedCode_;
        else if (info.si_code == CLD_EXITED)
            exitCode_ = static_cast<DWORD>(info.si_status);
        else
            exitCode_ = 128u + static_cast<DWORD>(info.si_status);
        return true;
    }

    std::mutex lock_;
    pid_t pid_;
    int pidfd_;
    bool reaped_ = false;
    bool forced_ = false;
    unsigned forcedCode_ = 0;
    DWORD exitCode_ = STILL_ACTIVE;
};

ProcessObject* AsProcess(HANDLE h) {
    auto* process = IsValidHandle(h) ? dynamic_cast<ProcessObject*>(h) : nullptr;
    if (process == nullptr)
        SetLastError(ERROR_INVALID_HANDLE);
    return process;
}

// --- Finding the program -------------------------------------------------------------

bool HasExtension(std::string_view path) {
    std::size_t slash = path.find_last_of("\\/");
    std::size_t dot = path.find_last_of('.');
    return dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
}

// The host file of a program's Windows path; 0 or a code.
DWORD ProgramFile(std::string path, std::string& host) {
    if (!HasExtension(path))
        path += ".exe";
    ResolvedPath resolved;
    DWORD error = ResolvePath(path, resolved);
    if (error != ERROR_SUCCESS)
        return error;
    struct stat info {};
    if (::stat(resolved.host.c_str(), &info) != 0) {
        struct stat folder {};
        return ::stat(resolved.host.parent_path().c_str(), &folder) == 0 ? ERROR_FILE_NOT_FOUND
                                                                         : ERROR_PATH_NOT_FOUND;
    }
    if (!S_ISREG(info.st_mode))
        return ERROR_ACCESS_DENIED;
    host = resolved.host.string();
    return ERROR_SUCCESS;
}

// The program and its arguments from the names CreateProcess was given; 0 or a code.
DWORD SplitCommand(const char* applicationName, std::string_view line, std::string& host,
                   std::vector<std::string>& arguments) {
    if (applicationName != nullptr && *applicationName != '\0') {
        DWORD error = ProgramFile(applicationName, host);
        if (error != ERROR_SUCCESS)
            return error;
        arguments = CommandLineToArgv(CommandLineArguments(line));
        return ERROR_SUCCESS;
    }
    std::size_t start = 0;
    while (start < line.size() && IsBlank(line[start]))
        ++start;
    line = line.substr(start);
    if (line.empty())
        return ERROR_INVALID_PARAMETER;
    if (line.front() == '"') {
        std::size_t close = line.find('"', 1);
        std::string program(
            line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        DWORD error = ProgramFile(program, host);
        if (error != ERROR_SUCCESS)
            return error;
        arguments = CommandLineToArgv(CommandLineArguments(line));
        return ERROR_SUCCESS;
    }
    // Unquoted: the shortest prefix ending before a blank that names a file.
    DWORD first = ERROR_SUCCESS;
    for (std::size_t end = 0; end <= line.size(); ++end) {
        if (end < line.size() && !IsBlank(line[end]))
            continue;
        DWORD error = ProgramFile(std::string(line.substr(0, end)), host);
        if (error == ERROR_SUCCESS) {
            arguments = CommandLineToArgv(line.substr(end));
            return ERROR_SUCCESS;
        }
        if (first == ERROR_SUCCESS)
            first = error;
        if (end == line.size())
            break;
    }
    return first;
}

DWORD SpawnError(int error) {
    switch (error) {
    case ENOEXEC:
    case ELIBBAD:
    case ETXTBSY:
        return ERROR_BAD_EXE_FORMAT;
    default:
        return ErrorFromErrno(error);
    }
}

std::atomic<bool> serviceProcess{false};

} // namespace

std::vector<std::string> CommandLineToArgv(std::string_view line) {
    std::vector<std::string> arguments;
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && IsBlank(line[i]))
            ++i;
        if (i >= line.size())
            return arguments;
        std::string argument;
        bool quoted = false;
        while (i < line.size() && (quoted || !IsBlank(line[i]))) {
            if (line[i] == '\\') {
                std::size_t count = 0;
                while (i < line.size() && line[i] == '\\') {
                    ++count;
                    ++i;
                }
                if (i < line.size() && line[i] == '"') {
                    argument.append(count / 2, '\\');
                    if (count % 2 == 1) {
                        argument += '"';
                        ++i;
                    }
                } else {
                    argument.append(count, '\\');
                }
                continue;
            }
            if (line[i] == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    argument += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            argument += line[i++];
        }
        arguments.push_back(std::move(argument));
    }
}

std::string QuoteArgument(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos)
        return std::string(argument);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += c;
        }
        backslashes = 0;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string CommandLineArguments(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && IsBlank(line[i]))
        ++i;
    if (i < line.size() && line[i] == '"') {
        std::size_t close = line.find('"', i + 1);
        i = close == std::string_view::npos ? line.size() : close + 1;
    }
    while (i < line.size() && !IsBlank(line[i]))
        ++i;
    while (i < line.size() && IsBlank(line[i]))
        ++i;
    return std::string(line.substr(i));
}

std::string GetCommandLine() {
    std::vector<std::string> arguments = OwnArguments();
    const char* given = std::getenv(kCommandLineVariable);
    const char* program = std::getenv(kCommandProgramVariable);
    if (given != nullptr && program != nullptr && !arguments.empty() && arguments[0] == program) {
        // Only while the program and its arguments are still the line's: a
        // program started otherwise may have inherited the variables. The
        // arguments are the line's after its first one, or after the program
        // path an unquoted line begins with.
        auto ours = [&](const std::vector<std::string>& split) {
            return split.size() + 1 == arguments.size() &&
                   std::equal(split.begin(), split.end(), arguments.begin() + 1);
        };
        std::string host;
        std::vector<std::string> split;
        if (ours(CommandLineToArgv(CommandLineArguments(given))) ||
            (SplitCommand(nullptr, given, host, split) == ERROR_SUCCESS && ours(split)))
            return given;
    }
    return Join(arguments);
}

bool CreateProcess(const char* applicationName, const char* commandLine, DWORD /*creationFlags*/,
                   const char* currentDirectory, PROCESS_INFORMATION* information) {
    if (information == nullptr || ((applicationName == nullptr || *applicationName == '\0') &&
                                   (commandLine == nullptr || *commandLine == '\0'))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string line = commandLine != nullptr ? commandLine : QuoteArgument(applicationName);
    std::string host;
    std::vector<std::string> arguments;
    DWORD error = SplitCommand(applicationName, line, host, arguments);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return false;
    }
    std::string folder;
    if (currentDirectory != nullptr && *currentDirectory != '\0') {
        ResolvedPath resolved;
        error = ResolvePath(currentDirectory, resolved);
        struct stat info {};
        if (error == ERROR_SUCCESS && (::stat(resolved.host.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)))
            error = ERROR_DIRECTORY;
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            return false;
        }
        folder = resolved.host.string();
    }

    std::vector<char*> argv;
    argv.push_back(host.data());
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::string variable = std::string(kCommandLineVariable) + "=" + line;
    std::string programVariable = std::string(kCommandProgramVariable) + "=" + host;
    std::vector<char*> envp;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (!IsVariable(*entry, kCommandLineVariable) && !IsVariable(*entry, kCommandProgramVariable))
            envp.push_back(*entry);
    envp.push_back(variable.data());
    envp.push_back(programVariable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with the default signal handling and no blocked signals.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, host.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        SetLastError(SpawnError(rc));
        return false;
    }
    // A descriptor that turns readable when the process ends (close-on-exec by itself).
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto* process = new ProcessObject(pid, pidfd);
    information->hProcess = process;
    information->hThread = nullptr;
    information->dwProcessId = static_cast<DWORD>(pid);
    information->dwThreadId = static_cast<DWORD>(pid);
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
    ProcessObject* object = AsProcess(process);
    if (object == nullptr)
        return false;
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return object->ExitCode(exitCode);
}

bool TerminateProcess(HANDLE process, unsigned exitCode) {
    ProcessObject* object = AsProcess(process);
    return object != nullptr && object->Terminate(exitCode);
}

unsigned WinExec(const char* commandLine, unsigned /*show*/) {
    PROCESS_INFORMATION information;
    if (commandLine == nullptr || *commandLine == '\0')
        return ERROR_FILE_NOT_FOUND;
    if (!CreateProcess(nullptr, commandLine, 0, nullptr, &information)) {
        switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
            return 2;
        case ERROR_PATH_NOT_FOUND:
            return 3;
        case ERROR_BAD_EXE_FORMAT:
            return 11;
        default:
            return 0;
        }
    }
    CloseHandle(information.hProcess);
    return 33;
}

bool SearchPath(const char* path, const char* fileName, const char* extension, std::string& found) {
    found.clear();
    if (fileName == nullptr || *fileName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string name = fileName;
    if (extension != nullptr && !HasExtension(name))
        name += extension;
    auto exists = [](const std::string& candidate) {
        return GetFileAttributes(candidate) != INVALID_FILE_ATTRIBUTES;
    };
    if (name.find_first_of("\\/:") != std::string::npos) {
        std::string full;
        if (GetFullPathName(name, full) == ERROR_SUCCESS && exists(full)) {
            found = full;
            return true;
        }
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    std::vector<std::string> folders;
    if (path != nullptr) {
        std::string_view rest(path);
        while (!rest.empty()) {
            std::size_t cut = rest.find(';');
            std::string folder(rest.substr(0, cut));
            if (!folder.empty())
                folders.push_back(folder);
            if (cut == std::string_view::npos)
                break;
            rest = rest.substr(cut + 1);
        }
    } else {
        folders = {GetModuleFolder(), GetCurrentDirectory(), GetSystemDirectory()};
        if (IsNtFamily())
            folders.push_back(GetWindowsDirectory() + "\\SYSTEM");
        folders.push_back(GetWindowsDirectory());
    }
    for (const auto& folder : folders) {
        std::string candidate = folder.back() == '\\' ? folder + name : folder + "\\" + name;
        std::string full;
        if (GetFullPathName(candidate, full) == ERROR_SUCCESS && exists(full)) {
            found = full;
            return true;
        }
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
}

int MessageBox(void* /*window*/, const char* text, const char* caption, unsigned type) {
    std::string line =
        std::string(caption != nullptr ? caption : "Error") + ": " + (text != nullptr ? text : "");
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    unsigned icon = type & 0xF0u;
    int priority = icon == MB_ICONERROR ? LOG_ERR : icon == MB_ICONWARNING ? LOG_WARNING : LOG_NOTICE;
    if (::sd_journal_send("MESSAGE=%s", line.c_str(), "PRIORITY=%i", priority, "SYSLOG_IDENTIFIER=%s",
                          program_invocation_short_name, nullptr) < 0)
        ::syslog(LOG_USER | priority, "%s", line.c_str());
    return IDOK;
}

DWORD RegisterServiceProcess(DWORD processId, DWORD type) {
    if ((processId != 0 && processId != GetCurrentProcessId()) ||
        (type != RSP_SIMPLE_SERVICE && type != RSP_UNREGISTER_SERVICE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    serviceProcess = type == RSP_SIMPLE_SERVICE;
    return 1;
}

bool IsServiceProcess() {
    return serviceProcess;
}

namespace {

// The core size limit as /proc/self/limits shows it is none, soft and hard:
// what a service manager set before the start (LimitCORE=0), where the process
// itself may not set limits (a system-call filter of @resources).
bool CoreLimitIsNone() {
    std::ifstream limits("/proc/self/limits");
    std::string line;
    const std::string name = "Max core file size";
    while (std::getline(limits, line))
        if (line.rfind(name, 0) == 0) {
            unsigned long soft = 1, hard = 1;
            return std::sscanf(line.c_str() + name.size(), "%lu %lu", &soft, &hard) == 2 && soft == 0 &&
                   hard == 0;
        }
    return false;
}

} // namespace

DWORD KeepMemoryOutOfDumps() {
    DWORD error = ERROR_SUCCESS;
    // Not dumpable: no core file even where the system asks for cores of
    // every process, and /proc/PID of the process is root's alone.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        error = ErrorFromErrno(errno);
    // No core size either, for core handlers that honour the limit.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0 && error == ERROR_SUCCESS) {
        const int cause = errno;
        if (!CoreLimitIsNone())
            error = ErrorFromErrno(cause);
    }
    return error;
}

} // namespace Platform
