// The STM32F2xx ADC: its register file, and a regular data register that steps by 7 for each software-started
// conversion. The injected channels are kept as registers only.

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Guest loads and stores arrive through the ops table, and both handlers switch on the byte offset
// into one shared state struct. Most registers only hold what was written. A conversion takes two
// steps: a store sets the start bit in adc_cr2, then the next load of the data register uses that
// bit up and asks the generator for a value. Reset, the two handlers and the saved-state table all
// work on the same fields, so a register added to one of them has to be considered in the others.
constexpr char TYPE_STM32F2XX_ADC[] = "stm32f2xx-adc";

enum Reg : hwaddr {
    ADC_SR = 0x00,
    ADC_CR1 = 0x04,
    ADC_CR2 = 0x08,
    ADC_SMPR1 = 0x0c,
    ADC_SMPR2 = 0x10,
    ADC_JOFR1 = 0x14,
    ADC_JOFR2 = 0x18,
    ADC_JOFR3 = 0x1c,
    ADC_JOFR4 = 0x20,
    ADC_HTR = 0x24,
    ADC_LTR = 0x28,
    ADC_SQR1 = 0x2c,
    ADC_SQR2 = 0x30,
    ADC_SQR3 = 0x34,
    ADC_JSQR = 0x38,
    ADC_JDR1 = 0x3c,
    ADC_JDR2 = 0x40,
    ADC_JDR3 = 0x44,
    ADC_JDR4 = 0x48,
    ADC_DR = 0x4c,
};

constexpr uint32_t ADC_CR2_ADON = 0x01;
constexpr uint32_t ADC_CR2_ALIGN = 0x800;
// Stays set in adc_cr2 until the data register is read. Bit 30 lies outside the mask that a CR2
// load applies, so the guest never reads it back as 1.
constexpr uint32_t ADC_CR2_SWSTART = 0x40000000;
constexpr uint32_t ADC_CR1_RES = 0x3000000;

struct STM32F2XXADCState : SysBusDevice {
    MemoryRegion mmio;
    uint32_t adc_sr = 0;
    uint32_t adc_cr1 = 0;
    uint32_t adc_cr2 = 0;
    uint32_t adc_smpr1 = 0;
    uint32_t adc_smpr2 = 0;
    uint32_t adc_jofr[4] = {};
    uint32_t adc_htr = 0;
    uint32_t adc_ltr = 0;
    uint32_t adc_sqr1 = 0;
    uint32_t adc_sqr2 = 0;
    uint32_t adc_sqr3 = 0;
    uint32_t adc_jsqr = 0;
    uint32_t adc_jdr[4] = {};
    // The running value, stored after the cut to the resolution but before any alignment shift,
    // because the next conversion builds on it.
    uint32_t adc_dr = 0;
    IRQ* irq = nullptr;
};

[[maybe_unused]] constexpr ObjectCast<STM32F2XXADCState> STM32F2XX_ADC{TYPE_STM32F2XX_ADC};

void stm32f2xx_adc_reset(STM32F2XXADCState* s) {
    s->adc_sr = 0;
    s->adc_cr1 = 0;
    s->adc_cr2 = 0;
    s->adc_smpr1 = 0;
    s->adc_smpr2 = 0;
    for (uint32_t& v : s->adc_jofr) {
        v = 0;
    }
    // The one register that does not reset to zero: 0xfff is the largest 12-bit value.
    s->adc_htr = 0xfff;
    s->adc_ltr = 0;
    s->adc_sqr1 = 0;
    s->adc_sqr2 = 0;
    s->adc_sqr3 = 0;
    s->adc_jsqr = 0;
    for (uint32_t& v : s->adc_jdr) {
        v = 0;
    }
    s->adc_dr = 0;
}

