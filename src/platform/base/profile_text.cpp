#include "platform/base/profile_text.h"

#include "platform/base/text.h"

namespace Platform {

namespace ProfileText {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

namespace {

std::string_view CutAtZero(std::string_view text) {
    std::size_t zero = text.find('\0');
    return zero == std::string_view::npos ? text : text.substr(0, zero);
}

} // namespace

void Classify(std::string_view content, Line& line) {
    std::string_view text = Trim(content);
    if (text.empty()) {
        line.kind = Kind::Blank;
        return;
    }
    if (text.front() == ';') {
        line.kind = Kind::Comment;
        return;
    }
    if (text.front() == '[') {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            line.kind = Kind::Other;
            return;
        }
        line.kind = Kind::Section;
        line.name.assign(Trim(CutAtZero(text.substr(1, close - 1))));
        return;
    }
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        line.kind = Kind::Other;
        return;
    }
    std::string_view key = Trim(CutAtZero(text.substr(0, eq)));
    if (key.empty()) {
        line.kind = Kind::Other;
        return;
    }
    std::string_view value = Trim(text.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    line.kind = Kind::Entry;
    line.name.assign(key);
    line.value.assign(CutAtZero(value));
}

std::vector<Line> ScanLines(std::string_view text) {
    std::vector<Line> lines;
    ForEachLine(text, [&](const Line& line) { lines.push_back(line); });
    return lines;
}

} // namespace ProfileText

using namespace ProfileText;

// ---- ProfileView -------------------------------------------------------------

std::shared_ptr<const ProfileView> ProfileView::Parse(std::string_view text) {
    auto view = std::make_shared<ProfileView>();
    Section* current = nullptr;
    std::string upper;
    ForEachLine(text, [&](Line& line) {
        if (line.kind == Kind::Section) {
            upper = Text::ToUpper(line.name);
            auto [it, inserted] = view->index_.emplace(upper, view->sections_.size());
            if (inserted) {
                view->sections_.push_back(Section{line.name, {}, {}, {}});
                current = &view->sections_.back();
            } else {
                current = nullptr; // a later copy of a section: its entries are not seen
            }
        } else if (line.kind == Kind::Entry && current != nullptr) {
            upper = Text::ToUpper(line.name);
            auto it = current->index.emplace(upper, current->entries.size()).first;
            current->firstOf.push_back(it->second);
            current->entries.push_back(ProfileEntry{line.name, line.value});
        }
    });
    return view;
}

const ProfileView::Section* ProfileView::Find(std::string_view section) const {
    auto it = index_.find(Text::ToUpper(section));
    return it == index_.end() ? nullptr : &sections_[it->second];
}

bool ProfileView::Value(std::string_view section, std::string_view key, std::string& value) const {
    const Section* s = Find(section);
    if (s == nullptr)
        return false;
    auto it = s->index.find(Text::ToUpper(key));
    if (it == s->index.end())
        return false;
    value = s->entries[it->second].value;
    return true;
}

std::vector<std::string> ProfileView::Sections() const {
    std::vector<std::string> names;
    names.reserve(sections_.size());
    for (const auto& s : sections_)
        if (!s.name.empty())
            names.push_back(s.name);
    return names;
}

std::vector<std::string> ProfileView::Keys(std::string_view section) const {
    std::vector<std::string> keys;
    if (const Section* s = Find(section))
        for (const auto& e : s->entries)
            keys.push_back(e.key);
    return keys;
}

std::vector<ProfileEntry> ProfileView::Entries(std::string_view section) const {
    std::vector<ProfileEntry> entries;
    ForEachEntry(section, [&](const std::string& key, const std::string& value) {
        entries.push_back(ProfileEntry{key, value});
    });
    return entries;
}

} // namespace Platform
