/*
 * Converts the loosely typed values of a dataset row between the forms clients use and each
 * field's declared type. Readers fetch the current value through the dataset and convert it on the
 * way out, turning NULL into a zero of the requested type. Writers pass every value through
 * ConvertToField before storing it. Failures from the database value types are rethrown as
 * rpc::Error, with the field's name in front.
 */
#include "platform/rpc/Field.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/db/Error.h"
#include "platform/rpc/ClientDataSet.h"
#include "platform/rpc/Error.h"

namespace rpc {

namespace {

// Every conversion error goes through here, so each message begins with the field's name.
[[noreturn]] void CannotConvert(const FieldDef& field, const std::string& what) {
    throw Error("Field '" + field.Name + "': " + what);
}

// from_chars accepts no leading plus sign, so one is skipped here. Empty text, trailing characters
// and a value outside int64 all fail.
int64_t ParseInt(const std::string& s, const FieldDef& field) {
    int64_t v = 0;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (b != e && *b == '+') ++b;
    auto [end, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || end != e) CannotConvert(field, "'" + s + "' is not a valid integer value");
    return v;
}

db::Decimal ToDecimal(const db::Value& v, const FieldDef& field) {
    try {
        if (auto p = std::get_if<db::Decimal>(&v)) return *p;
        if (auto p = std::get_if<int32_t>(&v)) return db::Decimal{*p, 0};
        if (auto p = std::get_if<int64_t>(&v)) return db::Decimal{*p, 0};
        if (auto p = std::get_if<std::string>(&v)) return db::Decimal::Parse(*p);
        if (auto p = std::get_if<double>(&v)) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.4f", *p);
            return db::Decimal::Parse(buf);
        }
    } catch (const db::Error& e) {
        CannotConvert(field, e.what());
    }
    CannotConvert(field, "value is not a number");
}

int64_t ToInt(const db::Value& v, const FieldDef& field) {
    if (auto p = std::get_if<int32_t>(&v)) return *p;
    if (auto p = std::get_if<int64_t>(&v)) return *p;
    if (auto p = std::get_if<std::string>(&v)) return ParseInt(*p, field);
    if (auto p = std::get_if<double>(&v)) {
        // A double rounds to the nearest integer and must lie within about ±9.2e18, just inside
        // the int64 range. NaN fails both comparisons, so it is refused as well.
        double r = std::round(*p);
        if (!(r >= -9.2e18 && r <= 9.2e18)) CannotConvert(field, "value out of range");
        return static_cast<int64_t>(r);
    }
    if (std::holds_alternative<db::Decimal>(v)) {
        try {
            // A decimal is rescaled to zero fractional digits and its units are taken; a db::Error
            // from the rescale is reported against the field.
            return std::get<db::Decimal>(v).Rescaled(0).units;
        } catch (const db::Error& e) {
            CannotConvert(field, e.what());
        }
    }
    CannotConvert(field, "value is not a number");
}

int32_t ToInt32(const db::Value& v, const FieldDef& field) {
    // Integer and Boolean fields hold int32, so the 64-bit result must fit: 3000000000, for
    // example, is refused.
    int64_t x = ToInt(v, field);
    if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max())
        CannotConvert(field, "value out of range");
    return static_cast<int32_t>(x);
}

db::DateTime ParseDateTime(const std::string& s, const FieldDef& field) {
    db::DateTime d;
    // The pattern is year-month-day, optionally followed by hour:minute:second.fraction. At least
    // the three date parts must be read, and every part is range-checked (month 1..12, day 1..31,
    // fraction 0..9999).
    int n = std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%d.%d", &d.year, &d.month, &d.day, &d.hour, &d.minute, &d.second,
                        &d.fraction);
    if (n < 3 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 || d.hour < 0 || d.hour > 23 ||
        d.minute < 0 || d.minute > 59 || d.second < 0 || d.second > 59 || d.fraction < 0 || d.fraction > 9999)
        CannotConvert(field, "'" + s + "' is not a valid date and time");
    return d;
}

// Text is returned exactly as stored, and a double prints with 15 significant digits. Any
// alternative not listed, NULL included, gives empty text.
std::string ToText(const db::Value& v) {
    if (auto p = std::get_if<std::string>(&v)) return *p;
    if (auto p = std::get_if<int32_t>(&v)) return std::to_string(*p);
    if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
    if (auto p = std::get_if<db::Decimal>(&v)) return p->ToString();
    if (auto p = std::get_if<db::DateTime>(&v)) return p->ToString();
    if (auto p = std::get_if<double>(&v)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.15g", *p);
        return buf;
    }
    return {};
}

}  // namespace

