// The host's fast paths of singles and doubles give what the software paths give, value and flags, under every
// status: each rounding mode, flushing, the default NaN, and with inexact raised or not.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "jit/fpu/softfloat.h"

namespace zova {
namespace {

/// Zeros, denormals, the ends of the normal range, ones, infinities and NaNs of both signs, and random values
/// near them and near one.
template <class F>
std::vector<F> edge_values() {
    using T = FloatTraits<F>;
    // Twelve magnitudes, each stored with the sign bit clear and then set, make 24 entries. They
    // sit on the boundaries where a result changes class: one step to either side of the smallest
    // normal and of one, the largest finite value, infinity, and a NaN with only the lowest
    // fraction bit set.
    std::vector<F> values;
    for (const typename T::Bits magnitude :
         {typename T::Bits{0}, typename T::Bits{1}, typename T::Bits(T::min_normal - 1), T::min_normal,
          typename T::Bits(T::min_normal + 1), float_bits(float_one<F>), typename T::Bits(float_bits(float_one<F>) + 1),
          typename T::Bits(float_bits(float_one<F>) - 1), float_bits(float_max_normal<F>), T::exponent_mask,
          typename T::Bits(T::exponent_mask | 1), float_bits(float_default_nan_value<F>)}) {
        values.push_back(F(magnitude));
        values.push_back(F(magnitude | T::sign_bit));
    }
    return values;
}

// Draws one of four kinds of operand with equal chance. Purely random bits would seldom hit a
// boundary, and edges alone would leave ordinary values out.
template <class F>
F random_operand(std::mt19937_64& random, const std::vector<F>& edges) {
    using T = FloatTraits<F>;
    switch (random() % 4) {
    case 0: return edges[random() % edges.size()];
    // Moves an edge's bit pattern by -2 to +2. The arithmetic wraps, so a single's zero less 2
    // becomes 0xfffffffe, a negative NaN, which is a valid operand too.
    case 1: return F(float_bits(edges[random() % edges.size()]) + F(random() % 5) - 2);
    case 2: {
        // Near one, or near a power of two that keeps products and sums close to the normal range's ends.
        const int exponent =
            int(random() % 3) == 0 ? T::format.exponent_bias() : int(random() % T::format.exponent_max());
        return float_pack_raw<F>(random() % 2, exponent, F(random()));
    }
    default: return F(random());
    }
}

// Both members take part in the comparison, so a path with the right value but a missing or extra
// flag still fails.
struct Result {
    uint64_t value;
    unsigned flags;
    friend bool operator==(const Result&, const Result&) = default;
};

template <class F>
void check_host_paths() {
    const std::vector<F> edges = edge_values<F>();
    // The seed is the operand's size, 4 or 8, so a build draws the same sequence on each run and a
    // failure repeats. Adding or moving a draw changes the operands of all that follow.
    std::mt19937_64 random{sizeof(F)};
    for (int round = 0; round < 40000 && !testing::Test::HasFailure(); round++) {
        const F a = random_operand(random, edges), b = random_operand(random, edges), c = random_operand(random, edges);
        FloatStatus status{};
        status.rounding_mode = FloatRoundMode(random() % 7);
        // A third of the rounds are forced to ties-to-even, and the seven modes share the rest.
        if (random() % 3 == 0) {
            status.rounding_mode = float_round_ties_even;
        }
        // One draw sets both, so inputs and outputs are flushed together or not at all.
        status.flush_denormal_inputs = status.flush_outputs_to_zero = random() % 2;
        status.use_default_nan = random() % 2;
        status.tiny_before_rounding = random() % 2;
        status.exception_flags = random() % 2 ? float_flag_inexact : 0;
        // One draw serves three operations: all four bits go to the fused multiply-add and to
        // minmax, the lowest alone to compare.
        const unsigned muladd = random() % 16;
        // Each call works on its own copy of the status, so flags raised by one operation reach
        // neither its software twin nor the next case, and a failure message prints the status
        // that the operation started from.
        const auto run = [&](auto&& operation) {
            FloatStatus s = status;
            const uint64_t value = uint64_t(operation(&s));
            return Result{value, s.exception_flags};
        };
        using Soft = SoftArithmetic<F>;
        const struct {
            const char* name;
            Result fast, soft;
        } cases[] = {
            {"sum", run([&](auto s) { return float_sum(a, b, s); }),
             run([&](auto s) { return Soft::add_or_sub(a, b, false, s); })},
            {"difference", run([&](auto s) { return float_difference(a, b, s); }),
             run([&](auto s) { return Soft::add_or_sub(a, b, true, s); })},
            {"product", run([&](auto s) { return float_product(a, b, s); }),
             run([&](auto s) { return Soft::product(a, b, s); })},
            {"quotient", run([&](auto s) { return float_quotient(a, b, s); }),
             run([&](auto s) { return Soft::quotient(a, b, s); })},
            {"root", run([&](auto s) { return float_square_root(a, s); }),
             run([&](auto s) { return Soft::square_root(a, s); })},
            {"muladd", run([&](auto s) { return float_fused_multiply_add(a, b, c, muladd, s); }),
             run([&](auto s) { return Soft::fused_multiply_add(a, b, c, muladd, s); })},
            {"compare", run([&](auto s) { return float_compare(a, b, muladd & 1, s); }),
             run([&](auto s) { return Soft::compare(a, b, muladd & 1, s); })},
            {"minmax", run([&](auto s) { return float_minmax(a, b, muladd, s); }),
             run([&](auto s) { return Soft::minmax(a, b, muladd, s); })},
        };
        for (const auto& each : cases) {
            ASSERT_EQ(each.fast, each.soft)
                << each.name << std::hex << " " << a << " " << b << " " << c << " mode " << int(status.rounding_mode)
                << " flush " << status.flush_denormal_inputs << " dn " << status.use_default_nan << " flags "
                << status.exception_flags << " muladd " << muladd << ": " << each.fast.value << " flags "
                << each.fast.flags << ", soft " << each.soft.value << " flags " << each.soft.flags;
        }

        using Other = std::conditional_t<sizeof(F) == 4, float64, float32>;
        // The operand has the other width: the run for singles checks narrowing, the one for
        // doubles widening.
        const Other other = random_operand(random, edge_values<Other>());
        ASSERT_EQ(run([&](auto s) { return float_convert<F>(other, s); }),
                  run([&](auto s) { return float_convert_soft<F>(other, s); }))
            << std::hex << other;
        // The conversions to integers take their mode as an argument, drawn apart from the one in
        // the status.
        const auto mode = FloatRoundMode(random() % 6);
        // Both sides are cut to 32 bits before they are widened, so -1 compares as 0xffffffff
        // however each path extends its sign.
        ASSERT_EQ(run([&](auto s) { return uint32_t(float_to_int_scaled<int32_t>(a, mode, 0, s)); }), run([&](auto s) {
                      return uint32_t(SoftIntegral<F>::to_integer(a, mode, 0, 0x80000000u, 0x7fffffff, s));
                  }))
            << std::hex << a << " mode " << int(mode);
        ASSERT_EQ(run([&](auto s) { return float_to_int_scaled<uint64_t>(a, mode, 0, s); }),
                  run([&](auto s) { return SoftIntegral<F>::to_integer(a, mode, 0, 0, UINT64_MAX, s); }))
            << std::hex << a << " mode " << int(mode);
        // The shift keeps the sign and varies the magnitude: by 0 it leaves a full 64-bit value,
        // by 63 only 0 or -1.
        const int64_t integer = int64_t(random()) >> (random() % 64);
        // The software path takes a sign and a magnitude. Negating after the conversion to
        // unsigned gives 5 for -5, and 2^63 for the lowest integer, whose signed negation would
        // overflow.
        ASSERT_EQ(run([&](auto s) { return float_from_int<F>(integer, s); }), run([&](auto s) {
                      return SoftIntegral<F>::from_integer(integer < 0,
                                                           integer < 0 ? -uint64_t(integer) : uint64_t(integer), 0, s);
                  }))
            << integer;
    }
}

TEST(SoftFloat, HostPathsMatchTheSoftwarePathsUnderEveryStatus) {
    check_host_paths<float32>();
    // If the singles have failed, the loop's condition is false from the start and no round runs
    // here.
    check_host_paths<float64>();
}

}  // namespace
}  // namespace zova
