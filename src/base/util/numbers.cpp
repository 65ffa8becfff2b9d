// Conversions between numbers and text.

#include "base/util/numbers.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "base/util/error_report.h"
#include "base/util/format.h"

namespace zova {
namespace {

using uint128 = unsigned __int128;

/// Runs one of the C library's conversions and judges its outcome.
template <class T, class Convert>
int convert_strictly(const char* text, const char** end, T* result, Convert convert) {
    if (!text) {
        if (end) {
            *end = nullptr;
        }
        return -EINVAL;
    }
    char* stop;
    errno = 0;
    *result = convert(&stop);
    if (end) {
        *end = stop;
    }
    if ((stop == text && errno == 0) || (!end && *stop)) {
        return -EINVAL;
    }
    return -errno;
}

template <class T, class Convert>
int convert_integer(const char* text, const char** end, int base, T* result, Convert convert) {
    assert(base == 0 || (base >= 2 && base <= 36));
    return convert_strictly(text, end, result, [&](char** stop) { return convert(text, stop, base); });
}

int strtoi_clamped(const char* text, char** stop, int base) {
    const long long value = strtoll(text, stop, base);
    if (value < INT_MIN || value > INT_MAX) {
        errno = ERANGE;
    }
    return std::clamp<long long>(value, INT_MIN, INT_MAX);
}

unsigned strtoui_clamped(const char* text, char** stop, int base) {
    const auto value = static_cast<long long>(strtoull(text, stop, base));
    if (errno == ERANGE || value < INT_MIN || value > UINT_MAX) {
        errno = ERANGE;
        return UINT_MAX;
    }
    return value;
}

/// 0 for a character that is no suffix.
uint64_t size_suffix_multiplier(char suffix, uint64_t unit) {
    uint64_t multiplier = 1;
    for (const char letter : std::string_view("BKMGTPE")) {
        if (toupper(static_cast<unsigned char>(suffix)) == letter) {
            return multiplier;
        }
        multiplier *= unit;
    }
    return 0;
}

/// The number before a size's suffix.
struct Mantissa {
    uint64_t whole = 0;
    uint64_t fraction = 0;  ///< In units of 2^-64.
    bool hex = false;
};

/// `*cursor` is at the decimal point.
bool parse_fraction(const char** cursor, uint64_t* fraction) {
    const char* point = *cursor;
    if (!isdigit(static_cast<unsigned char>(point[1]))) {
        ++*cursor;
        return true;
    }
    double value;
    if (zova_strtod_checked_finite(point, cursor, &value) < 0 ||
        std::string_view(point, *cursor).find_first_of("eE") != std::string_view::npos) {
        return false;
    }
    // Enough nines round to 1.0.
    *fraction = value < 1.0 ? static_cast<uint64_t>(std::ldexp(value, 64)) : UINT64_MAX;
    return true;
}

int parse_mantissa(const char* text, const char** cursor, Mantissa* number) {
    if (const int status = zova_strtou64(text, cursor, 10, &number->whole); status < 0) {
        return status;
    }
    bool valid = std::string_view(text, *cursor).find('-') == std::string_view::npos;
    if (valid && number->whole == 0 && (**cursor == 'x' || **cursor == 'X')) {
        number->hex = true;
        if (const int status = zova_strtou64(text, cursor, 16, &number->whole); status < 0) {
            return status;
        }
        valid = **cursor != '.';
    } else if (valid && **cursor == '.') {
        valid = parse_fraction(cursor, &number->fraction);
    }
    if (!valid) {
        *cursor = text;
        return -EINVAL;
    }
    return 0;
}

int parse_size(const char* text, const char** cursor, char default_suffix, uint64_t unit, uint64_t* size) {
    Mantissa number;
    if (const int status = parse_mantissa(text, cursor, &number); status < 0) {
        return status;
    }
    uint64_t multiplier = size_suffix_multiplier(**cursor, unit);
    if (multiplier) {
        if (number.hex) {
            warn_report_msg("Using a multiplier suffix on hex numbers is deprecated: %s", text);
        }
        ++*cursor;
    } else {
        multiplier = size_suffix_multiplier(default_suffix, unit);
    }
    if (multiplier == 1 && number.fraction != 0) {
        *cursor = text;
        return -EINVAL;
    }
    const uint128 rounded_fraction = (uint128{number.fraction} * multiplier + (uint128{1} << 63)) >> 64;
    const uint128 total = uint128{number.whole} * multiplier + rounded_fraction;
    *size = total;
    return total >> 64 ? -ERANGE : 0;
}

int do_strtosz(const char* text, const char** end, char default_suffix, uint64_t unit, uint64_t* result) {
    const char* cursor;
    uint64_t size = 0;
    int status = parse_size(text, &cursor, default_suffix, unit, &size);
    if (end) {
        *end = cursor;
    } else if (cursor && *cursor) {
        status = -EINVAL;
    }
    if (status == 0) {
        *result = size;
    }
    return status;
}

}  // namespace

int zova_strtoi(const char* text, const char** end, int base, int* result) {
    return convert_integer(text, end, base, result, strtoi_clamped);
}

int zova_strtoi64(const char* text, const char** end, int base, int64_t* result) {
    return convert_integer(text, end, base, result, strtoll);
}

int zova_strtol(const char* text, const char** end, int base, long* result) {
    return zova_strtoi64(text, end, base, result);
}

int zova_strtoui(const char* text, const char** end, int base, unsigned* result) {
    return convert_integer(text, end, base, result, strtoui_clamped);
}

int zova_strtou64(const char* text, const char** end, int base, uint64_t* result) {
    return convert_integer(text, end, base, result, strtoull);
}

int zova_strtoul(const char* text, const char** end, int base, unsigned long* result) {
    return zova_strtou64(text, end, base, result);
}

int zova_strtod(const char* text, const char** end, double* result) {
    return convert_strictly(text, end, result, [&](char** stop) { return strtod(text, stop); });
}

int zova_strtod_checked_finite(const char* text, const char** end, double* result) {
    double value = 0;
    const int status = zova_strtod(text, end, &value);
    if (status == 0 && !std::isfinite(value)) {
        if (end) {
            *end = text;
        }
        return -EINVAL;
    }
    if (status != -EINVAL) {
        *result = value;
    }
    return status;
}

int parse_uint(const char* text, uint64_t* result, const char** end, int base) {
    *result = 0;
    if (const int status = zova_strtou64(text, end, base, result); status < 0) {
        return status;
    }
    while (isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    if (*text == '-') {
        *result = 0;
        return -ERANGE;
    }
    return 0;
}

int parse_uint_entire(const char* text, uint64_t* result, int base) {
    const char* end;
    const int status = parse_uint(text, result, &end, base);
    if (status == 0 && *end) {
        *result = 0;
        return -EINVAL;
    }
    return status;
}

int parse_nonneg_int_decimal(const char* text) {
    int value;
    return zova_strtoi(text, nullptr, 10, &value) == 0 && value >= 0 ? value : -1;
}

int env_int_in_range(const char* name, int maximum, int fallback) {
    const char* end;
    int value;
    const int status = zova_strtoi(getenv(name), &end, 10, &value);
    if (status == -EINVAL) {
        return fallback;
    }
    if (status < 0 || value < 0 || value > maximum) {
        warn_report_msg("%s not in [0, %d]", name, maximum);
        return fallback;
    }
    return value;
}

int zova_strtosize(const char* text, const char** end, uint64_t* result) {
    return do_strtosz(text, end, 'B', 1024, result);
}

int zova_strtosize_mib(const char* text, const char** end, uint64_t* result) {
    return do_strtosz(text, end, 'M', 1024, result);
}

int zova_strtosize_metric(const char* text, const char** end, uint64_t* result) {
    return do_strtosz(text, end, 'B', 1000, result);
}

const char* si_prefix(int exp10) {
    static constexpr const char* prefixes[] = {"a", "f", "p", "n", "u", "m", "", "K", "M", "G", "T", "P", "E"};
    const unsigned from_atto = exp10 + 18;
    assert(from_atto % 3 == 0 && from_atto / 3 < std::size(prefixes));
    return prefixes[from_atto / 3];
}

const char* iec_binary_prefix(unsigned exp2) {
    static constexpr const char* prefixes[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    assert(exp2 % 10 == 0 && exp2 / 10 < std::size(prefixes));
    return prefixes[exp2 / 10];
}

std::string format_size_iec(uint64_t bytes) {
    // Scaled so that 1000 of one unit, which has four digits, already takes the next.
    int exponent;
    std::frexp(bytes / (1000.0 / 1024.0), &exponent);
    const int exp2 = (exponent - 1) / 10 * 10;
    return string_printf("%0.3g %sB", std::ldexp(bytes, -exp2), iec_binary_prefix(exp2));
}

std::string format_freq_si(uint64_t hertz) {
    double value = hertz;
    int exp10 = 0;
    for (; value >= 1000; exp10 += 3) {
        value /= 1000;
    }
    return string_printf("%0.3g %sHz", value, si_prefix(exp10));
}

int uleb128_encode_small(uint8_t* out, uint32_t value) {
    assert(value <= 0x3fff);
    if (value < 0x80) {
        out[0] = value;
        return 1;
    }
    out[0] = value | 0x80;
    out[1] = value >> 7;
    return 2;
}

int uleb128_decode_small_value(const uint8_t* in, uint32_t* value) {
    if (in[0] < 0x80) {
        *value = in[0];
        return 1;
    }
    if (in[1] & 0x80) {
        return -1;
    }
    *value = (in[0] & 0x7f) | in[1] << 7;
    return 2;
}

}  // namespace zova
