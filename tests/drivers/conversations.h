// Conversations that both backends of the packet filter are given (the
// simulated adapter as frames, the nfqueue backend as real connections), with
// the verdict each must reach: the same decision code stands behind both.
#pragma once

#include "drivers/web_stream.h"
#include "support/frames.h"

#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport::Conversations {

struct Rule {
    std::int32_t type;
    std::string list;
};

struct Conversation {
    std::string what;
    std::vector<Rule> rules;
    std::vector<std::string> segments; // what the client sends, one segment each
    bool refused;
};

inline std::string Text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

inline std::vector<Conversation> All() {
    using Frames::Get;
    const std::vector<Rule> games = {{2, "*.GAMES.EXAMPLE|"}};
    const std::vector<Rule> authorized = {{3, "SERVER.OFFICE.EXAMPLE|"}};
    const std::vector<Rule> closed = {{4, "SERVER.OFFICE.EXAMPLE|"}};
    const std::string allowed = Get("/", "www.office.example");
    const std::string blocked = Get("/play", "www.games.example");
    const std::string hello = Text(Rules::Drivers::ClientHelloFor("www.games.example"));
    const std::string body = "GET /play HTTP/1.1\r\nHost: www.games.example\r\n\r\n";
    return {
        {"an allowed host", games, {allowed}, false},
        {"a blocked host", games, {blocked}, true},
        {"kept alive: a blocked host second", games, {allowed, blocked}, true},
        {"pipelined behind an allowed one", games, {allowed + blocked}, true},
        {"a head split over segments",
         games,
         {"GE", "T /play HTTP/1.1\r\nHo", "st: www.games.example\r\n\r\n"},
         true},
        {"HEAD", games, {"HEAD / HTTP/1.1\r\nHost: www.games.example\r\n\r\n"}, true},
        {"POST with a body",
         games,
         {"POST /up HTTP/1.1\r\nHost: www.games.example\r\nContent-Length: 5\r\n\r\nhello"},
         true},
        {"a body that holds a request, to an allowed host",
         games,
         {"POST /up HTTP/1.1\r\nHost: www.office.example\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n",
          body, allowed},
         false},
        {"Host with a port", games, {"GET / HTTP/1.1\r\nHost: www.games.example:8080\r\n\r\n"}, true},
        {"an absolute target with another Host",
         games,
         {"GET http://www.games.example/ HTTP/1.1\r\nHost: www.office.example\r\n\r\n"},
         true},
        {"text that begins like a method",
         games,
         {"get an array of items\r\n", "get www.games.example\r\n"},
         false},
        {"a body beginning like a method, authorized", authorized, {"get an array of items\r\n"}, false},
        {"a memcached get, authorized",
         authorized,
         {"get session:42\r\n", "get www.office.example\r\n"},
         false},
        {"a ClientHello naming a blocked host, over two segments",
         games,
         {hello.substr(0, 30), hello.substr(30)},
         true},
        {"a ClientHello naming an allowed host",
         games,
         {Text(Rules::Drivers::ClientHelloFor("www.office.example"))},
         false},
        {"the agent's server on its port, authorized",
         authorized,
         {Get("/agent", "server.office.example:8080")},
         false},
        {"another host, authorized", authorized, {allowed}, true},
        {"the agent's server on its port, web closed",
         closed,
         {Get("/agent", "server.office.example:8080")},
         false},
        {"another host, web closed", closed, {allowed}, true},
        {"no web request, web closed", closed, {"hello\r\n"}, false},
    };
}

} // namespace TestSupport::Conversations
