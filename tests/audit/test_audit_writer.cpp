// The audit writer against the engine's entry stores: which driver lines give
// which records in which audit file, and what a rotation makes of the files.
// The engine is not started: it serves as the writer's look-ups only, and each
// test drives a writer of its own.
#include "agent/layout.h"
#include "agent/products.h"
#include "audit/audit_writer.h"
#include "audit/hand_over.h"
#include "common/datetime.h"
#include "common/window.h"
#include "engine/rules.h"
#include "platform/base/errors.h"
#include "platform/base/time.h"
#include "platform/machine/os_version.h"
#include "policies/entry.h"
#include "support/files.h"
#include "support/temp_root.h"
#include "support/users.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

using namespace Rules;
using Common::CAnsiString;
namespace fs = std::filesystem;

namespace {

struct Entry {
    const char* section;
    const char* target; // "*" machine scope, "ALICE" user scope
    const char* value;
};

// A writer whose reading of one audit file fails while `unreadable` names it.
class FlakyWriter : public CAuditWriter {
public:
    using CAuditWriter::CAuditWriter;
    // Compared with the end of the path, so "Audit3.arl" is enough. Empty means that no reading is
    // made to fail.
    std::string unreadable;

protected:
    void OpenForReading(Common::CMyFile& file, const CAnsiString& path) override {
        if (!unreadable.empty() && path.str().ends_with(unreadable))
            Common::RaiseFileError(Platform::ERROR_SHARING_VIOLATION, "Opening file.", path.c_str());
        CAuditWriter::OpenForReading(file, path);
    }
};

// The agent core's window, in this process: notices arrive as direct calls.
class CoreWindow : public Common::CWndBase {
public:
    std::vector<HandOverNotice> notices;

protected:
    // Keeps just the blocks that ReadHandOverNotice accepts, but answers 1 either way. A malformed
    // notice therefore shows up as a missing element in notices.
    Common::LRESULT OnCopyData(Common::HWND, const Platform::COPYDATASTRUCT* data) override {
        HandOverNotice notice;
        if (ReadHandOverNotice(static_cast<Platform::DWORD>(data->dwData), data->lpData, data->cbData,
                               notice))
            notices.push_back(notice);
        return 1;
    }
};

// Sets up an installation in a temporary root, with a clock that stands still until a test moves
// it, a logged-on user ALICE and open audit files. Tests add entries to the engine's stores, feed
// driver lines to the writer and compare the audit files or the report in the Caps folder.
class AuditWriterTest : public ::testing::Test {
protected:
    AuditWriterTest() {
        // The computer name has to be in place before the facts are reloaded, and the layout and
        // folders before the audit files are opened, since their paths come from there. The name
        // also becomes part of the report's file name.
        root.WriteFile("machine.ini", "[System]\nComputerName=WS-AUDIT\n");
        Platform::ReloadMachineFacts();
        ReloadInstallationLayout();
        InitAgentFolder();
        InitBaseFolder();
        DeriveFolders();
        // The clock reads the member on each call, so a test moves time by adding to now.
        Platform::SetClockForTesting([this] { return now; });
        engine.SetCurrentUser(TestSupport::LoggedOnUser("ALICE", "S-1-5-21-1-2-3-1001"));
        writer.OpenAuditFiles();
    }
    ~AuditWriterTest() override {
        writer.CloseAuditFiles();
        // The clock function holds this fixture's address, so it must be gone before the members
        // are.
        Platform::SetClockForTesting(nullptr);
        ReloadInstallationLayout();
    }

    // The target decides the scope as well: "*" gives a machine entry, any other name a user
    // entry.
    void Add(const std::vector<Entry>& entries) {
        for (const Entry& entry : entries)
            engine.Stores().Insert(MakeEntry(1, entry.section, entry.target, entry.value,
                                             std::string(entry.target) == "*" ? kScopeMachine : kScopeUser));
    }

