// System information: the machine's computer name, read through one process-wide
// object.
#pragma once

#include "common/strings.h"
#include "common/sync.h"

namespace Common {

class CSysInfo {
public:
    // The process-wide object, created on the first call and destroyed at exit.
    static CSysInfo& Instance();

    virtual ~CSysInfo() = default;
    CSysInfo(const CSysInfo&) = delete;
    CSysInfo& operator=(const CSysInfo&) = delete;

    // The computer name, read into a buffer of 64 characters on the NT family and
    // of 16 on the 9x family, so that a name longer than 15 characters fails
    // there. Raises CSystemException with the platform's code (111 for a name
    // that does not fit) and the context line "System information: %s: Getting
    // computer name..". Any thread may call it.
    CAnsiString GetComputerName();

private:
    CSysInfo() = default;

    CCSSynchronizer lock_;
};

} // namespace Common
