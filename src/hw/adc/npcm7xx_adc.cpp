// npcm7xx-adc: the 8-input, 10-bit converter of the NPCM7xx BMC. A conversion of the selected input against the
// internal or external reference completes after a number of input-clock ticks set by the divider.

#include <algorithm>
#include <cinttypes>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "machine/device/clock.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Models a single-shot conversion driven by one control register and one timer. A write that sets
// the convert bit arms the timer for a time derived from the divider and the input clock. When it
// fires, the selected input is scaled against the chosen reference, the result goes to the data
// register, and the interrupt is raised if enabled. The guest then reads the result and
// acknowledges through the control register. The con field carries configuration, status and the
// busy flag together, so the order of updates in its write handler matters.
inline constexpr char TYPE_NPCM7XX_ADC[] = "npcm7xx-adc";

enum : hwaddr { A_NPCM7XX_ADC_CON = 0x0, A_NPCM7XX_ADC_DATA = 0x4 };

constexpr uint32_t NPCM7XX_ADC_CON_MUX_SHIFT = 24;
constexpr uint32_t NPCM7XX_ADC_CON_INT_EN = 1u << 21;
constexpr uint32_t NPCM7XX_ADC_CON_REFSEL = 1u << 19;
constexpr uint32_t NPCM7XX_ADC_CON_INT = 1u << 18;
constexpr uint32_t NPCM7XX_ADC_CON_EN = 1u << 17;
constexpr uint32_t NPCM7XX_ADC_CON_RST = 1u << 16;
constexpr uint32_t NPCM7XX_ADC_CON_CONV = 1u << 13;
constexpr uint32_t NPCM7XX_ADC_CON_DIV_MASK = 0x1fe;

constexpr uint32_t NPCM7XX_ADC_MAX_RESULT = 1023;
constexpr uint32_t NPCM7XX_ADC_DEFAULT_IREF = 2000000;
constexpr uint32_t NPCM7XX_ADC_RESET_CYCLES = 10;
constexpr uint32_t NPCM7XX_ADC_R0_INPUT = 500000;
constexpr uint32_t NPCM7XX_ADC_R1_INPUT = 1500000;
// This value has the internal reference selected and the interrupt status bit set, with enable,
// convert and the divider at 0.
constexpr uint32_t NPCM7XX_ADC_CON_RESET = 0x000c0001;
constexpr int NPCM7XX_ADC_NUM_INPUTS = 8;
constexpr int NPCM7XX_ADC_NUM_CALIB = 2;

ZOVA_TRACE_EVENT(npcm7xx_adc_read, " %s offset: 0x%04lx value 0x%04x");
ZOVA_TRACE_EVENT(npcm7xx_adc_write, "%s offset: 0x%04lx value 0x%04x");

// adci, vref and iref share one unit, as only their ratio enters a result. They are set from
// outside and survive a reset.
struct NPCM7xxADCState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    Clock* clock = nullptr;
    Timer conv_timer;
    uint32_t con = 0;
    uint32_t data = 0;
    uint32_t adci[NPCM7XX_ADC_NUM_INPUTS] = {};
    uint32_t vref = 0;
    uint32_t iref = 0;
    uint16_t calibration_r_values[NPCM7XX_ADC_NUM_CALIB] = {};
};

// Scales to ten bits and clamps: 500000 against 2000000 gives 256, while an input equal to the
// reference would give 1024 and is cut to 1023. The product is 32 bits wide, so it wraps for
// inputs of 4194304 and above.
uint32_t npcm7xx_adc_reading(uint32_t input, uint32_t ref) {
    // A reference of 0 saturates the converter.
    if (ref == 0) {
        return NPCM7XX_ADC_MAX_RESULT;
    }
    return std::min(uint32_t(input * 1024u) / ref, NPCM7XX_ADC_MAX_RESULT);
}

void npcm7xx_adc_reset(NPCM7xxADCState* s) {
    // Without the cancel, a conversion begun before the reset would still complete and overwrite
    // the cleared data.
    timer_cancel(&s->conv_timer);
    s->con = NPCM7XX_ADC_CON_RESET;
    s->data = 0;
}

