// Messages from the pipes: the product file from a second instance or the agent
// core, and the console connector's commands (user logon, password check, set
// and reset), with the policy and password status they answer.
#include "engine/rules.h"

#include "common/exception.h"
#include "engine/saved_settings.h"
#include "platform/errors.h"
#include "platform/text.h"

#include <string>

namespace Rules {

using Common::CScopedLock;

std::int32_t CRules::OnMessage(const XmlElement& message, const PeerRef& source, std::int32_t /*client*/) {
    try {
        CMessageHeader header;
        const XmlElement data = OpenEnvelope(message, header);
        if (data.IsEmpty() || header.destination != kPeerRules)
            return 0;
        std::uint32_t kind = 0;
        const XmlElement action = ActionOf(data, kind);
        // The pipe it came through decides who sent it, not its Source.
        switch (source.product) {
        case kPeerRules:
        case kPeerAgentCore:
            if (kind == Common::kMessageProductFile)
                HandleProductFile(action);
            return 0;
        case kPeerConsole:
            switch (kind) {
            case Common::kMessagePasswordCheck:
                HandlePasswordCheck(action);
                break;
            case Common::kMessageSetPolicies:
                SetPolicies();
                break;
            case Common::kMessageResetPolicies:
                ResetPolicies();
                break;
            case Common::kMessageUserLogon:
                HandleUserLogon(action);
                break;
            default:
                break;
            }
            return 0;
        default:
            return 1;
        }
    } catch (const Common::CStructException& error) {
        Platform::SetLastError(error.Code());
    } catch (const Platform::ComError& error) {
        Platform::SetLastError(static_cast<DWORD>(error.Error()));
    } catch (...) {
    }
    Common::CSystemException report(Platform::GetLastError());
    report.AddContext("Processing pipe message.");
    log_.LogException(report);
    return 0;
}

void CRules::OnConnected(const PeerRef& /*peer*/, std::int32_t /*client*/) {}

void CRules::OnDisconnected(const PeerRef& /*peer*/, std::int32_t /*client*/) {}

void CRules::HandleProductFile(const XmlElement& action) {
    Common::CXMLProductFile file;
    Common::LoadFrom(file, action);
    if (file.product == kPeerRules)
        ProcessRulesFile(file.file);
}

void CRules::HandlePasswordCheck(const XmlElement& action) {
    Common::CXMLPasswordCheck check;
    Common::LoadFrom(check, action);
    Common::CXMLPasswordStatus answer;
    answer.status = PasswordMatches(check.password) ? 1 : 0;
    ipc_.SendToProduct(BuildMessage(kPeerRules, kPeerConsole, Common::kMessagePasswordStatus, &answer),
                       kPeerConsole, -1);
}

bool CRules::PasswordMatches(const CAnsiString& offered) {
    bool matches = false;
    try {
        Common::CRegistry key;
        key.Open(Common::HKEY_LOCAL_MACHINE, SavedSettings::kRulesKeyPath, 0, Common::KEY_ALL_ACCESS);
        CAnsiString stored = key.ReadString(EncodeName("PASSWORD").str());
        CAnsiString given = EncodeName(offered);
        // An empty cipher result is a failure, never a match of two empty texts.
        matches = !stored.IsEmpty() && !given.IsEmpty() &&
                  Platform::Text::SecretEqualsNoCase(stored.str(), given.str());
    } catch (...) {
        matches = false;
    }
    if (!matches)
        LogBanner("Invalid password.");
    return matches;
}

void CRules::SetPolicies() {
    LogBanner("* SET POLICIES *");
    {
        CScopedLock lock(lock_);
        if (stores_.SetAllStates(1) != 0)
            ApplyAll();
        // As after a logon: not 1 while HKCU lines of the user's policies had
        // no registry to go to.
        SendPolicyStatus(UserPoliciesHold() ? 1 : 0);
    }
    // Outside the lock: stopping a timer waits for its OnTimer, which takes it.
    if (!timer_->Start(Common::CTimer::ModePeriodic))
        log_.Printf("Starting timer failed.");
}

void CRules::ResetPolicies() {
    LogBanner("* RESET POLICIES *");
    // The engine timer keeps running: with every entry withdrawn the schedule
    // opens every hour, and whatever enforces the rules again (a logon, a
    // package, set) finds the schedule followed without a set.
    WithdrawAll();
}

void CRules::WithdrawAll() {
    CScopedLock lock(lock_);
    WithdrawEnforced();
    SendPolicyStatus(2);
}

bool CRules::WithdrawEnforced() {
    CScopedLock lock(lock_);
    // Registry policies are undone from their record, not from the stores:
    // after a restart the stores do not hold what a logon applied.
    if (stores_.SetAllStates(0) == 0 && !RegistryPoliciesRecorded())
        return false;
    ApplyAll();
    return true;
}

void CRules::HandleUserLogon(const XmlElement& action) {
    Common::CXMLUserInfo user;
    Common::LoadFrom(user, action);
    SetCurrentUser(user);
    LogBanner("* USER LOGON *");
    ApplyCurrentUserSettings();
    LogBanner(std::string(87, '-').c_str());
}

void CRules::SendPolicyStatus(std::int32_t value) {
    Common::CXMLPolicyStatus status;
    status.version = appliedVersion_.IsEmpty() ? CAnsiString(SavedSettings::kNoVersion) : appliedVersion_;
    status.status = status.version == SavedSettings::kNoVersion ? 0 : value;
    lastPolicyStatus_ = value;
    ipc_.SendToProduct(BuildMessage(kPeerRules, kPeerConsole, Common::kMessagePolicyStatus, &status),
                       kPeerConsole, -1);
}

void CRules::LogBanner(const CAnsiString& text) {
    std::string line = text.str();
    for (char& c : line)
        if (c == '\n')
            c = ' ';
    log_.Write(line.c_str());
}

} // namespace Rules
