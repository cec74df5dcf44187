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
#include <string_view>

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

// The host and the path of the address the agent updates from: the scheme
// ("http://" and the like) dropped, the host cut before the first "/" and the
// first ":", the path from the first "/" ("/" when it has none).
struct ServerAddress {
    std::string host;
    std::string path;
};
ServerAddress SplitUrl(std::string url) {
    const std::size_t scheme = url.find("://");
    if (scheme != std::string::npos && scheme < url.find('/'))
        url.erase(0, scheme + 3);
    const std::size_t slash = url.find('/');
    ServerAddress address;
    address.path = slash == std::string::npos ? std::string("/") : url.substr(slash);
    address.host = url.substr(0, std::min(slash, url.find(':')));
    return address;
}

// Whether an address pattern blocks the agent's requests to its server: the
// packet filter compares a pattern with the request's host, with the host
// followed by the path, and with an absolute target ("http://host/path").
bool PatternReachesServer(std::string_view pattern, const std::string& host, const std::string& path) {
    for (const std::string& text : {host, host + path, "HTTP://" + host + path})
        if (Common::WildcardMatch(text, pattern))
            return true;
    return false;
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

std::vector<CAnsiString> CRules::ReadAgentAddresses(std::string* path) {
    const CAnsiString url = Common::ReadIniValue(AgentSettingsFile(), "UPDATEINFO", "Url", "");
    ServerAddress address = SplitUrl(url.str());
    if (path != nullptr)
        *path = std::move(address.path);
    CAnsiString host(address.host);
    if (host.IsEmpty())
        return {};
    host.MakeUpper();
    return {host};
}

std::uint32_t CRules::ApplyPortPolicies(std::size_t slot, const char* /*section*/) {
    const std::vector<std::uint16_t> ports = ReadAgentPorts();
    std::vector<CAnsiString> own;
    for (std::uint16_t port : ports)
        own.emplace_back(std::to_string(port));
    // The packet filter reads an entry as a number ("08080" and "73616" are
    // port 8080 too), so the agent's ports are compared as numbers.
    return ApplyListPolicies(
        slot, kCategoryBlockedPorts, kCategoryAuthPorts, own, [&ports](const CAnsiString& text) {
            return std::find(ports.begin(), ports.end(), PortOfText(text.str())) != ports.end();
        });
}

std::uint32_t CRules::ApplyAddressPolicies(std::size_t slot, const char* /*section*/) {
    std::string path;
    const std::vector<CAnsiString> own = ReadAgentAddresses(&path);
    return ApplyListPolicies(slot, kCategoryBlockedIps, kCategoryAuthIps, own, [&](const CAnsiString& text) {
        return std::any_of(own.begin(), own.end(), [&](const CAnsiString& host) {
            return PatternReachesServer(text.str(), host.str(), path);
        });
    });
}

std::uint32_t CRules::ApplyListPolicies(std::size_t slot, std::int32_t blocked, std::int32_t authorized,
                                        const std::vector<CAnsiString>& own,
                                        const std::function<bool(const CAnsiString&)>& reachesOwn) {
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
        if (mode == blocked && reachesOwn(CAnsiString(entry.value))) {
            // A blocked entry never cuts the agent off from its own ports or
            // server, however it is written: it is left out of the list.
            if (std::find(own.begin(), own.end(), entry.value) == own.end())
                log_.Printf("WARNING: %s %s would block the agent's own %s: not enforced.",
                            SectionNameOf(entry.category), CAnsiString(entry.value).c_str(),
                            mode == kCategoryBlockedPorts ? "port" : "server");
            continue;
        }
        list.str().append(entry.value);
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
