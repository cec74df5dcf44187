// The callback through which the enforcement drivers report violations: one
// text line per event, "code|field|...\n". Implemented by the rules engine.
#pragma once

namespace Rules::Drivers {

class _IDriverAudit {
public:
    virtual void OnDriverMessage(const char* event) = 0;

protected:
    ~_IDriverAudit() = default;
};

} // namespace Rules::Drivers
