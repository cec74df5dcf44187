#include "network.h"

#include "ndisapi/frame_sim.h"
#include "ndisapi/ndisapi.h"
#include "platform/loader/library.h"

#include <pcap/pcap.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace Rulesctl {

const char* const kFrameHelp = R"HELP(device frame - put frames on the packet filter's simulated adapter

  rulesctl device frame --out|--in HEX
  rulesctl device frame --out|--in --pcap FILE
      Puts an Ethernet frame, given as hexadecimal digits (spaces and colons
      between them are ignored), or every frame of a capture file (pcap or
      pcapng, read with libpcap; Ethernet link type), on the simulated adapter of the packet filter that runs in the
      machine root (machine.ini [Drivers] Network=sim, the default), as sent
      by the machine (--out) or received from the wire (--in). Prints what
      became of each frame: passed, dropped, not filtered (the filter does not
      look at that direction), or no answer. Frames of at most 1514 bytes.

  Exit codes: 0 every frame passed, 1 a frame was dropped or not answered (or
  no filter runs), 2 bad usage or an unreadable file.

  Examples:
      rulesctl --root /tmp/ws device frame --out --pcap web-visit.pcap
      rulesctl --root /tmp/ws device frame --in 0200000000010200000000020800...
)HELP";

const char* const kNetworkResetHelp = R"HELP(device network-reset - remove the packet filter's firewall rules

  rulesctl device network-reset
      Removes every firewall rule (iptables and ip6tables chains MORVIK-NDIS-*)
      that the packet filter's nfqueue backend installed on this machine, for
      any queue: the way out when an agent that was killed leaves the machine
      unable to open connections (machine.ini [Drivers] NetworkFailure=closed).
      A running agent loses its filtering until it is restarted. Needs root.

  Exit codes: 0 done (prints how many chains were removed), 1 the firewall
  could not be read or changed.
)HELP";

const char* const kCnfltrEventHelp =
    R"HELP(device cnfltr-event - queue an audit line on the transport-filter device

  rulesctl device cnfltr-event TEXT
      Queues TEXT (a line feed added when it has none) as an audit line of the
      transport-filter device CNFLTR that a 9x-family agent of the machine root
      has started; the agent takes it with its next poll (within a second) and
      hands it to its audit writer, as a line the device made itself.
      Lines have the packet filter's forms: "101|1|23|23", "100|1|*.GAMES.EXAMPLE|www.games.example",
      "102|www.games.example".

  Exit codes: 0 queued, 1 no started device in the machine root, 2 bad usage.
)HELP";

namespace {

// Collects digits in pairs, with high holding the first digit of a pair or -1 between pairs.
// Separators are skipped anywhere, even inside a pair. On false, bytes may already hold the pairs
// read so far.
bool ParseHex(const std::string& text, std::vector<std::uint8_t>& bytes) {
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '\t' || c == '\n')
            continue;
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0)
            return false;
        if (high < 0) {
            high = digit;
        } else {
            // The shift binds before the or: "af" gives 10 << 4 | 15, which is 0xAF.
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    // A digit left without its partner is refused, as in "02:a", and so is text without any
    // digits.
    return high < 0 && !bytes.empty();
}

// The frames of a capture file (pcap or pcapng, read by libpcap) with the
// Ethernet link type. False with the reason for anything else.
bool ReadPcap(const std::string& path, std::vector<std::vector<std::uint8_t>>& frames, std::string& reason) {
    char error[PCAP_ERRBUF_SIZE] = {};
    std::unique_ptr<pcap_t, void (*)(pcap_t*)> capture(pcap_open_offline(path.c_str(), error), &pcap_close);
    if (!capture) {
        reason = std::string("is no capture file libpcap reads: ") + error;
        return false;
    }
    if (pcap_datalink(capture.get()) != DLT_EN10MB) {
        reason =
            "does not hold Ethernet frames (link type " + std::to_string(pcap_datalink(capture.get())) + ")";
        return false;
    }
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int result = 0;
    while ((result = pcap_next_ex(capture.get(), &header, &data)) == 1)
        frames.emplace_back(data, data + header->caplen);
    if (result != PCAP_ERROR_BREAK) {
        reason =
            "cannot be read after frame " + std::to_string(frames.size()) + ": " + pcap_geterr(capture.get());
        return false;
    }
    return true;
}

