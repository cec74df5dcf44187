// rulesctl core: plays the agent core (product 31) of a machine root. It owns
// the agent core's window, to which the modules announce the files they leave
// for it, and collects and prints what they hand over (the rules module's audit
// reports); and it serves the pipe "Morvik.Agent.Rules", printing the messages
// queued for the core in CORE.xad and then every message as it comes. Both go
// through one wait on the thread's message queue: a pipe event posts to it.
#include "command.h"
#include "package.h"
#include "pipe_session.h"
#include "scratch_folder.h"

#include "agent/products.h"
#include "audit/hand_over.h"
#include "common/window.h"
#include "ipc/endpoint.h"
#include "ipc/queue.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/machine/paths.h"
#include "platform/messages/window.h"
#include "platform/threads/termination.h"
#include "platform/threads/thread.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace Rulesctl {

namespace {

namespace fs = std::filesystem;

const char* const kHelp =
    R"HELP(core - play the agent core: collect what the modules hand over, print their messages

  rulesctl core [--once] [--count N] [--wait SECONDS] [--keep] [--json]
      Owns the agent core's window (class MORVIK_AGENT) and serves the pipe
      "Morvik.Agent.Rules" of the machine root until SIGTERM or SIGINT.

      Hand-overs: a module hands files over with a notice naming a folder and
      a file mask (the rules module: its Caps folder and "*.arl", after each
      audit rotation that recorded something). Every file of that folder
      matching the mask is then collected, in name order: an archive is
      unpacked with the machine's archive password (as `rulesctl open` does)
      and every file in it printed, each line indented; a file that is not an
      archive (a report the agent could not pack) is printed as it is. A
      collected file is deleted afterwards, as the agent core does.

      Messages: the agent connects to the pipe as a client (within 10 s). The
      messages it queued in CORE.xad while no core was there are printed first
      (and the queue file emptied), then every message it sends, one line each
      (one JSON object each with --json).

      --once            end after the first hand-over
      --count N         end after N messages
      --wait SECONDS    (or --timeout) end then; exit code 1 when --once or
                        --count asked for more than came
      --keep            leave the collected files in place
      --json            messages as JSON objects

      Exit code 1 also when another agent core window or pipe server exists in
      the root, or when a file could not be unpacked (the others are printed).

  Examples:
      rulesctl --root /tmp/ws core --once --wait 60
      rulesctl --root /tmp/ws core --count 1 --timeout 60 --json
)HELP";

struct CoreOptions {
    bool once = false;
    // 0 for no limit; a message queued in CORE.xad counts as well as one from the pipe.
    unsigned count = 0;
    // 0 for no time limit; the option accepts positive numbers only, so 0 means that it was not
    // given.
    double wait = 0;
    bool keep = false;
    bool json = false;
};

// The agent core's window: hand-over notices are taken as they come and
// collected by the loop once the sender has its answer.
class CoreWindow : public Common::CWndBase {
public:
    std::deque<Rules::HandOverNotice> notices;

protected:
    // Answers the sender with 1 when the notice was readable and is queued, with 0 when it was
    // not. The data behind the pointer belongs to the sender and holds only during the call, so it
    // is read into a notice here instead of being kept for the loop.
    Common::LRESULT OnCopyData(Common::HWND /*from*/, const Platform::COPYDATASTRUCT* data) override {
        Rules::HandOverNotice notice;
        if (data == nullptr || !Rules::ReadHandOverNotice(static_cast<Platform::DWORD>(data->dwData),
                                                          data->lpData, data->cbData, notice))
            return 0;
        notices.push_back(notice);
        // A sent message is delivered inside the loop's wait, which goes on
        // waiting: a posted one ends it.
        Platform::PostThreadMessage(Platform::GetCurrentThreadId(), Platform::WM_NULL, 0, 0);
        return 1;
    }
};

// Prints the text with every line indented; line ends CR LF or LF.
void PrintIndented(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    // getline takes off the LF alone, so a CR is dropped by hand: "a\r\nb" prints as two indented
    // lines, the last one without needing a line end.
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::cout << "    " << line << "\n";
    }
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool IsZip(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    in.read(magic, sizeof magic);
    // These four bytes open the first file entry of a zip archive. A file shorter than that fails
    // the count and is treated as not packed.
    return in.gcount() == 4 && std::string(magic, 4) == std::string("PK\x03\x04", 4);
}

