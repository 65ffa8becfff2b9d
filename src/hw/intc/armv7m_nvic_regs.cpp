// The System Control Space of an M-profile CPU at 0xE000E000: the NVIC's interrupt registers, the system control
// block, fault status, identification, the MPU, the SAU and the FP context control registers. Most of them are
// views of the CPU state; the SysTick in the middle is another device, mapped over this one.

#include <array>

#include "arm/cpu/cpu.h"
#include "arm/cpu/m_profile.h"
#include "arm/cpu/tb_flags.h"
#include "base/trace/trace.h"
#include "base/util/log.h"
#include "hw/intc/armv7m_nvic_internal.h"
#include "jit/exec/tlb.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

// The read event fires once the value is complete, so a refused unprivileged read leaves no trace.
// The write event fires before the privilege check, so a refused write does show up.
ZOVA_TRACE_EVENT(nvic_sysreg_read, "NVIC sysreg read addr 0x%lx data 0x%x size %u");
ZOVA_TRACE_EVENT(nvic_sysreg_write, "NVIC sysreg write addr 0x%lx data 0x%x size %u");

// Byte offsets within the block. The names ending in _END are exclusive bounds, which is why
// SHPR_END equals SHCSR. Each group from ISER to ITNS spans 0x40 bytes with one bit per interrupt.
enum Reg : uint32_t {
    ICTR = 0x004,
    CPPWR = 0x00c,
    ISER = 0x100,
    ICER = 0x180,
    ISPR = 0x200,
    ICPR = 0x280,
    IABR = 0x300,
    ITNS = 0x380,
    IPR = 0x400,
    IPR_END = 0x5f0,
    REVIDR = 0xcfc,
    CPUID = 0xd00,
    ICSR = 0xd04,
    VTOR = 0xd08,
    AIRCR = 0xd0c,
    SCR = 0xd10,
    CCR = 0xd14,
    SHPR1 = 0xd18,
    SHPR2 = 0xd1c,
    SHPR_END = 0xd24,
    SHCSR = 0xd24,
    CFSR = 0xd28,
    HFSR = 0xd2c,
    DFSR = 0xd30,
    MMFAR = 0xd34,
    BFAR = 0xd38,
    AFSR = 0xd3c,
    ID_PFR0 = 0xd40,
    ID_ISAR5 = 0xd74,
    CLIDR = 0xd78,
    CTR = 0xd7c,
    CCSIDR = 0xd80,
    CSSELR = 0xd84,
    CPACR = 0xd88,
    NSACR = 0xd8c,
    MPU_TYPE = 0xd90,
    MPU_CTRL = 0xd94,
    MPU_RNR = 0xd98,
    MPU_RBAR = 0xd9c,
    MPU_RASR = 0xda0,
    MPU_RBAR_A3 = 0xdb4,
    MPU_RASR_A3 = 0xdb8,
    MPU_MAIR0 = 0xdc0,
    MPU_MAIR1 = 0xdc4,
    SAU_CTRL = 0xdd0,
    SAU_TYPE = 0xdd4,
    SAU_RNR = 0xdd8,
    SAU_RBAR = 0xddc,
    SAU_RLAR = 0xde0,
    SFSR = 0xde4,
    SFAR = 0xde8,
    STIR = 0xf00,
    RFSR = 0xf04,
    FPCCR = 0xf34,
    FPCAR = 0xf38,
    FPDSCR = 0xf3c,
    MVFR0 = 0xf40,
    MVFR1 = 0xf44,
    MVFR2 = 0xf48,
    ICIALLU = 0xf50,
    DCIMVAC = 0xf5c,
    BPIALL = 0xf78,
    PID4 = 0xfe0,
};

// The set bits read back the pending state, while the clear bits act on writes and read as zero.
constexpr uint32_t ICSR_VECTACTIVE = 0x1ff;
constexpr uint32_t ICSR_RETTOBASE = 1u << 11;
constexpr uint32_t ICSR_ISRPENDING = 1u << 22;
constexpr uint32_t ICSR_PENDSTCLR = 1u << 25;
constexpr uint32_t ICSR_PENDSTSET = 1u << 26;
constexpr uint32_t ICSR_PENDSVCLR = 1u << 27;
constexpr uint32_t ICSR_PENDSVSET = 1u << 28;
constexpr uint32_t ICSR_PENDNMICLR = 1u << 30;
constexpr uint32_t ICSR_NMIPENDSET = 1u << 31;

// A write must carry 0x05fa in its top half, but a read returns 0xfa05 there. Writing back a value
// just read is therefore dropped.
constexpr uint32_t AIRCR_VECTKEY = 0x05fa;
constexpr uint32_t AIRCR_VECTKEYSTAT = 0xfa050000;
constexpr uint32_t AIRCR_VECTRESET = 1u << 0;
constexpr uint32_t AIRCR_VECTCLRACTIVE = 1u << 1;
constexpr uint32_t AIRCR_SYSRESETREQ = 1u << 2;

constexpr uint32_t SAU_CTRL_MASK = 3;
// In a v7 RBAR write, this bit says that the low four bits of the value name the region.
constexpr uint32_t MPU_RBAR_VALID = 1u << 4;

/// The CoreSight identification block, a byte in each word.
constexpr std::array<uint8_t, 8> nvic_id = {0x00, 0xb0, 0x1b, 0x00, 0x0d, 0xe0, 0x05, 0xb1};

// Describes how the guest reached a register. nvic_access works it out once per access and the
// handlers pass it down by value. `secure` doubles as the index into the two-entry state arrays:
// false for M_REG_NS, true for M_REG_S.
struct Access {
    bool secure;  ///< The bank of the banked registers.
    bool ns;      ///< A Non-secure access on a CPU where that matters.
};

ARMCPU* nvic_cpu(NVICState* s) { return s->cpu; }

bool has(NVICState* s, ARMFeature feature) { return arm_feature(nvic_env(s), feature); }

// Zero in this field of MVFR0 means no floating point. The FP context registers then read as zero
// and ignore writes, but do not count as bad offsets.
bool fp_present(NVICState* s) { return MVFR0::SIMDREG.get(s->cpu->isar.mvfr0) != 0; }

bool ras_present(NVICState* s) { return ID_PFR0::RAS.get(s->cpu->isar.id_pfr0) != 0; }

// True when BusFault state is out of reach of the access. A CPU without the Security Extension
// also gets `a.secure` false, so nvic_bfhfnmins has to hold there for its BusFault to be usable.
bool ns_without_bfhfnmins(NVICState* s, Access a) { return !a.secure && !nvic_bfhfnmins(s); }

/// An NS access sees only the exceptions that target Non-secure state.
bool visible(NVICState* s, int irq, Access a) { return irq < int(s->num_irq) && (a.secure || s->itns[irq]); }

/// The bank that SHPR and SHCSR reach for a system exception, or -1 when the access sees none.
int shpr_bank(NVICState* s, int irq, Access a) {
    // For the banked exceptions the result is the access's own bank, with `a.secure` converting to
    // 0 or 1. The others have a single copy in bank 0, and the question is just whether this
    // access may see it.
    switch (irq) {
    case V7M_EXCP_MEM:
    case V7M_EXCP_USAGE:
    case V7M_EXCP_SVC:
    case V7M_EXCP_PENDSV:
    case V7M_EXCP_SYSTICK: return a.secure;
    case V7M_EXCP_BUS: return ns_without_bfhfnmins(s, a) ? -1 : 0;
    // SecureFault lives in the `vectors` array although Secure accesses alone reach it, hence 0
    // and not 1.
    case V7M_EXCP_SECURE: return a.secure ? 0 : -1;
    case V7M_EXCP_DEBUG: return 0;
    // Within the SHPR words these are exceptions 8 to 10 and 13, whose bytes read as zero and
    // ignore writes.
    default: return -1;
    }
}

