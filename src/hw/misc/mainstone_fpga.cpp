// The FPGA of the Mainstone II board: its LED, switch and miscellaneous registers, the PCMCIA sockets' status, and
// the interrupt concentrator that latches sixteen board sources and, where enabled, raises one line to the SoC.
// Its registers are never reset: they keep their values over a machine reset, as the board's do.

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_MAINSTONE_FPGA[] = "mainstone-fpga";

enum Reg : hwaddr {
    MST_LEDDAT1 = 0x10,
    MST_LEDDAT2 = 0x14,
    MST_LEDCTRL = 0x40,
    MST_GPSWR = 0x60,
    MST_MSCWR1 = 0x80,
    MST_MSCWR2 = 0x84,
    MST_MSCWR3 = 0x88,
    MST_MSCRD = 0x90,
    MST_INTMSKENA = 0xc0,
    MST_INTSETCLR = 0xd0,
    MST_PCMCIA0 = 0xe0,
    MST_PCMCIA1 = 0xe4,
};

// The sources that exist: the others never latch.
constexpr uint32_t MST_INT_SOURCES = 0xfeeff;
// In a socket's status word: set while the socket is empty.
constexpr uint32_t MST_PCMCIAX_nCD = 1 << 5;
// The guest may write the low bits of a socket's status word; the rest follows the socket.
constexpr uint32_t MST_PCMCIAX_WRITABLE = 0x1f;

constexpr int MST_PCMCIA_CD0_IRQ = 9;
constexpr int MST_PCMCIA_CD1_IRQ = 13;

struct MainstoneFPGAState : SysBusDevice {
    IRQ* parent = nullptr;
    MemoryRegion iomem;

    uint32_t prev_level = 0;
    uint32_t leddat1 = 0;
    uint32_t leddat2 = 0;
    uint32_t ledctrl = 0;
    uint32_t gpswr = 0;
    uint32_t mscwr1 = 0;
    uint32_t mscwr2 = 0;
    uint32_t mscwr3 = 0;
    uint32_t mscrd = 0;
    uint32_t intmskena = 0;
    uint32_t intsetclr = 0;
    uint32_t pcmcia0 = 0x420;  // both sockets empty
    uint32_t pcmcia1 = 0x420;
};

void mst_fpga_update_gpio(MainstoneFPGAState* s) { zova_set_irq(s->parent, (s->intsetclr & s->intmskena) != 0); }

void mst_fpga_set_irq(MainstoneFPGAState* s, int irq, int level) {
    const uint32_t old_int = s->intsetclr & s->intmskena;
    const uint32_t bit = 1u << irq;

    if (level) {
        s->prev_level |= bit;
    } else {
        s->prev_level &= ~bit;
    }

    // A card-detect source is high while a card is present, which the status word shows as a clear bit.
    if (irq == MST_PCMCIA_CD0_IRQ || irq == MST_PCMCIA_CD1_IRQ) {
        uint32_t* status = irq == MST_PCMCIA_CD0_IRQ ? &s->pcmcia0 : &s->pcmcia1;
        if (level) {
            *status &= ~MST_PCMCIAX_nCD;
        } else {
            *status |= MST_PCMCIAX_nCD;
        }
    }

    // A rising source latches only while enabled; only the guest clears what is latched.
    if (level && (s->intmskena & bit)) {
        s->intsetclr |= bit;
    }

    if ((s->intsetclr & s->intmskena) != old_int) {
        mst_fpga_update_gpio(s);
    }
}

uint64_t mst_fpga_readb(MainstoneFPGAState* s, hwaddr addr, unsigned) {
    switch (addr) {
    case MST_LEDDAT1: return s->leddat1;
    case MST_LEDDAT2: return s->leddat2;
    case MST_LEDCTRL: return s->ledctrl;
    case MST_GPSWR: return s->gpswr;
    case MST_MSCWR1: return s->mscwr1;
    case MST_MSCWR2: return s->mscwr2;
    case MST_MSCWR3: return s->mscwr3;
    case MST_MSCRD: return s->mscrd;
    case MST_INTMSKENA: return s->intmskena;
    case MST_INTSETCLR: return s->intsetclr;
    case MST_PCMCIA0: return s->pcmcia0;
    case MST_PCMCIA1: return s->pcmcia1;
    default: log_guest_error("Mainstone - mst_fpga_readb: Bad register offset 0x%016lx\n", uint64_t(addr)); return 0;
    }
}

