// What the translators of all the ARM instruction sets share: the state of one block's translation, the globals,
// conditions, exceptions and the ways in which a block ends. docs/instructions.md tells how decoders are written.
//
// Blocks are position independent. The PC global holds the address of some instruction of the block, `pc_save` says
// which, and every address that the guest sees is that global plus a displacement.

#pragma once

#include <cstddef>

#include "arm/cpu/mmu_index.h"
#include "arm/cpu/state.h"
#include "base/util/assertions.h"
#include "base/util/bitfield.h"
#include "base/util/fixed_vector.h"
#include "jit/exec/translator.h"
#include "jit/tcg/op.h"

namespace zova {

class ARMCPRegTable;

/// The execution engine's hooks.
void arm_translate_init();
void arm_translate_block(CPU* cpu, TranslationBlock* tb, int max_insns, uint64_t pc, const void* host_pc);
bool arm_may_be_returned_to(uint32_t flags, uint64_t pc, const void* host_pc);

// Ways to end a block, beyond the generic ones.
constexpr DisasJumpType DISAS_JUMP{DISAS_TARGET_0};             ///< The PC global holds a computed target.
constexpr DisasJumpType DISAS_UPDATE_EXIT{DISAS_TARGET_0 + 1};  ///< Advance the PC, then return to the main loop.
constexpr DisasJumpType DISAS_WFI{DISAS_TARGET_0 + 2};
constexpr DisasJumpType DISAS_SWI{DISAS_TARGET_0 + 3};
constexpr DisasJumpType DISAS_WFE{DISAS_TARGET_0 + 4};
constexpr DisasJumpType DISAS_HVC{DISAS_TARGET_0 + 5};
constexpr DisasJumpType DISAS_SMC{DISAS_TARGET_0 + 6};
constexpr DisasJumpType DISAS_YIELD{DISAS_TARGET_0 + 7};
constexpr DisasJumpType DISAS_BX_EXCRET{DISAS_TARGET_0 + 8};  ///< M profile: a jump that may be an exception return.
constexpr DisasJumpType DISAS_EXIT{DISAS_TARGET_0 + 9};       ///< Return to the main loop; the PC is already written.
constexpr DisasJumpType DISAS_UPDATE_NOCHAIN{DISAS_TARGET_0 + 10};  ///< Advance the PC, then look the next block up.

/// In `pc_save`: the PC global holds a computed value.
constexpr uint64_t PC_UNKNOWN = ~uint64_t{0};

/// A label, with the `pc_save` that holds where it is placed.
struct DisasLabel {
    TCGLabel* label;
    uint64_t pc_save;
};

/// In DisasContext::nzcv_form: the code emitted so far may leave the flags in any form.
constexpr uint8_t NZCV_FORM_UNKNOWN = 0xff;

/// Starts as all zeros. Fields without a comment are the block flags of the same name, in arm/cpu/tb_flags.h.
struct DisasContext : DisasContextBase {
    // The CPU.
    const ARMIdRegisters* isar;
    const ARMCPRegTable* cp_regs;
    uint64_t features;
    uint8_t dcz_blocksize;  ///< DC ZVA clears 4 << this many bytes.

    // The current instruction.
    uint64_t pc_curr;
    uint64_t pc_save;  ///< The address that the PC global holds, or PC_UNKNOWN.
    uint32_t insn;
    TCGOp* insn_start;     ///< Null once its syndrome has been recorded.
    bool is_ldex;          ///< It is a load-exclusive, which a software step reports.
    bool is_nonstreaming;  ///< It is illegal in streaming mode.
    // An instruction raises at most one access exception: these record that its checks have run.
    bool fp_access_checked;
    bool sve_access_checked;

    // Both execution states.
    bool aarch64;
    ARMMMUIdx mmu_idx;
    int current_el;
    bool user;       ///< At EL0.
    MemOp be_data;   ///< MO_BE or MO_LE.
    int fp_excp_el;  ///< Where FP and SIMD instructions trap to, or 0.
    bool align_mem;
    bool ss_active;
    bool pstate_ss;
    bool pstate_il;
    bool sme_trap_nonstreaming;
    bool hflags_stale;  ///< The code emitted so far may have changed the CPU's block flags.

