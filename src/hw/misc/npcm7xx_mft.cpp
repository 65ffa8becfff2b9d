// npcm7xx-mft: one multi-function timer module of the NPCM7xx BMC, used as a fan tachometer. Each of its two
// counters captures on the pulses of a fan; since there are no pulses here, the module computes the count a capture
// would give from the fan's speed, its maximum speed times the duty of the PWM channel that drives it.

#include <cinttypes>

#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Nothing counts in real time here: npcm7xx_mft_capture works out at once what both counters would
// hold and raises the matching interrupt. It runs again whenever an input changes, which means a
// new input clock, duty or maximum speed, or a write to a register other than ICLR. Writes to the
// prescaler or clock control first pass through npcm7xx_mft_update_clock, which sets the two
// counter clocks that the capture then reads. The speed inputs live outside the register array and
// survive a reset.
inline constexpr char TYPE_NPCM7XX_MFT[] = "npcm7xx-mft";

constexpr int NPCM7XX_MFT_FANS = 4;
constexpr int NPCM7XX_MFT_NR_REGS = 0x20 / 2;
// Duty is in parts per million: 250,000 means a quarter of the maximum speed.
constexpr uint32_t NPCM7XX_MFT_MAX_DUTY = 1'000'000;
// Two tachometer pulses a revolution.
constexpr uint64_t NPCM7XX_MFT_PULSE_PER_REVOLUTION = 2;
constexpr uint64_t NPCM7XX_MFT_NS_PER_MINUTE = 60'000'000'000;
constexpr uint16_t NPCM7XX_MFT_MAX_CNT = 0xffff;

// The values index regs, and the byte offset is twice the value: CPA is 10 and sits at 0x14. The
// order matters to npcm7xx_mft_enter_reset, which clears from PRSC upwards and so spares the four
// registers before it.
enum NPCM7xxMFTReg : int {
    NPCM7XX_MFT_CNT1,
    NPCM7XX_MFT_CRA,
    NPCM7XX_MFT_CRB,
    NPCM7XX_MFT_CNT2,
    NPCM7XX_MFT_PRSC,
    NPCM7XX_MFT_CKC,
    NPCM7XX_MFT_MCTRL,
    NPCM7XX_MFT_ICTRL,
    NPCM7XX_MFT_ICLR,
    NPCM7XX_MFT_IEN,
    NPCM7XX_MFT_CPA,
    NPCM7XX_MFT_CPB,
    NPCM7XX_MFT_CPCFG,
    NPCM7XX_MFT_INASEL,
    NPCM7XX_MFT_INBSEL,
};

constexpr uint16_t CKC_C1CSEL = 1u << 0;
constexpr uint16_t CKC_C2CSEL = 1u << 3;
constexpr uint16_t MCTRL_TBEN = 1u << 6;
constexpr uint16_t MCTRL_TAEN = 1u << 5;
constexpr uint16_t MCTRL_CAPTURE = 1u << 2;  // in the mode field
constexpr uint16_t INT_TACI = 1u << 0;       // A captured
constexpr uint16_t INT_TBCI = 1u << 1;
constexpr uint16_t INT_TAUI = 1u << 2;  // A underflow
constexpr uint16_t INT_TBUI = 1u << 3;
constexpr uint16_t INT_TAPI = 1u << 4;  // A compare hit
constexpr uint16_t INT_TBPI = 1u << 5;
// The CPCFG masks apply to one counter's four bits, after npcm7xx_mft_capture has shifted them
// down.
constexpr uint16_t CPCFG_EQ_EN = 1u << 3;
constexpr uint16_t CPCFG_LO_EN = 1u << 2;
constexpr uint16_t CPCFG_HI_EN = 1u << 1;
constexpr uint16_t INSEL_SELECT = 1u << 0;

ZOVA_TRACE_EVENT(npcm7xx_mft_read, "%s: offset = 0x%04lx value = 0x%04x");
ZOVA_TRACE_EVENT(npcm7xx_mft_write, "%s: offset = 0x%04lx value = 0x%04x");
ZOVA_TRACE_EVENT(npcm7xx_mft_rpm, " fan clk: %s clock_hz: %u, state: %d, cnt: %d, rpm: %u, duty: %u");
ZOVA_TRACE_EVENT(npcm7xx_mft_capture, "%s: irq_level: %d");
ZOVA_TRACE_EVENT(npcm7xx_mft_update_clock, "%s: name: %s, ckc: 0x%04x, clock: 0x%016lx, prescaled_clock: 0x%016lx");
ZOVA_TRACE_EVENT(npcm7xx_mft_set_duty, "%s: n: %d, duty: %d");

