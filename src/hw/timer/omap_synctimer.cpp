// The OMAP2 32 kHz sync timer: a read-only counter of the 32768 Hz clock since its last restart.

#include "hw/arm/omap.h"
#include "hw/misc/omap_l4.h"
#include "hw/timer/omap_gptimer.h"
#include "machine/device/register_map.h"

namespace zova {
namespace {

uint32_t omap_synctimer_ticks32k() {
    const int64_t ns = zova_clock_now_ns(ZovaClockType::Virtual);
    return uint32_t(static_cast<unsigned __int128>(ns) * 32768 / 1000000000);
}

uint32_t omap_synctimer_count(OmapSyncTimer* s, hwaddr, uint32_t) { return omap_synctimer_ticks32k() - s->val; }

// Both registers are read-only, and a write to one is logged as to a bad register.
constexpr RegisterRow<OmapSyncTimer> omap_synctimer_rows[] = {
    {.offset = 0x00, .name = "32KSYNCNT_REV", .reset = 0x21, .no_write = true},
    {.offset = 0x10, .name = "CR", .no_write = true, .post_read = omap_synctimer_count},
};
static_assert(register_rows_valid(omap_synctimer_rows));

constexpr RegisterMap<OmapSyncTimer> omap_synctimer_map{
    .rows = omap_synctimer_rows,
    .read_prefix = "omap_synctimer_readw",
    .write_prefix = "omap_synctimer_writefn",
};

// A 16-bit read of a register's low half keeps its high half, which the read of the high half returns.
uint64_t omap_synctimer_readfn(OmapSyncTimer* s, hwaddr addr, unsigned size) {
    switch (size) {
    case 1: return omap_badwidth_read32(s, addr);
    case 2:
        if (addr & 2) {
            return s->readh;
        } else {
            const uint32_t value = register_map_read(omap_synctimer_map, s, addr, 4);
            s->readh = uint16_t(value >> 16);
            return value & 0xffff;
        }
    default: return register_map_read(omap_synctimer_map, s, addr, 4);
    }
}

void omap_synctimer_writefn(OmapSyncTimer* s, hwaddr addr, uint64_t value, unsigned size) {
    if (size == 1) {
        omap_badwidth_write32(s, addr, value);
        return;
    }
    register_map_write(omap_synctimer_map, s, addr, uint32_t(value), size);
}

constexpr MemoryRegionOps omap_synctimer_ops{
    .read = hook<omap_synctimer_readfn>,
    .write = hook<omap_synctimer_writefn>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

}  // namespace

void omap_synctimer_restart(OmapSyncTimer* s) { s->val = omap_synctimer_ticks32k(); }

OmapSyncTimerPtr omap_synctimer_create(OmapTargetAgent* ta, OmapMpuState*, OmapClk*, OmapClk*) {
    OmapSyncTimerPtr owner(new OmapSyncTimer);
    OmapSyncTimer* s = owner.get();
    omap_synctimer_restart(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_synctimer_ops, s, "omap.synctimer",
                                omap_l4ta_region_size(ta, 0));
    omap_l4_attach(ta, 0, &s->iomem);
    return owner;
}

void omap_synctimer_free(OmapSyncTimer* s) { omap_block_retire(s, {&s->iomem}); }

}  // namespace zova
