// The packet filter's rules and checks: ports, address patterns and the web
// restriction, with the lines each drop logs and reports.
#include "drivers/network_rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace Rules::Drivers;

namespace {

std::vector<std::uint8_t> Get(const std::string& target, const std::string& host) {
    const std::string text = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    return {text.begin(), text.end()};
}

struct Rule {
    std::int32_t type;
    const char* list;
};

std::string Outcome(const NetworkRules::Verdict& verdict) {
    return verdict.drop ? verdict.log + " / " + verdict.report.str() : "pass";
}

TEST(NetworkRules, PortsBlockedOrAuthorizedAndSwitchedOff) {
    NetworkRules rules;
    EXPECT_EQ(Outcome(rules.CheckPort(80)), "pass"); // no port rules
    rules.AddEntry(0, "80|443|");
    EXPECT_EQ(Outcome(rules.CheckPort(8080)), "pass");
    EXPECT_EQ(Outcome(rules.CheckPort(80)), "Dropping packet to port 80 / 101|1|80|80\n");
    rules.AddEntry(1, "|80|");
    EXPECT_EQ(Outcome(rules.CheckPort(80)), "pass");
    EXPECT_EQ(Outcome(rules.CheckPort(25)), "Dropping packet to port 25 / 101|0|25|25\n");
    // An empty list switches the port rules off; a number beyond 16 bits keeps its low ones.
    rules.AddEntry(0, "");
    EXPECT_EQ(Outcome(rules.CheckPort(25)), "pass");
    rules.AddEntry(0, "65616"); // 65536 + 80
    EXPECT_EQ(Outcome(rules.CheckPort(80)), "Dropping packet to port 80 / 101|1|80|80\n");
    // Items read as the engine reads a port: a number beyond a long is 65535 there, so here too.
    rules.AddEntry(0, "9223372036854775808");
    EXPECT_TRUE(rules.CheckPort(65535).drop);
    EXPECT_FALSE(rules.CheckPort(0).drop);
    rules.Clear();
    EXPECT_EQ(Outcome(rules.CheckPort(80)), "pass");
}

// The port check takes no lock: while the lists change under it, each check
// sees one whole list. Port 2000 is refused by both lists below and port 3000
// by neither, so a check that mixed the bits of one with the mode of the other
// (or saw a list half written) would answer wrongly.
TEST(NetworkRules, APortCheckDuringAChangeSeesTheOldListOrTheNewOneWhole) {
    NetworkRules rules;
    rules.AddEntry(0, "2000|");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) {
            rules.AddEntry(1, "3000|"); // only 3000 authorized
            rules.AddEntry(0, "2000|"); // only 2000 blocked
        }
    });
    int wrong = 0;
    for (int i = 0; i < 200000; ++i) {
        wrong += rules.CheckPort(2000).drop ? 0 : 1;
        wrong += rules.CheckPort(3000).drop ? 1 : 0;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(wrong, 0);
}