// The byte-addressable registers, one byte at a time.

uint8_t nvic_bits_read(NVICState* s, uint32_t offset, uint32_t base, Access a, uint8_t NVICVecInfo::*flag) {
    // Each byte covers eight interrupts. At ISER + 5, `first` is 16 + 8 * 5 = 56, so bit 3 stands
    // for exception 59, which is external interrupt 43.
    const int first = NVIC_FIRST_IRQ + 8 * int(offset - base);
    uint8_t value = 0;
    for (int i = 0; i < 8; i++) {
        // The visibility test has to come first because it also bounds the index. The last byte of
        // a group, at 0x3f, covers exceptions 520 to 527, while the table ends at 511.
        if (visible(s, first + i, a) && s->vectors[first + i].*flag) {
            value |= uint8_t(1u << i);
        }
    }
    return value;
}

// Returns one byte; nvic_sysreg_read joins the bytes of a wider access. The offset must satisfy
// is_byte_register, because whatever matches no range here is taken for an identification byte,
// and a lower offset would index nvic_id out of bounds.
uint8_t nvic_byte_read(NVICState* s, uint32_t offset, Access a) {
    if (offset >= ISER && offset < ISER + 0x40) {
        return nvic_bits_read(s, offset, ISER, a, &NVICVecInfo::enabled);
    }
    // The set and clear groups are two views of one flag, so both read back the same bits. The
    // same goes for ISPR and ICPR below.
    if (offset >= ICER && offset < ICER + 0x40) {
        return nvic_bits_read(s, offset, ICER, a, &NVICVecInfo::enabled);
    }
    if (offset >= ISPR && offset < ISPR + 0x40) {
        return nvic_bits_read(s, offset, ISPR, a, &NVICVecInfo::pending);
    }
    if (offset >= ICPR && offset < ICPR + 0x40) {
        return nvic_bits_read(s, offset, ICPR, a, &NVICVecInfo::pending);
    }
    if (offset >= IABR && offset < IABR + 0x40) {
        return has(s, ARM_FEATURE_V7) ? nvic_bits_read(s, offset, IABR, a, &NVICVecInfo::active) : 0;
    }
    if (offset >= IPR && offset < IPR_END) {
        // Priorities take a byte per interrupt, so the distance from IPR is the external interrupt
        // number: IPR + 20 is exception 36.
        const int irq = NVIC_FIRST_IRQ + int(offset - IPR);
        return visible(s, irq, a) ? uint8_t(s->vectors[irq].prio) : 0;
    }
    if (offset >= SHPR1 && offset < SHPR_END) {
        // SHPR1 holds the priorities of the configurable faults, which need the Main Extension.
        // SHPR2 and SHPR3 stay available without it.
        if (offset < SHPR2 && !has(s, ARM_FEATURE_M_MAIN)) {
            return 0;
        }
        // The distance from CCR is the exception number. SHPR1 is at 0xd18 and CCR at 0xd14, so
        // its first byte belongs to exception 4, MemManage, and the byte at 0xd23 to exception 15,
        // SysTick.
        const int irq = int(offset - CCR);
        const int bank = shpr_bank(s, irq, a);
        return bank < 0 ? 0 : uint8_t(nvic_vector(s, irq, bank != 0).prio);
    }
    if (offset >= CFSR && offset < CFSR + 4) {
        if (!has(s, ARM_FEATURE_M_MAIN)) {
            return 0;
        }
        const ARMCPUState* env = nvic_env(s);
        uint32_t value = env->v7m.cfsr[a.secure];
        if (ns_without_bfhfnmins(s, a)) {
            value &= ~V7M_CFSR_BFSR;
        } else {
            // The BusFault bits are kept in the Non-secure bank alone.
            value |= env->v7m.cfsr[M_REG_NS] & V7M_CFSR_BFSR;
        }
        // The full word is composed for each byte and then shifted down. The BusFault byte at CFSR
        // + 1 needs a shift of 8.
        return uint8_t(value >> (8 * (offset - CFSR)));
    }
    // The identification block answers words only.
    return offset % 4 == 0 ? nvic_id[(offset - PID4) / 4] : 0;
}

// ITNS has the same one-bit-per-interrupt layout but is left out, since it takes whole words and
// is handled by nvic_word_read and nvic_word_write.
bool in_bit_range(uint32_t offset) {
    for (const uint32_t base : {ISER, ICER, ISPR, ICPR, IABR}) {
        if (offset >= base && offset < base + 0x40) {
            return true;
        }
    }
    return false;
}

// Chooses between the byte path and the word path for both reads and writes. A range added here
// also needs a branch in nvic_byte_read, or its reads fall through to the identification bytes.
bool is_byte_register(uint32_t offset) {
    return in_bit_range(offset) || (offset >= IPR && offset < IPR_END) || (offset >= SHPR1 && offset < SHPR_END) ||
           (offset >= CFSR && offset < CFSR + 4) || offset >= PID4;
}

// Runs `apply` on each visible interrupt whose bit is 1. Zero bits change nothing, so the guest
// can touch one interrupt without reading the register first. The flags are changed directly,
// which leaves the derived state stale until nvic_sysreg_write calls nvic_irq_update after the
// last byte.
void nvic_bits_write(NVICState* s, uint32_t offset, uint32_t base, Access a, uint8_t value,
                     void (*apply)(NVICVecInfo&)) {
    const int first = NVIC_FIRST_IRQ + 8 * int(offset - base);
    for (int i = 0; i < 8; i++) {
        if ((value & (1u << i)) && visible(s, first + i, a)) {
            apply(s->vectors[first + i]);
        }
    }
}

/// False for a register that cannot be written.
bool nvic_byte_write(NVICState* s, uint32_t offset, uint8_t value, Access a) {
    if (offset >= ISER && offset < ISER + 0x40) {
        nvic_bits_write(s, offset, ISER, a, value, [](NVICVecInfo& v) { v.enabled = 1; });
    } else if (offset >= ICER && offset < ICER + 0x40) {
        nvic_bits_write(s, offset, ICER, a, value, [](NVICVecInfo& v) { v.enabled = 0; });
    } else if (offset >= ISPR && offset < ISPR + 0x40) {
        nvic_bits_write(s, offset, ISPR, a, value, [](NVICVecInfo& v) { v.pending = 1; });
    } else if (offset >= ICPR && offset < ICPR + 0x40) {
        // A level-sensitive interrupt whose line is still high stays pending until it is taken.
        nvic_bits_write(s, offset, ICPR, a, value, [](NVICVecInfo& v) { v.pending = v.level && !v.active; });
    } else if (offset >= IABR && offset < IABR + 0x40) {
        // Read-only.
    } else if (offset >= IPR && offset < IPR_END) {
        const int irq = NVIC_FIRST_IRQ + int(offset - IPR);
        if (visible(s, irq, a)) {
            // External interrupts have one copy, so the bank is false even for a Secure write.
            set_prio(s, irq, false, value);
        }
    } else if (offset >= SHPR1 && offset < SHPR_END) {
        if (offset < SHPR2 && !has(s, ARM_FEATURE_M_MAIN)) {
            return true;
        }
        const int irq = int(offset - CCR);
        const int bank = shpr_bank(s, irq, a);
        if (bank >= 0) {
            set_prio(s, irq, bank != 0 && nvic_exc_is_banked(irq), value);
        }
    } else if (offset >= CFSR && offset < CFSR + 4) {
        if (!has(s, ARM_FEATURE_M_MAIN)) {
            return true;
        }
        ARMCPUState* env = nvic_env(s);
        // Moves the byte to its place in the word so that the masks below apply: 0x02 written at
        // CFSR + 1 becomes 0x200.
        uint32_t bits = uint32_t(value) << (8 * (offset - CFSR));
        if (ns_without_bfhfnmins(s, a)) {
            bits &= ~V7M_CFSR_BFSR;
        }
        // Ones clear and zeros keep. A Secure write must also clear the BusFault bits in the
        // Non-secure bank, since nvic_byte_read takes them from there; otherwise Secure code would
        // see them stay set.
        env->v7m.cfsr[a.secure] &= ~bits;
        if (a.secure) {
            env->v7m.cfsr[M_REG_NS] &= ~(bits & V7M_CFSR_BFSR);
        }
    } else {
        // Among the offsets that is_byte_register admits, those from PID4 up end here and get
        // logged. The ignored writes above return true, so they pass without a message.
        return false;
    }
    return true;
}

