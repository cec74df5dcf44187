// The registry shared between processes: a second process reads and writes while
// the first writes, and a writer killed at any moment leaves a sound store.
//
// The writer is a forked child of the test program.
#include "platform/base/errors.h"
#include "platform/machine/registry.h"
#include "support/child_process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// The writer, run in a forked child: `writes` values (0: until killed), with a
// tree generation made and the one before deleted every kTreeEvery writes. Its
// exit code names the first step that failed (0: all done).
int RunWriter(unsigned long writes) {
    HKEY load = nullptr, tree = nullptr;
    if (RegCreateKey(HKEY_LOCAL_MACHINE, "Load", KEY_ALL_ACCESS, &load) != ERROR_SUCCESS ||
        RegCreateKey(load, "Tree", KEY_ALL_ACCESS, &tree) != ERROR_SUCCESS ||
        RegDeleteTree(tree, "") != ERROR_SUCCESS)
        return 1;
    HKEY keys[kKeys];
    for (int k = 0; k < kKeys; ++k)
        if (RegCreateKey(load, Name("K", k), KEY_ALL_ACCESS, &keys[k]) != ERROR_SUCCESS)
            return 2;
    for (unsigned long i = 0; writes == 0 || i < writes; ++i) {
        if (SetText(keys[i % kKeys], Name("v", i % kValues), Payload(i)) != ERROR_SUCCESS)
            return 3;
        DWORD progress = static_cast<DWORD>(i + 1);
        if (RegSetValue(load, "progress", REG_DWORD, reinterpret_cast<BYTE*>(&progress), 4) != ERROR_SUCCESS)
            return 4;
        if (i % kTreeEvery == 0) {
            unsigned long generation = i / kTreeEvery;
            HKEY leaf = nullptr;
            if (RegCreateKey(tree, Name("G", generation) + "\\a\\b", KEY_ALL_ACCESS, &leaf) != ERROR_SUCCESS)
                return 5;
            for (int v = 0; v < 3; ++v)
                if (SetText(leaf, Name("t", v), Payload(i + v)) != ERROR_SUCCESS)
                    return 6;
            RegCloseKey(leaf);
            if (generation > 0 && RegDeleteTree(tree, Name("G", generation - 1)) != ERROR_SUCCESS)
                return 7;
        }
    }
    for (HKEY key : keys)
        RegCloseKey(key);
    RegCloseKey(tree);
    RegCloseKey(load);
    return 0;
}

} // namespace

TEST(RegistryProcesses, SecondProcessReadsAndWritesWhileOneWrites) {
    TestSupport::TempRoot root;
    const unsigned long writes = 1500;
    HKEY mine = nullptr;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Reader", KEY_ALL_ACCESS, &mine), ERROR_SUCCESS);
    TestSupport::ChildProcess writer([&](TestSupport::ChildProcess&) { return RunWriter(writes); });
    unsigned long reads = 0, found = 0;
    for (;;) {
        bool done = writer.Ended();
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
        if (done)
            break;
    }
    RegCloseKey(mine);
    ASSERT_EQ(writer.Wait(), 0) << "the writer failed at step " << writer.Wait();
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
        TestSupport::ChildProcess writer([](TestSupport::ChildProcess&) { return RunWriter(0); });
        for (int waited = 0; Progress() < target && waited < 60000; waited += 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        writer.Kill();
        ASSERT_EQ(writer.Wait(), 128 + SIGKILL) << "the writer ended by itself";
        ASSERT_GE(Progress(), target) << "the writer made no progress";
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

TEST(RegistryProcesses, ProcessesOpeningANewStoreAtOnceAllGetIt) {
    // Making a new store switches it to its journal mode, a step SQLite does not
    // wait for: processes doing it at the same moment must all succeed.
    for (int round = 0; round < 50; ++round) {
        TestSupport::TempRoot root;
        auto opener = [](TestSupport::ChildProcess&) {
            HKEY key = nullptr;
            DWORD error = RegCreateKey(HKEY_LOCAL_MACHINE, "Software\\First", KEY_ALL_ACCESS, &key);
            RegCloseKey(key);
            return error == ERROR_SUCCESS ? 0 : 1;
        };
        TestSupport::ChildProcess one(opener), two(opener), three(opener);
        ASSERT_EQ(one.Wait(), 0) << "round " << round;
        ASSERT_EQ(two.Wait(), 0) << "round " << round;
        ASSERT_EQ(three.Wait(), 0) << "round " << round;
    }
}
