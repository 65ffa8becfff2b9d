// printf into a std::string.

#pragma once

#include <cstdarg>
#include <string>

namespace zova {

[[gnu::format(printf, 1, 2)]] std::string string_printf(const char* format, ...);
[[gnu::format(printf, 1, 0)]] std::string string_vprintf(const char* format, va_list args);
[[gnu::format(printf, 2, 3)]] void string_append_printf(std::string& text, const char* format, ...);

/// For passing text that may be absent to "%s" or to std::string.
constexpr const char* text_or(const char* text, const char* fallback = "") { return text ? text : fallback; }

}  // namespace zova
