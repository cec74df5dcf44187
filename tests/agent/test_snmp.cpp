// Object identifiers, queries of the MIB extension agent and the walk of its IP
// address table.
#include "agent/snmp.h"
#include "platform/loader/library.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace Common;

namespace {

// Copies the list in its own order, so a comparison checks the order as well as the contents.
std::vector<std::string> Items(const CMyList<CAnsiString>& list) {
    std::vector<std::string> items;
    list.ForEach([&](const CAnsiString& s) { items.push_back(s.str()); });
    return items;
}

// The agent's own count of initialisations and queries, kept loaded while the
// object lives so that the counts belong to one loading of the library.
class AgentCalls {
public:
    // A missing library or export leaves counts_ null; the constructor doesn't fail, so a test
    // asks Ready() first.
    AgentCalls() : agent_(Platform::LoadLibrary(kMibAgentLibrary)) {
        if (agent_ != nullptr)
            counts_ = reinterpret_cast<void (*)(std::uint32_t*, std::uint32_t*)>(
                Platform::GetProcAddress(agent_, "InetMibCallCounts"));
    }
    ~AgentCalls() {
        if (agent_ != nullptr)
            Platform::FreeLibrary(agent_);
    }
    bool Ready() const { return counts_ != nullptr; }
    // Precondition: Ready() is true, because Count calls through the pointer without a check. The
    // numbers run on while the library is loaded, so tests compare differences.
    std::uint32_t Inits() const { return Count(true); }
    std::uint32_t Queries() const { return Count(false); }

private:
    std::uint32_t Count(bool inits) const {
        std::uint32_t i = 0, q = 0;
        counts_(&i, &q);
        return inits ? i : q;
    }

