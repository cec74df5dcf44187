// The table of machine.ini and secrets.ini settings: what is reported, with
// its line, and what is left alone.
#include "agent/machine_settings.h"
#include "platform/machine/profile.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <string>
#include <vector>

namespace {

using Rules::CheckSettings;
using Rules::SettingsFile;

std::vector<std::string> Lines(const std::vector<Rules::SettingProblem>& problems) {
    std::vector<std::string> lines;
    for (const auto& problem : problems)
        lines.push_back(Rules::DescribeProblem(problem));
    return lines;
}

TEST(MachineSettings, EveryUnknownSectionKeyAndValueIsNamedWithItsLine) {
    const std::string text = "; a comment\n"
                             "[system]\n"
                             "family=9X\n"
                             "Major=256\n"
                             "ComputerName=any text\n"
                             "[Drives]\n"
                             "C=fixed\n"
                             "E=removable:/media/usb\n"
                             "F=usb\n"
                             "Drive=fixed\n"
                             "[Drivers]\n"
                             "Files=\n"
                             "Network=NFQUEUE\n"
                             "Network=sim\n"
                             "NetworkFailure=half\n"
                             "[Audit]\n"
                             "RotationSeconds=0\n"
                             "[Pipes]\n"
                             "FrameTimeout=0\n"
                             "MaxConnections=12x\n"
                             "[Printers]\n"
                             "Anything=goes\n"
                             "[DRIVERS]\n"
                             "Files=simm\n";
    EXPECT_EQ(
        Lines(CheckSettings(text, SettingsFile::Machine)),
        (std::vector<std::string>{
            "machine.ini line 4: [system] Major=256: not a whole number from 0 to 255",
            "machine.ini line 9: [Drives] F=usb: not TYPE or TYPE:FOLDER with TYPE fixed, removable, remote, "
            "cdrom or ramdisk",
            "machine.ini line 10: [Drives] Drive: not a setting the system reads",
            "machine.ini line 14: [Drivers] Network again: only the first one is read",
            "machine.ini line 15: [Drivers] NetworkFailure=half: not closed or open",
            "machine.ini line 17: [Audit] RotationSeconds=0: not a whole number from 1 to 604800",
            "machine.ini line 20: [Pipes] MaxConnections=12x: not a whole number from 1 to 65536",
            "machine.ini line 21: [Printers]: not a section the system reads",
            "machine.ini line 23: [DRIVERS] again: only the first one is read",
        }));
    // One section alone, as the agent checks [Drivers] at its start.
    EXPECT_EQ(Lines(CheckSettings(text, SettingsFile::Machine, "Drivers")),
              (std::vector<std::string>{
                  "machine.ini line 14: [Drivers] Network again: only the first one is read",
                  "machine.ini line 15: [Drivers] NetworkFailure=half: not closed or open",
                  "machine.ini line 23: [DRIVERS] again: only the first one is read",
              }));
}

TEST(MachineSettings, ASecretsProblemNeverShowsTheSecret) {
    const std::string text = "[Secrets]\r\n"
                             "CipherKey=0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdeX\r\n"
                             "ArchivePassword=Pass-word\r\n"
                             "DriverPassword=abc123\r\n"
                             "Key=x\r\n";
    const auto lines = Lines(CheckSettings(text, SettingsFile::Secrets, {}, "secrets.ini"));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "secrets.ini line 2: [Secrets] CipherKey: not 64 hexadecimal digits",
                         "secrets.ini line 3: [Secrets] ArchivePassword: not letters and digits only",
                         "secrets.ini line 5: [Secrets] Key: not a setting the system reads",
                     }));
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("Pass-word"), std::string::npos) << line;
}

// The root's machine.ini may include a settings file of the host: its settings
// win key by key, the root's others stay, and both are checked.
TEST(MachineSettings, AnIncludedFileAddsItsSettingsAndIsCheckedToo) {
    TestSupport::TempRoot root;
    root.WriteFile("etc/machine.ini", "[Drivers]\nFiles=none\nNetworkQueue=x\n[System]\nMinor=3\n");
    root.WriteFile("machine.ini",
                   "[Include]\nFile=" + (root / "etc/machine.ini").string() +
                       "\n[System]\nMinor=1\nMajor=5\n[Drivers]\nFiles=sim\nNetwork=nfqueue\n");
    Platform::ClearProfileCache();
    EXPECT_EQ(Platform::MachineValue("Drivers", "Files"), "none");
    EXPECT_EQ(Platform::MachineValue("Drivers", "Network"), "nfqueue");
    EXPECT_EQ(Platform::MachineValue("System", "Minor"), "3");
    EXPECT_EQ(Platform::MachineValue("System", "Major"), "5");
    const std::string included = (root / "etc/machine.ini").string();
    EXPECT_EQ(
        Lines(Rules::CheckDriverSettings(root / "machine.ini")),
        (std::vector<std::string>{included + " line 3: [Drivers] NetworkQueue=x: not a whole number from 1 "
                                             "to 65535"}));

    // A file that cannot be read adds nothing; the check says so.
    root.WriteFile("machine.ini",
                   "[Include]\nFile=" + (root / "none.ini").string() + "\n[System]\nMinor=1\n");
    Platform::ClearProfileCache();
    EXPECT_EQ(Platform::MachineValue("System", "Minor"), "1");
    EXPECT_EQ(Lines(Rules::CheckMachineFile(root / "machine.ini")),
              (std::vector<std::string>{(root / "none.ini").string() + ": cannot be read"}));
    EXPECT_TRUE(Rules::CheckDriverSettings(root / "machine.ini").empty());
}

// The settings file the package installs names every setting commented out
// with its default: each one, set, is a setting the system reads.
TEST(MachineSettings, EverySettingTheShippedFileNamesIsOneTheSystemReads) {
    std::ifstream shipped(std::string(MORVIK_SOURCE_DIR) + "/packaging/etc/machine.ini");
    ASSERT_TRUE(shipped);
    std::istringstream lines(std::string(std::istreambuf_iterator<char>(shipped), {}));
    std::string text;
    std::size_t settings = 0;
    for (std::string line; std::getline(lines, line);) {
        // ";Key=value" is a setting; "; ..." is a comment.
        if (line.size() > 1 && line[0] == ';' && line[1] != ' ' && line.find('=') != std::string::npos) {
            line.erase(0, 1);
            ++settings;
        }
        text += line + "\n";
    }
    EXPECT_GT(settings, 20u);
    EXPECT_EQ(Lines(Rules::CheckSettings(text, Rules::SettingsFile::Machine)), std::vector<std::string>());
}

} // namespace
