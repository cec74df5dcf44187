// TARNEX.DLL: sessions and entry tables, the simulated driver's accesses and
// callbacks, and the fanotify backend that really refuses open().
#include "support/child_process.h"
#include "support/files.h"
#include "support/other_user.h"
#include "support/process.h"
#include "support/scratch_fs.h"
#include "support/temp_root.h"
#include "tarnex/file_access.h"
#include "tarnex/tarnex.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::u16string U16(std::string_view text) {
    return std::u16string(text.begin(), text.end()); // ASCII in the tests
}

std::string U8(const TNX_NAME* name) {
    std::string out;
    // Length counts bytes and each UTF-16 unit takes two, so a Length of 6 yields three
    // characters. The cast keeps only the low byte of a unit.
    for (uint32_t i = 0; i < name->Length / 2; ++i)
        out += static_cast<char>(name->Buffer[i]);
    return out;
}

// Loads libtarnex.so and holds its six exports as function pointers. A constructor cannot use
// ASSERT, so a missing library or export leaves a null pointer that Loaded reports; the fixture
// checks that before any test calls through them.
class Tarnex {
public:
    Tarnex() {
        library_ = dlopen((TestSupport::ComponentDir() / "libtarnex.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr)
            return;
        Register = reinterpret_cast<TNX_RegisterSession_t>(dlsym(library_, "TNX_RegisterSession"));
        Close = reinterpret_cast<TNX_CloseSession_t>(dlsym(library_, "TNX_CloseSession"));
        Enum = reinterpret_cast<TNX_EnumEntry_t>(dlsym(library_, "TNX_EnumEntry"));
        Delete = reinterpret_cast<TNX_DeleteEntry_t>(dlsym(library_, "TNX_DeleteEntry"));
        Add = reinterpret_cast<TNX_AddEntry_t>(dlsym(library_, "TNX_AddEntry"));
        TakeNotice = reinterpret_cast<TNX_TakeNotice_t>(dlsym(library_, "TNX_TakeNotice"));
    }
    ~Tarnex() {
        if (library_ != nullptr)
            dlclose(library_);
    }
    bool Loaded() const { return Register && Close && Enum && Delete && Add && TakeNotice; }

    // TNX_AddEntry as the NT client calls it.
    int32_t AddEntry(TNX_SESSION session, uint32_t access, std::string_view patterns,
                     std::string_view exclusions, TNX_CALLBACK callback, void* context) const {
        // Sizes go to the library in bytes, so "*X" is passed as 4 and the program list "*" as 2.
        // That star makes the entry apply to any process, even one whose program is unknown. The
        // result is the index of the new entry, or a negative error; the three texts end with this
        // call.
        std::u16string p = U16(patterns), e = U16(exclusions), star = u"*";
        return Add(session, access, p.data(), static_cast<uint32_t>(p.size() * 2), e.data(),
                   static_cast<uint32_t>(e.size() * 2), star.data(), 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 8, 5000,
                   0xC0000022u, callback, context);
    }

    TNX_RegisterSession_t Register = nullptr;
    TNX_CloseSession_t Close = nullptr;
    TNX_EnumEntry_t Enum = nullptr;
    TNX_DeleteEntry_t Delete = nullptr;
    TNX_AddEntry_t Add = nullptr;
    TNX_TakeNotice_t TakeNotice = nullptr;

private:
    void* library_ = nullptr;
};

// What the callbacks saw, and the verdict they give.
struct Recorder {
    struct Call {
        std::string name;
        uint32_t access, index, pid, decides;
    };
    // Callbacks can arrive on a thread of the library while the test takes the list, so both sides
    // hold this lock.
    std::mutex lock;
    std::vector<Call> calls;
    uint32_t verdict = TNX_VERDICT_REFUSE;

    // It is static because the library takes a plain function pointer; the Recorder travels in the
    // context given to AddEntry.
    static void Callback(const TNX_NAME* name, uint32_t access, uint32_t index, uint32_t pid,
                         uint32_t decides, uint32_t, uint32_t* verdict, void* context) {
        auto* self = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->calls.push_back({U8(name), access, index, pid, decides});
        // Only an allow is written. For a refusal the verdict word stays as the library set it, so
        // the entry's own decision stands.
        if (self->verdict == TNX_VERDICT_ALLOW)
            *verdict = TNX_VERDICT_ALLOW;
    }
    std::vector<Call> Take() {
        std::lock_guard<std::mutex> guard(lock);
        // Hands over the calls and leaves the list empty in one step under the lock, so each call
        // is returned once and none is lost between copying and clearing.
        return std::exchange(calls, {});
    }
};

// Presents one access as a given process; pid 0 means that the process is not known.
FileAccess::Outcome Present(FileAccess::Kind kind, const std::string& name, uint32_t pid = 0) {
    return FileAccess::Present(FileAccess::Request{kind, pid, name});
}

class TarnexTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tarnex.Loaded()); }
    // Declared before the library so that it is destroyed after it: the folder outlives the
    // dlclose.
    TestSupport::TempRoot root;
    Tarnex tarnex;
};

