// CThread: a worker thread with a start and stop protocol. A derived class puts
// its work in Run, which should end soon after RequestStop (by default Run
// watches ShouldRun, which RequestStop clears). Stop asks the thread to end and
// waits for it; Start may be called again once it has finished.
//
//     0 created ── Start ──> 1 starting ──> 2 running ── Stop ──> 3 stopping ──> 4 finished
//
// A derived class stops its thread in its own destructor: by the time
// ~CThread runs, the derived parts that Run uses are gone.
#pragma once

#include "common/sync.h"

#include <atomic>

namespace Common {

class CThread;

// Told on the thread itself, as its last act, that the thread has ended.
class IThreadListener {
public:
    virtual void OnThreadEnd(CThread& thread) = 0;

protected:
    ~IThreadListener() = default;
};

class CThread {
public:
    enum State : DWORD {
        StateCreated = 0,  // not started (or held suspended, about to be resumed)
        StateStarting = 1, // resume requested
        StateRunning = 2,  // Run entered
        StateStopping = 3, // stop requested
        StateFinished = 4,
    };

    CThread() = default;
    // Waits for a thread still running; see the head of this file.
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Starts the thread unless it is already starting or running. Raises a
    // CSystemException with the context "THREAD: %s: Creating." when the thread
    // cannot be made, "THREAD: %s: Resuming." when it cannot be let run.
    void Start();

    // Waits while the thread is still starting (100 ms at a time), asks a running
    // one to stop (RequestStop), then waits up to timeoutMs for it to end and
    // closes its handle. The wait's result: WAIT_OBJECT_0, WAIT_TIMEOUT, or
    // WAIT_OBJECT_0 when there was no thread.
    DWORD Stop(DWORD timeoutMs);

    // Waits up to timeoutMs for the thread to end, without asking it to. Not
    // while another thread may Stop it (Stop closes the handle waited on): wait
    // on a completion event then.
    DWORD WaitForEnd(DWORD timeoutMs);

    // Asks the work to end: clears the run flag.
    virtual void RequestStop();

    State GetState() const { return state_.load(); }
    // True while the thread is asked to keep running.
    bool ShouldRun() const { return runFlag_.load() != 0; }
    DWORD ThreadId() const { return threadId_.load(); }
    // The result of the last run: Run's, or the code of the exception it raised.
    DWORD Result() const { return result_.load(); }

    // Signalled (not owned) and told when the thread ends; null for none.
    void SetCompletionEvent(HANDLE event) { completionEvent_ = event; }
    void SetCompletionListener(IThreadListener* listener) { listener_ = listener; }

protected:
    // The work; its result is the thread's exit code.
    virtual DWORD Run() { return 0; }
    // After Run, on the thread.
    virtual void OnExit() {}

private:
    DWORD Body();

    CWinHandle thread_;
    CCSSynchronizer startLock_;
    std::atomic<State> state_{StateCreated};
    std::atomic<DWORD> runFlag_{0};
    std::atomic<DWORD> threadId_{0};
    std::atomic<DWORD> result_{0};
    HANDLE completionEvent_ = nullptr;
    IThreadListener* listener_ = nullptr;
};

} // namespace Common
