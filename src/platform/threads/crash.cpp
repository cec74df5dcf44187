#include "platform/threads/crash.h"

#include "platform/base/text.h"
#include "platform/base/time.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

namespace Platform {

namespace {

constexpr DWORD kCodes[] = {
    0xC0000005, // access violation
    0xC00000FD, // stack overflow
    0x80000002, // misaligned data
    0xC0000006, // page not loadable
    0xC0000094, // integer divide by zero
    0xC0000095, // integer overflow
    0xC000008C, // array bounds
    0xC000008D, // float denormal operand
    0xC000008E, // float divide by zero
    0xC000008F, // float inexact result
    0xC0000090, // float invalid operation
    0xC0000091, // float overflow
    0xC0000093, // float underflow
    0xC000001D, // illegal instruction
    0xC0000096, // privileged instruction
    0x80000003, // breakpoint
    0x80000004, // single step
};
constexpr std::size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};

// The fault is a stack overflow when its address is this close to the stack
// pointer: below it (pushes, calls) or inside a frame just being set up.
constexpr std::uintptr_t kGuardBelow = 64 * 1024;
constexpr std::uintptr_t kGuardAbove = 1024 * 1024;

constexpr std::size_t kAltStackSize = 64 * 1024;
constexpr std::size_t kPathSize = 4096;
constexpr off_t kLogLimit = 102400;
constexpr char kTruncated[] = "\n\n*** LOG TRUNCATED ***\n";

// Pre-formatted report lines, one per code; replaced lines are freed.
std::atomic<char*> reports[kCodeCount];
std::mutex setupLock;

// The log path: written into the buffer not in use, then published.
char pathBuffers[2][kPathSize];
std::atomic<int> currentPath{-1};

std::atomic<bool> reporting{false};

std::size_t CodeIndex(DWORD code) {
    for (std::size_t i = 0; i < kCodeCount; ++i)
        if (kCodes[i] == code)
            return i;
    return kCodeCount;
}

// --- async-signal-safe helpers -------------------------------------------

struct LineBuffer {
    char text[512];
    std::size_t length = 0;

    void Append(const char* s, std::size_t n) {
        for (std::size_t i = 0; i < n && length < sizeof(text); ++i)
            text[length++] = s[i];
    }
    void Append(const char* s) { Append(s, std::strlen(s)); }
    void Digits(unsigned value, int width) {
        char digits[10];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && count < 10);
        for (int i = count; i < width; ++i)
            Append("0", 1);
        while (count > 0)
            Append(&digits[--count], 1);
    }
    void Hex(DWORD value) {
        for (int shift = 28; shift >= 0; shift -= 4)
            Append(&Text::kHexDigits[(value >> shift) & 0xF], 1);
    }
};

bool WriteAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// "[MM/dd/yyyy HH:mm:ss.mmm]\t" of the current local time.
void AppendTimestamp(LineBuffer& line) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t units = (static_cast<std::int64_t>(now.tv_sec) + LastUtcOffsetSeconds()) * 10000000LL +
                         now.tv_nsec / 100 + 116444736000000000LL;
    SYSTEMTIME local{};
    if (units < 0 || !FileTimeToSystemTime(UInt64ToFileTime(static_cast<std::uint64_t>(units)), local)) {
        line.Append("[MM/dd/yyyy.000]\t");
        return;
    }
    line.Append("[");
    line.Digits(local.wMonth, 2);
    line.Append("/");
    line.Digits(local.wDay, 2);
    line.Append("/");
    line.Digits(local.wYear, 4);
    line.Append(" ");
    line.Digits(local.wHour, 2);
    line.Append(":");
    line.Digits(local.wMinute, 2);
    line.Append(":");
    line.Digits(local.wSecond, 2);
    line.Append(".");
    line.Digits(local.wMilliseconds, 3);
    line.Append("]\t");
}

void WriteReport(DWORD code) {
    int index = currentPath.load(std::memory_order_acquire);
    if (index < 0)
        return;
    const char* path = pathBuffers[index];

    LineBuffer head;
    struct stat info {};
    if (::stat(path, &info) == 0 && info.st_size >= kLogLimit && ::unlink(path) == 0)
        head.Append(kTruncated);
    AppendTimestamp(head);

    std::size_t codeIndex = CodeIndex(code);
    const char* report =
        codeIndex < kCodeCount ? reports[codeIndex].load(std::memory_order_acquire) : nullptr;
    LineBuffer fallback;
    if (report == nullptr) {
        fallback.Append("WIN32 ERROR:  Code: ");
        if (static_cast<std::int32_t>(code) < 0) {
            fallback.Append("-");
            fallback.Digits(0u - code, 1);
        } else {
            fallback.Digits(code, 1);
        }
        fallback.Append(" (0x");
        fallback.Hex(code);
        fallback.Append(") Unknown exception");
        fallback.text[fallback.length < sizeof(fallback.text) ? fallback.length : sizeof(fallback.text) - 1] =
            0;
        report = fallback.text;
    }

    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    WriteAll(fd, head.text, head.length);
    WriteAll(fd, report, std::strlen(report));
    WriteAll(fd, "\n", 1);
    ::close(fd);
}

