/*
 * Converts text between UTF-8 and UTF-16 code units, so that server methods can work unit by unit.
 * ToUtf16 walks the bytes, decodes each well-formed sequence into one code point and emits one or
 * two units, and emits U+FFFD for each byte that starts no valid sequence. FromUtf16 joins a high
 * surrogate followed by a low one into a single code point, and writes any other unit by itself.
 * ReverseUtf16 runs the two in turn, so a reversed pair comes out as two lone surrogates, and
 * ToUtf16 reads those back as units.
 */
#include "central/Utf16Text.h"

#include <algorithm>

namespace central {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void AppendCodePoint(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // A supplementary code point is split into a pair. For U+1F600, 0x1F600 - 0x10000 = 0xF600
        // gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::u16string ToUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
        // 11110xxx gives 4. A stray continuation byte or 0xF8..0xFF gives 0. A sequence cut off at
        // the end also gets U+FFFD for its lead byte, and scanning resumes at the next byte.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = true;
        for (size_t k = 1; k < len && ok; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            ok = IsContinuation(d);
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms and values beyond Unicode are no text; surrogates are kept as units.
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // For example, C0 80 decodes to 0, which is below kMin[2] = 0x80. So C0 yields U+FFFD, and
        // then 80, having length 0, yields a second one. Values from 0xD800 to 0xDFFF pass this
        // test on purpose.
        if (!ok || cp < kMin[len] || cp > 0x10FFFF) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        AppendCodePoint(out, cp);
        i += len;
    }
    return out;
}

std::string FromUtf16(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t u = s[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // For the pair D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x10000 + 0xF400
            // + 0x200 = 0x1F600.
            AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00));
            ++i;
        } else {
            AppendUtf8(out, u);  // a lone surrogate as its own unit
        }
    }
    return out;
}

std::string ReverseUtf16(std::string_view utf8) {
    std::u16string units = ToUtf16(utf8);
    std::reverse(units.begin(), units.end());
    return FromUtf16(units);
}

}  // namespace central
