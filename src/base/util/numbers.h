// Numbers and sizes from text, strictly, and back to text.
//
// Every conversion returns 0; -EINVAL when the text is null, holds no number, or has more after the number
// although `end` is null; or -ERANGE, with the nearest value stored. `*end` receives the position after
// the number. `base` is 2 to 36, or 0 to honour "0x" and "0" prefixes.

#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zova {

int zova_strtoi(const char* text, const char** end, int base, int* result);
int zova_strtoi64(const char* text, const char** end, int base, int64_t* result);
int zova_strtol(const char* text, const char** end, int base, long* result);

// The unsigned forms accept a minus sign and wrap, as the C library does.
int zova_strtoui(const char* text, const char** end, int base, unsigned* result);
int zova_strtou64(const char* text, const char** end, int base, uint64_t* result);
int zova_strtoul(const char* text, const char** end, int base, unsigned long* result);

int zova_strtod(const char* text, const char** end, double* result);
/// Refuses infinities and NaNs with -EINVAL.
int zova_strtod_checked_finite(const char* text, const char** end, double* result);

/// Refuses a minus sign with -ERANGE, and always stores a result.
int parse_uint(const char* text, uint64_t* result, const char** end, int base);
int parse_uint_entire(const char* text, uint64_t* result, int base);
/// The whole text as a decimal number from 0 to INT_MAX, or -1.
int parse_nonneg_int_decimal(const char* text);

/// An environment variable from 0 to `maximum`; `fallback` if it is unset or anything else.
int env_int_in_range(const char* name, int maximum, int fallback);

// Sizes such as "4096", "0x1000" and "1.5G". `*result` is written only on success.
int zova_strtosize(const char* text, const char** end, uint64_t* result);
/// A bare number counts mebibytes.
int zova_strtosize_mib(const char* text, const char** end, uint64_t* result);
/// Suffixes are powers of 1000.
int zova_strtosize_metric(const char* text, const char** end, uint64_t* result);

/// The prefix for 10^exp10 (-18, -15 ... 18) and for 2^exp2 (0, 10 ... 60).
const char* si_prefix(int exp10);
const char* iec_binary_prefix(unsigned exp2);
/// "1.5 KiB"
std::string format_size_iec(uint64_t bytes);
/// "62.5 MHz"
std::string format_freq_si(uint64_t hertz);

/// ULEB128 for values below 0x4000. Both return the number of bytes, 1 or 2; decoding gives -1 for a longer value.
int uleb128_encode_small(uint8_t* out, uint32_t value);
int uleb128_decode_small_value(const uint8_t* in, uint32_t* value);

}  // namespace zova
