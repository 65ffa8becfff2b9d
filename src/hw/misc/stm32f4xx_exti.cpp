// The STM32F4 external interrupt/event controller: sixteen input lines, each latching a pending bit on the edges
// that RTSR and FTSR select, and pulsing its interrupt output while IMR enables it. It keeps no previous level:
// a high input counts as a rising edge and a low one as a falling edge.

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Joins two paths through one set of registers. Guest writes set up the masks and edge selections
// and clear pending bits, while level changes on the sixteen GPIO inputs arrive at
// stm32f4xx_exti_set_irq, which consults those registers and latches bits in PR. Bit n of a
// register, input n and output n belong to the same line. EMR and SWIER are stored and read back
// but have no effect on the inputs.
constexpr int EXTI_LINES = 16;

enum Reg : hwaddr {
    EXTI_IMR = 0x00,
    EXTI_EMR = 0x04,
    EXTI_RTSR = 0x08,
    EXTI_FTSR = 0x0c,
    EXTI_SWIER = 0x10,
    EXTI_PR = 0x14,
};

ZOVA_TRACE_EVENT(stm32f4xx_exti_read, "reg read: addr: 0x%lx ");
ZOVA_TRACE_EVENT(stm32f4xx_exti_write, "reg write: addr: 0x%lx val: 0x%lx");
ZOVA_TRACE_EVENT(stm32f4xx_exti_set_irq, "Set EXTI: %d to %d");

// The six registers are the whole saved state. The output lines are wiring made at init and are
// neither reset nor saved.
struct STM32F4xxExtiState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t exti_imr = 0;
    uint32_t exti_emr = 0;
    uint32_t exti_rtsr = 0;
    uint32_t exti_ftsr = 0;
    uint32_t exti_swier = 0;
    uint32_t exti_pr = 0;
    IRQ* irq[EXTI_LINES] = {};
};

// Clearing the edge selections and the mask means that no input has an effect until the guest sets
// the controller up again.
void stm32f4xx_exti_reset(STM32F4xxExtiState* s) {
    s->exti_imr = 0;
    s->exti_emr = 0;
    s->exti_rtsr = 0;
    s->exti_ftsr = 0;
    s->exti_swier = 0;
    s->exti_pr = 0;
}

void stm32f4xx_exti_set_irq(STM32F4xxExtiState* s, int line, int level) {
    trace_stm32f4xx_exti_set_irq(line, level);
    // The line number must be from 0 to 15, as it is both a shift count and an index into irq.
    // Registering exactly EXTI_LINES inputs provides for that.
    const uint32_t bit = 1u << line;
    if ((level && (s->exti_rtsr & bit)) || (!level && (s->exti_ftsr & bit))) {
        s->exti_pr |= bit;
    }
    if (s->exti_imr & bit) {
        zova_irq_pulse(s->irq[line]);
    }
}

// Reading PR does not acknowledge anything; pending bits are cleared by writing to it.
uint64_t stm32f4xx_exti_read(STM32F4xxExtiState* s, hwaddr offset, unsigned) {
    trace_stm32f4xx_exti_read(uint64_t(offset));
    switch (offset) {
    case EXTI_IMR: return s->exti_imr;
    case EXTI_EMR: return s->exti_emr;
    case EXTI_RTSR: return s->exti_rtsr;
    case EXTI_FTSR: return s->exti_ftsr;
    case EXTI_SWIER: return s->exti_swier;
    case EXTI_PR: return s->exti_pr;
    default: log_guest_error("STM32F4XX_exti_read: Bad offset %x\n", unsigned(offset)); return 0;
    }
}

void stm32f4xx_exti_write(STM32F4xxExtiState* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    trace_stm32f4xx_exti_write(uint64_t(offset), value64);
    switch (offset) {
    case EXTI_IMR: s->exti_imr = value; return;
    case EXTI_EMR: s->exti_emr = value; return;
    case EXTI_RTSR: s->exti_rtsr = value; return;
    case EXTI_FTSR: s->exti_ftsr = value; return;
    case EXTI_SWIER: s->exti_swier = value; return;  // software events are not generated
    // With PR at 0x9, writing 0x1 leaves 0x8. Writing back the value just read clears what was
    // seen and keeps a bit latched since then.
    case EXTI_PR: s->exti_pr &= ~value; return;      // write 1 to clear
    default: log_guest_error("STM32F4XX_exti_write: Bad offset %x\n", unsigned(offset)); return;
    }
}

constexpr MemoryRegionOps stm32f4xx_exti_ops{
    .read = hook<stm32f4xx_exti_read>,
    .write = hook<stm32f4xx_exti_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void stm32f4xx_exti_init(STM32F4xxExtiState* s) {
    // The outputs are registered in line order, so the board's interrupt number n for this device
    // is EXTI line n.
    for (IRQ*& irq : s->irq) {
        sysbus_init_irq(s, &irq);
    }
    memory_region_init_with_ops(&s->iomem, s, &stm32f4xx_exti_ops, s, "stm32f4xx-exti", 0x400);
    sysbus_init_mmio(s, &s->iomem);
    zdev_init_gpio_in(s, hook<stm32f4xx_exti_set_irq>, EXTI_LINES);
}

constexpr VMStateField stm32f4xx_exti_fields[] = {
    VMSTATE(STM32F4xxExtiState, exti_imr),   VMSTATE(STM32F4xxExtiState, exti_emr),
    VMSTATE(STM32F4xxExtiState, exti_rtsr),  VMSTATE(STM32F4xxExtiState, exti_ftsr),
    VMSTATE(STM32F4xxExtiState, exti_swier), VMSTATE(STM32F4xxExtiState, exti_pr),
};

// There is no post-load step, because nothing is derived from the registers: each input change
// consults them afresh.
constexpr VMStateDescription stm32f4xx_exti_vmstate{
    .name = "stm32f4xx-exti",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = stm32f4xx_exti_fields,
};

void stm32f4xx_exti_class_init(DeviceClass* dc, void*) {
    dc->reset = hook<stm32f4xx_exti_reset>;
    dc->vmsd = &stm32f4xx_exti_vmstate;
}

const TypeRegistration<STM32F4xxExtiState> stm32f4xx_exti_type{{
    .name = "stm32f4xx-exti",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<stm32f4xx_exti_init>,
    .class_init = hook<stm32f4xx_exti_class_init>,
}};

}  // namespace
}  // namespace zova
