// Small text routines.

#include "base/util/strings.h"

#include <glib.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "base/util/error.h"
#include "base/util/format.h"

namespace zova {
namespace {

// Copies text into fixed buffers, matches prefixes, splits, makes and checks ids, decodes base64,
// dumps bytes as hex and turns calendar time into seconds. The routines are mostly independent:
// appending is a bounded copy into the buffer's tail, and the file dump prints line by line. The
// id counters are the one state kept between calls.
constexpr size_t HEXDUMP_WIDTH = 16;

bool skip_if(bool matches, const char* after, const char** rest) {
    if (matches && rest) {
        *rest = after;
    }
    return matches;
}

}  // namespace

void string_copy_padded(std::span<char> field, std::string_view text, char pad) {
    const size_t copied = text.copy(field.data(), field.size());
    std::ranges::fill(field.subspan(copied), pad);
}

void string_copy_padded(std::span<uint8_t> field, std::string_view text, char pad) {
    string_copy_padded(std::span(reinterpret_cast<char*>(field.data()), field.size()), text, pad);
}

void string_copy_bounded(std::span<char> buffer, std::string_view text) {
    if (!buffer.empty()) {
        // copy() returns how many characters it wrote, which is where the terminator goes:
        // "abcdef" into 4 bytes leaves "abc".
        buffer[text.copy(buffer.data(), buffer.size() - 1)] = '\0';
    }
}

void string_append_bounded(std::span<char> buffer, std::string_view text) {
    // A buffer without a terminator gives an empty tail, and nothing is written.
    string_copy_bounded(buffer.subspan(strnlen(buffer.data(), buffer.size())), text);
}

bool string_skip_prefix(const char* text, std::string_view prefix, const char** rest) {
    return skip_if(strncmp(text, prefix.data(), prefix.size()) == 0, text + prefix.size(), rest);
}

bool string_skip_prefix_nocase(const char* text, std::string_view prefix, const char** rest) {
    return skip_if(g_ascii_strncasecmp(text, prefix.data(), prefix.size()) == 0, text + prefix.size(), rest);
}

std::vector<std::string> string_split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    // A start equal to the size still yields a piece, so "a,,b," gives "a", "", "b" and "".
    for (size_t start = 0; !text.empty() && start <= text.size();) {
        const size_t end = std::min(text.find(separator, start), text.size());
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

bool id_wellformed(std::string_view id) {
    const auto allowed = [](char c) { return g_ascii_isalnum(c) || c == '-' || c == '.' || c == '_'; };
    return !id.empty() && g_ascii_isalpha(id.front()) && std::ranges::all_of(id, allowed);
}

std::string id_generate(IdSubsystem subsystem) {
    static constexpr const char* words[] = {"zdev", "block", "chr", "net"};
    static uint64_t counters[std::size(words)];
    const auto index = static_cast<size_t>(subsystem);
    // The random part has exactly two digits, so the digits before it are the count and ids of one
    // subsystem differ: count 12 and random 7 give "#net1207".
    return string_printf("#%s%" PRIu64 "%02d", words[index], counters[index]++, g_random_int_range(0, 100));
}

std::optional<std::vector<uint8_t>> zbase64_decode(std::string_view text, Error** errp) {
    // strchr below also matches its own terminator, so NULs have to be refused before the alphabet
    // test.
    if (text.find('\0') != text.npos) {
        error_set_msg(errp, "Base64 data contains embedded NUL characters");
        return std::nullopt;
    }
    const auto allowed = [](char c) { return g_ascii_isalnum(c) || strchr("+/=\n", c); };
    if (!std::ranges::all_of(text, allowed)) {
        error_set_msg(errp, "Base64 data contains invalid characters");
        return std::nullopt;
    }
    // Room for the whole groups of four and one more: 10 characters get 9 bytes. The resize then
    // cuts this to what was decoded.
    std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
    int state = 0;
    unsigned saved = 0;
    bytes.resize(g_base64_decode_step(text.data(), text.size(), bytes.data(), &state, &saved));
    return bytes;
}

std::string hexdump_line(std::span<const uint8_t> data, size_t offset, bool with_ascii) {
    const auto bytes = data.subspan(offset, std::min(HEXDUMP_WIDTH, data.size() - offset));
    std::string line = string_printf("%04zx:", offset);
    for (size_t i = 0; i < HEXDUMP_WIDTH; ++i) {
        if (i % 4 == 0) {
            line += ' ';
        }
        // Absent bytes take the same three columns, which keeps the text of a short last line
        // aligned.
        line += i < bytes.size() ? string_printf(" %02x", bytes[i]) : "   ";
    }
    if (with_ascii) {
        line += ' ';
        for (const uint8_t byte : bytes) {
            line += g_ascii_isprint(byte) ? static_cast<char>(byte) : '.';
        }
    }
    return line;
}

void hexdump_to_file(FILE* stream, const char* prefix, std::span<const uint8_t> data) {
    for (size_t offset = 0; offset < data.size(); offset += HEXDUMP_WIDTH) {
        fprintf(stream, "%s: %s\n", prefix, hexdump_line(data, offset, true).c_str());
    }
}

int64_t tm_to_epoch_seconds(const tm& time) {
    // Years are counted from March, which puts the leap day last.
    int64_t year = int64_t{time.tm_year} + 1900;
    int64_t month = int64_t{time.tm_mon} + 1;
    if (month < 3) {
        month += 12;
        year -= 1;
    }
    // The fraction counts the days from 1 March to the first of the month: 0 for March, 31 for
    // April. For 1 January 1970, month 13 of 1969, the terms before the constant add up to 719469,
    // which makes that day 0.
    const int64_t days =
        time.tm_mday + (153 * month - 457) / 5 + 365 * year + year / 4 - year / 100 + year / 400 - 719469;
    return ((days * 24 + time.tm_hour) * 60 + time.tm_min) * 60 + time.tm_sec;
}

}  // namespace zova