TEST_F(TarnexTest, SimulatedAccessesMatchingAnEntryCallItsCallbackAndTheVerdictDecides) {
    TNX_SESSION session = tarnex.Register();
    ASSERT_NE(session, nullptr);
    Recorder opening, deletion;
    // Single and double bars both separate patterns. The empty piece inside "||" matches nothing,
    // otherwise C:\DATA\REPORT.TXT below would be refused too.
    ASSERT_EQ(tarnex.AddEntry(session, TNX_ACCESS_OPEN, "*C:\\DATA\\*.DOC||*\\SECRET.TXT",
                              "*C:\\DATA\\PUBLIC\\*|*\\Morvik\\*", &Recorder::Callback, &opening),
              0);
    ASSERT_EQ(tarnex.AddEntry(session, TNX_ACCESS_DELETE, "*C:\\KEEP\\*", "*\\Morvik\\*", &Recorder::Callback,
                              &deletion),
              1);
    EXPECT_EQ(tarnex.Enum(session), 2);
    // The simulated driver shows itself under the process id as long as the session is open; Close
    // removes the entry again.
    EXPECT_TRUE(fs::exists(root / "filesim" / ("tarnex-" + std::to_string(getpid()))));

    using K = FileAccess::Kind;
    struct Case {
        K kind;
        const char* name;
        bool refused;
        Recorder* called; // whose callback, nullptr for none
    } cases[] = {
        {K::Open, "C:\\DATA\\REPORT.DOC", true, &opening},
        {K::Open, "c:\\data\\sub\\letter.doc", true, &opening}, // case, and "*" spans folders
        {K::Exec, "E:\\TOOLS\\SECRET.TXT", true, &opening},     // starting a program opens it
        {K::Open, "C:\\DATA\\PUBLIC\\A.DOC", false, nullptr},   // an exclusion
        {K::Open, "C:\\Program Files\\Morvik\\SECRET.TXT", false, nullptr},
        {K::Open, "C:\\DATA\\REPORT.TXT", false, nullptr},
        {K::Create, "C:\\DATA\\REPORT.DOC", false, nullptr}, // no creation entry
        {K::Delete, "C:\\KEEP\\x", true, &deletion},
        {K::Open, "C:\\KEEP\\x", false, nullptr},
    };
    for (const auto& c : cases) {
        auto outcome = Present(c.kind, c.name, 4242);
        // One driver was asked even where the access is let through, which tells an allowed access
        // from one that nobody judged.
        EXPECT_EQ(outcome.asked, 1) << c.name;
        EXPECT_EQ(outcome.refused, c.refused) << FileAccess::KindName(c.kind) << " " << c.name;
        if (c.refused) {
            EXPECT_EQ(outcome.status, 0xC0000022u);
        }
        // Both recorders are emptied in every round, so a stray call is blamed on the case that
        // caused it and does not reach the next one.
        for (Recorder* r : {&opening, &deletion}) {
            auto calls = r->Take();
            if (r != c.called) {
                EXPECT_TRUE(calls.empty()) << c.name;
                continue;
            }
            ASSERT_EQ(calls.size(), 1u) << c.name;
            EXPECT_EQ(calls[0].name, c.name);
            EXPECT_EQ(calls[0].access, FileAccess::AccessBits(c.kind));
            EXPECT_EQ(calls[0].index, r == &opening ? 0u : 1u);
            EXPECT_EQ(calls[0].pid, 4242u);
            // A value of 1 means that the access is still waiting and the verdict of the callback
            // counts; the fanotify backend reports 0.
            EXPECT_EQ(calls[0].decides, 1u);
        }
    }

    // A callback that sets the verdict word to 0 lets the access through.
    opening.verdict = TNX_VERDICT_ALLOW;
    // No process id is given here; the entry still applies because its program list is "*".
    EXPECT_FALSE(Present(K::Open, "C:\\DATA\\REPORT.DOC").refused);
    EXPECT_EQ(opening.Take().size(), 1u);

    // The agent's own process is never refused.
    opening.verdict = TNX_VERDICT_REFUSE;
    EXPECT_FALSE(Present(K::Open, "C:\\DATA\\REPORT.DOC", static_cast<uint32_t>(getpid())).refused);
    EXPECT_TRUE(opening.Take().empty());

    EXPECT_EQ(tarnex.Close(session), 0);
    EXPECT_FALSE(fs::exists(root / "filesim" / ("tarnex-" + std::to_string(getpid()))));
    auto after = Present(K::Open, "C:\\DATA\\REPORT.DOC");
    EXPECT_FALSE(after.refused);
    // With the session closed there is no driver left to ask, so this 0 differs from the allowed
    // cases above.
    EXPECT_EQ(after.asked, 0);
    EXPECT_TRUE(opening.Take().empty());
}

TEST_F(TarnexTest, EntriesAreCountedDeletedByIndexAndBadCallsAreRefused) {
    TNX_SESSION session = tarnex.Register();
    ASSERT_NE(session, nullptr);
    Recorder r;
    for (const char* pattern : {"*A", "*B", "*C"})
        tarnex.AddEntry(session, TNX_ACCESS_OPEN, pattern, "", &Recorder::Callback, &r);
    ASSERT_EQ(tarnex.Enum(session), 3);
    // The valid indexes are 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(tarnex.Delete(session, 3), TNX_ERROR_SESSION);
    EXPECT_EQ(tarnex.Delete(session, 0), 0); // "*B" and "*C" move down
    EXPECT_FALSE(Present(FileAccess::Kind::Open, "C:\\A").refused);
    auto outcome = Present(FileAccess::Kind::Open, "C:\\C");
    EXPECT_TRUE(outcome.refused);
    // The entry for "*C" was added as number 2 and is now reported as 1, so callbacks give the
    // current place in the table, not a lasting id.
    ASSERT_EQ(r.Take().at(0).index, 1u);

    // Lists: an odd byte length or a missing text is not valid; more than the
    // library takes is a memory failure; nothing is added by either.
    std::u16string p = u"*X";
    EXPECT_EQ(tarnex.Add(session, 4, p.data(), 3, nullptr, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 8, 5000,
                         0xC0000022u, &Recorder::Callback, &r),
              TNX_ERROR_SESSION);
    EXPECT_EQ(tarnex.Add(session, 4, nullptr, 4, nullptr, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 8, 5000,
                         0xC0000022u, &Recorder::Callback, &r),
              TNX_ERROR_SESSION);
    // The claimed length is 33554432 bytes while the text has only 4, so the library has to turn
    // the call down by the length, before it reads.
    EXPECT_EQ(tarnex.Add(session, 4, p.data(), 0x2000000, nullptr, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                         8, 5000, 0xC0000022u, &Recorder::Callback, &r),
              TNX_ERROR_MEMORY);
    EXPECT_EQ(tarnex.Enum(session), 2);

    // The NT client's Clear loop ends at 0.
    for (int32_t n; (n = tarnex.Enum(session)) > 0;)
        ASSERT_EQ(tarnex.Delete(session, static_cast<uint32_t>(n - 1)), 0);
    EXPECT_EQ(tarnex.Close(session), 0);

    // A closed or made-up session is refused by every call.
    for (TNX_SESSION bad : {session, reinterpret_cast<TNX_SESSION>(&r)}) {
        EXPECT_EQ(tarnex.Enum(bad), TNX_ERROR_SESSION);
        EXPECT_EQ(tarnex.Delete(bad, 0), TNX_ERROR_SESSION);
        EXPECT_EQ(tarnex.AddEntry(bad, 4, "*X", "", &Recorder::Callback, &r), TNX_ERROR_SESSION);
        EXPECT_EQ(tarnex.Close(bad), TNX_ERROR_SESSION);
    }
}

// An entry that names programs applies to the processes whose executable, seen
// as a Windows path through the drive map, matches one of them.
TEST_F(TarnexTest, AnEntryNamingProgramsAppliesToThoseProgramsOnly) {
    fs::path sleep = fs::canonical("/bin/sleep");
    root.WriteFile("machine.ini", "[Drives]\r\nT=fixed:" + sleep.parent_path().string() + "\r\n");
    TNX_SESSION session = tarnex.Register();
    ASSERT_NE(session, nullptr);
    std::u16string p = u"*C:\\DATA\\*", programs = u"T:\\SLEEP";
    ASSERT_EQ(tarnex.Add(session, TNX_ACCESS_OPEN, p.data(), static_cast<uint32_t>(p.size() * 2), nullptr, 0,
                         programs.data(), static_cast<uint32_t>(programs.size() * 2), 0, 0, 0, 0, 0, 0, 0, 0,
                         1, 8, 5000, 0xC0000022u, nullptr, nullptr),
              0);
    const pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        TestSupport::DieWithParent(parent);
        execl(sleep.c_str(), "sleep", "10", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Until the child runs the program, its executable is this test's.
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        refused = Present(FileAccess::Kind::Open, "C:\\DATA\\X", static_cast<uint32_t>(child)).refused;
        if (!refused)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused);                                                    // no callback: the entry decides
    EXPECT_FALSE(Present(FileAccess::Kind::Open, "C:\\DATA\\X", 1).refused); // another program
    EXPECT_FALSE(Present(FileAccess::Kind::Open, "C:\\DATA\\X").refused);    // an unknown one
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(tarnex.Close(session), 0);
}

