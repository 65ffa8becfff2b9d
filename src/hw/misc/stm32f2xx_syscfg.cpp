// The STM32F2 system configuration controller: the memory-remap and peripheral-mode registers, the routing of
// GPIO ports to the external-interrupt lines and the compensation cell. It is a register file only: nothing
// here remaps memory or routes a line.

#include "base/util/log.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Stores guest writes to the routing and compensation registers and returns them on reads,
// choosing the field by offset. The two mapping registers can be read, but writes to them are
// logged and dropped. Reset clears the whole set, and no other device is told of a change.
enum Reg : hwaddr {
    SYSCFG_MEMRMP = 0x00,
    SYSCFG_PMC = 0x04,
    SYSCFG_EXTICR1 = 0x08,
    SYSCFG_EXTICR2 = 0x0c,
    SYSCFG_EXTICR3 = 0x10,
    SYSCFG_EXTICR4 = 0x14,
    SYSCFG_CMPCR = 0x20,
};

// The four EXTICR words are kept as an array because their offsets are consecutive, from 0x08 to
// 0x14.
struct STM32F2XXSyscfgState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t syscfg_memrmp = 0;
    uint32_t syscfg_pmc = 0;
    uint32_t syscfg_exticr[4] = {};
    uint32_t syscfg_cmpcr = 0;
};

void stm32f2xx_syscfg_reset(STM32F2XXSyscfgState* s) {
    s->syscfg_memrmp = 0;
    s->syscfg_pmc = 0;
    for (uint32_t& r : s->syscfg_exticr) {
        r = 0;
    }
    s->syscfg_cmpcr = 0;
}

uint64_t stm32f2xx_syscfg_read(STM32F2XXSyscfgState* s, hwaddr offset, unsigned) {
    switch (offset) {
    case SYSCFG_MEMRMP: return s->syscfg_memrmp;
    case SYSCFG_PMC: return s->syscfg_pmc;
    case SYSCFG_EXTICR1:
    case SYSCFG_EXTICR2:
    case SYSCFG_EXTICR3:
    // The offset becomes an array index: 0x10 gives (0x10 - 0x08) / 4 = 2, the third word.
    case SYSCFG_EXTICR4: return s->syscfg_exticr[(offset - SYSCFG_EXTICR1) / 4];
    case SYSCFG_CMPCR: return s->syscfg_cmpcr;
    default: log_guest_error("stm32f2xx_syscfg_read: Bad offset 0x%lx\n", uint64_t(offset)); return 0;
    }
}

void stm32f2xx_syscfg_write(STM32F2XXSyscfgState* s, hwaddr offset, uint64_t value, unsigned) {
    switch (offset) {
    case SYSCFG_MEMRMP:
    case SYSCFG_PMC:
        // Returning without a store keeps both registers at their reset value of zero, so the
        // guest never reads back a mapping that is not in effect.
        log_unimp("stm32f2xx_syscfg_write: Changeing the memory mapping isn't supported in ZOVA\n");
        return;
    case SYSCFG_EXTICR1:
    case SYSCFG_EXTICR2:
    case SYSCFG_EXTICR3:
    // The upper half of the word is dropped, so it reads back as zero.
    case SYSCFG_EXTICR4: s->syscfg_exticr[(offset - SYSCFG_EXTICR1) / 4] = uint32_t(value) & 0xffff; return;
    case SYSCFG_CMPCR: s->syscfg_cmpcr = uint32_t(value); return;
    default: log_guest_error("stm32f2xx_syscfg_write: Bad offset 0x%lx\n", uint64_t(offset)); return;
    }
}

constexpr MemoryRegionOps stm32f2xx_syscfg_ops{
    .read = hook<stm32f2xx_syscfg_read>,
    .write = hook<stm32f2xx_syscfg_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// The window is 0x400 bytes, far more than the registers fill. Offsets between and after them
// reach the default cases, which log them.
void stm32f2xx_syscfg_init(STM32F2XXSyscfgState* s) {
    memory_region_init_with_ops(&s->iomem, s, &stm32f2xx_syscfg_ops, s, "stm32f2xx-syscfg", 0x400);
    sysbus_init_mmio(s, &s->iomem);
}

void stm32f2xx_syscfg_class_init(DeviceClass* dc, void*) { dc->reset = hook<stm32f2xx_syscfg_reset>; }

const TypeRegistration<STM32F2XXSyscfgState> stm32f2xx_syscfg_type{{
    .name = "stm32f2xx-syscfg",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<stm32f2xx_syscfg_init>,
    .class_init = hook<stm32f2xx_syscfg_class_init>,
}};

}  // namespace
}  // namespace zova
