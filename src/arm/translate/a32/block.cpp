// The translation of an A32 block: its set-up, the checks before each instruction, conditions, and the block's end;
// and the register and branch emitters that A32 and T32 share.

#include <algorithm>

#include "arm/cpu/cpu.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/helpers.h"
#include "arm/cpu/syndrome.h"
#include "arm/cpu/tb_flags.h"
#include "arm/helpers/aarch32.h"
#include "arm/helpers/system.h"
#include "arm/translate/a32/translate_a32.h"
#include "base/util/hook.h"
#include "jit/tcg/context.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

/// Joins the paths of a conditional instruction that did not end the block at its label. Where the instruction set
/// the PC global (to raise an exception from it, say), it is put back where the path that skipped it left it, so
/// that the instructions after the label find the PC global that `pc_save` names on both paths.
void join_condition_paths(DisasContext* s) {
    const uint64_t skipped = s->condlabel.pc_save;
    if (s->pc_save != skipped && skipped != PC_UNKNOWN) {
        gen_update_pc(s, int64_t(skipped - s->pc_curr));
    }
    set_disas_label(s, s->condlabel);
    s->condjmp = false;
}

constexpr int A32_INSN_BYTES = 4;

void arm_tr_init_disas_context(DisasContext* s, CPU* cpu) {
    const uint64_t flags2 = s->tb->flags2;

    arm_init_disas_context(s, cpu);
    s->thumb = tb_flag_32::THUMB.get(flags2);
    const uint32_t condexec = tb_flag_32::CONDEXEC.get(flags2);
    if (condexec & 0xf) {
        s->condexec_mask = (condexec & 0xf) << 1;
        s->condexec_cond = condexec >> 4;
    } else if (dc_has(s, ARM_FEATURE_M)) {
        s->eci = condexec >> 4;
    }
    if (dc_has(s, ARM_FEATURE_M)) {
        s->m_handler_mode = tb_flag_m32::HANDLER.get(flags2);
        s->m_secure = tb_flag_m32::SECURE.get(flags2);
        s->m_stackcheck = tb_flag_m32::STACKCHECK.get(flags2);
        s->m_fpccr_s_wrong = tb_flag_m32::FPCCR_S_WRONG.get(flags2);
        s->m_new_fp_ctxt_needed = tb_flag_m32::NEW_FP_CTXT_NEEDED.get(flags2);
        s->m_lspact = tb_flag_m32::LSPACT.get(flags2);
        s->mve_no_pred = tb_flag_m32::MVE_NO_PRED.get(flags2);
        s->vfp_enabled = true;
        s->be_data = MO_LE;
    } else {
        s->sctlr_b = tb_flag_a32::SCTLR_B.get(flags2);
        s->hstr_active = tb_flag_a32::HSTR_ACTIVE.get(flags2);
        s->ns = tb_flag_a32::NS.get(flags2);
        s->vfp_enabled = tb_flag_a32::VFPEN.get(flags2);
        s->sme_trap_nonstreaming = tb_flag_a32::SME_TRAP_NONSTREAMING.get(flags2);
        s->asimd_undef = tb_flag_a32::ASIMD_UNDEF.get(flags2);
        s->d32_hidden = tb_flag_a32::D32_HIDDEN.get(flags2);
        s->asimd_trap_el2 = tb_flag_a32::ASIMD_TRAP_EL2.get(flags2);
        s->fp_trap_hyp = tb_flag_a32::FP_TRAP_HYP.get(flags2);
        s->setend_undef = tb_flag_a32::SETEND_UNDEF.get(flags2);
        s->it_disabled = tb_flag_a32::IT_DISABLED.get(flags2);
        s->bp_mismatch = tb_flag_a32::BP_MISMATCH.get(flags2);
        if (dc_has(s, ARM_FEATURE_XSCALE)) {
            s->c15_cpar = tb_flag_a32::XSCALE_CPAR.get(flags2);
        } else {
            s->vec_len = tb_flag_a32::VECLEN.get(flags2);
            s->vec_stride = tb_flag_a32::VECSTRIDE.get(flags2);
        }
    }
    s->page_start = s->pc_first & TARGET_PAGE_MASK;
    if (!s->thumb) {
        arm_bound_block_to_page(s);
    }
}

