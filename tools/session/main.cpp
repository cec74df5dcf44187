// rules-session: the session connector of a Linux workstation. It follows
// logind on the system bus and tells the agent, as the console connector does,
// who uses the machine: a logon (32000) when the user of the active session
// changes, one with no user when nobody is left. It runs as root, so that the
// agent takes its logons, and survives restarts of the agent and of logind.
#include "desktop/agent_link.h"
#include "desktop/program.h"
#include "logind.h"

#include "ipc/endpoint.h"
#include "ipc/xml_records.h"
#include "platform/machine/users.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using Session::Reading;
using Session::SeatUser;

const char* const kUsage = R"(Usage: rules-session [--root DIR]

Follows logind on the system bus and announces the user of the active session
to the rules agent on its pipe Morvik.Rules.Center (message 32000, as the
console connector): at each change of that user, with no user when nobody is
left, and again after the agent or logind restarted. A greeter or lock screen
in front of a session leaves its user in place. Runs as root: the agent takes
logons from root, its own user and machine.ini [Security] ConsoleGroup only.

  --root DIR   the machine root of the agent (else $MORVIK_ROOT, else the
               installed one)
)";

constexpr auto kRecheck = std::chrono::seconds(30);

struct Follower {
    Desktop::AgentLink link{"rules-session"};
    sd_bus* bus = nullptr;
    Clock::time_point nextBus{};
    bool dirty = true;
    Clock::time_point nextCheck{};
    std::string busFailure;
    // What the agent was told: nothing yet, or a user (an empty name for nobody).
    bool told = false;
    SeatUser announced;
    SeatUser current;
    bool haveReading = false;

    static int OnSignal(sd_bus_message*, void* self, sd_bus_error*) {
        static_cast<Follower*>(self)->dirty = true;
        return 0;
    }

    void OpenBus(Clock::time_point now) {
        if (bus != nullptr || now < nextBus)
            return;
        int rc = sd_bus_open_system(&bus);
        if (rc >= 0)
            rc = sd_bus_add_match(bus, nullptr, "type='signal',sender='org.freedesktop.login1'", &OnSignal,
                                  this);
        if (rc >= 0)
            rc = sd_bus_add_match(bus, nullptr,
                                  "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                                  "arg0='org.freedesktop.login1'",
                                  &OnSignal, this);
        if (rc < 0) {
            const std::string why = std::string("the system bus: ") + std::strerror(-rc);
            if (why != busFailure)
                link.Say(why + "; trying again every 2 s");
            busFailure = why;
            bus = sd_bus_flush_close_unref(bus);
            nextBus = now + std::chrono::seconds(2);
            return;
        }
        busFailure.clear();
        dirty = true;
    }

    void CloseBus(const std::string& why) {
        link.Say(why);
        bus = sd_bus_flush_close_unref(bus);
        nextBus = Clock::now() + std::chrono::seconds(2);
    }

    void Read(Clock::time_point now) {
        if (bus == nullptr || (!dirty && now < nextCheck))
            return;
        dirty = false;
        nextCheck = now + kRecheck;
        SeatUser user;
        std::string why;
        switch (Session::ReadSeatUser(bus, current.sessionPath, user, why)) {
        case Reading::User:
            current = user;
            break;
        case Reading::Nobody:
            current = SeatUser();
            break;
        case Reading::Keep:
            break;
        case Reading::Unknown:
            if (why != busFailure)
                link.Say("logind did not answer (" + why + "); the user stays as announced");
            busFailure = why;
            return;
        }
        busFailure.clear();
        haveReading = true;
    }

    void Announce() {
        if (!haveReading || !link.Connected())
            return;
        if (told && announced.name == current.name && announced.sessionPath == current.sessionPath)
            return;
        Common::CXMLUserInfo info;
        if (!current.name.empty()) {
            char host[256] = {};
            ::gethostname(host, sizeof host - 1);
            info.name = current.name;
            info.domain = std::string(host);
            info.sid = Platform::UserSid(current.uid);
            info.sessionId = Session::SessionNumber(current.sessionId, current.terminal);
        }
        if (!link.Send(Rules::BuildMessage(Rules::kPeerConsole, Rules::kPeerRules, Common::kMessageUserLogon,
                                           &info)))
            return;
        told = true;
        announced = current;
        link.Say(current.name.empty()
                     ? std::string("nobody uses the machine: announced the machine settings")
                     : "logon of " + current.name + " (uid " + std::to_string(current.uid) + ", session " +
                           current.sessionId + ") announced as " + info.sid.str());
    }

    void OnMessage(const Rules::XmlElement& message) {
        Common::CMessageHeader header;
        const Rules::XmlElement data = message.IsEmpty() ? message : Rules::OpenEnvelope(message, header);
        std::uint32_t kind = 0;
        const Rules::XmlElement action = data.IsEmpty() ? data : Rules::ActionOf(data, kind);
        if (kind != Common::kMessagePolicyStatus)
            return;
        Common::CXMLPolicyStatus status;
        Common::LoadFrom(status, action);
        link.Say("policy status: version " + status.version.str() + ", status " +
                 std::to_string(status.status));
    }
};

} // namespace

int main(int argc, char** argv) {
    if (const int code = Desktop::ReadArguments(argc, argv, "rules-session", kUsage); code >= 0)
        return code;
    const int stopFd = Desktop::StopSignals();

    Follower follower;
    while (true) {
        const auto now = Clock::now();
        follower.OpenBus(now);
        if (follower.link.Connect(now))
            follower.told = false; // a new connection: the agent hears the user again
        follower.link.Drain([&](const Rules::XmlElement& message) { follower.OnMessage(message); });
        follower.Read(now);
        follower.Announce();

        auto wakeAt = now + kRecheck;
        if (!follower.link.Connected())
            wakeAt = std::min(wakeAt, follower.link.NextAttempt());
        if (follower.bus == nullptr)
            wakeAt = std::min(wakeAt, follower.nextBus);
        else
            wakeAt = std::min(wakeAt, follower.nextCheck);
        pollfd polls[3] = {{stopFd, POLLIN, 0}, {follower.link.WakeDescriptor(), POLLIN, 0}, {-1, 0, 0}};
        if (follower.bus != nullptr) {
            polls[2].fd = sd_bus_get_fd(follower.bus);
            polls[2].events = static_cast<short>(sd_bus_get_events(follower.bus));
            std::uint64_t usec = 0;
            if (sd_bus_get_timeout(follower.bus, &usec) > 0 && usec != UINT64_MAX) {
                timespec monotonic{};
                clock_gettime(CLOCK_MONOTONIC, &monotonic);
                const std::uint64_t nowUsec = static_cast<std::uint64_t>(monotonic.tv_sec) * 1000000u +
                                              static_cast<std::uint64_t>(monotonic.tv_nsec) / 1000u;
                wakeAt =
                    std::min(wakeAt, now + std::chrono::microseconds(usec > nowUsec ? usec - nowUsec : 0));
            }
        }
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
        ::poll(polls, 3, static_cast<int>(std::clamp<long long>(wait + 1, 0, 30000)));
        if (polls[0].revents != 0) {
            follower.link.Say("stopping");
            break;
        }
        if (follower.bus != nullptr) {
            int rc;
            while ((rc = sd_bus_process(follower.bus, nullptr)) > 0) {
            }
            if (rc < 0)
                follower.CloseBus(std::string("lost the system bus: ") + std::strerror(-rc) +
                                  "; connecting again");
        }
    }
    sd_bus_flush_close_unref(follower.bus);
    return 0;
}
