// A private D-Bus for the tests of the desktop programs: a dbus-daemon on a
// socket in a test folder, services mocked on it by python3-dbusmock's
// templates, and programs started with the bus as their system or session bus.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

// Why the private bus cannot be had here (no dbus-daemon, no dbusmock), or empty.
std::string WhyNoPrivateBus();

// A program running beside the test, with some variables of its environment
// set; its output goes to <name>.out and <name>.err in the folder. Ended
// (SIGTERM, then SIGKILL) when the object goes.
class Spawned {
public:
    Spawned(const std::filesystem::path& folder, const std::string& name, std::vector<std::string> argv,
            const std::map<std::string, std::string>& environment = {});
    ~Spawned();
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    bool Running() const { return pid_ > 0; }
    // Ends it now.
    void Stop();
    // What it wrote to standard error so far.
    std::string Errors() const;

private:
    pid_t pid_ = -1;
    std::filesystem::path err_;
};

// A dbus-daemon of its own; every user may connect, own and send.
class PrivateBus {
public:
    PrivateBus(const std::filesystem::path& folder, const std::string& name);
    const std::string& Address() const { return address_; }
    // Waits until the name has an owner on the bus.
    bool WaitForName(const std::string& name) const;
    // A client connection to the bus, or null.
    sd_bus* Open() const;

private:
    std::string address_;
    std::unique_ptr<Spawned> daemon_;
};

// python3-dbusmock's template on the bus (system: as its system bus), run by
// the system's python3 (/usr/bin/python3), where the Debian package is.
std::unique_ptr<Spawned> MockTemplate(const PrivateBus& bus, const std::filesystem::path& folder,
                                      const std::string& templateName, bool system);

} // namespace TestSupport