    // AArch64.
    /// FPCR's modes are those in which the host's unit computes double-precision arithmetic, throughout the block.
    bool fp_host_modes;
    /// Runs of double arithmetic test their results, not the values that enter them: the block is the variant of
    /// A64_VARIANT_RESULTS_TESTED. See double_runs.cpp.
    bool double_results_tested;
    uint8_t tbii;
    uint8_t tbid;
    uint8_t tcma;
    /// Loads and stores through base registers, among the instructions that follow one another, that share the
    /// lookups in the TLB of the pages that they lie in; see load_store.cpp.
    struct KeptPages {
        static constexpr int MAX_PAGES = 4;
        static constexpr int MAX_INSNS = 64;
        struct Page {
            int rn;
            PageAccesses kinds;  ///< Of its accesses.
            bool looked_up;
            int left;           ///< Its accesses still to come.
            int64_t low, high;  ///< The offsets from the base, as it was at the page's first access, that it covers.
            TCGv_i64 addend;
        };
        FixedVector<Page, MAX_PAGES> pages;
        struct Access {
            int8_t page;  ///< Or -1 for an instruction that accesses nothing.
            int8_t rn;    ///< Its base register, one of its page's.
            bool is_store;
            int16_t offset;
            int16_t bytes;
        };
        struct Insn {
            uint64_t pc;  ///< One after another, but for a branch that the block is expected to follow.
            uint32_t word;
            Access access;
        };
        /// Of the window, read ahead from its first access; none when there is no window.
        FixedVector<Insn, MAX_INSNS> insns;
        size_t at;  ///< The instruction being translated.
    } kept;
    /// What the main line knows of a double that a run computed or tested: nothing; that it is finite and below
    /// 2^(hi + 1) in magnitude, perhaps zero or subnormal; or that it is normal, with an unbiased exponent from lo to
    /// hi. See double_runs.cpp.
    struct DoubleBound {
        enum Kind : uint8_t { unknown, finite, normal } kind;
        bool nonnegative;  ///< Where normal.
        int16_t lo, hi;
    };
    /// A run of double-precision arithmetic, one instruction after another, computed on the host's unit with one
    /// test of all its results; see double_runs.cpp.
    struct DoubleRun {
        static constexpr int MAX_OPS = 16;
        int left;          ///< Instructions of the run still to come; none when there is no run.
        uint64_t next_pc;  ///< Of the next one.
        struct Op {
            uint8_t kind, rd, rn, rm;
            bool negate;
        };
        FixedVector<Op, MAX_OPS> ops;  ///< Those translated so far.
        /// The operations that the block's words make from here, as the run's start found them, for what each
        /// result is read by later.
        FixedVector<Op, MAX_OPS> planned;
        /// The operations of the runs after it in the block, as far as the instructions between them keep the values
        /// that runs leave (see double_runs.cpp), with each D register that a load between them writes as an operation
        /// of kind FloatArith::count that only writes it: for what the run's values are read by after its end.
        FixedVector<Op, 48> later;
        uint32_t written;       ///< The D registers that the run writes, by bit.
        uint32_t computed;      ///< Those whose value in `value` is one of the run's results, by bit.
        TCGv_vec value[32];     ///< The value of each D register that the run has read or written so far, or null.
        DoubleBound bound[32];  ///< What is known of each of those values.
        /// The exponents' tests of its values so far, one for each window, and a value that waits for the next of
        /// its window.
        TCGv_vec range[4];
        TCGv_vec unpaired[4];
        uint32_t unpaired_gone;  ///< By window: the value waiting there is no register's any more.
        TCGLabel* again;         ///< Where it is done again with its results' tests, where its own tests failed.
        TCGLabel* alone;         ///< Where it is done one operation at a time.
        TCGLabel* probed;        ///< Where a probe's count of guesses runs out (translator_count_guess()), or null.
        /// Where those ways leave the block, after the block's end, or null where it comes back to the main line. In a
        /// region, whose side exits may become its blocks, the way leaves by a direct jump of its own, and this is
        /// `again`.
        TCGLabel* exit;
        uint64_t exit_pc;       ///< The address that the exit goes to.
        uint64_t pc_save;       ///< As it was at the run's start.
        uint32_t high_cleared;  ///< The same.
    } double_run;
    /// Runs whose way one operation at a time leaves the block; it is emitted after the block's end.
    struct DoubleRunTail {
        TCGLabel* again;
        TCGLabel* alone;
        TCGLabel* probed;
        TCGLabel* exit;
        uint64_t last_pc, next_pc, exit_pc, pc_save;
        FixedVector<DoubleRun::Op, DoubleRun::MAX_OPS> ops;
    };
    FixedVector<DoubleRunTail, 2 * TB_SIDE_EXITS> double_run_tails;
    /// Writes of DAIF that go on in their block: each leaves by a way of its own, after the block's end, where an
    /// interrupt is pending once it ran (see a64_gen_unmasked()).
    struct UnmaskExit {
        TCGLabel* label;
        uint64_t pc;       ///< Of the write.
        uint64_t pc_save;  ///< As it was there.
        bool debug;        ///< It may have unmasked debug exceptions.
    };
    FixedVector<UnmaskExit, 4> unmask_exits;
    /// The D registers that the loads just before a run wrote, each with the value it wrote, so that the run takes
    /// them from general registers and not back from the register file; see double_runs.cpp.
    mutable struct LoadedDoubles {
        uint32_t held;       ///< By bit.
        uint32_t in_vector;  ///< Of those, the ones whose value is in `vector`, and not in `value`.
        TCGv_i64 value[32];
        TCGv_vec vector[32];  ///< 128 bits: the value, and zeros above it.
    } loaded_doubles;
    /// The D registers whose values runs left in vector registers, the register file holding the same, so that a
    /// later run takes them from there; see double_runs.cpp.
    mutable struct HeldDoubles {
        uint32_t held;  ///< By bit.
        TCGv_vec value[32];
        DoubleBound bound[32];  ///< What the runs' tests showed of each.
        /// A run before, on the main line, found the exception flags that the host's unit leaves alone set already:
        /// they stay set, so a run after it in the block does not test them again.
        bool flags_set;
    } held_doubles;
    /// The vector registers that are zero above their low 8 bytes on the main line, having been cleared there by the
    /// instructions before, which wrote only their low 8 bytes; only while `high_cleared_kept` (see double_runs.cpp).
    mutable uint32_t high_cleared;
    mutable bool high_cleared_kept;
    /// The flags, in bits 31 to 28, that a comparison settled by translation left for the instruction at
    /// `nzcv_settled_pc`, the next, alone (see float.cpp).
    uint32_t nzcv_settled;
    uint64_t nzcv_settled_pc;
    bool unpriv;
    bool pauth_active;
    bool pauth_traps;  ///< Those of its instructions whose key is enabled trap at this level.
    bool ata;
    bool mte_active[2];  ///< For ordinary accesses, and for unprivileged ones.
    bool zva_allowed;
    bool tvm;
    bool sp_elx;
    bool naa;  ///< SCTLR_ELx.nAA: see the ordered accesses
    bool trvm;
    bool bt;
    bool guarded_page;  ///< Branch targets are checked in the block's page.
    uint8_t btype;      ///< PSTATE.BTYPE, as the code emitted so far leaves it.
    bool is_return;     ///< The block ends with a return, which the last call may have predicted.
    /// The block ends with a jump to the address in the pc as the register held it, whose tag is still to be taken
    /// off where it is not the one that the jump predicted (see a64_untag_pc()).
    bool pc_tagged;
    int sve_excp_el;
    int sme_excp_el;
    int vl;   ///< The vector length in bytes; 16 without SVE.
    int svl;  ///< The streaming vector length in bytes.
    bool pstate_sm;
    bool pstate_za;
    uint8_t nzcv_form;  ///< The NzcvForm that the code emitted so far leaves in the CPU state, or NZCV_FORM_UNKNOWN.
    uint32_t nzcv_constant;  ///< The constant of an A64 form that holds one.
    /// The A64 instruction of a group that may change the flags without saying so kept `nzcv_form` up to date.
    bool nzcv_form_kept;
    /// The code on the way here has cleared the mark that the Z and P registers' bits beyond 128 are zero.
    bool long_vectors_noted;
    /// The P registers, by bit, that a WHILE of the block wrote: a store that one governs is most often of part of
    /// the vector. A guess for the layout of the code alone, which need not be kept exact.
    uint16_t while_predicates;
    /// Of an A64 form that may be NZCV_FLAGS: the conditions, by bit, that the comparison of the operand globals
    /// says either way.
    uint16_t nzcv_compared;
    /// In a region: the translation has just run on through a direct branch, whose target becomes a start of the
    /// region's blocks (see translator_region_place_head()).
    bool ran_on;
    /// In a region: the region translates copies of the code after its runs of double-precision arithmetic, which the
    /// runs' ways that leave the main line go on at (see a64_double_run_resumes()), since the vCPU's status sent the
    /// runs there where the region was formed.
    bool region_copies;
    /// In a region: the block being translated is such a copy.
    bool region_copy;
    /// In a region: the instructions of its first page that a direct branch on the page leads back to, by bit of their
    /// index there, read before the region is translated; see a64_find_loop_tops().
    uint64_t loop_tops[4096 / 4 / 64];