    Platform::HMODULE agent_;
    void (*counts_)(std::uint32_t*, std::uint32_t*) = nullptr;
};

CMyList<CSnmpOid> Oids(std::initializer_list<const char*> texts) {
    CMyList<CSnmpOid> list;
    for (const char* text : texts)
        list.Add(ParseOid(text));
    return list;
}

TEST(ParseOidTest, Pieces) {
    struct Case {
        const char* text;
        std::vector<std::uint32_t> ids;
    };
    // A dot, comma, blank or tab ends a piece, and an empty piece counts as 0: "1. 3" has one
    // between the dot and the blank and gives 1, 0, 3. Empty or null text gives no pieces at all.
    // A piece is its leading digits, so 12ab34 is 12 and x is 0, and a number too large stops at
    // 4294967295.
    const Case cases[] = {
        {"1.3.6.1.2.1.4.20.1.1", {1, 3, 6, 1, 2, 1, 4, 20, 1, 1}},
        {"", {}},
        {nullptr, {}},
        {",,", {0, 0, 0}},
        {"1. 3", {1, 0, 3}},
        {"1,3 6\t1", {1, 3, 6, 1}},
        {"1.3.", {1, 3, 0}},
        {"12ab34.x.7", {12, 0, 7}},
        {"99999999999.4294967295", {4294967295u, 4294967295u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        EXPECT_EQ(ParseOid(c.text).Ids(), c.ids);
    }
    // Parsing and printing must be exact opposites for the column, since the tests below compare
    // printed names.
    EXPECT_EQ(ParseOid(kIpAddressColumn).ToString().str(), kIpAddressColumn);
}

TEST(SnmpExceptionTest, StatusTable) {
    EXPECT_STREQ(CSNMPException(0).Message().c_str(),
                 "The agent reports that no errors occurred during transmission.");
    EXPECT_STREQ(CSNMPException(5).Message().c_str(),
                 "An general error occurred during the requested operation.");
    // The table ends at 5; the numbers on both sides of it, 6 and -1, give the fallback text.
    EXPECT_STREQ(CSNMPException(6).Message().c_str(), "Unknown exception");
    EXPECT_STREQ(CSNMPException(-1).Message().c_str(), "Unknown exception");
    EXPECT_STREQ(CSNMPException(2).Title(), "SNMP");
}

class SnmpQueryTest : public ::testing::Test {
protected:
    // Sets the address table that the agent reports. Call it before the query; without it the
    // machine's real interfaces are used.
    void Addresses(const std::string& value) {
        root_.WriteFile("machine.ini", "[Network]\nAddresses=" + value + "\n");
    }

    TestSupport::TempRoot root_;
};

TEST_F(SnmpQueryTest, NoBindingsInitialisesOnceAndQueriesNothing) {
    // Created before the query, so the library stays loaded throughout and both counts go on from
    // the values read here.
    AgentCalls calls;
    ASSERT_TRUE(calls.Ready());
    const std::uint32_t inits = calls.Inits();
    const std::uint32_t queries = calls.Queries();
    CSnmpQuery query(kMibAgentLibrary);
    EXPECT_FALSE(query.IsInitialised());
    // Without bindings, Query returns false but still initialises the agent, and the second call
    // must not do so again.
    EXPECT_FALSE(query.Query());
    EXPECT_FALSE(query.Query());
    EXPECT_TRUE(query.IsInitialised());
    EXPECT_EQ(calls.Inits() - inits, 1u);
    EXPECT_EQ(calls.Queries() - queries, 0u);
}

TEST_F(SnmpQueryTest, WalkGivesTheConfiguredAddressesInOrder) {
    // Repeats, empty pieces and text that is no address are left out. The result follows the order
    // of the table's index, not that of the setting.
    Addresses("192.168.1.7, 10.0.0.2 10.0.0.1,,bogus 10.0.0.2");
    CMyList<CAnsiString> addresses;
    bool failed = false;
    ReadIpAddresses(addresses, [&](CStructException&) { failed = true; });
    EXPECT_FALSE(failed);
    EXPECT_EQ(Items(addresses), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "192.168.1.7"}));
}

TEST_F(SnmpQueryTest, WalkStopsAtTheEndOfTheColumn) {
    Addresses("10.1.2.3");
    CSnmpQuery query(kMibAgentLibrary);
    ASSERT_TRUE(query.SetOids(Oids({kIpAddressColumn})));
    // Each query asks for the object after the bound name and puts the answer in its place, so
    // repeating it walks on. The first step gives the column followed by the address as index:
    // 10.1.2.3.
    ASSERT_TRUE(query.Query());
    EXPECT_EQ(query.Name(0).ToString().str(), "1.3.6.1.2.1.4.20.1.1.10.1.2.3");
    // The next step leaves the address column for the next one.
    ASSERT_TRUE(query.Query());
    EXPECT_FALSE(query.Name(0).StartsWith(ParseOid(kIpAddressColumn)));

    CMyList<CAnsiString> addresses;
    // The query already stands past the column, yet the walk finds the address: it sets its own
    // starting point.
    WalkIpAddresses(query, addresses);
    EXPECT_EQ(Items(addresses), std::vector<std::string>{"10.1.2.3"});
}

TEST_F(SnmpQueryTest, EmptyTableEndsTheWalkQuietly) {
    Addresses("");
    CMyList<CAnsiString> addresses;
    int errors = 0;
    // Reaching the end of the table is the normal end of a walk, so the error handler must not be
    // called.
    ReadIpAddresses(addresses, [&](CStructException&) { ++errors; });
    EXPECT_TRUE(addresses.IsEmpty());
    EXPECT_EQ(errors, 0);
}

TEST_F(SnmpQueryTest, ErrorStatusRaisesWithItsIndex) {
    Addresses("10.1.2.3");
    CSnmpQuery query(kMibAgentLibrary);
    // The second binding lies past the end of the table.
    ASSERT_TRUE(query.SetOids(Oids({kIpAddressColumn, "1.3.6.1.2.1.4.21"})));
    try {
        query.Query();
        FAIL() << "no exception";
    } catch (const CSNMPException& error) {
        EXPECT_EQ(error.Code(), 2u);
        // The index counts from 1, so 2 means the second binding, the one without a successor.
        EXPECT_EQ(error.Context().str(), "At index 2\n");
        EXPECT_EQ(error.Report().str(), "SNMP ERROR:\nAt index 2\n\nCode: 2 (0x00000002)\n"
                                        "The requested operation identified an unknown variable.");
    }
    EXPECT_EQ(query.ErrorStatus(), 2);
    EXPECT_EQ(query.ErrorIndex(), 2);
    // The agent left the bindings as they were.
    EXPECT_EQ(query.Name(0).ToString().str(), kIpAddressColumn);
}

TEST_F(SnmpQueryTest, MissingAgentRaisesTheLibraryError) {
    std::filesystem::create_directories(root_ / "empty");
    // Points the library search at an empty folder, replacing an earlier setting.
    setenv("MORVIK_LIBDIR", (root_ / "empty").c_str(), 1);
    // Constructing the query doesn't fail, because the library is loaded only by the first Query.
    CSnmpQuery query(kMibAgentLibrary);
    EXPECT_THROW(query.Query(), CSystemException);

    CMyList<CAnsiString> addresses;
    std::string context;
    // With a handler, the walk passes the error on instead of throwing and leaves the list empty.
    WalkIpAddresses(query, addresses, [&](CStructException& e) { context = e.Context().str(); });
    EXPECT_EQ(context, "Library:: Can not load library INETMIB1.DLL..\n");
    EXPECT_TRUE(addresses.IsEmpty());
}

TEST_F(SnmpQueryTest, WalkOfTheMachinesInterfacesFindsLoopback) {
    CMyList<CAnsiString> addresses;
    ReadIpAddresses(addresses);
    // IndexOf gives Count() for an item that is not in the list.
    EXPECT_NE(addresses.IndexOf(CAnsiString("127.0.0.1")), addresses.Count());
}

TEST_F(SnmpQueryTest, SetOidsReplacesTheBindings) {
    Addresses("10.1.2.3");
    CSnmpQuery query(kMibAgentLibrary);
    ASSERT_TRUE(query.SetOids(Oids({"1.3", "1.3.6.1.2.1.4.20.1.2"})));
    EXPECT_EQ(query.Count(), 2u);
    // A new binding carries only a name; its value is null until a query fills it.
    EXPECT_EQ(query.Value(1).asnType, ASN_NULL);
    ASSERT_TRUE(query.SetOids(Oids({"1"})));
    EXPECT_EQ(query.Count(), 1u);
    ASSERT_TRUE(query.Query());
    // "1" comes before every name in the table, so the next object is the first row of the address
    // column.
    EXPECT_EQ(query.Name(0).ToString().str(), "1.3.6.1.2.1.4.20.1.1.10.1.2.3");
    // An empty list is accepted and removes the bindings, after which Query has nothing to ask and
    // returns false.
    ASSERT_TRUE(query.SetOids(CMyList<CSnmpOid>()));
    EXPECT_EQ(query.Count(), 0u);
    EXPECT_FALSE(query.Query());
}

} // namespace