// The word registers.

uint32_t ictr_value(NVICState* s) {
    // The number of 32-line groups, rounded up so that a last partial group shows, minus one.
    const uint32_t lines = s->num_irq - NVIC_FIRST_IRQ;
    // With 64 lines, (64 + 31) / 32 gives 2 groups and the register reads 1; 40 lines give the
    // same. The test for zero groups keeps the subtraction from wrapping.
    const uint32_t groups = (lines + 31) / 32;
    return groups ? groups - 1 : 0;
}

// A banked exception targets the state of the bank it is pending in, which vectpending_is_s_banked
// records. exc_targets_secure answers for non-banked exceptions, so the banked case has to be
// ruled out before calling it. The caller makes sure that something is pending.
bool pending_targets_secure(NVICState* s) {
    return s->vectpending_is_s_banked || (!nvic_exc_is_banked(s->vectpending) && exc_targets_secure(s, s->vectpending));
}

uint32_t icsr_read(NVICState* s, Access a) {
    const ARMCPUState* env = nvic_env(s);
    uint32_t value = uint32_t(env->v7m.exception) & ICSR_VECTACTIVE;
    if (s->vectpending) {
        uint32_t shown = uint32_t(s->vectpending);
        if (has(s, ARM_FEATURE_V8_1M) && !a.secure && pending_targets_secure(s)) {
            shown = 1;  // Non-secure code only learns that something Secure is pending.
        }
        value |= (shown & 0x1ff) << 12;
    }
    // ISRPENDING covers external interrupts alone. If one of them is the winner in vectpending,
    // the answer is known; otherwise the table is scanned, because a system exception of higher
    // priority can hide a pending interrupt.
    bool external_pending = s->vectpending > NVIC_FIRST_IRQ;
    for (int i = NVIC_FIRST_IRQ; !external_pending && i < int(s->num_irq); i++) {
        external_pending = s->vectors[i].pending;
    }
    if (external_pending) {
        value |= ICSR_ISRPENDING;
    }
    if (nvic_returns_to_base(s)) {
        value |= ICSR_RETTOBASE;
    }
    if (nvic_vector(s, V7M_EXCP_SYSTICK, a.secure).pending) {
        value |= ICSR_PENDSTSET;
    }
    if (nvic_vector(s, V7M_EXCP_PENDSV, a.secure).pending) {
        value |= ICSR_PENDSVSET;
    }
    // NMI has a single copy, so a Non-secure read sees it pending just when BFHFNMINS hands it to
    // that side.
    if (s->vectors[V7M_EXCP_NMI].pending && (a.secure || nvic_bfhfnmins(s))) {
        value |= ICSR_NMIPENDSET;
    }
    return value;
}

// If a write has both the set and the clear bit of an exception, set wins. PendSV and SysTick go
// to the access's own bank, whereas NMI needs a Secure access or BFHFNMINS. The other fields are
// status and are ignored.
void icsr_write(NVICState* s, uint32_t value, Access a) {
    if (a.secure || nvic_bfhfnmins(s)) {
        if (value & ICSR_NMIPENDSET) {
            armv7m_nvic_set_pending(s, V7M_EXCP_NMI, false);
        } else if ((value & ICSR_PENDNMICLR) && has(s, ARM_FEATURE_V8)) {
            armv7m_nvic_clear_pending(s, V7M_EXCP_NMI, false);
        }
    }
    if (value & ICSR_PENDSVSET) {
        armv7m_nvic_set_pending(s, V7M_EXCP_PENDSV, a.secure);
    } else if (value & ICSR_PENDSVCLR) {
        armv7m_nvic_clear_pending(s, V7M_EXCP_PENDSV, a.secure);
    }
    if (value & ICSR_PENDSTSET) {
        armv7m_nvic_set_pending(s, V7M_EXCP_SYSTICK, a.secure);
    } else if (value & ICSR_PENDSTCLR) {
        armv7m_nvic_clear_pending(s, V7M_EXCP_SYSTICK, a.secure);
    }
}

// PRIGROUP is kept in the NVIC state, by bank, and placed at bits 10:8. The remaining bits come
// from the CPU state; of these a Non-secure read on v8 learns BFHFNMINS and nothing more.
uint32_t aircr_read(NVICState* s, Access a) {
    const ARMCPUState* env = nvic_env(s);
    uint32_t value = AIRCR_VECTKEYSTAT | (s->prigroup[a.secure] << 8);
    if (a.secure) {
        value |= env->v7m.aircr;
    } else if (has(s, ARM_FEATURE_V8)) {
        value |= env->v7m.aircr & V7M_AIRCR_BFHFNMINS;
    }
    return value;
}

// Without the key the whole write is dropped before anything changes. Either side can set its own
// PRIGROUP if the CPU has the Main Extension, but the stored security bits and their effect on
// HardFault come from Secure writes.
void aircr_write(NVICState* s, uint32_t value, Access a) {
    if ((value >> 16) != AIRCR_VECTKEY) {
        return;
    }
    ARMCPUState* env = nvic_env(s);
    // SYSRESETREQS reserves the reset request for the Secure side; a Non-secure request is then
    // ignored, although the rest of the write still takes effect.
    if ((value & AIRCR_SYSRESETREQ) && (a.secure || !(env->v7m.aircr & V7M_AIRCR_SYSRESETREQS))) {
        // With nothing wired to the line, the NVIC resets the system itself.
        if (s->sysresetreq) {
            zova_irq_pulse(s->sysresetreq);
        } else {
            zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        }
    }
    if (value & AIRCR_VECTCLRACTIVE) {
        log_guest_error("Setting VECTCLRACTIVE when not in DEBUG mode is UNPREDICTABLE\n");
    }
    if (value & AIRCR_VECTRESET) {
        log_guest_error("Setting VECTRESET when not in DEBUG mode is UNPREDICTABLE\n");
    }
    if (has(s, ARM_FEATURE_M_MAIN)) {
        s->prigroup[a.secure] = (value >> 8) & 7;
    }
    if (a.secure) {
        env->v7m.aircr = value & (V7M_AIRCR_SYSRESETREQS | V7M_AIRCR_BFHFNMINS | V7M_AIRCR_PRIS);
        // With BFHFNMINS set, Secure HardFault rises to -3, ahead of NMI at -2, and Non-secure
        // HardFault can be taken, which is modelled through its enabled flag. Clearing the bit
        // puts Secure HardFault back at -1 and disables the Non-secure one.
        const bool bfhfnmins = env->v7m.aircr & V7M_AIRCR_BFHFNMINS;
        s->sec_vectors[V7M_EXCP_HARD].prio = bfhfnmins ? -3 : -1;
        s->vectors[V7M_EXCP_HARD].enabled = bfhfnmins;
    }
    // A new priority grouping or HardFault setting can change which exception wins, so the derived
    // state and the interrupt line have to follow.
    nvic_irq_update(s);
}

