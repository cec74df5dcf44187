// The engine's side of the audit: what the audit writer (src/audit) asks of
// the entry stores and the saved settings, and the period of its rotation.
#include "engine/rules.h"

#include "common/exception.h"
#include "platform/machine/profile.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace Rules {

using Common::CScopedLock;

CAnsiString CRules::AuditEvent(const CAnsiString& event) {
    return audit_->AuditEvent(event);
}

CAnsiString CRules::FirstEntryMatching(std::size_t slot, std::string_view subject) {
    CScopedLock lock(lock_);
    if (slot >= kStoreCount)
        return CAnsiString();
    // The driver refused the access for the rule's pattern, not for its text
    // ("C:\GAMES\*.EXE?1" is refused as "*C:\GAMES\*.EXE"): that is what the
    // subject is matched against.
    std::string pattern;
    for (const auto& [text, entry] : stores_.Slot(slot)) {
        const std::string_view value = entry.value;
        if (value.empty())
            continue;
        if (value.find_first_of("(%?>") == std::string_view::npos) {
            // Nothing to expand or cut: the pattern is the text behind a "*".
            pattern.clear();
            if (value.front() != '*')
                pattern += '*';
            pattern += value;
        } else {
            pattern = FileRulePattern(entry.value, true).str();
            if (pattern.empty())
                continue;
        }
        if (Common::WildcardMatch(subject, pattern))
            return CAnsiString(text);
    }
    return CAnsiString();
}

CAnsiString CRules::MessageOfSection(const CAnsiString& section) {
    CScopedLock lock(lock_);
    if (!machineKey_.IsOpen())
        return CAnsiString();
    const CAnsiString pc = EncodeName("PC");
    const CAnsiString name = EncodeName(section);
    if (pc.IsEmpty() || name.IsEmpty())
        return CAnsiString();
    try {
        Common::CRegistry key;
        key.Open(machineKey_.Handle(), (pc + "\\" + name).str(), 0, Common::KEY_READ);
        return ReadEncodedValue(key, "MESSAGE");
    } catch (const Common::CStructException&) {
        return CAnsiString();
    }
}

CAnsiString CRules::AuditUserName() {
    CScopedLock lock(lock_);
    return currentUser_.name;
}

DWORD CRules::AuditRotationSeconds(std::string* invalid) {
    const std::string text = Platform::MachineValue("Audit", "RotationSeconds");
    if (text.empty())
        return kAuditRotationDefault;
    DWORD seconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size() || seconds == 0) {
        if (invalid != nullptr)
            *invalid = text;
        return kAuditRotationDefault;
    }
    return std::min(seconds, kAuditRotationLongest);
}

} // namespace Rules
