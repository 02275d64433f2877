/*
 * Implements the fixed-point Decimal (int64 units at a scale from 0 to 18), Currency (units fixed
 * at scale 4) and DateTime formatting. Scaling goes through __int128, where 10^18 times any int64
 * fits, and Narrow then checks the int64 range. Lowering the scale rounds half away from zero.
 */
#include "platform/db/Types.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "platform/db/Error.h"

namespace db {
namespace {

constexpr int kMaxScale = 18;

__int128 Pow10(int n) {
    __int128 r = 1;
    while (n-- > 0) r *= 10;
    return r;
}

int64_t Narrow(__int128 v) {
    if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min())
        throw Error("numeric value out of range");
    return static_cast<int64_t>(v);
}

// units at scale `from` expressed at scale `to`, half away from zero.
__int128 ScaleTo(int64_t units, int from, int to) {
    if (to >= from) return static_cast<__int128>(units) * Pow10(to - from);
    __int128 div = Pow10(from - to);
    __int128 q = units / div, r = units % div;
    if (r < 0) r = -r;
    if (r * 2 >= div) q += (units < 0 ? -1 : 1);
    return q;
}

void CheckScale(int scale) {
    if (scale < 0 || scale > kMaxScale) throw Error("numeric scale out of range");
}

}  // namespace

std::string Decimal::ToString() const {
    CheckScale(scale);
    bool neg = units < 0;
    // Negating in 128 bits keeps INT64_MIN from overflowing.
    unsigned __int128 mag = neg ? -static_cast<__int128>(units) : static_cast<__int128>(units);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
        mag /= 10;
    } while (mag != 0);
    if (scale > 0) {
        // Pads so that one digit comes before the point. For example, units 5 at scale 3 becomes
        // 0005, then 0.005.
        if (digits.size() <= static_cast<size_t>(scale))
            digits.insert(0, static_cast<size_t>(scale) + 1 - digits.size(), '0');
        digits.insert(digits.size() - static_cast<size_t>(scale), ".");
    }
    return neg ? "-" + digits : digits;
}

Decimal Decimal::Parse(std::string_view text) {
    size_t i = 0;
    bool neg = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
    __int128 units = 0;
    int scale = 0, digits = 0;
    bool dot = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        // Only the first dot is accepted; a second one fails the digit test and throws. Trailing
        // zeros count toward scale, so 1.50 is (150, 2).
        if (c == '.' && !dot) {
            dot = true;
            continue;
        }
        if (c < '0' || c > '9') throw Error("'" + std::string(text) + "' is not a valid number");
        units = units * 10 + (c - '0');
        ++digits;
        if (dot) ++scale;
        // Checked after each digit, so units never outgrows __int128. A negative value may reach
        // 2^63, so INT64_MIN parses.
        if (units > static_cast<__int128>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0) ||
            scale > kMaxScale)
            throw Error("'" + std::string(text) + "' is out of numeric range");
    }
    // Rejects empty text, a lone sign or a lone dot.
    if (digits == 0) throw Error("'" + std::string(text) + "' is not a valid number");
    return Decimal{static_cast<int64_t>(neg ? -units : units), scale};
}

Decimal Decimal::Rescaled(int newScale) const {
    CheckScale(scale);
    CheckScale(newScale);
    return Decimal{Narrow(ScaleTo(units, scale, newScale)), newScale};
}

double Decimal::ToDouble() const {
    return static_cast<double>(units) / std::pow(10.0, scale);
}

bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

// Compares by value after scaling both sides to the larger scale, so 1.5 (15, 1) equals 1.50 (150,
// 2).
std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    int s = std::max(a.scale, b.scale);
    __int128 x = static_cast<__int128>(a.units) * Pow10(s - a.scale);
    __int128 y = static_cast<__int128>(b.units) * Pow10(s - b.scale);
    return x < y ? std::strong_ordering::less
                 : (x > y ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// Rounds to four decimals. For example, Currency::Parse of 1.23456 gives 12346 units.
Currency Currency::FromDecimal(const Decimal& d) { return Currency{d.Rescaled(4).units}; }

Decimal Currency::ToDecimal(int scale) const { return Decimal{units, 4}.Rescaled(scale); }

Currency Currency::Parse(std::string_view text) { return FromDecimal(Decimal::Parse(text)); }

std::string DateTime::ToString() const {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%04d", year, month, day, hour,
                  minute, second, fraction);
    return buf;
}

DateTime DateTime::Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    return DateTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                    t.tm_min,         t.tm_sec,     static_cast<int>(ts.tv_nsec / 100000)};
}

}  // namespace db
