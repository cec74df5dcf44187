#include "drivers/file_protection.h"

#include "drivers/events.h"
#include "platform/machine/paths.h"
#include "platform/machine/profile.h"

#include <string>

namespace Rules::Drivers {

namespace {

const char* TarnexMessage(std::int32_t code) {
    switch (code) {
    case -1:
        return "Session is invalid, or the driver could not allocate required memory to copy the entry data.";
    case -2:
        return "TNX library could not allocate required memory to send the entry data to the driver.";
    default:
        return "";
    }
}

} // namespace

// The code is stored unsigned, so -1 is kept as 0xFFFFFFFF; the text is chosen from the signed
// value.
CTarnexException::CTarnexException(std::int32_t code)
    : CStructException("TARNEX", static_cast<Platform::DWORD>(code), TarnexMessage(code)) {}

std::uint32_t AccessMask9x(std::int32_t type) {
    static constexpr std::uint32_t masks[] = {0x4, 0x1800, 0x20, 0x4, 0x4};
    return type >= 0 && type <= 4 ? masks[type] : 0;
}

std::uint32_t AccessMaskNt(std::int32_t type) {
    // Differs from the 9x table only in type 4, where 0x1804 joins the masks of types 0 and 1 (0x4
    // and 0x1800). A type outside 0 to 4 gives 0.
    static constexpr std::uint32_t masks[] = {0x4, 0x1800, 0x20, 0x4, 0x1804};
    return type >= 0 && type <= 4 ? masks[type] : 0;
}

Common::CAnsiString DriverPassword() {
    return Common::CAnsiString(Platform::MachineSecret("DriverPassword"));
}

bool FilePatternMatches(const std::set<Common::CAnsiString, Common::CaseLess>& patterns,
                        std::string_view name) {
    const std::string text(name);
    std::string full;
    std::size_t filePart = std::string::npos;
    std::string file;
    // Without a file part, file stays empty and only the full text can match usefully. The range
    // check keeps substr from throwing.
    if (Platform::GetFullPathName(text, full, &filePart) == 0 && filePart != std::string::npos &&
        filePart <= full.size())
        file = full.substr(filePart);
    // For C:\Tools\setup.exe, the pattern setup.exe matches the file part and C:\Tools\* the whole
    // name.
    for (const Common::CAnsiString& pattern : patterns)
        if (Common::WildcardMatch(file, pattern.str()) || Common::WildcardMatch(text, pattern.str()))
            return true;
    return false;
}

void ReportFileEvent(Common::CLogFile& log, _IDriverAudit& sink, std::uint32_t code, std::string_view name) {
    if (name.starts_with('\\')) {
        const auto colon = name.find(':');
        name = colon == std::string_view::npos ? std::string_view() : name.substr(colon + 1);
    }
    const Common::CAnsiString line = FileEventLine(code, name);
    // The log ends its lines itself.
    log.Write(line.str().substr(0, line.Length() - 1).c_str());
    sink.OnDriverMessage(line.c_str());
}

} // namespace Rules::Drivers
