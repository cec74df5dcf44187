#include "agent/layout.h"
#include "agent/products.h"
#include "common/exception.h"
#include "common/registry.h"
#include "platform/machine/os_version.h"
#include "platform/machine/root.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

using namespace Rules;
using Common::CAnsiString;

namespace {

// Builds a mask from product ids, which must be 0 to 31 because a wider shift is undefined.
// Bits({1, 2, 5, 0, 31}) is 0x80000027.
constexpr DWORD Bits(std::initializer_list<int> ids) {
    DWORD mask = 0;
    for (int id : ids)
        mask |= DWORD{1} << id;
    return mask;
}

// Replaces machine.ini in the current root, then reads the facts and the layout again, in that
// order.
void Reload(const std::string& machineIni) {
    std::ofstream(Platform::MachineRoot() / "machine.ini", std::ios::binary | std::ios::trunc) << machineIni;
    Platform::ReloadMachineFacts();
    ReloadInstallationLayout();
}

void WriteMachineString(const char* key, const char* name, const std::string& text,
                        Common::HKEY root = Common::HKEY_LOCAL_MACHINE) {
    Common::CRegistry registry;
    // The 1 lets Open make a missing key; with 0 it throws, as the GUID test below shows.
    registry.Open(root, key, 1, Common::KEY_ALL_ACCESS);
    registry.WriteString(name, text);
}

class ProductsTest : public ::testing::Test {
protected:
    ProductsTest() { Reload("[System]\nComputerName=WS01\n"); }
    TestSupport::TempRoot root_;
};

} // namespace

TEST_F(ProductsTest, InstalledProductsFromTheProductList) {
    // The same list gives different masks by system: RULES alone counts on NT 5.1 and on 9x but
    // gives 0 on NT 4.0, while ZEDRA and KWILT count on NT and give 0 on 9x.
    const char* const nt = "[System]\nFamily=NT\nMajor=5\nMinor=1\n";
    const char* const ntFour = "[System]\nFamily=NT\nMajor=4\nMinor=0\n";
    const char* const nine = "[System]\nFamily=9x\nMajor=4\nMinor=10\n";
    // Some products depend on others in the list: VEXN alone gives 0 and with INV gives bit 2. The
    // bits 0 and 31 are in no list; they are added to the products found, and ZEDRA or KWILT alone
    // gets 0 without 31.
    struct Case {
        const char* machine;
        const char* didazu; // ExeFolder\DIDazu.ini
        DWORD mask;
    } cases[] = {
        {nt, "[SUITE]\nProduct=INV VEXN TOLQ\n", Bits({1, 2, 9, 0, 31})},
        {nt, "[SUITE]\nProduct=ZEDRA\n", Bits({19, 0})},
        {nt, "[SUITE]\nProduct=KWILT\n", Bits({20, 0})},
        {nt, "[SUITE]\nProduct=ZEDRA,KWILT\n", Bits({19, 20, 0, 31})},
        {nt, "[SUITE]\nProduct=*\n", Bits({28})},
        {nt, "[SUITE]\nProduct=* ZEDRA\n", Bits({19, 28, 0, 31})},
        {nt, "[SUITE]\nProduct=VEXN\n", 0},
        {nt, "[SUITE]\nProduct=VEXN BRIX HAND TOLQ DIAG\n", 0},
        {nt, "[SUITE]\nProduct=invx, vexn,,brix\n", Bits({1, 2, 5, 0, 31})},
        {nt, "[SUITE]\nProduct=INVY TOLQ HAND\n", Bits({1, 11, 0, 31})},
        {nt, "[SUITE]\nProduct=RULES\n", Bits({3, 0, 31})},
        {ntFour, "[SUITE]\nProduct=RULES\n", 0},
        {ntFour, "[SUITE]\nProduct=RULES ZEDRA\n", Bits({19, 0})},
        {nine, "[SUITE]\nProduct=RULES\n", Bits({3, 0, 31})},
        {nine, "[SUITE]\nProduct=ZEDRA KWILT\n", 0},
        {nt, "[SUITE]\nProduct=INV\n[REMOTE]\nHost=x\n", Bits({1, 30, 0, 31})},
        {nt, "[SUITE]\nProduct=VEXN RULES\n[remote]\n", Bits({3, 0, 31})},
        {nt, "[SUITE]\nProduct=CORE CENTRAL 3\n", 0},
        {nt, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.machine) + (c.didazu ? c.didazu : "(no DIDazu.ini)"));
        // A new root for each case, so a null didazu really means that no file exists.
        TestSupport::TempRoot fresh;
        Reload(c.machine);
        if (c.didazu)
            fresh.WriteFile("drives/c/Program Files/Morvik/DIDazu.ini", c.didazu);
        EXPECT_EQ(GetInstalledProducts(), c.mask);
    }
}

