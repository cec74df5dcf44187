// rulesctl explain against the agent's own decisions: an engine in this
// process takes one package with the real drivers on the simulated backends,
// and for every subject of a table what explain answers from the saved
// settings is what the drivers decide for the same access, frame or request
// (presented with rulesctl device), for a user who has a user rule and one who
// has not. The web schedule's hour is compared with the engine's own schedule.
#include "agent/layout.h"
#include "drivers/web_stream.h"
#include "engine/rules.h"
#include "platform/base/time.h"
#include "platform/machine/os_version.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using TestSupport::RunRulesctl;
using namespace TestSupport::Frames;

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

std::string Hex(const Bytes& frame) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : frame) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

class ExplainTest : public ::testing::Test {
protected:
    ExplainTest() {
        auto init = RunRulesctl(root.Path(), {"init", "--computer", "WS01"}, "init");
        EXPECT_EQ(init.code, 0) << init.err;
        Platform::ReloadMachineFacts();
        Rules::ReloadInstallationLayout();
    }
    ~ExplainTest() override { Rules::ReloadInstallationLayout(); }

    std::string Package(const std::string& rules) {
        TestSupport::WriteBytes(root / "work/rules.rls", rules);
        fs::create_directories(root / "drives/c/Incoming");
        auto made = RunRulesctl(root.Path(),
                                {"package", (root / "work/rules.rls").string(), "-o",
                                 (root / "drives/c/Incoming/rules.zip").string()},
                                "package");
        EXPECT_EQ(made.code, 0) << made.err;
        return "C:\\Incoming\\rules.zip";
    }

    TestSupport::ProcessResult Explain(std::vector<std::string> args) {
        args.insert(args.begin(), "explain");
        args.push_back("--json");
        return RunRulesctl(root.Path(), args, "explain");
    }

    // What the drivers decide: true when they refuse.
    bool Refused(const std::string& access, const std::string& subject) {
        if (access == "port")
            return RunRulesctl(root.Path(),
                               {"device", "frame", "--out", Hex(Ipv4(Tcp(40000, std::stoi(subject), "")))},
                               "frame")
                       .out == "dropped\n";
        if (access == "web") {
            // As a client sends it: https a ClientHello with the server name,
            // http a request whose Host header carries the URL's port; each on
            // a connection of its own.
            static unsigned source = 42000;
            std::string rest = subject;
            const bool https = rest.rfind("https://", 0) == 0;
            if (rest.rfind("://") != std::string::npos)
                rest = rest.substr(rest.find("://") + 3);
            const std::size_t slash = rest.find('/');
            const std::string authority = rest.substr(0, slash);
            const std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
            const std::size_t colon = authority.find(':');
            const unsigned port = colon != std::string::npos ? std::stoul(authority.substr(colon + 1))
                                  : https                    ? 443
                                                             : 80;
            std::string payload;
            if (https) {
                const auto hello = Rules::Drivers::ClientHelloFor(authority.substr(0, colon));
                payload.assign(hello.begin(), hello.end());
            } else {
                payload = Get(target, authority);
            }
            return RunRulesctl(root.Path(),
                               {"device", "frame", "--out", Hex(Ipv4(Tcp(source++, port, payload)))}, "frame")
                       .out == "dropped\n";
        }
        return RunRulesctl(root.Path(), {"device", "file-access", access, subject}, "access").code == 1;
    }

    TestSupport::TempRoot root;
};

