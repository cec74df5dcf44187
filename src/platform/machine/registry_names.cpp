#include "platform/machine/registry_names.h"

#include "platform/base/errors.h"
#include "platform/base/text.h"

namespace Platform::RegistryDetail {

std::string Fold(std::string_view name) {
    return Text::FoldCase(name);
}

std::vector<std::string_view> SplitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

DWORD CheckKeyNames(const std::vector<std::string_view>& parts) {
    for (std::string_view part : parts)
        if (Text::Utf16Length(part) > kMaxKeyNameLength)
            return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

DWORD CheckKeyDepth(std::size_t baseDepth, const std::vector<std::string_view>& parts) {
    return baseDepth + parts.size() > kMaxKeyDepth ? ERROR_BADKEY : ERROR_SUCCESS;
}

DWORD CheckValueName(std::string_view name) {
    return Text::Utf16Length(name) > kMaxValueNameLength ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

} // namespace Platform::RegistryDetail
