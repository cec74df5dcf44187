#include "engine/rules.h"
#include "platform/time.h"
#include "policies/entry.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace Rules;
using Common::CAnsiString;

namespace {

// An engine whose audit writer answers a fixed message per event and whose
// announcements are recorded instead of sent.
class RecordingRules : public CRules {
public:
    std::vector<std::string> announced;

protected:
    CAnsiString AuditEvent(const CAnsiString& event) override {
        if (event.StartsWith("202"))
            return "Opening is blocked";
        if (event.StartsWith("101"))
            return "Port is blocked";
        return CAnsiString();
    }
    void AnnounceViolation(const CAnsiString& message) override { announced.push_back(message.str()); }
};

class SettableClock {
public:
    SettableClock() {
        Platform::SetClockForTesting([this] { return now; });
    }
    ~SettableClock() { Platform::SetClockForTesting(nullptr); }
    void Advance(std::chrono::milliseconds by) { now += by; }
    Platform::ClockTime now = std::chrono::system_clock::from_time_t(1700000000);
};

} // namespace

TEST(RulesEngine, StartAndStopAreLogged) {
    TestSupport::TempRoot root;
    auto log = root / "Rules.log";
    {
        CRules engine;
        engine.SetLogPath(log.string());
        engine.Start();
        engine.Stop();
    }
    std::string text = root.ReadFile("Rules.log");
    auto started = text.find("*** LOG STARTED ***");
    auto closed = text.find("* CLOSE RULES AGENT *");
    auto ended = text.find("*** LOG END     ***");
    ASSERT_NE(started, std::string::npos) << text;
    ASSERT_NE(closed, std::string::npos) << text;
    ASSERT_NE(ended, std::string::npos) << text;
    EXPECT_LT(started, closed);
    EXPECT_LT(closed, ended);
}

TEST(RulesEngine, StopWithdrawsEveryEntry) {
    CRules engine;
    engine.Stores().Insert(MakeEntry(1, "FILEOPENING", "*", "c:\\a.exe", kScopeMachine));
    engine.Start();
    engine.Stop();
    EXPECT_EQ(engine.Stores().Slot(0).begin()->second.state, 0);
}

TEST(RulesEngine, RepeatedViolationIsAnnouncedOncePerTenSeconds) {
    SettableClock clock;
    RecordingRules engine;
    engine.OnDriverMessage("202|*|C:\\A.EXE\n");
    clock.Advance(std::chrono::seconds(3));
    engine.OnDriverMessage("202|*|C:\\B.EXE\n"); // same message 3 s later: silent
    EXPECT_EQ(engine.announced.size(), 1u);

    clock.Advance(std::chrono::seconds(11));
    engine.OnDriverMessage("202|*|C:\\A.EXE\n"); // 11 s after the last one sent
    EXPECT_EQ(engine.announced.size(), 2u);

    clock.Advance(std::chrono::seconds(1));
    engine.OnDriverMessage("101|1|80|80\n"); // another message resets the test
    clock.Advance(std::chrono::seconds(1));
    engine.OnDriverMessage("202|*|C:\\A.EXE\n");
    EXPECT_EQ(engine.announced, (std::vector<std::string>{"Opening is blocked", "Opening is blocked",
                                                          "Port is blocked", "Opening is blocked"}));

    engine.OnDriverMessage("999|unknown\n"); // no message for the user: nothing sent
    EXPECT_EQ(engine.announced.size(), 4u);
}

TEST(RulesEngine, UnknownTimerIdDoesNothing) {
    RecordingRules engine;
    engine.OnTimer(5);
    engine.OnTimer(CRules::kEngineTimerId);
    EXPECT_TRUE(engine.announced.empty());
}

TEST(RulesEngine, LookupsOverTheEntryStores) {
    CRules engine;
    auto& stores = engine.Stores();
    stores.Insert(MakeEntry(1, "FILEOPENING", "*", "c:\\a.exe", kScopeMachine));
    stores.Insert(MakeEntry(1, "FILEOPENING", "BOB", "c:\\b.exe", kScopeUser));
    stores.Insert(MakeEntry(1, "INTERNET", "BOB", "0108-17", kScopeUser));
    stores.Insert(MakeEntry(1, "INTERNET", "*", "0309-12", kScopeMachine));

    EXPECT_EQ(engine.ScopeOfEntry(0, "C:\\B.EXE"), kScopeUser);
    EXPECT_EQ(engine.ScopeOfEntry(0, "c:\\missing.exe"), kScopeUnassigned);
    EXPECT_EQ(engine.ScopesInSlot(0), (1u << kScopeMachine) | (1u << kScopeUser));
    EXPECT_EQ(engine.ScopesInSlot(1), 0u);

    struct Case {
        int weekday, hour;
        std::int32_t scope;
    } cases[] = {{1, 8, kScopeUser},     {1, 17, kScopeUser},       {1, 7, kScopeUnassigned},
                 {3, 12, kScopeMachine}, {2, 10, kScopeUnassigned}, {3, 13, kScopeUnassigned}};
    for (const auto& c : cases)
        EXPECT_EQ(engine.ScopeOfInternetEntry(c.weekday, c.hour), c.scope) << c.weekday << " " << c.hour;
}
