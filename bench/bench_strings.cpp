// The file-rule check: one path against a list of patterns, as the file
// protection does on every access.
#include "common/list.h"
#include "common/strings.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Times wildcard matching and list splitting on inputs built before the timed loops. The pattern
// list here starts with 12 fixed entries and gains four per round, so 22 rounds (i from 0 to 21)
// give exactly 100; the final resize trims only if the fixed part changes to a count that no
// longer fits.
std::vector<std::string> FilePatterns() {
    std::vector<std::string> patterns = {
        "C:\\WINDOWS\\SYSTEM32\\*.CPL",
        "*\\REGEDIT.EXE",
        "*\\SETUP*.EXE",
        "?:\\GAMES\\*",
        "C:\\PROGRAM FILES\\*\\*.DLL",
        "*.MP3",
        "*.AVI",
        "*\\TEMP\\*.TMP",
        "C:\\USERS\\*\\DESKTOP\\*.LNK",
        "*\\INSTALL?.EXE",
        "\\\\SERVER\\SHARE\\*",
        "*\\*\\*\\*\\*.BAK",
    };
    for (int i = 0; patterns.size() < 100; ++i) {
        std::string n = std::to_string(i);
        patterns.push_back("C:\\DATA\\PROJECT" + n + "\\*\\*.DOC?");
        patterns.push_back("*\\TOOL" + n + "??.EXE");
        patterns.push_back("D:\\SHARE\\*\\ARCHIVE" + n + "*.ZIP");
        patterns.push_back("*" + n + "*.T?T");
    }
    patterns.resize(100);
    return patterns;
}

void BM_WildcardPathAgainst100Patterns(benchmark::State& state) {
    const std::vector<std::string> patterns = FilePatterns();
    // The path fits none of the patterns, so hits stays 0 and the figure is the cost of rejecting
    // all 100.
    const Common::CAnsiString path("C:\\Documents and Settings\\jdoe\\Local Settings\\Application "
                                   "Data\\Vendor\\Product\\cache\\0123456789abcdef\\report-final.docx");
    for (auto _ : state) {
        int hits = 0;
        for (const std::string& pattern : patterns)
            hits += path.WildcardMatch(pattern) ? 1 : 0;
        benchmark::DoNotOptimize(hits);
    }
    // An item is one pattern tested, so the rate is matches per second.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(patterns.size()));
}
BENCHMARK(BM_WildcardPathAgainst100Patterns);

// The worst case for a matcher: many stars and a long text that almost matches.
void BM_WildcardManyStarsLongText(benchmark::State& state) {
    // The text has no 'b', so the closing "*b" can never match, however the 50 "*a" before it are
    // placed. A matcher that retried every placement would blow up here.
    const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
    std::string pattern;
    for (int i = 0; i < 50; ++i)
        pattern += "*a";
    pattern += "*b";
    for (auto _ : state)
        benchmark::DoNotOptimize(Common::WildcardMatch(text, pattern));
}
// The second text is 16 times longer, so comparing the two times shows how the cost grows with
// length.
BENCHMARK(BM_WildcardManyStarsLongText)->Arg(256)->Arg(4096);

// The joined list, "|C:\PATH0\*.EXE|C:\PATH1\*.EXE" and so on to 99, is built once; only Split is
// timed.
void BM_SplitList(benchmark::State& state) {
    Common::CAnsiString list;
    for (int i = 0; i < 100; ++i)
        list += Common::CAnsiString::Formatted("|C:\\PATH%d\\*.EXE", i);
    Common::CMyList<Common::CAnsiString> items;
    for (auto _ : state)
        benchmark::DoNotOptimize(list.Split("|", items));
}
BENCHMARK(BM_SplitList);

} // namespace
