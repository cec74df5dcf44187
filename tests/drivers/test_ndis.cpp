// The packet filter client against the packet-filter library's simulated
// adapter: frames put on the adapter as rulesctl does, and what the client let
// through, dropped, logged and reported.
#include "conversations.h"
#include "drivers/ndis.h"
#include "ndisapi/frame_sim.h"
#include "ndisapi/ndisapi.h"
#include "support/frames.h"
#include "support/recording_drivers.h"
#include "support/temp_root.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

using namespace Rules::Drivers;
using namespace TestSupport::Frames;

namespace {

using RecordingSink = TestSupport::RecordingAuditSink;

// A source port of its own for each frame: each is a connection of its own.
unsigned Source() {
    static unsigned next = 41000;
    return next++;
}

// Each test gets its own directory, log file and report sink, so log searches and report
// comparisons see only what that test caused.
class PacketFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The last argument 1 overwrites an existing value. One test below points this variable at
        // a directory without the library, and the setting belongs to the whole process, so every
        // test has to set it again.
        setenv("MORVIK_LIBDIR", MORVIK_TEST_LIBDIR, 1);
        log.Open((root / "Rules.log").string());
    }

    // Gives the adapter's verdict on one frame: "passed", "dropped", or an empty string when no
    // filter is attached.
    std::string Send(const Bytes& frame, bool outgoing = true) {
        return FrameSim::Send(outgoing, frame).answer;
    }
    std::string Log() const { return root.ReadFile("Rules.log"); }

    // Declared before the log and the sink, so it is built first and destroyed last: the directory
    // outlasts the log object that writes into it.
    TestSupport::TempRoot root;
    Common::CLogFile log;
    RecordingSink sink;
};

// One AddEntry call. In the cases below, types 0 and 1 carry blocked and authorized ports, 2 and 3
// blocked and authorized address patterns, 4 closes the web except for the listed hosts, and 5
// opens it again.
struct Rule {
    std::int32_t type;
    const char* list;
};

struct FrameCase {
    const char* name;
    std::vector<Rule> rules;
    Bytes frame;
    bool outgoing;
    const char* answer;
    // The first field tells the kind of drop: 101 a port, 100 an address pattern, 102 the closed
    // web. For 100 and 101 the second field is 1 when a blocked list matched and 0 when an
    // authorized list did not.
    const char* report; // empty: nothing reported
};

} // namespace

