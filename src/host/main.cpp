// The program Rules: the rules agent, as a service (NT family) or a background
// process (9x family, with /FILE=path to take a rules package at start).
#include "host/rules_app.h"

#include <memory>

int main() {
    auto app = std::make_unique<Rules::CRulesApp>();
    const Platform::DWORD code = app->Main();
    app.reset();
    return static_cast<int>(code);
}
