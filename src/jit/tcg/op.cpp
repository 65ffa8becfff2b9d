// Emitters of scalar ops. They turn special operands into cheaper ops and expand what the host lacks;
// folding is left to the optimizer.

#include "jit/tcg/op.h"

#include <algorithm>
#include <bit>

#include "base/util/assertions.h"
#include "base/util/bitfield.h"
#include "jit/tcg/int_helpers.h"
#include "jit/tcg/internal.h"
#include "jit/tcg/x86_64/host_features.h"

namespace zova {
namespace {

using Opc = TCGOpcode;

template <class V, class... Sources>
void emit(Opc opc, std::initializer_list<uint64_t> consts, V d, Sources... sources) {
    tcg_gen_op(opc, TCGGen<V>::TYPE, {d.index, sources.index...}, consts);
}

/// The op with a constant second operand, or a move when that is the operation's identity.
template <class V>
void emit_imm(Opc opc, V d, V a, typename TCGGen<V>::Imm c, int identity = 0) {
    if (c == identity) {
        TCGGen<V>::mov(d, a);
    } else {
        emit(opc, {}, d, a, TCGGen<V>::constant(c));
    }
}

template <class V>
void emit_shift_imm(Opc opc, V d, V a, typename TCGGen<V>::Imm count) {
    assert(count >= 0 && count < int{TCGGen<V>::BITS});
    emit_imm(opc, d, a, count);
}

template <class V>
void emit_field(Opc opc, V d, V a, unsigned ofs, unsigned len) {
    constexpr unsigned BITS = TCGGen<V>::BITS;
    assert(len > 0 && len <= BITS && ofs <= BITS - len);
    if (ofs + len == BITS) {
        emit_imm(opc == Opc::extract ? Opc::shr : Opc::sar, d, a, ofs);
    } else {
        emit(opc, {ofs, len}, d, a);
    }
}

enum class Division { quotient, remainder };

/// The host divides a double word, and gives both results at once.
template <class V>
void emit_division(Opc opc, Division wanted, V d, V a, V b) {
    using G = TCGGen<V>;
    const V high = G::temp();
    if (opc == Opc::div2) {
        G::sari(high, a, G::BITS - 1);
    } else {
        G::movi(high, 0);
    }
    if (wanted == Division::quotient) {
        emit(opc, {}, d, high, a, high, b);
    } else {
        emit(opc, {}, high, d, a, high, b);
    }
    tcg_temp_free(high);
}

/// Size and sign of an access to host memory, with no sign where there is nothing to extend.
template <class V>
MemOp host_memop(MemOp memop) {
    assert(8 * memop_size(memop) <= TCGGen<V>::BITS);
    return memop & (8 * memop_size(memop) == TCGGen<V>::BITS ? MO_SIZE : MO_SSIZE);
}

}  // namespace

template <class V>
void TCGGen<V>::mov(V d, V a) {
    if (d != a) {
        emit(Opc::mov, {}, d, a);
    }
}

template <class V>
void TCGGen<V>::movi(V d, Imm c) {
    mov(d, constant(c));
}

template <class V>
void TCGGen<V>::add(V d, V a, V b) {
    emit(Opc::add, {}, d, a, b);
}

template <class V>
void TCGGen<V>::addi(V d, V a, Imm c) {
    emit_imm(Opc::add, d, a, c);
}

template <class V>
void TCGGen<V>::sub(V d, V a, V b) {
    emit(Opc::sub, {}, d, a, b);
}

template <class V>
void TCGGen<V>::subi(V d, V a, Imm c) {
    addi(d, a, -c);
}

template <class V>
void TCGGen<V>::rsubi(V d, Imm c, V a) {
    sub(d, constant(c), a);
}

template <class V>
void TCGGen<V>::neg(V d, V a) {
    emit(Opc::neg, {}, d, a);
}

template <class V>
void TCGGen<V>::abs(V d, V a) {
    const V sign = temp();
    sari(sign, a, BITS - 1);
    xor_(d, a, sign);
    sub(d, d, sign);
    tcg_temp_free(sign);
}

template <class V>
void TCGGen<V>::mul(V d, V a, V b) {
    emit(Opc::mul, {}, d, a, b);
}

template <class V>
void TCGGen<V>::muli(V d, V a, Imm c) {
    const auto factor = std::make_unsigned_t<Imm>(c);
    if (std::has_single_bit(factor)) {
        shli(d, a, std::countr_zero(factor));
    } else {
        mul(d, a, constant(c));
    }
}

template <class V>
void TCGGen<V>::div(V d, V a, V b) {
    emit_division(Opc::div2, Division::quotient, d, a, b);
}

template <class V>
void TCGGen<V>::divu(V d, V a, V b) {
    emit_division(Opc::divu2, Division::quotient, d, a, b);
}

template <class V>
void TCGGen<V>::rem(V d, V a, V b) {
    emit_division(Opc::div2, Division::remainder, d, a, b);
}

template <class V>
void TCGGen<V>::remu(V d, V a, V b) {
    emit_division(Opc::divu2, Division::remainder, d, a, b);
}

template <class V>
void TCGGen<V>::add2(V lo, V hi, V a_lo, V a_hi, V b_lo, V b_hi) {
    emit(Opc::add2, {}, lo, hi, a_lo, a_hi, b_lo, b_hi);
}

template <class V>
void TCGGen<V>::sub2(V lo, V hi, V a_lo, V a_hi, V b_lo, V b_hi) {
    emit(Opc::sub2, {}, lo, hi, a_lo, a_hi, b_lo, b_hi);
}

template <class V>
void TCGGen<V>::mulu2(V lo, V hi, V a, V b) {
    emit(Opc::mulu2, {}, lo, hi, a, b);
}

template <class V>
void TCGGen<V>::muls2(V lo, V hi, V a, V b) {
    emit(Opc::muls2, {}, lo, hi, a, b);
}

template <class V>
void TCGGen<V>::mulsu2(V lo, V hi, V a, V b) {
    // Taken as unsigned, a negative `a` adds `b` to the high half.
    const V excess = temp();
    sari(excess, a, BITS - 1);
    and_(excess, excess, b);
    mulu2(lo, hi, a, b);
    sub(hi, hi, excess);
    tcg_temp_free(excess);
}

template <class V>
void TCGGen<V>::and_(V d, V a, V b) {
    emit(Opc::and_, {}, d, a, b);
}

template <class V>
void TCGGen<V>::andi(V d, V a, Imm c) {
    const auto mask = std::make_unsigned_t<Imm>(c);
    // A run of low bits is a field, which the back end may get with one zero-extending move.
    if (mask != 0 && (mask & (mask + 1)) == 0) {
        extract(d, a, 0, std::countr_one(mask));
    } else {
        and_(d, a, constant(c));
    }
}

template <class V>
void TCGGen<V>::or_(V d, V a, V b) {
    emit(Opc::or_, {}, d, a, b);
}

template <class V>
void TCGGen<V>::ori(V d, V a, Imm c) {
    emit_imm(Opc::or_, d, a, c);
}

template <class V>
void TCGGen<V>::xor_(V d, V a, V b) {
    emit(Opc::xor_, {}, d, a, b);
}

template <class V>
void TCGGen<V>::xori(V d, V a, Imm c) {
    emit_imm(Opc::xor_, d, a, c);
}

template <class V>
void TCGGen<V>::not_(V d, V a) {
    emit(Opc::not_, {}, d, a);
}

template <class V>
void TCGGen<V>::andc(V d, V a, V b) {
    if (host_features.bmi1) {
        emit(Opc::andc, {}, d, a, b);
        return;
    }
    const V inverse = temp();
    not_(inverse, b);
    and_(d, a, inverse);
    tcg_temp_free(inverse);
}

template <class V>
void TCGGen<V>::orc(V d, V a, V b) {
    const V inverse = temp();
    not_(inverse, b);
    or_(d, a, inverse);
    tcg_temp_free(inverse);
}

template <class V>
void TCGGen<V>::eqv(V d, V a, V b) {
    xor_(d, a, b);
    not_(d, d);
}

template <class V>
void TCGGen<V>::nand(V d, V a, V b) {
    and_(d, a, b);
    not_(d, d);
}

template <class V>
void TCGGen<V>::nor(V d, V a, V b) {
    or_(d, a, b);
    not_(d, d);
}

template <class V>
void TCGGen<V>::shl(V d, V a, V count) {
    emit(Opc::shl, {}, d, a, count);
}

template <class V>
void TCGGen<V>::shli(V d, V a, Imm count) {
    emit_shift_imm(Opc::shl, d, a, count);
}

template <class V>
void TCGGen<V>::shr(V d, V a, V count) {
    emit(Opc::shr, {}, d, a, count);
}

template <class V>
void TCGGen<V>::shri(V d, V a, Imm count) {
    emit_shift_imm(Opc::shr, d, a, count);
}

template <class V>
void TCGGen<V>::sar(V d, V a, V count) {
    emit(Opc::sar, {}, d, a, count);
}

template <class V>
void TCGGen<V>::sari(V d, V a, Imm count) {
    emit_shift_imm(Opc::sar, d, a, count);
}

template <class V>
void TCGGen<V>::rotl(V d, V a, V count) {
    emit(Opc::rotl, {}, d, a, count);
}

template <class V>
void TCGGen<V>::rotli(V d, V a, Imm count) {
    emit_shift_imm(Opc::rotl, d, a, count);
}

template <class V>
void TCGGen<V>::rotr(V d, V a, V count) {
    emit(Opc::rotr, {}, d, a, count);
}

template <class V>
void TCGGen<V>::rotri(V d, V a, Imm count) {
    emit_shift_imm(Opc::rotr, d, a, count);
}

template <class V>
void TCGGen<V>::clz(V d, V a, V if_zero) {
    emit(Opc::clz, {}, d, a, if_zero);
}

template <class V>
void TCGGen<V>::clzi(V d, V a, Imm if_zero) {
    clz(d, a, constant(if_zero));
}

template <class V>
void TCGGen<V>::ctz(V d, V a, V if_zero) {
    emit(Opc::ctz, {}, d, a, if_zero);
}

template <class V>
void TCGGen<V>::ctzi(V d, V a, Imm if_zero) {
    ctz(d, a, constant(if_zero));
}

template <class V>
void TCGGen<V>::cls(V d, V a) {
    const V t = temp();
    sari(t, a, BITS - 1);
    xor_(t, t, a);
    clzi(t, t, BITS);
    subi(d, t, 1);
    tcg_temp_free(t);
}

template <class V>
void TCGGen<V>::ctpop(V d, V a) {
    if (host_features.popcnt) {
        emit(Opc::ctpop, {}, d, a);
    } else if constexpr (BITS == 32) {
        gen_helper_ctpop_i32(d, a);
    } else {
        gen_helper_ctpop_i64(d, a);
    }
}

template <class V>
void TCGGen<V>::ext8s(V d, V a) {
    sextract(d, a, 0, 8);
}

template <class V>
void TCGGen<V>::ext8u(V d, V a) {
    extract(d, a, 0, 8);
}

template <class V>
void TCGGen<V>::ext16s(V d, V a) {
    sextract(d, a, 0, 16);
}

template <class V>
void TCGGen<V>::ext16u(V d, V a) {
    extract(d, a, 0, 16);
}

template <class V>
void TCGGen<V>::ext_by_memop(V d, V a, MemOp memop) {
    emit_field(memop & MO_SIGN ? Opc::sextract : Opc::extract, d, a, 0, std::min(8 * memop_size(memop), BITS));
}

template <class V>
void TCGGen<V>::bswap16(V d, V a, unsigned flags) {
    emit(Opc::bswap16, {flags}, d, a);
}

template <class V>
void TCGGen<V>::hswap(V d, V a) {
    rotli(d, a, BITS / 2);
    if constexpr (BITS == 64) {
        constexpr Imm EVEN_UNITS = 0x0000ffff0000ffff;
        const V raised = temp();
        andi(raised, d, EVEN_UNITS);
        shli(raised, raised, 16);
        shri(d, d, 16);
        andi(d, d, EVEN_UNITS);
        or_(d, d, raised);
        tcg_temp_free(raised);
    }
}

template <class V>
void TCGGen<V>::dup(unsigned vece, V d, V a) {
    assert(8u << vece <= BITS);
    extract(d, a, 0, 8 << vece);
    muli(d, d, dup_const(vece, 1));
}

template <class V>
void TCGGen<V>::extract(V d, V a, unsigned ofs, unsigned len) {
    emit_field(Opc::extract, d, a, ofs, len);
}

template <class V>
void TCGGen<V>::sextract(V d, V a, unsigned ofs, unsigned len) {
    emit_field(Opc::sextract, d, a, ofs, len);
}

template <class V>
void TCGGen<V>::deposit(V d, V background, V field, unsigned ofs, unsigned len) {
    assert(len > 0 && len <= BITS && ofs <= BITS - len);
    if (len == BITS) {
        mov(d, field);
        return;
    }
    if (ofs == 0 && (len == 8 || len == 16)) {
        emit(Opc::deposit, {ofs, len}, d, background, field);
        return;
    }
    const V placed = temp();
    deposit_zero(placed, field, ofs, len);
    andi(d, background, ~bit_mask(ofs, len));
    or_(d, d, placed);
    tcg_temp_free(placed);
}

template <class V>
void TCGGen<V>::deposit_zero(V d, V field, unsigned ofs, unsigned len) {
    if (ofs + len == BITS) {
        shli(d, field, ofs);
    } else {
        extract(d, field, 0, len);
        shli(d, d, ofs);
    }
}

template <class V>
void TCGGen<V>::extract2(V d, V lo, V hi, unsigned ofs) {
    assert(ofs <= BITS);
    if (ofs == 0 || ofs == BITS) {
        mov(d, ofs == 0 ? lo : hi);
    } else if (lo == hi) {
        rotri(d, lo, ofs);
    } else {
        emit(Opc::extract2, {ofs}, d, lo, hi);
    }
}

template <class V>
void TCGGen<V>::setcond(TCGCond cond, V d, V a, V b) {
    if (cond == TCG_COND_ALWAYS || cond == TCG_COND_NEVER) {
        movi(d, cond == TCG_COND_ALWAYS);
    } else {
        emit(Opc::setcond, {cond}, d, a, b);
    }
}

template <class V>
void TCGGen<V>::setcondi(TCGCond cond, V d, V a, Imm c) {
    setcond(cond, d, a, constant(c));
}

template <class V>
void TCGGen<V>::movcond(TCGCond cond, V d, V a, V b, V if_true, V if_false) {
    if (cond == TCG_COND_ALWAYS || cond == TCG_COND_NEVER) {
        mov(d, cond == TCG_COND_ALWAYS ? if_true : if_false);
    } else {
        emit(Opc::movcond, {cond}, d, a, b, if_true, if_false);
    }
}

template <class V>
void TCGGen<V>::smin(V d, V a, V b) {
    movcond(TCG_COND_LT, d, a, b, a, b);
}

template <class V>
void TCGGen<V>::smax(V d, V a, V b) {
    movcond(TCG_COND_LT, d, a, b, b, a);
}

template <class V>
void TCGGen<V>::umin(V d, V a, V b) {
    movcond(TCG_COND_LTU, d, a, b, a, b);
}

template <class V>
void TCGGen<V>::umax(V d, V a, V b) {
    movcond(TCG_COND_LTU, d, a, b, b, a);
}

template <class V>
void TCGGen<V>::brcond(TCGCond cond, V a, V b, TCGLabel* label) {
    if (cond == TCG_COND_ALWAYS) {
        tcg_gen_br(label);
    } else if (cond != TCG_COND_NEVER) {
        label->refs++;
        emit(Opc::brcond, {cond, uintptr_t(label)}, a, b);
    }
}

template <class V>
void TCGGen<V>::brcondi(TCGCond cond, V a, Imm c, TCGLabel* label) {
    brcond(cond, a, constant(c), label);
}

template <class V>
void TCGGen<V>::ld_by_memop(V d, TCGv_ptr base, intptr_t offset, MemOp memop) {
    emit(Opc::ld, {uint64_t(offset), host_memop<V>(memop)}, d, base);
}

template <class V>
void TCGGen<V>::ld8u(V d, TCGv_ptr base, intptr_t offset) {
    ld_by_memop(d, base, offset, MO_UB);
}

template <class V>
void TCGGen<V>::ld8s(V d, TCGv_ptr base, intptr_t offset) {
    ld_by_memop(d, base, offset, MO_SB);
}

template <class V>
void TCGGen<V>::ld16u(V d, TCGv_ptr base, intptr_t offset) {
    ld_by_memop(d, base, offset, MO_UW);
}

template <class V>
void TCGGen<V>::ld16s(V d, TCGv_ptr base, intptr_t offset) {
    ld_by_memop(d, base, offset, MO_SW);
}

template <class V>
void TCGGen<V>::ld(V d, TCGv_ptr base, intptr_t offset) {
    ld_by_memop(d, base, offset, size_memop(BITS / 8));
}

template <class V>
void TCGGen<V>::st_by_memop(V a, TCGv_ptr base, intptr_t offset, MemOp memop) {
    emit(Opc::st, {uint64_t(offset), host_memop<V>(memop & MO_SIZE)}, a, base);
}

template <class V>
void TCGGen<V>::st8(V a, TCGv_ptr base, intptr_t offset) {
    st_by_memop(a, base, offset, MO_8);
}

template <class V>
void TCGGen<V>::st16(V a, TCGv_ptr base, intptr_t offset) {
    st_by_memop(a, base, offset, MO_16);
}

template <class V>
void TCGGen<V>::st(V a, TCGv_ptr base, intptr_t offset) {
    st_by_memop(a, base, offset, size_memop(BITS / 8));
}

template struct TCGGen<TCGv_i32>;
template struct TCGGen<TCGv_i64>;

TCGv_i32 tcg_const_i32(int32_t value) {
    const TCGv_i32 temp = tcg_temp_new_i32();
    tcg_gen_movi_i32(temp, value);
    return temp;
}

TCGv_i64 tcg_const_i64(int64_t value) {
    const TCGv_i64 temp = tcg_temp_new_i64();
    tcg_gen_movi_i64(temp, value);
    return temp;
}

void tcg_gen_bswap32_i32(TCGv_i32 d, TCGv_i32 a) { emit(Opc::bswap32, {0}, d, a); }
void tcg_gen_bswap32_i64(TCGv_i64 d, TCGv_i64 a, unsigned flags) { emit(Opc::bswap32, {flags}, d, a); }
void tcg_gen_bswap64_i64(TCGv_i64 d, TCGv_i64 a) { emit(Opc::bswap64, {0}, d, a); }
void tcg_gen_wswap_i64(TCGv_i64 d, TCGv_i64 a) { tcg_gen_rotli_i64(d, a, 32); }
void tcg_gen_ext32s_i64(TCGv_i64 d, TCGv_i64 a) { tcg_gen_sextract_i64(d, a, 0, 32); }
void tcg_gen_ext32u_i64(TCGv_i64 d, TCGv_i64 a) { tcg_gen_extract_i64(d, a, 0, 32); }
void tcg_gen_ld32u_i64(TCGv_i64 d, TCGv_ptr base, intptr_t offset) { TCGGen64::ld_by_memop(d, base, offset, MO_UL); }
void tcg_gen_ld32s_i64(TCGv_i64 d, TCGv_ptr base, intptr_t offset) { TCGGen64::ld_by_memop(d, base, offset, MO_SL); }
void tcg_gen_st32_i64(TCGv_i64 a, TCGv_ptr base, intptr_t offset) { TCGGen64::st_by_memop(a, base, offset, MO_32); }

void tcg_gen_ext_i32_i64(TCGv_i64 d, TCGv_i32 a) { emit(Opc::ext_i32_i64, {}, d, a); }
void tcg_gen_extu_i32_i64(TCGv_i64 d, TCGv_i32 a) { emit(Opc::extu_i32_i64, {}, d, a); }
void tcg_gen_extrl_i64_i32(TCGv_i32 lo, TCGv_i64 a) { emit(Opc::extrl_i64_i32, {}, lo, a); }

void tcg_gen_extrh_i64_i32(TCGv_i32 hi, TCGv_i64 a) {
    const TCGv_i64 lowered = tcg_temp_new_i64();
    tcg_gen_shri_i64(lowered, a, 32);
    tcg_gen_extrl_i64_i32(hi, lowered);
    tcg_temp_free(lowered);
}

void tcg_gen_extr_i64_i32(TCGv_i32 lo, TCGv_i32 hi, TCGv_i64 a) {
    tcg_gen_extrl_i64_i32(lo, a);
    tcg_gen_extrh_i64_i32(hi, a);
}

void tcg_gen_extr32_i64(TCGv_i64 lo, TCGv_i64 hi, TCGv_i64 a) {
    const TCGv_i64 low = tcg_temp_new_i64();
    tcg_gen_ext32u_i64(low, a);
    tcg_gen_shri_i64(hi, a, 32);
    tcg_gen_mov_i64(lo, low);
    tcg_temp_free(low);
}

void tcg_gen_concat32_i64(TCGv_i64 d, TCGv_i64 lo, TCGv_i64 hi) { tcg_gen_deposit_i64(d, lo, hi, 32, 32); }

void tcg_gen_concat_i32_i64(TCGv_i64 d, TCGv_i32 lo, TCGv_i32 hi) {
    const TCGv_i64 high = tcg_temp_new_i64();
    tcg_gen_extu_i32_i64(high, hi);
    tcg_gen_extu_i32_i64(d, lo);
    tcg_gen_concat32_i64(d, d, high);
    tcg_temp_free(high);
}

void tcg_gen_float_arith_f64(FloatArith kind, TCGv_i64 d, TCGv_i64 a, TCGv_i64 b, TCGv_ptr status) {
    tcg_gen_op(TCGOpcode::float_arith, TCG_TYPE_I64, {d.index, a.index, b.index, status.index}, {uint64_t(kind)});
}

TCGv_ptr tcg_env_ptr(intptr_t offset) {
    const TCGv_ptr pointer = tcg_temp_new_ptr();
    tcg_gen_addi_ptr(pointer, cpu_env, offset);
    return pointer;
}

void tcg_gen_discard_i32(TCGv_i32 value) { emit(Opc::discard, {}, value); }
void tcg_gen_discard_i64(TCGv_i64 value) { emit(Opc::discard, {}, value); }

}  // namespace zova
