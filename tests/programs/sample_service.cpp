// A small service for the tests of `rulesctl service`: the service "MV Agent"
// (or the name after --name) that reports pause and continue, writes every
// control it gets to standard output as "control N", and ends on the stop
// control with the exit code after --exit (0 unless given).
#include "platform/base/errors.h"
#include "platform/sockets/service.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

using namespace Platform;

std::string name = "MV Agent";
std::mutex lock;
std::condition_variable stopped;
bool stop = false;
SERVICE_STATUS_HANDLE handle = nullptr;

void Report(DWORD state) {
    SERVICE_STATUS status;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
    SetServiceStatus(handle, &status);
}

DWORD Handler(DWORD control, DWORD, void*, void*) {
    std::printf("control %u\n", control);
    std::fflush(stdout);
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
        stopped.notify_all();
        return 0;
    }
    case SERVICE_CONTROL_PAUSE:
        Report(SERVICE_PAUSED);
        return 0;
    case SERVICE_CONTROL_CONTINUE:
        Report(SERVICE_RUNNING);
        return 0;
    case SERVICE_CONTROL_INTERROGATE:
        return 0;
    default:
        return control >= 128 && control <= 255 ? 0 : ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void ServiceMain(DWORD, char** argv) {
    handle = RegisterServiceCtrlHandlerEx(argv[0], &Handler, nullptr);
    if (handle == nullptr)
        return;
    Report(SERVICE_RUNNING);
    {
        std::unique_lock<std::mutex> guard(lock);
        stopped.wait(guard, [] { return stop; });
    }
    Report(SERVICE_STOP_PENDING);
    Report(SERVICE_STOPPED);
}

} // namespace

int main(int argc, char** argv) {
    int exitCode = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--exit") == 0)
            exitCode = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--name") == 0)
            name = argv[i + 1];
    }
    const SERVICE_TABLE_ENTRY table[] = {{name.c_str(), &ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcher(table)) {
        DWORD error = GetLastError();
        std::fprintf(stderr, "sample_service: no dispatcher: %s (%u)\n", SystemMessage(error).c_str(), error);
        return 3;
    }
    return exitCode;
}
