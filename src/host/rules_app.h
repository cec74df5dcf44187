// CRulesApp: the program. A service application that owns the rules engine and
// a hidden window: it starts the engine when the application starts (when the
// rules module is installed), stops it when the application stops, takes a
// rules package named on the command line (/FILE=), and tells the file driver
// about disk volumes that arrive (the removable volumes the host mounts among
// them: platform/messages/volumes.h).
#pragma once

#include "common/application.h"
#include "common/window.h"
#include "engine/rules.h"
#include "platform/messages/volumes.h"

namespace Rules {

class CRulesApp : public Common::CMorvikServiceApp, public Common::CWndBase {
public:
    static constexpr const char* kTitle = "MV Agent";
    static constexpr const char* kWindowClass = "Rules.Service.Internal";
    static constexpr const char* kFileParameter = "FILE";
    // The installed-products bit of the rules module.
    static constexpr DWORD kRulesProduct = 0x8;
    // OnStart's code when the rules module is not installed.
    static constexpr DWORD kNotInstalled = static_cast<DWORD>(-300);
    // Main's codes when the agent refuses to start: the machine root is not laid
    // out (path not found), or machine.ini [Drivers] holds a setting the agent
    // does not know (bad configuration, 1610; 74 as an exit code).
    static constexpr DWORD kNotLaidOut = 3;
    static constexpr DWORD kBadSetting = 1610;
    static constexpr const char* kProgramName = "Rules";

    CRulesApp();
    ~CRulesApp() override;

    // Runs the program for the machine's family; the exit code.
    DWORD Main();

    CRules& Engine() { return engine_; }

protected:
    void OnInit() override;
    // A second start hands its /FILE= package to the running instance, over
    // that instance's own pipe, as a product-file message; the code (0 or the
    // failure's) becomes the thread's last error.
    DWORD OnAlreadyRunning() override;
    DWORD OnStart() override;
    void OnStop() override;
    Common::LRESULT OnDeviceChange(Common::UINT event, Common::LPARAM record) override;

private:
    // A line on standard error (and for a setting, in the log) and the code when
    // the agent must not start on this machine root; 0 otherwise.
    DWORD RefuseToStart();
    DWORD RunBackground();
    DWORD RunAsService();

    CRules engine_;
    Platform::VolumeFollower volumes_;
};

} // namespace Rules
