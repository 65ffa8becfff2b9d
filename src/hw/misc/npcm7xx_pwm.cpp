// npcm7xx-pwm: one PWM module of the NPCM7xx BMC, four channels that drive the board's fans. No waveform is made:
// each running channel's frequency and duty cycle follow from its registers, and the duty, in millionths, is
// published on a line that the fan tachometers read.

#include <cerrno>
#include <cinttypes>

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Guest writes reach npcm7xx_pwm_write, which stores the register and then recomputes the channels
// that the change can affect. Two calculations turn the shared registers and a channel's own cnr
// and cmr into a frequency and a duty. Both results are cached in the channel, and outside reset a
// duty line is driven when its cached value changes. The register must be stored before the
// recompute, because the calculations read it back through the channel's module pointer. Reset
// clears registers and caches in one phase and settles the lines in the next, and a loaded state
// is checked channel by channel.
inline constexpr char TYPE_NPCM7XX_PWM[] = "npcm7xx-pwm";

constexpr int NPCM7XX_PWM_PER_MODULE = 4;
// Full scale of a duty: 1,000,000 is permanently high and 250,000 is a quarter of the period.
constexpr uint32_t NPCM7XX_PWM_MAX_DUTY = 1'000'000;
// Upper bound of cnr and cmr. It holds both for guest writes and for a loaded state, so cnr + 1
// cannot wrap to 0 as a divisor.
constexpr uint32_t NPCM7XX_PWM_MAX_COUNT = 0xffff;

enum : hwaddr {
    NPCM7XX_PWM_PPR = 0x00,
    NPCM7XX_PWM_CSR = 0x04,
    NPCM7XX_PWM_PCR = 0x08,
    NPCM7XX_PWM_CNR0 = 0x0c,
    NPCM7XX_PWM_CMR0 = 0x10,
    NPCM7XX_PWM_PDR0 = 0x14,
    NPCM7XX_PWM_CNR1 = 0x18,
    NPCM7XX_PWM_CMR1 = 0x1c,
    NPCM7XX_PWM_PDR1 = 0x20,
    NPCM7XX_PWM_CNR2 = 0x24,
    NPCM7XX_PWM_CMR2 = 0x28,
    NPCM7XX_PWM_PDR2 = 0x2c,
    NPCM7XX_PWM_CNR3 = 0x30,
    NPCM7XX_PWM_CMR3 = 0x34,
    NPCM7XX_PWM_PDR3 = 0x38,
    NPCM7XX_PWM_PIER = 0x3c,
    NPCM7XX_PWM_PIIR = 0x40,
    NPCM7XX_PWM_PWDR0 = 0x44,
    NPCM7XX_PWM_PWDR1 = 0x48,
    NPCM7XX_PWM_PWDR2 = 0x4c,
    NPCM7XX_PWM_PWDR3 = 0x50,
};

// Fields of each channel within the shared registers.
constexpr int pcr_offset(int index) { return index == 0 ? 0 : 4 + 4 * index; }
// These masks apply after PCR has been shifted right by pcr_offset. For channel 1 the offset is 8,
// so its enable, invert and mode bits are bits 8, 10 and 11 of PCR.
constexpr uint32_t PCR_EN = 1u << 0;
constexpr uint32_t PCR_INV = 1u << 2;
constexpr uint32_t PCR_MODE = 1u << 3;  // toggle mode
constexpr int csr_offset(int index) { return 4 * index; }
constexpr int ppr_offset(int index) { return index < 2 ? 0 : 8; }

ZOVA_TRACE_EVENT(npcm7xx_pwm_read, "%s offset: 0x%04lx value: 0x%08x");
ZOVA_TRACE_EVENT(npcm7xx_pwm_write, "%s offset: 0x%04lx value: 0x%08x");
ZOVA_TRACE_EVENT(npcm7xx_pwm_update_freq, "%s pwm[%u] Update Freq: old_freq: %u, new_freq: %u");
ZOVA_TRACE_EVENT(npcm7xx_pwm_update_duty, "%s pwm[%u] Update Duty: old_duty: %u, new_duty: %u");

struct NPCM7xxPWMState;

// State of one channel. module and index are set once at init and survive reset; running and
// inverted are decoded from PCR, while freq and duty are caches of the last computed results.
struct NPCM7xxPWM {
    NPCM7xxPWMState* module = nullptr;
    IRQ* irq = nullptr;
    bool running = false;
    bool inverted = false;
    uint8_t index = 0;
    uint32_t cnr = 0;
    uint32_t cmr = 0;
    uint32_t pdr = 0;
    uint32_t pwdr = 0;
    uint32_t freq = 0;
    uint32_t duty = 0;
};