uint32_t ccr_read(NVICState* s, Access a) {
    const ARMCPUState* env = nvic_env(s);
    // BFHFNMIGN is one bit shared by both views, so it is merged in whichever bank is read, then
    // removed again for a Non-secure reader without BFHFNMINS.
    uint32_t value = env->v7m.ccr[a.secure] | (env->v7m.ccr[M_REG_NS] & V7M_CCR_BFHFNMIGN);
    if (ns_without_bfhfnmins(s, a)) {
        value &= ~V7M_CCR_BFHFNMIGN;
    }
    return value;
}

void ccr_write(NVICState* s, uint32_t value, Access a) {
    if (!has(s, ARM_FEATURE_M_MAIN)) {
        return;
    }
    ARMCPUState* env = nvic_env(s);
    // Bits outside this mask are dropped from the written value. TRD joins it for Secure writes on
    // v8.1-M.
    uint32_t mask = V7M_CCR_STKALIGN | V7M_CCR_BFHFNMIGN | V7M_CCR_DIV_0_TRP | V7M_CCR_UNALIGN_TRP |
                    V7M_CCR_USERSETMPEND | V7M_CCR_NONBASETHRDENA;
    if (a.secure && has(s, ARM_FEATURE_V8_1M)) {
        mask |= V7M_CCR_TRD;
    }
    value &= mask;
    if (has(s, ARM_FEATURE_V8)) {
        value |= V7M_CCR_NONBASETHRDENA | V7M_CCR_STKALIGN;  // Fixed at 1 from v8.
    }
    if (a.secure) {
        // BFHFNMIGN is kept in the Non-secure bank.
        env->v7m.ccr[M_REG_NS] = (env->v7m.ccr[M_REG_NS] & ~V7M_CCR_BFHFNMIGN) | (value & V7M_CCR_BFHFNMIGN);
        env->v7m.ccr[M_REG_S] = value & ~V7M_CCR_BFHFNMIGN;
    } else {
        // Without BFHFNMINS the Non-secure side may not change the shared bit. The stored one is
        // put back into the word first, because the assignment below replaces the entire bank.
        if (!nvic_bfhfnmins(s)) {
            value = (value & ~V7M_CCR_BFHFNMIGN) | (env->v7m.ccr[M_REG_NS] & V7M_CCR_BFHFNMIGN);
        }
        env->v7m.ccr[M_REG_NS] = value;
    }
}

// SHCSR bits.
constexpr uint32_t SHCSR_MEMFAULTACT = 1u << 0;
constexpr uint32_t SHCSR_BUSFAULTACT = 1u << 1;
constexpr uint32_t SHCSR_HARDFAULTACT = 1u << 2;
constexpr uint32_t SHCSR_USGFAULTACT = 1u << 3;
constexpr uint32_t SHCSR_SECUREFAULTACT = 1u << 4;
constexpr uint32_t SHCSR_NMIACT = 1u << 5;
constexpr uint32_t SHCSR_SVCALLACT = 1u << 7;
constexpr uint32_t SHCSR_MONITORACT = 1u << 8;
constexpr uint32_t SHCSR_PENDSVACT = 1u << 10;
constexpr uint32_t SHCSR_SYSTICKACT = 1u << 11;
constexpr uint32_t SHCSR_USGFAULTPENDED = 1u << 12;
constexpr uint32_t SHCSR_MEMFAULTPENDED = 1u << 13;
constexpr uint32_t SHCSR_BUSFAULTPENDED = 1u << 14;
constexpr uint32_t SHCSR_SVCALLPENDED = 1u << 15;
constexpr uint32_t SHCSR_MEMFAULTENA = 1u << 16;
constexpr uint32_t SHCSR_BUSFAULTENA = 1u << 17;
constexpr uint32_t SHCSR_USGFAULTENA = 1u << 18;
constexpr uint32_t SHCSR_SECUREFAULTENA = 1u << 19;
constexpr uint32_t SHCSR_SECUREFAULTPENDED = 1u << 20;
constexpr uint32_t SHCSR_HARDFAULTPENDED = 1u << 21;

/// One SHCSR bit and the flag of one exception that it shows.
struct ShcsrBit {
    uint32_t bit;
    int irq;
    // A pointer to member lets one table mix active, pending and enabled flags, so shcsr_gather
    // and shcsr_scatter can serve them all with a single loop each.
    uint8_t NVICVecInfo::*flag;
};

/// The bits that follow the access's own bank.
constexpr ShcsrBit shcsr_banked[] = {
    {SHCSR_MEMFAULTACT, V7M_EXCP_MEM, &NVICVecInfo::active},
    {SHCSR_USGFAULTACT, V7M_EXCP_USAGE, &NVICVecInfo::active},
    {SHCSR_SVCALLACT, V7M_EXCP_SVC, &NVICVecInfo::active},
    {SHCSR_PENDSVACT, V7M_EXCP_PENDSV, &NVICVecInfo::active},
    {SHCSR_SYSTICKACT, V7M_EXCP_SYSTICK, &NVICVecInfo::active},
    {SHCSR_USGFAULTPENDED, V7M_EXCP_USAGE, &NVICVecInfo::pending},
    {SHCSR_MEMFAULTPENDED, V7M_EXCP_MEM, &NVICVecInfo::pending},
    {SHCSR_SVCALLPENDED, V7M_EXCP_SVC, &NVICVecInfo::pending},
    {SHCSR_MEMFAULTENA, V7M_EXCP_MEM, &NVICVecInfo::enabled},
    {SHCSR_USGFAULTENA, V7M_EXCP_USAGE, &NVICVecInfo::enabled},
};
// Kept apart from the banked table because SecureFault has one copy and is shown to Secure
// accesses alone.
constexpr ShcsrBit shcsr_securefault[] = {
    {SHCSR_SECUREFAULTACT, V7M_EXCP_SECURE, &NVICVecInfo::active},
    {SHCSR_SECUREFAULTENA, V7M_EXCP_SECURE, &NVICVecInfo::enabled},
    {SHCSR_SECUREFAULTPENDED, V7M_EXCP_SECURE, &NVICVecInfo::pending},
};
// BusFault also has one copy, but access to it depends on BFHFNMINS when the access is Non-secure.
constexpr ShcsrBit shcsr_busfault[] = {
    {SHCSR_BUSFAULTACT, V7M_EXCP_BUS, &NVICVecInfo::active},
    {SHCSR_BUSFAULTPENDED, V7M_EXCP_BUS, &NVICVecInfo::pending},
    {SHCSR_BUSFAULTENA, V7M_EXCP_BUS, &NVICVecInfo::enabled},
};