TEST_F(TarnexTest, TheBackendComesFromMachineIni) {
    root.WriteFile("machine.ini", "[Drivers]\r\nFiles=none\r\n");
    TNX_SESSION session = tarnex.Register();
    ASSERT_NE(session, nullptr);
    Recorder r;
    // With Files=none the session keeps its table and counts entries as usual, but no access is
    // judged.
    EXPECT_EQ(tarnex.AddEntry(session, TNX_ACCESS_OPEN, "*", "", &Recorder::Callback, &r), 0);
    EXPECT_EQ(tarnex.Enum(session), 1);
    auto outcome = Present(FileAccess::Kind::Open, "C:\\X");
    EXPECT_FALSE(outcome.refused);
    EXPECT_EQ(outcome.asked, 0); // no simulated driver
    char notice[128];
    // The notice tells the caller that something is not in force; the positive result says that
    // there was one to take.
    EXPECT_GT(tarnex.TakeNotice(session, notice, sizeof notice), 0);
    EXPECT_EQ(tarnex.TakeNotice(session, notice, sizeof notice), 0); // once
    EXPECT_EQ(tarnex.Close(session), 0);

    root.WriteFile("machine.ini", "[Drivers]\r\nFiles=kernel\r\n");
    // An unknown backend name makes the registration fail; it does not fall back to another
    // backend.
    EXPECT_EQ(tarnex.Register(), nullptr);
}

// Each [Drivers] Files name gives its backend; a name that is none of them
// fails the session with the one message that names it.
TEST_F(TarnexTest, EachFilesNameGivesItsBackendAndAnUnknownOneItsMessage) {
    enum class Gives { Sim, Fanotify, None, Nothing };
    struct Case {
        const char* machine; // machine.ini, nullptr: none at all
        Gives gives;
        const char* printed; // on standard error, for None and Nothing
    };
    const Case cases[] = {
        {nullptr, Gives::Sim, ""},
        {"[System]\r\nMinor=0\r\n", Gives::Sim, ""},
        {"[Drivers]\r\nFiles=\r\n", Gives::Sim, ""},
        {"[Drivers]\r\nFiles= SIM \r\n", Gives::Sim, ""},
        {"[Drivers]\r\nFiles=FanOtify\r\n", Gives::Fanotify, ""},
        {"[Drivers]\r\nFiles=None\r\n", Gives::None,
         "TARNEX: Files=none: entries are kept but nothing is enforced.\n"},
        {"[Drivers]\r\nFiles=kernel\r\n", Gives::Nothing,
         "TARNEX: machine.ini [Drivers] Files=kernel is none of sim, fanotify, none.\n"},
        {"[Drivers]\r\nFiles=sim none\r\n", Gives::Nothing,
         "TARNEX: machine.ini [Drivers] Files=sim none is none of sim, fanotify, none.\n"},
    };
    const fs::path socket = root / "filesim" / ("tarnex-" + std::to_string(getpid()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine != nullptr ? c.machine : "no machine.ini");
        fs::remove(root / "machine.ini");
        if (c.machine != nullptr)
            root.WriteFile("machine.ini", c.machine);
        testing::internal::CaptureStderr();
        TNX_SESSION session = tarnex.Register();
        const bool listening = fs::exists(socket);
        if (session != nullptr && c.gives != Gives::Fanotify) {
            EXPECT_EQ(tarnex.AddEntry(session, TNX_ACCESS_OPEN, "*C:\\DATA\\*", "", nullptr, nullptr), 0);
        }
        const bool refused = listening && Present(FileAccess::Kind::Open, "C:\\DATA\\X").refused;
        if (session != nullptr) {
            EXPECT_EQ(tarnex.Close(session), 0);
        }
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(fs::exists(socket));
        switch (c.gives) {
        case Gives::Sim:
            EXPECT_NE(session, nullptr);
            EXPECT_TRUE(refused);
            EXPECT_EQ(printed, "");
            break;
        case Gives::Fanotify: // started, or the kernel refuses it here
            EXPECT_FALSE(listening);
            if (session == nullptr)
                EXPECT_EQ(printed.rfind("TARNEX: the fanotify backend cannot start: ", 0), 0u) << printed;
            else
                EXPECT_EQ(printed, "");
            break;
        case Gives::None:
            EXPECT_NE(session, nullptr);
            EXPECT_FALSE(listening);
            EXPECT_EQ(printed, c.printed);
            break;
        case Gives::Nothing:
            EXPECT_EQ(session, nullptr);
            EXPECT_FALSE(listening);
            EXPECT_EQ(printed, c.printed);
            break;
        }
    }
}

TEST_F(TarnexTest, RulesctlPresentsAnAccessAndExitsByTheAnswer) {
    TNX_SESSION session = tarnex.Register();
    ASSERT_NE(session, nullptr);
    Recorder r;
    tarnex.AddEntry(session, TNX_ACCESS_OPEN, "*C:\\DATA\\*.DOC", "*C:\\DATA\\OK.DOC|*\\Morvik\\*",
                    &Recorder::Callback, &r);
    // The host path behind C:\DATA\x.doc. weakly_canonical resolves the part that exists and
    // accepts that DATA/x.doc does not.
    std::string host = (fs::weakly_canonical(root / "drives/c") / "DATA/x.doc").string();
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* out;
    } cases[] = {
        {{"open", "C:\\DATA\\X.DOC", "--pid", "77"}, 1, "refused: open C:\\DATA\\X.DOC (status 0xC0000022"},
        {{"open", "c:\\data\\ok.doc"}, 0, "allowed: open C:\\data\\ok.doc"},
        {{"create", "C:\\DATA\\X.DOC"}, 0, "allowed"},
        {{"open", host}, 1, "refused: open C:\\DATA\\x.doc"}, // a host path, turned back
        {{"read", "C:\\DATA\\X.DOC"}, 2, ""},
        {{"open", "/etc/passwd"}, 2, ""},
    };
    // The exit code carries the answer: 0 allowed, 1 refused, 2 for a request that cannot be
    // presented, such as the kind "read" or a host path on no drive.
    for (const auto& c : cases) {
        std::vector<std::string> args = {"device", "file-access"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto result = TestSupport::RunRulesctl(root.Path(), args);
        EXPECT_EQ(result.code, c.code) << c.args[1] << result.err;
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    }
    auto calls = r.Take();
    // Only the two refused requests reach the callback: the excluded name and the creation match
    // no entry, and the last two are turned down before any driver is asked.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].pid, 77u);
    EXPECT_EQ(tarnex.Close(session), 0);
}

// --- The fanotify backend ----------------------------------------------------------