// The channels are embedded, so the pointers handed out to their freq, duty and irq fields stay
// valid for as long as the device does.
struct NPCM7xxPWMState : SysBusDevice {
    MemoryRegion iomem;
    Clock* clock = nullptr;
    NPCM7xxPWM pwm[NPCM7XX_PWM_PER_MODULE];
    IRQ* duty_gpio_out[NPCM7XX_PWM_PER_MODULE] = {};
    uint32_t ppr = 0;
    uint32_t csr = 0;
    uint32_t pcr = 0;
    uint32_t pier = 0;
    uint32_t piir = 0;
};

// Works in whole hertz and truncates at each division. With a 50 MHz input, a PPR field of 4, a
// CSR field of 0 and cnr 999, the steps are 50,000,000 / 5 = 10,000,000, then / 2 = 5,000,000,
// then / 1000 = 5000 Hz.
uint32_t npcm7xx_pwm_calculate_freq(NPCM7xxPWM* p) {
    if (!p->running) {
        return 0;
    }
    NPCM7xxPWMState* s = p->module;
    uint32_t freq = clock_get_hz(s->clock);
    // Channels 0 and 1 share the low byte of PPR, channels 2 and 3 the next one. The + 1 makes a
    // field of 0 divide by 1.
    freq /= ((s->ppr >> ppr_offset(p->index)) & 0xff) + 1;
    const uint32_t csr = (s->csr >> csr_offset(p->index)) & 0x7;
    switch (csr) {
    case 0: freq /= 2; break;
    case 1: freq /= 4; break;
    case 2: freq /= 8; break;
    case 3: freq /= 16; break;
    case 4: break;
    // Selector values 5 to 7 are logged and then behave like 4: the frequency goes on undivided.
    default: log_guest_error("npcm7xx_pwm_calculate_freq: invalid csr value %u\n", csr); break;
    }
    return freq / (p->cnr + 1);
}

// The duty does not depend on the input clock, PPR or CSR. A stopped channel, or one with cnr 0,
// yields 0 before the inversion is looked at, so inversion cannot turn a stopped channel into a
// full duty.
uint32_t npcm7xx_pwm_calculate_duty(NPCM7xxPWM* p) {
    if (!p->running || p->cnr == 0) {
        return 0;
    }
    // With cnr 999 and cmr 249 this is 250 * 1,000,000 / 1000 = 250,000. The product needs 64
    // bits: cmr + 1 can reach 65,535 here, and times a million that is far beyond 32 bits.
    uint32_t duty = p->cmr >= p->cnr ? NPCM7XX_PWM_MAX_DUTY
                                     : uint32_t(uint64_t(p->cmr + 1) * NPCM7XX_PWM_MAX_DUTY / (uint64_t(p->cnr) + 1));
    // Inversion swaps the high and low parts of the period, so a duty of 250,000 becomes 750,000.
    if (p->inverted) {
        duty = NPCM7XX_PWM_MAX_DUTY - duty;
    }
    return duty;
}

// Refreshes the cached frequency that the read-only property shows. No line carries the frequency,
// so nothing is signalled.
void npcm7xx_pwm_update_freq(NPCM7xxPWM* p) {
    const uint32_t freq = npcm7xx_pwm_calculate_freq(p);
    if (freq != p->freq) {
        trace_npcm7xx_pwm_update_freq(object_get_canonical_path(p->module).c_str(), p->index, p->freq, freq);
        p->freq = freq;
    }
}

// Drives the line with the duty itself as its level, not with 0 or 1. An unchanged duty leaves the
// line alone, so the cache must stay in step with what the line last carried.
void npcm7xx_pwm_update_duty(NPCM7xxPWM* p) {
    const uint32_t duty = npcm7xx_pwm_calculate_duty(p);
    if (duty != p->duty) {
        trace_npcm7xx_pwm_update_duty(object_get_canonical_path(p->module).c_str(), p->index, p->duty, duty);
        p->duty = duty;
        zova_set_irq(p->module->duty_gpio_out[p->index], int(duty));
    }
}

void npcm7xx_pwm_update_output(NPCM7xxPWM* p) {
    npcm7xx_pwm_update_freq(p);
    npcm7xx_pwm_update_duty(p);
}

