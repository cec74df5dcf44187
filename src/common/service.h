// CService: the service control protocol. RunService hands the machine's
// service dispatcher this process's one service and blocks until it has
// stopped; the dispatcher calls back into the object through a process-wide
// pointer, set by the constructor and cleared by the destructor, because its
// callbacks carry no object.
//
// The service entry reports start pending, calls Init with the arguments, then
// reports running and calls Run, whose result becomes the exit code; it always
// ends by reporting stop pending, calling OnStopped and reporting stopped. The
// control handler (on the dispatcher's thread) calls Stop, Pause, Continue,
// Interrogate, SessionChange or UserControl and reports the state afterwards.
#pragma once

#include "common/strings.h"
#include "platform/sockets/service.h"

#include <mutex>

namespace Common {

using Platform::DWORD;

class CService {
public:
    CService();
    virtual ~CService();
    CService(const CService&) = delete;
    CService& operator=(const CService&) = delete;

    // Runs the service; the platform's error code: 0 once it has stopped, 1063
    // when the process was not started as a service, or the code of the failing
    // dispatcher call.
    DWORD RunService();

    const CAnsiString& ServiceName() const { return serviceName_; }
    void SetServiceName(const CAnsiString& name) { serviceName_ = name; }
    // The status last reported (its exit code is the service's).
    Platform::SERVICE_STATUS Status() const;

    // The service of this process; null when there is none.
    static CService* Instance();

protected:
    // The service's work, until it is asked to stop; the result is the exit code.
    virtual DWORD Run() { return 0; }
    virtual void OnStopped() {}
    // The arguments after the service's name, joined with single blanks; false
    // ends the service without running it.
    virtual bool Init(const CAnsiString& /*arguments*/) { return true; }
    // Returns the exit code.
    virtual DWORD Stop() { return 0; }
    virtual DWORD Interrogate() { return 0; }
    virtual DWORD Pause() { return 0; }
    virtual DWORD Continue() { return 0; }
    virtual DWORD SessionChange() { return 0; }
    // Controls 128 to 255.
    virtual DWORD UserControl(DWORD /*control*/) { return 0; }

    // Sets the current state and reports the status to the dispatcher.
    void ReportStatus(DWORD state);
    // Reports the current state again.
    void ReportCurrentStatus();
    void SetExitCode(DWORD code);

private:
    static void ServiceMain(DWORD argc, char** argv);
    static DWORD ControlHandler(DWORD control, DWORD eventType, void* eventData, void* context);
    void Main(DWORD argc, char** argv);
    DWORD Control(DWORD control);

    // The entry and the control handler run on different threads.
    mutable std::mutex statusLock_;
    Platform::SERVICE_STATUS status_;
    CAnsiString serviceName_;
    Platform::SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
};

} // namespace Common
