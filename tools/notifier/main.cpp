// rules-notifier: shows the agent's messages for the user (32002) as desktop
// notifications. It runs in the user's session as the user, a member of
// machine.ini [Security] UsersGroup: the agent lets it receive, and what it
// would send changes nothing. The console pipe gives every message to every
// client, so each notifier shows a message only while its own session is the
// active one of its seat (logind on the system bus says which); the engine
// already holds back a message repeated within its time, so each message that
// comes is shown once. Without a notification service the message goes to
// standard error, the journal of the user's unit.
#include "desktop/program.h"
#include "session/logind.h"

#include "common/strings.h"
#include "ipc/endpoint.h"
#include "ipc/envelope.h"
#include "ipc/xml_records.h"
#include "platform/sockets/pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

const char* const kUsage = R"(Usage: rules-notifier [--root DIR]

Receives the rules agent's messages for the user on its pipe
Morvik.Rules.Center and shows each as a desktop notification
(org.freedesktop.Notifications on the session bus): the agent's name as the
application, the message as the text, the urgency by the message's level.
Only while this session is the active one of its seat (logind); without a
notification service the message goes to standard error (the journal).
Connects again when the agent restarts.

  --root DIR   the machine root of the agent (else $MORVIK_ROOT, else the
               installed one)
)";

constexpr const char* kAgentName = "MV Agent";

void Say(const std::string& line) {
    std::fprintf(stderr, "rules-notifier: %s\n", line.c_str());
    std::fflush(stderr);
}

// The console pipe read straight from its socket: the pipe library's objects
// are registered where only root reads, and this program only listens. Each
// frame is a message's text in UTF-16 units, little-endian.
class PipeReader {
public:
    ~PipeReader() { Drop(); }
    int Descriptor() const { return fd_; }
    bool Connected() const { return fd_ >= 0; }
    Clock::time_point NextAttempt() const { return nextAttempt_; }

    void Connect(Clock::time_point now) {
        if (fd_ >= 0 || now < nextAttempt_)
            return;
        const Platform::DWORD code = Platform::ConnectPipe(Rules::CRulesIPC::kCenterPipe, &fd_);
        if (code != 0) {
            fd_ = -1;
            const std::string why = code == 2
                                        ? "the agent is not running (nobody serves its pipe)"
                                        : "cannot connect to the agent's pipe (code " + std::to_string(code) +
                                              "; is this user in machine.ini [Security] UsersGroup?)";
            if (why != lastFailure_)
                Say(why + "; trying again every 2 s");
            lastFailure_ = why;
            nextAttempt_ = now + std::chrono::seconds(2);
            return;
        }
        lastFailure_.clear();
        reader_ = Platform::PipeFrameReader();
        Say(std::string("connected to the agent's pipe ") + Rules::CRulesIPC::kCenterPipe);
    }

    // Hands each whole message that came to the function.
    template <class F>
    void Drain(F message) {
        std::string frame;
        while (fd_ >= 0) {
            switch (reader_.Read(fd_, &frame)) {
            case Platform::PipeFrameReader::Status::Frame: {
                std::u16string text(frame.size() / 2, u'\0');
                for (std::size_t i = 0; i < text.size(); ++i)
                    text[i] = static_cast<char16_t>(static_cast<unsigned char>(frame[2 * i]) |
                                                    static_cast<unsigned char>(frame[2 * i + 1]) << 8);
                message(Rules::ParseMessage(Common::Utf16ToUtf8(text)));
                break;
            }
            case Platform::PipeFrameReader::Status::NeedMore:
                return;
            default:
                Say("the agent closed the pipe; connecting again");
                Drop();
                nextAttempt_ = Clock::now() + std::chrono::seconds(1);
                return;
            }
        }
    }

private:
    void Drop() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    Platform::PipeFrameReader reader_;
    Clock::time_point nextAttempt_{};
    std::string lastFailure_;
};

// The urgency hint of the notification: level 1 low, 2 normal, 3 and above critical.
unsigned char UrgencyOf(std::int32_t level) {
    return level <= 1 ? 0 : level == 2 ? 1 : 2;
}

class Notifier {
public:
    // The session this notifier belongs to: $XDG_SESSION_ID, the session of
    // the process, else the user's graphical session.
    bool ShowsHere() {
        if (system_ == nullptr && sd_bus_open_system(&system_) < 0) {
            system_ = sd_bus_flush_close_unref(system_);
            return true; // no logind to ask: a machine of one user
        }
        if (!Session::LogindRuns(system_))
            return true; // no logind: nothing says which session is in front
        std::string why;
        std::string path = SessionPathOfThis(why);
        if (path.empty()) {
            Say("no session of this user found (" + why + "): message not shown");
            return false;
        }
        bool active = false;
        if (!Session::SessionActive(system_, path, active, why)) {
            system_ = sd_bus_flush_close_unref(system_);
            Say("logind did not answer (" + why + "): message not shown");
            return false;
        }
        return active;
    }

