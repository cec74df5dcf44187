// The driver model: every client of an enforcement driver is a CDriver, which
// holds the log it writes progress and failures to and the audit sink it
// reports violations to (neither owned). Loading, unloading and clearing are
// no-ops at this level; each client gives them their real work.
#pragma once

#include "common/log.h"
#include "drivers/audit_sink.h"

namespace Rules::Drivers {

class CDriver {
public:
    CDriver(const CDriver&) = delete;
    CDriver& operator=(const CDriver&) = delete;

    // Loads the driver or its library and opens a session; a second call does nothing.
    virtual void Load() {}
    // Closes the session and unloads.
    virtual void Unload() {}
    // Removes every rule entry; the client stays loaded.
    virtual void Clear() {}

    Common::CLogFile& Log() const { return log_; }
    _IDriverAudit& AuditSink() const { return sink_; }

protected:
    CDriver(Common::CLogFile& log, _IDriverAudit& sink) : log_(log), sink_(sink) {}
    // Clients are deleted through CFileSystemDriver or CNetworkDriver, never through CDriver.
    ~CDriver() = default;

private:
    Common::CLogFile& log_;
    _IDriverAudit& sink_;
};

} // namespace Rules::Drivers
