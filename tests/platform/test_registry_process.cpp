// The registry shared between processes: a second process reads and writes while
// the first writes, and a writer killed at any moment leaves a sound store.
//
// The writer is this test program itself, started again with the filter
// RegistryWriterChild.Run and MORVIK_REGISTRY_WRITER set to the number of writes
// (0: until killed).
#include "platform/errors.h"
#include "platform/registry.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace Platform;

namespace {

constexpr int kKeys = 5;
constexpr int kValues = 40;
constexpr int kTreeEvery = 25;

// prefix + number (built in two steps: "literal" + std::to_string trips a false
// -Wrestrict of GCC 12 in optimised builds).
std::string Name(const char* prefix, unsigned long number) {
    std::string name(prefix);
    name += std::to_string(number);
    return name;
}

std::uint32_t Checksum(const std::string& text) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : text)
        hash = (hash ^ c) * 16777619u;
    return hash;
}

// A value of varying length that carries its own checksum.
std::string Payload(unsigned long i) {
    std::string body = Name("i", i) + ":" + std::string((i * 37) % 500, static_cast<char>('a' + i % 26));
    return body + Name("#", Checksum(body));
}

bool WellFormed(const std::string& data) {
    std::size_t mark = data.rfind('#');
    return mark != std::string::npos &&
           data.substr(mark + 1) == std::to_string(Checksum(data.substr(0, mark)));
}

DWORD SetText(HKEY key, const std::string& name, const std::string& text) {
    return RegSetValue(key, name, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                       static_cast<DWORD>(text.size()));
}

