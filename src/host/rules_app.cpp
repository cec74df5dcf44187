#include "host/rules_app.h"

#include "agent/layout.h"
#include "agent/machine_settings.h"
#include "agent/products.h"
#include "agent/version.h"
#include "common/log.h"
#include "common/runtime_library.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/machine/os_version.h"
#include "platform/machine/paths.h"
#include "platform/machine/profile.h"
#include "platform/machine/root.h"
#include "platform/process/process.h"
#include "platform/threads/termination.h"
#include "platform/threads/thread.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Rules {

using Common::CAnsiString;

CRulesApp::CRulesApp() {
    SetClassName(kWindowClass);
    SetServiceName(kTitle);
    SetMutexName(CAnsiString(kTitle) + " Mutex");
}

// Members are destroyed after this body and base classes after the members. Stopping the thread in
// a base class destructor would come too late, with engine_ already gone.
CRulesApp::~CRulesApp() {
    // The worker thread runs the application, which uses the engine and the
    // window: it ends before they go.
    CThread::Stop(Platform::INFINITE);
}

DWORD CRulesApp::Main() {
    // Whatever the agent makes is its own, even where a mode is not given.
    Platform::RestrictFileCreationMask();
    if (const DWORD refused = RefuseToStart(); refused != 0)
        return refused;
    return Platform::IsNtFamily() ? RunAsService() : RunBackground();
}

DWORD CRulesApp::RefuseToStart() {
    const std::filesystem::path root = Platform::MachineRoot();
    // Nothing is made on a folder that is not a machine root: not even the
    // mutex or the registry of a start that could only fail.
    if (!IsLaidOutRoot(root)) {
        std::fprintf(stderr,
                     "%s: %s is not a machine root (no machine.ini or registry.db); lay it out with "
                     "`rulesctl --root %s init`.\n",
                     kProgramName, root.c_str(), root.c_str());
        return kNotLaidOut;
    }
    // A backend setting the agent does not know would leave that backend off
    // while the agent runs and says it enforces: it does not start instead.
    const std::vector<SettingProblem> problems = CheckDriverSettings(root / "machine.ini");
    if (problems.empty())
        return 0;
    Common::CLogFile log;
    try {
        InitAgentFolder();
        Platform::ResolvedPath path;
        if (Platform::ResolvePath(AgentFolder().Combine("Rules.log").str(), path) == Platform::ERROR_SUCCESS)
            log.Open(path.host.string(), &ProgramBanner);
    } catch (const Common::CStructException&) {
        // Without its folder the refusal is on standard error only.
    }
    for (const SettingProblem& problem : problems) {
        const std::string line = DescribeProblem(problem) + "; the agent does not start.";
        std::fprintf(stderr, "%s: %s\n", kProgramName, line.c_str());
        log.Printf("%s", line.c_str());
    }
    return kBadSetting;
}

// Tells apart a start outside a service dispatcher, which gets a hint on stderr, from other
// dispatcher errors, which are returned as they are. When RunService returns 0, the result of the
// service itself is still to be read from its status.
DWORD CRulesApp::RunAsService() {
    const DWORD error = RunService();
    if (error == Platform::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        std::fprintf(stderr,
                     "%s runs as a service: start it with `systemctl start` or `rulesctl service run` "
                     "(error %u).\n",
                     kTitle, static_cast<unsigned>(error));
        return error;
    }
    if (error != 0)
        return error;
    return Status().dwWin32ExitCode;
}

DWORD CRulesApp::RunBackground() {
    // Set before RunApplication, which takes the command line as an argument. OnAlreadyRunning
    // also reads it and treats an empty one as having no package to hand over.
    SetCommandLine(Platform::CommandLineArguments(Platform::GetCommandLine()));
    try {
        // RegisterServiceProcess exists in the 9x KERNEL32 but not in the NT one, so it is looked
        // up at run time. It keeps the process running when the user logs off. If the lookup
        // fails, the program ends here with that error's code.
        Common::CRuntimeLibrary kernel("KERNEL32.DLL");
        auto registerServiceProcess =
            kernel.GetFunctionAs<Platform::PFN_RegisterServiceProcess>("RegisterServiceProcess");
        registerServiceProcess(Platform::GetCurrentProcessId(), Platform::RSP_SIMPLE_SERVICE);
    } catch (const Common::CStructException& error) {
        return error.Code();
    }
    // The thread's queue exists before any signal can ask its loop to end; a
    // signal ends the loop as a quit message does, so OnStop withdraws every
    // policy before the process exits.
    Platform::MSG message;
    Platform::PeekMessage(&message, nullptr, 0, 0, Platform::PM_NOREMOVE);
    const DWORD thread = Platform::GetCurrentThreadId();
    Platform::WatchTerminationSignals(
        [thread](int) { Platform::PostThreadMessage(thread, Platform::WM_QUIT, 0, 0); });
    const DWORD code = RunApplication(Title(), CommandLine(), MutexName());
    Platform::StopWatchingTerminationSignals();
    return code;
}

