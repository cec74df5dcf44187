// rulesctl device: tells the windows of the machine root that a drive arrived
// or went, as the system does when a USB stick is plugged in or pulled out.
#include "command.h"
#include "file_access.h"
#include "network.h"

#include "platform/base/errors.h"
#include "platform/messages/window.h"

#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace Rulesctl {

namespace {

using Platform::DWORD;

const char* const kHelp = R"HELP(device - simulate devices: drive arrivals, file accesses, network frames

  rulesctl device arrive DRIVE... [--timeout SECONDS]
  rulesctl device remove DRIVE... [--timeout SECONDS]
      Broadcasts WM_DEVICECHANGE to every top-level window of the machine root
      (the agent's hidden window among them), with DBT_DEVICEARRIVAL (arrive)
      or DBT_DEVICEREMOVECOMPLETE (remove) and a volume record whose unit mask
      has the bit of each DRIVE (a letter, with or without the colon, in either
      case: E, E: or e:). A window that does not answer within the time-out
      (5 seconds unless given) is not waited for any longer. Prints how many
      windows were told and whether all of them answered.

  rulesctl device arrive|remove --port NAME [--timeout SECONDS]
      The same with a port record (a serial or parallel port named NAME, such
      as COM3) instead of a volume: the agent acts on volumes only.

  rulesctl device file-access [--pid N] open|create|delete|exec PATH
      Presents a file access to the simulated file-protection driver; exit
      code 0 allowed, 1 refused (see rulesctl device file-access --help).

  rulesctl device frame --out|--in HEX|--pcap FILE
      Puts frames on the packet filter's simulated adapter and prints what
      became of each (see rulesctl device frame --help).

  rulesctl device network-reset
      Removes the packet filter's firewall rules by hand, after an agent was
      killed (see rulesctl device network-reset --help).

  rulesctl device cnfltr-event TEXT
      Queues an audit line on the transport-filter device of a 9x-family agent
      (see rulesctl device cnfltr-event --help).

  Examples:
      rulesctl --root /tmp/ws device arrive E:
      rulesctl --root /tmp/ws device remove e f
      rulesctl --root /tmp/ws device arrive --port COM3
)HELP";

// A port record: the header and the port's name.
struct PortRecord {
    // The name must follow the header directly, since the receiver gets the two as one record
    // behind a single pointer; the zeroed array supplies the terminator.
    Platform::DEV_BROADCAST_HDR header;
    char name[256] = {};
};

int CountWindows() {
    int count = 0;
    Platform::EnumWindows(
        [](Platform::HWND, Platform::LPARAM counter) {
            ++*reinterpret_cast<int*>(counter);
            return true;
        },
        reinterpret_cast<Platform::LPARAM>(&count));
    return count;
}

int RunDevice(const std::string& verb, const std::vector<std::string>& drives, const std::string& port,
              unsigned timeoutSeconds) {
    const Platform::WPARAM event =
        verb == "arrive" ? Platform::DBT_DEVICEARRIVAL : Platform::DBT_DEVICEREMOVECOMPLETE;
    // Both records live in this function and the message carries the address of one of them, so it
    // has to be sent, not posted: a posted one could be read after the function has returned.
    Platform::DEV_BROADCAST_VOLUME volume;
    PortRecord portRecord;
    Platform::LPARAM record = 0;
    std::string what;
    if (!port.empty()) {
        if (!drives.empty())
            return Fail(kExitUsage, "device " + verb + ": give drives or --port, not both");
        // At most 255 characters, so that at least one zero is left after the copy.
        if (port.size() >= sizeof portRecord.name)
            return Fail(kExitUsage, "device " + verb + ": the port name " + port + " is too long");
        std::memcpy(portRecord.name, port.c_str(), port.size());
        // The size covers the used part of the name and its terminator, not the whole array: COM3
        // adds 4 + 1 bytes to the header.
        portRecord.header.dbch_size = static_cast<DWORD>(sizeof portRecord.header + port.size() + 1);
        portRecord.header.dbch_devicetype = Platform::DBT_DEVTYP_PORT;
        record = reinterpret_cast<Platform::LPARAM>(&portRecord);
        what = "port " + port;
    } else {
        if (drives.empty())
            return Fail(kExitUsage, "device " + verb + ": name at least one drive (as E:) or --port NAME");
        for (const std::string& drive : drives) {
            char letter = drive.empty() ? '\0' : drive[0];
            if (letter >= 'a' && letter <= 'z')
                letter = static_cast<char>(letter - 'a' + 'A');
            // E and E: pass; EF, 1: and an empty argument are refused. One bad drive ends the
            // command before anything is broadcast, even when the ones before it were good.
            if (letter < 'A' || letter > 'Z' || drive.size() > 2 || (drive.size() == 2 && drive[1] != ':'))
                return Fail(kExitUsage,
                            "device " + verb + ": " + drive + " is not a drive letter (as E or E:)");
            // Bit 0 is A, so E is 1 << 4 = 0x10, and "e f" gives 0x30. A drive named twice sets
            // the same bit again and merely shows twice in the output.
            volume.dbcv_unitmask |= 1u << (letter - 'A');
            what += std::string(what.empty() ? "" : " ") + letter + ":";
        }
        record = reinterpret_cast<Platform::LPARAM>(&volume);
    }

    // Counted just before the broadcast, so the number printed is that of the windows present
    // then. Having no window at all is a success, as there is nobody to tell.
    const int windows = CountWindows();
    if (windows == 0) {
        std::cout << "no window in the machine root to tell of " << what << "\n";
        return kExitOk;
    }
    Platform::DWORD_PTR result = 0;
    // The option's upper limit of 3600 s keeps the product at 3600000 ms, well within an unsigned.
    // SMTO_ABORTIFHUNG gives up on a hung window before its time is over.
    bool all =
        Platform::SendMessageTimeout(Platform::HWND_BROADCAST, Platform::WM_DEVICECHANGE, event, record,
                                     Platform::SMTO_ABORTIFHUNG, timeoutSeconds * 1000, &result) != 0;
    std::cout << (verb == "arrive" ? "arrival" : "removal") << " of " << what << " sent to " << windows
              << (windows == 1 ? " window" : " windows")
              << (all ? "; all answered"
                      : "; not all answered within " + std::to_string(timeoutSeconds) + " s")
              << "\n";
    // A window that did not answer shows in the printed text only, not in the exit code.
    return kExitOk;
}

Action DefineDevice(CLI::App& device) {
    device.require_subcommand(1);
    // arrive and remove write into the same three values, which works because only one of them can
    // be given; they are shared pointers so that they outlive this function.
    auto drives = std::make_shared<std::vector<std::string>>();
    auto port = std::make_shared<std::string>();
    auto timeout = std::make_shared<unsigned>(5);
    std::vector<std::pair<CLI::App*, std::string>> chosen;
    for (const char* verb : {"arrive", "remove"}) {
        CLI::App* sub = AddSubcommand(device, verb, kHelp);
        // Not marked as required, because --port may take its place; RunDevice checks that exactly
        // one of the two is given.
        sub->add_option("DRIVE", *drives);
        sub->add_option("--port", *port)->type_name("NAME");
        sub->add_option("--timeout", *timeout)->type_name("SECONDS")->check(CLI::Range(1u, 3600u));
        // Keeps the verb with its subcommand, so that the action can find the right one through
        // parsed().
        chosen.emplace_back(sub, verb);
    }
    CLI::App* access = AddSubcommand(device, "file-access", kFileAccessHelp);
    // This and the next three subcommands get their options from their own Define function, which
    // returns an action; it is kept here and run only when its subcommand was parsed.
    Action runAccess = DefineFileAccess(*access);
    CLI::App* frame = AddSubcommand(device, "frame", kFrameHelp);
    Action runFrame = DefineFrame(*frame);
    CLI::App* reset = AddSubcommand(device, "network-reset", kNetworkResetHelp);
    Action runReset = DefineNetworkReset(*reset);
    CLI::App* event = AddSubcommand(device, "cnfltr-event", kCnfltrEventHelp);
    Action runEvent = DefineCnfltrEvent(*event);
    return [=] {
        if (access->parsed())
            return runAccess();
        if (frame->parsed())
            return runFrame();
        if (reset->parsed())
            return runReset();
        if (event->parsed())
            return runEvent();
        for (const auto& [sub, verb] : chosen)
            if (sub->parsed())
                return RunDevice(verb, *drives, *port, *timeout);
        // require_subcommand(1) already refuses a command line without a subcommand; this closes
        // the last path of the lambda, which must return a code.
        return Fail(kExitUsage, "device: a subcommand is needed: arrive, remove, file-access, frame, "
                                "network-reset or cnfltr-event");
    };
}

const Registrar registrar({"device", "simulate devices: drive arrivals, file accesses, network frames", kHelp,
                           &DefineDevice});

} // namespace

} // namespace Rulesctl
