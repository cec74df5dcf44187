// The one reading of Rules.rls: the same view as the machine's INI reader, the
// line numbers and skip reasons, the limits, and the judgement of each line.
#include "engine/rules_file.h"
#include "platform/base/text.h"
#include "platform/machine/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Rules;

namespace {

// Every taken line as "SECTION|KEY=value", in file order.
std::vector<std::string> TakenLines(const RulesFileContent& content) {
    std::vector<std::string> lines;
    // Skipped lines are left out because the INI reader does not report them; taken ones already
    // carry section and key in upper case.
    for (const RulesLine& line : content.lines)
        if (line.skip == LineSkip::None)
            lines.push_back(line.section + "|" + line.key + "=" + line.value);
    return lines;
}

// What the INI reader gives section by section, as the intake used to read it.
std::vector<std::string> IniReaderLines(const std::string& text) {
    std::vector<std::string> lines;
    auto view = Platform::ProfileView::Parse(text);
    for (const std::string& section : view->Sections())
        view->ForEachEntry(section, [&](const std::string& key, const std::string& value) {
            // The reader may hand back section and key as written, so they are raised to upper
            // case here to match the parsed lines. The value is left alone, so a change to its
            // case or quotes would show up.
            lines.push_back(Platform::Text::ToUpper(section) + "|" + Platform::Text::ToUpper(key) + "=" +
                            value);
        });
    return lines;
}

} // namespace

TEST(RulesFile, ReadsWhatTheIniReaderReads) {
    // The texts hold doubtful input such as a byte order mark, spaces and tabs, quotes, entries
    // before a section, repeats, empty section names, unclosed headers and a last line without an
    // end. For the repeated key both readings give S|K=first three times, and a second [S] adds
    // nothing to the first.
    const std::string texts[] = {
        "\xEF\xBB\xBF[FileOpening]\r\n*_PC=c:\\a.exe\r\n",
        "[S]\n  key  =  spaced value  \n\tTAB\t=\tx\n; comment\n   ; indented comment\n\n",
        "[S]\na='quoted'\nb=\"dq\"\nc='unbalanced\"\nd=x=y=z\ne=\n",
        "orphan=before any section\n[S]\nk=v\n",
        "[S]\nk=first\nK=second\nk=third\n",
        "[S]\na=1\n[s]\nb=2\n[T]\nc=3\n[S]\nd=4\n",
        "[]\nhidden=1\n[ ]\nalso=2\n[S]\nk=v\n",
        "[ Spaced Name ]\nk=v\n[unclosed\nx=in spaced\nno equals sign\n=no key\n",
        "[S]trailing text\nk=v\r\nlast=no newline",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        RulesFileReading reading = ParseRulesText(text, PackageLimits());
        ASSERT_EQ(reading.verdict, PackageVerdict::Taken);
        EXPECT_EQ(TakenLines(reading.content), IniReaderLines(text));
    }
}

TEST(RulesFile, EveryLineKeepsItsNumberAndWhyItIsSkipped) {
    // The five headers are not recorded, so 15 lines of text give 10 records.
    const std::string text = "before=1\n"      // 1
                             "[PARAMETERS]\n"  // 2
                             "Version=2.5\n"   // 3
                             "VERSION=9.9\n"   // 4: a repeated key carries the first value
                             "[FILEOPENING]\n" // 5
                             "no equals\n"     // 6
                             "bin\x01=x\n"     // 7
                             "ok=c:\\x\x7f\n"  // 8
                             "[]\n"            // 9
                             "k=v\n"           // 10
                             "[fileopening]\n" // 11
                             "again=1\n"       // 12
                             "[BAD\x02]\n"     // 13
                             "k=v\n"           // 14
                             "K=w\n";          // 15: skipped, and still the first value
    RulesFileReading reading = ParseRulesText(text, PackageLimits());
    ASSERT_EQ(reading.verdict, PackageVerdict::Taken);
    const RulesFileContent& content = reading.content;
    EXPECT_EQ(content.version, "2.5");
    struct Expected {
        std::size_t number;
        const char* section;
        const char* key;
        LineSkip skip;
    };
    // Section and key are expected in upper case, with control characters kept. A skipped entry is
    // still recorded, so its number and reason can be reported; a control character in the key,
    // the value or the section name is enough to skip it.
    const Expected expected[] = {
        {1, "", "BEFORE", LineSkip::OutsideSection},
        {3, "PARAMETERS", "VERSION", LineSkip::None},
        {4, "PARAMETERS", "VERSION", LineSkip::None},
        {6, "FILEOPENING", "", LineSkip::NotAnEntry},
        {7, "FILEOPENING", "BIN\x01", LineSkip::ControlCharacter},
        {8, "FILEOPENING", "OK", LineSkip::ControlCharacter},
        {10, "", "K", LineSkip::EmptySectionName},
        {12, "FILEOPENING", "AGAIN", LineSkip::RepeatedSection},
        {14, "BAD\x02", "K", LineSkip::SkippedSection},
        {15, "BAD\x02", "K", LineSkip::SkippedSection},
    };
    ASSERT_EQ(content.lines.size(), std::size(expected));
    for (std::size_t i = 0; i < content.lines.size(); ++i) {
        const RulesLine& line = content.lines[i];
        SCOPED_TRACE(line.number);
        EXPECT_EQ(line.number, expected[i].number);
        EXPECT_EQ(line.section, expected[i].section);
        EXPECT_EQ(line.key, expected[i].key);
        EXPECT_EQ(line.skip, expected[i].skip) << LineSkipText(line.skip);
    }
    EXPECT_EQ(content.lines[2].firstOf, 3u);
    EXPECT_EQ(content.lines[2].value, "2.5");
    EXPECT_EQ(content.lines.back().firstOf, 14u);
    EXPECT_EQ(content.lines.back().value, "v");

    // Versions: missing, empty, or on a skipped line, the version is 0.0.0.
    for (const char* text : {"[S]\nk=v\n", "[PARAMETERS]\nVERSION=\n", "[PARAMETERS]\nVERSION=1\x01\n"})
        EXPECT_EQ(ParseRulesText(text, PackageLimits()).content.version, "0.0.0") << text;
}

