// One 32-pin GPIO module of the NPCM7xx BMC SoC. Pins are tri-state: driven by the module, driven from outside,
// pulled, or undefined, and undefined levels go out as -1. Events are taken from the input data after masking
// and polarity.

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Register writes and outside levels meet in npcm7xx_gpio_update_pins, which settles every pin
// from the module's driver, the outside driver and the pulls, sends the results out and recomputes
// DIN. It then hands the changed DIN bits to npcm7xx_gpio_update_events, which latches EVST and
// sets the interrupt. Writes that touch only event settings go straight to that second step with
// no changed bits. Reset works in two phases: the first fills the registers, the second pushes the
// resulting levels out.
constexpr const char* TYPE_NPCM7XX_GPIO = "npcm7xx-gpio";
constexpr int NPCM7XX_GPIO_NR_PINS = 32;

// Each value is the register's word index, so DIN is at offset 0x04 and TLOCK2, number 31, at
// 0x7c. The reserved entries hold places, and the case ranges in the read and write handlers
// depend on this order.
enum NPCM7xxGPIORegister : unsigned {
    NPCM7XX_GPIO_TLOCK1,
    NPCM7XX_GPIO_DIN,
    NPCM7XX_GPIO_POL,
    NPCM7XX_GPIO_DOUT,
    NPCM7XX_GPIO_OE,
    NPCM7XX_GPIO_OTYP,
    NPCM7XX_GPIO_MP,
    NPCM7XX_GPIO_PU,
    NPCM7XX_GPIO_PD,
    NPCM7XX_GPIO_DBNC,
    NPCM7XX_GPIO_EVTYP,
    NPCM7XX_GPIO_EVBE,
    NPCM7XX_GPIO_OBL0,
    NPCM7XX_GPIO_OBL1,
    NPCM7XX_GPIO_OBL2,
    NPCM7XX_GPIO_OBL3,
    NPCM7XX_GPIO_EVEN,
    NPCM7XX_GPIO_EVENS,
    NPCM7XX_GPIO_EVENC,
    NPCM7XX_GPIO_EVST,
    NPCM7XX_GPIO_SPLCK,
    NPCM7XX_GPIO_MPLCK,
    NPCM7XX_GPIO_IEM,
    NPCM7XX_GPIO_OSRC,
    NPCM7XX_GPIO_ODSC,
    NPCM7XX_GPIO_RESERVED1,
    NPCM7XX_GPIO_DOS,
    NPCM7XX_GPIO_DOC,
    NPCM7XX_GPIO_OES,
    NPCM7XX_GPIO_OEC,
    NPCM7XX_GPIO_RESERVED2,
    NPCM7XX_GPIO_TLOCK2,
    NPCM7XX_GPIO_REGS_END,
};

// Unlocking takes two writes in order: MAGIC2 to TLOCK2, then MAGIC1 to TLOCK1.
constexpr uint32_t NPCM7XX_GPIO_LOCK_MAGIC1 = 0xc0defa73;
constexpr uint32_t NPCM7XX_GPIO_LOCK_MAGIC2 = 0xc0de1248;

ZOVA_TRACE_EVENT(npcm7xx_gpio_read, " %s offset: 0x%04lx value 0x%08lx");
ZOVA_TRACE_EVENT(npcm7xx_gpio_write, "%s offset: 0x%04lx value 0x%08lx");
ZOVA_TRACE_EVENT(npcm7xx_gpio_set_input, "%s line: %i level: %i");
ZOVA_TRACE_EVENT(npcm7xx_gpio_set_output, "%s line: %i level: %i");
ZOVA_TRACE_EVENT(npcm7xx_gpio_update_events, "%s evst: 0x%08x even: 0x%08x");

