// The engine's pipe messages on arbitrary text: the wire form parsed, then
// handed to CRules::OnMessage as if it came through the pipe of each peer
// product (the rules module itself, the agent core, the console connector, and
// one the engine does not serve), on an engine that is constructed but not
// started (no pipes), in a machine root of its own. A product file names any
// path, the console's commands log a user on, check a password, set and reset.
//
// What must hold: the engine answers 0 to the products it serves and touches
// nothing outside its machine root whatever path a message names: a watch on
// the folder beside the root ("..\..\..\outside" from C:\, holding a rules file
// and package) and on the folder that holds both must see no event.
#include "agent/layout.h"
#include "engine/rules.h"
#include "ipc/envelope.h"
#include "platform/machine/os_version.h"
#include "support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <dlfcn.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using FuzzSupport::Check;

Rules::CRules* engine = nullptr;
int watch = -1;

// Fails on any event the watches saw since the last look.
void CheckNothingOutside(const std::string& text) {
    alignas(inotify_event) char buffer[4096];
    while (true) {
        ssize_t length = ::read(watch, buffer, sizeof buffer);
        if (length <= 0) {
            Check(length < 0 && errno == EAGAIN, "the watch on the outside folder broke");
            return;
        }
        for (char* at = buffer; at < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            const std::string name = event->len > 0 ? event->name : "";
            // The root's own entry in the run's folder is inside.
            if (name != "root")
                Check(false, "the engine reached outside its machine root", name + " after " + text);
            at += sizeof(inotify_event) + event->len;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const fs::path& root = FuzzSupport::MakeRoot(
        "[System]\nFamily=NT\nComputerName=WS-FUZZ\n[Drivers]\nFiles=none\nNetwork=none\n");
    // The components (unzip, cipher) of this build, beside the programs.
    std::error_code ec;
    const fs::path lib = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "lib";
    ::setenv("MORVIK_LIBDIR", lib.c_str(), 1);
    // Loaded for good: the fuzzer reads the coverage of every library it has
    // seen, and one the engine unloads again would be gone under it.
    for (const fs::directory_entry& entry : fs::directory_iterator(lib, ec))
        if (entry.path().extension() == ".so")
            ::dlopen(entry.path().c_str(), RTLD_NOW | RTLD_NODELETE);
    Platform::ReloadMachineFacts();
    Rules::ReloadInstallationLayout();
    Rules::InitAgentFolder();
    Rules::InitBaseFolder();
    Rules::DeriveFolders();
    const fs::path outside = FuzzSupport::Outside();
    FuzzSupport::WriteFile(outside / "Rules.rls", "[General]\nVersion=9.9.9\n[FILEOPENING]\n*=*.*\n");
    FuzzSupport::WriteFile(outside / "Rules.zip", "PK\x05\x06" + std::string(18, '\0'));
    fs::create_directories(root / "drives/c/Packages", ec);
    FuzzSupport::WriteFile(root / "drives/c/Packages/Rules.rls", "[General]\nVersion=1.0.1\n");
    engine = new Rules::CRules();
    watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, outside.c_str(), IN_ALL_EVENTS) < 0 ||
        ::inotify_add_watch(watch, outside.parent_path().c_str(), IN_ALL_EVENTS) < 0)
        FuzzSupport::Fail("cannot watch the outside folder", outside.native());
    // What setting up made the watches see is not the engine's.
    char drain[4096];
    while (::read(watch, drain, sizeof drain) > 0) {
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint32_t kProducts[] = {Rules::kPeerRules, Rules::kPeerAgentCore,
                                                  Rules::kPeerConsole, 7};
    FuzzedDataProvider input(data, size);
    Rules::PeerRef peer;
    peer.product = kProducts[input.ConsumeIntegralInRange<int>(0, 3)];
    peer.kind = input.ConsumeBool() ? 2 : 1;
    const std::string text = input.ConsumeRemainingBytesAsString();
    const Common::XmlElement message = Rules::ParseMessage(text);
    if (!message)
        return 0;
    const std::int32_t answer = engine->OnMessage(message, peer, 0);
    Check(answer == 0 || peer.product == 7, "a served product's message was refused", text);
    CheckNothingOutside(text);
    return 0;
}
