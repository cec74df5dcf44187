#include "common/application.h"

#include "common/exception.h"
#include "platform/base/com_error.h"
#include "platform/base/errors.h"
#include "platform/process/process.h"
#include "platform/threads/crash.h"
#include "platform/threads/sync.h"
#include "platform/threads/thread.h"

#include <cinttypes>
#include <string>
#include <string_view>

namespace Common {

namespace {

std::string_view Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

} // namespace

void CWinApplication::ParseParameters(const CAnsiString& commandLine, CMyList<CParameter>& parameters) {
    std::string_view rest = commandLine;
    while (true) {
        const auto cut = rest.find_first_of("/|");
        // The quotes that a command line puts around an argument holding a
        // blank ("/FILE=C:\a b.zip" or /FILE="C:\a b.zip") are no part of a
        // name or a value: no Windows path can hold one.
        std::string unquoted(rest.substr(0, cut));
        std::erase(unquoted, '"');
        const std::string_view piece = Trimmed(unquoted);
        if (!piece.empty()) {
            CParameter parameter;
            const auto equals = piece.find('=');
            if (equals != std::string_view::npos && piece.find('=', equals + 1) == std::string_view::npos) {
                parameter.name = CAnsiString(Trimmed(piece.substr(0, equals)));
                parameter.value = CAnsiString(Trimmed(piece.substr(equals + 1)));
            } else {
                parameter.name = CAnsiString(piece);
            }
            parameter.name.MakeUpper();
            parameters.Add(std::move(parameter));
        }
        if (cut == std::string_view::npos)
            break;
        rest.remove_prefix(cut + 1);
    }
}

DWORD CWinApplication::RunApplication(const CAnsiString& title, const CAnsiString& commandLine,
                                      const CAnsiString& mutexName) {
    title_ = title;
    commandLine_ = commandLine;
    mutexName_ = mutexName;
    singleInstance_ = true;

    DWORD code = 0;
    try {
        code = RunSteps();
    } catch (CStructException& error) {
        error.AddContext("Unhandled exception");
        ShowError(error.Report());
        code = error.Code();
    } catch (const Platform::ComError& error) {
        const auto hresult = static_cast<DWORD>(error.Error());
        ShowError(CAnsiString::Formatted("COM ERROR:\n%s\nCode %d (0x%08X)\n%s", error.ErrorMessage().c_str(),
                                         static_cast<int>(hresult), hresult, ""));
        code = hresult;
    } catch (...) {
        ShowError("Unknown exception");
    }
    return code;
}

DWORD CWinApplication::RunSteps() {
    Platform::InstallCrashHandler();
    const DWORD created = mutex_.Create(mutexName_.c_str(), true);
    if (created != 0) {
        OnAlreadyRunning();
        return created;
    }
    ParseParameters(commandLine_, parameters_);
    mainThreadId_ = Platform::GetCurrentThreadId();
    OnInit();
    DWORD code = OnStart();
    if (code == 0)
        code = MessageLoop();
    OnStop();
    return code;
}

DWORD CWinApplication::MessageLoop() {
    Platform::MSG message;
    while (true) {
        const int got = Platform::GetMessage(&message, nullptr, 0, 0);
        if (got == 0)
            return static_cast<DWORD>(message.wParam);
        if (got < 0)
            return Platform::GetLastError();
        Platform::PrepareThreadForCrashReports();
        if (message.hwnd == nullptr)
            OnThreadMessage(message);
        Platform::TranslateMessage(&message);
        Platform::DispatchMessage(&message);
    }
}

void CWinApplication::ShowError(const CAnsiString& text) const {
    Platform::MessageBox(nullptr, text.c_str(), title_.c_str(),
                         Platform::MB_OK | Platform::MB_TOPMOST | Platform::MB_ICONERROR);
}

CMorvikServiceApp::~CMorvikServiceApp() {
    CThread::Stop(Platform::INFINITE);
}

DWORD CMorvikServiceApp::RunServiceWork() {
    if (!ended_.IsOpen()) {
        ended_.Attach(Platform::CreateEvent(true, false));
        if (!ended_.IsOpen())
            RaiseSystemError(Platform::GetLastError(), "THREAD: %s", "Creating.");
    }
    Platform::ResetEvent(ended_.Handle());
    SetCompletionEvent(ended_.Handle());
    CThread::Start();
    Platform::WaitForSingleObject(ended_.Handle(), Platform::INFINITE);
    // Finished: waits for the thread's last steps and closes its handle.
    CThread::Stop(Platform::INFINITE);
    return Result();
}

DWORD CMorvikServiceApp::Stop() {
    CThread::Stop(Platform::INFINITE);
    return 0;
}

void CMorvikServiceApp::RequestStop() {
    CThread::RequestStop();
    Platform::PostThreadMessage(ThreadId(), Platform::WM_QUIT, 0, 0);
}

DWORD CMorvikServiceApp::RunThreadWork() {
    // The thread's queue exists from here on, so a stop that comes while the
    // application is still starting is waiting for its message loop.
    Platform::MSG message;
    Platform::PeekMessage(&message, nullptr, 0, 0, Platform::PM_NOREMOVE);
    return RunApplication(ServiceName(), CommandLine(), MutexName());
}

} // namespace Common