void npcm7xx_adc_start_timer(NPCM7xxADCState* s) {
    // The masked divider field sits one bit up, so it already counts double. The total is 40 *
    // (field + 1) ticks: 40 for field 0, 80 for 1 and 10240 for 255.
    const uint32_t cycles = ((s->con & NPCM7XX_ADC_CON_DIV_MASK) * 5 + NPCM7XX_ADC_RESET_CYCLES) * 4;
    // The period is in units of 2^-32 ns.
    const int64_t ns = int64_t((__uint128_t(clock_get(s->clock)) * cycles) >> 32);
    // The deadline is fixed here; later writes to the divider do not move a conversion that is
    // under way. The 128-bit product above keeps slow clocks from overflowing: 10240 ticks pass 64
    // bits once the period exceeds about 419 microseconds.
    timer_arm_ns(&s->conv_timer, zova_clock_now_ns(ZovaClockType::Virtual) + ns);
}

// Runs from the timer. Input and reference selection are taken from con now, not from when the
// conversion began, so a change in between takes effect.
void npcm7xx_adc_convert_done(NPCM7xxADCState* s) {
    const uint32_t input = (s->con >> NPCM7XX_ADC_CON_MUX_SHIFT) & 0xf;
    // The field is four bits wide but there are eight inputs. For 8 to 15 the data register keeps
    // its value, no interrupt is raised and the convert bit stays set.
    if (input >= NPCM7XX_ADC_NUM_INPUTS) {
        log_guest_error("npcm7xx_adc_convert_done: invalid input: %u\n", input);
        return;
    }
    const uint32_t ref = (s->con & NPCM7XX_ADC_CON_REFSEL) ? s->iref : s->vref;
    s->data = npcm7xx_adc_reading(s->adci[input], ref);
    if (s->con & NPCM7XX_ADC_CON_INT_EN) {
        s->con |= NPCM7XX_ADC_CON_INT;
        zova_irq_raise(s->irq);
    }
    // Clearing the busy bit lets the next write of 1 count as a new start.
    s->con &= ~NPCM7XX_ADC_CON_CONV;
}

// Computes the readings of two fixed inputs against the internal reference, 256 and 768 with the
// default. A zero reference is replaced by the default, as it would otherwise saturate both to
// 1023.
void npcm7xx_adc_calibrate(NPCM7xxADCState* s) {
    const uint32_t iref = s->iref ? s->iref : NPCM7XX_ADC_DEFAULT_IREF;
    s->calibration_r_values[0] = uint16_t(npcm7xx_adc_reading(NPCM7XX_ADC_R0_INPUT, iref));
    s->calibration_r_values[1] = uint16_t(npcm7xx_adc_reading(NPCM7XX_ADC_R1_INPUT, iref));
}

// Merges the status bit first, then stores, then acts, because reset and the timer both work on
// s->con. A guest can clear the status bit but not set it.
void npcm7xx_adc_write_con(NPCM7xxADCState* s, uint32_t new_con) {
    const uint32_t old_con = s->con;
    // The status bit is cleared by writing 1 and kept by writing 0.
    if (new_con & NPCM7XX_ADC_CON_INT) {
        new_con &= ~NPCM7XX_ADC_CON_INT;
        zova_irq_lower(s->irq);
    } else if (old_con & NPCM7XX_ADC_CON_INT) {
        new_con |= NPCM7XX_ADC_CON_INT;
    }
    s->con = new_con;
    // The reset value has this bit clear, so it clears itself. Returning here drops the other bits
    // of the same write, including a request to convert.
    if (s->con & NPCM7XX_ADC_CON_RST) {
        npcm7xx_adc_reset(s);
        return;
    }
    if (s->con & NPCM7XX_ADC_CON_EN) {
        if (s->con & NPCM7XX_ADC_CON_CONV) {
            // Only the change from 0 to 1 starts a conversion, so rewriting the register while one
            // is running does not restart it.
            if (!(old_con & NPCM7XX_ADC_CON_CONV)) {
                npcm7xx_adc_start_timer(s);
            }
        } else {
            // Clearing the convert bit while enabled aborts the conversion, and the data register
            // keeps its previous result.
            timer_cancel(&s->conv_timer);
        }
    }
}

uint64_t npcm7xx_adc_read(NPCM7xxADCState* s, hwaddr offset, unsigned) {
    uint64_t value = 0;
    switch (offset) {
    case A_NPCM7XX_ADC_CON: value = s->con; break;
    case A_NPCM7XX_ADC_DATA: value = s->data; break;
    default: log_guest_error("npcm7xx_adc_read: invalid offset 0x%04" PRIx64 "\n", uint64_t(offset)); break;
    }
    trace_npcm7xx_adc_read(object_get_canonical_path(s).c_str(), offset, unsigned(value));
    return value;
}