TEST_F(ExplainTest, AnswersAsTheDriversDecideForFilesPortsAddressesAndUsers) {
    Platform::SYSTEMTIME now;
    Platform::GetLocalTime(now);
    // The schedule closes a day other than today, so that the web is open now.
    const int closedDay = (now.wDayOfWeek + 3) % 7;
    char window[16];
    std::snprintf(window, sizeof window, "%02d10-12", closedDay);

    Rules::CRules engine;
    engine.Start();
    engine.ProcessRulesFile(
        Package(std::string("[PARAMETERS]\r\nVERSION=1.0\r\n"
                            "[FILEOPENING]\r\n*_PC=C:\\GAMES\\*.EXE?1|>C:\\GAMES\\TOOLS\\*\r\n"
                            "JDOE_USER=C:\\WORK\\*.MP3\r\n"
                            "[FILECREATION]\r\n*_PC=*.ISO\r\n"
                            "[BLOCKEDPORTS]\r\n*_PC=23|135\r\n"
                            "[BLOCKEDIPS]\r\n*_PC=*.GAMES.EXAMPLE|WWW.EXAMPLE.COM/PLAY*\r\n"
                            "[INTERNET]\r\n*_PC=") +
                window + "\r\n"));
    Common::CXMLUserInfo jdoe;
    jdoe.name = "JDOE";
    jdoe.sid = "S-1-5-21-1001";
    engine.SetCurrentUser(jdoe);
    engine.ApplyCurrentUserSettings();

    struct Case {
        const char* subject;
        const char* user;   // "" for the default, the last user (JDOE)
        const char* access; // the check compared with the drivers
        bool blocked;
        const char* evidence; // a text the answer holds: the rule or the exclusion
    };
    const Case cases[] = {
        {"C:\\GAMES\\DOOM.EXE", "", "open", true, "\"rule\":{\"text\":\"C:\\\\GAMES\\\\*.EXE?1\""},
        {"C:\\Games\\Tools\\MapEdit.exe", "", "open", false,
         "\"exclusion\":{\"text\":\">C:\\\\GAMES\\\\TOOLS\\\\*\",\"section\":\"FILEOPENING\""},
        // A folder named as the agent's is no exemption; the agent's own folders are.
        {"C:\\GAMES\\Morvik\\X.EXE", "", "open", true, "\"rule\":{\"text\":\"C:\\\\GAMES\\\\*.EXE?1\""},
        {"C:\\Program Files\\Morvik\\Agent\\X.ISO", "", "create", false, "the agent's own folders"},
        {"C:\\DATA\\IMAGE.ISO", "", "create", true, "\"section\":\"FILECREATION\",\"scope\":\"machine\""},
        {"C:\\DATA\\IMAGE.ISO", "", "open", false, "no rule names it"},
        {"C:\\WORK\\SONG.MP3", "JDOE", "open", true, "\"scope\":\"user\",\"target\":\"JDOE\""},
        {"C:\\WORK\\SONG.MP3", "", "open", true, "\"scope\":\"user\",\"target\":\"JDOE\""},
        {"tcp/23", "", "port", true, "\"rule\":{\"text\":\"23\",\"section\":\"BLOCKEDPORTS\""},
        {"135", "", "port", true, "\"text\":\"135\""},
        {"80", "", "port", false, "not among the blocked ports"},
        {"www.games.example", "", "web", true, "\"pattern\":\"*.GAMES.EXAMPLE\""},
        {"http://www.example.com/play/now", "", "web", true, "WWW.EXAMPLE.COM/PLAY*"},
        {"http://www.example.com/work", "", "web", false, "not among the blocked addresses"},
        // By the server name for https; without the port in the Host header.
        {"https://www.games.example/", "", "web", true, "\"pattern\":\"*.GAMES.EXAMPLE\""},
        {"https://www.example.com:8443/", "", "web", false, "not among the blocked addresses"},
        {"http://www.games.example:8080/", "", "web", true, "\"pattern\":\"*.GAMES.EXAMPLE\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject);
        std::vector<std::string> args = {c.subject};
        if (*c.user != '\0')
            args.insert(args.end(), {"--user", c.user});
        auto answer = Explain(args);
        ASSERT_EQ(answer.code, 0) << answer.err;
        // The check for the access the drivers are asked about.
        const std::string check = "{\"check\":\"" + std::string(c.access) + "\",\"verdict\":\"";
        const std::size_t at = answer.out.find(check);
        ASSERT_NE(at, std::string::npos) << answer.out;
        const bool explained = answer.out.compare(at + check.size(), 7, "blocked") == 0;
        std::string subject = c.subject;
        if (subject.rfind("tcp/", 0) == 0)
            subject = subject.substr(4);
        EXPECT_EQ(explained, c.blocked) << answer.out;
        EXPECT_EQ(Refused(c.access, subject), c.blocked);
        EXPECT_NE(answer.out.find(c.evidence), std::string::npos) << answer.out;
    }

    // Another user logged on: the user rule is neither explained nor enforced.
    auto other = Explain({"C:\\WORK\\SONG.MP3", "--user", "ASMITH"});
    EXPECT_NE(other.out.find("{\"check\":\"open\",\"verdict\":\"allowed\""), std::string::npos) << other.out;
    EXPECT_NE(other.out.find("\"user\":\"ASMITH\""), std::string::npos) << other.out;
    Common::CXMLUserInfo asmith;
    asmith.name = "ASMITH";
    asmith.sid = "S-1-5-21-1002";
    engine.SetCurrentUser(asmith);
    engine.ApplyCurrentUserSettings();
    EXPECT_FALSE(Refused("open", "C:\\WORK\\SONG.MP3"));
    // The user found by the SID under which the agent applied JDOE's settings.
    auto bySid = Explain({"C:\\WORK\\SONG.MP3", "--user", "S-1-5-21-1001"});
    EXPECT_NE(bySid.out.find("\"user\":\"JDOE\",\"version\":\"1.0\""), std::string::npos) << bySid.out;
    EXPECT_NE(bySid.out.find("{\"check\":\"open\",\"verdict\":\"blocked\""), std::string::npos) << bySid.out;

    // The schedule: the window closes 10:00 to 11:59 of its day, as the
    // engine's own schedule says; the agent's server stays reachable.
    const std::string day = kDays[closedDay];
    for (int hour : {9, 10, 11, 12}) {
        SCOPED_TRACE(hour);
        const std::string when = day + " " + std::to_string(hour) + ":30";
        auto answer = Explain({"http://www.work.example/", "--at", when});
        ASSERT_EQ(answer.code, 0) << answer.err;
        const bool closed = !engine.InternetHourOpen(closedDay, hour);
        EXPECT_EQ(closed, hour == 10 || hour == 11);
        EXPECT_EQ(answer.out.find("{\"check\":\"web\",\"verdict\":\"blocked\"") != std::string::npos, closed)
            << answer.out;
        if (closed) {
            EXPECT_NE(answer.out.find("\"text\":\"" + std::string(window) + "\",\"section\":\"INTERNET\""),
                      std::string::npos)
                << answer.out;
        }
    }
    engine.Stop();
}

TEST_F(ExplainTest, RefusesWhatItCannotRead) {
    const struct {
        std::vector<std::string> args;
        int code;
        const char* says;
    } cases[] = {
        {{"explain", "udp/53"}, 2, "only TCP"},
        {{"explain", "tcp/70000"}, 2, "not a port number"},
        {{"explain", "ftp://host/"}, 2, "only http and https"},
        {{"explain", "80", "--at", "Someday 10:00"}, 2, "--at wants"},
        {{"explain", "80", "--at", "Mon 24:00"}, 2, "--at wants"},
        {{"explain", "80"}, 1, "no saved settings"},
    };
    for (const auto& c : cases) {
        auto result = RunRulesctl(root.Path(), c.args, "explain");
        EXPECT_EQ(result.code, c.code) << c.args[1];
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    }
}

} // namespace

