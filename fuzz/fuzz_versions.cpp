// CompareVersions against a reference that compares the runs of digits as
// numbers written out (leading zeros dropped, every number above 2147483647
// counting as 2147483647), and the order's own laws: a text equals itself, the
// comparison turns round when the texts swap, and it is transitive.
#include "agent/version.h"
#include "support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Numbers(const std::string& text) {
    static const std::string kMax = "2147483647";
    std::vector<std::string> numbers;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        std::string run = text.substr(start, i - start);
        run.erase(0, std::min(run.find_first_not_of('0'), run.size()));
        if (run.size() > kMax.size() || (run.size() == kMax.size() && run > kMax))
            run = kMax;
        numbers.push_back(run);
    }
    return numbers;
}

int CompareNumber(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a < b ? -1 : (a == b ? 0 : 1);
}

int Reference(const std::string& a, const std::string& b) {
    std::vector<std::string> left = Numbers(a), right = Numbers(b);
    for (std::size_t i = 0; i < left.size() && i < right.size(); ++i)
        if (int order = CompareNumber(left[i], right[i]))
            return order;
    if (left.size() == right.size())
        return 0;
    return left.size() < right.size() ? -1 : 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Texts as C strings: a zero byte ends one, as it would for the caller.
    std::string a = input.ConsumeRandomLengthString(256).c_str();
    std::string b = input.ConsumeRandomLengthString(256).c_str();
    std::string c = input.ConsumeRemainingBytesAsString().c_str();

    int ab = Rules::CompareVersions(a.c_str(), b.c_str());
    FuzzSupport::Check(ab == Reference(a, b), "CompareVersions differs from the reference", a + " | " + b);
    FuzzSupport::Check(Rules::CompareVersions(b.c_str(), a.c_str()) == -ab, "not antisymmetric",
                       a + " | " + b);
    FuzzSupport::Check(Rules::CompareVersions(a.c_str(), a.c_str()) == 0, "a text differs from itself", a);
    int bc = Rules::CompareVersions(b.c_str(), c.c_str());
    int ac = Rules::CompareVersions(a.c_str(), c.c_str());
    if (ab <= 0 && bc <= 0)
        FuzzSupport::Check(ac == ((ab == 0 && bc == 0) ? 0 : -1), "not transitive",
                           a + " | " + b + " | " + c);
    return 0;
}
