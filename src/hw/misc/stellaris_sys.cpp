// The Stellaris system control block: the chip's identification and capability words, the clock and power
// configuration, and SYSCLK, which it derives from the divider in RCC or RCC2 and drives to the CPU, the
// timers and the watchdog. The PLL locks the moment it is powered up.

#include <array>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/clock.h"
#include "machine/device/properties.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Decodes guest accesses to a 0x1000-byte register window into the fields of StellarisSys, and
// ends each write by recomputing the interrupt output from status and mask. Writes to RCC or RCC2
// also pass through the clock calculation, which turns the selected divider into a period on the
// SYSCLK output. The identification words come from properties: realize checks did0, which then
// decides the PLL table and whether RCC2 can be written. Reset runs in two steps, first loading
// the register values and then deriving the clock from them.
enum Reg : hwaddr {
    DID0 = 0x000,
    DID1 = 0x004,
    DC0 = 0x008,
    DC1 = 0x010,
    DC2 = 0x014,
    DC3 = 0x018,
    DC4 = 0x01c,
    PBORCTL = 0x030,
    LDOPCTL = 0x034,
    SRCR0 = 0x040,
    SRCR1 = 0x044,
    SRCR2 = 0x048,
    RIS = 0x050,
    IMC = 0x054,
    MISC = 0x058,
    RESC = 0x05c,
    RCC = 0x060,
    PLLCFG = 0x064,
    RCC2 = 0x070,
    RCGC0 = 0x100,
    RCGC2 = 0x108,
    SCGC0 = 0x110,
    SCGC2 = 0x118,
    DCGC0 = 0x120,
    DCGC2 = 0x128,
    CLKVCLR = 0x150,
    LDOARST = 0x160,
    USER0 = 0x1e0,
    USER1 = 0x1e4,
};

// Tested in both RCC and RCC2. A change from 1 to 0 is the PLL being powered up, which sets
// INT_PLL_LOCK.
constexpr uint32_t RCC_PWRDN = 1u << 13;
// While set, the six-bit divider in RCC2 replaces the four-bit one in RCC.
constexpr uint32_t RCC2_USERCC2 = 1u << 31;
constexpr uint32_t INT_PLL_LOCK = 1u << 6;

enum class SsysClass { Sandstorm, Fury };

// The did, dc and user words are configuration from properties and are not saved. int_status holds
// the raw interrupt bits, before int_mask is applied.
struct StellarisSys : SysBusDevice {
    MemoryRegion iomem;
    uint32_t pborctl = 0;
    uint32_t ldopctl = 0;
    uint32_t int_status = 0;
    uint32_t int_mask = 0;
    uint32_t resc = 0;
    uint32_t rcc = 0;
    uint32_t rcc2 = 0;
    // Indexed by (offset - base) / 4. The middle word of each trio has no name in Reg and appears
    // in the switches as base + 4.
    uint32_t rcgc[3] = {};
    uint32_t scgc[3] = {};
    uint32_t dcgc[3] = {};
    uint32_t clkvclr = 0;
    uint32_t ldoarst = 0;
    uint32_t user0 = 0;
    uint32_t user1 = 0;
    uint32_t did0 = 0;
    uint32_t did1 = 0;
    uint32_t dc[5] = {};
    IRQ* irq = nullptr;
    Clock* sysclk = nullptr;
};

// DID0: version 0 is a Sandstorm part; version 1 gives the class in bits 16 to 23. Realize allows no others.
SsysClass ssys_board_class(const StellarisSys* s) {
    const uint32_t did0 = s->did0;
    // For example 0x10010000 has version 1 and class 1, so it is Fury, while 0x10000000 has class
    // 0 and falls through to Sandstorm.
    if (((did0 >> 28) & 7) == 1 && ((did0 >> 16) & 0xff) == 1) {
        return SsysClass::Fury;
    }
    return SsysClass::Sandstorm;
}

// Accepts just the values that ssys_board_class can tell apart. 0x10020000 has version 1 but class
// 2, so it is refused instead of passing for Sandstorm.
bool ssys_did0_supported(uint32_t did0) {
    switch ((did0 >> 28) & 7) {
    case 0: return true;
    case 1: return ((did0 >> 16) & 0xff) <= 1;
    default: return false;
    }
}

// The PLL configuration of each crystal frequency, by the RCC crystal field.
constexpr std::array<uint32_t, 16> pllcfg_sandstorm = {
    0x31c0, 0x1ae0, 0x18c0, 0xd573, 0x37a6, 0x1ae2, 0x0c40, 0x98bc,
    0x935b, 0x09c0, 0x4dee, 0x0c41, 0x75db, 0x1ae6, 0x0600, 0x585b,
};
constexpr std::array<uint32_t, 16> pllcfg_fury = {
    0x3200, 0x1b20, 0x1900, 0xf42b, 0x37e3, 0x1b21, 0x0c80, 0x98ee,
    0xd5b4, 0x0a00, 0x4e27, 0x1902, 0xec1c, 0x1b23, 0x0640, 0xb11c,
};

