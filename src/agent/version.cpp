#include "agent/version.h"

#include "common/exception.h"
#include "platform/base/errors.h"
#include "platform/loader/version_resource.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace Rules {

namespace {

const char kLabel[] = "File version: %s";
const char kAction[] = "Getting version data.";

// The runs of decimal digits of a text as numbers; a run beyond the range of
// a signed 32-bit number counts as its largest value.
std::vector<int> VersionNumbers(const char* text) {
    std::vector<int> numbers;
    if (text == nullptr)
        return numbers;
    const char* p = text;
    while (*p != '\0') {
        if (*p < '0' || *p > '9') {
            ++p;
            continue;
        }
        long long value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p - '0');
            if (value > INT_MAX)
                value = INT_MAX;
            ++p;
        }
        numbers.push_back(static_cast<int>(value));
    }
    return numbers;
}

} // namespace

DWORD LoadVersionData(const char* path, CVersionData& data) {
    data.translation = nullptr;
    data.translationLength = 0;
    DWORD size = Platform::GetFileVersionInfoSize(path);
    if (size == 0)
        return Platform::GetLastError();
    if (data.size < size || !data.buffer) {
        data.buffer.reset(new BYTE[size]);
        data.size = size;
    }
    if (!Platform::GetFileVersionInfo(path, data.size, data.buffer.get()))
        Common::RaiseSystemError(Platform::GetLastError(), kLabel, kAction);
    const void* table = nullptr;
    DWORD length = 0;
    // A table shorter than one language and code-page pair counts as empty.
    if (!Platform::VerQueryValue(data.buffer.get(), "\\VarFileInfo\\Translation", &table, &length) ||
        length < 4)
        Common::RaiseSystemError(Platform::ERROR_INVALID_DATA, kLabel, kAction);
    data.translation = static_cast<const BYTE*>(table);
    data.translationLength = length;
    return 0;
}

Common::CAnsiString GetVersionString(const CVersionData& data, const char* name) {
    if (!data.buffer || data.translation == nullptr || data.translationLength < 4 || name == nullptr)
        return Common::CAnsiString();
    unsigned language = data.translation[0] | (data.translation[1] << 8);
    unsigned codePage = data.translation[2] | (data.translation[3] << 8);
    char path[256];
    std::snprintf(path, sizeof(path), "\\StringFileInfo\\%04x%04x\\%s", language, codePage, name);

    const void* value = nullptr;
    DWORD length = 0;
    if (!Platform::VerQueryValue(data.buffer.get(), path, &value, &length) || length == 0)
        return Common::CAnsiString();
    const char* bytes = static_cast<const char*>(value);
    std::size_t narrow = strnlen(bytes, length);
    if (narrow == 0)
        return Common::CAnsiString();
    Common::CAnsiString text;
    if (narrow == 1 && length > 4) {
        // One 8-bit character but more bytes: a 16-bit string.
        std::u16string wide(length / 2, u'\0');
        std::memcpy(wide.data(), bytes, wide.size() * 2);
        wide.resize(std::char_traits<char16_t>::length(wide.c_str()));
        text = Common::Utf16ToUtf8(wide);
    } else {
        text = Common::CAnsiString(bytes, narrow);
    }
    text.ReplaceChar('\n').ReplaceChar('\r').ReplaceChar('|');
    text.CollapseSpaces();
    return text;
}

int CompareVersions(const char* a, const char* b) {
    std::vector<int> left = VersionNumbers(a);
    std::vector<int> right = VersionNumbers(b);
    std::size_t pairs = left.size() < right.size() ? left.size() : right.size();
    for (std::size_t i = 0; i < pairs; ++i)
        if (left[i] != right[i])
            return left[i] > right[i] ? 1 : -1;
    if (left.size() == right.size())
        return 0;
    return left.size() > right.size() ? 1 : -1;
}

Common::CAnsiString ProgramBanner() {
    try {
        CVersionData data;
        if (LoadVersionData(Platform::ExecutablePath().c_str(), data) != 0)
            return Common::CAnsiString();
        return Common::CAnsiString::Formatted("%s %s %s", GetVersionString(data, "FileDescription").c_str(),
                                              GetVersionString(data, "OriginalFilename").c_str(),
                                              GetVersionString(data, "FileVersion").c_str());
    } catch (...) {
        return Common::CAnsiString();
    }
}

} // namespace Rules
