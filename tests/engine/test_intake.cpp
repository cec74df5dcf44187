// Rules-file intake: packages accepted and stored line by line in the saved
// settings, refused by version, refused when they are no package or a hostile
// one, copied locally from removable and network drives, and the bookkeeping of
// DIDazu.ini, Task.ini and Settings.bin.
#include "agent/layout.h"
#include "common/ini.h"
#include "common/registry.h"
#include "engine/rules.h"
#include "engine/saved_settings.h"
#include "platform/machine/os_version.h"
#include "platform/machine/paths.h"
#include "support/files.h"
#include "support/process.h"
#include "support/saved_settings.h"
#include "support/temp_root.h"
#include "support/zip_maker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Rules;
using Common::CAnsiString;

namespace fs = std::filesystem;

namespace {

const char* const kSecrets = "[Secrets]\n"
                             "CipherKey=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\n"
                             "ArchivePassword=unused-here\n";

// A rules file of version 1.0 for the computer WS01 with the address 10.1.2.3.
const char* const kRules10 = "[PARAMETERS]\r\n"
                             "VERSION=1.0\r\n"
                             "Password=Secret\r\n"
                             "[FILEOPENING]\r\n"
                             "*_PC=c:\\games\\*.exe|c:\\tmp\\x.exe\r\n"
                             "ws01_PC=c:\\ws01.exe\r\n"
                             "10.1.2.3_PC=c:\\addr.exe\r\n"
                             "OTHER_PC=c:\\other.exe\r\n"
                             "bob_USER=c:\\bob.exe\r\n"
                             "MESSAGE=Opening is Blocked\r\n"
                             "NOBODY=c:\\nobody.exe\r\n"
                             "[DISPLAY]\r\n"
                             "*_PC=NOWALLPAPER\r\n"
                             "[MYSTERY]\r\n"
                             "*_PC=x\r\n"
                             "[EMPTY]\r\n";

using TestSupport::ReadBytes;
using TestSupport::Shell;
using TestSupport::WriteBytes;

// Turns a Windows path into the place on the host where the simulated drive keeps it, so that a
// test can look at the file directly. A path that does not resolve fails the test but still
// returns a value.
fs::path Host(const CAnsiString& windows) {
    Platform::ResolvedPath resolved;
    EXPECT_EQ(Platform::ResolvePath(windows.str(), resolved), 0u) << windows.str();
    return resolved.host;
}

// One workstation: a fresh machine root (WS01, 10.1.2.3, drive E: removable) and
// a started engine. Without setup values the program lives in
// C:\Program Files\Morvik, which is also the base folder.
class Machine {
public:
    // The order matters: the ini files and folders are written first, then the machine facts and
    // the layout are read again for this root, and the engine is built and started last. Some
    // tests make several machines in one process, each with a root of its own.
    Machine() {
        root.WriteFile("secrets.ini", kSecrets);
        root.WriteFile("machine.ini", "[System]\nFamily=NT\nMajor=5\nMinor=1\nComputerName=WS01\n"
                                      "[Network]\nAddresses=10.1.2.3\n"
                                      "[Drives]\nC=fixed\nE=removable:" +
                                          (root / "stick").string() + "\n");
        fs::create_directories(root / "drives/c/WINDOWS"); // where DIDazu.ini lives
        fs::create_directories(root / "stick");
        fs::create_directories(root / "unc/server/share");
        Platform::ReloadMachineFacts();
        Rules::ReloadInstallationLayout();
        engine = std::make_unique<CRules>();
        engine->Start();
    }
    // Needs an engine to stop, so a test that resets the pointer to play a stopped agent has to
    // put a new engine there before it ends.
    ~Machine() {
        engine->Stop();
        engine.reset();
        Rules::ReloadInstallationLayout();
    }

    fs::path C(const std::string& relative) const { return root / "drives/c" / relative; }

    // A package holding the rules text as Rules.rls, made with rulesctl.
    void Package(const fs::path& zip, const std::string& rules) const {
        // Each call overwrites the same work file, because the member in the archive has to be
        // called Rules.rls whatever the zip is named.
        WriteBytes(root / "work/Rules.rls", rules);
        fs::create_directories(zip.parent_path());
        // The zip path is quoted for the shell because some tests write below "Program Files",
        // which holds a space.
        std::string command = (TestSupport::BinDir() / "rulesctl").string() + " package " +
                              (root / "work/Rules.rls").string() + " -o '" + zip.string() + "'";
        // A failed ASSERT leaves this helper but not the calling test, which goes on without the
        // package.
        ASSERT_EQ(Shell(command), 0) << command;
    }

    // Runs a Python script; `zipfile` is imported and `path` is the zip to write.
    void PythonZip(const fs::path& zip, const std::string& body) const {
        ASSERT_EQ(TestSupport::MakeZip(zip, body), 0) << body;
    }

    void Process(const CAnsiString& path) { engine->ProcessRulesFile(path); }