void arm_tr_tb_start(DisasContext* s, CPU*) {
    // The IT state of the block lives in the context until something writes it back.
    if (s->condexec_mask || s->condexec_cond) {
        tcg_gen_st_i32(tcg_constant_i32(0), cpu_env, offsetof(ARMCPUState, condexec_bits));
    }
}

void arm_tr_insn_start(DisasContext* s, CPU*) {
    const uint32_t it_state = s->eci ? s->eci << 4 : dc_it_state(s);
    arm_gen_insn_start(s, it_state);
}

/// An enabled address mismatch breakpoint stops any instruction that its address does not match, before it runs,
/// whatever its condition; a misaligned PC's fault comes first, an illegal state's after.
void gen_mismatch_breakpoint_check(DisasContext* s) {
    if (!s->bp_mismatch) {
        return;
    }
    const TCGv_i32 pc = tcg_temp_new_i32();
    tcg_gen_addi_i32(pc, cpu_R[15], pc_displacement(s, 0));
    gen_helper_check_breakpoint_mismatch(cpu_env, pc);
}

void arm_tr_translate_insn(DisasContext* s, CPU* cpu) {
    ARMCPUState* env = &static_cast<ARMCPU*>(cpu)->env;

    s->pc_curr = s->pc_next;
    if (gen_pending_step_exception(s)) {
        s->pc_next = s->pc_curr + A32_INSN_BYTES;
        return;
    }
    if (s->pc_curr % A32_INSN_BYTES != 0) {
        // Only the first instruction of a block can be misaligned; the exception takes the PC as it is. M profile
        // has no A32 state and so no such fault: a branch that cleared the Thumb bit leads to the invalid-state
        // UsageFault at its target, wherever that lies.
        assert(s->num_insns == 1 && "dc->base.num_insns == 1");
        if (dc_has(s, ARM_FEATURE_M)) {
            gen_exception_insn(s, 0, EXCP_INVSTATE, syn_uncategorized());
        } else {
            gen_helper_exception_pc_alignment(cpu_env, tcg_constant_i64(s->pc_curr));
            s->jump_type = DISAS_NORETURN;
        }
        s->pc_next = (s->pc_curr | (A32_INSN_BYTES - 1)) + 1;
        return;
    }
    uint32_t insn = translator_ldl(env, s, s->pc_curr);
    if (s->sctlr_b) {
        insn = __builtin_bswap32(insn);
    }
    s->insn = insn;
    s->pc_next = s->pc_curr + A32_INSN_BYTES;
    gen_mismatch_breakpoint_check(s);
    if (s->pstate_il) {
        gen_exception_insn(s, 0, EXCP_UDEF, syn_illegal_state());
        return;
    }
    if (dc_has(s, ARM_FEATURE_M)) {
        // Reached only through a branch that cleared the Thumb bit: nothing of A32 runs, whatever its condition.
        gen_exception_insn(s, 0, EXCP_INVSTATE, syn_uncategorized());
        return;
    }

    const int cond = insn >> 28;
    if (cond != COND_NV && cond != COND_AL) {
        arm_gen_condlabel(s);
        arm_gen_cond_branch(cond ^ 1, s->condlabel.label);
    }
    if (!disas_arm_insn(s, insn)) {
        gen_undefined_insn(s);
    }
    // A conditional instruction that did not end the block goes on from its label.
    if (s->condjmp && s->jump_type == DISAS_NEXT) {
        join_condition_paths(s);
    }
}

}  // namespace

bool disas_arm_insn(DisasContext* s, uint32_t insn) {
    if (insn >> 28 == COND_NV) {
        // The control-register loads and stores of iwMMXt, where coprocessor 1 may be used.
        if (dc_has(s, ARM_FEATURE_IWMMXT) && (insn & 0x0e000f00) == 0x0c000100 && (s->c15_cpar & 2) &&
            disas_iwmmxt_insn(s, insn)) {
            return true;
        }
        return disas_vfp_uncond(s, insn) || disas_neon_dp(s, insn) || disas_neon_ls(s, insn) ||
               disas_neon_shared(s, insn) || disas_a32_uncond(s, insn) || disas_a32_system_uncond(s, insn);
    }
    if (disas_a32(s, insn) || disas_a32_coprocessor(s, insn) || disas_a32_system(s, insn) || disas_a32_media(s, insn) ||
        disas_vfp(s, insn) || disas_vfp_move(s, insn)) {
        return true;
    }
    // Coprocessors 0 and 1, but not SVC.
    return dc_has(s, ARM_FEATURE_XSCALE) && (insn & 0x0c000e00) == 0x0c000000 && (insn & 0x03000000) != 0x03000000 &&
           disas_xscale_insn(s, insn);
}

