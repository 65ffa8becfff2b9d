// UUIDs.

#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zova {

struct ZovaUUID {
    std::array<uint8_t, 16> bytes = {};  ///< In the order of the text form.

    bool operator==(const ZovaUUID&) const = default;
};

/// A version 4 UUID.
ZovaUUID zova_uuid_random();
inline bool zova_uuid_is_zero(const ZovaUUID& uuid) { return uuid == ZovaUUID{}; }

/// 8-4-4-4-12 hexadecimal digits.
std::string zova_uuid_format(const ZovaUUID& uuid);
/// 0, or -1 with `*uuid` untouched.
int zova_uuid_from_text(std::string_view text, ZovaUUID* uuid);

/// Converts to and from the little-endian fields of a GUID.
ZovaUUID zova_uuid_swap_fields(ZovaUUID uuid);

}  // namespace zova
