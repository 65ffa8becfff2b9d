// The translation of an A64 block: its set-up, the checks before each instruction, the first level of decoding,
// and the block's end.

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "arm/cpu/cpu.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/syndrome.h"
#include "arm/cpu/tb_flags.h"
#include "arm/helpers/system.h"
#include "arm/translate/a64/translate_a64.h"
#include "base/util/bitfield.h"
#include "base/util/byte_order.h"
#include "base/util/hook.h"
#include "jit/exec/probe.h"
#include "jit/tcg/context.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

constexpr int INSN_BYTES = 4;

#include "arm/translate/a64/block.records.inc"

using GroupDecoder = bool(DisasContext*, uint32_t);

/// For a group whose instructions keep `nzcv_form` up to date, or never write the flags.
bool decode_group(DisasContext* s, const Group&, GroupDecoder* decoder) { return decoder(s, s->insn); }

/// For any other group, whose instructions may change the flags without saying so, as helpers that write them do.
bool decode_flag_writing_group(DisasContext* s, const Group&, GroupDecoder* decoder) {
    s->nzcv_form_kept = false;
    const bool allocated = decoder(s, s->insn);
    if (!s->nzcv_form_kept) {
        s->nzcv_form = NZCV_FORM_UNKNOWN;
    }
    return allocated;
}

bool matches(DisasContext*, const Group&) { return true; }

}  // namespace

#include "arm/translate/a64/block.decode.inc"

