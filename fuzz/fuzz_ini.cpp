// The INI reader and writer on arbitrary file text. The input is the file's text
// and one change (set a key, remove a key or remove a section, with names and a
// value of its own). The reads of the six INI functions must give what the parsed
// view gives; after the change the file must hold the new value (or no longer the
// key or section), every other section and entry must read as before, and a read
// through the cache must see the new text.
#include "common/exception.h"
#include "common/ini.h"
#include "platform/base/errors.h"
#include "platform/base/profile_text.h"
#include "platform/base/text.h"
#include "platform/files/private_profile.h"
#include "support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Common::CAnsiString;
using FuzzSupport::Check;
using Platform::ProfileView;

constexpr const char* kFile = "C:\\fuzz.ini";
std::filesystem::path hostFile;

// What the reader makes of a value as the writer puts it in a line.
std::string ValueAsRead(const std::string& value) {
    Platform::ProfileText::Line line;
    Platform::ProfileText::Classify("k=" + value, line);
    return line.value;
}

void CheckReads(const ProfileView& view, const std::string& text) {
    Common::CMyList<CAnsiString> sections;
    Common::ListIniSections(kFile, sections);
    std::vector<std::string> names = view.Sections();
    Check(sections.Count() == names.size(), "ListIniSections counts another number of sections", text);
    for (std::size_t i = 0; i < names.size() && i < 8; ++i) {
        Check(sections.GetAt(i)->str() == Platform::Text::ToUpper(names[i]), "ListIniSections: another name",
              names[i]);
        Common::CMyList<Common::CIniSectionData> entries;
        Common::ReadIniSection(kFile, names[i].c_str(), entries);
        std::vector<Platform::ProfileEntry> expected = view.Entries(names[i]);
        Check(entries.Count() == expected.size(), "ReadIniSection counts another number of entries",
              names[i]);
        for (std::size_t k = 0; k < expected.size() && k < 16; ++k) {
            const Common::CIniSectionData* entry = entries.GetAt(k);
            Check(entry->key.str() == expected[k].key && entry->value.str() == expected[k].value,
                  "ReadIniSection: another entry", expected[k].key);
            std::string value =
                Common::ReadIniValue(kFile, names[i].c_str(), expected[k].key.c_str(), "?").str();
            Check(value == (expected[k].value.empty() ? "?" : expected[k].value),
                  "ReadIniValue: another value", expected[k].key);
        }
    }
}

// Every entry of the old view, except those the change touched, reads the same
// in the new one.
void CheckOthersKept(const ProfileView& before, const ProfileView& after, const std::string& section,
                     const std::string* key, const std::string& text) {
    std::vector<std::string> kept = after.Sections();
    for (const std::string& name : before.Sections()) {
        bool sameSection = Platform::Text::EqualsNoCase(name, section);
        if (sameSection && key == nullptr)
            continue;
        Check(std::any_of(kept.begin(), kept.end(),
                          [&](const std::string& n) { return Platform::Text::EqualsNoCase(n, name); }),
              "an untouched section vanished", text + " || " + name);
        for (const std::string& k : before.Keys(name)) {
            if (sameSection && Platform::Text::EqualsNoCase(k, *key))
                continue;
            std::string old, now;
            before.Value(name, k, old);
            Check(after.Value(name, k, now), "an untouched entry vanished", text + " || " + name + " / " + k);
            Check(now == old, "an untouched entry changed", text + " || " + name + " / " + k + " = " + now);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const auto& root = FuzzSupport::MakeRoot("[System]\nFamily=NT\nMajor=5\nMinor=1\nComputerName=FUZZ\n"
                                             "[Drives]\nC=fixed\n");
    std::filesystem::create_directories(root / "drives/c");
    hostFile = root / "drives/c/fuzz.ini";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    int change = input.ConsumeIntegralInRange(0, 2); // set, remove the key, remove the section
    // Names and the value as a caller passes them: C strings.
    std::string section = input.ConsumeRandomLengthString(32).c_str();
    std::string key = input.ConsumeRandomLengthString(32).c_str();
    std::string value = input.ConsumeRandomLengthString(64).c_str();
    std::string text = input.ConsumeRemainingBytesAsString();

    FuzzSupport::WriteFile(hostFile, text);
    auto before = ProfileView::Parse(text);
    CheckReads(*before, text);

    Platform::DWORD error = 0;
    switch (change) {
    case 0:
        try {
            Common::WriteIniValue(kFile, section.c_str(), key.c_str(), value.c_str());
        } catch (const Common::CStructException& e) {
            error = e.Code();
        }
        break;
    case 1:
        try {
            Common::DeleteIniKey(kFile, section.c_str(), key.c_str());
        } catch (const Common::CStructException& e) {
            error = e.Code();
        }
        break;
    default:
        if (!Platform::WritePrivateProfileString(section.c_str(), nullptr, nullptr, kFile))
            error = Platform::GetLastError();
        break;
    }
    std::string written = FuzzSupport::ReadFile(hostFile);
    if (error != 0) {
        Check(written == text, "a refused change altered the file", text);
        return 0;
    }
    auto after = ProfileView::Parse(written);
    std::string name(Platform::ProfileText::Trim(section));
    std::string keyName(Platform::ProfileText::Trim(key));
    std::string now;
    if (change == 0) {
        std::string expected = ValueAsRead(value);
        Check(after->Value(name, keyName, now) && now == expected, "the written value does not read back",
              text + " || " + written);
        Check(Common::ReadIniValue(kFile, name.c_str(), keyName.c_str(), "?").str() ==
                  (expected.empty() ? "?" : expected),
              "a read after the write does not see it", written);
    } else if (change == 1) {
        Check(!after->Value(name, keyName, now), "a removed key still reads", written);
    } else {
        std::vector<std::string> keys = after->Keys(name);
        Check(keys.empty(), "a removed section still has keys", written);
    }
    CheckOthersKept(*before, *after, name, change == 2 ? nullptr : &keyName, text);
    return 0;
}
