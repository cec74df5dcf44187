// The package's postinst on the service's states, in a mount namespace of its
// own: /run, /var/lib, /etc/systemd/system and the unit folder are empty
// tmpfs there, systemctl and rulesctl are stand-ins that record their calls,
// and the real deb-systemd-helper and deb-systemd-invoke do the rest. The host's
// units, their states and its machine root are never touched.
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What systemctl answers: the state deb-systemd-helper's links give.
// clang-format off
const char kFakeSystemctl[] = R"SH(#!/bin/sh
unit=morvik-rules.service
wants=/etc/systemd/system/multi-user.target.wants
case " $* " in
*" is-enabled "*)
    if [ "$(readlink /etc/systemd/system/$unit)" = /dev/null ]; then echo masked; exit 1; fi
    if [ -e $wants/$unit ]; then echo enabled; exit 0; fi
    echo disabled; exit 1 ;;
*" is-active "*) exit 1 ;;
*" preset "*) mkdir -p $wants && ln -sf /lib/systemd/system/$unit $wants/$unit ;;
esac
for word in "$@"; do
    case "$word" in -*) ;; *) echo "$word" >> "$CALLS"; break ;; esac
done
)SH";
// clang-format on

TEST(MaintainerScripts, AnUpgradeLeavesADisabledOrMaskedServiceSo) {
    if (geteuid() != 0 || TestSupport::Shell("command -v unshare deb-systemd-helper deb-systemd-invoke "
                                             ">/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root, unshare and init-system-helpers";
    TestSupport::TempRoot scratch;
    const fs::path bin = scratch / "bin";
    fs::create_directories(bin);
    scratch.WriteFile("bin/systemctl", kFakeSystemctl);
    scratch.WriteFile("bin/rulesctl", "#!/bin/sh\necho \"rulesctl $*\" >> \"$CALLS\"\n");
    fs::permissions(bin / "systemctl", fs::perms::owner_all);
    fs::permissions(bin / "rulesctl", fs::perms::owner_all);
    // The container's policy may forbid starting services: here every start is allowed.
    scratch.WriteFile("bin/policy-rc.d", "#!/bin/sh\nexit 0\n");
    fs::permissions(bin / "policy-rc.d", fs::perms::owner_all);
    const std::string postinst = MORVIK_TEST_SOURCEDIR "/packaging/debian/postinst";
    const std::string unit = MORVIK_TEST_SOURCEDIR "/packaging/morvik-rules.service.in";
    const std::string calls = (scratch / "calls").string();
    const std::string script = scratch.Path().string() + "/steps.sh";
    // Each step: what the administrator did, then postinst, then the calls it made and the state.
    // clang-format off
    scratch.WriteFile("steps.sh", R"SH(set -e
mount -t tmpfs none /run && mkdir -p /run/systemd/system
mount -t tmpfs none /var/lib
mount -t tmpfs none /etc/systemd/system
for d in /lib/systemd/system /usr/lib/systemd/system; do mount -t tmpfs none $d; done
if [ -e /usr/sbin/policy-rc.d ]; then mount --bind "$BIN/policy-rc.d" /usr/sbin/policy-rc.d; fi
cp ")SH" + unit + R"SH(" /lib/systemd/system/morvik-rules.service
step() {
    : > "$CALLS"
    sh ")SH" + postinst + R"SH(" configure "$1" > /dev/null 2>&1
    echo "$2: $(grep -v '^rulesctl' "$CALLS" | tr '\n' ';') $(systemctl is-enabled morvik-rules.service)"
}
step "" install
step 7.1.0 upgrade
rm /etc/systemd/system/multi-user.target.wants/morvik-rules.service
step 7.1.0 disabled
ln -s /dev/null /etc/systemd/system/morvik-rules.service
step 7.1.0 masked
rm /etc/systemd/system/morvik-rules.service
mkdir -p /var/lib/morvik && printf '[System]\nFamily=NT\n' > /var/lib/morvik/machine.ini
step 7.1.0 still-disabled
cat /var/lib/morvik/machine.ini
)SH");
    // clang-format on
    const std::string out = (scratch / "out").string();
    const int code = TestSupport::Shell(
        "CALLS='" + calls + "' BIN='" + bin.string() +
        "' DPKG_MAINTSCRIPT_PACKAGE=morvik-rules DPKG_MAINTSCRIPT_NAME=postinst PATH='" + bin.string() +
        ":/usr/sbin:/usr/bin:/sbin:/bin' unshare -m --propagation private sh '" + script + "' > '" + out +
        "' 2>&1");
    ASSERT_EQ(code, 0) << ReadText(out);
    EXPECT_EQ(ReadText(out), "install: preset;daemon-reload;start; enabled\n"
                             "upgrade: daemon-reload;restart; enabled\n"
                             "disabled: daemon-reload; disabled\n"
                             "masked: daemon-reload; masked\n"
                             "still-disabled: daemon-reload; disabled\n"
                             "[System]\nFamily=NT\n\n[Include]\nFile=/etc/morvik/machine.ini\n");
}

} // namespace
