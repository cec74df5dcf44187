// Folders: CDirectory holds a folder path and knows the machine's folders by id,
// joins names, tests for existence, creates folder trees and expands the folder
// tokens ("(WIN)", "(PROG)", "(S_PROG)", ...) that paths in rules and settings
// may begin with. Everything the agent creates gets the hidden attribute.
#pragma once

#include "common/list.h"
#include "common/strings.h"
#include "platform/files/files.h"

#include <cstddef>

namespace Common {

using Platform::WIN32_FIND_DATAA;

class CDirectoryBase {
public:
    virtual ~CDirectoryBase() = default;
};

class CDirectory : public CDirectoryBase {
public:
    // The system's own folder ids; ids below 256 are the shell's (CSIDL values).
    enum FolderId : int {
        WindowsFolder = 36,       // the system-wide Windows folder
        SystemFolder = 37,        // the system folder
        CurrentFolder = 256,      // the current folder
        ExeFolder = 257,          // the folder of the running executable
        ExePath = 258,            // the running executable itself
        CommonFilesFolder = 259,  // the common files folder
        ProgramFilesFolder = 260, // the program files folder
        WindowsDirectory = 261,   // the Windows folder
        TemporaryFolder = 262,    // the temporary folder, with its trailing backslash
    };

    CDirectory() = default;
    CDirectory(const char* path) : path_(path) {}        // NOLINT: a path reads as a folder
    CDirectory(const CAnsiString& path) : path_(path) {} // NOLINT
    explicit CDirectory(int folderId) { SetFolder(folderId); }

    const CAnsiString& Path() const { return path_; }
    void SetPath(const CAnsiString& path) { path_ = path; }
    operator const CAnsiString&() const { return path_; } // NOLINT

    // Takes the path of a folder id; an unknown folder leaves the path empty,
    // except for 259 and 260, which leave it unchanged. Never raises.
    void SetFolder(int folderId);

    // The path, a backslash and the name; no backslash when the path ends with
    // one; the name alone for an empty path; the path alone for an empty name.
    CAnsiString Combine(const CAnsiString& name) const;

    // True when a file search for Combine(pattern) finds a file or folder.
    bool Exists(const CAnsiString& pattern = CAnsiString()) const;

    // Creates every missing folder of the path, each new one hidden. A folder
    // that exists is no error, nor is a level that cannot be made when the full
    // path exists in the end (the share of \\server\share\a). Raises "Directory:"
    // / "Creating directory." with the code; a relative path gives 3.
    void CreateTree() const;

    // Replaces a leading folder token by its folder (then the text after it, upper
    // case, with one backslash between the two), or without a token expands
    // %NAME% references; "(S_" asks for the short form. A token whose folder
    // cannot be found leaves the path empty.
    void ExpandTokens();

    // The short form of the path; the path itself when there is none.
    CAnsiString ShortPath() const;

    // The folder part of the full form of the path ("C:\a" for "C:\a\b.txt", "C:\"
    // for "C:\b.txt"); empty when the path has no full form.
    CAnsiString FolderOfFullPath() const;

    // Clears the process-wide search list and fills it with the find record of
    // every file (not folder) in this folder that one of the patterns matches.
    // Returns the list's count.
    std::size_t FindFiles(const CMyList<CAnsiString>& patterns) const;
    // The patterns separated by "," (blanks around each are ignored).
    std::size_t FindFiles(const CAnsiString& patterns) const;

    // Formats the pattern (a "%s" and then one integer conversion, e.g. "%s%03d.arl")
    // with the base and 0, 1, 2, ... up to 10^digits - 1 and returns the first name
    // that Exists does not find; when all exist, the last one tried. A pattern with
    // other conversions gives an empty name. digits is taken between 0 and 9.
    CAnsiString UniqueName(const char* pattern, const CAnsiString& base, int digits) const;

    // Deletes everything in the rules folder ("*.*"); 0 or the first failure's code.
    // Does nothing (0) while the rules folder is not known.
    int EmptyRulesFolder() const;

private:
    CAnsiString path_;
};

// The results of the last CDirectory::FindFiles, process-wide.
CMyList<WIN32_FIND_DATAA>& FileSearchList();

// Process-wide folders that the installation layout sets at start and that this
// foundation needs itself: the rules folder (EmptyRulesFolder) and the task file
// Task.ini (DeleteTaskSection). Empty until set. Safe to call from any thread.
void SetRulesFolderPath(const CAnsiString& path);
CAnsiString RulesFolderPath();
void SetTaskFilePath(const CAnsiString& path);
CAnsiString TaskFilePath();

// Gives the path the hidden attribute; false when the platform refused.
bool MakeHidden(const CAnsiString& path);

} // namespace Common
