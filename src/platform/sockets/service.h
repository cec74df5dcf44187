// The service control of the machine: a process runs one service under our own
// dispatcher, started either by systemd (NOTIFY_SOCKET set) or by
// `rulesctl service run` (MORVIK_SERVICE_DISPATCH=1 in its environment). A
// process started any other way is not a service: StartServiceCtrlDispatcher
// fails with 1063.
//
// While the dispatcher runs:
//   - SIGTERM and SIGINT are the stop control (SERVICE_CONTROL_STOP), given to
//     the handler once whatever its accepted-controls mask says (a signal that
//     arrives before the handler is registered waits for it);
//   - every other control (pause, continue, interrogate, session change, user
//     controls 128 to 255, stop too) arrives through the service's control
//     socket, services/<name> in the machine root, which ControlService
//     connects to. Only the root's users reach it (the same rules as the
//     window sockets);
//   - the reported states go to systemd with sd_notify when it started the
//     process: READY=1 once running, STOPPING=1 on stop pending, and STATUS=
//     with the state's name for every report.
// The control handler runs on the dispatcher's thread (the one that called
// StartServiceCtrlDispatcher); the service's main function runs on a thread of
// its own, and the dispatcher returns once the service has reported
// SERVICE_STOPPED and its main function has returned.
#pragma once

#include "platform/base/errors.h"
#include "platform/base/types.h"

#include <string>

namespace Platform {

// Service types and states.
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Controls accepted.
constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;

// Controls.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 14;

// The errors of the service calls are in platform/base/errors.h: 1052 a control the
// service does not accept, 1053 no answer in time, 1056 already running, 1060
// no such service, 1062 not active (stopping or stopped), 1063 not started as
// a service, 1066 a service-specific error.

struct SERVICE_STATUS {
    DWORD dwServiceType = 0;
    DWORD dwCurrentState = 0;
    DWORD dwControlsAccepted = 0;
    DWORD dwWin32ExitCode = 0;
    DWORD dwServiceSpecificExitCode = 0;
    DWORD dwCheckPoint = 0;
    DWORD dwWaitHint = 0;
};

// The service's main function: the arguments the service was started with, the
// first being the service's name.
using SERVICE_MAIN_FUNCTION = void (*)(DWORD argc, char** argv);

struct SERVICE_TABLE_ENTRY {
    const char* lpServiceName = nullptr;
    SERVICE_MAIN_FUNCTION lpServiceProc = nullptr;
};

// The control handler: the control, its event type and data (none here), and
// the context given at registration. Returns 0 for a control it handled, 120
// (ERROR_CALL_NOT_IMPLEMENTED) for one it does not know.
using HANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, void* eventData, void* context);

struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

// True when this process was started as a service (by systemd or by
// `rulesctl service run`).
bool StartedAsService();

// Serves the table's first service (a process runs one): runs its main function
// on a new thread with the arguments (name first) and answers controls until the
// service has stopped. False with the last error: 1063 when the process was not
// started as a service, 87 for an empty table or a name that cannot name a
// socket (empty, a slash, a leading dot, over 80 bytes), 1056 when the dispatcher
// already runs in this process or another process serves a service of the name,
// or the code of the control socket that could not be made. Names are compared
// without regard to case.
bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);

// Registers the handler of the service of this name (the one the dispatcher
// serves). Null with 1063 when no dispatcher runs, 1060 for another name.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const char* serviceName, HANDLER_FUNCTION_EX handler,
                                                   void* context);

// Reports the service's status: kept for ControlService's answers and given to
// systemd when it started the process. False with 6 for an unknown handle.
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// Sends a control to the running service of the name in this machine root and
// waits up to timeoutMs for its answer. True with *status filled (the state
// after the control) when the handler answered 0; false with the last error:
// 1060 no such service running, 1062 the service is stopping or stopped (a stop
// went to its handler already) or has not registered its handler yet, the
// handler's own answer (120 for a control it does not know), 1052 for a stop,
// pause, continue or shutdown that the service's accepted-controls mask refuses
// (the handler is not called), 1053 when it did not answer in time, 5 when the
// caller or the service is not one of the root's users, 87 for a control
// outside 1 to 255. *status is filled whenever the service answered, also with
// an error. Controls wait for each other: one that arrives while the handler
// works on another is answered after it.
bool ControlService(const char* serviceName, DWORD control, SERVICE_STATUS* status, DWORD timeoutMs = 30000);

// The process id of the running service of the name, 0 when none runs.
DWORD ServiceProcessId(const char* serviceName);

// The name of a state ("running", "stop pending", ...), for people.
const char* ServiceStateName(DWORD state);

} // namespace Platform
