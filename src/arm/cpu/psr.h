// The processor status in its three packed forms (CPSR, PSTATE and xPSR), and the AArch32 modes and their banks.

#pragma once

#include <cstdint>

#include "arm/cpu/state.h"

namespace zova {

// CPSR, and the SPSRs of AArch32.
constexpr uint32_t CPSR_M = 0x1f;
constexpr uint32_t CPSR_T = 1u << 5;
constexpr uint32_t CPSR_F = 1u << 6;
constexpr uint32_t CPSR_I = 1u << 7;
constexpr uint32_t CPSR_A = 1u << 8;
constexpr uint32_t CPSR_E = 1u << 9;
constexpr uint32_t CPSR_IT_HIGH = 0x3fu << 10;
constexpr uint32_t CPSR_GE = 0xfu << 16;
constexpr uint32_t CPSR_IL = 1u << 20;
constexpr uint32_t CPSR_DIT = 1u << 21;
constexpr uint32_t CPSR_PAN = 1u << 22;
constexpr uint32_t CPSR_SSBS = 1u << 23;
constexpr uint32_t CPSR_J = 1u << 24;
constexpr uint32_t CPSR_IT_LOW = 3u << 25;
constexpr uint32_t CPSR_Q = 1u << 27;
constexpr uint32_t CPSR_V = 1u << 28;
constexpr uint32_t CPSR_C = 1u << 29;
constexpr uint32_t CPSR_Z = 1u << 30;
constexpr uint32_t CPSR_N = 1u << 31;
constexpr uint32_t CPSR_NZCV = CPSR_N | CPSR_Z | CPSR_C | CPSR_V;
constexpr uint32_t CPSR_AIF = CPSR_A | CPSR_I | CPSR_F;
constexpr uint32_t CPSR_IT = CPSR_IT_LOW | CPSR_IT_HIGH;
/// The execution-state bits, which MRS and MSR do not reach.
constexpr uint32_t CPSR_EXEC = CPSR_T | CPSR_IT | CPSR_J | CPSR_IL;
/// The bits that User mode may write.
constexpr uint32_t CPSR_USER = CPSR_NZCV | CPSR_Q | CPSR_GE | CPSR_E;

// PSTATE, as SPSR_ELx holds it.
constexpr uint32_t PSTATE_SP = 1u << 0;
constexpr BitField PSTATE_EL{2, 2};
constexpr uint32_t PSTATE_M = 0xf;
constexpr uint32_t PSTATE_NRW = 1u << 4;
constexpr uint32_t PSTATE_F = 1u << 6;
constexpr uint32_t PSTATE_I = 1u << 7;
constexpr uint32_t PSTATE_A = 1u << 8;
constexpr uint32_t PSTATE_D = 1u << 9;
constexpr uint32_t PSTATE_BTYPE = 3u << 10;
constexpr uint32_t PSTATE_SSBS = 1u << 12;
constexpr uint32_t PSTATE_IL = 1u << 20;
constexpr uint32_t PSTATE_SS = 1u << 21;
constexpr uint32_t PSTATE_PAN = 1u << 22;
constexpr uint32_t PSTATE_UAO = 1u << 23;
constexpr uint32_t PSTATE_DIT = 1u << 24;
constexpr uint32_t PSTATE_TCO = 1u << 25;
constexpr uint32_t PSTATE_NZCV = CPSR_NZCV;
constexpr uint32_t PSTATE_DAIF = PSTATE_D | PSTATE_A | PSTATE_I | PSTATE_F;

// xPSR. The flags, Q, GE and IT lie where the CPSR has them.
constexpr uint32_t XPSR_EXCEPTION = 0x1ff;
constexpr uint32_t XPSR_SPREALIGN = 1u << 9;  ///< Only in a stacked xPSR.
constexpr uint32_t XPSR_SFPA = 1u << 20;      ///< Only in a stacked xPSR.
constexpr uint32_t XPSR_T = 1u << 24;

constexpr uint64_t SVCR_SM = 1u << 0;
constexpr uint64_t SVCR_ZA = 1u << 1;

/// The values of CPSR.M.
enum ARMMode : uint32_t {
    ARM_MODE_USR = 0x10,
    ARM_MODE_FIQ = 0x11,
    ARM_MODE_IRQ = 0x12,
    ARM_MODE_SVC = 0x13,
    ARM_MODE_MON = 0x16,
    ARM_MODE_ABT = 0x17,
    ARM_MODE_HYP = 0x1a,
    ARM_MODE_UND = 0x1b,
    ARM_MODE_SYS = 0x1f,
};

/// Indexes of banked_r13, banked_r14 and banked_spsr.
enum ARMBank : unsigned { BANK_USR, BANK_SVC, BANK_ABT, BANK_UND, BANK_IRQ, BANK_FIQ, BANK_HYP, BANK_MON };

/// Who writes the CPSR, which decides the mode changes that are legal.
enum CPSRWriteKind {
    CPSR_WRITE_INSTR,
    CPSR_WRITE_ERET,
    CPSR_WRITE_RAW,  ///< No checks, no switch of register banks, and the caller recomputes the block flags.
    CPSR_WRITE_DEBUGGER,
};

inline uint32_t aarch32_mode(const ARMCPUState* env) { return env->cpsr_rest & CPSR_M; }

bool aarch32_mode_valid(uint32_t mode);
/// The three-letter name of a mode, by its low four bits.
const char* aarch32_mode_name(uint32_t mode);

/// The bank of a valid mode's r13 and SPSR.
unsigned bank_number(uint32_t mode);
/// The bank of its r14. Hyp mode shares User mode's, and returns through ELR_hyp.
inline unsigned r14_bank_number(uint32_t mode) { return mode == ARM_MODE_HYP ? BANK_USR : bank_number(mode); }

/// Where banked_spsr keeps SPSR_EL1, SPSR_EL2 or SPSR_EL3.
constexpr unsigned aarch64_banked_spsr_index(unsigned el) {
    assert(el >= 1 && el <= 3);
    return el == 1 ? BANK_SVC : el == 2 ? BANK_HYP : BANK_MON;
}

/// The PSTATE mode of `el` with its own stack pointer selected.
constexpr uint32_t aarch64_handler_mode(unsigned el) { return PSTATE_EL.make(el) | PSTATE_SP; }

/// NZCV, in bits 31 to 28, after the operation that a form other than NZCV_FLAGS describes.
uint32_t arm_nzcv_of(uint32_t form, uint64_t left, uint64_t right);

inline uint32_t arm_nzcv_read(const ARMCPUState* env) {
    if (env->nzcv_form != NZCV_FLAGS) {
        return arm_nzcv_of(env->nzcv_form, env->nzcv_left, env->nzcv_right);
    }
    return (env->NF & CPSR_N) | (env->ZF == 0 ? CPSR_Z : 0) | (env->CF << 29) | ((env->VF >> 3) & CPSR_V);
}

inline void arm_nzcv_write(ARMCPUState* env, uint32_t value) {
    env->nzcv_form = NZCV_FLAGS;
    env->NF = value;
    env->ZF = ~value & CPSR_Z;
    env->CF = (value & CPSR_C) != 0;
    env->VF = (value & CPSR_V) << 3;
}

/// Brings NF, ZF, CF and VF up to date, for code that reads them directly.
inline void arm_nzcv_settle(ARMCPUState* env) {
    if (env->nzcv_form != NZCV_FLAGS) {
        arm_nzcv_write(env, arm_nzcv_read(env));
    }
}

inline uint32_t arm_pstate_read(const ARMCPUState* env) {
    return arm_nzcv_read(env) | env->pstate | env->daif | (env->btype << 10);
}

/// Neither switches the stack pointer nor recomputes the block flags.
inline void arm_pstate_write(ARMCPUState* env, uint32_t value) {
    arm_nzcv_write(env, value);
    env->daif = value & PSTATE_DAIF;
    env->btype = (value & PSTATE_BTYPE) >> 10;
    env->pstate = value & ~(PSTATE_NZCV | PSTATE_DAIF | PSTATE_BTYPE);
}

/// The SP_ELx that the current stack pointer belongs to while PSTATE is at `el`.
inline uint64_t& aarch64_selected_sp(ARMCPUState* env, unsigned el) {
    return env->sp_el[env->pstate & PSTATE_SP ? el : 0];
}
inline void aarch64_save_sp(ARMCPUState* env, unsigned el) { aarch64_selected_sp(env, el) = env->xregs[31]; }
inline void aarch64_restore_sp(ARMCPUState* env, unsigned el) { env->xregs[31] = aarch64_selected_sp(env, el); }
/// Writes bit 0 of `value` to PSTATE.SP, switching stack pointers. Not at EL0.
void aarch64_write_spsel(ARMCPUState* env, uint32_t value);

uint32_t arm_cpsr_read(const ARMCPUState* env);
/// Writes the bits in `mask`, by the architecture's rules for `kind`.
void arm_cpsr_write(ARMCPUState* env, uint32_t value, uint32_t mask, CPSRWriteKind kind);

uint32_t arm_xpsr_read(const ARMCPUState* env);
/// Writes the bits in `mask`. A new exception number may switch stacks.
void arm_xpsr_write(ARMCPUState* env, uint32_t value, uint32_t mask);

/// The bits of the CPSR, and of PSTATE, that a CPU implements.
uint32_t aarch32_cpsr_valid_mask(uint64_t features, const ARMIdRegisters& isar);
uint32_t aarch64_pstate_valid_mask(const ARMIdRegisters& isar);

/// The bits that an MSR with these c, x, s and f `fields` may change in the CPSR or an SPSR.
uint32_t msr_write_mask(uint64_t features, const ARMIdRegisters& isar, unsigned fields, bool to_spsr, bool user);

/// Banks the current mode's registers and brings in those of `mode`. The caller then writes CPSR.M.
void swap_mode_banks(ARMCPUState* env, uint32_t mode);

/// Copy between the registers of all AArch32 modes and the X registers, and between r15 and the PC.
void aarch32_regs_to_xregs(ARMCPUState* env);
void xregs_to_aarch32_regs(ARMCPUState* env);
/// The X register that holds AArch32 register `reg` of `mode`; 31 for r15.
unsigned aarch64_regnum(uint32_t mode, unsigned reg);

}  // namespace zova