struct NPCM7xxMFTState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    Clock* clock_in = nullptr;
    Clock* clock_1 = nullptr;
    Clock* clock_2 = nullptr;
    uint16_t regs[NPCM7XX_MFT_NR_REGS] = {};
    // Set from outside through the max_rpm properties, in revolutions per minute at full duty.
    uint32_t max_rpm[NPCM7XX_MFT_FANS] = {};
    // Last value received on each duty input, from 0 to NPCM7XX_MFT_MAX_DUTY.
    uint32_t duty[NPCM7XX_MFT_FANS] = {};
};

enum class CaptureState { Captured, CompareHit, Underflow };

// Models a counter that starts at 0xffff and falls by one each clock tick until a fan pulse or a
// compare hit stops it. Stores the final count in *cnt, except on underflow, where *cnt keeps its
// old value. The cpx argument is the compare value, and cpcfg holds this counter's enable bits.
CaptureState npcm7xx_mft_compute_cnt(Clock* clock, uint32_t max_rpm, uint32_t duty, uint16_t cpcfg, uint16_t cpx,
                                     uint16_t* cnt) {
    // The product needs 64 bits: 20,000 rpm at a duty of 500,000 is 10,000,000,000 before the
    // division brings it to 10,000 rpm.
    const uint32_t rpm = uint32_t(uint64_t(max_rpm) * duty / NPCM7XX_MFT_MAX_DUTY);
    int32_t count;
    // A fan that stands still sends no pulse, so -1 marks a count that runs out. This test also
    // keeps the division below from dividing by 0.
    if (rpm == 0) {
        count = -1;
    } else if (clock_get(clock) == 0) {
        // A period of 0 means a stopped clock: the counter never leaves its starting value, and
        // there is no period to divide by.
        count = NPCM7XX_MFT_MAX_CNT;
    } else {
        // The product rpm * 2 is taken in 64 bits, so that no maximum speed can make it wrap to 0.
        const uint64_t pulse_ns = NPCM7XX_MFT_NS_PER_MINUTE / (uint64_t(rpm) * NPCM7XX_MFT_PULSE_PER_REVOLUTION);
        // The clock period is in units of 2^-32 ns, hence the shift. It needs 128 bits because at
        // 1 rpm a pulse takes 30,000,000,000 ns, which would overflow 64 bits once shifted.
        const int32_t ticks = int32_t(uint64_t((__uint128_t(pulse_ns) << 32) / clock_get(clock)));
        // At 10,000 rpm a pulse takes 3,000,000 ns; with an 80 ns period that is 37,500 ticks and
        // a count of 65,535 - 37,500 = 28,035. Exactly 65,535 ticks still gives a valid 0, and one
        // more gives -1.
        count = ticks <= NPCM7XX_MFT_MAX_CNT ? NPCM7XX_MFT_MAX_CNT - ticks : -1;
    }

    CaptureState state;
    // The compare modes are tried before underflow and capture, since a hit stops the counter
    // before the pulse arrives. This bit stops it at its starting value, whatever cpx holds.
    if (cpcfg & CPCFG_EQ_EN) {
        state = CaptureState::CompareHit;
        *cnt = NPCM7XX_MFT_MAX_CNT;
    } else if ((cpcfg & CPCFG_LO_EN) && cpx >= count) {
        state = CaptureState::CompareHit;
        *cnt = cpx;
    } else if ((cpcfg & CPCFG_HI_EN) && cpx != 0 && cpx > count) {
        state = CaptureState::CompareHit;
        *cnt = uint16_t(cpx - 1);
    } else if (count == -1) {
        state = CaptureState::Underflow;
    } else {
        state = CaptureState::Captured;
        *cnt = uint16_t(count);
    }
    // Traces the computed count, which is -1 for no pulse in time and can differ from the value a
    // compare hit stored.
    trace_npcm7xx_mft_rpm(clock->canonical_path.c_str(), clock_get_hz(clock), int(state), count, rpm, duty);
    return state;
}

