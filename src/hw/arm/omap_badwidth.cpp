// The accessors that every OMAP register block hands a wrong-width access to: the access is logged as a guest
// error and carried out, at the block's own width, on the system address space at the address given.

#include <array>

#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

template <unsigned Bytes>
uint64_t omap_badwidth_read(const char* name, hwaddr addr) {
    log_guest_error("%s: %d-bit register %#08lx\n", name, int(Bytes * 8), uint64_t(addr));
    std::array<uint8_t, Bytes> bytes{};
    system_memory_read(addr, bytes);
    uint64_t value = 0;
    for (unsigned i = 0; i < Bytes; i++) {
        value |= uint64_t(bytes[i]) << (8 * i);
    }
    return value;
}

template <unsigned Bytes>
void omap_badwidth_write(const char* name, hwaddr addr, uint64_t value) {
    log_guest_error("%s: %d-bit register %#08lx\n", name, int(Bytes * 8), uint64_t(addr));
    std::array<uint8_t, Bytes> bytes{};
    for (unsigned i = 0; i < Bytes; i++) {
        bytes[i] = uint8_t(value >> (8 * i));
    }
    system_memory_write(addr, bytes);
}

}  // namespace

uint64_t omap_badwidth_read8(void*, hwaddr addr) { return omap_badwidth_read<1>("omap_badwidth_read8", addr); }
uint64_t omap_badwidth_read16(void*, hwaddr addr) { return omap_badwidth_read<2>("omap_badwidth_read16", addr); }
uint64_t omap_badwidth_read32(void*, hwaddr addr) { return omap_badwidth_read<4>("omap_badwidth_read32", addr); }

void omap_badwidth_write8(void*, hwaddr addr, uint64_t value) {
    omap_badwidth_write<1>("omap_badwidth_write8", addr, value);
}
void omap_badwidth_write16(void*, hwaddr addr, uint64_t value) {
    omap_badwidth_write<2>("omap_badwidth_write16", addr, value);
}
void omap_badwidth_write32(void*, hwaddr addr, uint64_t value) {
    omap_badwidth_write<4>("omap_badwidth_write32", addr, value);
}

}  // namespace zova
