#include "common/ini.h"

#include "common/directory.h"
#include "common/exception.h"
#include "platform/files/private_profile.h"

#include <string>

namespace Common {

namespace {

constexpr const char* kLabel = "Initialization file:";

// The existence test of a file search on the exact path. A bare file name is
// looked for where the profile functions take it from: the Windows folder. The
// reads need no such test: the profile reader reports a missing file (and never
// makes one), so they go to it directly and the path is resolved once.
bool FileExists(const CAnsiString& file) {
    return !file.IsEmpty() && CDirectory(CAnsiString(Platform::ProfileFilePath(file.str()))).Exists();
}

void Update(const CAnsiString& file, const CAnsiString& section, const std::string* key,
            const std::string* value, const char* action) {
    bool existed = FileExists(file);
    Platform::DWORD error = Platform::UpdateProfile(file.str(), section.str(), key, value);
    if (error != 0)
        RaiseSystemError(error, kLabel, action);
    if (!existed && FileExists(file))
        MakeHidden(CAnsiString(Platform::ProfileFilePath(file.str())));
}

} // namespace

CAnsiString ReadIniValue(const CAnsiString& file, const CAnsiString& section, const CAnsiString& key,
                         const CAnsiString& defaultValue) {
    auto view = Platform::LoadProfile(file.str());
    std::string value;
    if (!view || !view->Value(section.str(), key.str(), value) || value.empty())
        return defaultValue;
    return CAnsiString(std::move(value));
}

void WriteIniValue(const CAnsiString& file, const CAnsiString& section, const CAnsiString& key,
                   const CAnsiString& value) {
    Update(file, section, &key.str(), &value.str(), "Writing key data.");
}

void DeleteIniKey(const CAnsiString& file, const CAnsiString& section, const CAnsiString& key) {
    Update(file, section, &key.str(), nullptr, "Deleting key.");
}

void DeleteTaskSection(const CAnsiString& section) {
    CAnsiString taskFile = TaskFilePath();
    if (taskFile.IsEmpty())
        RaiseSystemError(3, kLabel, "Deleting Section.");
    Update(taskFile, section, nullptr, nullptr, "Deleting Section.");
}

std::size_t ListIniSections(const CAnsiString& file, CMyList<CAnsiString>& list) {
    list.Clear();
    auto view = Platform::LoadProfile(file.str());
    if (!view)
        return 0;
    for (const std::string& name : view->Sections())
        list.Add(CAnsiString(name).MakeUpper());
    return list.Count();
}

std::size_t ReadIniSection(const CAnsiString& file, const CAnsiString& section,
                           CMyList<CIniSectionData>& list) {
    list.Clear();
    if (section.IsEmpty())
        return 0;
    // One snapshot of the file for the key names and their values, so that the
    // whole section costs one parse (or none, when the file is cached).
    auto view = Platform::LoadProfile(file.str());
    if (!view)
        return 0;
    view->ForEachEntry(section.str(), [&](const std::string& key, const std::string& value) {
        list.Add(CIniSectionData{CAnsiString(key), CAnsiString(value)});
    });
    return list.Count();
}

} // namespace Common