// ORs together the bits whose flag is set. `secure` matters for the banked table; callers pass
// false for SecureFault and BusFault, whose copy is in the `vectors` array.
uint32_t shcsr_gather(NVICState* s, std::span<const ShcsrBit> bits, bool secure) {
    uint32_t value = 0;
    for (const ShcsrBit& b : bits) {
        if (nvic_vector(s, b.irq, secure).*b.flag) {
            value |= b.bit;
        }
    }
    return value;
}

// The reverse of shcsr_gather. Zeros are stored as well as ones, so a bit missing from `value`
// clears its flag, and a guest that wants to change one bit has to write back the others as it
// read them.
void shcsr_scatter(NVICState* s, std::span<const ShcsrBit> bits, bool secure, uint32_t value) {
    for (const ShcsrBit& b : bits) {
        nvic_vector(s, b.irq, secure).*b.flag = (value & b.bit) != 0;
    }
}

uint32_t shcsr_read(NVICState* s, Access a) {
    uint32_t value = shcsr_gather(s, shcsr_banked, a.secure);
    // HardFault is banked yet stays out of shcsr_banked because its rules differ: the Non-secure
    // copy shows from v8 on, and a write cannot set the active bit.
    if (a.secure) {
        value |= shcsr_gather(s, shcsr_securefault, false);
        value |= s->sec_vectors[V7M_EXCP_HARD].active ? SHCSR_HARDFAULTACT : 0;
        value |= s->sec_vectors[V7M_EXCP_HARD].pending ? SHCSR_HARDFAULTPENDED : 0;
    } else if (has(s, ARM_FEATURE_V8)) {
        value |= s->vectors[V7M_EXCP_HARD].active ? SHCSR_HARDFAULTACT : 0;
        value |= s->vectors[V7M_EXCP_HARD].pending ? SHCSR_HARDFAULTPENDED : 0;
    }
    if (!ns_without_bfhfnmins(s, a)) {
        value |= shcsr_gather(s, shcsr_busfault, false);
        if (has(s, ARM_FEATURE_V8) && s->vectors[V7M_EXCP_NMI].active) {
            value |= SHCSR_NMIACT;
        }
    }
    if (s->vectors[V7M_EXCP_DEBUG].active) {
        value |= SHCSR_MONITORACT;
    }
    return value;
}

// Stores the flags directly instead of going through the set-pending and clear-pending functions,
// so the recomputation at the end is needed for any of it to reach the CPU. The groups are the
// same as in shcsr_read, but NMI and HardFault active follow a narrower rule.
void shcsr_write(NVICState* s, uint32_t value, Access a) {
    ARMCPUState* env = nvic_env(s);
    shcsr_scatter(s, shcsr_banked, a.secure, value);
    if (a.secure) {
        shcsr_scatter(s, shcsr_securefault, false, value);
        s->sec_vectors[V7M_EXCP_HARD].pending = (value & SHCSR_HARDFAULTPENDED) != 0;
    } else if (has(s, ARM_FEATURE_V8)) {
        s->vectors[V7M_EXCP_HARD].pending = (value & SHCSR_HARDFAULTPENDED) != 0;
    }
    if (a.secure || nvic_bfhfnmins(s)) {
        shcsr_scatter(s, shcsr_busfault, false, value);
    }
    s->vectors[V7M_EXCP_DEBUG].active = (value & SHCSR_MONITORACT) != 0;
    // This is the CPU in Secure state writing through the Non-secure view while BFHFNMINS is set.
    // Even then NMIACT and HARDFAULTACT can be cleared but not set: a 1 leaves the flag as it was.
    if (!a.secure && env->v7m.secure && nvic_bfhfnmins(s)) {
        if (!(value & SHCSR_NMIACT)) {
            s->vectors[V7M_EXCP_NMI].active = 0;
        }
        if (!(value & SHCSR_HARDFAULTACT)) {
            s->vectors[V7M_EXCP_HARD].active = 0;
        }
    }
    nvic_irq_update(s);
}

/// The MPU region an RBAR or RASR/RLAR alias reaches on a v8 CPU.
uint32_t mpu_alias_region(NVICState* s, uint32_t offset, uint32_t base, Access a) {
    // Alias 0 is the main register and uses RNR unchanged. Aliases 1 to 3 replace its two low
    // bits: with RNR at 5, offset 0xdac is alias (0xdac - 0xd9c) / 8 = 2, giving (5 & ~3) | 2 =
    // region 6. The result may lie beyond the last region, so callers check it.
    const uint32_t region = nvic_env(s)->pmsav7.rnr[a.secure];
    const uint32_t alias = (offset - base) / 8;
    return alias ? (region & ~3u) | alias : region;
}

// The same region count serves v7 and v8. The MPU accessors below test it before they index a
// region array, which also covers a CPU with no regions, where RNR 0 is already out of range.
bool mpu_region_valid(NVICState* s, uint32_t region) { return region < nvic_cpu(s)->pmsav7_dregion; }

/// A v8 region register: stored only for a region that exists.
void mpu_v8_write(NVICState* s, uint32_t (&regs)[ARM_MAX_MPU_REGIONS], uint32_t region, uint32_t value) {
    if (mpu_region_valid(s, region)) {
        regs[region] = value;
        // Cached translations may still reflect the old region, so they are dropped after each
        // change.
        tlb_flush(nvic_cpu(s));
    }
}

uint32_t mpu_rbar_read(NVICState* s, uint32_t offset, Access a) {
    const ARMCPUState* env = nvic_env(s);
    if (has(s, ARM_FEATURE_V8)) {
        const uint32_t region = mpu_alias_region(s, offset, MPU_RBAR, a);
        return mpu_region_valid(s, region) ? env->pmsav8.rbar[a.secure][region] : 0;
    }
    // Before v8 there is one region number, kept in the Non-secure slot, and the alias offsets all
    // reach the region it selects. The number is returned in the low bits: base 0x20000000 in
    // region 3 reads as 0x20000003.
    const uint32_t region = env->pmsav7.rnr[M_REG_NS];
    return mpu_region_valid(s, region) ? (env->pmsav7.drbar[region] & ~0x1fu) | (region & 0xf) : 0;
}

void mpu_rbar_write(NVICState* s, uint32_t offset, uint32_t value, Access a) {
    ARMCPUState* env = nvic_env(s);
    if (has(s, ARM_FEATURE_V8)) {
        mpu_v8_write(s, env->pmsav8.rbar[a.secure], mpu_alias_region(s, offset, MPU_RBAR, a), value);
        return;
    }
    uint32_t region;
    // With VALID set, the value picks the region and RNR moves along with it: 0x20000013 selects
    // region 3 and stores base 0x20000000. A region out of range leaves RNR and the bases
    // untouched.
    if (value & MPU_RBAR_VALID) {
        region = value & 0xf;
        if (!mpu_region_valid(s, region)) {
            log_guest_error("MPU region out of range %u/%u\n", region, nvic_cpu(s)->pmsav7_dregion);
            return;
        }
        env->pmsav7.rnr[M_REG_NS] = region;
    } else {
        region = env->pmsav7.rnr[M_REG_NS];
    }
    if (mpu_region_valid(s, region)) {
        env->pmsav7.drbar[region] = value & ~0x1fu;
        tlb_flush(nvic_cpu(s));
    }
}

