// What logind says about the users of the machine's seats: the user of the
// active session, read over the system bus.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>

namespace Session {

struct SeatUser {
    std::string name; // the account name
    std::uint32_t uid = 0;
    std::string sessionId;      // logind's session name ("2", "c1")
    std::string sessionPath;    // its object path
    std::uint32_t terminal = 0; // its virtual terminal, 0 for none
};

enum class Reading {
    User,    // a user's session is active: out holds him
    Nobody,  // no user's session is active and the one announced before is gone
    Keep,    // a greeter or lock screen is in front of the session announced before
    Unknown, // logind did not answer: nothing can be said
};

// The user of the active session: seat0 first, then the other seats in
// logind's order. A session counts when it is of class "user", local and not
// closing. A greeter or lock screen in front keeps the session announced
// before (announcedPath) while that session is still there.
Reading ReadSeatUser(sd_bus* bus, const std::string& announcedPath, SeatUser& out, std::string& why);

// Whether logind serves its name on the bus (false too when the bus did not answer).
bool LogindRuns(sd_bus* bus);

// Whether the session is there and active; false with why when logind did not answer.
bool SessionActive(sd_bus* bus, const std::string& sessionPath, bool& active, std::string& why);

// The object path of the session with this name ("" with why when there is none).
std::string SessionPath(sd_bus* bus, const std::string& sessionId, std::string& why);

// The object path of the user's graphical session, as logind names it for the
// user ("" when he has none or logind did not answer).
std::string DisplaySessionOf(sd_bus* bus, std::uint32_t uid, std::string& why);

// SessionID of the logon message: a session name of digits as its number,
// else the session's virtual terminal, else none.
std::uint32_t SessionNumber(const std::string& sessionId, std::uint32_t terminal);

} // namespace Session
