// Interrupt lines, the masking rules that decide when a pending interrupt is taken, and the register dump.

#include "arm/cpu/interrupts.h"

#include <cinttypes>
#include <utility>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/fpscr.h"
#include "arm/cpu/m_profile.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/vector_length.h"
#include "base/util/assertions.h"
#include "base/util/error_report.h"
#include "jit/exec/cpu_ops.h"

namespace zova {
namespace {

// Turns interrupt lines and the virtual interrupt bits of HCR_EL2 into request bits, decides which
// request the CPU takes now, and prints the registers. Line levels are kept in irq_line_state,
// apart from the requests, because a virtual interrupt is wanted when either its line or its
// HCR_EL2 bit is set; a change to either source needs the matching sync function. The exec
// functions pass the requests to unmasked_interrupt(), which picks one and its target level, and
// then enter the exception. M profile skips these rules and asks the NVIC.
constexpr uint32_t LINE_REQUEST_BITS[ARM_CPU_NUM_INPUTS] = {CPU_INTERRUPT_HARD, CPU_INTERRUPT_FIQ, CPU_INTERRUPT_VIRQ,
                                                            CPU_INTERRUPT_VFIQ};

// Acts just when the request bit differs from what is wanted, so callers may repeat a sync without
// raising or resetting anything again.
void sync_request(ARMCPU* cpu, uint32_t bit, bool wanted) {
    if (wanted == ((cpu->interrupt_request & bit) != 0)) {
        return;
    }
    if (wanted) {
        cpu_raise_interrupt(cpu, bit);
    } else {
        cpu_reset_interrupt(cpu, bit);
    }
}

/// Whether an interrupt that goes to `target_el` is taken now.
bool arm_excp_unmasked(const ARMCPUState* env, int excp, int target_el, int cur_el, bool secure, uint64_t hcr) {
    // An exception is not taken to a lower level, so the request stays pending until the CPU drops
    // to the target level or below.
    if (cur_el > target_el) {
        return false;
    }
    bool pstate_unmasked;
    switch (excp) {
    case EXCP_FIQ: pstate_unmasked = !(env->daif & PSTATE_F); break;
    case EXCP_IRQ: pstate_unmasked = !(env->daif & PSTATE_I); break;
    // Virtual interrupts exist only while HCR_EL2 routes the physical kind to EL2 and TGE is
    // clear. Their mask is then the ordinary PSTATE bit, and the routing rules below do not apply
    // to them.
    case EXCP_VFIQ: return (hcr & HCR_FMO) && !(hcr & HCR_TGE) && !(env->daif & PSTATE_F);
    case EXCP_VIRQ: return (hcr & HCR_IMO) && !(hcr & HCR_TGE) && !(env->daif & PSTATE_I);
    case EXCP_VSERR: return (hcr & HCR_AMO) && !(hcr & HCR_TGE) && !(env->daif & PSTATE_A);
    default: assert_not_reached();
    }

    // A physical interrupt routed to a higher level than EL1 may ignore the mask of the current one.
    if (target_el > cur_el && target_el != 1) {
        if (arm_feature(env, ARM_FEATURE_AARCH64)) {
            switch (target_el) {
            case 2:
                // A hypervisor's interrupt cannot be held off by the guest's mask. Where
                // hcr_hosts_el0() holds, the code below is the host's own, and the PSTATE mask
                // keeps its effect.
                if (!hcr_hosts_el0(hcr)) {
                    return true;
                }
                break;
            case 3: return true;
            default: assert_not_reached();
            }
        } else if (!secure) {
            // For an AArch32 CPU outside Secure state, an FIQ ignores the mask if SCR.FIQ is set
            // with SCR.FW clear, or if HCR.FMO is set. An IRQ ignores it just for HCR.IMO. With
            // SCR.FIQ and SCR.FW both set and FMO clear, the F bit still masks.
            const uint64_t scr = env->sysregs.scr_el3;
            const bool overridden =
                excp == EXCP_FIQ ? ((scr & SCR_FIQ) && !(scr & SCR_FW)) || (hcr & HCR_FMO) : (hcr & HCR_IMO) != 0;
            if (overridden) {
                return true;
            }
        }
    }
    return pstate_unmasked;
}

// The exception number and target level must be stored before do_interrupt() is called, which gets
// nothing but the CPU. The result is true so that callers can return it directly.
bool take_interrupt(ARMCPU* cpu, int excp, int target_el) {
    cpu->exception_index = excp;
    cpu->env.exception.target_el = target_el;
    cpu->cc->tcg_ops->do_interrupt(cpu);
    return true;
}

char flag(bool set, char letter) { return set ? letter : '-'; }

void dump_aarch64(ARMCPU* cpu, FILE* out, int flags) {
    ARMCPUState* env = &cpu->env;
    const uint32_t psr = arm_pstate_read(env);
    const int el = PSTATE_EL.get(psr);
    print_fmt_to_file(out, " PC=%016" PRIx64 " ", env->pc);
    for (int i = 0; i < 31; i++) {
        // PC takes the first place on the first line, so lines end after X01, X04 and so on, and
        // SP completes the last one after X29 and X30.
        print_fmt_to_file(out, "X%02d=%016" PRIx64 "%s", i, env->xregs[i], i % 3 == 1 ? "\n" : " ");
    }
    print_fmt_to_file(out, " SP=%016" PRIx64 "\n", env->xregs[31]);
    const char* security = "";
    // EL3 gets no label, because SCR_EL3.NS describes the levels below it.
    if (arm_feature(env, ARM_FEATURE_EL3) && el != 3) {
        security = env->sysregs.scr_el3 & SCR_NS ? "NS " : "S ";
    }
    print_fmt_to_file(out, "PSTATE=%08x %c%c%c%c %sEL%d%c", psr, flag(psr & CPSR_N, 'N'), flag(psr & (1u << 30), 'Z'),
                      flag(psr & (1u << 29), 'C'), flag(psr & (1u << 28), 'V'), security, el,
                      psr & PSTATE_SP ? 'h' : 't');
    if (cpu_isar_feature(aa64_sme, cpu)) {
        print_fmt_to_file(out, "  SVCR=%08" PRIx64 " %c%c", env->svcr, flag(env->svcr & SVCR_ZA, 'Z'),
                          flag(env->svcr & SVCR_SM, 'S'));
    }
    if (cpu_isar_feature(aa64_bti, cpu)) {
        print_fmt_to_file(out, "  BTYPE=%d", (psr & PSTATE_BTYPE) >> 10);
    }
    if (!(flags & CPU_DUMP_FPU)) {
        print_fmt_to_file(out, "\n");
        return;
    }
    // Where FP access would trap at the current level, the dump ends here without the register
    // contents.
    if (fp_exception_el(env, el) != 0) {
        print_fmt_to_file(out, "    FPU disabled\n");
        return;
    }
    const uint32_t fpscr = vfp_read_fpscr(env);
    print_fmt_to_file(out, "     FPCR=%08x FPSR=%08x\n", fpscr & FPCR_MASK, fpscr & FPSR_MASK);

    bool sve_view;
    // In streaming mode the Z registers belong to SME, so its trap decides whether they are shown;
    // otherwise the CPU needs SVE and its trap counts. If the answer is no, the Q view below is
    // printed instead.
    if (cpu_isar_feature(aa64_sme, cpu) && (env->svcr & SVCR_SM)) {
        sve_view = sme_trap_el(env, el) == 0;
    } else {
        sve_view = cpu_isar_feature(aa64_sve, cpu) && sve_trap_el(env, el) == 0;
    }
    if (!sve_view) {
        for (int i = 0; i < 32; i++) {
            const uint64_t* q = env->vfp.zregs[i].d;
            print_fmt_to_file(out, "Q%02d=%016" PRIx64 ":%016" PRIx64 "%s", i, q[1], q[0], i & 1 ? "\n" : " ");
        }
        return;
    }

    const unsigned vl = sve_vqm1_current_sm(env, el) + 1;
    // `vl` counts quadwords, and a predicate prints four hex digits for each, so longer vectors
    // leave room for fewer predicates on a line.
    const unsigned per_line = vl == 1 ? 8 : vl == 2 ? 6 : vl <= 4 ? 3 : 1;
    auto dump_predicate = [&](const ARMPredicateReg& p) {
        // A predicate has 16 bits for each quadword: whole words of four quadwords, and a partial top word.
        const unsigned words = (vl + 3) / 4;
        for (int w = words - 1; w >= 0; w--) {
            // At six quadwords there are two words: the top one covers 6 % 4 = 2 quadwords and
            // prints 8 digits, the low one 16. A multiple of four has a full top word.
            const unsigned quadwords = w == static_cast<int>(words - 1) && vl % 4 ? vl % 4 : 4;
            print_fmt_to_file(out, "%0*" PRIx64 "%s", quadwords * 4, p.p[w], w > 0 ? ":" : "");
        }
    };
    // The seventeenth entry is FFR, which is stored behind P15 and ends its line whatever per_line
    // says.
    for (unsigned i = 0; i < 17; i++) {
        const bool ffr = i == FFR_PRED_NUM;
        if (ffr) {
            print_fmt_to_file(out, "FFR=");
        } else {
            print_fmt_to_file(out, "P%02u=", i);
        }
        dump_predicate(env->vfp.pregs[i]);
        print_fmt_to_file(out, "%s", ffr || (i + 1) % per_line == 0 ? "\n" : " ");
    }
    for (int i = 0; i < 32; i++) {
        const uint64_t* z = env->vfp.zregs[i].d;
        if (vl == 1) {
            print_fmt_to_file(out, "Z%02d=%016" PRIx64 ":%016" PRIx64 "%s", i, z[1], z[0], i & 1 ? "\n" : " ");
        } else if (vl == 2) {
            print_fmt_to_file(out, "Z%02d=%016" PRIx64 ":%016" PRIx64 ":%016" PRIx64 ":%016" PRIx64 "\n", i, z[3], z[2],
                              z[1], z[0]);
        } else {
            // Goes down from the top, two quadwords to a line. At three quadwords, q = 2 prints
            // quadwords 2 and 1 from z[5] to z[2], and q = 0 prints the one left over. An even
            // length ends with q = -1, so q has to be signed.
            for (int q = vl - 1; q >= 0; q -= 2) {
                if (q == 0) {
                    print_fmt_to_file(out, "     [%x]=%016" PRIx64 ":%016" PRIx64 "\n", q, z[1], z[0]);
                    break;
                }
                if (q == static_cast<int>(vl - 1)) {
                    print_fmt_to_file(out, "Z%02d[%x-%x]=", i, q, q - 1);
                } else {
                    print_fmt_to_file(out, "   [%x-%x]=", q, q - 1);
                }
                print_fmt_to_file(out, "%016" PRIx64 ":%016" PRIx64 ":%016" PRIx64 ":%016" PRIx64 "\n", z[2 * q + 1],
                                  z[2 * q], z[2 * q - 1], z[2 * q - 2]);
            }
        }
    }
}

void dump_aarch32(ARMCPU* cpu, FILE* out, int flags) {
    ARMCPUState* env = &cpu->env;
    for (int i = 0; i < 16; i++) {
        print_fmt_to_file(out, "R%02d=%08x%s", i, env->regs[i], i % 4 == 3 ? "\n" : " ");
    }
    if (arm_feature(env, ARM_FEATURE_M)) {
        const uint32_t xpsr = arm_xpsr_read(env);
        const char* security = arm_feature(env, ARM_FEATURE_M_SECURITY) ? (env->v7m.secure ? "S " : "NS ") : "";
        // A nonzero exception number means handler mode. Otherwise CONTROL decides, read from the
        // bank of the current security state.
        const char* mode = env->v7m.exception                                      ? "handler"
                           : env->v7m.control[env->v7m.secure] & V7M_CONTROL_NPRIV ? "unpriv-thread"
                                                                                   : "priv-thread";
        print_fmt_to_file(out, "XPSR=%08x %c%c%c%c %c %s%s\n", xpsr, flag(xpsr & CPSR_N, 'N'), flag(xpsr & CPSR_Z, 'Z'),
                          flag(xpsr & CPSR_C, 'C'), flag(xpsr & CPSR_V, 'V'), xpsr & XPSR_T ? 'T' : 'A', security,
                          mode);
    } else {
        const uint32_t psr = arm_cpsr_read(env);
        const char* security = "";
        // Monitor mode gets no label, as SCR.NS does not tell its own security state.
        if (arm_feature(env, ARM_FEATURE_EL3) && (psr & CPSR_M) != ARM_MODE_MON) {
            security = env->sysregs.scr_el3 & SCR_NS ? "NS " : "S ";
        }
        print_fmt_to_file(out, "PSR=%08x %c%c%c%c %c %s%s%d\n", psr, flag(psr & CPSR_N, 'N'), flag(psr & CPSR_Z, 'Z'),
                          flag(psr & CPSR_C, 'C'), flag(psr & CPSR_V, 'V'), psr & CPSR_T ? 'T' : 'A', security,
                          aarch32_mode_name(psr), psr & 0x10 ? 32 : 26);
    }
    if (!(flags & CPU_DUMP_FPU)) {
        return;
    }
    const unsigned simd_regs = MVFR0::SIMDREG.get(cpu->isar.mvfr0);
    const int dregs = simd_regs >= 2 ? 32 : simd_regs == 1 ? 16 : 0;
    for (int i = 0; i < dregs; i++) {
        const uint64_t d = aa32_vfp_dreg(env, i);
        // Two single registers share a D register, the even one in the low half: d05 is printed
        // beside s10 and s11.
        print_fmt_to_file(out, "s%02d=%08x s%02d=%08x d%02d=%016" PRIx64 "\n", i * 2, static_cast<uint32_t>(d),
                          i * 2 + 1, static_cast<uint32_t>(d >> 32), i, d);
    }
    print_fmt_to_file(out, "FPSCR: %08x\n", vfp_read_fpscr(env));
    if (arm_feature(env, ARM_FEATURE_M) && cpu_isar_feature(aa32_mve, cpu)) {
        print_fmt_to_file(out, "VPR: %08x\n", env->v7m.vpr);
    }
}

}  // namespace

void arm_cpu_set_irq(Device* dev, int line, int level) {
    ARMCPU* cpu = static_cast<ARMCPU*>(dev);
    ARMCPUState* env = &cpu->env;
    assert(line >= 0 && line < ARM_CPU_NUM_INPUTS);
    // Without EL2 there are no virtual interrupts, so these lines are ignored and their level is
    // not recorded.
    if ((line == ARM_CPU_VIRQ || line == ARM_CPU_VFIQ) && !arm_feature(env, ARM_FEATURE_EL2)) {
        return;
    }
    // Indexed by line number, so the table must keep the order of the ARM_CPU_* inputs.
    const uint32_t bit = LINE_REQUEST_BITS[line];
    if (level) {
        env->irq_line_state |= bit;
    } else {
        env->irq_line_state &= ~bit;
    }
    // A virtual line that falls must not clear its request directly, since HCR_EL2 may still ask
    // for it. The physical lines are set or cleared straight from the level.
    switch (line) {
    case ARM_CPU_VIRQ: arm_cpu_sync_virq(cpu); break;
    case ARM_CPU_VFIQ: arm_cpu_sync_vfiq(cpu); break;
    default:
        if (level) {
            cpu_raise_interrupt(cpu, bit);
        } else {
            cpu_reset_interrupt(cpu, bit);
        }
        break;
    }
}

// If HCR_EL2.VI is set while the line falls, the request stays; it is dropped once both are clear.
void arm_cpu_sync_virq(ARMCPU* cpu) {
    const ARMCPUState* env = &cpu->env;
    sync_request(cpu, CPU_INTERRUPT_VIRQ,
                 (env->sysregs.hcr_el2 & HCR_VI) || (env->irq_line_state & CPU_INTERRUPT_VIRQ));
}

void arm_cpu_sync_vfiq(ARMCPU* cpu) {
    const ARMCPUState* env = &cpu->env;
    sync_request(cpu, CPU_INTERRUPT_VFIQ,
                 (env->sysregs.hcr_el2 & HCR_VF) || (env->irq_line_state & CPU_INTERRUPT_VFIQ));
}

// Brings the four line requests back into agreement with the recorded levels and HCR_EL2. The
// virtual SError has no line and is left to arm_cpu_sync_vserr().
void arm_cpu_sync_lines(ARMCPU* cpu) {
    for (const uint32_t bit : {CPU_INTERRUPT_HARD, CPU_INTERRUPT_FIQ}) {
        sync_request(cpu, bit, cpu->env.irq_line_state & bit);
    }
    arm_cpu_sync_virq(cpu);
    arm_cpu_sync_vfiq(cpu);
}

void arm_cpu_sync_vserr(ARMCPU* cpu) { sync_request(cpu, CPU_INTERRUPT_VSERR, cpu->env.sysregs.hcr_el2 & HCR_VSE); }

namespace {

/// The interrupt to take now of those `request` holds, and where it goes; `excp` is EXCP_NONE where none is unmasked.
/// It reads the CPU's own registers alone.
struct TakenInterrupt {
    int excp;
    int target_el;
};

// Tries FIQ, IRQ, virtual IRQ, virtual FIQ and virtual SError in that order, and the first one
// unmasked wins. A masked FIQ does not hold back an IRQ behind it. Nothing is changed here, so the
// function also serves to ask without taking.
TakenInterrupt unmasked_interrupt(ARMCPU* cpu, uint32_t request) {
    const ARMCPUState* env = &cpu->env;
    const int cur_el = arm_current_el(env);
    const bool secure = arm_in_secure_state(env);
    const uint64_t hcr = arm_hcr_el2_eff(env);

    if (request & CPU_INTERRUPT_FIQ) {
        const int target_el = arm_phys_excp_target_el(cpu, EXCP_FIQ, cur_el, secure);
        if (arm_excp_unmasked(env, EXCP_FIQ, target_el, cur_el, secure, hcr)) {
            return {EXCP_FIQ, target_el};
        }
    }
    if (request & CPU_INTERRUPT_HARD) {
        const int target_el = arm_phys_excp_target_el(cpu, EXCP_IRQ, cur_el, secure);
        if (arm_excp_unmasked(env, EXCP_IRQ, target_el, cur_el, secure, hcr)) {
            return {EXCP_IRQ, target_el};
        }
    }
    for (const auto& [bit, excp] : {std::pair{CPU_INTERRUPT_VIRQ, EXCP_VIRQ}, std::pair{CPU_INTERRUPT_VFIQ, EXCP_VFIQ},
                                    std::pair{CPU_INTERRUPT_VSERR, EXCP_VSERR}}) {
        // Virtual interrupts are for the guest's EL1, so at EL2 and EL3 they stay pending.
        if ((request & bit) && arm_excp_unmasked(env, excp, 1, cur_el, secure, hcr)) {
            return {excp, 1};
        }
    }
    return {EXCP_NONE, 0};
}

}  // namespace

bool arm_cpu_exec_interrupt(CPU* cs, uint32_t request) {
    ARMCPU* cpu = static_cast<ARMCPU*>(cs);
    const TakenInterrupt taken = unmasked_interrupt(cpu, request);
    if (taken.excp == EXCP_NONE) {
        return false;
    }
    if (taken.excp == EXCP_VSERR) {
        // Taking the virtual SError consumes it.
        cpu->env.sysregs.hcr_el2 &= ~HCR_VSE;
        cpu_reset_interrupt(cpu, CPU_INTERRUPT_VSERR);
    }
    return take_interrupt(cpu, taken.excp, taken.target_el);
}

bool arm_cpu_exec_interrupt_unlocked(CPU* cs, uint32_t request) {
    // A virtual SError is consumed as it is taken, and other requests are not interrupts.
    constexpr uint32_t TAKEN = CPU_INTERRUPT_FIQ | CPU_INTERRUPT_HARD | CPU_INTERRUPT_VIRQ | CPU_INTERRUPT_VFIQ;
    ARMCPU* cpu = static_cast<ARMCPU*>(cs);
    // One bit outside TAKEN refuses the whole set, even if an IRQ in it could be taken. False
    // means that nothing was done and the request is still to be handled.
    if (!request || (request & ~TAKEN)) {
        return false;
    }
    const TakenInterrupt taken = unmasked_interrupt(cpu, request);
    if (taken.excp == EXCP_NONE) {
        return false;
    }
    // The old values are kept because arm_cpu_do_interrupt_unlocked() may decline. Putting both
    // back leaves these fields as if the attempt had not been made.
    const int excp = std::exchange(cpu->exception_index, taken.excp);
    const int target_el = std::exchange(cpu->env.exception.target_el, taken.target_el);
    if (!arm_cpu_do_interrupt_unlocked(cpu)) {
        cpu->exception_index = excp;
        cpu->env.exception.target_el = target_el;
        return false;
    }
    return true;
}

// True if `request` holds nothing but interrupts and none of them can be taken now, which includes
// an empty request. Virtual SError counts here, unlike in arm_cpu_exec_interrupt_unlocked(),
// because asking does not consume it.
bool arm_cpu_interrupts_masked(CPU* cs, uint32_t request) {
    constexpr uint32_t TAKEN =
        CPU_INTERRUPT_FIQ | CPU_INTERRUPT_HARD | CPU_INTERRUPT_VIRQ | CPU_INTERRUPT_VFIQ | CPU_INTERRUPT_VSERR;
    return !(request & ~TAKEN) && unmasked_interrupt(static_cast<ARMCPU*>(cs), request).excp == EXCP_NONE;
}

bool arm_v7m_cpu_exec_interrupt(CPU* cs, uint32_t request) {
    ARMCPU* cpu = static_cast<ARMCPU*>(cs);
    ARMCPUState* env = &cpu->env;
    // Only the NVIC interrupts M profile, and it knows the priorities.
    if ((request & CPU_INTERRUPT_HARD) && env->nvic_ops->can_take_pending(env->nvic)) {
        // No target exception level is set, as M profile has none.
        cpu->exception_index = EXCP_IRQ;
        cpu->cc->tcg_ops->do_interrupt(cpu);
        return true;
    }
    return false;
}

void arm_cpu_dump_state(CPU* cs, FILE* out, int flags) {
    ARMCPU* cpu = static_cast<ARMCPU*>(cs);
    // Follows the current execution state, so a 64-bit CPU that runs AArch32 code gets the AArch32
    // dump.
    if (cpu->env.aarch64) {
        dump_aarch64(cpu, out, flags);
    } else {
        dump_aarch32(cpu, out, flags);
    }
}

}  // namespace zova
