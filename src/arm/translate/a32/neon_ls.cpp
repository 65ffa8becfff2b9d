// The Neon element and structure loads and stores: VLD1 to VLD4 and VST1 to VST4 of whole registers, of one lane,
// and to all lanes.

#include "arm/cpu/cpu.h"
#include "arm/translate/a32/translate_a32.h"
#include "jit/tcg/gvec.h"

namespace zova {
namespace {

#include "arm/translate/a32/neon_ls.records.inc"

bool neon_dregs_ok(const DisasContext* s, int last) { return last < (vfp_has_d32(s) ? 32 : 16); }

/// Post-indexing: by the bytes transferred when rm is r13, by rm otherwise, and not at all for r15.
void neon_ldst_base_update(DisasContext* s, int rm, int rn, int bytes) {
    if (rm == 15) {
        return;
    }
    const TCGv_i32 base = load_reg(s, rn);
    if (rm == 13) {
        tcg_gen_addi_i32(base, base, bytes);
    } else {
        tcg_gen_add_i32(base, base, load_reg(s, rm));
    }
    store_reg(s, rn, base);
}

/// The element of a D register that an access moves, of `size` up to a doubleword.
uint32_t neon_lane_offset(int reg, int index, MemOp size) { return vfp_dreg_offset(reg) + (index << size); }

void gen_neon_element_access(DisasContext* s, bool load, int reg, int index, TCGv_i32 address, MemOp op) {
    const TCGv guest = gen_guest_address(address);
    const MemOp size = MemOp(op & MO_SIZE);
    if (size == MO_64) {
        const TCGv_i64 value = tcg_temp_new_i64();
        if (load) {
            tcg_gen_zova_ld_i64(value, guest, get_mem_index(s), op);
            tcg_gen_st_i64(value, cpu_env, neon_lane_offset(reg, index, size));
        } else {
            tcg_gen_ld_i64(value, cpu_env, neon_lane_offset(reg, index, size));
            tcg_gen_zova_st_i64(value, guest, get_mem_index(s), op);
        }
        return;
    }
    const TCGv_i32 value = tcg_temp_new_i32();
    if (load) {
        tcg_gen_zova_ld_i32(value, guest, get_mem_index(s), op);
        TCGGen<TCGv_i32>::st_by_memop(value, cpu_env, neon_lane_offset(reg, index, size), size);
    } else {
        TCGGen<TCGv_i32>::ld_by_memop(value, cpu_env, neon_lane_offset(reg, index, size), size);
        tcg_gen_zova_st_i32(value, guest, get_mem_index(s), op);
    }
}

/// The default alignment of an access that asks for none: natural when SCTLR.A enforces it.
MemOp default_alignment(const DisasContext* s) { return s->align_mem ? MO_ALIGN : MO_UNALN; }

struct StructureLayout {
    int nregs, interleave, spacing;
};

constexpr StructureLayout structure_layouts[] = {
    {1, 4, 1}, {1, 4, 2}, {4, 1, 1}, {2, 2, 2}, {1, 3, 1}, {1, 3, 2},
    {3, 1, 1}, {1, 1, 1}, {1, 2, 1}, {1, 2, 2}, {2, 1, 1},
};

bool trans_VLDST_multi(DisasContext* s, const Multi& a) {
    if (!dc_has(s, ARM_FEATURE_NEON) || a.itype > 10) {
        return false;
    }
    if (((a.itype & 0xc) == 4 && a.align >= 2) || ((a.itype & 0xc) == 8 && a.align == 3)) {
        return false;
    }
    const StructureLayout layout = structure_layouts[a.itype];
    MemOp size = MemOp(a.size);
    if (size == MO_64 && (layout.interleave != 1 || layout.spacing != 1)) {
        return false;
    }
    // With 32 D registers a list that runs past D31 goes on from D0; with 16 it must end at D15 or below.
    const int last = a.vd + (layout.nregs - 1) + layout.spacing * (layout.interleave - 1);
    if (!neon_dregs_ok(s, vfp_has_d32(s) ? a.vd : last)) {
        return false;
    }
    if (!asimd_access_check(s)) {
        return true;
    }
    // Bytes have no order, so a big-endian guest can move them in doublewords too.
    const MemOp endian = size == MO_8 ? MO_LE : s->be_data;
    MemOp alignment = a.align ? pow2_align(a.align + 2) : default_alignment(s);
    if (layout.interleave == 1 && endian == MO_LE) {
        // Whole registers at once; a natural alignment stays that of the elements.
        if (!a.align && s->align_mem) {
            alignment = pow2_align(size);
        }
        size = MO_64;
    }
    const TCGv_i32 address = load_reg(s, a.rn);
    MemOp op = MemOp(endian | size | alignment);
    for (int reg = 0; reg < layout.nregs; reg++) {
        for (int element = 0; element < (8 >> size); element++) {
            for (int xs = 0; xs < layout.interleave; xs++) {
                gen_neon_element_access(s, a.load, (a.vd + reg + layout.spacing * xs) % 32, element, address, op);
                tcg_gen_addi_i32(address, address, 1 << size);
                // Only the first access checks the alignment.
                op = MemOp(op & ~MO_AMASK);
            }
        }
    }
    neon_ldst_base_update(s, a.rm, a.rn, layout.nregs * layout.interleave * 8);
    return true;
}

bool trans_VLDST_single(DisasContext* s, const Single& a) {
    if (!dc_has(s, ARM_FEATURE_NEON)) {
        return false;
    }
    const MemOp size = MemOp(a.size);
    int index, align, stride;
    switch (size) {
    case MO_8:
        index = a.index_align >> 1;
        align = a.index_align & 1;
        stride = 1;
        break;
    case MO_16:
        index = a.index_align >> 2;
        align = a.index_align & 1;
        stride = a.index_align & 2 ? 2 : 1;
        break;
    default:
        index = a.index_align >> 3;
        align = a.index_align & 3;
        stride = a.index_align & 4 ? 2 : 1;
        break;
    }
    switch (a.n) {
    case 0:
        if (stride != 1 || (size == MO_8 && align) || (size == MO_16 && (a.index_align & 2)) ||
            (size == MO_32 && (align == 1 || align == 2))) {
            return false;
        }
        break;
    case 1:
        if (size == MO_32 && (align & 2)) {
            return false;
        }
        break;
    case 2:
        if (align) {
            return false;
        }
        break;
    default:
        if (size == MO_32 && align == 3) {
            return false;
        }
        break;
    }
    if (!neon_dregs_ok(s, a.vd + a.n * stride)) {
        return false;
    }
    if (!asimd_access_check(s)) {
        return true;
    }
    MemOp alignment = default_alignment(s);
    if (align) {
        switch (a.n) {
        case 0: alignment = MO_ALIGN; break;
        case 1: alignment = pow2_align(size + 1); break;
        case 3: alignment = pow2_align(size == MO_32 ? align + 2 : size + 2); break;
        default: assert(!"trans_VLDST_single");
        }
    }
    MemOp op = MemOp(s->be_data | size | alignment);
    const TCGv_i32 address = load_reg(s, a.rn);
    int reg = a.vd;
    for (int i = 0; i <= a.n; i++) {
        gen_neon_element_access(s, a.load, reg, index, address, op);
        tcg_gen_addi_i32(address, address, 1 << size);
        reg += stride;
        op = MemOp(op & ~MO_AMASK);
    }
    neon_ldst_base_update(s, a.rm, a.rn, (a.n + 1) << size);
    return true;
}

bool trans_VLD_all(DisasContext* s, const All& a) {
    if (!dc_has(s, ARM_FEATURE_NEON)) {
        return false;
    }
    const int nregs = a.n + 1;
    const int stride = a.t ? 2 : 1;
    MemOp size = MemOp(a.size);
    MemOp alignment = MO_UNALN;
    if (size == MO_64) {
        if (nregs != 4 || !a.a) {
            return false;
        }
        size = MO_32;
        alignment = pow2_align(4);
    } else if (a.a) {
        switch (nregs) {
        case 1:
            if (size == MO_8) {
                return false;
            }
            alignment = MO_ALIGN;
            break;
        case 2: alignment = pow2_align(size + 1); break;
        case 3: return false;
        default: alignment = pow2_align(size == MO_32 ? 3 : size + 2); break;
        }
    }
    // One register with T set fills two. With 32 D registers a list that runs past D31 goes on from D0; with 16 the
    // last register filled must be D15 or below.
    const int last = nregs == 1 ? a.vd + (a.t ? 1 : 0) : a.vd + (nregs - 1) * stride;
    if (!neon_dregs_ok(s, vfp_has_d32(s) ? a.vd : last)) {
        return false;
    }
    if (!asimd_access_check(s)) {
        return true;
    }
    if (alignment == MO_UNALN) {
        alignment = default_alignment(s);
    }
    MemOp op = MemOp(s->be_data | size | alignment);
    const TCGv_i32 address = load_reg(s, a.rn);
    int reg = a.vd;
    for (int i = 0; i < nregs; i++) {
        const TCGv_i32 value = tcg_temp_new_i32();
        tcg_gen_zova_ld_i32(value, gen_guest_address(address), get_mem_index(s), op);
        if (nregs == 1 && a.t) {
            if (reg & 1) {
                // D registers of two vector registers.
                tcg_gen_gvec_dup_i32(size, vfp_dreg_offset(reg), 8, 8, value);
                tcg_gen_gvec_mov(0, vfp_dreg_offset((reg + 1) % 32), vfp_dreg_offset(reg), 8, 8);
            } else {
                tcg_gen_gvec_dup_i32(size, vfp_dreg_offset(reg), 16, 16, value);
            }
        } else {
            tcg_gen_gvec_dup_i32(size, vfp_dreg_offset(reg), 8, 8, value);
        }
        tcg_gen_addi_i32(address, address, 1 << size);
        op = MemOp(op & ~MO_AMASK);
        reg = (reg + stride) % 32;
    }
    neon_ldst_base_update(s, a.rm, a.rn, nregs << size);
    return true;
}

}  // namespace

#include "arm/translate/a32/neon_ls.decode.inc"

}  // namespace zova
