// The nfqueue backend's firewall rules, through iptables and ip6tables: one
// chain per queue, MORVIK-NDIS-<queue>, jumped to first thing from OUTPUT.
// The chain leaves the loopback alone and queues, of the connections this
// machine opens, the openings (SYN) and every packet that carries data: every
// request of a connection is read, while the bare acknowledgements of a
// download stay in the kernel. Outgoing UDP to port 443 (QUIC) is queued too.
#include "ndisapi/filter.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>

extern char** environ;

namespace PacketFilter::Firewall {

namespace {

constexpr const char* kChainPrefix = "MORVIK-NDIS-";
constexpr std::array<const char*, 2> kTools = {"iptables", "ip6tables"};

// The program in the folders where the system keeps it, or on PATH.
std::string FindTool(const std::string& name) {
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string path = folder + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return name;
}

// Runs the tool with the arguments (no shell); its standard output in *out,
// standard error in *err. The exit status, or -1 when it did not start.
int Run(const std::string& tool, const std::vector<std::string>& arguments, std::string* out,
        std::string* err) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return -1;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return -1;
    }
    std::vector<std::string> argv = {FindTool(tool), "-w"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (std::string& a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    auto drain = [](int fd, std::string* into) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0 && into != nullptr)
                into->append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
    };
    // iptables writes little; reading one pipe to its end, then the other, cannot stall it.
    drain(outPipe[0], out);
    drain(errPipe[0], err);
    if (spawned != 0) {
        if (err != nullptr)
            *err = argv[0] + ": " + std::strerror(spawned);
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Describe(const std::string& tool, const std::vector<std::string>& arguments,
                     const std::string& err) {
    std::string text = tool;
    for (const auto& a : arguments)
        text += " " + a;
    std::string reason = err;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' '))
        reason.pop_back();
    return text + ": " + (reason.empty() ? "failed" : reason);
}

// The chains of ours in a table (from `-S`).
std::vector<std::string> OurChains(const std::string& tool, std::string* error) {
    std::string out, err;
    if (Run(tool, {"-S"}, &out, &err) != 0) {
        *error = Describe(tool, {"-S"}, err);
        return {};
    }
    std::vector<std::string> chains;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(std::string("-N ") + kChainPrefix, 0) == 0)
            chains.push_back(line.substr(3));
    return chains;
}

// Removes one chain of a table: every jump from OUTPUT, its rules, the chain.
// A chain that is not there is no failure.
bool RemoveChain(const std::string& tool, const std::string& chain, std::string* error) {
    std::string err;
    while (Run(tool, {"-D", "OUTPUT", "-j", chain}, nullptr, &err) == 0) {
    }
    err.clear();
    if (Run(tool, {"-F", chain}, nullptr, &err) != 0) {
        // No such chain: nothing of ours is left in this table.
        std::string listed;
        if (Run(tool, {"-S"}, &listed, nullptr) == 0 &&
            listed.find("-N " + chain + "\n") == std::string::npos)
            return true;
        *error = Describe(tool, {"-F", chain}, err);
        return false;
    }
    if (Run(tool, {"-X", chain}, nullptr, &err) != 0) {
        *error = Describe(tool, {"-X", chain}, err);
        return false;
    }
    return true;
}

} // namespace

std::string ChainName(std::uint16_t queue) {
    return kChainPrefix + std::to_string(queue);
}

namespace {

// The rules of the chain for one table, in order.
std::vector<std::vector<std::string>> ChainRules(const std::string& chain, bool six, std::uint16_t queue,
                                                 bool failOpen) {
    std::vector<std::vector<std::string>> rules;
    auto add = [&](std::vector<std::string> match, bool toQueue) {
        std::vector<std::string> rule = {"-A", chain};
        rule.insert(rule.end(), match.begin(), match.end());
        if (toQueue) {
            rule.insert(rule.end(), {"-j", "NFQUEUE", "--queue-num", std::to_string(queue)});
            if (failOpen)
                rule.push_back("--queue-bypass");
        } else {
            rule.insert(rule.end(), {"-j", "RETURN"});
        }
        rules.push_back(std::move(rule));
    };
    add({"-o", "lo"}, false);
    add({"-d", six ? "::1/128" : "127.0.0.0/8"}, false);
    add({"-p", "udp", "--dport", "443"}, true);
    add({"-p", "tcp", "-m", "conntrack", "--ctdir", "REPLY"}, false);
    add({"-p", "tcp", "--syn"}, true);
    // A packet whose length is that of its headers carries no data. The TCP
    // header's length is read from its data offset; the most common ones first.
    for (unsigned words : {8u, 5u, 6u, 7u, 9u, 10u, 11u, 12u, 13u, 14u, 15u}) {
        const std::string tcpLength = std::to_string(words * 4);
        const std::string test = six ? "4>>8&0xFF=6 && 52>>26&0x3C=" + tcpLength + " && 4>>16=" + tcpLength
                                     : "0>>24&0xF=5 && 32>>26&0x3C=" + tcpLength +
                                           " && 0&0xFFFF=" + std::to_string(20 + words * 4);
        add({"-p", "tcp", "-m", "u32", "--u32", test}, false);
    }
    add({"-p", "tcp"}, true);
    return rules;
}

} // namespace

bool Install(std::uint16_t queue, bool failOpen, std::string* error) {
    const std::string chain = ChainName(queue);
    if (!Remove(queue, error))
        return false;
    for (const char* tool : kTools) {
        std::vector<std::vector<std::string>> steps = {{"-N", chain}};
        for (auto& rule : ChainRules(chain, std::string(tool) == "ip6tables", queue, failOpen))
            steps.push_back(std::move(rule));
        steps.push_back({"-I", "OUTPUT", "1", "-j", chain});
        for (const std::vector<std::string>& arguments : steps) {
            std::string err;
            if (Run(tool, arguments, nullptr, &err) != 0) {
                *error = Describe(tool, arguments, err);
                std::string ignored;
                Remove(queue, &ignored);
                return false;
            }
        }
    }
    return true;
}

bool Remove(std::uint16_t queue, std::string* error) {
    bool ok = true;
    for (const char* tool : kTools)
        ok = RemoveChain(tool, ChainName(queue), error) && ok;
    return ok;
}

int RemoveAll(std::string* error) {
    int removed = 0;
    for (const char* tool : kTools) {
        std::string listError;
        std::vector<std::string> chains = OurChains(tool, &listError);
        if (!listError.empty()) {
            *error = listError;
            return -1;
        }
        for (const std::string& chain : chains) {
            if (!RemoveChain(tool, chain, error))
                return -1;
            ++removed;
        }
    }
    return removed;
}

} // namespace PacketFilter::Firewall
