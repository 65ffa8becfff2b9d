// Modified UTF-8.

#include "base/util/unicode.h"

#include <bit>
#include <cstdint>

namespace zova {
namespace {

constexpr int MAX_SEQUENCE = 6;
/// The lowest code point that needs a sequence of each length.
constexpr uint32_t first_of_length[MAX_SEQUENCE + 1] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};

bool is_valid_codepoint(uint32_t codepoint) {
    const bool noncharacter = (codepoint >= 0xfdd0 && codepoint <= 0xfdef) || (codepoint & 0xfffe) == 0xfffe;
    const bool surrogate = codepoint >= 0xd800 && codepoint <= 0xdfff;
    return codepoint <= 0x10ffff && !noncharacter && !surrogate;
}

}  // namespace

int mod_utf8_codepoint(std::string_view& text) {
    if (text.empty() || text.front() == '\0') {
        return -1;
    }
    const uint8_t lead = text.front();
    text.remove_prefix(1);
    const int length = std::countl_one(lead);
    if (length == 0) {
        return lead;
    }
    if (length == 1 || length > MAX_SEQUENCE) {
        return -1;
    }

    uint32_t codepoint = lead & (0x7f >> length);
    for (int i = 1; i < length; ++i) {
        if (text.empty() || (text.front() & 0xc0) != 0x80) {
            return -1;
        }
        codepoint = codepoint << 6 | (text.front() & 0x3f);
        text.remove_prefix(1);
    }
    const bool overlong = codepoint < first_of_length[length] && !(codepoint == 0 && length == 2);
    return is_valid_codepoint(codepoint) && !overlong ? static_cast<int>(codepoint) : -1;
}

int mod_utf8_encode(std::string& out, int codepoint) {
    if (!is_valid_codepoint(codepoint)) {
        return -1;
    }
    if (codepoint > 0 && codepoint < 0x80) {
        out += static_cast<char>(codepoint);
        return 1;
    }
    const int length = codepoint < 0x800 ? 2 : codepoint < 0x10000 ? 3 : 4;
    out += static_cast<char>(0xff00 >> length | codepoint >> 6 * (length - 1));
    for (int shift = 6 * (length - 2); shift >= 0; shift -= 6) {
        out += static_cast<char>(0x80 | (codepoint >> shift & 0x3f));
    }
    return length;
}

}  // namespace zova