// The errno of open() in a child process (0 when it opened).
int OpenInChild(const fs::path& file) {
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        TestSupport::DieWithParent(parent);
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FanotifyRefusal() {
    // Tries to create the kind of group that can answer permission events, which takes privileges
    // that many test machines do not give. An empty result means that it worked; otherwise the
    // text becomes the skip message.
    int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (fd < 0)
        return std::string("the kernel refuses fanotify here: ") + strerror(errno);
    close(fd);
    return {};
}

// The errno of what the function does in a child process (0 when it succeeded).
template <class F>
int InChild(F attempt) {
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        TestSupport::DieWithParent(parent);
        _exit(attempt());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int OpenErrno(const char* path, int flags = O_RDONLY) {
    int fd = ::open(path, flags | O_CLOEXEC);
    // errno is returned before any other call can change it.
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

// A child process that opens a file now and reads it when asked: a descriptor
// that exists before a rule does.
class HeldOpen {
public:
    explicit HeldOpen(const fs::path& file) {
        if (::pipe(ask_) != 0 || ::pipe(ready_) != 0)
            return;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            TestSupport::DieWithParent(parent);
            ::close(ask_[1]);
            ::close(ready_[0]);
            int fd = ::open(file.c_str(), O_RDONLY);
            char c = fd >= 0 ? 'y' : 'n';
            if (::write(ready_[1], &c, 1) != 1 || ::read(ask_[0], &c, 1) != 1)
                _exit(100);
            char buffer[16];
            _exit(::pread(fd, buffer, sizeof buffer, 0) > 0 ? 0 : errno);
        }
        char c = 0;
        opened_ = ::read(ready_[0], &c, 1) == 1 && c == 'y';
    }
    bool Opened() const { return opened_; }
    // The errno of a read through the descriptor now (0 when it read).
    int ReadNow() {
        char c = 'r';
        if (::write(ask_[1], &c, 1) != 1)
            return -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~HeldOpen() {
        if (pid_ > 0)
            ReadNow();
        for (int fd : {ask_[0], ask_[1], ready_[0], ready_[1]})
            if (fd >= 0)
                ::close(fd);
    }

private:
    // -1 marks an end that was not opened, so the destructor skips it when a pipe call failed.
    int ask_[2] = {-1, -1}, ready_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool opened_ = false;
};

// The fanotify descriptors this process holds: none once every session has ended.
int FanotifyDescriptors() {
    int count = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link;
        if (fs::read_symlink(fd.path(), link).string() == "anon_inode:[fanotify]")
            ++count;
    }
    return count;
}

// The marks on single files (inode marks) that the fanotify descriptors of this
// process hold, as /proc tells them.
int InodeMarks() {
    int count = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link;
        if (fs::read_symlink(fd.path(), link).string() != "anon_inode:[fanotify]")
            continue;
        std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
        for (std::string line; std::getline(info, line);)
            count += line.rfind("fanotify ino:", 0) == 0 ? 1 : 0;
    }
    return count;
}

// Waits (a few seconds at most) for what the backend does after an event.
bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A machine whose drives all lie on a file system of the test's own: X: (the
// test's drive), C: (the agent's folder, C:\Program Files\Morvik) and a folder on
// no drive beside them; the backend fanotify. Commands run as another user, who
// owns the folders given to Own() (the agent's own accesses are always allowed
// and never undone).
class FanotifyMachine {
public:
    explicit FanotifyMachine(TestSupport::TempRoot& root) : root_(root), scratch_(root / "fs") {
        if (std::string reason = FanotifyRefusal(); !reason.empty())
            why_ = reason;
        else if (!scratch_.Mounted())
            why_ = scratch_.WhyNot();
        else if (std::string other = TestSupport::WhyNoOtherUser(); !other.empty())
            why_ = other;
        if (!why_.empty())
            return;
        user_ = *TestSupport::Stranger();
        drive = scratch_ / "x";
        agent = scratch_ / "c/Program Files/Morvik";
        nowhere = scratch_ / "nodrive";
        for (const fs::path& folder : {drive / "Barrier", agent, nowhere})
            fs::create_directories(folder);
        TestSupport::LetOthersReach(scratch_ / "x");
        Own(nowhere);
        Own(drive / "Barrier");
        root.WriteFile("machine.ini", "[Drivers]\r\nFiles=fanotify\r\n[Drives]\r\nX=fixed:" + drive.string() +
                                          "\r\nC=fixed:" + (scratch_ / "c").string() + "\r\n");
    }
    const std::string& WhyNot() const { return why_; }
    bool PreContent() const { return scratch_.PreContent(); }
    // Gives the folder, and what is in it, to the other user.
    void Own(const fs::path& path) const {
        if (!fs::exists(path))
            fs::create_directories(path);
        TestSupport::Shell("chown -R " + std::to_string(user_.uid) + ":" + std::to_string(user_.gid) + " '" +
                           path.string() + "'");
    }
    // Adds the entry that Settle() needs: a creation entry for X:\BARRIER\*.
    void AddBarrier(const Tarnex& tarnex, TNX_SESSION session) const {
        tarnex.AddEntry(session, TNX_ACCESS_CREATE, "*X:\\BARRIER\\*", "", nullptr, nullptr);
    }
    // Returns once the backend has seen every creation, deletion and rename made
    // before: events come in order, and a file made under the barrier's creation
    // entry is removed when its own event is seen.
    bool Settle() const {
        fs::path marker = drive / "Barrier/marker";
        if (Sh("touch '" + marker.string() + "'") != 0)
            return false;
        return WaitFor([&] { return !fs::exists(marker); });
    }
    // Runs the command with /bin/sh as the other user; its exit code.
    int Sh(const std::string& command) const {
        fs::path script = root_ / "command.sh";
        TestSupport::WriteBytes(script, command + "\n");
        ::chmod(script.c_str(), 0644);
        std::string line;
        for (const auto& word : TestSupport::AsUser(user_))
            line += "'" + word + "' ";
        return TestSupport::Shell(line + "/bin/sh '" + script.string() + "' 2>/dev/null");
    }

    fs::path drive, agent, nowhere;

private:
    TestSupport::TempRoot& root_;
    TestSupport::ScratchFileSystem scratch_;
    TestSupport::OtherUser user_;
    std::string why_;
};

// What a file holds; "(none)" when it is not there.
std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "(none)";
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Q(const fs::path& path) {
    return "'" + path.string() + "'";
}

TEST_F(TarnexTest, FanotifyRefusesOpeningInAChildProcessUntilTheSessionEnds) {
    FanotifyMachine machine(root);
    if (!machine.WhyNot().empty())
        GTEST_SKIP() << machine.WhyNot();
    fs::path folder = machine.drive;
    for (const char* dir : {"Secret/Inner", "Other"})
        fs::create_directories(folder / dir);
    for (const char* file :
         {"Secret/a.txt", "Secret/Inner/b.txt", "Secret/open.txt", "Other/a.txt", "Secret/c.doc"})
        TestSupport::WriteBytes(folder / file, "x");

    TNX_SESSION session = tarnex.Register();
    ASSERT_NE(session, nullptr);
    Recorder r;
    r.verdict = TNX_VERDICT_ALLOW; // already decided: the verdict changes nothing
    ASSERT_EQ(tarnex.AddEntry(session, TNX_ACCESS_OPEN, "*X:\\SECRET\\*.TXT",
                              "*X:\\SECRET\\OPEN.TXT|*\\Morvik\\*", &Recorder::Callback, &r),
              0);

    struct Case {
        const char* file;
        int error;
    } cases[] = {
        {"Secret/a.txt", EPERM}, {"Secret/Inner/b.txt", EPERM}, {"Secret/open.txt", 0}, {"Secret/c.doc", 0},
        {"Other/a.txt", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OpenInChild(folder / c.file), c.error) << c.file;
    // The agent's own process opens what it blocks for others.
    int own = ::open((folder / "Secret/a.txt").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(own, 0);
    if (own >= 0)
        close(own);

    // The reports come after the answers, on the library's own thread.
    std::vector<Recorder::Call> calls;
    WaitFor([&] {
        auto more = r.Take();
        calls.insert(calls.end(), more.begin(), more.end());
        return calls.size() >= 2;
    });
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "X:\\Secret\\a.txt");
    EXPECT_EQ(calls[1].name, "X:\\Secret\\Inner\\b.txt");
    EXPECT_EQ(calls[0].decides, 0u);
    EXPECT_NE(calls[0].pid, static_cast<uint32_t>(getpid()));

    EXPECT_EQ(tarnex.Close(session), 0);
    EXPECT_EQ(FanotifyDescriptors(), 0) << "nothing of ours stays marked";
    for (const auto& c : cases)
        EXPECT_EQ(OpenInChild(folder / c.file), 0) << c.file;
}

// A file is remembered by its inode only while the inode is that file: once
// root deletes it, a file made later that gets the same inode number is another
// file, decided by its own name; a new file under the protected name is refused.
TEST_F(TarnexTest, FanotifyForgetsADeletedFileWhoseInodeNumberComesBack) {
    FanotifyMachine machine(root);
    if (!machine.WhyNot().empty())
        GTEST_SKIP() << machine.WhyNot();
    const fs::path folder = machine.drive;
    fs::create_directories(folder / "Secret");
    fs::create_directories(folder / "Open");
    TestSupport::WriteBytes(folder / "Secret/a.txt", "secret");
    struct stat first {};
    ASSERT_EQ(::stat((folder / "Secret/a.txt").c_str(), &first), 0);
    const ino_t inode = first.st_ino;

    TNX_SESSION session = tarnex.Register();
    ASSERT_NE(session, nullptr);
    Recorder r;
    ASSERT_EQ(tarnex.AddEntry(session, TNX_ACCESS_OPEN, "*X:\\SECRET\\*.TXT", "", &Recorder::Callback, &r),
              0);
    ASSERT_EQ(OpenInChild(folder / "Secret/a.txt"), EPERM);
    // File time stamps are taken from a clock that runs up to a tick behind.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::remove(folder / "Secret/a.txt"));

    fs::path reused;
    for (int i = 0; i < 200 && reused.empty(); ++i) {
        const fs::path file = folder / "Open" / ("note" + std::to_string(i) + ".txt");
        TestSupport::WriteBytes(file, "mine");
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0 && st.st_ino == inode)
            reused = file;
    }
    if (reused.empty()) {
        tarnex.Close(session);
        GTEST_SKIP() << "the file system gave the deleted file's inode number to none of 200 new files";
    }
    EXPECT_EQ(OpenInChild(reused), 0) << reused << " is not the deleted "
                                      << "X:\\Secret\\a.txt";
    TestSupport::WriteBytes(folder / "Secret/b.txt", "secret");
    EXPECT_EQ(OpenInChild(folder / "Secret/b.txt"), EPERM);
    // The last entry gone, no file keeps a mark of ours (for truncation, or to
    // be ignored).
    ASSERT_EQ(tarnex.Delete(session, 0), 0);
    EXPECT_EQ(InodeMarks(), 0);
    EXPECT_EQ(OpenInChild(folder / "Secret/b.txt"), 0);
    EXPECT_EQ(tarnex.Close(session), 0);
}

// Folders made or moved in after the rules, and programs installed later: the
// whole file system is marked, so each file is decided at its first open.
TEST_F(TarnexTest, FanotifyCoversFoldersMadeOrMovedInAfterTheRules) {
    FanotifyMachine machine(root);
    if (!machine.WhyNot().empty())
        GTEST_SKIP() << machine.WhyNot();
    fs::path x = machine.drive;
    fs::create_directories(x / "Secret");
    fs::create_directories(x / "Downloads");
    // A folder of another user's on no drive, with a file opened before it moves in.
    fs::path theirs = machine.nowhere / "Theirs";
    fs::create_directories(theirs);
    TestSupport::WriteBytes(theirs / "report.doc", "theirs");
    // And one whose folder the rules name before it exists.
    fs::path later = machine.nowhere / "Later";
    fs::create_directories(later);
    TestSupport::WriteBytes(later / "plan.doc", "later");
    machine.Own(theirs);
    machine.Own(later);
    machine.Own(x / "Secret");
    machine.Own(x / "Downloads");

    TNX_SESSION session = tarnex.Register();
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(tarnex.AddEntry(session, TNX_ACCESS_OPEN,
                              "*X:\\SECRET\\*.DOC|*SETUP.EXE|*X:\\DOWNLOADS\\NOT YET\\MOVED\\*.DOC", "",
                              nullptr, nullptr),
              0);
    machine.AddBarrier(tarnex, session);
    ASSERT_EQ(OpenInChild(theirs / "report.doc"), 0);

    // Made after the rule, each one used at once by a real program.
    fs::path ldso =
        fs::exists("/lib64/ld-linux-x86-64.so.2") ? "/lib64/ld-linux-x86-64.so.2" : "/lib/ld-linux.so.2";
    fs::path pkg = x / "Downloads/PKG";
    auto sh = [&](const std::string& command) { return machine.Sh(command); };
    struct Case {
        std::string what, command;
        bool works;
    } cases[] = {
        {"a file created and opened at once in a new folder",
         "mkdir -p " + Q(x / "Secret/New/Deeper") + " && echo x > " + Q(x / "Secret/New/Deeper/report.doc"),
         false},
        {"a program installed into a new folder under another name, renamed, started",
         "mkdir -p " + Q(pkg) + " && cp /bin/true " + Q(pkg / ".partial") + " && mv " + Q(pkg / ".partial") +
             " " + Q(pkg / "setup.exe") + " && " + Q(pkg / "setup.exe"),
         false},
        {"the same through ld.so", Q(ldso) + " " + Q(pkg / "setup.exe"), false},
        {"cat of it", "cat " + Q(pkg / "setup.exe") + " >/dev/null", false},
        {"a folder moved in, a file in it opened before",
         "mv " + Q(theirs) + " " + Q(x / "Secret/Moved") + " && cat " + Q(x / "Secret/Moved/report.doc"),
         false},
        {"python3 opening it",
         "python3 -c 'open(\"" + (x / "Secret/Moved/report.doc").string() + "\").read()'", false},
        {"truncate(1) of it", "truncate -s 0 " + Q(x / "Secret/Moved/report.doc"), false},
        {"bash emptying it", "bash -c ': > " + (x / "Secret/Moved/report.doc").string() + "'", false},
        {"tar of the folder", "tar cf " + Q(machine.nowhere / "secret.tar") + " -C " + Q(x) + " Secret",
         false},
        // Their twins.
        {"a twin in the new folder",
         "echo x > " + Q(x / "Secret/New/Deeper/report.txt") + " && cat " +
             Q(x / "Secret/New/Deeper/report.txt") + " >/dev/null",
         true},
        {"another program in the new folder",
         "cp /bin/true " + Q(pkg / "other.exe") + " && " + Q(pkg / "other.exe") + " && " + Q(ldso) + " " +
             Q(pkg / "other.exe"),
         true},
        {"a folder moved into one the rules named before it existed, a file in it opened before",
         "mkdir " + Q(x / "Downloads/Not Yet") + " && mv " + Q(later) + " " +
             Q(x / "Downloads/Not Yet/Moved") + " && cat " + Q(x / "Downloads/Not Yet/Moved/plan.doc"),
         false},
        {"a file made there", "echo x > " + Q(x / "Downloads/Not Yet/Moved/new.doc"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sh(c.command) == 0, c.works) << c.what;
    // The empty file that the last refused "echo x >" made goes, and the file made
    // next (which may get its inode) is not taken for it.
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(x / "Downloads/Not Yet/Moved/new.doc"); }));
    EXPECT_EQ(sh("echo x > " + Q(x / "Downloads/after.txt") + " && cat " + Q(x / "Downloads/after.txt") +
                 " >/dev/null"),
              0)
        << "a file made after a refused creation";
    // A folder of root's, a file in it opened before (an ignore mark), moved in by root:
    // refused once the rename has been seen.
    fs::path roots = machine.drive.parent_path() / "rootonly/Roots";
    TestSupport::WriteBytes(roots / "report.doc", "root's");
    ASSERT_EQ(OpenInChild(roots / "report.doc"), 0);
    fs::rename(roots, x / "Secret/RootMoved");
    ASSERT_TRUE(machine.Settle());
    EXPECT_EQ(OpenInChild(x / "Secret/RootMoved/report.doc"), EPERM);
    // The empty file that the refused "echo x >" made is gone.
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(x / "Secret/New/Deeper/report.doc"); }));
    EXPECT_EQ(Contents(x / "Secret/Moved/report.doc"), "theirs");
    EXPECT_EQ(tarnex.Close(session), 0);
}

