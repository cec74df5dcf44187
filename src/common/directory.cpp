#include "common/directory.h"

#include "common/exception.h"
#include "common/registry.h"
#include "common/runtime_library.h"
#include "platform/base/errors.h"
#include "platform/files/environment.h"
#include "platform/files/folders.h"
#include "platform/machine/os_version.h"
#include "platform/machine/paths.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace Common {

namespace {

// ---- Where the machine's folder functions are reached ----------------------
// GetSystemWindowsDirectoryA and SHGetSpecialFolderPathA are taken at run time
// from KERNEL32.DLL and SHELL32.DLL; the program and common files folders are
// values of HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion.

constexpr const char* kCurrentVersionKey = "Software\\Microsoft\\Windows\\CurrentVersion";

// Empty when the function cannot be had or fails.
CAnsiString LoadedSystemWindowsDirectory() {
    // A failed lookup is turned into an empty result, which SetFolder takes as the sign to use the
    // ordinary Windows folder instead.
    try {
        CRuntimeLibrary kernel("KERNEL32.DLL");
        auto function =
            kernel.GetFunctionAs<Platform::PFN_GetSystemWindowsDirectoryA>("GetSystemWindowsDirectoryA");
        char buffer[Platform::MAX_PATH] = {};
        unsigned length = function(buffer, Platform::MAX_PATH);
        // A length of MAX_PATH or more is the size the function would have needed, not that of a
        // path in the buffer, so it counts as failure.
        return length == 0 || length >= Platform::MAX_PATH ? CAnsiString() : CAnsiString(buffer);
    } catch (const CStructException&) {
        return CAnsiString();
    }
}

CAnsiString LoadedSpecialFolderPath(int folderId) {
    Platform::PFN_SHGetSpecialFolderPathA function = nullptr;
    CRuntimeLibrary shell("SHELL32.DLL");
    try {
        function = shell.GetFunctionAs<Platform::PFN_SHGetSpecialFolderPathA>("SHGetSpecialFolderPathA");
    } catch (const CStructException&) {
        // The shell's own way, without its path function: the folder of the id.
        return CAnsiString(Platform::GetSpecialFolderPath(folderId, false));
    }
    char buffer[Platform::MAX_PATH] = {};
    // The last argument, 0, asks for the path without creating the folder when it is missing.
    return function(nullptr, buffer, folderId, 0) != 0 ? CAnsiString(buffer) : CAnsiString();
}

// A value of that key; false when it cannot be read.
bool ReadCurrentVersionValue(const char* name, CAnsiString& value) {
    // The output is assigned only after the read has succeeded, so on failure the caller's value
    // is untouched.
    try {
        CRegistry key;
        key.Open(HKEY_LOCAL_MACHINE, kCurrentVersionKey, 0, KEY_READ);
        value = key.ReadString(name);
        return true;
    } catch (const CStructException&) {
        return false;
    }
}

bool ReadProgramFilesDir(CAnsiString& value) {
    return ReadCurrentVersionValue("ProgramFilesDir", value);
}

bool ReadCommonFilesDir(CAnsiString& value) {
    return ReadCurrentVersionValue("CommonFilesDir", value);
}

// -----------------------------------------------------------------------------

struct Token {
    // Written in upper case with both parentheses, because ExpandTokens compares it with
    // upper-cased text.
    const char* text;
    int folderId;
};

// In the order they are tried.
constexpr Token kTokens[] = {
    {"(WIN)", 36},          {"(SYS)", 37},       {"(PROG)", 260},       {"(FONTS)", 20},
    {"(PROFILE)", 40},      {"(STARTUP)", 7},    {"(PROGRAMS)", 2},     {"(STARTMENU)", 11},
    {"(PERSONAL)", 5},      {"(APPDATA)", 26},   {"(LAPPDATA)", 28},    {"(DESKTOPDIR)", 16},
    {"(TEMPLATES)", 21},    {"(CSTARTUP)", 24},  {"(CPROGRAMS)", 23},   {"(CSTARTMENU)", 22},
    {"(CDOCUMENTS)", 46},   {"(CAPPDATA)", 35},  {"(CDESKTOPDIR)", 25}, {"(CTEMPLATES)", 45},
    {"(COMMONFILES)", 259}, {"(TEMPORAL)", 262},
};

// Guards the two paths below. The getters return copies made under the lock, so a caller never
// holds a reference to a string that another thread may be replacing.
std::mutex layoutLock;
CAnsiString rulesFolder;
CAnsiString taskFile;

// Accepts a pattern with exactly a "%s" and then one integer conversion (flags,
// width and precision allowed, "%%" anywhere), so that formatting it with a
// text and a number is always well-defined.
bool IsNamePattern(const char* pattern) {
    if (pattern == nullptr)
        return false;
    // The number of conversions seen so far decides which letter may come next. In "%s%03d.arl"
    // the s makes it 1, then the flag 0 and the width 3 are skipped and the d makes it 2. "%d%s"
    // fails at its first conversion, and "%*d" or "%ld" fail because neither "*" nor a length
    // letter is skipped.
    int conversions = 0;
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0')
            ++p;
        while (*p >= '0' && *p <= '9')
            ++p;
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9')
                ++p;
        }
        char c = *p;
        // A pattern that ends inside a conversion must return here, or the loop's increment would
        // step past the terminator.
        if (c == '\0')
            return false;
        bool ok = conversions == 0 ? c == 's'
                                   : (c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'o');
        if (!ok || ++conversions > 2)
            return false;
    }
    return conversions == 2;
}

