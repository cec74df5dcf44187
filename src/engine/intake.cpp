// The road of a rules package through the engine: a local copy when the package
// is not on a fixed drive, extraction into the rules folder, the version test
// against the applied and the accepted version, and on acceptance every line of
// Rules.rls stored ciphered under the machine rules key, with DIDazu.ini, Task.ini
// and the backup Settings.bin brought up to date. The rules folder is left empty
// after every import, accepted, refused or failed.
#include "agent/archive.h"
#include "agent/layout.h"
#include "agent/version.h"
#include "common/directory.h"
#include "common/exception.h"
#include "common/ini.h"
#include "engine/rules.h"
#include "engine/saved_settings.h"
#include "platform/drives.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "policies/entry.h"

namespace Rules {

using Common::CDirectory;
using Common::CScopedLock;
using Common::CStructException;
using Common::CSystemException;

namespace {

using SavedSettings::kLayoutMark;
using SavedSettings::kNoVersion;
constexpr const char* kMachineRulesKey = SavedSettings::kRulesKeyPath;

bool IsFile(const CAnsiString& path) {
    DWORD attributes = Platform::GetFileAttributes(path.str());
    return attributes != Platform::INVALID_FILE_ATTRIBUTES &&
           (attributes & Platform::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

CAnsiString BackupFile() {
    return ProfilesFolder().Combine("Settings.bin");
}

// Logs a failure of the platform with the step's context line.
void LogSystemError(Common::CLogFile& log, DWORD code, const char* format, const char* step) {
    CSystemException error(code);
    error.AddContext(format, step);
    log.LogException(error);
}

// After an accepted package: its version into DIDazu.ini, the hand-over entry of
// Task.ini removed, and the package kept as the backup Settings.bin (unless it
// is the backup). Failures are logged; the import stands.
void UpdateBookkeeping(Common::CLogFile& log, const CAnsiString& version, const CAnsiString& package,
                       bool isBackup) {
    try {
        Common::WriteIniValue(AgentSettingsFile(), "RULES", "Version", version);
    } catch (CStructException& error) {
        error.AddContext("Processing file. %s", "Writing policies file version.");
        log.LogException(error);
    }

    if (!Common::ReadIniValue(TaskFile(), "RULES", "File", "").IsEmpty()) {
        try {
            Common::DeleteTaskSection("RULES");
        } catch (CStructException& error) {
            error.AddContext("Processing file. %s", "Deleting Rules section.");
            log.LogException(error);
        }
    }

    if (!isBackup) {
        ProfilesFolder().CreateTree();
        if (!Platform::CopyFile(package.str(), BackupFile().str(), false))
            LogSystemError(log, Platform::GetLastError(), "Processing file. %s", "Copying file.");
    }
}

} // namespace

void CRules::ProcessRulesFile(const CAnsiString& path) {
    CScopedLock lock(lock_);
    if (currentFile_.IsEmpty())
        currentFile_ = path;
    if (!currentFile_.IsEmpty()) {
        struct ClearOnExit {
            CAnsiString& file;
            ~ClearOnExit() { file = CAnsiString(); }
        } clear{currentFile_};
        if (ImportRulesFile()) {
            // With the console connector there, the current user's settings are
            // applied instead; it cannot be connected before the pipes exist.
            ApplyMachineSettings();
        }
        CAnsiString handedOver = BaseFolder().Combine("Rules.rls");
        if (path == handedOver)
            Platform::DeleteFile(path.str());
    }
}

void CRules::LoadStartupRulesFile() {
    CScopedLock lock(lock_);
    if (currentFile_.IsEmpty()) {
        CAnsiString besideProgram = ExeFolder().Combine("Rules.rls");
        currentFile_ =
            IsFile(besideProgram) ? besideProgram : Common::ReadIniValue(TaskFile(), "RULES", "File", "");
    }
    CAnsiString path = currentFile_;
    ProcessRulesFile(path);
}

bool CRules::ImportRulesFile() {
    log_.Write("Processing file.");
    if (currentFile_.IsEmpty())
        return false;
    bool isBackup = currentFile_ == BackupFile();
    if (!isBackup)
        log_.Printf("Processing file [%s]", currentFile_.c_str());

    bool accepted = false;
    try {
        RulesFolder().CreateTree();
        ExtractRulesPackage();
        if (!IsFile(RulesFile())) {
            CSystemException error(Platform::ERROR_FILE_NOT_FOUND);
            error.AddContext("Rules file not found.\nThe file not contains valid policies.");
            log_.LogException(error);
        } else {
            CAnsiString version = Common::ReadIniValue(RulesFile(), "PARAMETERS", "VERSION", kNoVersion);
            CAnsiString acceptedVersion =
                Common::ReadIniValue(AgentSettingsFile(), "RULES", "Version", kNoVersion);
            CAnsiString applied = appliedVersion_.IsEmpty() ? CAnsiString(kNoVersion) : appliedVersion_;
            if (version == applied) {
                log_.Printf("WARNING: The file %s is actually applied.", version.c_str());
            } else if (CompareVersions(version.c_str(), acceptedVersion.c_str()) == -1) {
                log_.Printf("WARNING: The file %s is old, it can not be processed.", version.c_str());
            } else {
                accepted = true;
                // Withdraw what is enforced before the saved settings are replaced.
                if (stores_.SetAllStates(0) != 0)
                    ApplyAll();
                SaveRulesToRegistry();
                appliedVersion_ = version;
                UpdateBookkeeping(log_, version, currentFile_, isBackup);
            }
        }
        CDirectory().EmptyRulesFolder();
    } catch (CStructException& error) {
        error.AddContext("Processing file. %s", currentFile_.c_str());
        log_.LogException(error);
        // Whatever was extracted before the failure must not be taken for the
        // next package's Rules.rls.
        CDirectory().EmptyRulesFolder();
    }
    return accepted;
}

void CRules::ExtractRulesPackage() {
    const CAnsiString& package = currentFile_;
    DWORD driveType = Platform::GetDriveType(package.Left(3).str());
    bool copyLocally = package.StartsWith("\\") || driveType != Platform::DRIVE_FIXED;
    CAnsiString file = package;
    if (copyLocally) {
        file = RulesFolder().Combine("RulesCopy.rls");
        if (!Platform::CopyFile(package.str(), file.str(), false)) {
            CSystemException error(Platform::GetLastError());
            error.AddContext("Copying rules file locally.");
            throw error;
        }
    }
    Unzip(file, RulesFolder(), CAnsiString());
    if (copyLocally)
        Platform::DeleteFile(file.str());
}

void CRules::SaveRulesToRegistry() {
    log_.Write("Reading and saving file.");
    RefreshMachineIdentity();

    const CAnsiString rulesFile = RulesFile();
    std::uint32_t written = 0;
    Common::CMyList<CAnsiString> sections;
    if (Common::ListIniSections(rulesFile, sections) != 0) {
        try {
            try {
                if (!machineKey_.IsOpen())
                    machineKey_.Open(Common::HKEY_LOCAL_MACHINE, kMachineRulesKey, 0, Common::KEY_ALL_ACCESS);
                machineKey_.DeleteTree();
            } catch (const CStructException&) {
                // Nothing stored yet, or nothing that can be removed: the writes below tell.
            }
            machineKey_.Close();
            machineKey_.Open(Common::HKEY_LOCAL_MACHINE, kMachineRulesKey, 1, Common::KEY_ALL_ACCESS);

            Common::CMyList<Common::CIniSectionData> lines;
            sections.ForEach([&](const CAnsiString& section) {
                if (section.IsEmpty() || Common::ReadIniSection(rulesFile, section, lines) == 0)
                    return;
                lines.ForEach([&](const Common::CIniSectionData& line) {
                    CAnsiString key = line.key;
                    key.MakeUpper();
                    auto target = TargetOfKey(key, computerName_, addresses_);
                    if (!target)
                        return; // a machine line for another computer
                    PolicyEntry entry = MakeEntry(1, section, target->target, line.value, target->scope);
                    // Only the lines that were stored as machine or user policies count;
                    // messages, parameters, display settings and the lines that no
                    // category or no scope takes are not policies written.
                    if (StoreEntry(entry, machineKey_) &&
                        (entry.scope == kScopeMachine || entry.scope == kScopeUser) &&
                        entry.category != kCategoryDisplay)
                        ++written;
                });
            });
            machineKey_.WriteString("", kLayoutMark);
        } catch (CStructException& error) {
            error.AddContext("Reading file. %s", "Opening Rules machine settings.");
            log_.LogException(error);
        }
    }

    if (!Platform::DeleteFile(rulesFile.str()))
        LogSystemError(log_, Platform::GetLastError(), "Reading file. %s", "Deleting file.");
    log_.Printf("Policies written %u", written);
}

} // namespace Rules