TEST_F(ProductsTest, InstalledProductsFromTheSetupValueFirst) {
    // Present from the start, so the first checks also show that the setup value goes before the
    // list.
    root_.WriteFile("drives/c/Program Files/Morvik/DIDazu.ini", "[SUITE]\nProduct=INV\n");
    // The list in the Windows folder's DIDazu.ini is not read for the mask.
    root_.WriteFile("drives/c/WINDOWS/DIDazu.ini", "[SUITE]\nProduct=ZEDRA\n");
    Common::CRegistry setup;
    setup.Open(Common::HKEY_LOCAL_MACHINE, kSetupKey, 1, Common::KEY_ALL_ACCESS);

    setup.WriteDword("Products", 8);
    EXPECT_EQ(GetInstalledProducts(), 8u);
    // A short binary value is read with the low byte first and zeros above it: 08 01 gives 0x108.
    const Common::BYTE shortValue[] = {0x08, 0x01};
    setup.WriteRaw("Products", Common::REG_BINARY, shortValue, sizeof(shortValue));
    EXPECT_EQ(GetInstalledProducts(), 0x108u);
    // Only the first four bytes count: 01 00 00 80 gives 0x80000001, and the fifth, FF, is
    // ignored.
    const Common::BYTE longValue[] = {0x01, 0x00, 0x00, 0x80, 0xFF};
    setup.WriteRaw("Products", Common::REG_BINARY, longValue, sizeof(longValue));
    EXPECT_EQ(GetInstalledProducts(), 0x80000001u);
    // A mask of 0 counts as none.
    setup.WriteDword("Products", 0);
    // Bit 1 comes from INV in the program's file. A list taken from the Windows folder would give
    // bit 19 instead.
    EXPECT_EQ(GetInstalledProducts(), Bits({1, 0, 31}));
}

TEST_F(ProductsTest, CodesAndWindowClasses) {
    // An id without a code gives its decimal number, as 4, 28 and 30 do. The last case lies above
    // the range of a signed 32-bit number, so it must be printed as unsigned.
    struct Case {
        DWORD id;
        const char* code;
        const char* windowClass;
    } cases[] = {
        {0, "QOLT", "QoltMainForm"},
        {1, "INV", "MORVIK_MIRTO"},
        {2, "VEXN", "MORVIK_VEXN"},
        {3, kRulesCode, "MORVIK_RULES"},
        {4, "4", ""},
        {5, "BRIX", "MORVIK_BRIX"},
        {9, "TOLQ", "MORVIK_TOLQ_AGENT"},
        {10, kDiagCode, "MORVIK_DIAG_AGENT"},
        {11, kHandheldCode, "MORVIK_HANDHELD_AGENT"},
        {19, "ZEDRA", ""},
        {20, "KWILT", ""},
        {28, "28", ""},
        {30, "30", "MORVIK_FARHOST"},
        {31, "CORE", "MORVIK_AGENT"},
        {32, "CENTRAL", ""},
        {33, "USER", "MORVIK_USER"},
        {34, "VEXNSETUP", ""},
        {35, "SAVQ", ""},
        {36, "DORPEL", ""},
        {37, "MIRTO", "MORVIK_MIRTO"},
        {4000000000u, "4000000000", ""},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(ProductCode(c.id).Same(c.code)) << c.id << " " << ProductCode(c.id).str();
        EXPECT_TRUE(ProductWindowClass(c.id).Same(c.windowClass)) << c.id;
    }

    // The codes this module chose: short upper-case words, distinct from every other code.
    std::set<std::string> codes;
    // insert reports false for a text already in the set, so two ids with one code fail here. The
    // aliases of INV are then added to the same set.
    for (DWORD id = 0; id < 64; ++id)
        EXPECT_TRUE(codes.insert(ProductCode(id).str()).second) << id;
    for (const char* alias : {kInvCodes[1], kInvCodes[2]})
        EXPECT_TRUE(codes.insert(alias).second) << alias;
    for (const char* chosen : {kRulesCode, kDiagCode, kHandheldCode, kInvCodes[2]})
        EXPECT_TRUE(std::regex_match(chosen, std::regex("[A-Z]{3,8}"))) << chosen;

    // Must come last: once Suite is stored, it replaces the code of product 1, and the table above
    // expects INV.
    WriteMachineString("Software\\Morvik\\INV", "Suite", "MIRTOSUITE");
    EXPECT_EQ(GetInvSuite(), "MIRTOSUITE");
    EXPECT_TRUE(ProductCode(1).Same("MIRTOSUITE"));
}

