// CGellum9X: the file-protection client of the 9x family, which reaches the
// driver through the agent's library "Gellum.dll". Every call gives the library
// the machine's driver-library password. The 9x driver refuses what its entries
// match without asking back, so this client reports no events.
#pragma once

#include "common/runtime_library.h"
#include "drivers/file_system_driver.h"
#include "gellum/gellum.h"

namespace Rules::Drivers {

class CGellum9X : public CFileSystemDriver {
public:
    CGellum9X(Common::CLogFile& log, _IDriverAudit& sink)
        : CFileSystemDriver(log, sink), library_("Gellum.dll") {}
    ~CGellum9X() override;

    void Load() override;
    void Unload() override;
    void Clear() override;
    void AddEntry(std::int32_t type, const Common::CAnsiString& patterns,
                  const Common::CAnsiString& exclusions) override;

    bool IsLoaded() const { return loaded_; }

private:
    // The library's functions, each looked up once.
    struct Functions {
        AIInit_t init = nullptr;
        AIActivate_t activate = nullptr;
        AIDeInit_t deInit = nullptr;
        AIGetNumEntries_t getNumEntries = nullptr;
        AIRemoveEntry_t removeEntry = nullptr;
        AIAddEntry_t addEntry = nullptr;
        AITakeNotice_t takeNotice = nullptr;
        bool noticesLookedUp = false;
    };
    template <class Function>
    Function Get(Function& slot, const char* name);
    // Writes what the library has to say (a limit reached, for instance) into the log.
    void LogNotices(const Common::CAnsiString& password);

    Common::CRuntimeLibrary library_;
    Functions functions_;
    bool loaded_ = false;
};

} // namespace Rules::Drivers
