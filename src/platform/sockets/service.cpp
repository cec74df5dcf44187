// The service dispatcher and the controls from other processes.
//
// The dispatcher runs on the thread that called StartServiceCtrlDispatcher. It
// waits on three things at once: a pipe that SIGTERM and SIGINT are written to
// (caught by the termination watcher of platform/threads/termination.h, wherever in
// the process they land), the
// listening control socket services/<name>, and an event that the service's
// main thread signals when its handler is registered and when its main function
// has returned. Every control handler call happens on this thread, one at a
// time; a control that arrives while the handler works waits for it.
//
// Once a stop (or shutdown) control has gone to the handler, or the service
// reports stop pending or stopped, every further control is answered with
// 1062 without calling the handler, and further stop signals are dropped.
// A stop signal that arrives before the service registered its handler is
// kept and handed over at registration. A signal is a stop the service cannot
// refuse: it does not depend on the accepted-controls mask, which the
// controls of the socket do.
//
// The socket's file name is the service name in lower case (service names are
// compared without regard to case). A socket left behind by a process that has
// gone is replaced; one that answers belongs to a running service (1056).
//
// One request per connection, in the machine's own byte order:
//   request: Request (16 bytes): magic "MVSC", the control, two zeros
//   answer:  Reply (40 bytes): magic, the handler's answer (0, or the error),
//            the service's process id, the status record after the control
// The dispatcher checks the caller's credentials (one of the root's users, else
// answer 5), the caller the dispatcher's. A connection closed without a request
// (ServiceProcessId) is simply dropped; one that stays silent for a second too.
#include "platform/sockets/service.h"

#include "platform/base/errors.h"
#include "platform/files/security.h"
#include "platform/machine/root.h"
#include "platform/sockets/socket_folder.h"
#include "platform/threads/sync.h"
#include "platform/threads/termination.h"
#include "platform/threads/thread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace Platform {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMagic = 0x4353564Du; // "MVSC"
constexpr int kRequestWaitMs = 1000;

struct Request {
    std::uint32_t magic = kMagic;
    std::uint32_t control = 0;
    std::uint32_t eventType = 0;
    std::uint32_t reserved = 0;
};
static_assert(sizeof(Request) == 16);

struct Reply {
    std::uint32_t magic = kMagic;
    std::uint32_t error = 0;
    std::uint32_t pid = 0;
    std::uint32_t status[7] = {};
};
static_assert(sizeof(Reply) == 40);

void PackStatus(const SERVICE_STATUS& status, std::uint32_t* out) {
    out[0] = status.dwServiceType;
    out[1] = status.dwCurrentState;
    out[2] = status.dwControlsAccepted;
    out[3] = status.dwWin32ExitCode;
    out[4] = status.dwServiceSpecificExitCode;
    out[5] = status.dwCheckPoint;
    out[6] = status.dwWaitHint;
}

void UnpackStatus(const std::uint32_t* in, SERVICE_STATUS& status) {
    status.dwServiceType = in[0];
    status.dwCurrentState = in[1];
    status.dwControlsAccepted = in[2];
    status.dwWin32ExitCode = in[3];
    status.dwServiceSpecificExitCode = in[4];
    status.dwCheckPoint = in[5];
    status.dwWaitHint = in[6];
}

fs::path ServicesFolder() {
    return RootPath("services");
}

// The socket's file name for a service name: the name in lower case. False for
// a name that cannot be one (empty, too long, a slash or a leading dot).
bool SocketName(const char* serviceName, std::string& out) {
    if (serviceName == nullptr || *serviceName == '\0' || *serviceName == '.')
        return false;
    out = serviceName;
    if (out.size() > SocketDetail::kMaxSocketName || out.find('/') != std::string::npos)
        return false;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return true;
}

bool Stopping(DWORD state) {
    return state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED;
}

// The one dispatcher of the process.
struct Dispatcher {
    std::mutex lock;
    bool active = false;
    std::uintptr_t generation = 0; // the status handle of the current run
    std::string name;
    HANDLER_FUNCTION_EX handler = nullptr;
    void* context = nullptr;
    SERVICE_STATUS status;
    bool notify = false; // systemd started the process
    bool mainEnded = false;
    int wake = -1; // eventfd: registration, end of the main function
};

Dispatcher& TheDispatcher() {
    static auto* dispatcher = new Dispatcher;
    return *dispatcher;
}