// The XOR leaves the changed bits. Going from 0x0004 to 0x0104 gives 0x0100, so channels 2 and 3
// are recomputed while 0 and 1 are skipped. The duty needs no update, since it does not use PPR.
void npcm7xx_pwm_write_ppr(NPCM7xxPWMState* s, uint32_t new_ppr) {
    const uint32_t old_ppr = s->ppr;
    s->ppr = new_ppr;
    for (NPCM7xxPWM& p : s->pwm) {
        const int offset = ppr_offset(p.index);
        if (((old_ppr ^ new_ppr) >> offset) & 0xff) {
            npcm7xx_pwm_update_freq(&p);
        }
    }
}

// Same scheme as for PPR, but with three bits per channel at a stride of four. A change in the
// unused fourth bit of a field triggers nothing.
void npcm7xx_pwm_write_csr(NPCM7xxPWMState* s, uint32_t new_csr) {
    const uint32_t old_csr = s->csr;
    s->csr = new_csr;
    for (NPCM7xxPWM& p : s->pwm) {
        if (((old_csr ^ new_csr) >> csr_offset(p.index)) & 0x7) {
            npcm7xx_pwm_update_freq(&p);
        }
    }
}

// Decodes enable, mode and inversion for each channel. running and inverted are stored before the
// update call, because the calculations look at them and not at PCR.
void npcm7xx_pwm_write_pcr(NPCM7xxPWMState* s, uint32_t new_pcr) {
    s->pcr = new_pcr;
    for (NPCM7xxPWM& p : s->pwm) {
        const uint32_t bits = new_pcr >> pcr_offset(p.index);
        const bool inverted = bits & PCR_INV;
        if ((bits & PCR_EN) && (bits & PCR_MODE)) {
            if (p.running) {
                // Inversion affects the duty alone, so a channel that keeps running has no
                // frequency to recompute.
                if (p.inverted != inverted) {
                    p.inverted = inverted;
                    npcm7xx_pwm_update_duty(&p);
                }
            } else {
                p.running = true;
                p.inverted = inverted;
                npcm7xx_pwm_update_output(&p);
            }
        } else {
            // Only toggle mode makes a waveform.
            p.running = false;
            // With running false both results come out as 0, so stopping a channel also takes its
            // duty line to 0.
            p.inverted = inverted;
            npcm7xx_pwm_update_output(&p);
        }
    }
}

// Which channel an offset in the per-channel block belongs to, and the register within it (0 cnr, 1 cmr, 2 pdr).
int npcm7xx_pwm_channel(hwaddr offset) { return int((offset - NPCM7XX_PWM_CNR0) / 0xc); }
// For offset 0x1c the distance from CNR0 is 0x10: 0x10 / 0xc selects channel 1, and 0x10 % 0xc / 4
// gives 1, its cmr.
int npcm7xx_pwm_channel_reg(hwaddr offset) { return int((offset - NPCM7XX_PWM_CNR0) % 0xc / 4); }

// A count beyond 16 bits is cut to the largest one.
uint32_t npcm7xx_pwm_checked_count(uint64_t value, bool is_cnr) {
    // The test is made on the 64-bit value before it is narrowed, so high bits cannot be lost and
    // pass as a small count.
    if (value > NPCM7XX_PWM_MAX_COUNT) {
        if (is_cnr) {
            log_guest_error("npcm7xx_pwm_write: invalid cnr value: %u", uint32_t(value));
        } else {
            log_guest_error("npcm7xx_pwm_write: invalid cmr value: %u", uint32_t(value));
        }
        return NPCM7XX_PWM_MAX_COUNT;
    }
    return uint32_t(value);
}

