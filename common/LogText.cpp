/*
 * Builds the bytes of a log line and holds no state. The helpers detect the file encoding from its
 * byte-order mark, re-encode UTF-8 text as UTF-8 or UTF-16 LE/BE with U+FFFD for malformed input,
 * test whether a code unit is a line end, derive the date and time separators from the locale's
 * formats, format the stamp and the month, and split text into lines ending in CR LF.
 */
#include "common/LogText.h"

#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <cstdint>
#include <cstdio>

namespace common {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i], advancing i; malformed input yields U+FFFD for one byte.
char32_t NextCodePoint(std::string_view s, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    if (b < 0x80) {
        ++i;
        return b;
    }
    size_t len;
    char32_t cp;
    char32_t min;
    // Unlike the Utf16Text decoder, this one also rejects surrogate code points. For example, ED
    // A0 80 (U+D800) gives U+FFFD for ED, and then A0 and 80 each give one more, because a
    // continuation byte falls into the else branch.
    if ((b & 0xE0) == 0xC0) len = 2, cp = b & 0x1F, min = 0x80;
    else if ((b & 0xF0) == 0xE0) len = 3, cp = b & 0x0F, min = 0x800;
    else if ((b & 0xF8) == 0xF0) len = 4, cp = b & 0x07, min = 0x10000;
    else {
        ++i;
        return kReplacement;
    }
    if (i + len > s.size()) {
        ++i;
        return kReplacement;
    }
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += len;
    return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

void AppendUnit(std::string& out, char16_t unit, bool bigEndian) {
    // For example, 0x263A is written as 26 3A in big-endian order and as 3A 26 in little-endian
    // order.
    char hi = char(unit >> 8), lo = char(unit & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
}

void AppendUtf16(std::string& out, char32_t cp, bool bigEndian) {
    if (cp < 0x10000) {
        AppendUnit(out, char16_t(cp), bigEndian);
    } else {
        cp -= 0x10000;
        AppendUnit(out, char16_t(0xD800 + (cp >> 10)), bigEndian);
        AppendUnit(out, char16_t(0xDC00 + (cp & 0x3FF)), bigEndian);
    }
}

bool IsAsciiPunct(char c) { return c > ' ' && c < 0x7F && !std::isalnum(static_cast<unsigned char>(c)); }

}  // namespace

LogEncoding EncodingOfHead(std::string_view head) {
    if (head.starts_with("\xEF\xBB\xBF")) return LogEncoding::Utf8Bom;
    if (head.starts_with("\xFF\xFE")) return LogEncoding::Utf16LE;
    if (head.starts_with("\xFE\xFF")) return LogEncoding::Utf16BE;
    return LogEncoding::Utf8;
}

size_t BomSize(LogEncoding encoding) {
    switch (encoding) {
        case LogEncoding::Utf8: return 0;
        case LogEncoding::Utf8Bom: return 3;
        default: return 2;
    }
}

size_t CodeUnitSize(LogEncoding encoding) {
    return encoding == LogEncoding::Utf16LE || encoding == LogEncoding::Utf16BE ? 2 : 1;
}

std::string EncodeText(std::string_view utf8, LogEncoding encoding) {
    std::string out;
    // This reserve is only an estimate: UTF-16 output can be smaller or larger than twice the
    // input.
    out.reserve(utf8.size() * CodeUnitSize(encoding));
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp = NextCodePoint(utf8, i);
        if (encoding == LogEncoding::Utf16LE || encoding == LogEncoding::Utf16BE)
            AppendUtf16(out, cp, encoding == LogEncoding::Utf16BE);
        else
            AppendUtf8(out, cp);
    }
    return out;
}

bool IsLineEnd(std::string_view unit, LogEncoding encoding) {
    if (unit.size() != CodeUnitSize(encoding)) return false;
    char c = unit.back();
    // In UTF-16, only a unit whose high byte is zero counts. The LE bytes 0A 00 give '\n', while
    // 0A 01 (U+010A) gives 0 and so is no line end.
    if (encoding == LogEncoding::Utf16LE) c = unit[1] == 0 ? unit[0] : 0;
    else if (encoding == LogEncoding::Utf16BE) c = unit[0] == 0 ? unit[1] : 0;
    return c == '\n' || c == '\r';
}

char SeparatorOfFormat(std::string_view fmt, char def) {
    size_t i = fmt.find('%');
    if (i == std::string_view::npos) return def;
    ++i;
    // Flags, E/O modifiers and a field width are skipped. For example, in "%-d.%m.%Y" the '-' is
    // skipped, 'd' is passed, and the '.' after it is returned.
    while (i < fmt.size() && (fmt[i] == '-' || fmt[i] == '_' || fmt[i] == '0' || fmt[i] == '^' ||
                              fmt[i] == '#' || fmt[i] == 'E' || fmt[i] == 'O' ||
                              (fmt[i] >= '1' && fmt[i] <= '9')))
        ++i;
    if (i >= fmt.size()) return def;
    switch (fmt[i]) {
        // These conversions stand for whole groups of fields, so their separator is fixed: %T is
        // H:M:S, %R is H:M, %D is m/d/y and %F is Y-m-d.
        case 'T': case 'R': return ':';
        case 'D': return '/';
        case 'F': return '-';
        default: break;
    }
    ++i;
    // For "%d%m" the next character is '%', and for "%H h" it is a space, so both return def.
    return i < fmt.size() && IsAsciiPunct(fmt[i]) && fmt[i] != '%' ? fmt[i] : def;
}

LogSeparators SeparatorsOfEnvironment() {
    LogSeparators s;
    // An empty name takes LC_TIME from the environment. If the locale cannot be made, the defaults
    // '/' and ':' are kept. The strings from nl_langinfo_l belong to loc, so they are read before
    // freelocale.
    locale_t loc = ::newlocale(LC_TIME_MASK, "", locale_t(0));
    if (loc == locale_t(0)) return s;
    s.date = SeparatorOfFormat(::nl_langinfo_l(D_FMT, loc), s.date);
    s.time = SeparatorOfFormat(::nl_langinfo_l(T_FMT, loc), s.time);
    ::freelocale(loc);
    return s;
}

std::string FormatStamp(const std::tm& t, LogSeparators sep) {
    char buf[64];
    // tm_mon counts from 0 and tm_year from 1900, which is why 1 and 1900 are added. With '.' and
    // ':' as separators, the stamp reads DD.MM.YYYY HH:mm:ss.
    std::snprintf(buf, sizeof buf, "%02d%c%02d%c%04d %02d%c%02d%c%02d", t.tm_mday, sep.date,
                  t.tm_mon + 1, sep.date, t.tm_year + 1900, t.tm_hour, sep.time, t.tm_min,
                  sep.time, t.tm_sec);
    return buf;
}

std::string FormatMonth(const std::tm& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d%04d", t.tm_mon + 1, t.tm_year + 1900);
    return buf;
}

std::string LogLines(std::string_view stamp, std::string_view text) {
    std::string out;
    out.reserve(stamp.size() + text.size() + 8);
    out.append(stamp).append(" - ");
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            // A CR LF pair is turned into a single line end, while a lone CR or LF each makes its
            // own. So "x\ry" gives "stamp - x\r\ny\r\n", and "x\n\ny" keeps the empty line between
            // them.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out.append("\r\n");
        } else {
            out += text[i];
        }
    }
    // The result always ends in CR LF, so an empty text gives "stamp - \r\n".
    return out.append("\r\n");
}

}  // namespace common
