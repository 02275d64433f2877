/*
 * Parses INI text into a list of lines with byte offsets and kinds, then answers lookups and
 * builds edited copies by splicing the original text around those offsets. SplitLines classifies
 * every line, FindSection and FindKey search that list for the first match ignoring case, and
 * FindIniValue and SetIniValue build on them. CheckIniEntry and ParseIniInteger stand apart: one
 * checks what will be written, the other decodes what was read.
 */
#include "platform/settings/IniText.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace settings {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Lowers ASCII only, so the comparison does not depend on the locale; bytes above 127 must match
// exactly.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

enum class Kind { Other, Blank, Section, Key };

// Offsets index into the whole text, so a value can be replaced without copying lines apart.
struct Line {
    size_t begin = 0;      // first byte of the line's text
    size_t end = 0;        // one past the text, where the line ending starts
    size_t next = 0;       // one past the line ending
    Kind kind = Kind::Other;
    std::string_view name;  // section or key name, trimmed
    size_t valueBegin = 0;  // key lines: first byte after '='
};

Line Classify(std::string_view text, size_t begin, size_t end, size_t next) {
    Line line{begin, end, next, Kind::Other, {}, 0};
    std::string_view body = text.substr(begin, end - begin);
    // The byte-order mark is skipped only on the very first line, so a header right after it is
    // still seen as a section.
    if (begin == 0 && body.starts_with(kUtf8Bom)) body.remove_prefix(kUtf8Bom.size());
    std::string_view trimmed = Trim(body);
    if (trimmed.empty()) {
        line.kind = Kind::Blank;
    } else if (trimmed.front() == '[') {
        std::string_view name = trimmed.substr(1);
        size_t close = name.find(']');
        if (close != std::string_view::npos) name = name.substr(0, close);
        line.kind = Kind::Section;
        line.name = Trim(name);
    } else if (trimmed.front() != ';') {
        size_t eq = body.find('=');
        if (eq != std::string_view::npos) {
            line.kind = Kind::Key;
            line.name = Trim(body.substr(0, eq));
            line.valueBegin = size_t(body.data() - text.data()) + eq + 1;
        }
    }
    return line;
}

// Lines end at LF, CR LF or a lone CR, as the profile functions split them.
std::vector<Line> SplitLines(std::string_view text) {
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        size_t next;
        if (end == std::string_view::npos) {
            // A last line without an ending has end equal to next, which SetIniValue checks before
            // it appends.
            end = next = text.size();
        } else if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
            next = end + 2;
        } else {
            next = end + 1;
        }
        lines.push_back(Classify(text, pos, end, next));
        pos = next;
    }
    return lines;
}

// For example, "a=1\r\nb=2" gives CR LF, "a=1\rb" gives CR, and text with no break at all gives CR
// LF.
std::string_view LineEnding(std::string_view text) {
    size_t end = text.find_first_of("\r\n");
    if (end == std::string_view::npos) return "\r\n";
    if (text[end] == '\n') return "\n";
    return end + 1 < text.size() && text[end + 1] == '\n' ? "\r\n" : "\r";
}

struct SectionRange {
    size_t header = 0;  // index of the header line
    size_t end = 0;     // index one past the section's last line
};

// The range stops at the next header of any name, so keys under a later header with the same name
// are never searched.
std::optional<SectionRange> FindSection(const std::vector<Line>& lines, std::string_view section) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind != Kind::Section || !SameName(lines[i].name, section)) continue;
        size_t j = i + 1;
        while (j < lines.size() && lines[j].kind != Kind::Section) ++j;
        return SectionRange{i, j};
    }
    return std::nullopt;
}

std::optional<size_t> FindKey(const std::vector<Line>& lines, SectionRange range, std::string_view key) {
    for (size_t i = range.header + 1; i < range.end; ++i)
        if (lines[i].kind == Kind::Key && SameName(lines[i].name, key)) return i;
    return std::nullopt;
}

