#include "desktop/agent_link.h"

#include "ipc/endpoint.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>

namespace Desktop {

AgentLink::AgentLink(std::string program) : program_(std::move(program)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

AgentLink::~AgentLink() {
    session_.reset();
    if (wake_ >= 0)
        ::close(wake_);
}

void AgentLink::Say(const std::string& line) const {
    std::fprintf(stderr, "%s: %s\n", program_.c_str(), line.c_str());
    std::fflush(stderr);
}

bool AgentLink::Connect(Clock::time_point now) {
    if (session_ || now < nextAttempt_)
        return false;
    auto session = std::make_unique<Rulesctl::PipeSession>();
    const std::string why = session->Connect(Rules::CRulesIPC::kCenterPipe);
    if (!why.empty()) {
        // Said once while the agent stays away, not every two seconds.
        if (why != lastFailure_)
            Say(why + "; trying again every 2 s");
        lastFailure_ = why;
        nextAttempt_ = now + std::chrono::seconds(2);
        return false;
    }
    const int wake = wake_;
    session->OnArrival([wake] {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    });
    session_ = std::move(session);
    lastFailure_.clear();
    Say(std::string("connected to the agent's pipe ") + Rules::CRulesIPC::kCenterPipe);
    return true;
}

void AgentLink::Drop(const std::string& why) {
    Say(why);
    session_.reset();
    nextAttempt_ = Clock::now() + std::chrono::seconds(1);
}

void AgentLink::Drain(const std::function<void(const Rules::XmlElement&)>& message) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
    while (session_) {
        std::optional<Rulesctl::PipeEvent> event = session_->Next(Clock::now());
        if (!event)
            return;
        if (event->ended)
            return Drop("the agent closed the pipe; connecting again");
        message(Rules::ParseMessage(event->text));
    }
}

bool AgentLink::Send(const Rules::XmlElement& message) {
    if (!session_)
        return false;
    if (session_->Send(Rules::SerialiseMessage(message)))
        return true;
    Drop("the agent's pipe took no message; connecting again");
    return false;
}

} // namespace Desktop
