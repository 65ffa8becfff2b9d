// Arithmetic on several narrow lanes within one integer, for hosts and sizes that host vectors do not serve.

#include "jit/tcg/gvec.h"

namespace zova {
namespace {

template <class V, unsigned Vece>
struct Lanes {
    using Imm = typename TCGGen<V>::Imm;

    static constexpr int BITS = 8 << Vece;
    static constexpr bool WHOLE = BITS == TCGGen<V>::BITS;
    static constexpr uint64_t ONES = ~uint64_t{0} >> (64 - BITS);

    static constexpr Imm each(uint64_t lane) { return dup_const(Vece, lane); }
    static constexpr Imm TOP_BITS = each(uint64_t{1} << (BITS - 1));
};

}  // namespace

// In addition and subtraction the top bit of each lane is worked out apart, so that no carry leaves the lane.

template <class V, unsigned Vece>
void TCGPacked<V, Vece>::add(V d, V a, V b) {
    using G = TCGGen<V>;
    using L = Lanes<V, Vece>;
    if (L::WHOLE) {
        return G::add(d, a, b);
    }
    const V top = G::temp(), low_b = G::temp();
    G::xor_(top, a, b);
    G::andi(top, top, L::TOP_BITS);
    G::andi(low_b, b, ~L::TOP_BITS);
    G::andi(d, a, ~L::TOP_BITS);
    G::add(d, d, low_b);
    G::xor_(d, d, top);
    tcg_temp_free(top, low_b);
}

template <class V, unsigned Vece>
void TCGPacked<V, Vece>::sub(V d, V a, V b) {
    using G = TCGGen<V>;
    using L = Lanes<V, Vece>;
    if (L::WHOLE) {
        return G::sub(d, a, b);
    }
    const V top = G::temp(), low_b = G::temp();
    G::eqv(top, a, b);
    G::andi(top, top, L::TOP_BITS);
    G::andi(low_b, b, ~L::TOP_BITS);
    G::ori(d, a, L::TOP_BITS);
    G::sub(d, d, low_b);
    G::xor_(d, d, top);
    tcg_temp_free(top, low_b);
}

template <class V, unsigned Vece>
void TCGPacked<V, Vece>::neg(V d, V a) {
    sub(d, TCGGen<V>::constant(0), a);
}

template <class V, unsigned Vece>
void TCGPacked<V, Vece>::abs(V d, V a) {
    using G = TCGGen<V>;
    using L = Lanes<V, Vece>;
    if (L::WHOLE) {
        return G::abs(d, a);
    }
    // Inverting a negative lane clears its top bit, so adding one cannot carry out of it.
    const V negative = G::temp(), mask = G::temp();
    shri(negative, a, L::BITS - 1);
    G::muli(mask, negative, typename G::Imm(L::ONES));
    G::xor_(d, a, mask);
    G::add(d, d, negative);
    tcg_temp_free(negative, mask);
}

template <class V, unsigned Vece>
void TCGPacked<V, Vece>::shli(V d, V a, typename TCGGen<V>::Imm count) {
    using L = Lanes<V, Vece>;
    TCGGen<V>::shli(d, a, count);
    TCGGen<V>::andi(d, d, L::each(L::ONES << count));
}

template <class V, unsigned Vece>
void TCGPacked<V, Vece>::shri(V d, V a, typename TCGGen<V>::Imm count) {
    using L = Lanes<V, Vece>;
    TCGGen<V>::shri(d, a, count);
    TCGGen<V>::andi(d, d, L::each(L::ONES >> count));
}

template <class V, unsigned Vece>
void TCGPacked<V, Vece>::sari(V d, V a, typename TCGGen<V>::Imm count) {
    using G = TCGGen<V>;
    using L = Lanes<V, Vece>;
    if (L::WHOLE) {
        return G::sari(d, a, count);
    }
    // The multiplication copies each shifted sign into the bits above it.
    const V signs = G::temp();
    shri(d, a, count);
    G::andi(signs, d, L::each(uint64_t{1} << (L::BITS - 1 - count)));
    G::muli(signs, signs, (uint64_t{2} << count) - 2);
    G::or_(d, d, signs);
    tcg_temp_free(signs);
}

template <class V, unsigned Vece>
void TCGPacked<V, Vece>::rotli(V d, V a, typename TCGGen<V>::Imm count) {
    using G = TCGGen<V>;
    using L = Lanes<V, Vece>;
    if (L::WHOLE || count == 0) {
        return G::rotli(d, a, count);
    }
    const V wrapped = G::temp();
    shri(wrapped, a, L::BITS - count);
    shli(d, a, count);
    G::or_(d, d, wrapped);
    tcg_temp_free(wrapped);
}

template struct TCGPacked<TCGv_i32, MO_8>;
template struct TCGPacked<TCGv_i32, MO_16>;
template struct TCGPacked<TCGv_i32, MO_32>;
template struct TCGPacked<TCGv_i64, MO_8>;
template struct TCGPacked<TCGv_i64, MO_16>;
template struct TCGPacked<TCGv_i64, MO_32>;
template struct TCGPacked<TCGv_i64, MO_64>;

}  // namespace zova