void mst_fpga_writeb(MainstoneFPGAState* s, hwaddr addr, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (addr) {
    case MST_LEDDAT1: s->leddat1 = value; break;
    case MST_LEDDAT2: s->leddat2 = value; break;
    case MST_LEDCTRL: s->ledctrl = value; break;
    case MST_GPSWR: s->gpswr = value; break;
    case MST_MSCWR1: s->mscwr1 = value; break;
    case MST_MSCWR2: s->mscwr2 = value; break;
    case MST_MSCWR3: s->mscwr3 = value; break;
    case MST_MSCRD: s->mscrd = value; break;
    case MST_INTMSKENA:
        s->intmskena = value & MST_INT_SOURCES;
        mst_fpga_update_gpio(s);
        break;
    case MST_INTSETCLR:
        s->intsetclr = value & MST_INT_SOURCES;
        mst_fpga_update_gpio(s);
        break;
    case MST_PCMCIA0: s->pcmcia0 = (s->pcmcia0 & ~MST_PCMCIAX_WRITABLE) | (value & MST_PCMCIAX_WRITABLE); break;
    case MST_PCMCIA1: s->pcmcia1 = (s->pcmcia1 & ~MST_PCMCIAX_WRITABLE) | (value & MST_PCMCIAX_WRITABLE); break;
    default: log_guest_error("Mainstone - mst_fpga_writeb: Bad register offset 0x%016lx\n", uint64_t(addr)); break;
    }
}

constexpr MemoryRegionOps mst_fpga_ops{
    .read = hook<mst_fpga_readb>,
    .write = hook<mst_fpga_writeb>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

int mst_fpga_post_load(MainstoneFPGAState* s, int) {
    mst_fpga_update_gpio(s);
    return 0;
}

constexpr VMStateField mst_fpga_fields[] = {
    VMSTATE(MainstoneFPGAState, prev_level), VMSTATE(MainstoneFPGAState, leddat1),
    VMSTATE(MainstoneFPGAState, leddat2),    VMSTATE(MainstoneFPGAState, ledctrl),
    VMSTATE(MainstoneFPGAState, gpswr),      VMSTATE(MainstoneFPGAState, mscwr1),
    VMSTATE(MainstoneFPGAState, mscwr2),     VMSTATE(MainstoneFPGAState, mscwr3),
    VMSTATE(MainstoneFPGAState, mscrd),      VMSTATE(MainstoneFPGAState, intmskena),
    VMSTATE(MainstoneFPGAState, intsetclr),  VMSTATE(MainstoneFPGAState, pcmcia0),
    VMSTATE(MainstoneFPGAState, pcmcia1),
};
constexpr VMStateDescription vmstate_mst_fpga_regs{
    .name = "mainstone_fpga",
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<mst_fpga_post_load>,
    .fields = mst_fpga_fields,
};

void mainstone_fpga_init(MainstoneFPGAState* s) {
    sysbus_init_irq(s, &s->parent);
    zdev_init_gpio_in(s, hook<mst_fpga_set_irq>, 0x10);
    memory_region_init_with_ops(&s->iomem, s, &mst_fpga_ops, s, "fpga", 0x00100000);
    sysbus_init_mmio(s, &s->iomem);
}

void mainstone_fpga_class_init(DeviceClass* dc) {
    dc->desc = "Mainstone II FPGA";
    dc->vmsd = &vmstate_mst_fpga_regs;
}

const TypeRegistration<MainstoneFPGAState> mainstone_fpga_type{{
    .name = TYPE_MAINSTONE_FPGA,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<mainstone_fpga_init>,
    .class_init = hook<mainstone_fpga_class_init>,
}};

}  // namespace
}  // namespace zova
