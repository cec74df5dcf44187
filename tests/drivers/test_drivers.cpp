#include "drivers/events.h"
#include "drivers/factory.h"
#include "drivers/gellum_9x.h"
#include "drivers/gellum_nt.h"
#include "drivers/ndis.h"
#include "drivers/tdi.h"
#include "platform/loader/library.h"
#include "platform/machine/os_version.h"
#include "policies/categories.h"
#include "support/recording_drivers.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace Rules;
using namespace Rules::Drivers;
using TestSupport::DriverJournal;
using TestSupport::RecordingDrivers;

namespace {

// Fills the sink argument that the clients require in tests that do not look at events.
class NullSink : public _IDriverAudit {
public:
    void OnDriverMessage(const char*) override {}
};

// A machine root with a log file in it.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override { log.Open((root / "Rules.log").string()); }

    // The log's lines after the start line.
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::string text = root.ReadFile("Rules.log");
        std::size_t at = 0;
        while (at < text.size()) {
            // A last line without a newline runs to the end of the text; at then lands past the
            // size and the loop stops.
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(at, end - at);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::size_t tab = line.find('\t');
            // Only the text after the first tab is kept, so whatever stands before it never enters
            // a comparison. A line with no tab, or with nothing after it, is dropped.
            if (tab != std::string::npos && tab + 1 < line.size())
                lines.push_back(line.substr(tab + 1));
            at = end + 1;
        }
        return lines;
    }

    // Members are destroyed in reverse order, so root must stay above log: the log object then
    // goes before the root that holds its file.
    TestSupport::TempRoot root;
    Common::CLogFile log;
    NullSink sink;
};

} // namespace

TEST_F(DriverTest, FactoryPicksTheClientsOfTheMachineFamily) {
    struct Case {
        const char* family;
        bool nt;
    };
    // Both cases share one root, so the ini file is rewritten and the facts are reloaded before
    // the family is read.
    for (const Case& c : {Case{"NT", true}, Case{"9x", false}}) {
        SCOPED_TRACE(c.family);
        root.WriteFile("machine.ini", std::string("[System]\nFamily=") + c.family + "\n");
        Platform::ReloadMachineFacts();
        EXPECT_EQ(RunningFamily(), c.nt ? OsFamily::NT : OsFamily::Win9x);
        DriverPair pair = CreateDrivers(log, sink);
        ASSERT_TRUE(pair.file && pair.network);
        if (c.nt) {
            // The factory hands back base pointers. The cast gives null for a client of another
            // class, so it shows which one was really built.
            EXPECT_NE(dynamic_cast<CGellumNT*>(pair.file.get()), nullptr);
            EXPECT_NE(dynamic_cast<CNDIS*>(pair.network.get()), nullptr);
        } else {
            EXPECT_NE(dynamic_cast<CGellum9X*>(pair.file.get()), nullptr);
            EXPECT_NE(dynamic_cast<CTDI*>(pair.network.get()), nullptr);
        }
    }
    // The machine facts live outside the fixture. Without this reload, later tests in the same
    // process would start with the 9x family of the last case.
    root.WriteFile("machine.ini", "[System]\nFamily=NT\n");
    Platform::ReloadMachineFacts();
}

// The file-protection clients against the recording libraries of
// tests/programs/fake_file_protection.cpp: the calls each client makes, with
// their arguments, and the lines it logs.
class FileClientTest : public DriverTest {
protected:
    // The base SetUp comes first because it opens the log. The password written here is the one
    // that the expected 9x calls carry, so the two strings must change together. The library path
    // lists the directory of the fakes ahead of the ordinary one.
    void SetUp() override {
        DriverTest::SetUp();
        root.WriteFile("secrets.ini", "[Secrets]\nDriverPassword=TwentyCharacterPass!\n");
        setenv("MORVIK_LIBDIR", (std::string(MORVIK_TEST_FAKEDIR) + ":" + MORVIK_TEST_LIBDIR).c_str(), 1);
    }

