// The machine's hex codec and random source, shared by the cipher, the tools and
// the identifiers.
#include "platform/errors.h"
#include "platform/random.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

using namespace Platform;

TEST(Hex, RoundTripsEveryByteAndRefusesWhatIsNotHex) {
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    std::string hex = Text::ToHex(all);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    EXPECT_EQ(hex.substr(hex.size() - 4), "FEFF");
    std::string back;
    ASSERT_TRUE(Text::FromHex(hex, &back));
    EXPECT_EQ(back, all);
    ASSERT_TRUE(Text::FromHex("abCD", &back));
    EXPECT_EQ(back, "\xAB\xCD");

    struct Bad {
        const char* text;
    } const bad[] = {{"A"}, {"ABC"}, {"0G"}, {"-1"}, {" 1"}, {"1\n"}};
    for (const Bad& b : bad) {
        std::string untouched = "kept";
        EXPECT_FALSE(Text::FromHex(b.text, &untouched)) << b.text;
        EXPECT_EQ(untouched, "kept") << b.text;
    }
}

TEST(Random, FillsWholeBuffersThatDiffer) {
    unsigned char a[64] = {}, b[64] = {};
    ASSERT_EQ(RandomBytes(a, sizeof a), ERROR_SUCCESS);
    ASSERT_EQ(RandomBytes(b, sizeof b), ERROR_SUCCESS);
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), sizeof a),
              std::string(reinterpret_cast<char*>(b), sizeof b));
    EXPECT_EQ(RandomBytes(nullptr, 0), ERROR_SUCCESS);
}