// Drives a level, so it has to run after a change to either the status or the mask. A pending bit
// that is masked raises the line as soon as IMC enables it.
void ssys_update(StellarisSys* s) { zova_set_irq(s->irq, (s->int_status & s->int_mask) != 0); }

// The input is 200 MHz, divided by SYSDIV + 1.
void ssys_calculate_system_clock(StellarisSys* s, bool propagate) {
    // With the reset values, RCC2_USERCC2 is clear and bits 23 to 26 of RCC hold 15. The period is
    // then 5 * 16 = 80 ns, or 12.5 MHz.
    const uint32_t sysdiv = (s->rcc2 & RCC2_USERCC2) ? (s->rcc2 >> 23) & 0x3f : (s->rcc >> 23) & 0xf;
    const uint64_t period_ns = 5 * (uint64_t(sysdiv) + 1);
    clock_set_ns(s->sysclk, period_ns);
    // A guest write or a reset tells the clock's users about the new period. Loading saved state
    // passes false, so it restores the period without notifying them.
    if (propagate) {
        clock_propagate(s->sysclk);
    }
}

// Reads have no side effects. An unknown offset is logged and reads as zero.
uint64_t ssys_read(StellarisSys* s, hwaddr offset, unsigned) {
    switch (offset) {
    case DID0: return s->did0;
    case DID1: return s->did1;
    case DC0: return s->dc[0];
    case DC1: return s->dc[1];
    case DC2: return s->dc[2];
    case DC3: return s->dc[3];
    case DC4: return s->dc[4];
    case PBORCTL: return s->pborctl;
    case LDOPCTL: return s->ldopctl;
    // Nothing is stored for peripheral resets, so these read as zero.
    case SRCR0:
    case SRCR1:
    case SRCR2: return 0;
    case RIS: return s->int_status;
    case IMC: return s->int_mask;
    // MISC shows the enabled interrupts and RIS the raw ones. A write to MISC clears the raw bits
    // that are 1 in the value.
    case MISC: return s->int_status & s->int_mask;
    case RESC: return s->resc;
    case RCC: return s->rcc;
    case PLLCFG: {
        // Four bits give 0 to 15, so the index always fits the sixteen entries. The reset value of
        // RCC selects entry 11.
        const unsigned xtal = (s->rcc >> 6) & 0xf;
        return ssys_board_class(s) == SsysClass::Fury ? pllcfg_fury[xtal] : pllcfg_sandstorm[xtal];
    }
    case RCC2: return s->rcc2;
    case RCGC0:
    case RCGC0 + 4:
    case RCGC2: return s->rcgc[(offset - RCGC0) / 4];
    case SCGC0:
    case SCGC0 + 4:
    case SCGC2: return s->scgc[(offset - SCGC0) / 4];
    case DCGC0:
    case DCGC0 + 4:
    case DCGC2: return s->dcgc[(offset - DCGC0) / 4];
    case CLKVCLR: return s->clkvclr;
    case LDOARST: return s->ldoarst;
    case USER0: return s->user0;
    case USER1: return s->user1;
    default: log_guest_error("SSYS: read at bad offset 0x%x\n", unsigned(offset)); return 0;
    }
}

// Each case leaves by break, not return, so that ssys_update runs at the end. The identification
// and capability words have no case here, so writes to them are logged and dropped.
void ssys_write(StellarisSys* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (offset) {
    case PBORCTL: s->pborctl = value & 0xffff; break;
    case LDOPCTL: s->ldopctl = value & 0x1f; break;
    case SRCR0:
    case SRCR1:
    case SRCR2: log_unimp("Peripheral reset not implemented\n"); break;
    // The seven bits kept include INT_PLL_LOCK at bit 6.
    case IMC: s->int_mask = value & 0x7f; break;
    case MISC: s->int_status &= ~value; break;
    case RESC: s->resc = value & 0x3f; break;
    case RCC:
        // The old value must be compared before it is overwritten, since the power-up is seen as a
        // falling PWRDN bit. Reset leaves that bit set, so the first write that clears it latches
        // the lock interrupt.
        if ((s->rcc & RCC_PWRDN) && !(value & RCC_PWRDN)) {
            // The PLL locks as soon as it is powered up.
            s->int_status |= INT_PLL_LOCK;
        }
        s->rcc = value;
        ssys_calculate_system_clock(s, true);
        break;
    case RCC2:
        if (ssys_board_class(s) == SsysClass::Sandstorm) {
            break;  // the Sandstorm parts have no RCC2
        }
        if ((s->rcc2 & RCC_PWRDN) && !(value & RCC_PWRDN)) {
            s->int_status |= INT_PLL_LOCK;
        }
        s->rcc2 = value;
        // The divider here counts once bit 31 is set. A value of 0x81800000 gives a divider of 3,
        // so 5 * 4 = 20 ns, or 50 MHz.
        ssys_calculate_system_clock(s, true);
        break;
    case RCGC0:
    case RCGC0 + 4:
    case RCGC2: s->rcgc[(offset - RCGC0) / 4] = value; break;
    case SCGC0:
    case SCGC0 + 4:
    case SCGC2: s->scgc[(offset - SCGC0) / 4] = value; break;
    case DCGC0:
    case DCGC0 + 4:
    case DCGC2: s->dcgc[(offset - DCGC0) / 4] = value; break;
    case CLKVCLR: s->clkvclr = value; break;
    case LDOARST: s->ldoarst = value; break;
    default: log_guest_error("SSYS: write at bad offset 0x%x\n", unsigned(offset)); break;
    }
    ssys_update(s);
}