    fs::path AuditHost(int i) const {
        return root / "drives/c/Program Files/Morvik/Audit" / ("Audit" + std::to_string(i) + ".arl");
    }
    // A missing file reads as empty, so a test that needs the file to be there has to check that
    // separately.
    std::string Audit(int i) const {
        return fs::exists(AuditHost(i)) ? TestSupport::ReadBytes(AuditHost(i)) : "";
    }
    fs::path Caps() const { return root / "drives/c/Program Files/Morvik/Agent/Temp/Caps"; }
    // The names come in whatever order the directory gives them, so the tests look at their number
    // and not at their order.
    std::vector<std::string> CapsFiles() const {
        std::vector<std::string> names;
        if (fs::exists(Caps()))
            for (const auto& file : fs::directory_iterator(Caps()))
                names.push_back(file.path().filename().string());
        return names;
    }
    // Without an archive password the packer refuses, and the report lands in
    // the Caps folder unpacked ($<agent id>NNN.arl), where it can be read.
    std::string Report(int number) const {
        // Report 0 is $WS-AUDIT000.arl, report 1 is $WS-AUDIT001.arl.
        char name[32];
        std::snprintf(name, sizeof name, "$WS-AUDIT%03d.arl", number);
        return TestSupport::ReadBytes(Caps() / name);
    }
    // "MM/dd/yyyy HH:mm:ss" of the clock now.
    std::string Stamp() const {
        // Reads the clock at the moment of the call. A test that expects the stamp of an earlier
        // event must build the text before it moves now.
        const auto local = Common::CTimeStamp::Now().local;
        return (Common::FormatDate(local, "MM/dd/yyyy") + " " + Common::FormatTime(local, "HH:mm:ss")).str();
    }

    TestSupport::TempRoot root;
    // A whole second, 2023-11-14 22:13:20 UTC. Steps of less than a second therefore stay within
    // the same stamp.
    Platform::ClockTime now = std::chrono::system_clock::from_time_t(1700000000);
    CRules engine;
    // Declared after engine because it is built from the engine's log and lock; members are
    // destroyed in reverse order, so the writer also goes first.
    FlakyWriter writer{engine, engine.Log(), engine.Lock()};
};

// C:\DATA\Y.DOC fits both the machine pattern and ALICE's own entry, and port 25 has a user entry
// while 8080 has none. The cases use such pairs to show which entry supplies the scope.
const std::vector<Entry> kEntries = {
    {"FILEOPENING", "*", "C:\\DATA\\*.DOC"},
    {"FILEOPENING", "ALICE", "C:\\DATA\\Y.DOC"},
    {"FILEOPENING", "*", "C:\\GAMES\\*.EXE?1"},
    {"FILEOPENING", "ALICE", "(WIN)\\*.INI"},
    {"BLOCKEDPORTS", "*", "135"},
    {"BLOCKEDPORTS", "ALICE", "25"},
    {"BLOCKEDIPS", "ALICE", "*.GAMES.EXAMPLE"},
};

TEST_F(AuditWriterTest, EachLineFormGoesToItsCategoryAndScope) {
    // The fixture's machine.ini names no family, so the test first makes sure that it runs as NT.
    ASSERT_TRUE(Platform::IsNtFamily());
    struct Case {
        const char* name;
        const char* text;
        std::int32_t category;
        int file;           // the audit file that gets the record, -1 none
        const char* record; // after "user|": scope|<stamp>|detail
    };
    // The returned category and the file written to are separate results. Port 8080 without an
    // entry returns 5 but is recorded in Audit4, and a subject without an entry returns 1 with no
    // record. 14 is what comes back when no line has a known code.
    const Case cases[] = {
        {"opening, subject replaced by the first matching entry", "202|*|C:\\DATA\\X.DOC\n", 3, 3,
         "0|%s|C:\\DATA\\X.DOC"},
        {"matched as the driver matched: no closer suffix", "202|*|C:\\GAMES\\DOOM.EXE\n", 3, 3,
         "0|%s|C:\\GAMES\\DOOM.EXE"},
        {"matched as the driver matched: folder token expanded", "202|*|C:\\WINDOWS\\WIN.INI\n", 3, 3,
         "1|%s|C:\\WINDOWS\\WIN.INI"},
        {"a run of bars counts as one", "202||*|||C:\\DATA\\Z.DOC\n", 3, 3, "0|%s|C:\\DATA\\Z.DOC"},
        {"subject without an entry: category, no record", "201|*|C:\\MUSIC\\A.MP3\n", 1, -1, ""},
        {"blocked port without entry: lowest scope of the slot, AUTHPORTS", "101|1|8080|8080\n", 5, 4,
         "0|%s|8080"},
        {"blocked port with a user entry", "101|1|25|25\n", 4, 4, "1|%s|25"},
        {"address with a user entry", "100|1|*.GAMES.EXAMPLE|www.games.example\n", 6, 6,
         "1|%s|www.games.example"},
        {"authorised address without entry: nothing to record", "100|0|*.X|www.x.example\n", 7, -1, ""},
        {"unknown code after a known one keeps the category, own subject",
         "202|*|C:\\TMP\\Q.TXT\n999|*|C:\\DATA\\Y.DOC\n", 3, 3, "1|%s|C:\\DATA\\Y.DOC"},
        {"unknown code alone is ignored", "999|*|C:\\DATA\\Y.DOC\n", 14, -1, ""},
        {"no text", "", 14, -1, ""},
        {"a control character in the detail cannot split the record", "202|*|C:\\DATA\\A\rB.DOC\n", 3, 3,
         "0|%s|C:\\DATA\\A?B.DOC"},
    };
    Add(kEntries);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        now += std::chrono::seconds(1); // no case meets the one-per-second rule of the one before
        // All ten files are saved before the call and compared after it, so a record that lands in
        // a wrong file is noticed too.
        std::vector<std::string> before;
        for (int i = 0; i < 10; ++i)
            before.push_back(Audit(i));
        EXPECT_EQ(writer.RecordAuditEvents(c.text), c.category);
        for (int i = 0; i < 10; ++i) {
            std::string expected = before[i];
            if (i == c.file) {
                char record[256];
                // The case's text is the format here: its %s takes the stamp, which is known only
                // once the clock has been moved for this case.
                std::snprintf(record, sizeof record, c.record, Stamp().c_str());
                expected += "ALICE|" + std::string(record) + "\r\n";
            }
            EXPECT_EQ(Audit(i), expected) << "Audit" << i << ".arl";
        }
    }
}

