// Small text routines: fixed-size fields, prefixes, splitting, identifiers, base64 and hex dumps.

#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zova {

struct Error;

/// Fills all of `field` with the text and then `pad`. There is no terminator.
void string_copy_padded(std::span<char> field, std::string_view text, char pad);
void string_copy_padded(std::span<uint8_t> field, std::string_view text, char pad);
/// Copies, or appends, as much as fits before the terminator.
void string_copy_bounded(std::span<char> buffer, std::string_view text);
void string_append_bounded(std::span<char> buffer, std::string_view text);

/// Whether `text` begins with `prefix`; if so `*rest` is what follows it.
bool string_skip_prefix(const char* text, std::string_view prefix, const char** rest = nullptr);
bool string_skip_prefix_nocase(const char* text, std::string_view prefix, const char** rest = nullptr);

/// The pieces between the separators, empty ones included. An empty text has none.
std::vector<std::string> string_split(std::string_view text, char separator);

/// "help" or "?".
inline bool is_help_option(std::string_view text) { return text == "help" || text == "?"; }

/// A letter followed by letters, digits and "-._".
bool id_wellformed(std::string_view id);

enum class IdSubsystem { Zdev, Block, Chr, Net };
/// A new id that no user can have chosen, since it is not well formed. Main thread only.
std::string id_generate(IdSubsystem subsystem);

/// Refuses anything but the base64 alphabet, "=" and newlines.
std::optional<std::vector<uint8_t>> zbase64_decode(std::string_view text, Error** errp);

/// The line for the 16 bytes of `data` at `offset`, or as many as there are.
std::string hexdump_line(std::span<const uint8_t> data, size_t offset, bool with_ascii);
void hexdump_to_file(FILE* stream, const char* prefix, std::span<const uint8_t> data);

/// Seconds since 1970 of a broken-down UTC time.
int64_t tm_to_epoch_seconds(const tm& time);

}  // namespace zova
