/*
 * Checks central's UTF-16 helpers. ReverseUtf16 reverses by UTF-16 code unit rather than by
 * character, so a surrogate pair comes out split and swapped. Reversing twice still restores the
 * input. ToUtf16 turns each byte sequence it cannot decode into U+FFFD.
 */
#include <gtest/gtest.h>

#include "central/Utf16Text.h"

namespace {

TEST(Utf16TextTest, ReversesCodeUnits) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc", "cba"},
        {"", ""},
        {"ação", "oãça"},
        // U+1F600 is the pair D83D DE00: reversed, the low unit comes first.
        {"a\xF0\x9F\x98\x80", "\xED\xB8\x80\xED\xA0\xBD" "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(central::ReverseUtf16(c.in), c.out) << c.in;
}

TEST(Utf16TextTest, TwoReversalsGiveTheTextBack) {
    // Two of these inputs hold characters beyond the 16-bit range. The round trip therefore passes
    // only if the split surrogates left by the first reversal survive into the second.
    for (std::string s : {"x\xF0\x9F\x98\x80y\xF0\x90\x8D\x88", "plain", "ç"})
        EXPECT_EQ(central::ReverseUtf16(central::ReverseUtf16(s)), s);
}

TEST(Utf16TextTest, BytesThatAreNoUtf8ReadAsReplacement) {
    EXPECT_EQ(central::ToUtf16("a\xFF" "b"), (std::u16string{u'a', 0xFFFD, u'b'}));
    EXPECT_EQ(central::ToUtf16("\xC0\x80"), (std::u16string{0xFFFD, 0xFFFD}));  // overlong
    EXPECT_EQ(central::ToUtf16("\xE2\x82"), (std::u16string{0xFFFD, 0xFFFD}));  // cut short
}

}  // namespace