struct NPCM7xxGPIOState : SysBusDevice {
    IRQ* irq = nullptr;
    IRQ* output[NPCM7XX_GPIO_NR_PINS] = {};
    MemoryRegion mmio;
    // The four reset values come from properties and are copied into the registers at each reset;
    // guest writes change the registers and not these.
    uint32_t reset_pu = 0;
    uint32_t reset_pd = 0;
    uint32_t reset_osrc = 0;
    uint32_t reset_odsc = 0;
    // The settled level of each pin. An undefined pin that nothing drives or pulls has 0 here, so
    // this word alone cannot tell it from a low one.
    uint32_t pin_level = 0;
    // Meaningful only where ext_driven has its bit set.
    uint32_t ext_level = 0;
    uint32_t ext_driven = 0;
    uint32_t regs[NPCM7XX_GPIO_REGS_END] = {};
};

std::string npcm7xx_gpio_path(NPCM7xxGPIOState* s) { return object_get_canonical_path(s); }

// `din_diff` marks the DIN bits that have just changed. Callers that changed only event settings
// pass 0, so no edge is latched, though level events still can be. Bits in EVST stay until the
// guest clears them or the device is reset.
void npcm7xx_gpio_update_events(NPCM7xxGPIOState* s, uint32_t din_diff) {
    // With DIN 0x5, changed bits 0x3, EVTYP 0x6 and EVBE 0x2, the new events are 0x3: pin 0 by its
    // high level, pin 1 by its falling edge. Pin 2 is high but has not changed, so it adds
    // nothing.
    const uint32_t din = s->regs[NPCM7XX_GPIO_DIN];
    const uint32_t evtyp = s->regs[NPCM7XX_GPIO_EVTYP];
    // Level events while DIN is 1, both edges with EVBE, else rising edges.
    s->regs[NPCM7XX_GPIO_EVST] |=
        (din & ~evtyp) | (din_diff & evtyp & s->regs[NPCM7XX_GPIO_EVBE]) | (din_diff & din & evtyp);
    trace_npcm7xx_gpio_update_events(npcm7xx_gpio_path(s).c_str(), s->regs[NPCM7XX_GPIO_EVST],
                                     s->regs[NPCM7XX_GPIO_EVEN]);
    // EVEN gates the interrupt and not the latching, so enabling an event that is already in EVST
    // raises the interrupt at once.
    zova_set_irq(s->irq, (s->regs[NPCM7XX_GPIO_EVST] & s->regs[NPCM7XX_GPIO_EVEN]) != 0);
}

// `diff` names pins whose output must be sent again even if their level bit stays the same. The
// registers must already hold their new values.
void npcm7xx_gpio_update_pins(NPCM7xxGPIOState* s, uint32_t diff) {
    // Polarity applies on the way out and again on the way in. DOUT 1 with POL 1 drives the pin to
    // 0, and DIN then reads 0 ^ 1 = 1 if the input is enabled.
    const uint32_t drive_lvl = s->regs[NPCM7XX_GPIO_DOUT] ^ s->regs[NPCM7XX_GPIO_POL];
    // An open-drain pin driving high lets go.
    const uint32_t drive_en = s->regs[NPCM7XX_GPIO_OE] & ~(s->regs[NPCM7XX_GPIO_OTYP] & drive_lvl);

    // A conflict needs both sides driving and at different levels; two drivers that agree are
    // fine.
    uint32_t undefined = drive_en & s->ext_driven & (drive_lvl ^ s->ext_level);
    if (undefined) {
        log_guest_error("%s: pins have multiple drivers: 0x%x\n", npcm7xx_gpio_path(s).c_str(), undefined);
    }

    const uint32_t not_driven = ~(drive_en | s->ext_driven);
    const uint32_t pu = s->regs[NPCM7XX_GPIO_PU];
    const uint32_t pd = s->regs[NPCM7XX_GPIO_PD];
    const uint32_t old_pin_level = s->pin_level;
    // In a conflict one side is high, so the OR gives 1 and DIN sees a high pin, while the output
    // line gets -1. A pull-up wins over a pull-down when both are enabled, and pulls count only on
    // pins without a driver.
    s->pin_level = (s->ext_level & s->ext_driven) | (drive_lvl & drive_en) | (not_driven & pu);
    // Pins with neither a driver nor a pull join the conflicting ones, and both kinds go out as
    // -1.
    undefined |= not_driven & ~(pu | pd);

    // Every pin in diff goes out again: a pin that was undefined and is now driven must leave -1 behind even
    // where its level bit is unchanged.
    const uint32_t changed = (old_pin_level ^ s->pin_level) | diff;
    for (int i = 0; i < NPCM7XX_GPIO_NR_PINS; i++) {
        const uint32_t mask = 1u << i;
        if (changed & mask) {
            const int level = (undefined & mask) ? -1 : int((s->pin_level >> i) & 1);
            trace_npcm7xx_gpio_set_output(npcm7xx_gpio_path(s).c_str(), i, level);
            zova_set_irq(s->output[i], level);
        }
    }

    // The old value has to be saved before DIN is overwritten, because edge events are found from
    // the difference.
    const uint32_t old_din = s->regs[NPCM7XX_GPIO_DIN];
    // The input mask applies before polarity, so a pin with its input disabled reads as its POL
    // bit and not always as 0.
    s->regs[NPCM7XX_GPIO_DIN] = (s->pin_level & s->regs[NPCM7XX_GPIO_IEM]) ^ s->regs[NPCM7XX_GPIO_POL];
    npcm7xx_gpio_update_events(s, old_din ^ s->regs[NPCM7XX_GPIO_DIN]);
}