    std::string Log() const { return root.ReadFile("drives/c/Program Files/Morvik/Agent/Rules.log"); }

    // The deciphered saved value: "PC" or "USER", the section and the target;
    // nothing when it is missing.
    std::optional<std::string> Stored(const char* branch, const char* section, const char* target) {
        return TestSupport::SavedMachineValue(*engine, {branch, section, target});
    }
    // Parameters are saved directly under the rules key, so the path has one part instead of the
    // branch, section and target that Stored uses.
    std::optional<std::string> Parameter(const char* name) {
        return TestSupport::SavedMachineValue(*engine, {name});
    }

    // Everything an import may change: the saved settings, the accepted version
    // and the backup.
    std::string Snapshot() {
        // Walks the key's own values and those of its direct subkeys and takes them as the
        // registry holds them, without deciphering. Two snapshots are equal when nothing in them
        // was rewritten, which is how the tests show that a refused package left no trace.
        std::string text;
        try {
            Common::CRegistry key;
            key.Open(Common::HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules", 0, Common::KEY_READ);
            Common::CMyList<CAnsiString> names;
            key.ListValues(names);
            names.ForEach([&](const CAnsiString& name) {
                text += name.str() + "=" + key.ReadString(name).str() + "\n";
            });
            Common::CMyList<CAnsiString> subkeys;
            key.ListSubkeys(subkeys);
            subkeys.ForEach([&](const CAnsiString& subkey) {
                Common::CRegistry child;
                // Opened relative to the parent's handle, so the parent key has to stay open
                // during the walk.
                child.Open(key.Handle(), subkey.str(), 0, Common::KEY_READ);
                child.ListValues(names);
                names.ForEach([&](const CAnsiString& name) {
                    text += subkey.str() + "\\" + name.str() + "=" + child.ReadString(name).str() + "\n";
                });
            });
        } catch (const Common::CStructException&) {
            // A missing rules key ends up here, because opening it throws. The marker makes "no
            // settings" differ from "settings without values".
            text += "(no saved settings)\n";
        }
        // Added outside the try block, so the version and the backup are compared even when there
        // are no saved settings.
        text += "accepted=" + AcceptedVersion() + "\n";
        text += "backup=" + ReadBytes(C("Program Files/Morvik/Profiles/Settings.bin")) + "\n";
        return text;
    }

    // Read from the agent's settings file, not from the registry. The VERSION parameter in the
    // saved settings is a second record of the same number, and the two can differ after an
    // interrupted import.
    std::string AcceptedVersion() const {
        return Common::ReadIniValue(AgentSettingsFile(), "RULES", "Version", "").str();
    }

    bool RulesFolderEmpty() const {
        fs::path folder = Host(RulesFolder().Path());
        std::error_code ec;
        // A folder that was never made counts as empty, since either way no extracted file is left
        // behind.
        return !fs::exists(folder, ec) || fs::is_empty(folder, ec);
    }

    // Declared before the engine, so it is destroyed after it: the folder is still there while the
    // engine goes down.
    TestSupport::TempRoot root;
    std::unique_ptr<CRules> engine;
};

// The number of times the text occurs in the log.
std::size_t Occurrences(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    // The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
    // twice in "aaa".
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++count;
    return count;
}

} // namespace

TEST(Intake, ValidPackageIsStoredLineByLineWithItsBookkeeping) {
    Machine m;
    fs::path zip = m.C("In/Rules.zip");
    m.Package(zip, kRules10);
    WriteBytes(m.C("Program Files/Morvik/Task.ini"),
               "[RULES]\r\nFile=C:\\In\\Rules.zip\r\n[OTHER]\r\nA=1\r\n");

    m.Process("C:\\In\\Rules.zip");

    EXPECT_EQ(m.Stored("PC", "FILEOPENING", "*"), "C:\\GAMES\\*.EXE|C:\\TMP\\X.EXE");
    EXPECT_EQ(m.Stored("PC", "FILEOPENING", "WS01"), "C:\\WS01.EXE");
    EXPECT_EQ(m.Stored("PC", "FILEOPENING", "10.1.2.3"), "C:\\ADDR.EXE");
    EXPECT_EQ(m.Stored("USER", "FILEOPENING", "BOB"), "C:\\BOB.EXE");
    EXPECT_EQ(m.Stored("PC", "FILEOPENING", "MESSAGE"), "Opening is Blocked");
    EXPECT_EQ(m.Stored("PC", "DISPLAY", "*"), "NOWALLPAPER");
    EXPECT_EQ(m.Stored("PC", "FILEOPENING", "OTHER"), std::nullopt) << "a line for another computer";
    EXPECT_EQ(m.Stored("PC", "FILEOPENING", "NOBODY"), std::nullopt);
    EXPECT_EQ(m.Stored("PC", "MYSTERY", "*"), std::nullopt);
    EXPECT_EQ(m.Parameter("VERSION"), "1.0");
    EXPECT_EQ(m.Parameter("PASSWORD"), "Secret");

    Common::CRegistry key;
    key.Open(Common::HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules", 0, Common::KEY_READ);
    EXPECT_EQ(key.ReadString("").str(), Rules::SavedSettings::kLayoutMark);

    EXPECT_EQ(m.AcceptedVersion(), "1.0");
    EXPECT_EQ(ReadBytes(m.C("Program Files/Morvik/Profiles/Settings.bin")), ReadBytes(zip));
    EXPECT_TRUE(fs::exists(zip)) << "a package on a fixed drive stays where it is";
    CAnsiString task = TaskFile();
    EXPECT_TRUE(Common::ReadIniValue(task, "RULES", "File", "").IsEmpty());
    EXPECT_EQ(Common::ReadIniValue(task, "OTHER", "A", "").str(), "1");
    EXPECT_TRUE(m.RulesFolderEmpty());

    std::string log = m.Log();
    for (const char* line : {"Processing file.", "Processing file [C:\\In\\Rules.zip]",
                             "Reading and saving file.", "Policies written 4"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST(Intake, NewPackageReplacesTheSavedSettingsOfTheOldOne) {
    Machine m;
    m.Package(m.C("In/a.zip"), kRules10);
    m.Process("C:\\In\\a.zip");
    // Has neither a FILEOPENING section nor a password, so both have to vanish below: an accepted
    // package replaces the saved settings and is not merged into them.
    m.Package(m.C("In/b.zip"), "[PARAMETERS]\r\nVERSION=1.1\r\n[BLOCKEDPORTS]\r\n*_PC=8080\r\n");
    m.Process("C:\\In\\b.zip");

    EXPECT_EQ(m.Stored("PC", "BLOCKEDPORTS", "*"), "8080");
    EXPECT_EQ(m.Stored("PC", "FILEOPENING", "*"), std::nullopt);
    EXPECT_EQ(m.Parameter("PASSWORD"), std::nullopt);
    EXPECT_EQ(m.AcceptedVersion(), "1.1");
    EXPECT_EQ(ReadBytes(m.C("Program Files/Morvik/Profiles/Settings.bin")), ReadBytes(m.C("In/b.zip")));
    // The log still holds the first import, but that one wrote 4, so this text can come just from
    // the second.
    EXPECT_NE(m.Log().find("Policies written 1"), std::string::npos);
}

TEST(Intake, RefusedPackagesChangeNothingThatIsApplied) {
    struct Case {
        const char* what;
        std::string python; // writes the package to `path`; empty: rulesctl with `rules`
        std::string rules;
        const char* logLine;
    };
    // Version 9.0 is above the accepted 1.0, so a package carrying this text cannot be refused for
    // its version. If it is refused, the archive around it was the reason.
    const std::string higher = "[PARAMETERS]\r\nVERSION=9.0\r\n[FILEOPENING]\r\n*_PC=c:\\evil.exe\r\n";
    // The first three fail on the version: equal to 1.0, below it, or missing, which reads as
    // 0.0.0, as do random bytes. The others fail as archives. The symlink entry is marked as made
    // on Unix (system 3), with its file mode in the upper 16 bits of the attributes. The zip bomb
    // unpacks to 8 << 20 = 8388608 zero bytes from a small file. The truncated one carries 20000
    // random bytes, which hardly compress, so cutting the file in half loses real data and the
    // directory at its end.
    const Case cases[] = {
        {"same version as applied", "", kRules10, "WARNING: The file 1.0 is actually applied."},
        {"older than accepted", "", "[PARAMETERS]\r\nVERSION=0.9\r\n[SETUP]\r\n*_PC=x\r\n",
         "WARNING: The file 0.9 is old, it can not be processed."},
        {"no version at all", "", "[SETUP]\r\n*_PC=x\r\n",
         "WARNING: The file 0.0.0 is old, it can not be processed."},
        {"no Rules.rls",
         "zipfile.ZipFile(path, 'w').writestr('Other.rls', '[PARAMETERS]\\nVERSION=9.0\\n')\n", "",
         "Rules file not found. The file not contains valid policies."},
        {"not an archive", "open(path, 'wb').write(b'[PARAMETERS]\\r\\nVERSION=9.0\\r\\n' * 50)\n", "",
         "COMPRESSION ERROR"},
        {"entry ..\\..\\x",
         "with zipfile.ZipFile(path, 'w') as z:\n    z.writestr('Rules.rls', '''" + higher +
             "''')\n    z.writestr('..\\\\..\\\\x', 'x')\n",
         "", "Structure error in zip file."},
        {"absolute entry",
         "with zipfile.ZipFile(path, 'w') as z:\n    z.writestr('Rules.rls', '''" + higher +
             "''')\n    z.writestr('/tmp/morvik-intake-absolute', 'x')\n",
         "", "Structure error in zip file."},
        {"symlink entry",
         "with zipfile.ZipFile(path, 'w') as z:\n    z.writestr('Rules.rls', '''" + higher +
             "''')\n    i = zipfile.ZipInfo('link')\n    i.create_system = 3\n    i.external_attr = 0o120777 "
             "<< "
             "16\n    z.writestr(i, '/etc/passwd')\n",
         "", "Structure error in zip file."},
        {"zip bomb",
         "with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:\n    z.writestr('Rules.rls', '''" +
             higher + "''')\n    z.writestr('zeros.bin', bytes(8 << 20))\n",
         "", "Disk full."},
        {"truncated archive",
         "import os\nwith zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:\n    "
         "z.writestr('Rules.rls', '''" +
             higher +
             "''')\n    z.writestr('noise.bin', os.urandom(20000))\ndata = open(path, 'rb').read()\n"
             "open(path, 'wb').write(data[:len(data) // 2])\n",
         "", "Unexpected end of zip file."},
        {"Rules.rls of random bytes",
         "import random\nrandom.seed(3)\nzipfile.ZipFile(path, 'w').writestr('Rules.rls', "
         "bytes(random.getrandbits(8) "
         "for _ in range(4000)))\n",
         "", "WARNING: The file 0.0.0 is old, it can not be processed."},
    };

    // One machine serves all the cases, so each refusal is measured against the same accepted
    // package, and leftovers of one case would show in the next.
    Machine m;
    m.Package(m.C("In/good.zip"), kRules10);
    m.Process("C:\\In\\good.zip");
    ASSERT_EQ(m.AcceptedVersion(), "1.0");
    const std::string before = m.Snapshot();
    // A zip begins with the letters PK. Without this check, an empty backup would compare equal in
    // every case and prove nothing.
    ASSERT_NE(before.find("backup=PK"), std::string::npos);

    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "bad" + std::to_string(number++) + ".zip";
        if (c.python.empty())
            m.Package(m.C("In/" + name), c.rules);
        else
            m.PythonZip(m.C("In/" + name), c.python);
        // The log grows through the whole test. Remembering its length lets the checks below look
        // at the lines of this case alone, so an earlier "Policies written" cannot disturb them.
        std::size_t logged = m.Log().size();

        m.Process(CAnsiString("C:\\In\\") + name);

        std::string log = m.Log().substr(logged);
        EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
        EXPECT_EQ(log.find("Policies written"), std::string::npos) << log;
        // Nothing may differ: not the saved settings, nor the accepted version, nor the backup.
        EXPECT_EQ(m.Snapshot(), before);
        EXPECT_TRUE(m.RulesFolderEmpty());
    }
    EXPECT_FALSE(fs::exists("/tmp/morvik-intake-absolute"));
    EXPECT_FALSE(fs::exists(m.root / "drives/c/x"));
    EXPECT_FALSE(fs::exists(m.root / "drives/c/Program Files/Morvik/Agent/x"));

    // A package whose extraction failed half-way leaves nothing that a later
    // package without Rules.rls could be taken for.
    m.PythonZip(m.C("In/none.zip"), "zipfile.ZipFile(path, 'w').writestr('Other.rls', 'x')\n");
    m.Process("C:\\In\\none.zip");
    EXPECT_EQ(m.Snapshot(), before);
}

TEST(Intake, VersionsAreComparedNumberByNumber) {
    struct Case {
        const char* first;
        const char* second;
        bool accepted;
    };
    const Case cases[] = {
        {"1.9", "1.10", true},
        {"1.2.0", "1.2", false},
        {"1.0.0", "1.0", false}, // not "actually applied" as text, but older than 1.0.0
        {"7.2.1", "7.2.1.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        // A new machine for each pair, so that the first package meets no accepted version from
        // the pair before.
        Machine m;
        m.Package(m.C("In/first.zip"), std::string("[PARAMETERS]\r\nVERSION=") + c.first + "\r\n");
        m.Process("C:\\In\\first.zip");
        m.Package(m.C("In/second.zip"), std::string("[PARAMETERS]\r\nVERSION=") + c.second + "\r\n");
        m.Process("C:\\In\\second.zip");
        EXPECT_EQ(m.AcceptedVersion(), c.accepted ? c.second : c.first);
        std::string log = m.Log();
        // That warning is for versions with the same text. No pair here has that, so a refusal has
        // to be reported as "is old" instead.
        EXPECT_EQ(log.find("is actually applied"), std::string::npos);
        EXPECT_EQ(log.find("is old") != std::string::npos, !c.accepted) << log;
    }
}

TEST(Intake, PackagesOffTheFixedDrivesAreExtractedFromALocalCopy) {
    Machine m;
    // The folder "stick" is what machine.ini gives as the removable drive E:, so this file is
    // E:\Rules.zip to the engine.
    m.Package(m.root / "stick/Rules.zip", kRules10);
    m.Process("E:\\Rules.zip");
    EXPECT_EQ(m.AcceptedVersion(), "1.0");
    EXPECT_TRUE(fs::exists(m.root / "stick/Rules.zip")) << "the package itself is not touched";
    EXPECT_TRUE(m.RulesFolderEmpty()) << "RulesCopy.rls deleted";

    // The share \\server\share is found under unc/server/share. The version has to rise to 1.1, or
    // the package would be refused before the network path is put to the test.
    m.Package(m.root / "unc/server/share/Rules.zip", "[PARAMETERS]\r\nVERSION=1.1\r\n[SETUP]\r\n*_PC=x\r\n");
    m.Process("\\\\server\\share\\Rules.zip");
    EXPECT_EQ(m.AcceptedVersion(), "1.1");
    EXPECT_EQ(ReadBytes(m.C("Program Files/Morvik/Profiles/Settings.bin")),
              ReadBytes(m.root / "unc/server/share/Rules.zip"));
    EXPECT_TRUE(m.RulesFolderEmpty());

    // Where no local copy can be made, a removable package fails on the copy
    // while one on the fixed drive does not need it.
    fs::path rules = Host(RulesFolder().Path());
    // A folder with the name of the local copy stands in its way, so no file can be written there.
    fs::create_directories(rules / "RulesCopy.rls");
    m.Package(m.root / "stick/Rules12.zip", "[PARAMETERS]\r\nVERSION=1.2\r\n");
    m.Process("E:\\Rules12.zip");
    // Version 1.2 would have been accepted, so staying at 1.1 shows that the import ended at the
    // copy.
    EXPECT_EQ(m.AcceptedVersion(), "1.1");
    EXPECT_NE(m.Log().find("Copying rules file locally."), std::string::npos);
    // This call does nothing when the folder exists, so the obstacle is in place whether or not
    // the failed import removed it.
    fs::create_directories(rules / "RulesCopy.rls");
    m.Package(m.C("In/Rules12.zip"), "[PARAMETERS]\r\nVERSION=1.2\r\n");
    // The same version from drive C: goes through with the obstacle still there, which shows that
    // a fixed drive's package is read in place.
    m.Process("C:\\In\\Rules12.zip");
    EXPECT_EQ(m.AcceptedVersion(), "1.2");
}

TEST(Intake, TheBackupIsProcessedWithoutItsNameAndNotCopiedOntoItself) {
    Machine m;
    m.Package(m.C("In/Rules.zip"), kRules10);
    m.Process("C:\\In\\Rules.zip");
    const std::string backup = ReadBytes(m.C("Program Files/Morvik/Profiles/Settings.bin"));

    // The saved settings are deleted while the agent is down: at the next start
    // the backup is processed as a new rules file.
    m.engine->Stop();
    // The engine is stopped and destroyed before its settings are deleted, so that it neither
    // holds the key open nor writes to it afterwards.
    m.engine.reset();
    {
        Common::CRegistry rules;
        // The parent key is opened because the tree to delete is named relative to it.
        rules.Open(Platform::HKEY_LOCAL_MACHINE, "Software\\Morvik", 0, Common::KEY_ALL_ACCESS);
        ASSERT_EQ(Platform::RegDeleteTree(rules.Handle(), "Rules"), 0u);
    }
    std::size_t logged = m.Log().size();
    m.engine = std::make_unique<CRules>();
    m.engine->Start();

    std::string log = m.Log().substr(logged);
    EXPECT_NE(log.find("WARNING: Settings were deleted, processing backup file."), std::string::npos) << log;
    EXPECT_NE(log.find("Policies written 4"), std::string::npos) << log;
    // The backup's import leaves out the line that names the file, and also the "Copying file."
    // step, since the source is already the backup. The bytes compared below show that it came
    // through unchanged.
    EXPECT_EQ(log.find("Processing file ["), std::string::npos) << log;
    EXPECT_EQ(log.find("Copying file."), std::string::npos) << log;
    EXPECT_EQ(ReadBytes(m.C("Program Files/Morvik/Profiles/Settings.bin")), backup);
    EXPECT_EQ(m.Stored("PC", "FILEOPENING", "WS01"), "C:\\WS01.EXE");
}

TEST(Intake, PackagesOfTheZipToolAndOfPythonAreAccepted) {
    Machine m;
    // The lines end in a bare LF here, unlike the CRLF of the other rules texts, and have to be
    // read just the same.
    WriteBytes(m.root / "work/Rules.rls", "[PARAMETERS]\nVERSION=2.0\n[BLOCKEDIPS]\n*_PC=10.0.0.9\n");
    WriteBytes(m.root / "work/Policies.rls", "[x]\n");
    fs::create_directories(m.C("In"));
    // The tool runs inside the work folder, so the members are stored under their bare names and
    // not with the folders leading to them.
    ASSERT_EQ(Shell("cd " + (m.root / "work").string() + " && zip -q " + m.C("In/tool.zip").string() +
                    " Rules.rls Policies.rls"),
              0);
    m.Process("C:\\In\\tool.zip");
    EXPECT_EQ(m.AcceptedVersion(), "2.0");
    EXPECT_EQ(m.Stored("PC", "BLOCKEDIPS", "*"), "10.0.0.9");

    // Tests three liberties at once: the member is called RULES.RLS in capitals, the target
    // ws01_pc is in small letters, and another member has a backslash in its name. Version 2.1 is
    // above the 2.0 just accepted.
    m.PythonZip(m.C("In/python.zip"), R"(
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('RULES.RLS', '[PARAMETERS]\r\nVERSION=2.1\r\n[AUTHPORTS]\r\nws01_pc=443\r\n')
    z.writestr('Policies\\desk.pol', 'desk')
)");
    m.Process("C:\\In\\python.zip");
    EXPECT_EQ(m.AcceptedVersion(), "2.1");
    EXPECT_EQ(m.Stored("PC", "AUTHPORTS", "WS01"), "443");
    EXPECT_TRUE(m.RulesFolderEmpty());
}

TEST(Intake, StartupPackageBesideTheProgramComesFirstAndIsDeleted) {
    Machine m;
    // Despite its extension this file is a zip package, not a rules text; it just bears the name
    // looked for in the base folder.
    m.Package(m.C("Program Files/Morvik/Rules.rls"), kRules10);
    // Version 5.0 is higher than 1.0, so if this package were taken as well at the start, the
    // accepted version would show it.
    m.Package(m.C("In/task.zip"), "[PARAMETERS]\r\nVERSION=5.0\r\n");
    WriteBytes(m.C("Program Files/Morvik/Task.ini"), "[RULES]\r\nFile=C:\\In\\task.zip\r\n");

    // Found when the engine starts.
    m.engine->Stop();
    // The new engine is built before the assignment destroys the old one, so for a moment both
    // exist. The old one has to be stopped by then.
    m.engine = std::make_unique<CRules>();
    m.engine->Start();
    EXPECT_EQ(m.AcceptedVersion(), "1.0");
    EXPECT_FALSE(fs::exists(m.C("Program Files/Morvik/Rules.rls")))
        << "Rules.rls of the base folder is deleted";
    EXPECT_EQ(Common::ReadIniValue(TaskFile(), "RULES", "File", "").str(), "C:\\In\\task.zip")
        << "the entry of another package stays waiting";

    // Without a package beside the program, the one Task.ini names.
    WriteBytes(m.C("Program Files/Morvik/Task.ini"), "[RULES]\r\nFile=C:\\In\\task.zip\r\n");
    // Called directly on the running engine, without a restart. With Rules.rls gone from the base
    // folder, the search goes on to Task.ini.
    m.engine->LoadStartupRulesFile();
    EXPECT_EQ(m.AcceptedVersion(), "5.0");
    EXPECT_TRUE(fs::exists(m.C("In/task.zip")));

    // Nothing waiting: nothing processed.
    std::size_t logged = m.Log().size();
    // The entry was used up by the import before, so this call finds neither source.
    m.engine->LoadStartupRulesFile();
    EXPECT_EQ(m.Log().substr(logged).find("Processing file"), std::string::npos);
    // Counted over the whole log: one for 1.0 and one for 5.0. The 5.0 package has no rules at
    // all, yet its import logs the line too.
    EXPECT_EQ(Occurrences(m.Log(), "Policies written"), 2u);
}

TEST(Intake, ABackupIsNotProcessedWhileTheCipherFails) {
    Machine m;
    m.Package(m.C("In/Rules.zip"), kRules10);
    m.Process("C:\\In\\Rules.zip");
    m.engine->Stop();
    m.engine.reset();
    // Without the cipher key the saved settings cannot be read: that is not
    // their absence, and the backup is not taken for them.
    m.root.WriteFile("secrets.ini", "[Secrets]\n");
    std::size_t logged = m.Log().size();
    m.engine = std::make_unique<CRules>();
    m.engine->Start();
    std::string log = m.Log().substr(logged);
    EXPECT_EQ(Occurrences(log, "processing backup file."), 0u) << log;
    EXPECT_EQ(Occurrences(log, "WARNING: The saved settings can not be read"), 1u) << log;
}

// Unlike a cipher that fails, a version that a working cipher cannot read is
// damaged: the settings are rebuilt from their backup.
TEST(Intake, ADamagedVersionIsRebuiltFromTheBackup) {
    Machine m;
    m.Package(m.C("In/Rules.zip"), kRules10);
    m.Process("C:\\In\\Rules.zip");
    m.engine->MachineKey().WriteString(m.engine->EncodeName("VERSION").str(), "not a ciphered text");
    m.engine->Stop();
    m.engine.reset();
    std::size_t logged = m.Log().size();
    m.engine = std::make_unique<CRules>();
    m.engine->Start();
    std::string log = m.Log().substr(logged);
    EXPECT_EQ(Occurrences(log, "processing backup file."), 1u) << log;
    EXPECT_EQ(m.Parameter("VERSION"), "1.0");
}

TEST(Intake, TheBackupsImportLeavesTheWaitingPackageOfTaskIniToBeTaken) {
    Machine m;
    m.Package(m.C("In/a.zip"), kRules10);
    m.Process("C:\\In\\a.zip");
    // While the agent is down its saved settings go, and a new package waits.
    m.engine->Stop();
    m.engine.reset();
    {
        Common::CRegistry rules;
        rules.Open(Platform::HKEY_LOCAL_MACHINE, "Software\\Morvik", 0, Common::KEY_ALL_ACCESS);
        ASSERT_EQ(Platform::RegDeleteTree(rules.Handle(), "Rules"), 0u);
    }
    // Made after the agent went down, so the engine first meets it through Task.ini at the next
    // start.
    m.Package(m.C("In/b.zip"), "[PARAMETERS]\r\nVERSION=2.0\r\n[BLOCKEDPORTS]\r\n*_PC=8080\r\n");
    WriteBytes(m.C("Program Files/Morvik/Task.ini"), "[RULES]\r\nFile=C:\\In\\b.zip\r\n");
    std::size_t logged = m.Log().size();

    m.engine = std::make_unique<CRules>();
    // Two imports run in this start: first the backup with version 1.0, as the settings are gone,
    // then b.zip with 2.0. If the backup's import emptied the Task.ini entry, b.zip would never be
    // taken.
    m.engine->Start();

    std::string log = m.Log().substr(logged);
    EXPECT_NE(log.find("processing backup file."), std::string::npos) << log;
    EXPECT_NE(log.find("Processing file [C:\\In\\b.zip]"), std::string::npos) << log;
    EXPECT_EQ(m.AcceptedVersion(), "2.0");
    EXPECT_EQ(m.Stored("PC", "BLOCKEDPORTS", "*"), "8080");
    // The backup had brought this rule back for a moment; the import of b.zip replaced it again.
    EXPECT_EQ(m.Stored("PC", "FILEOPENING", "*"), std::nullopt);
    EXPECT_EQ(ReadBytes(m.C("Program Files/Morvik/Profiles/Settings.bin")), ReadBytes(m.C("In/b.zip")));
    EXPECT_TRUE(Common::ReadIniValue(TaskFile(), "RULES", "File", "").IsEmpty());
}

TEST(Intake, ABookkeepingCutShortByAKillIsMadeWholeAtTheNextStart) {
    // The state a kill leaves after the settings of b.zip (2.0) committed: the
    // accepted version, the backup and Task.ini still those of before.
    for (bool staged : {true, false}) {
        SCOPED_TRACE(staged ? "the staged copy is there" : "no staged copy: the package is copied");
        Machine m;
        m.Package(m.C("In/a.zip"), kRules10);
        m.Process("C:\\In\\a.zip");
        const std::string oldBackup = ReadBytes(m.C("Program Files/Morvik/Profiles/Settings.bin"));
        m.Package(m.C("In/b.zip"), "[PARAMETERS]\r\nVERSION=2.0\r\n[BLOCKEDPORTS]\r\n*_PC=8080\r\n");
        // b.zip is imported in full first, and then the three records that are written after the
        // settings are turned back by hand. The saved settings themselves stay at 2.0.
        m.Process("C:\\In\\b.zip");
        ASSERT_EQ(m.AcceptedVersion(), "2.0");
        m.engine->Stop();
        m.engine.reset();
        // From here on the settings file says 1.0 while the saved settings say 2.0, which is the
        // mismatch the next start has to resolve.
        Common::WriteIniValue(AgentSettingsFile(), "RULES", "Version", "1.0");
        WriteBytes(m.C("Program Files/Morvik/Profiles/Settings.bin"), oldBackup);
        if (staged)
            WriteBytes(m.C("Program Files/Morvik/Profiles/Settings.new"), ReadBytes(m.C("In/b.zip")));
        // The entry makes the next start take b.zip again, and this is what leads to the repair.
        WriteBytes(m.C("Program Files/Morvik/Task.ini"), "[RULES]\r\nFile=C:\\In\\b.zip\r\n");
        std::size_t logged = m.Log().size();

        m.engine = std::make_unique<CRules>();
        m.engine->Start();

        std::string log = m.Log().substr(logged);
        // The package is compared with the 2.0 of the saved settings. Against the 1.0 in the
        // settings file it would count as newer and be written a second time, which the next check
        // rules out.
        EXPECT_NE(log.find("WARNING: The file 2.0 is actually applied."), std::string::npos) << log;
        EXPECT_EQ(log.find("Policies written"), std::string::npos) << log;
        EXPECT_EQ(m.AcceptedVersion(), "2.0");
        // Both rounds end with the same backup, whether its bytes came from the staged
        // Settings.new or from the package itself.
        EXPECT_EQ(ReadBytes(m.C("Program Files/Morvik/Profiles/Settings.bin")), ReadBytes(m.C("In/b.zip")));
        EXPECT_FALSE(fs::exists(m.C("Program Files/Morvik/Profiles/Settings.new")));
        EXPECT_TRUE(Common::ReadIniValue(TaskFile(), "RULES", "File", "").IsEmpty())
            << "nothing waits any more";
        EXPECT_EQ(m.Stored("PC", "BLOCKEDPORTS", "*"), "8080");
    }
}

TEST(Intake, APackageOverALimitIsRefusedWholeAndSaysWhy) {
    struct Case {
        const char* setting;
        const char* limit;
        std::vector<std::string> extraMembers;
        std::vector<const char*> logged;
    };
    const Case cases[] = {
        {"MaxRulesFileBytes", "50", {}, {"MaxRulesFileBytes", "94 bytes, more than 50"}},
        {"MaxRulesFileLines", "5", {}, {"MaxRulesFileLines", "line 6 is over the limit"}},
        {"MaxPackageMembers",
         "2",
         {"a.txt", "b.txt"},
         {"MaxPackageMembers", "3 members, more than the 2 allowed"}},
    };
    const std::string rules = "[PARAMETERS]\r\nVERSION=2.0\r\n[FILEOPENING]\r\n*_PC=c:\\a.exe\r\n"
                              "ws01_PC=c:\\b.exe\r\nbob_USER=c:\\c.exe\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        Machine m;
        m.Package(m.C("In/good.zip"), kRules10);
        m.Process("C:\\In\\good.zip");
        const std::string before = m.Snapshot();
        Common::WriteIniValue(AgentSettingsFile(), "RULES", c.setting, c.limit);
        WriteBytes(m.root / "work/Rules.rls", rules);
        std::string command = (TestSupport::BinDir() / "rulesctl").string() + " package " +
                              (m.root / "work/Rules.rls").string();
        for (const std::string& member : c.extraMembers) {
            WriteBytes(m.root / "work" / member, member);
            command += " " + (m.root / "work" / member).string();
        }
        command += " -o " + m.C("In/big.zip").string();
        ASSERT_EQ(Shell(command), 0) << command;
        WriteBytes(m.C("Program Files/Morvik/Task.ini"), "[RULES]\r\nFile=C:\\In\\big.zip\r\n");
        std::size_t logged = m.Log().size();

        m.Process("C:\\In\\big.zip");

        std::string log = m.Log().substr(logged);
        for (const char* text : c.logged)
            EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
        EXPECT_EQ(log.find("Policies written"), std::string::npos) << log;
        EXPECT_EQ(m.Snapshot(), before);
        EXPECT_TRUE(m.RulesFolderEmpty());
    }
}

TEST(Intake, LinesHoldingControlCharactersAreSkippedAndNamed) {
    Machine m;
    // The text is split after \x01 because the "a" of "ary" is a hex digit and would be read as
    // part of the escape. The last line is a std::string with an explicit length, as a plain C
    // string would end at the NUL inside it.
    m.Package(m.C("In/bin.zip"), std::string("[PARAMETERS]\r\nVERSION=3.0\r\n[FILEOPENING]\r\n"
                                             "*_PC=c:\\kept.exe\r\n"
                                             "ws01_PC=c:\\bin\x01"
                                             "ary.exe\r\n"
                                             "bob\x7f_USER=c:\\x.exe\r\n"
                                             "alice_USER=c:\\tab\there.exe\r\n") +
                                     std::string("bob_USER=c:\\nul\0.exe\r\n", 23));
    m.Process("C:\\In\\bin.zip");

    EXPECT_EQ(m.AcceptedVersion(), "3.0") << "the package is still taken";
    EXPECT_EQ(m.Stored("PC", "FILEOPENING", "*"), "C:\\KEPT.EXE");
    // The tab is the one control character here that is let through. It is saved as it stands,
    // with the text around it in upper case.
    EXPECT_EQ(m.Stored("USER", "FILEOPENING", "ALICE"), "C:\\TAB\tHERE.EXE") << "a tab is text";
    EXPECT_EQ(m.Stored("PC", "FILEOPENING", "WS01"), std::nullopt);
    EXPECT_EQ(m.Stored("USER", "FILEOPENING", "BOB"), std::nullopt);
    std::string log = m.Log();
    for (const char* line :
         {"Line 5 ([FILEOPENING] WS01_PC) holds a control character, skipped.",
          "Line 6 ([FILEOPENING] BOB\\x7F_USER) holds a control character, skipped.",
          "Line 8 ([FILEOPENING] BOB_USER) holds a control character, skipped.", "Policies written 2"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}
