// Generic vector operations: one guest SIMD instruction as one operation on slices of the CPU state.
//
// Operands are byte offsets from cpu_env. An operation computes `oprsz` bytes and zeroes the destination
// from there up to `maxsz`. It becomes host vector ops, a few integer ops or a call of a helper, whichever
// is the first that the host and the size allow.
//
// `oprsz` is 8, 16, 32 or equal to `maxsz`, which is 8 or a multiple of 16 up to 2048. Offsets are multiples
// of 8. Two operands are the same slice or do not overlap. `vece` is the element size, MO_8 to MO_64.

#pragma once

#include "jit/tcg/op.h"
#include "jit/tcg/op_vec.h"
#include "jit/tcg/simd_desc.h"

namespace zova {

// Emitters of calls to out-of-line helpers: the slices, an extra argument for some, then the SimdDesc.
using GVecHelper2 = void(TCGv_ptr, TCGv_ptr, TCGv_i32);
using GVecHelper3 = void(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);
using GVecHelper4 = void(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);
using GVecHelper5 = void(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);
using GVecHelper2i = void(TCGv_ptr, TCGv_ptr, TCGv_i64, TCGv_i32);
using GVecHelper2Ptr = GVecHelper3;
using GVecHelper3Ptr = GVecHelper4;
using GVecHelper4Ptr = GVecHelper5;
using GVecHelper5Ptr = void(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);

// Calls of such helpers, with `data` in the descriptor. The helper clears the tail.
void tcg_gen_gvec_2_helper(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz, int32_t data, GVecHelper2* fn);
void tcg_gen_gvec_3_helper(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz, int32_t data,
                           GVecHelper3* fn);
void tcg_gen_gvec_4_helper(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t oprsz, uint32_t maxsz,
                           int32_t data, GVecHelper4* fn);
void tcg_gen_gvec_5_helper(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t eofs, uint32_t oprsz,
                           uint32_t maxsz, int32_t data, GVecHelper5* fn);
void tcg_gen_gvec_2i_helper(uint32_t dofs, uint32_t aofs, TCGv_i64 c, uint32_t oprsz, uint32_t maxsz, int32_t data,
                            GVecHelper2i* fn);
void tcg_gen_gvec_2_ptr_helper(uint32_t dofs, uint32_t aofs, TCGv_ptr ptr, uint32_t oprsz, uint32_t maxsz, int32_t data,
                               GVecHelper2Ptr* fn);
void tcg_gen_gvec_3_ptr_helper(uint32_t dofs, uint32_t aofs, uint32_t bofs, TCGv_ptr ptr, uint32_t oprsz,
                               uint32_t maxsz, int32_t data, GVecHelper3Ptr* fn);
void tcg_gen_gvec_4_ptr_helper(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, TCGv_ptr ptr, uint32_t oprsz,
                               uint32_t maxsz, int32_t data, GVecHelper4Ptr* fn);
void tcg_gen_gvec_5_ptr_helper(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t eofs, TCGv_ptr ptr,
                               uint32_t oprsz, uint32_t maxsz, int32_t data, GVecHelper5Ptr* fn);

// The ways to expand an operation, any of which may be missing:
//   fni8, fni4  one chunk of 8 or 4 bytes, in integers; may overwrite its sources
//   fniv        one chunk in a host vector, given `vece`; `opt_opc` lists the optional ops that it emits
//   fno         the whole operation out of line, with `data` or the immediate in the descriptor
// prefer_i64 takes fni8 over a 64-bit host vector. load_dest makes the destination an input as well.

struct GVecGen2 {
    void (*fni8)(TCGv_i64, TCGv_i64) = nullptr;
    void (*fni4)(TCGv_i32, TCGv_i32) = nullptr;
    void (*fniv)(unsigned, TCGv_vec, TCGv_vec) = nullptr;
    GVecHelper2* fno = nullptr;
    TCGVecOpList opt_opc = {};
    int32_t data = 0;
    unsigned vece = 0;
    bool prefer_i64 = false;
    bool load_dest = false;
};

struct GVecGen2i {
    void (*fni8)(TCGv_i64, TCGv_i64, int64_t) = nullptr;
    void (*fni4)(TCGv_i32, TCGv_i32, int32_t) = nullptr;
    void (*fniv)(unsigned, TCGv_vec, TCGv_vec, int64_t) = nullptr;
    GVecHelper2* fno = nullptr;
    GVecHelper2i* fnoi = nullptr;  ///< Used without `fno`: takes the immediate as an argument.
    TCGVecOpList opt_opc = {};
    unsigned vece = 0;
    bool prefer_i64 = false;
    bool load_dest = false;
};

/// With a scalar, which the inline expansions get in every element and must not overwrite.
struct GVecGen2s {
    void (*fni8)(TCGv_i64, TCGv_i64, TCGv_i64) = nullptr;
    void (*fni4)(TCGv_i32, TCGv_i32, TCGv_i32) = nullptr;
    void (*fniv)(unsigned, TCGv_vec, TCGv_vec, TCGv_vec) = nullptr;
    GVecHelper2i* fno = nullptr;
    TCGVecOpList opt_opc = {};
    unsigned vece = 0;
    bool prefer_i64 = false;
    bool scalar_first = false;
};

struct GVecGen3 {
    void (*fni8)(TCGv_i64, TCGv_i64, TCGv_i64) = nullptr;
    void (*fni4)(TCGv_i32, TCGv_i32, TCGv_i32) = nullptr;
    void (*fniv)(unsigned, TCGv_vec, TCGv_vec, TCGv_vec) = nullptr;
    GVecHelper3* fno = nullptr;
    TCGVecOpList opt_opc = {};
    int32_t data = 0;
    unsigned vece = 0;
    bool prefer_i64 = false;
    bool load_dest = false;
};

struct GVecGen3i {
    void (*fni8)(TCGv_i64, TCGv_i64, TCGv_i64, int64_t) = nullptr;
    void (*fni4)(TCGv_i32, TCGv_i32, TCGv_i32, int32_t) = nullptr;
    void (*fniv)(unsigned, TCGv_vec, TCGv_vec, TCGv_vec, int64_t) = nullptr;
    GVecHelper3* fno = nullptr;
    TCGVecOpList opt_opc = {};
    unsigned vece = 0;
    bool prefer_i64 = false;
    bool load_dest = false;
};

struct GVecGen4 {
    void (*fni8)(TCGv_i64, TCGv_i64, TCGv_i64, TCGv_i64) = nullptr;
    void (*fni4)(TCGv_i32, TCGv_i32, TCGv_i32, TCGv_i32) = nullptr;
    void (*fniv)(unsigned, TCGv_vec, TCGv_vec, TCGv_vec, TCGv_vec) = nullptr;
    GVecHelper4* fno = nullptr;
    TCGVecOpList opt_opc = {};
    int32_t data = 0;
    unsigned vece = 0;
    bool prefer_i64 = false;
    bool write_aofs = false;  ///< The first source is a second result.
};

struct GVecGen4i {
    void (*fni8)(TCGv_i64, TCGv_i64, TCGv_i64, TCGv_i64, int64_t) = nullptr;
    void (*fni4)(TCGv_i32, TCGv_i32, TCGv_i32, TCGv_i32, int32_t) = nullptr;
    void (*fniv)(unsigned, TCGv_vec, TCGv_vec, TCGv_vec, TCGv_vec, int64_t) = nullptr;
    GVecHelper4* fno = nullptr;
    TCGVecOpList opt_opc = {};
    unsigned vece = 0;
    bool prefer_i64 = false;
};

void tcg_gen_gvec_2(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz, const GVecGen2& g);
void tcg_gen_gvec_2i(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz, int64_t c, const GVecGen2i& g);
void tcg_gen_gvec_2s(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz, TCGv_i64 c, const GVecGen2s& g);
void tcg_gen_gvec_3(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz, const GVecGen3& g);
void tcg_gen_gvec_3i(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz, int64_t c,
                     const GVecGen3i& g);
void tcg_gen_gvec_4(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t oprsz, uint32_t maxsz,
                    const GVecGen4& g);
void tcg_gen_gvec_4i(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t oprsz, uint32_t maxsz,
                     int64_t c, const GVecGen4i& g);

// The shapes of the ready-made operations, and of those that translators add.
using GVecGen2Fn = void(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz);
using GVecGen2iFn = void(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c, uint32_t oprsz, uint32_t maxsz);
using GVecGen2sFn = void(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i64 c, uint32_t oprsz, uint32_t maxsz);
using GVecGen2shFn = void(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i32 count, uint32_t oprsz, uint32_t maxsz);
using GVecGen3Fn = void(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz);
using GVecGen4Fn = void(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t oprsz,
                        uint32_t maxsz);

GVecGen2Fn tcg_gen_gvec_mov, tcg_gen_gvec_not, tcg_gen_gvec_neg, tcg_gen_gvec_abs;
GVecGen3Fn tcg_gen_gvec_add, tcg_gen_gvec_sub, tcg_gen_gvec_mul;
GVecGen3Fn tcg_gen_gvec_ssadd, tcg_gen_gvec_sssub, tcg_gen_gvec_usadd, tcg_gen_gvec_ussub;
GVecGen3Fn tcg_gen_gvec_smin, tcg_gen_gvec_umin, tcg_gen_gvec_smax, tcg_gen_gvec_umax;
GVecGen3Fn tcg_gen_gvec_and, tcg_gen_gvec_or, tcg_gen_gvec_xor, tcg_gen_gvec_andc, tcg_gen_gvec_orc;
GVecGen3Fn tcg_gen_gvec_nand, tcg_gen_gvec_nor, tcg_gen_gvec_eqv;

// The second operand is the low element of a scalar or of an immediate.
GVecGen2sFn tcg_gen_gvec_adds, tcg_gen_gvec_subs, tcg_gen_gvec_muls;
GVecGen2sFn tcg_gen_gvec_ands, tcg_gen_gvec_ors, tcg_gen_gvec_xors;
GVecGen2iFn tcg_gen_gvec_addi, tcg_gen_gvec_muli, tcg_gen_gvec_andi, tcg_gen_gvec_ori, tcg_gen_gvec_xori;

// One count, below the element width.
GVecGen2iFn tcg_gen_gvec_shli, tcg_gen_gvec_shri, tcg_gen_gvec_sari, tcg_gen_gvec_rotli, tcg_gen_gvec_rotri;
GVecGen2shFn tcg_gen_gvec_shls, tcg_gen_gvec_shrs, tcg_gen_gvec_sars, tcg_gen_gvec_rotls;

// A count for each element, taken modulo the element width.
GVecGen3Fn tcg_gen_gvec_shlv, tcg_gen_gvec_shrv, tcg_gen_gvec_sarv, tcg_gen_gvec_rotlv, tcg_gen_gvec_rotrv;

/// d = (b & a) | (c & ~a)
GVecGen4Fn tcg_gen_gvec_bitsel;

/// All ones in the elements where the condition holds, zero in the others.
void tcg_gen_gvec_cmp(TCGCond cond, unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz,
                      uint32_t maxsz);

// Fills with one element.
void tcg_gen_gvec_dup_i32(unsigned vece, uint32_t dofs, uint32_t oprsz, uint32_t maxsz, TCGv_i32 element);
void tcg_gen_gvec_dup_i64(unsigned vece, uint32_t dofs, uint32_t oprsz, uint32_t maxsz, TCGv_i64 element);
void tcg_gen_gvec_dup_imm(unsigned vece, uint32_t dofs, uint32_t oprsz, uint32_t maxsz, uint64_t element);
/// The element is at `aofs`, which may lie within the destination. `vece` may also be MO_128 or MO_256.
GVecGen2Fn tcg_gen_gvec_dup_mem;

/// Arithmetic on lanes of size `Vece` packed in one integer, for `fni8` and `fni4`. Lanes may be as wide
/// as the integer. Counts are below the lane width.
template <class V, unsigned Vece>
struct TCGPacked {
    static void add(V d, V a, V b);
    static void sub(V d, V a, V b);
    static void neg(V d, V a);
    static void abs(V d, V a);
    static void shli(V d, V a, typename TCGGen<V>::Imm count);
    static void shri(V d, V a, typename TCGGen<V>::Imm count);
    static void sari(V d, V a, typename TCGGen<V>::Imm count);
    static void rotli(V d, V a, typename TCGGen<V>::Imm count);
};

inline constexpr auto tcg_gen_vec_add8_i64 = TCGPacked<TCGv_i64, MO_8>::add;
inline constexpr auto tcg_gen_vec_add16_i64 = TCGPacked<TCGv_i64, MO_16>::add;
inline constexpr auto tcg_gen_vec_shr8i_i64 = TCGPacked<TCGv_i64, MO_8>::shri;
inline constexpr auto tcg_gen_vec_shr16i_i64 = TCGPacked<TCGv_i64, MO_16>::shri;
inline constexpr auto tcg_gen_vec_sar8i_i64 = TCGPacked<TCGv_i64, MO_8>::sari;
inline constexpr auto tcg_gen_vec_sar16i_i64 = TCGPacked<TCGv_i64, MO_16>::sari;

}  // namespace zova