bool npcm7xx_gpio_is_locked(const NPCM7xxGPIOState* s) { return s->regs[NPCM7XX_GPIO_TLOCK1] == 1; }

// Write-only and invalid registers are logged and read as 0. The region is larger than the
// register array, so an index past its end must reach the default case and not the array.
uint64_t npcm7xx_gpio_regs_read(NPCM7xxGPIOState* s, hwaddr addr, unsigned) {
    const hwaddr reg = addr / sizeof(uint32_t);
    uint64_t value = 0;
    switch (reg) {
    case NPCM7XX_GPIO_TLOCK1 ... NPCM7XX_GPIO_EVEN:
    case NPCM7XX_GPIO_EVST ... NPCM7XX_GPIO_ODSC: value = s->regs[reg]; break;
    case NPCM7XX_GPIO_EVENS ... NPCM7XX_GPIO_EVENC:
    case NPCM7XX_GPIO_DOS ... NPCM7XX_GPIO_TLOCK2:
        log_guest_error("%s: read from write-only register 0x%lx\n", npcm7xx_gpio_path(s).c_str(), uint64_t(addr));
        break;
    default:
        log_guest_error("%s: read from invalid offset 0x%lx\n", npcm7xx_gpio_path(s).c_str(), uint64_t(addr));
        break;
    }
    trace_npcm7xx_gpio_read(npcm7xx_gpio_path(s).c_str(), uint64_t(addr), value);
    return value;
}