// Recomputes both counters from the current registers, clocks and fan speeds, then drives the
// interrupt line. Callers must have stored their change first.
void npcm7xx_mft_capture(NPCM7xxMFTState* s) {
    uint16_t* r = s->regs;
    // Outside capture mode neither the registers nor the interrupt line are touched. This also
    // lets properties and duties be set before the guest has configured the module.
    if (!(r[NPCM7XX_MFT_MCTRL] & MCTRL_CAPTURE)) {
        return;
    }
    int irq_level = 0;
    // One row per counter, so that both share the loop below; the int members other than the fan
    // numbers and cpcfg_shift index regs.
    struct Counter {
        uint16_t enable;
        uint16_t clock_select;
        Clock* clock;
        int insel;
        int fan_if_clear, fan_if_set;
        int cp;
        int cpcfg_shift;
        int cnt;
        int capture;
        uint16_t captured, hit, underflow;
    };
    const Counter counters[] = {
        {MCTRL_TAEN, CKC_C1CSEL, s->clock_1, NPCM7XX_MFT_INASEL, 0, 2, NPCM7XX_MFT_CPA, 0, NPCM7XX_MFT_CNT1,
         NPCM7XX_MFT_CRA, INT_TACI, INT_TAPI, INT_TAUI},
        {MCTRL_TBEN, CKC_C2CSEL, s->clock_2, NPCM7XX_MFT_INBSEL, 1, 3, NPCM7XX_MFT_CPB, 4, NPCM7XX_MFT_CNT2,
         NPCM7XX_MFT_CRB, INT_TBCI, INT_TBPI, INT_TBUI},
    };
    for (const Counter& c : counters) {
        // A counter needs both its enable bit and a selected clock; otherwise its count, capture
        // and status bits stay as they are.
        if (!(r[NPCM7XX_MFT_MCTRL] & c.enable) || !(r[NPCM7XX_MFT_CKC] & c.clock_select)) {
            continue;
        }
        // Counter A measures fan 0 or 2 and counter B fan 1 or 3, as bit 0 of the input select
        // register decides.
        const int fan = (r[c.insel] & INSEL_SELECT) ? c.fan_if_set : c.fan_if_clear;
        // Counter A has the low four bits of CPCFG and counter B the high four: 0x80 sets
        // CPCFG_EQ_EN for B alone.
        const uint16_t cpcfg = uint16_t((r[NPCM7XX_MFT_CPCFG] >> c.cpcfg_shift) & 0xf);
        uint16_t bit = 0;
        switch (npcm7xx_mft_compute_cnt(c.clock, s->max_rpm[fan], s->duty[fan], cpcfg, r[c.cp], &r[c.cnt])) {
        case CaptureState::Captured:
            // Only a real capture reaches CRA or CRB; a compare hit or an underflow leaves the
            // last captured value there.
            r[c.capture] = r[c.cnt];
            bit = c.captured;
            break;
        case CaptureState::CompareHit: bit = c.hit; break;
        case CaptureState::Underflow: bit = c.underflow; break;
        }
        // Status bits accumulate until ICLR clears them, while the interrupt level counts only the
        // events of this pass.
        r[NPCM7XX_MFT_ICTRL] |= bit;
        if (r[NPCM7XX_MFT_IEN] & bit) {
            irq_level = 1;
        }
    }
    trace_npcm7xx_mft_capture(object_get_canonical_path(s).c_str(), irq_level);
    zova_set_irq(s->irq, irq_level);
}

// Derives both counter clocks from the input clock and captures anew, since a different period
// changes the count.
void npcm7xx_mft_update_clock(NPCM7xxMFTState* s) {
    // Clocks carry a period rather than a frequency, so multiplying slows them down: PRSC 0 passes
    // the input through, and 3 makes the period four times as long.
    const uint64_t prescaled = clock_get(s->clock_in) * (uint64_t(s->regs[NPCM7XX_MFT_PRSC]) + 1);
    const uint16_t ckc = s->regs[NPCM7XX_MFT_CKC];
    // A counter without a selected clock gets period 0, which means stopped. Propagation is needed
    // only when the period has changed.
    if (clock_set(s->clock_1, (ckc & CKC_C1CSEL) ? prescaled : 0)) {
        clock_propagate(s->clock_1);
    }
    if (clock_set(s->clock_2, (ckc & CKC_C2CSEL) ? prescaled : 0)) {
        clock_propagate(s->clock_2);
    }
    trace_npcm7xx_mft_update_clock(object_get_canonical_path(s).c_str(), s->clock_in->canonical_path.c_str(), ckc,
                                   clock_get(s->clock_in), prescaled);
    npcm7xx_mft_capture(s);
}

// ---- Registers ----
//
// Sixteen-bit slots, each register taking accesses of its own width only; the region refuses the others.

constexpr BitField ICLR_CLEARS{0, 8};

void npcm7xx_mft_clock_written(NPCM7xxMFTState* s, hwaddr, uint32_t, uint32_t) { npcm7xx_mft_update_clock(s); }

void npcm7xx_mft_written(NPCM7xxMFTState* s, hwaddr, uint32_t, uint32_t) { npcm7xx_mft_capture(s); }

