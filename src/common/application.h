// CWinApplication: a program's run on one thread: one instance per machine
// (a named mutex), its command line as parameters, a message loop, and a
// message box as the last resort for errors nothing else caught.
//
// CMorvikServiceApp: a service whose work is such an application running on a
// worker thread of its own. The service's Run starts the thread and waits for
// it; the stop control stops the thread, which posts the quit message to its
// message loop, so the application's OnStop runs before the service ends.
#pragma once

#include "common/list.h"
#include "common/service.h"
#include "common/strings.h"
#include "common/sync.h"
#include "common/thread.h"
#include "platform/messages/window.h"

namespace Common {

struct CParameter {
    CAnsiString name;
    CAnsiString value;
};

class CWinApplication {
public:
    CWinApplication() = default;
    virtual ~CWinApplication() = default;
    CWinApplication(const CWinApplication&) = delete;
    CWinApplication& operator=(const CWinApplication&) = delete;

    // Runs the application on the calling thread and returns its code: the
    // mutex's error (183 when another instance runs) after OnAlreadyRunning;
    // else OnStart's code when it is not 0, or the message loop's; or, for an
    // error that escaped, its code after a message box with the title as caption.
    DWORD RunApplication(const CAnsiString& title, const CAnsiString& commandLine,
                         const CAnsiString& mutexName);

    // Splits a command line at every "/" and "|"; each piece, trimmed, is
    // NAME=value (split at its one "="; the name upper-cased) or, with no or
    // several "=", a name alone. Blank pieces give nothing.
    static void ParseParameters(const CAnsiString& commandLine, CMyList<CParameter>& parameters);

    const CAnsiString& Title() const { return title_; }
    const CAnsiString& CommandLine() const { return commandLine_; }
    const CAnsiString& MutexName() const { return mutexName_; }
    CMyList<CParameter>& Parameters() { return parameters_; }
    // The thread that runs the application (set by RunApplication).
    DWORD MainThreadId() const { return mainThreadId_; }

protected:
    // After the parameters are parsed.
    virtual void OnInit() {}
    // The mutex existed; the returned code is not looked at.
    virtual DWORD OnAlreadyRunning() { return 183; }
    // 0 runs the message loop; another code ends the run with it.
    virtual DWORD OnStart() { return 0; }
    // After the message loop, or after OnStart refused.
    virtual void OnStop() {}
    // A message posted to the thread rather than to a window.
    virtual void OnThreadMessage(const Platform::MSG& /*message*/) {}
    // Until the quit message; returns its parameter.
    virtual DWORD MessageLoop();

    void SetTitle(const CAnsiString& title) { title_ = title; }
    void SetCommandLine(const CAnsiString& commandLine) { commandLine_ = commandLine; }
    void SetMutexName(const CAnsiString& name) { mutexName_ = name; }

private:
    DWORD RunSteps();
    void ShowError(const CAnsiString& text) const;

    CAnsiString title_;
    CAnsiString mutexName_;
    CAnsiString commandLine_;
    CMyList<CParameter> parameters_;
    CMutexSynchronizer mutex_;
    bool singleInstance_ = false;
    DWORD mainThreadId_ = 0;
};

// CService and CThread both call their work Run; these two give each its own
// name, so that one class can be both.
class CServiceWork : public CService {
protected:
    DWORD Run() final { return RunServiceWork(); }
    virtual DWORD RunServiceWork() = 0;
};

class CThreadWork : public CThread {
protected:
    DWORD Run() final { return RunThreadWork(); }
    virtual DWORD RunThreadWork() = 0;
};

class CMorvikServiceApp : public CServiceWork, public CWinApplication, public CThreadWork {
public:
    CMorvikServiceApp() = default;
    // Stops the worker thread while this object is whole.
    ~CMorvikServiceApp() override;

    // The service name, which is also the application's title.
    void SetServiceName(const CAnsiString& name) {
        CService::SetServiceName(name);
        SetTitle(name);
    }
    using CWinApplication::SetCommandLine;
    using CWinApplication::SetMutexName;

    // Asks the worker's message loop to end.
    void RequestStop() override;

protected:
    // The service: starts the worker thread and waits for it; its result.
    DWORD RunServiceWork() override;
    // The stop control: stops the worker thread without time limit; 0.
    DWORD Stop() override;
    // The worker thread: the application, with the service name as title.
    DWORD RunThreadWork() override;

private:
    // Signalled when the worker ends (manual reset): the service waits on it
    // rather than on the thread handle, which the stop control closes.
    CWinHandle ended_;
};

} // namespace Common
