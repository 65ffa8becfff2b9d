// The FPGA I/O block of the MPS2 and MPS3 boards: user LEDs, switches, and counters at 1 Hz, 100 Hz and a
// prescaled board frequency. Nothing ticks: every counter is worked out from the virtual clock when it is read.

#include <array>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/misc/led.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// fpgaio_ops leads guest accesses to fpgaio_read and fpgaio_write, which pick a register by its
// exact offset. The 1 Hz and 100 Hz counters are kept as the time at which they would have been
// zero, so reading them changes no state. COUNTER and PSCNTR are kept as values with the time they
// were valid, and resync_counter must run before either is read or written and before PRESCALE
// changes. mps2_fpgaio_realize creates the LEDs that LED0 writes and the reset use, so it comes
// first.
ZOVA_TRACE_EVENT(mps2_fpgaio_read, "MPS2 FPGAIO read: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(mps2_fpgaio_write, "MPS2 FPGAIO write: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(mps2_fpgaio_reset, "MPS2 FPGAIO: reset");

constexpr char TYPE_MPS2_FPGAIO[] = "mps2-fpgaio";
constexpr uint32_t FPGAIO_MAX_LEDS = 32;
constexpr uint64_t NS_PER_SEC = 1000000000;

struct MPS2FPGAIO : SysBusDevice {
    MemoryRegion iomem;
    std::array<LEDState*, FPGAIO_MAX_LEDS> led{};
    uint32_t num_leds = 0;
    bool has_switches = false;
    bool has_dbgctrl = false;

    uint32_t led0 = 0;
    uint32_t prescale = 0;
    uint32_t misc = 0;
    uint32_t dbgctrl = 0;
    // The virtual time in ns, not a number of ticks, for which counter and pscntr hold true. The
    // three fields move together.
    int64_t pscntr_sync_ticks = 0;
    uint32_t counter = 0;
    uint32_t pscntr = 0;
    uint32_t prescale_clk = 0;
    int64_t clk1hz_tick_offset = 0;
    int64_t clk100hz_tick_offset = 0;
};

[[maybe_unused]] constexpr ObjectCast<MPS2FPGAIO> MPS2_FPGAIO{TYPE_MPS2_FPGAIO};

enum Reg : hwaddr {
    LED0 = 0x00,
    DBGCTRL = 0x04,
    BUTTON = 0x08,
    CLK1HZ = 0x10,
    CLK100HZ = 0x14,
    COUNTER = 0x18,
    PRESCALE = 0x1c,
    PSCNTR = 0x20,
    SWITCH = 0x28,
    MISC = 0x4c,
};

int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

// The product needs 128 bits: at 20 MHz, elapsed ns times the rate passes 2^64 after about 922 s.
// c must not be 0.
uint64_t muldiv64(uint64_t a, uint64_t b, uint64_t c) { return uint64_t((unsigned __int128)a * b / c); }

// Rounds down and keeps the low 32 bits, so the count wraps. At 100 Hz, 2.509 s after tick_offset
// gives 250.
uint32_t counter_from_tickoff(int64_t now, int64_t tick_offset, uint64_t frq) {
    return uint32_t(muldiv64(uint64_t(now - tick_offset), frq, NS_PER_SEC));
}

// The inverse of counter_from_tickoff: 250 at 100 Hz puts the offset 2.5 s before now, and a read
// at that moment gives 250 again.
int64_t tickoff_from_counter(int64_t now, uint32_t count, uint64_t frq) {
    return now - int64_t(muldiv64(count, NS_PER_SEC, frq));
}

/// Brings COUNTER and PSCNTR up to now; the sync point moves by whole ticks only.
void resync_counter(MPS2FPGAIO* s) {
    const int64_t now = now_ns();
    const uint64_t elapsed = uint64_t(now - s->pscntr_sync_ticks);
    const uint64_t ticks = muldiv64(elapsed, s->prescale_clk, NS_PER_SEC);
    // Leaving the sync point alone lets fractions of a tick add up across frequent reads. It also
    // keeps a prescale_clk of 0 from reaching the division at the end.
    if (ticks == 0) {
        return;
    }
    if (ticks < s->pscntr) {
        s->pscntr -= uint32_t(ticks);
    } else if (s->prescale == 0) {
        // PSCNTR stays at zero and COUNTER counts every tick.
        s->counter += uint32_t(ticks - s->pscntr);
        // With pscntr 3 and 10 ticks, three ticks bring it to zero and the other seven go to
        // counter.
        s->pscntr = 0;
    } else {
        // The reload comes one tick after zero, so a round lasts prescale + 1 ticks. With prescale
        // 5, pscntr 7 and 14 ticks, y is 12 and the period 6: counter gains 2 and pscntr is 5. The
        // difference may wrap below zero, but ticks is at least pscntr here, so the 64-bit sum
        // comes out right.
        const uint64_t y = uint64_t(s->prescale) - s->pscntr + ticks;
        const uint64_t period = uint64_t(s->prescale) + 1;
        s->counter += uint32_t(y / period);
        s->pscntr = s->prescale - uint32_t(y % period);
    }
    // At 20 MHz a tick is 50 ns: after 120 ns two ticks are counted, the sync point moves 100 ns,
    // and 20 ns stay for the next call.
    s->pscntr_sync_ticks += int64_t(muldiv64(ticks, NS_PER_SEC, s->prescale_clk));
}

void log_bad_read(hwaddr offset) { log_guest_error("MPS2 FPGAIO read: bad offset %x\n", unsigned(offset)); }
void log_bad_write(hwaddr offset) { log_guest_error("MPS2 FPGAIO write: bad offset 0x%x\n", unsigned(offset)); }

uint64_t fpgaio_read(MPS2FPGAIO* s, hwaddr offset, unsigned size) {
    uint64_t r = 0;
    switch (offset) {
    case LED0: r = s->led0; break;
    case DBGCTRL:
        if (!s->has_dbgctrl) {
            log_bad_read(offset);
            break;
        }
        r = s->dbgctrl;
        break;
    case BUTTON: r = 0; break;  // No buttons.
    case PRESCALE: r = s->prescale; break;
    case MISC: r = s->misc; break;
    case CLK1HZ: r = counter_from_tickoff(now_ns(), s->clk1hz_tick_offset, 1); break;
    case CLK100HZ: r = counter_from_tickoff(now_ns(), s->clk100hz_tick_offset, 100); break;
    case COUNTER:
        resync_counter(s);
        r = s->counter;
        break;
    case PSCNTR:
        resync_counter(s);
        r = s->pscntr;
        break;
    case SWITCH:
        if (!s->has_switches) {
            log_bad_read(offset);
            break;
        }
        r = 0;  // All switches off.
        break;
    default: log_bad_read(offset); break;
    }
    trace_mps2_fpgaio_read(uint64_t(offset), r, size);
    return r;
}

void fpgaio_write(MPS2FPGAIO* s, hwaddr offset, uint64_t value64, unsigned size) {
    trace_mps2_fpgaio_write(uint64_t(offset), value64, size);
    const uint32_t value = uint32_t(value64);
    switch (offset) {
    case LED0:
        if (s->num_leds != 0) {
            // Shifting a 32-bit value by 32 is undefined, hence the separate case. With two LEDs
            // the mask is 3, so writing 0xff stores 3.
            const uint32_t mask = s->num_leds == 32 ? ~0u : (1u << s->num_leds) - 1;
            s->led0 = value & mask;
            for (uint32_t i = 0; i < s->num_leds; i++) {
                led_set_state(s->led[i], (value >> i) & 1);
            }
        }
        break;
    case DBGCTRL:
        if (!s->has_dbgctrl) {
            log_bad_write(offset);
            break;
        }
        log_unimp("MPS2 FPGAIO: DBGCTRL unimplemented\n");
        s->dbgctrl = value;
        break;
    case PRESCALE:
        // Time already gone by has to be counted with the old prescale. pscntr is not reloaded
        // here; the new value applies from its next reload.
        resync_counter(s);
        s->prescale = value;
        break;
    case MISC:
        log_unimp("MPS2 FPGAIO: MISC control bits unimplemented\n");
        s->misc = value;
        break;
    case CLK1HZ: s->clk1hz_tick_offset = tickoff_from_counter(now_ns(), value, 1); break;
    case CLK100HZ: s->clk100hz_tick_offset = tickoff_from_counter(now_ns(), value, 100); break;
    case COUNTER:
        // Without this, the ticks since the last sync would later be added on top of the value
        // written.
        resync_counter(s);
        s->counter = value;
        break;
    case PSCNTR:
        resync_counter(s);
        s->pscntr = value;
        break;
    default: log_bad_write(offset); break;
    }
}

constexpr MemoryRegionOps fpgaio_ops{
    .read = hook<fpgaio_read>,
    .write = hook<fpgaio_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

void fpgaio_reset(MPS2FPGAIO* s) {
    trace_mps2_fpgaio_reset();
    const int64_t now = now_ns();
    s->led0 = 0;
    s->prescale = 0;
    s->misc = 0;
    s->clk1hz_tick_offset = now;
    s->clk100hz_tick_offset = now;
    s->counter = 0;
    s->pscntr = 0;
    s->pscntr_sync_ticks = now;
    for (uint32_t i = 0; i < s->num_leds; i++) {
        device_cold_reset(s->led[i]);
    }
}

void fpgaio_init(MPS2FPGAIO* s) {
    memory_region_init_with_ops(&s->iomem, s, &fpgaio_ops, s, "mps2-fpgaio", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

void mps2_fpgaio_realize(MPS2FPGAIO* s, Error** errp) {
    // Checked before the loop, because led has room for FPGAIO_MAX_LEDS pointers and no more.
    if (s->num_leds > FPGAIO_MAX_LEDS) {
        error_set_msg(errp, "num-leds cannot be greater than %d", int(FPGAIO_MAX_LEDS));
        return;
    }
    for (uint32_t i = 0; i < s->num_leds; i++) {
        const std::string name = string_printf("USERLED%d", int(i));
        s->led[i] = led_new_child(s, GpioPolarity::ActiveHigh, LEDColor::Green, name.c_str());
    }
}

// counter and pscntr mean nothing without pscntr_sync_ticks, so all three are saved. The clock
// rate and LED count come from properties instead.
constexpr VMStateField fpgaio_fields[] = {
    VMSTATE(MPS2FPGAIO, led0),
    VMSTATE(MPS2FPGAIO, prescale),
    VMSTATE(MPS2FPGAIO, misc),
    VMSTATE(MPS2FPGAIO, dbgctrl),
    VMSTATE(MPS2FPGAIO, clk1hz_tick_offset),
    VMSTATE(MPS2FPGAIO, clk100hz_tick_offset),
    VMSTATE(MPS2FPGAIO, counter),
    VMSTATE(MPS2FPGAIO, pscntr),
    VMSTATE(MPS2FPGAIO, pscntr_sync_ticks),
};
constexpr VMStateDescription fpgaio_vmstate{
    .name = "mps2-fpgaio",
    .version_id = 3,
    .minimum_version_id = 3,
    .fields = fpgaio_fields,
};

constexpr Property fpgaio_properties[] = {
    PROPERTY(MPS2FPGAIO, prescale_clk, "prescale-clk", 20000000),
    PROPERTY(MPS2FPGAIO, num_leds, "num-leds", 2),
    PROPERTY(MPS2FPGAIO, has_switches, "has-switches", false),
    PROPERTY(MPS2FPGAIO, has_dbgctrl, "has-dbgctrl", false),
};

void fpgaio_class_init(DeviceClass* dc) {
    dc->realize = hook<mps2_fpgaio_realize>;
    dc->reset = hook<fpgaio_reset>;
    dc->vmsd = &fpgaio_vmstate;
    device_class_set_props(dc, fpgaio_properties);
}

const TypeRegistration<MPS2FPGAIO> fpgaio_type{{
    .name = TYPE_MPS2_FPGAIO,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<fpgaio_init>,
    .class_init = hook<fpgaio_class_init>,
}};

}  // namespace
}  // namespace zova