std::uintptr_t StackPointer(void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    if (uc == nullptr)
        return 0;
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#else
    return 0;
#endif
}

bool AtStackGuard(const siginfo_t* info, void* context) {
    if (info == nullptr || info->si_signo != SIGSEGV)
        return false;
    std::uintptr_t sp = StackPointer(context);
    std::uintptr_t address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (sp == 0 || address == 0)
        return false;
    return address + kGuardBelow >= sp && address <= sp + kGuardAbove;
}

void Handler(int signal, siginfo_t* info, void* context) {
    int savedErrno = errno;
    // One report per process, even when several threads fault at once.
    if (!reporting.exchange(true)) {
        DWORD code =
            CrashCodeForSignal(signal, info != nullptr ? info->si_code : 0, AtStackGuard(info, context));
        WriteReport(code);
    }
    // Die of the signal: with the default action back in place, the pending
    // signal ends the process as soon as the handler returns.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
    errno = savedErrno;
}

// The alternate stack of a thread, released when the thread ends.
struct AltStack {
    void* memory = nullptr;

    ~AltStack() {
        if (memory == nullptr)
            return;
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
        ::munmap(memory, kAltStackSize);
    }
};

thread_local AltStack threadAltStack;

} // namespace

std::span<const DWORD> CrashCodes() {
    return std::span<const DWORD>(kCodes, kCodeCount);
}

DWORD CrashCodeForSignal(int signal, int signalCode, bool atStackGuard) {
    switch (signal) {
    case SIGSEGV:
        return atStackGuard ? 0xC00000FD : 0xC0000005;
    case SIGBUS:
        if (signalCode == BUS_ADRALN)
            return 0x80000002;
        if (signalCode == BUS_ADRERR || signalCode == BUS_OBJERR)
            return 0xC0000006;
        return 0xC0000005;
    case SIGFPE:
        switch (signalCode) {
        case FPE_INTDIV:
            return 0xC0000094;
        case FPE_INTOVF:
            return 0xC0000095;
        case FPE_FLTDIV:
            return 0xC000008E;
        case FPE_FLTOVF:
            return 0xC0000091;
        case FPE_FLTUND:
            return 0xC0000093;
        case FPE_FLTRES:
            return 0xC000008F;
        case FPE_FLTSUB:
            return 0xC000008C;
        default:
            return 0xC0000090;
        }
    case SIGILL:
        return signalCode == ILL_PRVOPC || signalCode == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
    case SIGTRAP:
        return signalCode == TRAP_TRACE ? 0x80000004 : 0x80000003;
    default:
        return 0;
    }
}

void SetCrashReport(DWORD code, std::string_view line) {
    std::size_t index = CodeIndex(code);
    if (index >= kCodeCount)
        return;
    char* copy = new char[line.size() + 1];
    std::memcpy(copy, line.data(), line.size());
    copy[line.size()] = '\0';
    std::lock_guard<std::mutex> guard(setupLock);
    delete[] reports[index].exchange(copy, std::memory_order_acq_rel);
}

void SetCrashLogPath(std::string_view path) {
    std::lock_guard<std::mutex> guard(setupLock);
    if (path.empty() || path.size() >= kPathSize) {
        currentPath.store(-1, std::memory_order_release);
        return;
    }
    int next = currentPath.load(std::memory_order_relaxed) == 0 ? 1 : 0;
    std::memcpy(pathBuffers[next], path.data(), path.size());
    pathBuffers[next][path.size()] = '\0';
    currentPath.store(next, std::memory_order_release);
}

std::string CrashLogPath() {
    std::lock_guard<std::mutex> guard(setupLock);
    int index = currentPath.load(std::memory_order_acquire);
    return index < 0 ? std::string() : std::string(pathBuffers[index]);
}

void InstallCrashHandler() {
    PrepareThreadForCrashReports();
    struct sigaction action {};
    action.sa_sigaction = &Handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals)
        ::sigaction(signal, &action, nullptr);
}

void PrepareThreadForCrashReports() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_size >= kAltStackSize / 2)
        return;
    if (threadAltStack.memory == nullptr) {
        void* memory =
            ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            return;
        threadAltStack.memory = memory;
    }
    stack_t stack{};
    stack.ss_sp = threadAltStack.memory;
    stack.ss_size = kAltStackSize;
    stack.ss_flags = 0;
    ::sigaltstack(&stack, nullptr);
}

} // namespace Platform
