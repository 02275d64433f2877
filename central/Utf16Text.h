#pragma once
// Texts as UTF-16 code units, for the server methods that work on them.
//
// The program's texts are UTF-8. A UTF-16 code unit sequence that is not valid UTF-16 (a lone
// or swapped surrogate) still has to travel, so surrogates are written as their own 3-byte
// sequences (the generalized UTF-8 that WTF-8 names), and read back the same way: a text
// survives the round trip unit for unit. Bytes that are no UTF-8 at all read as U+FFFD.

#include <string>
#include <string_view>

namespace central {

std::u16string ToUtf16(std::string_view utf8);
std::string FromUtf16(std::u16string_view utf16);

// The text with its UTF-16 code units in reverse order.
std::string ReverseUtf16(std::string_view utf8);

}  // namespace central
