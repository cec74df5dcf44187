// The file and setup policies: FILEOPENING, FILECREATION, FILEDELETION and
// SETUP, each one driver entry made of all its active rules and exclusions.

#include "agent/layout.h"
#include "common/directory.h"
#include "drivers/factory.h"
#include "engine/rules.h"
#include "platform/base/handle.h"
#include "platform/process/process.h"

#include <algorithm>
#include <cstdlib>

namespace Rules {

namespace {

CAnsiString Expanded(const CAnsiString& text) {
    Common::CDirectory path(text);
    path.ExpandTokens();
    return path.Path();
}

// The separator goes only between items: "a" and then "b" give "a|b".
void Append(CAnsiString& list, const CAnsiString& item) {
    if (!list.IsEmpty())
        list += "|";
    list += item;
}

// The leading digits of the text as a number; anything else reads as 0.
long LeadingNumber(const CAnsiString& text) {
    return std::strtol(text.c_str(), nullptr, 10);
}

} // namespace

std::vector<CAnsiString> CRules::OwnFolderExclusions() {
    std::vector<CAnsiString> patterns;
    for (const CDirectory& folder : {ExeFolder(), BaseFolder(), AgentFolder()}) {
        // Only a full path: a relative one (the agent folder before the start
        // sets it) would exempt a folder of that name anywhere.
        const std::string& path = folder.Path().str();
        const bool full = (path.size() >= 3 && path[1] == ':' && path[2] == '\\') || path.starts_with("\\\\");
        if (!full)
            continue;
        // A leading "*" as the rules get on the NT family: the driver may see
        // the path behind a device prefix. No path holds a second drive.
        CAnsiString pattern = "*" + folder.Combine("*");
        pattern.MakeUpper();
        if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end())
            patterns.push_back(pattern);
    }
    return patterns;
}

// Gives the expanded path of an exclusion, ">C:\Data" becoming "C:\Data", and an empty text for an
// ordinary rule. All ">" characters are removed, not just the leading one.
CAnsiString CRules::FileExclusionPattern(const CAnsiString& text) {
    if (!text.StartsWith(">"))
        return CAnsiString();
    CAnsiString exclusion = text;
    exclusion.RemoveAll(">");
    return Expanded(exclusion);
}

// Splits a rule into its pattern and an optional close flag after "?". On NT "game.exe?1" gives
// "*game.exe" with close true; "game.exe?0" or plain "game.exe" gives the same pattern with close
// false. An empty result means there is no rule to apply.
CAnsiString CRules::FileRulePattern(const CAnsiString& text, bool nt, bool* close) {
    if (close != nullptr)
        *close = false;
    if (text.StartsWith(">"))
        return CAnsiString();
    const CAnsiString expanded = Expanded(text);
    if (expanded.IsEmpty())
        return CAnsiString();
    Common::CMyList<CAnsiString> pieces;
    expanded.Split("?", pieces);
    if (pieces.IsEmpty() || pieces.GetAt(0)->IsEmpty())
        return CAnsiString();
    CAnsiString pattern = *pieces.GetAt(0);
    if (close != nullptr)
        *close = pieces.Count() >= 2 && LeadingNumber(*pieces.GetAt(1)) != 0;
    if (nt && !pattern.StartsWith("*"))
        pattern = "*" + pattern;
    return pattern;
}

std::uint32_t CRules::ApplyFilePolicies(std::size_t slot, const char* section) {
    Common::CScopedLock lock(lock_);
    const bool nt = Drivers::RunningFamily() == Drivers::OsFamily::NT;
    CAnsiString expandedList;
    CAnsiString storedList;
    CAnsiString exclusions;
    std::uint32_t rules = 0;
    std::int32_t category = kCategoryNone;

    for (const auto& [text, entry] : stores_.Slot(slot)) {
        category = entry.category;
        if (entry.state != 1)
            continue;
        if (entry.value.starts_with(">")) {
            Append(exclusions, FileExclusionPattern(entry.value));
            continue;
        }
        bool close = false;
        const CAnsiString pattern = FileRulePattern(entry.value, nt, &close);
        if (pattern.IsEmpty())
            continue;
        if (nt)
            Append(expandedList, pattern);
        storedList += "|";
        storedList.str().append(entry.value);
        if (close && (category == kCategorySetup || category == kCategoryFileOpening))
            StartProgramCloser(pattern);
        ++rules;
    }
    if (rules == 0)
        return 0;
    for (const CAnsiString& own : OwnFolderExclusions())
        Append(exclusions, own);
    RouteEntry(category, nt ? expandedList : storedList, exclusions);
    RecordApplied(MakeEntry(1, section, currentUser_.name, storedList, kScopeUser));
    return rules;
}

void CRules::StartProgramCloser(const CAnsiString& pattern) {
    // The pattern is the closer's one argument, whatever it holds: the program
    // is started directly, never through a shell.
    const CAnsiString closer = WindowsFolder().Combine("Haltapp.exe");
    const std::string line =
        Platform::QuoteArgument(closer.str()) + " " + Platform::QuoteArgument(pattern.str());
    Platform::PROCESS_INFORMATION started;
    // A failed start is ignored and the rule still goes to the driver. Closing the process handle
    // does not end the closer, which runs on unattended.
    if (Platform::CreateProcess(closer.c_str(), line.c_str(), Platform::CREATE_NO_WINDOW, nullptr, &started))
        Platform::CloseHandle(started.hProcess);
}

} // namespace Rules
