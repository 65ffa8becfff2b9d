// The AArch32 floating-point loads and stores, the moves between the general registers and the FP and SIMD ones,
// and VMRS and VMSR of the FP system registers.

#include "arm/cpu/cpu.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/fpscr.h"
#include "arm/cpu/helpers.h"
#include "arm/cpu/syndrome.h"
#include "arm/helpers/aarch32.h"
#include "arm/helpers/vfp.h"
#include "arm/sysregs/fields.h"
#include "arm/translate/a32/translate_a32.h"
#include "jit/tcg/gvec.h"

namespace zova {

bool mve_skip_vmov(const DisasContext* s, int vn, int index, MemOp size) {
    if (!dc_has(s, aa32_mve)) {
        return false;
    }
    // The byte offset of the element within its Q register.
    const int offset = (index << size) + ((vn & 1) * 8);
    switch (s->eci) {
    case ECI_NONE: return false;
    case ECI_A0: return offset < 4;
    case ECI_A0A1: return offset < 8;
    case ECI_A0A1A2:
    case ECI_A0A1A2B0: return offset < 12;
    default: assert(!"mve_skip_vmov"); return false;
    }
}

namespace {

#include "arm/translate/a32/vfp_move.records.inc"

bool has_registers(const DisasContext* s) { return dc_has(s, aa32_fpsp_v2) || dc_has(s, aa32_mve); }

bool dreg_ok(const DisasContext* s, int reg) { return vfp_has_d32(s) || reg < 16; }

/// A base register plus an offset; the PC reads as the word-aligned address of the instruction plus 8 or 4.
TCGv_i32 gen_base_plus_offset(DisasContext* s, int rn, int offset) {
    if (rn == 15) {
        return add_reg_for_lit(s, 15, offset);
    }
    const TCGv_i32 address = load_reg(s, rn);
    tcg_gen_addi_i32(address, address, offset);
    return address;
}

void gen_vfp_access(DisasContext* s, MemOp size, int reg, TCGv_i32 address, bool load) {
    const int mem_index = get_mem_index(s);
    const TCGv guest = gen_guest_address(address);
    if (size == MO_64) {
        // A double needs only word alignment.
        const MemOp op = finalize_memop(s, MemOp(MO_UQ | MO_ALIGN_4));
        const TCGv_i64 value = tcg_temp_new_i64();
        if (load) {
            tcg_gen_zova_ld_i64(value, guest, mem_index, op);
            tcg_gen_st_i64(value, cpu_env, vfp_dreg_offset(reg));
        } else {
            tcg_gen_ld_i64(value, cpu_env, vfp_dreg_offset(reg));
            tcg_gen_zova_st_i64(value, guest, mem_index, op);
        }
        return;
    }
    const MemOp op = finalize_memop(s, MemOp(size | MO_ALIGN));
    const TCGv_i32 value = tcg_temp_new_i32();
    if (load) {
        tcg_gen_zova_ld_i32(value, guest, mem_index, op);
        tcg_gen_st_i32(value, cpu_env, vfp_sreg_offset(reg));
    } else {
        tcg_gen_ld_i32(value, cpu_env, vfp_sreg_offset(reg));
        tcg_gen_zova_st_i32(value, guest, mem_index, op);
    }
}

bool trans_VLDR_VSTR(DisasContext* s, const LoadStore& a) {
    if (!has_registers(s) || (a.size == MO_64 && !dreg_ok(s, a.vd)) ||
        (a.size == MO_16 && !dc_has(s, aa32_fp16_arith))) {
        return false;
    }
    if (!vfp_access_check(s)) {
        return true;
    }
    const int scale = a.size == MO_16 ? 2 : 4;
    const TCGv_i32 address = gen_base_plus_offset(s, a.rn, a.up ? a.imm * scale : -a.imm * scale);
    gen_vfp_access(s, a.size, a.vd, address, a.load);
    return true;
}

/// VLDM and VSTM, VPUSH and VPOP. An odd count of words with doubles is the old form that reserves one more word.
bool trans_VLDM_VSTM(DisasContext* s, const Multiple& a) {
    const int count = a.size == MO_64 ? a.imm >> 1 : a.imm;
    const int limit = a.size == MO_64 && !vfp_has_d32(s) ? 16 : 32;
    if (!has_registers(s) || count == 0 || a.vd + count > limit || (a.size == MO_64 && count > 16) ||
        (a.rn == 15 && a.writeback)) {
        return false;
    }
    s->eci_handled = true;
    if (!vfp_access_check(s)) {
        return true;
    }
    const TCGv_i32 address = gen_base_plus_offset(s, a.rn, a.up ? 0 : -a.imm * 4);
    if (s->m_stackcheck && a.rn == 13 && a.writeback) {
        gen_helper_v8m_stackcheck(cpu_env, address);
    }
    const int bytes = a.size == MO_64 ? 8 : 4;
    for (int i = 0; i < count; i++) {
        gen_vfp_access(s, a.size, a.vd + i, address, a.load);
        tcg_gen_addi_i32(address, address, bytes);
    }
    if (a.writeback) {
        if (!a.up) {
            tcg_gen_addi_i32(address, address, -count * bytes);
        } else if (a.size == MO_64 && (a.imm & 1)) {
            tcg_gen_addi_i32(address, address, 4);
        }
        // Last, so that a fault leaves the base as it was.
        store_reg(s, a.rn, address);
    }
    // The transfer is not made of beats: whatever the ECI bits said was done, it ran whole, and so does what follows.
    clear_eci_state(s);
    return true;
}

/// VMOV of two general registers from or to two singles, or one double.
bool trans_VMOV_pair(DisasContext* s, const Move64& a) {
    if (!has_registers(s) || (a.size == MO_64 && !dreg_ok(s, a.vm)) || (a.size == MO_32 && a.vm == 31)) {
        return false;
    }
    if (!vfp_access_check(s)) {
        return true;
    }
    const uint32_t low = a.size == MO_64 ? vfp_dreg_offset(a.vm) : vfp_sreg_offset(a.vm);
    const uint32_t high = a.size == MO_64 ? low + 4 : vfp_sreg_offset(a.vm + 1);
    // With rt and rt2 the same, the second write wins. The PC reads as the architectural PC, and a write of it is a
    // branch.
    if (a.to_core) {
        const TCGv_i32 first = tcg_temp_new_i32(), second = tcg_temp_new_i32();
        tcg_gen_ld_i32(first, cpu_env, low);
        tcg_gen_ld_i32(second, cpu_env, high);
        store_reg(s, a.rt, first);
        store_reg(s, a.rt2, second);
    } else {
        tcg_gen_st_i32(load_reg(s, a.rt), cpu_env, low);
        tcg_gen_st_i32(load_reg(s, a.rt2), cpu_env, high);
    }
    return true;
}

bool trans_VMOV_single(DisasContext* s, const Move& a) {
    if (!has_registers(s)) {
        return false;
    }
    if (!vfp_access_check(s)) {
        return true;
    }
    if (a.to_core) {
        const TCGv_i32 value = tcg_temp_new_i32();
        tcg_gen_ld_i32(value, cpu_env, vfp_sreg_offset(a.vn));
        if (a.rt == 15) {
            // To the flags.
            gen_set_nzcv(value);
        } else {
            store_reg(s, a.rt, value);
        }
    } else {
        tcg_gen_st_i32(load_reg(s, a.rt), cpu_env, vfp_sreg_offset(a.vn));
    }
    return true;
}

bool trans_VMOV_half(DisasContext* s, const Move& a) {
    if (!dc_has(s, aa32_fp16_arith) || a.rt == 15) {
        return false;
    }
    if (!vfp_access_check(s)) {
        return true;
    }
    const TCGv_i32 value = tcg_temp_new_i32();
    if (a.to_core) {
        tcg_gen_ld16u_i32(value, cpu_env, vfp_sreg_offset(a.vn));
        store_reg(s, a.rt, value);
    } else {
        tcg_gen_ext16u_i32(value, load_reg(s, a.rt));
        tcg_gen_st_i32(value, cpu_env, vfp_sreg_offset(a.vn));
    }
    return true;
}

/// The element moves: a word needs VFP, a byte or halfword Neon, unless the CPU has MVE.
bool element_move_allowed(const DisasContext* s, const Element& a) {
    if (!a.valid || !dreg_ok(s, a.vn)) {
        return false;
    }
    if (dc_has(s, aa32_mve)) {
        return true;
    }
    return a.size == MO_32 ? dc_has(s, aa32_fpsp_v2) : dc_has(s, ARM_FEATURE_NEON);
}

/// The checks and beat bookkeeping of a move between a core register and a vector element, around `move`, which
/// a beat that the vector predication skips leaves out.
template <class Move>
bool element_move(DisasContext* s, const Element& a, Move move) {
    if (!element_move_allowed(s, a)) {
        return false;
    }
    if (dc_has(s, aa32_mve) && !mve_eci_check(s)) {
        return true;
    }
    // A byte or halfword is Advanced SIMD's alone; a word the FP unit's too.
    if (!(a.size == MO_32 ? vfp_access_check(s) : asimd_access_check(s))) {
        return true;
    }
    if (!mve_skip_vmov(s, a.vn, a.index, a.size)) {
        move();
    }
    if (dc_has(s, aa32_mve)) {
        mve_eci_writeback(s);
    }
    return true;
}

/// The element moves read the PC as the architectural PC, and a write of it is a branch.
bool trans_VMOV_to_element(DisasContext* s, const Element& a) {
    return element_move(s, a, [&] {
        TCGGen<TCGv_i32>::st_by_memop(load_reg(s, a.rt), cpu_env, vfp_dreg_offset(a.vn) + (a.index << a.size), a.size);
    });
}

bool trans_VMOV_from_element(DisasContext* s, const Element& a) {
    return element_move(s, a, [&] {
        const MemOp op = a.size == MO_32 || a.is_unsigned ? a.size : MemOp(a.size | MO_SIGN);
        const TCGv_i32 value = tcg_temp_new_i32();
        TCGGen<TCGv_i32>::ld_by_memop(value, cpu_env, vfp_dreg_offset(a.vn) + (a.index << a.size), op);
        store_reg(s, a.rt, value);
    });
}

/// The PC reads as the architectural PC.
bool trans_VDUP(DisasContext* s, const Element& a) {
    if (!a.dup_valid || !dc_has(s, ARM_FEATURE_NEON) || !dreg_ok(s, a.vn)) {
        return false;
    }
    if (!asimd_access_check(s)) {
        return true;
    }
    const uint32_t bytes = a.dup_q ? 16 : 8;
    tcg_gen_gvec_dup_i32(a.dup_size, vfp_dreg_offset(a.vn), bytes, bytes, load_reg(s, a.rt));
    return true;
}

/// VMRS and VMSR of the A-profile FP system registers; M profile has its own.
bool trans_VMSR_VMRS(DisasContext* s, const SystemRegister& a) {
    if (dc_has(s, ARM_FEATURE_M) || !dc_has(s, aa32_fpsp_v2)) {
        return false;
    }
    bool ignore_disabled;
    switch (a.reg) {
    case ARM_VFP_FPSID:
        if (s->user && dc_has(s, aa32_fpsp_v3)) {
            return false;
        }
        ignore_disabled = true;
        break;
    case ARM_VFP_FPSCR: ignore_disabled = false; break;
    case ARM_VFP_MVFR2:
        if (s->user || !dc_has(s, ARM_FEATURE_V8)) {
            return false;
        }
        ignore_disabled = true;
        break;
    case ARM_VFP_MVFR1:
    case ARM_VFP_MVFR0:
        if (s->user || !dc_has(s, ARM_FEATURE_MVFR)) {
            return false;
        }
        ignore_disabled = true;
        break;
    case ARM_VFP_FPEXC:
        if (s->user) {
            return false;
        }
        ignore_disabled = true;
        break;
    case ARM_VFP_FPINST:
    case ARM_VFP_FPINST2:
        if (s->user || dc_has(s, aa32_fpsp_v3)) {
            return false;
        }
        ignore_disabled = false;
        break;
    default: return false;
    }
    if (!vfp_access_check_a(s, ignore_disabled)) {
        return true;
    }
    const uint32_t offset = offsetof(ARMCPUState, vfp.xregs) + a.reg * sizeof(uint32_t);
    if (a.to_core) {
        const TCGv_i32 value = tcg_temp_new_i32();
        switch (a.reg) {
        case ARM_VFP_FPSID:
        case ARM_VFP_MVFR2:
        case ARM_VFP_MVFR1:
        case ARM_VFP_MVFR0:
            if (s->current_el == 1) {
                // HCR_EL2 may trap reads of the ID registers.
                gen_set_condexec(s);
                gen_update_pc(s, 0);
                gen_helper_check_hcr_el2_trap(cpu_env, tcg_constant_i32(a.rt), tcg_constant_i32(a.reg));
            }
            tcg_gen_ld_i32(value, cpu_env, offset);
            break;
        case ARM_VFP_FPEXC:
        case ARM_VFP_FPINST:
        case ARM_VFP_FPINST2: tcg_gen_ld_i32(value, cpu_env, offset); break;
        case ARM_VFP_FPSCR:
            if (a.rt == 15) {
                // Only the flags, which the stored FPSCR holds as they are.
                tcg_gen_ld_i32(value, cpu_env, offset);
                tcg_gen_andi_i32(value, value, FPSCR_NZCV);
            } else {
                gen_helper_vfp_get_fpscr(value, cpu_env);
            }
            break;
        default: assert(!"trans_VMSR_VMRS");
        }
        if (a.rt == 15) {
            gen_set_nzcv(value);
        } else {
            store_reg(s, a.rt, value);
        }
        return true;
    }
    switch (a.reg) {
    case ARM_VFP_FPSCR:
        gen_helper_vfp_set_fpscr(cpu_env, load_reg(s, a.rt));
        // The vector length and stride are block flags.
        s->jump_type = DISAS_UPDATE_NOCHAIN;
        break;
    case ARM_VFP_FPEXC: {
        // Only EN is kept; the other bits read as zero.
        const TCGv_i32 value = load_reg(s, a.rt);
        tcg_gen_andi_i32(value, value, FPEXC_EN);
        tcg_gen_st_i32(value, cpu_env, offset);
        gen_rebuild_hflags(s, false);
        s->jump_type = DISAS_UPDATE_NOCHAIN;
        break;
    }
    case ARM_VFP_FPINST:
    case ARM_VFP_FPINST2: tcg_gen_st_i32(load_reg(s, a.rt), cpu_env, offset); break;
    default: break;  // The ID registers ignore writes.
    }
    return true;
}

}  // namespace

#include "arm/translate/a32/vfp_move.decode.inc"

}  // namespace zova
