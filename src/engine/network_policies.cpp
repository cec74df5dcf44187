// The address and port policies: BLOCKEDPORTS and AUTHPORTS share one store
// slot, BLOCKEDIPS and AUTHIPS another. Each slot is one list for the network
// driver, blocked or authorized as its first entry says, and the agent's own
// ports and server always stay reachable.

#include "agent/layout.h"
#include "common/ini.h"
#include "engine/rules.h"
#include "policies/entry_text.h"

#include <algorithm>
#include <string>

namespace Rules {

namespace {

// The agent's own ports: the settings file's keys, in this order.
struct PortKey {
    const char* section;
    const char* key;
};
constexpr PortKey kAgentPortKeys[] = {
    {"NETWORK", "Repport"}, {"NETWORK", "Conport"},    {"NETWORK", "Localport"},
    {"REMOTE", "Port"},     {"REMOTE", "GatewayPort"}, {"NETWORK", "Afsport"},
};

// The host of an address the agent updates from: the scheme ("http://" and the
// like) dropped, then cut before the first "/" and the first ":".
std::string HostOfUrl(std::string url) {
    const std::size_t scheme = url.find("://");
    if (scheme != std::string::npos && scheme < url.find('/'))
        url.erase(0, scheme + 3);
    url.resize(std::min(url.find('/'), url.size()));
    url.resize(std::min(url.find(':'), url.size()));
    return url;
}

} // namespace

std::vector<std::uint16_t> CRules::ReadAgentPorts() {
    const CAnsiString file = AgentSettingsFile();
    std::vector<std::uint16_t> ports;
    for (const PortKey& key : kAgentPortKeys) {
        const CAnsiString value = Common::ReadIniValue(file, key.section, key.key, "");
        if (!value.IsEmpty())
            ports.push_back(PortOfText(value));
    }
    return ports;
}

std::vector<CAnsiString> CRules::ReadAgentAddresses() {
    const CAnsiString url = Common::ReadIniValue(AgentSettingsFile(), "UPDATEINFO", "Url", "");
    CAnsiString host(HostOfUrl(url.str()));
    if (host.IsEmpty())
        return {};
    host.MakeUpper();
    return {host};
}

std::uint32_t CRules::ApplyPortPolicies(std::size_t slot, const char* /*section*/) {
    std::vector<CAnsiString> own;
    for (std::uint16_t port : ReadAgentPorts())
        own.emplace_back(std::to_string(port));
    return ApplyListPolicies(slot, kCategoryBlockedPorts, kCategoryAuthPorts, own);
}

std::uint32_t CRules::ApplyAddressPolicies(std::size_t slot, const char* /*section*/) {
    return ApplyListPolicies(slot, kCategoryBlockedIps, kCategoryAuthIps, ReadAgentAddresses());
}

std::uint32_t CRules::ApplyListPolicies(std::size_t slot, std::int32_t blocked, std::int32_t authorized,
                                        const std::vector<CAnsiString>& own) {
    Common::CScopedLock lock(lock_);
    EntryStores::Store& store = stores_.Slot(slot);
    if (store.empty())
        return 0;
    // The first entry, active or not, decides the mode of the whole slot.
    const std::int32_t mode = store.begin()->second.category == authorized ? authorized : blocked;
    // Nothing is enforced, so nothing is added: an authorized list made of the
    // agent's own ports alone would cut the machine off from everything else.
    bool active = false;
    for (const auto& [text, entry] : store)
        active = active || entry.state == 1;
    if (!active)
        return 0;

    // Authorized: the agent's own ports or server join the slot (they stay there
    // until the store is read again). Blocked: they are left out of the list,
    // but stay in the slot, so that the mode cannot change from one application
    // to the next.
    if (mode == authorized)
        for (const CAnsiString& text : own)
            stores_.Insert(
                MakeEntry(1, SectionNameOf(authorized), computerName_.str(), text.str(), kScopeMachine));
    CAnsiString list;
    std::uint32_t count = 0;
    for (const auto& [text, entry] : store) {
        if (entry.state != 1)
            continue;
        if (mode == blocked && std::find(own.begin(), own.end(), entry.value) != own.end())
            continue;
        list += entry.value;
        list += "|";
        ++count;
    }
    if (count == 0)
        return 0;
    RouteEntry(mode, list, "0");
    RecordApplied(MakeEntry(1, SectionNameOf(mode), currentUser_.name.str(), list.str(), kScopeUser));
    return count;
}

} // namespace Rules
