// The messages of the register maps, written once for every device that has one.

#include "machine/device/register_map.h"

#include "base/util/log.h"

namespace zova {

void register_map_log_bad_offset(const char* prefix, hwaddr offset, bool) {
    log_guest_error("%s: Bad register %#08lx\n", prefix, uint64_t(offset));
}

void register_map_log_bad_offset_hex(const char* prefix, hwaddr offset, bool) {
    log_guest_error("%s: Bad offset %x\n", prefix, unsigned(offset));
}

void register_map_log_read_only(const char* prefix, hwaddr offset) {
    log_guest_error("%s: Read-only register %#08lx\n", prefix, uint64_t(offset));
}

}  // namespace zova