// After reset the values are 7, 14, 21 and so on. The cut value is stored back, so it wraps: at 12
// bits 0xffe + 7 = 0x1005 becomes 5. Going to a lower resolution drops the upper bits for good,
// even if the guest later goes back to 12 bits.
uint32_t stm32f2xx_adc_generate_value(STM32F2XXADCState* s) {
    // No real input: each conversion gives the last one plus a step, cut to the chosen resolution.
    s->adc_dr += 7;
    // The field is two bits wide at 25:24, so the default case can only be 3, the 6-bit setting.
    switch ((s->adc_cr1 & ADC_CR1_RES) >> 24) {
    case 0: s->adc_dr &= 0xfff; break;
    case 1: s->adc_dr &= 0x3ff; break;
    case 2: s->adc_dr &= 0xff; break;
    default: s->adc_dr &= 0x3f; break;
    }
    if (s->adc_cr2 & ADC_CR2_ALIGN) {
        return (s->adc_dr << 1) & 0xfff0;
    }
    return s->adc_dr;
}

uint64_t stm32f2xx_adc_read(STM32F2XXADCState* s, hwaddr addr, unsigned) {
    switch (addr) {
    case ADC_SR: return s->adc_sr;
    case ADC_CR1: return s->adc_cr1;
    // Bits 31:28 read as zero, which hides a start that is still pending.
    case ADC_CR2: return s->adc_cr2 & 0xfffffff;
    case ADC_SMPR1: return s->adc_smpr1;
    case ADC_SMPR2: return s->adc_smpr2;
    case ADC_JOFR1:
    case ADC_JOFR2:
    case ADC_JOFR3:
    case ADC_JOFR4:
        log_unimp(
            "stm32f2xx_adc_read: Injection ADC is not implemented, the registers are included for compatibility\n");
        // The registers are four bytes apart, so offset 0x1c gives (0x1c - 0x14) / 4 = 2, the
        // third entry.
        return s->adc_jofr[(addr - ADC_JOFR1) / 4];
    case ADC_HTR: return s->adc_htr;
    case ADC_LTR: return s->adc_ltr;
    case ADC_SQR1: return s->adc_sqr1;
    case ADC_SQR2: return s->adc_sqr2;
    case ADC_SQR3: return s->adc_sqr3;
    case ADC_JSQR:
        log_unimp(
            "stm32f2xx_adc_read: Injection ADC is not implemented, the registers are included for compatibility\n");
        return s->adc_jsqr;
    case ADC_JDR1:
    case ADC_JDR2:
    case ADC_JDR3:
    case ADC_JDR4:
        log_unimp(
            "stm32f2xx_adc_read: Injection ADC is not implemented, the registers are included for compatibility\n");
        // The offset register with the same index is taken off at read time, so changing it
        // changes later reads of an unchanged data register. The subtraction is unsigned: data 0
        // with offset 5 reads as 0xfffffffb.
        return s->adc_jdr[(addr - ADC_JDR1) / 4] - s->adc_jofr[(addr - ADC_JDR1) / 4];
    case ADC_DR:
        if ((s->adc_cr2 & ADC_CR2_ADON) && (s->adc_cr2 & ADC_CR2_SWSTART)) {
            // The test above proved the bit set, so the XOR clears it. One start therefore yields
            // one value, and a second load without a new start returns 0, not the previous result.
            s->adc_cr2 ^= ADC_CR2_SWSTART;
            return stm32f2xx_adc_generate_value(s);
        }
        return 0;
    default: log_guest_error("stm32f2xx_adc_read: Bad offset 0x%lx\n", uint64_t(addr)); return 0;
    }
}

