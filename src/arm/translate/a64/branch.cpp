// A64 branches, and the instructions that raise or return from an exception. Each of them ends its block, but for a
// direct branch that the block can run on through, and a conditional branch forwards that leaves by one of the
// block's side exits.

#include "arm/cpu/exception.h"
#include "arm/cpu/syndrome.h"
#include "arm/helpers/a64.h"
#include "arm/helpers/pauth.h"
#include "arm/helpers/system.h"
#include "arm/translate/a64/translate_a64.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

constexpr int NEXT_INSN = 4;
constexpr int SEMIHOSTING_HLT = 0xf000;

enum BranchKind { JUMP, CALL, RETURN };
enum Modifier { ZERO_MODIFIER, REGISTER_MODIFIER };

#include "arm/translate/a64/branch.records.inc"

/// Writes the link register of a call, and predicts the return to it.
void gen_link(DisasContext* s) {
    gen_pc_plus_diff(s, cpu_X[REG_LR], NEXT_INSN);
    translator_predict_return(s, cpu_X[REG_LR], (((s->pc_curr + NEXT_INSN) ^ s->pc_first) & TARGET_PAGE_MASK) == 0);
}

bool trans_B_BL(DisasContext* s, const Branch& a) {
    if (a.link) {
        gen_link(s);
    }
    gen_set_btype(s, 0);
    if (const RegionHead* head = translator_region_head(s, s->pc_curr + a.offset)) {
        gen_region_jump(s, a.offset, head);
        s->jump_type = DISAS_NORETURN;
    } else if (!gen_run_on(s, a.offset)) {
        gen_goto_tb(s, 0, a.offset);
    }
    return true;
}

/// Leaves the block by a side exit where the branch is taken and goes on where it is not, goes round the block's
/// loop where it is taken, or ends the block both ways. `branch_if` emits the test, given the label to go to and
/// whether to go there where the branch is taken or where it is not.
template <class Test>
bool gen_conditional_branch(DisasContext* s, int64_t offset, Test branch_if) {
    gen_set_btype(s, 0);
    if (const RegionHead* head = translator_region_head(s, s->pc_curr + offset)) {
        // Round a loop of the region where it is taken, and on with the next instruction where it is not. A branch
        // backwards, the way round a loop, is mostly taken: it goes round on the main line, with one taken jump a
        // round, where a way by code after the region's end would take three.
        TCGLabel* const jump = offset > 0 ? translator_region_branch(s, s->pc_curr, s->pc_save, head) : nullptr;
        if (jump) {
            branch_if(jump, true);
            return true;
        }
        const DisasLabel not_taken = gen_disas_label(s);
        branch_if(not_taken.label, false);
        gen_region_jump(s, offset, head);
        set_disas_label(s, not_taken);
        a64_forget_values(s);
        return true;
    }
    if (TCGLabel* side_exit = gen_side_exit(s, offset)) {
        branch_if(side_exit, true);
        return true;
    }
    if (TCGLabel* head = gen_loop_head(s, offset)) {
        const DisasLabel not_taken = gen_disas_label(s);
        branch_if(not_taken.label, false);
        translator_loop_jump(s, 1, head, not_taken.label);
        set_disas_label(s, not_taken);
        gen_goto_tb(s, 0, NEXT_INSN);
        return true;
    }
    const DisasLabel taken = gen_disas_label(s);
    branch_if(taken.label, true);
    gen_goto_tb(s, 0, NEXT_INSN);
    set_disas_label(s, taken);
    gen_goto_tb(s, 1, offset);
    return true;
}

bool trans_B_cond(DisasContext* s, const Branch& a) {
    // A condition that translation settled is a direct branch or none.
    if (const std::optional<bool> settled = a64_settled_condition(s, a.cond)) {
        if (!*settled) {
            gen_set_btype(s, 0);
            return true;
        }
        return trans_B_BL(s, a);
    }
    if (a.cond >= COND_AL) {
        return trans_B_BL(s, a);
    }
    return gen_conditional_branch(
        s, a.offset, [&](TCGLabel* label, bool taken) { a64_gen_cond_branch(s, taken ? a.cond : a.cond ^ 1, label); });
}

/// Branches where `value` compared with `other` as `if_set` says holds, or, without `nonzero`, where it does not.
template <class V>
bool gen_test_branch(DisasContext* s, const TestBranch& a, V value, TCGCond if_set, uint64_t other = 0) {
    return gen_conditional_branch(s, a.offset, [&](TCGLabel* label, bool taken) {
        TCGGen<V>::brcondi(a.nonzero == taken ? if_set : tcg_invert_cond(if_set), value, other, label);
    });
}

TCGv_i32 low_word(TCGv_i64 value) {
    const TCGv_i32 low = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(low, value);
    return low;
}

// A 32-bit test compares the register's low word where it lies, with no copy cut down to it first.

bool trans_CBZ_CBNZ(DisasContext* s, const TestBranch& a) {
    if (a.sf) {
        return gen_test_branch(s, a, a64_reg_or_zero(a.rt), TCG_COND_NE);
    }
    return gen_test_branch(s, a, low_word(a64_reg_or_zero(a.rt)), TCG_COND_NE);
}

bool trans_TBZ_TBNZ(DisasContext* s, const TestBranch& a) {
    // The top bit of a word or doubleword is its sign.
    if (a.bit == 63) {
        return gen_test_branch(s, a, a64_reg_or_zero(a.rt), TCG_COND_LT);
    }
    if (a.bit == 31) {
        return gen_test_branch(s, a, low_word(a64_reg_or_zero(a.rt)), TCG_COND_LT);
    }
    // Any other bit is tested where it lies, with no copy of the register to mask.
    return gen_test_branch(s, a, a64_reg_or_zero(a.rt), TCG_COND_TSTNE, uint64_t{1} << a.bit);
}

