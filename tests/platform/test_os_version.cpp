// The machine's facts from machine.ini: version record, packed version, family,
// computer name with its buffer rule; and random identifiers.
#include "platform/base/errors.h"
#include "platform/base/uuid.h"
#include "platform/machine/os_version.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>

using namespace Platform;

namespace {

// Checks what the platform layer reports about its machine: version, family and computer name. A
// test writes a machine.ini below a temporary root, has the facts read again, and compares the
// answers of the version and name functions with that text. The facts are state shared by the
// whole process, so each fixture drops its root and reloads when it ends. The identifier test at
// the end needs no machine and stands apart from the fixture.
class MachineFactsTest : public ::testing::Test {
protected:
    // The root goes first and the reload second. In the other order the reload would run while
    // this test's machine.ini still exists.
    ~MachineFactsTest() override {
        root_.reset();
        ReloadMachineFacts(); // leave no test's machine behind for the next one
    }

    // Writing the file alone changes no answer, because facts once read are kept; the reload makes
    // the new text count.
    void WriteMachine(const std::string& text) {
        root_->WriteFile("machine.ini", text);
        ReloadMachineFacts();
    }

    // Held by pointer so that the destructor can end it early; a plain member would live until
    // after the destructor's body.
    std::unique_ptr<TestSupport::TempRoot> root_ = std::make_unique<TestSupport::TempRoot>();
};

// The packed value holds the family in the top byte (2 for NT, 1 for 9x), the major version in the
// next byte and the minor in the low 16 bits. NT 5.1 is thus 0x02050001, and 9x 4.10 is
// 0x0104000A.
struct VersionCase {
    const char* machineIni; // null: no machine.ini at all
    DWORD packed;
    bool nt;
    DWORD major;
    DWORD minor;
};

class PackedVersionTest : public MachineFactsTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(PackedVersionTest, FollowsMachineIni) {
    const VersionCase& c = GetParam();
    if (c.machineIni != nullptr)
        WriteMachine(c.machineIni);
    else
        ReloadMachineFacts();
    EXPECT_EQ(OsPackedVersion(), c.packed);
    EXPECT_EQ(IsNtFamily(), c.nt);
    EXPECT_EQ(OsMajorVersion(), c.major);
    EXPECT_EQ(OsMinorVersion(), c.minor);
}

// Each value falls back by itself, and the family picks the default: 10.0 for NT, 4.0 for 9x.
// Major=300 does not fit a byte and Minor=70000 does not fit 16 bits. An unknown family counts as
// NT but keeps its valid Major=6.
INSTANTIATE_TEST_SUITE_P(
    Machines, PackedVersionTest,
    ::testing::Values(VersionCase{nullptr, 0x020A0000u, true, 10, 0},
                      VersionCase{"[System]\nFamily=NT\nMajor=4\nMinor=0\n", 0x02040000u, true, 4, 0},
                      VersionCase{"[system]\r\nfamily = nt\r\nmajor=5\r\nminor=1\r\n", 0x02050001u, true, 5,
                                  1},
                      VersionCase{"[System]\nFamily=9x\nMajor=4\nMinor=10\n", 0x0104000Au, false, 4, 10},
                      VersionCase{"[System]\nFamily=9x\n", 0x01040000u, false, 4, 0},
                      VersionCase{"[Drives]\nC=fixed\n", 0x020A0000u, true, 10, 0},
                      // Values out of the packed fields' range or no numbers: the defaults.
                      VersionCase{"[System]\nFamily=NT\nMajor=300\nMinor=x\n", 0x020A0000u, true, 10, 0},
                      VersionCase{"[System]\nFamily=Mac\nMajor=6\nMinor=70000\n", 0x02060000u, true, 6, 0}));

TEST_F(MachineFactsTest, FactsStayUntilReloaded) {
    WriteMachine("[System]\nFamily=NT\nMajor=4\nMinor=0\n");
    // Written past WriteMachine on purpose, without a reload, so the next query must still answer
    // 4.0 of the NT family. After the reload, minor 90 shows as 0x5A.
    root_->WriteFile("machine.ini", "[System]\nFamily=9x\nMajor=4\nMinor=90\n");
    EXPECT_EQ(OsPackedVersion(), 0x02040000u);
    ReloadMachineFacts();
    EXPECT_EQ(OsPackedVersion(), 0x0104005Au);
}

TEST_F(MachineFactsTest, VersionRecords) {
    WriteMachine("[System]\nFamily=NT\nMajor=5\nMinor=0\nBuild=2195\nServicePack=\"Service Pack 4\"\n");
    OSVERSIONINFOEX extended;
    // The caller states the record's size before the call; a size that does not fit the record
    // makes the call fail.
    extended.dwOSVersionInfoSize = sizeof extended;
    ASSERT_TRUE(GetVersionEx(extended));
    EXPECT_EQ(extended.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(extended.dwMajorVersion, 5u);
    EXPECT_EQ(extended.dwMinorVersion, 0u);
    EXPECT_EQ(extended.dwBuildNumber, 2195u);
    EXPECT_STREQ(extended.szCSDVersion, "Service Pack 4");

    OSVERSIONINFO plain;
    plain.dwOSVersionInfoSize = sizeof extended; // the wrong size for this record
    SetLastError(0);
    EXPECT_FALSE(GetVersionEx(plain));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The 9x family knows only the plain record.
    WriteMachine("[System]\nFamily=9x\nMajor=4\nMinor=10\n");
    EXPECT_FALSE(GetVersionEx(extended));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    plain.dwOSVersionInfoSize = sizeof plain;
    ASSERT_TRUE(GetVersionEx(plain));
    EXPECT_EQ(plain.dwPlatformId, VER_PLATFORM_WIN32_WINDOWS);
    EXPECT_EQ(plain.dwMinorVersion, 10u);
    EXPECT_STREQ(plain.szCSDVersion, "");
}

TEST_F(MachineFactsTest, ComputerNameFromMachineIniWithBufferRule) {
    WriteMachine("[System]\nComputerName=FIFTEEN-CHARS-X\n");
    char buffer[64];
    // Fifteen characters and the NUL fill 16 bytes exactly. On success the size comes back without
    // the NUL, hence 15.
    DWORD size = 16;
    ASSERT_TRUE(GetComputerName(buffer, &size));
    EXPECT_STREQ(buffer, "FIFTEEN-CHARS-X");
    EXPECT_EQ(size, 15u);

    WriteMachine("[System]\nComputerName=SIXTEEN-CHARS-XY\n");
    // The filler shows whether a failed call touched the buffer.
    std::memset(buffer, 'q', sizeof buffer);
    size = 16;
    SetLastError(0);
    EXPECT_FALSE(GetComputerName(buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 17u); // what it needs, NUL included
    EXPECT_EQ(buffer[0], 'q');

    // The size the failed call asked for is just enough; success then reports 16, the length
    // without the NUL.
    size = 17;
    EXPECT_TRUE(GetComputerName(buffer, &size));
    EXPECT_EQ(size, 16u);

    EXPECT_FALSE(GetComputerName(nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(MachineFactsTest, ComputerNameFallsBackToHostName) {
    char host[256] = {};
    // One byte less than the zeroed array is offered, so the name ends in a NUL even if it is cut.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    std::string expected(host);
    // Without a dot, find gives npos and substr keeps the whole name; "box.example" becomes "box",
    // then "BOX".
    expected = expected.substr(0, expected.find('.'));
    for (char& c : expected)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // An empty file and an empty value both count as no name given.
    for (const char* ini : {"", "[System]\nComputerName=\n"}) {
        WriteMachine(ini);
        char buffer[256];
        DWORD size = sizeof buffer;
        ASSERT_TRUE(GetComputerName(buffer, &size));
        EXPECT_EQ(std::string(buffer), expected);
    }
}

TEST(UuidTest, RandomVersionFourIdentifiers) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        GUID id;
        ASSERT_EQ(UuidCreate(&id), RPC_S_OK);
        // The top four bits of Data3 carry the version; the top two bits of Data4[0] are the
        // variant, binary 10.
        EXPECT_EQ(id.Data3 >> 12, 4);
        EXPECT_EQ(id.Data4[0] & 0xC0, 0x80);
        // The length is given explicitly, since a zero byte inside the identifier would otherwise
        // end the string early.
        seen.insert(std::string(reinterpret_cast<const char*>(&id), sizeof id));
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(UuidCreate(nullptr), ERROR_INVALID_PARAMETER);
}

} // namespace
