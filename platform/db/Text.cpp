/*
 * Converts text between UTF-8 and ISO8859_1, whose bytes equal the code points U+0000 to U+00FF.
 * DecodeOne is shared by validation and both directions of checking. It rejects truncated
 * sequences, stray continuation bytes, overlong forms, surrogates and values above U+10FFFF.
 */
#include "platform/db/Text.h"

#include <cstdio>

#include "platform/db/Error.h"

namespace db {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point or -1 when malformed.
long DecodeOne(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    int len;
    long cp;
    if (b < 0x80) { ++i; return b; }
    if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; }
    else return -1;
    if (i + len > s.size()) return -1;
    for (int k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by sequence length. For example, C0 80 decodes to 0, which is below kMin[2] = 0x80,
    // so the overlong form is rejected.
    static const long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += len;
    return cp;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();)
        if (DecodeOne(text, i) < 0) return false;
    return true;
}

std::string Utf8ToLatin1(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        size_t start = i;
        long cp = DecodeOne(utf8, i);
        if (cp < 0) throw Error("Text is not valid UTF-8 (byte " + std::to_string(start) + ")");
        if (cp > 0xFF) {
            char code[24];
            // For example, the euro sign decodes to 0x20AC and is reported as U+20AC.
            std::snprintf(code, sizeof code, "U+%04lX", cp);
            throw Error("The character \"" + std::string(utf8.substr(start, i - start)) + "\" (" +
                        code + ") cannot be represented in character set ISO8859_1");
        }
        out.push_back(static_cast<char>(cp));
    }
    return out;
}

std::string Latin1ToUtf8(std::string_view latin1) {
    std::string out;
    // The extra eighth leaves room for bytes 0x80 and above, which become two bytes each.
    out.reserve(latin1.size() + latin1.size() / 8);
    for (char ch : latin1) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else {
            // For example, 0xE9 becomes C3 A9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace db
