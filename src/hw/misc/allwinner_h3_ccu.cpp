// The clock control unit of the Allwinner H3: a file of 256 registers with the chip's reset values, whose PLLs
// report lock as soon as they are enabled, so that boot loaders and kernels find the clocks they expect.

#include <array>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Keeps a flat array of 32-bit registers that the guest reads back, with small changes to some
// values as they are written. Reset loads a table of values into the array, the write handler
// adjusts PLL and DRAM configuration values before storing them, and the read handler returns the
// stored word. Since the adjustment is made at write time, reads need no special cases. No clock
// is changed anywhere: a new frequency setting is only remembered.
constexpr char TYPE_AW_H3_CCU[] = "allwinner-h3-ccu";
constexpr hwaddr AW_H3_CCU_IOSIZE = 0x400;
// 0x400 / 4 = 256 words, one for each aligned offset in the window, so offset / 4 is a valid index
// for any access the region lets through.
constexpr size_t AW_H3_CCU_REGS_NUM = AW_H3_CCU_IOSIZE / 4;

enum Reg : hwaddr {
    REG_PLL_CPUX = 0x0000,
    REG_PLL_AUDIO = 0x0008,
    REG_PLL_VIDEO = 0x0010,
    REG_PLL_VE = 0x0018,
    REG_PLL_DDR = 0x0020,
    REG_PLL_PERIPH0 = 0x0028,
    REG_PLL_GPU = 0x0038,
    REG_PLL_PERIPH1 = 0x0044,
    REG_PLL_DE = 0x0048,
    REG_CPUX_AXI = 0x0050,
    REG_APB1 = 0x0054,
    REG_APB2 = 0x0058,
    REG_DRAM_CFG = 0x00f4,
    REG_MBUS = 0x00fc,
    REG_PLL_TIME0 = 0x0200,
    REG_PLL_TIME1 = 0x0204,
    REG_PLL_CPUX_BIAS = 0x0220,
    REG_PLL_AUDIO_BIAS = 0x0224,
    REG_PLL_VIDEO_BIAS = 0x0228,
    REG_PLL_VE_BIAS = 0x022c,
    REG_PLL_DDR_BIAS = 0x0230,
    REG_PLL_PERIPH0_BIAS = 0x0234,
    REG_PLL_GPU_BIAS = 0x023c,
    REG_PLL_PERIPH1_BIAS = 0x0244,
    REG_PLL_DE_BIAS = 0x0248,
    REG_PLL_CPUX_TUNING = 0x0250,
    REG_PLL_DDR_TUNING = 0x0260,
};

// First offset that is treated as out of bounds, although the window and the array run on to
// 0x400.
constexpr hwaddr BOUNDS_START = 0x0308;  // the registers end before this

constexpr uint32_t REG_PLL_ENABLE = 1u << 31;
constexpr uint32_t REG_PLL_LOCK = 1u << 28;
constexpr uint32_t REG_DRAM_CFG_UPDATE = 1u << 16;

struct AwH3CcuState : SysBusDevice {
    MemoryRegion iomem;
    std::array<uint32_t, AW_H3_CCU_REGS_NUM> regs = {};
};

[[maybe_unused]] constexpr ObjectCast<AwH3CcuState> AW_H3_CCU{TYPE_AW_H3_CCU};

// Returns the stored word, or logs a guest error and returns 0 from BOUNDS_START upward.
uint64_t allwinner_h3_ccu_read(AwH3CcuState* s, hwaddr offset, unsigned) {
    if (offset >= BOUNDS_START) {
        log_guest_error("allwinner_h3_ccu_read: out-of-bounds offset 0x%04x\n", unsigned(offset));
        return 0;
    }
    return s->regs[offset / 4];
}

// Each case only edits `value` or logs; the single store after the switch does the write.
void allwinner_h3_ccu_write(AwH3CcuState* s, hwaddr offset, uint64_t value64, unsigned) {
    uint32_t value = uint32_t(value64);
    switch (offset) {
    case REG_PLL_CPUX:
    case REG_PLL_AUDIO:
    case REG_PLL_VIDEO:
    case REG_PLL_VE:
    case REG_PLL_DDR:
    case REG_PLL_PERIPH0:
    case REG_PLL_GPU:
    case REG_PLL_PERIPH1:
    case REG_PLL_DE:
        // A PLL locks as soon as it is on.
        if (value & REG_PLL_ENABLE) {
            // Writing 0x80001000 therefore stores 0x90001000, and a guest that polls the lock bit
            // finds it set on its first read. With the enable bit clear, the value is stored as
            // written.
            value |= REG_PLL_LOCK;
        }
        break;
    // The guest sets the update bit and waits for it to clear, so it must not reach the array:
    // 0x00010001 is stored as 0x00000001.
    case REG_DRAM_CFG:
        // The configuration update completes at once.
        value &= ~REG_DRAM_CFG_UPDATE;
        break;
    default:
        if (offset >= BOUNDS_START) {
            log_guest_error("allwinner_h3_ccu_write: out-of-bounds offset 0x%04x\n", unsigned(offset));
        } else {
            // Logged as unimplemented because the write has no effect beyond storage. The value is
            // still stored below and can be read back.
            log_unimp("allwinner_h3_ccu_write: unimplemented write offset 0x%04x\n", unsigned(offset));
        }
        break;
    }
    s->regs[offset / 4] = value;
}

