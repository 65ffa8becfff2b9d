// The core integer instructions: data processing, multiplies, loads and stores, branches and the status registers,
// in their A32 encodings and in the 16- and 32-bit Thumb encodings, which build the A32 argument records and share
// their translation.

#include "arm/cpu/cpu.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/syndrome.h"
#include "arm/helpers/aarch32.h"
#include "arm/helpers/system.h"
#include "arm/translate/a32/translate_a32.h"

namespace zova {
namespace {

#include "arm/translate/a32/a32.records.inc"
#include "arm/translate/a32/thumb.records.inc"

TCGv_i32 constant_operand(uint32_t value) {
    const TCGv_i32 operand = tcg_temp_new_i32();
    tcg_gen_movi_i32(operand, value);
    return operand;
}

enum ShiftKind { SHIFT_LSL, SHIFT_LSR, SHIFT_ASR, SHIFT_ROR };

enum DataOp {
    // clang-format off
    OP_AND, OP_EOR, OP_SUB, OP_RSB, OP_ADD, OP_ADC, OP_SBC, OP_RSC,
    OP_TST, OP_TEQ, OP_CMP, OP_CMN, OP_ORR, OP_MOV, OP_BIC, OP_MVN,
    OP_ORN,  // Thumb only
    // clang-format on
};

constexpr bool is_logical(int op) {
    return op == OP_AND || op == OP_EOR || (op >= OP_TST && op != OP_CMP && op != OP_CMN);
}

/// Shifts `value` in place by a constant, as an operand is shifted; with `carry`, sets C to the bit shifted out.
void gen_arm_shift_im(TCGv_i32 value, int shift, int amount, bool carry) {
    const TCGv_i32 out = tcg_temp_new_i32();
    switch (shift) {
    case SHIFT_LSL:
        if (amount == 0) {
            return;
        }
        tcg_gen_extract_i32(out, value, 32 - amount, 1);
        tcg_gen_shli_i32(value, value, amount);
        break;
    case SHIFT_LSR:
        if (amount == 0) {
            tcg_gen_shri_i32(out, value, 31);
            tcg_gen_movi_i32(value, 0);
        } else {
            tcg_gen_extract_i32(out, value, amount - 1, 1);
            tcg_gen_shri_i32(value, value, amount);
        }
        break;
    case SHIFT_ASR:
        if (amount == 0) {
            amount = 32;
        }
        tcg_gen_extract_i32(out, value, amount - 1, 1);
        tcg_gen_sari_i32(value, value, amount == 32 ? 31 : amount);
        break;
    default:
        if (amount == 0) {
            // RRX: the carry comes in at the top.
            tcg_gen_andi_i32(out, value, 1);
            tcg_gen_shri_i32(value, value, 1);
            tcg_gen_deposit_i32(value, value, cpu_CF, 31, 1);
        } else {
            tcg_gen_extract_i32(out, value, amount - 1, 1);
            tcg_gen_rotri_i32(value, value, amount);
        }
        break;
    }
    if (carry) {
        tcg_gen_mov_i32(cpu_CF, out);
    }
}

/// Shifts `value` in place by the low byte of `count`.
void gen_arm_shift_reg(TCGv_i32 value, int shift, TCGv_i32 count, bool carry) {
    if (carry) {
        using ShiftHelper = std::remove_cvref_t<decltype(gen_helper_shl_cc)>;
        const ShiftHelper helpers[] = {gen_helper_shl_cc, gen_helper_shr_cc, gen_helper_sar_cc, gen_helper_ror_cc};
        helpers[shift](value, cpu_env, value, count);
        return;
    }
    const TCGv_i32 amount = tcg_temp_new_i32();
    tcg_gen_andi_i32(amount, count, 0xff);
    const TCGv_i32 masked = tcg_temp_new_i32();
    tcg_gen_andi_i32(masked, amount, 31);
    const TCGv_i32 zero = tcg_constant_i32(0);
    switch (shift) {
    case SHIFT_LSL:
        tcg_gen_shl_i32(masked, value, masked);
        tcg_gen_movcond_i32(TCG_COND_GEU, value, amount, tcg_constant_i32(32), zero, masked);
        break;
    case SHIFT_LSR:
        tcg_gen_shr_i32(masked, value, masked);
        tcg_gen_movcond_i32(TCG_COND_GEU, value, amount, tcg_constant_i32(32), zero, masked);
        break;
    case SHIFT_ASR:
        tcg_gen_umin_i32(amount, amount, tcg_constant_i32(31));
        tcg_gen_sar_i32(value, value, amount);
        break;
    default: tcg_gen_rotr_i32(value, value, masked); break;
    }
}

/// The data-processing operation on `rn` and the operand, which the shifter has made.
bool gen_data_processing(DisasContext* s, int op, bool set_flags, int rn, int rd, TCGv_i32 operand) {
    const bool writes = op < OP_TST || op > OP_CMN;
    if (writes && rd == 15 && set_flags && (s->user || s->current_el == 2 || dc_has(s, ARM_FEATURE_M))) {
        // Only SUBS PC and MOVS PC and their kind return from an exception, and not from user mode. Hyp mode
        // returns by ERET alone: its LR is User mode's.
        return false;
    }
    const TCGv_i32 result = tcg_temp_new_i32();
    const TCGv_i32 left = op == OP_MOV || op == OP_MVN ? TCGv_i32{} : load_reg(s, rn);
    const bool flags = set_flags && !(writes && rd == 15);
    switch (op) {
    case OP_AND:
    case OP_TST: tcg_gen_and_i32(result, left, operand); break;
    case OP_EOR:
    case OP_TEQ: tcg_gen_xor_i32(result, left, operand); break;
    case OP_ORR: tcg_gen_or_i32(result, left, operand); break;
    case OP_BIC: tcg_gen_andc_i32(result, left, operand); break;
    case OP_ORN: tcg_gen_orc_i32(result, left, operand); break;
    case OP_MOV: tcg_gen_mov_i32(result, operand); break;
    case OP_MVN: tcg_gen_not_i32(result, operand); break;
    case OP_SUB:
    case OP_CMP: (flags ? gen_sub_CC : tcg_gen_sub_i32)(result, left, operand); break;
    case OP_RSB: (flags ? gen_sub_CC : tcg_gen_sub_i32)(result, operand, left); break;
    case OP_ADD:
    case OP_CMN: (flags ? gen_add_CC : tcg_gen_add_i32)(result, left, operand); break;
    case OP_ADC: (flags ? gen_adc_CC : gen_add_carry)(result, left, operand); break;
    case OP_SBC: (flags ? gen_sbc_CC : gen_sub_carry)(result, left, operand); break;
    case OP_RSC: (flags ? gen_sbc_CC : gen_sub_carry)(result, operand, left); break;
    }
    if (flags && is_logical(op)) {
        gen_logic_CC(result);
    }
    if (!writes) {
        return true;
    }
    if (rd == 15 && set_flags) {
        gen_exception_return(s, result);
    } else if (rd == 13 && (op == OP_MOV || ((op == OP_ADD || op == OP_SUB) && rn == 13))) {
        // A move to SP, or SP adjusted by an amount, is checked against the stack limit.
        store_sp_checked(s, result);
    } else {
        // In Thumb state a write to the PC stays in Thumb state.
        (s->thumb ? store_reg : store_reg_bx)(s, rd, result);
    }
    return true;
}

bool trans_DP_reg(DisasContext* s, const DataReg& a) {
    const TCGv_i32 operand = load_reg(s, a.rm);
    gen_arm_shift_im(operand, a.shift, a.amount, a.set_flags && is_logical(a.op));
    return gen_data_processing(s, a.op, a.set_flags, a.rn, a.rd, operand);
}

/// A register shifted by a register. Any of the four may be the PC, which reads as the architectural PC; a write of
/// it is a branch, or with S an exception return, as in the other forms.
bool trans_DP_regreg(DisasContext* s, const DataRegReg& a) {
    const TCGv_i32 operand = load_reg(s, a.rm);
    gen_arm_shift_reg(operand, a.shift, load_reg(s, a.rs), a.set_flags && is_logical(a.op));
    return gen_data_processing(s, a.op, a.set_flags, a.rn, a.rd, operand);
}

bool trans_DP_imm(DisasContext* s, const DataImm& a) {
    const uint32_t imm = std::rotr(uint32_t(a.imm8), a.rot * 2);
    if (a.set_flags && is_logical(a.op) && a.rot != 0) {
        tcg_gen_movi_i32(cpu_CF, imm >> 31);
    }
    const TCGv_i32 operand = tcg_temp_new_i32();
    tcg_gen_movi_i32(operand, imm);
    return gen_data_processing(s, a.op, a.set_flags, a.rn, a.rd, operand);
}

bool trans_MOVW_MOVT(DisasContext*, const MoveWide& a) {
    if (a.rd == 15) {
        return false;
    }
    if (a.top) {
        tcg_gen_deposit_i32(cpu_R[a.rd], cpu_R[a.rd], tcg_constant_i32(a.imm), 16, 16);
    } else {
        tcg_gen_movi_i32(cpu_R[a.rd], a.imm);
    }
    return true;
}

// Status registers.

}  // namespace

bool gen_mrs(DisasContext* s, bool spsr, int rd) {
    if (rd == 15) {
        return false;
    }
    const TCGv_i32 value = tcg_temp_new_i32();
    if (spsr) {
        if (s->user || dc_has(s, ARM_FEATURE_M)) {
            return false;
        }
        tcg_gen_ld_i32(value, cpu_env, offsetof(ARMCPUState, spsr));
    } else {
        gen_helper_cpsr_read(value, cpu_env);
    }
    tcg_gen_mov_i32(cpu_R[rd], value);
    return true;
}

namespace {

bool trans_MRS(DisasContext* s, const Mrs& a) { return gen_mrs(s, a.spsr, a.rd); }

}  // namespace

void gen_set_cpsr(DisasContext* s, uint32_t mask, TCGv_i32 value) {
    gen_set_condexec(s);
    gen_update_pc(s, curr_insn_len(s));
    gen_helper_cpsr_write(cpu_env, value, tcg_constant_i32(mask));
    gen_rebuild_hflags(s, true);
    // A change of mode or of the interrupt masks takes effect at once.
    s->jump_type = DISAS_UPDATE_EXIT;
}

bool gen_msr(DisasContext* s, bool spsr, int fields, TCGv_i32 value) {
    if (dc_has(s, ARM_FEATURE_M)) {
        return false;
    }
    // Only the bits that this CPU implements: the others read as zero, in the SPSR as in the CPSR.
    const uint32_t mask = msr_write_mask(s->features, *s->isar, unsigned(fields), spsr, s->user);
    if (spsr) {
        if (s->user) {
            return false;
        }
        const TCGv_i32 old = tcg_temp_new_i32();
        tcg_gen_ld_i32(old, cpu_env, offsetof(ARMCPUState, spsr));
        tcg_gen_andi_i32(old, old, ~mask);
        tcg_gen_andi_i32(value, value, mask);
        tcg_gen_or_i32(old, old, value);
        tcg_gen_st_i32(old, cpu_env, offsetof(ARMCPUState, spsr));
        return true;
    }
    gen_set_cpsr(s, mask, value);
    return true;
}

namespace {

bool trans_MSR_reg(DisasContext* s, const MsrReg& a) {
    if (a.rn == 15 || a.mask == 0) {
        return false;
    }
    return gen_msr(s, a.spsr, a.mask, load_reg(s, a.rn));
}

bool trans_MSR_imm(DisasContext* s, const MsrImm& a) {
    const TCGv_i32 value = tcg_temp_new_i32();
    tcg_gen_movi_i32(value, std::rotr(uint32_t(a.imm8), a.rot * 2));
    return gen_msr(s, a.spsr, a.mask, value);
}

bool trans_NOP(DisasContext*, const Hint&) { return true; }

// These leave the block with the PC at the next instruction, where the CPU goes on when it wakes.

bool trans_YIELD(DisasContext* s, const Hint&) {
    // Only worth leaving the block for when other vCPUs could run.
    if (!dc_is_parallel(s)) {
        gen_update_pc(s, curr_insn_len(s));
        s->jump_type = DISAS_YIELD;
    }
    return true;
}

bool trans_WFE(DisasContext* s, const Hint&) {
    if (!dc_is_parallel(s)) {
        gen_update_pc(s, curr_insn_len(s));
        s->jump_type = DISAS_WFE;
    }
    return true;
}

/// Defers a virtual SError that EL2 has made pending, where the RAS extension has them.
bool trans_ESB(DisasContext* s, const Hint&) {
    if (!dc_has(s, ARM_FEATURE_M) && dc_has(s, aa32_ras) && s->current_el <= 1 && dc_has(s, ARM_FEATURE_EL2)) {
        gen_helper_vesb(cpu_env);
    }
    return true;
}

bool trans_WFI(DisasContext* s, const Hint&) {
    gen_wfi(s);
    return true;
}

// Miscellaneous.

bool trans_BX(DisasContext* s, const BranchExchange& a) {
    gen_bx_excret(s, load_reg(s, a.rm));
    return true;
}

/// BXJ, on a CPU whose Jazelle is the trivial one: a BX that Hyp mode may trap, before ARMv8, from the modes below it.
/// Jazelle state is never entered.
bool trans_BXJ(DisasContext* s, const BranchExchange& a) {
    if (!dc_has(s, aa32_jazelle) || dc_has(s, ARM_FEATURE_M)) {
        return false;
    }
    if (!dc_has(s, ARM_FEATURE_V8) && dc_has(s, ARM_FEATURE_EL2) && s->current_el <= 1 && s->ns) {
        gen_helper_check_bxj_trap(cpu_env, tcg_constant_i32(a.rm));
    }
    gen_bx(s, load_reg(s, a.rm));
    return true;
}

bool trans_BLX_reg(DisasContext* s, const BranchExchange& a) {
    const TCGv_i32 target = load_reg(s, a.rm);
    tcg_gen_addi_i32(cpu_R[14], cpu_R[15], pc_displacement(s, curr_insn_len(s)));
    gen_bx(s, target);
    return true;
}

bool trans_CLZ(DisasContext*, const Clz& a) {
    if (a.rd == 15 || a.rm == 15) {
        return false;
    }
    tcg_gen_clzi_i32(cpu_R[a.rd], cpu_R[a.rm], 32);
    return true;
}

/// A-profile cores make semihosting calls by SVC or HLT: their BKPT is always a breakpoint.
bool trans_BKPT(DisasContext* s, const Bkpt& a) {
    if ((s->insn >> 28) != COND_AL) {
        return false;
    }
    gen_exception_bkpt_insn(s, syn_aa32_bkpt(a.imm16, false));
    return true;
}

// Multiplies.

/// MUL, like MLA, reads the PC as the architectural PC, and a write of it is a branch.
bool trans_MUL(DisasContext* s, const Multiply& a) {
    if (a.ra != 0) {
        return false;
    }
    const TCGv_i32 product = tcg_temp_new_i32();
    tcg_gen_mul_i32(product, load_reg(s, a.rn), load_reg(s, a.rm));
    if (a.set_flags) {
        gen_logic_CC(product);
    }
    store_reg(s, a.rd, product);
    return true;
}

/// MLA and MLS read the PC as the architectural PC, and a write of it is a branch.
bool trans_MLA(DisasContext* s, const Multiply& a) {
    const TCGv_i32 product = tcg_temp_new_i32();
    tcg_gen_mul_i32(product, load_reg(s, a.rn), load_reg(s, a.rm));
    tcg_gen_add_i32(product, product, load_reg(s, a.ra));
    if (a.set_flags) {
        gen_logic_CC(product);
    }
    store_reg(s, a.rd, product);
    return true;
}

bool trans_MLS(DisasContext* s, const Multiply& a) {
    const TCGv_i32 product = tcg_temp_new_i32();
    tcg_gen_mul_i32(product, load_reg(s, a.rn), load_reg(s, a.rm));
    tcg_gen_sub_i32(product, load_reg(s, a.ra), product);
    store_reg(s, a.rd, product);
    return true;
}

/// UMULL, UMLAL, SMULL and SMLAL: rd holds the high word, ra the low. The low word is written first, so with ra = rd
/// the register ends with the high word; the PC reads as the architectural PC, and a write of it is a branch.
bool trans_long_multiply(DisasContext* s, const Multiply& a, bool is_signed, bool accumulate) {
    const TCGv_i32 low = tcg_temp_new_i32(), high = tcg_temp_new_i32();
    (is_signed ? tcg_gen_muls2_i32 : tcg_gen_mulu2_i32)(low, high, load_reg(s, a.rn), load_reg(s, a.rm));
    if (accumulate) {
        tcg_gen_add2_i32(low, high, low, high, load_reg(s, a.ra), load_reg(s, a.rd));
    }
    if (a.set_flags) {
        tcg_gen_mov_i32(cpu_NF, high);
        tcg_gen_or_i32(cpu_ZF, low, high);
    }
    store_reg(s, a.ra, low);
    store_reg(s, a.rd, high);
    return true;
}

/// UMAAL, with the same register rules.
bool trans_UMAAL(DisasContext* s, const Multiply& a) {
    const TCGv_i32 low = tcg_temp_new_i32(), high = tcg_temp_new_i32();
    const TCGv_i32 zero = tcg_constant_i32(0);
    tcg_gen_mulu2_i32(low, high, load_reg(s, a.rn), load_reg(s, a.rm));
    tcg_gen_add2_i32(low, high, low, high, load_reg(s, a.ra), zero);
    tcg_gen_add2_i32(low, high, low, high, load_reg(s, a.rd), zero);
    store_reg(s, a.ra, low);
    store_reg(s, a.rd, high);
    return true;
}

// Loads and stores.

}  // namespace

TCGv gen_guest_address(TCGv_i32 address) {
    const TCGv guest = tcg_temp_new_i64();
    tcg_gen_extu_i32_i64(guest, address);
    return guest;
}

void gen_load(DisasContext* s, TCGv_i32 dest, TCGv_i32 address, MemOp op, int mem_index) {
    tcg_gen_zova_ld_i32(dest, gen_guest_address(address), mem_index < 0 ? get_mem_index(s) : mem_index,
                        finalize_memop(s, op));
}

void gen_store(DisasContext* s, TCGv_i32 value, TCGv_i32 address, MemOp op, int mem_index) {
    tcg_gen_zova_st_i32(value, gen_guest_address(address), mem_index < 0 ? get_mem_index(s) : mem_index,
                        finalize_memop(s, op));
}

namespace {

/// Records what a data abort of this single load or store reports to EL2: the register and the access, where the
/// instruction writes no base back and its register is not the PC; the others report no syndrome.
void disas_set_da_iss(DisasContext* s, MemOp op, int rt, bool acquire_release) {
    if (rt != 15) {
        disas_set_insn_syndrome(s, syn_data_abort_template(op & MO_SIZE, op & MO_SIGN, unsigned(rt), false,
                                                           acquire_release, curr_insn_len(s) == 2));
    }
}

/// The common part of the single loads and stores: the address from the base and offset, the access, the write-back.
/// A load writes its register last, so that a fault leaves the base as it was.
bool gen_load_store(DisasContext* s, bool pre, bool up, bool writeback, bool load, int rn, int rt, TCGv_i32 offset,
                    MemOp op, int mem_index = -1) {
    // Every register may be every operand: the PC reads as the architectural PC, and a write of it, by the load or
    // by the write-back, is a branch. A load whose base it writes back leaves the loaded value; a store of the base
    // that it writes back stores the base as it was.
    const bool wback = !pre || writeback;
    if (s->thumb && wback && rn == 15) {
        return false;
    }
    const TCGv_i32 base = rn == 15 ? add_reg_for_lit(s, 15, 0) : load_reg(s, rn);
    const TCGv_i32 moved = tcg_temp_new_i32();
    (up ? tcg_gen_add_i32 : tcg_gen_sub_i32)(moved, base, offset);
    if (wback && rn == 13) {
        // An SP that grows cannot pass the limit, but the SP as it stands can be below it already.
        gen_sp_limit_check(s, up ? base : moved);
    }
    const TCGv_i32 address = pre ? moved : base;
    TCGv_i32 value = tcg_temp_new_i32();
    if (load) {
        gen_load(s, value, address, op, mem_index);
    } else {
        load_reg_var(s, value, rt);
        gen_store(s, value, address, op, mem_index);
    }
    if (!wback) {
        disas_set_da_iss(s, op, rt, false);
    }
    if (wback) {
        store_reg(s, rn, moved);
    }
    if (load) {
        store_reg_from_load(s, rt, value);
    }
    return true;
}

bool trans_load_store_imm(DisasContext* s, const LoadStore& a) {
    const TCGv_i32 offset = tcg_temp_new_i32();
    tcg_gen_movi_i32(offset, a.imm);
    return gen_load_store(s, a.pre, a.up, a.writeback, a.load, a.rn, a.rt, offset, a.byte ? MO_UB : MO_UL);
}

bool trans_load_store_reg(DisasContext* s, const LoadStore& a) {
    const TCGv_i32 offset = load_reg(s, a.rm);
    gen_arm_shift_im(offset, a.shift, a.amount, false);
    return gen_load_store(s, a.pre, a.up, a.writeback, a.load, a.rn, a.rt, offset, a.byte ? MO_UB : MO_UL);
}

/// LDRT, STRT, LDRBT and STRBT: post-indexed, with the permissions of EL0.
bool trans_load_store_user_imm(DisasContext* s, const LoadStore& a) {
    return gen_load_store(s, false, a.up, true, a.load, a.rn, a.rt, constant_operand(a.imm), a.byte ? MO_UB : MO_UL,
                          get_a32_user_mem_index(s));
}

bool trans_load_store_user_reg(DisasContext* s, const LoadStore& a) {
    const TCGv_i32 offset = load_reg(s, a.rm);
    gen_arm_shift_im(offset, a.shift, a.amount, false);
    return gen_load_store(s, false, a.up, true, a.load, a.rn, a.rt, offset, a.byte ? MO_UB : MO_UL,
                          get_a32_user_mem_index(s));
}

/// LDRHT, STRHT, LDRSBT and LDRSHT.
bool trans_load_store_extra_user(DisasContext* s, const LoadStoreExtra& a) {
    if (!a.load && a.op != 1) {
        return false;
    }
    constexpr MemOp ops[] = {MO_UB, MO_UW, MO_SB, MO_SW};
    const TCGv_i32 offset = s->insn & (1 << 22) ? constant_operand(a.imm) : load_reg(s, a.rm);
    return gen_load_store(s, false, a.up, true, a.load, a.rn, a.rt, offset, ops[a.op], get_a32_user_mem_index(s));
}

/// LDRD and STRD. An aligned pair on a CPU with the large physical address extension is one access, which page
/// table updates rely on; both words are loaded before any register is written, so that a fault restarts cleanly.
bool gen_dual(DisasContext* s, bool pre, bool up, bool writeback, bool load, int rn, int rt, int rt2, TCGv_i32 offset) {
    // Any registers: a write of the PC is a branch, the second of two loads into one register wins, and the
    // write-back comes after the loaded registers.
    const bool wback = !pre || writeback;
    const TCGv_i32 base = rn == 15 ? add_reg_for_lit(s, 15, 0) : load_reg(s, rn);
    const TCGv_i32 moved = tcg_temp_new_i32();
    (up ? tcg_gen_add_i32 : tcg_gen_sub_i32)(moved, base, offset);
    if (wback && rn == 13) {
        gen_sp_limit_check(s, up ? base : moved);
    }
    const TCGv_i32 address = pre ? moved : base;
    const TCGv guest = gen_guest_address(address);
    const TCGv_i32 first = tcg_temp_new_i32(), second = tcg_temp_new_i32();
    if (dc_has(s, ARM_FEATURE_LPAE)) {
        const MemOp op = finalize_memop(s, MemOp(MO_UQ | MO_ALIGN_4));
        const TCGv_i64 pair = tcg_temp_new_i64();
        // In either byte order the register with the lower number goes with the lower address.
        const bool big = s->be_data == MO_BE;
        if (load) {
            tcg_gen_zova_ld_i64(pair, guest, get_mem_index(s), op);
            tcg_gen_extr_i64_i32(big ? second : first, big ? first : second, pair);
        } else {
            load_reg_var(s, first, rt);
            load_reg_var(s, second, rt2);
            tcg_gen_concat_i32_i64(pair, big ? second : first, big ? first : second);
            tcg_gen_zova_st_i64(pair, guest, get_mem_index(s), op);
        }
    } else {
        const TCGv_i32 next = tcg_temp_new_i32();
        tcg_gen_addi_i32(next, address, 4);
        const MemOp op = MemOp(MO_UL | MO_ALIGN_4);
        if (load) {
            gen_load(s, first, address, op);
            gen_load(s, second, next, op);
        } else {
            load_reg_var(s, first, rt);
            load_reg_var(s, second, rt2);
            gen_store(s, first, address, op);
            gen_store(s, second, next, op);
        }
    }
    if (load) {
        store_reg(s, rt, first);
        store_reg(s, rt2, second);
    }
    if (wback) {
        store_reg(s, rn, moved);
    }
    return true;
}

bool gen_load_store_dual(DisasContext* s, const LoadStoreExtra& a, TCGv_i32 offset) {
    if (a.rt & 1) {
        return false;
    }
    return gen_dual(s, a.pre, a.up, a.writeback, a.op == 2, a.rn, a.rt, a.rt + 1, offset);
}

bool gen_load_store_extra(DisasContext* s, const LoadStoreExtra& a, TCGv_i32 offset) {
    if (!a.load && a.op != 1) {
        return gen_load_store_dual(s, a, offset);
    }
    constexpr MemOp ops[] = {MO_UB, MO_UW, MO_SB, MO_SW};
    return gen_load_store(s, a.pre, a.up, a.writeback, a.load, a.rn, a.rt, offset, ops[a.op]);
}

bool trans_load_store_extra_imm(DisasContext* s, const LoadStoreExtra& a) {
    const TCGv_i32 offset = tcg_temp_new_i32();
    tcg_gen_movi_i32(offset, a.imm);
    return gen_load_store_extra(s, a, offset);
}

/// The offset is read before anything is loaded, so it may be one of the registers loaded.
bool trans_load_store_extra_reg(DisasContext* s, const LoadStoreExtra& a) {
    return gen_load_store_extra(s, a, load_reg(s, a.rm));
}

bool trans_LDM_STM(DisasContext* s, const Multiple& a) {
    const int count = std::popcount(uint32_t(a.list));
    const bool has_pc = a.list & (1 << 15);
    if (a.rn == 15 || (a.writeback && a.load && (a.list & (1 << a.rn)))) {
        return false;
    }
    if (a.user) {
        // Exception return, or the user-mode registers; of the loads only the exception return may write the base
        // back. A store of the user-mode registers writes it back as any store does.
        // Hyp mode has neither form: it returns by ERET, and its registers are mostly User mode's.
        const bool exception_return = a.load && has_pc;
        if (s->user || s->current_el == 2 || dc_has(s, ARM_FEATURE_M) || (a.load && a.writeback && !exception_return)) {
            return false;
        }
    }
    // Interrupted part way, an M-profile LDM or STM may be returned to with the registers it had done in ICI: it
    // starts again from the first.
    s->eci_handled = true;
    // The words must be aligned whatever SCTLR.A says.
    constexpr MemOp word = MemOp(MO_UL | MO_ALIGN);
    const TCGv_i32 address = load_reg(s, a.rn);
    // The lowest address of the block.
    int start = a.up ? (a.pre ? 4 : 0) : (a.pre ? -4 * count : -4 * count + 4);
    tcg_gen_addi_i32(address, address, start);
    if (a.writeback && a.rn == 13) {
        // The lowest address is the limit's concern, which a push checks before it stores anything.
        gen_sp_limit_check(s, address);
    }
    TCGv_i32 loaded[16] = {};
    for (int i = 0; i < 16; i++) {
        if (!(a.list & (1 << i))) {
            continue;
        }
        if (a.load) {
            loaded[i] = tcg_temp_new_i32();
            gen_load(s, loaded[i], address, word);
        } else {
            TCGv_i32 value;
            if (a.user && i >= 8 && i != 15) {
                value = tcg_temp_new_i32();
                gen_helper_get_user_reg(value, cpu_env, tcg_constant_i32(i));
            } else {
                value = load_reg(s, i);
            }
            gen_store(s, value, address, word);
        }
        tcg_gen_addi_i32(address, address, 4);
    }
    if (a.writeback) {
        const int end = a.up ? 4 * count : -4 * count;
        tcg_gen_addi_i32(cpu_R[a.rn], cpu_R[a.rn], end);
    }
    if (a.load) {
        for (int i = 0; i < 15; i++) {
            if (!loaded[i]) {
                continue;
            }
            if (a.user && !has_pc && i >= 8) {
                gen_helper_set_user_reg(cpu_env, tcg_constant_i32(i), loaded[i]);
            } else {
                tcg_gen_mov_i32(cpu_R[i], loaded[i]);
            }
        }
        if (has_pc) {
            if (a.user) {
                gen_exception_return(s, loaded[15]);
            } else {
                store_reg_from_load(s, 15, loaded[15]);
            }
        }
    }
    clear_eci_state(s);
    return true;
}

// Exclusive and ordered accesses. The monitor goes by value: a store-exclusive succeeds if it is to the monitored
// address and memory still holds what was loaded, which one compare-and-swap finds out.

constexpr unsigned AFTER_ACQUIRE = TCG_BAR_LDAQ | TCG_MO_LD_LD | TCG_MO_LD_ST;
constexpr unsigned BEFORE_RELEASE = TCG_BAR_STRL | TCG_MO_LD_ST | TCG_MO_ST_ST;
/// A later load-acquire must not overtake a store-release.
constexpr unsigned AFTER_RELEASE = TCG_BAR_SC | TCG_MO_ST_LD;

/// The sizes of the size field: word, doubleword, byte, halfword.
constexpr MemOp exclusive_size(int size) {
    constexpr MemOp sizes[] = {MO_32, MO_64, MO_8, MO_16};
    return sizes[size];
}

/// Whether Thumb forbids SP as a register of an exclusive access: before ARMv8 A profile, and on M profile.
bool exclusive_sp_forbidden(DisasContext* s) {
    return s->thumb && !(dc_has(s, ARM_FEATURE_V8) && !dc_has(s, ARM_FEATURE_M));
}

/// Whether the pair of a doubleword access is allowed: A32 pairs are an even register and the next one; Thumb names
/// the second register of its own; M profile has no doubleword exclusives.
bool exclusive_pair_allowed(DisasContext* s, int first, int second) {
    if (dc_has(s, ARM_FEATURE_M) || second == 15 || (exclusive_sp_forbidden(s) && second == 13)) {
        return false;
    }
    return s->thumb || ((first & 1) == 0 && first != 14);
}

TCGv exclusive_address(const Exclusive32& a) {
    const TCGv_i32 address32 = tcg_temp_new_i32();
    tcg_gen_addi_i32(address32, cpu_R[a.rn], a.imm * 4);
    return gen_guest_address(address32);
}

/// LDREX, LDAEX and their byte, halfword and doubleword forms: rd is the register loaded, rt2 the second of a pair.
bool op_ldrex(DisasContext* s, const Exclusive32& a, bool acquire) {
    const MemOp size = exclusive_size(a.size);
    const bool dual = size == MO_64;
    if (a.rn == 15 || a.rd == 15 || (exclusive_sp_forbidden(s) && a.rd == 13) ||
        (dual && (a.rt2 == a.rd || !exclusive_pair_allowed(s, a.rd, a.rt2)))) {
        return false;
    }
    const TCGv addr = exclusive_address(a);
    const bool big = s->be_data == MO_BE;
    s->is_ldex = true;
    tcg_gen_zova_ld_i64(cpu_exclusive_val, addr, get_mem_index(s), size | MO_ALIGN | s->be_data);
    if (dual) {
        tcg_gen_extr_i64_i32(cpu_R[big ? a.rt2 : a.rd], cpu_R[big ? a.rd : a.rt2], cpu_exclusive_val);
    } else {
        tcg_gen_extrl_i64_i32(cpu_R[a.rd], cpu_exclusive_val);
    }
    tcg_gen_mov_i64(cpu_exclusive_addr, addr);
    if (acquire) {
        tcg_gen_mb(AFTER_ACQUIRE);
    }
    return true;
}

/// STREX, STLEX and their byte, halfword and doubleword forms: rd takes the status, rm is the register stored and
/// rt2 the second of a pair.
bool op_strex(DisasContext* s, const Exclusive32& a, bool release) {
    const MemOp size = exclusive_size(a.size);
    const bool dual = size == MO_64;
    if (a.rn == 15 || a.rd == 15 || a.rm == 15 || a.rd == a.rn || a.rd == a.rm ||
        (exclusive_sp_forbidden(s) && (a.rd == 13 || a.rm == 13)) ||
        (dual && (a.rd == a.rt2 || !exclusive_pair_allowed(s, a.rm, a.rt2)))) {
        return false;
    }
    const TCGv addr = exclusive_address(a);
    const bool big = s->be_data == MO_BE;
    if (release) {
        tcg_gen_mb(BEFORE_RELEASE);
    }
    const TCGv_i64 value = tcg_temp_new_i64();
    if (dual) {
        tcg_gen_concat_i32_i64(value, cpu_R[big ? a.rt2 : a.rm], cpu_R[big ? a.rm : a.rt2]);
    } else {
        tcg_gen_extu_i32_i64(value, cpu_R[a.rm]);
    }
    const TCGv_i64 failed = tcg_const_i64(1);
    TCGLabel* done = gen_new_label();
    if (size != MO_8) {
        // The alignment is checked before the monitor: misaligned, the store faults even where it would fail. A store
        // that stands for it faults before it writes.
        TCGLabel* aligned = gen_new_label();
        const TCGv_i64 low = tcg_temp_new_i64();
        tcg_gen_andi_i64(low, addr, memop_size(size) - 1);
        tcg_gen_brcondi_i64(TCG_COND_EQ, low, 0, aligned);
        tcg_gen_zova_st_i64(tcg_constant_i64(0), addr, get_mem_index(s), size | MO_ALIGN | s->be_data);
        gen_set_label(aligned);
    }
    tcg_gen_brcond_i64(TCG_COND_NE, addr, cpu_exclusive_addr, done);
    const TCGv_i64 old = tcg_temp_new_i64();
    tcg_gen_atomic_cmpxchg_i64(old, cpu_exclusive_addr, cpu_exclusive_val, value, get_mem_index(s),
                               size | MO_ALIGN | s->be_data);
    tcg_gen_setcond_i64(TCG_COND_NE, failed, old, cpu_exclusive_val);
    gen_set_label(done);
    tcg_gen_extrl_i64_i32(cpu_R[a.rd], failed);
    tcg_gen_movi_i64(cpu_exclusive_addr, NO_EXCLUSIVE_ADDR);
    return true;
}

/// LDA, LDAB and LDAH: rd is the register loaded.
bool op_lda(DisasContext* s, const Exclusive32& a) {
    if (a.rn == 15 || a.rd == 15) {
        return false;
    }
    const TCGv_i32 value = tcg_temp_new_i32();
    const MemOp op = MemOp(exclusive_size(a.size) | MO_ALIGN);
    gen_load(s, value, cpu_R[a.rn], op);
    disas_set_da_iss(s, op, a.rd, true);
    tcg_gen_mb(AFTER_ACQUIRE);
    tcg_gen_mov_i32(cpu_R[a.rd], value);
    return true;
}

/// STL, STLB and STLH: rm is the register stored.
bool op_stl(DisasContext* s, const Exclusive32& a) {
    if (a.rn == 15 || a.rm == 15) {
        return false;
    }
    tcg_gen_mb(BEFORE_RELEASE);
    const MemOp op = MemOp(exclusive_size(a.size) | MO_ALIGN);
    gen_store(s, cpu_R[a.rm], cpu_R[a.rn], op);
    disas_set_da_iss(s, op, a.rm, true);
    tcg_gen_mb(AFTER_RELEASE);
    return true;
}

// Media instructions.

bool trans_extend(DisasContext*, const Extend& a, MemOp size) {
    if (a.rd == 15 || a.rm == 15) {
        return false;
    }
    const TCGv_i32 value = tcg_temp_new_i32();
    tcg_gen_rotri_i32(value, cpu_R[a.rm], a.rot * 8);
    (a.is_unsigned ? tcg_gen_extract_i32 : tcg_gen_sextract_i32)(value, value, 0, 8 << size);
    if (a.rn != 15) {
        tcg_gen_add_i32(value, value, cpu_R[a.rn]);
    }
    tcg_gen_mov_i32(cpu_R[a.rd], value);
    return true;
}

bool trans_REV(DisasContext*, const Reverse& a) {
    if (a.rd == 15 || a.rm == 15) {
        return false;
    }
    tcg_gen_bswap32_i32(cpu_R[a.rd], cpu_R[a.rm]);
    return true;
}

bool trans_REV16(DisasContext*, const Reverse& a) {
    if (a.rd == 15 || a.rm == 15) {
        return false;
    }
    const TCGv_i32 value = tcg_temp_new_i32();
    tcg_gen_bswap32_i32(value, cpu_R[a.rm]);
    tcg_gen_rotri_i32(cpu_R[a.rd], value, 16);
    return true;
}

bool trans_REVSH(DisasContext*, const Reverse& a) {
    if (a.rd == 15 || a.rm == 15) {
        return false;
    }
    const TCGv_i32 value = tcg_temp_new_i32();
    tcg_gen_bswap32_i32(value, cpu_R[a.rm]);
    tcg_gen_sari_i32(cpu_R[a.rd], value, 16);
    return true;
}

bool trans_RBIT(DisasContext*, const Reverse& a) {
    if (a.rd == 15 || a.rm == 15) {
        return false;
    }
    gen_reverse_bits(cpu_R[a.rd], cpu_R[a.rm]);
    return true;
}

/// SBFX and UBFX. The PC is an operand as any register is: read, it is the architectural PC, and written, a branch.
bool trans_BFX(DisasContext* s, const BitfieldExtract& a) {
    if (a.lsb + a.widthm1 > 31) {
        return false;
    }
    const TCGv_i32 value = load_reg(s, a.rn);
    (a.is_unsigned ? tcg_gen_extract_i32 : tcg_gen_sextract_i32)(value, value, a.lsb, a.widthm1 + 1);
    store_reg(s, a.rd, value);
    return true;
}

/// BFI, and BFC when rn is 15.
bool trans_BFI(DisasContext* s, const BitfieldInsert& a) {
    if (a.msb < a.lsb) {
        return false;
    }
    const TCGv_i32 source = a.rn == 15 ? tcg_constant_i32(0) : cpu_R[a.rn];
    const TCGv_i32 value = load_reg(s, a.rd);
    tcg_gen_deposit_i32(value, value, source, a.lsb, a.msb - a.lsb + 1);
    store_reg(s, a.rd, value);
    return true;
}

/// SDIV and UDIV read the PC as the architectural PC, and a write of it is a branch. ARMv6-M has no T32 instructions
/// but a few, whatever its ID registers say of division.
bool trans_DIV(DisasContext* s, const Divide& a) {
    if (s->thumb && !dc_has(s, ARM_FEATURE_THUMB2)) {
        return false;
    }
    const TCGv_i32 result = tcg_temp_new_i32();
    (a.is_unsigned ? gen_helper_udiv : gen_helper_sdiv)(result, cpu_env, load_reg(s, a.rn), load_reg(s, a.rm));
    store_reg(s, a.rd, result);
    return true;
}

// Branches.

bool trans_B_BL(DisasContext* s, const Branch& a) {
    if (a.link) {
        tcg_gen_addi_i32(cpu_R[14], cpu_R[15], pc_displacement(s, curr_insn_len(s)));
    }
    gen_jmp(s, 8 + a.offset);
    return true;
}

bool trans_BLX_imm(DisasContext* s, const BranchExchangeImm& a) {
    tcg_gen_addi_i32(cpu_R[14], cpu_R[15], pc_displacement(s, curr_insn_len(s)));
    tcg_gen_st8_i32(tcg_constant_i32(1), cpu_env, offsetof(ARMCPUState, thumb));
    gen_jmp(s, 8 + a.offset);
    return true;
}

bool trans_SVC(DisasContext* s, const Svc& a) {
    if (a.imm == 0x123456 && dc_semihosting_enabled(s) && !dc_has(s, ARM_FEATURE_M)) {
        gen_exception_internal_insn(s, EXCP_SEMIHOST);
        return true;
    }
    gen_update_pc(s, curr_insn_len(s));
    s->svc_imm = a.imm;
    s->jump_type = DISAS_SWI;
    return true;
}

// Barriers and hints of the unconditional space.

bool trans_CLREX(DisasContext*, const Barrier&) {
    tcg_gen_movi_i64(cpu_exclusive_addr, NO_EXCLUSIVE_ADDR);
    return true;
}

/// Also completes the TLB flushes that this vCPU broadcast.
bool trans_DSB(DisasContext*, const Barrier&) {
    tcg_gen_mb(TCG_MO_ALL | TCG_BAR_SC);
    gen_dsb_tlb_wait();
    return true;
}

bool trans_DMB(DisasContext*, const Barrier&) {
    tcg_gen_mb(TCG_MO_ALL | TCG_BAR_SC);
    return true;
}

bool trans_ISB(DisasContext* s, const Barrier&) {
    // The next instruction is fetched afresh, so a change of code or of the block flags takes effect.
    s->jump_type = DISAS_TOO_MANY;
    return true;
}

bool trans_PLD(DisasContext*, const Preload&) { return true; }
bool trans_memory_hint(DisasContext*, const MemoryHint&) { return true; }

/// Speculation barrier: no later instruction runs, speculatively or not, until the earlier ones are complete.
bool trans_SB(DisasContext* s, const Barrier&) {
    tcg_gen_mb(TCG_MO_ALL | TCG_BAR_SC);
    s->jump_type = DISAS_TOO_MANY;
    return true;
}

// Thumb instructions of 16 bits.

bool trans_t16_shift_imm(DisasContext* s, const T16Shift& a) {
    const TCGv_i32 operand = load_reg(s, a.rm);
    gen_arm_shift_im(operand, a.op, a.amount, a.set_flags);
    return gen_data_processing(s, OP_MOV, a.set_flags, 0, a.rd, operand);
}

bool trans_t16_add_sub(DisasContext* s, const T16AddSub& a) {
    const TCGv_i32 operand = a.imm_form ? constant_operand(a.rm) : load_reg(s, a.rm);
    return gen_data_processing(s, a.sub ? OP_SUB : OP_ADD, a.set_flags, a.rn, a.rd, operand);
}

bool trans_t16_imm(DisasContext* s, const T16Imm& a) {
    constexpr int ops[] = {OP_MOV, OP_CMP, OP_ADD, OP_SUB};
    return gen_data_processing(s, ops[a.op], a.set_flags || a.op == 1, a.rd, a.rd, constant_operand(a.imm));
}

bool trans_t16_data(DisasContext* s, const T16Data& a) {
    switch (a.op) {
    case 2:
    case 3:
    case 4:
    case 7: {
        const TCGv_i32 operand = load_reg(s, a.rd);
        constexpr int kinds[] = {0, 0, SHIFT_LSL, SHIFT_LSR, SHIFT_ASR, 0, 0, SHIFT_ROR};
        gen_arm_shift_reg(operand, kinds[a.op], load_reg(s, a.rm), a.set_flags);
        return gen_data_processing(s, OP_MOV, a.set_flags, 0, a.rd, operand);
    }
    case 9: return gen_data_processing(s, OP_RSB, a.set_flags, a.rm, a.rd, constant_operand(0));
    case 13:
        tcg_gen_mul_i32(cpu_R[a.rd], cpu_R[a.rd], cpu_R[a.rm]);
        if (a.set_flags) {
            gen_logic_CC(cpu_R[a.rd]);
        }
        return true;
    }
    constexpr int ops[] = {OP_AND, OP_EOR, 0,      0,      0,      OP_ADC, OP_SBC, 0,
                           OP_TST, 0,      OP_CMP, OP_CMN, OP_ORR, 0,      OP_BIC, OP_MVN};
    const bool compare = a.op == 8 || a.op == 10 || a.op == 11;
    return gen_data_processing(s, ops[a.op], a.set_flags || compare, a.rd, a.rd, load_reg(s, a.rm));
}

bool trans_t16_add_high(DisasContext* s, const T16High& a) {
    return gen_data_processing(s, OP_ADD, false, a.rd, a.rd, load_reg(s, a.rm));
}

bool trans_t16_cmp_high(DisasContext* s, const T16High& a) {
    return gen_data_processing(s, OP_CMP, true, a.rd, 0, load_reg(s, a.rm));
}

bool trans_t16_mov_high(DisasContext* s, const T16High& a) {
    return gen_data_processing(s, OP_MOV, false, 0, a.rd, load_reg(s, a.rm));
}

bool trans_t16_bx(DisasContext* s, const T16High& a) {
    if (a.link && !dc_has(s, ARM_FEATURE_V5)) {
        return false;
    }
    const TCGv_i32 target = load_reg(s, a.rm);
    if (a.link) {
        tcg_gen_addi_i32(cpu_R[14], cpu_R[15], pc_displacement(s, curr_insn_len(s)));
        tcg_gen_ori_i32(cpu_R[14], cpu_R[14], 1);
        gen_bx(s, target);
    } else {
        gen_bx_excret(s, target);
    }
    return true;
}

bool trans_t16_ldr_literal(DisasContext* s, const T16Literal& a) {
    const TCGv_i32 value = tcg_temp_new_i32();
    gen_load(s, value, add_reg_for_lit(s, 15, a.imm * 4), MO_UL);
    tcg_gen_mov_i32(cpu_R[a.rt], value);
    return true;
}

bool trans_t16_load_store_reg(DisasContext* s, const T16Register& a) {
    constexpr MemOp ops[] = {MO_UL, MO_UW, MO_UB, MO_SB, MO_UL, MO_UW, MO_UB, MO_SW};
    const bool load = a.op >= 3;
    return gen_load_store(s, true, true, false, load, a.rn, a.rt, load_reg(s, a.rm), ops[a.op]);
}

bool trans_t16_load_store_imm(DisasContext* s, const T16Immediate& a) {
    const uint32_t offset = a.byte ? a.imm : a.imm * 4;
    return gen_load_store(s, true, true, false, a.load, a.rn, a.rt, constant_operand(offset), a.byte ? MO_UB : MO_UL);
}

bool trans_t16_load_store_half(DisasContext* s, const T16Half& a) {
    return gen_load_store(s, true, true, false, a.load, a.rn, a.rt, constant_operand(a.imm * 2), MO_UW);
}

bool trans_t16_load_store_sp(DisasContext* s, const T16Stack& a) {
    return gen_load_store(s, true, true, false, a.load, 13, a.rt, constant_operand(a.imm * 4), MO_UL);
}

bool trans_t16_address(DisasContext* s, const T16Address& a) {
    const TCGv_i32 value = a.sp ? load_reg(s, 13) : add_reg_for_lit(s, 15, 0);
    tcg_gen_addi_i32(cpu_R[a.rd], value, a.imm * 4);
    return true;
}

bool trans_t16_adjust_sp(DisasContext* s, const T16AdjustSp& a) {
    const TCGv_i32 sp = tcg_temp_new_i32();
    tcg_gen_addi_i32(sp, cpu_R[13], a.sub ? -a.imm * 4 : a.imm * 4);
    store_sp_checked(s, sp);
    return true;
}

bool trans_t16_cbz(DisasContext* s, const T16Cbz& a) {
    if (s->condexec_mask) {
        return false;
    }
    arm_gen_condlabel(s);
    tcg_gen_brcondi_i32(a.nonzero ? TCG_COND_EQ : TCG_COND_NE, cpu_R[a.rn], 0, s->condlabel.label);
    gen_jmp(s, 4 + a.offset);
    return true;
}

bool trans_t16_extend(DisasContext*, const T16Extend& a) {
    const TCGv_i32 value = cpu_R[a.rm];
    switch (a.op) {
    case 0: tcg_gen_sextract_i32(cpu_R[a.rd], value, 0, 16); break;
    case 1: tcg_gen_sextract_i32(cpu_R[a.rd], value, 0, 8); break;
    case 2: tcg_gen_extract_i32(cpu_R[a.rd], value, 0, 16); break;
    default: tcg_gen_extract_i32(cpu_R[a.rd], value, 0, 8); break;
    }
    return true;
}

bool gen_t16_multiple(DisasContext* s, bool load, bool before, int rn, int list) {
    if (list == 0) {
        return false;
    }
    Multiple m{};
    m.pre = before;
    m.up = !before;
    m.writeback = !(load && (list & (1 << rn)));
    m.load = load;
    m.rn = rn;
    m.list = list;
    return trans_LDM_STM(s, m);
}

bool trans_t16_push(DisasContext* s, const T16Push& a) {
    return gen_t16_multiple(s, false, true, 13, a.list | (a.extra ? 1 << 14 : 0));
}

bool trans_t16_pop(DisasContext* s, const T16Pop& a) {
    return gen_t16_multiple(s, true, false, 13, a.list | (a.extra ? 1 << 15 : 0));
}

bool trans_t16_ldm_stm(DisasContext* s, const T16Multiple& a) {
    Multiple m{};
    m.up = true;
    m.load = a.load;
    m.writeback = !(a.load && (a.list & (1 << a.rn)));
    m.rn = a.rn;
    m.list = a.list;
    return a.list != 0 && trans_LDM_STM(s, m);
}

bool trans_t16_reverse(DisasContext* s, const T16Reverse& a) {
    Reverse r{};
    r.rd = a.rd;
    r.rm = a.rm;
    return a.op == 0 ? trans_REV(s, r) : a.op == 1 ? trans_REV16(s, r) : trans_REVSH(s, r);
}

bool trans_t16_bkpt(DisasContext* s, const T16Bkpt& a) {
    // BKPT may be executed with the beats of a vector instruction pending; its exception keeps them.
    s->eci_handled = true;
    // Only M-profile cores make semihosting calls by BKPT.
    if (a.imm == 0xab && dc_semihosting_enabled(s) && dc_has(s, ARM_FEATURE_M)) {
        gen_exception_internal_insn(s, EXCP_SEMIHOST);
        return true;
    }
    gen_exception_bkpt_insn(s, syn_aa32_bkpt(a.imm, true));
    return true;
}

bool trans_t16_it(DisasContext* s, const T16It& a) {
    // The advance after each instruction, this one included, moves the first condition into place.
    s->condexec_cond = a.cond & 0xe;
    s->condexec_mask = (a.cond & 1) << 4 | a.mask;
    return true;
}

bool trans_t16_hint(DisasContext* s, const T16It& a) {
    Hint hint{};
    switch (a.cond) {
    case 1: return trans_YIELD(s, hint);
    case 2: return trans_WFE(s, hint);
    case 3: return trans_WFI(s, hint);
    default: return true;
    }
}

bool trans_t16_b_cond(DisasContext* s, const T16CondBranch& a) {
    if (s->condexec_mask) {
        return false;
    }
    arm_gen_condlabel(s);
    arm_gen_cond_branch(a.cond ^ 1, s->condlabel.label);
    gen_jmp(s, 4 + a.offset);
    return true;
}

bool trans_t16_svc(DisasContext* s, const T16Svc& a) {
    if (a.imm == 0xab && dc_semihosting_enabled(s) && !dc_has(s, ARM_FEATURE_M)) {
        gen_exception_internal_insn(s, EXCP_SEMIHOST);
        return true;
    }
    gen_update_pc(s, curr_insn_len(s));
    s->svc_imm = a.imm;
    s->jump_type = DISAS_SWI;
    return true;
}

bool trans_t16_b(DisasContext* s, const T16Branch& a) {
    if (s->condexec_mask & 0xf) {
        // Only the last instruction of an IT block may branch.
        return false;
    }
    gen_jmp(s, 4 + a.offset);
    return true;
}

// Thumb branches of 32 bits.

void gen_thumb_link(DisasContext* s) {
    tcg_gen_addi_i32(cpu_R[14], cpu_R[15], pc_displacement(s, curr_insn_len(s)));
    tcg_gen_ori_i32(cpu_R[14], cpu_R[14], 1);
}

bool trans_t32_bl(DisasContext* s, const T32Branch& a) {
    gen_thumb_link(s);
    gen_jmp(s, 4 + a.offset);
    return true;
}

bool trans_t32_blx(DisasContext* s, const T32Branch& a) {
    // M profile has no A32 state to go to.
    if (dc_has(s, ARM_FEATURE_M)) {
        return false;
    }
    gen_thumb_link(s);
    tcg_gen_st8_i32(tcg_constant_i32(0), cpu_env, offsetof(ARMCPUState, thumb));
    // The target is relative to the word that holds the instruction.
    gen_jmp(s, int64_t((s->pc_curr + 4) & ~uint64_t{3}) - int64_t(s->pc_curr) + a.offset);
    return true;
}

bool trans_t32_b(DisasContext* s, const T32Branch& a) {
    gen_jmp(s, 4 + a.offset);
    return true;
}

bool trans_t32_b_cond(DisasContext* s, const T32CondBranch& a) {
    if (s->condexec_mask) {
        return false;
    }
    arm_gen_condlabel(s);
    arm_gen_cond_branch(a.cond ^ 1, s->condlabel.label);
    gen_jmp(s, 4 + a.offset);
    return true;
}

// Thumb instructions of 32 bits.

/// The operation of a Thumb data-processing instruction, as the A32 one that it matches. The comparisons and moves
/// have rd or rn all ones.
bool gen_t32_data(DisasContext* s, int op, bool set_flags, int rn, int rd, TCGv_i32 operand) {
    int a32_op;
    const bool compare = rd == 15 && set_flags;
    switch (op) {
    case 0: a32_op = compare ? OP_TST : OP_AND; break;
    case 1: a32_op = OP_BIC; break;
    case 2: a32_op = rn == 15 ? OP_MOV : OP_ORR; break;
    case 3: a32_op = rn == 15 ? OP_MVN : OP_ORN; break;
    case 4: a32_op = compare ? OP_TEQ : OP_EOR; break;
    case 8: a32_op = compare ? OP_CMN : OP_ADD; break;
    case 10: a32_op = OP_ADC; break;
    case 11: a32_op = OP_SBC; break;
    case 13: a32_op = compare ? OP_CMP : OP_SUB; break;
    case 14: a32_op = OP_RSB; break;
    default: return false;
    }
    const bool writes = a32_op < OP_TST || a32_op > OP_CMN;
    if ((writes && rd == 15) || (rn == 15 && a32_op != OP_MOV && a32_op != OP_MVN)) {
        return false;
    }
    return gen_data_processing(s, a32_op, set_flags, rn, rd, operand);
}

/// A modified immediate constant; sets C from it where a flag-setting logical operation asks.
uint32_t t32_expand_imm(uint32_t imm12, bool* rotated) {
    const uint32_t imm8 = imm12 & 0xff;
    *rotated = false;
    switch (imm12 >> 8) {
    case 0: return imm8;
    case 1: return imm8 << 16 | imm8;
    case 2: return imm8 << 24 | imm8 << 8;
    case 3: return imm8 * 0x01010101u;
    }
    *rotated = true;
    return std::rotr(0x80 | (imm12 & 0x7f), imm12 >> 7);
}

bool trans_t32_dp_imm(DisasContext* s, const T32DataImm& a) {
    bool rotated;
    const uint32_t imm = t32_expand_imm(a.imm12, &rotated);
    if ((a.imm12 >> 10) == 0 && (a.imm12 >> 8) != 0 && (a.imm12 & 0xff) == 0) {
        return false;
    }
    const bool logical = a.op < 5;
    if (a.set_flags && logical && rotated) {
        tcg_gen_movi_i32(cpu_CF, imm >> 31);
    }
    return gen_t32_data(s, a.op, a.set_flags, a.rn, a.rd, constant_operand(imm));
}

bool trans_t32_addw(DisasContext* s, const T32PlainImm& a, bool sub) {
    if (a.rd == 15) {
        return false;
    }
    // From the PC this is ADR.
    const TCGv_i32 base = a.rn == 15 ? add_reg_for_lit(s, 15, 0) : load_reg(s, a.rn);
    tcg_gen_addi_i32(base, base, sub ? -a.imm12 : a.imm12);
    if (a.rd == 13 && a.rn == 13) {
        store_sp_checked(s, base);
    } else {
        store_reg(s, a.rd, base);
    }
    return true;
}

bool trans_t32_movw(DisasContext* s, const T32PlainImm& a, bool top) {
    MoveWide m{};
    m.top = top;
    m.rd = a.rd;
    m.imm = a.imm;
    return trans_MOVW_MOVT(s, m);
}

bool trans_t32_dp_reg(DisasContext* s, const T32DataReg& a) {
    const TCGv_i32 operand = load_reg(s, a.rm);
    const bool logical = a.op < 5;
    gen_arm_shift_im(operand, a.shift, a.amount, a.set_flags && logical);
    return a.rm != 15 && gen_t32_data(s, a.op, a.set_flags, a.rn, a.rd, operand);
}

/// SP is an ordinary register here.
bool trans_t32_shift_reg(DisasContext* s, const T32ShiftReg& a) {
    if (a.rd == 15 || a.rn == 15 || a.rm == 15) {
        return false;
    }
    const TCGv_i32 operand = load_reg(s, a.rn);
    gen_arm_shift_reg(operand, a.shift, load_reg(s, a.rm), a.set_flags);
    return gen_data_processing(s, OP_MOV, a.set_flags, 0, a.rd, operand);
}

bool trans_t32_misc(DisasContext* s, const T32Misc& a) {
    Reverse r{};
    r.rd = a.rd;
    r.rm = a.rm;
    if (a.op1 == 1) {
        constexpr bool (*handlers[])(DisasContext*, const Reverse&) = {trans_REV, trans_REV16, trans_RBIT, trans_REVSH};
        return handlers[a.op2](s, r);
    }
    if (a.op1 == 3 && a.op2 == 0) {
        Clz c{};
        c.rd = a.rd;
        c.rm = a.rm;
        return trans_CLZ(s, c);
    }
    return false;
}

/// The same in T32, where MUL sets no flags.
bool trans_t32_mul(DisasContext* s, const Multiply& a) {
    const TCGv_i32 product = tcg_temp_new_i32();
    tcg_gen_mul_i32(product, load_reg(s, a.rn), load_reg(s, a.rm));
    store_reg(s, a.rd, product);
    return true;
}

constexpr MemOp t32_memop(int size, bool sign) { return MemOp(size | (sign ? uint32_t{MO_SIGN} : 0u)); }

/// Checks shared by the single loads and stores; a load of a byte or halfword to the PC is a preload.
bool t32_load_store_valid(const T32LoadStore& a, bool* preload) {
    *preload = a.load && a.rt == 15 && a.size != 2;
    if (a.size == 3 || (!a.load && a.sign) || (a.sign && a.size == 2)) {
        return false;
    }
    return true;
}

bool trans_t32_load_store_imm12(DisasContext* s, const T32LoadStore& a) {
    bool preload;
    if (!t32_load_store_valid(a, &preload)) {
        return false;
    }
    if (preload) {
        return true;
    }
    return gen_load_store(s, true, true, false, a.load, a.rn, a.rt, constant_operand(a.imm), t32_memop(a.size, a.sign));
}

bool trans_t32_load_store_imm8(DisasContext* s, const T32LoadStore& a) {
    bool preload;
    if (!t32_load_store_valid(a, &preload) || (!a.pre && !a.writeback)) {
        return false;
    }
    if (a.pre && a.up && !a.writeback) {
        // Without write-back, an offset that is not negative asks for an unprivileged access. A byte or halfword
        // into the PC is a hint, as in the other forms; a word is loaded into it, a branch, and the PC is stored as
        // the architectural PC, as the bodies define.
        if (preload) {
            return true;
        }
        return gen_load_store(s, true, true, false, a.load, a.rn, a.rt, constant_operand(a.imm),
                              t32_memop(a.size, a.sign), get_a32_user_mem_index(s));
    }
    if (preload && a.pre && !a.up && !a.writeback) {
        return true;
    }
    // With write-back, a load of a byte or halfword to the PC is not a preload but a load, and a branch.
    return gen_load_store(s, a.pre, a.up, a.writeback, a.load, a.rn, a.rt, constant_operand(a.imm),
                          t32_memop(a.size, a.sign));
}

/// SP is an ordinary offset register here.
bool trans_t32_load_store_reg(DisasContext* s, const T32LoadStore& a) {
    bool preload;
    if (!t32_load_store_valid(a, &preload) || a.rm == 15) {
        return false;
    }
    if (preload) {
        return true;
    }
    const TCGv_i32 offset = load_reg(s, a.rm);
    tcg_gen_shli_i32(offset, offset, a.amount);
    return gen_load_store(s, true, true, false, a.load, a.rn, a.rt, offset, t32_memop(a.size, a.sign));
}

bool trans_t32_load_literal(DisasContext* s, const T32LoadStore& a) {
    bool preload;
    if (!t32_load_store_valid(a, &preload)) {
        return false;
    }
    if (preload) {
        return true;
    }
    const TCGv_i32 value = tcg_temp_new_i32();
    gen_load(s, value, add_reg_for_lit(s, 15, a.up ? a.imm : -a.imm), t32_memop(a.size, a.sign));
    if (a.size == 2) {
        store_reg_from_load(s, a.rt, value);
    } else {
        tcg_gen_mov_i32(cpu_R[a.rt], value);
    }
    return true;
}

/// LDREX and STREX, with an offset.
bool trans_t32_exclusive(DisasContext* s, const T32Exclusive& a) {
    Exclusive32 e{};
    e.load = a.load;
    e.rn = a.rn;
    e.rd = a.rd;
    e.rm = a.rm;
    e.imm = a.imm;
    return a.load ? op_ldrex(s, e, false) : op_strex(s, e, false);
}

/// The A32 form of a Thumb exclusive or ordered access of `size`, which has no offset.
template <class Record>
Exclusive32 t32_exclusive_record(const Record& a, MemOp size) {
    Exclusive32 e{};
    e.size = size == MO_8 ? 2 : size == MO_16 ? 3 : size == MO_64 ? 1 : 0;
    e.load = a.load;
    e.rn = a.rn;
    e.rd = a.rd;
    e.rm = a.rm;
    e.rt2 = a.rt2;
    return e;
}

/// LDREXB, LDREXH, LDREXD and their stores.
bool trans_t32_exclusive_narrow(DisasContext* s, const T32Exclusive& a, MemOp size) {
    const Exclusive32 e = t32_exclusive_record(a, size);
    return a.load ? op_ldrex(s, e, false) : op_strex(s, e, false);
}

/// LDAEXB, LDAEXH, LDAEX, LDAEXD and their stores.
bool trans_t32_exclusive_ordered(DisasContext* s, const T32Ordered& a, MemOp size) {
    const Exclusive32 e = t32_exclusive_record(a, size);
    return a.load ? op_ldrex(s, e, true) : op_strex(s, e, true);
}

/// LDAB, LDAH, LDA, STLB, STLH and STL: bits 5 and 4 are the size.
bool trans_t32_ordered(DisasContext* s, const T32Ordered& a) {
    const Exclusive32 e = t32_exclusive_record(a, MemOp(a.size));
    return a.load ? op_lda(s, e) : op_stl(s, e);
}

bool trans_t32_subs_pc_lr(DisasContext* s, const T32ExceptionReturn& a) {
    // M profile has no SPSR to return with, and user mode no exception to return from.
    if (dc_has(s, ARM_FEATURE_M) || s->user) {
        return false;
    }
    if (a.imm == 0) {
        // This is also ERET, which returns from Hyp mode through ELR_hyp.
        gen_eret(s);
        return true;
    }
    // Hyp mode returns by ERET alone: its LR is User mode's.
    if (s->current_el == 2) {
        return false;
    }
    const TCGv_i32 target = tcg_temp_new_i32();
    tcg_gen_subi_i32(target, cpu_R[14], a.imm);
    gen_exception_return(s, target);
    return true;
}

/// TBB and TBH. Any register may be the base or the index; the PC reads as the architectural PC.
bool trans_t32_tbb(DisasContext* s, const T32TableBranch& a) {
    const TCGv_i32 address = load_reg(s, a.rn);
    const TCGv_i32 index = load_reg(s, a.rm);
    if (a.half) {
        tcg_gen_shli_i32(index, index, 1);
    }
    tcg_gen_add_i32(address, address, index);
    const TCGv_i32 halfwords = tcg_temp_new_i32();
    gen_load(s, halfwords, address, a.half ? MO_UW : MO_UB);
    tcg_gen_shli_i32(halfwords, halfwords, 1);
    const TCGv_i32 target = load_reg(s, 15);
    tcg_gen_add_i32(target, target, halfwords);
    store_reg(s, 15, target);
    return true;
}

/// From the PC, the base is the word-aligned PC.
bool trans_t32_dual(DisasContext* s, const T32Dual& a) {
    return gen_dual(s, a.pre, a.up, a.writeback, a.load, a.rn, a.rt, a.rt2, constant_operand(a.imm * 4));
}

bool trans_t32_ldm_stm(DisasContext* s, const T32Multiple& a, bool before) {
    // Thumb has no user-register or exception-return forms. A list has two registers at least, one that is written
    // back does not hold the base, and a store's list has neither SP nor the PC.
    if (std::popcount(uint32_t(a.list)) < 2 || (a.writeback && (a.list & (1 << a.rn))) ||
        (!a.load && (a.list & 0xa000))) {
        return false;
    }
    Multiple m{};
    m.pre = before;
    m.up = !before;
    m.writeback = a.writeback;
    m.load = a.load;
    m.rn = a.rn;
    m.list = a.list;
    return trans_LDM_STM(s, m);
}

}  // namespace

#include "arm/translate/a32/a32.decode.inc"
#include "arm/translate/a32/thumb.decode.inc"

}  // namespace zova
