// CRules: the rules engine, the one object that owns the module's state and
// through which every piece of work passes: pipe messages, timer ticks, driver
// reports, and the application's start and stop.
#pragma once

#include "audit/audit_writer.h"
#include "common/list.h"
#include "common/log.h"
#include "common/registry.h"
#include "common/runtime_library.h"
#include "common/strings.h"
#include "common/sync.h"
#include "common/timer.h"
#include "drivers/audit_sink.h"
#include "drivers/factory.h"
#include "engine/peer_guard.h"
#include "ipc/endpoint.h"
#include "ipc/xml_records.h"
#include "platform/machine/paths.h"
#include "policies/entry_store.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Rules {

struct RulesFileContent;
using Common::CAnsiString;
using Platform::DWORD;

class CRules : public IMorvikIPCEvents,
               public Common::ITimerEvents,
               public Drivers::_IDriverAudit,
               public IAuditLookups {
public:
    static constexpr DWORD kEngineTimerId = 101;
    static constexpr DWORD kAuditTimerId = 102;
    static constexpr DWORD kEngineTimerPeriod = 30000;
    // The audit rotation's period: machine.ini [Audit] RotationSeconds, one
    // hour without a setting or with one that is not a whole number of seconds
    // above 0 (whose text then goes to `invalid`), at most a week.
    static constexpr DWORD kAuditRotationDefault = 3600;
    static constexpr DWORD kAuditRotationLongest = 7 * 24 * 3600;
    static DWORD AuditRotationSeconds(std::string* invalid = nullptr);
    // A repeated violation message is not announced again within 10 s (100-ns units).
    static constexpr std::uint64_t kRepeatWindow = 100000000ull;

    CRules();
    virtual ~CRules();
    CRules(const CRules&) = delete;
    CRules& operator=(const CRules&) = delete;

    // Called once each by the application.
    void Start();
    void Stop();

    // The thread of the application's message loop; it gets the quit message on stop.
    void SetMainThreadId(DWORD id) { mainThreadId_ = id; }
    // The rules package to take at start (the program's /FILE=); empty for none.
    void SetCurrentFile(const CAnsiString& path) { currentFile_ = path; }

    // Fills the computer name and the machine's IPv4 addresses.
    void RefreshMachineIdentity();

    void OnTimer(DWORD id) override;
    void OnDriverMessage(const char* event) override;

    // ---- Pipe messages (engine/commands.cpp) ----

    // A message the endpoint received: 1 when it came through a product that
    // is none of 3, 31 and 32 (the endpoint then drops that connection), else
    // 0. A message whose Destination is not 3 is ignored; so is every action
    // that its product does not send (the pipe decides the product, not the
    // message's Source). A handler's error is logged, never passed on. A
    // logon whose name, domain or SID is over its limit is refused before its
    // handler runs: the current user and the applied settings stay.
    std::int32_t OnMessage(const XmlElement& message, const PeerRef& source, std::int32_t client) override;
    void OnConnected(const PeerRef& peer, std::int32_t client) override;
    void OnDisconnected(const PeerRef& peer, std::int32_t client) override;
    // The longest text the engine takes in each text field of a message, in
    // characters. A message with a longer one, or with a control character in
    // a field other than the password, is refused whole (one log line naming
    // the field and the limit, at most one a minute per peer user): it changes
    // nothing. Each limit is the longest real value of its kind, so that no
    // real peer is refused, and each keeps the work of a message small.
    //   a user name: the system's own limit for account names (256);
    //   a domain: a fully qualified domain name (255);
    //   a SID text: "S-1-", an authority of up to 15 digits and at most 15
    //     sub-authorities of up to 10 digits, each after a "-" (184);
    //   a file path: what the system's file functions take (MAX_PATH less
    //     its terminator, 259);
    //   a password: 256, which no password of a rules file goes beyond.
    static constexpr std::size_t kLongestUserName = 256;
    static constexpr std::size_t kLongestDomain = 255;
    static constexpr std::size_t kLongestSid = 184;
    static constexpr std::size_t kLongestFilePath = Platform::MAX_PATH - 1;
    static constexpr std::size_t kLongestPassword = 256;

    // Action 10: a Product 3 file is processed as a rules package; others not.
    // A path over its limit is refused.
    void HandleProductFile(const XmlElement& action, const PeerRef& source = PeerRef());
    // Action 3001: answers the password status (3002), 1 when it matches, and
    // returns it. After wrong passwords from the peer's user, that user's
    // checks are held back for a while (PasswordHoldOff): answered 0 at once,
    // without a comparison, and never by waiting, so that other peers'
    // messages are not delayed. The first wrong password of a burst logs
    // "Invalid password.", the rest of the burst one line a minute at most
    // and one at its end. A password over its limit is answered 0, compared
    // with nothing.
    std::uint32_t HandlePasswordCheck(const XmlElement& action, const PeerRef& source = PeerRef());
    // Action 3003: every stored entry active, applied when that changed any,
    // policy status 1, and the engine timer running again.
    void SetPolicies();
    // Action 3004: every stored entry withdrawn (WithdrawAll). The engine timer
    // keeps running: the withdrawn INTERNET entries open every hour, so its
    // check changes nothing until rules are enforced again, and then it
    // follows their schedule at once (a logon after a reset enforces them).
    void ResetPolicies();
    // The withdrawal of the reset and of Stop: WithdrawEnforced, then policy
    // status 2.
    void WithdrawAll();
    // Under the engine lock every stored entry inactive, and the appliers run
    // when that changed any or registry policies are recorded as applied
    // (which only the record can undo); true when they ran.
    bool WithdrawEnforced();
    // Whether the engine timer (the web schedule's check) runs.
    bool ScheduleTimerRunning() const { return timer_->IsRunning(); }
    // Action 32000: the user becomes the current user, whose settings are applied.
    void HandleUserLogon(const Common::CXMLUserInfo& user);
    // Sends action 3000 to every console client: the applied version and the
    // value, or 0 while nothing is applied; the value is remembered.
    void SendPolicyStatus(std::int32_t value);
    std::int32_t LastPolicyStatus() const { return lastPolicyStatus_; }
    // Whether the offered password, ciphered, matches the stored PASSWORD
    // parameter without regard to case (in constant time). A mismatch or a
    // missing password logs "Invalid password." (unless logMismatch is false);
    // neither text is ever logged.
    bool PasswordMatches(const CAnsiString& offered, bool logMismatch = true);
    // The text as one log line, every line feed a space.
    void LogBanner(const CAnsiString& text);
    // The endpoint: the pipes to the console connector (32), a second instance
    // (3) and the agent core (31).
    CRulesIPC& Ipc() { return ipc_; }

    // Lookups over the entry stores for the audit writer.
    // The scope of the entry with this text in the slot; 4 when there is none.
    std::int32_t ScopeOfEntry(std::size_t slot, std::string_view text) override;
    // Bit n set when the slot holds an entry of scope n.
    std::uint32_t ScopesInSlot(std::size_t slot) override;
    // The scope of the first Internet entry for the weekday (0 = Sunday; an
    // entry's day 07 is Sunday too) whose hour range holds the hour, bounds
    // included; 4 when there is none.
    std::int32_t ScopeOfInternetEntry(int weekday, int hour) override;
    // The first entry text of the slot, in store order, whose file pattern on
    // the NT family (what the file driver matched) matches the subject; empty
    // when none does.
    CAnsiString FirstEntryMatching(std::size_t slot, std::string_view subject) override;
    // The saved MESSAGE line of the section (PC\section under the machine
    // rules key); empty when there is none or it cannot be read.
    CAnsiString MessageOfSection(const CAnsiString& section) override;
    CAnsiString AuditUserName() override;

    // The audit files, records and report (engine/audit.cpp, src/audit).
    CAuditWriter& AuditWriter() { return *audit_; }

    // The settings cipher: every failure gives the empty string.
    CAnsiString EncodeName(const CAnsiString& text);
    CAnsiString DecodeName(const CAnsiString& text);
    // The deciphered value enc(name) of an open key; "" when the key is not open
    // or anything fails.
    CAnsiString ReadEncodedValue(Common::CRegistry& key, const CAnsiString& name);
    // The same, telling a value that is not there from one that cannot be read
    // (the cipher failing, the registry failing): absence is never guessed
    // from a failure.
    enum class SealedRead { Found, Absent, Failed };
    SealedRead ReadSealedValue(Common::CRegistry& key, const CAnsiString& name, CAnsiString& text);
    // Sets the value enc(name) to enc(text); nothing when the key is not open
    // or the cipher gives no name (or no text for a text that is not empty),
    // so that a failing cipher never writes the key's default value; other
    // failures are ignored.
    void WriteEncodedValue(Common::CRegistry& key, const CAnsiString& name, const CAnsiString& text);
    // Whether the cipher enciphers and deciphers now (its library and key are there).
    bool CipherWorks();

    // The current user (set by the console connector's logon, or by tests).
    void SetCurrentUser(const Common::CXMLUserInfo& user);
    Common::CXMLUserInfo CurrentUser();

    // ---- The drivers, entry storage and apply-all (engine/apply.cpp) ----

    // The enforcement drivers: the file client and the network client, either
    // of which may be absent. SetDrivers replaces the pair, deleting the old
    // one (tests put recording drivers here).
    Drivers::DriverPair& GetDrivers() { return *drivers_; }
    void SetDrivers(Drivers::DriverPair pair);

    // Hands an applier's list ("|" between items) to the driver of the category:
    // the file driver for 0 to 3 and 8 (with the exclusions), the network driver
    // for 4 to 7, 9 and 11; nothing for any other category or an absent driver.
    void RouteEntry(std::int32_t category, const CAnsiString& list, const CAnsiString& exclusions);
    // Clears the network driver, then the file driver.
    void ClearDrivers();
    // Writes the entry, ciphered, below the open parent key: under "PC\section"
    // for machine and message scope, "USER\section" for user scope, the parent
    // itself for parameters. Category 14 and scope 4 write nothing and succeed;
    // so does a parent that is not open. Other failures are logged; false. An
    // entry whose ciphered names come out empty (no cipher library, or an empty
    // target, which would name the key's default value) is not written; false.
    bool StoreEntry(const PolicyEntry& entry, Common::CRegistry& parent);
    // Writes what an applier enforced into the user rules key, unless the last
    // user is someone other than the current user (then nothing; false).
    bool StoreApplied(const PolicyEntry& entry);
    // What every applier does with what it enforced: StoreApplied, then the same
    // entry into the last-user key.
    void RecordApplied(const PolicyEntry& entry);

    // The appliers, in the order ApplyAll runs them.
    enum ApplierSlot : std::size_t {
        kApplyFileOpening,
        kApplyFileCreation,
        kApplyFileDeletion,
        kApplySetup,
        kApplyPorts,
        kApplyAddresses,
        kApplyRemovable,
        kApplyInternet,
        kApplyRegistryPolicies,
        kApplierCount
    };
    // An applier enforces the active entries of its store slot and returns how
    // many; it gets the slot and the section name, so one member serves several rows.
    using Applier = std::uint32_t (CRules::*)(std::size_t slot, const char* section);
    struct ApplierRow {
        const char* name;
        Applier applier;       // null until that applier exists: skipped
        std::size_t storeSlot; // the entry store it reads
        const char* section;   // the section its summary entry is recorded under
    };
    static const std::array<ApplierRow, kApplierCount> kAppliers;

    // FILEOPENING, FILECREATION, FILEDELETION and SETUP: joins the slot's active
    // rules into one pattern list and its exclusions (plus "*\Morvik\*") into
    // another, hands both to the file driver, starts the program closer for
    // opening and setup rules that ask for it ("?" and a non-zero number), and
    // records the summary entry. Nothing at all without a rule.
    std::uint32_t ApplyFilePolicies(std::size_t slot, const char* section);
    // The pattern a file rule's text gives the file driver: folder tokens
    // expanded, the program closer's "?n" cut off (close: n is not 0), on the
    // NT family with a leading "*". Empty for an exclusion (">") or a text
    // without a pattern.
    static CAnsiString FileRulePattern(const CAnsiString& text, bool nt, bool* close = nullptr);
    // The pattern of an exclusion's text (">PATTERN"): every ">" removed and
    // folder tokens expanded; empty for a text that is no exclusion.
    static CAnsiString FileExclusionPattern(const CAnsiString& text);
    // Added to the exclusions of every file entry: the agent's own folders (its
    // program's folder, its data folder and its own folder, by their full
    // paths, each once) are never blocked, so it cannot lock itself out.
    static std::vector<CAnsiString> OwnFolderExclusions();
    // Starts the program closer (WindowsFolder\Haltapp.exe) with the pattern as
    // its one argument; nothing waits for it and a failure is ignored.
    virtual void StartProgramCloser(const CAnsiString& pattern);

    // ---- Address, port, removable-media and Internet policies
    //      (engine/network_policies.cpp, engine/media_web_policies.cpp) ----

    // BLOCKEDPORTS/AUTHPORTS and BLOCKEDIPS/AUTHIPS: the slot's first entry
    // (active or not) sets the mode; the active entries become one blocked or
    // authorized list for the network driver, and the summary is recorded under
    // the mode's section. The agent's own ports or server are added to an
    // authorized slot and left out of a blocked list, and only while the slot
    // holds an active entry: nothing at all is sent without one.
    std::uint32_t ApplyPortPolicies(std::size_t slot, const char* section);
    std::uint32_t ApplyAddressPolicies(std::size_t slot, const char* section);
    // The agent's own ports from the agent settings file (NETWORK Repport,
    // Conport, Localport, REMOTE Port, GatewayPort, NETWORK Afsport; empty keys
    // give none), in that order.
    std::vector<std::uint16_t> ReadAgentPorts();
    // The agent's own server: the host of UPDATEINFO Url, upper case; none
    // when the value is empty. With path, also the path of the Url ("/" when
    // it has none).
    std::vector<CAnsiString> ReadAgentAddresses(std::string* path = nullptr);

    // REMOVABLE: each active entry switches removable-media protection on with
    // one inert file-driver entry, and is recorded; returns how many.
    std::uint32_t ApplyRemovablePolicies(std::size_t slot, const char* section);
    // INTERNET: rebuilds the weekly schedule from the active entries ("DDFF-TT"
    // closes hours FF to TT - 1 of day DD), runs the check and records the
    // summary. An empty slot makes every hour open again.
    std::uint32_t ApplyInternetPolicies(std::size_t slot, const char* section);
    // Closes the web (the agent's server still reachable) when the schedule
    // says the current local hour is closed, and opens it when the hour is
    // open; nothing when the network driver already fits. Run by the engine
    // timer and by the Internet applier; takes the engine lock.
    void CheckInternetSchedule();
    // The same check for a day of the week (0 = Sunday) and an hour.
    void CheckInternetScheduleAt(int weekday, int hour);
    // Whether the schedule opens the web during the hour of the day (0 =
    // Sunday); an hour outside 0 to 23 is open, as no window closes it.
    bool InternetHourOpen(int weekday, int hour) const;

    // ---- Registry policies and desktop restrictions
    //      (engine/registry_policies.cpp, engine/desktop_policies.cpp) ----

    // POL_REG: unpacks the policy definitions (Policies.rls of the base folder)
    // into the rules folder, applies or undoes every entry of the slot, tells
    // every window that the "Policy" settings changed, deletes the definitions
    // again and records the summary of the active entries; returns how many.
    // An empty slot touches nothing.
    std::uint32_t ApplyRegistryPolicies(std::size_t slot, const char* section);
    // Whether the last-user key records registry policies as applied (that a
    // withdrawal must undo).
    bool RegistryPoliciesRecorded();
    // The display applet ("Desk.cpl") and every *.CPL of the system folder kept
    // from loading (on) or allowed again (off): in the user's "Control
    // Panel\don't load" key on the NT family (nothing while the user's root is
    // not open), in CONTROL.INI on the 9x family (a warning when it is missing).
    void SetDisplayApplet(bool on);
    void SetControlPanelApplets(bool on);
    // The same in the given user's root (a closed key: nothing on the NT family).
    void SetDisplayApplet(bool on, Common::CRegistry& userRoot);
    void SetControlPanelApplets(bool on, Common::CRegistry& userRoot);
    // Sets (on) or clears (off) the bits of the drives A: to Y: of the type in
    // the key's 4-byte binary "NoDrives"; a missing value becomes the mask or 0.
    void SetDriveHiding(Common::CRegistry& key, DWORD driveType, bool on);
    // The logged-on user's registry root (HKCU of the policy definitions).
    Common::CRegistry& UserRootKey() { return userRootKey_; }

    // Clears the drivers and runs every applier; the total becomes the number
    // of enforced entries and is returned.
    std::uint32_t ApplyAll();
    // The reset step of ApplyAll: clear the drivers, empty the last-user key
    // (when it is open) and open it again below the machine rules key. The
    // record of the registry policies applied (USER\POL_REG and the SID of
    // their hive) is kept: they stay in the registry until the applier undoes
    // them, through restarts too.
    void ResetApplied();
    // Runs the appliers in their order (at start-up without the registry-policy
    // applier) and records the total as the number of enforced entries.
    std::uint32_t RunAppliers(bool withRegistryPolicies);
    std::uint32_t EnforcedEntries() const { return enforcedEntries_; }

    // The saved-settings keys and the name of the last user.
    Common::CRegistry& MachineKey() { return machineKey_; }
    Common::CRegistry& LastUserKey() { return lastUserKey_; }
    Common::CRegistry& UserRulesKey() { return userRulesKey_; }
    CAnsiString LastUser();
    void SetLastUser(const CAnsiString& name);

    // ---- The applied-settings store (engine/store.cpp) ----

    // At start: settings saved in the earlier layout (mark "720") are
    // re-ciphered, those of any other layout (default value of the machine rules
    // key not "721") are discarded, and the mark written.
    void UpdateLayoutMark();
    // The re-ciphering of the earlier layout: every ciphered name and datum of
    // the machine rules key and of each user rules key deciphered by version 1
    // and ciphered again, the mark written last, in one registry transaction (a
    // failure or a kill leaves the earlier store whole). False, logged, when it
    // did not commit.
    bool MigrateEarlierLayout();
    // The applied version a key records; "0.0.0" when it has none.
    CAnsiString ReadVersion(Common::CRegistry& key);
    // The same, false when the version cannot be read (a key that is not open
    // records none).
    bool ReadVersion(Common::CRegistry& key, CAnsiString& version);
    // Records the applied version in the key (nothing when it is not open or
    // no version is known).
    void WriteVersion(Common::CRegistry& key);
    // Opens the last-user key and reads the name of the user of the last application.
    void ReadLastUser();
    // Opens the current user's root key and rules key; on the NT family both
    // stay closed for a SID that is not of the S-1-... form.
    void OpenUserKeys();
    // Empties the nine entry stores and the read counters.
    void ClearEntryStores();
    // Reads the saved entries below an open "PC" or "USER" key into the stores:
    // machine targets, and the user's own; returns how many were stored.
    std::uint32_t ReadSavedEntries(Common::CRegistry& subtree, const CAnsiString& userName,
                                   std::int32_t state);
    // The machine part, then (when the key is open) the user part of a saved key.
    std::uint32_t ReadSavedSettings(Common::CRegistry& key, const CAnsiString& userName, std::int32_t state);
    // Reads the key's saved settings with the state and applies them (state 0
    // withdraws what they describe); records the user and the version.
    void ReapplySavedSettings(Common::CRegistry& key, const CAnsiString& userName, std::int32_t state);
    // Enforces the saved machine settings (at start, and after a rules file was
    // stored while no console connector is there).
    void ApplyMachineSettings();
    // Enforces the machine's and the current user's settings, withdrawing first
    // what the last user or an older rules file left enforced.
    void ApplyCurrentUserSettings();
    const CAnsiString& AppliedVersion() const { return appliedVersion_; }

    // ---- Rules-file intake (engine/intake.cpp) ----

    // Processes one rules package under the engine lock: the current file
    // becomes the path (unless one is set already) and is imported; Rules.rls of
    // the base folder is deleted afterwards. Errors are logged, never passed on.
    void ProcessRulesFile(const CAnsiString& path);
    // At start: the package beside the program (Rules.rls), else the one that
    // Task.ini [RULES] File names, unless a current file is set already.
    void LoadStartupRulesFile();
    // Imports the current file: extraction, the version test against the applied
    // and the accepted version, and on acceptance the lines stored and the
    // bookkeeping files updated. True when the package was accepted.
    bool ImportRulesFile();
    // Extracts the current file into the rules folder, through a local copy
    // (RulesCopy.rls) when it is not on a fixed drive; an archive of more than
    // maxMembers members (0: no limit) is refused. Raises on failure.
    void ExtractRulesPackage(std::uint32_t maxMembers = 0);
    // Stores every line of the read Rules.rls, ciphered, with the version and
    // the layout mark under the emptied machine rules key, all in one registry
    // transaction, then deletes Rules.rls. True when the transaction committed
    // (or there was nothing to store); false, with the old settings left as
    // they were, when it failed.
    bool SaveRulesToRegistry(const RulesFileContent& content, const CAnsiString& version);
    // After a kill between the commit of a package's settings and the end of
    // its bookkeeping (the applied version differs from DIDazu.ini's): the
    // staged copy (or else the package, when given) becomes Settings.bin and
    // the applied version goes to DIDazu.ini. With deferToWaiting and neither a
    // staged copy nor a package given, nothing is done while a package waits
    // (Task.ini, Rules.rls beside the program): its intake finishes the work.
    // Called at start, before and after the waiting package, and for a package
    // refused as actually applied.
    void FinishBookkeeping(const CAnsiString& package, bool deferToWaiting);

    Common::CLogFile& Log() { return log_; }
    Common::CCSSynchronizer& Lock() { return lock_; }
    EntryStores& Stores() { return stores_; }
    const CAnsiString& ComputerName() const { return computerName_; }
    const Common::CMyList<CAnsiString>& MachineAddresses() const { return addresses_; }

protected:
    // Records a driver event and returns the message for the user ("" for none).
    virtual CAnsiString AuditEvent(const CAnsiString& event);
    // Sends a violation message to the console connector for the user.
    virtual void AnnounceViolation(const CAnsiString& message);
    // Runs the applier of a slot; 0 when the slot has none.
    virtual std::uint32_t RunApplier(std::size_t slot);

private:
    std::uint32_t ReadMachinePart(Common::CRegistry& key, std::int32_t state);
    // The port and address appliers: the slot, its two categories, the
    // agent's own texts (added to an authorized slot) and whether an entry's
    // text would block one of them (left out of a blocked list).
    std::uint32_t ApplyListPolicies(std::size_t slot, std::int32_t blocked, std::int32_t authorized,
                                    const std::vector<CAnsiString>& own,
                                    const std::function<bool(const CAnsiString&)>& reachesOwn);
    // 8119: the number goes to the value, the value's number from before into
    // "<name>bak" (kept when it is there already); a withdrawal writes the
    // backup back and deletes it, and without a backup changes nothing.
    void ApplyWithBackup(Common::CRegistry& key, const CAnsiString& name, DWORD number, bool active);
    // Opens (creating) the subkey enc(name) of the parent; raises when the
    // cipher gives no name.
    void OpenSealedSubkey(Common::CRegistry& subkey, Common::CRegistry& parent, const char* name);
    // When the saved settings are gone but the backup of the last package is
    // there, processes the backup as a new rules file; true when it did.
    bool ProcessBackupIfSettingsDeleted();
    bool processingBackup_ = false;

    // The peer users' hold-off of the password check and their allowance of
    // lines about refused messages.
    PasswordHoldOff passwordHoldOff_;
    LineAllowance refusalLines_;
    // Opens (creating) the ciphered "LastUser" subkey of the machine rules key;
    // false, with the key closed, when the cipher gives no name. Raises on failure.
    bool OpenLastUserKey();
    // What the registry-policy applier recorded as applied: the texts of the
    // last-user key's USER\POL_REG values and the SID of the hive that took
    // their HKCU lines (empty for none). False when the record cannot be read.
    struct RegistryRecord {
        std::vector<CAnsiString> texts;
        CAnsiString sid;
    };
    bool ReadRegistryRecord(RegistryRecord& record);
    // Empties the last-user key but for the registry-policy record (in one
    // registry transaction); nothing while the cipher fails.
    void EmptyLastUserKeyButRegistryRecord();
    // Replaces the record: the summary ("|" for none) under the current user's
    // name ("*" without one) and the SID of the open user root; false when it
    // could not be written.
    bool WriteRegistryRecord(const CAnsiString& summary);
    // Opens the root that a record's HKCU lines went to: HKEY_USERS\SID on the
    // NT family (nothing without a SID, or when the hive is gone),
    // HKEY_CURRENT_USER on the 9x family.
    void OpenRecordedRoot(Common::CRegistry& root, const CAnsiString& sid);
    // Applies (active) or undoes the definition lines of one entry text, "N" or
    // "N-V", from the unpacked definitions, its HKCU lines in the root; a
    // failing line is logged.
    void ApplyRegistryPolicyText(const CAnsiString& text, bool active, Common::CRegistry& userRoot);
    // The saved settings could not be read: said once per start, and nothing changes.
    void LogUnreadableSettings(const char* what);
    bool unreadableLogged_ = false;
    // A store of the earlier layout that could not be re-ciphered at start: it
    // is read as unreadable (its long texts would decipher wrongly) until a
    // package replaces it or a later start re-ciphers it.
    bool earlierLayoutLeft_ = false;
    // HKCU lines of active registry policies that the last run of the
    // registry-policy applier left out for want of the user's root.
    std::uint32_t userLinesSkipped_ = 0;
    // Whether the last application left no such line out; logs when it did.
    bool UserPoliciesHold();

    // Start's first steps: the folder layout, then the log in the agent folder.
    void SetUpFoldersAndLog();
    void StopTimers();
    // The cipher's exports, looked up once (with the key read afresh then); null
    // while the library or an export is missing, so the next call tries again.
    using CipherFunction = int (*)(const char* input, char* output);
    CipherFunction CipherExport(bool encrypt);
    // The version-1 reader, looked up when first needed; null when missing.
    CipherFunction EarlierDecryptExport();
    CAnsiString RunCipher(CipherFunction cipher, const CAnsiString& text, std::size_t outputSize);

    DWORD mainThreadId_ = 0;
    CAnsiString currentFile_;
    Common::CLogFile log_;
    CAnsiString computerName_;
    CAnsiString lastUser_;
    Common::CMyList<CAnsiString> addresses_;
    // The saved settings: HKLM\Software\Morvik\Rules, its ciphered "LastUser"
    // subkey, the current user's root key and that user's rules key.
    Common::CRegistry userRootKey_;
    // The SID whose hive userRootKey_ holds (empty on the 9x family).
    CAnsiString userRootSid_;
    Common::CRegistry machineKey_;
    Common::CRegistry userRulesKey_;
    Common::CRegistry lastUserKey_;
    EntryStores stores_;
    std::uint32_t machineEntriesRead_ = 0;
    std::uint32_t userEntriesRead_ = 0;
    std::uint32_t enforcedEntries_ = 0;
    CAnsiString appliedVersion_;
    std::atomic<std::int32_t> lastPolicyStatus_{0};
    std::unique_ptr<Drivers::DriverPair> drivers_;
    Common::CCSSynchronizer lock_;
    // The weekly web schedule, one mask per day (0 = Sunday): bit h set while
    // the web is open during hour h. Read by the timer's check, each day's mask
    // written whole by the Internet applier.
    std::array<std::atomic<std::uint32_t>, 7> internetSchedule_{~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
    // Periodic, id 101: the web schedule check. OnTimer takes the engine lock
    // and stopping the timer waits for a running OnTimer, so the timer is
    // started and stopped without the engine lock held.
    std::unique_ptr<Common::CTimer> timer_;
    // Periodic, id 102: the audit rotation; started and stopped as timer_ is.
    std::unique_ptr<Common::CTimer> auditTimer_;
    // Declared after the log and the engine lock it uses, so it goes first.
    std::unique_ptr<CAuditWriter> audit_;
    Common::CXMLUserInfo currentUser_;
    CAnsiString lastMessage_;
    std::uint64_t lastMessageTime_ = 0;
    std::mutex cipherMutex_;
    Common::CRuntimeLibrary cipherLibrary_{"Sealkit.dll"};
    std::atomic<CipherFunction> encrypt_{nullptr};
    std::atomic<CipherFunction> decrypt_{nullptr};
    // Last, so that it goes first: no pipe event reaches a half-destroyed engine.
    CRulesIPC ipc_;
};

} // namespace Rules
