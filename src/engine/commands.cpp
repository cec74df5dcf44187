// Messages from the pipes: the product file from a second instance or the agent
// core, and the console connector's commands (user logon, password check, set
// and reset), with the policy and password status they answer.
#include "engine/rules.h"

#include "common/exception.h"
#include "engine/saved_settings.h"
#include "platform/base/errors.h"
#include "platform/base/text.h"
#include "platform/base/time.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace Rules {

using Common::CScopedLock;

namespace {

// One text field of a message and its limit.
struct TextField {
    const char* name;
    const CAnsiString& text;
    std::size_t longest;
    bool controlAllowed;
};

// Whether every field is within its limit; when one is not, the refusal of the
// message is logged (within the peer user's allowance of lines).
bool FieldsFit(Common::CLogFile& log, LineAllowance& allowance, const char* message, const PeerRef& source,
               std::initializer_list<TextField> fields) {
    for (const TextField& field : fields) {
        std::string why;
        if (field.text.Length() > field.longest) {
            why = std::string(field.name) + " is " + std::to_string(field.text.Length()) +
                  " characters long, over the limit of " + std::to_string(field.longest);
        } else if (!field.controlAllowed) {
            for (char c : field.text.str())
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    why = std::string(field.name) + " holds a control character";
                    break;
                }
        }
        if (why.empty())
            continue;
        std::uint64_t unwritten = 0;
        if (allowance.Allow(source.user, Platform::GetTickCount64(), unwritten)) {
            std::string line = "WARNING: " + std::string(message) + " from " + PeerUserText(source.user) +
                               " refused: " + why + ".";
            if (unwritten != 0)
                line += " " + std::to_string(unwritten) +
                        " more messages of that user refused since the last line.";
            log.Write(line.c_str());
        }
        return false;
    }
    return true;
}

} // namespace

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
                HandleProductFile(action, source);
            return 0;
        case kPeerConsole:
            switch (kind) {
            case Common::kMessagePasswordCheck:
                HandlePasswordCheck(action, source);
                break;
            case Common::kMessageSetPolicies:
                SetPolicies();
                break;
            case Common::kMessageResetPolicies:
                ResetPolicies();
                break;
            case Common::kMessageUserLogon: {
                Common::CXMLUserInfo user;
                Common::LoadFrom(user, action);
                if (FieldsFit(log_, refusalLines_, "User logon", source,
                              {{"Name", user.name, kLongestUserName, false},
                               {"Domain", user.domain, kLongestDomain, false},
                               {"SID", user.sid, kLongestSid, false}}))
                    HandleUserLogon(user);
                break;
            }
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

void CRules::HandleProductFile(const XmlElement& action, const PeerRef& source) {
    Common::CXMLProductFile file;
    Common::LoadFrom(file, action);
    if (!FieldsFit(log_, refusalLines_, "Product file", source,
                   {{"File", file.file, kLongestFilePath, false}}))
        return;
    if (file.product == kPeerRules)
        ProcessRulesFile(file.file);
}

std::uint32_t CRules::HandlePasswordCheck(const XmlElement& action, const PeerRef& source) {
    Common::CXMLPasswordCheck check;
    Common::LoadFrom(check, action);
    Common::CXMLPasswordStatus answer;
    answer.status = 0;
    if (FieldsFit(log_, refusalLines_, "Password check", source,
                  {{"Password", check.password, kLongestPassword, true}})) {
        // Held back or compared, the answer goes at once: nothing here waits.
        const std::uint64_t now = Platform::GetTickCount64();
        std::vector<std::string> lines;
        const PasswordHoldOff::Verdict verdict = passwordHoldOff_.Check(source.user, now, lines);
        if (verdict != PasswordHoldOff::Verdict::HoldBack) {
            const bool matches =
                PasswordMatches(check.password, verdict == PasswordHoldOff::Verdict::Compare);
            passwordHoldOff_.Compared(source.user, now, matches, lines);
            answer.status = matches ? 1 : 0;
        }
        for (const std::string& line : lines)
            log_.Write(line.c_str());
    }
    ipc_.SendToProduct(BuildMessage(kPeerRules, kPeerConsole, Common::kMessagePasswordStatus, &answer),
                       kPeerConsole, -1);
    return answer.status;
}

bool CRules::PasswordMatches(const CAnsiString& offered, bool logMismatch) {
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
    if (!matches && logMismatch)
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

void CRules::HandleUserLogon(const Common::CXMLUserInfo& user) {
    SetCurrentUser(user);
    LogBanner("* USER LOGON *");
    ApplyCurrentUserSettings();
    LogBanner(std::string(87, '-').c_str());
}

void CRules::SendPolicyStatus(std::int32_t value) {
    Common::CXMLPolicyStatus status;
    status.version = appliedVersion_.IsEmpty() ? CAnsiString(SavedSettings::kNoVersion) : appliedVersion_;
    // With no package applied the console is told 0 whatever was asked: a value of 1 goes out as
    // 0, while lastPolicyStatus_ below still keeps the 1.
    status.status = status.version == SavedSettings::kNoVersion ? 0 : value;
    lastPolicyStatus_ = value;
    ipc_.SendToProduct(BuildMessage(kPeerRules, kPeerConsole, Common::kMessagePolicyStatus, &status),
                       kPeerConsole, -1);
}

void CRules::LogBanner(const CAnsiString& text) {
    std::string line = text.str();
    // Keeps a banner on one log line: "a\nb" is written as "a b".
    for (char& c : line)
        if (c == '\n')
            c = ' ';
    log_.Write(line.c_str());
}

} // namespace Rules
