#include "logind.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace Session {

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSeat = "org.freedesktop.login1.Seat";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kUser = "org.freedesktop.login1.User";

// Frees the message and the error when the call is done.
struct Call {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    ~Call() {
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    }
    std::string Why(int rc) const {
        if (error.message != nullptr)
            return error.message;
        return std::strerror(-rc);
    }
};

bool StringProperty(sd_bus* bus, const std::string& path, const char* interface, const char* name,
                    std::string& value, std::string& why) {
    Call call;
    char* text = nullptr;
    const int rc =
        sd_bus_get_property_string(bus, kService, path.c_str(), interface, name, &call.error, &text);
    if (rc < 0) {
        why = std::string(name) + " of " + path + ": " + call.Why(rc);
        return false;
    }
    value = text;
    std::free(text);
    return true;
}

template <class T>
bool TrivialProperty(sd_bus* bus, const std::string& path, const char* interface, const char* name, char type,
                     T& value, std::string& why) {
    Call call;
    const int rc =
        sd_bus_get_property_trivial(bus, kService, path.c_str(), interface, name, &call.error, type, &value);
    if (rc < 0) {
        why = std::string(name) + " of " + path + ": " + call.Why(rc);
        return false;
    }
    return true;
}

// A property of the form (so) or (uo): its object path, and its first member.
template <class First>
bool PairProperty(sd_bus* bus, const std::string& path, const char* interface, const char* name,
                  const char* signature, First& first, std::string& object, std::string& why) {
    Call call;
    int rc = sd_bus_get_property(bus, kService, path.c_str(), interface, name, &call.error, &call.reply,
                                 signature);
    const char* text = nullptr;
    if (rc >= 0)
        rc = sd_bus_message_read(call.reply, signature, &first, &text);
    if (rc < 0) {
        why = std::string(name) + " of " + path + ": " + call.Why(rc);
        return false;
    }
    object = text != nullptr ? text : "";
    return true;
}

// The seats' object paths, seat0 first.
std::optional<std::vector<std::string>> Seats(sd_bus* bus, std::string& why) {
    Call call;
    int rc =
        sd_bus_call_method(bus, kService, kManagerPath, kManager, "ListSeats", &call.error, &call.reply, "");
    if (rc < 0) {
        why = "ListSeats: " + call.Why(rc);
        return std::nullopt;
    }
    std::vector<std::string> seats;
    if ((rc = sd_bus_message_enter_container(call.reply, 'a', "(so)")) < 0) {
        why = "ListSeats: " + call.Why(rc);
        return std::nullopt;
    }
    const char* id = nullptr;
    const char* path = nullptr;
    while ((rc = sd_bus_message_read(call.reply, "(so)", &id, &path)) > 0) {
        if (std::strcmp(id, "seat0") == 0)
            seats.insert(seats.begin(), path);
        else
            seats.emplace_back(path);
    }
    if (rc < 0) {
        why = "ListSeats: " + call.Why(rc);
        return std::nullopt;
    }
    return seats;
}

// The session still there and not closing.
bool SessionLives(sd_bus* bus, const std::string& path) {
    std::string state;
    std::string why;
    return !path.empty() && StringProperty(bus, path, kSession, "State", state, why) && state != "closing";
}

} // namespace

Reading ReadSeatUser(sd_bus* bus, const std::string& announcedPath, SeatUser& out, std::string& why) {
    auto seats = Seats(bus, why);
    if (!seats)
        return Reading::Unknown;
    bool greeterInFront = false;
    for (const std::string& seat : *seats) {
        const char* ignored = nullptr;
        std::string sessionPath;
        if (!PairProperty(bus, seat, kSeat, "ActiveSession", "(so)", ignored, sessionPath, why))
            return Reading::Unknown;
        if (sessionPath.empty() || sessionPath == "/")
            continue;
        std::string type;
        std::string state;
        int remote = 0;
        // A session that cannot be read, gone or not, says nothing: the
        // change that follows its going brings another reading.
        if (!StringProperty(bus, sessionPath, kSession, "Class", type, why) ||
            !StringProperty(bus, sessionPath, kSession, "State", state, why) ||
            !TrivialProperty(bus, sessionPath, kSession, "Remote", 'b', remote, why))
            return Reading::Unknown;
        if (type == "greeter" || type == "lock-screen") {
            greeterInFront = true;
            continue;
        }
        if (type != "user" || remote != 0 || state == "closing")
            continue;
        SeatUser user;
        std::string userPath;
        if (!StringProperty(bus, sessionPath, kSession, "Name", user.name, why) ||
            !StringProperty(bus, sessionPath, kSession, "Id", user.sessionId, why) ||
            !PairProperty(bus, sessionPath, kSession, "User", "(uo)", user.uid, userPath, why))
            return Reading::Unknown;
        TrivialProperty(bus, sessionPath, kSession, "VTNr", 'u', user.terminal, why);
        user.sessionPath = sessionPath;
        out = std::move(user);
        return Reading::User;
    }
    return greeterInFront && SessionLives(bus, announcedPath) ? Reading::Keep : Reading::Nobody;
}

bool LogindRuns(sd_bus* bus) {
    Call call;
    int owned = 0;
    int rc = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameHasOwner", &call.error, &call.reply, "s", kService);
    if (rc >= 0)
        rc = sd_bus_message_read(call.reply, "b", &owned);
    return rc >= 0 && owned != 0;
}

bool SessionActive(sd_bus* bus, const std::string& sessionPath, bool& active, std::string& why) {
    int value = 0;
    std::string state;
    if (!StringProperty(bus, sessionPath, kSession, "State", state, why) ||
        !TrivialProperty(bus, sessionPath, kSession, "Active", 'b', value, why))
        return false;
    active = value != 0 && state != "closing";
    return true;
}

std::string SessionPath(sd_bus* bus, const std::string& sessionId, std::string& why) {
    Call call;
    int rc = sd_bus_call_method(bus, kService, kManagerPath, kManager, "GetSession", &call.error, &call.reply,
                                "s", sessionId.c_str());
    const char* path = nullptr;
    if (rc >= 0)
        rc = sd_bus_message_read(call.reply, "o", &path);
    if (rc < 0) {
        why = "GetSession " + sessionId + ": " + call.Why(rc);
        return {};
    }
    return path;
}

std::string DisplaySessionOf(sd_bus* bus, std::uint32_t uid, std::string& why) {
    Call call;
    int rc = sd_bus_call_method(bus, kService, kManagerPath, kManager, "GetUser", &call.error, &call.reply,
                                "u", uid);
    const char* path = nullptr;
    if (rc >= 0)
        rc = sd_bus_message_read(call.reply, "o", &path);
    if (rc < 0) {
        why = "GetUser " + std::to_string(uid) + ": " + call.Why(rc);
        return {};
    }
    const char* id = nullptr;
    std::string session;
    if (!PairProperty(bus, path, kUser, "Display", "(so)", id, session, why) || session == "/")
        return {};
    return session;
}

std::uint32_t SessionNumber(const std::string& sessionId, std::uint32_t terminal) {
    if (!sessionId.empty() && sessionId.size() <= 9 &&
        sessionId.find_first_not_of("0123456789") == std::string::npos)
        return static_cast<std::uint32_t>(std::stoul(sessionId));
    return terminal != 0 ? terminal : 4294967295u;
}

} // namespace Session