namespace {

/// Takes the tag off a jump's target address in `pc`, as the top byte's rule of the block's regime has it.
void a64_untag_pc(DisasContextBase* base, TCGv_i64 pc) {
    const auto* s = static_cast<DisasContext*>(base);
    gen_top_byte_ignore(s, pc, pc, s->tbii);
}

/// Jumps to the block for the address in the PC global.
void gen_lookup_next_block(DisasContext* s) {
    const TranslatorUntag untag = std::exchange(s->pc_tagged, false) ? a64_untag_pc : nullptr;
    if (s->hflags_stale) {
        if (untag) {
            untag(s, cpu_pc);
        }
        tcg_gen_lookup_and_goto_ptr();
    } else if (s->is_return) {
        translator_return_and_goto(s, cpu_pc, s->tb->flags, tb_flag_a64::BTYPE.with(s->tb->flags2, s->btype),
                                   get_mem_index(s), untag);
    } else {
        translator_lookup_and_goto(s, cpu_pc, s->tb->flags, tb_flag_a64::BTYPE.with(s->tb->flags2, s->btype),
                                   get_mem_index(s), untag);
    }
}

void aarch64_tr_init_disas_context(DisasContext* s, CPU* cpu) {
    using namespace tb_flag_a64;
    const uint64_t flags = s->tb->flags2;

    arm_init_disas_context(s, cpu);
    arm_bound_block_to_page(s);
    s->tbii = TBII.get(flags);
    s->tbid = TBID.get(flags);
    s->tcma = TCMA.get(flags);
    s->unpriv = UNPRIV.get(flags);
    s->pauth_active = PAUTH_ACTIVE.get(flags);
    s->pauth_traps = PAUTH_TRAPS.get(flags);
    s->ata = ATA.get(flags);
    s->mte_active[0] = MTE_ACTIVE.get(flags);
    s->mte_active[1] = MTE0_ACTIVE.get(flags);
    s->zva_allowed = ZVA_ALLOWED.get(flags);
    s->tvm = TVM.get(flags);
    s->sp_elx = SP_ELX.get(flags);
    s->naa = NAA.get(flags);
    s->trvm = TRVM.get(flags);
    s->bt = BT.get(flags);
    s->btype = BTYPE.get(flags);
    s->sve_excp_el = SVEEXC_EL.get(flags);
    s->sme_excp_el = SMEEXC_EL.get(flags);
    s->vl = (VL.get(flags) + 1) * 16;
    s->svl = (SVL.get(flags) + 1) * 16;
    s->pstate_sm = PSTATE_SM.get(flags);
    s->pstate_za = PSTATE_ZA.get(flags);
    s->sme_trap_nonstreaming = SME_TRAP_NONSTREAMING.get(flags);
    s->fp_host_modes = FP_HOST_MODES.get(flags);
    s->double_results_tested = s->tb->variant & A64_VARIANT_RESULTS_TESTED;
    s->nzcv_form = NZCV_FORM_UNKNOWN;
    s->unmask_exits.clear();
    s->long_vectors_noted = false;
    s->while_predicates = 0;
}

/// The offset of a conditional direct branch: B.cond, CBZ, CBNZ, TBZ or TBNZ.
std::optional<int64_t> conditional_branch_offset(uint32_t insn) {
    if ((insn & 0xff000010) == 0x54000000 || (insn & 0x7e000000) == 0x34000000) {  // B.cond, CBZ, CBNZ
        return sextract64(insn, 5, 19) * INSN_BYTES;
    }
    if ((insn & 0x7e000000) == 0x36000000) {  // TBZ, TBNZ
        return sextract64(insn, 5, 14) * INSN_BYTES;
    }
    return std::nullopt;
}

/// Marks in `loop_tops` the targets of the direct branches on the region's first page that lead backwards, or to
/// themselves: the heads of loops, which the translation may come to before it comes to the branches back. Read
/// straight from the page, whose code that the region does not cover may change without the region seeing it:
/// what it finds only says where the region's blocks start.
void find_loop_tops(DisasContext* s) {
    std::fill(std::begin(s->loop_tops), std::end(s->loop_tops), 0);
    const uint8_t* code = s->host_addr[0] - target_page_offset(s->pc_first);
    const uint64_t size = std::min<uint64_t>(TARGET_PAGE_SIZE, std::size(s->loop_tops) * 64 * INSN_BYTES);
    for (uint64_t offset = 0; offset < size; offset += INSN_BYTES) {
        const uint32_t insn = load_le<uint32_t>(code + offset);
        const std::optional<int64_t> conditional = conditional_branch_offset(insn);
        int64_t diff;
        if ((insn & 0xfc000000) == 0x14000000) {  // B
            diff = sextract64(insn, 0, 26) * INSN_BYTES;
        } else if (conditional) {
            diff = *conditional;
        } else {
            continue;
        }
        if (diff <= 0 && int64_t(offset) + diff >= 0) {
            const uint64_t index = (offset + diff) / INSN_BYTES;
            s->loop_tops[index / 64] |= uint64_t{1} << index % 64;
        }
    }
}

bool is_loop_top(const DisasContext* s, uint64_t pc) {
    const uint64_t index = target_page_offset(pc) / INSN_BYTES;
    return index < std::size(s->loop_tops) * 64 && (s->loop_tops[index / 64] >> index % 64 & 1);
}

void aarch64_tr_tb_start(DisasContext* s, CPU* cpu) {
    // A stepped block has one instruction. The way back to the first instruction enters as the block does, with no
    // branch type.
    if (s->ss_active) {
        s->region = false;
    } else if (s->region) {
        s->region_copies = !a64_double_runs_keep_main_line(&static_cast<ARMCPU*>(cpu)->env);
        s->region_copy = false;
        if (tb_flag_a64::BTYPE.get(s->tb->flags2) == 0) {
            translator_region_entry(s, s->pc_first);
        }
        find_loop_tops(s);
    }
}

/// Where code may come from elsewhere, nothing is known of what the code before left.
void forget_path(DisasContext* s) {
    s->nzcv_form = NZCV_FORM_UNKNOWN;
    s->long_vectors_noted = false;
    // Nor the flags that a comparison settled: the branch after it may be reached with flags of other code.
    s->nzcv_settled_pc = 0;
    a64_forget_values(s);
}

bool aarch64_tr_region_arrive(DisasContext* s, CPU*) {
    // Not into a run of double-precision arithmetic, which the run's first instruction emits whole.
    if (s->double_run.left) {
        return false;
    }
    const uint64_t pc = s->pc_next;
    if (!s->path_fresh) {
        if (const RegionHead* head = translator_region_head(s, pc)) {
            // A loop's test that the way round comes to is translated again after it, up to its branch back.
            if (!translator_region_rotate(s, pc)) {
                gen_region_jump(s, pc - s->pc_curr, head);
                s->jump_type = DISAS_NORETURN;
                return true;
            }
        } else if ((std::exchange(s->ran_on, false) || is_loop_top(s, pc) ||
                    (s->region_copy && a64_double_run_resumes_at(s, pc)) ||
                    translator_region_after_back_branch(s, s->pc_curr)) &&
                   s->pc_save != PC_UNKNOWN && translator_region_place_head(s, pc, s->pc_save)) {
            // Where a branch translated later may come back: it then stays within the region. In a copy of the code
            // after a run, so may the ways of the runs that the copy goes through, and a copy of a loop's test leaves
            // the loop to the instruction after the test's branch back.
            forget_path(s);
        } else if (s->region_copy && conditional_branch_offset(s->insn)) {
            // A copy goes on up to its first conditional branch, the way round the loop that the run lies in most
            // often, and then leaves where the branch is not taken.
            gen_goto_tb(s, 1, pc - s->pc_curr);
            return true;
        }
    }
    bool joined = false;
    for (SideExit exit; translator_region_join(s, pc, &exit);) {
        assert(s->pc_save != PC_UNKNOWN);
        if (s->pc_save != exit.state) {
            gen_update_pc(s, exit.state - s->pc_curr);
        }
        gen_set_label(exit.label);
        s->pc_save = exit.state;
        joined = true;
    }
    if (joined) {
        forget_path(s);
    }
    return false;
}

bool aarch64_tr_region_continue(DisasContext* s, CPU*);

void aarch64_tr_insn_start(DisasContext* s, CPU*) { arm_gen_insn_start(s, 0); }

/// The instruction has just been fetched, so the probe cannot fault.
bool is_guarded_page(ARMCPUState* env, const DisasContext* s) {
    const ProbeResult page = probe_access_full(env, s->pc_first, MMU_INST_FETCH, get_mem_index(s), false, 0);
    assert(!(page.flags & TLB_INVALID_MASK));
    return page.full->guarded;
}

/// Raises what is due before the instruction is even fetched, and then returns true.
bool gen_exception_before_fetch(DisasContext* s) {
    if (gen_pending_step_exception(s)) {
        return true;
    }
    if (s->pc_curr % INSN_BYTES != 0) {
        assert(s->num_insns == 1);
        gen_helper_exception_pc_alignment(cpu_env, cpu_pc);
        s->jump_type = DISAS_NORETURN;
        return true;
    }
    return false;
}

/// The same for what comes after a fault on the fetch, but before the instruction's own exceptions.
bool gen_exception_before_decode(ARMCPUState* env, DisasContext* s) {
    if (s->pstate_il) {
        gen_exception_insn(s, 0, EXCP_UDEF, syn_illegal_state());
        return true;
    }
    // A block runs on only through direct branches, which leave BTYPE zero, so only its first instruction can meet
    // another. Every instruction of the block is on a page guarded as the first one's is (see gen_run_on()).
    if (s->num_insns == 1 && dc_has(s, aa64_bti)) {
        s->guarded_page = is_guarded_page(env, s);
        s->tb->guarded = s->guarded_page ? TB_GUARDED_ON : TB_GUARDED_OFF;
        if (s->btype != 0 && s->guarded_page && !is_landing_pad(s, s->insn)) {
            gen_exception_insn(s, 0, EXCP_UDEF, syn_branch_target(s->btype));
            return true;
        }
    }
    return false;
}

void aarch64_tr_translate_insn(DisasContext* s, CPU* cpu) {
    ARMCPUState* env = &static_cast<ARMCPU*>(cpu)->env;

    s->pc_curr = s->pc_next;
    if (gen_exception_before_fetch(s)) {
        s->pc_next = (s->pc_curr | (INSN_BYTES - 1)) + 1;
        return;
    }
    s->insn = translator_ldl(env, s, s->pc_curr);
    s->pc_next = s->pc_curr + INSN_BYTES;
    a64_end_double_run_before(s, s->insn);
    a64_follow_access_window(s);
    if (gen_exception_before_decode(env, s)) {
        return;
    }

    s->is_nonstreaming = s->sme_trap_nonstreaming && is_nonstreaming(s, s->insn);
    s->fp_access_checked = s->sve_access_checked = false;
    if (!disas_a64(s, s->insn)) {
        gen_undefined_insn(s);
    }
    // A register branch has set BTYPE, and an exception return has restored it.
    if (s->jump_type != DISAS_NORETURN && s->jump_type != DISAS_JUMP && s->jump_type != DISAS_EXIT) {
        gen_set_btype(s, 0);
    }
}

void gen_block_end(DisasContext* s) {
    switch (int{s->jump_type}) {
    case DISAS_NEXT:
    case DISAS_TOO_MANY: gen_goto_tb(s, 1, s->pc_next - s->pc_curr); return;
    case DISAS_JUMP: gen_lookup_next_block(s); return;
    case DISAS_EXIT: tcg_gen_exit_tb(nullptr, 0); return;
    }

    gen_update_pc(s, INSN_BYTES);
    switch (int{s->jump_type}) {
    case DISAS_UPDATE_NOCHAIN: gen_lookup_next_block(s); return;
    case DISAS_WFI: gen_helper_wfi(cpu_env, tcg_constant_i32(INSN_BYTES)); break;
    case DISAS_WFE: gen_helper_wfe(cpu_env); break;
    case DISAS_YIELD: gen_helper_yield(cpu_env); break;
    }
    tcg_gen_exit_tb(nullptr, 0);
}

/// The end of the block's main line.
void gen_block_stop(DisasContext* s) {
    if (s->jump_type == DISAS_NORETURN) {
        assert(s->double_run.ops.empty());
        return;
    }
    a64_end_double_run(s);
    if (!s->ss_active) {
        gen_block_end(s);
        return;
    }
    // A stepped WFI, WFE or YIELD neither halts nor yields.
    if (s->jump_type != DISAS_JUMP && s->jump_type != DISAS_EXIT) {
        gen_update_pc(s, INSN_BYTES);
    }
    gen_step_complete_exception(s);
}

void aarch64_tr_tb_stop(DisasContext* s, CPU*) {
    gen_block_stop(s);
    gen_side_exit_jump(s);
}

/// Starts the next block of the region at a copy of the code after one of its runs of double-precision arithmetic,
/// which the run's ways off the main line go on at: so a loop that goes through such a way every round goes round
/// within the region, as one of exact products and sums does, which never raise the inexact flag that the run's way
/// on the main line needs. Those ways come just before the copy, so that they jump forwards to it. Only where the
/// vCPU's status does not have those flags raised as the region forms: otherwise the copies would cost translation
/// and code, and registers that the region's held values are chosen by, for ways that seldom run.
bool start_region_copy(DisasContext* s) {
    if (!s->region_copies) {
        return false;
    }
    for (const auto [pc, pc_save] : a64_double_run_resumes(s)) {
        // The PC global as the first of those ways has it, so that it need not move.
        const uint64_t state = pc_save != PC_UNKNOWN ? pc_save : pc;
        if (TCGLabel* start = translator_region_copy(s, pc, state)) {
            a64_emit_double_run_tails_resuming(s, pc, start, state);
            gen_set_label(start);
            s->pc_curr = pc - INSN_BYTES;
            s->pc_save = state;
            s->region_copy = true;
            return true;
        }
    }
    return false;
}

bool aarch64_tr_region_continue(DisasContext* s, CPU*) {
    gen_block_stop(s);
    s->jump_type = DISAS_NORETURN;
    SideExit exit;
    if (translator_region_next(s, &exit)) {
        // As the branches that lead there left the state: a conditional branch clears BTYPE first.
        gen_set_label(exit.label);
        s->pc_curr = exit.from;
        s->pc_save = exit.state;
        s->region_copy = false;
    } else if (!start_region_copy(s)) {
        return false;
    }
    s->btype = 0;
    s->hflags_stale = false;
    s->is_return = false;
    s->ran_on = false;
    forget_path(s);
    // Up to the end of the page from where the translation goes on: the side exit's target or the copy's start.
    const int left = (TARGET_PAGE_SIZE - target_page_offset(s->pc_next)) / INSN_BYTES;
    s->max_insns = s->num_insns + std::min(s->insn_budget - s->num_insns, left);
    s->jump_type = DISAS_NEXT;
    return true;
}

}  // namespace