    void Show(const std::string& text, std::int32_t level) {
        if (session_ == nullptr && sd_bus_open_user(&session_) < 0)
            session_ = sd_bus_flush_close_unref(session_);
        if (session_ != nullptr && Notify(text, level))
            return;
        Say(std::string(level >= 3 ? "error" : level == 2 ? "warning" : "info") + ": " + text);
    }

    // One notifier per session: the user's unit and the desktop's autostart
    // may both start one. Holds a lock in $XDG_RUNTIME_DIR named after the
    // session; false when another notifier holds it.
    bool FirstInSession() {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || runtime[0] != '/')
            return true;
        std::string session = "user";
        std::string why;
        if (system_ != nullptr || sd_bus_open_system(&system_) >= 0) {
            const std::string path = SessionPathOfThis(why);
            if (!path.empty())
                session = path.substr(path.rfind('/') + 1);
        }
        const std::string lock = std::string(runtime) + "/rules-notifier." + session + ".lock";
        lock_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        return lock_ < 0 || ::flock(lock_, LOCK_EX | LOCK_NB) == 0;
    }

    ~Notifier() {
        if (lock_ >= 0)
            ::close(lock_);
        sd_bus_flush_close_unref(system_);
        sd_bus_flush_close_unref(session_);
    }

private:
    std::string SessionPathOfThis(std::string& why) {
        std::string id;
        if (const char* named = std::getenv("XDG_SESSION_ID"); named != nullptr && named[0] != '\0') {
            id = named;
        } else if (char* own = nullptr; sd_pid_get_session(0, &own) >= 0) {
            id = own;
            std::free(own);
        }
        if (!id.empty())
            return Session::SessionPath(system_, id, why);
        return Session::DisplaySessionOf(system_, static_cast<std::uint32_t>(::getuid()), why);
    }

    bool Notify(const std::string& text, std::int32_t level) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        int rc = sd_bus_message_new_method_call(session_, &call, "org.freedesktop.Notifications",
                                                "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "Notify");
        const char* actions[] = {nullptr};
        if (rc >= 0)
            rc = sd_bus_message_append(call, "susss", kAgentName, 0u, "dialog-warning", kAgentName,
                                       text.c_str());
        if (rc >= 0)
            rc = sd_bus_message_append_strv(call, const_cast<char**>(actions));
        if (rc >= 0)
            rc = sd_bus_message_append(call, "a{sv}i", 1, "urgency", "y", UrgencyOf(level), -1);
        if (rc >= 0)
            rc = sd_bus_call(session_, call, 5000000, &error, &reply);
        if (rc < 0) {
            Say(std::string("no notification service (") +
                (error.message ? error.message : std::strerror(-rc)) + ")");
            if (!sd_bus_is_open(session_))
                session_ = sd_bus_flush_close_unref(session_);
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        return rc >= 0;
    }

    sd_bus* system_ = nullptr;
    sd_bus* session_ = nullptr;
    int lock_ = -1;
};

} // namespace

int main(int argc, char** argv) {
    if (const int code = Desktop::ReadArguments(argc, argv, "rules-notifier", kUsage); code >= 0)
        return code;
    const int stopFd = Desktop::StopSignals();

    Notifier notifier;
    if (!notifier.FirstInSession()) {
        Say("another notifier serves this session");
        return 0;
    }
    PipeReader pipe;
    while (true) {
        pipe.Connect(Clock::now());
        pipe.Drain([&](const Rules::XmlElement& message) {
            Common::CMessageHeader header;
            const Rules::XmlElement data = message.IsEmpty() ? message : Rules::OpenEnvelope(message, header);
            std::uint32_t kind = 0;
            const Rules::XmlElement action = data.IsEmpty() ? data : Rules::ActionOf(data, kind);
            if (kind != Common::kMessageUserMessage)
                return;
            Common::CXMLMessage record;
            Common::LoadFrom(record, action);
            if (notifier.ShowsHere())
                notifier.Show(record.message.str(), record.level);
        });
        int timeout = -1;
        if (!pipe.Connected()) {
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(pipe.NextAttempt() - Clock::now())
                    .count();
            timeout = static_cast<int>(std::clamp<long long>(wait + 1, 0, 2000));
        }
        pollfd polls[2] = {{stopFd, POLLIN, 0}, {pipe.Descriptor(), POLLIN, 0}};
        ::poll(polls, 2, timeout);
        if (polls[0].revents != 0)
            break;
    }
    return 0;
}