// What someone who wants a blocked file would try, each pinned as refused or as a
// limit (the table in docs/file-protection.md, "Getting round a file rule").
TEST_F(TarnexTest, FanotifyBypassAttempts) {
    FanotifyMachine machine(root);
    if (!machine.WhyNot().empty())
        GTEST_SKIP() << machine.WhyNot();
    fs::path drive = machine.drive, nowhere = machine.nowhere, agent = machine.agent;
    fs::path mount = root / "mnt";
    for (const fs::path& folder : {drive / "Secret", drive / "Public", mount})
        fs::create_directories(folder);
    for (const char* file : {"report.doc", "moved.doc", "cut.doc", "twin.txt"})
        TestSupport::WriteBytes(drive / "Secret" / file, "secret");
    machine.Own(drive / "Secret");
    machine.Own(drive / "Public");
    fs::path report = drive / "Secret/report.doc";

    // Before the rule: links, a copy and a descriptor held open.
    fs::create_hard_link(report, nowhere / "before.lnk");
    fs::create_hard_link(report, drive / "Public/before.txt");
    fs::copy_file(report, nowhere / "copy-before.doc");
    HeldOpen held(report);
    ASSERT_TRUE(held.Opened());

    TNX_SESSION session = tarnex.Register();
    ASSERT_NE(session, nullptr);
    Recorder r;
    // The exclusion of the agent's folder by name, as the engine has sent it.
    ASSERT_EQ(tarnex.AddEntry(session, TNX_ACCESS_OPEN, "*X:\\SECRET\\*.DOC", "*\\Morvik\\*",
                              &Recorder::Callback, &r),
              0);
    machine.AddBarrier(tarnex, session);

    // After the rule: links (in the agent's folder too, where only root writes),
    // a rename, a new file linked away before anyone opened it, a bind mount.
    fs::create_hard_link(report, agent / "linked.doc");
    fs::create_symlink(report, agent / "symbolic.doc");
    TestSupport::WriteBytes(drive / "Secret/fresh.doc", "made after the rule");
    machine.Own(drive / "Secret/fresh.doc");
    auto sh = [&](const std::string& command) { return machine.Sh(command); };
    ASSERT_EQ(sh("ln " + Q(report) + " " + Q(nowhere / "after.lnk") + " && ln -s " + Q(report) + " " +
                 Q(nowhere / "symbolic.doc") + " && mv " + Q(drive / "Secret/moved.doc") + " " +
                 Q(drive / "Public/moved.txt") + " && ln " + Q(drive / "Secret/fresh.doc") + " " +
                 Q(nowhere / "fresh.lnk")),
              0);
    ASSERT_TRUE(machine.Settle());
    bool bound = ::mount((drive / "Secret").c_str(), mount.c_str(), nullptr, MS_BIND, nullptr) == 0;
    struct Unmount {
        fs::path path;
        bool bound;
        ~Unmount() {
            if (bound)
                ::umount2(path.c_str(), MNT_DETACH);
        }
    } unmount{mount, bound};

    auto open = [](fs::path path) { return [path] { return OpenErrno(path.c_str()); }; };
    auto cut = [](fs::path path) { return [path] { return ::truncate(path.c_str(), 0) == 0 ? 0 : errno; }; };
    struct Case {
        const char* what;
        std::function<int()> attempt;
        int error; // EPERM: refused; 0: a limit, it opens
    } cases[] = {
        {"the name itself", open(report), EPERM},
        {"a relative path",
         [&] { return ::chdir((drive / "Public").c_str()) == 0 ? OpenErrno("../Secret/./report.doc") : -1; },
         EPERM},
        {"a symbolic link on no drive", open(nowhere / "symbolic.doc"), EPERM},
        {"a hard link made before the rule, on no drive", open(nowhere / "before.lnk"), EPERM},
        {"a hard link made before the rule, on the drive", open(drive / "Public/before.txt"), EPERM},
        {"a hard link made after the rule", open(nowhere / "after.lnk"), EPERM},
        {"a hard link in the agent's folder", open(agent / "linked.doc"), EPERM},
        {"a symbolic link in the agent's folder", open(agent / "symbolic.doc"), EPERM},
        {"renamed after the rule", open(drive / "Public/moved.txt"), EPERM},
        {"a file made after the rule, linked away before it was opened", open(nowhere / "fresh.lnk"), EPERM},
        {"/proc/self/fd of a path-only descriptor",
         [&] {
             int fd = ::open(report.c_str(), O_PATH | O_CLOEXEC);
             return fd < 0 ? errno : OpenErrno(("/proc/self/fd/" + std::to_string(fd)).c_str());
         },
         EPERM},
        {"a copy by another program",
         [&] { return sh("cp " + Q(report) + " " + Q(nowhere / "copy.doc")) == 0 ? 0 : EPERM; }, EPERM},
        {"the host name in another case", open(drive / "SECRET/REPORT.DOC"), ENOENT},
        {"a bind mount of its own, in a user namespace (the twin beside it opens)",
         [&] {
             fs::path ns = nowhere / "ns";
             int code = sh("mkdir -p " + Q(ns) + " && unshare -Urm sh -c \"mount --bind " +
                           (drive / "Secret").string() + " " + ns.string() + " || exit 3; cat " +
                           (ns / "twin.txt").string() + " >/dev/null || exit 4; cat " +
                           (ns / "report.doc").string() + " >/dev/null || exit 1\"");
             return code == 1 ? EPERM : code;
         },
         EPERM},
        // Limits: what the rule cannot see.
        {"a copy made before the rule", open(nowhere / "copy-before.doc"), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InChild(c.attempt), c.error) << c.what;
    if (machine.PreContent()) {
        EXPECT_EQ(InChild(cut(drive / "Secret/cut.doc")), EPERM) << "truncate() by the name";
        EXPECT_EQ(InChild(cut(nowhere / "after.lnk")), EPERM) << "truncate() through a hard link";
        EXPECT_EQ(InChild(cut(nowhere / "fresh.lnk")), EPERM) << "truncate() of a file made after the rule";
        EXPECT_EQ(fs::file_size(drive / "Secret/cut.doc"), 6u);
    }
    EXPECT_EQ(held.ReadNow(), 0) << "a descriptor opened before the rule keeps reading (a limit)";
    EXPECT_FALSE(fs::exists(nowhere / "copy.doc") && fs::file_size(nowhere / "copy.doc") > 0);
    if (bound) {
        EXPECT_EQ(InChild(open(mount / "report.doc")), EPERM) << "through a bind mount";
        EXPECT_EQ(InChild(open(mount / "fresh.doc")), EPERM)
            << "a file made after the rule, through a bind mount";
    }

    // Every refusal is reported under the name the rule was made for.
    std::vector<Recorder::Call> calls;
    WaitFor([&] {
        auto more = r.Take();
        calls.insert(calls.end(), more.begin(), more.end());
        return calls.size() >= 11;
    });
    EXPECT_GE(calls.size(), 11u);
    for (const auto& call : calls)
        EXPECT_EQ(call.name.rfind("X:\\Secret\\", 0), 0u) << call.name;
    EXPECT_EQ(tarnex.Close(session), 0);
    if (!bound)
        GTEST_SKIP() << "no bind mount here (not root?): that case was not tried";
    if (!machine.PreContent())
        GTEST_SKIP() << "no pre-content events on this file system: truncation was not tried";
}

// Creation and deletion have no permission events: they are undone at once, and reported.
TEST_F(TarnexTest, FanotifyUndoesCreationAndDeletion) {
    FanotifyMachine machine(root);
    if (!machine.WhyNot().empty())
        GTEST_SKIP() << machine.WhyNot();
    fs::path x = machine.drive, nowhere = machine.nowhere;
    fs::create_directories(x / "Keep");
    fs::create_directories(x / "Inbox");
    for (const char* file :
         {"Keep/report.doc", "Keep/moved.doc", "Keep/replaced.doc", "Keep/twin.txt", "Keep/through.doc"})
        TestSupport::WriteBytes(x / file, file);
    TestSupport::WriteBytes(nowhere / "song.mp3", "music");
    TestSupport::WriteBytes(nowhere / "other", "other");
    TestSupport::WriteBytes(nowhere / "other2", "other2");
    for (const fs::path& folder : {x / "Keep", x / "Inbox", nowhere})
        machine.Own(folder);

    TNX_SESSION session = tarnex.Register();
    ASSERT_NE(session, nullptr);
    Recorder r;
    ASSERT_EQ(tarnex.AddEntry(session, TNX_ACCESS_CREATE, "*X:\\INBOX\\*.MP3", "", &Recorder::Callback, &r),
              0);
    ASSERT_EQ(tarnex.AddEntry(session, TNX_ACCESS_DELETE, "*X:\\KEEP\\*.DOC", "", &Recorder::Callback, &r),
              1);
    machine.AddBarrier(tarnex, session);
    auto sh = [&](const std::string& command) { return machine.Sh(command); };
    // A file made under the deletion entry afterwards, in a new folder.
    ASSERT_EQ(sh("mkdir " + Q(x / "Keep/New") + " && echo later > " + Q(x / "Keep/New/later.doc")), 0);
    ASSERT_TRUE(machine.Settle());

    struct Case {
        std::string what, command;
        fs::path there;    // what is there once it has been undone
        std::string holds; // and what it holds
        fs::path gone;     // what is not
    } cases[] = {
        {"rm", "rm " + Q(x / "Keep/report.doc"), x / "Keep/report.doc", "Keep/report.doc", {}},
        {"a rename away", "mv " + Q(x / "Keep/moved.doc") + " " + Q(x / "Keep/moved.txt"),
         x / "Keep/moved.doc", "Keep/moved.doc", x / "Keep/moved.txt"},
        {"a rename over it",
         "mv " + Q(nowhere / "other") + " " + Q(x / "Keep/replaced.doc"),
         x / "Keep/replaced.doc",
         "Keep/replaced.doc",
         {}},
        {"rm -r of a folder made afterwards",
         "rm -r " + Q(x / "Keep/New"),
         x / "Keep/New/later.doc",
         "later\n",
         {}},
        {"a file copied in",
         "cp " + Q(nowhere / "song.mp3") + " " + Q(x / "Inbox/copied.mp3"),
         {},
         "",
         x / "Inbox/copied.mp3"},
        {"a file made in a new folder",
         "mkdir " + Q(x / "Inbox/Sub") + " && echo x > " + Q(x / "Inbox/Sub/new.mp3"),
         {},
         "",
         x / "Inbox/Sub/new.mp3"},
        {"a file moved in", "mv " + Q(nowhere / "song.mp3") + " " + Q(x / "Inbox/song.mp3"),
         nowhere / "song.mp3", "music", x / "Inbox/song.mp3"},
        {"a file made through a symbolic link to the folder",
         "ln -s " + Q(x / "Inbox") + " " + Q(nowhere / "inbox") + " && echo x > " +
             Q(nowhere / "inbox/linked.mp3"),
         {},
         "",
         x / "Inbox/linked.mp3"},
        {"a hard link made under the rule", "ln " + Q(nowhere / "other2") + " " + Q(x / "Inbox/hard.mp3"),
         nowhere / "other2", "other2", x / "Inbox/hard.mp3"},
        {"rm through a symbolic link to the folder",
         "ln -s " + Q(x / "Keep") + " " + Q(nowhere / "keep") + " && rm " + Q(nowhere / "keep/through.doc"),
         x / "Keep/through.doc",
         "Keep/through.doc",
         {}},
        {"a folder moved in that brings such a name",
         "mkdir " + Q(nowhere / "Songs") + " && echo s > " + Q(nowhere / "Songs/a.mp3") + " && mv " +
             Q(nowhere / "Songs") + " " + Q(x / "Inbox/Songs"),
         nowhere / "Songs/a.mp3", "s\n", x / "Inbox/Songs"},
        {"rm in a folder moved in after the rule",
         "mkdir " + Q(nowhere / "Box") + " && echo b > " + Q(nowhere / "Box/b.doc") + " && mv " +
             Q(nowhere / "Box") + " " + Q(x / "Keep/Box") + " && touch " + Q(x / "Barrier/marker") +
             " && while [ -e " + Q(x / "Barrier/marker") + " ]; do :; done && rm " + Q(x / "Keep/Box/b.doc"),
         x / "Keep/Box/b.doc",
         "b\n",
         {}},
    };
    for (const auto& c : cases) {
        sh(c.command);
        if (!c.there.empty()) {
            EXPECT_TRUE(WaitFor([&] { return Contents(c.there) == c.holds; }))
                << c.what << ": " << Contents(c.there);
        }
        if (!c.gone.empty()) {
            EXPECT_TRUE(WaitFor([&] { return !fs::exists(c.gone); })) << c.what;
        }
    }
    EXPECT_TRUE(fs::exists(nowhere / "other")) << "the file renamed over a kept one went back";
    // The twins: names no entry gives are left alone.
    EXPECT_EQ(sh("rm " + Q(x / "Keep/twin.txt") + " && echo x > " + Q(x / "Inbox/song.txt")), 0);
    ASSERT_TRUE(machine.Settle());
    EXPECT_FALSE(fs::exists(x / "Keep/twin.txt"));
    EXPECT_TRUE(fs::exists(x / "Inbox/song.txt"));

    std::vector<Recorder::Call> calls;
    WaitFor([&] {
        auto more = r.Take();
        calls.insert(calls.end(), more.begin(), more.end());
        return calls.size() >= 12;
    });
    std::vector<std::pair<uint32_t, std::string>> seen;
    for (const auto& call : calls)
        seen.emplace_back(call.access, call.name);
    for (const auto& expected : std::vector<std::pair<uint32_t, std::string>>{
             {TNX_ACCESS_DELETE, "X:\\Keep\\report.doc"},
             {TNX_ACCESS_DELETE, "X:\\Keep\\moved.doc"},
             {TNX_ACCESS_DELETE, "X:\\Keep\\replaced.doc"},
             {TNX_ACCESS_DELETE, "X:\\Keep\\New\\later.doc"},
             {TNX_ACCESS_CREATE, "X:\\Inbox\\copied.mp3"},
             {TNX_ACCESS_CREATE, "X:\\Inbox\\Sub\\new.mp3"},
             {TNX_ACCESS_CREATE, "X:\\Inbox\\song.mp3"},
             {TNX_ACCESS_CREATE, "X:\\Inbox\\Songs\\a.mp3"},
             {TNX_ACCESS_DELETE, "X:\\Keep\\Box\\b.doc"},
             {TNX_ACCESS_DELETE, "X:\\Keep\\through.doc"},
             {TNX_ACCESS_CREATE, "X:\\Inbox\\linked.mp3"},
             {TNX_ACCESS_CREATE, "X:\\Inbox\\hard.mp3"},
         })
        EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end()) << expected.second;
    EXPECT_TRUE(fs::exists(x / ".tarnex-keep"));
    EXPECT_EQ(tarnex.Close(session), 0);
    // Stopped: the hidden folder is gone, and a deletion stands.
    EXPECT_FALSE(fs::exists(x / ".tarnex-keep"));
    EXPECT_EQ(sh("rm " + Q(x / "Keep/report.doc")), 0);
    EXPECT_FALSE(fs::exists(x / "Keep/report.doc"));
}