TEST_F(ProductsTest, AgentId) {
    EXPECT_TRUE(GetAgentId().Same("WS01")) << "no key: the computer name";
    // The name has exactly 16 characters, so with a terminating zero it needs 17.
    Reload("[System]\nComputerName=NAME-OF-16-CHARS\n");
    EXPECT_TRUE(GetAgentId().Same("LOCAL")) << "a name that does not fit 16 characters";
    WriteMachineString("Software\\Morvik\\Agent", "Id", "AGENT-7");
    EXPECT_TRUE(GetAgentId().Same("AGENT-7"));
    WriteMachineString("Software\\Morvik\\Agent", "Id", "");
    Reload("[System]\nComputerName=WS01\n");
    // Once the key exists, an empty id leads to LOCAL, although WS01 would fit.
    EXPECT_TRUE(GetAgentId().Same("LOCAL")) << "an empty id is not replaced by the computer name";
}

TEST_F(ProductsTest, MachineGuidIsMadeOnceAndKept) {
    Common::CRegistry key;
    // Shows that the root starts without a stored GUID, so the next call has to make one.
    EXPECT_THROW(key.Open(Common::HKEY_CLASSES_ROOT, "Morvik.Agent.INV\\GUID", 0, Common::KEY_READ),
                 Common::CStructException);

    CAnsiString first = GetMachineGuid();
    // 36 characters of a usual GUID, two groups of a hyphen and 8 digits, and the two braces: 36 +
    // 18 + 2 = 56.
    EXPECT_EQ(first.Length(), 56u);
    EXPECT_TRUE(std::regex_match(first.str(), std::regex("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                                         "[0-9A-F]{12}-[0-9A-F]{8}-[0-9A-F]{8}\\}")))
        << first.str();
    EXPECT_TRUE(GetMachineGuid().Same(first.str()));
    // The GUID is stored as the default value of the key, hence the empty name in ReadString.
    key.Open(Common::HKEY_CLASSES_ROOT, "Morvik.Agent.INV\\GUID", 0, Common::KEY_READ);
    EXPECT_TRUE(key.ReadString("").Same(first.str()));
    EXPECT_TRUE(GuidHeaderText().Same("[GUID]\nWORKSTATION=" + first.str() + "\n\n"));

    // Another machine's GUID differs.
    TestSupport::TempRoot other;
    // The new root has no stored GUID, so one is made for WS02 instead of being read back.
    Reload("[System]\nComputerName=WS02\n");
    EXPECT_FALSE(GetMachineGuid().Same(first.str()));
}

TEST_F(ProductsTest, GuidHeaderOfAStoredGuid) {
    // Stored in lower case with a line end: the header must give it in upper case and without the
    // CR LF, which would otherwise break the section apart.
    WriteMachineString("Morvik.Agent.INV\\GUID", "", "{abc-def}\r\n", Common::HKEY_CLASSES_ROOT);
    EXPECT_TRUE(GuidHeaderText().Same("[GUID]\nWORKSTATION={ABC-DEF}\n\n")) << GuidHeaderText().str();
}