constexpr MemoryRegionOps ssys_ops{
    .read = hook<ssys_read>,
    .write = hook<ssys_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// Loads register values and leaves the clock to the hold phase. RCC2 resets to zero on Sandstorm;
// as writes to it are ignored there, its USERCC2 bit stays clear and RCC supplies the divider.
void stellaris_sys_reset_enter(StellarisSys* s, ResetType) {
    s->pborctl = 0x7ffd;
    s->rcc = 0x078e3ac0;
    s->rcc2 = ssys_board_class(s) == SsysClass::Sandstorm ? 0 : 0x07802810;
    s->rcgc[0] = 1;
    s->scgc[0] = 1;
    s->dcgc[0] = 1;
}

// Runs after the enter phase, so the period comes from the fresh RCC and RCC2 values and reaches
// the users of SYSCLK.
void stellaris_sys_reset_hold(StellarisSys* s) { ssys_calculate_system_clock(s, true); }

void stellaris_sys_instance_init(StellarisSys* s) {
    memory_region_init_with_ops(&s->iomem, s, &ssys_ops, s, "ssys", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    // The output clock is created at instance init because both reset and post_load set its
    // period.
    s->sysclk = zdev_init_clock_out(s, "SYSCLK");
}

// Only the two identification classes that the registers are known for.
void stellaris_sys_realize(StellarisSys* s, Error** errp) {
    // Later code calls ssys_board_class without checking, so unsupported values must be stopped
    // here. The default did0 of zero passes as version 0.
    if (!ssys_did0_supported(s->did0)) {
        error_set_msg(errp, "stellaris-sys: unsupported device identification 0x%08x", s->did0);
    }
}

// The period is derived from RCC and RCC2 and is not a saved field, so it is worked out again once
// they are loaded.
int stellaris_sys_post_load(StellarisSys* s, int) {
    ssys_calculate_system_clock(s, false);
    return 0;
}

constexpr Property stellaris_sys_properties[] = {
    PROPERTY(StellarisSys, user0, "user0", uint32_t(0)), PROPERTY(StellarisSys, user1, "user1", uint32_t(0)),
    PROPERTY(StellarisSys, did0, "did0", uint32_t(0)),   PROPERTY(StellarisSys, did1, "did1", uint32_t(0)),
    PROPERTY(StellarisSys, dc[0], "dc0", uint32_t(0)),   PROPERTY(StellarisSys, dc[1], "dc1", uint32_t(0)),
    PROPERTY(StellarisSys, dc[2], "dc2", uint32_t(0)),   PROPERTY(StellarisSys, dc[3], "dc3", uint32_t(0)),
    PROPERTY(StellarisSys, dc[4], "dc4", uint32_t(0)),
};

// rcc2 is present from version 2 on. A version 1 stream is still accepted and does not carry it.
constexpr VMStateField stellaris_sys_fields[] = {
    VMSTATE(StellarisSys, pborctl),       VMSTATE(StellarisSys, ldopctl), VMSTATE(StellarisSys, int_mask),
    VMSTATE(StellarisSys, int_status),    VMSTATE(StellarisSys, resc),    VMSTATE(StellarisSys, rcc),
    VMSTATE(StellarisSys, rcc2).since(2), VMSTATE(StellarisSys, rcgc),    VMSTATE(StellarisSys, scgc),
    VMSTATE(StellarisSys, dcgc),          VMSTATE(StellarisSys, clkvclr), VMSTATE(StellarisSys, ldoarst),
};

constexpr VMStateDescription stellaris_sys_vmstate{
    .name = "stellaris_sys",
    .version_id = 2,
    .minimum_version_id = 1,
    .post_load = hook<stellaris_sys_post_load>,
    .fields = stellaris_sys_fields,
};

// Reset is registered as separate phases because the clock update depends on registers that the
// enter phase loads.
void stellaris_sys_class_init(DeviceClass* dc, void*) {
    ResettableClass* rc = RESETTABLE_CLASS(dc);
    dc->realize = hook<stellaris_sys_realize>;
    dc->vmsd = &stellaris_sys_vmstate;
    rc->phases.enter = hook<stellaris_sys_reset_enter>;
    rc->phases.hold = hook<stellaris_sys_reset_hold>;
    device_class_set_props(dc, stellaris_sys_properties);
}

const TypeRegistration<StellarisSys> stellaris_sys_type{{
    .name = "stellaris-sys",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<stellaris_sys_instance_init>,
    .class_init = hook<stellaris_sys_class_init>,
}};

}  // namespace
}  // namespace zova
