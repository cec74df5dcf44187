// The Debian package: cpack packs this build, dpkg installs the package into a
// throw-away root (never the host's /usr or dpkg database), and every file is
// where the unit starts the agent and the loader finds its components; the
// packed programs run from there.
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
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

std::string Quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

TEST(Package, InstalledIntoAThrowAwayRoot) {
    if (TestSupport::Shell("command -v dpkg-deb >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "dpkg-deb is not installed (package dpkg): no Debian package can be made or opened";
    TestSupport::TempRoot scratch;
    const fs::path log = scratch / "log";

    // The package of this build, made as `make package` makes it.
    const fs::path cpack = fs::path(MORVIK_TEST_CMAKE).parent_path() / "cpack";
    ASSERT_EQ(TestSupport::Shell("cd " + Quoted(scratch.Path()) + " && " + Quoted(cpack) + " --config " +
                                 Quoted(fs::path(MORVIK_TEST_BUILDDIR) / "CPackConfig.cmake") + " -B " +
                                 Quoted(scratch / "package") + " > " + Quoted(log) + " 2>&1"),
              0)
        << ReadText(log);
    fs::path deb;
    for (const auto& entry : fs::directory_iterator(scratch / "package"))
        if (entry.path().extension() == ".deb")
            deb = entry.path();
    ASSERT_FALSE(deb.empty()) << ReadText(log);

    // Its control part: the maintainer scripts that lay out the root and stop
    // the service, and the dependencies.
    const std::string control = (scratch / "control").string();
    ASSERT_EQ(TestSupport::Shell("dpkg-deb -e " + Quoted(deb) + " '" + control + "'"), 0);
    for (const char* script : {"postinst", "prerm", "postrm"})
        EXPECT_TRUE(fs::is_regular_file(fs::path(control) / script)) << script;
    const std::string fields = ReadText(fs::path(control) / "control");
    EXPECT_NE(fields.find("Package: morvik-rules\n"), std::string::npos) << fields;
    EXPECT_TRUE(std::regex_search(fields, std::regex("\nDepends: .*systemd"))) << fields;

    // lintian finds no error and no warning (its notes, "I:", are not counted).
    if (TestSupport::Shell("command -v lintian >/dev/null 2>&1") == 0) {
        const fs::path lint = scratch / "lintian.out";
        TestSupport::Shell("lintian --tag-display-limit 0 " + Quoted(deb) + " > " + Quoted(lint) + " 2>&1");
        std::istringstream lines(ReadText(lint));
        std::string line, faults;
        while (std::getline(lines, line))
            if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0)
                faults += line + "\n";
        EXPECT_EQ(faults, "") << ReadText(lint);
    } else {
        ADD_FAILURE() << "lintian is not installed (make deps installs it)";
    }

    // As root, dpkg itself installs it into a root file system of its own with
    // an empty package database; the maintainer scripts are not run (they would
    // run on the host: systemctl, the host's /var/lib/morvik). Otherwise the
    // files are extracted as dpkg would install them.
    const fs::path root = scratch / "root";
    if (geteuid() == 0) {
        fs::create_directories(root / "var/lib/dpkg/info");
        fs::create_directories(root / "var/lib/dpkg/updates");
        scratch.WriteFile("root/var/lib/dpkg/status", "");
        scratch.WriteFile("root/var/lib/dpkg/available", "");
        ASSERT_EQ(TestSupport::Shell("dpkg --root=" + Quoted(root) + " --unpack " + Quoted(deb) + " > " +
                                     Quoted(log) + " 2>&1"),
                  0)
            << ReadText(log);
        const std::string listed = (scratch / "listed").string();
        ASSERT_EQ(TestSupport::Shell("dpkg --root=" + Quoted(root) + " -L morvik-rules > '" + listed + "'"),
                  0);
        EXPECT_NE(ReadText(listed).find("/usr/lib/morvik/Rules\n"), std::string::npos) << ReadText(listed);
    } else {
        ASSERT_EQ(TestSupport::Shell("dpkg-deb -x " + Quoted(deb) + " " + Quoted(root)), 0);
    }

    // The unit starts the program where the package put it, beside every
    // component the loader looks for in the program's folder.
    const std::string unit = ReadText(root / "usr/lib/systemd/system/morvik-rules.service");
    std::smatch exec;
    ASSERT_TRUE(std::regex_search(unit, exec, std::regex("\nExecStart=(/[^\n ]+)\n"))) << unit;
    const fs::path program = root / fs::path(exec[1].str()).relative_path();
    EXPECT_EQ(program, root / "usr/lib/morvik/Rules");
    EXPECT_EQ(access(program.c_str(), X_OK), 0) << program;
    std::size_t components = 0;
    for (const auto& entry : fs::directory_iterator(MORVIK_TEST_LIBDIR)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("lib", 0) != 0 || entry.path().extension() != ".so" || name == "libtestlib.so")
            continue;
        ++components;
        EXPECT_TRUE(fs::is_regular_file(program.parent_path() / name)) << name;
    }
    EXPECT_GE(components, 8u);
    EXPECT_EQ(fs::read_symlink(root / "usr/bin/rulesctl"), "../lib/morvik/rulesctl");
    for (const char* file :
         {"usr/lib/morvik/haltapp", "usr/share/morvik/Policies.rls", "usr/share/man/man1/rulesctl.1.gz",
          "usr/share/man/man8/Rules.8.gz", "usr/share/man/man5/Rules.rls.5.gz",
          "usr/share/man/man5/morvik-machine.ini.5.gz", "usr/share/bash-completion/completions/rulesctl",
          "usr/share/doc/morvik-rules/administering.md", "usr/share/doc/morvik-rules/copyright",
          "usr/share/doc/morvik-rules/changelog.gz"})
        EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
    // The settings file is the package's conffile (dpkg unpacks it as
    // .dpkg-new until it is configured); every line of it but the section
    // lines is a comment or blank, so installing it changes nothing.
    EXPECT_EQ(ReadText(fs::path(control) / "conffiles"), "/etc/morvik/machine.ini\n");
    {
        fs::path settings = root / "etc/morvik/machine.ini";
        if (!fs::exists(settings))
            settings += ".dpkg-new";
        ASSERT_TRUE(fs::is_regular_file(settings)) << settings;
        std::istringstream lines(ReadText(settings));
        std::string line;
        while (std::getline(lines, line))
            EXPECT_TRUE(line.empty() || line[0] == ';' || line[0] == '[') << line;
    }

    // The packed programs run from there: the agent answers --help, and
    // rulesctl lays out a machine root as the package's postinst does.
    TestSupport::ProcessResult help =
        TestSupport::RunProgram(scratch.Path(), {program.string(), "--help"}, "Rules");
    EXPECT_EQ(help.code, 0) << help.err;
    EXPECT_NE(help.out.find("Rules /FILE=PACKAGE"), std::string::npos) << help.out;
    TestSupport::ProcessResult init =
        TestSupport::RunProgram(scratch.Path(),
                                {"env", "-u", "MORVIK_LIBDIR", (root / "usr/bin/rulesctl").string(), "--root",
                                 (root / "var/lib/morvik").string(), "init", "--computer", "WS01"},
                                "init");
    EXPECT_EQ(init.code, 0) << init.err;
    EXPECT_NE(init.out.find("policy definitions C:\\Program Files\\Morvik\\Policies.rls"), std::string::npos)
        << init.out;
}

} // namespace