/// The coprocessor space of Thumb, where the words have the layout of A32 ones with the condition AL.
bool disas_thumb_coprocessor(DisasContext* s, uint32_t insn) {
    // M profile has no Neon, and its vector extension has words of its own there.
    if (disas_vfp_uncond(s, insn) || (!dc_has(s, ARM_FEATURE_M) && disas_neon_shared(s, insn)) || disas_mve(s, insn)) {
        return true;
    }
    if ((insn >> 28) != COND_AL) {
        return false;
    }
    // MCR and MRC, MCRR and MRRC.
    if (((insn >> 24) == 0xee && (insn & 0x10)) || (insn >> 21) == 0x762) {
        if (disas_a32_coprocessor(s, insn)) {
            return true;
        }
    }
    return disas_vfp(s, insn) || disas_vfp_move(s, insn);
}

namespace {

/// The 32-bit instructions of Armv6-M, as mask and value: MSR, DSB, DMB, ISB, MRS and BL. Every other 32-bit
/// encoding is undefined there.
struct EncodingMatch {
    uint32_t mask, value;
};
constexpr EncodingMatch ARMV6M_T32[] = {{0xffe0d000, 0xf3808000}, {0xfff0d0f0, 0xf3b08040}, {0xfff0d0f0, 0xf3b08050},
                                        {0xfff0d0f0, 0xf3b08060}, {0xffe0d000, 0xf3e08000}, {0xf800d000, 0xf000d000}};

/// A BL or BLX prefix followed by a BL or BLX suffix, the one pair of halfwords of cores without Thumb-2.
constexpr uint32_t THUMB1_PAIR_MASK = 0xf800e800;
constexpr uint32_t THUMB1_PAIR = 0xf000e800;

bool armv6m_has_t32(uint32_t insn) {
    return std::ranges::any_of(ARMV6M_T32, [insn](EncodingMatch m) { return (insn & m.mask) == m.value; });
}

}  // namespace

bool disas_thumb_insn(DisasContext* s, uint32_t insn, bool is_32bit) {
    const bool m_profile = dc_has(s, ARM_FEATURE_M);
    if (!is_32bit) {
        return disas_t16(s, insn) || disas_t16_system(s, insn) || (m_profile && disas_t16_m(s, insn)) ||
               (!dc_has(s, ARM_FEATURE_THUMB2) && disas_t16_thumb1(s, insn));
    }
    if (m_profile && !dc_has(s, ARM_FEATURE_V7)) {
        if (!armv6m_has_t32(insn)) {
            return false;
        }
    } else if (!dc_has(s, ARM_FEATURE_THUMB2) && (insn & THUMB1_PAIR_MASK) != THUMB1_PAIR) {
        // Without Thumb-2 the only pair is a BL or BLX prefix with its suffix: a prefix followed by anything else
        // is undefined as a whole.
        return false;
    }
    // On M profile the coprocessor space comes first, and the special registers before the A-profile forms.
    if (m_profile && (disas_m_nocp(s, insn) || disas_t32_m(s, insn) || disas_mve_thumb(s, insn))) {
        return true;
    }
    if ((insn & 0xef000000) == 0xef000000) {
        // Neon data processing: the U bit moves from bit 28 to bit 24 of the A32 form.
        const uint32_t a32 = (insn & 0xe2ffffff) | ((insn >> 4) & 0x01000000) | 0x10000000;
        if (disas_neon_dp(s, a32)) {
            return true;
        }
    }
    if ((insn & 0xff100000) == 0xf9000000 && disas_neon_ls(s, (insn & 0x00ffffff) | 0xf4000000)) {
        return true;
    }
    if (((insn >> 26) & 0x3b) == 0x3b && dc_has(s, ARM_FEATURE_THUMB2)) {
        return disas_thumb_coprocessor(s, insn);
    }
    return disas_t32(s, insn) || disas_t32_system(s, insn) || disas_t32_media(s, insn);
}