// The pattern must have passed IsNamePattern, since the compiler's check of format arguments is
// switched off here. The first call only measures and the second writes.
CAnsiString FormatName(const char* pattern, const CAnsiString& base, int number) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int length = std::snprintf(nullptr, 0, pattern, base.c_str(), number);
    if (length < 0)
        return CAnsiString();
    std::string out(static_cast<std::size_t>(length), '\0');
    // The extra character is the terminator, which lands on the string's own.
    std::snprintf(out.data(), out.size() + 1, pattern, base.c_str(), number);
#pragma GCC diagnostic pop
    return CAnsiString(std::move(out));
}

// Empty pieces are dropped, so C:\a\\b gives "C:", "a" and "b". The leading backslashes of
// \\server\share are lost too, which is why CreateTree looks at the whole path again.
std::vector<std::string> SplitAtBackslashes(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t next = path.find('\\', i);
        if (next == std::string::npos)
            next = path.size();
        if (next > i)
            parts.push_back(path.substr(i, next - i));
        i = next + 1;
    }
    return parts;
}

} // namespace

CMyList<WIN32_FIND_DATAA>& FileSearchList() {
    // Created on the first call and kept for the rest of the run, so the returned reference stays
    // valid, though its contents change with each search.
    static CMyList<WIN32_FIND_DATAA> list;
    return list;
}

void SetRulesFolderPath(const CAnsiString& path) {
    std::lock_guard<std::mutex> lock(layoutLock);
    rulesFolder = path;
}

CAnsiString RulesFolderPath() {
    std::lock_guard<std::mutex> lock(layoutLock);
    return rulesFolder;
}

void SetTaskFilePath(const CAnsiString& path) {
    std::lock_guard<std::mutex> lock(layoutLock);
    taskFile = path;
}

CAnsiString TaskFilePath() {
    std::lock_guard<std::mutex> lock(layoutLock);
    return taskFile;
}

bool MakeHidden(const CAnsiString& path) {
    Platform::DWORD attributes = Platform::GetFileAttributes(path.str());
    if (attributes == Platform::INVALID_FILE_ATTRIBUTES)
        return false;
    // NORMAL is only valid on its own and DIRECTORY cannot be set, so both are removed before
    // HIDDEN is added. Other attributes, such as read-only, are kept.
    attributes &= ~(Platform::FILE_ATTRIBUTE_NORMAL | Platform::FILE_ATTRIBUTE_DIRECTORY);
    return Platform::SetFileAttributes(path.str(), attributes | Platform::FILE_ATTRIBUTE_HIDDEN);
}

