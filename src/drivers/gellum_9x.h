// CGellum9X: the file-protection client of the 9x family, which reaches the
// driver through the agent's library "Gellum.dll". Until that client is written it
// loads and clears nothing and logs every call it gets; it keeps the flag word
// of removable-media protection as the real client does.
#pragma once

#include "drivers/file_system_driver.h"

namespace Rules::Drivers {

class CGellum9X : public CFileSystemDriver {
public:
    CGellum9X(Common::CLogFile& log, _IDriverAudit& sink) : CFileSystemDriver(log, sink) {}
    ~CGellum9X() override = default;

    void Load() override;
    void Unload() override;
    void Clear() override;
    void AddEntry(std::int32_t type, const Common::CAnsiString& patterns,
                  const Common::CAnsiString& exclusions) override;
};

} // namespace Rules::Drivers
