// The link of a desktop program to the agent's console pipe: connects as a
// client, tries again every two seconds while the agent is away, and wakes a
// poll loop through a descriptor when a message or the end of the connection
// comes.
#pragma once

#include "rulesctl/pipe_session.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace Desktop {

class AgentLink {
public:
    using Clock = std::chrono::steady_clock;

    // The program's name starts its lines on standard error (the unit's journal).
    explicit AgentLink(std::string program);
    ~AgentLink();
    AgentLink(const AgentLink&) = delete;
    AgentLink& operator=(const AgentLink&) = delete;

    // Readable when something came; Drain clears it.
    int WakeDescriptor() const { return wake_; }

    // Connects when the time for it has come; true when it has just connected.
    bool Connect(Clock::time_point now);
    bool Connected() const { return session_ != nullptr; }
    // The time of the next attempt while not connected.
    Clock::time_point NextAttempt() const { return nextAttempt_; }

    // Hands each message that came to the function; drops the connection
    // when the agent closed it.
    void Drain(const std::function<void(const Rules::XmlElement&)>& message);

    // Sends the message; false (and the connection dropped) when it did not go.
    bool Send(const Rules::XmlElement& message);

    // One line on standard error, after the program's name.
    void Say(const std::string& line) const;

private:
    void Drop(const std::string& why);

    std::string program_;
    int wake_ = -1;
    std::unique_ptr<Rulesctl::PipeSession> session_;
    Clock::time_point nextAttempt_{};
    std::string lastFailure_;
};

} // namespace Desktop
