/*
 * Checks the db value types. Decimal text must round-trip exactly, including 15-digit values and
 * INT64_MIN, and malformed or overflowing text must throw. Currency converts from Decimal to four
 * fixed places, rounding half away from zero. UTF-8 to Latin-1 conversion must refuse characters
 * Latin-1 cannot hold and name them in the error.
 */
#include <gtest/gtest.h>

#include "platform/db/Error.h"
#include "platform/db/Text.h"
#include "platform/db/Types.h"

namespace {

TEST(Decimal, TextAndParse) {
    // Each case pairs a value with its exact text. Parsing that text must give back the same units
    // and scale, not just an equal value, so "0.000" keeps scale 3.
    struct {
        db::Decimal d;
        const char* text;
    } cases[] = {{{999999999999999, 3}, "999999999999.999"},
                 {{-999999999999999, 3}, "-999999999999.999"},
                 {{-5, 3}, "-0.005"},
                 {{0, 3}, "0.000"},
                 {{17, 0}, "17"},
                 {{INT64_MIN, 0}, "-9223372036854775808"}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.d.ToString(), c.text);
        db::Decimal back = db::Decimal::Parse(c.text);
        EXPECT_EQ(back.units, c.d.units) << c.text;
        EXPECT_EQ(back.scale, c.d.scale) << c.text;
    }
    EXPECT_THROW(db::Decimal::Parse("1,5"), db::Error);
    EXPECT_THROW(db::Decimal::Parse(""), db::Error);
    // Twenty digits exceed what int64 units can hold, so Parse must throw rather than wrap.
    EXPECT_THROW(db::Decimal::Parse("99999999999999999999"), db::Error);
    // Equality compares values, not representations: 50 at scale 1 is 5.0, and 5000 at scale 3 is
    // 5.000.
    EXPECT_EQ((db::Decimal{50, 1}), (db::Decimal{5000, 3}));
}

TEST(Currency, FromAndToDecimal) {
    EXPECT_EQ(db::Currency::FromDecimal({5000, 3}).units, 50000);
    // Going from scale 3 to Currency's four places multiplies by 10: 999999999999999 becomes
    // 9999999999999990, still inside int64.
    EXPECT_EQ(db::Currency::FromDecimal({999999999999999, 3}).units, 9999999999999990);
    EXPECT_EQ(db::Currency::FromDecimal({-1234, 3}).units, -12340);
    // 123455 at scale 5 is 1.23455. Keeping four places leaves a trailing 5, which rounds away
    // from zero to 12346 (and to -12346 for the negative).
    EXPECT_EQ(db::Currency::FromDecimal({123455, 5}).units, 12346);    // half away from zero
    EXPECT_EQ(db::Currency::FromDecimal({-123455, 5}).units, -12346);
    // ToDecimal rounds the same way when dropping places: 1.2345 to three places is 1.235, units
    // 1235.
    EXPECT_EQ(db::Currency{12345}.ToDecimal(3), (db::Decimal{1235, 3}));
    EXPECT_EQ(db::Currency{50000}.ToString(), "5.0000");
    // INT64_MAX scaled up to four places overflows, so the conversion throws.
    EXPECT_THROW(db::Currency::FromDecimal({INT64_MAX, 0}), db::Error);
}

TEST(Text, Latin1RoundTrip) {
    const std::string utf8 = "A\xC3\xA7\xC3\xA3o \xC3\xA9 \xC3\xBF";  // "Ação é ÿ"
    std::string latin1 = db::Utf8ToLatin1(utf8);
    EXPECT_EQ(latin1, "A\xE7\xE3o \xE9 \xFF");
    EXPECT_EQ(db::Latin1ToUtf8(latin1), utf8);
}

TEST(Text, RefusesWhatLatin1CannotHold) {
    try {
        db::Utf8ToLatin1("pre\xE2\x82\xAC");  // euro sign
        FAIL() << "no error";
    } catch (const db::Error& e) {
        EXPECT_NE(std::string(e.what()).find("U+20AC"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("ISO8859_1"), std::string::npos) << e.what();
    }
    // A multi-byte sequence cut off at the end of the text is invalid UTF-8 and also throws.
    EXPECT_THROW(db::Utf8ToLatin1("bad \xC3"), db::Error);
}

}  // namespace
