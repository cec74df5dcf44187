/*
 * Checks how one line of a policy file becomes a PolicyEntry. TargetOfKey reads the key, drops
 * lines meant for another machine, and yields a scope and target; IsMachineTarget holds the test
 * for this machine. MakeEntry then takes section, target, value and the requested scope, and
 * settles category, final scope and letter case. Each function is tested alone, with its results
 * written out as literal numbers, so renumbering a constant shows up here.
 */
#include "policies/entry.h"

#include <gtest/gtest.h>

#include <optional>

using namespace Rules;
using Common::CAnsiString;

TEST(PolicyEntry, DefaultAndCopy) {
    PolicyEntry entry;
    EXPECT_EQ(entry.state, 0);
    // Category 14 and scope 4 mark a record that belongs nowhere; MakeEntry gives the same pair
    // for an unknown section.
    EXPECT_EQ(entry.category, 14);
    EXPECT_EQ(entry.scope, 4);
    EXPECT_TRUE(entry.target.IsEmpty());
    EXPECT_TRUE(entry.value.IsEmpty());
    entry = MakeEntry(1, "SETUP", "*", "setup.exe", kScopeMachine);
    PolicyEntry copy = entry;
    EXPECT_EQ(copy.state, 1);
    EXPECT_EQ(copy.category, kCategorySetup);
    EXPECT_EQ(copy.scope, kScopeMachine);
    EXPECT_EQ(copy.target.str(), "*");
    EXPECT_EQ(copy.value.str(), "SETUP.EXE");
}

TEST(PolicyEntry, MakeEntry) {
    struct Case {
        const char* section;
        const char* target;
        const char* value;
        // The scope the caller asks for is only a request: the MESSAGE and PARAMETERS rows come
        // out with scope 2 or 3 whatever was passed.
        std::int32_t requested;
        std::int32_t state, category, scope;
        const char* expectedTarget;
        const char* expectedValue;
    };
    const Case cases[] = {
        // A machine line is upper-cased; the message of the same section keeps its case.
        {"FILEOPENING", "*", "c:\\Games\\*.exe", kScopeMachine, 1, 3, 0, "*", "C:\\GAMES\\*.EXE"},
        {"FILEOPENING", "MESSAGE", "Games are Blocked", kScopeUnassigned, 1, 3, 2, "MESSAGE",
         "Games are Blocked"},
        {"fileopening", "Message", "Keep Case", kScopeMachine, 1, 3, 2, "Message", "Keep Case"},
        {"BLOCKEDIPS", "jdoe", "www.example.com", kScopeUser, 1, 6, 1, "jdoe", "WWW.EXAMPLE.COM"},
        // In PARAMETERS the parameter rule comes first, even for the key MESSAGE.
        {"PARAMETERS", "VERSION", "1.2.3a", kScopeUnassigned, 1, 12, 3, "VERSION", "1.2.3a"},
        {"PARAMETERS", "MESSAGE", "Hello There", kScopeMachine, 1, 12, 3, "MESSAGE", "Hello There"},
        // An unassigned line in an ordinary section stays unassigned (and is dropped later).
        {"SETUP", "OTHER", "x.exe", kScopeUnassigned, 1, 0, 4, "OTHER", "X.EXE"},
        // A section that names no category gives the default record.
        {"MESSAGE", "*", "text", kScopeMachine, 0, 14, 4, "", ""},
        {"NOSUCH", "MESSAGE", "text", kScopeMachine, 0, 14, 4, "", ""},
        {"", "*", "text", kScopeMachine, 0, 14, 4, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.target);
        PolicyEntry entry = MakeEntry(1, c.section, c.target, c.value, c.requested);
        EXPECT_EQ(entry.state, c.state);
        EXPECT_EQ(entry.category, c.category);
        EXPECT_EQ(entry.scope, c.scope);
        EXPECT_EQ(entry.target.str(), c.expectedTarget);
        EXPECT_EQ(entry.value.str(), c.expectedValue);
    }
    // The state is passed through as given, so a withdrawn line still makes a full entry with
    // state 0.
    EXPECT_EQ(MakeEntry(0, "SETUP", "*", "a", kScopeMachine).state, 0);
}

TEST(EntryLine, KeyRules) {
    Common::CMyList<CAnsiString> addresses;
    addresses.Add(CAnsiString("10.1.2.3"));
    addresses.Add(CAnsiString("192.168.0.7"));
    struct Case {
        const char* key;
        bool taken;
        std::int32_t scope;
        const char* target;
    };
    // The computer is called "ws01" here, so WS01_PC is taken and OTHER_PC is not. The target
    // keeps the spelling of the key, not that of the computer name. Where taken is false, scope
    // and target are fillers that are not compared.
    const Case cases[] = {
        {"*_PC", true, kScopeMachine, "*"},
        {"_PC*", true, kScopeMachine, "*"},
        {"WS01_PC", true, kScopeMachine, "WS01"},
        {"ws01_pc", true, kScopeMachine, "ws01"}, // marks are found without regard to case
        {"10.1.2.3_PC", true, kScopeMachine, "10.1.2.3"},
        {"192.168.0.7_PC", true, kScopeMachine, "192.168.0.7"},
        {"10.1.2.4_PC", false, 0, ""},
        {"OTHER_PC", false, 0, ""},
        {"_PC", false, 0, ""},
        {"WS_PC01_PC", true, kScopeMachine, "WS01"}, // every "_PC" goes
        {"*_PC_USER", false, 0, ""},                 // "_PC" is tested first: target "*_USER"
        {"JDOE_USER", true, kScopeUser, "JDOE"},
        {"_USERJ_USERDOE", true, kScopeUser, "JDOE"},
        {"MESSAGE", true, kScopeUnassigned, "MESSAGE"},
        {"VERSION", true, kScopeUnassigned, "VERSION"},
        {"PCNAME", true, kScopeUnassigned, "PCNAME"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::optional<LineTarget> line = TargetOfKey(c.key, "ws01", addresses);
        // Ends the test at a wrong answer, so the check below never opens an empty optional.
        ASSERT_EQ(line.has_value(), c.taken);
        if (line) {
            EXPECT_EQ(line->scope, c.scope);
            EXPECT_EQ(line->target.str(), c.target);
        }
    }
}

TEST(EntryLine, MachineTargetTest) {
    Common::CMyList<CAnsiString> addresses;
    addresses.Add(CAnsiString("10.0.0.5"));
    EXPECT_TRUE(IsMachineTarget("*", "WS01", addresses));
    EXPECT_TRUE(IsMachineTarget("ws01", "WS01", addresses));
    EXPECT_TRUE(IsMachineTarget("10.0.0.5", "WS01", addresses));
    EXPECT_FALSE(IsMachineTarget("10.0.0.50", "WS01", addresses));
    // The star is one fixed word, not a pattern, so two of them match nothing.
    EXPECT_FALSE(IsMachineTarget("**", "WS01", addresses));
    // An empty target is nobody, even before the computer name is known.
    EXPECT_FALSE(IsMachineTarget("", "", addresses));
    EXPECT_FALSE(IsMachineTarget("", "WS01", Common::CMyList<CAnsiString>()));
}
