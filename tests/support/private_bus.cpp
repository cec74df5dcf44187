#include "support/private_bus.h"

#include "support/child_process.h"
#include "support/files.h"
#include "support/other_user.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace TestSupport {

namespace fs = std::filesystem;

std::string WhyNoPrivateBus() {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0)
        return "no dbus-daemon (make deps installs it)";
    if (std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0)
        return "no python3-dbusmock (make deps installs it)";
    return {};
}

Spawned::Spawned(const fs::path& folder, const std::string& name, std::vector<std::string> argv,
                 const std::map<std::string, std::string>& environment)
    : err_(folder / (name + ".err")) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (environment.count(text.substr(0, text.find('='))) == 0)
            variables.push_back(text);
    }
    for (const auto& [key, value] : environment)
        variables.push_back(key + "=" + value);
    std::vector<char*> args;
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    const fs::path out = folder / (name + ".out");
    // Forked rather than spawned: the program dies with the test (a crash or a
    // time-out included), so it never keeps the test's mount namespace, loop
    // device or bus alive. Only async-signal-safe calls after the fork.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        DieWithParent(parent);
        int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int errFd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0)
            ::_exit(126);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
}

Spawned::~Spawned() {
    Stop();
}

void Spawned::Stop() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 400; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string Spawned::Errors() const {
    return ReadBytes(err_);
}

PrivateBus::PrivateBus(const fs::path& folder, const std::string& name) {
    const fs::path socket = folder / (name + "_bus_socket");
    const fs::path config = folder / (name + "_bus.conf");
    WriteBytes(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig>\n  <type>" +
                           name +
                           "</type>\n"
                           "  <listen>unix:path=" +
                           socket.string() +
                           "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n");
    address_ = "unix:path=" + socket.string();
    daemon_ = std::make_unique<Spawned>(folder, name + "_bus",
                                        std::vector<std::string>{"dbus-daemon", "--nofork", "--nosyslog",
                                                                 "--config-file=" + config.string()});
    for (int i = 0; i < 1000 && !fs::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Other users' programs connect to it too.
    ::chmod(socket.c_str(), 0666);
}

sd_bus* PrivateBus::Open() const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0)
        return nullptr;
    if (sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0)
        return sd_bus_flush_close_unref(bus);
    return bus;
}

bool PrivateBus::WaitForName(const std::string& name) const {
    sd_bus* bus = Open();
    if (bus == nullptr)
        return false;
    bool owned = false;
    for (int i = 0; i < 2000 && !owned; ++i) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        owned =
            sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", &error, &reply, "s", name.c_str()) >= 0;
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        if (!owned)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sd_bus_flush_close_unref(bus);
    return owned;
}

std::unique_ptr<Spawned> MockTemplate(const PrivateBus& bus, const fs::path& folder,
                                      const std::string& templateName, bool system) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock", "--template", templateName};
    return std::make_unique<Spawned>(
        folder, templateName, argv,
        std::map<std::string, std::string>{
            {system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", bus.Address()}});
}

} // namespace TestSupport
