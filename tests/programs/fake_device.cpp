// A recording transport-filter device, built as libcnfltr.so into the fakes
// folder: every open, control request (code and input text) and close is
// appended to fake-device.log in the machine root; a code listed (in hex, one
// per line) in fake-device.fail fails with 31; a poll (any request with an
// output buffer) returns the text of fake-device.poll once, which it removes.
#include "platform/files/device_interface.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string RootFile(const char* name) {
    const char* root = std::getenv("MORVIK_ROOT");
    return std::string(root != nullptr ? root : ".") + "/" + name;
}

void Record(const std::string& line) {
    std::ofstream(RootFile("fake-device.log"), std::ios::app) << line << "\n";
}

bool Fails(std::uint32_t code) {
    std::ifstream in(RootFile("fake-device.fail"));
    for (std::string line; std::getline(in, line);)
        if (std::strtoul(line.c_str(), nullptr, 16) == code)
            return true;
    return false;
}

int device;

} // namespace

extern "C" {

__attribute__((visibility("default"))) void* DEV_Open(const char* name, std::uint32_t*) {
    Record(std::string("open ") + name);
    return &device;
}

__attribute__((visibility("default"))) std::uint32_t DEV_Control(void*, std::uint32_t code, const void* input,
                                                                 std::uint32_t inputSize, void* output,
                                                                 std::uint32_t outputSize,
                                                                 std::uint32_t* returned) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", code);
    Record(std::string("control ") + hex + " [" +
           std::string(static_cast<const char*>(input != nullptr ? input : ""),
                       input != nullptr ? inputSize : 0) +
           "]");
    if (Fails(code))
        return 31;
    if (output != nullptr && outputSize > 0) {
        std::ifstream in(RootFile("fake-device.poll"));
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            std::string line = text.str().substr(0, outputSize - 1);
            std::memcpy(output, line.c_str(), line.size() + 1);
            *returned = static_cast<std::uint32_t>(line.size() + 1);
            in.close();
            std::remove(RootFile("fake-device.poll").c_str());
        }
    }
    return 0;
}

__attribute__((visibility("default"))) void DEV_Close(void*) {
    Record("close");
}
}