bool a64_next_insn_is(const DisasContext* s, uint32_t word) {
    if (s->num_insns >= s->max_insns || s->tb->page_addr[0] == TB_NO_PAGE || tcg_ctx->plugin_insn ||
        ((s->pc_next ^ s->pc_first) & TARGET_PAGE_MASK) != 0) {
        return false;
    }
    return load_le<uint32_t>(s->host_addr[0] + static_cast<ptrdiff_t>(s->pc_next - s->pc_first)) == word;
}

void a64_take_next_insn(DisasContext* s, uint32_t word) {
    s->num_insns++;
    arm_gen_insn_start(s, 0);
    s->pc_curr = s->pc_next;
    s->pc_next += INSN_BYTES;
    s->insn = word;
    a64_end_double_run_before(s, word);
    a64_follow_access_window(s);
}

const TranslatorOps aarch64_translator_ops{
    .init_disas_context = hook<aarch64_tr_init_disas_context>,
    .tb_start = hook<aarch64_tr_tb_start>,
    .insn_start = hook<aarch64_tr_insn_start>,
    .translate_insn = hook<aarch64_tr_translate_insn>,
    .tb_stop = hook<aarch64_tr_tb_stop>,
    .disas_log = arm_tr_disas_log,
    .region_arrive = hook<aarch64_tr_region_arrive>,
    .region_continue = hook<aarch64_tr_region_continue>,
};