void Wake(int fd) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void Drain(int fd) {
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

// --- The dispatcher's side ---------------------------------------------------------

// The state of one run of the dispatcher, on the dispatcher's thread.
class Run {
public:
    explicit Run(Dispatcher& d) : d_(d) {}

    // A stop signal: handed to the handler once, when it is registered.
    void OnSignal() {
        if (stopSent_)
            return;
        stopPending_ = true;
        DeliverPendingStop();
    }

    void DeliverPendingStop() {
        if (!stopPending_ || stopSent_)
            return;
        std::unique_lock<std::mutex> guard(d_.lock);
        if (Stopping(d_.status.dwCurrentState)) {
            stopPending_ = false;
            return;
        }
        HANDLER_FUNCTION_EX handler = d_.handler;
        void* context = d_.context;
        guard.unlock();
        if (handler == nullptr)
            return; // kept for the registration
        stopPending_ = false;
        stopSent_ = true;
        if (handler(SERVICE_CONTROL_STOP, 0, nullptr, context) != ERROR_SUCCESS)
            stopSent_ = false; // refused: a later stop may try again
    }

    // A control from the socket: the answer (0 or an error) and the status after it.
    DWORD Control(DWORD control, SERVICE_STATUS& after) {
        std::unique_lock<std::mutex> guard(d_.lock);
        HANDLER_FUNCTION_EX handler = d_.handler;
        void* context = d_.context;
        const SERVICE_STATUS before = d_.status;
        guard.unlock();
        DWORD answer = Decide(control, handler, before);
        if (answer == ERROR_SUCCESS) {
            bool stop = control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN;
            if (stop)
                stopSent_ = true;
            answer = handler(control, 0, nullptr, context);
            if (stop && answer != ERROR_SUCCESS)
                stopSent_ = false; // refused: a later stop may try again
        }
        guard.lock();
        after = d_.status;
        return answer;
    }

private:
    DWORD Decide(DWORD control, HANDLER_FUNCTION_EX handler, const SERVICE_STATUS& status) const {
        if (stopSent_ || Stopping(status.dwCurrentState))
            return ERROR_SERVICE_NOT_ACTIVE;
        if (handler == nullptr)
            return ERROR_SERVICE_NOT_ACTIVE; // not yet ready for controls
        DWORD needed = 0;
        switch (control) {
        case SERVICE_CONTROL_STOP:
            needed = SERVICE_ACCEPT_STOP;
            break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
            needed = SERVICE_ACCEPT_PAUSE_CONTINUE;
            break;
        case SERVICE_CONTROL_SHUTDOWN:
            needed = SERVICE_ACCEPT_SHUTDOWN;
            break;
        default:
            break;
        }
        if (needed != 0 && (status.dwControlsAccepted & needed) == 0)
            return ERROR_INVALID_SERVICE_CONTROL;
        return ERROR_SUCCESS;
    }

    Dispatcher& d_;
    bool stopPending_ = false; // a stop signal waits for the handler
    bool stopSent_ = false;    // a stop went to the handler
};

// Reads one request from a connection, runs it and answers.
void Serve(Run& run, int fd) {
    auto deadline = Clock::now() + std::chrono::milliseconds(kRequestWaitMs);
    Request request;
    if (SocketDetail::ReceiveAll(fd, &request, sizeof request, deadline) != 1 || request.magic != kMagic)
        return;
    Reply reply;
    reply.pid = GetCurrentProcessId();
    SERVICE_STATUS after;
    if (!PeerIsAgentUser(fd)) {
        reply.error = ERROR_ACCESS_DENIED;
    } else {
        reply.error = run.Control(request.control, after);
        PackStatus(after, reply.status);
    }
    SocketDetail::SendAll(fd, &reply, sizeof reply, Clock::now() + std::chrono::milliseconds(kRequestWaitMs));
}

// Makes the service's socket, replacing one whose process has gone. 0 or a code.
DWORD OpenControlSocket(const std::string& name, int* fd) {
    const fs::path folder = ServicesFolder();
    if (DWORD error = SocketDetail::EnsureSocketFolder(folder, SocketDetail::FolderAccess::Private);
        error != ERROR_SUCCESS)
        return error;
    for (int attempt = 0;; ++attempt) {
        DWORD error = SocketDetail::ListenInFolder(folder, name, false, fd, SocketDetail::SocketMode::Owner);
        if (error != ERROR_ALREADY_EXISTS || attempt == 2)
            return error;
        int reason = 0;
        int other = SocketDetail::ConnectInFolder(folder, name, &reason, PeerIsAgentUser);
        if (other >= 0) {
            ::close(other);
            return ERROR_SERVICE_ALREADY_RUNNING;
        }
        if (reason == EACCES)
            return ERROR_ACCESS_DENIED;
        if (reason == EAGAIN)
            return ERROR_SERVICE_ALREADY_RUNNING;
        if (reason == ECONNREFUSED)
            SocketDetail::RemoveStaleSocket(folder, name);
    }
}

void Notify(const SERVICE_STATUS& status) {
    std::string text = std::string("STATUS=") + ServiceStateName(status.dwCurrentState) + "\n";
    if (status.dwCurrentState == SERVICE_RUNNING)
        text += "READY=1\n";
    else if (status.dwCurrentState == SERVICE_STOP_PENDING)
        text += "STOPPING=1\n";
    ::sd_notify(0, text.c_str());
}

} // namespace

