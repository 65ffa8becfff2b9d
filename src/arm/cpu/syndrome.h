// Exception syndromes, in the layout of ESR_ELx.

#pragma once

#include <cstdint>

#include "base/util/bitfield.h"

namespace zova {

/// The classes of aborts and debug exceptions are for one taken from a lower level; the next number is for one taken
/// from the same level.
enum class ExceptionClass : uint32_t {
    Uncategorized = 0x00,
    WFxTrap = 0x01,
    Cp15Access = 0x03,
    Cp15Access64 = 0x04,
    Cp14Access = 0x05,
    Cp14LoadStore = 0x06,
    FpAccess = 0x07,
    FpIdAccess = 0x08,
    PacTrap = 0x09,
    BxjTrap = 0x0a,
    Cp14Access64 = 0x0c,
    BranchTarget = 0x0d,
    IllegalState = 0x0e,
    Svc32 = 0x11,
    Hvc32 = 0x12,
    Smc32 = 0x13,
    Svc64 = 0x15,
    Hvc64 = 0x16,
    Smc64 = 0x17,
    SystemRegister = 0x18,
    SveAccess = 0x19,
    SmeTrap = 0x1d,
    InsnAbort = 0x20,
    InsnAbortSameEL = 0x21,
    PcAlignment = 0x22,
    DataAbort = 0x24,
    DataAbortSameEL = 0x25,
    SError = 0x2f,
    Breakpoint = 0x30,
    BreakpointSameEL = 0x31,
    SoftwareStep = 0x32,
    SoftwareStepSameEL = 0x33,
    Watchpoint = 0x34,
    WatchpointSameEL = 0x35,
    Bkpt32 = 0x38,
    VectorCatch = 0x3a,
    Brk64 = 0x3c,
};

constexpr BitField SYN_EC{26, 6};
constexpr uint32_t SYN_SAME_EL = 1u << 26;  ///< The low bit of an abort's or a debug exception's class.
constexpr uint32_t SYN_IL = 1u << 25;       ///< A 32-bit instruction, or none in particular.
constexpr uint32_t SYN_ISV = 1u << 24;
constexpr uint32_t SYN_EA = 1u << 9;
constexpr uint32_t SYN_CM = 1u << 8;
constexpr uint32_t SYN_S1PTW = 1u << 7;
constexpr uint32_t SYN_WNR = 1u << 6;
constexpr BitField SYN_FSC{0, 6};
constexpr uint32_t SYN_FSC_DEBUG = 0x22;
/// CV and COND of a trapped instruction. Only instructions that pass their condition trap, so it is given as "always".
constexpr uint32_t SYN_CONDITION_PASSED = 0x1eu << 20;

/// Why an instruction took the SME trap.
enum class SmeTrapKind : uint32_t { Access, Streaming, NotStreaming, InactiveZA };

constexpr ExceptionClass syn_class(uint32_t syndrome) { return static_cast<ExceptionClass>(SYN_EC.get(syndrome)); }

constexpr uint32_t syn_make(ExceptionClass ec, uint32_t iss = 0, bool is_16bit = false) {
    return SYN_EC.make(static_cast<uint32_t>(ec)) | (is_16bit ? 0 : SYN_IL) | iss;
}

constexpr uint32_t syn_uncategorized() { return syn_make(ExceptionClass::Uncategorized); }
constexpr uint32_t syn_illegal_state() { return syn_make(ExceptionClass::IllegalState); }
constexpr uint32_t syn_pc_alignment() { return syn_make(ExceptionClass::PcAlignment); }
constexpr uint32_t syn_pac_trap() { return syn_make(ExceptionClass::PacTrap); }
constexpr uint32_t syn_serror(uint32_t iss) { return syn_make(ExceptionClass::SError, iss); }
/// The landing instruction is an A64 one, so IL is set as for every other exception of A64 code.
constexpr uint32_t syn_branch_target(unsigned btype) { return syn_make(ExceptionClass::BranchTarget, btype); }

// Instructions that exist to raise an exception.

constexpr uint32_t syn_aa64_svc(uint16_t imm) { return syn_make(ExceptionClass::Svc64, imm); }
constexpr uint32_t syn_aa64_hvc(uint16_t imm) { return syn_make(ExceptionClass::Hvc64, imm); }
constexpr uint32_t syn_aa64_smc(uint16_t imm) { return syn_make(ExceptionClass::Smc64, imm); }
constexpr uint32_t syn_aa64_brk(uint16_t imm) { return syn_make(ExceptionClass::Brk64, imm); }
constexpr uint32_t syn_aa32_svc(uint16_t imm, bool is_16bit) { return syn_make(ExceptionClass::Svc32, imm, is_16bit); }
constexpr uint32_t syn_aa32_hvc(uint16_t imm) { return syn_make(ExceptionClass::Hvc32, imm); }
constexpr uint32_t syn_aa32_smc() { return syn_make(ExceptionClass::Smc32); }
constexpr uint32_t syn_aa32_bkpt(uint16_t imm, bool is_16bit) {
    return syn_make(ExceptionClass::Bkpt32, imm, is_16bit);
}

// Trapped instructions.

/// `cond` is the condition that applied: that of the IT block for a T32 WFI inside one, else "always".
constexpr uint32_t syn_wfi(bool is_16bit, uint32_t cond = 0xe) {
    return syn_make(ExceptionClass::WFxTrap, (0x10u | cond) << 20, is_16bit);
}
constexpr uint32_t syn_bxj_trap(unsigned rm) { return syn_make(ExceptionClass::BxjTrap, SYN_CONDITION_PASSED | rm); }
constexpr uint32_t syn_sve_access_trap() { return syn_make(ExceptionClass::SveAccess); }

/// `coprocessor` is reported in Hyp mode's syndrome, and in every syndrome before ARMv8.
constexpr uint32_t syn_fp_access_trap(unsigned coprocessor = 0) {
    return syn_make(ExceptionClass::FpAccess, SYN_CONDITION_PASSED | coprocessor);
}

constexpr uint32_t syn_sme_trap(SmeTrapKind kind, bool is_16bit = false) {
    return syn_make(ExceptionClass::SmeTrap, static_cast<uint32_t>(kind), is_16bit);
}

constexpr uint32_t syn_sysreg_trap(unsigned op0, unsigned op1, unsigned crn, unsigned crm, unsigned op2, unsigned rt,
                                   bool is_read) {
    return syn_make(ExceptionClass::SystemRegister,
                    op0 << 20 | op2 << 17 | op1 << 14 | crn << 10 | rt << 5 | crm << 1 | is_read);
}

/// MRC, MCR or VMRS: `ec` is Cp15Access, Cp14Access or FpIdAccess.
constexpr uint32_t syn_coprocessor_trap(ExceptionClass ec, unsigned opc1, unsigned crn, unsigned crm, unsigned opc2,
                                        unsigned rt, bool is_read) {
    return syn_make(ec, SYN_CONDITION_PASSED | opc2 << 17 | opc1 << 14 | crn << 10 | rt << 5 | crm << 1 | is_read);
}

/// MRRC or MCRR: `ec` is Cp15Access64 or Cp14Access64.
constexpr uint32_t syn_coprocessor_trap64(ExceptionClass ec, unsigned opc1, unsigned crm, unsigned rt, unsigned rt2,
                                          bool is_read) {
    return syn_make(ec, SYN_CONDITION_PASSED | opc1 << 16 | rt2 << 10 | rt << 5 | crm << 1 | is_read);
}

// Aborts. `flags` is any of SYN_SAME_EL, SYN_EA, SYN_CM, SYN_S1PTW and SYN_WNR.

constexpr uint32_t syn_insn_abort(uint32_t flags, unsigned fsc) {
    return syn_make(ExceptionClass::InsnAbort, flags | fsc);
}
constexpr uint32_t syn_data_abort(uint32_t flags, unsigned fsc) {
    return syn_make(ExceptionClass::DataAbort, flags | fsc);
}

/// What a translator records of a load or store of one register, so that a stage-2 abort can describe it to EL2.
constexpr uint32_t syn_data_abort_template(unsigned log2_size, bool sign_extend, unsigned rt, bool is_64bit_reg,
                                           bool acquire_release, bool is_16bit) {
    return syn_make(
        ExceptionClass::DataAbort,
        SYN_ISV | log2_size << 22 | sign_extend << 21 | rt << 16 | is_64bit_reg << 15 | acquire_release << 14,
        is_16bit);
}

// Debug exceptions. raise_exception_debug() adds SYN_SAME_EL.

constexpr uint32_t syn_breakpoint() { return syn_make(ExceptionClass::Breakpoint, SYN_FSC_DEBUG); }

constexpr uint32_t syn_watchpoint(bool is_write) {
    return syn_make(ExceptionClass::Watchpoint, (is_write ? SYN_WNR : 0) | SYN_FSC_DEBUG);
}

/// `stepped` says that an instruction ran, and then `was_load_exclusive` is valid.
constexpr uint32_t syn_software_step(bool stepped, bool was_load_exclusive) {
    return syn_make(ExceptionClass::SoftwareStep, (stepped ? SYN_ISV : 0) | was_load_exclusive << 6 | SYN_FSC_DEBUG);
}

}  // namespace zova
