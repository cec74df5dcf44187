// The program Rules: the rules agent, as a service (NT family) or a background
// process (9x family, with /FILE=path to take a rules package at start).
#include "host/rules_app.h"
#include "host/usage.h"
#include "platform/process/process.h"

#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(Rules::kAgentUsage, stdout);
        return 0;
    }
    // Before anything reads a secret: the cipher key and the passwords the agent
    // holds never reach a core file.
    if (const Platform::DWORD error = Platform::KeepMemoryOutOfDumps(); error != 0)
        std::fprintf(stderr, "Rules: the process can not be kept out of core dumps (error %u).\n",
                     static_cast<unsigned>(error));
    auto app = std::make_unique<Rules::CRulesApp>();
    const Platform::DWORD code = app->Main();
    app.reset();
    return static_cast<int>(code);
}
