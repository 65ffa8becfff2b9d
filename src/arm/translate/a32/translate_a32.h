// What the A32 and T32 translators share: register access with the PC's read offset, writes to the PC that may
// change the instruction set, flag-setting arithmetic and the ends of their blocks.

#pragma once

#include "arm/cpu/state.h"
#include "arm/translate/translate.h"

namespace zova {

extern const TranslatorOps arm_translator_ops;
extern const TranslatorOps thumb_translator_ops;

/// The bytes of the current instruction: 2 or 4.
inline int curr_insn_len(const DisasContext* s) { return s->pc_next - s->pc_curr; }

/// Makes sure that the label that a failed condition goes to exists.
void arm_gen_condlabel(DisasContext* s);

/// A register as the instruction reads it: the PC reads as the instruction's address plus 8, or 4 in Thumb state.
TCGv_i32 load_reg(DisasContext* s, int reg);
void load_reg_var(DisasContext* s, TCGv_i32 dest, int reg);
/// The address of the current instruction's PC-relative operand: the PC as it reads, word aligned.
TCGv_i32 add_reg_for_lit(DisasContext* s, int reg, int offset);

/// Writes a register. A write to the PC ends the block and stays in the current instruction set; on M profile SP
/// keeps its low two bits clear.
void store_reg(DisasContext* s, int reg, TCGv_i32 value);
/// On M profile with stack-limit checking, the fault of a new SP below the active stack's limit, before the SP or
/// the memory below it is written.
void gen_sp_limit_check(DisasContext* s, TCGv_i32 new_sp);
/// Writes SP after the stack-limit check of its new value.
void store_sp_checked(DisasContext* s, TCGv_i32 value);
/// The same, but a write to the PC sets the instruction set from bit 0, as BX does.
void store_reg_bx(DisasContext* s, int reg, TCGv_i32 value);
/// For loads: interworking from ARMv5, and on M profile a possible exception return.
void store_reg_from_load(DisasContext* s, int reg, TCGv_i32 value);

/// BX: the PC and the Thumb state from `value`.
void gen_bx(DisasContext* s, TCGv_i32 value);
/// BX that may be an M-profile exception return: the block then ends by checking for a magic value.
void gen_bx_excret(DisasContext* s, TCGv_i32 value);
/// A branch to `diff` bytes from the current instruction.
void gen_jmp(DisasContext* s, int64_t diff);
/// Ends the block with a jump of `diff` bytes, chained through `slot` where that is possible.
void gen_a32_goto_tb(DisasContext* s, int slot, int64_t diff);
/// Follows a change to state that the block flags depend on; the block must end after the instruction.
void gen_rebuild_hflags(DisasContext* s, bool new_el);

// Arithmetic that sets the flags. `dest` may be either operand.
void gen_logic_CC(TCGv_i32 value);
void gen_add_CC(TCGv_i32 dest, TCGv_i32 t0, TCGv_i32 t1);
void gen_adc_CC(TCGv_i32 dest, TCGv_i32 t0, TCGv_i32 t1);
void gen_sub_CC(TCGv_i32 dest, TCGv_i32 t0, TCGv_i32 t1);
void gen_sbc_CC(TCGv_i32 dest, TCGv_i32 t0, TCGv_i32 t1);
void gen_add_carry(TCGv_i32 dest, TCGv_i32 t0, TCGv_i32 t1);
void gen_sub_carry(TCGv_i32 dest, TCGv_i32 t0, TCGv_i32 t1);

/// An exception return: the PC from `pc`, the CPSR from the SPSR.
void gen_exception_return(DisasContext* s, TCGv_i32 pc);
/// The same with the CPSR from `cpsr`, as RFE does.
void gen_rfe(DisasContext* s, TCGv_i32 pc, TCGv_i32 cpsr);
/// ERET: from ELR_hyp at EL2, and from LR elsewhere.
void gen_eret(DisasContext* s);
/// WFI, in either of its encodings: the block ends with the PC at the next instruction, where the CPU goes on when
/// it wakes, and the WFI's own IT state kept for a trap to report.
void gen_wfi(DisasContext* s);

/// MRS of the CPSR or SPSR into `rd`; false if the encoding is unallocated.
bool gen_mrs(DisasContext* s, bool spsr, int rd);
/// MSR of the fields in `fields` (bit 0 for the control byte up to bit 3 for the flags); false if unallocated.
bool gen_msr(DisasContext* s, bool spsr, int fields, TCGv_i32 value);
/// Writes the CPSR bits in `mask` and ends the block.
void gen_set_cpsr(DisasContext* s, uint32_t mask, TCGv_i32 value);

/// A 32-bit address as the guest address of an access.
TCGv gen_guest_address(TCGv_i32 address);
/// Accesses through the block's translation regime, or through `mem_index`.
void gen_load(DisasContext* s, TCGv_i32 dest, TCGv_i32 address, MemOp op, int mem_index = -1);
void gen_store(DisasContext* s, TCGv_i32 value, TCGv_i32 address, MemOp op, int mem_index = -1);
/// The translation regime of LDRT and the other unprivileged accesses.
int get_a32_user_mem_index(const DisasContext* s);

// The FP and SIMD registers, which AArch32 sees as 32 doubles and the first 32 singles in them.
constexpr uint32_t vfp_dreg_offset(int reg) {
    return offsetof(ARMCPUState, vfp.zregs) + (reg >> 1) * sizeof(ARMVectorReg) + (reg & 1) * 8;
}
/// Single 32 is the low half of D16, which only VMOV of a pair from S31 reaches.
constexpr uint32_t vfp_sreg_offset(int reg) { return vfp_dreg_offset(reg >> 1) + (reg & 1) * 4; }

/// A single or half zero-extended, or a double.
TCGv_i64 vfp_load(MemOp size, int reg);
/// A half is written with the top half of its single clear.
void vfp_store(MemOp size, int reg, TCGv_i64 value);

/// The checks before an FP or SIMD instruction. False once the exception that they call for has been emitted; the
/// handler then returns true and emits nothing more.
bool vfp_access_check(DisasContext* s);
/// A profile: `ignore_disabled` for the registers that VMRS and VMSR reach while FPEXC.EN is clear.
bool vfp_access_check_a(DisasContext* s, bool ignore_disabled);
/// M profile: `skip_context_update` leaves the FP context as it is, for the instructions that save it.
bool vfp_access_check_mprofile(DisasContext* s, bool skip_context_update);
/// vfp_access_check() for the Advanced SIMD instructions that are not also FP instructions, which the CPU's controls
/// before ARMv8 can refuse or trap on their own.
bool asimd_access_check(DisasContext* s);

/// Whether D16 to D31 can be named: the CPU has them and CPACR does not hide them.
inline bool vfp_has_d32(const DisasContext* s) { return dc_has(s, aa32_simd_r32) && !s->d32_hidden; }

/// Emits an instruction whose condition, if any, has been dealt with. False if the encoding is unallocated.
bool disas_arm_insn(DisasContext* s, uint32_t insn);
/// The same for a Thumb instruction; one of 32 bits has its first halfword on top.
bool disas_thumb_insn(DisasContext* s, uint32_t insn, bool is_32bit);

/// The decoders of A32 words: conditional ones, and those whose condition field is all ones.
bool disas_a32(DisasContext* s, uint32_t insn);
bool disas_a32_uncond(DisasContext* s, uint32_t insn);
/// The moves to and from the system registers of coprocessors 14 and 15, in A32 words.
bool disas_a32_coprocessor(DisasContext* s, uint32_t insn);
/// The decoders of Thumb instructions of 16 bits, and of 32 bits with the first halfword on top.
bool disas_t16(DisasContext* s, uint32_t insn);
bool disas_t32(DisasContext* s, uint32_t insn);
/// Modes and exceptions.
bool disas_a32_system(DisasContext* s, uint32_t insn);
bool disas_a32_system_uncond(DisasContext* s, uint32_t insn);
bool disas_t32_system(DisasContext* s, uint32_t insn);
bool disas_t16_system(DisasContext* s, uint32_t insn);
/// Floating point: arithmetic and conversions; unconditional forms; loads, stores and moves.
bool disas_vfp(DisasContext* s, uint32_t insn);
bool disas_vfp_uncond(DisasContext* s, uint32_t insn);
bool disas_vfp_move(DisasContext* s, uint32_t insn);
/// Neon: data processing and element and structure loads and stores, in their A32 forms.
bool disas_neon_dp(DisasContext* s, uint32_t insn);
bool disas_neon_ls(DisasContext* s, uint32_t insn);
/// The Neon instructions that A32 and T32 encode alike, in the unconditional coprocessor space.
bool disas_neon_shared(DisasContext* s, uint32_t insn);
/// The coprocessor 0 and 1 words of XScale cores. Always true: a refused word has had its exception emitted.
bool disas_xscale_insn(DisasContext* s, uint32_t insn);
/// The instructions of M-profile cores only: of 16 and 32 bits, and the coprocessor space ahead of all others.
bool disas_t16_m(DisasContext* s, uint32_t insn);
bool disas_t32_m(DisasContext* s, uint32_t insn);
bool disas_m_nocp(DisasContext* s, uint32_t insn);
/// The halves of BL and BLX on cores without Thumb-2.
bool disas_t16_thumb1(DisasContext* s, uint32_t insn);
/// The iwMMXt instructions among those words, and the loads and stores of coprocessor 1 in the unconditional space.
/// False, with nothing emitted, for a word that is none of them.
bool disas_iwmmxt_insn(DisasContext* s, uint32_t insn);
/// The M-profile vector instructions.
bool disas_mve(DisasContext* s, uint32_t insn);
/// VCTP and the shifts of general registers and pairs of them, in the 32-bit Thumb space.
bool disas_mve_thumb(DisasContext* s, uint32_t insn);

// The beats of an M-profile vector instruction that are already done, as the ECI bits of the IT state hold them.
enum EciState { ECI_NONE = 0, ECI_A0 = 1, ECI_A0A1 = 2, ECI_A0A1A2 = 4, ECI_A0A1A2B0 = 5 };
/// Leaves the instruction with no beats of a vector instruction, and no registers of a load or store multiple,
/// pending: for the instructions that restart from the beginning whatever part of them was done before.
void clear_eci_state(DisasContext* s);
/// Refuses the reserved ECI values with an INVSTATE UsageFault; false once the fault is emitted. Marks the ECI state
/// as taken into account.
bool mve_eci_check(DisasContext* s);
/// Whether the first beat of the instruction has already run.
bool mve_skip_first_beat(const DisasContext* s);
/// After an instruction whose helper stepped the run-time ECI state: A0A1A2B0 leaves beat A0 of the next one done.
void mve_update_eci(DisasContext* s);
/// The same for an instruction that steps no run-time state: also stores the new ECI state.
void mve_eci_writeback(DisasContext* s);
/// Whether an element move of D register `vn` belongs to a beat that is already done.
bool mve_skip_vmov(const DisasContext* s, int vn, int index, MemOp size);

/// Signal processing.
bool disas_a32_media(DisasContext* s, uint32_t insn);
bool disas_t32_media(DisasContext* s, uint32_t insn);

}  // namespace zova
