// TARNEX.DLL: sessions and entry tables, the simulated driver's accesses and
// callbacks, and the fanotify backend that really refuses open().
#include "support/process.h"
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

#include <chrono>
#include <filesystem>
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
    // Links are resolved first, because a running process is known by the real path of its
    // executable, and the mapped folder must be the one that holds it.
    fs::path sleep = fs::canonical("/bin/sleep");
    root.WriteFile("machine.ini", "[Drives]\r\nT=fixed:" + sleep.parent_path().string() + "\r\n");
    TNX_SESSION session = tarnex.Register();
    ASSERT_NE(session, nullptr);
    // Upper case on purpose: the file is called sleep, and the comparison ignores case.
    std::u16string p = u"*C:\\DATA\\*", programs = u"T:\\SLEEP";
    ASSERT_EQ(tarnex.Add(session, TNX_ACCESS_OPEN, p.data(), static_cast<uint32_t>(p.size() * 2), nullptr, 0,
                         programs.data(), static_cast<uint32_t>(programs.size() * 2), 0, 0, 0, 0, 0, 0, 0, 0,
                         1, 8, 5000, 0xC0000022u, nullptr, nullptr),
              0);
    pid_t child = fork();
    if (child == 0) {
        execl(sleep.c_str(), "sleep", "10", static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit ends the child at once, so it does not go on to run
        // the rest of the tests.
        _exit(127);
    }
    // Until the child runs the program, its executable is this test's.
    bool refused = false;
    // Up to 100 tries 10 ms apart allow about a second for the child to start, well within the 10
    // seconds it sleeps.
    for (int i = 0; i < 100 && !refused; ++i) {
        refused = Present(FileAccess::Kind::Open, "C:\\DATA\\X", static_cast<uint32_t>(child)).refused;
        if (!refused)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused);                                                    // no callback: the entry decides
    EXPECT_FALSE(Present(FileAccess::Kind::Open, "C:\\DATA\\X", 1).refused); // another program
    EXPECT_FALSE(Present(FileAccess::Kind::Open, "C:\\DATA\\X").refused);    // an unknown one
    kill(child, SIGKILL);
    // Collects the killed child, so that it does not stay behind as a zombie.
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
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        // The exit status has eight bits, enough for the errno values expected here, EPERM being
        // 1.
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
    pid_t pid = fork();
    if (pid == 0)
        _exit(attempt());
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
    // Two pipes keep the processes in step: the child reports on ready_ and then waits on ask_.
    // The constructor returns only after that report, so the descriptor is known to be open before
    // the test adds a rule.
    explicit HeldOpen(const fs::path& file) {
        if (::pipe(ask_) != 0 || ::pipe(ready_) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            int fd = ::open(file.c_str(), O_RDONLY);
            char c = fd >= 0 ? 'y' : 'n';
            // The child holds its own copy of the writing end of ask_, so closing the parent's
            // ends would not wake it. It has to be asked.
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
        // If the test returned early, the child is still waiting; asking it now both releases it
        // and collects it.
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

TEST_F(TarnexTest, FanotifyRefusesOpeningInAChildProcessUntilTheSessionEnds) {
    if (std::string reason = FanotifyRefusal(); !reason.empty())
        GTEST_SKIP() << reason;
    // Only the test's own folder is mapped and marked.
    fs::path folder = root / "host-x";
    for (const char* dir : {"Secret/Inner", "Other"})
        fs::create_directories(folder / dir);
    for (const char* file :
         {"Secret/a.txt", "Secret/Inner/b.txt", "Secret/open.txt", "Other/a.txt", "Secret/c.doc"})
        root.WriteFile(fs::path("host-x") / file, "x");
    root.WriteFile("machine.ini",
                   "[Drivers]\r\nFiles=fanotify\r\n[Drives]\r\nX=fixed:" + folder.string() + "\r\n");

    TNX_SESSION session = tarnex.Register();
    ASSERT_NE(session, nullptr);
    Recorder r;
    r.verdict = TNX_VERDICT_ALLOW; // already decided: the verdict changes nothing
    // The pattern covers Secret and its subfolders, so Inner/b.txt is refused. c.doc has another
    // ending, open.txt is excluded, and Other lies outside.
    ASSERT_EQ(tarnex.AddEntry(session, TNX_ACCESS_OPEN, "*X:\\SECRET\\*.TXT",
                              "*X:\\SECRET\\OPEN.TXT|*\\Morvik\\*", &Recorder::Callback, &r),
              0);
    // This backend takes the entry but does not act on creation; the notice read further down says
    // so.
    tarnex.AddEntry(session, TNX_ACCESS_CREATE, "*X:\\*", "", &Recorder::Callback, &r);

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
    // Waits for at most 200 rounds of 10 ms, two seconds in all. Exactly two reports are due, one
    // for each EPERM case; the open by this process adds none.
    for (int i = 0; i < 200 && calls.size() < 2; ++i) {
        auto more = r.Take();
        calls.insert(calls.end(), more.begin(), more.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(calls.size(), 2u);
    // The reported name is spelled as on disk, although the pattern is in upper case.
    EXPECT_EQ(calls[0].name, "X:\\Secret\\a.txt");
    EXPECT_EQ(calls[1].name, "X:\\Secret\\Inner\\b.txt");
    // The kernel already has its answer when the report arrives, so the callback can no longer
    // decide; its allow above left both files refused.
    EXPECT_EQ(calls[0].decides, 0u);
    EXPECT_NE(calls[0].pid, static_cast<uint32_t>(getpid()));

    char notice[128];
    ASSERT_GT(tarnex.TakeNotice(session, notice, sizeof notice), 0);
    EXPECT_NE(std::string(notice).find("Creation"), std::string::npos);

    EXPECT_EQ(tarnex.Close(session), 0);
    // The same files again, now all expected to open: closing the session has to lift every
    // refusal.
    for (const auto& c : cases)
        EXPECT_EQ(OpenInChild(folder / c.file), 0) << c.file;
}

// What someone who wants a blocked file would try, each pinned as refused or as a
// limit (the table in docs/file-protection.md, "Getting round a file rule").
TEST_F(TarnexTest, FanotifyBypassAttempts) {
    if (std::string reason = FanotifyRefusal(); !reason.empty())
        GTEST_SKIP() << reason;
    fs::path drive = root / "host-x";    // X:
    // Names under this folder have no Windows path, so no pattern can match them. A refusal there
    // must come from recognising the file itself.
    fs::path nowhere = root / "nodrive"; // on no drive of the machine
    fs::path mount = root / "mnt";
    for (const fs::path& folder : {drive / "Secret", drive / "Public", nowhere, mount})
        fs::create_directories(folder);
    for (const char* file : {"report.doc", "moved.doc"})
        root.WriteFile(fs::path("host-x/Secret") / file, "secret");
    root.WriteFile("machine.ini",
                   "[Drivers]\r\nFiles=fanotify\r\n[Drives]\r\nX=fixed:" + drive.string() + "\r\n");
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
    ASSERT_EQ(tarnex.AddEntry(session, TNX_ACCESS_OPEN, "*X:\\SECRET\\*.DOC", "", &Recorder::Callback, &r),
              0);

    // After the rule: links, a rename, a new file linked away before anyone opened it, a bind mount.
    fs::create_hard_link(report, nowhere / "after.lnk");
    fs::create_symlink(report, nowhere / "symbolic.doc");
    // The new name is outside Secret and ends in .txt, so the pattern no longer matches it; the
    // refusal has to follow the file.
    fs::rename(drive / "Secret/moved.doc", drive / "Public/moved.txt");
    root.WriteFile("host-x/Secret/new.doc", "made after the rule");
    root.WriteFile("host-x/Secret/fresh.doc", "made after the rule");
    fs::create_hard_link(drive / "Secret/fresh.doc", nowhere / "fresh.lnk");
    // Mounting needs privileges, so the outcome is kept and the other cases run without it.
    bool bound = ::mount((drive / "Secret").c_str(), mount.c_str(), nullptr, MS_BIND, nullptr) == 0;
    struct Unmount {
        fs::path path;
        bool bound;
        // Runs on every way out of the test, also after a failed ASSERT, while the folder still
        // exists, as root belongs to the fixture. MNT_DETACH lets the mount go even when something
        // still uses it.
        ~Unmount() {
            if (bound)
                ::umount2(path.c_str(), MNT_DETACH);
        }
    } unmount{mount, bound};

    // The inner lambda keeps its own copy of the path, so it can run later in the child, after the
    // temporary made in the table is gone.
    auto open = [](fs::path path) { return [path] { return OpenErrno(path.c_str()); }; };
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
        {"renamed after the rule", open(drive / "Public/moved.txt"), EPERM},
        {"/proc/self/fd of a path-only descriptor",
         [&] {
             // O_PATH gives a handle to the place without opening the content. Going through
             // /proc/self/fd then makes a real open, and that is the one judged.
             int fd = ::open(report.c_str(), O_PATH | O_CLOEXEC);
             return fd < 0 ? errno : OpenErrno(("/proc/self/fd/" + std::to_string(fd)).c_str());
         },
         EPERM},
        {"a copy by another program",
         [&] {
             // The shell passes on only the exit code of cp, so any failure to copy is counted as
             // EPERM.
             return TestSupport::Shell("cp '" + report.string() + "' '" + (nowhere / "copy.doc").string() +
                                       "' 2>/dev/null") == 0
                        ? 0
                        : EPERM;
         },
         EPERM},
        {"the host name in another case", open(drive / "SECRET/REPORT.DOC"), ENOENT},
        // Limits: what the rule cannot see.
        {"a copy made before the rule", open(nowhere / "copy-before.doc"), 0},
        {"a file made after the rule, linked away before it was opened", open(nowhere / "fresh.lnk"), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InChild(c.attempt), c.error) << c.what;
    EXPECT_EQ(held.ReadNow(), 0) << "a descriptor opened before the rule keeps reading (a limit)";
    // cp may leave an empty target behind; only a copy with content in it would count as a
    // failure.
    EXPECT_FALSE(fs::exists(nowhere / "copy.doc") && fs::file_size(nowhere / "copy.doc") > 0);
    if (bound) {
        // These two stand apart from the table because they make sense only when the mount
        // succeeded.
        EXPECT_EQ(InChild(open(mount / "report.doc")), EPERM) << "through a bind mount";
        EXPECT_EQ(InChild(open(mount / "new.doc")), EPERM)
            << "a file made after the rule, through a bind mount";
    }

    // Every refusal is reported under the name the rule was made for.
    std::vector<Recorder::Call> calls;
    // Nine cases of the table end in EPERM, and the bind mount adds more, so nine is the least to
    // wait for, within about two seconds.
    for (int i = 0; i < 200 && calls.size() < 9; ++i) {
        auto more = r.Take();
        calls.insert(calls.end(), more.begin(), more.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(calls.size(), 9u);
    for (const auto& call : calls)
        EXPECT_EQ(call.name.rfind("X:\\Secret\\", 0), 0u) << call.name;
    EXPECT_EQ(tarnex.Close(session), 0);
    // Skipping comes last, after the other checks have run, so a machine without the mount still
    // tests everything else.
    if (!bound)
        GTEST_SKIP() << "no bind mount here (not root?): that case was not tried";
}

} // namespace
