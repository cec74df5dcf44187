#include "engine/rules.h"

#include "agent/layout.h"
#include "agent/snmp.h"
#include "agent/sysinfo.h"
#include "agent/version.h"
#include "common/exception.h"
#include "platform/base/errors.h"
#include "platform/base/time.h"
#include "platform/loader/com.h"
#include "platform/machine/paths.h"
#include "platform/messages/window.h"
#include "policies/entry_text.h"

#include <vector>

namespace Rules {

using Common::CScopedLock;
using Common::CStructException;

// The timers only get their periods and ids here; they stay idle until Start, when the first
// settings have been applied.
CRules::CRules()
    : drivers_(std::make_unique<Drivers::DriverPair>(Drivers::CreateDrivers(log_, *this))),
      timer_(std::make_unique<Common::CTimer>(*this)), auditTimer_(std::make_unique<Common::CTimer>(*this)),
      audit_(std::make_unique<CAuditWriter>(*this, log_, lock_)) {
    timer_->SetInterval(kEngineTimerPeriod);
    timer_->SetId(kEngineTimerId);
    auditTimer_->SetInterval(kAuditRotationDefault * 1000);
    auditTimer_->SetId(kAuditTimerId);
    ipc_.SetEvents(this);
}

CRules::~CRules() {
    // No timer or pipe may call back into a half-destroyed engine.
    ipc_.StopTimer();
    ipc_.UnloadClientPipes();
    ipc_.UnloadServerPipes();
    timer_->Stop();
    auditTimer_->Stop();
    // The file driver, then the network driver, then the pair.
    drivers_.reset();
}

void CRules::Start() {
    SetUpFoldersAndLog();
    // Open from the start, so that no violation before the first rotation is lost.
    audit_->OpenAuditFiles();
    // Before a waiting package's intake empties the rules folder.
    audit_->HandOverLeftReport();
    unreadableLogged_ = false;
    // Without a working cipher nothing of the store can be read or written:
    // the store is left exactly as it is (no mark, no backup, no version),
    // and the next start whose cipher works finds it so.
    if (CipherWorks())
        UpdateLayoutMark();
    else
        LogUnreadableSettings("the settings cipher, Sealkit.dll with its key, fails");
    appliedVersion_ = ReadVersion(machineKey_);
    FinishBookkeeping(CAnsiString(), true);
    RefreshMachineIdentity();
    if (drivers_->file)
        drivers_->file->Load();
    if (drivers_->network)
        drivers_->network->Load();
    ApplyMachineSettings();
    LoadStartupRulesFile();
    FinishBookkeeping(CAnsiString(), false);
    ipc_.StartPipes();
    if (!timer_->Start(Common::CTimer::ModePeriodic))
        log_.Printf("Starting timer failed.");
    std::string unknownPage;
    const unsigned page = Platform::AnsiCodePage(&unknownPage);
    if (!unknownPage.empty())
        log_.Printf("machine.ini [System] CodePage=%s is not a code page this machine converts; using %u.",
                    unknownPage.c_str(), page);
    std::string invalid;
    const DWORD rotation = AuditRotationSeconds(&invalid);
    if (!invalid.empty())
        log_.Printf("machine.ini [Audit] RotationSeconds=%s is not a number of seconds above 0; using %u.",
                    invalid.c_str(), rotation);
    auditTimer_->SetInterval(rotation * 1000);
    if (auditTimer_->Start(Common::CTimer::ModePeriodic))
        log_.Printf("Audit rotation every %u s.", rotation);
    else
        log_.Printf("Starting audit timer failed.");
}

void CRules::SetUpFoldersAndLog() {
    // The log lives in the agent folder, so what fails before it is open is
    // written once it is.
    std::vector<CStructException> failures;
    for (auto step : {&InitAgentFolder, &InitBaseFolder}) {
        try {
            step();
        } catch (CStructException& error) {
            error.AddContext("Starting.");
            failures.push_back(error);
        }
    }
    DeriveFolders();
    // Before the log is written: what an earlier version or a wide umask left
    // open to other users is closed first.
    const std::vector<std::string> repaired = RepairInstallation();
    Platform::ResolvedPath log;
    if (Platform::ResolvePath(AgentFolder().Combine("Rules.log").str(), log) == Platform::ERROR_SUCCESS)
        log_.Open(log.host.string(), &ProgramBanner);
    if (!log_.Path().IsEmpty())
        ipc_.SetLog(&log_);
    for (const std::string& change : repaired)
        log_.Printf("Machine root repaired: %s.", change.c_str());
    for (const CStructException& failure : failures)
        log_.LogException(failure);
}

// Timers and pipes go first, since a late tick or message could enforce something again after the
// withdrawal.
void CRules::Stop() {
    StopTimers();
    ipc_.UnloadClientPipes();
    ipc_.UnloadServerPipes();
    if (ipc_.ComInitialised())
        Platform::CoUninitialize();
    // The pipes are closed: the status 2 reaches no console client.
    log_.Write("Withdrawing every policy.");
    WithdrawAll();
    if (drivers_->file)
        drivers_->file->Unload();
    if (drivers_->network)
        drivers_->network->Unload();
    // The message loop of the application ends (once it has run its course).
    if (mainThreadId_ != 0)
        Platform::PostThreadMessage(mainThreadId_, Platform::WM_QUIT, 0, 0);
    log_.Write("* CLOSE RULES AGENT *");
}

// Call this without the engine lock: stopping a timer waits for a running OnTimer, which may
// itself be waiting for that lock.
void CRules::StopTimers() {
    timer_->Stop();
    auditTimer_->Stop();
    ipc_.StopTimer();
}

void CRules::RefreshMachineIdentity() {
    log_.Detail("Getting IPs table.");
    // Emptied first, so that a second call does not list addresses twice.
    addresses_.Clear();
    Common::CMyList<CAnsiString> found;
    Common::ReadIpAddresses(found, [this](CStructException& error) { log_.LogException(error); });
    found.ForEach([this](const CAnsiString& address) {
        log_.Detail("Copying IP address.");
        addresses_.Add(address);
    });

    try {
        // If this raises, the name from an earlier call stays. Appliers use it as the target of
        // machine entries.
        computerName_ = Common::CSysInfo::Instance().GetComputerName();
        log_.Printf("Computer name: [%s]", computerName_.c_str());
    } catch (CStructException& error) {
        error.AddContext("Starting.");
        log_.LogException(error);
    }

    CAnsiString joined;
    addresses_.ForEach([&joined](const CAnsiString& address) {
        if (!joined.IsEmpty())
            joined += ", ";
        joined += address;
    });
    if (!joined.IsEmpty())
        log_.Printf("Computer IP: [%s]", joined.c_str());
}

// Both timers arrive here and are told apart by id. Errors are logged and go no further, so one
// failed tick does not prevent the next.
void CRules::OnTimer(DWORD id) {
    switch (id) {
    case kEngineTimerId:
        try {
            CheckInternetSchedule();
        } catch (CStructException& error) {
            error.AddContext("Checking the Internet schedule.");
            log_.LogException(error);
        } catch (const std::exception& error) {
            log_.Printf("Checking the Internet schedule: %s", error.what());
        }
        break;
    case kAuditTimerId:
        try {
            audit_->RotateAuditLog();
        } catch (CStructException& error) {
            error.AddContext("Making audit log.");
            log_.LogException(error);
        } catch (const std::exception& error) {
            log_.Printf("Making audit log: %s", error.what());
        }
        break;
    default:
        break;
    }
}

void CRules::OnDriverMessage(const char* event) {
    try {
        CScopedLock lock(lock_);
        // The event is recorded before the repeat test, so a repeat loses only its announcement.
        CAnsiString message = AuditEvent(CAnsiString(event));
        if (message.IsEmpty())
            return;
        Platform::FILETIME now;
        Platform::GetSystemTimeAsFileTime(now);
        std::uint64_t ticks = Platform::FileTimeToUInt64(now);
        // Only the last announced message is compared: A, B, A within a second gives three
        // announcements. If the clock was set back, the message is announced.
        if (message == lastMessage_ && ticks >= lastMessageTime_ && ticks - lastMessageTime_ < kRepeatWindow)
            return;
        AnnounceViolation(message);
        // Set only on announcement, so dropped repeats do not extend the window: a message every 4
        // s is announced at 0, 12 and 24 s. If announcing raises, the next repeat is tried again.
        lastMessageTime_ = ticks;
        lastMessage_ = message;
    } catch (CStructException& error) {
        log_.LogException(error);
    } catch (const std::exception& error) {
        log_.Printf("Driver message failed: %s", error.what());
    }
}

void CRules::AnnounceViolation(const CAnsiString& message) {
    Common::CXMLMessage record;
    record.message = message;
    record.level = 3;
    ipc_.SendToProduct(BuildMessage(kPeerRules, kPeerConsole, Common::kMessageUserMessage, &record),
                       kPeerConsole, -1);
}

std::int32_t CRules::ScopeOfEntry(std::size_t slot, std::string_view text) {
    CScopedLock lock(lock_);
    if (slot >= kStoreCount)
        return kScopeUnassigned;
    const auto& store = stores_.Slot(slot);
    auto it = store.find(text);
    return it == store.end() ? kScopeUnassigned : it->second.scope;
}

// Scopes 0 and 2 in the slot give 1 + 4 = 5. Withdrawn entries count too, and scopes outside 0 to
// 31 are passed over because the shift would be undefined.
std::uint32_t CRules::ScopesInSlot(std::size_t slot) {
    CScopedLock lock(lock_);
    std::uint32_t mask = 0;
    if (slot >= kStoreCount)
        return mask;
    for (const auto& [text, entry] : stores_.Slot(slot))
        if (entry.scope >= 0 && entry.scope < 32)
            mask |= 1u << entry.scope;
    return mask;
}

std::int32_t CRules::ScopeOfInternetEntry(int weekday, int hour) {
    CScopedLock lock(lock_);
    for (const auto& [text, entry] : stores_.Slot(*StoreSlotOf(kCategoryInternet))) {
        const InternetWindow window = ParseInternetWindow(entry.value);
        // Both bounds count: a window from 9 to 17 matches hour 17 too. The entry's state is not
        // looked at.
        if (window.Weekday() == weekday && window.first <= hour && hour <= window.end)
            return entry.scope;
    }
    return kScopeUnassigned;
}

// Only stores the user; applying that user's settings is a separate step.
void CRules::SetCurrentUser(const Common::CXMLUserInfo& user) {
    CScopedLock lock(lock_);
    currentUser_ = user;
}

Common::CXMLUserInfo CRules::CurrentUser() {
    CScopedLock lock(lock_);
    // Returns a copy made under the lock, so the caller can read it after another logon has
    // replaced the user.
    return currentUser_;
}

} // namespace Rules