void npcm7xx_gpio_regs_write(NPCM7xxGPIOState* s, hwaddr addr, uint64_t v, unsigned) {
    const hwaddr reg = addr / sizeof(uint32_t);
    const uint32_t value = uint32_t(v);
    trace_npcm7xx_gpio_write(npcm7xx_gpio_path(s).c_str(), uint64_t(addr), v);

    // While locked, only the two lock registers react; a write to anything else is logged and
    // dropped.
    if (npcm7xx_gpio_is_locked(s)) {
        switch (reg) {
        case NPCM7XX_GPIO_TLOCK1:
            // Any other value, or a missing first step, leaves the module locked without a
            // message.
            if (s->regs[NPCM7XX_GPIO_TLOCK2] == NPCM7XX_GPIO_LOCK_MAGIC2 && value == NPCM7XX_GPIO_LOCK_MAGIC1) {
                s->regs[NPCM7XX_GPIO_TLOCK1] = 0;
                // Clearing the first key means that a later unlock has to go through both steps
                // again.
                s->regs[NPCM7XX_GPIO_TLOCK2] = 0;
            }
            break;
        case NPCM7XX_GPIO_TLOCK2: s->regs[reg] = value; break;
        default:
            log_guest_error("%s: write to locked register @ 0x%lx\n", npcm7xx_gpio_path(s).c_str(), uint64_t(addr));
            break;
        }
        return;
    }

    uint32_t diff = 0;
    switch (reg) {
    case NPCM7XX_GPIO_TLOCK1:
    case NPCM7XX_GPIO_TLOCK2:
        // When unlocked, a write of any value to either lock register locks the module.
        s->regs[NPCM7XX_GPIO_TLOCK1] = 1;
        s->regs[NPCM7XX_GPIO_TLOCK2] = 0;
        break;
    case NPCM7XX_GPIO_DIN:
        log_guest_error("%s: write to read-only register @ 0x%lx\n", npcm7xx_gpio_path(s).c_str(), uint64_t(addr));
        break;
    case NPCM7XX_GPIO_POL:
    case NPCM7XX_GPIO_DOUT:
    case NPCM7XX_GPIO_OE:
    case NPCM7XX_GPIO_OTYP:
    case NPCM7XX_GPIO_PU:
    case NPCM7XX_GPIO_PD:
    case NPCM7XX_GPIO_IEM:
        // The difference must be taken before the register is overwritten.
        diff = s->regs[reg] ^ value;
        s->regs[reg] = value;
        npcm7xx_gpio_update_pins(s, diff);
        break;
    case NPCM7XX_GPIO_DOS:
        // The set and clear registers have no storage of their own: they modify DOUT or OE and
        // pass the written mask on, so each named pin is sent again.
        s->regs[NPCM7XX_GPIO_DOUT] |= value;
        npcm7xx_gpio_update_pins(s, value);
        break;
    case NPCM7XX_GPIO_DOC:
        s->regs[NPCM7XX_GPIO_DOUT] &= ~value;
        npcm7xx_gpio_update_pins(s, value);
        break;
    case NPCM7XX_GPIO_OES:
        s->regs[NPCM7XX_GPIO_OE] |= value;
        npcm7xx_gpio_update_pins(s, value);
        break;
    case NPCM7XX_GPIO_OEC:
        s->regs[NPCM7XX_GPIO_OE] &= ~value;
        npcm7xx_gpio_update_pins(s, value);
        break;
    case NPCM7XX_GPIO_EVTYP:
    case NPCM7XX_GPIO_EVBE:
    case NPCM7XX_GPIO_EVEN:
        s->regs[reg] = value;
        // Run even though no pin moved: switching a high pin to level type latches its event
        // immediately.
        npcm7xx_gpio_update_events(s, 0);
        break;
    case NPCM7XX_GPIO_EVENS:
        s->regs[NPCM7XX_GPIO_EVEN] |= value;
        npcm7xx_gpio_update_events(s, 0);
        break;
    case NPCM7XX_GPIO_EVENC:
        s->regs[NPCM7XX_GPIO_EVEN] &= ~value;
        npcm7xx_gpio_update_events(s, 0);
        break;
    case NPCM7XX_GPIO_EVST:
        // Writing 1 clears a bit, but the update that follows sets it again for a level event
        // whose DIN bit is still 1.
        s->regs[reg] &= ~value;
        npcm7xx_gpio_update_events(s, 0);
        break;
    // These are stored and read back but have no effect on the pins.
    case NPCM7XX_GPIO_MP:
    case NPCM7XX_GPIO_DBNC:
    case NPCM7XX_GPIO_OSRC:
    case NPCM7XX_GPIO_ODSC: s->regs[reg] = value; break;
    case NPCM7XX_GPIO_OBL0 ... NPCM7XX_GPIO_OBL3:
        s->regs[reg] = value;
        log_unimp("npcm7xx_gpio_regs_write: Blinking is not implemented\n");
        break;
    case NPCM7XX_GPIO_SPLCK:
    case NPCM7XX_GPIO_MPLCK: log_unimp("npcm7xx_gpio_regs_write: Per-pin lock is not implemented\n"); break;
    default:
        log_guest_error("%s: write to invalid offset 0x%lx\n", npcm7xx_gpio_path(s).c_str(), uint64_t(addr));
        break;
    }
}