// Killed with its rules in force: every mark goes with the process, and the next
// start lets go of what it kept.
TEST_F(TarnexTest, FanotifyLeavesNothingBehindAKilledAgent) {
    FanotifyMachine machine(root);
    if (!machine.WhyNot().empty())
        GTEST_SKIP() << machine.WhyNot();
    fs::path x = machine.drive;
    fs::create_directories(x / "Keep");
    TestSupport::WriteBytes(x / "Keep/a.doc", "a");
    TestSupport::WriteBytes(x / "Keep/b.doc", "b");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t parent = getpid();
    pid_t agent = fork();
    if (agent == 0) {
        TestSupport::DieWithParent(parent);
        Tarnex library;
        TNX_SESSION session = library.Register();
        char c = session != nullptr && library.AddEntry(session, TNX_ACCESS_OPEN | TNX_ACCESS_DELETE,
                                                        "*X:\\KEEP\\*.DOC", "", nullptr, nullptr) == 0
                     ? 'y'
                     : 'n';
        if (::write(ready[1], &c, 1) != 1)
            _exit(1);
        ::pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(OpenInChild(x / "Keep/a.doc"), EPERM);
    EXPECT_EQ(std::distance(fs::directory_iterator(x / ".tarnex-keep"), fs::directory_iterator{}), 2);
    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);

    EXPECT_EQ(OpenInChild(x / "Keep/a.doc"), 0) << "nothing stays marked";
    EXPECT_TRUE(fs::exists(x / ".tarnex-keep")) << "the links of a killed agent stay until the next start";
    TNX_SESSION session = tarnex.Register();
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(fs::exists(x / ".tarnex-keep"));
    EXPECT_EQ(tarnex.Close(session), 0);
}

