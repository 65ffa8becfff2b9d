// Lane-wise arithmetic on packed 32-bit words.

#include "arm/helpers/vec_packed.h"

namespace zova {
namespace {

/// `op` on each lane of `Bits` bits, modulo the lane.
template <unsigned Bits, class Op>
uint32_t each_lane(uint32_t a, uint32_t b, Op op) {
    constexpr uint32_t MASK = Bits == 32 ? ~uint32_t{0} : (uint32_t{1} << Bits) - 1;
    uint32_t result = 0;
    for (unsigned shift = 0; shift < 32; shift += Bits) {
        result |= (op((a >> shift) & MASK, (b >> shift) & MASK) & MASK) << shift;
    }
    return result;
}

// The adds and subtracts work out the top bit of each lane apart, so that no carry or borrow leaves it.
constexpr uint32_t add_lanes(uint32_t a, uint32_t b, uint32_t top) {
    return ((a & ~top) + (b & ~top)) ^ ((a ^ b) & top);
}
constexpr uint32_t sub_lanes(uint32_t a, uint32_t b, uint32_t top) {
    return ((a | top) - (b & ~top)) ^ ((a ^ ~b) & top);
}

constexpr uint32_t mul(uint32_t a, uint32_t b) { return a * b; }
constexpr uint32_t test(uint32_t a, uint32_t b) { return (a & b) != 0 ? ~uint32_t{0} : 0; }

}  // namespace

uint32_t helper_neon_add_u8(uint32_t a, uint32_t b) { return add_lanes(a, b, 0x80808080); }
uint32_t helper_neon_add_u16(uint32_t a, uint32_t b) { return add_lanes(a, b, 0x80008000); }
uint32_t helper_neon_sub_u8(uint32_t a, uint32_t b) { return sub_lanes(a, b, 0x80808080); }
uint32_t helper_neon_sub_u16(uint32_t a, uint32_t b) { return sub_lanes(a, b, 0x80008000); }
uint32_t helper_neon_mul_u8(uint32_t a, uint32_t b) { return each_lane<8>(a, b, mul); }
uint32_t helper_neon_mul_u16(uint32_t a, uint32_t b) { return each_lane<16>(a, b, mul); }
uint32_t helper_neon_tst_u8(uint32_t a, uint32_t b) { return each_lane<8>(a, b, test); }
uint32_t helper_neon_tst_u16(uint32_t a, uint32_t b) { return each_lane<16>(a, b, test); }
uint32_t helper_neon_tst_u32(uint32_t a, uint32_t b) { return test(a, b); }

}  // namespace zova
