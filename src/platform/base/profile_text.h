// The text of a profile (INI) file: its lines as the reader and the writer see
// them, and the parsed, immutable view that lookups use. Depends on nothing but
// the text helpers, so the components that read their own settings files (the
// cipher, the MIB agent) read them by the same rules as the machine's profile
// functions.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Platform {

namespace ProfileText {

enum class Kind { Blank, Comment, Section, Entry, Other };

struct Line {
    std::size_t begin = 0;      // first byte of the line (after a byte-order mark)
    std::size_t contentEnd = 0; // before the CR LF or LF
    std::size_t next = 0;       // first byte of the next line
    Kind kind = Kind::Blank;
    std::string name;  // section name or key
    std::string value; // the entry's value
};

inline bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The text without the blanks (spaces, tabs) at either end.
std::string_view Trim(std::string_view text);

// Fills the kind, name and value of one line's content (without its line end).
void Classify(std::string_view content, Line& line);

// Calls f(line) for every line of the text; the line object is reused.
template <class F>
void ForEachLine(std::string_view text, F&& f) {
    std::size_t pos = 0;
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        pos = 3;
    Line line;
    while (pos < text.size()) {
        line.begin = pos;
        std::size_t lf = text.find('\n', pos);
        std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        line.next = lf == std::string_view::npos ? text.size() : lf + 1;
        if (end > pos && text[end - 1] == '\r')
            --end;
        line.contentEnd = end;
        line.name.clear();
        line.value.clear();
        Classify(text.substr(pos, end - pos), line);
        f(line);
        pos = line.next;
    }
}

std::vector<Line> ScanLines(std::string_view text);

} // namespace ProfileText

struct ProfileEntry {
    std::string key; // as the file spells it
    std::string value;
};

// One parsed file; immutable, shared between readers.
class ProfileView {
public:
    // The value of the first key of that name in the first section of that name.
    bool Value(std::string_view section, std::string_view key, std::string& value) const;
    // Section names in file order, each once, as the file spells them.
    std::vector<std::string> Sections() const;
    // Key names of the first section of that name in file order, duplicates included.
    std::vector<std::string> Keys(std::string_view section) const;
    // Every entry of that section in file order, each key with the value a lookup
    // of its name gives (so duplicate keys carry the first one's value).
    std::vector<ProfileEntry> Entries(std::string_view section) const;
    // The same, handed to f(key, value) one by one without a copy of the section.
    template <class F>
    void ForEachEntry(std::string_view section, F&& f) const {
        if (const Section* s = Find(section))
            for (std::size_t i = 0; i < s->entries.size(); ++i)
                f(s->entries[i].key, s->entries[s->firstOf[i]].value);
    }

    static std::shared_ptr<const ProfileView> Parse(std::string_view text);

private:
    struct Section {
        std::string name;
        std::vector<ProfileEntry> entries;
        std::vector<std::size_t> firstOf;                   // per entry: the first entry of its key
        std::unordered_map<std::string, std::size_t> index; // upper-case key -> first entry
    };
    const Section* Find(std::string_view section) const;

    std::vector<Section> sections_;
    std::unordered_map<std::string, std::size_t> index_; // upper-case name -> first section
};

} // namespace Platform
