// The agent's socket folders and sockets: their owners and modes whatever the
// umask, the repair of a folder that another user was let into, and a client
// that will not talk to a server of another user.
#include "platform/base/errors.h"
#include "platform/files/security.h"
#include "platform/machine/root.h"
#include "platform/messages/window.h"
#include "platform/sockets/pipes.h"
#include "platform/sockets/socket_folder.h"
#include "support/child_process.h"
#include "support/other_user.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using Platform::SocketDetail::EnsureSocketFolder;
using Platform::SocketDetail::FolderAccess;

namespace {

struct Mode {
    unsigned mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const Mode&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Mode& mode) {
    return out << std::oct << "0" << mode.mode << std::dec << " " << mode.uid << ":" << mode.gid;
}

Mode ModeOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return Mode{};
    return Mode{static_cast<unsigned>(info.st_mode & 07777), info.st_uid, info.st_gid};
}

// The only socket of a window made in this process, in windows/.
fs::path WindowSocket() {
    for (const auto& entry : fs::directory_iterator(Platform::RootPath("windows")))
        if (entry.path().filename().string().rfind(std::to_string(::getpid()) + "+", 0) == 0)
            return entry.path();
    return {};
}

class SocketFolders : public ::testing::Test {
protected:
    void TearDown() override { ::umask(oldMask_); }

    void SetUsersGroup(bool configured) {
        root_.WriteFile("machine.ini",
                        configured ? "[Security]\nUsersGroup=users\n" : "[System]\nFamily=NT\n");
    }

    TestSupport::TempRoot root_;
    mode_t oldMask_ = ::umask(0);
};

// Who may reach the pipes of the machine's users, by uid, primary group and
// supplementary groups; a group named that the host lacks admits nobody.
TEST_F(SocketFolders, PeersAreJudgedByTheirGroups) {
    unsigned users = 0;
    SetUsersGroup(true);
    if (!Platform::UsersGroupId(&users))
        GTEST_SKIP() << "the host has no group \"users\"";
    const unsigned other = 4; // any gid; named below by its number's group
    const group* entry = ::getgrgid(other);
    if (entry == nullptr)
        GTEST_SKIP() << "the host has no group 4";
    const std::string console = entry->gr_name;
    using Peer = Platform::PeerCredentials;
    const struct {
        std::string ini;
        Peer peer;
        bool admitted;
    } cases[] = {
        {"UsersGroup=users", Peer{0, 0, {}}, true},
        {"UsersGroup=nosuchgroup", Peer{::geteuid(), 65534, {}}, true},
        {"UsersGroup=users", Peer{64123, users, {}}, true},
        {"UsersGroup=users", Peer{64123, 65534, {users}}, true},
        {"UsersGroup=nosuchgroup", Peer{64123, users, {}}, false},
        {"UsersGroup=users", Peer{64123, 65534, {}}, false},
        {"ConsoleGroup=" + console, Peer{64123, 65534, {other}}, true},
        {"ConsoleGroup=nosuchgroup", Peer{64123, 65534, {other}}, false},
        {"", Peer{64123, 65534, {other}}, false},
    };
    for (const auto& c : cases) {
        root_.WriteFile("machine.ini", "[Security]\n" + c.ini + "\n");
        EXPECT_EQ(Platform::IsMachineUser(c.peer), c.admitted) << c.ini << " uid " << c.peer.uid;
    }
}

