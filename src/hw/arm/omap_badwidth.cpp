// The accessors that every OMAP register block hands a wrong-width access to: the access is the guest's mistake,
// logged as a guest error; a read gives 0 and a write is dropped.

#include "base/util/log.h"
#include "hw/arm/omap.h"

namespace zova {
namespace {

void omap_badwidth_log(const char* name, unsigned bits, hwaddr addr) {
    log_guest_error("%s: %d-bit register %#08lx\n", name, int(bits), uint64_t(addr));
}

}  // namespace

uint64_t omap_badwidth_read8(void*, hwaddr addr) {
    omap_badwidth_log("omap_badwidth_read8", 8, addr);
    return 0;
}
uint64_t omap_badwidth_read16(void*, hwaddr addr) {
    omap_badwidth_log("omap_badwidth_read16", 16, addr);
    return 0;
}
uint64_t omap_badwidth_read32(void*, hwaddr addr) {
    omap_badwidth_log("omap_badwidth_read32", 32, addr);
    return 0;
}

void omap_badwidth_write8(void*, hwaddr addr, uint64_t) { omap_badwidth_log("omap_badwidth_write8", 8, addr); }
void omap_badwidth_write16(void*, hwaddr addr, uint64_t) { omap_badwidth_log("omap_badwidth_write16", 16, addr); }
void omap_badwidth_write32(void*, hwaddr addr, uint64_t) { omap_badwidth_log("omap_badwidth_write32", 32, addr); }

}  // namespace zova