void CDirectory::SetFolder(int folderId) {
    switch (folderId) {
    case WindowsFolder: {
        if (Platform::OsMajorVersion() > 4) {
            // The system-wide Windows folder; the per-user one when that cannot be had.
            CAnsiString folder = LoadedSystemWindowsDirectory();
            path_ = folder.IsEmpty() ? CAnsiString(Platform::GetWindowsDirectory()) : folder;
        } else {
            // Older systems: the folder above the system folder.
            std::string system = Platform::GetSystemDirectory();
            // For example, C:\WINNT\system32 gives C:\WINNT.
            std::size_t cut = system.find_last_of('\\');
            path_ = cut == std::string::npos ? CAnsiString() : CAnsiString(system.substr(0, cut));
        }
        break;
    }
    case SystemFolder:
        path_ = Platform::GetSystemDirectory();
        break;
    case CurrentFolder:
        path_ = Platform::GetCurrentDirectory();
        break;
    case ExeFolder:
        path_ = Platform::GetModuleFolder();
        break;
    case ExePath:
        path_ = Platform::GetModuleFileName();
        break;
    case CommonFilesFolder: {
        // Read into a local first, so that a failed read leaves the path as it was.
        CAnsiString value;
        if (ReadCommonFilesDir(value))
            path_ = value;
        break;
    }
    case ProgramFilesFolder: {
        CAnsiString value;
        if (ReadProgramFilesDir(value))
            path_ = value;
        break;
    }
    case WindowsDirectory:
        path_ = Platform::GetWindowsDirectory();
        break;
    case TemporaryFolder:
        path_ = Platform::GetTempPath();
        break;
    default:
        // Takes the ids without a case of their own, among them the shell ids in the token table
        // other than 36 and 37.
        path_ = LoadedSpecialFolderPath(folderId);
        break;
    }
    // Every folder call fills a buffer of MAX_PATH characters.
    if (path_.Length() >= Platform::MAX_PATH && folderId != CommonFilesFolder &&
        folderId != ProgramFilesFolder)
        path_ = CAnsiString();
}

CAnsiString CDirectory::Combine(const CAnsiString& name) const {
    // This test must come first, because back() below needs a non-empty string.
    if (path_.IsEmpty())
        return name;
    if (name.IsEmpty())
        return path_;
    if (path_.str().back() == '\\')
        return path_ + name;
    return path_ + "\\" + name;
}

bool CDirectory::Exists(const CAnsiString& pattern) const {
    Platform::WIN32_FIND_DATAA data;
    Platform::HANDLE search = Platform::FindFirstFile(Combine(pattern).str(), &data);
    // Nothing was opened when the search fails, so only a valid handle is closed.
    if (!Platform::IsValidHandle(search))
        return false;
    Platform::FindClose(search);
    return true;
}

// Works from the root down, one level per piece: for C:\a\b it starts at the drive root, which it
// does not create, then makes C:\a and C:\a\b. Failures on the way are only remembered, and the
// outcome is judged once the last level has been tried.
void CDirectory::CreateTree() const {
    const std::string& path = path_.str();
    std::vector<std::string> parts = SplitAtBackslashes(path);
    CAnsiString start;
    // A drive path needs a first piece of exactly two characters ending in a colon. A network path
    // starts at \\server, so the share is the first level tried and its failure is forgiven if the
    // full path exists at the end.
    if (!parts.empty() && parts[0].size() == 2 && parts[0][1] == ':')
        start = parts[0] + "\\";
    else if (parts.size() >= 2 && path.find("\\\\") != std::string::npos)
        start = CAnsiString::Formatted("\\\\%s", parts[0].c_str());
    else
        RaiseSystemError(Platform::ERROR_PATH_NOT_FOUND, "Directory:", "Creating directory.");

    Platform::DWORD error = Platform::ERROR_SUCCESS;
    CDirectory level(start);
    for (std::size_t i = 1; i < parts.size(); ++i) {
        level = CDirectory(level.Combine(parts[i]));
        if (Platform::CreateDirectory(level.Path().str())) {
            // Only a folder made just now is hidden; one that was already there keeps its
            // attributes.
            MakeHidden(level.Path());
            continue;
        }
        // Read at once, before another platform call can replace the code.
        Platform::DWORD code = Platform::GetLastError();
        if (code != Platform::ERROR_ALREADY_EXISTS && code != Platform::ERROR_CALL_NOT_IMPLEMENTED)
            error = code;
    }
    // By now level is the full path, so its existence outweighs an error from any level above it.
    if (error != Platform::ERROR_SUCCESS && level.Exists())
        error = Platform::ERROR_SUCCESS;
    if (error != Platform::ERROR_SUCCESS)
        RaiseSystemError(error, "Directory:", "Creating directory.");
}

