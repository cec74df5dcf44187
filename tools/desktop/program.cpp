#include "desktop/program.h"

#include <sys/signalfd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace Desktop {

int ReadArguments(int argc, char** argv, const char* program, const char* usage) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--help" || word == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (word == "--root" && i + 1 < argc && argv[i + 1][0] != '\0') {
            ::setenv("MORVIK_ROOT", argv[++i], 1);
            continue;
        }
        std::fprintf(stderr, "%s: unknown argument %s\n%s", program, word.c_str(), usage);
        return 2;
    }
    return -1;
}

int StopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    const int fd = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    // Without the descriptor nobody would hear them: they stop the program as
    // they did before.
    if (fd < 0)
        pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    return fd;
}

} // namespace Desktop