// With 4-byte accesses only, each access covers exactly one array element.
constexpr MemoryRegionOps allwinner_h3_ccu_ops{
    .read = hook<allwinner_h3_ccu_read>,
    .write = hook<allwinner_h3_ccu_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
    .impl = {.min_access_size = 4},
};

// None of the PLL control values here has the enable or lock bit set, so after a reset each PLL
// reads as off and unlocked until the guest enables it.
void allwinner_h3_ccu_reset(AwH3CcuState* s) {
    static constexpr std::pair<hwaddr, uint32_t> reset_values[] = {
        {REG_PLL_CPUX, 0x00001000},       {REG_PLL_AUDIO, 0x00035514},
        {REG_PLL_VIDEO, 0x03006207},      {REG_PLL_VE, 0x03006207},
        {REG_PLL_DDR, 0x00001000},        {REG_PLL_PERIPH0, 0x00041811},
        {REG_PLL_GPU, 0x03006207},        {REG_PLL_PERIPH1, 0x00041811},
        {REG_PLL_DE, 0x03006207},         {REG_CPUX_AXI, 0x00010000},
        {REG_APB1, 0x00001010},           {REG_APB2, 0x01000000},
        {REG_DRAM_CFG, 0x00000000},       {REG_MBUS, 0x80000000},
        {REG_PLL_TIME0, 0x000000ff},      {REG_PLL_TIME1, 0x000000ff},
        {REG_PLL_CPUX_BIAS, 0x08100200},  {REG_PLL_AUDIO_BIAS, 0x10100000},
        {REG_PLL_VIDEO_BIAS, 0x10100000}, {REG_PLL_VE_BIAS, 0x10100000},
        {REG_PLL_DDR_BIAS, 0x81104000},   {REG_PLL_PERIPH0_BIAS, 0x10100010},
        {REG_PLL_GPU_BIAS, 0x10100000},   {REG_PLL_PERIPH1_BIAS, 0x10100010},
        {REG_PLL_DE_BIAS, 0x10100000},    {REG_PLL_CPUX_TUNING, 0x0a101000},
        {REG_PLL_DDR_TUNING, 0x14880000},
    };
    // The table holds byte offsets, so they are divided by 4 as in the handlers: REG_PLL_TIME0 at
    // 0x200 is word 128. The values go in directly, without the write handler's adjustments.
    for (const auto& [offset, value] : reset_values) {
        s->regs[offset / 4] = value;
    }
}

// The window's size is a constant, so it can be set up at instance creation, before any property
// is known.
void allwinner_h3_ccu_init(AwH3CcuState* s) {
    memory_region_init_with_ops(&s->iomem, s, &allwinner_h3_ccu_ops, s, TYPE_AW_H3_CCU, AW_H3_CCU_IOSIZE);
    sysbus_init_mmio(s, &s->iomem);
}

// The whole array is saved, so lock bits added at write time travel with it and need no
// recomputing after a load.
constexpr VMStateField allwinner_h3_ccu_fields[] = {VMSTATE(AwH3CcuState, regs)};
constexpr VMStateDescription allwinner_h3_ccu_vmstate{
    .name = TYPE_AW_H3_CCU,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = allwinner_h3_ccu_fields,
};

void allwinner_h3_ccu_class_init(DeviceClass* dc) {
    dc->reset = hook<allwinner_h3_ccu_reset>;
    dc->vmsd = &allwinner_h3_ccu_vmstate;
}

const TypeRegistration<AwH3CcuState> allwinner_h3_ccu_type{{
    .name = TYPE_AW_H3_CCU,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<allwinner_h3_ccu_init>,
    .class_init = hook<allwinner_h3_ccu_class_init>,
}};

}  // namespace
}  // namespace zova