// A drive added to machine.ini while the agent runs is covered from the next
// change of the entries.
TEST_F(TarnexTest, FanotifyCoversADriveAddedWhileRunning) {
    FanotifyMachine machine(root);
    if (!machine.WhyNot().empty())
        GTEST_SKIP() << machine.WhyNot();
    fs::path y = machine.nowhere / "stick";
    TestSupport::WriteBytes(y / "report.doc", "on the stick");
    TNX_SESSION session = tarnex.Register();
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(tarnex.AddEntry(session, TNX_ACCESS_OPEN, "*.DOC", "", nullptr, nullptr), 0);
    EXPECT_EQ(OpenInChild(y / "report.doc"), 0) << "on no drive yet";
    std::string ini = root.ReadFile("machine.ini");
    root.WriteFile("machine.ini", ini + "Y=removable:" + y.string() + "\r\n");
    tarnex.AddEntry(session, TNX_ACCESS_OPEN, "*.XLS", "", nullptr, nullptr);
    EXPECT_EQ(OpenInChild(y / "report.doc"), EPERM);
    EXPECT_EQ(tarnex.Close(session), 0);
}

// A volume that the rules reach can still be unmounted (a USB stick ejected):
// nothing of the agent's holds its file system.
TEST_F(TarnexTest, FanotifyLetsAVolumeUnderTheRulesBeUnmounted) {
    FanotifyMachine machine(root);
    if (!machine.WhyNot().empty())
        GTEST_SKIP() << machine.WhyNot();
    const fs::path stick = root.Path() / "stick";
    TestSupport::ScratchFileSystem volume(stick);
    if (!volume.Mounted())
        GTEST_SKIP() << volume.WhyNot();
    TestSupport::WriteBytes(stick / "report.doc", "on the stick");
    root.WriteFile("machine.ini", root.ReadFile("machine.ini") + "Y=removable:" + stick.string() + "\r\n");
    TNX_SESSION session = tarnex.Register();
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(tarnex.AddEntry(session, TNX_ACCESS_OPEN, "Y:\\*", "", nullptr, nullptr), 0);
    EXPECT_EQ(OpenInChild(stick / "report.doc"), EPERM);
    // A file kept against its deletion: the hidden folder on the stick holds
    // it, and holds the stick no more than the file does.
    TestSupport::WriteBytes(stick / "keep.txt", "kept");
    Recorder r;
    ASSERT_GE(tarnex.AddEntry(session, TNX_ACCESS_DELETE, "Y:\\KEEP.TXT", "", &Recorder::Callback, &r), 0);
    EXPECT_TRUE(fs::is_directory(stick / ".tarnex-keep"));
    // Once the backend has handled the events of these files.
    EXPECT_TRUE(WaitFor([&] { return ::umount(stick.c_str()) == 0; })) << std::strerror(errno);
    EXPECT_EQ(tarnex.Close(session), 0);
}