void gen_authenticate(const DisasContext* s, const BranchRegister& a, TCGv_i64 target, TCGv_i64 modifier) {
    if (a.authenticate && s->pauth_active) {
        gen_pauth(s, a.key_b ? gen_helper_autib : gen_helper_autia, target, modifier);
    }
}

/// The PSTATE.BTYPE that the target of a register branch is checked against.
int branch_type(const DisasContext* s, BranchKind kind, int rn) {
    if (kind == RETURN || !dc_has(s, aa64_bti)) {
        return 0;
    }
    if (kind == CALL) {
        return 2;
    }
    // Linker veneers jump through X16 and X17, and may land wherever a call may.
    return rn == 16 || rn == 17 || !s->guarded_page ? 1 : 3;
}

bool trans_branch_register(DisasContext* s, const BranchRegister& a, BranchKind kind, Modifier modifier) {
    const TCGv_i64 target = a64_read_reg(a.rn, true);
    gen_authenticate(s, a, target, modifier == ZERO_MODIFIER ? tcg_constant_i64(0) : a64_reg_or_sp(a.rm));
    if (kind == CALL) {
        gen_link(s);
    }
    if (s->tbii != 0 && !s->ss_active) {
        // A block's own predictions hold addresses that its top byte's rule leaves as they are: the jump compares
        // the register's value, and takes the tag off only on the ways where that is another, or where the
        // prediction came from another level's call.
        tcg_gen_mov_i64(cpu_pc, target);
        s->pc_tagged = true;
    } else {
        gen_top_byte_ignore(s, cpu_pc, target, s->tbii);
    }
    s->pc_save = PC_UNKNOWN;
    gen_set_btype(s, branch_type(s, kind, a.rn));
    s->is_return = kind == RETURN;
    s->jump_type = DISAS_JUMP;
    return true;
}

bool trans_RETA(DisasContext* s, BranchRegister a) {
    a.rn = REG_LR;
    a.rm = REG_SP;
    return trans_branch_register(s, a, RETURN, REGISTER_MODIFIER);
}

bool trans_ERET(DisasContext* s, const BranchRegister& a) {
    const TCGv_i64 target = tcg_temp_new_i64();
    tcg_gen_ld_i64(target, cpu_env, offsetof(ARMCPUState, elr_el) + s->current_el * sizeof(uint64_t));
    gen_authenticate(s, a, target, cpu_X[REG_SP]);
    gen_set_btype(s, 0);
    translator_io_start(s);
    gen_helper_exception_return(cpu_env, target);
    if (tb_cflags(s->tb) & CF_USE_ICOUNT) {
        // Counted and replayed runs take interrupts where the main loop looks at them.
        s->jump_type = DISAS_EXIT;
        return true;
    }
    // The key changes with the level. The helper has the next block's test of exit requests leave for the main loop
    // where an interrupt is pending, which the return may have unmasked.
    s->hflags_stale = true;
    s->jump_type = DISAS_JUMP;
    return true;
}

// A call counts as a completed step, so PSTATE.SS is cleared before its exception is taken.

bool trans_SVC(DisasContext* s, const Call& a) {
    gen_ss_advance(s);
    if (s->ss_active || (tb_cflags(s->tb) & (CF_USE_ICOUNT | CF_SINGLE_STEP))) {
        // Stepped, counted and replayed runs take it where the main loop looks at them.
        gen_exception_insn(s, NEXT_INSN, EXCP_SVC, syn_aa64_svc(a.imm));
        return true;
    }
    // A system call's round trip need not leave guest code: the helper enters the exception where it can, and the
    // block goes on to the vector's block, whose key the entry changed.
    gen_update_pc(s, NEXT_INSN);
    gen_helper_svc(cpu_env, tcg_constant_i32(syn_aa64_svc(a.imm)));
    s->pc_save = PC_UNKNOWN;
    s->hflags_stale = true;
    s->jump_type = DISAS_JUMP;
    return true;
}

bool trans_HVC(DisasContext* s, const Call& a) {
    gen_update_pc(s, 0);
    gen_helper_pre_hvc(cpu_env);
    gen_ss_advance(s);
    // An exception is never taken to a lower level: at EL3 the call goes to EL3 itself.
    gen_exception_insn_el(s, NEXT_INSN, EXCP_HVC, syn_aa64_hvc(a.imm), s->current_el == 3 ? 3 : 2);
    return true;
}

bool trans_SMC(DisasContext* s, const Call& a) {
    gen_update_pc(s, 0);
    gen_helper_pre_smc(cpu_env, tcg_constant_i32(syn_aa64_smc(a.imm)));
    gen_ss_advance(s);
    gen_exception_insn_el(s, NEXT_INSN, EXCP_SMC, syn_aa64_smc(a.imm), 3);
    return true;
}

bool trans_BRK(DisasContext* s, const Call& a) {
    gen_exception_bkpt_insn(s, syn_aa64_brk(a.imm));
    return true;
}

/// There is no halting debug, so only the semihosting call is defined.
bool trans_HLT(DisasContext* s, const Call& a) {
    if (a.imm != SEMIHOSTING_HLT || !dc_semihosting_enabled(s)) {
        return false;
    }
    gen_exception_internal_insn(s, EXCP_SEMIHOST);
    return true;
}

}  // namespace

#include "arm/translate/a64/branch.decode.inc"

}  // namespace zova