bool StartedAsService() {
    const char* notify = std::getenv("NOTIFY_SOCKET");
    const char* dispatch = std::getenv("MORVIK_SERVICE_DISPATCH");
    return (notify != nullptr && *notify != '\0') || (dispatch != nullptr && std::strcmp(dispatch, "1") == 0);
}

bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
    if (!StartedAsService()) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return false;
    }
    std::string socketName;
    if (table == nullptr || table[0].lpServiceProc == nullptr ||
        !SocketName(table[0].lpServiceName, socketName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    Dispatcher& d = TheDispatcher();
    {
        std::lock_guard<std::mutex> guard(d.lock);
        if (d.active) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return false;
        }
        d.active = true;
    }
    auto deactivate = [&d] {
        std::lock_guard<std::mutex> guard(d.lock);
        if (d.wake >= 0)
            ::close(d.wake);
        d.wake = -1;
        d.handler = nullptr;
        d.context = nullptr;
        d.active = false;
    };

    int listenFd = -1;
    DWORD error = OpenControlSocket(socketName, &listenFd);
    if (error != ERROR_SUCCESS) {
        deactivate();
        SetLastError(error);
        return false;
    }
    const fs::path socketPath = ServicesFolder() / socketName;
    int pipeFds[2] = {-1, -1};
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0 || ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = ErrorFromErrno(errno);
        for (int fd : {wake, pipeFds[0], pipeFds[1]})
            if (fd >= 0)
                ::close(fd);
        ::unlink(socketPath.c_str());
        ::close(listenFd);
        deactivate();
        SetLastError(error);
        return false;
    }

    const std::string name = table[0].lpServiceName;
    const SERVICE_MAIN_FUNCTION serviceMain = table[0].lpServiceProc;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        ++d.generation;
        d.name = name;
        d.handler = nullptr;
        d.context = nullptr;
        d.status = SERVICE_STATUS{};
        d.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        d.status.dwCurrentState = SERVICE_START_PENDING;
        const char* notify = std::getenv("NOTIFY_SOCKET");
        d.notify = notify != nullptr && *notify != '\0';
        d.mainEnded = false;
        d.wake = wake;
    }
    const int signalFd = pipeFds[1];
    bool ok = WatchTerminationSignals([signalFd](int signo) {
        const auto byte = static_cast<unsigned char>(signo);
        [[maybe_unused]] ssize_t n = ::write(signalFd, &byte, 1);
    });
    if (!ok)
        error = GetLastError();

    HANDLE mainThread = !ok ? nullptr
                            : CreateThread(
                                  [&d, name, serviceMain, wake]() -> DWORD {
                                      std::vector<char> first(name.begin(), name.end());
                                      first.push_back('\0');
                                      char* argv[] = {first.data(), nullptr};
                                      serviceMain(1, argv);
                                      std::lock_guard<std::mutex> guard(d.lock);
                                      d.mainEnded = true;
                                      Wake(wake);
                                      return 0;
                                  },
                                  false, nullptr);
    if (ok && mainThread == nullptr) {
        ok = false;
        error = GetLastError();
    }

    Run run(d);
    while (ok) {
        pollfd fds[3] = {{pipeFds[0], POLLIN, 0}, {listenFd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break; // cannot happen with valid descriptors; the main thread is still waited for
        }
        if (fds[2].revents != 0) {
            Drain(wake);
            std::unique_lock<std::mutex> guard(d.lock);
            if (d.mainEnded)
                break;
            guard.unlock();
            run.DeliverPendingStop(); // the handler may just have been registered
        }
        if (fds[0].revents != 0) {
            Drain(pipeFds[0]);
            run.OnSignal();
        }
        if (fds[1].revents != 0) {
            for (;;) {
                int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                Serve(run, fd);
                ::close(fd);
            }
        }
    }

    // The socket goes first, so that no one finds a service that no longer answers.
    ::unlink(socketPath.c_str());
    ::close(listenFd);
    if (mainThread != nullptr) {
        WaitForSingleObject(mainThread, INFINITE);
        CloseHandle(mainThread);
    }
    StopWatchingTerminationSignals();
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    {
        std::lock_guard<std::mutex> guard(d.lock);
        d.status.dwCurrentState = SERVICE_STOPPED;
    }
    deactivate();
    if (!ok) {
        SetLastError(error);
        return false;
    }
    return true;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const char* serviceName, HANDLER_FUNCTION_EX handler,
                                                   void* context) {
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> guard(d.lock);
    if (!d.active) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return nullptr;
    }
    if (handler == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (serviceName == nullptr || ::strcasecmp(serviceName, d.name.c_str()) != 0) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    d.handler = handler;
    d.context = context;
    Wake(d.wake);
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(d.generation);
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> guard(d.lock);
    if (!d.active || handle == nullptr || reinterpret_cast<std::uintptr_t>(handle) != d.generation) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (status == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    d.status = *status;
    if (d.notify)
        Notify(d.status);
    return true;
}

// --- The caller's side ---------------------------------------------------------------

bool ControlService(const char* serviceName, DWORD control, SERVICE_STATUS* status, DWORD timeoutMs) {
    std::string socketName;
    if (!SocketName(serviceName, socketName)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return false;
    }
    if (control == 0 || control > 255) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const auto deadline = timeoutMs == INFINITE ? Clock::time_point::max()
                                                : Clock::now() + std::chrono::milliseconds(timeoutMs);
    const fs::path folder = ServicesFolder();
    int fd = -1;
    for (;;) {
        int reason = 0;
        fd = SocketDetail::ConnectInFolder(folder, socketName, &reason, PeerIsAgentUser);
        if (fd >= 0)
            break;
        if (reason == EAGAIN && Clock::now() < deadline) {
            Sleep(10); // its queue is full
            continue;
        }
        if (reason == ECONNREFUSED)
            SocketDetail::RemoveStaleSocket(folder, socketName); // its process has gone
        SetLastError(reason == EACCES                             ? ERROR_ACCESS_DENIED
                     : reason == EAGAIN                           ? ERROR_SERVICE_REQUEST_TIMEOUT
                     : reason == ENOENT || reason == ECONNREFUSED ? ERROR_SERVICE_DOES_NOT_EXIST
                                                                  : ErrorFromErrno(reason));
        return false;
    }
    Request request;
    request.control = control;
    Reply reply;
    DWORD error = ERROR_SUCCESS;
    if (!SocketDetail::SendAll(fd, &request, sizeof request, deadline)) {
        error =
            errno == EPIPE || errno == ECONNRESET ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SERVICE_REQUEST_TIMEOUT;
    } else {
        int got = SocketDetail::ReceiveAll(fd, &reply, sizeof reply, deadline);
        if (got == 1 && reply.magic != kMagic)
            error = ERROR_INVALID_DATA;
        else if (got == 1)
            error = reply.error;
        else if (got == 0 || errno == ECONNRESET)
            error = ERROR_SERVICE_NOT_ACTIVE; // it went away without an answer
        else
            error = errno == ETIMEDOUT ? ERROR_SERVICE_REQUEST_TIMEOUT : ErrorFromErrno(errno);
        if (got == 1 && reply.magic == kMagic && status != nullptr && error != ERROR_ACCESS_DENIED)
            UnpackStatus(reply.status, *status);
    }
    ::close(fd);
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

DWORD ServiceProcessId(const char* serviceName) {
    std::string socketName;
    if (!SocketName(serviceName, socketName))
        return 0;
    const fs::path folder = ServicesFolder();
    for (int attempt = 0; attempt < 100; ++attempt) {
        int reason = 0;
        int fd = SocketDetail::ConnectInFolder(folder, socketName, &reason, PeerIsAgentUser);
        if (fd >= 0) {
            ucred credentials{};
            socklen_t size = sizeof credentials;
            DWORD pid = 0;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0)
                pid = static_cast<DWORD>(credentials.pid);
            ::close(fd);
            return pid;
        }
        if (reason == ECONNREFUSED)
            SocketDetail::RemoveStaleSocket(folder, socketName); // its process has gone
        if (reason != EAGAIN)
            return 0;
        Sleep(10); // its queue is full
    }
    return 0;
}

const char* ServiceStateName(DWORD state) {
    switch (state) {
    case SERVICE_STOPPED:
        return "stopped";
    case SERVICE_START_PENDING:
        return "start pending";
    case SERVICE_STOP_PENDING:
        return "stop pending";
    case SERVICE_RUNNING:
        return "running";
    case SERVICE_CONTINUE_PENDING:
        return "continue pending";
    case SERVICE_PAUSE_PENDING:
        return "pause pending";
    case SERVICE_PAUSED:
        return "paused";
    default:
        return "unknown";
    }
}

} // namespace Platform