TEST_F(AuditWriterTest, InternetEventsTakeTheScopeOfTheEntryForTheHour) {
    const auto local = Common::CTimeStamp::Now().local;
    char window[32];
    // Day of the week, then first and last hour. On a machine set to UTC the start time, a Tuesday
    // at 22:13, gives "0222-22".
    std::snprintf(window, sizeof window, "%02d%02d-%02d", local.wDayOfWeek, local.wHour, local.wHour);
    Add({{"INTERNET", "ALICE", window}});
    EXPECT_EQ(writer.RecordAuditEvents("102|www.news.example\n"), kCategoryInternet);
    const std::string record = "ALICE|1|" + Stamp() + "|www.news.example\r\n";
    EXPECT_EQ(Audit(9), record);
    // Outside the entry's hour there is no entry, so no record.
    now += std::chrono::hours(1);
    // The category is still returned; just the record is missing, so the file must be unchanged.
    EXPECT_EQ(writer.RecordAuditEvents("102|www.news.example\n"), kCategoryInternet);
    EXPECT_EQ(Audit(9), record);
}

TEST_F(AuditWriterTest, TheSameEventWithinOneSecondIsRecordedOnce) {
    Add(kEntries);
    writer.RecordAuditEvents("202|*|C:\\DATA\\X.DOC\n");
    writer.RecordAuditEvents("202|*|C:\\data\\x.doc\n"); // the same without regard to case
    // The clock started on a whole second, so 400 ms later the stamp is the same and the third
    // event is dropped as well.
    now += std::chrono::milliseconds(400);
    writer.RecordAuditEvents("202|*|C:\\DATA\\X.DOC\n");
    const std::string first = "ALICE|0|" + Stamp() + "|C:\\DATA\\X.DOC\r\n";
    EXPECT_EQ(Audit(3), first);
    // Now 1.4 seconds after the first event, so the same text is recorded again with a new stamp.
    now += std::chrono::seconds(1);
    writer.RecordAuditEvents("202|*|C:\\DATA\\X.DOC\n");
    EXPECT_EQ(Audit(3), first + "ALICE|0|" + Stamp() + "|C:\\DATA\\X.DOC\r\n");
}