// On v8 this offset is RLAR, which is kept as one word. On v7 it is RASR, rebuilt from an
// attribute half in dracr and a size half in drsr.
uint32_t mpu_rasr_read(NVICState* s, uint32_t offset, Access a) {
    const ARMCPUState* env = nvic_env(s);
    if (has(s, ARM_FEATURE_V8)) {
        const uint32_t region = mpu_alias_region(s, offset, MPU_RASR, a);
        return mpu_region_valid(s, region) ? env->pmsav8.rlar[a.secure][region] : 0;
    }
    const uint32_t region = env->pmsav7.rnr[M_REG_NS];
    return mpu_region_valid(s, region) ? (env->pmsav7.dracr[region] << 16) | (env->pmsav7.drsr[region] & 0xffff) : 0;
}

void mpu_rasr_write(NVICState* s, uint32_t offset, uint32_t value, Access a) {
    ARMCPUState* env = nvic_env(s);
    if (has(s, ARM_FEATURE_V8)) {
        mpu_v8_write(s, env->pmsav8.rlar[a.secure], mpu_alias_region(s, offset, MPU_RASR, a), value);
        return;
    }
    const uint32_t region = env->pmsav7.rnr[M_REG_NS];
    if (mpu_region_valid(s, region)) {
        // Splits RASR and drops the bits outside each mask. For example, 0x13070025 is stored as
        // 0x0025 in drsr and 0x1307 in dracr.
        env->pmsav7.drsr[region] = value & 0xff3f;
        env->pmsav7.dracr[region] = (value >> 16) & 0x173f;
        tlb_flush(nvic_cpu(s));
    }
}

uint32_t fpccr_read(NVICState* s, Access a) {
    const ARMCPUState* env = nvic_env(s);
    if (a.secure) {
        return env->v7m.fpccr[M_REG_S];
    }
    // The Secure copy also holds the bits that are not banked. A Non-secure read combines its own
    // copy with the shared bits it may see; the rest of the Secure copy stays hidden.
    const uint32_t fpccr_s = env->v7m.fpccr[M_REG_S];
    uint32_t value = env->v7m.fpccr[M_REG_NS] | (fpccr_s & (V7M_FPCCR_LSPEN | V7M_FPCCR_CLRONRET | V7M_FPCCR_MONRDY));
    if (nvic_bfhfnmins(s)) {
        value |= fpccr_s & (V7M_FPCCR_BFRDY | V7M_FPCCR_HFRDY);
    }
    return value;
}

void fpccr_write(NVICState* s, uint32_t value, Access a) {
    ARMCPUState* env = nvic_env(s);
    // Before v8 the fields outside this list do not exist, so they are dropped and read back as
    // zero.
    if (!has(s, ARM_FEATURE_V8)) {
        value &= V7M_FPCCR_LSPACT | V7M_FPCCR_USER | V7M_FPCCR_THREAD | V7M_FPCCR_HFRDY | V7M_FPCCR_MMRDY |
                 V7M_FPCCR_BFRDY | V7M_FPCCR_MONRDY | V7M_FPCCR_LSPEN | V7M_FPCCR_ASPEN;
    }
    value &= ~0x3fff800u;  // Bits 25:11 are reserved.
    if (a.secure) {
        env->v7m.fpccr[M_REG_S] = value;
        return;
    }
    // The mask is bits 31, 10, 9, 5, 3, 1 and 0, the banked fields. The remaining fields have
    // their one copy on the Secure side.
    env->v7m.fpccr[M_REG_NS] = value & 0x8000062bu;
    // The Non-secure view writes through to the Secure copy where the Secure side allows it.
    uint32_t& fpccr_s = env->v7m.fpccr[M_REG_S];
    // Collects the shared bits that this write may change. LSPENS and CLRONRETS are the Secure
    // side's locks on LSPEN and CLRONRET, and the HardFault and BusFault ready bits follow
    // BFHFNMINS.
    uint32_t through = V7M_FPCCR_MONRDY;
    if (!(fpccr_s & V7M_FPCCR_LSPENS)) {
        through |= V7M_FPCCR_LSPEN;
    }
    if (!(fpccr_s & V7M_FPCCR_CLRONRETS)) {
        through |= V7M_FPCCR_CLRONRET;
    }
    if (nvic_bfhfnmins(s)) {
        through |= V7M_FPCCR_HFRDY | V7M_FPCCR_BFRDY;
    }
    fpccr_s = (fpccr_s & ~through) | (value & through);
}

/// The identification register at `offset` in 0xd40-0xd74.
uint32_t id_register(NVICState* s, uint32_t offset) {
    const ARMIdRegisters& id = nvic_cpu(s)->isar;
    const std::array<uint32_t, 14> regs = {
        id.id_pfr0,  id.id_pfr1,  id.id_dfr0,  nvic_cpu(s)->id_afr0, id.id_mmfr0, id.id_mmfr1, id.id_mmfr2,
        id.id_mmfr3, id.id_isar0, id.id_isar1, id.id_isar2,          id.id_isar3, id.id_isar4, id.id_isar5,
    };
    // The table is in address order, one word each: 0xd4c gives (0xd4c - 0xd40) / 4 = 3, which is
    // id_afr0. The index is not checked here, so the caller has to keep the offset within the
    // stated range.
    return regs[(offset - ID_PFR0) / 4];
}

