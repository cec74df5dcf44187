// What the engine keeps about the peer users of its pipes (by uid, -1 for a
// peer whose user is not known): the hold-off of the password check after
// wrong passwords, and the allowance of log lines about refused messages, so
// that neither guessing nor refused messages can push the older lines out of
// the log. Both are told the time in milliseconds (the platform's tick count)
// and write nothing themselves: they give the lines that are due.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Rules {

class PasswordHoldOff {
public:
    // After k wrong passwords in a row from a user, the checks from that user
    // within min(2^(k-1) s, 60 s) of the last wrong one are held back: answered
    // as wrong without a comparison. A right password ends the run.
    static constexpr std::uint64_t kLongestHoldMs = 60000;
    // While a burst of wrong passwords goes on, a line a minute after its
    // first, then after 2, 4, ... minutes, at last once an hour: slow guessing
    // all day long cannot fill the log either.
    static constexpr std::uint64_t kLineEveryMs = 60000;
    static constexpr std::uint64_t kLongestLineEveryMs = 3600000;
    // A user who sent no check for this long starts afresh: the burst ends.
    static constexpr std::uint64_t kForgetAfterMs = 15 * 60000;

    enum class Verdict {
        Compare,        // compare; a wrong password opens a burst, whose first line the caller writes
        CompareQuietly, // compare; the burst's lines are given by this object
        HoldBack,       // answer as wrong, without a comparison
    };

    // What to do with a check from the user now. Ends (with a line when the
    // log has not told all of it) every burst whose user was quiet too long.
    Verdict Check(std::int64_t user, std::uint64_t now, std::vector<std::string>& lines);
    // The outcome of a check that was compared.
    void Compared(std::int64_t user, std::uint64_t now, bool matched, std::vector<std::string>& lines);
    // The hold-off after k wrong passwords in a row.
    static std::uint64_t HoldMs(std::uint32_t failures);

private:
    struct Burst {
        std::uint32_t failures = 0; // wrong passwords compared in a row
        std::uint64_t lastFailure = 0;
        std::uint64_t lastCheck = 0;
        std::uint64_t wrong = 0; // checks of the burst answered as wrong, compared or held back
        std::uint64_t told = 0;  // how many of them the log has told
        std::uint64_t lastLine = 0;
        std::uint64_t lineEvery = kLineEveryMs;
    };
    static std::string Summary(std::int64_t user, const Burst& burst);
    void Forget(std::uint64_t now, std::vector<std::string>& lines);
    void MaybeTell(std::int64_t user, Burst& burst, std::uint64_t now, std::vector<std::string>& lines);

    std::mutex mutex_;
    std::map<std::int64_t, Burst> bursts_;
};

// Lines about one peer user's refused messages: the first at once, the next
// a minute later at the soonest, then after 2, 4, ... minutes, at last once an
// hour, as long as the user's messages keep being refused; the next line
// written says how many were not. A user with no refused message for an hour
// starts afresh.
class LineAllowance {
public:
    static constexpr std::uint64_t kLineEveryMs = 60000;
    static constexpr std::uint64_t kLongestLineEveryMs = 3600000;
    static constexpr std::uint64_t kForgetAfterMs = 3600000;

    // Whether a line about the user may be written now; then `unwritten` gets
    // how many were kept back since the last one.
    bool Allow(std::int64_t user, std::uint64_t now, std::uint64_t& unwritten);

private:
    struct Record {
        std::uint64_t lastLine = 0;
        std::uint64_t lastRefusal = 0;
        std::uint64_t unwritten = 0;
        std::uint64_t lineEvery = kLineEveryMs;
    };
    std::mutex mutex_;
    std::map<std::int64_t, Record> records_;
};

// "user 1000", or "an unknown user" for -1.
std::string PeerUserText(std::int64_t user);

} // namespace Rules