    // AArch32.
    bool thumb;
    uint64_t page_start;
    bool condjmp;  ///< The instruction is conditional, and goes to `condlabel` if the condition fails.
    DisasLabel condlabel;
    int condexec_mask;  ///< IT[3:0], shifted left by one.
    int condexec_cond;  ///< IT[7:4].
    uint32_t svc_imm;   ///< Of a pending DISAS_SWI or DISAS_HVC.
    /// Of a pending DISAS_WFI: the IT state of the WFI itself, which a trap reports.
    uint32_t wfi_it_state;
    bool sctlr_b;
    bool ns;
    bool hstr_active;
    bool vfp_enabled;
    bool asimd_undef;     ///< Advanced SIMD alone is undefined.
    bool d32_hidden;      ///< D16 to D31 cannot be named.
    bool asimd_trap_el2;  ///< Advanced SIMD alone traps to Hyp mode.
    bool fp_trap_hyp;     ///< The FP unit's trap to EL2 goes to Hyp mode.
    bool setend_undef;    ///< SETEND is undefined.
    bool it_disabled;     ///< IT may make only one permitted 16-bit instruction conditional.
    bool bp_mismatch;     ///< An address mismatch breakpoint may stop any instruction.
    int vec_len;
    int vec_stride;
    int c15_cpar;