void npcm7xx_adc_write(NPCM7xxADCState* s, hwaddr offset, uint64_t v, unsigned) {
    trace_npcm7xx_adc_write(object_get_canonical_path(s).c_str(), offset, unsigned(v));
    switch (offset) {
    case A_NPCM7XX_ADC_CON: npcm7xx_adc_write_con(s, uint32_t(v)); break;
    case A_NPCM7XX_ADC_DATA:
        log_guest_error("npcm7xx_adc_write: register @ 0x%04" PRIx64 " is read-only\n", uint64_t(offset));
        break;
    default: log_guest_error("npcm7xx_adc_write: invalid offset 0x%04" PRIx64 "\n", uint64_t(offset)); break;
    }
}

constexpr MemoryRegionOps npcm7xx_adc_ops{
    .read = hook<npcm7xx_adc_read>,
    .write = hook<npcm7xx_adc_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

// The enter phase touches just the device's own state; lowering the line affects other devices and
// so waits for the hold phase.
void npcm7xx_adc_enter_reset(NPCM7xxADCState* s, ResetType) { npcm7xx_adc_reset(s); }

void npcm7xx_adc_hold_reset(NPCM7xxADCState* s) { zova_irq_lower(s->irq); }

void npcm7xx_adc_init(NPCM7xxADCState* s) {
    sysbus_init_irq(s, &s->irq);
    // The callback holds a bare pointer to the device, which works because the timer is a member
    // of that same device.
    timer_setup(&s->conv_timer, ZovaClockType::Virtual, SCALE_NS, [s] { npcm7xx_adc_convert_done(s); });
    memory_region_init_with_ops(&s->iomem, s, &npcm7xx_adc_ops, s, TYPE_NPCM7XX_ADC, 4 * 1024);
    sysbus_init_mmio(s, &s->iomem);
    s->clock = zdev_init_clock_in(s, "clock");
    for (uint32_t& input : s->adci) {
        // The wildcard name gives each input its own numbered property, in array order.
        object_property_add_ptr(s, "adci[*]", &input, OBJ_PROP_FLAG_READWRITE);
    }
    // vref starts at 0, so a conversion against the external reference reads 1023 until it is set.
    object_property_add_ptr(s, "vref", &s->vref, OBJ_PROP_FLAG_WRITE);
    npcm7xx_adc_calibrate(s);
}

// The timer is part of the state so that a conversion in flight still completes after loading.
constexpr VMStateField npcm7xx_adc_fields[] = {
    VMSTATE(NPCM7xxADCState, conv_timer), VMSTATE(NPCM7xxADCState, con),
    VMSTATE(NPCM7xxADCState, data),       VMSTATE(NPCM7xxADCState, clock),
    VMSTATE(NPCM7xxADCState, adci),       VMSTATE(NPCM7xxADCState, vref),
    VMSTATE(NPCM7xxADCState, iref),       VMSTATE(NPCM7xxADCState, calibration_r_values),
};

constexpr VMStateDescription vmstate_npcm7xx_adc{
    .name = TYPE_NPCM7XX_ADC,
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = npcm7xx_adc_fields,
};

// The internal reference is a configuration property, unlike vref, which is added per object in
// init.
constexpr Property npcm7xx_adc_properties[] = {
    PROPERTY(NPCM7xxADCState, iref, "iref", NPCM7XX_ADC_DEFAULT_IREF),
};

void npcm7xx_adc_class_init(DeviceClass* dc) {
    ResettableClass* rc = RESETTABLE_CLASS(dc);
    dc->desc = "NPCM7xx ADC Module";
    dc->vmsd = &vmstate_npcm7xx_adc;
    rc->phases.enter = hook<npcm7xx_adc_enter_reset>;
    rc->phases.hold = hook<npcm7xx_adc_hold_reset>;
    device_class_set_props(dc, npcm7xx_adc_properties);
}

const TypeRegistration<NPCM7xxADCState> npcm7xx_adc_type{{
    .name = TYPE_NPCM7XX_ADC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<npcm7xx_adc_init>,
    .class_init = hook<npcm7xx_adc_class_init>,
}};

}  // namespace
}  // namespace zova
