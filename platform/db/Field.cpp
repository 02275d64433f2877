/*
 * Converts the variant value of a row's column to the type a caller asks for. All integer reads
 * share one routine that widens to int64; AsInteger then checks the 32-bit range. Text is trimmed
 * of blanks and tabs before parsing. Kinds with no sensible conversion throw db::Error naming the
 * field. A NULL (monostate) reads as zero, an empty string or a default DateTime in every
 * accessor.
 */
#include "platform/db/Field.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/db/Error.h"

namespace db {
namespace {

// Only spaces and tabs are stripped, so a number followed by a newline still fails to parse.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

[[noreturn]] void CannotConvert(const std::string& field, const char* to) {
    throw Error("Field \"" + field + "\" cannot be read as " + to);
}

// A Decimal goes through Rescaled(0) and its units are returned. A double is rounded half away
// from zero by llround. DateTime values and any other kinds throw.
int64_t ToInt64(const Field& f) {
    return std::visit(
        [&](const auto& x) -> int64_t {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) return 0;
            else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) return x;
            else if constexpr (std::is_same_v<T, Decimal>) return x.Rescaled(0).units;
            else if constexpr (std::is_same_v<T, double>) {
                // The negated test also rejects NaN, since every comparison with NaN is false.
                // 9.2e18 stays just under the int64 limit of about 9.22e18, so llround cannot
                // overflow.
                if (!(std::fabs(x) < 9.2e18)) CannotConvert(f.Name(), "an integer");
                return std::llround(x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                auto s = Trim(x);
                int64_t v = 0;
                auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
                // from_chars takes a leading '-' but not '+', and it reports out-of-range values
                // as an error. "17x" leaves end short of the text, so it is rejected. An empty
                // string is rejected explicitly.
                if (ec != std::errc() || end != s.data() + s.size() || s.empty())
                    throw Error("'" + x + "' is not a valid integer");
                return v;
            } else {
                CannotConvert(f.Name(), "an integer");
            }
        },
        f.Value());
}

}  // namespace

int32_t Field::AsInteger() const {
    int64_t v = ToInt64(*this);
    // Example: a BIGINT holding 3000000000 exceeds 2147483647, so it throws instead of wrapping.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        throw Error("Value of field \"" + name_ + "\" is out of the integer range");
    return static_cast<int32_t>(v);
}

int64_t Field::AsLargeInt() const { return ToInt64(*this); }

std::string Field::AsString() const {
    return std::visit(
        [&](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) return {};
            else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>)
                return std::to_string(x);
            else if constexpr (std::is_same_v<T, Decimal> || std::is_same_v<T, DateTime>)
                return x.ToString();
            else if constexpr (std::is_same_v<T, double>) {
                char buf[32];
                // %.15g gives at most 15 significant digits. So 0.1 prints as "0.1" rather than
                // its full binary expansion, and 1e20 prints as "1e+20".
                std::snprintf(buf, sizeof buf, "%.15g", x);
                return buf;
            } else
                return x;
        },
        value_);
}

Decimal Field::AsDecimal() const {
    return std::visit(
        [&](const auto& x) -> Decimal {
            using T = std::decay_t<decltype(x)>;
            // A NULL keeps the column's positive scale, so a NULL NUMERIC(15,3) reads as zero with
            // three decimals, like the non-NULL values of that column.
            if constexpr (std::is_same_v<T, std::monostate>) return Decimal{0, scale_ > 0 ? scale_ : 0};
            else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>)
                return Decimal{x, 0};
            else if constexpr (std::is_same_v<T, Decimal>) return x;
            else if constexpr (std::is_same_v<T, double>) {
                // A double is fixed to four decimals: 12.34567 becomes units 123457 at scale 4.
                // The 9.2e14 limit keeps x*10000 inside int64, and the negated test also rejects
                // NaN.
                if (!(std::fabs(x) < 9.2e14)) CannotConvert(name_, "a fixed-point number");
                return Decimal{std::llround(x * 10000.0), 4};
            } else if constexpr (std::is_same_v<T, std::string>)
                return Decimal::Parse(Trim(x));
            else
                CannotConvert(name_, "a fixed-point number");
        },
        value_);
}

Currency Field::AsCurrency() const { return Currency::FromDecimal(AsDecimal()); }

// Only a stored DateTime converts; text holding a date throws like any other kind.
DateTime Field::AsDateTime() const {
    if (IsNull()) return DateTime{};
    if (auto* d = std::get_if<DateTime>(&value_)) return *d;
    CannotConvert(name_, "a date-time");
}

// Text is parsed as a Decimal and then converted, so it must be in a form that Decimal::Parse
// accepts.
double Field::AsDouble() const {
    return std::visit(
        [&](const auto& x) -> double {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) return 0.0;
            else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>)
                return static_cast<double>(x);
            else if constexpr (std::is_same_v<T, Decimal>) return x.ToDouble();
            else if constexpr (std::is_same_v<T, double>) return x;
            else if constexpr (std::is_same_v<T, std::string>) return Decimal::Parse(Trim(x)).ToDouble();
            else
                CannotConvert(name_, "a number");
        },
        value_);
}

}  // namespace db
