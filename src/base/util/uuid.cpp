// UUIDs.

#include "base/util/uuid.h"

#include <glib.h>

#include <algorithm>

#include "base/util/byte_order.h"
#include "base/util/format.h"

namespace zova {
namespace {

constexpr size_t TEXT_LENGTH = 36;

bool dash_before(size_t byte) { return byte == 4 || byte == 6 || byte == 8 || byte == 10; }

}  // namespace

ZovaUUID zova_uuid_random() {
    ZovaUUID uuid;
    for (size_t i = 0; i < uuid.bytes.size(); i += sizeof(uint32_t)) {
        store_unaligned<uint32_t>(&uuid.bytes[i], g_random_int());
    }
    uuid.bytes[6] = (uuid.bytes[6] & 0x0f) | 0x40;  // the version
    uuid.bytes[8] = (uuid.bytes[8] & 0x3f) | 0x80;  // the variant
    return uuid;
}

std::string zova_uuid_format(const ZovaUUID& uuid) {
    std::string text;
    for (size_t i = 0; i < uuid.bytes.size(); ++i) {
        string_append_printf(text, "%s%02x", dash_before(i) ? "-" : "", uuid.bytes[i]);
    }
    return text;
}

int zova_uuid_from_text(std::string_view text, ZovaUUID* uuid) {
    if (text.size() != TEXT_LENGTH) {
        return -1;
    }
    ZovaUUID parsed;
    auto next = text.begin();
    for (size_t i = 0; i < parsed.bytes.size(); ++i) {
        if (dash_before(i) && *next++ != '-') {
            return -1;
        }
        const int high = g_ascii_xdigit_value(*next++);
        const int low = g_ascii_xdigit_value(*next++);
        if (high < 0 || low < 0) {
            return -1;
        }
        parsed.bytes[i] = high << 4 | low;
    }
    *uuid = parsed;
    return 0;
}

ZovaUUID zova_uuid_swap_fields(ZovaUUID uuid) {
    uint8_t* bytes = uuid.bytes.data();
    std::reverse(bytes, bytes + 4);
    std::reverse(bytes + 4, bytes + 6);
    std::reverse(bytes + 6, bytes + 8);
    return uuid;
}

}  // namespace zova