/// False for a bad offset.
bool nvic_word_read(NVICState* s, uint32_t offset, uint32_t* out, Access a) {
    ARMCPU* cpu = nvic_cpu(s);
    const ARMCPUState* env = nvic_env(s);
    const bool v8 = has(s, ARM_FEATURE_V8);
    const bool main = has(s, ARM_FEATURE_M_MAIN);
    const bool fp = fp_present(s);
    uint32_t& v = *out;
    // Starting from zero lets registers that read as zero just return true. Some cases below fill
    // in the value and still return false when the CPU lacks the register; nvic_sysreg_read then
    // discards it.
    v = 0;
    if (offset >= ITNS && offset < ITNS + 0x40) {
        if (!v8) {
            return false;
        }
        // A Non-secure read succeeds and finds zero. Bits past the last interrupt in use are zero
        // as well.
        if (a.secure) {
            const int first = NVIC_FIRST_IRQ + 8 * int(offset - ITNS);
            for (int i = 0; i < 32 && first + i < int(s->num_irq); i++) {
                v |= uint32_t(s->itns[first + i]) << i;
            }
        }
        return true;
    }
    if (offset >= ID_PFR0 && offset <= ID_ISAR5) {
        v = main ? id_register(s, offset) : 0;
        return main;
    }
    if (offset >= MPU_RBAR && offset <= MPU_RASR_A3) {
        // The main registers and their aliases alternate every four bytes: 0xdac is 0x10 past
        // RBAR, so it is an RBAR alias, and 0xdb0 is the RASR or RLAR that goes with it.
        v = (offset - MPU_RBAR) % 8 == 0 ? mpu_rbar_read(s, offset, a) : mpu_rasr_read(s, offset, a);
        return true;
    }
    switch (offset) {
    case ICTR: v = ictr_value(s); return has(s, ARM_FEATURE_V7);
    case CPPWR: return v8;
    case REVIDR: v = cpu->revidr; return has(s, ARM_FEATURE_V8_1M);
    case CPUID: v = uint32_t(cpu->midr); return true;
    case ICSR: v = icsr_read(s, a); return true;
    case VTOR: v = env->v7m.vecbase[a.secure]; return true;
    case AIRCR: v = aircr_read(s, a); return true;
    case SCR: v = env->v7m.scr[a.secure]; return has(s, ARM_FEATURE_V7);
    case CCR: v = ccr_read(s, a); return true;
    case SHCSR: v = shcsr_read(s, a); return has(s, ARM_FEATURE_V7);
    case HFSR: v = env->v7m.hfsr; return main;
    case DFSR: v = env->v7m.dfsr; return true;
    case MMFAR: v = env->v7m.mmfar[a.secure]; return main;
    case BFAR: v = ns_without_bfhfnmins(s, a) ? 0 : env->v7m.bfar; return main;
    case AFSR: log_unimp("Aux Fault status registers unimplemented\n"); return true;
    case CLIDR: v = uint32_t(cpu->clidr); return true;
    case CTR: v = uint32_t(cpu->ctr); return true;
    case CCSIDR: v = uint32_t(cpu->ccsidr[env->v7m.csselr[a.secure] & 0xf]); return true;
    case CSSELR: v = env->v7m.csselr[a.secure]; return true;
    case CPACR: v = fp ? env->v7m.cpacr[a.secure] : 0; return true;
    case NSACR: v = a.secure && fp ? env->v7m.nsacr : 0; return true;
    case MPU_TYPE: v = cpu->pmsav7_dregion << 8; return true;
    case MPU_CTRL: v = env->v7m.mpu_ctrl[a.secure]; return true;
    case MPU_RNR: v = env->pmsav7.rnr[a.secure]; return true;
    case MPU_MAIR0: v = env->pmsav8.mair0[a.secure]; return v8;
    case MPU_MAIR1: v = env->pmsav8.mair1[a.secure]; return v8;
    // From here to SFAR the registers belong to the Secure side. On v8 a Non-secure read of them
    // gives zero without counting as a bad offset; before v8 the offsets are bad for everyone.
    case SAU_CTRL: v = a.secure ? env->sau.ctrl : 0; return v8;
    case SAU_TYPE: v = a.secure ? cpu->sau_sregion : 0; return v8;
    case SAU_RNR: v = a.secure ? env->sau.rnr : 0; return v8;
    // Checking the region number here matters on a CPU with no SAU regions, where even region 0
    // must not be indexed.
    case SAU_RBAR: v = a.secure && env->sau.rnr < cpu->sau_sregion ? env->sau.rbar[env->sau.rnr] : 0; return v8;
    case SAU_RLAR: v = a.secure && env->sau.rnr < cpu->sau_sregion ? env->sau.rlar[env->sau.rnr] : 0; return v8;
    case SFSR: v = a.secure ? env->v7m.sfsr : 0; return v8;
    case SFAR: v = a.secure ? env->v7m.sfar : 0; return v8;
    case RFSR: return ras_present(s);
    case FPCCR: v = fp ? fpccr_read(s, a) : 0; return true;
    case FPCAR: v = fp ? env->v7m.fpcar[a.secure] : 0; return true;
    case FPDSCR: v = fp ? env->v7m.fpdscr[a.secure] : 0; return true;
    case MVFR0: v = cpu->isar.mvfr0; return true;
    case MVFR1: v = cpu->isar.mvfr1; return true;
    case MVFR2: v = cpu->isar.mvfr2; return true;
    default: return false;
    }
}

// Reduces a guest write to the bits this CPU implements and forces the fixed LTPSIZE of 4. On a
// CPU with both features, 0xffffffff is stored as 0x7cc0000.
uint32_t fpdscr_value(NVICState* s, uint32_t value) {
    uint32_t mask = 0x7c00000;  // AHP, DN, FZ and RMode.
    if (cpu_isar_feature(aa32_fp16_arith, nvic_cpu(s))) {
        mask |= 1u << 19;  // FZ16.
    }
    value &= mask;
    if (cpu_isar_feature(aa32_lob, nvic_cpu(s))) {
        value |= 4u << 16;  // LTPSIZE, fixed.
    }
    return value;
}

/// False for a bad offset.
bool nvic_word_write(NVICState* s, uint32_t offset, uint32_t value, Access a) {
    ARMCPU* cpu = nvic_cpu(s);
    ARMCPUState* env = nvic_env(s);
    const bool v8 = has(s, ARM_FEATURE_V8);
    const bool main = has(s, ARM_FEATURE_M_MAIN);
    const bool fp = fp_present(s);
    if (offset >= ITNS && offset < ITNS + 0x40) {
        if (!v8) {
            return false;
        }
        // A Non-secure write is ignored but still counts as a good offset. Retargeting an
        // interrupt can change which exception wins, so a Secure write ends with an update.
        if (a.secure) {
            const int first = NVIC_FIRST_IRQ + 8 * int(offset - ITNS);
            for (int i = 0; i < 32 && first + i < int(s->num_irq); i++) {
                s->itns[first + i] = (value >> i) & 1;
            }
            nvic_irq_update(s);
        }
        return true;
    }
    if (offset >= MPU_RBAR && offset <= MPU_RASR_A3) {
        if ((offset - MPU_RBAR) % 8 == 0) {
            mpu_rbar_write(s, offset, value, a);
        } else {
            mpu_rasr_write(s, offset, value, a);
        }
        return true;
    }
    if (offset == ICIALLU || (offset >= DCIMVAC - 4 && offset <= BPIALL)) {
        return true;  // Cache maintenance: there are no caches to maintain.
    }
    switch (offset) {
    case CPPWR: return v8;
    case ICSR: icsr_write(s, value, a); return true;
    // Drops the low seven bits, which aligns the vector table to 128 bytes: 0x20000145 is stored
    // as 0x20000100.
    case VTOR: env->v7m.vecbase[a.secure] = value & 0xffffff80; return true;
    case AIRCR: aircr_write(s, value, a); return true;
    case SCR:
        if (has(s, ARM_FEATURE_V7)) {
            // Bits 2 and 3, SLEEPDEEP and SLEEPDEEPS, are not stored, so the guest reads them back
            // as zero.
            env->v7m.scr[a.secure] = value & ~0xcu;
        }
        return has(s, ARM_FEATURE_V7);
    case CCR: ccr_write(s, value, a); return true;
    case SHCSR:
        if (has(s, ARM_FEATURE_V7)) {
            shcsr_write(s, value, a);
        }
        return has(s, ARM_FEATURE_V7);
    case HFSR: env->v7m.hfsr &= ~value; return main;
    // Writing a 1 clears that status bit and a 0 keeps it; SFSR works the same way.
    case DFSR: env->v7m.dfsr &= ~value; return true;
    case MMFAR:
        if (main) {
            env->v7m.mmfar[a.secure] = value;
        }
        return main;
    case BFAR:
        // BFAR has a single copy. A Non-secure write without BFHFNMINS is ignored, in line with
        // the zero that such an access reads.
        if (main && (a.secure || nvic_bfhfnmins(s))) {
            env->v7m.bfar = value;
        }
        return main;
    case AFSR: log_unimp("NVIC: Aux fault status registers unimplemented\n"); return true;
    case CSSELR:
        // The low 21 bits of CLIDR are seven cache type fields of three bits. If they are all zero
        // there is no cache to select, and CSSELR keeps its value.
        if (cpu->clidr & 0x1fffff) {
            env->v7m.csselr[a.secure] = value & 0xf;
        }
        return true;
    case CPACR:
        if (fp) {
            // Bits 23:20 are the access fields of coprocessors 10 and 11, which stand for the FP
            // unit. NSACR below keeps bits 11:10 for the same two.
            env->v7m.cpacr[a.secure] = value & 0xf00000;
        }
        return true;
    case NSACR:
        if (a.secure && fp) {
            env->v7m.nsacr = value & 0xc00;
        }
        return true;
    case MPU_TYPE: return true;
    case MPU_CTRL:
        // This combination is logged but stored all the same.
        if ((value & (V7M_MPU_CTRL_HFNMIENA | V7M_MPU_CTRL_ENABLE)) == V7M_MPU_CTRL_HFNMIENA) {
            log_guest_error("MPU_CTRL: HFNMIENA and !ENABLE is UNPREDICTABLE\n");
        }
        env->v7m.mpu_ctrl[a.secure] = value & 7;
        tlb_flush(cpu);
        return true;
    case MPU_RNR:
        // An out-of-range number is logged and RNR keeps its old value, so a write here cannot
        // leave it pointing past the last region.
        if (value < cpu->pmsav7_dregion) {
            env->pmsav7.rnr[a.secure] = value;
        } else {
            log_guest_error("MPU region out of range %u/%u\n", value, cpu->pmsav7_dregion);
        }
        return true;
    case MPU_MAIR0:
    case MPU_MAIR1:
        if (v8 && cpu->pmsav7_dregion) {
            (offset == MPU_MAIR0 ? env->pmsav8.mair0 : env->pmsav8.mair1)[a.secure] = value;
        }
        return v8;
    case SAU_CTRL:
        if (v8 && a.secure) {
            env->sau.ctrl = value & SAU_CTRL_MASK;
        }
        return v8;
    case SAU_TYPE: return v8;
    case SAU_RNR:
        if (v8 && a.secure) {
            if (value < cpu->sau_sregion) {
                env->sau.rnr = value;
            } else {
                log_guest_error("SAU region out of range %u/%u\n", value, cpu->sau_sregion);
            }
        }
        return v8;
    case SAU_RBAR:
    case SAU_RLAR:
        if (v8 && a.secure && env->sau.rnr < cpu->sau_sregion) {
            if (offset == SAU_RBAR) {
                // RBAR keeps a base aligned to 32 bytes. RLAR drops just bits 4:2, because its two
                // lowest bits are the enable and Non-secure-callable flags.
                env->sau.rbar[env->sau.rnr] = value & ~0x1fu;
            } else {
                env->sau.rlar[env->sau.rnr] = value & ~0x1cu;
            }
            // Cached translations depend on whether an address is Secure, so changing a region
            // makes them stale.
            tlb_flush(cpu);
        }
        return v8;
    case SFSR:
        if (v8 && a.secure) {
            env->v7m.sfsr &= ~value;
        }
        return v8;
    case SFAR:
        if (v8 && a.secure) {
            env->v7m.sfar = value;
        }
        return v8;
    case STIR:
        if (main) {
            // Non-secure code pends through here only what it could pend through the set-pending words.
            const int irq = int(value & 0x1ff) + NVIC_FIRST_IRQ;
            // The number can reach 0x1ff + 16 = 527, past the end of the table, and this test
            // turns that away too.
            if (visible(s, irq, a)) {
                armv7m_nvic_set_pending(s, irq, false);
            }
        }
        return main;
    case RFSR: return ras_present(s);
    case FPCCR:
        if (fp) {
            fpccr_write(s, value, a);
        }
        return true;
    case FPCAR:
        if (fp) {
            // Clears the low three bits, so the saved FP frame address is a multiple of 8.
            env->v7m.fpcar[a.secure] = value & ~7u;
        }
        return true;
    case FPDSCR:
        if (fp) {
            env->v7m.fpdscr[a.secure] = fpdscr_value(s, value);
        }
        return true;
    default: return false;
    }
}

