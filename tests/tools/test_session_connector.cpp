// rules-session against a mocked logind on a private system bus and the engine
// started in this process: the user of the active session is the agent's
// current user, with his registry policies in his hive and his file rules.
#include "desktop_fixture.h"

#include "common/registry.h"
#include "platform/machine/users.h"

#include <set>
#include <string>

namespace {

using Common::CAnsiString;

class SessionConnector : public TestSupport::DesktopFixture {
protected:
    // The FILEOPENING entries in force, "TEXT " in sorted order.
    std::string Opening() {
        std::set<std::string> texts;
        {
            Common::CScopedLock lock(engine_->Lock());
            for (const auto& [text, entry] : engine_->Stores().Slot(Rules::CRules::kApplyFileOpening))
                if (entry.state == 1)
                    texts.insert(std::string(text));
        }
        std::string line;
        for (const std::string& text : texts)
            line += text + " ";
        return line;
    }
    // The screen saver time-out that policy 8200 writes in the user's hive, "-" when none.
    static std::string TimeOut(unsigned uid) {
        try {
            Common::CRegistry key;
            key.Open(Common::HKEY_USERS, Platform::UserSid(uid) + "\\Control Panel\\Desktop", 0,
                     Common::KEY_READ);
            return key.ReadString("ScreenSaveTimeOut").str();
        } catch (const Common::CStructException&) {
            return "-";
        }
    }
    // Waits until the agent's user is the one named ("" for nobody) with his settings.
    void ExpectUser(const char* name, const std::string& opening, const std::string& aliceTimeOut,
                    const std::string& bobTimeOut) {
        EXPECT_TRUE(Eventually([&] {
            return engine_->CurrentUser().name == name && Opening() == opening &&
                   TimeOut(1001) == aliceTimeOut && TimeOut(1002) == bobTimeOut;
        })) << "user "
            << engine_->CurrentUser().name.str() << ", opening " << Opening() << ", alice " << TimeOut(1001)
            << ", bob " << TimeOut(1002) << "\n"
            << connector_->Errors();
    }

    TestSupport::Spawned* connector_ = nullptr;
};

TEST_F(SessionConnector, TheActiveSessionsUserIsTheAgentsUserUntilNobodyIsLeft) {
    StartEngine();
    Deliver("[PARAMETERS]\r\nVERSION=4.0\r\n[FILEOPENING]\r\n*_PC=c:\\games\\*.exe\r\n"
            "alice_USER=c:\\alice\\*.exe\r\nbob_USER=c:\\bob\\*.exe\r\n"
            "[POL_REG]\r\n*_PC=8202\r\nalice_USER=8200\r\nbob_USER=8200-300\r\n",
            "4.0");
    connector_ = &Start("session", {(TestSupport::BinDir() / "rules-session").string()});
    ASSERT_EQ(AddSession("c1", 1001, "alice"), "");
    ExpectUser("alice", "C:\\ALICE\\*.EXE C:\\GAMES\\*.EXE ", "600", "-");
    const Common::CXMLUserInfo user = engine_->CurrentUser();
    EXPECT_EQ(user.sid, Platform::UserSid(1001));
    EXPECT_EQ(user.sessionId, 1u); // "c1" has no number: its terminal

    // A switch to another user's session: alice's settings go, bob's come.
    ASSERT_EQ(AddSession("2", 1002, "bob"), "");
    ExpectUser("bob", "C:\\BOB\\*.EXE C:\\GAMES\\*.EXE ", "-", "300");
    EXPECT_EQ(engine_->CurrentUser().sessionId, 2u);

    // A greeter in front of bob's session leaves him in place.
    ASSERT_EQ(Logind("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddObject", "ssa{sv}a(ssss)",
                     "/org/freedesktop/login1/session/greeter", "org.freedesktop.login1.Session", 3, "Class",
                     "s", "greeter", "State", "s", "active", "Remote", "b", 0, 0),
              "");
    ASSERT_EQ(SetActiveSession("greeter"), "");
    // The agent restarts meanwhile: the connector connects again and says who is there.
    engine_->Stop();
    engine_.reset();
    StartEngine();
    ExpectUser("bob", "C:\\BOB\\*.EXE C:\\GAMES\\*.EXE ", "-", "300");

    // Both users log out: the machine settings alone.
    for (const char* path : {"/org/freedesktop/login1/session/c1", "/org/freedesktop/login1/session/2"})
        ASSERT_EQ(Logind("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "RemoveObject", "s", path),
                  "");
    ASSERT_EQ(SetActiveSession(""), "");
    ExpectUser("", "C:\\GAMES\\*.EXE ", "-", "-");
    // The machine's HKCU lines wait for a user: what is applied holds.
    EXPECT_EQ(engine_->LastPolicyStatus(), 1);
    const std::string log =
        TestSupport::ReadBytes(scratch_ / "drives/c/Program Files/Morvik/Agent/Rules.log");
    EXPECT_EQ(log.find("User [] has no valid SID"), std::string::npos);
    const std::string said = connector_->Errors();
    for (const char* line :
         {"logon of alice (uid 1001, session c1) announced", "logon of bob (uid 1002, session 2)",
          "policy status: version 4.0, status 1", "nobody uses the machine: announced the machine settings"})
        EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
}

} // namespace
