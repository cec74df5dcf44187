#include "common/service.h"

#include "common/exception.h"
#include "platform/base/errors.h"

#include <atomic>

namespace Common {

namespace {

std::atomic<CService*> theService{nullptr};

} // namespace

CService::CService() {
    status_.dwServiceType = Platform::SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = Platform::SERVICE_STOPPED;
    status_.dwControlsAccepted = Platform::SERVICE_ACCEPT_STOP | Platform::SERVICE_ACCEPT_PAUSE_CONTINUE |
                                 Platform::SERVICE_ACCEPT_SHUTDOWN;
    theService = this;
}

// Clears the pointer only if it still names this object. If A and then B are constructed,
// destroying A leaves B registered.
CService::~CService() {
    CService* self = this;
    theService.compare_exchange_strong(self, nullptr);
}

CService* CService::Instance() {
    return theService.load();
}

DWORD CService::RunService() {
    // The empty second entry ends the table.
    const Platform::SERVICE_TABLE_ENTRY table[] = {{serviceName_.c_str(), &CService::ServiceMain}, {}};
    if (!Platform::StartServiceCtrlDispatcher(table))
        return Platform::GetLastError();
    return Platform::ERROR_SUCCESS;
}

void CService::ServiceMain(DWORD argc, char** argv) {
    if (CService* service = Instance())
        service->Main(argc, argv);
}

void CService::Main(DWORD argc, char** argv) {
    CAnsiString arguments;
    // Starts at 1 because argv[0] is the service's name. Blanks inside an argument are collapsed
    // along with the separators, so "-a" and " b" reach Init as "-a b".
    for (DWORD i = 1; i < argc; ++i) {
        if (i > 1)
            arguments += ' ';
        arguments += argv[i];
    }
    arguments.CollapseSpaces();

    // Comes before the first report because ReportStatus without a handle only records the state
    // and sends nothing.
    statusHandle_ =
        Platform::RegisterServiceCtrlHandlerEx(serviceName_.c_str(), &CService::ControlHandler, this);
    if (statusHandle_ != nullptr) {
        try {
            ReportStatus(Platform::SERVICE_START_PENDING);
            // Whether Init declines, Run returns or either raises a CStructException, control
            // reaches the stop reports below.
            if (Init(arguments)) {
                ReportStatus(Platform::SERVICE_RUNNING);
                SetExitCode(Run());
            }
        } catch (const CStructException&) {
            // The service still reports its end below.
        }
    }
    ReportStatus(Platform::SERVICE_STOP_PENDING);
    try {
        OnStopped();
    } catch (const CStructException&) {
    }
    ReportStatus(Platform::SERVICE_STOPPED);
}

DWORD CService::ControlHandler(DWORD control, DWORD /*eventType*/, void* /*eventData*/, void* context) {
    return static_cast<CService*>(context)->Control(control);
}

DWORD CService::Control(DWORD control) {
    using namespace Platform;
    try {
        switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            // No state is reported here: Main reports stop pending once Run has returned, so an
            // override of Stop has to make Run end. Run's result then replaces the exit code
            // stored here.
            SetExitCode(Stop());
            return ERROR_SUCCESS;
        case SERVICE_CONTROL_PAUSE:
            ReportStatus(SERVICE_PAUSE_PENDING);
            SetExitCode(Pause());
            ReportStatus(SERVICE_PAUSED);
            return ERROR_SUCCESS;
        case SERVICE_CONTROL_CONTINUE:
            ReportStatus(SERVICE_CONTINUE_PENDING);
            SetExitCode(Continue());
            ReportStatus(SERVICE_RUNNING);
            return ERROR_SUCCESS;
        case SERVICE_CONTROL_INTERROGATE:
            SetExitCode(Interrogate());
            ReportCurrentStatus();
            return ERROR_SUCCESS;
        case SERVICE_CONTROL_SESSIONCHANGE:
            SetExitCode(SessionChange());
            ReportCurrentStatus();
            return ERROR_SUCCESS;
        default:
            // This is the range the platform reserves for controls defined by the service itself.
            if (control >= 128 && control <= 255) {
                SetExitCode(UserControl(control));
                ReportCurrentStatus();
                return ERROR_SUCCESS;
            }
            return ERROR_CALL_NOT_IMPLEMENTED;
        }
    } catch (const CStructException& error) {
        // The dispatcher's thread must survive a failing control.
        return error.Code() != 0 ? error.Code() : ERROR_INVALID_FUNCTION;
    }
}

Platform::SERVICE_STATUS CService::Status() const {
    std::lock_guard<std::mutex> guard(statusLock_);
    return status_;
}

// Only stores the code; the dispatcher sees it with the next report, so call this before
// ReportStatus or ReportCurrentStatus.
void CService::SetExitCode(DWORD code) {
    std::lock_guard<std::mutex> guard(statusLock_);
    status_.dwWin32ExitCode = code;
}

// The lock is held across the platform call, so reports from the two threads go out in the order
// in which the states were set.
void CService::ReportStatus(DWORD state) {
    std::lock_guard<std::mutex> guard(statusLock_);
    status_.dwCurrentState = state;
    if (statusHandle_ != nullptr)
        Platform::SetServiceStatus(statusHandle_, &status_);
}

void CService::ReportCurrentStatus() {
    std::lock_guard<std::mutex> guard(statusLock_);
    if (statusHandle_ != nullptr)
        Platform::SetServiceStatus(statusHandle_, &status_);
}

} // namespace Common