// The Secure attribute counts just on a CPU with the Security Extension. Without it, accesses use
// the Non-secure bank, so external interrupts are visible to the guest there as long as their
// `itns` entries are true.
Access nvic_access(NVICState* s, MemTxAttrs attrs) {
    const bool secure = attrs.secure && nvic_has_security(s);
    return {secure, !secure};
}

/// Unprivileged code may reach the STIR alone, and that only when the CCR lets it.
bool nvic_user_allowed(NVICState* s, hwaddr offset, MemTxAttrs attrs) {
    // CCR is banked, so the permission comes from the bank that the access itself belongs to.
    return offset == STIR && (nvic_env(s)->v7m.ccr[nvic_access(s, attrs).secure] & V7M_CCR_USERSETMPEND);
}

MemTxResult nvic_sysreg_read(NVICState* s, hwaddr addr, uint64_t* data, unsigned size, MemTxAttrs attrs) {
    const uint32_t offset = uint32_t(addr);
    // A refused access is reported to the CPU as an error and touches no register. A bad offset or
    // size, in contrast, is logged and completes normally with the value zero.
    if (attrs.user && !nvic_user_allowed(s, addr, attrs)) {
        return MEMTX_ERROR;
    }
    const Access a = nvic_access(s, attrs);
    uint32_t value = 0;
    if (is_byte_register(offset)) {
        for (unsigned i = 0; i < size; i++) {
            // The byte at the lowest offset fills bits 7:0. A word read at ISER therefore has
            // external interrupt 0 in bit 0 and interrupt 31 in bit 31.
            value |= uint32_t(nvic_byte_read(s, offset + i, a)) << (8 * i);
        }
    } else if (size != 4) {
        log_guest_error("NVIC: Bad read of size %d at offset 0x%x\n", int(size), offset);
    } else if (!nvic_word_read(s, offset, &value, a)) {
        log_guest_error("NVIC: Bad read offset 0x%x\n", offset);
        value = 0;
    }
    trace_nvic_sysreg_read(uint64_t(addr), value, size);
    *data = value;
    return MEMTX_OK;
}

MemTxResult nvic_sysreg_write(NVICState* s, hwaddr addr, uint64_t data, unsigned size, MemTxAttrs attrs) {
    const uint32_t offset = uint32_t(addr);
    const uint32_t value = uint32_t(data);
    trace_nvic_sysreg_write(uint64_t(addr), value, size);
    if (attrs.user && !nvic_user_allowed(s, addr, attrs)) {
        return MEMTX_ERROR;
    }
    const Access a = nvic_access(s, attrs);
    if (is_byte_register(offset)) {
        bool ok = true;
        for (unsigned i = 0; i < size; i++) {
            // `&=` does not short-circuit, so the remaining bytes are still written after one has
            // been rejected.
            ok &= nvic_byte_write(s, offset + i, uint8_t(value >> (8 * i)), a);
        }
        if (!ok) {
            log_guest_error("NVIC: Bad write offset 0x%x\n", offset);
        } else if (offset < IABR || offset >= IABR + 0x40) {
            // One update after the last byte drives the interrupt line from the finished word, not
            // from a half-written one. IABR is read-only and needs none; the word registers that
            // affect exceptions do their own updates.
            nvic_irq_update(s);
        }
    } else if (size != 4) {
        log_guest_error("NVIC: Bad write of size %d at offset 0x%x\n", int(size), offset);
    } else if (!nvic_word_write(s, offset, value, a)) {
        log_guest_error("NVIC: Bad write offset 0x%x\n", offset);
    }
    // The translator caches flags derived from CPU state that several of these registers change.
    // They are rebuilt after each write that passes the privilege check, without working out which
    // register was hit.
    arm_recompute_tb_flags(nvic_env(s));
    return MEMTX_OK;
}

}  // namespace

// Lets accesses of one to four bytes through; the handlers then reject the narrow ones for
// registers that take words alone.
const MemoryRegionOps nvic_sysreg_ops{
    .read_with_attrs = hook<nvic_sysreg_read>,
    .write_with_attrs = hook<nvic_sysreg_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

}  // namespace zova