// A pcap path takes precedence and hex is read only without one; the action in DefineFrame has
// checked that one of them is there.
int RunFrame(bool in, const std::string& hex, const std::string& pcap) {
    std::vector<std::vector<std::uint8_t>> frames;
    if (!pcap.empty()) {
        std::string reason;
        if (!ReadPcap(pcap, frames, reason))
            return Fail(kExitUsage, "device frame: " + pcap + " " + reason);
    } else {
        frames.emplace_back();
        if (!ParseHex(hex, frames.back()))
            return Fail(kExitUsage, "device frame: the frame is not hexadecimal bytes");
    }
    int code = kExitOk;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::string label = frames.size() > 1 ? "frame " + std::to_string(i + 1) + ": " : "";
        if (frames[i].size() > FrameSim::kMaxFrame) {
            std::cout << label << "longer than 1514 bytes, not sent\n";
            // Too long a frame is skipped, not fatal: the remaining frames are still sent, and the
            // exit code stays 1 whatever becomes of them.
            code = kExitFailed;
            continue;
        }
        // Send takes the direction as "outgoing", hence the negation.
        FrameSim::Outcome outcome = FrameSim::Send(!in, frames[i]);
        for (const auto& failure : outcome.failures)
            std::cerr << "rulesctl: device frame: " << failure << "\n";
        // No answer ends the run at once, without trying the remaining frames.
        if (outcome.answer.empty()) {
            std::cout << label << "no simulated packet filter in the machine root\n";
            return kExitFailed;
        }
        std::cout << label << outcome.answer << "\n";
        // "not filtered" counts as success beside "passed". With the answers passed, dropped,
        // passed all three frames are sent and the exit code is 1.
        if (outcome.answer != "passed" && outcome.answer != "not filtered")
            code = kExitFailed;
    }
    return code;
}

int RunNetworkReset() {
    Platform::HMODULE library = Platform::LoadLibrary("ndisapi.dll");
    if (library == nullptr)
        return Fail(kExitFailed, "device network-reset: " + Platform::LoadLibraryFailure());
    auto remove = reinterpret_cast<PKF_RemoveFirewallRules_t>(
        Platform::GetProcAddress(library, "PKF_RemoveFirewallRules"));
    // A missing export gives -1, the same as a failed removal. The call has to come before
    // FreeLibrary, as the function's code belongs to the library. Zero is a success and prints
    // "removed 0 chains".
    const int removed = remove != nullptr ? remove() : -1;
    Platform::FreeLibrary(library);
    if (removed < 0)
        return Fail(kExitFailed, "device network-reset: the firewall could not be changed");
    std::cout << "removed " << removed << (removed == 1 ? " chain" : " chains") << " of the packet filter\n";
    return kExitOk;
}

int RunCnfltrEvent(const std::string& text) {
    if (text.empty() || text.find('\0') != std::string::npos)
        return Fail(kExitUsage, "device cnfltr-event: the line is empty");
    // The request is the word "event" on a line of its own, followed by the text unchanged.
    FrameSim::Outcome outcome = FrameSim::Ask("cnfltr", "event\n" + text);
    for (const auto& failure : outcome.failures)
        std::cerr << "rulesctl: device cnfltr-event: " << failure << "\n";
    if (outcome.answer.empty()) {
        std::cout << "no started transport-filter device in the machine root\n";
        return kExitFailed;
    }
    std::cout << outcome.answer << "\n";
    // Only the exact answer "queued" is a success; another answer is printed as well but gives
    // exit code 1.
    return outcome.answer == "queued" ? kExitOk : kExitFailed;
}

} // namespace

Action DefineCnfltrEvent(CLI::App& command) {
    // CLI11 keeps a reference to the string and writes to it during parsing, long after this
    // function has returned. The action's copy of the shared pointer keeps the string alive until
    // then.
    auto text = std::make_shared<std::string>();
    command.add_option("TEXT", *text)->required();
    return [=] { return RunCnfltrEvent(*text); };
}

Action DefineFrame(CLI::App& command) {
    auto out = std::make_shared<bool>(false);
    auto in = std::make_shared<bool>(false);
    auto pcap = std::make_shared<std::string>();
    auto hex = std::make_shared<std::string>();
    CLI::Option* outOption = command.add_flag("--out", *out);
    CLI::Option* inOption = command.add_flag("--in", *in);
    // Giving both is refused by the parser. Giving neither is not, so the action checks that
    // itself, and likewise for --pcap and HEX.
    outOption->excludes(inOption);
    CLI::Option* pcapOption = command.add_option("--pcap", *pcap)->type_name("FILE");
    CLI::Option* hexOption = command.add_option("HEX", *hex);
    pcapOption->excludes(hexOption);
    return [=] {
        if (!*out && !*in)
            return Fail(kExitUsage, "device frame: say --out or --in");
        if (pcap->empty() && hex->empty())
            return Fail(kExitUsage, "device frame: give the frame in hexadecimal or --pcap FILE");
        // One direction is certain by now, so passing --in alone is enough.
        return RunFrame(*in, *hex, *pcap);
    };
}

Action DefineNetworkReset(CLI::App&) {
    return [] { return RunNetworkReset(); };
}

} // namespace Rulesctl