namespace {

/// Whether a halfword starts a Thumb instruction of 32 bits. M profile, Armv6-M too, always has them; other cores
/// without Thumb-2 only have the BL and BLX prefix, and only with its suffix in the same page; otherwise each half is
/// an instruction of its own.
bool thumb_insn_is_32bit(const DisasContext* s, uint32_t halfword) {
    if ((halfword >> 11) < 0x1d) {
        return false;
    }
    if (dc_has(s, ARM_FEATURE_THUMB2) || dc_has(s, ARM_FEATURE_M)) {
        return true;
    }
    return (halfword >> 11) == 0x1e && s->pc_curr + 2 - s->page_start < TARGET_PAGE_SIZE;
}

/// Moves the IT state on by one instruction.
void advance_condexec(DisasContext* s) {
    if (s->condexec_mask) {
        s->condexec_cond = (s->condexec_cond & 0xe) | ((s->condexec_mask >> 4) & 1);
        s->condexec_mask = (s->condexec_mask << 1) & 0x1f;
        if (s->condexec_mask == 0) {
            s->condexec_cond = 0;
        }
    }
}

/// Under SCTLR.ITD an IT may make only the 16-bit instruction after it conditional, and not one that is 32-bit in
/// effect or that reads or changes the PC: not B, UDF, SVC, LDM or STM, the miscellaneous group, ADR, a literal LDR,
/// nor ADD, CMP, MOV, BX or BLX of the high registers that names the PC. Otherwise the IT itself is undefined, after
/// it has fetched the halfword that follows.
bool it_refused(DisasContext* s, ARMCPUState* env, uint32_t insn) {
    constexpr uint32_t IT_MASK = 0xf;
    constexpr uint32_t ONE_INSTRUCTION = 0x8;
    if ((insn & 0xff00) != 0xbf00 || !(insn & IT_MASK)) {
        return false;
    }
    if ((insn & IT_MASK) != ONE_INSTRUCTION) {
        return true;
    }
    uint32_t next = translator_lduw(env, s, s->pc_next);
    if (s->sctlr_b) {
        next = __builtin_bswap16(next);
    }
    struct Pattern {
        uint32_t mask, value;
    };
    constexpr Pattern refused[] = {
        {0xc000, 0xc000},  // 32-bit instructions; B, UDF, SVC, LDM, STM
        {0xf000, 0xb000},  // the miscellaneous group
        {0xf800, 0xa000},  // ADR
        {0xf800, 0x4800},  // LDR (literal)
        {0xfc78, 0x4478},  // ADD, CMP, MOV, BX, BLX whose second register is the PC
        {0xfc87, 0x4487},  // ADD, CMP, MOV whose first register is the PC
    };
    return std::ranges::any_of(refused, [next](const Pattern& p) { return (next & p.mask) == p.value; });
}

/// BKPT, HLT on A-profile cores of ARMv8 and SG on M-profile ones run whatever the IT block's condition.
bool thumb_insn_is_unconditional(const DisasContext* s, uint32_t insn, bool is_32bit) {
    constexpr uint32_t SG = 0xe97fe97f;
    if (is_32bit) {
        return insn == SG && dc_has(s, ARM_FEATURE_V8) && dc_has(s, ARM_FEATURE_M);
    }
    if ((insn & 0xff00) == 0xbe00) {
        return true;
    }
    return (insn & 0xffc0) == 0xba80 && dc_has(s, ARM_FEATURE_V8) && !dc_has(s, ARM_FEATURE_M);
}

void thumb_tr_translate_insn(DisasContext* s, CPU* cpu) {
    ARMCPUState* env = &static_cast<ARMCPU*>(cpu)->env;

    s->pc_curr = s->pc_next;
    if (gen_pending_step_exception(s)) {
        s->pc_next = s->pc_curr + 2;
        return;
    }
    uint32_t insn = translator_lduw(env, s, s->pc_curr);
    if (s->sctlr_b) {
        insn = __builtin_bswap16(insn);
    }
    const bool is_32bit = thumb_insn_is_32bit(s, insn);
    s->pc_next = s->pc_curr + 2;
    if (is_32bit) {
        uint32_t second = translator_lduw(env, s, s->pc_next);
        if (s->sctlr_b) {
            second = __builtin_bswap16(second);
        }
        insn = insn << 16 | second;
        s->pc_next += 2;
    }
    s->insn = insn;
    gen_mismatch_breakpoint_check(s);
    if (s->pstate_il) {
        gen_exception_insn(s, 0, EXCP_UDEF, syn_illegal_state());
        return;
    }

    if (s->condexec_mask && !thumb_insn_is_unconditional(s, insn, is_32bit)) {
        const int cond = s->condexec_cond;
        if (cond != COND_AL && cond != COND_NV) {
            arm_gen_condlabel(s);
            arm_gen_cond_branch(cond ^ 1, s->condlabel.label);
        }
    }
    // An instruction that cannot continue from a partly executed state drops what it emitted and faults instead.
    TCGOp* const before_insn = s->eci ? tcg_last_op() : nullptr;
    const uint64_t pc_save = s->pc_save;
    s->eci_handled = false;
    if ((s->it_disabled && !is_32bit && it_refused(s, env, insn)) || !disas_thumb_insn(s, insn, is_32bit)) {
        gen_undefined_insn(s);
    }
    if (s->eci && !s->eci_handled) {
        tcg_remove_ops_after(before_insn);
        s->pc_save = pc_save;
        s->condjmp = false;
        gen_exception_insn(s, 0, EXCP_INVSTATE, syn_uncategorized());
    }
    advance_condexec(s);
    if (s->condjmp && s->jump_type == DISAS_NEXT) {
        join_condition_paths(s);
    }
    // A block ends before an instruction that could cross the end of its page, which is then the first of a block.
    if (s->jump_type == DISAS_NEXT && s->pc_next - s->page_start >= TARGET_PAGE_SIZE - 3) {
        s->jump_type = DISAS_TOO_MANY;
    }
}

void gen_svc_hvc_smc(DisasContext* s) {
    switch (int{s->jump_type}) {
    case DISAS_SWI: gen_exception(EXCP_SVC, syn_aa32_svc(s->svc_imm, s->thumb)); break;
    case DISAS_HVC: gen_exception_el_v(EXCP_HVC, syn_aa32_hvc(s->svc_imm), tcg_constant_i32(2)); break;
    case DISAS_SMC: gen_exception_el_v(EXCP_SMC, syn_aa32_smc(), tcg_constant_i32(3)); break;
    }
}

/// The end of a block whose last branch may have been to an M-profile magic value (the PC holds the target).
void gen_bx_excret_final_code(DisasContext* s) {
    const DisasLabel magic = gen_disas_label(s);
    const uint32_t min_magic = dc_has(s, ARM_FEATURE_M_SECURITY) ? 0xfefffffeu : 0xff000000u;
    tcg_gen_brcondi_i32(TCG_COND_GEU, cpu_R[15], min_magic, magic.label);
    if (s->ss_active) {
        gen_step_complete_exception(s);
    } else {
        tcg_gen_exit_tb(nullptr, 0);
    }
    set_disas_label(s, magic);
    gen_ss_advance(s);
    // The CPU's exception exit reads the magic value back from the PC.
    gen_exception_internal(EXCP_EXCEPTION_EXIT);
}

void arm_tr_tb_stop(DisasContext* s, CPU*) {
    const int len = curr_insn_len(s);
    gen_set_condexec(s);
    if (s->jump_type == DISAS_BX_EXCRET) {
        gen_bx_excret_final_code(s);
    } else if (s->ss_active) {
        switch (int{s->jump_type}) {
        case DISAS_NEXT:
        case DISAS_TOO_MANY:
        case DISAS_UPDATE_EXIT:
        case DISAS_UPDATE_NOCHAIN:
            gen_update_pc(s, len);
            gen_step_complete_exception(s);
            break;
        case DISAS_NORETURN: break;
        case DISAS_SWI:
        case DISAS_HVC:
        case DISAS_SMC:
            gen_ss_advance(s);
            gen_svc_hvc_smc(s);
            break;
        default: gen_step_complete_exception(s); break;
        }
    } else {
        switch (int{s->jump_type}) {
        case DISAS_NEXT:
        case DISAS_TOO_MANY: gen_a32_goto_tb(s, 1, len); break;
        case DISAS_NORETURN: break;
        case DISAS_JUMP: tcg_gen_lookup_and_goto_ptr(); break;
        case DISAS_UPDATE_EXIT:
            gen_update_pc(s, len);
            tcg_gen_exit_tb(nullptr, 0);
            break;
        case DISAS_UPDATE_NOCHAIN:
            gen_update_pc(s, len);
            tcg_gen_lookup_and_goto_ptr();
            break;
        case DISAS_WFI:
            gen_helper_wfi_aa32(cpu_env, tcg_constant_i32(len), tcg_constant_i32(int32_t(s->wfi_it_state)));
            tcg_gen_exit_tb(nullptr, 0);
            break;
        case DISAS_WFE: gen_helper_wfe(cpu_env); break;
        case DISAS_YIELD: gen_helper_yield(cpu_env); break;
        case DISAS_SWI:
        case DISAS_HVC:
        case DISAS_SMC: gen_svc_hvc_smc(s); break;
        default: tcg_gen_exit_tb(nullptr, 0); break;
        }
    }

    if (s->condjmp) {
        // The condition failed: go on with the next instruction.
        set_disas_label(s, s->condlabel);
        s->condjmp = false;
        gen_set_condexec(s);
        if (s->ss_active) {
            gen_update_pc(s, len);
            gen_step_complete_exception(s);
        } else {
            gen_a32_goto_tb(s, 1, len);
        }
    }
}

/// Writes the PC and leaves the block's end to the jump.
void gen_set_pc(DisasContext* s, TCGv_i32 value) {
    tcg_gen_mov_i32(cpu_R[15], value);
    s->pc_save = PC_UNKNOWN;
    s->jump_type = DISAS_JUMP;
}

}  // namespace

