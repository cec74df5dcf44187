// CGellumNT: the file-protection client of the NT family, which reaches the
// driver through the agent's library "TARNEX.DLL". Each entry carries a callback
// of its type: the library calls it, on a thread of its own, for an access the
// entry refused, and the client reports the file event to the log and the
// engine. For opening and setup the client lets an access through (verdict 0,
// nothing reported) unless one of the patterns it remembers matches the file.
#pragma once

#include "common/runtime_library.h"
#include "common/strings.h"
#include "drivers/file_system_driver.h"
#include "tarnex/tarnex.h"

#include <mutex>
#include <set>

namespace Rules::Drivers {

class CGellumNT : public CFileSystemDriver {
public:
    CGellumNT(Common::CLogFile& log, _IDriverAudit& sink)
        : CFileSystemDriver(log, sink), library_("TARNEX.DLL") {}
    ~CGellumNT() override;

    void Load() override;
    void Unload() override;
    void Clear() override;
    void AddEntry(std::int32_t type, const Common::CAnsiString& patterns,
                  const Common::CAnsiString& exclusions) override;

    bool HasSession() const { return session_ != nullptr; }

    // The callbacks' work, for the codes 200 (setup), 201 (creation), 202
    // (opening), 203 (deletion) and 204 (removable media).
    void OnFileEvent(std::uint32_t code, const TNX_NAME* name, std::uint32_t* verdict);

private:
    struct Functions {
        TNX_RegisterSession_t registerSession = nullptr;
        TNX_CloseSession_t closeSession = nullptr;
        TNX_EnumEntry_t enumEntry = nullptr;
        TNX_DeleteEntry_t deleteEntry = nullptr;
        TNX_AddEntry_t addEntry = nullptr;
        TNX_TakeNotice_t takeNotice = nullptr;
        bool noticesLookedUp = false;
    };
    template <class Function>
    Function Get(Function& slot, const char* name);
    // Writes what the library has to say (a backend that does not enforce a
    // kind of entry, for instance) into the log.
    void LogNotices();

    TNX_SESSION session_ = nullptr;
    Common::CRuntimeLibrary library_;
    Functions functions_;
    // The patterns of the opening and setup entries, read by the callbacks.
    std::mutex patternsLock_;
    std::set<Common::CAnsiString, Common::CaseLess> patterns_;
};

} // namespace Rules::Drivers
