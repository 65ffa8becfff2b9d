// npcm7xx-mc: a stand-in for the DDR memory controller of the NPCM7xx BMC. The boot firmware finds a register block
// whose first word reports that the controller has finished its set-up; everything else reads as zero.

#include <cinttypes>

#include "base/util/log.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

inline constexpr char TYPE_NPCM7XX_MC[] = "npcm7xx-mc";

// The first register reads as set-up complete.
constexpr hwaddr NPCM7XX_MC_REG_STATUS = 0x0;
constexpr uint64_t NPCM7XX_MC_STATUS_READY = 0x100;

struct NPCM7xxMCState : SysBusDevice {
    MemoryRegion mmio;
};

uint64_t npcm7xx_mc_read(NPCM7xxMCState*, hwaddr addr, unsigned) {
    if (addr == NPCM7XX_MC_REG_STATUS) {
        return NPCM7XX_MC_STATUS_READY;
    }
    log_unimp("npcm7xx_mc_read: mostly unimplemented\n");
    return 0;
}

void npcm7xx_mc_write(NPCM7xxMCState*, hwaddr, uint64_t, unsigned) {
    log_unimp("npcm7xx_mc_write: mostly unimplemented\n");
}

constexpr MemoryRegionOps npcm7xx_mc_ops{
    .read = hook<npcm7xx_mc_read>,
    .write = hook<npcm7xx_mc_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

void npcm7xx_mc_realize(NPCM7xxMCState* s, Error**) {
    memory_region_init_with_ops(&s->mmio, s, &npcm7xx_mc_ops, s, "regs", 0x1000);
    sysbus_init_mmio(s, &s->mmio);
}

void npcm7xx_mc_class_init(DeviceClass* dc) {
    dc->desc = "NPCM7xx Memory Controller stub";
    dc->realize = hook<npcm7xx_mc_realize>;
}

const TypeRegistration<NPCM7xxMCState> npcm7xx_mc_type{{
    .name = TYPE_NPCM7XX_MC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<npcm7xx_mc_class_init>,
}};

}  // namespace
}  // namespace zova