TEST(RulesFile, TheLineLimitCountsEveryLineButBlanksAndComments) {
    PackageLimits limits;
    // The section header counts as well: [S], a=1 and b=2 make exactly 3, and the file is still
    // taken.
    limits.maxRulesFileLines = 3;
    RulesFileReading within = ParseRulesText("[S]\n\n; note\na=1\n\n  \nb=2\n", limits);
    EXPECT_EQ(within.verdict, PackageVerdict::Taken);
    // A line that is no entry counts too, so b=2 is the fourth. The whole file is then refused,
    // and the lines before it are not handed out.
    RulesFileReading over = ParseRulesText("[S]\na=1\nno equals\nb=2\n", limits);
    EXPECT_EQ(over.verdict, PackageVerdict::TooManyLines);
    EXPECT_NE(over.reason.find("line 4 is over the limit"), std::string::npos) << over.reason;
    EXPECT_TRUE(over.content.lines.empty());
}

TEST(RulesFile, LinesAreJudgedAsTheEngineStoresThem) {
    Common::CMyList<Common::CAnsiString> addresses;
    addresses.Add("10.1.2.3");
    struct Case {
        const char* section;
        const char* key;
        LineSkip skip;
        std::int32_t scope;
        const char* target;
        const char* value; // as stored
        bool counted;
    };
    // A _PC key applies when it holds *, this computer's name or one of its addresses; a _USER key
    // carries the user name as its target. Machine and user values are stored in upper case, while
    // messages and parameters keep their case. MESSAGE, PARAMETERS and DISPLAY lines are stored
    // but do not count as policies.
    const Case cases[] = {
        {"FILEOPENING", "*_PC", LineSkip::None, kScopeMachine, "*", "C:\\A.EXE", true},
        {"FILEOPENING", "WS01_PC", LineSkip::None, kScopeMachine, "WS01", "C:\\A.EXE", true},
        {"FILEOPENING", "10.1.2.3_PC", LineSkip::None, kScopeMachine, "10.1.2.3", "C:\\A.EXE", true},
        {"FILEOPENING", "OTHER_PC", LineSkip::OtherComputer, 0, "", "", false},
        {"FILEOPENING", "BOB_USER", LineSkip::None, kScopeUser, "BOB", "C:\\A.EXE", true},
        {"FILEOPENING", "MESSAGE", LineSkip::None, kScopeMessage, "MESSAGE", "c:\\a.exe", false},
        {"FILEOPENING", "NOBODY", LineSkip::NoScope, 0, "", "", false},
        {"PARAMETERS", "MESSAGE", LineSkip::None, kScopeParameter, "MESSAGE", "c:\\a.exe", false},
        {"DISPLAY", "*_PC", LineSkip::None, kScopeMachine, "*", "C:\\A.EXE", false},
        {"MYSTERY", "*_PC", LineSkip::NoCategory, 0, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + " " + c.key);
        RulesLine line;
        line.section = c.section;
        line.key = c.key;
        line.value = "c:\\a.exe";
        // The name is passed as ws01 and still matches the key WS01_PC, so the comparison ignores
        // case.
        LineOutcome outcome = JudgeLine(line, "ws01", addresses);
        EXPECT_EQ(outcome.skip, c.skip) << LineSkipText(outcome.skip);
        // For a skipped line only the reason is checked; the other columns of its case are not
        // used.
        if (c.skip != LineSkip::None)
            continue;
        EXPECT_EQ(outcome.entry.scope, c.scope);
        EXPECT_EQ(outcome.entry.target.str(), c.target);
        EXPECT_EQ(outcome.entry.value.str(), c.value);
        EXPECT_EQ(CountsAsPolicy(outcome.entry), c.counted);
    }
}