const TranslatorOps thumb_translator_ops{
    .init_disas_context = hook<arm_tr_init_disas_context>,
    .tb_start = hook<arm_tr_tb_start>,
    .insn_start = hook<arm_tr_insn_start>,
    .translate_insn = hook<thumb_tr_translate_insn>,
    .tb_stop = hook<arm_tr_tb_stop>,
    .disas_log = arm_tr_disas_log,
};

const TranslatorOps arm_translator_ops{
    .init_disas_context = hook<arm_tr_init_disas_context>,
    .tb_start = hook<arm_tr_tb_start>,
    .insn_start = hook<arm_tr_insn_start>,
    .translate_insn = hook<arm_tr_translate_insn>,
    .tb_stop = hook<arm_tr_tb_stop>,
    .disas_log = arm_tr_disas_log,
};

void arm_gen_condlabel(DisasContext* s) {
    if (!s->condjmp) {
        s->condlabel = gen_disas_label(s);
        s->condjmp = true;
    }
}

void load_reg_var(DisasContext* s, TCGv_i32 dest, int reg) {
    if (reg == 15) {
        tcg_gen_addi_i32(dest, cpu_R[15], pc_displacement(s, s->thumb ? 4 : 8));
    } else {
        tcg_gen_mov_i32(dest, cpu_R[reg]);
    }
}

