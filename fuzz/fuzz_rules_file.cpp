// The reading of a rules file (Rules.rls) on arbitrary text, with a line limit
// taken from the input: every line must come back with the value the INI reader
// gives its key, the line limit must hold, and each line is judged as the engine
// judges it, the port and web-window texts of the accepted entries read as the
// appliers read them.
#include "engine/rules_file.h"
#include "platform/base/profile_text.h"
#include "policies/categories.h"
#include "policies/entry_text.h"
#include "support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

namespace {

using FuzzSupport::Check;

// Lines that are neither blank nor comments, as the limit counts them.
std::size_t CountedLines(std::string_view text) {
    std::size_t counted = 0;
    Platform::ProfileText::ForEachLine(text, [&](const Platform::ProfileText::Line& line) {
        using Platform::ProfileText::Kind;
        counted += line.kind != Kind::Blank && line.kind != Kind::Comment;
    });
    return counted;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    Rules::PackageLimits limits;
    limits.maxRulesFileLines = input.ConsumeIntegralInRange<std::uint32_t>(1, 64);
    std::string text = input.ConsumeRemainingBytesAsString();

    Rules::RulesFileReading reading = Rules::ParseRulesText(text, limits);
    const Rules::RulesFileContent& content = reading.content;
    bool over = CountedLines(text) > limits.maxRulesFileLines;
    Check(over == (reading.verdict == Rules::PackageVerdict::TooManyLines), "the line limit is misjudged",
          text);
    if (over) {
        Check(content.lines.empty() && content.sections.empty(), "a refused file still gives lines", text);
        return 0;
    }
    Check(reading.verdict == Rules::PackageVerdict::Taken, "a text within the limit is refused", text);

    auto view = Platform::ProfileView::Parse(text);
    std::string value;
    if (content.version != "0.0.0")
        Check(view->Value("PARAMETERS", "VERSION", value) && value == content.version,
              "the version is not the INI reader's", text);

    Common::CMyList<Common::CAnsiString> addresses;
    addresses.Add("10.1.2.3");
    std::size_t previous = 0;
    for (const Rules::RulesLine& line : content.lines) {
        Check(line.number > previous, "line numbers out of order", text);
        previous = line.number;
        bool firstCopy = line.skip != Rules::LineSkip::OutsideSection &&
                         line.skip != Rules::LineSkip::RepeatedSection &&
                         line.skip != Rules::LineSkip::NotAnEntry;
        if (firstCopy)
            Check(view->Value(line.section, line.key, value) && value == line.value,
                  "a line's value is not the INI reader's",
                  line.section + " / " + line.key + " = " + line.value);

        Rules::LineOutcome outcome = Rules::JudgeLine(line, "FUZZ", addresses);
        if (outcome.skip != Rules::LineSkip::None)
            continue;
        const std::string& entry = outcome.entry.value.str();
        switch (outcome.entry.category) {
        case Rules::kCategoryBlockedPorts:
        case Rules::kCategoryAuthPorts:
            Rules::PortOfText(entry);
            break;
        case Rules::kCategoryInternet: {
            Rules::InternetWindow window = Rules::ParseInternetWindow(entry);
            Check((window.ClosedHours() & ~Rules::kWholeDay) == 0, "a web window closes hours beyond 23",
                  entry);
            Check(window.Weekday() >= 0 && window.Weekday() < 7, "a web window on no weekday", entry);
            break;
        }
        default:
            break;
        }
        Rules::Printable(entry);
    }
    return 0;
}
