// Modified UTF-8: UTF-8 in which U+0000 is written as C0 80, so that text never holds a zero byte.

#pragma once

#include <string>
#include <string_view>

namespace zova {

/// Takes the first code point off `text` and returns it, or -1 for an invalid sequence, surrogate or
/// noncharacter. Nothing is taken only when `text` is empty or starts with a zero byte.
int mod_utf8_codepoint(std::string_view& text);

/// Appends `codepoint` to `out`. Returns the number of bytes, or -1 if it is invalid.
int mod_utf8_encode(std::string& out, int codepoint);

}  // namespace zova
