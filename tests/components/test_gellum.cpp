// Gellum.dll: the password, the 9x lists (";", "?" suffixes, folder tokens) and
// the simulated driver enforcing the table without callbacks.
#include "gellum/gellum.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/scratch_fs.h"
#include "support/temp_root.h"
#include "tarnex/file_access.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The value SetUp writes to secrets.ini and AddEntry passes by default, so the wrong-password
// cases below are near misses of it.
constexpr const char* kPassword = "abcdefghij0123456789";

// SetUp loads the library and stores the password but stops short of Init, so a test decides when
// secrets.ini is read and can put another one in place first. The order a test needs is Init,
// Activate, then the table calls; file requests go through FileAccess, which holds no reference to
// the library loaded here.
class GellumTest : public ::testing::Test {
protected:
    void SetUp() override {
        library_ = dlopen((TestSupport::ComponentDir() / "libgellum.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        Init = reinterpret_cast<AIInit_t>(dlsym(library_, "AIInit"));
        Activate = reinterpret_cast<AIActivate_t>(dlsym(library_, "AIActivate"));
        DeInit = reinterpret_cast<AIDeInit_t>(dlsym(library_, "AIDeInit"));
        Count = reinterpret_cast<AIGetNumEntries_t>(dlsym(library_, "AIGetNumEntries"));
        Remove = reinterpret_cast<AIRemoveEntry_t>(dlsym(library_, "AIRemoveEntry"));
        Add = reinterpret_cast<AIAddEntry_t>(dlsym(library_, "AIAddEntry"));
        ASSERT_TRUE(Init && Activate && DeInit && Count && Remove && Add);
        root.WriteFile("secrets.ini", std::string("[Secrets]\nDriverPassword=") + kPassword + "\n");
    }
    // Runs even when an assertion in SetUp failed, hence the null checks. DeInit has to come
    // before dlclose, which may unmap its code, and it must bear a second call, since a test may
    // already have called it.
    void TearDown() override {
        if (DeInit)
            DeInit();
        if (library_ != nullptr)
            dlclose(library_);
    }

    // AIAddEntry as the 9x client calls it.
    int32_t AddEntry(const char* patterns, const char* exclusions, uint32_t access,
                     const char* password = kPassword) const {
        return Add(patterns, exclusions, "*", "No exclusion", password, 0, access, 0, 0, 0, 0, 1, 0);
    }

    // Asks only about opening, so it shows entries that refuse opens; an entry that refuses
    // deletion alone gives false here.
    static bool Refused(const char* name) {
        return FileAccess::Present(FileAccess::Request{FileAccess::Kind::Open, 0, name}).refused;
    }

    TestSupport::TempRoot root;
    void* library_ = nullptr;
    AIInit_t Init = nullptr;
    AIActivate_t Activate = nullptr;
    AIDeInit_t DeInit = nullptr;
    AIGetNumEntries_t Count = nullptr;
    AIRemoveEntry_t Remove = nullptr;
    AIAddEntry_t Add = nullptr;
};

TEST_F(GellumTest, OnlyTheMachinesDriverPasswordActivatesTheLibrary) {
    EXPECT_EQ(Activate(kPassword), 0); // not initialised yet
    ASSERT_NE(Init(), 0);
    // Besides the empty string, the near misses are one character short, in the wrong case and one
    // character long: the match must be exact, neither a prefix nor case-blind.
    for (const char* wrong : {"", "abcdefghij012345678", "ABCDEFGHIJ0123456789", "abcdefghij01234567890"})
        EXPECT_EQ(Activate(wrong), 0) << wrong;
    EXPECT_EQ(Activate(nullptr), 0);
    uint32_t count = 99;
    EXPECT_EQ(Count(&count, kPassword), 0);
    // Failure is -1 because 0 is a valid result, the index of the first entry.
    EXPECT_EQ(AddEntry("C:\\X", "No exclusion", 4), -1);

    ASSERT_NE(Activate(kPassword), 0);
    EXPECT_EQ(AddEntry("C:\\X", "No exclusion", 4, "wrong"), -1);
    // Activation does not open the table for good: the later calls check their own password as
    // well.
    EXPECT_EQ(Count(&count, "wrong"), 0);
    ASSERT_NE(Count(&count, kPassword), 0);
    // Zero also shows that the two refused adds above stored nothing.
    EXPECT_EQ(count, 0u);

    // A machine without a driver password activates nothing.
    DeInit();
    root.WriteFile("secrets.ini", "[Secrets]\nCipherKey=00\n");
    ASSERT_NE(Init(), 0);
    // With no DriverPassword line there is nothing to match, and an empty password must not pass
    // as equal to the missing one.
    EXPECT_EQ(Activate(""), 0);
}

// The backends are TARNEX.DLL's, chosen the same way: the simulated driver
// without a setting, nothing enforced with none (and nothing said), and a name
// that is none of them fails AIInit with the one message that names it.
TEST_F(GellumTest, EachFilesNameGivesItsBackendAndAnUnknownOneItsMessage) {
    struct Case {
        const char* machine; // machine.ini, nullptr: none at all
        bool initialised, listening;
        const char* printed;
    };
    const Case cases[] = {
        {nullptr, true, true, ""},
        {"[Drivers]\r\nFiles=Sim\r\n", true, true, ""},
        {"[Drivers]\r\nFiles=none\r\n", true, false, ""},
        {"[Drivers]\r\nFiles=kernel\r\n", false, false,
         "Gellum: machine.ini [Drivers] Files=kernel is none of sim, fanotify, none.\n"},
    };
    const fs::path socket = root / "filesim" / ("gellum-" + std::to_string(getpid()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine != nullptr ? c.machine : "no machine.ini");
        fs::remove(root / "machine.ini");
        if (c.machine != nullptr)
            root.WriteFile("machine.ini", c.machine);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Init() != 0, c.initialised);
        EXPECT_EQ(fs::exists(socket), c.listening);
        if (c.initialised) {
            EXPECT_NE(Activate(kPassword), 0);
            EXPECT_EQ(AddEntry("C:\\DATA\\*", "No exclusion", 4), 0);
            EXPECT_EQ(Refused("C:\\DATA\\X"), c.listening);
        }
        DeInit();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
        EXPECT_FALSE(fs::exists(socket));
    }
}

TEST_F(GellumTest, TheStoredListIsEnforcedOnOpeningWithItsSuffixesAndTokens) {
    ASSERT_NE(Init(), 0);
    ASSERT_NE(Activate(kPassword), 0);
    // As the 9x client sends the applier's stored list: a leading ";", "?" suffixes, a folder token.
    ASSERT_EQ(AddEntry(";C:\\DATA\\*.DOC?1;(WIN)\\NOTEPAD.EXE?0;(S_PROG)\\GAME\\*",
                       "C:\\DATA\\OK.DOC;*\\Morvik\\*", 4),
              0);
    // Returns 1, the index after the first entry's 0. Its access value differs: under 4 opens are
    // refused, while under 0x20 the open of C:\KEEP\x passes and its deletion is refused.
    ASSERT_EQ(AddEntry(";C:\\KEEP\\*", "*\\Morvik\\*", 0x20), 1);
    struct Case {
        FileAccess::Kind kind;
        const char* name;
        bool refused;
    } cases[] = {
        {FileAccess::Kind::Open, "c:\\data\\letter.doc", true},
        {FileAccess::Kind::Open, "C:\\DATA\\OK.DOC", false},
        {FileAccess::Kind::Open, "C:\\WINDOWS\\notepad.exe", true},
        {FileAccess::Kind::Open, "C:\\Program Files\\Game\\play.exe", true},
        {FileAccess::Kind::Open, "C:\\Program Files\\Game\\Morvik\\x", false},
        {FileAccess::Kind::Open, "C:\\DATA\\LETTER.DOC?1", false}, // the suffix is no part of the pattern
        {FileAccess::Kind::Open, "C:\\KEEP\\x", false},
        {FileAccess::Kind::Delete, "C:\\KEEP\\x", true},
    };
    // For example, c:\data\letter.doc is refused by C:\DATA\*.DOC once ?1 is cut off and case is
    // ignored, while OK.DOC matches the same pattern but is let through by the exclusion.
    for (const auto& c : cases)
        EXPECT_EQ(FileAccess::Present(FileAccess::Request{c.kind, 0, c.name}).refused, c.refused) << c.name;

    // The 9x client's Clear: count, remove the last, until none is left.
    uint32_t count = 0;
    // Two entries are stored, so the calls are Remove(1) and Remove(0). Count still succeeds on
    // the empty table, and it is the zero count that ends the loop.
    while (Count(&count, kPassword) != 0 && count > 0)
        ASSERT_NE(Remove(count - 1, kPassword), 0);
    EXPECT_EQ(Remove(0, kPassword), 0);
    EXPECT_FALSE(Refused("C:\\DATA\\LETTER.DOC"));

    // Left in the table on purpose: if DeInit did not drop it, the open below would still be
    // refused.
    AddEntry("C:\\DATA\\*", "No exclusion", 4);
    DeInit(); // the table and the socket go
    EXPECT_FALSE(Refused("C:\\DATA\\LETTER.DOC"));
    EXPECT_FALSE(fs::exists(root / "filesim" / ("gellum-" + std::to_string(getpid()))));
}

// The 9x family on the host's fanotify: the same backend as the NT family's
// library, with the drives on a file system of the test's own.
TEST_F(GellumTest, WithFanotifyTheTableIsEnforcedOnTheHost) {
    int probe = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (probe < 0)
        GTEST_SKIP() << "the kernel refuses fanotify here";
    close(probe);
    TestSupport::ScratchFileSystem scratch(root / "fs");
    if (!scratch.Mounted())
        GTEST_SKIP() << scratch.WhyNot();
    fs::path x = scratch / "x";
    TestSupport::WriteBytes(x / "Secret/report.doc", "secret");
    TestSupport::WriteBytes(x / "Secret/report.txt", "twin");
    fs::create_directories(scratch / "c");
    root.WriteFile("machine.ini", "[Drivers]\r\nFiles=fanotify\r\n[Drives]\r\nX=fixed:" + x.string() +
                                      "\r\nC=fixed:" + (scratch / "c").string() + "\r\n");
    auto opens = [](const fs::path& file) {
        const pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            TestSupport::DieWithParent(parent);
            _exit(::open(file.c_str(), O_RDONLY) >= 0 ? 0 : errno);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    auto createInChild = [](const fs::path& file) {
        const pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            TestSupport::DieWithParent(parent);
            _exit(::open(file.c_str(), O_CREAT | O_WRONLY, 0644) >= 0 ? 0 : errno);
        }
        waitpid(pid, nullptr, 0);
    };
    ASSERT_NE(Init(), 0);
    ASSERT_NE(Activate(kPassword), 0);
    ASSERT_EQ(AddEntry("X:\\SECRET\\*.DOC?0", "No exclusion", 4), 0);
    ASSERT_EQ(AddEntry("X:\\INBOX\\*.MP3", "No exclusion", 0x1800), 1);
    EXPECT_EQ(opens(x / "Secret/report.doc"), EPERM);
    EXPECT_EQ(opens(x / "Secret/report.txt"), 0);
    fs::create_directories(x / "Inbox");
    createInChild(x / "Inbox/song.mp3");
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        gone = !fs::exists(x / "Inbox/song.mp3");
    EXPECT_TRUE(gone) << "a file made under a creation entry is removed";
    auto TakeNotice = reinterpret_cast<AITakeNotice_t>(dlsym(library_, "AITakeNotice"));
    ASSERT_NE(TakeNotice, nullptr);
    char notice[256];
    EXPECT_EQ(TakeNotice(notice, sizeof notice, "wrong"), 0);
    DeInit();
    EXPECT_EQ(opens(x / "Secret/report.doc"), 0) << "nothing stays marked";
}

} // namespace