TEST_F(AuditWriterTest, AUserNameCannotAddFieldsOrLinesToARecord) {
    Add(kEntries);
    engine.SetCurrentUser(TestSupport::LoggedOnUser("EVE|1|01/01/2000 00:00:00|C:\\X\r\nBOB", "S-1-5-21-9"));
    writer.RecordAuditEvents("202|*|C:\\DATA\\X.DOC\n");
    EXPECT_EQ(Audit(3), "EVE?1?01/01/2000 00:00:00?C:\\X??BOB|0|" + Stamp() + "|C:\\DATA\\X.DOC\r\n");
}

TEST_F(AuditWriterTest, ClosedFilesDropRecordsAndTheMessageIsStillAskedFor) {
    Add(kEntries);
    writer.CloseAuditFiles();
    // The category does not depend on the files being open, so a caller still learns what kind of
    // event it was.
    EXPECT_EQ(writer.RecordAuditEvents("202|*|C:\\DATA\\X.DOC\n"), 3);
    EXPECT_EQ(Audit(3), "");
    // The engine is not started: no saved settings, no message, and no failure.
    EXPECT_EQ(writer.AuditEvent("202|*|C:\\DATA\\X.DOC\n"), "");
}

TEST_F(AuditWriterTest, ARotationWithNothingRecordedHandsNothingOver) {
    CoreWindow core;
    // The hidden window takes the class name of the agent core, so that a notice meant for that
    // product arrives here.
    core.SetClassName(ProductWindowClass(kProductAgentCore));
    ASSERT_EQ(core.CreateHiddenWindow(), 0u);
    writer.RotateAuditLog();
    EXPECT_TRUE(CapsFiles().empty());
    EXPECT_TRUE(core.notices.empty());
    EXPECT_FALSE(fs::exists(root / "drives/c/Program Files/Morvik/Agent/Temp/Rules/Rules.arl"));
    // A rotation must leave the ten files in place. Existence is checked first because Audit()
    // also gives "" for a missing file.
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(fs::exists(AuditHost(i)) && Audit(i).empty()) << i;
}

TEST_F(AuditWriterTest, TheReportHasEveryCategoryAndReachesTheAgentCore) {
    CoreWindow core;
    core.SetClassName(ProductWindowClass(kProductAgentCore));
    ASSERT_EQ(core.CreateHiddenWindow(), 0u);
    Add(kEntries);
    writer.RecordAuditEvents("202|*|C:\\DATA\\X.DOC\n");
    const std::string opening = "ALICE|0|" + Stamp() + "|C:\\DATA\\X.DOC";
    now += std::chrono::seconds(1);
    writer.RecordAuditEvents("101|1|25|25\n");
    const std::string port = "ALICE|1|" + Stamp() + "|25";
    // A blank line in a file is no record.
    TestSupport::WriteBytes(AuditHost(3), Audit(3) + "\r\n");
    writer.CloseAuditFiles();
    writer.OpenAuditFiles();

    writer.RotateAuditLog();

    std::string expected = GuidHeaderText().str() + "PC=WS-AUDIT\n\n";
    // Each category gets its heading and a closing blank line even when it has no records.
    // Numbering starts at 0 in each section, so both records carry "0=".
    for (int i = 0; i < 10; ++i) {
        expected += "[" + std::string(kAuditSectionNames[i]) + "]\n";
        if (i == 3)
            expected += "0=" + opening + "\n";
        if (i == 4)
            expected += "0=" + port + "\n";
        expected += "\n";
    }
    // The expected text was put together with bare line feeds; the report has CR LF.
    std::string crlf;
    for (char c : expected)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(Report(0), crlf);
    ASSERT_EQ(core.notices.size(), 1u);
    EXPECT_EQ(core.notices[0].product, static_cast<Platform::DWORD>(kProductRules));
    EXPECT_EQ(core.notices[0].folder, CapsFolder().Path());
    EXPECT_EQ(core.notices[0].mask, "*.arl");
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(Audit(i), "") << i;

    // The next report, with nothing recorded, is not handed over.
    writer.RotateAuditLog();
    // Both counts are still those of the first rotation, so neither a second file nor a second
    // notice was made.
    EXPECT_EQ(CapsFiles().size(), 1u);
    EXPECT_EQ(core.notices.size(), 1u);
}

