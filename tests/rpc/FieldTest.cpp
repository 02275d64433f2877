// Conversions a client dataset's fields make when a value is written.

#include <gtest/gtest.h>

#include "platform/rpc/Error.h"
#include "platform/rpc/Field.h"

namespace {

using db::FieldType;

// Only the type and the scale vary between cases.
rpc::FieldDef Def(FieldType t, int scale = 0) { return rpc::FieldDef{"F", t, 8, 18, scale}; }

TEST(FieldConversion, WritesConvertToTheFieldsType) {
    struct Case {
        rpc::FieldDef field;
        db::Value in;
        db::Value out;
    } cases[] = {
        {Def(FieldType::LargeInt), std::string("123"), int64_t(123)},          // the watermark sent as text
        {Def(FieldType::LargeInt), std::string(""), std::monostate{}},         // empty text: NULL
        {Def(FieldType::LargeInt), int32_t(5), int64_t(5)},
        {Def(FieldType::Integer), std::string("+7"), int32_t(7)},
        {Def(FieldType::Decimal, 3), db::Decimal{12345, 4}, db::Decimal{1235, 3}},  // rounds half away
        {Def(FieldType::Decimal, 3), db::Decimal{-12345, 4}, db::Decimal{-1235, 3}},
        {Def(FieldType::Decimal, 3), db::Decimal{999999999999999LL, 3}, db::Decimal{999999999999999LL, 3}},
        {Def(FieldType::Decimal, 3), std::string("-0.5"), db::Decimal{-500, 3}},
        {Def(FieldType::Decimal, 3), int32_t(2), db::Decimal{2000, 3}},
        {Def(FieldType::String), int64_t(42), std::string("42")},
        {Def(FieldType::String), db::Decimal{5000, 3}, std::string("5.000")},
        {Def(FieldType::DateTime), std::string("2024-02-29 23:59:58.1234"), db::DateTime{2024, 2, 29, 23, 59, 58, 1234}},
        {Def(FieldType::Double), std::string("1.5"), 1.5},
    };
    // Decimal{12345, 4} is 1.2345, which at scale 3 rounds to 1.235 (and -1.2345 to -1.235). The
    // integer 2 at scale 3 becomes 2000. On failure the field type is printed as a number.
    for (const auto& c : cases) EXPECT_EQ(rpc::ConvertToField(c.in, c.field), c.out) << static_cast<int>(c.field.Type);
}

TEST(FieldConversion, RefusesWhatDoesNotConvert) {
    struct Case {
        rpc::FieldDef field;
        db::Value in;
    } cases[] = {
        {Def(FieldType::LargeInt), std::string("12a")},
        {Def(FieldType::Integer), int64_t(1) << 40},
        {Def(FieldType::Decimal, 3), std::string("1,5")},
        {Def(FieldType::DateTime), std::string("yesterday")},
        {Def(FieldType::DateTime), int32_t(1)},
    };
    // Each case must throw rpc::Error: text with letters, 2^40 beyond a 32-bit Integer, a comma
    // separator, text that is not a date, and an integer written to a DateTime.
    for (const auto& c : cases) EXPECT_THROW(rpc::ConvertToField(c.in, c.field), rpc::Error);
}

}  // namespace