// Collects one file; false when it could not be unpacked.
bool CollectFile(const std::string& name, const fs::path& host, bool keep) {
    bool ok = true;
    if (IsZip(host)) {
        ScratchFolder scratch;
        if (!scratch.Make("rulesctl-core-")) {
            Fail(kExitFailed, "core: cannot make a working folder: " + ErrnoText(errno));
            return false;
        }
        const fs::path unpacked = scratch.Path() / "unpacked";
        if (UnpackAgentArchive(host.string(), unpacked.string(), "core") != kExitOk)
            return false;
        std::vector<fs::path> members;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(unpacked, ec); !ec && it != fs::end(it);
             it.increment(ec))
            if (it->is_regular_file(ec))
                members.push_back(it->path());
        std::sort(members.begin(), members.end());
        for (const fs::path& member : members) {
            std::cout << name << ": " << member.lexically_relative(unpacked).string() << "\n";
            PrintIndented(ReadAll(member));
        }
    } else {
        std::cout << name << " (not packed):\n";
        PrintIndented(ReadAll(host));
    }
    if (!keep) {
        std::error_code ec;
        if (!fs::remove(host, ec) && ec) {
            Fail(kExitFailed, "core: cannot delete " + host.string() + ": " + ec.message());
            ok = false;
        }
    }
    return ok;
}

// Collects the files the notice names; false when one of them failed.
bool Collect(const Rules::HandOverNotice& notice, bool keep) {
    std::cout << "Hand-over from product " << notice.product << ": " << notice.folder.str() << ", files "
              << notice.mask.str() << "\n";
    // The notice comes from another process and what matches is deleted, so the mask may only name
    // files directly in the given folder: "*.arl" passes, while "..\*.arl", "C:*.arl" and an empty
    // mask are refused.
    const std::string& mask = notice.mask.str();
    if (mask.empty() || mask.find_first_of("\\/:") != std::string::npos ||
        mask.find("..") != std::string::npos) {
        Fail(kExitFailed,
             "core: the notice's file mask \"" + mask + "\" is not a name pattern; nothing collected");
        return false;
    }
    std::string folder = notice.folder.str();
    // Without the separator "C:\Caps" and "*.arl" would join to "C:\Caps*.arl". An empty folder
    // gets none, as that would turn the mask into a path from the root.
    if (!folder.empty() && folder.back() != '\\')
        folder += '\\';
    // The names are listed in full and the search is closed before a file is touched, so that
    // deleting files cannot disturb the search.
    std::vector<std::string> names;
    Platform::WIN32_FIND_DATAA found;
    Platform::HANDLE search = Platform::FindFirstFile(folder + mask, &found);
    if (Platform::IsValidHandle(search)) {
        do {
            if ((found.dwFileAttributes & Platform::FILE_ATTRIBUTE_DIRECTORY) == 0)
                names.emplace_back(found.cFileName);
        } while (Platform::FindNextFile(search, &found));
        Platform::FindClose(search);
    }
    std::sort(names.begin(), names.end());
    // Finding nothing is no failure: the function still returns true, and the hand-over counts for
    // --once.
    if (names.empty())
        std::cout << "    (no such files)\n";
    bool ok = true;
    for (const std::string& name : names) {
        Platform::ResolvedPath path;
        if (Platform::ResolvePath(folder + name, path) != Platform::ERROR_SUCCESS) {
            Fail(kExitFailed, "core: cannot find " + folder + name + " on this machine root");
            ok = false;
            continue;
        }
        // CollectFile stands first so that it runs even after an earlier file failed; the other
        // way round, && would skip the remaining files.
        ok = CollectFile(name, path.host, keep) && ok;
    }
    std::cout << std::flush;
    return ok;
}