// Each 1 written clears that bit of ICTRL: 0x05 clears INT_TACI and INT_TAUI. No capture follows,
// as it could set the same bits again at once.
void npcm7xx_mft_iclr_written(NPCM7xxMFTState* s, hwaddr, uint32_t, uint32_t value) {
    s->regs[NPCM7XX_MFT_ICTRL] &= ~uint16_t(ICLR_CLEARS.get(value));
}

void npcm7xx_mft_log_write_only(const char*, hwaddr offset, bool) {
    log_guest_error("npcm7xx_mft_read: register @ 0x%04" PRIx64 " is write-only\n", uint64_t(offset));
}

// Describes a register stored in regs[Reg]. Unless told otherwise, a write ends in
// npcm7xx_mft_capture, so a new setting takes effect immediately.
template <int Reg>
constexpr RegisterRow<NPCM7xxMFTState> npcm7xx_mft_row(const char* name, unsigned size,
                                                       void (*written)(NPCM7xxMFTState*, hwaddr, uint32_t,
                                                                       uint32_t) = npcm7xx_mft_written) {
    return {.offset = hwaddr(2 * Reg),
            .name = name,
            .field = register_field<&NPCM7xxMFTState::regs, Reg>,
            .size = size,
            .post_write = written};
}

constexpr RegisterRow<NPCM7xxMFTState> npcm7xx_mft_rows[] = {
    npcm7xx_mft_row<NPCM7XX_MFT_CNT1>("CNT1", 2),
    npcm7xx_mft_row<NPCM7XX_MFT_CRA>("CRA", 2),
    npcm7xx_mft_row<NPCM7XX_MFT_CRB>("CRB", 2),
    npcm7xx_mft_row<NPCM7XX_MFT_CNT2>("CNT2", 2),
    npcm7xx_mft_row<NPCM7XX_MFT_PRSC>("PRSC", 1, npcm7xx_mft_clock_written),
    npcm7xx_mft_row<NPCM7XX_MFT_CKC>("CKC", 1, npcm7xx_mft_clock_written),
    npcm7xx_mft_row<NPCM7XX_MFT_MCTRL>("MCTRL", 1),
    npcm7xx_mft_row<NPCM7XX_MFT_ICTRL>("ICTRL", 1),
    {.offset = 2 * NPCM7XX_MFT_ICLR,
     .name = "ICLR",
     .no_read = true,
     .size = 1,
     .post_write = npcm7xx_mft_iclr_written},
    npcm7xx_mft_row<NPCM7XX_MFT_IEN>("IEN", 1),
    npcm7xx_mft_row<NPCM7XX_MFT_CPA>("CPA", 2),
    npcm7xx_mft_row<NPCM7XX_MFT_CPB>("CPB", 2),
    npcm7xx_mft_row<NPCM7XX_MFT_CPCFG>("CPCFG", 1),
    npcm7xx_mft_row<NPCM7XX_MFT_INASEL>("INASEL", 1),
    npcm7xx_mft_row<NPCM7XX_MFT_INBSEL>("INBSEL", 1),
};
// Fifteen registers two bytes apart end at 0x1e; the build fails if a row is missing from that
// range.
static_assert(register_rows_cover(npcm7xx_mft_rows, 0x1e, 2));

constexpr RegisterMap<NPCM7xxMFTState> npcm7xx_mft_map{
    .rows = npcm7xx_mft_rows,
    .read_prefix = "npcm7xx_mft_read",
    .write_prefix = "npcm7xx_mft_write",
    .step = 2,
    .log_wrong_direction = npcm7xx_mft_log_write_only,
};

uint64_t npcm7xx_mft_read(NPCM7xxMFTState* s, hwaddr offset, unsigned size) {
    const uint16_t value = uint16_t(register_map_read(npcm7xx_mft_map, s, offset, size));
    trace_npcm7xx_mft_read(object_get_canonical_path(s).c_str(), offset, value);
    return value;
}

void npcm7xx_mft_write(NPCM7xxMFTState* s, hwaddr offset, uint64_t v, unsigned size) {
    const uint16_t value = uint16_t(v);
    trace_npcm7xx_mft_write(object_get_canonical_path(s).c_str(), offset, value);
    register_map_write(npcm7xx_mft_map, s, offset, value, size);
}

// Checks offset and size but not direction, so a read of ICLR with the right size gets past this
// point and is left to the register map to report.
bool npcm7xx_mft_check_mem_op(NPCM7xxMFTState*, hwaddr offset, unsigned size, bool, MemTxAttrs) {
    return register_map_takes(npcm7xx_mft_map, offset, size);
}

