// What the A64 decoders share, SVE's and SME's among them: registers, access checks and tag checks.

#pragma once

#include <optional>
#include <vector>

#include "arm/helpers/pauth.h"
#include "arm/translate/translate.h"
#include "jit/exec/tlb_entry.h"

namespace zova {

extern const TranslatorOps aarch64_translator_ops;

/// Translates one instruction word, after the checks that come before decoding. False if no group allocates it.
bool disas_a64(DisasContext* s, uint32_t insn);
bool is_landing_pad(DisasContext* s, uint32_t insn);
bool is_nonstreaming(DisasContext* s, uint32_t insn);

// The decoders of the instruction groups. Each returns false for an encoding that it does not allocate.
bool disas_data_proc_imm(DisasContext* s, uint32_t insn);
bool disas_data_proc_reg(DisasContext* s, uint32_t insn);
bool disas_branch_exc(DisasContext* s, uint32_t insn);
bool disas_system(DisasContext* s, uint32_t insn);
bool disas_load_store(DisasContext* s, uint32_t insn);
bool disas_load_store_ordered(DisasContext* s, uint32_t insn);
bool disas_load_store_tags(DisasContext* s, uint32_t insn);
bool disas_fp_data_proc(DisasContext* s, uint32_t insn);
bool disas_simd_data_proc(DisasContext* s, uint32_t insn);
bool disas_simd_arith(DisasContext* s, uint32_t insn);
bool disas_simd_misc(DisasContext* s, uint32_t insn);
bool disas_simd_move(DisasContext* s, uint32_t insn);
bool disas_crypto(DisasContext* s, uint32_t insn);
bool sve_decode_insn(DisasContext* s, uint32_t insn);  ///< In a64/sve.h.
bool sme_decode_insn(DisasContext* s, uint32_t insn);  ///< In a64/sme.cpp.

// General registers. `sf` asks for all 64 bits; without it a value is the low 32, zero-extended.

constexpr int REG_LR = 30;
constexpr int REG_SP = 31;
constexpr int REG_ZR = 31;

/// The register itself, to read or write. For the zero register this is a temporary that holds zero.
inline TCGv_i64 a64_reg_or_zero(int reg) { return reg == REG_ZR ? tcg_const_i64(0) : cpu_X[reg]; }
inline TCGv_i64 a64_reg_or_sp(int reg) { return cpu_X[reg]; }

/// `pointer` signed or authenticated in place by `helper` (one of the trapping PAC and AUT helpers) under
/// `modifier`, where the block's pointer authentication is active.
void gen_pauth(const DisasContext* s, PauthEmitter* helper, TCGv_i64 pointer, TCGv_i64 modifier);

/// A copy of the register, which the caller may change.
TCGv_i64 a64_read_reg(int reg, bool sf);
TCGv_i64 a64_read_reg_sp(int reg, bool sf);

/// Writes `value` to a register that one of the first two functions gave.
void a64_write_result(TCGv_i64 dest, TCGv_i64 value, bool sf);

/// The operand of the extended-register forms: the extension that `option` encodes, then a left shift.
void gen_extend_and_shift(TCGv_i64 dest, TCGv_i64 source, int option, unsigned shift);

/// The mask that a logical immediate encodes. False if the encoding is reserved.
bool logic_imm_decode_wmask(uint64_t* mask, unsigned immn, unsigned imms, unsigned immr);

// The flags and conditions. Where the flags come from an operation earlier in the block, a condition compares its
// operands or its result.

/// In DisasContext::nzcv_form: the CPU state holds a comparison of 32 or 64 bits (NZCV_SUB32 or NZCV_SUB64), or
/// NZCV_FLAGS with two constants in the operand globals whose comparison says what the flags say for the conditions
/// in `nzcv_compared` (see a64_set_nzcv_comparison_or_flags()).
constexpr uint8_t NZCV_SUB32_OR_FLAGS = 0xfb;
constexpr uint8_t NZCV_SUB64_OR_FLAGS = 0xfc;

/// The bits of a four-bit flags immediate.
enum FlagBit { FLAG_V = 1, FLAG_C = 2, FLAG_Z = 4, FLAG_N = 8 };

/// Operands of a subtraction (or, with `addition`, an addition) of the width's bits whose flags are `nzcv`, where
/// such operands exist. A failed condition of CCMP or CCMN then leaves its flags in the same form as a comparison that
/// was made, and the instructions after it read them from the operands.
std::optional<std::pair<uint64_t, uint64_t>> a64_operands_with_flags(unsigned nzcv, bool addition, bool sf);

/// Records that an operation set the flags: `left` and `right` are its operands, or `left` the result of a logical
/// operation, which ignores `right`. Only the low halves of those of a 32-bit form count.
void a64_set_nzcv_operation(DisasContext* s, NzcvForm form, TCGv_i64 left, TCGv_i64 right);
/// The same for an addition's or subtraction's form with a constant right operand, which a small one keeps in the
/// form's own word.
void a64_set_nzcv_operation_constant(DisasContext* s, NzcvForm form, TCGv_i64 left, uint64_t right);
/// Records that a predicate of `elements` elements was tested under all of them, its active ones the first or the
/// last `count` (NZCV_LEADING or NZCV_TRAILING), for an instruction of a group that forgets the form otherwise.
void a64_set_nzcv_count(DisasContext* s, NzcvForm form, TCGv_i64 count, unsigned elements);
/// Sets the CPU state's form, for an instruction that writes the operands of an operation itself.
void a64_set_nzcv_form(DisasContext* s, NzcvForm form);
/// Makes the flag globals hold the flags, for an instruction that reads them or changes only some of them.
void a64_settle_nzcv(DisasContext* s);
/// For an instruction that is about to write all four flag globals.
void a64_overwrite_nzcv(DisasContext* s);
/// NZCV in bits 31 to 28, read and written.
void a64_get_nzcv(DisasContext* s, TCGv_i32 nzcv);
void a64_set_nzcv(DisasContext* s, TCGv_i32 nzcv);
/// C, as 0 or 1.
void a64_read_carry(DisasContext* s, TCGv_i64 carry);

/// An ARM condition holds when `left` and `right` compare as `cond` says.
struct DisasCompare64 {
    TCGCond cond;
    TCGv_i64 left;
    TCGv_i64 right;
};

DisasCompare64 a64_test_cc(DisasContext* s, int cc);

/// The same, of the low words, where the flags come from a 32-bit comparison or logical operation earlier in the
/// block that one comparison of its low words expresses; otherwise nothing. For a reader of 32-bit values.
struct DisasCompare32 {
    TCGCond cond;
    TCGv_i32 left;
    TCGv_i32 right;
};

std::optional<DisasCompare32> a64_test_cc_narrow(const DisasContext* s, int cc);
void a64_gen_cond_branch(DisasContext* s, int cc, TCGLabel* label);

/// Records the flags of `left` minus `right` of the width's bits where `condition` holds, and the flags `nzcv` (in
/// bits 3 to 0) where it does not, for flags that no comparison or addition of constants gives: the flag globals hold
/// them, and the form of the CPU state says which of the two.
void a64_set_nzcv_comparison_or_flags(DisasContext* s, bool sf, const DisasCompare64& condition, TCGv_i64 left,
                                      TCGv_i64 right, unsigned nzcv);

// Vector registers. A write by an FP or AdvSIMD instruction zeroes the rest of the register, up to the vector length.

constexpr uint32_t vec_full_reg_offset(int reg) {
    return offsetof(ARMCPUState, vfp.zregs) + reg * sizeof(ARMVectorReg);
}

constexpr uint32_t vec_reg_offset(int reg, int element, MemOp size) {
    return vec_full_reg_offset(reg) + (element << (size & MO_SIZE));
}

/// The bytes that an AdvSIMD operation works on.
constexpr uint32_t vec_op_size(bool is_q) { return is_q ? 16 : 8; }

/// One element, into or from a temporary of either width. A read extends it as `memop` says.
template <class V>
void read_vec_element(V dest, int reg, int element, MemOp memop) {
    TCGGen<V>::ld_by_memop(dest, cpu_env, vec_reg_offset(reg, element, memop), memop);
}

/// Leaves the rest of the register alone: a64_clear_vec_high() follows the last element.
template <class V>
void write_vec_element(V source, int reg, int element, MemOp memop) {
    TCGGen<V>::st_by_memop(source, cpu_env, vec_reg_offset(reg, element, memop), memop & MO_SIZE);
}

/// Zeroes the register above its low 16 bytes or, without `is_q`, above its low 8: not again where the instructions
/// before on the main line have and nothing since can have written those bytes (see DisasContext::high_cleared).
void a64_clear_vec_high(const DisasContext* s, int reg, bool is_q);

/// The scalar at the bottom of a register, zero-extended.
TCGv_i64 read_fp_reg(int reg, MemOp size);
/// Writes a zero-extended scalar.
void write_fp_dreg(const DisasContext* s, int reg, TCGv_i64 value);
void write_fp_sreg(const DisasContext* s, int reg, TCGv_i32 value);

/// SCVTF and UCVTF: `value`, a signed doubleword (or, with `is_unsigned`, an unsigned one) with `fraction_bits` of
/// fixed point, as a half, single or double in `result`, rounded under FPCR. A word is extended to a signed
/// doubleword first, whatever its signedness.
void a64_gen_fp_from_fixed(TCGv_i64 result, TCGv_i64 value, MemOp size, bool is_unsigned, int fraction_bits);

// The PC.

/// The address `diff` bytes from the current instruction.
inline void gen_pc_plus_diff(const DisasContext* s, TCGv_i64 dest, int64_t diff) {
    tcg_gen_addi_i64(dest, cpu_pc, pc_displacement(s, diff));
}

/// Ends the block with a jump of `diff` bytes, chained through `slot` where that is possible.
void gen_goto_tb(DisasContext* s, int slot, int64_t diff);

/// For a direct branch of `diff` bytes that the current instruction always takes: goes on translating at its target
/// in the same block where that may be, and returns true. Otherwise the caller ends the block with the jump.
bool gen_run_on(DisasContext* s, int64_t diff);

/// For a conditional branch of `diff` bytes: the label of the block's side exit to its target, which the branch goes
/// to when taken, so that the block goes on with the next instruction when it is not; or null, and the branch ends the
/// block.
TCGLabel* gen_side_exit(DisasContext* s, int64_t diff);

/// For a conditional branch of `diff` bytes that ends the block: the head of the loop that the branch goes round where
/// it is taken, when it leads back to the block's first instruction and the block may loop; or null.
TCGLabel* gen_loop_head(DisasContext* s, int64_t diff);

/// Emits the block's side exits, if it has any, after the rest of the block.
void gen_side_exit_jump(DisasContext* s);

/// Forgets the values in temporaries that instructions keep for those after them, before a label: nothing that
/// the code before a label computed in a temporary may be used after it.
void a64_forget_values(DisasContext* s);

/// In a region, for a branch of `diff` bytes to a start of one of the region's blocks: jumps there, through the test
/// for exit requests, with the PC global as the start expects it. Where that is the code being translated, the
/// branch goes back round a loop within the region.
void gen_region_jump(DisasContext* s, int64_t diff, const RegionHead* head);

/// Whether the instruction after the current one, in the same block, is `word`. Only where the block is in RAM, has
/// room for it and is not instrumented, so that taking both at once changes nothing that can be seen: the block's
/// instruction count and the restart points stay the same.
bool a64_next_insn_is(const DisasContext* s, uint32_t word);
/// Makes `word`, which a64_next_insn_is() found next, the current instruction, with its start as if translated alone.
/// What the caller emitted before is the first instruction's; nothing between the two may trap.
void a64_take_next_insn(DisasContext* s, uint32_t word);

/// Whether a write of DAIF can go on in its block, for a64_gen_unmasked() to follow.
bool a64_unmask_in_block(const DisasContext* s);
/// After a write of DAIF that may have unmasked interrupts, which a64_unmask_in_block() allows: the block goes on, and
/// leaves for the main loop, with the state after the write, where an interrupt is pending. With `debug`, the write may
/// have unmasked debug exceptions too, which begins software step where MDSCR_EL1.SS is set: the block then leaves
/// as well, and the key is built again on the way.
void a64_gen_unmasked(DisasContext* s, bool debug);
/// Emits the ways out of a64_gen_unmasked(), after the block's end.
void a64_emit_unmask_exits(DisasContext* s);

/// Sets PSTATE.BTYPE. It goes back to zero after any instruction that does not end the block.
void gen_set_btype(DisasContext* s, int btype);

/// An address with its top byte ignored as the two bits of `tbi` say.
void gen_top_byte_ignore(const DisasContext* s, TCGv_i64 dest, TCGv_i64 source, int tbi);

/// Follows a change to state that the block flags depend on. The block must end after the instruction.
void gen_a64_rebuild_hflags(DisasContext* s);
/// After a change of PSTATE or SVCR alone, which leaves the keys kept for exceptions' entries and returns.
void gen_a64_rebuild_hflags_after_pstate(DisasContext* s);

// Access checks. One that fails has emitted the trap, and the handler then returns true and emits nothing more.

/// Only whether FP and SIMD are enabled.
bool fp_access_check_only(DisasContext* s);
/// Also whether the instruction is legal in streaming mode.
bool fp_access_check(DisasContext* s);
/// The variant (TranslationBlock::variant) whose runs of double-precision arithmetic test their results, and not the
/// values that enter them: a block whose values lie beyond the windows of those tests is translated again so.
inline constexpr uint8_t A64_VARIANT_RESULTS_TESTED = 1;
/// Double-precision arithmetic computes on the host's unit, inline, where the block's key says that FPCR has the
/// host's modes: the op then gives the soft-float result, and calls the soft-float operation where it must. Where the
/// host has it, the operands and the result stay in its vector registers, so that a result goes to the next operation
/// that reads it without a way through the register file, and instructions that follow one another make a run. Code
/// that a plugin instruments calls the helper, as it does for every other operation. Says whether it emitted the
/// operation.
bool a64_gen_double_inline(DisasContext* s, FloatArith kind, int rd, int rn, int rm, bool negate);
/// Ends a run of double-precision arithmetic (see double_runs.cpp), unless `insn` at pc_curr is its next instruction.
void a64_end_double_run_before(DisasContext* s, uint32_t insn);
/// Ends a run of double-precision arithmetic, if one is open.
void a64_end_double_run(DisasContext* s);
/// Writes `value`, which a load of 8 bytes or fewer gave, to the low 64 bits of D register `reg`, the rest of the
/// register cleared, and notes it for a run that follows to read.
void a64_write_loaded_fp(const DisasContext* s, int reg, TCGv_i64 value);
/// Whether a load of `memop` into an FP register may go straight into a vector register, for
/// a64_write_loaded_fp_vec() to write.
bool a64_loads_fp_into_vector(const DisasContext* s, MemOp memop);
/// As a64_write_loaded_fp(), for a value that a load left in the low bits of `vector`, a lasting 128-bit temporary
/// with zeros above, which becomes the register's: where a64_loads_fp_into_vector() allows it.
void a64_write_loaded_fp_vec(const DisasContext* s, int reg, TCGv_vec vector);
/// The vector temporary that holds the value of D register `reg` in its low 64 bits, as the register file does, which
/// a run of doubles or a load left for the main line, for a store of `memop` to take straight from it; or none.
std::optional<TCGv_vec> a64_fp_value_in_vector(const DisasContext* s, int reg, MemOp memop);
/// Emits the ways one operation at a time of the runs that leave the block by them, after the block's end.
void a64_emit_double_run_tails(DisasContext* s);
/// In a region, between its blocks: emits the ways of the runs so far whose ways go on at `pc` (the instruction after
/// the run), which go on at `resume`, with the PC global at `state`: the label of the start of a block of the
/// region there, which the caller places just after them.
void a64_emit_double_run_tails_resuming(DisasContext* s, uint64_t pc, TCGLabel* resume, uint64_t state);
/// Whether the vCPU's status has the exception flags raised that a run needs to take its results from the host on
/// the main line: the flags stay raised until the guest writes them, so runs translated now mostly stay there.
bool a64_double_runs_keep_main_line(const ARMCPUState* env);
/// Where the ways of a run that leave the main line go on: the instruction after the run, and the address that the
/// PC global holds there, as it did at the run's start (or PC_UNKNOWN).
struct DoubleRunResume {
    uint64_t pc;
    uint64_t pc_save;
};
/// In a region: where the ways of its runs go on, at none of which the region has a start of its blocks yet, in the
/// order of the runs, each place once with the first run's PC global.
std::vector<DoubleRunResume> a64_double_run_resumes(const DisasContext* s);
/// In a region: whether the ways of one of its runs that leave the main line go on at `pc`.
bool a64_double_run_resumes_at(const DisasContext* s, uint64_t pc);
/// Forgets the values that loads and runs of double-precision arithmetic left for the instructions after them, where
/// code may come from elsewhere. No run may be open.
void a64_forget_doubles(DisasContext* s);
/// Whether `cond` holds, where the instruction being translated comes just after a comparison that translation
/// settled (see trans_FCMP() in float.cpp); otherwise nothing.
std::optional<bool> a64_settled_condition(const DisasContext* s, int cond);
/// The D register, by bit, that `insn` writes where it is double arithmetic that a run can hold; 0 otherwise.
uint32_t a64_double_arith_written(uint32_t insn);
/// Whether the block is expected to run on at the target of `branch`, read ahead just after `compare`: where that is
/// an FCMP or FCMPE with zero of one of `doubles`, D registers that double arithmetic wrote just before, and `branch` a
/// B.cond that holds where the value is greater. Translation settles such a comparison where the arithmetic showed the
/// value positive, as it mostly does (a sum of squares before its square root), and the branch then as well.
bool a64_expects_settled_branch(uint32_t compare, uint32_t branch, uint32_t doubles);
/// Ends the window of accesses whose pages one lookup each covers (see load_store.cpp), if one is open: where code
/// may come from elsewhere.
void a64_end_access_run(DisasContext* s);
/// Follows the instruction just fetched into the window of accesses that share lookups, or ends the window.
void a64_follow_access_window(DisasContext* s);
bool sve_access_check(DisasContext* s);
/// Only whether SME is enabled.
bool sme_access_check_only(DisasContext* s);
/// Whether SME and FP are enabled.
bool sme_enabled_check(DisasContext* s);
/// Also whether the bits of SVCR in `required`, SVCR_SM and SVCR_ZA, are set.
bool sme_access_check_svcr(DisasContext* s, unsigned required);

// Memory.

/// The descriptor of a tag check; see MteDesc.
uint32_t mte_descriptor(const DisasContext* s, int mmu_idx, bool is_write, unsigned bytes);

/// Checks the tag of an access to `bytes` in sequence, if it is `tag_checked` and checks are active. Returns a
/// temporary that holds the address to access.
TCGv_i64 gen_a64_mte_check(const DisasContext* s, TCGv_i64 addr, bool is_write, bool tag_checked, unsigned bytes,
                           bool is_unpriv = false);

/// The core MMU index of LDTR and STTR.
int get_a64_user_mem_index(const DisasContext* s);

/// Raises the fault that an access of `bytes` would.
void gen_probe_access(const DisasContext* s, TCGv_i64 addr, MMUAccessType access_type, unsigned bytes = 1);

/// Stores the tag of `tag_source` for one granule at `addr`, or for two.
void gen_store_tag(const DisasContext* s, TCGv_i64 addr, TCGv_i64 tag_source, bool pair);

/// How an address follows from its base register. A REGISTER_OFFSET is for the caller to add.
enum Indexing { OFFSET, PRE_INDEX, POST_INDEX, REGISTER_OFFSET };

constexpr bool writes_back(Indexing indexing) { return indexing == PRE_INDEX || indexing == POST_INDEX; }

struct IndexedAddress {
    TCGv_i64 addr;  ///< A temporary.
    int rn;
    Indexing indexing;
    int64_t offset;
};

IndexedAddress gen_indexed_address(int rn, Indexing indexing, int64_t offset);
/// Updates the base register after the access, if the indexing asks for that.
void gen_writeback(const IndexedAddress& address);

/// A load or store of one general register.
struct GprAccess {
    int rt;
    MemOp memop;  ///< The size, MO_SIGN, and any alignment of its own.
    bool sf;      ///< The register is a 64-bit one.
    bool is_unpriv = false;
    bool acquire_release = false;
    bool iss_valid = true;  ///< A data abort describes the access.
};

/// The `opc` field of most such instructions: 0 stores, 1 loads, and 2 and 3 load with sign extension to 64 and to
/// 32 bits.
constexpr bool gpr_opc_is_allocated(int opc, MemOp size) { return opc < 2 || size < (opc == 2 ? MO_64 : MO_32); }

constexpr GprAccess gpr_access_for_opc(int rt, int opc, MemOp size) {
    return {.rt = rt, .memop = opc >= 2 ? size | MO_SIGN : size, .sf = opc == 2 || size == MO_64};
}

/// An access of a window (see load_store.cpp): at its base register plus its offset, through the addend of its page's
/// zova_page_addend.
struct KeptAccess {
    TCGv_i64 addend;
    TCGv_i64 base;
    int32_t offset;

    KeptAccess after(int64_t bytes) const { return {addend, base, int32_t(offset + bytes)}; }
};

/// With `kept`, the access is one of a window, at the same address as `addr`; otherwise it is at `addr` plus `offset`.
void do_gpr_ld(DisasContext* s, TCGv_i64 addr, const GprAccess& access, const KeptAccess* kept = nullptr,
               int32_t offset = 0);
void do_gpr_st(DisasContext* s, TCGv_i64 addr, const GprAccess& access, const KeptAccess* kept = nullptr,
               int32_t offset = 0);

}  // namespace zova
