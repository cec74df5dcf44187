// rules-notifier as a member of the users group, against the engine started in
// this process, a mocked logind on a private system bus and a mocked
// notification service on a private session bus: a message for the user
// becomes one notification, in the active session only.
#include "desktop_fixture.h"

#include "support/other_user.h"

#include <string>

namespace {

class Notifier : public TestSupport::DesktopFixture {
protected:
    // The Notify calls that reached the mocked service, one line each.
    std::string Notifications() const {
        const std::string log = TestSupport::ReadBytes(scratch_ / "notification_daemon.out");
        std::string calls;
        for (std::size_t at = log.find(" Notify "); at != std::string::npos;
             at = log.find(" Notify ", at + 1))
            calls += log.substr(at + 1, log.find('\n', at) - at - 1) + "\n";
        return calls;
    }
};

TEST_F(Notifier, AMessageForTheUserIsShownOnceInTheActiveSessionOnly) {
    // dbus-daemon takes only the uids of accounts: nobody's, in the users group.
    const auto user = TestSupport::UsersGroupMember(65534);
    if (!user)
        GTEST_SKIP() << TestSupport::WhyNoOtherUser();
    TestSupport::PrivateBus session(scratch_.Path(), "session");
    auto daemon = TestSupport::MockTemplate(session, scratch_.Path(), "notification_daemon", false);
    ASSERT_TRUE(session.WaitForName("org.freedesktop.Notifications")) << daemon->Errors();
    // The user has the active session c1; the session c2 on the same seat is in the background.
    ASSERT_EQ(AddSession("c1", user->uid, "tester"), "");
    ASSERT_EQ(Logind("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession", "ssusb", "c2",
                     "seat0", user->uid, "tester", 0),
              "");
    StartEngine();
    TestSupport::LetOthersReach(scratch_.Path());

    std::vector<TestSupport::Spawned*> notifiers;
    for (const char* id : {"c1", "c2"}) {
        std::vector<std::string> argv = TestSupport::AsUser(*user);
        argv.push_back((TestSupport::BinDir() / "rules-notifier").string());
        notifiers.push_back(
            &Start(std::string("notifier_") + id, argv,
                   {{"DBUS_SESSION_BUS_ADDRESS", session.Address()}, {"XDG_SESSION_ID", id}}));
    }
    for (TestSupport::Spawned* notifier : notifiers)
        ASSERT_TRUE(Eventually([&] {
            return notifier->Errors().find("connected to the agent's pipe") != std::string::npos;
        })) << notifier->Errors();

    // The second, the same within the engine's repeat time, is held back by
    // the engine; the third comes after it, so the first has been dealt with
    // by both notifiers when the third is shown.
    engine_->OnDriverMessage("200|*|C:\\GAMES\\A.EXE");
    engine_->OnDriverMessage("200|*|C:\\GAMES\\A.EXE");
    engine_->OnDriverMessage("200|*|C:\\GAMES\\B.EXE");
    ASSERT_TRUE(Eventually([&] { return Notifications().find("B.EXE") != std::string::npos; }))
        << notifiers[0]->Errors();
    EXPECT_EQ(
        Notifications(),
        R"(Notify "MV Agent" 0 "dialog-warning" "MV Agent" "Refused "C:\GAMES\A.EXE"." [] {"urgency": 2} -1
Notify "MV Agent" 0 "dialog-warning" "MV Agent" "Refused "C:\GAMES\B.EXE"." [] {"urgency": 2} -1
)");

    // The agent restarts: the notifier connects again and its messages come as before.
    engine_->Stop();
    engine_.reset();
    StartEngine();
    const auto connections = [&] {
        const std::string said = notifiers[0]->Errors();
        std::size_t count = 0;
        for (std::size_t at = said.find("connected to"); at != std::string::npos;
             at = said.find("connected to", at + 1))
            ++count;
        return count;
    };
    ASSERT_TRUE(Eventually([&] { return connections() == 2; })) << notifiers[0]->Errors();
    engine_->OnDriverMessage("200|*|C:\\GAMES\\D.EXE");
    EXPECT_TRUE(Eventually([&] { return Notifications().find("D.EXE") != std::string::npos; }))
        << notifiers[0]->Errors();

    // Without the notification service the message goes to the notifier's journal.
    daemon->Stop();
    engine_->OnDriverMessage("200|*|C:\\GAMES\\C.EXE");
    EXPECT_TRUE(Eventually([&] {
        return notifiers[0]->Errors().find(R"(error: Refused "C:\GAMES\C.EXE".)") != std::string::npos;
    })) << notifiers[0]->Errors();
}

} // namespace
