// The STM32F4 system configuration controller: the registers of the STM32F2's, and the routing of the GPIO
// pins of ports A to I to the sixteen external-interrupt lines that EXTICR1 to EXTICR4 select. Memory remapping
// is not modelled.

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Acts as a switch between GPIO pins and interrupt lines. The GPIO devices drive 9 * 16 = 144
// inputs, and stm32f4xx_syscfg_set_irq forwards a level to one of sixteen outputs if the EXTICR
// field for that line names the pin's port. The guest changes the routing by writing EXTICR, and
// the new choice applies from the next input change. The other registers do not affect the
// routing.
constexpr int SYSCFG_PORTS = 9;
constexpr int SYSCFG_LINES = 16;

// EXTICR2 and EXTICR3 have no names here because the handlers treat 0x08 to 0x14 as one range.
enum Reg : hwaddr {
    SYSCFG_MEMRMP = 0x00,
    SYSCFG_PMC = 0x04,
    SYSCFG_EXTICR1 = 0x08,
    SYSCFG_EXTICR4 = 0x14,
    SYSCFG_CMPCR = 0x20,
};

ZOVA_TRACE_EVENT(stm32f4xx_syscfg_read, "reg read: addr: 0x%lx ");
ZOVA_TRACE_EVENT(stm32f4xx_syscfg_write, "reg write: addr: 0x%lx val: 0x%lx");
ZOVA_TRACE_EVENT(stm32f4xx_syscfg_set_irq, "Interrupt: GPIO: %d, Line: %d; Level: %d");
ZOVA_TRACE_EVENT(stm32f4xx_pulse_exti, "Pulse EXTI: %d");

// Each EXTICR word holds four 4-bit port numbers, one for each of four lines. gpio_out is indexed
// by line number.
struct STM32F4xxSyscfgState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t syscfg_memrmp = 0;
    uint32_t syscfg_pmc = 0;
    uint32_t syscfg_exticr[4] = {};
    uint32_t syscfg_cmpcr = 0;
    IRQ* irq = nullptr;
    IRQ* gpio_out[SYSCFG_LINES] = {};
};

// Zero in an EXTICR field selects port 0, so after reset the sixteen lines follow the pins of port
// A.
void stm32f4xx_syscfg_reset(STM32F4xxSyscfgState* s) {
    s->syscfg_memrmp = 0;
    s->syscfg_pmc = 0;
    for (uint32_t& r : s->syscfg_exticr) {
        r = 0;
    }
    s->syscfg_cmpcr = 0;
}

// Input n is pin n mod 16 of port n / 16; it reaches its line only when EXTICR selects that port for it.
void stm32f4xx_syscfg_set_irq(STM32F4xxSyscfgState* s, int n, int level) {
    const int port = n / SYSCFG_LINES;
    const int line = n % SYSCFG_LINES;
    trace_stm32f4xx_syscfg_set_irq(port, line, level);
    const uint32_t selected = (s->syscfg_exticr[line / 4] >> (4 * (line % 4))) & 0xf;
    // A field can hold up to 15 but there are nine ports, so the values 9 to 15 match no input and
    // leave the line unconnected.
    if (selected == uint32_t(port)) {
        // Both high and low levels are forwarded, which lets the receiver see both edges. A change
        // on a pin that is not selected is dropped and not remembered.
        zova_set_irq(s->gpio_out[line], level);
        trace_stm32f4xx_pulse_exti(line);
    }
}

uint64_t stm32f4xx_syscfg_read(STM32F4xxSyscfgState* s, hwaddr offset, unsigned) {
    trace_stm32f4xx_syscfg_read(uint64_t(offset));
    if (offset >= SYSCFG_EXTICR1 && offset <= SYSCFG_EXTICR4) {
        // Dividing by 4 gives the word number, and the first EXTICR is word 2: offset 0x08 gives
        // index 0 and 0x14 gives index 3.
        return s->syscfg_exticr[offset / 4 - 2];
    }
    switch (offset) {
    case SYSCFG_MEMRMP: return s->syscfg_memrmp;
    case SYSCFG_PMC: return s->syscfg_pmc;
    case SYSCFG_CMPCR: return s->syscfg_cmpcr;
    default: log_guest_error("stm32f4xx_syscfg_read: Bad offset 0x%lx\n", uint64_t(offset)); return 0;
    }
}

void stm32f4xx_syscfg_write(STM32F4xxSyscfgState* s, hwaddr offset, uint64_t value, unsigned) {
    trace_stm32f4xx_syscfg_write(uint64_t(offset), value);
    if (offset >= SYSCFG_EXTICR1 && offset <= SYSCFG_EXTICR4) {
        // Four fields of four bits fill the low half; the rest is dropped. The outputs are not
        // driven again here, so they keep their level until a selected pin changes.
        s->syscfg_exticr[offset / 4 - 2] = uint32_t(value) & 0xffff;
        return;
    }
    switch (offset) {
    case SYSCFG_MEMRMP:
    // The write is dropped, so both registers go on reading as zero after a reset.
    case SYSCFG_PMC: log_unimp("stm32f4xx_syscfg_write: Changing the memory mapping isn't supported in ZOVA\n"); return;
    case SYSCFG_CMPCR: s->syscfg_cmpcr = uint32_t(value); return;
    default: log_guest_error("stm32f4xx_syscfg_write: Bad offset 0x%lx\n", uint64_t(offset)); return;
    }
}

constexpr MemoryRegionOps stm32f4xx_syscfg_ops{
    .read = hook<stm32f4xx_syscfg_read>,
    .write = hook<stm32f4xx_syscfg_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void stm32f4xx_syscfg_init(STM32F4xxSyscfgState* s) {
    memory_region_init_with_ops(&s->iomem, s, &stm32f4xx_syscfg_ops, s, "stm32f4xx-syscfg", 0x400);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    // The input count limits the port number to 0 to 8 and must match the n / 16 split in the
    // handler.
    zdev_init_gpio_in(s, hook<stm32f4xx_syscfg_set_irq>, SYSCFG_PORTS * SYSCFG_LINES);
    zdev_init_gpio_out(s, s->gpio_out, SYSCFG_LINES);
}

// The routing is saved, but the pin levels are not, as this device does not hold them.
constexpr VMStateField stm32f4xx_syscfg_fields[] = {
    VMSTATE(STM32F4xxSyscfgState, syscfg_memrmp),
    VMSTATE(STM32F4xxSyscfgState, syscfg_pmc),
    VMSTATE(STM32F4xxSyscfgState, syscfg_exticr),
    VMSTATE(STM32F4xxSyscfgState, syscfg_cmpcr),
};

constexpr VMStateDescription stm32f4xx_syscfg_vmstate{
    .name = "stm32f4xx-syscfg",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = stm32f4xx_syscfg_fields,
};

void stm32f4xx_syscfg_class_init(DeviceClass* dc, void*) {
    dc->reset = hook<stm32f4xx_syscfg_reset>;
    dc->vmsd = &stm32f4xx_syscfg_vmstate;
}

const TypeRegistration<STM32F4xxSyscfgState> stm32f4xx_syscfg_type{{
    .name = "stm32f4xx-syscfg",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<stm32f4xx_syscfg_init>,
    .class_init = hook<stm32f4xx_syscfg_class_init>,
}};

}  // namespace
}  // namespace zova
