#include "drivers/network_rules.h"

#include "common/list.h"
#include "drivers/events.h"
#include "drivers/frame.h"
#include "policies/entry_text.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace Rules::Drivers {

using Common::CAnsiString;

namespace {

// The items of a "|" list in order without regard to case, each once (the
// first of those equal without regard to case): views into the list.
std::vector<std::string_view> OrderedPatterns(std::string_view list) {
    std::vector<std::string_view> items;
    for (std::size_t start = 0; start < list.size();) {
        std::size_t end = list.find('|', start);
        if (end == std::string_view::npos)
            end = list.size();
        if (end > start)
            items.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    const Common::CaseLess less;
    std::stable_sort(items.begin(), items.end(), less);
    items.erase(std::unique(items.begin(), items.end(),
                            [&](std::string_view a, std::string_view b) { return !less(a, b); }),
                items.end());
    return items;
}

} // namespace

void NetworkRules::PublishPorts(const PortWords& words, std::uint32_t flags) {
    const std::uint32_t sequence = portSequence_.load(std::memory_order_relaxed);
    // From 6, say, the sequence goes to 7 while the words change and to 8 afterwards. The release
    // fence keeps the odd number ahead of the new words, so a reader that picks one up also finds
    // the sequence moved. The separate load and store need lock_ to keep out a second writer.
    portSequence_.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < kPortWords; ++i)
        portWords_[i].store(words[i], std::memory_order_relaxed);
    portFlags_.store(flags, std::memory_order_relaxed);
    portSequence_.store(sequence + 2, std::memory_order_release);
}

void NetworkRules::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    PublishPorts(PortWords{}, 0);
    addressIndex_.Assign(std::span<const std::string_view>());
    hosts_.clear();
    mode_ = 0;
    presence_ = 0;
    PublishWebRules();
}

void NetworkRules::AddEntry(std::int32_t type, const CAnsiString& list) {
    // The address patterns go straight from the list into the index: no copy of each.
    const bool addresses = type == 2 || type == 3;
    Common::CMyList<CAnsiString> items;
    if (!addresses)
        list.Split("|", items);
    const std::vector<std::string_view> patterns =
        addresses ? OrderedPatterns(list.str()) : std::vector<std::string_view>();
    std::lock_guard<std::mutex> guard(lock_);
    const auto setFlag = [](std::uint32_t& flags, std::uint32_t bit, bool on) {
        flags = on ? flags | bit : flags & ~bit;
    };
    switch (type) {
    case 0:
    case 1: {
        PortWords words{};
        setFlag(presence_, kPortRules, !items.IsEmpty());
        if (!items.IsEmpty()) {
            setFlag(mode_, kPortsBlocked, type == 0);
            // Read as the engine reads a port, so that the two never disagree on one.
            items.ForEach([&words](const CAnsiString& item) {
                const std::uint16_t port = PortOfText(item.str());
                words[port / 64] |= std::uint64_t{1} << (port % 64);
            });
        }
        PublishPorts(words, ((presence_ & kPortRules) != 0 ? kPortOn : 0) |
                                ((mode_ & kPortsBlocked) != 0 ? kPortsListBlocked : 0));
        break;
    }
    case 2:
    case 3: {
        setFlag(presence_, kAddressRules, !patterns.empty());
        if (!patterns.empty())
            setFlag(mode_, kAddressesBlocked, type == 2);
        addressIndex_.Assign(patterns);
        break;
    }
    case 4:
        mode_ |= kWebRestricted;
        hosts_.clear();
        items.ForEach([this](const CAnsiString& item) { hosts_.insert(item); });
        break;
    case 5:
        mode_ &= ~kWebRestricted;
        hosts_.clear();
        break;
    default:
        break;
    }
    PublishWebRules();
}

bool NetworkRules::IsInternetClosed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return (mode_ & kWebRestricted) != 0;
}

NetworkRules::Verdict NetworkRules::CheckPort(std::uint16_t port) const {
    Verdict verdict;
    std::uint64_t word;
    std::uint32_t flags;
    for (;;) {
        const std::uint32_t sequence = portSequence_.load(std::memory_order_acquire);
        word = portWords_[port / 64].load(std::memory_order_relaxed);
        flags = portFlags_.load(std::memory_order_relaxed);
        // Keeps the second sequence read behind the data reads; without it a word of a
        // half-written list could pass the test.
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((sequence & 1) == 0 && portSequence_.load(std::memory_order_relaxed) == sequence)
            break;
    }
    if ((flags & kPortOn) == 0)
        return verdict;
    const bool blocked = (flags & kPortsListBlocked) != 0;
    // With 80 on a blocked list, port 80 gives 1 against 1 and is dropped, while 81 gives 0 and
    // passes. An authorized list compares with 0, so 80 passes and 81 is dropped.
    if (((word >> (port % 64)) & 1) != static_cast<std::uint64_t>(blocked))
        return verdict;
    verdict.drop = true;
    verdict.log = "Dropping packet to port " + std::to_string(port);
    verdict.report = PortEventLine(blocked ? kModeBlockedList : kModeAuthorizedList, port);
    return verdict;
}

NetworkRules::Verdict NetworkRules::CheckRequest(const WebRequest& request,
                                                 const std::string& destination) const {
    Verdict verdict;
    std::lock_guard<std::mutex> guard(lock_);
    const bool restricted = (mode_ & kWebRestricted) != 0;
    if (!restricted && (presence_ & kAddressRules) == 0)
        return verdict;
    // A request without a host is judged by where it goes.
    const std::string& host = request.host.empty() ? destination : request.host;
    if (restricted) {
        if (hosts_.contains(CAnsiString(destination)) || hosts_.contains(CAnsiString(host)))
            return verdict;
        verdict.report = InternetEventLine(host);
    } else {
        // The first pattern, in the set's order, that matches the host, the
        // destination or the address text.
        std::size_t first = addressIndex_.FirstMatch(host);
        if (destination != host)
            first = std::min(first, addressIndex_.FirstMatch(destination));
        if (!request.tls) {
            const std::string address = request.AddressText(host);
            if (address != host)
                first = std::min(first, addressIndex_.FirstMatch(address));
        }
        const bool matched = first != Platform::Text::PatternIndex::npos;
        const bool blocked = (mode_ & kAddressesBlocked) != 0;
        if (matched)
            verdict.pattern = std::string(addressIndex_[first]);
        if (matched != blocked || addressIndex_.empty())
            return verdict;
        const std::string_view compared = addressIndex_[matched ? first : addressIndex_.size() - 1];
        verdict.report = AddressEventLine(blocked ? kModeBlockedList : kModeAuthorizedList, compared, host);
    }
    verdict.drop = true;
    verdict.log = "Dropping packet to URL " + host;
    return verdict;
}

NetworkRules::Verdict NetworkRules::CheckWeb(std::span<const std::uint8_t> payload,
                                             const std::string& destination) const {
    if (!WebRulesInForce())
        return Verdict{};
    WebStream stream;
    std::vector<WebRequest> requests;
    stream.Feed(payload, requests);
    Verdict last;
    for (const WebRequest& request : requests) {
        Verdict verdict = CheckRequest(request, destination);
        if (verdict.drop)
            return verdict;
        last = std::move(verdict);
    }
    return last;
}

NetworkRules::Verdict NetworkRules::CheckDatagram(std::uint16_t port) const {
    Verdict verdict;
    if (port == 443 && WebRulesInForce()) {
        verdict.drop = true;
        verdict.log = "Dropping UDP packet to port 443";
    }
    return verdict;
}

} // namespace Rules::Drivers