uint64_t npcm7xx_pwm_read(NPCM7xxPWMState* s, hwaddr offset, unsigned) {
    uint32_t value = 0;
    switch (offset) {
    case NPCM7XX_PWM_PPR: value = s->ppr; break;
    case NPCM7XX_PWM_CSR: value = s->csr; break;
    case NPCM7XX_PWM_PCR: value = s->pcr; break;
    // The range spans twelve registers, three for each of the four channels, so the channel index
    // stays within 0 to 3.
    case NPCM7XX_PWM_CNR0 ... NPCM7XX_PWM_PDR3: {
        NPCM7xxPWM* p = &s->pwm[npcm7xx_pwm_channel(offset)];
        const int reg = npcm7xx_pwm_channel_reg(offset);
        value = reg == 0 ? p->cnr : reg == 1 ? p->cmr : p->pdr;
        break;
    }
    case NPCM7XX_PWM_PIER: value = s->pier; break;
    case NPCM7XX_PWM_PIIR: value = s->piir; break;
    case NPCM7XX_PWM_PWDR0:
    case NPCM7XX_PWM_PWDR1:
    case NPCM7XX_PWM_PWDR2:
    case NPCM7XX_PWM_PWDR3: value = s->pwm[(offset - NPCM7XX_PWM_PWDR0) / 4].pwdr; break;
    default: log_guest_error("npcm7xx_pwm_read: invalid offset 0x%04" PRIx64 "\n", uint64_t(offset)); break;
    }
    trace_npcm7xx_pwm_read(object_get_canonical_path(s).c_str(), offset, value);
    return value;
}

void npcm7xx_pwm_write(NPCM7xxPWMState* s, hwaddr offset, uint64_t v, unsigned) {
    const uint32_t value = uint32_t(v);
    trace_npcm7xx_pwm_write(object_get_canonical_path(s).c_str(), offset, value);
    switch (offset) {
    case NPCM7XX_PWM_PPR: npcm7xx_pwm_write_ppr(s, value); break;
    case NPCM7XX_PWM_CSR: npcm7xx_pwm_write_csr(s, value); break;
    case NPCM7XX_PWM_PCR: npcm7xx_pwm_write_pcr(s, value); break;
    case NPCM7XX_PWM_CNR0 ... NPCM7XX_PWM_PDR3: {
        NPCM7xxPWM* p = &s->pwm[npcm7xx_pwm_channel(offset)];
        switch (npcm7xx_pwm_channel_reg(offset)) {
        case 0:
            // The full value goes to the check, not the narrowed copy. A new cnr changes both the
            // period and the ratio, hence the update of frequency and duty.
            p->cnr = npcm7xx_pwm_checked_count(v, true);
            npcm7xx_pwm_update_output(p);
            break;
        case 1:
            p->cmr = npcm7xx_pwm_checked_count(v, false);
            npcm7xx_pwm_update_output(p);
            break;
        // Register 2 of the block, pdr: the write is logged and dropped, and no state changes.
        default:
            log_guest_error("npcm7xx_pwm_write: register @ 0x%04" PRIx64 " is read-only\n", uint64_t(offset));
            break;
        }
        break;
    }
    case NPCM7XX_PWM_PIER:
    case NPCM7XX_PWM_PIIR:
    case NPCM7XX_PWM_PWDR0:
    case NPCM7XX_PWM_PWDR1:
    case NPCM7XX_PWM_PWDR2:
    case NPCM7XX_PWM_PWDR3:
        log_unimp("npcm7xx_pwm_write: register @ 0x%04" PRIx64 " is not implemented\n", uint64_t(offset));
        break;
    default: log_guest_error("npcm7xx_pwm_write: invalid offset 0x%04" PRIx64 "\n", uint64_t(offset)); break;
    }
}

