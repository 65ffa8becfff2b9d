// M profile: the fields of its system registers, what it asks of its interrupt controller, and its stacks.

#pragma once

#include <cstdint>

#include "arm/cpu/mmu_index.h"
#include "arm/cpu/state.h"

namespace zova {

/// The architecture's numbers of the system exceptions.
enum V7MException : int {
    V7M_EXCP_RESET = 1,
    V7M_EXCP_NMI = 2,
    V7M_EXCP_HARD = 3,
    V7M_EXCP_MEM = 4,
    V7M_EXCP_BUS = 5,
    V7M_EXCP_USAGE = 6,
    V7M_EXCP_SECURE = 7,
    V7M_EXCP_SVC = 11,
    V7M_EXCP_DEBUG = 12,
    V7M_EXCP_PENDSV = 14,
    V7M_EXCP_SYSTICK = 15,
};

// clang-format off
constexpr uint32_t V7M_CONTROL_NPRIV = 1u << 0;
constexpr uint32_t V7M_CONTROL_SPSEL = 1u << 1;
constexpr uint32_t V7M_CONTROL_FPCA  = 1u << 2;
constexpr uint32_t V7M_CONTROL_SFPA  = 1u << 3;

constexpr uint32_t V7M_CCR_NONBASETHRDENA = 1u << 0;
constexpr uint32_t V7M_CCR_USERSETMPEND   = 1u << 1;
constexpr uint32_t V7M_CCR_UNALIGN_TRP    = 1u << 3;
constexpr uint32_t V7M_CCR_DIV_0_TRP      = 1u << 4;
constexpr uint32_t V7M_CCR_BFHFNMIGN      = 1u << 8;
constexpr uint32_t V7M_CCR_STKALIGN       = 1u << 9;
constexpr uint32_t V7M_CCR_STKOFHFNMIGN   = 1u << 10;
constexpr uint32_t V7M_CCR_TRD            = 1u << 20;

constexpr uint32_t V7M_AIRCR_SYSRESETREQS = 1u << 3;
constexpr uint32_t V7M_AIRCR_BFHFNMINS    = 1u << 13;
constexpr uint32_t V7M_AIRCR_PRIS         = 1u << 14;

constexpr uint32_t V7M_CFSR_IACCVIOL   = 1u << 0;
constexpr uint32_t V7M_CFSR_DACCVIOL   = 1u << 1;
constexpr uint32_t V7M_CFSR_MUNSTKERR  = 1u << 3;
constexpr uint32_t V7M_CFSR_MSTKERR    = 1u << 4;
constexpr uint32_t V7M_CFSR_MLSPERR    = 1u << 5;
constexpr uint32_t V7M_CFSR_MMARVALID  = 1u << 7;
constexpr uint32_t V7M_CFSR_IBUSERR    = 1u << 8;
constexpr uint32_t V7M_CFSR_PRECISERR  = 1u << 9;
constexpr uint32_t V7M_CFSR_UNSTKERR   = 1u << 11;
constexpr uint32_t V7M_CFSR_STKERR     = 1u << 12;
constexpr uint32_t V7M_CFSR_LSPERR     = 1u << 13;
constexpr uint32_t V7M_CFSR_BFARVALID  = 1u << 15;
constexpr uint32_t V7M_CFSR_UNDEFINSTR = 1u << 16;
constexpr uint32_t V7M_CFSR_INVSTATE   = 1u << 17;
constexpr uint32_t V7M_CFSR_INVPC      = 1u << 18;
constexpr uint32_t V7M_CFSR_NOCP       = 1u << 19;
constexpr uint32_t V7M_CFSR_STKOF      = 1u << 20;
constexpr uint32_t V7M_CFSR_UNALIGNED  = 1u << 24;
constexpr uint32_t V7M_CFSR_DIVBYZERO  = 1u << 25;
constexpr uint32_t V7M_CFSR_BFSR       = 0xffu << 8;

constexpr uint32_t V7M_HFSR_VECTTBL = 1u << 1;
constexpr uint32_t V7M_HFSR_FORCED  = 1u << 30;
constexpr uint32_t V7M_HFSR_DEBUGEVT = 1u << 31;

constexpr uint32_t V7M_DFSR_BKPT = 1u << 1;

constexpr uint32_t V7M_SFSR_INVEP     = 1u << 0;
constexpr uint32_t V7M_SFSR_INVIS     = 1u << 1;
constexpr uint32_t V7M_SFSR_INVER     = 1u << 2;
constexpr uint32_t V7M_SFSR_AUVIOL    = 1u << 3;
constexpr uint32_t V7M_SFSR_INVTRAN   = 1u << 4;
constexpr uint32_t V7M_SFSR_LSPERR    = 1u << 5;
constexpr uint32_t V7M_SFSR_SFARVALID = 1u << 6;
constexpr uint32_t V7M_SFSR_LSERR     = 1u << 7;

constexpr uint32_t V7M_MPU_CTRL_ENABLE     = 1u << 0;
constexpr uint32_t V7M_MPU_CTRL_HFNMIENA   = 1u << 1;
constexpr uint32_t V7M_MPU_CTRL_PRIVDEFENA = 1u << 2;

constexpr uint32_t V7M_FPCCR_LSPACT    = 1u << 0;
constexpr uint32_t V7M_FPCCR_USER      = 1u << 1;
constexpr uint32_t V7M_FPCCR_S         = 1u << 2;
constexpr uint32_t V7M_FPCCR_THREAD    = 1u << 3;
constexpr uint32_t V7M_FPCCR_HFRDY     = 1u << 4;
constexpr uint32_t V7M_FPCCR_MMRDY     = 1u << 5;
constexpr uint32_t V7M_FPCCR_BFRDY     = 1u << 6;
constexpr uint32_t V7M_FPCCR_SFRDY     = 1u << 7;
constexpr uint32_t V7M_FPCCR_MONRDY    = 1u << 8;
constexpr uint32_t V7M_FPCCR_SPLIMVIOL = 1u << 9;
constexpr uint32_t V7M_FPCCR_UFRDY     = 1u << 10;
constexpr uint32_t V7M_FPCCR_TS        = 1u << 26;
constexpr uint32_t V7M_FPCCR_CLRONRETS = 1u << 27;
constexpr uint32_t V7M_FPCCR_CLRONRET  = 1u << 28;
constexpr uint32_t V7M_FPCCR_LSPENS    = 1u << 29;
constexpr uint32_t V7M_FPCCR_LSPEN     = 1u << 30;
constexpr uint32_t V7M_FPCCR_ASPEN     = 1u << 31;
// clang-format on

constexpr BitField V7M_VPR_P0{0, 16};
constexpr BitField V7M_VPR_MASK01{16, 4};
constexpr BitField V7M_VPR_MASK23{20, 4};

/// A branch at or above the first returns from an exception; with the Security Extension, one at or above the second
/// may also return from a Non-secure function.
constexpr uint32_t EXC_RETURN_MIN_MAGIC = 0xff000000;
constexpr uint32_t FNC_RETURN_MIN_MAGIC = 0xfefffffe;

/// What the CPU asks of its NVIC. `secure` chooses the bank of a banked exception, and is false for any other.
struct NVICOps {
    void (*set_pending)(NVICState*, int exception, bool secure);
    /// For a fault during exception entry, which may lock the CPU up.
    void (*set_pending_derived)(NVICState*, int exception, bool secure);
    /// For a fault during lazy FP preservation.
    void (*set_pending_lazyfp)(NVICState*, int exception, bool secure);
    void (*get_pending_irq_info)(NVICState*, int* exception, bool* targets_secure);
    /// Makes the highest-priority pending exception active.
    void (*acknowledge_irq)(NVICState*);
    /// -1 if the exception was not active, 0 if others still are, and 1 on return to base level.
    int (*complete_irq)(NVICState*, int exception, bool secure);
    bool (*can_take_pending)(NVICState*);
    bool (*get_ready_status)(NVICState*, int exception, bool secure);
    bool (*negative_priority_active)(NVICState*, bool secure);
    /// The priority of the active exceptions alone, without the mask registers.
    int (*exception_priority)(NVICState*);
};

inline bool v7m_in_handler_mode(const ARMCPUState* env) { return env->v7m.exception != 0; }

inline bool v7m_privileged(const ARMCPUState* env, bool secure) {
    return v7m_in_handler_mode(env) || !(env->v7m.control[secure] & V7M_CONTROL_NPRIV);
}

inline bool v7m_using_psp(const ARMCPUState* env) {
    return !v7m_in_handler_mode(env) && (env->v7m.control[env->v7m.secure] & V7M_CONTROL_SPSEL);
}

/// The limit of the stack in use.
inline uint32_t v7m_sp_limit(const ARMCPUState* env) {
    return (v7m_using_psp(env) ? env->v7m.psplim : env->v7m.msplim)[env->v7m.secure];
}

/// FPCCR.S: the security state that the FP registers belong to.
inline bool v7m_fp_context_secure(const ARMCPUState* env) { return env->v7m.fpccr[M_REG_S] & V7M_FPCCR_S; }

ARMMMUIdx v7m_state_priv_mmu_idx(const ARMCPUState* env, bool secure, bool privileged);
ARMMMUIdx v7m_state_mmu_idx(const ARMCPUState* env, bool secure);

/// Whether the CPACR of a security state lets the FPU be used.
bool v7m_cpacr_pass(const ARMCPUState* env, bool secure, bool privileged);

// Each of these keeps r13 the stack pointer in use.
void v7m_set_exception_number(ARMCPUState* env, uint32_t exception);
void v7m_write_spsel(ARMCPUState* env, bool spsel, bool secure);
void v7m_change_security_state(ARMCPUState* env, bool secure);

/// Where the main or process stack pointer of a security state is kept now.
uint32_t& v7m_sp_location(ARMCPUState* env, bool secure, bool process);

/// How a stack store reports a fault: pending a derived exception, not at all (only the fault status is set), or by
/// the rules of lazy FP preservation.
enum class V7MStackMode { Normal, IgnoreFaults, LazyFp };

/// A 32-bit stack access through the MPU and the SAU. False when it faulted: the fault status is set and the
/// exception pended as `mode` says (a load always pends it).
bool v7m_store_stack_word(ARMCPU* cpu, uint32_t address, uint32_t value, ARMMMUIdx mmu_idx, V7MStackMode mode);
bool v7m_load_stack_word(ARMCPU* cpu, uint32_t* value, uint32_t address, ARMMMUIdx mmu_idx);

/// Reserves `frame` for the FP state that the first FP instruction will store, and records what that store needs.
void v7m_record_lazy_fp(ARMCPUState* env, uint32_t frame, bool check_limit);

bool v7m_has_fp_regs(const ARMCPUState* env);
/// Clears D0 up to D`dregs`-1, FPSCR and VPR, so that no state leaks to code of the other security state.
void v7m_zero_fp_state(ARMCPUState* env, unsigned dregs);

/// Enters or returns from an exception. The big lock is held.
void arm_v7m_cpu_do_interrupt(ARMCPU* cpu);

/// Where a locked-up CPU's PC points. The address never holds code, so a CPU that an exception took out of lockup
/// locks up again when that exception returns.
constexpr uint32_t V7M_LOCKUP_PC = 0xeffffffe;
/// For the NVIC, when a fault cannot be taken: the CPU locks up, at the end of the exception entry or return under
/// way, until a reset, a debugger's write of the PC, or an exception that can preempt the locked-up priority.
/// `reason` is what the report says. The big lock is held.
void v7m_enter_lockup(ARMCPU* cpu, const char* reason);
/// Whether `cpu`, locked up, may take its pending exception and so leave lockup.
bool v7m_lockup_has_work(ARMCPU* cpu);

}  // namespace zova