// The agent's own server named with a port in its Url: clients send
// "Host: server:port", and the filter judges the host without the port, so the
// server stays reachable under authorized addresses and in closed web hours,
// as explain says and the filter does.
TEST_F(ExplainTest, TheAgentsServerOnItsPortStaysReachable) {
    Platform::SYSTEMTIME now;
    Platform::GetLocalTime(now);
    const int closedDay = (now.wDayOfWeek + 3) % 7;
    char window[16];
    std::snprintf(window, sizeof window, "%02d10-12", closedDay);
    TestSupport::WriteBytes(root / "drives/c/WINDOWS/DIDazu.ini",
                            "[UPDATEINFO]\r\nUrl=http://rules.office.example:8080/agent\r\n");
    Rules::CRules engine;
    engine.Start();
    engine.ProcessRulesFile(Package(std::string("[PARAMETERS]\r\nVERSION=1.0\r\n"
                                                "[AUTHIPS]\r\n*_PC=WWW.WORK.EXAMPLE\r\n"
                                                "[INTERNET]\r\n*_PC=") +
                                    window + "\r\n"));
    struct Case {
        const char* subject;
        const char* at; // "" for now, when the web is open
        bool blocked;
    };
    const std::string closed = std::string(kDays[closedDay]) + " 10:30";
    for (const Case& c : {Case{"http://rules.office.example:8080/agent", "", false},
                          Case{"http://www.games.example:8080/", "", true},
                          Case{"http://rules.office.example:8080/agent", closed.c_str(), false},
                          Case{"http://www.work.example:8080/", closed.c_str(), true}}) {
        SCOPED_TRACE(std::string(c.subject) + " " + c.at);
        std::vector<std::string> args = {c.subject};
        if (*c.at != '\0')
            args.insert(args.end(), {"--at", c.at});
        auto answer = Explain(args);
        ASSERT_EQ(answer.code, 0) << answer.err;
        EXPECT_EQ(answer.out.find("{\"check\":\"web\",\"verdict\":\"blocked\"") != std::string::npos,
                  c.blocked)
            << answer.out;
        if (*c.at == '\0') {
            EXPECT_EQ(Refused("web", c.subject), c.blocked);
        }
    }
    engine.Stop();
}

namespace {

// A rule text in the machine's code page (1252: "é" is the byte E9) comes out
// of the JSON answer as UTF-8.
TEST_F(ExplainTest, JsonAnswersAreUtf8ForTextsOfTheCodePage) {
    Rules::CRules engine;
    engine.Start();
    engine.ProcessRulesFile(
        Package("[PARAMETERS]\r\nVERSION=1.0\r\n[FILEOPENING]\r\n*_PC=C:\\CAF\xC9\\*\r\n"));
    engine.Stop();
    auto answer = Explain({"C:\\CAF\xC9\\MENU.TXT"});
    EXPECT_EQ(answer.code, 0) << answer.err;
    EXPECT_NE(answer.out.find("\"subject\":\"C:\\\\CAF\xC3\x89\\\\MENU.TXT\""), std::string::npos)
        << answer.out;
    EXPECT_NE(answer.out.find("\"text\":\"C:\\\\CAF\xC3\x89\\\\*\""), std::string::npos) << answer.out;
}

} // namespace
