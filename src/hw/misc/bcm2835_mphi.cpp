// The BCM2835 MPHI block, modelled only as far as its registers are stored and its writes raise and lower its
// interrupt (the USB controller's firmware interface uses the software interrupt).

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Guest reads and writes arrive through the region handlers, which work on the register fields of
// one state object. The write handler stores the word first, then picks one of three outcomes for
// the interrupt line: leave, raise or lower. The line follows the latest write that picks raise or
// lower and is not recomputed from the stored registers. Reads change no state, and reset zeroes
// the same five registers that the saved state carries.
constexpr char TYPE_BCM2835_MPHI[] = "bcm2835-mphi";

enum Reg : hwaddr { OUTDDA = 0x28, OUTDDB = 0x2c, CTRL = 0x4c, INTSTAT = 0x50, SWIRQ_SET = 0x1f0, SWIRQ_CLR = 0x1f4 };

struct BCM2835MphiState : SysBusDevice {
    IRQ* irq = nullptr;
    MemoryRegion iomem;
    uint32_t outdda = 0;
    uint32_t outddb = 0;
    uint32_t ctrl = 0;
    uint32_t intstat = 0;
    uint32_t swirq = 0;
};

uint64_t mphi_reg_read(BCM2835MphiState* s, hwaddr addr, unsigned) {
    switch (addr) {
    case OUTDDA: return s->outdda;
    case OUTDDB: return s->outddb;
    // Bit 17 is added on the way out and not stored, so a read right after reset gives 0x00020000
    // while ctrl itself is 0.
    case CTRL: return s->ctrl | (1u << 17);
    case INTSTAT: return s->intstat;
    // Both offsets read back the one accumulated mask: writing 5 to SWIRQ_SET and then 1 to
    // SWIRQ_CLR makes either of them read 4.
    case SWIRQ_SET:
    case SWIRQ_CLR: return s->swirq;
    default: log_unimp("read from unknown register"); return 0;
    }
}

void mphi_reg_write(BCM2835MphiState* s, hwaddr addr, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    int do_irq = -1;  // -1 leaves the line, 0 lowers and 1 raises it
    switch (addr) {
    case OUTDDA: s->outdda = value; break;
    case OUTDDB:
        s->outddb = value;
        // The word is stored in any case, but the line rises only with bit 29 set: 0x20000000
        // raises it, 0x1 leaves it as it was.
        if (value & (1u << 29)) {
            do_irq = 1;
        }
        break;
    case CTRL:
        s->ctrl = value;
        if (value & (1u << 16)) {
            do_irq = 0;
        }
        break;
    case INTSTAT:
        s->intstat = value;
        // Either bit is enough to lower the line. The register keeps the word as written, so a
        // read returns these bits too.
        if (value & ((1u << 16) | (1u << 29))) {
            do_irq = 0;
        }
        break;
    case SWIRQ_SET:
        s->swirq |= value;
        // The line goes up on any write here, even one of 0 that adds no bit to the mask.
        do_irq = 1;
        break;
    case SWIRQ_CLR:
        s->swirq &= ~value;
        do_irq = 0;
        break;
    default: log_unimp("write to unknown register"); return;
    }
    if (do_irq == 1) {
        zova_irq_raise(s->irq);
    } else if (do_irq == 0) {
        zova_irq_lower(s->irq);
    }
}

// The handlers ignore the access size and match exact register offsets, so they count on the
// 4-byte accesses set here.
constexpr MemoryRegionOps mphi_mmio_ops{
    .read = hook<mphi_reg_read>,
    .write = hook<mphi_reg_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void mphi_reset(BCM2835MphiState* s) {
    s->outdda = 0;
    s->outddb = 0;
    s->ctrl = 0;
    s->intstat = 0;
    s->swirq = 0;
}

void mphi_init(BCM2835MphiState* s) {
    memory_region_init_with_ops(&s->iomem, s, &mphi_mmio_ops, s, "mphi", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

void mphi_realize(BCM2835MphiState* s, Error**) { sysbus_init_irq(s, &s->irq); }

constexpr VMStateField mphi_fields[] = {
    VMSTATE(BCM2835MphiState, outdda),  VMSTATE(BCM2835MphiState, outddb), VMSTATE(BCM2835MphiState, ctrl),
    VMSTATE(BCM2835MphiState, intstat), VMSTATE(BCM2835MphiState, swirq),
};
constexpr VMStateDescription mphi_vmstate{
    .name = "mphi",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = mphi_fields,
};

void mphi_class_init(DeviceClass* dc) {
    dc->realize = hook<mphi_realize>;
    dc->reset = hook<mphi_reset>;
    dc->vmsd = &mphi_vmstate;
}

const TypeRegistration<BCM2835MphiState> mphi_type{{
    .name = TYPE_BCM2835_MPHI,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<mphi_init>,
    .class_init = hook<mphi_class_init>,
}};

}  // namespace
}  // namespace zova