// Stream formatting adds no trailing zeros: 60 reads "60" and 1.5 reads "1.5", where
// std::to_string would give "60.000000".
std::string Seconds(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

int RunCore(const CoreOptions& options) {
    const Common::CAnsiString windowClass = Rules::ProductWindowClass(Rules::kProductAgentCore);
    // This has to come before the window below is made, or the search would find our own.
    if (Platform::HWND other = Platform::FindWindow(windowClass.c_str(), nullptr); other != nullptr) {
        Platform::DWORD pid = 0;
        Platform::GetWindowThreadProcessId(other, &pid);
        return Fail(kExitFailed, "core: an agent core window (" + windowClass.str() +
                                     ") exists already, process " +
                                     (pid != 0 ? std::to_string(pid) : std::string("?")));
    }
    Platform::MSG message;
    // Peeking makes the thread's message queue exist, as on Windows. The signal watch and the pipe
    // post to it by thread id, and a message posted before there is a queue would be lost.
    Platform::PeekMessage(&message, nullptr, 0, 0, Platform::PM_NOREMOVE);
    CoreWindow window;
    window.SetClassName(windowClass);
    window.SetWindowName("rulesctl core");
    if (Platform::DWORD code = window.CreateHiddenWindow(); code != 0)
        return Fail(kExitFailed, "core: cannot make the window " + windowClass.str() + " (error " +
                                     std::to_string(code) + ")");
    const Platform::DWORD thread = Platform::GetCurrentThreadId();
    Platform::WatchTerminationSignals(
        [thread](int) { Platform::PostThreadMessage(thread, Platform::WM_QUIT, 0, 0); });
    // Ends the signal watch on every return below, so that no late signal posts to a thread that
    // has left the loop.
    struct Unwatch {
        ~Unwatch() { Platform::StopWatchingTerminationSignals(); }
    } unwatch;

    PipeSession session;
    if (std::string why = session.Serve(Rules::CRulesIPC::kAgentPipe); !why.empty())
        return Fail(kExitFailed, why);
    // The callback only wakes the loop with an empty message; the events themselves are taken from
    // the session at the end of each round.
    session.OnArrival([thread] { Platform::PostThreadMessage(thread, Platform::WM_NULL, 0, 0); });
    Platform::PostThreadMessage(thread, Platform::WM_NULL, 0, 0); // for what came before

    // On standard error, so that standard output holds only what came (--json).
    std::cerr << "Agent core: window " << windowClass.str() << " and pipe " << Rules::CRulesIPC::kAgentPipe
              << " of process " << ::getpid() << "; waiting for hand-overs and messages." << std::endl;
    unsigned seen = 0;
    auto print = [&](const Rules::XmlElement& message) {
        std::cout << MessageLine(message, options.json) << std::endl;
        ++seen;
    };
    // Runs once the pipe is served but before the loop, so that the queued messages come out ahead
    // of those from the pipe. They can fulfil --count before the first wait.
    Rules::DrainQueue(Rules::kPeerAgentCore, [&](const Rules::XmlElement& message, const Rules::PeerRef&,
                                                 std::int32_t) { print(message); });
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options.wait));
    bool ok = true;
    bool handed = false;
    // Each option given must be met: --once --count 3 needs a hand-over and three messages. With
    // neither, this stays false and only the time limit or a signal ends the loop.
    auto done = [&] {
        return (options.once || options.count != 0) && (!options.once || handed) &&
               (options.count == 0 || seen >= options.count);
    };
    for (;;) {
        if (done())
            return ok ? kExitOk : kExitFailed;
        Platform::DWORD ms = Platform::INFINITE;
        if (options.wait > 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // done() was false just above, so with --once or --count one of the two tests below
            // fails the run; the last return is for a run with neither.
            if (left <= 0) {
                if (options.once && !handed)
                    return Fail(kExitFailed,
                                "core: no hand-over came within " + Seconds(options.wait) + " s");
                if (seen < options.count)
                    return Fail(kExitFailed, "core: " + std::to_string(seen) + " of " +
                                                 std::to_string(options.count) + " messages came within " +
                                                 Seconds(options.wait) + " s");
                return ok ? kExitOk : kExitFailed;
            }
            // The cap, about 24.8 days, keeps the value within a DWORD and apart from INFINITE; a
            // longer wait simply goes on in the next round.
            ms = static_cast<Platform::DWORD>(std::min<long long>(left, 0x7fffffff));
        }
        Platform::MsgWaitForMultipleObjects(0, nullptr, ms);
        while (Platform::PeekMessage(&message, nullptr, 0, 0, Platform::PM_REMOVE)) {
            // A signal ends the run at once: notices still queued are not collected, and their
            // files stay where they are.
            if (message.message == Platform::WM_QUIT)
                return ok ? kExitOk : kExitFailed;
            Platform::DispatchMessage(&message);
        }
        // All waiting notices are collected before done() is asked again, so --once may cover more
        // than one when they came together.
        while (!window.notices.empty()) {
            Rules::HandOverNotice notice = window.notices.front();
            window.notices.pop_front();
            ok = Collect(notice, options.keep) && ok;
            handed = true;
        }
        // A deadline of now takes what has already arrived without blocking. The end of a
        // connection is passed over, and the core goes on waiting.
        while (std::optional<PipeEvent> event = session.Next(Clock::now()))
            if (!event->ended)
                print(Rules::ParseMessage(event->text));
    }
}

const Registrar
    registrar({"core", "play the agent core: collect the files modules hand over, print their messages",
               kHelp, [](CLI::App& command) -> Action {
                   // Shared, since CLI11 fills it after this lambda has returned and the action
                   // reads it later still.
                   auto options = std::make_shared<CoreOptions>();
                   command.add_flag("--once", options->once, "end after the first hand-over");
                   command.add_option("--count", options->count, "end after N messages")->type_name("N");
                   command.add_option("--wait,--timeout", options->wait, "end after SECONDS")
                       ->type_name("SECONDS")
                       ->check(CLI::PositiveNumber);
                   command.add_flag("--keep", options->keep, "leave the collected files in place");
                   command.add_flag("--json", options->json, "messages as JSON objects");
                   return [options] { return RunCore(*options); };
               }});

} // namespace

} // namespace Rulesctl