TEST_F(PacketFilterTest, EachFrameIsPassedOrDroppedAndReportedByTheRules) {
    const auto get = [] { return Tcp(Source(), 80, Get("/play", "www.games.example")); };
    Bytes truncated = Ipv4(Tcp(Source(), 80, ""));
    truncated.resize(14 + 20 + 10);                            // cut inside the TCP header
    const Bytes lyingIp = Ipv4(Tcp(Source(), 80, ""), 5, 400); // the datagram claims 400 bytes more
    const std::string noLineEnd = "GET / HTTP/1.1\r\nHost: www.games.example";

    const FrameCase cases[] = {
        {"a port beside the blocked ones",
         {{0, "80|443|"}},
         Ipv4(Tcp(Source(), 8080, "")),
         true,
         "passed",
         ""},
        {"a blocked port", {{0, "80|443|"}}, Ipv4(Tcp(Source(), 80, "")), true, "dropped", "101|1|80|80\n"},
        {"a blocked port over IPv6",
         {{0, "80|443|"}},
         Ipv6(Tcp(Source(), 443, "")),
         true,
         "dropped",
         "101|1|443|443\n"},
        {"the authorized port", {{1, "80|"}}, Ipv4(Tcp(Source(), 80, "")), true, "passed", ""},
        {"a port off the authorized list",
         {{1, "80|"}},
         Ipv4(Tcp(Source(), 25, "")),
         true,
         "dropped",
         "101|0|25|25\n"},
        {"port rules switched off by an empty list",
         {{0, "80|"}, {0, ""}},
         Ipv4(Tcp(Source(), 80, "")),
         true,
         "passed",
         ""},
        {"an incoming frame from a blocked port", {{0, "80|"}}, Ipv4(Tcp(80, 80, "")), false, "passed", ""},
        {"a host of a blocked pattern",
         {{2, "*.GAMES.EXAMPLE|"}},
         Ipv4(get()),
         true,
         "dropped",
         "100|1|*.GAMES.EXAMPLE|www.games.example\n"},
        {"a host of an authorized pattern", {{3, "*.GAMES.EXAMPLE|"}}, Ipv4(get()), true, "passed", ""},
        {"a host off the authorized patterns",
         {{3, "*.OFFICE.EXAMPLE|"}},
         Ipv4(get()),
         true,
         "dropped",
         "100|0|*.OFFICE.EXAMPLE|www.games.example\n"},
        {"a proxy-style target matched as it stands",
         {{2, "HTTP://WWW.GAMES.EXAMPLE/*|"}},
         Ipv4(Tcp(Source(), 3128, Get("http://www.games.example/play", "proxy.office.example"))),
         true,
         "dropped",
         "100|1|HTTP://WWW.GAMES.EXAMPLE/*|www.games.example\n"},
        {"the agent's server while the web is closed",
         {{4, "RULES.OFFICE.EXAMPLE|"}},
         Ipv4(Tcp(Source(), 8080, Get("/agent", "rules.office.example"))),
         true,
         "passed",
         ""},
        {"another host while the web is closed",
         {{4, "RULES.OFFICE.EXAMPLE|"}},
         Ipv4(get()),
         true,
         "dropped",
         "102|www.games.example\n"},
        {"a connection opening while the web is closed",
         {{4, "RULES.OFFICE.EXAMPLE|"}},
         Ipv4(Tcp(Source(), 80, "")),
         true,
         "passed",
         ""},
        {"the web open again", {{4, "RULES.OFFICE.EXAMPLE|"}, {5, ""}}, Ipv4(get()), true, "passed", ""},
        {"a frame cut inside its TCP header", {{0, "80|"}}, truncated, true, "passed", ""},
        {"a datagram longer than its frame", {{0, "80|"}}, lyingIp, true, "passed", ""},
        {"a Host header without its line end",
         {{2, "*.GAMES.EXAMPLE|"}},
         Ipv4(Tcp(Source(), 80, noLineEnd)),
         true,
         "passed",
         ""},
    };

    CNDIS filter(log, sink);
    filter.Load();
    ASSERT_TRUE(filter.IsLoaded()) << Log();
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        filter.Clear();
        for (const Rule& rule : c.rules)
            filter.AddEntry(rule.type, rule.list);
        EXPECT_EQ(Send(c.frame, c.outgoing), c.answer);
        std::vector<std::string> reports = sink.Take();
        if (*c.report == '\0') {
            EXPECT_TRUE(reports.empty()) << reports.front();
        } else {
            EXPECT_EQ(reports, std::vector<std::string>{c.report});
        }
    }
    filter.Unload();
    EXPECT_FALSE(filter.IsLoaded());
    // The drops were logged, and the simulated adapter recorded every frame.
    EXPECT_NE(Log().find("Dropping packet to port 80"), std::string::npos);
    EXPECT_NE(Log().find("Dropping packet to URL www.games.example"), std::string::npos);
    const std::string record = root.ReadFile("netsim/frames.log");
    EXPECT_NE(record.find("out dropped 54 bytes"), std::string::npos) << record;
    EXPECT_NE(record.find("in passed 54 bytes"), std::string::npos) << record;
}

TEST_F(PacketFilterTest, RulesOutliveLoadingAndTheFilterStopsWithUnload) {
    CNDIS filter(log, sink);
    filter.AddEntry(0, "80|");
    filter.AddEntry(4, "RULES.OFFICE.EXAMPLE|");
    EXPECT_TRUE(filter.IsInternetClosed());
    filter.Load();
    filter.Load(); // a second load does nothing
    ASSERT_TRUE(filter.IsLoaded());
    EXPECT_EQ(Send(Ipv4(Tcp(Source(), 80, ""))), "dropped");

    filter.Unload();
    EXPECT_TRUE(FrameSim::Send(true, Ipv4(Tcp(Source(), 80, ""))).answer.empty()); // no filter listens
    filter.Load(); // loads again, with the same rules
    EXPECT_EQ(Send(Ipv4(Tcp(Source(), 80, ""))), "dropped");

    filter.Clear();
    EXPECT_FALSE(filter.IsInternetClosed());
    EXPECT_EQ(Send(Ipv4(Tcp(Source(), 80, ""))), "passed");
    EXPECT_NE(Log().find("PKF Policies cleared"), std::string::npos);
}

TEST_F(PacketFilterTest, WithoutABackendNothingLoadsAndNothingIsFiltered) {
    struct Case {
        const char* setting;
        const char* expected; // in the log
    };
    // A backend switched off and an unknown backend name must end the same way, with the filter
    // not loaded and the same log line.
    for (const Case& c : {Case{"none", "Can not load network driver."},
                          Case{"carrier-pigeon", "Can not load network driver."}}) {
        SCOPED_TRACE(c.setting);
        // Written before the client of this round is made and loaded, so that loading finds the
        // new setting.
        root.WriteFile("machine.ini", std::string("[Drivers]\nNetwork=") + c.setting + "\n");
        CNDIS filter(log, sink);
        filter.Load();
        EXPECT_FALSE(filter.IsLoaded());
        EXPECT_NE(Log().find(c.expected), std::string::npos);
    }
    // The library is missing altogether: the failure is logged with its step.
    setenv("MORVIK_LIBDIR", root.Path().c_str(), 1);
    CNDIS filter(log, sink);
    filter.Load();
    EXPECT_FALSE(filter.IsLoaded());
    EXPECT_NE(Log().find("Loading network driver."), std::string::npos) << Log();
}

