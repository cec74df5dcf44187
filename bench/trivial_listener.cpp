// The reference program of bench_agent: a trivial C++ program that listens on
// the Unix socket named by its argument and then waits to be ended. Its start
// to a socket that accepts, and its resident memory once there, are what the
// agent's own figures are set against.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2 || std::strlen(argv[1]) >= sizeof(sockaddr_un::sun_path)) {
        std::cerr << "usage: trivial_listener SOCKET\n";
        return 2;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, argv[1]);
    ::unlink(argv[1]);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        std::cerr << "trivial_listener: cannot listen on " << argv[1] << "\n";
        return 1;
    }
    for (;;)
        ::pause();
}