void gen_goto_tb(DisasContext* s, int wanted, int64_t diff) {
    gen_update_pc(s, diff);
    const int slot = translator_jump_slot(s, wanted);
    if (slot >= 0) {
        translator_note_jump(s, slot, s->pc_curr + diff);
    }
    if (s->ss_active) {
        gen_step_complete_exception(s);
    } else if (slot < 0) {
        gen_lookup_next_block(s);
    } else if (translator_can_chain_to(s, s->pc_curr + diff)) {
        translator_goto_tb(s, slot);
    } else if (translator_can_chain_guarded(s)) {
        translator_guarded_goto_tb(s, slot, cpu_pc, get_mem_index(s), s->pc_curr + diff);
    } else {
        gen_lookup_next_block(s);
    }
    s->jump_type = DISAS_NORETURN;
}

namespace {

/// Whether the page of `dest` is guarded for branch targets as the block's first page is: a jump to a register sets
/// BTYPE by whether the page that it lies in is guarded, which the block takes from its first page.
bool guarded_as_first_page(const DisasContext* s, uint64_t dest) {
    if (!dc_has(s, aa64_bti)) {
        return true;
    }
    const CPU* cpu = tcg_ctx->cpu;
    if (!cpu) {
        return false;
    }
    const ProbeResult page = probe_access_full(cpu->env_ptr, dest, MMU_INST_FETCH, get_mem_index(s), true, 0);
    return !(page.flags & TLB_INVALID_MASK) && page.full->guarded == s->guarded_page;
}

}  // namespace

