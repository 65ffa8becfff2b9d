// Booleans and schema names from text.

#include "base/zapi/parse.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/util/error.h"

namespace zova {
namespace {

/// The end of the run of letters, digits and `others` that starts at `position`.
size_t skip_word(std::string_view text, size_t position, std::string_view others) {
    // The cast matters: isalnum() is undefined for a negative char.
    while (position < text.size() && (isalnum(uint8_t(text[position])) || others.find(text[position]) != others.npos)) {
        position++;
    }
    return position;
}

}  // namespace

// Matching is exact and case-sensitive. On failure `value` is left unchanged.
bool zapi_bool_parse(const char* name, std::string_view text, bool* value, Error** errp) {
    if (text == "on" || text == "yes" || text == "true" || text == "y") {
        *value = true;
    } else if (text == "off" || text == "no" || text == "false" || text == "n") {
        *value = false;
    } else {
        error_set_msg(errp, "Parameter '%s' expects %s", name, "'on' or 'off'");
        return false;
    }
    return true;
}

int zapi_name_parse(std::string_view text, bool complete) {
    size_t position = 0;
    if (text.starts_with("__")) {
        position = skip_word(text, 2, "-.");
        // The prefix cannot contain an underscore, so the first one ends it. In
        // "__com.example_thing" it is at 13, the name proper starts at 14 and the result is 19.
        if (position == text.size() || text[position++] != '_') {
            return -1;
        }
    }
    if (position == text.size() || !isalpha(uint8_t(text[position]))) {
        return -1;
    }
    position = skip_word(text, position, "-_");
    // For "size=4G" the result is 4, or -1 with `complete`.
    return complete && position < text.size() ? -1 : int(position);
}

}  // namespace zova