std::string_view StripQuotes(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

std::optional<std::string> FindIniValue(std::string_view text, std::string_view section,
                                        std::string_view key) {
    std::vector<Line> lines = SplitLines(text);
    std::optional<SectionRange> range = FindSection(lines, section);
    if (!range) return std::nullopt;
    std::optional<size_t> at = FindKey(lines, *range, key);
    if (!at) return std::nullopt;
    const Line& line = lines[*at];
    // Takes everything from after '=' to the line's end: for k = "a b" the trim leaves the quoted
    // text and StripQuotes leaves a b.
    return std::string(StripQuotes(Trim(text.substr(line.valueBegin, line.end - line.valueBegin))));
}

std::string SetIniValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value) {
    std::vector<Line> lines = SplitLines(text);
    const std::string_view eol = LineEnding(text);
    std::string out;
    out.reserve(text.size() + section.size() + key.size() + value.size() + 8);

    std::optional<SectionRange> range = FindSection(lines, section);
    if (!range) {
        out.append(text);
        // When the text's last line has no ending, one is added first so the new header does not
        // join that line.
        if (!lines.empty() && lines.back().end == lines.back().next) out.append(eol);
        out.append("[").append(section).append("]").append(eol);
        out.append(key).append("=").append(value).append(eol);
        return out;
    }
    if (std::optional<size_t> at = FindKey(lines, *range, key)) {
        const Line& line = lines[*at];
        size_t from = line.valueBegin;  // blanks after '=' are layout: they stay
        while (from < line.end && IsBlank(text[from])) ++from;
        out.append(text.substr(0, from));
        out.append(value);
        out.append(text.substr(line.end));
        return out;
    }
    // The key goes after the section's last non-blank line, so blank lines that separate it from
    // the next section stay after the new key; a section holding only blanks gets it right after
    // its header.
    size_t last = range->header;
    for (size_t i = range->header + 1; i < range->end; ++i)
        if (lines[i].kind != Kind::Blank) last = i;
    const Line& after = lines[last];
    out.append(text.substr(0, after.next));
    // Same missing-ending case as above, when that line is the last of the text.
    if (after.end == after.next) out.append(eol);
    out.append(key).append("=").append(value).append(eol);
    out.append(text.substr(after.next));
    return out;
}

void CheckIniEntry(std::string_view section, std::string_view key, std::string_view value) {
    auto breaksLine = [](std::string_view s) {
        // The explicit length of 3 includes the NUL, which would otherwise end the literal.
        return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
    };
    if (Trim(section).empty() || Trim(key).empty())
        throw std::invalid_argument("INI section and key names must not be empty");
    if (breaksLine(section) || breaksLine(key) || breaksLine(value))
        throw std::invalid_argument("INI entries must not contain line breaks");
    if (section.find(']') != std::string_view::npos)
        throw std::invalid_argument("INI section name must not contain ']'");
    // A key with blanks around it, or starting with '[' or ';', would read back as a different
    // name, a header or a comment.
    if (key.find('=') != std::string_view::npos || Trim(key) != key ||
        key.front() == '[' || key.front() == ';')
        throw std::invalid_argument("invalid INI key name: " + std::string(key));
}

std::optional<int> ParseIniInteger(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.starts_with("0x") || s.starts_with("0X")) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.starts_with("$")) {
        base = 16;
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Hex may use all 32 bits, so "0xFFFFFFFF" reads as -1; decimal allows up to 2147483647, or
    // 2147483648 after a minus sign.
    const uint64_t limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
    uint64_t n = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        n = n * unsigned(base) + unsigned(d);
        // Checking after every digit keeps n far below 64-bit overflow, since limit is under 2^32.
        if (n > limit) return std::nullopt;
    }
    uint32_t bits = uint32_t(n);
    // Negates in unsigned 32-bit arithmetic: "-5" gives bits 0xFFFFFFFB, which read back as -5,
    // and "-2147483648" gives 0x80000000, the smallest int.
    if (negative) bits = 0u - bits;
    return int(int32_t(bits));
}

}  // namespace settings