TCGv_i32 load_reg(DisasContext* s, int reg) {
    const TCGv_i32 value = tcg_temp_new_i32();
    load_reg_var(s, value, reg);
    return value;
}

TCGv_i32 add_reg_for_lit(DisasContext* s, int reg, int offset) {
    const TCGv_i32 value = tcg_temp_new_i32();
    if (reg == 15) {
        // The PC as it reads, rounded down to a word.
        tcg_gen_addi_i32(value, cpu_R[15], pc_displacement(s, s->thumb ? 4 : 8));
        tcg_gen_andi_i32(value, value, ~3u);
        tcg_gen_addi_i32(value, value, offset);
    } else {
        tcg_gen_addi_i32(value, cpu_R[reg], offset);
    }
    return value;
}

void store_reg(DisasContext* s, int reg, TCGv_i32 value) {
    if (reg == 15) {
        const TCGv_i32 target = tcg_temp_new_i32();
        tcg_gen_andi_i32(target, value, s->thumb ? ~1u : ~3u);
        gen_set_pc(s, target);
    } else if (reg == 13 && dc_has(s, ARM_FEATURE_M)) {
        // The bottom two bits of an M-profile SP are always zero.
        tcg_gen_andi_i32(cpu_R[13], value, ~3u);
    } else {
        tcg_gen_mov_i32(cpu_R[reg], value);
    }
}

void gen_sp_limit_check(DisasContext* s, TCGv_i32 new_sp) {
    if (s->m_stackcheck) {
        gen_helper_v8m_stackcheck(cpu_env, new_sp);
    }
}

void clear_eci_state(DisasContext* s) {
    if (s->eci) {
        tcg_gen_st_i32(tcg_constant_i32(0), cpu_env, offsetof(ARMCPUState, condexec_bits));
        s->eci = ECI_NONE;
    }
}

void store_sp_checked(DisasContext* s, TCGv_i32 value) {
    gen_sp_limit_check(s, value);
    store_reg(s, 13, value);
}