void npcm7xx_gpio_set_input(NPCM7xxGPIOState* s, int line, int level) {
    trace_npcm7xx_gpio_set_input(npcm7xx_gpio_path(s).c_str(), line, level);
    // Must come before the shift, which is undefined for a negative or too large line number.
    if (line < 0 || line >= NPCM7XX_GPIO_NR_PINS) {
        return;
    }
    const uint32_t mask = 1u << line;
    s->ext_driven = (s->ext_driven & ~mask) | (level >= 0 ? mask : 0);
    s->ext_level = (s->ext_level & ~mask) | (level > 0 ? mask : 0);
    npcm7xx_gpio_update_pins(s, mask);
}

// Clears the lock as well, so the module comes out of reset unlocked. The outside levels are kept,
// since they belong to whatever drives the pins.
void npcm7xx_gpio_enter_reset(NPCM7xxGPIOState* s, ResetType) {
    for (uint32_t& r : s->regs) {
        r = 0;
    }
    s->regs[NPCM7XX_GPIO_PU] = s->reset_pu;
    s->regs[NPCM7XX_GPIO_PD] = s->reset_pd;
    s->regs[NPCM7XX_GPIO_OSRC] = s->reset_osrc;
    s->regs[NPCM7XX_GPIO_ODSC] = s->reset_odsc;
}

// Sends all 32 pins, whatever their previous level. EVTYP is 0 by now, so high pins latch level
// events, but EVEN is 0 too and the interrupt stays low.
void npcm7xx_gpio_hold_reset(NPCM7xxGPIOState* s) { npcm7xx_gpio_update_pins(s, ~0u); }

constexpr MemoryRegionOps npcm7xx_gpio_regs_ops{
    .read = hook<npcm7xx_gpio_regs_read>,
    .write = hook<npcm7xx_gpio_regs_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void npcm7xx_gpio_init(NPCM7xxGPIOState* s) {
    memory_region_init_with_ops(&s->mmio, s, &npcm7xx_gpio_regs_ops, s, "regs", 4096);
    sysbus_init_mmio(s, &s->mmio);
    sysbus_init_irq(s, &s->irq);
    zdev_init_gpio_in(s, hook<npcm7xx_gpio_set_input>, NPCM7XX_GPIO_NR_PINS);
    zdev_init_gpio_out(s, s->output, NPCM7XX_GPIO_NR_PINS);
}

// pin_level is saved along with the registers because the next update compares against it to
// decide which pins to send.
constexpr VMStateField npcm7xx_gpio_fields[] = {
    VMSTATE(NPCM7xxGPIOState, pin_level),
    VMSTATE(NPCM7xxGPIOState, ext_level),
    VMSTATE(NPCM7xxGPIOState, ext_driven),
    VMSTATE(NPCM7xxGPIOState, regs),
};
constexpr VMStateDescription npcm7xx_gpio_vmstate{
    .name = TYPE_NPCM7XX_GPIO,
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = npcm7xx_gpio_fields,
};

// With both pulls left at 0, a pin that nobody drives is undefined after reset.
constexpr Property npcm7xx_gpio_properties[] = {
    PROPERTY(NPCM7xxGPIOState, reset_pu, "reset-pullup", 0),
    PROPERTY(NPCM7xxGPIOState, reset_pd, "reset-pulldown", 0),
    PROPERTY(NPCM7xxGPIOState, reset_osrc, "reset-osrc", 0),
    PROPERTY(NPCM7xxGPIOState, reset_odsc, "reset-odsc", 0),
};

void npcm7xx_gpio_class_init(DeviceClass* dc) {
    ResettableClass* rc = RESETTABLE_CLASS(dc);
    dc->desc = "NPCM7xx GPIO Controller";
    dc->vmsd = &npcm7xx_gpio_vmstate;
    rc->phases.enter = hook<npcm7xx_gpio_enter_reset>;
    rc->phases.hold = hook<npcm7xx_gpio_hold_reset>;
    device_class_set_props(dc, npcm7xx_gpio_properties);
}

const TypeRegistration<NPCM7xxGPIOState> npcm7xx_gpio_type{{
    .name = TYPE_NPCM7XX_GPIO,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<npcm7xx_gpio_init>,
    .class_init = hook<npcm7xx_gpio_class_init>,
}};

}  // namespace
}  // namespace zova