void stm32f2xx_adc_write(STM32F2XXADCState* s, hwaddr addr, uint64_t val64, unsigned) {
    const uint32_t value = uint32_t(val64);
    switch (addr) {
    // A written 0 clears a status bit and a written 1 keeps it; a store can never set one. Bits
    // above 5 are cleared by any store.
    case ADC_SR: s->adc_sr &= (value & 0x3f); break;
    case ADC_CR1: s->adc_cr1 = value; break;
    case ADC_CR2: s->adc_cr2 = value; break;
    case ADC_SMPR1: s->adc_smpr1 = value; break;
    case ADC_SMPR2: s->adc_smpr2 = value; break;
    case ADC_JOFR1:
    case ADC_JOFR2:
    case ADC_JOFR3:
    case ADC_JOFR4:
        s->adc_jofr[(addr - ADC_JOFR1) / 4] = value & 0xfff;
        log_unimp(
            "stm32f2xx_adc_write: Injection ADC is not implemented, the registers are included for compatibility\n");
        break;
    case ADC_HTR: s->adc_htr = value; break;
    case ADC_LTR: s->adc_ltr = value; break;
    case ADC_SQR1: s->adc_sqr1 = value; break;
    case ADC_SQR2: s->adc_sqr2 = value; break;
    case ADC_SQR3: s->adc_sqr3 = value; break;
    case ADC_JSQR:
        s->adc_jsqr = value;
        log_unimp(
            "stm32f2xx_adc_write: Injection ADC is not implemented, the registers are included for compatibility\n");
        break;
    case ADC_JDR1:
    case ADC_JDR2:
    case ADC_JDR3:
    case ADC_JDR4:
        s->adc_jdr[(addr - ADC_JDR1) / 4] = value;
        log_unimp(
            "stm32f2xx_adc_write: Injection ADC is not implemented, the registers are included for compatibility\n");
        break;
    // A store to the data register also ends here, as it has no case above.
    default: log_guest_error("stm32f2xx_adc_write: Bad offset 0x%lx\n", uint64_t(addr)); break;
    }
}

// The handlers ignore their size argument because accesses reach them as four bytes only.
constexpr MemoryRegionOps stm32f2xx_adc_ops{
    .read = hook<stm32f2xx_adc_read>,
    .write = hook<stm32f2xx_adc_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void stm32f2xx_adc_init(STM32F2XXADCState* s) {
    sysbus_init_irq(s, &s->irq);
    memory_region_init_with_ops(&s->mmio, s, &stm32f2xx_adc_ops, s, TYPE_STM32F2XX_ADC, 0x100);
    sysbus_init_mmio(s, &s->mmio);
}

// adc_cr2 and adc_dr must both be saved: the first may hold a pending start, the second is the
// base of the next value.
constexpr VMStateField stm32f2xx_adc_fields[] = {
    VMSTATE(STM32F2XXADCState, adc_sr),    VMSTATE(STM32F2XXADCState, adc_cr1),   VMSTATE(STM32F2XXADCState, adc_cr2),
    VMSTATE(STM32F2XXADCState, adc_smpr1), VMSTATE(STM32F2XXADCState, adc_smpr2), VMSTATE(STM32F2XXADCState, adc_jofr),
    VMSTATE(STM32F2XXADCState, adc_htr),   VMSTATE(STM32F2XXADCState, adc_ltr),   VMSTATE(STM32F2XXADCState, adc_sqr1),
    VMSTATE(STM32F2XXADCState, adc_sqr2),  VMSTATE(STM32F2XXADCState, adc_sqr3),  VMSTATE(STM32F2XXADCState, adc_jsqr),
    VMSTATE(STM32F2XXADCState, adc_jdr),   VMSTATE(STM32F2XXADCState, adc_dr),
};
constexpr VMStateDescription stm32f2xx_adc_vmstate{
    .name = TYPE_STM32F2XX_ADC,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = stm32f2xx_adc_fields,
};

void stm32f2xx_adc_class_init(DeviceClass* dc) {
    dc->reset = hook<stm32f2xx_adc_reset>;
    dc->vmsd = &stm32f2xx_adc_vmstate;
}

const TypeRegistration<STM32F2XXADCState> stm32f2xx_adc_type{{
    .name = TYPE_STM32F2XX_ADC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<stm32f2xx_adc_init>,
    .class_init = hook<stm32f2xx_adc_class_init>,
}};

}  // namespace
}  // namespace zova
