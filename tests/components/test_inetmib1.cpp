// INETMIB1.DLL: the IP address table served to get and get-next requests, with
// the memory rules of snmp_types.h.
#include "../../components/inetmib1/snmp_types.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace {

using Ids = std::vector<std::uint32_t>;

// Ask sets the names, Run passes them to the library, and Name and Address read the result from
// the same bindings. The library writes its answers in place, so a second get-next Run without a
// new Ask goes on from the name just found. Only the first test calls init_; queries must work
// without it.
class InetMibTest : public ::testing::Test {
protected:
    void SetUp() override {
        library_ = dlopen((TestSupport::ComponentDir() / "libinetmib1.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        init_ = reinterpret_cast<SnmpExtensionInitFunction>(dlsym(library_, "SnmpExtensionInit"));
        query_ = reinterpret_cast<SnmpExtensionQueryFunction>(dlsym(library_, "SnmpExtensionQuery"));
        ASSERT_NE(init_, nullptr);
        ASSERT_NE(query_, nullptr);
    }
    // The bindings own their names and values, and a vector of plain structures frees neither, so
    // each is released by hand before the library goes.
    void TearDown() override {
        for (SnmpVarBind& b : bindings_)
            SnmpFreeVarBind(b);
        if (library_ != nullptr)
            dlclose(library_);
    }

    void Machine(const std::string& text) { root_.WriteFile("machine.ini", text); }

    // Sets the bindings to these names, each malloc'ed as the caller must.
    void Ask(const std::vector<Ids>& names) {
        for (SnmpVarBind& b : bindings_)
            SnmpFreeVarBind(b);
        bindings_.assign(names.size(), SnmpVarBind{});
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The extra byte keeps the size above zero for an empty name, for which malloc could
            // otherwise return null.
            auto* ids = static_cast<std::uint32_t*>(std::malloc(names[i].size() * sizeof(std::uint32_t) + 1));
            std::memcpy(ids, names[i].data(), names[i].size() * sizeof(std::uint32_t));
            bindings_[i].name = {static_cast<std::uint32_t>(names[i].size()), ids};
            bindings_[i].value.asnType = ASN_NULL;
        }
    }

    int Run(std::uint8_t type) {
        SnmpVarBindList list{bindings_.data(), static_cast<std::uint32_t>(bindings_.size())};
        // Both start at -1, which no test expects, so a result the library failed to write shows
        // up as a mismatch.
        status_ = index_ = -1;
        return query_(type, &list, &status_, &index_);
    }

    Ids Name(std::size_t i) const {
        const AsnObjectIdentifier& n = bindings_[i].name;
        return Ids(n.ids, n.ids + n.idLength);
    }

    // Gives a text instead of failing, so that a value of the wrong type or length shows up in the
    // caller's comparison.
    std::string Address(std::size_t i) const {
        const AsnAny& v = bindings_[i].value;
        if (v.asnType != ASN_IPADDRESS || v.asnValue.string.length != 4)
            return "not an address";
        const std::uint8_t* b = v.asnValue.string.stream;
        return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
               std::to_string(b[3]);
    }

    TestSupport::TempRoot root_;
    void* library_ = nullptr;
    SnmpExtensionInitFunction init_ = nullptr;
    SnmpExtensionQueryFunction query_ = nullptr;
    std::vector<SnmpVarBind> bindings_;
    std::int32_t status_ = -1;
    std::int32_t index_ = -1;
};

// Nine numbers, so in a full name the column is at index 9 and the four address bytes at 10 to 13.
const Ids kEntry = {1, 3, 6, 1, 2, 1, 4, 20, 1};

// Instance(3, {10, 0, 0, 1}) gives 1.3.6.1.2.1.4.20.1.3.10.0.0.1, fourteen numbers.
Ids Instance(std::uint32_t column, Ids address) {
    Ids id = kEntry;
    id.push_back(column);
    id.insert(id.end(), address.begin(), address.end());
    return id;
}

TEST_F(InetMibTest, InitGivesTheViewAndNoTrapEvent) {
    // Points at itself merely to be non-null, so that the null expected below must have been
    // written by init_.
    void* trap = &trap;
    AsnObjectIdentifier view{0, nullptr};
    ASSERT_NE(init_(1234, &trap, &view), 0);
    EXPECT_EQ(trap, nullptr);
    EXPECT_EQ(Ids(view.ids, view.ids + view.idLength), (Ids{1, 3, 6, 1, 2, 1, 4, 20}));
}

TEST_F(InetMibTest, GetNextWalksEveryColumnInRowOrderThenReportsTheEnd) {
    Machine("[System]\nFamily=NT\n[Network]\nAddresses=\"10.0.0.2/16, 10.0.0.1\"\n");
    struct Step {
        Ids name;
        std::uint8_t type;
        std::int32_t number; // for integers
        const char* address; // for addresses
    };
    const Step steps[] = {
        {Instance(1, {10, 0, 0, 1}), ASN_IPADDRESS, 0, "10.0.0.1"},
        {Instance(1, {10, 0, 0, 2}), ASN_IPADDRESS, 0, "10.0.0.2"},
        {Instance(2, {10, 0, 0, 1}), ASN_INTEGER, 2, nullptr}, // position in the list
        {Instance(2, {10, 0, 0, 2}), ASN_INTEGER, 1, nullptr},
        {Instance(3, {10, 0, 0, 1}), ASN_IPADDRESS, 0, "255.255.255.0"},
        {Instance(3, {10, 0, 0, 2}), ASN_IPADDRESS, 0, "255.255.0.0"},
        {Instance(4, {10, 0, 0, 1}), ASN_INTEGER, 1, nullptr},
        {Instance(4, {10, 0, 0, 2}), ASN_INTEGER, 1, nullptr},
        {Instance(5, {10, 0, 0, 1}), ASN_INTEGER, 65535, nullptr},
        {Instance(5, {10, 0, 0, 2}), ASN_INTEGER, 65535, nullptr},
    };
    // A column without an address sorts before that column's rows, so the first get-next lands on
    // its lowest address.
    Ask({{1, 3, 6, 1, 2, 1, 4, 20, 1, 1}});
    for (const Step& step : steps) {
        ASSERT_NE(Run(SNMP_PDU_GETNEXT), 0);
        ASSERT_EQ(status_, 0);
        ASSERT_EQ(Name(0), step.name);
        ASSERT_EQ(bindings_[0].value.asnType, step.type);
        if (step.address != nullptr)
            EXPECT_EQ(Address(0), step.address);
        else
            EXPECT_EQ(bindings_[0].value.asnValue.number, step.number);
    }
    // Running off the table is no failure of the call: it still returns non-zero and reports the
    // end through the status, with the index of the binding counted from 1.
    ASSERT_NE(Run(SNMP_PDU_GETNEXT), 0);
    EXPECT_EQ(status_, SNMP_ERRORSTATUS_NOSUCHNAME);
    EXPECT_EQ(index_, 1);
    EXPECT_EQ(Name(0), steps[9].name); // left as it was
}

TEST_F(InetMibTest, NamesBeforeBetweenAndAfterRows) {
    Machine("[Network]\nAddresses=10.0.0.5\n");
    Ask({{1}, Instance(1, {10, 0, 0, 4, 9}), Instance(1, {10, 0, 0, 5}), {1, 3, 6, 1, 2, 1, 4, 20, 1, 9}});
    ASSERT_NE(Run(SNMP_PDU_GETNEXT), 0);
    EXPECT_EQ(status_, SNMP_ERRORSTATUS_NOSUCHNAME);
    EXPECT_EQ(index_, 4); // the binding past the table; nothing was changed
    // The first binding had an answer, yet it keeps its name: one failing binding leaves the whole
    // request unanswered.
    EXPECT_EQ(Name(0), Ids{1});

    Ask({{1}, Instance(1, {10, 0, 0, 4, 9}), Instance(1, {10, 0, 0, 5})});
    ASSERT_NE(Run(SNMP_PDU_GETNEXT), 0);
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(index_, 0);
    EXPECT_EQ(Name(0), Instance(1, {10, 0, 0, 5}));
    EXPECT_EQ(Name(1), Instance(1, {10, 0, 0, 5}));
    // From the only row of column 1 the next name is the same address in column 2.
    EXPECT_EQ(Name(2), Instance(2, {10, 0, 0, 5}));
}

TEST_F(InetMibTest, GetAnswersExactInstancesOnly) {
    Machine("[Network]\nAddresses=192.168.4.20\n");
    Ask({Instance(3, {192, 168, 4, 20})});
    ASSERT_NE(Run(SNMP_PDU_GET), 0);
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(Address(0), "255.255.255.0");
    // One above the configured address. A get-next would move on to another row or column, but a
    // get must not.
    Ask({Instance(1, {192, 168, 4, 21})});
    ASSERT_NE(Run(SNMP_PDU_GET), 0);
    EXPECT_EQ(status_, SNMP_ERRORSTATUS_NOSUCHNAME);
    EXPECT_EQ(index_, 1);
}

// The settings file that machine.ini includes wins, as it does for the agent.
TEST_F(InetMibTest, TheAddressesOfTheIncludedSettingsFileWin) {
    root_.WriteFile("etc.ini", "[Network]\nAddresses=192.168.4.20\n");
    Machine("[Include]\nFile=" + (root_ / "etc.ini").string() + "\n[Network]\nAddresses=10.0.0.5\n");
    Ask({Instance(3, {192, 168, 4, 20}), Instance(3, {10, 0, 0, 5})});
    ASSERT_NE(Run(SNMP_PDU_GET), 0);
    EXPECT_EQ(status_, SNMP_ERRORSTATUS_NOSUCHNAME);
    EXPECT_EQ(index_, 2);
}

// Here the call itself returns 0, unlike a name that is not found, which returns non-zero with an
// error status.
TEST_F(InetMibTest, RefusedRequests) {
    Ask({{1}});
    EXPECT_EQ(Run(0xA3), 0); // set: this agent is read-only
    std::int32_t status = 0, index = 0;
    EXPECT_EQ(query_(SNMP_PDU_GETNEXT, nullptr, &status, &index), 0);
    // Claims three bindings without an array, so the pointer must be checked before the count is
    // used.
    SnmpVarBindList broken{nullptr, 3};
    EXPECT_EQ(query_(SNMP_PDU_GETNEXT, &broken, &status, &index), 0);
    EXPECT_EQ(Name(0), Ids{1});
}

TEST_F(InetMibTest, MachineInterfacesWhenNoAddressesAreConfigured) {
    // Addresses stands under another section, so it must not be taken for the network's list.
    Machine("[Network]\n[Other]\nAddresses=10.9.9.9\n");
    Ask({kEntry});
    std::vector<std::string> seen;
    bool loopbackMask = false;
    // Stops when the walk leaves column 1: after its last address the next name has 2 at index 9.
    // The size is tested first so that index 9 exists.
    while (Run(SNMP_PDU_GETNEXT) != 0 && status_ == 0 && Name(0).size() == kEntry.size() + 5 &&
           Name(0)[9] == 1) {
        seen.push_back(Address(0));
        if (seen.back() == "127.0.0.1") {
            // The row's netmask, by a get of column 3 of the same row.
            std::vector<Ids> keep = {Instance(3, {127, 0, 0, 1})};
            std::vector<SnmpVarBind> saved;
            // Sets the walk's binding aside, since its name is the position to go on from. The
            // swap leaves bindings_ empty, so Ask does not free the saved one.
            saved.swap(bindings_);
            Ask(keep);
            ASSERT_NE(Run(SNMP_PDU_GET), 0);
            loopbackMask = Address(0) == "255.0.0.0";
            // Must come before the swap back: afterwards these bindings would be in saved, whose
            // destructor does not free what they point to.
            for (SnmpVarBind& b : bindings_)
                SnmpFreeVarBind(b);
            bindings_.swap(saved);
        }
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), "127.0.0.1"), seen.end());
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "10.9.9.9"), seen.end());
    EXPECT_TRUE(loopbackMask);
}

} // namespace