// A limit reached is said once, with what it leaves uncovered.
TEST_F(TarnexTest, FanotifySaysOnceWhatALimitLeavesUncovered) {
    FanotifyMachine machine(root);
    if (!machine.WhyNot().empty())
        GTEST_SKIP() << machine.WhyNot();
    fs::path big = machine.drive / "Big";
    fs::create_directories(big);
    ASSERT_EQ(TestSupport::Shell("cd '" + big.string() + "' && seq 1 20001 | xargs mkdir"), 0);
    TNX_SESSION session = tarnex.Register();
    ASSERT_NE(session, nullptr);
    tarnex.AddEntry(session, TNX_ACCESS_OPEN, "*X:\\BIG\\*.DOC", "", nullptr, nullptr);
    tarnex.AddEntry(session, TNX_ACCESS_OPEN, "*X:\\BIG\\*.XLS", "", nullptr, nullptr);
    std::vector<std::string> notices;
    char notice[512];
    while (tarnex.TakeNotice(session, notice, sizeof notice) > 0)
        notices.emplace_back(notice);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("Only the first 20000 folders below X:\\Big "), std::string::npos)
        << notices[0];
    EXPECT_NE(notices[0].find("refused by name, not by identity"), std::string::npos) << notices[0];
    EXPECT_EQ(tarnex.Close(session), 0);
}

} // namespace