// Under umask 0: pipes/ and windows/ give the users group search only (nothing
// without a group), services/ nobody; every socket is 0600 but that of a pipe
// for the machine's users, which lets the group in.
TEST_F(SocketFolders, OwnersAndModesDoNotDependOnTheUmask) {
    unsigned users = 0;
    SetUsersGroup(true);
    if (!Platform::UsersGroupId(&users))
        GTEST_SKIP() << "the host has no group \"users\"";
    const uid_t self = ::geteuid();
    const gid_t group = ::getegid();
    for (bool configured : {true, false}) {
        SCOPED_TRACE(configured ? "with the users group" : "without a users group");
        SetUsersGroup(configured);
        const gid_t expectedGroup = configured ? users : group;
        int shared = -1;
        int own = -1;
        ASSERT_EQ(
            Platform::ListenPipe("Morvik.Test.Shared", &shared, nullptr, Platform::PipePeers::MachineUsers),
            0u);
        ASSERT_EQ(Platform::ListenPipe("Morvik.Test.Own", &own, nullptr, Platform::PipePeers::ServerUser),
                  0u);
        ASSERT_EQ(EnsureSocketFolder(Platform::RootPath("services"), FolderAccess::Private), 0u);
        Platform::WNDCLASS record;
        record.lpfnWndProc = Platform::DefWindowProc;
        record.lpszClassName = "Test.Modes";
        Platform::RegisterClass(record);
        Platform::HWND window =
            Platform::CreateWindowEx(0, "Test.Modes", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(window, nullptr);

        const fs::path pipes = Platform::PipesFolder();
        EXPECT_EQ(ModeOf(pipes), (Mode{configured ? 0710u : 0700u, self, expectedGroup}));
        EXPECT_EQ(ModeOf(Platform::RootPath("windows")),
                  (Mode{configured ? 0710u : 0700u, self, expectedGroup}));
        EXPECT_EQ(ModeOf(Platform::RootPath("services")), (Mode{0700, self, group}));
        EXPECT_EQ(ModeOf(pipes / "morvik.test.shared"),
                  (Mode{configured ? 0660u : 0600u, self, expectedGroup}));
        EXPECT_EQ(ModeOf(pipes / "morvik.test.own").mode, 0600u);
        EXPECT_EQ(ModeOf(WindowSocket()).mode, 0600u);

        Platform::DestroyWindow(window);
        ::close(shared);
        ::close(own);
        fs::remove_all(pipes);
        fs::remove_all(Platform::RootPath("windows"));
    }
}

// Folders that another user owns and opened to everyone, with his files in
// them: the agent's next listen takes them back and removes his files, and
// keeps its own.
TEST_F(SocketFolders, AFolderAnotherUserWasLetIntoIsRepaired) {
    const std::optional<TestSupport::OtherUser> user = TestSupport::UsersGroupMember();
    if (!user || !TestSupport::WhyNoOtherUser().empty())
        GTEST_SKIP() << TestSupport::WhyNoOtherUser();
    SetUsersGroup(true);
    for (const char* name : {"pipes", "windows", "services"}) {
        const fs::path folder = root_ / name;
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0777);
        ASSERT_EQ(::chown(folder.c_str(), user->uid, user->gid), 0);
        for (const char* file : {"morvik.agent.rules", "planted"}) {
            std::ofstream(folder / file) << "x";
            ASSERT_EQ(::chown((folder / file).c_str(), user->uid, user->gid), 0);
        }
        fs::create_directory_symlink("/etc", folder / "link");
        ASSERT_EQ(::lchown((folder / "link").c_str(), user->uid, user->gid), 0);
        std::ofstream(folder / "ours") << "x";
    }
    int fd = -1;
    ASSERT_EQ(Platform::ListenPipe("Morvik.Agent.Rules", &fd), 0u);
    ASSERT_EQ(EnsureSocketFolder(root_ / "windows", FolderAccess::Search), 0u);
    ASSERT_EQ(EnsureSocketFolder(root_ / "services", FolderAccess::Private), 0u);
    for (const char* name : {"pipes", "windows", "services"}) {
        SCOPED_TRACE(name);
        const fs::path folder = root_ / name;
        EXPECT_EQ(ModeOf(folder).mode, std::string(name) == "services" ? 0700u : 0710u);
        EXPECT_EQ(ModeOf(folder).uid, 0u);
        EXPECT_FALSE(fs::exists(folder / "planted"));
        EXPECT_FALSE(fs::is_symlink(folder / "link"));
        EXPECT_TRUE(fs::exists(folder / "ours"));
    }
    // The pipe's socket is the agent's own, not the planted file.
    EXPECT_TRUE(fs::is_socket(root_ / "pipes/morvik.agent.rules"));
    EXPECT_EQ(ModeOf(root_ / "pipes/morvik.agent.rules").uid, 0u);
    ::close(fd);
}

// A user who gets to listen on the agent core's pipe is no agent core: the
// client refuses him (code 5) and sends nothing.
TEST_F(SocketFolders, AClientRefusesAServerOfAnotherUser) {
    const std::optional<TestSupport::OtherUser> user = TestSupport::UsersGroupMember();
    if (!user || !TestSupport::WhyNoOtherUser().empty())
        GTEST_SKIP() << TestSupport::WhyNoOtherUser();
    SetUsersGroup(true);
    ASSERT_EQ(EnsureSocketFolder(Platform::PipesFolder(), FolderAccess::Search), 0u);
    // As a root whose pipes/ was opened to everyone.
    ::chmod(Platform::PipesFolder().c_str(), 0777);
    TestSupport::LetOthersReach(root_.Path());
    TestSupport::ChildProcess impostor([&](TestSupport::ChildProcess& parent) {
        if (!TestSupport::BecomeUser(*user))
            return 2;
        ::prctl(PR_SET_DUMPABLE, 1); // keeps /proc/self/fd open to this user
        int listener = -1;
        if (Platform::ListenPipe("Morvik.Agent.Rules", &listener, nullptr,
                                 Platform::PipePeers::MachineUsers) != 0)
            return 3;
        // Open to everyone: the client's own check must refuse him.
        ::chmod((Platform::PipesFolder() / "morvik.agent.rules").c_str(), 0666);
        parent.Send('l');
        // Whoever connects: is anything ever sent?
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            return 4;
        const int fd = ::accept(listener, nullptr, nullptr);
        char byte;
        pollfd in{fd, POLLIN, 0};
        const bool quiet = ::poll(&in, 1, 2000) == 1 && ::recv(fd, &byte, 1, 0) == 0;
        return quiet ? 0 : 5;
    });
    ASSERT_EQ(impostor.Receive(), 'l');
    int fd = -1;
    EXPECT_EQ(Platform::ConnectPipe("Morvik.Agent.Rules", &fd), Platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(impostor.Wait(), 0);
}

} // namespace
