// The entry to translation, and the emitters that every instruction set uses.

#include "arm/translate/translate.h"

#include <algorithm>
#include <utility>

#include "arm/cpu/cpu.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/fpscr.h"
#include "arm/cpu/helpers.h"
#include "arm/cpu/syndrome.h"
#include "arm/cpu/tb_flags.h"
#include "arm/helpers/system.h"
#include "arm/translate/a32/translate_a32.h"
#include "arm/translate/a64/translate_a64.h"
#include "base/util/byte_order.h"
#include "base/util/error_report.h"
#include "jit/exec/cpu_state.h"
#include "jit/exec/disas.h"
#include "jit/exec/tlb.h"
#include "machine/cpu/symbols.h"
#include "machine/memory/target_page.h"

namespace zova {

// These handles are null until arm_translate_init() binds each to its field of ARMCPUState, so no
// emitter may run before it. AArch32 code keeps its PC in cpu_R[15], A64 code in cpu_pc.
TCGv_i32 cpu_R[16];
// The flags are not kept as four plain bits. C is 0 or 1, N and V are the sign bits of their
// words, and Z is set exactly when cpu_ZF is zero. Code that writes these globals must keep to
// this, as the condition tests rely on it.
TCGv_i32 cpu_CF, cpu_NF, cpu_VF, cpu_ZF;
TCGv_i32 cpu_nzcv_form;
TCGv_i64 cpu_nzcv_left, cpu_nzcv_right;
TCGv_i64 cpu_exclusive_addr, cpu_exclusive_val, cpu_exclusive_high;
TCGv_i64 cpu_X[32];
TCGv_i64 cpu_pc;

namespace {

// clang-format off
constexpr const char* aarch32_names[] = {
    "r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "pc",
};
// Index 31 is SP here. The zero register has no global: a64_reg_or_zero() gives a temporary in its
// place.
constexpr const char* aarch64_names[] = {
    "x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",  "x8",  "x9",  "x10", "x11", "x12", "x13", "x14", "x15",
    "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23", "x24", "x25", "x26", "x27", "x28", "x29", "lr",  "sp",
};
// clang-format on

/// Makes the CPU state what an exception must find it to be.
void gen_precise_state(DisasContext* s, int64_t diff) {
    // Both writes are emitted before the call that raises the exception, since control does not
    // come back to the block after it. A `diff` of 0 leaves the PC at the current instruction.
    gen_set_condexec(s);
    gen_update_pc(s, diff);
}

void gen_change_pstate(void (*operation)(TCGv_i32, TCGv_i32, int32_t), uint32_t operand) {
    // PSTATE has no global, so this loads the field, changes it and stores it back. Bits that the
    // operand does not touch are kept.
    const TCGv_i32 pstate = tcg_temp_new_i32();
    tcg_gen_ld_i32(pstate, cpu_env, offsetof(ARMCPUState, pstate));
    operation(pstate, pstate, operand);
    tcg_gen_st_i32(pstate, cpu_env, offsetof(ARMCPUState, pstate));
}

void gen_step_exception(DisasContext* s, bool stepped) {
    gen_helper_exception_swstep(cpu_env, tcg_constant_i32(syn_software_step(stepped, s->is_ldex)));
    s->jump_type = DISAS_NORETURN;
}

/// The even condition of each pair.
DisasCompare even_cond_compare(const FlagValues& flags, int cc) {
    // Every result is a signed comparison of one value with zero. These four conditions need a
    // single flag, so no code is emitted for them: LT reads the sign bit that holds N or V, and EQ
    // on the Z word means that Z is set.
    switch (cc) {
    case COND_EQ: return {TCG_COND_EQ, flags.z};
    case COND_CS: return {TCG_COND_NE, flags.c};
    case COND_MI: return {TCG_COND_LT, flags.n};
    case COND_VS: return {TCG_COND_LT, flags.v};
    }

    const TCGv_i32 value = tcg_temp_new_i32();
    switch (cc) {
    case COND_HI:
        // Negating C, which is 0 or 1, gives a mask of no bits or all bits. The AND is then
        // nonzero only where C is set and Z is clear; a C word with any other value would break
        // this.
        tcg_gen_neg_i32(value, flags.c);
        tcg_gen_and_i32(value, value, flags.z);
        return {TCG_COND_NE, value};
    // The sign bit of the XOR is clear where N equals V, so the value is then not negative.
    case COND_GE: tcg_gen_xor_i32(value, flags.v, flags.n); return {TCG_COND_GE, value};
    case COND_GT:
        tcg_gen_xor_i32(value, flags.v, flags.n);
        // The shift spreads "N differs from V" over the whole word. The ANDC then gives zero
        // either where they differ or where the Z word is already zero, so one test for nonzero
        // covers both parts of GT.
        tcg_gen_sari_i32(value, value, 31);
        tcg_gen_andc_i32(value, flags.z, value);
        return {TCG_COND_NE, value};
    }
    error_report_fatal("Bad condition code 0x%x", cc);
}

/// Where generated code finds X register `n`.
constexpr ptrdiff_t xreg_offset(size_t n) { return ptrdiff_t(offsetof(ARMCPUState, xregs) + ARMXRegisters::offset(n)); }

// The state's start, where the pc and the X registers that code uses most lie, is within a one-byte displacement of
// generated code's state register, which reaches it from the fast pair of the user accesses' MMU index on: the
// flags' form and operands, the registers of arguments, those that hold values across calls, the frame pointer, the
// link register and SP.
static_assert(ENV_NEAR_START - ENV_REG_BIAS >= INT8_MIN);
static_assert(offsetof(ARMCPUState, nzcv_form) == 0);
// The check is on each register's end, not its start: all eight bytes must be within reach, so a
// register may begin at most 120 bytes above the bias. Moving fields at the start of ARMCPUState
// can fail this.
static_assert([] {
    for (size_t n : {0, 8, 19, 28, 29, 30, 31}) {
        if (xreg_offset(n) + ptrdiff_t(sizeof(uint64_t)) - ENV_REG_BIAS > INT8_MAX + 1) {
            return false;
        }
    }
    return true;
}());

}  // namespace

void arm_translate_init() {
    for (size_t i = 0; i < std::size(cpu_R); i++) {
        cpu_R[i] = tcg_global_mem_new_i32(cpu_env, offsetof(ARMCPUState, regs) + 4 * i, aarch32_names[i]);
    }
    cpu_CF = tcg_global_mem_new_i32(cpu_env, offsetof(ARMCPUState, CF), "CF");
    cpu_NF = tcg_global_mem_new_i32(cpu_env, offsetof(ARMCPUState, NF), "NF");
    cpu_VF = tcg_global_mem_new_i32(cpu_env, offsetof(ARMCPUState, VF), "VF");
    cpu_ZF = tcg_global_mem_new_i32(cpu_env, offsetof(ARMCPUState, ZF), "ZF");
    cpu_nzcv_form = tcg_global_mem_new_i32(cpu_env, offsetof(ARMCPUState, nzcv_form), "nzcv_form");
    cpu_nzcv_left = tcg_global_mem_new_i64(cpu_env, offsetof(ARMCPUState, nzcv_left), "nzcv_left");
    cpu_nzcv_right = tcg_global_mem_new_i64(cpu_env, offsetof(ARMCPUState, nzcv_right), "nzcv_right");
    cpu_exclusive_addr = tcg_global_mem_new_i64(cpu_env, offsetof(ARMCPUState, exclusive_addr), "exclusive_addr");
    cpu_exclusive_val = tcg_global_mem_new_i64(cpu_env, offsetof(ARMCPUState, exclusive_val), "exclusive_val");

    cpu_pc = tcg_global_mem_new_i64(cpu_env, offsetof(ARMCPUState, pc), "pc");
    for (size_t i = 0; i < std::size(cpu_X); i++) {
        // The place comes from ARMXRegisters::offset() through xreg_offset(), so this loop does
        // not assume that register `i` lies at 8 * i.
        cpu_X[i] = tcg_global_mem_new_i64(cpu_env, xreg_offset(i), aarch64_names[i]);
    }
    cpu_exclusive_high = tcg_global_mem_new_i64(cpu_env, offsetof(ARMCPUState, exclusive_high), "exclusive_high");
}

bool arm_may_be_returned_to(uint32_t flags, uint64_t pc, const void* host_pc) {
    // A64 code whose instruction before, on the same page, is a call that links: BL, BLR, or BLRAA, BLRAAZ, BLRAB and
    // BLRABZ. Returns that the ring of calls predicts come back to the instruction after their call's.
    if (!tb_flag::AARCH64_STATE.get(flags) || (pc & ~TARGET_PAGE_MASK) < sizeof(uint32_t)) {
        return false;
    }
    // The test above has shown that `pc` is at least four bytes into its page, so this read stays
    // on the page that `host_pc` points into. At the start of a page the answer is false without a
    // read.
    const uint32_t before = load_le<uint32_t>(static_cast<const uint8_t*>(host_pc) - sizeof(uint32_t));
    // Each mask drops the operand fields. BL keeps its top six bits: 0x97fffff0 masks to
    // 0x94000000. BLR drops the register in bits 9 to 5. The last mask also drops bits 24 and 10,
    // which tell the four authenticating forms apart, and both register fields.
    return (before & 0xfc000000) == 0x94000000 || (before & 0xfffffc1f) == 0xd63f0000 ||
           (before & 0xfefff800) == 0xd63f0800;
}

void arm_translate_block(CPU* cpu, TranslationBlock* tb, int max_insns, uint64_t pc, const void* host_pc) {
    const TranslatorOps* ops = &aarch64_translator_ops;
    if (!tb_flag::AARCH64_STATE.get(tb->flags)) {
        // `flags2` is read for the Thumb bit only after the block is known not to be A64.
        ops = tb_flag_32::THUMB.get(tb->flags2) ? &thumb_translator_ops : &arm_translator_ops;
    }
    DisasContext s{};
    translator_loop(cpu, tb, max_insns, pc, host_pc, ops, &s);
}

bool dc_semihosting_enabled(const DisasContext* s) {
    // The hook is optional: where none is installed, semihosting counts as disabled.
    return arm_semihosting_enabled_hook && arm_semihosting_enabled_hook(s->user);
}

void arm_init_disas_context(DisasContext* s, CPU* cpu) {
    const auto* arm_cpu = static_cast<ARMCPU*>(cpu);
    const uint32_t flags = s->tb->flags;

    s->isar = &arm_cpu->isar;
    s->cp_regs = arm_cpu->cp_regs.get();
    s->features = arm_cpu->env.features;
    s->dcz_blocksize = arm_cpu->dczid_bs;
    // `pc_save` is the address that the PC global holds at this point of the generated code. On
    // entry that is the block's first instruction, and gen_update_pc() keeps the two in step.
    s->pc_save = s->pc_first;

    s->aarch64 = tb_flag::AARCH64_STATE.get(flags);
    // The state comes from the block's flags, and these lines build on each other: the MMU index
    // gives the exception level, which in turn tells whether the code is unprivileged.
    s->mmu_idx = core_to_arm_mmu_idx(&arm_cpu->env, tb_flag::MMUIDX.get(flags));
    s->current_el = arm_mmu_idx_to_el(s->mmu_idx);
    s->user = s->current_el == 0;
    s->be_data = tb_flag::BE_DATA.get(flags) ? MO_BE : MO_LE;
    s->fp_excp_el = tb_flag::FPEXC_EL.get(flags);
    s->align_mem = tb_flag::ALIGN_MEM.get(flags);
    s->ss_active = tb_flag::SS_ACTIVE.get(flags);
    s->pstate_ss = tb_flag::PSTATE_SS.get(flags);
    s->pstate_il = tb_flag::PSTATE_IL.get(flags);
    if (s->ss_active) {
        // A stepped block holds one instruction, so that the step exception can follow each of
        // them. gen_pending_step_exception() also counts on seeing the state only at a block's
        // start.
        s->max_insns = 1;
    }
}

void arm_gen_insn_start(DisasContext* s, uint32_t it_state) {
    // The last parameter starts as zero, and disas_set_insn_syndrome() fills it in through the
    // saved `insn_start` if the instruction turns out to have a syndrome for data aborts.
    s->insn_start = tcg_gen_insn_start(target_page_offset(s->pc_next), it_state, 0);
}

void arm_bound_block_to_page(DisasContext* s) {
    // A misaligned PC in the page's last word still gets its one faulting instruction.
    const int left = (TARGET_PAGE_SIZE - target_page_offset(s->pc_first)) / 4;
    // With pages of 4096 bytes, a block that starts at offset 0xff8 has room for (4096 - 4088) / 4
    // = 2 instructions. From offset 0xffe the division gives 0, which the clamp raises to 1.
    // `max_insns` must be at least 1 here.
    s->max_insns = std::clamp(left, 1, s->max_insns);
}

void arm_tr_disas_log(const DisasContextBase* base, CPU* cpu, FILE* log) {
    fprintf(log, "IN: %s\n", lookup_symbol(base->pc_first));
    for (const TranslatedRun& run : base->runs) {
        target_disas(log, cpu, run.start, run.end - run.start);
    }
    // The loop covers the stretches of code that translation has finished with; the last one is
    // still open and ends at `pc_next`.
    target_disas(log, cpu, base->run_start, base->pc_next - base->run_start);
}

void gen_update_pc(DisasContext* s, int64_t diff) {
    if (s->aarch64) {
        // The PC is moved relative to what the global holds, not set to an absolute address. With
        // `pc_save` 0x1000, the current instruction at 0x1008 and `diff` 4, the global grows by
        // 12.
        tcg_gen_addi_i64(cpu_pc, cpu_pc, pc_displacement(s, diff));
    } else {
        tcg_gen_addi_i32(cpu_R[15], cpu_R[15], pc_displacement(s, diff));
    }
    // This must accompany the addition: a stale `pc_save` would make every later displacement in
    // the block wrong.
    s->pc_save = s->pc_curr + diff;
}

void gen_set_condexec(const DisasContext* s) {
    if (s->condexec_mask) {
        tcg_gen_st_i32(tcg_constant_i32(dc_it_state(s)), cpu_env, offsetof(ARMCPUState, condexec_bits));
    }
}

DisasCompare arm_flags_compare(const FlagValues& flags, int cc) {
    if (cc == COND_AL || cc == COND_NV) {
        // The comparison ignores its value here; the Z word only fills the place with a valid
        // operand.
        return {TCG_COND_ALWAYS, flags.z};
    }
    // An odd condition is the inverse of the even one below it. LE (13) computes the value of GT
    // (12), which tests for nonzero, and inverts the test to one for zero.
    const auto [cond, value] = even_cond_compare(flags, cc & ~1);
    return {cc & 1 ? tcg_invert_cond(cond) : cond, value};
}

DisasCompare arm_cond_compare(int cc) { return arm_flags_compare({cpu_NF, cpu_ZF, cpu_CF, cpu_VF}, cc); }

void arm_gen_cond_branch(int cc, TCGLabel* label) {
    const DisasCompare compare = arm_cond_compare(cc);
    tcg_gen_brcondi_i32(compare.cond, compare.value, 0, label);
}

void gen_set_nzcv(TCGv_i32 nzcv) {
    // Each flag is put in the form that the globals use: the Z word becomes zero if bit 30 is set,
    // C becomes 0 or 1, and V moves from bit 28 to the sign bit. N is in the sign bit already, so
    // the word is copied whole and its lower bits mean nothing. For 0x60000000, Z and C are set:
    // the Z word is 0, C is 1, and the signs of N and V are clear.
    tcg_gen_andc_i32(cpu_ZF, tcg_constant_i32(CPSR_Z), nzcv);
    tcg_gen_extract_i32(cpu_CF, nzcv, 29, 1);
    tcg_gen_shli_i32(cpu_VF, nzcv, 3);
    tcg_gen_mov_i32(cpu_NF, nzcv);
}

void gen_get_nzcv(TCGv_i32 nzcv) {
    const TCGv_i32 flag = tcg_temp_new_i32();
    // This is the inverse of gen_set_nzcv(). The AND drops the meaningless low bits of the N word,
    // so bits 27 to 0 of the result are zero, and the deposits then fill bits 30 to 28.
    tcg_gen_andi_i32(nzcv, cpu_NF, CPSR_N);
    tcg_gen_setcondi_i32(TCG_COND_EQ, flag, cpu_ZF, 0);
    tcg_gen_deposit_i32(nzcv, nzcv, flag, 30, 1);
    tcg_gen_deposit_i32(nzcv, nzcv, cpu_CF, 29, 1);
    tcg_gen_shri_i32(flag, cpu_VF, 31);
    tcg_gen_deposit_i32(nzcv, nzcv, flag, 28, 1);
}

void gen_exception(int excp, uint32_t syndrome) {
    gen_helper_exception_with_syndrome(cpu_env, tcg_constant_i32(excp), tcg_constant_i32(syndrome));
}

void gen_exception_el_v(int excp, uint32_t syndrome, TCGv_i32 target_el) {
    gen_helper_exception_with_syndrome_el(cpu_env, tcg_constant_i32(excp), tcg_constant_i32(syndrome), target_el);
}

void gen_exception_internal(int excp) {
    // Only codes internal to the emulator may come this way, as no syndrome goes with them.
    assert(excp_is_internal(excp));
    gen_helper_exception_internal(cpu_env, tcg_constant_i32(excp));
}

void gen_exception_insn(DisasContext* s, int64_t diff, int excp, uint32_t syndrome) {
    gen_precise_state(s, diff);
    gen_exception(excp, syndrome);
    // Tells the translator that control does not reach the end of the block, so no jump to a next
    // instruction is due.
    s->jump_type = DISAS_NORETURN;
}

void gen_exception_insn_el(DisasContext* s, int64_t diff, int excp, uint32_t syndrome, int target_el) {
    gen_exception_insn_el_v(s, diff, excp, syndrome, tcg_constant_i32(target_el));
}

void gen_exception_insn_el_v(DisasContext* s, int64_t diff, int excp, uint32_t syndrome, TCGv_i32 target_el) {
    gen_precise_state(s, diff);
    gen_exception_el_v(excp, syndrome, target_el);
    s->jump_type = DISAS_NORETURN;
}

void gen_exception_internal_insn(DisasContext* s, int excp) {
    gen_precise_state(s, 0);
    gen_exception_internal(excp);
    s->jump_type = DISAS_NORETURN;
}

void gen_exception_bkpt_insn(DisasContext* s, uint32_t syndrome) {
    gen_precise_state(s, 0);
    gen_helper_exception_bkpt_insn(cpu_env, tcg_constant_i32(syndrome));
    s->jump_type = DISAS_NORETURN;
}

void gen_undefined_insn(DisasContext* s) { gen_exception_insn(s, 0, EXCP_UDEF, syn_uncategorized()); }

void gen_dsb_tlb_wait() {
    TCGLabel* done = gen_new_label();
    const TCGv_i32 unsynced = tcg_temp_new_i32();
    // The flag is read when the generated code runs, not during translation, so that the helper is
    // called only where a broadcast is still unsynchronised and the usual path costs a load and a
    // branch.
    tcg_gen_ld8u_i32(unsynced, cpu_env, ENV_TLB_BROADCAST_UNSYNCED_OFFSET);
    tcg_gen_brcondi_i32(TCG_COND_EQ, unsynced, 0, done);
    gen_helper_dsb_wait(cpu_env);
    gen_set_label(done);
}

void set_pstate_bits(uint32_t bits) { gen_change_pstate(tcg_gen_ori_i32, bits); }

void clear_pstate_bits(uint32_t bits) { gen_change_pstate(tcg_gen_andi_i32, ~bits); }

void gen_ss_advance(DisasContext* s) {
    if (s->ss_active) {
        // The translator's copy and the guest's PSTATE change together, so that code emitted later
        // in the block agrees with the state at run time. Without software step nothing is
        // emitted.
        s->pstate_ss = false;
        clear_pstate_bits(PSTATE_SS);
    }
}

void gen_step_complete_exception(DisasContext* s) {
    // The step bit has to be cleared first, so that the exception finds PSTATE as it is after the
    // instruction.
    gen_ss_advance(s);
    gen_step_exception(s, true);
}

bool gen_pending_step_exception(DisasContext* s) {
    // With stepping active and the step bit already clear, the step is pending: the exception
    // comes before the instruction executes, which is why gen_step_exception() gets false. On a
    // true result the instruction must not be translated.
    if (!s->ss_active || s->pstate_ss) {
        return false;
    }
    // The state can only be seen at the start of a block.
    assert(s->num_insns == 1 && "dc->base.num_insns == 1");
    gen_step_exception(s, false);
    return true;
}

MemOp pow2_align(unsigned log2_bytes) {
    assert(log2_bytes <= MO_256);
    // Sizes of up to 32 bytes are accepted, but the alignment asked for stops at 16: a
    // `log2_bytes` of 5 becomes MO_128.
    return memop_align_to(std::min<unsigned>(log2_bytes, MO_128));
}

void disas_set_insn_syndrome(DisasContext* s, uint32_t syndrome) {
    assert(s->insn_start);
    // The class is known only when the abort is taken.
    tcg_set_insn_start_param(s->insn_start, 2, SYN_EC.with(syndrome, 0) >> ARM_INSN_START_SYNDROME_SHIFT);
    // Clearing the pointer allows one syndrome for each instruction: a second call before the next
    // arm_gen_insn_start() fails the assertion.
    s->insn_start = nullptr;
}

TCGv_ptr fpstatus_ptr(ARMFPStatusFlavour flavour) {
    constexpr size_t offsets[] = {offsetof(ARMCPUState, vfp.fp_status), offsetof(ARMCPUState, vfp.fp_status_f16),
                                  offsetof(ARMCPUState, vfp.std_fp_status),
                                  offsetof(ARMCPUState, vfp.std_fp_status_f16)};
    // The flavour is used as an index, so the table's order must follow the enumerators of
    // ARMFPStatusFlavour. A new flavour needs an entry, or the read goes past the end.
    return tcg_env_ptr(offsets[flavour]);
}

TCGv_i32 get_ahp_flag() {
    const TCGv_i32 ahp = tcg_temp_new_i32();
    tcg_gen_ld_i32(ahp, cpu_env, offsetof(ARMCPUState, vfp.xregs[ARM_VFP_FPSCR]));
    tcg_gen_extract_i32(ahp, ahp, std::countr_zero(FPSCR_AHP), 1);
    return ahp;
}

TCGv_i32 gen_set_rmode(FloatRoundMode mode, TCGv_ptr status) {
    const TCGv_i32 old_mode = tcg_temp_new_i32();
    // The old mode is read before it is overwritten, and the caller hands it to
    // gen_restore_rmode() with the same `status`. Without that, the operations that follow would
    // round in the wrong mode.
    tcg_gen_ld8u_i32(old_mode, status, offsetof(FloatStatus, rounding_mode));
    tcg_gen_st8_i32(tcg_constant_i32(mode), status, offsetof(FloatStatus, rounding_mode));
    return old_mode;
}

void gen_restore_rmode(TCGv_i32 old_mode, TCGv_ptr status) {
    tcg_gen_st8_i32(old_mode, status, offsetof(FloatStatus, rounding_mode));
}

namespace {

void swap_bytes(TCGv_i32 dest, TCGv_i32 value) { tcg_gen_bswap32_i32(dest, value); }
void swap_bytes(TCGv_i64 dest, TCGv_i64 value) { tcg_gen_bswap64_i64(dest, value); }

template <class V>
void reverse_bits(V dest, V value) {
    using Gen = TCGGen<V>;
    // Swapping the bytes puts each in its final place, and the steps then reverse the bits within
    // every byte. A byte of 0x01 becomes 0x10 by nibbles, 0x40 by pairs and 0x80 by single bits.
    swap_bytes(dest, value);
    const V upper = Gen::temp();
    // Each step swaps the halves of every group of twice `distance` bits; `lower` marks the lower halves.
    constexpr std::pair<uint64_t, int> steps[] = {
        {0x0f0f0f0f0f0f0f0f, 4}, {0x3333333333333333, 2}, {0x5555555555555555, 1}};
    for (const auto& [lower, distance] : steps) {
        gen_swap_bit_groups(dest, upper, lower, distance);
    }
    tcg_temp_free(upper);
}

template <class V>
void swap_bit_groups(V d, V scratch, uint64_t lower, int distance) {
    using Gen = TCGGen<V>;
    // For a 32-bit value the cast keeps the low half of the mask, which is enough because the
    // pattern repeats.
    const auto mask = static_cast<typename Gen::Imm>(lower);
    // The upper halves are saved before `d` is masked and shifted, so `scratch` must be a
    // different temporary from `d`. It is overwritten.
    Gen::shri(scratch, d, distance);
    Gen::andi(scratch, scratch, mask);
    Gen::andi(d, d, mask);
    Gen::shli(d, d, distance);
    Gen::or_(d, d, scratch);
}

}  // namespace

void gen_swap_bit_groups(TCGv_i32 d, TCGv_i32 scratch, uint64_t lower, int distance) {
    swap_bit_groups(d, scratch, lower, distance);
}
void gen_swap_bit_groups(TCGv_i64 d, TCGv_i64 scratch, uint64_t lower, int distance) {
    swap_bit_groups(d, scratch, lower, distance);
}

void gen_reverse_bits(TCGv_i32 dest, TCGv_i32 value) { reverse_bits(dest, value); }
void gen_reverse_bits(TCGv_i64 dest, TCGv_i64 value) { reverse_bits(dest, value); }

uint64_t vfp_expand_imm(MemOp size, uint8_t imm8) {
    assert(size >= MO_16 && size <= MO_64);
    const int exponent_width = size == MO_16 ? 5 : size == MO_32 ? 8 : 11;
    // The size is the log2 of the bytes, so this gives 15, 31 or 63.
    const int sign_position = (8 << size) - 1;
    // Three bits of signed exponent, which count from the encoding of 2.0, and four of fraction.
    const int64_t magnitude = (int64_t{1} << (exponent_width + 3)) + sextract32(imm8, 0, 7);
    // For a single and 0x70, the seven low bits are -16 as a signed number, so the magnitude is
    // 2048 - 16 = 0x7f0. Shifted left by 31 - 8 - 4 = 19, that is 0x3f800000, or 1.0. Bit 7 of the
    // immediate goes to the sign on its own.
    return uint64_t{imm8} >> 7 << sign_position | magnitude << (sign_position - exponent_width - 4);
}

namespace {

constexpr uint64_t replicate_bits(uint64_t value, unsigned bits) {
    // Each round doubles the filled width: 0xab with 8 bits becomes 0xabab, then 0xabababab, then
    // the full 64 bits. `bits` must be a power of two and `value` must fit in it, or the copies
    // would overlap.
    for (; bits < 64; bits *= 2) {
        value |= value << bits;
    }
    return value;
}

}  // namespace

uint64_t expand_modified_immediate(int op, int cmode, uint64_t imm8) {
    // `op` matters only for `cmode` 14 and 15. For the other values the result is the plain
    // pattern, so a caller whose instruction inverts the immediate has to do that itself.
    switch (cmode >> 1) {
    case 0:
    case 1:
    case 2:
    case 3: return replicate_bits(imm8 << (8 * (cmode >> 1)), 32);
    case 4:
    case 5: return replicate_bits(imm8 << (8 * ((cmode >> 1) & 1)), 16);
    // These forms shift ones in from the right instead of zeros: 0x12 gives 0x000012ff in each
    // word for `cmode` 12, and 0x0012ffff for 13.
    case 6: return replicate_bits(cmode & 1 ? imm8 << 16 | 0xffff : imm8 << 8 | 0xff, 32);
    default:
        if (cmode == 14 && op == 0) {
            return replicate_bits(imm8, 8);
        }
        if (cmode == 14) {
            uint64_t bytes = 0;
            for (int i = 0; i < 8; i++) {
                // Each bit of the immediate widens to a whole byte, bit 0 to the lowest: 0x81
                // gives 0xff000000000000ff.
                bytes |= ((imm8 >> i) & 1 ? uint64_t{0xff} : 0) << (8 * i);
            }
            return bytes;
        }
        // Only `cmode` 15 is left: a floating-point constant, as one double with `op` set or as
        // two equal singles without it.
        return op ? vfp_expand_imm(MO_64, imm8) : replicate_bits(vfp_expand_imm(MO_32, imm8), 32);
    }
}

}  // namespace zova