bool gen_run_on(DisasContext* s, int64_t diff) {
    const uint64_t dest = s->pc_curr + diff;
    if (s->ss_active) {
        return false;
    }
    const bool other_page = ((dest ^ s->pc_first) & TARGET_PAGE_MASK) != 0;
    if (other_page && !guarded_as_first_page(s, dest)) {
        return false;
    }
    if (!translator_run_on(s, dest)) {
        return false;
    }
    if (other_page) {
        // The restore data keep the offset in the page alone: the pc's page is the one run on into.
        gen_update_pc(s, diff);
        translator_run_on_test(s, cpu_pc, get_mem_index(s));
    }
    s->ran_on = s->region;
    // The instructions of four bytes left in the page, as at the block's start.
    const int left = (TARGET_PAGE_SIZE - target_page_offset(dest)) / INSN_BYTES;
    s->max_insns = s->num_insns + std::min(s->insn_budget - s->num_insns, left);
    return true;
}

TCGLabel* gen_side_exit(DisasContext* s, int64_t diff) {
    return s->ss_active ? nullptr : translator_side_exit(s, s->pc_curr, s->pc_curr + diff, s->pc_save);
}

TCGLabel* gen_loop_head(DisasContext* s, int64_t diff) {
    // The way round enters as the block does, with the pc it was entered at and no branch type.
    if (s->ss_active || s->pc_save != s->pc_first || tb_flag_a64::BTYPE.get(s->tb->flags2) != 0) {
        return nullptr;
    }
    return translator_loop_head(s, s->pc_curr + diff);
}

