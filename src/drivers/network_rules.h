// The rule state of the packet filter and its two checks, apart from the packet
// machinery: the port rules (a blocked or an authorized list), the address rules
// (patterns, blocked or authorized) and the web restriction (closed, but for a
// set of hosts). The engine changes the rules while the filter's thread checks
// frames; one lock serialises the changes and guards the address and web rules,
// and the checks return their report line for the caller to hand to the audit
// sink once the lock is released.
//
// The port check, made for every outgoing segment, takes no lock: the port bits
// and their flags are atomic words that a change writes whole, bracketed by a
// sequence number (odd while a change is being written). A check reads the
// sequence, its word and the flags, and reads again when the sequence moved, so
// it sees one list or the next, never a mix.
#pragma once

#include "common/strings.h"
#include "drivers/web_stream.h"
#include "platform/base/pattern_index.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <string>

namespace Rules::Drivers {

class NetworkRules {
public:
    // What a check decided: drop or pass, and for a drop the log line and the report.
    struct Verdict {
        bool drop = false;
        std::string log;
        Common::CAnsiString report;
        // The web check: the first address pattern that matched, when the
        // address rules decided (whether they dropped or passed); else empty.
        std::string pattern;
    };

    // Every set empty, every flag clear.
    void Clear();
    // Types 0/1: blocked/authorized ports; 2/3: blocked/authorized address
    // patterns; 4: the web closed but for the hosts listed; 5: the web open
    // again. Items separated by "|", empty ones dropped; an empty port or address
    // list switches those rules off. Other types change nothing.
    void AddEntry(std::int32_t type, const Common::CAnsiString& list);
    bool IsInternetClosed() const;
    // Address rules or the web restriction are on: the web check has work to
    // do. Read without the lock.
    bool WebRulesInForce() const { return webRules_.load(std::memory_order_acquire); }

    // The destination port of an outgoing segment: one look-up.
    Verdict CheckPort(std::uint16_t port) const;
    // One request of a connection (drivers/web_stream.h) to the destination
    // address (as text). A request that names no host is judged by the
    // destination, which then stands for the host in the report.
    Verdict CheckRequest(const WebRequest& request, const std::string& destination) const;
    // The payload as the start of a connection: each request it completes is
    // judged, the first refusal wins.
    Verdict CheckWeb(std::span<const std::uint8_t> payload, const std::string& destination) const;
    // An outgoing UDP datagram: to port 443 (QUIC) it is dropped while the web
    // rules are in force, so that the browser falls back to TLS over TCP, where
    // the server name is judged. Nothing is reported.
    Verdict CheckDatagram(std::uint16_t port) const;

private:
    static constexpr std::uint32_t kPortsBlocked = 0x1;
    static constexpr std::uint32_t kAddressesBlocked = 0x2;
    static constexpr std::uint32_t kWebRestricted = 0x4;
    static constexpr std::uint32_t kPortRules = 0x1;
    static constexpr std::uint32_t kAddressRules = 0x2;

    // The port rules as published for the lock-free check: one bit per port,
    // and the flags kPortOn and kPortsListBlocked.
    static constexpr std::uint32_t kPortOn = 0x1;
    static constexpr std::uint32_t kPortsListBlocked = 0x2;
    static constexpr std::size_t kPortWords = 65536 / 64;
    using PortWords = std::array<std::uint64_t, kPortWords>;
    // Writes the words and flags whole; with lock_ held.
    void PublishPorts(const PortWords& words, std::uint32_t flags);
    // With lock_ held.
    void PublishWebRules() {
        webRules_.store((mode_ & kWebRestricted) != 0 || (presence_ & kAddressRules) != 0,
                        std::memory_order_release);
    }

    mutable std::mutex lock_;
    std::atomic<std::uint32_t> portSequence_{0};
    std::array<std::atomic<std::uint64_t>, kPortWords> portWords_{};
    std::atomic<std::uint32_t> portFlags_{0};
    // The address patterns in order without regard to case, each once, indexed.
    Platform::Text::PatternIndex addressIndex_;
    std::set<Common::CAnsiString, Common::CaseLess> hosts_;
    std::uint32_t mode_ = 0;
    std::uint32_t presence_ = 0;
    std::atomic<bool> webRules_{false};
};

} // namespace Rules::Drivers