// The library itself: each [Drivers] Network name gives its backend, and a
// name that is none of them loads nothing, with the one message that names it.
// (nfqueue, which changes the firewall, in test_ndis_netns.cpp.)
TEST_F(PacketFilterTest, EachNetworkNameGivesItsBackendAndAnUnknownOneItsMessage) {
    void* library = dlopen((TestSupport::ComponentDir() / "libndisapi.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto open = reinterpret_cast<PKF_Open_t>(dlsym(library, "PKF_Open"));
    auto close = reinterpret_cast<PKF_Close_t>(dlsym(library, "PKF_Close"));
    auto loaded = reinterpret_cast<PKF_IsDriverLoaded_t>(dlsym(library, "PKF_IsDriverLoaded"));
    auto adapters =
        reinterpret_cast<PKF_GetTcpipBoundAdaptersInfo_t>(dlsym(library, "PKF_GetTcpipBoundAdaptersInfo"));
    ASSERT_TRUE(open && close && loaded && adapters);
    struct Case {
        const char* machine; // machine.ini, nullptr: none at all
        const char* adapter; // the one adapter, nullptr: nothing loaded
        const char* printed;
    };
    const Case cases[] = {
        {nullptr, "SIM0", ""},
        {"[System]\nMinor=0\n", "SIM0", ""},
        {"[Drivers]\nNetwork= Sim \n", "SIM0", ""},
        {"[Drivers]\nNetwork=NONE\n", nullptr, ""},
        {"[Drivers]\nNetwork=carrier-pigeon\n", nullptr,
         "ndisapi: machine.ini [Drivers] Network=carrier-pigeon is none of sim, nfqueue, none\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine != nullptr ? c.machine : "no machine.ini");
        std::filesystem::remove(root / "machine.ini");
        if (c.machine != nullptr)
            root.WriteFile("machine.ini", c.machine);
        testing::internal::CaptureStderr();
        PKF_HANDLE filter = open("PKFLTR");
        EXPECT_NE(filter, nullptr);
        EXPECT_EQ(loaded(filter), c.adapter != nullptr ? 1 : 0);
        PKF_ADAPTER_LIST list{};
        if (c.adapter != nullptr && adapters(filter, &list) != 0) {
            EXPECT_EQ(list.Count, 1u);
            EXPECT_STREQ(list.Adapters[0].Name, c.adapter);
        }
        close(filter);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
    }
    dlclose(library);
}

// The conversations both backends are given (the nfqueue backend in
// test_ndis_netns.cpp): each as frames of one connection, its opening first.
TEST_F(PacketFilterTest, ConversationsAreRefusedOrServedAsOnTheRealNetwork) {
    CNDIS filter(log, sink);
    filter.Load();
    ASSERT_TRUE(filter.IsLoaded()) << Log();
    for (const auto& conversation : TestSupport::Conversations::All()) {
        for (bool six : {false, true}) {
            SCOPED_TRACE(conversation.what + (six ? " over IPv6" : " over IPv4"));
            filter.Clear();
            for (const auto& rule : conversation.rules)
                filter.AddEntry(rule.type, rule.list.c_str());
            const unsigned source = Source();
            std::uint32_t sequence = 7000;
            const auto frame = [&](const std::string& payload, std::uint8_t flags) {
                const Bytes segment = Tcp(source, 8080, payload, 5, sequence, flags);
                return six ? Ipv6(segment) : Ipv4(segment);
            };
            EXPECT_EQ(Send(frame("", TcpSegment::kSyn)), "passed");
            ++sequence;
            bool refused = false;
            for (const std::string& segment : conversation.segments) {
                refused = Send(frame(segment, 0x18)) == "dropped" || refused;
                sequence += static_cast<std::uint32_t>(segment.size());
            }
            EXPECT_EQ(refused, conversation.refused);
            sink.Take();
        }
    }
    // Datagrams: QUIC is dropped while web rules are in force, nothing else of UDP.
    filter.Clear();
    filter.AddEntry(2, "*.GAMES.EXAMPLE|");
    EXPECT_EQ(Send(Ipv4(Udp(50000, 443, "\xC0quic"), 5, 0, 17)), "dropped");
    EXPECT_EQ(Send(Ipv6(Udp(50000, 443, "\xC0quic"), 17)), "dropped");
    EXPECT_EQ(Send(Ipv4(Udp(50000, 53, "dns"), 5, 0, 17)), "passed");
    filter.Clear();
    EXPECT_EQ(Send(Ipv4(Udp(50000, 443, "\xC0quic"), 5, 0, 17)), "passed");
    // The loopback is never filtered.
    filter.AddEntry(1, "80|443|");
    Bytes local = Ipv4(Tcp(Source(), 5432, "", 5, 1, TcpSegment::kSyn));
    local[14 + 16] = 127;
    local[14 + 19] = 1;
    EXPECT_EQ(Send(local), "passed");
    EXPECT_TRUE(sink.Take().empty());
}