constexpr MemoryRegionOps npcm7xx_pwm_ops{
    .read = hook<npcm7xx_pwm_read>,
    .write = hook<npcm7xx_pwm_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

// Touches the device's own fields and drives no line; npcm7xx_pwm_hold_reset does that afterwards.
// module and index must be left as they are.
void npcm7xx_pwm_enter_reset(NPCM7xxPWMState* s, ResetType) {
    // A channel whose registers read as stopped drives nothing.
    for (NPCM7xxPWM& p : s->pwm) {
        p.cnr = 0;
        p.cmr = 0;
        p.pdr = 0;
        p.pwdr = 0;
        p.running = false;
        p.inverted = false;
        p.freq = 0;
        p.duty = 0;
    }
    s->ppr = 0;
    s->csr = 0;
    s->pcr = 0;
    s->pier = 0;
    s->piir = 0;
}

void npcm7xx_pwm_hold_reset(NPCM7xxPWMState* s) {
    for (NPCM7xxPWM& p : s->pwm) {
        zova_irq_lower(p.irq);
    }
    // The lines are set directly. The cached duties are already 0 by now, so
    // npcm7xx_pwm_update_duty would see no change and leave a line at its old level.
    for (IRQ* duty : s->duty_gpio_out) {
        zova_set_irq(duty, 0);
    }
}

void npcm7xx_pwm_init(NPCM7xxPWMState* s) {
    memory_region_init_with_ops(&s->iomem, s, &npcm7xx_pwm_ops, s, TYPE_NPCM7XX_PWM, 4 * 1024);
    sysbus_init_mmio(s, &s->iomem);
    for (int i = 0; i < NPCM7XX_PWM_PER_MODULE; i++) {
        NPCM7xxPWM* p = &s->pwm[i];
        // The calculations reach the shared registers through module, and index picks the bit
        // fields and the duty line, so both must be in place before the first register access.
        p->module = s;
        p->index = uint8_t(i);
        sysbus_init_irq(s, &p->irq);
    }
    s->clock = zdev_init_clock_in(s, "clock");
    for (NPCM7xxPWM& p : s->pwm) {
        object_property_add_ptr(s, "freq[*]", &p.freq, OBJ_PROP_FLAG_READ);
    }
    for (NPCM7xxPWM& p : s->pwm) {
        object_property_add_ptr(s, "duty[*]", &p.duty, OBJ_PROP_FLAG_READ);
    }
    zdev_init_gpio_out_named(s, s->duty_gpio_out, "duty-gpio-out", NPCM7XX_PWM_PER_MODULE);
}

// freq and duty are saved with the registers, so loading does not have to recompute them. The
// module pointer and the irq come from init and are not part of the state.
constexpr VMStateField npcm7xx_pwm_fields[] = {
    VMSTATE(NPCM7xxPWM, running), VMSTATE(NPCM7xxPWM, inverted), VMSTATE(NPCM7xxPWM, index),
    VMSTATE(NPCM7xxPWM, cnr),     VMSTATE(NPCM7xxPWM, cmr),      VMSTATE(NPCM7xxPWM, pdr),
    VMSTATE(NPCM7xxPWM, pwdr),    VMSTATE(NPCM7xxPWM, freq),     VMSTATE(NPCM7xxPWM, duty),
};
constexpr VMStateDescription vmstate_npcm7xx_pwm{
    .name = "npcm7xx-pwm",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = npcm7xx_pwm_fields,
};

// Each channel keeps its own place in the module, which names its duty line and its fields of the shared registers,
// and a count and a compare value of sixteen bits: a count of 0xffffffff wrapped the divisor cnr + 1 to 0.
int npcm7xx_pwm_post_load(NPCM7xxPWMState* s, int) {
    for (int i = 0; i < NPCM7XX_PWM_PER_MODULE; i++) {
        const NPCM7xxPWM& p = s->pwm[i];
        // These are the limits that npcm7xx_pwm_checked_count puts on guest writes. PPR, CSR and
        // PCR need no such test, since their users mask out the fields and cope with any value.
        if (p.index != i || p.cnr > NPCM7XX_PWM_MAX_COUNT || p.cmr > NPCM7XX_PWM_MAX_COUNT) {
            return -EINVAL;
        }
    }
    return 0;
}

constexpr VMStateField npcm7xx_pwm_module_fields[] = {
    VMSTATE(NPCM7xxPWMState, clock), VMSTATE_STRUCT(NPCM7xxPWMState, pwm, vmstate_npcm7xx_pwm),
    VMSTATE(NPCM7xxPWMState, ppr),   VMSTATE(NPCM7xxPWMState, csr),
    VMSTATE(NPCM7xxPWMState, pcr),   VMSTATE(NPCM7xxPWMState, pier),
    VMSTATE(NPCM7xxPWMState, piir),
};
constexpr VMStateDescription vmstate_npcm7xx_pwm_module{
    .name = "npcm7xx-pwm-module",
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<npcm7xx_pwm_post_load>,
    .fields = npcm7xx_pwm_module_fields,
};

void npcm7xx_pwm_class_init(DeviceClass* dc) {
    ResettableClass* rc = RESETTABLE_CLASS(dc);
    dc->desc = "NPCM7xx PWM Controller";
    dc->vmsd = &vmstate_npcm7xx_pwm_module;
    rc->phases.enter = hook<npcm7xx_pwm_enter_reset>;
    rc->phases.hold = hook<npcm7xx_pwm_hold_reset>;
}

const TypeRegistration<NPCM7xxPWMState> npcm7xx_pwm_type{{
    .name = TYPE_NPCM7XX_PWM,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<npcm7xx_pwm_init>,
    .class_init = hook<npcm7xx_pwm_class_init>,
}};

}  // namespace
}  // namespace zova
