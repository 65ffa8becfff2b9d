// The Integrator/CP baseboard control registers: its identification and the MMC card signals, whose
// card-inserted bit latches an interrupt until the guest clears it.

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Keeps two card signals in one register word and drives one interrupt line from it. The
// write-protect bit follows its input level, while the card bit is set by its input and cleared by
// a guest write. The line is raised when the card bit is set and recomputed on each guest write,
// so it follows that bit. The other registers return constants and ignore writes.
constexpr uint32_t ICP_INTREG_WPROT = 1u << 0;
constexpr uint32_t ICP_INTREG_CARDIN = 1u << 3;

struct IcpControlRegs : SysBusDevice {
    MemoryRegion iomem;
    IRQ* mmc_irq = nullptr;
    uint32_t intreg_state = 0;
};

[[maybe_unused]] constexpr ObjectCast<IcpControlRegs> ICP_CONTROL_REGS{"icp-ctrl-regs"};

// Dropping the low two offset bits makes any byte of a word select the whole register.
uint64_t icp_control_read(IcpControlRegs* s, hwaddr offset, unsigned) {
    switch (offset >> 2) {
    case 0: return 0x41034003;  // CP_IDFIELD
    case 1: return 0;           // CP_FLASHPROG
    case 2: return s->intreg_state;
    case 3: return 0x11;  // CP_DECODE
    default: log_guest_error("icp_control_read: Bad offset 0x%lX\n", uint64_t(offset)); return 0;
    }
}

void icp_control_write(IcpControlRegs* s, hwaddr offset, uint64_t value, unsigned) {
    switch (offset >> 2) {
    case 1:  // CP_FLASHPROG
    case 3:  // CP_DECODE
        break;
    case 2:  // CP_INTREG: writing the card bit clears it
        // Only the card bit can be cleared: with state 0x9, writing 0x8 leaves 0x1, and writing
        // 0x1 changes nothing.
        s->intreg_state &= ~(uint32_t(value) & ICP_INTREG_CARDIN);
        // Computed from the stored state, so a write without the card bit leaves a pending
        // interrupt raised.
        zova_set_irq(s->mmc_irq, (s->intreg_state & ICP_INTREG_CARDIN) != 0);
        break;
    default: log_guest_error("icp_control_write: Bad offset 0x%lX\n", uint64_t(offset)); break;
    }
}

constexpr MemoryRegionOps icp_control_ops{
    .read = hook<icp_control_read>,
    .write = hook<icp_control_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// Clears the bit first, then sets it again for a high level, so it tracks the input both ways and
// raises no interrupt.
void icp_control_mmc_wprot(IcpControlRegs* s, int, int level) {
    s->intreg_state &= ~ICP_INTREG_WPROT;
    if (level) {
        s->intreg_state |= ICP_INTREG_WPROT;
    }
}

// A card going in latches the bit; taking it out changes nothing.
void icp_control_mmc_cardin(IcpControlRegs* s, int, int level) {
    if (level) {
        s->intreg_state |= ICP_INTREG_CARDIN;
        zova_irq_raise(s->mmc_irq);
    }
}

void icp_control_init(IcpControlRegs* s) {
    memory_region_init_with_ops(&s->iomem, s, &icp_control_ops, s, "icp_ctrl_regs", 0x00800000);
    sysbus_init_mmio(s, &s->iomem);
    // These input names are what a board uses to connect the card signals. Each has a single line,
    // so the handlers ignore the line number.
    zdev_init_gpio_in_named(s, hook<icp_control_mmc_wprot>, "mmc-wprot", 1);
    zdev_init_gpio_in_named(s, hook<icp_control_mmc_cardin>, "mmc-cardin", 1);
    sysbus_init_irq(s, &s->mmc_irq);
}

// The constants need no saving; the two card bits are the whole state.
constexpr VMStateField icp_control_fields[] = {VMSTATE(IcpControlRegs, intreg_state)};

constexpr VMStateDescription icp_control_vmstate{
    .name = "icp_control",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = icp_control_fields,
};

void icp_control_class_init(DeviceClass* dc, void*) { dc->vmsd = &icp_control_vmstate; }

const TypeRegistration<IcpControlRegs> icp_control_type{{
    .name = "icp-ctrl-regs",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<icp_control_init>,
    .class_init = hook<icp_control_class_init>,
}};

}  // namespace
}  // namespace zova
