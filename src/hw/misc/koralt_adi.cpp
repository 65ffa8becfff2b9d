// The KORALT ADI bridge: the SoC's window onto its analog die. A block of control registers at the start; the
// slave chips behind it, from 0x8000 up, are not modelled, so their accesses are only logged.

#include <array>

#include "base/util/fifo8.h"
#include "base/util/log.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_KORALT_ADI[] = "koralt.adi";
constexpr hwaddr ADI_SLAVE_OFFSET = 0x8000;
constexpr hwaddr ADI_LAST_REG = 0x2df;
constexpr size_t ADI_REG_COUNT = (ADI_LAST_REG + 1) / 4;

enum Reg : size_t { ADI_CTL = 0x00 / 4, ADI_RD_CMD = 0x28 / 4, ADI_RD_DATA = 0x2c / 4, ADI_ARM_RD = 0x30 / 4 };

struct KoraltADIState : SysBusDevice {
    uint32_t num_channels = 49;
    uint32_t num_masters = 14;
    MemoryRegion iomem;
    Fifo8 fifo_a;
    Fifo8 fifo_b;
    std::array<uint32_t, ADI_REG_COUNT> regs{};
};

uint64_t koralt_adi_read(KoraltADIState* s, hwaddr offset, unsigned size) {
    if (offset >= ADI_SLAVE_OFFSET) {
        log_unimp("[koralt_adi_read] read slave [%lx]=%08x, size:%d directly ?\n", offset, 0u, int(size));
        return 0;
    }
    return offset <= ADI_LAST_REG ? s->regs[offset / 4] : 0;
}

void koralt_adi_write(KoraltADIState* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    if (offset >= ADI_SLAVE_OFFSET) {
        log_unimp("[adi_trigger_write_slave_data] write slave [%lx]=%08x\n", offset - ADI_SLAVE_OFFSET, value);
        return;
    }
    if (offset > ADI_LAST_REG) {
        return;
    }
    switch (offset / 4) {
    case ADI_RD_CMD:
        // A read command answers at once in the data register.
        s->regs[ADI_RD_CMD] = value & 0x1ffff;
        s->regs[ADI_RD_DATA] = ((value & 0x1ffff) >> 2) * 65536 + 0xffff;
        break;
    case ADI_RD_DATA: break;
    default: s->regs[offset / 4] = value; break;
    }
}

constexpr MemoryRegionOps koralt_adi_ops{
    .read = hook<koralt_adi_read>,
    .write = hook<koralt_adi_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void koralt_adi_realize(KoraltADIState* s, Error**) {
    memory_region_init_with_ops(&s->iomem, s, &koralt_adi_ops, s, TYPE_KORALT_ADI, 0x200000);
    sysbus_init_mmio(s, &s->iomem);
    fifo8_create(&s->fifo_a, 32);
    fifo8_create(&s->fifo_b, 4);
}

void koralt_adi_reset(KoraltADIState* s) {
    s->regs = {};
    s->regs[ADI_CTL] = 0x400;
    s->regs[ADI_ARM_RD] = 0x400;
    fifo8_empty_out(&s->fifo_a);
    fifo8_empty_out(&s->fifo_b);
}

constexpr Property koralt_adi_properties[] = {
    PROPERTY(KoraltADIState, num_channels, "num_channels", 49),
    PROPERTY(KoraltADIState, num_masters, "num_masters", 14),
};

void koralt_adi_class_init(DeviceClass* dc) {
    dc->realize = hook<koralt_adi_realize>;
    dc->reset = hook<koralt_adi_reset>;
    device_class_set_props(dc, koralt_adi_properties);
}

const TypeRegistration<KoraltADIState> koralt_adi_type{{
    .name = TYPE_KORALT_ADI,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<koralt_adi_class_init>,
}};

}  // namespace
}  // namespace zova