void gen_bx(DisasContext* s, TCGv_i32 value) {
    const TCGv_i32 thumb = tcg_temp_new_i32();
    tcg_gen_andi_i32(thumb, value, 1);
    tcg_gen_st8_i32(thumb, cpu_env, offsetof(ARMCPUState, thumb));
    const TCGv_i32 target = tcg_temp_new_i32();
    tcg_gen_andi_i32(target, value, ~1u);
    gen_set_pc(s, target);
}

void gen_bx_excret(DisasContext* s, TCGv_i32 value) {
    gen_bx(s, value);
    // On M profile a branch to a magic value may return from an exception (or, with the security extension, from
    // a non-secure function call): the block's end tells them apart at run time.
    if (dc_has(s, ARM_FEATURE_M_SECURITY) || (dc_has(s, ARM_FEATURE_M) && s->m_handler_mode)) {
        s->jump_type = DISAS_BX_EXCRET;
    }
}

void store_reg_bx(DisasContext* s, int reg, TCGv_i32 value) {
    if (reg == 15 && dc_has(s, ARM_FEATURE_V7)) {
        gen_bx(s, value);
    } else {
        store_reg(s, reg, value);
    }
}

void store_reg_from_load(DisasContext* s, int reg, TCGv_i32 value) {
    if (reg == 15 && dc_has(s, ARM_FEATURE_V5)) {
        gen_bx_excret(s, value);
    } else {
        store_reg(s, reg, value);
    }
}

void gen_a32_goto_tb(DisasContext* s, int slot, int64_t diff) {
    gen_update_pc(s, diff);
    if (s->ss_active) {
        gen_step_complete_exception(s);
    } else if (translator_can_chain_to(s, s->pc_curr + diff)) {
        tcg_gen_goto_tb(slot);
        tcg_gen_exit_tb(s->tb, slot);
    } else if (translator_can_chain_guarded(s)) {
        const TCGv_i64 pc = tcg_temp_new_i64();
        tcg_gen_extu_i32_i64(pc, cpu_R[15]);
        translator_guarded_goto_tb(s, slot, pc, get_mem_index(s), uint32_t(s->pc_curr + diff));
    } else {
        tcg_gen_lookup_and_goto_ptr();
    }
    s->jump_type = DISAS_NORETURN;
}

void gen_jmp(DisasContext* s, int64_t diff) {
    gen_set_condexec(s);
    gen_a32_goto_tb(s, 0, diff);
}

void gen_rebuild_hflags(DisasContext* s, bool new_el) {
    const bool m_profile = dc_has(s, ARM_FEATURE_M);
    if (new_el) {
        (m_profile ? gen_helper_rebuild_hflags_m32_newel : gen_helper_rebuild_hflags_a32_newel)(cpu_env);
    } else {
        const TCGv_i32 el = tcg_constant_i32(s->current_el);
        (m_profile ? gen_helper_rebuild_hflags_m32 : gen_helper_rebuild_hflags_a32)(cpu_env, el);
    }
}

void gen_rfe(DisasContext* s, TCGv_i32 pc, TCGv_i32 cpsr) {
    tcg_gen_mov_i32(cpu_R[15], pc);
    // The change of mode can stop and restart the performance counters, which read the instruction count.
    translator_io_start(s);
    gen_helper_cpsr_write_eret(cpu_env, cpsr);
    s->pc_save = PC_UNKNOWN;
    // The mode and the instruction set may have changed, so the next block must be looked up afresh.
    s->jump_type = DISAS_EXIT;
}

void gen_exception_return(DisasContext* s, TCGv_i32 pc) {
    const TCGv_i32 spsr = tcg_temp_new_i32();
    tcg_gen_ld_i32(spsr, cpu_env, offsetof(ARMCPUState, spsr));
    gen_rfe(s, pc, spsr);
}

void gen_wfi(DisasContext* s) {
    gen_update_pc(s, curr_insn_len(s));
    s->wfi_it_state = dc_it_state(s);
    s->jump_type = DISAS_WFI;
}

void gen_eret(DisasContext* s) {
    const TCGv_i32 pc = tcg_temp_new_i32();
    if (s->current_el == 2) {
        tcg_gen_ld_i32(pc, cpu_env, offsetof(ARMCPUState, elr_el[2]));
    } else {
        tcg_gen_mov_i32(pc, cpu_R[14]);
    }
    gen_exception_return(s, pc);
}

