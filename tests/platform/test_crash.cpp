#include "common/exception.h"
#include "common/log.h"
#include "platform/threads/crash.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The faults are real: the sanitizers must not report them first.
#define FAULTING __attribute__((noinline, no_sanitize("address", "undefined")))

FAULTING void WriteThroughNull() {
    // The pointer is volatile as well as its target, so the compiler cannot see that it is null
    // and has to emit the store.
    volatile int* volatile pointer = nullptr;
    *pointer = 1;
}

FAULTING void DivideByZero() {
    // Volatile operands keep the division at run time; with plain constants the compiler could
    // drop it or fold it.
    volatile int dividend = 7;
    volatile int divisor = 0;
    volatile int quotient = dividend / divisor;
    (void)quotient;
}

// Each frame stays in use after the call, so that no optimiser can turn the
// recursion into a loop.
FAULTING int Recurse(volatile char* previous) {
    volatile char frame[256];
    frame[0] = previous != nullptr ? static_cast<char>(previous[0] + 1) : 0;
    // A live caller's array cannot share its address with this one, so this exit is not taken; the
    // recursion ends when the stack runs out.
    if (previous == frame)
        return 0;
    return Recurse(frame) + frame[1];
}

FAULTING void OverflowStack() {
    Recurse(nullptr);
}

FAULTING void IllegalInstruction() {
    // On x86 this is an undefined instruction, which the kernel reports as SIGILL.
    __builtin_trap();
}

struct FaultCase {
    const char* name;
    void (*fault)();
    int signal;
    Platform::DWORD code;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of the raw
// bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

class CrashReport : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CrashReport, ChildWritesOneWin32ErrorLineAndDiesOfTheSignal) {
    const FaultCase& c = GetParam();
    TestSupport::TempRoot root;
    const std::string path = (root / "Rules.log").string();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Common::CLogFile log;
        log.Open(path.c_str(), []() { return Common::CAnsiString("Crash test"); });
        c.fault();
        // Reached only if the fault did not kill the child. Exiting here stops the child from
        // running the parent's checks, and a normal exit fails WIFSIGNALED there.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    const std::string expected = Common::OneLineReport(Common::CWin32Exception(c.code)).str();
    // The time varies, so only its shape is matched; group 1 takes all that follows the tab and
    // must equal the report exactly.
    const std::regex stamp(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\]\t(.*))");
    std::istringstream lines(root.ReadFile("Rules.log"));
    std::string line;
    int reports = 0;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (line.find("WIN32 ERROR:") == std::string::npos)
            continue;
        ++reports;
        ASSERT_TRUE(std::regex_match(line, match, stamp)) << line;
        EXPECT_EQ(match[1].str(), expected);
    }
    EXPECT_EQ(reports, 1);
}

INSTANTIATE_TEST_SUITE_P(Faults, CrashReport,
                         ::testing::Values(FaultCase{"NullWrite", &WriteThroughNull, SIGSEGV, 0xC0000005},
                                           FaultCase{"IntegerDivide", &DivideByZero, SIGFPE, 0xC0000094},
                                           FaultCase{"StackOverflow", &OverflowStack, SIGSEGV, 0xC00000FD},
                                           FaultCase{"Illegal", &IllegalInstruction, SIGILL, 0xC000001D}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CrashCodes, SignalsMapToTheFaultTable) {
    struct Case {
        int signal;
        int code;
        // Tells apart two faults with the same signal and sub-code: SIGSEGV with SEGV_MAPERR gives
        // 0xC0000005 without it and 0xC00000FD with it.
        bool guard;
        Platform::DWORD expected;
    };
    const Case cases[] = {
        {SIGSEGV, SEGV_MAPERR, false, 0xC0000005},
        {SIGSEGV, SEGV_MAPERR, true, 0xC00000FD},
        {SIGBUS, BUS_ADRALN, false, 0x80000002},
        {SIGBUS, BUS_ADRERR, false, 0xC0000006},
        {SIGFPE, FPE_INTDIV, false, 0xC0000094},
        {SIGFPE, FPE_INTOVF, false, 0xC0000095},
        {SIGFPE, FPE_FLTDIV, false, 0xC000008E},
        {SIGFPE, FPE_FLTOVF, false, 0xC0000091},
        {SIGFPE, FPE_FLTUND, false, 0xC0000093},
        {SIGFPE, FPE_FLTRES, false, 0xC000008F},
        {SIGFPE, FPE_FLTINV, false, 0xC0000090},
        {SIGFPE, FPE_FLTSUB, false, 0xC000008C},
        {SIGILL, ILL_ILLOPN, false, 0xC000001D},
        {SIGILL, ILL_PRVOPC, false, 0xC0000096},
        {SIGTRAP, TRAP_BRKPT, false, 0x80000003},
        {SIGTRAP, TRAP_TRACE, false, 0x80000004},
        {SIGTERM, 0, false, 0},
    };
    for (const auto& c : cases) {
        Platform::DWORD code = Platform::CrashCodeForSignal(c.signal, c.code, c.guard);
        EXPECT_EQ(code, c.expected) << c.signal << "/" << c.code;
        // Every code it yields has its own text.
        if (code != 0) {
            EXPECT_STRNE(Common::FaultMessage(code), "Unknown exception");
        }
    }
}

} // namespace
