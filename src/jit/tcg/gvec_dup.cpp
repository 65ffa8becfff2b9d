// Fills and copies of register slices, and the clearing of their tails.

#include <cstring>

#include "base/util/assertions.h"
#include "jit/tcg/gvec_expand.h"
#include "jit/tcg/helper.h"
#include "jit/tcg/lanes.h"

namespace zova {
namespace {

void gvec_mov(void* d, const void* a, SimdDesc desc) {
    std::memcpy(d, a, simd_oprsz(desc));
    simd_clear_tail(d, desc);
}

void gvec_dup(void* d, SimdDesc desc, uint64_t pattern) {
    lanes_map<uint64_t>(d, desc, [pattern] { return pattern; });
}

void gvec_fill_bytes(void* d, uint32_t byte, uint32_t size) { std::memset(d, byte, size); }

/// Stores `value`, and shorter pieces of it at the ends, over `size` bytes.
void do_dup_store(TCGv_vec value, uint32_t dofs, uint32_t size) {
    for (uint32_t done = 0; done < size;) {
        // A tail may start in the middle of a 16-byte unit.
        TCGType type = (dofs + done) % 16 != 0 ? TCG_TYPE_V64 : tcg_vec_type(value);
        while (size - done < tcg_type_size(type)) {
            type = TCGType(type - 1);
        }
        tcg_gen_stl_vec(value, cpu_env, dofs + done, type);
        done += tcg_type_size(type);
    }
}

/// Fills from a host vector that `load` sets, if one suits the size.
template <class Load>
bool try_vector_fill(uint32_t dofs, uint32_t oprsz, uint32_t maxsz, bool prefer_i64, Load load) {
    const std::optional<TCGType> type = choose_vector_type({}, MO_8, oprsz, prefer_i64);
    if (!type) {
        return false;
    }
    const TCGv_vec value = tcg_temp_new_vec(*type);
    load(value);
    do_dup_store(value, dofs, oprsz);
    tcg_temp_free(value);
    gvec_clear_tail(dofs, oprsz, maxsz);
    return true;
}

/// Fills with a 64-bit pattern, by stores or by a helper.
void integer_fill(uint32_t dofs, uint32_t oprsz, uint32_t maxsz, TCGv_i64 pattern) {
    if (gvec_fits_inline(oprsz, TCG_TYPE_I64)) {
        for (uint32_t done = 0; done < oprsz; done += 8) {
            gvec_store(pattern, dofs + done);
        }
        gvec_clear_tail(dofs, oprsz, maxsz);
    } else {
        const TCGv_ptr d = tcg_env_ptr(dofs);
        tcg_helper<gvec_dup, TCG_CALL_NO_READ_GLOBALS>(d, tcg_constant_i32(simd_desc(oprsz, maxsz, 0)), pattern);
        tcg_temp_free(d);
    }
}

/// Repeats a unit of 16 or 32 bytes.
template <class V>
void dup_unit(TCGType type, uint32_t unit, uint32_t dofs, uint32_t aofs, uint32_t oprsz) {
    const uint32_t step = tcg_type_size(type);
    V pieces[4];
    for (uint32_t i = 0; i < unit / step; i++) {
        pieces[i] = {tcg_temp_new_internal(type)};
        gvec_load(pieces[i], aofs + i * step);
    }
    for (uint32_t done = aofs == dofs ? unit : 0; done < oprsz; done += step) {
        gvec_store(pieces[done % unit / step], dofs + done);
    }
    for (uint32_t i = 0; i < unit / step; i++) {
        tcg_temp_free(pieces[i]);
    }
}

void dup_long_element(uint32_t unit, uint32_t dofs, uint32_t aofs, uint32_t oprsz) {
    assert(unit <= 32 && oprsz % unit == 0);
    if (const std::optional<TCGType> type = choose_vector_type({}, MO_8, unit, true)) {
        dup_unit<TCGv_vec>(*type, unit, dofs, aofs, oprsz);
    } else {
        dup_unit<TCGv_i64>(TCG_TYPE_I64, unit, dofs, aofs, oprsz);
    }
}

}  // namespace

void gvec_clear_tail(uint32_t dofs, uint32_t oprsz, uint32_t maxsz) {
    if (oprsz < maxsz) {
        tcg_gen_gvec_dup_imm(MO_8, dofs + oprsz, maxsz - oprsz, maxsz - oprsz, 0);
    }
}

void tcg_gen_gvec_dup_imm(unsigned vece, uint32_t dofs, uint32_t oprsz, uint32_t maxsz, uint64_t element) {
    const uint64_t pattern = dup_const(vece, element);
    if (pattern == 0) {
        oprsz = maxsz;
    }
    if (try_vector_fill(dofs, oprsz, maxsz, true, [=](TCGv_vec v) { tcg_gen_dupi_vec(MO_64, v, pattern); })) {
        return;
    }
    if (oprsz == maxsz && pattern == dup_const(MO_8, pattern) && !gvec_fits_inline(oprsz, TCG_TYPE_I64)) {
        const TCGv_ptr d = tcg_env_ptr(dofs);
        tcg_helper<gvec_fill_bytes, TCG_CALL_NO_READ_GLOBALS>(d, tcg_constant_i32(pattern), tcg_constant_i32(oprsz));
        tcg_temp_free(d);
    } else {
        integer_fill(dofs, oprsz, maxsz, tcg_constant_i64(pattern));
    }
}

void tcg_gen_gvec_dup_i64(unsigned vece, uint32_t dofs, uint32_t oprsz, uint32_t maxsz, TCGv_i64 element) {
    if (try_vector_fill(dofs, oprsz, maxsz, vece == MO_64,
                        [=](TCGv_vec v) { tcg_gen_dup_i64_vec(vece, v, element); })) {
        return;
    }
    const TCGv_i64 pattern = tcg_temp_new_i64();
    tcg_gen_dup_i64(vece, pattern, element);
    integer_fill(dofs, oprsz, maxsz, pattern);
    tcg_temp_free(pattern);
}

void tcg_gen_gvec_dup_i32(unsigned vece, uint32_t dofs, uint32_t oprsz, uint32_t maxsz, TCGv_i32 element) {
    assert(vece <= MO_32);
    const TCGv_i64 widened = tcg_temp_new_i64();
    tcg_gen_extu_i32_i64(widened, element);
    tcg_gen_gvec_dup_i64(vece, dofs, oprsz, maxsz, widened);
    tcg_temp_free(widened);
}

void tcg_gen_gvec_dup_mem(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz) {
    if (vece > MO_64) {
        dup_long_element(1 << vece, dofs, aofs, oprsz);
        return gvec_clear_tail(dofs, oprsz, maxsz);
    }
    if (try_vector_fill(dofs, oprsz, maxsz, false, [=](TCGv_vec v) { tcg_gen_dup_mem_vec(vece, v, cpu_env, aofs); })) {
        return;
    }
    const TCGv_i64 element = tcg_temp_new_i64();
    TCGGen64::ld_by_memop(element, cpu_env, aofs, MemOp(vece));
    tcg_gen_gvec_dup_i64(vece, dofs, oprsz, maxsz, element);
    tcg_temp_free(element);
}

void tcg_gen_gvec_mov(unsigned, uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz) {
    if (dofs == aofs) {
        return gvec_clear_tail(dofs, oprsz, maxsz);
    }
    tcg_gen_gvec_2(dofs, aofs, oprsz, maxsz,
                   {.fni8 = tcg_gen_mov_i64,
                    .fniv = [](unsigned, TCGv_vec d, TCGv_vec a) { tcg_gen_mov_vec(d, a); },
                    .fno = tcg_helper<gvec_mov, TCG_CALL_NO_READ_GLOBALS>,
                    .prefer_i64 = true});
}

}  // namespace zova