constexpr MemoryRegionOps npcm7xx_mft_ops{
    .read = hook<npcm7xx_mft_read>,
    .write = hook<npcm7xx_mft_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1,
              .max_access_size = 2,
              .unaligned = false,
              .accepts = hook<npcm7xx_mft_check_mem_op>},
};

// Handler of the "duty" inputs. The line number n is the fan number, below NPCM7XX_MFT_FANS as
// registered in npcm7xx_mft_init.
void npcm7xx_mft_set_duty(Device* dev, int n, int value) {
    NPCM7xxMFTState* s = static_cast<NPCM7xxMFTState*>(dev);
    s->duty[n] = uint32_t(value);
    trace_npcm7xx_mft_set_duty(object_get_canonical_path(s).c_str(), n, value);
    npcm7xx_mft_capture(s);
}

void npcm7xx_mft_get_max_rpm(Object*, Visitor* v, const char* name, uint32_t* max_rpm, Error** errp) {
    visit_type_uint32(v, name, max_rpm, errp);
}

// Reads into a local first, so a value that fails to parse leaves the old speed in place and
// triggers no capture.
void npcm7xx_mft_set_max_rpm(Object* obj, Visitor* v, const char* name, uint32_t* max_rpm, Error** errp) {
    uint32_t value = 0;
    if (!visit_type_uint32(v, name, &value, errp)) {
        return;
    }
    *max_rpm = value;
    npcm7xx_mft_capture(static_cast<NPCM7xxMFTState*>(obj));
}

// Duty and maximum speed stay too, because they describe the fans and their PWM rather than this
// module's registers.
void npcm7xx_mft_enter_reset(NPCM7xxMFTState* s, ResetType) {
    // The counters and captures keep their values.
    for (int i = NPCM7XX_MFT_PRSC; i < NPCM7XX_MFT_NR_REGS; i++) {
        s->regs[i] = 0;
    }
}

// The line leads to another device, so it is lowered in the hold phase, after the enter phase has
// dealt with the module's own registers.
void npcm7xx_mft_hold_reset(NPCM7xxMFTState* s) { zova_irq_lower(s->irq); }

void npcm7xx_mft_init(NPCM7xxMFTState* s) {
    memory_region_init_with_ops(&s->iomem, s, &npcm7xx_mft_ops, s, TYPE_NPCM7XX_MFT, 4 * 1024);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    // A change of the input period reaches both counter clocks and the counts through this
    // callback.
    s->clock_in = zdev_init_clock_in(
        s, "clock-in", [s](ClockEvent) { npcm7xx_mft_update_clock(s); }, ClockUpdate);
    s->clock_1 = zdev_init_clock_out(s, "clock1");
    s->clock_2 = zdev_init_clock_out(s, "clock2");
    for (uint32_t& max_rpm : s->max_rpm) {
        // Each property is handed a pointer to its own array element, so the shared getter and
        // setter need not work out which fan is meant.
        object_property_add(s, "max_rpm[*]", "uint32", hook<npcm7xx_mft_get_max_rpm>, hook<npcm7xx_mft_set_max_rpm>,
                            nullptr, &max_rpm);
    }
    zdev_init_gpio_in_named(s, npcm7xx_mft_set_duty, "duty", NPCM7XX_MFT_FANS);
}

// Speeds and duties travel along with the registers, so that the first capture after loading sees
// the same fans.
constexpr VMStateField npcm7xx_mft_fields[] = {
    VMSTATE(NPCM7xxMFTState, clock_in), VMSTATE(NPCM7xxMFTState, clock_1), VMSTATE(NPCM7xxMFTState, clock_2),
    VMSTATE(NPCM7xxMFTState, regs),     VMSTATE(NPCM7xxMFTState, max_rpm), VMSTATE(NPCM7xxMFTState, duty),
};
constexpr VMStateDescription vmstate_npcm7xx_mft{
    .name = "npcm7xx-mft-module",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = npcm7xx_mft_fields,
};

// There is no realize hook: npcm7xx_mft_init sets up all that the module needs, and no property is
// mandatory.
void npcm7xx_mft_class_init(DeviceClass* dc) {
    ResettableClass* rc = RESETTABLE_CLASS(dc);
    dc->desc = "NPCM7xx MFT Controller";
    dc->vmsd = &vmstate_npcm7xx_mft;
    rc->phases.enter = hook<npcm7xx_mft_enter_reset>;
    rc->phases.hold = hook<npcm7xx_mft_hold_reset>;
}

const TypeRegistration<NPCM7xxMFTState> npcm7xx_mft_type{{
    .name = TYPE_NPCM7XX_MFT,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<npcm7xx_mft_init>,
    .class_init = hook<npcm7xx_mft_class_init>,
}};

}  // namespace
}  // namespace zova