void CDirectory::ExpandTokens() {
    if (path_.IsEmpty())
        return;
    CAnsiString text = path_;
    text.MakeUpper();
    bool wantShort = false;
    if (text.StartsWith("(S_")) {
        text.str().erase(1, 2);
        wantShort = true;
    }
    const Token* found = nullptr;
    for (const Token& token : kTokens) {
        if (text.str().compare(0, std::char_traits<char>::length(token.text), token.text) == 0) {
            found = &token;
            break;
        }
    }
    if (found != nullptr) {
        // A folder that cannot be found gives no path at all, rather than the
        // rest of the text alone ("\\*" would stand for every file).
        path_ = CAnsiString();
        SetFolder(found->folderId);
        text.RemoveAll(found->text);
        if (path_.IsEmpty())
            return;
        // One backslash between the folder and the rest, whether the folder
        // ends with one (a drive root, the temporary folder) or not.
        if (path_.str().back() == '\\' && text.StartsWith("\\"))
            text.str().erase(0, 1);
        path_ += text;
    } else {
        CAnsiString expanded(Platform::ExpandEnvironmentStrings(text.str()));
        if (!expanded.IsEmpty())
            text = expanded;
        path_ = text;
    }
    if (wantShort)
        path_ = ShortPath();
}

CAnsiString CDirectory::ShortPath() const {
    std::string shortPath;
    if (Platform::GetShortPathName(path_.str(), shortPath) != Platform::ERROR_SUCCESS || shortPath.empty())
        return path_;
    return CAnsiString(shortPath);
}

CAnsiString CDirectory::FolderOfFullPath() const {
    std::string full;
    std::size_t filePart = 0;
    if (path_.IsEmpty() || Platform::GetFullPathName(path_.str(), full, &filePart) != Platform::ERROR_SUCCESS)
        return CAnsiString();
    // filePart is the index where the name begins. For C:\a\b.txt it is 5, which leaves C:\a and a
    // backslash to be removed; for C:\b.txt it is 3, the bare root.
    std::string folder = full.substr(0, filePart);
    // Without the name's backslash, but a drive root keeps its own.
    if (folder.size() > 3 && folder.back() == '\\')
        folder.pop_back();
    return CAnsiString(folder);
}

std::size_t CDirectory::FindFiles(const CMyList<CAnsiString>& patterns) const {
    CMyList<WIN32_FIND_DATAA>& list = FileSearchList();
    // Cleared before any search, so a call without matches leaves an empty list rather than older
    // results.
    list.Clear();
    patterns.ForEach([&](const CAnsiString& pattern) {
        CAnsiString trimmed = pattern;
        trimmed.Trim();
        // Without this, Combine would return the folder path itself and the search would look for
        // the folder.
        if (trimmed.IsEmpty())
            return;
        Platform::WIN32_FIND_DATAA data;
        Platform::HANDLE search = Platform::FindFirstFile(Combine(trimmed).str(), &data);
        if (!Platform::IsValidHandle(search))
            return;
        // The first record already came with FindFirstFile, so it is handled before the next one
        // is asked for.
        do {
            if ((data.dwFileAttributes & Platform::FILE_ATTRIBUTE_DIRECTORY) == 0)
                list.Add(data);
        } while (Platform::FindNextFile(search, &data));
        Platform::FindClose(search);
    });
    return list.Count();
}

std::size_t CDirectory::FindFiles(const CAnsiString& patterns) const {
    CMyList<CAnsiString> list;
    // Blanks around the pieces need no care here, since the other overload trims each pattern.
    patterns.Split(",", list);
    return FindFiles(list);
}

CAnsiString CDirectory::UniqueName(const char* pattern, const CAnsiString& base, int digits) const {
    if (!IsNamePattern(pattern))
        return CAnsiString();
    if (digits < 0)
        digits = 0;
    // The limit keeps the count within a 32-bit int: 10^9 fits and 10^10 does not.
    if (digits > 9)
        digits = 9;
    int count = 1;
    // With digits 3 the count is 1000 and the numbers run from 0 to 999; with digits 0 only the
    // number 0 is tried.
    for (int i = 0; i < digits; ++i)
        count *= 10;
    CAnsiString name;
    for (int number = 0; number < count; ++number) {
        name = FormatName(pattern, base, number);
        // The test looks in this object's folder, but the name is returned without it, and no file
        // is created to reserve it.
        if (!Exists(name))
            return name;
    }
    return name;
}

int CDirectory::EmptyRulesFolder() const {
    // Uses the process-wide rules folder; this object's own path plays no part.
    CDirectory rules(RulesFolderPath());
    // This check is essential: with an empty path Combine would give "*.*" alone, and the deletion
    // would apply to the current folder.
    if (rules.Path().IsEmpty())
        return 0;
    return static_cast<int>(Platform::ShellDeleteFiles(rules.Combine("*.*").str()));
}

} // namespace Common