TEST_F(AuditWriterTest, AnUnreadableFileIsKeptAndReportedWithLaterRecords) {
    Add(kEntries);
    writer.RecordAuditEvents("202|*|C:\\DATA\\X.DOC\n");
    const std::string first = "ALICE|0|" + Stamp() + "|C:\\DATA\\X.DOC";
    now += std::chrono::seconds(1);
    writer.RecordAuditEvents("101|1|25|25\n");

    // The failed reading must cost no records and not stop the others: Audit4 is reported and
    // emptied, while the whole FILEOPENING section is left out of the report and Audit3 keeps its
    // line.
    writer.unreadable = "Audit3.arl";
    writer.RotateAuditLog();
    EXPECT_NE(Report(0).find("[BLOCKEDPORTS]\r\n0="), std::string::npos);
    EXPECT_EQ(Report(0).find("[FILEOPENING]"), std::string::npos);
    EXPECT_EQ(Audit(3), first + "\r\n");
    EXPECT_EQ(Audit(4), "");

    now += std::chrono::seconds(1);
    writer.RecordAuditEvents("202|*|C:\\DATA\\W.DOC\n");
    const std::string second = "ALICE|0|" + Stamp() + "|C:\\DATA\\W.DOC";
    // With the file readable again, the next report holds the kept record as 0 and the later one
    // as 1.
    writer.unreadable.clear();
    writer.RotateAuditLog();
    EXPECT_NE(Report(1).find("[FILEOPENING]\r\n0=" + first + "\r\n1=" + second + "\r\n\r\n"),
              std::string::npos)
        << Report(1);
}

TEST_F(AuditWriterTest, AReportThatAKilledRotationLeftIsHandedOverBeforeTheNext) {
    // A rotation killed once it deleted the audit files it had copied leaves
    // its report in the rules folder: the only copy of those records.
    const fs::path left = root / "drives/c/Program Files/Morvik/Agent/Temp/Rules/Rules.arl";
    // Ends in the middle of the report, with one section and no closing blank line. It must be
    // handed over exactly as it is, neither completed nor merged with new records.
    const std::string cut =
        GuidHeaderText().str() +
        "PC=WS-AUDIT\r\n\r\n[FILEOPENING]\r\n0=ALICE|0|11/14/2023 22:13:20|C:\\DATA\\OLD.DOC\r\n";
    TestSupport::WriteBytes(left, cut);
    Add(kEntries);
    writer.RecordAuditEvents("202|*|C:\\DATA\\X.DOC\n");

    writer.RotateAuditLog();
    // The left report takes number 0 and the new one 1, so the older records go first.
    EXPECT_EQ(Report(0), cut);
    EXPECT_NE(Report(1).find("[FILEOPENING]\r\n0=ALICE|0|" + Stamp() + "|C:\\DATA\\X.DOC\r\n"),
              std::string::npos)
        << Report(1);
    EXPECT_FALSE(fs::exists(left));
    // False means there was nothing left to hand over: the rotation has already dealt with the
    // file.
    EXPECT_FALSE(writer.HandOverLeftReport());
    EXPECT_EQ(CapsFiles().size(), 2u);
}

TEST(HandOverNotice, HoldsTheProductFolderAndMaskAtTheirPlaces) {
    HandOverNotice notice;
    notice.product = 3;
    notice.folder = CAnsiString(std::string(300, 'F')); // cut at 260, no terminator
    notice.mask = "*.arl";
    // The product sits at offset 4, the folder in 260 bytes from offset 8 and the mask at 8 + 260
    // = 268. The overlong folder fills its field to the last byte, so the mask follows with no
    // zero in between.
    const HandOverBlock block = PackHandOverNotice(notice);
    EXPECT_EQ(block[4], 3);
    EXPECT_EQ(block[8 + 259], 'F');
    EXPECT_EQ(block[268], '*');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&block[268])), "*.arl");

    HandOverNotice read;
    ASSERT_TRUE(ReadHandOverNotice(kHandOverDataId, block.data(), block.size(), read));
    EXPECT_EQ(read.product, 3u);
    // The reader has to stop at the field's end. Looking for a terminator alone would run on into
    // the mask.
    EXPECT_EQ(read.folder.Length(), 260u);
    EXPECT_EQ(read.mask, "*.arl");
    // A different data id is refused even with a good block, and so is a block one byte short.
    EXPECT_FALSE(ReadHandOverNotice(6, block.data(), block.size(), read));
    EXPECT_FALSE(ReadHandOverNotice(kHandOverDataId, block.data(), block.size() - 1, read));
}

} // namespace
