// The wildcard matcher and the pattern index against a plain reference matcher:
// "*" any run, "?" one character, letters A-Z without regard to case, every
// other byte as it is. The input is a text and a list of patterns; every pattern
// must match as the reference says, and the index must find the first pattern the
// reference matches.
#include "common/strings.h"
#include "platform/base/pattern_index.h"
#include "platform/base/text.h"
#include "support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

namespace {

char Folded(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the pattern matches the whole text: a table of which pattern prefixes
// match which text prefixes.
bool ReferenceMatch(std::string_view text, std::string_view pattern) {
    std::vector<char> row(text.size() + 1, 0), next(text.size() + 1, 0);
    row[0] = 1; // the empty pattern matches the empty text
    for (char p : pattern) {
        std::fill(next.begin(), next.end(), 0);
        for (std::size_t t = 0; t <= text.size(); ++t) {
            if (p == '*')
                next[t] = row[t] || (t > 0 && next[t - 1]);
            else if (t > 0)
                next[t] = row[t - 1] && (p == '?' || Folded(p) == Folded(text[t - 1]));
        }
        row.swap(next);
    }
    return row[text.size()] != 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::string text = input.ConsumeRandomLengthString(512);
    std::vector<std::string> patterns;
    while (input.remaining_bytes() > 0 && patterns.size() < 16)
        patterns.push_back(input.ConsumeRandomLengthString(128));

    std::size_t first = Platform::Text::PatternIndex::npos;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        bool expected = ReferenceMatch(text, patterns[i]);
        FuzzSupport::Check(Platform::Text::WildcardMatch(text, patterns[i]) == expected,
                           "WildcardMatch differs from the reference", text + " | " + patterns[i]);
        FuzzSupport::Check(Common::CAnsiString(text).WildcardMatch(patterns[i]) == expected,
                           "CAnsiString::WildcardMatch differs from the reference",
                           text + " | " + patterns[i]);
        if (expected && first == Platform::Text::PatternIndex::npos)
            first = i;
    }
    Platform::Text::PatternIndex index(patterns);
    FuzzSupport::Check(index.FirstMatch(text) == first, "PatternIndex finds another first match", text);
    return 0;
}
