#include "common/thread.h"

#include "common/exception.h"
#include "platform/base/errors.h"
#include "platform/threads/crash.h"
#include "platform/threads/sync.h"
#include "platform/threads/thread.h"

#include <exception>

namespace Common {

namespace {

// The result of a run that ended with an error from outside the system's family.
constexpr DWORD ERROR_UNHANDLED_EXCEPTION = 574;

} // namespace

CThread::~CThread() {
    // Only waits: nothing here clears the run flag, so work that watches it must have been told to
    // end before.
    if (thread_.IsOpen())
        Platform::WaitForSingleObject(thread_.Handle(), Platform::INFINITE);
}

void CThread::Start() {
    CScopedLock lock(startLock_);
    // StateCreated is accepted too, so a Start that failed in CreateThread can be tried again.
    if (state_ == StateFinished || state_ == StateCreated) {
        runFlag_ = 1;
        state_ = StateCreated;
        threadId_ = 0;
        result_ = 0;
        thread_.Close();
        DWORD id = 0;
        // Created suspended, so thread_ and threadId_ are set before Body can run.
        HANDLE handle = Platform::CreateThread([this] { return Body(); }, true, &id);
        if (handle == nullptr)
            RaiseSystemError(Platform::GetLastError(), "THREAD: %s", "Creating.");
        thread_.Attach(handle);
        threadId_ = id;
    }
    if (state_ == StateCreated) {
        // Set before the resume: Body stores StateRunning by itself, and a later store here could
        // overwrite that and keep Stop in its loop.
        state_ = StateStarting;
        if (Platform::ResumeThread(thread_.Handle()) == 0xFFFFFFFFu) {
            const DWORD error = Platform::GetLastError();
            state_ = StateFinished;
            thread_.Close();
            RaiseSystemError(error, "THREAD: %s", "Resuming.");
        }
    }
}

DWORD CThread::Stop(DWORD timeoutMs) {
    CScopedLock lock(startLock_);
    while (state_ == StateStarting && thread_.IsOpen())
        Platform::WaitForSingleObject(thread_.Handle(), 100);
    State running = StateRunning;
    // Only a running thread is asked; one that has just finished keeps StateFinished.
    if (state_.compare_exchange_strong(running, StateStopping))
        RequestStop();
    DWORD result = Platform::WAIT_OBJECT_0;
    if (thread_.IsOpen()) {
        result = Platform::WaitForSingleObject(thread_.Handle(), timeoutMs);
        thread_.Close();
    }
    return result;
}

DWORD CThread::WaitForEnd(DWORD timeoutMs) {
    if (!thread_.IsOpen())
        return Platform::WAIT_OBJECT_0;
    return Platform::WaitForSingleObject(thread_.Handle(), timeoutMs);
}

void CThread::RequestStop() {
    DWORD running = 1;
    runFlag_.compare_exchange_strong(running, 0);
}

DWORD CThread::Body() {
    Platform::PrepareThreadForCrashReports();
    state_ = StateRunning;
    DWORD result = 0;
    try {
        result = Run();
    } catch (const CStructException& error) {
        result = error.Code();
    } catch (const std::exception&) {
        result = ERROR_UNHANDLED_EXCEPTION;
    }
    // Reached even when Run raised one of the errors caught above; an error here replaces the
    // result Run left.
    try {
        OnExit();
    } catch (const CStructException& error) {
        result = error.Code();
    } catch (const std::exception&) {
        result = ERROR_UNHANDLED_EXCEPTION;
    }
    // Stored before StateFinished, so whoever sees that state can also read this run's result.
    result_ = result;
    state_ = StateFinished;
    runFlag_ = 0;
    // The owner may go as soon as it learns of the end: nothing of this object is
    // touched after the listener.
    HANDLE event = completionEvent_;
    IThreadListener* listener = listener_;
    if (event != nullptr)
        Platform::SetEvent(event);
    if (listener != nullptr)
        listener->OnThreadEnd(*this);
    return result;
}

} // namespace Common