TEST(NetworkRules, AddressPatternsMatchTheHostTheDestinationOrTheAddressText) {
    NetworkRules rules;
    rules.AddEntry(2, "|*.GAMES.EXAMPLE|HTTP://WWW.EXAMPLE.COM/PLAY*|10.1.*|");
    struct Case {
        std::string target;
        std::string host;
        std::string destination;
        std::string outcome;
    };
    const Case blocked[] = {
        {"/", "www.games.example", "192.0.2.1",
         "Dropping packet to URL www.games.example / 100|1|*.GAMES.EXAMPLE|www.games.example\n"},
        {"/", "intranet", "10.1.2.3", "Dropping packet to URL intranet / 100|1|10.1.*|intranet\n"},
        // A proxy-style request is matched with its target, not with host plus target.
        {"http://www.example.com/play/x", "www.example.com", "192.0.2.1",
         "Dropping packet to URL www.example.com / 100|1|HTTP://WWW.EXAMPLE.COM/PLAY*|www.example.com\n"},
        {"/play/x", "www.example.com", "192.0.2.1", "pass"},
    };
    for (const Case& c : blocked)
        EXPECT_EQ(Outcome(rules.CheckWeb(Get(c.target, c.host), c.destination)), c.outcome) << c.host;
    // Any method is a web request; anything else passes.
    for (const std::string& payload :
         {std::string("POST / HTTP/1.1\r\nHost: www.games.example\r\nContent-Length: 0\r\n\r\n"),
          std::string("get / HTTP/1.1\r\nHost: www.games.example\r\n\r\n")}) {
        const bool web = payload[0] == 'P';
        EXPECT_EQ(
            rules.CheckWeb({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, "x").drop,
            web)
            << payload;
    }

    // Authorized: what matches passes; a report of anything else names the last pattern of the set.
    rules.AddEntry(3, "*.OFFICE.EXAMPLE|*.GAMES.EXAMPLE");
    EXPECT_EQ(Outcome(rules.CheckWeb(Get("/", "www.games.example"), "192.0.2.1")), "pass");
    EXPECT_EQ(Outcome(rules.CheckWeb(Get("/", "news.example"), "192.0.2.1")),
              "Dropping packet to URL news.example / 100|0|*.OFFICE.EXAMPLE|news.example\n");

    // The list is ordered without regard to case, each pattern once: the first
    // given of those equal without regard to case stands for them.
    const struct {
        const char* list;
        const char* pattern;
    } orders[] = {
        {"*.games.example|*.GAMES.EXAMPLE", "*.games.example"},
        {"*.GAMES.EXAMPLE|*.games.example", "*.GAMES.EXAMPLE"},
        {"*.OFFICE.EXAMPLE|*.GAMES.EXAMPLE|*.games.*", "*.games.*"},
    };
    for (const auto& order : orders) {
        rules.AddEntry(2, order.list);
        EXPECT_EQ(rules.CheckWeb(Get("/", "www.games.example"), "192.0.2.1").pattern, order.pattern)
            << order.list;
    }
}

TEST(NetworkRules, TheWebRestrictionLeavesOnlyItsHostsAndOverridesTheAddressRules) {
    NetworkRules rules;
    rules.AddEntry(3, "*"); // every address authorized
    rules.AddEntry(4, "|RULES.OFFICE.EXAMPLE|10.0.0.9|");
    EXPECT_TRUE(rules.IsInternetClosed());
    EXPECT_EQ(Outcome(rules.CheckWeb(Get("/", "rules.office.example"), "192.0.2.1")), "pass");
    EXPECT_EQ(Outcome(rules.CheckWeb(Get("/", "anything"), "10.0.0.9")), "pass");
    EXPECT_EQ(Outcome(rules.CheckWeb(Get("/", "www.example.com"), "192.0.2.1")),
              "Dropping packet to URL www.example.com / 102|www.example.com\n");
    // Traffic that is not a web request is not the restriction's business.
    EXPECT_EQ(Outcome(rules.CheckPort(22)), "pass");
    rules.AddEntry(5, "");
    EXPECT_FALSE(rules.IsInternetClosed());
    EXPECT_EQ(Outcome(rules.CheckWeb(Get("/", "www.example.com"), "192.0.2.1")), "pass");
}

// The host is judged without its port and trailing dot (clients on a port
// other than 80 send "Host: name:port"), so the agent's own server on its port
// stays reachable under authorized addresses and in closed web hours; a
// request or ClientHello without a host is judged by its destination.
TEST(NetworkRules, RequestsAreJudgedByTheirHostTheirServerNameOrTheirDestination) {
    struct Case {
        const char* what;
        Rule rule;
        std::string payload;
        std::string destination;
        std::string outcome;
    };
    const auto tls = [](const std::string& name) {
        const std::vector<std::uint8_t> hello = ClientHelloFor(name);
        return std::string(hello.begin(), hello.end());
    };
    const std::string onPort = "GET /agent HTTP/1.1\r\nHost: server.example.com:8080\r\n\r\n";
    const Case cases[] = {
        {"the server on its port, authorized", {3, "SERVER.EXAMPLE.COM|"}, onPort, "192.0.2.7", "pass"},
        {"the server on its port, web closed", {4, "SERVER.EXAMPLE.COM|"}, onPort, "192.0.2.7", "pass"},
        {"another host on a port, authorized",
         {3, "SERVER.EXAMPLE.COM|"},
         "GET / HTTP/1.1\r\nHost: other.example:8080\r\n\r\n",
         "192.0.2.8",
         "Dropping packet to URL other.example / 100|0|SERVER.EXAMPLE.COM|other.example\n"},
        {"a trailing dot",
         {2, "WWW.GAMES.EXAMPLE|"},
         "GET / HTTP/1.1\r\nHost: www.games.example.\r\n\r\n",
         "192.0.2.1",
         "Dropping packet to URL www.games.example / 100|1|WWW.GAMES.EXAMPLE|www.games.example\n"},
        {"no host: the destination",
         {2, "10.1.*|"},
         "GET / HTTP/1.0\r\n\r\n",
         "10.1.2.3",
         "Dropping packet to URL 10.1.2.3 / 100|1|10.1.*|10.1.2.3\n"},
        {"a server name",
         {2, "*.GAMES.EXAMPLE|"},
         tls("www.games.example"),
         "192.0.2.1",
         "Dropping packet to URL www.games.example / 100|1|*.GAMES.EXAMPLE|www.games.example\n"},
        {"a server name authorized",
         {3, "*.OFFICE.EXAMPLE|"},
         tls("mail.office.example"),
         "192.0.2.1",
         "pass"},
        {"a server name in closed hours",
         {4, "SERVER.EXAMPLE.COM|"},
         tls("www.games.example"),
         "192.0.2.1",
         "Dropping packet to URL www.games.example / 102|www.games.example\n"},
        {"no server name: the destination",
         {2, "10.1.*|"},
         tls(""),
         "10.1.2.3",
         "Dropping packet to URL 10.1.2.3 / 100|1|10.1.*|10.1.2.3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetworkRules rules;
        rules.AddEntry(c.rule.type, c.rule.list);
        const std::vector<std::uint8_t> payload(c.payload.begin(), c.payload.end());
        EXPECT_EQ(Outcome(rules.CheckWeb(payload, c.destination)), c.outcome);
    }
}

TEST(NetworkRules, QuicIsDroppedOnlyWhileWebRulesAreInForce) {
    NetworkRules rules;
    rules.AddEntry(0, "443|");
    EXPECT_FALSE(rules.CheckDatagram(443).drop); // port rules are for TCP
    for (const Rule& rule : {Rule{2, "*.GAMES.EXAMPLE|"}, Rule{4, "SERVER.EXAMPLE.COM|"}}) {
        rules.Clear();
        rules.AddEntry(rule.type, rule.list);
        EXPECT_TRUE(rules.CheckDatagram(443).drop);
        EXPECT_FALSE(rules.CheckDatagram(53).drop);
        EXPECT_FALSE(rules.CheckDatagram(4433).drop);
    }
    rules.AddEntry(5, "");
    EXPECT_FALSE(rules.CheckDatagram(443).drop);
}

} // namespace
