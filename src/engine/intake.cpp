// The road of a rules package through the engine: a local copy when the package
// is not on a fixed drive, extraction into the rules folder, the limits and the
// version test against the applied and the accepted version, and on acceptance
// every line of Rules.rls stored ciphered under the machine rules key, with
// DIDazu.ini, Task.ini and the backup Settings.bin brought up to date. The rules
// folder is left empty after every import, accepted, refused or failed.
//
// A package is taken all or nothing, and a process killed at any moment never
// loses it. The commit points of an accepted package, in order:
//
//   (0) the package is copied to Profiles\Settings.new (a staging copy, not yet
//       the backup). Nothing refers to it until (a).
//   (a) one registry transaction: the old saved settings deleted, every line,
//       the VERSION value and the layout mark written. Before it commits the
//       store holds the old package, after it the new one; never a mix.
//   (b) Settings.new renamed over Settings.bin (atomic).
//   (c) Task.ini [RULES] removed, when it names this package: a waiting package
//       stays waiting until its settings are committed.
//   (d) DIDazu.ini [RULES] Version written: the mark that the bookkeeping is whole.
//
// A kill before (a) leaves everything as it was; the waiting package (Task.ini,
// or Rules.rls beside the program) is taken at the next start. A kill after (a)
// leaves the store's VERSION different from DIDazu.ini's, which is how the next
// start knows: FinishBookkeeping renames the staged copy over Settings.bin and
// writes the version (without a staged copy it leaves that to the waiting
// package, whose bytes the backup needs), and the package that Task.ini still
// names is refused as "actually applied", which finishes the same steps and
// releases its Task.ini entry. The backup's own import stages nothing and
// touches only a Task.ini entry that names the backup.
#include "agent/archive.h"
#include "agent/layout.h"
#include "agent/version.h"
#include "common/directory.h"
#include "common/exception.h"
#include "common/ini.h"
#include "common/registry.h"
#include "engine/rules.h"
#include "engine/rules_file.h"
#include "engine/saved_settings.h"
#include "platform/base/errors.h"
#include "platform/base/handle.h"
#include "platform/files/files.h"
#include "platform/machine/drives.h"
#include "platform/machine/paths.h"
#include "policies/entry.h"

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace Rules {

using Common::CDirectory;
using Common::CScopedLock;
using Common::CStructException;
using Common::CSystemException;

namespace {

using SavedSettings::kLayoutMark;
using SavedSettings::kNoVersion;
constexpr const char* kMachineRulesKey = SavedSettings::kRulesKeyPath;
// Control-character lines named one by one in the log; the rest are counted.
constexpr std::uint32_t kNamedSkippedLines = 20;

bool IsFile(const CAnsiString& path) {
    DWORD attributes = Platform::GetFileAttributes(path.str());
    return attributes != Platform::INVALID_FILE_ATTRIBUTES &&
           (attributes & Platform::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

CAnsiString BackupFile() {
    return ProfilesFolder().Combine("Settings.bin");
}

CAnsiString StagedBackupFile() {
    return ProfilesFolder().Combine("Settings.new");
}

// Logs a failure of the platform with the step's context line.
void LogSystemError(Common::CLogFile& log, DWORD code, const char* format, const char* step) {
    CSystemException error(code);
    error.AddContext(format, step);
    log.LogException(error);
}

// (0): the package copied beside the backup, to become it once its settings
// are committed. False (logged) when no copy could be made.
bool StageBackup(Common::CLogFile& log, const CAnsiString& package) {
    CAnsiString staged = StagedBackupFile();
    try {
        ProfilesFolder().CreateTree();
    } catch (const CStructException&) {
        // The copy below tells.
    }
    Platform::DeleteFile(staged.str());
    // Owner-only (0600) as every copy; hidden as everything the agent makes.
    if (Platform::CopyFile(package.str(), staged.str(), false)) {
        const DWORD attributes = Platform::GetFileAttributes(staged.str());
        if (attributes != Platform::INVALID_FILE_ATTRIBUTES)
            Platform::SetFileAttributes(staged.str(), (attributes & ~Platform::FILE_ATTRIBUTE_NORMAL) |
                                                          Platform::FILE_ATTRIBUTE_HIDDEN);
        // The backup is the one file of an intake that must survive a power
        // loss (the settings are rebuilt from it): its bytes reach the disk
        // before the settings are committed. The extracted package needs no
        // such care: the registry transaction is the commit point.
        const Platform::HANDLE file =
            Platform::CreateFile(staged.str(), Platform::GENERIC_READ, 0, Platform::OPEN_EXISTING, 0);
        const bool synced = file != Platform::INVALID_HANDLE_VALUE && Platform::FlushFileBuffers(file);
        const DWORD code = synced ? 0 : Platform::GetLastError();
        if (file != Platform::INVALID_HANDLE_VALUE)
            Platform::CloseHandle(file);
        if (synced)
            return true;
        LogSystemError(log, code, "Processing file. %s", "Copying file.");
        Platform::DeleteFile(staged.str());
        return false;
    }
    LogSystemError(log, Platform::GetLastError(), "Processing file. %s", "Copying file.");
    Platform::DeleteFile(staged.str());
    return false;
}

// (b): the staged copy becomes the backup in one rename.
void PromoteStagedBackup(Common::CLogFile& log) {
    CAnsiString staged = StagedBackupFile();
    if (!IsFile(staged))
        return;
    if (!Platform::MoveFileEx(staged.str(), BackupFile().str(),
                              Platform::MOVEFILE_REPLACE_EXISTING | Platform::MOVEFILE_WRITE_THROUGH))
        LogSystemError(log, Platform::GetLastError(), "Processing file. %s", "Copying file.");
}

// (c): the hand-over entry of Task.ini removed when it names this package; an
// entry that names another package is that package's and stays.
void ReleaseTaskEntry(Common::CLogFile& log, const CAnsiString& package) {
    CAnsiString waiting = Common::ReadIniValue(TaskFile(), "RULES", "File", "");
    if (waiting.IsEmpty() || !(waiting == package))
        return;
    try {
        Common::DeleteTaskSection("RULES");
    } catch (CStructException& error) {
        error.AddContext("Processing file. %s", "Deleting Rules section.");
        log.LogException(error);
    }
}

// (d): the accepted version, written last.
void WriteAcceptedVersion(Common::CLogFile& log, const CAnsiString& version) {
    try {
        Common::WriteIniValue(AgentSettingsFile(), "RULES", "Version", version);
    } catch (CStructException& error) {
        error.AddContext("Processing file. %s", "Writing policies file version.");
        log.LogException(error);
    }
}

// The saved-settings keys of one intake: the ciphered branch and section names
// worked out once per section, each section key opened once.
class SettingsWriter {
public:
    SettingsWriter(CRules& engine, Common::CRegistry& machineKey)
        : engine_(engine), machineKey_(machineKey) {}

    // Writes the entry as StoreEntry lays it out. False when the cipher gives no
    // name or no value (nothing written); raises on a registry failure.
    bool Write(const PolicyEntry& entry) {
        Common::CRegistry* key = &machineKey_;
        if (entry.scope != kScopeParameter) {
            key = SectionKey(entry.scope == kScopeUser ? 1 : 0, entry.category);
            if (key == nullptr)
                return false;
        }
        const CAnsiString& name = TargetName(entry.target);
        // An empty value name is the key's default value, the layout mark.
        if (name.IsEmpty())
            return false;
        const CAnsiString data = engine_.EncodeName(entry.value);
        if (data.IsEmpty() && !entry.value.IsEmpty())
            return false;
        key->WriteString(name.str(), data);
        return true;
    }

private:
    // The targets ("*", the computer, each user) recur in section after
    // section: each is ciphered once.
    const CAnsiString& TargetName(const CAnsiString& target) {
        auto found = targetNames_.find(target.str());
        if (found == targetNames_.end())
            found = targetNames_.emplace(target.str(), engine_.EncodeName(target)).first;
        return found->second;
    }

    Common::CRegistry* SectionKey(int branch, std::int32_t category) {
        auto found = keys_.find({branch, category});
        if (found != keys_.end())
            return found->second.get();
        std::unique_ptr<Common::CRegistry>& key = keys_[{branch, category}];
        if (branches_[branch].IsEmpty())
            branches_[branch] = engine_.EncodeName(branch == 1 ? "USER" : "PC");
        CAnsiString section = engine_.EncodeName(SectionNameOf(category));
        // Without the cipher every name is empty: nothing useful can be stored,
        // and an empty path would write into the machine rules key itself.
        if (branches_[branch].IsEmpty() || section.IsEmpty())
            return nullptr;
        key = std::make_unique<Common::CRegistry>();
        key->Open(machineKey_.Handle(), (branches_[branch] + "\\" + section).str(), 1,
                  Common::KEY_ALL_ACCESS);
        return key.get();
    }

    CRules& engine_;
    Common::CRegistry& machineKey_;
    CAnsiString branches_[2];
    std::map<std::pair<int, std::int32_t>, std::unique_ptr<Common::CRegistry>> keys_;
    std::unordered_map<std::string, CAnsiString> targetNames_;
};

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
            // With the console connector there, a user is logged on: his
            // settings go with the machine's.
            if (ipc_.IsPeerConnected(kPeerConsole))
                ApplyCurrentUserSettings();
            else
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
        // A Rules.rls that an interrupted import left behind must not be taken
        // for this package's.
        Platform::DeleteFile(RulesFile().str());
        const PackageLimits limits = PackageLimits::FromAgentSettings();
        ExtractRulesPackage(limits.maxPackageMembers);
        Platform::ResolvedPath rulesHost;
        if (!IsFile(RulesFile()) || Platform::ResolvePath(RulesFile().str(), rulesHost) != 0) {
            CSystemException error(Platform::ERROR_FILE_NOT_FOUND);
            error.AddContext("Rules file not found.\nThe file not contains valid policies.");
            log_.LogException(error);
        } else if (RulesFileReading reading = ReadRulesFile(rulesHost.host, limits);
                   reading.verdict != PackageVerdict::Taken) {
            log_.Printf("WARNING: The policies file is refused: %s.", reading.reason.c_str());
        } else {
            CAnsiString version(reading.content.version);
            CAnsiString acceptedVersion =
                Common::ReadIniValue(AgentSettingsFile(), "RULES", "Version", kNoVersion);
            CAnsiString applied = appliedVersion_.IsEmpty() ? CAnsiString(kNoVersion) : appliedVersion_;
            if (!CipherWorks()) {
                // Nothing could be stored or read back: the package waits for
                // a start whose cipher works, and the store stays as it is.
                LogUnreadableSettings("the settings cipher fails; the policies file stays waiting");
            } else if (version == applied) {
                log_.Printf("WARNING: The file %s is actually applied.", version.c_str());
                // Its settings are committed: a kill may have cut its bookkeeping short.
                FinishBookkeeping(isBackup ? CAnsiString() : currentFile_, false);
                ReleaseTaskEntry(log_, currentFile_);
            } else if (CompareVersions(version.c_str(), acceptedVersion.c_str()) == -1) {
                log_.Printf("WARNING: The file %s is old, it can not be processed.", version.c_str());
            } else {
                accepted = true;
                bool staged = !isBackup && StageBackup(log_, currentFile_);
                // Withdraw what is enforced before the saved settings are replaced.
                WithdrawEnforced();
                if (SaveRulesToRegistry(reading.content, version)) {
                    appliedVersion_ = version;
                    PromoteStagedBackup(log_);
                    ReleaseTaskEntry(log_, currentFile_);
                    WriteAcceptedVersion(log_, version);
                } else if (staged) {
                    // The old settings stay, and so does the old backup; the
                    // package stays waiting where it waits.
                    Platform::DeleteFile(StagedBackupFile().str());
                }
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

void CRules::FinishBookkeeping(const CAnsiString& package, bool deferToWaiting) {
    if (appliedVersion_.IsEmpty() || appliedVersion_ == kNoVersion)
        return;
    CAnsiString accepted = Common::ReadIniValue(AgentSettingsFile(), "RULES", "Version", kNoVersion);
    if (accepted == appliedVersion_) {
        // A staged copy of a package whose settings never committed.
        Platform::DeleteFile(StagedBackupFile().str());
        return;
    }
    if (!IsFile(StagedBackupFile())) {
        if (!package.IsEmpty()) {
            StageBackup(log_, package);
        } else if (deferToWaiting && (IsFile(ExeFolder().Combine("Rules.rls")) ||
                                      !Common::ReadIniValue(TaskFile(), "RULES", "File", "").IsEmpty())) {
            // Without a staged copy the package itself is needed for the backup:
            // the one that waits is processed next and, refused as actually
            // applied, finishes here.
            return;
        }
    }
    log_.Printf("Completing the bookkeeping of the policies file %s.", appliedVersion_.c_str());
    PromoteStagedBackup(log_);
    WriteAcceptedVersion(log_, appliedVersion_);
}

void CRules::ExtractRulesPackage(std::uint32_t maxMembers) {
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
    ExtractPackage(file, RulesFolder(), CAnsiString(), maxMembers);
    if (copyLocally)
        Platform::DeleteFile(file.str());
}

bool CRules::SaveRulesToRegistry(const RulesFileContent& content, const CAnsiString& version) {
    log_.Write("Reading and saving file.");
    RefreshMachineIdentity();

    const CAnsiString rulesFile = RulesFile();
    std::uint32_t written = 0;
    bool committed = true;
    bool anySection = false;
    for (const RulesSection& section : content.sections)
        anySection = anySection || !section.name.empty();
    if (anySection) {
        std::uint32_t controlLines = 0;
        try {
            // The old settings go, the new ones come, in one transaction: a
            // failure or a kill before the commit leaves the old ones whole.
            Common::CRegistryTransaction transaction;
            try {
                if (!machineKey_.IsOpen())
                    machineKey_.Open(Common::HKEY_LOCAL_MACHINE, kMachineRulesKey, 0, Common::KEY_ALL_ACCESS);
                machineKey_.DeleteTree();
            } catch (const CStructException&) {
                // Nothing stored yet, or nothing that can be removed: the writes below tell.
            }
            machineKey_.Close();
            machineKey_.Open(Common::HKEY_LOCAL_MACHINE, kMachineRulesKey, 1, Common::KEY_ALL_ACCESS);

            SettingsWriter writer(*this, machineKey_);
            SharedListTexts shared;
            for (const RulesLine& line : content.lines) {
                LineOutcome outcome = JudgeLine(line, computerName_.str(), addresses_);
                if (outcome.skip == LineSkip::ControlCharacter && ++controlLines <= kNamedSkippedLines)
                    log_.Printf("WARNING: Line %zu ([%s] %s) holds a control character, skipped.",
                                line.number, Printable(line.section).c_str(), Printable(line.key).c_str());
                if (outcome.skip != LineSkip::None)
                    continue;
                if (const std::string dropped = shared.Keep(outcome.entry); !dropped.empty())
                    log_.Printf("WARNING: Line %zu ([%s] %s): %s already in the other section of its list, "
                                "which keeps it.",
                                line.number, Printable(line.section).c_str(), Printable(line.key).c_str(),
                                Printable(dropped).c_str());
                // Only the lines stored as machine or user policies count;
                // messages, parameters and display settings are not policies written.
                // A line the cipher cannot name: the store is not committed
                // with lines, or the version, missing.
                const bool stored = writer.Write(outcome.entry);
                if (!stored && !outcome.entry.target.IsEmpty())
                    Common::RaiseSystemError(Platform::ERROR_INVALID_DATA, "Registry", "Ciphering a name.");
                if (stored && CountsAsPolicy(outcome.entry))
                    ++written;
            }
            const CAnsiString versionName = EncodeName("VERSION");
            const CAnsiString sealedVersion = EncodeName(version);
            if (versionName.IsEmpty() || sealedVersion.IsEmpty())
                Common::RaiseSystemError(Platform::ERROR_INVALID_DATA, "Registry", "Ciphering a name.");
            machineKey_.WriteString(versionName.str(), sealedVersion);
            machineKey_.WriteString("", kLayoutMark);
            transaction.Commit();
            earlierLayoutLeft_ = false; // the store is of this layout now
        } catch (CStructException& error) {
            committed = false;
            written = 0;
            error.AddContext("Reading file. %s", "Opening Rules machine settings.");
            log_.LogException(error);
            // The rollback may have taken a key made in the transaction.
            try {
                machineKey_.Open(Common::HKEY_LOCAL_MACHINE, kMachineRulesKey, 0, Common::KEY_ALL_ACCESS);
            } catch (const CStructException&) {
                machineKey_.Close();
            }
        }
        if (controlLines > kNamedSkippedLines)
            log_.Printf("WARNING: %u more lines holding control characters skipped.",
                        controlLines - kNamedSkippedLines);
    }

    if (!Platform::DeleteFile(rulesFile.str()))
        LogSystemError(log_, Platform::GetLastError(), "Reading file. %s", "Deleting file.");
    log_.Printf("Policies written %u", written);
    return committed;
}

} // namespace Rules