// Reads "progress" of the Load key: the number of writes done by the current writer.
DWORD Progress() {
    HKEY load = nullptr;
    if (RegOpenKey(HKEY_LOCAL_MACHINE, "Load", KEY_READ, &load) != ERROR_SUCCESS)
        return 0;
    DWORD value = 0, size = sizeof value;
    if (RegQueryValue(load, "progress", nullptr, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
        value = 0;
    RegCloseKey(load);
    return value;
}

pid_t StartWriter(const TestSupport::TempRoot& root, unsigned long writes) {
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=RegistryWriterChild.Run";
    std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    env.push_back(Name("MORVIK_REGISTRY_WRITER=", writes));
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string log = (root / "writer.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Every value below Load is whole; at most two tree generations exist at once,
// since each new one is followed by the deletion of the one before in one step.
void ExpectSoundStore(const std::string& when) {
    std::string problem;
    ASSERT_EQ(RegVerifyStore(&problem), ERROR_SUCCESS) << when << ": " << problem;
    HKEY load = nullptr;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Load", KEY_READ, &load), ERROR_SUCCESS) << when;
    for (int k = 0; k < kKeys; ++k) {
        HKEY key = nullptr;
        if (RegOpenKey(load, Name("K", k), KEY_READ, &key) != ERROR_SUCCESS)
            continue;
        std::vector<RegValueEntry> values;
        EXPECT_EQ(RegListValues(key, &values), ERROR_SUCCESS) << when;
        for (const RegValueEntry& value : values)
            EXPECT_TRUE(WellFormed(value.data)) << when << ": K" << k << "\\" << value.name;
        RegCloseKey(key);
    }
    HKEY tree = nullptr;
    if (RegOpenKey(load, "Tree", KEY_READ, &tree) == ERROR_SUCCESS) {
        std::vector<std::string> generations;
        EXPECT_EQ(RegListSubkeys(tree, &generations), ERROR_SUCCESS);
        EXPECT_LE(generations.size(), 2u) << when;
        RegCloseKey(tree);
    }
    RegCloseKey(load);
}

} // namespace

// The writer: not a test of its own; does nothing unless started by the tests below.
TEST(RegistryWriterChild, Run) {
    const char* mode = std::getenv("MORVIK_REGISTRY_WRITER");
    if (mode == nullptr)
        GTEST_SKIP() << "started only as the writer process of the tests below";
    unsigned long writes = std::strtoul(mode, nullptr, 10);
    HKEY load = nullptr, tree = nullptr;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Load", KEY_ALL_ACCESS, &load), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKey(load, "Tree", KEY_ALL_ACCESS, &tree), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTree(tree, ""), ERROR_SUCCESS);
    HKEY keys[kKeys];
    for (int k = 0; k < kKeys; ++k)
        ASSERT_EQ(RegCreateKey(load, Name("K", k), KEY_ALL_ACCESS, &keys[k]), ERROR_SUCCESS);
    for (unsigned long i = 0; writes == 0 || i < writes; ++i) {
        ASSERT_EQ(SetText(keys[i % kKeys], Name("v", i % kValues), Payload(i)), ERROR_SUCCESS);
        DWORD progress = static_cast<DWORD>(i + 1);
        ASSERT_EQ(RegSetValue(load, "progress", REG_DWORD, reinterpret_cast<BYTE*>(&progress), 4),
                  ERROR_SUCCESS);
        if (i % kTreeEvery == 0) {
            unsigned long generation = i / kTreeEvery;
            HKEY leaf = nullptr;
            ASSERT_EQ(RegCreateKey(tree, Name("G", generation) + "\\a\\b", KEY_ALL_ACCESS, &leaf),
                      ERROR_SUCCESS);
            for (int v = 0; v < 3; ++v)
                ASSERT_EQ(SetText(leaf, Name("t", v), Payload(i + v)), ERROR_SUCCESS);
            RegCloseKey(leaf);
            if (generation > 0) {
                ASSERT_EQ(RegDeleteTree(tree, Name("G", generation - 1)), ERROR_SUCCESS);
            }
        }
    }
    for (HKEY key : keys)
        RegCloseKey(key);
    RegCloseKey(tree);
    RegCloseKey(load);
}

TEST(RegistryProcesses, SecondProcessReadsAndWritesWhileOneWrites) {
    TestSupport::TempRoot root;
    const unsigned long writes = 1500;
    pid_t writer = StartWriter(root, writes);
    ASSERT_GT(writer, 0);

    HKEY mine = nullptr;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Reader", KEY_ALL_ACCESS, &mine), ERROR_SUCCESS);
    int status = 0;
    unsigned long reads = 0, found = 0;
    for (;;) {
        pid_t done = waitpid(writer, &status, WNOHANG);
        // Reads never fail while the other process writes: each value is there
        // whole, or not yet there.
        HKEY key = nullptr;
        DWORD error = RegOpenKey(HKEY_LOCAL_MACHINE, Name("Load\\K", reads % kKeys), KEY_READ, &key);
        ASSERT_TRUE(error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND) << error;
        if (error == ERROR_SUCCESS) {
            std::string data;
            error = RegGetValue(key, Name("v", reads % kValues), nullptr, &data);
            ASSERT_TRUE(error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND) << error;
            if (error == ERROR_SUCCESS) {
                EXPECT_TRUE(WellFormed(data));
                ++found;
            }
            RegCloseKey(key);
        }
        // Writers wait for each other instead of failing.
        ASSERT_EQ(SetText(mine, Name("n", reads % 100), Payload(reads)), ERROR_SUCCESS);
        ++reads;
        if (done == writer)
            break;
    }
    RegCloseKey(mine);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << root.ReadFile("writer.log");
    EXPECT_EQ(Progress(), writes);
    ExpectSoundStore("after the writer finished");
    std::cout << "reads while writing: " << reads << " (" << found << " values found)\n";
}

TEST(RegistryProcesses, WriterKilledAtAnyMomentLeavesSoundStore) {
    TestSupport::TempRoot root;
    std::mt19937 random(20240611u);
    for (int round = 0; round < 12; ++round) {
        // Kill after a random number of writes, so the kill lands in value writes,
        // key creations and tree deletions alike.
        DWORD target = 20 + random() % 400;
        pid_t writer = StartWriter(root, 0);
        ASSERT_GT(writer, 0);
        for (int waited = 0; Progress() < target && waited < 60000; waited += 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(kill(writer, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status)) << root.ReadFile("writer.log");
        ASSERT_GE(Progress(), target) << "the writer made no progress: " << root.ReadFile("writer.log");
        ExpectSoundStore(Name("after kill ", round + 1));
        if (HasFatalFailure() || HasNonfatalFailure())
            return;
        // Reset the progress for the next writer.
        HKEY load = nullptr;
        ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Load", KEY_ALL_ACCESS, &load), ERROR_SUCCESS);
        ASSERT_EQ(RegDeleteValue(load, "progress"), ERROR_SUCCESS);
        RegCloseKey(load);
    }
}
