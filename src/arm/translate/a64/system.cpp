// A64 hints, barriers, changes to PSTATE, and system registers.

#include "arm/helpers/system.h"

#include "arm/cpu/cpu.h"
#include "arm/cpu/debug.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/helpers.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/syndrome.h"
#include "arm/helpers/a64.h"
#include "arm/helpers/mte.h"
#include "arm/helpers/pauth.h"
#include "arm/sysregs/access.h"
#include "arm/sysregs/cpreg.h"
#include "arm/translate/a64/translate_a64.h"
#include "base/util/log.h"
#include "jit/tcg/context.h"

namespace zova {
namespace {

#include "arm/translate/a64/system.records.inc"

// Hints.

bool trans_NOP(DisasContext*, const Hint&) { return true; }

/// The wait itself comes at the end of the block, once the PC has advanced.
bool trans_end_block(DisasContext* s, const Hint&, DisasJumpType how) {
    s->jump_type = how;
    return true;
}

bool trans_ESB(DisasContext*, const Hint&) {
    gen_helper_vesb(cpu_env);
    return true;
}

bool trans_XPACLRI(DisasContext*, const Hint&) {
    gen_helper_xpaci(cpu_X[REG_LR], cpu_env, cpu_X[REG_LR]);
    return true;
}

/// With no key enabled they change nothing, and cannot trap.
bool trans_pauth(DisasContext* s, const Hint&, PauthEmitter* helper, TCGv_i64 pointer, TCGv_i64 modifier) {
    if (s->pauth_active) {
        gen_pauth(s, helper, pointer, modifier);
    }
    return true;
}

// Barriers.

bool trans_CLREX(DisasContext*, const Barrier&) {
    tcg_gen_movi_i64(cpu_exclusive_addr, NO_EXCLUSIVE_ADDR);
    return true;
}

bool trans_DSB_DMB(DisasContext*, const Barrier& a) {
    constexpr unsigned orderings[] = {TCG_MO_ALL, TCG_MO_LD_LD | TCG_MO_LD_ST, TCG_MO_ST_ST, TCG_MO_ALL};
    tcg_gen_mb(orderings[a.types] | TCG_BAR_SC);
    return true;
}

/// Also completes the TLB flushes that this vCPU broadcast. SSBB and PSSBB, which share the encoding, wait as well:
/// that is more than they need, and costs nothing when no flush is outstanding.
bool trans_DSB(DisasContext* s, const Barrier& a) {
    trans_DSB_DMB(s, a);
    gen_dsb_tlb_wait();
    return true;
}

/// Ends the block, so that pending interrupts and modified code take effect.
bool trans_ISB(DisasContext* s, const Barrier&) {
    s->jump_type = DISAS_TOO_MANY;
    return true;
}

bool trans_SB(DisasContext* s, const Barrier& a) { return trans_DSB_DMB(s, a) && trans_ISB(s, a); }

// PSTATE.

bool trans_CFINV(DisasContext* s, const PState&) {
    a64_settle_nzcv(s);
    tcg_gen_xori_i32(cpu_CF, cpu_CF, 1);
    return true;
}

/// N = !C && !Z; Z = Z && C; C = C || Z; V = !C && Z.
bool trans_XAFLAG(DisasContext* s, const PState&) {
    a64_settle_nzcv(s);
    const TCGv_i32 z = tcg_temp_new_i32();
    tcg_gen_setcondi_i32(TCG_COND_EQ, z, cpu_ZF, 0);
    tcg_gen_and_i32(cpu_ZF, z, cpu_CF);
    tcg_gen_xori_i32(cpu_ZF, cpu_ZF, 1);
    tcg_gen_andc_i32(cpu_VF, z, cpu_CF);
    tcg_gen_neg_i32(cpu_VF, cpu_VF);
    tcg_gen_or_i32(cpu_CF, cpu_CF, z);
    tcg_gen_subi_i32(cpu_NF, cpu_CF, 1);
    return true;
}

/// N = 0; Z = Z || V; C = C && !V; V = 0.
bool trans_AXFLAG(DisasContext* s, const PState&) {
    a64_settle_nzcv(s);
    tcg_gen_sari_i32(cpu_VF, cpu_VF, 31);
    tcg_gen_andc_i32(cpu_CF, cpu_CF, cpu_VF);
    tcg_gen_andc_i32(cpu_ZF, cpu_ZF, cpu_VF);
    tcg_gen_movi_i32(cpu_NF, 0);
    tcg_gen_movi_i32(cpu_VF, 0);
    return true;
}

/// A bit that translation does not depend on.
bool trans_MSR_bit(DisasContext*, const PState& a, uint32_t bit) {
    (a.imm & 1 ? set_pstate_bits : clear_pstate_bits)(bit);
    return true;
}

/// One that it does. The block may be chained to the next only if the new flags follow from the old ones alone.
bool trans_MSR_mode(DisasContext* s, const PState& a, uint32_t bit, DisasJumpType how) {
    trans_MSR_bit(s, a, bit);
    gen_a64_rebuild_hflags_after_pstate(s);
    s->jump_type = how;
    return true;
}

bool trans_MSR_TCO(DisasContext* s, const PState& a) {
    return !dc_has(s, aa64_mte) || trans_MSR_mode(s, a, PSTATE_TCO, DISAS_UPDATE_NOCHAIN);
}

bool trans_MSR_SPSel(DisasContext* s, const PState& a) {
    gen_helper_msr_i_spsel(cpu_env, tcg_constant_i32(a.imm & PSTATE_SP));
    // The stack pointer is in the key: the next block is looked up anew, by the key that the helper built, not by this
    // block's, which would find code translated for the other stack pointer.
    s->hflags_stale = true;
    s->jump_type = DISAS_UPDATE_NOCHAIN;
    return true;
}

/// SMSTART and SMSTOP.
bool trans_MSR_SVCR(DisasContext* s, const PState& a) {
    if (!sme_access_check_only(s)) {
        return true;
    }
    const bool value = a.imm & 1;
    const unsigned selected = a.imm >> 1;
    const bool change_sm = (selected & SVCR_SM) && value != s->pstate_sm;
    const bool change_za = (selected & SVCR_ZA) && value != s->pstate_za;
    if (change_sm) {
        gen_helper_set_pstate_sm(cpu_env, tcg_constant_i32(value));
    }
    if (change_za) {
        gen_helper_set_pstate_za(cpu_env, tcg_constant_i32(value));
    }
    if (change_sm || change_za) {
        gen_a64_rebuild_hflags_after_pstate(s);
        s->jump_type = DISAS_UPDATE_NOCHAIN;
    }
    return true;
}

bool trans_MSR_DAIF(DisasContext* s, const PState& a, bool set) {
    const uint64_t bits = a.imm * PSTATE_F;
    // EL0 may be trapped. Software step depends on the debug mask: while it is active, a change of that mask changes
    // the key. While it is not, masking changes nothing there, and unmasking may begin it only where MDSCR_EL1.SS is
    // set, which the way out of the block sees to.
    if (s->user || ((bits & PSTATE_D) && s->ss_active)) {
        (set ? gen_helper_msr_i_daifset : gen_helper_msr_i_daifclear)(cpu_env, tcg_constant_i32(a.imm));
        s->hflags_stale = true;
        // Interrupts that were masked are taken at once.
        s->jump_type = set ? DISAS_TOO_MANY : DISAS_UPDATE_EXIT;
        return true;
    }
    const TCGv_i64 daif = tcg_temp_new_i64();
    tcg_gen_ld_i64(daif, cpu_env, offsetof(ARMCPUState, daif));
    set ? tcg_gen_ori_i64(daif, daif, bits) : tcg_gen_andi_i64(daif, daif, ~bits);
    tcg_gen_st_i64(daif, cpu_env, offsetof(ARMCPUState, daif));
    if (set) {
        return true;  // Masking lets nothing in.
    }
    const bool debug = bits & PSTATE_D;
    if (a64_unmask_in_block(s)) {
        a64_gen_unmasked(s, debug);
        return true;
    }
    // The main loop takes what the write let in, by the key built again where software step may have begun.
    if (debug) {
        gen_helper_daif_unmasked(cpu_env);
    }
    s->jump_type = DISAS_UPDATE_EXIT;
    return true;
}

// System registers.

uint32_t trap_syndrome(const SystemRegister& a) {
    return syn_sysreg_trap(a.op0, a.op1, a.crn, a.crm, a.op2, a.rt, a.is_read);
}

/// With FEAT_IDST, a refused read of the ID space is reported in detail, so that a kernel can emulate it.
void gen_sysreg_unallocated(DisasContext* s, const SystemRegister& a) {
    const bool detailed = a.is_read && dc_has(s, aa64_idst) && sysreg_in_id_space(a.op0, a.op1, a.crn, a.crm);
    gen_exception_insn(s, 0, EXCP_UDEF, detailed ? trap_syndrome(a) : syn_uncategorized());
}

void gen_nzcv_access(DisasContext* s, TCGv_i64 reg, bool is_read) {
    const TCGv_i32 nzcv = tcg_temp_new_i32();
    if (is_read) {
        a64_get_nzcv(s, nzcv);
        tcg_gen_extu_i32_i64(reg, nzcv);
    } else {
        tcg_gen_extrl_i64_i32(nzcv, reg);
        a64_set_nzcv(s, nzcv);
    }
}

/// The largest block that DC ZVA zeroes inline.
constexpr int INLINE_ZVA_BYTES = 256;

void gen_dc_zva(const DisasContext* s, TCGv_i64 addr) {
    if (s->mte_active[0]) {
        const TCGv_i64 checked = tcg_temp_new_i64();
        gen_helper_mte_check_zva(checked, cpu_env, tcg_constant_i32(mte_descriptor(s, get_mem_index(s), false, 1)),
                                 addr);
        gen_helper_dc_zva(cpu_env, checked);
        return;
    }
    const int bytes = 4 << s->dcz_blocksize;
    // Instrumented code calls the helper, as its other accesses do.
    if (bytes > INLINE_ZVA_BYTES || tcg_ctx->plugin_insn || s->instrumented) {
        gen_helper_dc_zva(cpu_env, addr);
        return;
    }
    // A block in a page of ordinary RAM that the TLB holds for stores, with no watchpoint and no dirty tracking, is
    // zeroed here; anything else (a miss, which may fault at the guest's address, a device, code) goes to the helper.
    const TCGv_i64 block = tcg_temp_new_i64();
    const TCGv_i64 addend = tcg_temp_new_i64();
    const TCGv_i64 zero = tcg_constant_i64(0);
    TCGLabel* slow = gen_new_label();
    TCGLabel* done = gen_new_label();
    tcg_gen_andi_i64(block, addr, -int64_t{bytes});
    tcg_gen_zova_page_addend(addend, block, get_mem_index(s), PAGE_STORES, unsigned(bytes));
    tcg_gen_brcondi_i64(TCG_COND_EQ, addend, 0, slow);
    for (int offset = 0; offset < bytes; offset += 16) {
        tcg_gen_zova_st_pair_kept_i64(zero, zero, block, offset, addend, get_mem_index(s), MO_64);
    }
    tcg_gen_br(done);
    gen_set_label(slow);
    gen_helper_dc_zva(cpu_env, addr);
    gen_set_label(done);
}

/// DC GVA and DC GZVA, which give a whole block the tag of the address.
void gen_dc_set_tags(const DisasContext* s, TCGv_i64 addr, bool zero_data) {
    zero_data ? gen_helper_dc_zva(cpu_env, addr) : gen_probe_access(s, addr, MMU_DATA_STORE);
    if (s->ata) {
        const TCGv_i64 tag = tcg_temp_new_i64();
        tcg_gen_shri_i64(tag, addr, ADDRESS_TAG.shift);
        gen_helper_stzgm_tags(cpu_env, addr, tag);
    }
}

void gen_special_access(DisasContext* s, const ARMCPRegInfo* ri, TCGv_i64 reg, bool is_read) {
    switch (ri->type & ARM_CP_SPECIAL_MASK) {
    case ARM_CP_NOP: break;
    case ARM_CP_NZCV: gen_nzcv_access(s, reg, is_read); break;
    case ARM_CP_CURRENTEL: tcg_gen_movi_i64(reg, PSTATE_EL.make(s->current_el)); break;
    case ARM_CP_DC_ZVA: gen_dc_zva(s, reg); break;
    case ARM_CP_DC_GVA: gen_dc_set_tags(s, reg, false); break;
    case ARM_CP_DC_GZVA: gen_dc_set_tags(s, reg, true); break;
    default: assert_not_reached();
    }
}

/// The check of the unit that the register belongs to, if it belongs to one.
bool unit_access_check(DisasContext* s, const ARMCPRegInfo* ri) {
    return (!(ri->type & ARM_CP_FPU) || fp_access_check_only(s)) && (!(ri->type & ARM_CP_SVE) || sve_access_check(s)) &&
           (!(ri->type & ARM_CP_SME) || sme_access_check_only(s));
}

void gen_sysreg_read(const ARMCPRegInfo* ri, TCGv_i64 reg) {
    if (ri->type & ARM_CP_CONST) {
        tcg_gen_movi_i64(reg, ri->resetvalue);
    } else if (ri->readfn) {
        gen_helper_get_cp_reg64(reg, cpu_env, tcg_constant_ptr(ri));
    } else {
        tcg_gen_ld_i64(reg, cpu_env, ri->fieldoffset);
    }
}

void gen_sysreg_write(DisasContext* s, const ARMCPRegInfo* ri, TCGv_i64 reg) {
    if (ri->type & ARM_CP_CONST) {
        return;
    }
    if ((ri->type & ARM_CP_UNMASKS) && a64_unmask_in_block(s)) {
        // What the hook does, but for the look at pending interrupts, which the block's way out takes.
        const TCGv_i64 masks = tcg_temp_new_i64();
        tcg_gen_andi_i64(masks, reg, PSTATE_DAIF);
        tcg_gen_st_i64(masks, cpu_env, ri->fieldoffset);
        a64_gen_unmasked(s, true);
        return;
    }
    if (ri->writefn) {
        gen_helper_set_cp_reg64(cpu_env, tcg_constant_ptr(ri), reg);
    } else {
        tcg_gen_st_i64(reg, cpu_env, ri->fieldoffset);
    }
    if ((ri->type & ARM_CP_NEW_SPACE) && s->current_el != 2) {
        // The key holds nothing that the write changes; the next block is the one at its pc in the new space. At EL2
        // the name may reach an EL2 register instead, whose write is taken as any other.
        if (s->jump_type == DISAS_NEXT) {
            s->jump_type = DISAS_UPDATE_NOCHAIN;
        }
    } else if ((ri->type & ARM_CP_UNMASKS) && !(tb_cflags(s->tb) & CF_USE_ICOUNT)) {
        // Counted and replayed runs take interrupts where the main loop looks at them, as at other writes.
        s->hflags_stale = true;
        if (s->jump_type == DISAS_NEXT) {
            s->jump_type = DISAS_UPDATE_NOCHAIN;
        }
    } else if (!(ri->type & ARM_CP_SUPPRESS_TB_END)) {
        gen_a64_rebuild_hflags(s);
        s->jump_type = DISAS_UPDATE_EXIT;
    } else if (ri->type & ARM_CP_FP_MODES) {
        // The key's modes are live: the next block is looked up with the new ones, and no later code of this block
        // computes in the old.
        s->hflags_stale = true;
        if (s->jump_type == DISAS_NEXT) {
            s->jump_type = DISAS_UPDATE_NOCHAIN;
        }
    }
}

/// The key decides some access checks, with the EL and the trap bits that it holds: where they pass, no check runs.
bool access_allowed_by_key(const DisasContext* s, const ARMCPRegInfo* ri, bool is_read) {
    if (ri->accessfn == aa64_zva_access) {
        return s->zva_allowed;
    }
    if (ri->accessfn == access_tvm_trvm) {
        return s->current_el != 1 || !(is_read ? s->trvm : s->tvm);
    }
    if (ri->accessfn == sp_el0_access) {
        return s->sp_elx;
    }
    if (ri->accessfn == aa64_daif_access) {
        return !s->user;
    }
    if (ri->accessfn == access_pauth) {
        // Only the controls of a level above the current one trap the keys: the CPU's levels settle it.
        return (s->current_el >= 2 || !dc_has(s, ARM_FEATURE_EL2)) &&
               (s->current_el == 3 || !dc_has(s, ARM_FEATURE_EL3));
    }
    return false;
}

/// MRS, MSR, SYS and SYSL.
bool handle_sys(DisasContext* s, const SystemRegister& a) {
    const ARMCPRegInfo* ri = arm_cp_reg_lookup(s->cp_regs, cp_reg_key_aa64(a.op0, a.op1, a.crn, a.crm, a.op2));
    if (!ri) {
        log_unimp("%s access to unsupported AArch64 system register op0:%d op1:%d crn:%d crm:%d op2:%d\n",
                  a.is_read ? "read" : "write", a.op0, a.op1, a.crn, a.crm, a.op2);
    }
    // HCR_EL2.TIDCP traps EL1's accesses to the implementation-defined registers, op0 3 with CRn 11 or 15, before
    // anything else decides about them.
    if (s->current_el == 1 && a.op0 == 3 && (a.crn & 0xb) == 0xb) {
        gen_update_pc(s, 0);
        gen_helper_impdef_access_check(cpu_env, tcg_constant_i32(trap_syndrome(a)));
    }
    if (!ri || !cp_access_ok(s->current_el, ri, a.is_read)) {
        gen_sysreg_unallocated(s, a);
        return true;
    }

    const bool run_time_check = ri->accessfn && !access_allowed_by_key(s, ri, a.is_read);
    if (run_time_check || (ri->type & ARM_CP_RAISES_EXC)) {
        gen_update_pc(s, 0);
    }
    if (run_time_check) {
        gen_helper_access_check_cp_reg(cpu_env, tcg_constant_ptr(ri), tcg_constant_i32(trap_syndrome(a)),
                                       tcg_constant_i32(a.is_read));
    }

    const TCGv_i64 reg = a64_reg_or_zero(a.rt);
    if (ri->type & ARM_CP_SPECIAL_MASK) {
        gen_special_access(s, ri, reg, a.is_read);
    } else if (unit_access_check(s, ri)) {
        if ((ri->type & ARM_CP_IO) && translator_io_start(s)) {
            s->jump_type = DISAS_UPDATE_EXIT;
        }
        a.is_read ? gen_sysreg_read(ri, reg) : gen_sysreg_write(s, ri, reg);
    }
    return true;
}

}  // namespace

bool a64_unmask_in_block(const DisasContext* s) {
    // Counted and replayed runs take interrupts where the main loop looks at them; a stepped block has one
    // instruction, whose step completes before anything else is taken.
    return !(tb_cflags(s->tb) & CF_USE_ICOUNT) && !s->ss_active && s->pc_save != PC_UNKNOWN && !s->unmask_exits.full();
}

// A kernel masks interrupts on its way back to user space and unmasks them on its way in, and around every short
// section that interrupts must not enter. Such a write goes on in its block: only an unmask can let an interrupt in,
// and only one that is already pending, which interrupt_request shows. Those that come later ask for the vCPU's
// exit as ever.
void a64_gen_unmasked(DisasContext* s, bool debug) {
    assert(a64_unmask_in_block(s));
    // The way out has the state after the write, which BTYPE is part of.
    gen_set_btype(s, 0);
    CPU* cpu = tcg_ctx->cpu;
    TCGLabel* leave = gen_new_label();
    leave->leaves_block = true;
    leave->far = true;  // Among the exits after the block's end.
    const TCGv_i32 pending = tcg_temp_new_i32();
    tcg_gen_ld_i32(pending, cpu_env, env_offset_of(cpu, &cpu->interrupt_request));
    tcg_gen_brcondi_i32(TCG_COND_NE, pending, 0, leave);
    if (debug) {
        const TCGv_i64 mdscr = tcg_temp_new_i64();
        tcg_gen_ld_i64(mdscr, cpu_env, offsetof(ARMCPUState, sysregs.mdscr_el1));
        tcg_gen_brcondi_i64(TCG_COND_TSTNE, mdscr, MDSCR_SS, leave);
    }
    s->unmask_exits.push_back({leave, s->pc_curr, s->pc_save, debug});
}

void a64_emit_unmask_exits(DisasContext* s) {
    for (const DisasContext::UnmaskExit& exit : s->unmask_exits) {
        gen_set_label(exit.label);
        s->pc_curr = exit.pc;
        s->pc_save = exit.pc_save;
        gen_update_pc(s, 4);  // The next instruction.
        if (exit.debug) {
            gen_helper_daif_unmasked(cpu_env);
        }
        tcg_gen_exit_tb(nullptr, 0);
    }
    s->unmask_exits.clear();
}

// A guest kernel signs its return address on entry to each function and authenticates it on return, under the key
// of the task, with the stack pointer as the modifier: where the level cannot trap them, signs and authentications
// under an instruction key look the pair up in the CPU's table (PauthPairCache) first, and call the helper only when
// it is not there, or no longer holds under the key, SCTLR and TCR of now. The index is worked out as
// PauthPairCache::index() does.
void gen_pauth(const DisasContext* s, PauthEmitter* helper, TCGv_i64 pointer, TCGv_i64 modifier) {
    PauthEmitter* const call = pauth_emitter(helper, s->pauth_traps);
    const std::optional<PauthPairForm> form = pauth_pair_form(helper);
    // At EL0 the level whose SCTLR and TCR govern the regime may follow the security state; above it, it is the
    // block's own.
    if (!form || s->pauth_traps || s->current_el == 0) {
        call(pointer, cpu_env, pointer, modifier);
        return;
    }
    using Pairs = PauthPairCache;
    using Entry = Pairs::Entry;
    const ARMCPU* cpu = static_cast<const ARMCPU*>(tcg_ctx->cpu);
    const intptr_t table = env_offset_of(cpu, cpu->pauth_pairs.entries.data());
    const intptr_t key =
        offsetof(ARMCPUState, keys) + (form->key_number == 0 ? offsetof(decltype(ARMCPUState::keys), apia)
                                                             : offsetof(decltype(ARMCPUState::keys), apib));
    const intptr_t sctlr = offsetof(ARMCPUState, sysregs.sctlr_el) + s->current_el * sizeof(uint64_t);
    const intptr_t tcr = offsetof(ARMCPUState, sysregs.tcr_el) + s->current_el * sizeof(uint64_t);
    const intptr_t from = form->authenticates ? offsetof(Entry, signed_ptr) : offsetof(Entry, plain);
    const intptr_t to = form->authenticates ? offsetof(Entry, plain) : offsetof(Entry, signed_ptr);

    const TCGv_i64 index = tcg_temp_new_i64();
    const TCGv_i64 turned = tcg_temp_new_i64();
    tcg_gen_andi_i64(index, pointer, Pairs::INDEX_POINTER_BITS);
    tcg_gen_rotli_i64(turned, modifier, 32);
    tcg_gen_xor_i64(index, index, turned);
    tcg_gen_muli_i64(index, index, static_cast<int64_t>(Pairs::INDEX_MULTIPLIER));
    tcg_gen_shri_i64(index, index, 64 - Pairs::INDEX_BITS);
    tcg_gen_shli_i64(index, index, Pairs::ENTRY_SHIFT);
    const TCGv_ptr entry = tcg_env_ptr(table);
    tcg_gen_add_ptr(entry, entry, as_ptr(index));

    // Every input of the entry against its value now, all differences gathered in one word.
    const TCGv_i64 differs = tcg_temp_new_i64();
    const TCGv_i64 held = tcg_temp_new_i64();
    const TCGv_i64 now = tcg_temp_new_i64();
    tcg_gen_ld_i64(differs, entry, from);
    tcg_gen_xor_i64(differs, differs, pointer);
    tcg_gen_ld_i64(held, entry, offsetof(Entry, modifier));
    tcg_gen_xor_i64(held, held, modifier);
    tcg_gen_or_i64(differs, differs, held);
    const std::pair<intptr_t, intptr_t> inputs[] = {
        {offsetof(Entry, key_lo), key + offsetof(ARMPACKey, lo)},
        {offsetof(Entry, key_hi), key + offsetof(ARMPACKey, hi)},
        {offsetof(Entry, sctlr), sctlr},
        {offsetof(Entry, tcr), tcr},
    };
    for (const auto& [in_entry, in_state] : inputs) {
        tcg_gen_ld_i64(held, entry, in_entry);
        tcg_gen_ld_i64(now, cpu_env, in_state);
        tcg_gen_xor_i64(held, held, now);
        tcg_gen_or_i64(differs, differs, held);
    }
    tcg_gen_ld_i64(held, entry, offsetof(Entry, tag));
    tcg_gen_xori_i64(held, held, static_cast<int64_t>(Pairs::tag(get_mem_index(s), form->key_number)));
    tcg_gen_or_i64(differs, differs, held);

    TCGLabel* const missed = gen_new_label();
    TCGLabel* const done = gen_new_label();
    tcg_gen_brcondi_i64(TCG_COND_NE, differs, 0, missed);
    tcg_gen_ld_i64(pointer, entry, to);
    tcg_gen_br(done);
    gen_set_label(missed);
    call(pointer, cpu_env, pointer, modifier);
    gen_set_label(done);
}

#include "arm/translate/a64/system.decode.inc"

}  // namespace zova