    // M profile.
    int eci;           ///< The beats of the instruction that are already done.
    bool eci_handled;  ///< The instruction has taken `eci` into account.
    bool m_handler_mode;
    bool m_secure;
    bool m_stackcheck;
    bool m_fpccr_s_wrong;
    bool m_new_fp_ctxt_needed;
    bool m_lspact;
    bool mve_no_pred;
};

static_assert(std::is_trivially_destructible_v<DisasContext>, "a fault on a fetch jumps out of the translation");

// The globals. The flags have the form that ARMCPUState describes.
extern TCGv_i32 cpu_R[16];
extern TCGv_i32 cpu_CF, cpu_NF, cpu_VF, cpu_ZF;
/// NzcvForm and its operands: see ARMCPUState. AArch32 code always finds the flags in the four globals above.
extern TCGv_i32 cpu_nzcv_form;
extern TCGv_i64 cpu_nzcv_left, cpu_nzcv_right;
extern TCGv_i64 cpu_exclusive_addr, cpu_exclusive_val, cpu_exclusive_high;
extern TCGv_i64 cpu_X[32];  ///< The last is the stack pointer.
extern TCGv_i64 cpu_pc;

/// Whether the CPU has a feature: `dc_has(s, aa64_sve)`, `dc_has(s, ARM_FEATURE_M)`.
inline bool dc_has(const DisasContext* s, IsarPredicate test) { return test(*s->isar); }
inline bool dc_has(const DisasContext* s, ARMFeature feature) { return s->features & arm_feature_bit(feature); }

/// Whether other vCPUs run at the same time as this block.
inline bool dc_is_parallel(const DisasContext* s) { return tb_cflags(s->tb) & CF_PARALLEL; }

/// Whether an instruction here that asks for semihosting gets it.
bool dc_semihosting_enabled(const DisasContext* s);

// For the block hooks.

/// Fills in the CPU, the fields of both execution states, and `pc_save`.
void arm_init_disas_context(DisasContext* s, CPU* cpu);
/// Starts the next instruction. `it_state` is what a fault in it restores that field of the CPU state to.
void arm_gen_insn_start(DisasContext* s, uint32_t it_state);
/// Lowers `max_insns` to the instructions of four bytes that are left in the page.
void arm_bound_block_to_page(DisasContext* s);
void arm_tr_disas_log(const DisasContextBase* base, CPU* cpu, FILE* log);

// The PC and labels.

/// What to add to the PC global to get the address `diff` bytes from the current instruction.
inline int64_t pc_displacement(const DisasContext* s, int64_t diff) {
    assert(s->pc_save != PC_UNKNOWN);
    return s->pc_curr - s->pc_save + diff;
}

/// Sets the PC global of the block's execution state to `diff` bytes from the current instruction.
void gen_update_pc(DisasContext* s, int64_t diff);

inline DisasLabel gen_disas_label(const DisasContext* s) { return {gen_new_label(), s->pc_save}; }

inline void set_disas_label(DisasContext* s, DisasLabel label) {
    gen_set_label(label.label);
    s->pc_save = label.pc_save;
}

/// The IT state of the instruction being translated, as the CPU state holds it.
inline uint32_t dc_it_state(const DisasContext* s) { return s->condexec_cond << 4 | s->condexec_mask >> 1; }

/// Writes the Thumb IT state back, if there is any.
void gen_set_condexec(const DisasContext* s);

// Conditions.

enum ARMCondition {
    // clang-format off
    COND_EQ, COND_NE, COND_CS, COND_CC, COND_MI, COND_PL, COND_VS, COND_VC,
    COND_HI, COND_LS, COND_GE, COND_LT, COND_GT, COND_LE, COND_AL, COND_NV,
    // clang-format on
};

/// An ARM condition holds when `value` compares with 0 as `cond` says. `value` may be a flag global itself.
struct DisasCompare {
    TCGCond cond;
    TCGv_i32 value;
};

/// The four flags in the form of the globals: in the globals themselves, or in temporaries worked out elsewhere.
struct FlagValues {
    TCGv_i32 n, z, c, v;
};

DisasCompare arm_flags_compare(const FlagValues& flags, int cc);
/// From the flag globals.
DisasCompare arm_cond_compare(int cc);
/// Branches if the condition holds.
void arm_gen_cond_branch(int cc, TCGLabel* label);

/// Sets the flags from bits 31 to 28 of a word, and makes such a word of them.
void gen_set_nzcv(TCGv_i32 nzcv);
void gen_get_nzcv(TCGv_i32 nzcv);

// Exceptions. Those that take the context bring the CPU state up to date first, with the PC `diff` bytes from the
// current instruction, and end the block.

void gen_exception(int excp, uint32_t syndrome);
void gen_exception_el_v(int excp, uint32_t syndrome, TCGv_i32 target_el);
void gen_exception_internal(int excp);

void gen_exception_insn(DisasContext* s, int64_t diff, int excp, uint32_t syndrome);
void gen_exception_insn_el(DisasContext* s, int64_t diff, int excp, uint32_t syndrome, int target_el);
void gen_exception_insn_el_v(DisasContext* s, int64_t diff, int excp, uint32_t syndrome, TCGv_i32 target_el);
void gen_exception_internal_insn(DisasContext* s, int excp);
void gen_exception_bkpt_insn(DisasContext* s, uint32_t syndrome);
void gen_undefined_insn(DisasContext* s);

// Barriers.

/// What a DSB does besides ordering memory: it completes the TLB flushes that this vCPU broadcast. Where the other
/// vCPUs may still have theirs to do, the DSB leaves guest code, waits for them, and runs again. Otherwise it costs
/// only the test of a byte.
void gen_dsb_tlb_wait();

// Software step.

void set_pstate_bits(uint32_t bits);
void clear_pstate_bits(uint32_t bits);
/// Records that the stepped instruction has run, if one is being stepped.
void gen_ss_advance(DisasContext* s);
/// Raises the step exception after the stepped instruction. The PC is already up to date.
void gen_step_complete_exception(DisasContext* s);
/// If a step exception is due before the block's first instruction, raises it and returns true.
bool gen_pending_step_exception(DisasContext* s);

// Memory.

inline int get_mem_index(const DisasContext* s) { return arm_to_core_mmu_idx(s->mmu_idx); }

/// Adds the byte order and, where all accesses must be aligned and `op` asks for nothing else, natural alignment.
inline MemOp finalize_memop(const DisasContext* s, MemOp op) {
    return op | s->be_data | (s->align_mem && !(op & MO_AMASK) ? MO_ALIGN : MO_UNALN);
}

/// Alignment to 2^`log2_bytes` bytes; more than 16 is not enforced.
MemOp pow2_align(unsigned log2_bytes);

/// Records, at most once, what a data abort in this instruction reports; see syn_data_abort_template().
void disas_set_insn_syndrome(DisasContext* s, uint32_t syndrome);

// Floating point.

enum ARMFPStatusFlavour { FP_STATUS_FPCR, FP_STATUS_FPCR_HALF, FP_STATUS_STANDARD, FP_STATUS_STANDARD_HALF };

TCGv_ptr fpstatus_ptr(ARMFPStatusFlavour flavour);
/// The status that FPCR governs for elements of a size.
inline TCGv_ptr fpstatus_ptr_for(MemOp size) {
    return fpstatus_ptr(size == MO_16 ? FP_STATUS_FPCR_HALF : FP_STATUS_FPCR);
}

/// FPCR.AHP, as 0 or 1.
TCGv_i32 get_ahp_flag();

/// Gives a status another rounding mode, and returns the old one for gen_restore_rmode().
TCGv_i32 gen_set_rmode(FloatRoundMode mode, TCGv_ptr status);
void gen_restore_rmode(TCGv_i32 old_mode, TCGv_ptr status);

/// Swaps the halves of every group of twice `distance` bits of `d`, where `lower` marks the groups' lower halves;
/// `scratch` is overwritten.
void gen_swap_bit_groups(TCGv_i32 d, TCGv_i32 scratch, uint64_t lower, int distance);
void gen_swap_bit_groups(TCGv_i64 d, TCGv_i64 scratch, uint64_t lower, int distance);

/// `value` with the order of its bits reversed, as RBIT gives it: inline, a byte swap and three exchanges of
/// ever smaller groups of bits within each byte.
void gen_reverse_bits(TCGv_i32 dest, TCGv_i32 value);
void gen_reverse_bits(TCGv_i64 dest, TCGv_i64 value);

/// The half, single or double that an eight-bit immediate stands for.
uint64_t vfp_expand_imm(MemOp size, uint8_t imm8);
/// The 64 bits that an 8-bit immediate stands for in the vector moves and logic of AdvSIMD and Neon: MOVI, MVNI,
/// ORR, BIC and FMOV, or VMOV, VMVN, VORR and VBIC.
uint64_t expand_modified_immediate(int op, int cmode, uint64_t imm8);

}  // namespace zova
