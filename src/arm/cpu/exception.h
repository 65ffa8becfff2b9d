// Exceptions: their numbers, raising one from a helper, and entering one on A and R profile.

#pragma once

#include <cstdint>

namespace zova {

struct ARMCPU;
struct ARMCPUState;
struct CPU;

/// Values of CPU::exception_index, below those of the execution engine.
enum ARMExceptionNumber : int {
    EXCP_UDEF = 1,
    EXCP_SVC = 2,
    EXCP_PREFETCH_ABORT = 3,
    EXCP_DATA_ABORT = 4,
    EXCP_IRQ = 5,
    EXCP_FIQ = 6,
    EXCP_BKPT = 7,
    EXCP_EXCEPTION_EXIT = 8,  ///< M profile: a branch to EXC_RETURN or FNC_RETURN.
    EXCP_KERNEL_TRAP = 9,
    EXCP_HVC = 11,
    EXCP_HYP_TRAP = 12,
    EXCP_SMC = 13,
    EXCP_VIRQ = 14,
    EXCP_VFIQ = 15,
    EXCP_SEMIHOST = 16,
    // M profile only.
    EXCP_NOCP = 17,
    EXCP_INVSTATE = 18,
    EXCP_STKOF = 19,
    EXCP_LAZYFP = 20,
    EXCP_LSERR = 21,
    EXCP_UNALIGNED = 22,
    EXCP_DIVBYZERO = 23,

    EXCP_VSERR = 24,
};

/// An internal exception is the emulator's own business, and never reaches the guest's vectors.
bool excp_is_internal(int excp);

/// Records the exception as the one to take next, at `target_el` or where a host kernel's HCR_EL2.TGE moves it.
void set_pending_exception(ARMCPUState* env, uint32_t excp, uint32_t syndrome, uint32_t target_el);
/// Records the exception and leaves guest code; the execution loop enters it. The guest's PC must be up to date.
[[noreturn]] void raise_exception(ARMCPUState* env, uint32_t excp, uint32_t syndrome, uint32_t target_el);
/// The same, after restoring the guest's state from the return address of a helper.
[[noreturn]] void raise_exception_restoring_pc(ARMCPUState* env, uint32_t excp, uint32_t syndrome, uint32_t target_el,
                                               uintptr_t return_address);

/// The level that takes a synchronous exception which nothing routes elsewhere.
int usual_exception_target_el(const ARMCPUState* env);

/// The level that takes a physical EXCP_IRQ or EXCP_FIQ; any other number is routed as an SError.
int arm_phys_excp_target_el(const ARMCPU* cpu, int excp, int current_el, bool secure);

/// The AArch32 fault status of the virtual SError that VSESR_EL2 describes.
uint32_t aarch32_virtual_serror_status(const ARMCPUState* env);

/// Enters the pending exception. The big lock is held.
void arm_cpu_do_interrupt(ARMCPU* cpu);
/// An AArch64 entry without the global lock, where it needs none: returns whether it took the exception.
bool arm_cpu_do_interrupt_unlocked(ARMCPU* cpu);

void log_taken_exception(const ARMCPU* cpu);

/// Serves EXCP_SEMIHOST, and steps over the instruction that asked.
void arm_handle_semihosting(ARMCPU* cpu);

/// Performs the semihosting call in the CPU's registers. Set at start-up; nothing raises EXCP_SEMIHOST before that.
extern void (*arm_semihosting_hook)(CPU* cpu);
/// Whether code at EL0, or above it, may make such calls. Null means that none may.
inline bool (*arm_semihosting_enabled_hook)(bool is_user) = nullptr;

}  // namespace zova
