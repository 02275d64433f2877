#pragma once
// Values carried between the program and the database.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace db {

// Exact fixed-point number: units / 10^scale. NUMERIC(15,3) reads as scale 3.
struct Decimal {
    int64_t units = 0;
    int scale = 0;  // decimals, 0..18

    // Exact text with `scale` decimals, '.' as separator: "-12.500".
    std::string ToString() const;
    // Parses "[-+]digits[.digits]"; throws db::Error on anything else or on overflow.
    static Decimal Parse(std::string_view text);
    // Same value at another scale; rounds half away from zero when decimals are dropped,
    // throws db::Error on overflow.
    Decimal Rescaled(int newScale) const;
    double ToDouble() const;
};
// Compare by value: Decimal{50,1} == Decimal{5000,3}.
bool operator==(const Decimal& a, const Decimal& b);
std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

// Four-decimal fixed point: a 64-bit count of ten-thousandths.
struct Currency {
    int64_t units = 0;

    static Currency FromDecimal(const Decimal& d);   // rounds beyond 4 decimals
    Decimal ToDecimal() const { return Decimal{units, 4}; }
    Decimal ToDecimal(int scale) const;               // rounds when scale < 4
    std::string ToString() const { return ToDecimal().ToString(); }  // "5.0000"
    static Currency Parse(std::string_view text);

    friend bool operator==(const Currency&, const Currency&) = default;
    friend auto operator<=>(const Currency&, const Currency&) = default;
};
inline Currency ToCurrency(const Decimal& d) { return Currency::FromDecimal(d); }
inline Decimal ToDecimal(const Currency& c) { return c.ToDecimal(); }

// Calendar date and time of day; fraction in 1/10000 s (the server's resolution).
struct DateTime {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0, fraction = 0;

    // "YYYY-MM-DD HH:MM:SS.ffff"
    std::string ToString() const;
    // Local time of this machine.
    static DateTime Now();

    friend bool operator==(const DateTime&, const DateTime&) = default;
    friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// NULL | INTEGER | BIGINT | text (UTF-8) | fixed point | timestamp | double.
using Value = std::variant<std::monostate, int32_t, int64_t, std::string, Decimal, DateTime, double>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

enum class FieldType {
    Unknown,
    Integer,   // SMALLINT, INTEGER (value int32_t)
    LargeInt,  // BIGINT (value int64_t)
    String,    // CHAR, VARCHAR, text BLOB (value std::string, UTF-8)
    Decimal,   // NUMERIC/DECIMAL with decimals (value db::Decimal)
    DateTime,  // TIMESTAMP, DATE, TIME (value db::DateTime)
    Double,    // FLOAT, DOUBLE PRECISION (value double)
    Boolean,   // BOOLEAN (value int32_t 0/1)
    Blob,      // binary BLOB (value std::string, raw bytes)
};

enum class TxAccess { ReadWrite, ReadOnly };

}  // namespace db
