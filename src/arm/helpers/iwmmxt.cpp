// Run-time helpers of the iwMMXt media unit.

#include "arm/helpers/iwmmxt.h"

#include <algorithm>
#include <type_traits>

#include "arm/cpu/state.h"

namespace zova {
namespace {

// Elements of type T in a 64-bit register: 8 bytes, 4 halfwords, 2 words or 1 doubleword. It
// bounds the loops below and sets the width of the flag fields in nz_flags().
template <class T>
constexpr int LANES = 8 / sizeof(T);

// Width of T in bits, which is also the distance between neighbouring elements. Signedness makes
// no difference here, only in lane().
template <class T>
constexpr int BITS = 8 * sizeof(T);

/// Element i of x as a T.
template <class T>
T lane(uint64_t x, int i) {
    // The cast drops the elements above i and, for a signed T, reads the element's top bit as its
    // sign: lane<int8_t>(0x80FF, 1) is -128, where uint8_t gives 128. i must be below LANES<T>, or
    // the shift reaches 64 bits, which C++ leaves undefined.
    return static_cast<T>(x >> (BITS<T> * i));
}

// Gives x with element i replaced by value and the other elements kept; x itself is passed by
// value, so callers must use the result. The value goes through the unsigned U so that a negative
// one is not sign-extended over the elements above: with_lane<int8_t>(0, 0, -1) is 0xFF, not all
// ones.
template <class T>
uint64_t with_lane(uint64_t x, int i, T value) {
    using U = std::make_unsigned_t<T>;
    // A doubleword is the whole register, so nothing of x survives and i can only be 0.
    if constexpr (sizeof(T) == 8) {
        return static_cast<uint64_t>(value);
    } else {
        const int at = BITS<T> * i;
        // ~U{0} is computed as an int when U is narrow, so it has to be cast back to U before it
        // is widened; otherwise the mask would also cover the elements above. For uint8_t and i =
        // 2 it is 0xFF0000.
        const uint64_t mask = uint64_t{static_cast<U>(~U{0})} << at;
        return (x & ~mask) | (uint64_t{static_cast<U>(value)} << at);
    }
}

/// The wCASF value for the elements of type T of x: N at the top of each field of 32 / LANES bits, Z below it.
template <class T>
uint32_t nz_flags(uint64_t x, bool with_negative = true) {
    // 4 bits for a byte, 8 for a halfword, 16 for a word and 32 for a doubleword. Halfwords 1,
    // 0x8000, 0, 0, from element 0 up, set N at bit 15 and Z at bits 22 and 30, which makes
    // 0x40408000.
    constexpr int FIELD = 32 / LANES<T>;
    using S = std::make_signed_t<T>;
    uint32_t flags = 0;
    for (int i = 0; i < LANES<T>; i++) {
        // Read as signed even when T is unsigned, so that the negative test below is a test of the
        // element's top bit.
        const auto value = lane<S>(x, i);
        const int n_bit = FIELD * (i + 1) - 1;
        // Without with_negative the N bits stay clear whatever the elements hold; average() relies
        // on this.
        if (with_negative && value < 0) {
            flags |= 1u << n_bit;
        }
        if (value == 0) {
            flags |= 1u << (n_bit - 1);
        }
    }
    return flags;
}

/// Stores the flags of the T elements of a result in wCASF, and gives the result.
template <class T>
uint64_t set_flags(ARMCPUState* env, uint64_t result, bool with_negative = true) {
    // The register is overwritten, not merged: flags left by an earlier operation are lost, and
    // only those of this result remain. T must be the element width of the result, not of the
    // operands, where the two differ.
    env->iwmmxt.cregs[ARM_IWMMXT_WCASF] = nz_flags<T>(result, with_negative);
    return result;
}

/// Element-wise: result element i = op(a_i, b_i), with T deciding signedness and width.
template <class T, class Op>
uint64_t map2(uint64_t a, uint64_t b, Op op) {
    uint64_t result = 0;
    for (int i = 0; i < LANES<T>; i++) {
        // Arithmetic on narrow elements happens in int, and the cast back to T makes it wrap
        // within the element: for uint8_t, 0xFF + 1 is 256 and becomes 0, with no carry into the
        // next element.
        result = with_lane<T>(result, i, static_cast<T>(op(lane<T>(a, i), lane<T>(b, i))));
    }
    return result;
}

// map2() with flags taken from the result, never from the operands. After a comparison, an element
// that matched is all ones and sets N, and one that did not is zero and sets Z.
template <class T, class Op>
uint64_t map2_flags(ARMCPUState* env, uint64_t a, uint64_t b, Op op) {
    return set_flags<T>(env, map2<T>(a, b, op));
}

// One-operand form of map2(): the second operand is a dummy zero that the wrapper ignores. It
// stores no flags, so the shifts pass its result to set_flags() themselves.
template <class T, class Op>
uint64_t map1(uint64_t a, Op op) {
    return map2<T>(a, 0, [op](T x, T) { return op(x); });
}

// For a narrow T the complement is the int -1, which map2() cuts back to an element of all ones,
// such as 0xFF for a byte.
constexpr auto EQUAL = [](auto x, auto y) { return x == y ? ~decltype(x){0} : 0; };
// Both arguments have type T, so T alone picks a signed or an unsigned comparison. Byte 0x80
// against 0x01 is -128 > 1, false, for int8_t, but 128 > 1, true, for uint8_t. MINIMUM and MAXIMUM
// depend on T in the same way.
constexpr auto GREATER = [](auto x, auto y) { return x > y ? ~decltype(x){0} : 0; };
constexpr auto MINIMUM = [](auto x, auto y) { return std::min(x, y); };
constexpr auto MAXIMUM = [](auto x, auto y) { return std::max(x, y); };
// SUM and DIFFERENCE are used with unsigned T only, so that word elements wrap modulo 2^32 instead
// of overflowing a signed int.
constexpr auto SUM = [](auto x, auto y) { return x + y; };
constexpr auto DIFFERENCE = [](auto x, auto y) { return x - y; };

/// The unsigned average of each element, rounded up when `round` is 1.
template <class T>
uint64_t average(ARMCPUState* env, uint64_t a, uint64_t b, unsigned round) {
    // The 32-bit sum keeps the carry out of a byte or halfword: 255 + 255 + 1 is 511, and half of
    // it is 255. For 1 and 2, the result is 1 when round is 0 and 2 when it is 1. Word elements
    // would not fit this scheme, as their carry would leave the 32-bit sum.
    const uint64_t result = map2<T>(a, b, [round](T x, T y) { return T((uint32_t{x} + y + round) >> 1); });
    // Only Z is recorded; an average with its top bit set leaves N clear.
    return set_flags<T>(env, result, false);
}

/// The low half of each element of type W of a, then of b, as elements of half the width.
template <class W>
uint64_t pack(ARMCPUState* env, uint64_t a, uint64_t b) {
    using N = std::conditional_t<sizeof(W) == 2, uint8_t, std::conditional_t<sizeof(W) == 4, uint16_t, uint32_t>>;
    uint64_t result = 0;
    for (int i = 0; i < LANES<W>; i++) {
        // Seen as elements of half the width, wide element i occupies 2i and 2i + 1, and 2i is its
        // low half. Those of a fill the lower half of the result.
        result = with_lane<N>(result, i, lane<N>(a, 2 * i));
        // b's halves start where a's end. With W of 64 bits there is one of each: a's low word
        // becomes element 0 and b's becomes element 1.
        result = with_lane<N>(result, LANES<W> + i, lane<N>(b, 2 * i));
    }
    // Flags follow the narrow elements of the result, so packing halfwords gives eight byte
    // fields.
    return set_flags<N>(env, result);
}

/// The elements of one half of a and b interleaved, a first.
template <class T>
uint64_t interleave(ARMCPUState* env, uint64_t a, uint64_t b, bool high) {
    // First element taken from each operand: for bytes, 4 for the high half and 0 for the low
    // half.
    const int base = high ? LANES<T> / 2 : 0;
    uint64_t result = 0;
    for (int i = 0; i < LANES<T> / 2; i++) {
        // Elements of a land on the even positions and those of b on the odd ones. For words from
        // the low half, the result is a's word 0 below b's word 0.
        result = with_lane<T>(result, 2 * i, lane<T>(a, base + i));
        result = with_lane<T>(result, 2 * i + 1, lane<T>(b, base + i));
    }
    return set_flags<T>(env, result);
}

/// The elements of type T of one half of a, widened to W as T's signedness says.
template <class T, class W>
uint64_t widen(ARMCPUState* env, uint64_t a, bool high) {
    // LANES<T> / 2 equals LANES<W>, since W is twice as wide as T; the loop therefore consumes
    // exactly one half of a.
    const int base = high ? LANES<T> / 2 : 0;
    uint64_t result = 0;
    for (int i = 0; i < LANES<W>; i++) {
        // The extension comes from T: byte 0x80 becomes 0xFF80 from int8_t and 0x0080 from
        // uint8_t. W should share T's signedness, as it does in the helpers below.
        result = with_lane<W>(result, i, static_cast<W>(lane<T>(a, base + i)));
    }
    // Flags are per wide element. A zero-extended element has a clear top half, so the unsigned
    // forms never set N.
    return set_flags<W>(env, result);
}

// Shifts. Counts are reduced here, so that no count reaches a C++ shift of the element's width or more.

template <class T>
uint64_t shift_right_logical(ARMCPUState* env, uint64_t a, uint32_t n) {
    // Only the low six bits count: 64 leaves the elements unchanged and 65 shifts by 1.
    n &= 63;
    // A count from the element's width up to 63 clears the element. It must be caught before the
    // shift, which is undefined in C++ for a word shifted by 32 or more. T has to be unsigned for
    // zeros to enter at the top.
    return set_flags<T>(env, map1<T>(a, [n](T x) { return n >= BITS<T> ? T{0} : T(x >> n); }));
}

template <class T>
uint64_t shift_left(ARMCPUState* env, uint64_t a, uint32_t n) {
    n &= 63;
    // A halfword is shifted as an int, and even 0xFFFF << 15 still fits in one; the cast then
    // drops the bits that left the element.
    return set_flags<T>(env, map1<T>(a, [n](T x) { return n >= BITS<T> ? T{0} : T(x << n); }));
}

template <class S>
uint64_t shift_right_arithmetic(ARMCPUState* env, uint64_t a, uint32_t n, uint32_t modulo) {
    // The caller chooses the modulus: 32 for halfwords, 64 for words and doublewords. It may
    // exceed the element's width, which is why the count is also clamped next.
    n %= modulo;
    // Shifting by the width less one already fills the element with copies of its sign, so longer
    // shifts can stop there. A halfword 0x8000 with n = 20 is shifted by 15 and gives 0xFFFF.
    const uint32_t count = std::min<uint32_t>(n, BITS<S> - 1);
    return set_flags<S>(env, map1<S>(a, [count](S x) { return S(x >> count); }));
}

template <class T>
uint64_t rotate_right(ARMCPUState* env, uint64_t a, uint32_t n) {
    // A rotation by the full width changes nothing, so the count can be reduced by it: 17 on
    // halfwords is the same as 1, which turns 0x0001 into 0x8000.
    n %= BITS<T>;
    // Zero is handled apart because the left shift would then be by the full width, undefined for
    // words and doublewords.
    return set_flags<T>(env, map1<T>(a, [n](T x) { return n == 0 ? x : T((x >> n) | (x << (BITS<T> - n))); }));
}

/// The sum of the products of the T halfwords 2k and 2k + 1 of a and b, for each word k, modulo 2^32.
template <class T>
uint64_t multiply_add_pairs(uint64_t a, uint64_t b) {
    uint64_t result = 0;
    for (int k = 0; k < 2; k++) {
        uint32_t sum = 0;
        for (int j = 2 * k; j < 2 * k + 2; j++) {
            // Each product is exact in 64 bits and is cut to 32 before the unsigned addition, so
            // the sum wraps with defined behaviour. Two signed products of 0x8000 by 0x8000 make
            // 0x80000000, already too large for an int32_t; two unsigned ones of 0xFFFF by 0xFFFF
            // wrap to 0xFFFC0002.
            sum += uint32_t(int64_t{lane<T>(a, j)} * int64_t{lane<T>(b, j)});
        }
        result = with_lane<uint32_t>(result, k, sum);
    }
    return result;
}

/// The sum of all four products of the T halfwords of a and b, modulo 2^32.
template <class T>
uint64_t multiply_accumulate(uint64_t a, uint64_t b) {
    // Starts from zero: despite the name, no accumulator is passed in, and only the products are
    // summed.
    uint32_t sum = 0;
    for (int i = 0; i < 4; i++) {
        sum += uint32_t(int64_t{lane<T>(a, i)} * int64_t{lane<T>(b, i)});
    }
    return sum;
}

/// Halfword products: the low 16 bits, or with `high` bits 31:16 of the 32-bit product of T halfwords.
template <class T>
uint64_t multiply_halves(uint64_t a, uint64_t b, bool high) {
    // The lanes are always read as uint16_t; T matters only inside, where each operand is
    // reinterpreted before multiplying. It changes the high half alone: 0xFFFF times 1 has high
    // half 0xFFFF if signed and 0 if unsigned, while the low half is 0xFFFF in both cases.
    return map2<uint16_t>(a, b, [high](uint16_t x, uint16_t y) {
        // 64 bits are needed because 0xFFFF * 0xFFFF does not fit in an int.
        const int64_t product = int64_t{static_cast<T>(x)} * int64_t{static_cast<T>(y)};
        return uint16_t(high ? uint32_t(product) >> 16 : uint32_t(product));
    });
}

template <class T>
uint64_t sum_of_absolute_differences(uint64_t a, uint64_t b) {
    // The sum cannot wrap: at most 8 * 255 = 2040 for bytes and 4 * 65535 = 262140 for halfwords.
    uint32_t sum = 0;
    for (int i = 0; i < LANES<T>; i++) {
        const T x = lane<T>(a, i), y = lane<T>(b, i);
        // Taking the smaller from the larger gives the distance without a negative intermediate; T
        // is unsigned in both uses.
        sum += x > y ? x - y : y - x;
    }
    // A 32-bit sum, widened with its sign; it is never negative.
    return static_cast<uint64_t>(int64_t{static_cast<int32_t>(sum)});
}

// Copies the low bits of a into every element and ignores those above the element's width: 0x1AB
// as bytes gives 0xAB eight times.
template <class T>
uint64_t broadcast(uint32_t a) {
    uint64_t result = 0;
    for (int i = 0; i < LANES<T>; i++) {
        result = with_lane<T>(result, i, static_cast<T>(a));
    }
    return result;
}

template <class T>
uint64_t add_across(uint64_t a) {
    // 64 bits hold the full sum for every unsigned T used below; two words of 0xFFFFFFFF give
    // 0x1FFFFFFFE.
    uint64_t sum = 0;
    for (int i = 0; i < LANES<T>; i++) {
        sum += lane<T>(a, i);
    }
    return sum;
}

// Gathers the top bit of element i into bit i. 0x8000000000000080 as bytes has it in elements 0
// and 7, which gives 0x81. T must be unsigned, so that the shift leaves a single bit and not
// copies of the sign.
template <class T>
uint32_t top_bits(uint64_t a) {
    uint32_t bits = 0;
    for (int i = 0; i < LANES<T>; i++) {
        bits |= uint32_t(lane<T>(a, i) >> (BITS<T> - 1)) << i;
    }
    return bits;
}

// Halfword 0 or 1 of x, sign-extended: 0xFFFF0002 gives 2 for which = 0 and -1 for which = 1. The
// 64-bit return type lets products be added to a 64-bit accumulator with their sign intact.
int64_t signed_half(uint32_t x, int which) { return static_cast<int16_t>(x >> (16 * which)); }

}  // namespace

// clang-format off
uint64_t helper_iwmmxt_cmpeqb(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<uint8_t>(env, a, b, EQUAL); }
uint64_t helper_iwmmxt_cmpeqw(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<uint16_t>(env, a, b, EQUAL); }
uint64_t helper_iwmmxt_cmpeql(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<uint32_t>(env, a, b, EQUAL); }
// Signed and unsigned forms differ from here to the maxima only in the element type given to
// map2_flags().
uint64_t helper_iwmmxt_cmpgtsb(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<int8_t>(env, a, b, GREATER); }
uint64_t helper_iwmmxt_cmpgtsw(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<int16_t>(env, a, b, GREATER); }
uint64_t helper_iwmmxt_cmpgtsl(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<int32_t>(env, a, b, GREATER); }
uint64_t helper_iwmmxt_cmpgtub(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<uint8_t>(env, a, b, GREATER); }
uint64_t helper_iwmmxt_cmpgtuw(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<uint16_t>(env, a, b, GREATER); }
uint64_t helper_iwmmxt_cmpgtul(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<uint32_t>(env, a, b, GREATER); }
uint64_t helper_iwmmxt_minsb(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<int8_t>(env, a, b, MINIMUM); }
uint64_t helper_iwmmxt_minsw(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<int16_t>(env, a, b, MINIMUM); }
uint64_t helper_iwmmxt_minsl(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<int32_t>(env, a, b, MINIMUM); }
uint64_t helper_iwmmxt_minub(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<uint8_t>(env, a, b, MINIMUM); }
uint64_t helper_iwmmxt_minuw(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<uint16_t>(env, a, b, MINIMUM); }
uint64_t helper_iwmmxt_minul(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<uint32_t>(env, a, b, MINIMUM); }
uint64_t helper_iwmmxt_maxsb(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<int8_t>(env, a, b, MAXIMUM); }
uint64_t helper_iwmmxt_maxsw(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<int16_t>(env, a, b, MAXIMUM); }
uint64_t helper_iwmmxt_maxsl(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<int32_t>(env, a, b, MAXIMUM); }
uint64_t helper_iwmmxt_maxub(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<uint8_t>(env, a, b, MAXIMUM); }
uint64_t helper_iwmmxt_maxuw(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<uint16_t>(env, a, b, MAXIMUM); }
uint64_t helper_iwmmxt_maxul(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<uint32_t>(env, a, b, MAXIMUM); }
uint64_t helper_iwmmxt_addnb(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<uint8_t>(env, a, b, SUM); }
uint64_t helper_iwmmxt_addnw(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<uint16_t>(env, a, b, SUM); }
uint64_t helper_iwmmxt_addnl(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<uint32_t>(env, a, b, SUM); }
uint64_t helper_iwmmxt_addub(ARMCPUState* env, uint64_t a, uint64_t b) { return helper_iwmmxt_addnb(env, a, b); }
uint64_t helper_iwmmxt_adduw(ARMCPUState* env, uint64_t a, uint64_t b) { return helper_iwmmxt_addnw(env, a, b); }
uint64_t helper_iwmmxt_addul(ARMCPUState* env, uint64_t a, uint64_t b) { return helper_iwmmxt_addnl(env, a, b); }
uint64_t helper_iwmmxt_addsb(ARMCPUState* env, uint64_t a, uint64_t b) { return helper_iwmmxt_addnb(env, a, b); }
uint64_t helper_iwmmxt_addsw(ARMCPUState* env, uint64_t a, uint64_t b) { return helper_iwmmxt_addnw(env, a, b); }
uint64_t helper_iwmmxt_addsl(ARMCPUState* env, uint64_t a, uint64_t b) { return helper_iwmmxt_addnl(env, a, b); }
uint64_t helper_iwmmxt_subnb(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<uint8_t>(env, a, b, DIFFERENCE); }
uint64_t helper_iwmmxt_subnw(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<uint16_t>(env, a, b, DIFFERENCE); }
uint64_t helper_iwmmxt_subnl(ARMCPUState* env, uint64_t a, uint64_t b) { return map2_flags<uint32_t>(env, a, b, DIFFERENCE); }
uint64_t helper_iwmmxt_subub(ARMCPUState* env, uint64_t a, uint64_t b) { return helper_iwmmxt_subnb(env, a, b); }
uint64_t helper_iwmmxt_subuw(ARMCPUState* env, uint64_t a, uint64_t b) { return helper_iwmmxt_subnw(env, a, b); }
uint64_t helper_iwmmxt_subul(ARMCPUState* env, uint64_t a, uint64_t b) { return helper_iwmmxt_subnl(env, a, b); }
uint64_t helper_iwmmxt_subsb(ARMCPUState* env, uint64_t a, uint64_t b) { return helper_iwmmxt_subnb(env, a, b); }
uint64_t helper_iwmmxt_subsw(ARMCPUState* env, uint64_t a, uint64_t b) { return helper_iwmmxt_subnw(env, a, b); }
uint64_t helper_iwmmxt_subsl(ARMCPUState* env, uint64_t a, uint64_t b) { return helper_iwmmxt_subnl(env, a, b); }
// The last digit of the name is the rounding increment passed to average().
uint64_t helper_iwmmxt_avgb0(ARMCPUState* env, uint64_t a, uint64_t b) { return average<uint8_t>(env, a, b, 0); }
uint64_t helper_iwmmxt_avgb1(ARMCPUState* env, uint64_t a, uint64_t b) { return average<uint8_t>(env, a, b, 1); }
uint64_t helper_iwmmxt_avgw0(ARMCPUState* env, uint64_t a, uint64_t b) { return average<uint16_t>(env, a, b, 0); }
uint64_t helper_iwmmxt_avgw1(ARMCPUState* env, uint64_t a, uint64_t b) { return average<uint16_t>(env, a, b, 1); }
// The template argument is the width of the source elements: packuw turns halfwords into bytes.
uint64_t helper_iwmmxt_packuw(ARMCPUState* env, uint64_t a, uint64_t b) { return pack<uint16_t>(env, a, b); }
uint64_t helper_iwmmxt_packul(ARMCPUState* env, uint64_t a, uint64_t b) { return pack<uint32_t>(env, a, b); }
uint64_t helper_iwmmxt_packuq(ARMCPUState* env, uint64_t a, uint64_t b) { return pack<uint64_t>(env, a, b); }
uint64_t helper_iwmmxt_packsw(ARMCPUState* env, uint64_t a, uint64_t b) { return pack<uint16_t>(env, a, b); }
uint64_t helper_iwmmxt_packsl(ARMCPUState* env, uint64_t a, uint64_t b) { return pack<uint32_t>(env, a, b); }
uint64_t helper_iwmmxt_packsq(ARMCPUState* env, uint64_t a, uint64_t b) { return pack<uint64_t>(env, a, b); }
uint64_t helper_iwmmxt_unpacklb(ARMCPUState* env, uint64_t a, uint64_t b) { return interleave<uint8_t>(env, a, b, false); }
uint64_t helper_iwmmxt_unpacklw(ARMCPUState* env, uint64_t a, uint64_t b) { return interleave<uint16_t>(env, a, b, false); }
uint64_t helper_iwmmxt_unpackll(ARMCPUState* env, uint64_t a, uint64_t b) { return interleave<uint32_t>(env, a, b, false); }
uint64_t helper_iwmmxt_unpackhb(ARMCPUState* env, uint64_t a, uint64_t b) { return interleave<uint8_t>(env, a, b, true); }
uint64_t helper_iwmmxt_unpackhw(ARMCPUState* env, uint64_t a, uint64_t b) { return interleave<uint16_t>(env, a, b, true); }
uint64_t helper_iwmmxt_unpackhl(ARMCPUState* env, uint64_t a, uint64_t b) { return interleave<uint32_t>(env, a, b, true); }

// These one-operand unpacks extend the elements of half a register, where the two-operand ones
// above interleave two registers.
uint64_t helper_iwmmxt_unpacklub(ARMCPUState* env, uint64_t a) { return widen<uint8_t, uint16_t>(env, a, false); }
uint64_t helper_iwmmxt_unpackluw(ARMCPUState* env, uint64_t a) { return widen<uint16_t, uint32_t>(env, a, false); }
uint64_t helper_iwmmxt_unpacklul(ARMCPUState* env, uint64_t a) { return widen<uint32_t, uint64_t>(env, a, false); }
uint64_t helper_iwmmxt_unpacklsb(ARMCPUState* env, uint64_t a) { return widen<int8_t, int16_t>(env, a, false); }
uint64_t helper_iwmmxt_unpacklsw(ARMCPUState* env, uint64_t a) { return widen<int16_t, int32_t>(env, a, false); }
uint64_t helper_iwmmxt_unpacklsl(ARMCPUState* env, uint64_t a) { return widen<int32_t, int64_t>(env, a, false); }
uint64_t helper_iwmmxt_unpackhub(ARMCPUState* env, uint64_t a) { return widen<uint8_t, uint16_t>(env, a, true); }
uint64_t helper_iwmmxt_unpackhuw(ARMCPUState* env, uint64_t a) { return widen<uint16_t, uint32_t>(env, a, true); }
uint64_t helper_iwmmxt_unpackhul(ARMCPUState* env, uint64_t a) { return widen<uint32_t, uint64_t>(env, a, true); }
uint64_t helper_iwmmxt_unpackhsb(ARMCPUState* env, uint64_t a) { return widen<int8_t, int16_t>(env, a, true); }
uint64_t helper_iwmmxt_unpackhsw(ARMCPUState* env, uint64_t a) { return widen<int16_t, int32_t>(env, a, true); }
uint64_t helper_iwmmxt_unpackhsl(ARMCPUState* env, uint64_t a) { return widen<int32_t, int64_t>(env, a, true); }

uint64_t helper_iwmmxt_srlw(ARMCPUState* env, uint64_t a, uint32_t n) { return shift_right_logical<uint16_t>(env, a, n); }
uint64_t helper_iwmmxt_srll(ARMCPUState* env, uint64_t a, uint32_t n) { return shift_right_logical<uint32_t>(env, a, n); }
uint64_t helper_iwmmxt_srlq(ARMCPUState* env, uint64_t a, uint32_t n) { return shift_right_logical<uint64_t>(env, a, n); }
uint64_t helper_iwmmxt_sraw(ARMCPUState* env, uint64_t a, uint32_t n) { return shift_right_arithmetic<int16_t>(env, a, n, 32); }
uint64_t helper_iwmmxt_sral(ARMCPUState* env, uint64_t a, uint32_t n) { return shift_right_arithmetic<int32_t>(env, a, n, 64); }
uint64_t helper_iwmmxt_sraq(ARMCPUState* env, uint64_t a, uint32_t n) { return shift_right_arithmetic<int64_t>(env, a, n, 64); }
uint64_t helper_iwmmxt_sllw(ARMCPUState* env, uint64_t a, uint32_t n) { return shift_left<uint16_t>(env, a, n); }
uint64_t helper_iwmmxt_slll(ARMCPUState* env, uint64_t a, uint32_t n) { return shift_left<uint32_t>(env, a, n); }
uint64_t helper_iwmmxt_sllq(ARMCPUState* env, uint64_t a, uint32_t n) { return shift_left<uint64_t>(env, a, n); }
uint64_t helper_iwmmxt_rorw(ARMCPUState* env, uint64_t a, uint32_t n) { return rotate_right<uint16_t>(env, a, n); }
uint64_t helper_iwmmxt_rorl(ARMCPUState* env, uint64_t a, uint32_t n) { return rotate_right<uint32_t>(env, a, n); }
uint64_t helper_iwmmxt_rorq(ARMCPUState* env, uint64_t a, uint32_t n) { return rotate_right<uint64_t>(env, a, n); }
// clang-format on

uint64_t helper_iwmmxt_shufh(ARMCPUState* env, uint64_t a, uint32_t n) {
    uint64_t result = 0;
    for (int i = 0; i < 4; i++) {
        // Each two-bit field of n names the source of one result halfword, the lowest field for
        // element 0; bits of n above 7 are ignored. 0x1B, with fields 3, 2, 1, 0 from the bottom,
        // reverses the halfwords, and 0 copies halfword 0 everywhere. Reading from a and not from
        // result lets a source be used repeatedly.
        result = with_lane<uint16_t>(result, i, lane<uint16_t>(a, (n >> (2 * i)) & 3));
    }
    return set_flags<uint16_t>(env, result);
}

// From here on no helper receives env, so none can change wCASF.
uint64_t helper_iwmmxt_maddsq(uint64_t a, uint64_t b) { return multiply_add_pairs<int16_t>(a, b); }
uint64_t helper_iwmmxt_madduq(uint64_t a, uint64_t b) { return multiply_add_pairs<uint16_t>(a, b); }
uint64_t helper_iwmmxt_mulslw(uint64_t a, uint64_t b) { return multiply_halves<int16_t>(a, b, false); }
uint64_t helper_iwmmxt_mululw(uint64_t a, uint64_t b) { return multiply_halves<uint16_t>(a, b, false); }
uint64_t helper_iwmmxt_mulshw(uint64_t a, uint64_t b) { return multiply_halves<int16_t>(a, b, true); }
uint64_t helper_iwmmxt_muluhw(uint64_t a, uint64_t b) { return multiply_halves<uint16_t>(a, b, true); }
uint64_t helper_iwmmxt_sadb(uint64_t a, uint64_t b) { return sum_of_absolute_differences<uint8_t>(a, b); }
uint64_t helper_iwmmxt_sadw(uint64_t a, uint64_t b) { return sum_of_absolute_differences<uint16_t>(a, b); }
uint64_t helper_iwmmxt_macsw(uint64_t a, uint64_t b) { return multiply_accumulate<int16_t>(a, b); }
uint64_t helper_iwmmxt_macuw(uint64_t a, uint64_t b) { return multiply_accumulate<uint16_t>(a, b); }

// Takes eight consecutive bytes, from byte n on, of the 16 bytes that have a below b. With n = 3,
// the result's low five bytes are bytes 3 to 7 of a and its top three are bytes 0 to 2 of b.
uint64_t helper_iwmmxt_align(uint64_t a, uint64_t b, uint32_t n) {
    n &= 7;
    // n = 0 needs its own case, as b would be shifted by 64, which is undefined.
    return n == 0 ? a : (a >> (8 * n)) | (b << (64 - 8 * n));
}

// Replaces the field of x that starts at bit n. The mask is given unshifted and sets the field's
// width; bits of a outside it are dropped. For x = 0, a = 0x1AB, mask = 0xFF and n = 8, the result
// is 0xAB00.
uint64_t helper_iwmmxt_insr(uint64_t x, uint32_t a, uint32_t mask, uint32_t n) {
    n &= 63;
    // Mask and value are widened before the shift, so that a field can lie in the upper word.
    return (x & ~(uint64_t{mask} << n)) | (uint64_t{a & mask} << n);
}

// With a single 64-bit element, N falls on bit 31 and Z on bit 30: zero gives 0x40000000, and a
// value with bit 63 set gives 0x80000000. The flags are returned, not stored in wCASF.
uint32_t helper_iwmmxt_setpsr_nz(uint64_t a) { return nz_flags<uint64_t>(a); }

uint64_t helper_iwmmxt_bcstb(uint32_t a) { return broadcast<uint8_t>(a); }
uint64_t helper_iwmmxt_bcstw(uint32_t a) { return broadcast<uint16_t>(a); }
uint64_t helper_iwmmxt_bcstl(uint32_t a) { return broadcast<uint32_t>(a); }
uint64_t helper_iwmmxt_addcb(uint64_t a) { return add_across<uint8_t>(a); }
uint64_t helper_iwmmxt_addcw(uint64_t a) { return add_across<uint16_t>(a); }
uint64_t helper_iwmmxt_addcl(uint64_t a) { return add_across<uint32_t>(a); }
// The result has one bit per element: 8 for bytes, 4 for halfwords and 2 for words, with zeros
// above.
uint32_t helper_iwmmxt_msbb(uint64_t a) { return top_bits<uint8_t>(a); }
uint32_t helper_iwmmxt_msbw(uint64_t a) { return top_bits<uint16_t>(a); }
uint32_t helper_iwmmxt_msbl(uint64_t a) { return top_bits<uint32_t>(a); }

uint64_t helper_iwmmxt_muladdsl(uint64_t c, uint32_t a, uint32_t b) {
    return c + static_cast<uint64_t>(int64_t{static_cast<int32_t>(a * b)});
}

// Adds low half times low half and high half times high half to c. For a = 0x0002FFFF and b =
// 0x00030004 that is -1 * 4 + 2 * 3, so c grows by 2. A negative product becomes a large unsigned
// number, and adding it modulo 2^64 subtracts as intended.
uint64_t helper_iwmmxt_muladdsw(uint64_t c, uint32_t a, uint32_t b) {
    return c + static_cast<uint64_t>(signed_half(a, 0) * signed_half(b, 0)) +
           static_cast<uint64_t>(signed_half(a, 1) * signed_half(b, 1));
}

// Uses only bits 15 to 0 of each operand; a caller that wants a high half must move it down first.
// The operands of the example above would add -4 here.
uint64_t helper_iwmmxt_muladdswl(uint64_t c, uint32_t a, uint32_t b) {
    return c + static_cast<uint64_t>(signed_half(a, 0) * signed_half(b, 0));
}

}  // namespace zova
