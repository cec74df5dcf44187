// Keeping the process out of core files where a system-call filter refuses
// setting limits (the unit's @resources): a core size already none is taken
// as kept, any other is a failure.
#include "platform/process/process.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>

namespace {

#if defined(__x86_64__)
// setrlimit and prlimit64 fail with EPERM; every other call passes.
bool RefuseSettingLimits() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setrlimit, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prlimit64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(CoreLimit, UnderAFilterThatRefusesLimitsANoneAlreadySetCounts) {
    for (rlim_t before : {rlim_t{0}, rlim_t{4096}}) {
        TestSupport::ChildProcess child([before](TestSupport::ChildProcess&) {
            const rlimit limit{before, before};
            if (::setrlimit(RLIMIT_CORE, &limit) != 0 || !RefuseSettingLimits())
                return 2;
            return Platform::KeepMemoryOutOfDumps() == 0 ? 0 : 1;
        });
        EXPECT_EQ(child.Wait(10000), before == 0 ? 0 : 1) << before;
    }
}
#endif

} // namespace