db::Value ConvertToField(const db::Value& v, const FieldDef& field) {
    // NULL stays NULL whatever the type, and empty text written into any field other than String
    // or Blob also becomes NULL.
    if (db::IsNull(v)) return std::monostate{};
    const auto* text = std::get_if<std::string>(&v);
    if (text && text->empty() && field.Type != db::FieldType::String && field.Type != db::FieldType::Blob)
        return std::monostate{};
    switch (field.Type) {
    case db::FieldType::Integer:
    case db::FieldType::Boolean:
        return ToInt32(v, field);
    case db::FieldType::LargeInt:
        return ToInt(v, field);
    case db::FieldType::String:
    case db::FieldType::Blob:
        return ToText(v);
    case db::FieldType::Decimal:
        try {
            // The decimal is rescaled to the field's own scale.
            return ToDecimal(v, field).Rescaled(field.Scale);
        } catch (const db::Error& e) {
            CannotConvert(field, e.what());
        }
    case db::FieldType::DateTime:
        if (auto p = std::get_if<db::DateTime>(&v)) return *p;
        if (text) return ParseDateTime(*text, field);
        CannotConvert(field, "value is not a date and time");
    case db::FieldType::Double:
        if (auto p = std::get_if<double>(&v)) return *p;
        // stod must consume the whole text, so "1.5x" is refused; a stod failure on bad or
        // out-of-range text ends in the same error.
        if (text) {
            try {
                std::size_t used = 0;
                double d = std::stod(*text, &used);
                if (used == text->size()) return d;
            } catch (const std::exception&) {
            }
            CannotConvert(field, "'" + *text + "' is not a valid floating point value");
        }
        // Other alternatives convert through their decimal or integer value; a date reaches ToInt
        // and is refused there.
        if (std::holds_alternative<db::Decimal>(v)) return std::get<db::Decimal>(v).ToDouble();
        return static_cast<double>(ToInt(v, field));
    // Unknown leaves the switch and reaches the final error.
    case db::FieldType::Unknown:
        break;
    }
    CannotConvert(field, "field has no type");
}

// Each read goes through the dataset; the field itself stores no value.
const db::Value& Field::Value() const { return dataSet_->CurrentValue(index_); }

bool Field::IsNull() const { return db::IsNull(Value()); }

std::string Field::AsString() const { return ToText(Value()); }

int32_t Field::AsInteger() const {
    const db::Value& v = Value();
    return db::IsNull(v) ? 0 : ToInt32(v, def_);
}

int64_t Field::AsLargeInt() const {
    const db::Value& v = Value();
    return db::IsNull(v) ? 0 : ToInt(v, def_);
}

db::Decimal Field::AsDecimal() const {
    const db::Value& v = Value();
    // A NULL decimal reads as zero at the field's own scale.
    return db::IsNull(v) ? db::Decimal{0, def_.Scale} : ToDecimal(v, def_);
}

db::Currency Field::AsCurrency() const {
    const db::Value& v = Value();
    if (db::IsNull(v)) return db::Currency{0};
    try {
        return db::Currency::FromDecimal(ToDecimal(v, def_));
    } catch (const db::Error& e) {
        CannotConvert(def_, e.what());
    }
}

db::DateTime Field::AsDateTime() const {
    const db::Value& v = Value();
    if (db::IsNull(v)) return ZeroDateTime();
    if (auto p = std::get_if<db::DateTime>(&v)) return *p;
    if (auto p = std::get_if<std::string>(&v)) return ParseDateTime(*p, def_);
    CannotConvert(def_, "value is not a date and time");
}

double Field::AsFloat() const {
    const db::Value& v = Value();
    if (db::IsNull(v)) return 0;
    if (auto p = std::get_if<double>(&v)) return *p;
    // Any value other than a double goes through the decimal conversion, so numeric text is parsed
    // here too.
    return ToDecimal(v, def_).ToDouble();
}

// Conversion runs before the dataset is called, so a value that does not convert throws before
// anything is stored.
void Field::SetValue(const db::Value& v) { dataSet_->SetFieldValue(index_, ConvertToField(v, def_)); }
void Field::AsString(const std::string& v) { SetValue(v); }
void Field::AsInteger(int32_t v) { SetValue(v); }
void Field::AsLargeInt(int64_t v) { SetValue(v); }
void Field::AsCurrency(db::Currency v) { SetValue(v.ToDecimal()); }
void Field::AsDecimal(db::Decimal v) { SetValue(v); }
void Field::AsDateTime(db::DateTime v) { SetValue(v); }
void Field::AsFloat(double v) { SetValue(v); }
// Clear skips conversion and stores NULL directly.
void Field::Clear() { dataSet_->SetFieldValue(index_, std::monostate{}); }

}  // namespace rpc
