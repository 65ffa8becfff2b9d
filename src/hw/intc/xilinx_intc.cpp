// The XPS interrupt controller of Xilinx FPGA designs: 32 level- or edge-sensitive inputs, an enable word, a
// vector register naming the lowest pending source and one combined output.

#include <array>
#include <bit>

#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_XILINX_INTC[] = "xlnx.xps-intc";

enum Reg : unsigned { R_ISR, R_IPR, R_IER, R_IAR, R_SIE, R_CIE, R_IVR, R_MER, R_MAX };

constexpr uint32_t MER_ME = 1u << 0;   // master enable of the output
constexpr uint32_t MER_HIE = 1u << 1;  // hardware interrupts enabled

struct XilinxIntcState : SysBusDevice {
    MemoryRegion mmio;
    IRQ* output_irq = nullptr;
    uint32_t kind_of_intr = 0;  ///< Bit n set: input n is edge-sensitive.
    std::array<uint32_t, R_MAX> regs{};
    uint32_t input_levels = 0;
};

void xilinx_intc_update(XilinxIntcState* s) {
    if (s->regs[R_MER] & MER_HIE) {
        // Level-sensitive inputs that are high stay pending.
        s->regs[R_ISR] |= s->input_levels & ~s->kind_of_intr;
    }
    s->regs[R_IPR] = s->regs[R_ISR] & s->regs[R_IER];
    s->regs[R_IVR] = s->regs[R_IPR] ? uint32_t(std::countr_zero(s->regs[R_IPR])) : 0xffffffffu;
    zova_set_irq(s->output_irq, (s->regs[R_MER] & MER_ME) && s->regs[R_IPR]);
}

uint64_t xilinx_intc_read(XilinxIntcState* s, hwaddr addr, unsigned) {
    const hwaddr index = addr >> 2;
    return index < R_MAX ? s->regs[index] : 0;
}

void xilinx_intc_write(XilinxIntcState* s, hwaddr addr, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (addr >> 2) {
    case R_ISR:
        // Software may set status bits only while hardware interrupts are off.
        if (!(s->regs[R_MER] & MER_HIE)) {
            s->regs[R_ISR] = value;
        }
        break;
    case R_IAR: s->regs[R_ISR] &= ~value; break;
    case R_SIE: s->regs[R_IER] |= value; break;
    case R_CIE: s->regs[R_IER] &= ~value; break;
    case R_MER: s->regs[R_MER] = value & 3; break;
    case R_IPR:
    case R_IER:
    case R_IVR: s->regs[addr >> 2] = value; break;
    default: break;
    }
    xilinx_intc_update(s);
}

constexpr MemoryRegionOps xilinx_intc_ops{
    .read = hook<xilinx_intc_read>,
    .write = hook<xilinx_intc_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void xilinx_intc_set_irq(XilinxIntcState* s, int irq, int level) {
    const uint32_t bit = 1u << irq;
    // An edge-sensitive input latches its rising level while hardware interrupts are on.
    if ((s->kind_of_intr & bit) && (s->regs[R_MER] & MER_HIE) && level) {
        s->regs[R_ISR] |= bit;
    }
    s->input_levels = level ? s->input_levels | bit : s->input_levels & ~bit;
    xilinx_intc_update(s);
}

void xilinx_intc_init(XilinxIntcState* s) {
    zdev_init_gpio_in(s, hook<xilinx_intc_set_irq>, 32);
    sysbus_init_irq(s, &s->output_irq);
    memory_region_init_with_ops(&s->mmio, s, &xilinx_intc_ops, s, TYPE_XILINX_INTC, R_MAX * 4);
    sysbus_init_mmio(s, &s->mmio);
}

constexpr Property xilinx_intc_properties[] = {
    PROPERTY(XilinxIntcState, kind_of_intr, "kind-of-intr", 0u),
};

// No reset and no saved state: the registers start at zero and survive a machine reset.
void xilinx_intc_class_init(DeviceClass* dc) { device_class_set_props(dc, xilinx_intc_properties); }

const TypeRegistration<XilinxIntcState> xilinx_intc_type{{
    .name = TYPE_XILINX_INTC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<xilinx_intc_init>,
    .class_init = hook<xilinx_intc_class_init>,
}};

}  // namespace
}  // namespace zova
