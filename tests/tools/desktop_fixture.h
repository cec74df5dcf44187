// The fixture of the desktop programs' tests: a machine root laid out by
// rulesctl init, the engine started in this process on it, and private system
// and session buses with logind mocked on the system bus.
#pragma once

#include "agent/layout.h"
#include "engine/rules.h"
#include "platform/machine/os_version.h"
#include "support/files.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace TestSupport {

// An engine whose file refusals of "200|*|FILE" become the message
// Refused "FILE". for the user.
class AnnouncingEngine : public Rules::CRules {
protected:
    Common::CAnsiString AuditEvent(const Common::CAnsiString& event) override {
        return event.StartsWith("200|*|") ? Common::CAnsiString("Refused \"" + event.str().substr(6) + "\".")
                                          : Common::CAnsiString();
    }
};

class DesktopFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = WhyNoPrivateBus(); !why.empty())
            GTEST_SKIP() << why;
        auto init = RunRulesctl(scratch_.Path(), {"init", "--computer", "WS01"}, "init");
        ASSERT_EQ(init.code, 0) << init.err;
        Platform::ReloadMachineFacts();
        Rules::ReloadInstallationLayout();
        system_ = std::make_unique<PrivateBus>(scratch_.Path(), "system");
        logind_ = MockTemplate(*system_, scratch_.Path(), "logind", true);
        ASSERT_TRUE(system_->WaitForName("org.freedesktop.login1")) << logind_->Errors();
        control_ = system_->Open();
        ASSERT_NE(control_, nullptr);
    }
    void TearDown() override {
        programs_.clear();
        if (engine_) {
            engine_->Stop();
            engine_.reset();
        }
        sd_bus_flush_close_unref(control_);
        Rules::ReloadInstallationLayout();
    }
    void StartEngine() {
        engine_ = std::make_unique<AnnouncingEngine>();
        engine_->Start();
    }
    // Hands the running agent a package of these rules and waits until it is stored.
    void Deliver(const std::string& rules, const char* version) {
        auto sent = TestSupport::SendRulesPackage(scratch_.Path(), rules);
        ASSERT_EQ(sent.code, 0) << sent.err;
        ASSERT_TRUE(Eventually([&] { return engine_->AppliedVersion() == version; }))
            << engine_->AppliedVersion().str();
    }
    // Starts a built program of ours with the private system bus.
    Spawned& Start(const std::string& name, std::vector<std::string> argv,
                   std::map<std::string, std::string> environment = {}) {
        environment["DBUS_SYSTEM_BUS_ADDRESS"] = system_->Address();
        programs_.push_back(std::make_unique<Spawned>(scratch_.Path(), name, std::move(argv), environment));
        return *programs_.back();
    }
    // A method of the mocked logind; "" or the error.
    template <class... Args>
    std::string Logind(const char* path, const char* interface, const char* method, const char* signature,
                       Args... args) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int rc = sd_bus_call_method(control_, "org.freedesktop.login1", path, interface, method, &error,
                                          &reply, signature, args...);
        std::string why = rc < 0 ? std::string(error.message != nullptr ? error.message : "failed") : "";
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return why;
    }
    // A session of the user on seat0 that becomes its active one.
    std::string AddSession(const char* id, unsigned uid, const char* name) {
        return Logind("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession", "ssusb", id,
                      "seat0", uid, name, 1);
    }
    std::string SetActiveSession(const char* id) {
        const std::string path = *id == '\0' ? "/" : std::string("/org/freedesktop/login1/session/") + id;
        return Logind("/org/freedesktop/login1/seat/seat0", "org.freedesktop.DBus.Properties", "Set", "ssv",
                      "org.freedesktop.login1.Seat", "ActiveSession", "(so)", id, path.c_str());
    }
    template <class Predicate>
    static bool Eventually(Predicate predicate) {
        for (int i = 0; i < 2000 && !predicate(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return predicate();
    }

    TempRoot scratch_;
    std::unique_ptr<PrivateBus> system_;
    std::unique_ptr<Spawned> logind_;
    sd_bus* control_ = nullptr;
    std::unique_ptr<Rules::CRules> engine_;
    std::vector<std::unique_ptr<Spawned>> programs_;
};

} // namespace TestSupport
