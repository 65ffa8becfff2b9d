// Values in option texts.

#include "base/options/value_text.h"

namespace zova {

std::string take_option_value(std::string_view& text) {
    std::string value;
    // It may be a password: no buffer that held part of it is given up as it grows.
    value.reserve(text.size());
    while (!text.empty()) {
        const char c = text.front();
        text.remove_prefix(1);
        if (c == ',') {
            if (!text.starts_with(',')) {
                break;
            }
            text.remove_prefix(1);
        }
        value += c;
    }
    return value;
}

std::string escape_option_value(std::string_view value) {
    std::string text;
    for (const char c : value) {
        text.append(c == ',' ? 2 : 1, c);
    }
    return text;
}

}  // namespace zova