void a64_forget_values(DisasContext* s) {
    a64_end_access_run(s);
    a64_forget_doubles(s);
}

void gen_region_jump(DisasContext* s, int64_t diff, const RegionHead* head) {
    TCGLabel* const leave = head->tested ? nullptr : translator_region_exit_test(s);
    const uint64_t state = s->pc_save;
    if (head->state != s->pc_save) {
        gen_update_pc(s, head->state - s->pc_curr);
    }
    tcg_gen_br(head->label);
    if (leave) {
        // A requested exit leaves with the pc of the target, which the way round does not need.
        gen_set_label(leave);
        s->pc_save = state;
        gen_update_pc(s, diff);
        translator_region_exit(s);
        s->pc_save = head->state;
    }
}

void gen_side_exit_jump(DisasContext* s) {
    if (s->region) {
        // Those that leave by a lookup leave as from a conditional branch, whatever the last block ended with.
        s->hflags_stale = false;
        s->is_return = false;
    }
    a64_emit_double_run_tails(s);
    a64_emit_unmask_exits(s);
    for (size_t i = 0; i < s->branches.size(); i++) {
        const RegionBranch branch = s->branches[i];
        gen_set_label(branch.label);
        s->pc_curr = branch.from;
        s->pc_save = branch.state;
        const RegionHead& head = s->heads[branch.head];
        gen_region_jump(s, head.pc - branch.from, &head);
    }
    for (size_t i = 0; i < s->side_exits.size(); i++) {
        // The state of the first branch that leads there, which is that of every other.
        const SideExit exit = s->side_exits[i];
        gen_set_label(exit.label);
        s->pc_curr = exit.from;
        s->pc_save = exit.state;
        gen_goto_tb(s, int(TB_EXIT_IDX2 + i), exit.dest - exit.from);
    }
}

void gen_set_btype(DisasContext* s, int btype) {
    if (s->btype != btype) {
        tcg_gen_st_i32(tcg_constant_i32(btype), cpu_env, offsetof(ARMCPUState, btype));
        s->btype = btype;
    }
}

}  // namespace zova