// Empties the parameter list from the front, so the last FILE wins: /FILE=a /FILE=b gives b.
// Without one, the engine gets an empty path. The parameter is copied before RemoveAt because
// GetAt points into the list.
void CRulesApp::OnInit() {
    CAnsiString file;
    Common::CMyList<Common::CParameter>& parameters = Parameters();
    while (!parameters.IsEmpty()) {
        const Common::CParameter parameter = *parameters.GetAt(0);
        parameters.RemoveAt(0);
        if (parameter.name == kFileParameter)
            file = parameter.value;
    }
    engine_.SetCurrentFile(file);
}

DWORD CRulesApp::OnAlreadyRunning() {
    if (CommandLine().IsEmpty())
        return 0;
    // The running instance takes the File of the message as a package's path:
    // the value of the last FILE parameter.
    Common::CMyList<Common::CParameter> parameters;
    ParseParameters(CommandLine(), parameters);
    CAnsiString file;
    parameters.ForEach([&file](const Common::CParameter& parameter) {
        if (parameter.name == kFileParameter)
            file = parameter.value;
    });
    if (file.IsEmpty())
        return 0;

    const bool initialised = Platform::Succeeded(Platform::CoInitialize(nullptr));
    DWORD code = 0;
    try {
        using Platform::CheckResult;
        Platform::CLSID clsid;
        CheckResult(Platform::CLSIDFromProgID(IPCLib::kPipeProgIdW, &clsid));
        Platform::ComPtr<Platform::IUnknown> unknown;
        CheckResult(Platform::CoCreateInstance(clsid, nullptr, Platform::CLSCTX_SERVER,
                                               Platform::IID_IUnknown, unknown.OutVoid()));
        CheckResult(Platform::OleRun(unknown.Get()));
        Platform::ComPtr<IPCLib::IPipe> pipe;
        CheckResult(unknown->QueryInterface(IPCLib::IID_IPipe, pipe.OutVoid()));
        // Texts in the machine's ANSI code page, as the running instance reads them.
        auto text = [](const std::string& ansi) {
            return std::unique_ptr<char16_t, void (*)(Platform::BSTR)>(
                Platform::SysAllocString(Platform::AnsiToUtf16(ansi)), &Platform::SysFreeString);
        };
        CheckResult(pipe->SetName(text(CRulesIPC::kRulesPipe).get()));
        CheckResult(pipe->Connect());
        CheckResult(pipe->Send(text(SerialiseMessage(BuildProductFileMessage(file))).get()));
        CheckResult(pipe->Close());
    } catch (const Platform::ComError& error) {
        code = static_cast<DWORD>(error.Error());
    } catch (const Common::CStructException& error) {
        code = error.Code();
    }
    Platform::SetLastError(code);
    if (initialised)
        Platform::CoUninitialize();
    return code;
}

DWORD CRulesApp::OnStart() {
    DWORD code = kNotInstalled;
    if ((GetInstalledProducts() & kRulesProduct) != 0) {
        engine_.SetMainThreadId(MainThreadId());
        engine_.Start();
        code = 0;
    }
    CreateHiddenWindow();
    // The volumes the host mounts become drives the hidden window hears of.
    std::string why;
    if (Platform::MachineValue("Removable", "Follow") != "0" && !volumes_.Start(why))
        std::fprintf(stderr, "Following the removable volumes failed: %s\n", why.c_str());
    return code;
}

void CRulesApp::OnStop() {
    volumes_.Stop();
    engine_.Stop();
}

// The common header is checked first, because the record has the volume layout only when the
// header says so. The mask has one bit per drive letter, starting with A: 0x8 is drive D.
Common::LRESULT CRulesApp::OnDeviceChange(Common::UINT event, Common::LPARAM record) {
    const auto* header = reinterpret_cast<const Platform::DEV_BROADCAST_HDR*>(record);
    if (event == Platform::DBT_DEVICEARRIVAL && header != nullptr &&
        header->dbch_devicetype == Platform::DBT_DEVTYP_VOLUME && engine_.GetDrivers().file) {
        const auto* volume = reinterpret_cast<const Platform::DEV_BROADCAST_VOLUME*>(record);
        engine_.GetDrivers().file->OnVolumeArrival(volume->dbcv_unitmask);
    }
    return 1;
}

} // namespace Rules
