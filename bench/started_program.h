// A program of the build started for a benchmark as the service manager would
// start it, and the test of its socket accepting: shared by the programs that
// measure a start.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace Bench {

// The folder of the running benchmark program, where the build's programs are.
inline std::filesystem::path BinDir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// A program started as the service manager would start it (with the
// dispatcher's variable), its output thrown away; ended with SIGTERM.
class Started {
public:
    explicit Started(std::vector<std::string> argv) {
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry)
            env.emplace_back(*entry);
        env.emplace_back("MORVIK_SERVICE_DISPATCH=1");
        std::vector<char*> envp;
        for (std::string& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (std::string& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Started() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 3000; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    pid_t Pid() const { return pid_; }

    // True once the Unix socket accepts a connection; false when the program
    // ended first or the time ran out.
    bool WaitForSocket(const std::filesystem::path& path, std::chrono::milliseconds limit) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end && pid_ > 0) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            if (connected)
                return true;
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }

    // VmRSS of the process in KiB, 0 when it cannot be read.
    double ResidentKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::strtod(line.c_str() + 6, nullptr);
        return 0;
    }

private:
    pid_t pid_ = -1;
};

// A machine root laid out by `rulesctl init` (NT family, computer WS01) for the
// programs started on it, and pointed at by MORVIK_ROOT; removed at the end.
class AgentMachine {
public:
    AgentMachine() {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvik-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        root_ = pattern;
        ::setenv("MORVIK_ROOT", root_.c_str(), 1);
        ::setenv("MORVIK_LIBDIR", MORVIK_BENCH_LIBDIR, 1);
        const std::string init =
            "'" + (BinDir() / "rulesctl").string() + "' init --family NT --computer WS01 >/dev/null";
        ok_ = std::system(init.c_str()) == 0;
    }
    ~AgentMachine() {
        std::error_code error;
        std::filesystem::remove_all(root_, error);
    }
    AgentMachine(const AgentMachine&) = delete;
    AgentMachine& operator=(const AgentMachine&) = delete;

    bool Ok() const { return ok_; }
    const std::filesystem::path& Root() const { return root_; }

private:
    std::filesystem::path root_;
    bool ok_ = false;
};

} // namespace Bench