    // The fake behind the family's library, fresh.
    void Fake(OsFamily family) {
        // Sets module, on which Call, Answers and Journal all depend, so this has to run before
        // them. The reset precedes any Answers, so a case does not begin with what an earlier one
        // left behind.
        module = Platform::LoadLibrary(family == OsFamily::NT ? "TARNEX.DLL" : "Gellum.dll");
        ASSERT_NE(module, nullptr);
        Call<void (*)()>("Fake_Reset")();
    }
    // Function cannot be deduced and has to be named by the caller. The cast checks nothing, so
    // the type must match the exported function exactly.
    template <class Function>
    Function Call(const char* name) {
        return reinterpret_cast<Function>(Platform::GetProcAddress(module, name));
    }
    // Queues the values that the fake returns, in order, for one kind of call. The last value goes
    // on being returned: with "enum" set to {2}, both TNX_EnumEntry calls of the stuck-count case
    // get 2.
    void Answers(const char* key, std::vector<int> values) {
        Call<void (*)(const char*, const int*, int)>("Fake_Set")(key, values.data(),
                                                                 static_cast<int>(values.size()));
    }
    std::vector<std::string> Journal() {
        auto journal = Call<std::uint32_t (*)(char*, std::uint32_t)>("Fake_Journal");
        // The first call, with no buffer, only asks for the size; the second fills a string of
        // that size.
        std::string text(journal(nullptr, 0), '\0');
        journal(text.data(), static_cast<std::uint32_t>(text.size()));
        std::vector<std::string> lines;
        std::size_t at = 0;
        // The buffer may end in a NUL, which is not a line, so the loop stops there as well as at
        // the size. Lines are expected to end with a newline.
        while (at < text.size() && text[at] != '\0') {
            const std::size_t end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }

    Platform::HMODULE module = nullptr;
};

// Keeps a copy of the text of each event, in order of arrival, so a test can compare them after
// the client is gone.
class RecordingSink : public _IDriverAudit {
public:
    std::vector<std::string> events;
    void OnDriverMessage(const char* event) override { events.emplace_back(event); }
};

TEST_F(FileClientTest, EachClientCallsItsLibraryAsTheDriverExpects) {
    using Steps = void (*)(CFileSystemDriver&);
    // One scenario: the answers queued in the fake, the steps run on the client, and the full list
    // of library calls and log lines expected. Steps is a plain function pointer, so the lambdas
    // cannot capture and work only on the driver they are given.
    struct Case {
        const char* what;
        OsFamily family;
        std::vector<std::pair<const char*, std::vector<int>>> answers;
        Steps steps;
        std::vector<std::string> calls;
        std::vector<std::string> log;
    };
    const std::string pw = "TwentyCharacterPass!";
    const Case cases[] = {
        {"9x: load, an opening entry with a leading |, the clear loop, unload",
         OsFamily::Win9x,
         {{"count", {2, 1, 0}}},
         [](CFileSystemDriver& d) {
             d.Load();
             // Bars become semicolons in both lists, and a leading bar stays as a leading
             // semicolon. The log line shows the converted pattern, not the one passed in.
             d.AddEntry(kFileTypeOpening, "|C:\\GAMES\\*.EXE?1|(WIN)\\X.EXE",
                        "C:\\GAMES\\OK.EXE|*\\Morvik\\*");
             // An empty exclusion list is sent to the library as the words "No exclusion", not as
             // an empty string.
             d.AddEntry(kFileTypeCreation, "|*.MP3", "");
             // Unload clears before it lets the library go. It asks for the count and removes
             // entry count minus one until the count is 0: answers 2, 1, 0 give removals of 1 and
             // 0, then AIDeInit.
             d.Unload();
         },
         {"AIInit", "AIActivate " + pw,
          "AIAddEntry [;C:\\GAMES\\*.EXE?1;(WIN)\\X.EXE] [C:\\GAMES\\OK.EXE;*\\Morvik\\*] [*] [No "
          "exclusion] " +
              pw + " 0 4 0 0 0 0 1 0",
          "AIAddEntry [;*.MP3] [No exclusion] [*] [No exclusion] " + pw + " 0 6144 0 0 0 0 1 0",
          "AIGetNumEntries " + pw, "AIRemoveEntry 1 " + pw, "AIGetNumEntries " + pw, "AIRemoveEntry 0 " + pw,
          "AIGetNumEntries " + pw, "AIDeInit"},
         {"Loading IFS 9X Drivers.", "IFS 9X Drivers loaded.", "Policy 4 - ;C:\\GAMES\\*.EXE?1;(WIN)\\X.EXE",
          "Policy 6144 - ;*.MP3", "IFS 9X Policies cleared"}},
        {"9x: a wrong password loads nothing, and clearing an unloaded client calls nothing",
         OsFamily::Win9x,
         {{"activate", {0}}},
         [](CFileSystemDriver& d) {
             d.Load();
             // Activation answered 0, so the client is not loaded: Clear makes no call, and
             // destroying the client adds no AIDeInit either.
             d.Clear();
         },
         {"AIInit", "AIActivate " + pw},
         {"Loading IFS 9X Drivers.", "Can not load files driver."}},
        {"9x: a refused entry is logged as the library's error",
         OsFamily::Win9x,
         {{"add", {-1}}},
         [](CFileSystemDriver& d) {
             d.Load();
             // The policy line is logged before the library's answer is known, so a refused entry
             // leaves both that line and the error. The steps end without Unload, and the
             // destructor then calls AIDeInit without running the clear loop.
             d.AddEntry(kFileTypeDeletion, "|C:\\A.TXT", "");
         },
         {"AIInit", "AIActivate " + pw,
          "AIAddEntry [;C:\\A.TXT] [No exclusion] [*] [No exclusion] " + pw + " 0 32 0 0 0 0 1 0",
          "AIDeInit"}, // a client that goes while loaded lets the library go
         {"Loading IFS 9X Drivers.", "IFS 9X Drivers loaded.", "Policy 32 - ;C:\\A.TXT",
          "TARNEX ERROR: Add entry for files policy.  Code: -1 (0xFFFFFFFF) Session is invalid, or the "
          "driver could "
          "not allocate required memory to copy the entry data."}},
        {"NT: a session, entries of every type, the clear loop, unload",
         OsFamily::NT,
         {{"enum", {3, 2, 1, 0}}},
         [](CFileSystemDriver& d) {
             d.Load();
             d.AddEntry(kFileTypeOpening, "*C:\\GAMES\\*.EXE", "*\\Morvik\\*");
             // The mask 6148 is 4 plus 6144, the values that opening and creation entries give in
             // the first case. Unlike the 9x client, this one sends patterns unchanged and logs no
             // policy line.
             d.AddEntry(kFileTypeRemovable, "E:\\*", "0");
             // A type the client does not know is dropped without a call or a log line.
             d.AddEntry(9, "ignored", "");
             // The fake answers 3, 2, 1, 0 whatever was added, so three deletions follow although
             // two entries were sent. The session is closed last.
             d.Unload();
         },
         {"TNX_RegisterSession",
          "TNX_AddEntry 4 [*C:\\GAMES\\*.EXE] [*\\Morvik\\*] [*] 0 0 0 0 0 0 0 0 1 8 5000 C0000022",
          "TNX_AddEntry 6148 [E:\\*] [0] [*] 0 0 0 0 0 0 0 0 1 8 5000 C0000022", "TNX_EnumEntry",
          "TNX_DeleteEntry 2", "TNX_EnumEntry", "TNX_DeleteEntry 1", "TNX_EnumEntry", "TNX_DeleteEntry 0",
          "TNX_EnumEntry", "TNX_CloseSession"},
         {"IFS NT Policies cleared"}},
        {"NT: a count that does not fall ends the clear loop",
         OsFamily::NT,
         {{"enum", {2}}},
         [](CFileSystemDriver& d) {
             d.Load();
             // The count is 2, entry 1 is deleted, and the count is 2 again. Since it did not
             // fall, the loop gives up and logs what remains instead of running forever.
             d.Clear();
         },
         {"TNX_RegisterSession", "TNX_EnumEntry", "TNX_DeleteEntry 1", "TNX_EnumEntry", "TNX_CloseSession"},
         {"IFS NT driver keeps 2 entries."}},
        {"NT: no session, nothing sent",
         OsFamily::NT,
         {{"register", {0}}},
         [](CFileSystemDriver& d) {
             d.Load();
             d.AddEntry(kFileTypeOpening, "*A.EXE", "");
             // With registration answered 0 there is no session, so neither the entry nor the
             // clearing reaches the library, and no close follows on destruction.
             d.Clear();
         },
         {"TNX_RegisterSession"},
         {"Can not load files driver."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp has already opened this log. Starting a new file for each case keeps the lines of
        // earlier cases out of the comparison.
        std::filesystem::remove(root / "Rules.log");
        log.Open((root / "Rules.log").string());
        Fake(c.family);
        for (const auto& [key, values] : c.answers)
            Answers(key, values);
        {
            // The family is passed in, so the case does not depend on machine.ini. The pair must
            // be destroyed before the journal is read, because several cases expect the AIDeInit
            // or TNX_CloseSession that the destructor sends.
            DriverPair pair = CreateDrivers(log, sink, c.family);
            c.steps(*pair.file);
        }
        EXPECT_EQ(Journal(), c.calls);
        EXPECT_EQ(LogLines(), c.log);
    }
}

TEST_F(FileClientTest, NtCallbacksReportWhatTheirEntryRefusesAndLetUnknownFilesThrough) {
    Fake(OsFamily::NT);
    RecordingSink events;
    {
        CGellumNT client(log, events);
        client.Load();
        // The bar separates two remembered patterns; the first refused name below matches the
        // second pattern, and the next one matches the first.
        client.AddEntry(kFileTypeOpening, "*\\GAMES\\*.EXE|*SOLITAIRE.EXE", "");
        client.AddEntry(kFileTypeCreation, "*.MP3", "");
        auto call = Call<std::uint32_t (*)(std::uint32_t, const char*)>("Fake_Call");
        // Opening: the file part or the whole name matches a remembered pattern.
        EXPECT_EQ(call(0, "C:\\USERS\\SOLITAIRE.EXE"), TNX_VERDICT_REFUSE);
        // The event for this name holds only what follows the colon, \GAMES\DOOM.EXE, while the
        // one before it keeps its C: prefix.
        EXPECT_EQ(call(0, "\\Device\\HarddiskVolume1\\C:\\GAMES\\DOOM.EXE"), TNX_VERDICT_REFUSE);
        // No remembered pattern matches: let through, nothing reported.
        EXPECT_EQ(call(0, "C:\\WORK\\REPORT.DOC"), TNX_VERDICT_ALLOW);
        // Creation reports whatever its entry refused; a name without a colon empties.
        EXPECT_EQ(call(1, "\\NOCOLON\\A.MP3"), TNX_VERDICT_REFUSE);
        client.Unload();
    }
    // Refused openings give 202 and refused creations 201. Four names were tried but three lines
    // are expected, which proves that the allowed file was not reported.
    EXPECT_EQ(events.events, (std::vector<std::string>{"202|*|C:\\USERS\\SOLITAIRE.EXE\n",
                                                       "202|*|\\GAMES\\DOOM.EXE\n", "201|*|\n"}));
}

// The local classes note their own destruction in a list declared before the pair, because their
// destructors write to it through a reference. The network client is assigned first, so the
// expected order cannot be mistaken for the order of assignment.
TEST_F(DriverTest, DriverPairDeletesTheFileClientFirst) {
    std::vector<std::string> deleted;
    struct File : TestSupport::RecordingFileDriver {
        File(Common::CLogFile& log, _IDriverAudit& sink, std::vector<std::string>& out)
            : RecordingFileDriver(log, sink, std::make_shared<DriverJournal>()), out_(out) {}
        ~File() override { out_.push_back("file"); }
        std::vector<std::string>& out_;
    };
    struct Network : TestSupport::RecordingNetworkDriver {
        Network(Common::CLogFile& log, _IDriverAudit& sink, std::vector<std::string>& out)
            : RecordingNetworkDriver(log, sink, std::make_shared<DriverJournal>()), out_(out) {}
        ~Network() override { out_.push_back("network"); }
        std::vector<std::string>& out_;
    };
    {
        DriverPair pair;
        pair.network = std::make_unique<Network>(log, sink, deleted);
        pair.file = std::make_unique<File>(log, sink, deleted);
    }
    EXPECT_EQ(deleted, (std::vector<std::string>{"file", "network"}));
}

TEST_F(DriverTest, VolumeArrivalDoesNothingWhileRemovableProtectionIsOff) {
    root.WriteFile("machine.ini", "[Drives]\nC=fixed\nE=removable\n");
    RecordingDrivers drivers;
    DriverPair pair = MakeRecordingPair(log, sink, drivers);
    // An opening entry is a different policy and must not count as removable protection.
    pair.file->AddEntry(kFileTypeOpening, "C:\\A.EXE", "");
    drivers.journal->Reset();
    // The mask has one bit per drive letter, with A as bit 0, so E is bit 4, or 16.
    pair.file->OnVolumeArrival(1u << ('E' - 'A'));
    // Protection switched on and off again: still nothing.
    pair.file->AddEntry(kFileTypeRemovable, "*", "");
    pair.file->Clear();
    drivers.journal->Reset();
    pair.file->OnVolumeArrival(1u << ('E' - 'A'));
    EXPECT_TRUE(drivers.journal->Lines().empty());
    // The log is not reset between the two arrivals, so its emptiness speaks for both.
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(DriverTest, VolumeArrivalBlocksNewVolumesExceptCdRomAndNetworkDrives) {
    root.WriteFile("machine.ini", "[Drives]\nC=fixed\nD=cdrom\nF=removable\nN=remote\n");
    RecordingDrivers drivers;
    DriverPair pair = MakeRecordingPair(log, sink, drivers);
    pair.file->AddEntry(kFileTypeRemovable, "*", "");
    drivers.journal->Reset();

    // Bits 3, 5 and 13 announce D, F and N in a single call.
    pair.file->OnVolumeArrival((1u << ('D' - 'A')) | (1u << ('F' - 'A')) | (1u << ('N' - 'A')));

    // Only F gets an entry, covering the whole drive. The log still names all three volumes with
    // their types, in letter order, so a skipped volume leaves a trace too.
    EXPECT_EQ(drivers.journal->Lines(), (std::vector<std::string>{"file AddEntry 4 [F:\\*] [0]"}));
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{"New device detected D", "Device type 5", "New device detected F",
                                        "Device type 2", "New device detected N", "Device type 4"}));
}

TEST(DriverEvents, LinesHaveTheirFixedForms) {
    struct Case {
        Common::CAnsiString line;
        const char* expected;
    };
    // Fields are split by bars and a line ends in one newline, so a bar, CR, LF or NUL inside a
    // value is replaced by a question mark, one for one. The last case gives its length of 6
    // explicitly, since the NUL would otherwise end the text after four characters.
    const Case cases[] = {
        {AddressEventLine(kModeBlockedList, "*.EXAMPLE.COM", "www.example.com"),
         "100|1|*.EXAMPLE.COM|www.example.com\n"},
        {AddressEventLine(kModeAuthorizedList, "10.0.0.*", "10.1.2.3"), "100|0|10.0.0.*|10.1.2.3\n"},
        {PortEventLine(kModeBlockedList, 8080), "101|1|8080|8080\n"},
        {PortEventLine(kModeAuthorizedList, 65535), "101|0|65535|65535\n"},
        {InternetEventLine("news.example.org"), "102|news.example.org\n"},
        {FileEventLine(kEventSetupBlocked, "C:\\SETUP.EXE"), "200|*|C:\\SETUP.EXE\n"},
        {FileEventLine(kEventRemovableBlocked, "F:\\DOC.TXT"), "204|*|F:\\DOC.TXT\n"},
        // Text from outside cannot add fields or lines.
        {InternetEventLine("evil|host\n101|1|80"), "102|evil?host?101?1?80\n"},
        {FileEventLine(kEventOpeningBlocked, std::string_view("a\r\nb\0c", 6)), "202|*|a??b?c\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.line.str(), c.expected);
}