int get_a32_user_mem_index(const DisasContext* s) {
    switch (s->mmu_idx) {
    case ARMMMUIdx_E10_1:
    case ARMMMUIdx_E10_1_PAN:
    case ARMMMUIdx_E3: return arm_to_core_mmu_idx(ARMMMUIdx_E10_0);
    case ARMMMUIdx_MPriv: return arm_to_core_mmu_idx(ARMMMUIdx_MUser);
    case ARMMMUIdx_MPrivNegPri: return arm_to_core_mmu_idx(ARMMMUIdx_MUserNegPri);
    case ARMMMUIdx_MSPriv: return arm_to_core_mmu_idx(ARMMMUIdx_MSUser);
    case ARMMMUIdx_MSPrivNegPri: return arm_to_core_mmu_idx(ARMMMUIdx_MSUserNegPri);
    default: return get_mem_index(s);  // Already unprivileged, or Hyp mode, where these are unpredictable.
    }
}

void gen_logic_CC(TCGv_i32 value) {
    tcg_gen_mov_i32(cpu_NF, value);
    tcg_gen_mov_i32(cpu_ZF, value);
}

void gen_add_CC(TCGv_i32 dest, TCGv_i32 t0, TCGv_i32 t1) {
    const TCGv_i32 zero = tcg_constant_i32(0);
    tcg_gen_add2_i32(cpu_NF, cpu_CF, t0, zero, t1, zero);
    const TCGv_i32 tmp = tcg_temp_new_i32();
    tcg_gen_xor_i32(cpu_VF, cpu_NF, t0);
    tcg_gen_xor_i32(tmp, t0, t1);
    tcg_gen_andc_i32(cpu_VF, cpu_VF, tmp);
    tcg_gen_mov_i32(cpu_ZF, cpu_NF);
    tcg_gen_mov_i32(dest, cpu_NF);
}

void gen_adc_CC(TCGv_i32 dest, TCGv_i32 t0, TCGv_i32 t1) {
    const TCGv_i32 zero = tcg_constant_i32(0);
    const TCGv_i32 tmp = tcg_temp_new_i32();
    tcg_gen_add2_i32(cpu_NF, cpu_CF, t0, zero, cpu_CF, zero);
    tcg_gen_add2_i32(cpu_NF, cpu_CF, cpu_NF, cpu_CF, t1, zero);
    tcg_gen_xor_i32(cpu_VF, cpu_NF, t0);
    tcg_gen_xor_i32(tmp, t0, t1);
    tcg_gen_andc_i32(cpu_VF, cpu_VF, tmp);
    tcg_gen_mov_i32(cpu_ZF, cpu_NF);
    tcg_gen_mov_i32(dest, cpu_NF);
}

void gen_sub_CC(TCGv_i32 dest, TCGv_i32 t0, TCGv_i32 t1) {
    const TCGv_i32 tmp = tcg_temp_new_i32();
    tcg_gen_sub_i32(cpu_NF, t0, t1);
    tcg_gen_mov_i32(cpu_ZF, cpu_NF);
    tcg_gen_setcond_i32(TCG_COND_GEU, cpu_CF, t0, t1);
    tcg_gen_xor_i32(cpu_VF, cpu_NF, t0);
    tcg_gen_xor_i32(tmp, t0, t1);
    tcg_gen_and_i32(cpu_VF, cpu_VF, tmp);
    tcg_gen_mov_i32(dest, cpu_NF);
}

void gen_sbc_CC(TCGv_i32 dest, TCGv_i32 t0, TCGv_i32 t1) {
    const TCGv_i32 inverted = tcg_temp_new_i32();
    tcg_gen_not_i32(inverted, t1);
    gen_adc_CC(dest, t0, inverted);
}

void gen_add_carry(TCGv_i32 dest, TCGv_i32 t0, TCGv_i32 t1) {
    tcg_gen_add_i32(dest, t0, t1);
    tcg_gen_add_i32(dest, dest, cpu_CF);
}

void gen_sub_carry(TCGv_i32 dest, TCGv_i32 t0, TCGv_i32 t1) {
    tcg_gen_sub_i32(dest, t0, t1);
    tcg_gen_add_i32(dest, dest, cpu_CF);
    tcg_gen_subi_i32(dest, dest, 1);
}

}  // namespace zova
