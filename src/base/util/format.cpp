// printf into a std::string.

#include "base/util/format.h"

#include <cstdio>

namespace zova {

// Formats into a stack buffer first and, if the text is too long for it, again into a string of
// the exact length.
std::string string_vprintf(const char* format, va_list args) {
    char small[256];
    va_list first_try;
    // Arguments can be read only once, and the second pass may need them.
    va_copy(first_try, args);
    const int length = vsnprintf(small, sizeof small, format, first_try);
    va_end(first_try);
    // A formatting failure gives an empty string.
    if (length < 0) {
        return {};
    }
    // 255 characters fit beside the terminator; 256 need the second pass.
    if (static_cast<size_t>(length) < sizeof small) {
        return std::string(small, length);
    }
    std::string text(length, '\0');
    vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

std::string string_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = string_vprintf(format, args);
    va_end(args);
    return text;
}

void string_append_printf(std::string& text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    text += string_vprintf(format, args);
    va_end(args);
}

}  // namespace zova
