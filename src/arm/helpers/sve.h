// What every SVE and SME helper assumes: the images of the Z and P registers, the descriptors, the predicated element
// loops, the mask tables that turn predicate bits into byte masks, and the predicate-test flags word.
//
// A helper gets pointers to register images inside the CPU state and a descriptor as its last argument. A Z image
// is 256 bytes, of which the first VL are live; element i of esz bytes is at byte offset i * esz, little-endian. A P
// image (and FFR) has one bit for each vector byte: bit k of the image governs byte k, and an element is governed by
// the bit of its lowest byte. Bits of a P image at and above VL / 8 bytes are zero, which every writer keeps, so
// that a scan may read whole 64-bit words. Images are reached through memcpy, since the byte, halfword, word and
// doubleword views alias one another.
//
// Vector helpers take a SimdDesc whose operation size is VL; helpers on predicates alone take a PredDesc. Elements
// are processed in increasing order, and an element's operands are read before its result is written, so element-
// wise helpers may have their destination among their sources. Inactive elements of a merging destination keep
// their old value. A helper writes only the first VL bytes of a Z image: there is no tail to clear.

#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "arm/helpers/vec.h"
#include "arm/helpers/vec_ops.h"
#include "jit/tcg/helper.h"
#include "jit/tcg/lanes.h"
#include "jit/tcg/simd_desc.h"

namespace zova {

// The predicate descriptor: bits 0-5 the predicate size in bytes, bits 6-7 the element size, bits 8 up the data.

using PredDesc = uint32_t;

constexpr unsigned PRED_ESZ_SHIFT = 6;
constexpr unsigned PRED_DATA_SHIFT = 8;

constexpr PredDesc pred_desc(unsigned bytes, unsigned esz, int32_t data = 0) {
    return bytes | esz << PRED_ESZ_SHIFT | uint32_t(data) << PRED_DATA_SHIFT;
}
constexpr intptr_t pred_desc_oprsz(PredDesc desc) { return desc & 0x3f; }
constexpr unsigned pred_desc_esz(PredDesc desc) { return (desc >> PRED_ESZ_SHIFT) & 3; }
constexpr int32_t pred_desc_data(PredDesc desc) { return int32_t(desc) >> PRED_DATA_SHIFT; }

/// The largest predicate, in bytes and in 64-bit words.
constexpr intptr_t SVE_PRED_MAX_BYTES = VEC_MAX_BYTES / 8;
constexpr intptr_t SVE_PRED_MAX_WORDS = SVE_PRED_MAX_BYTES / 8;

// Mask tables.

/// The predicate bits that govern elements of 2^esz bytes, for esz 0 to 4.
inline constexpr uint64_t pred_elem_mask[5] = {0xffffffffffffffff, 0x5555555555555555, 0x1111111111111111,
                                               0x0101010101010101, 0x0001000100010001};

namespace sve_detail {

/// Element j of size `bytes` of the entry is all ones if bit j * bytes of the index is set.
template <size_t N>
constexpr std::array<uint64_t, N> make_bytemask(unsigned bytes) {
    std::array<uint64_t, N> table{};
    for (size_t p = 0; p < N; p++) {
        // Indices with a bit set off the element grid are never used.
        if (p & ~(pred_elem_mask[std::countr_zero(bytes)] & 0xff)) {
            continue;
        }
        for (unsigned j = 0; j < 8; j += bytes) {
            if (p >> j & 1) {
                table[p] |= (bytes == 8 ? ~uint64_t{0} : ((uint64_t{1} << (8 * bytes)) - 1)) << (8 * j);
            }
        }
    }
    return table;
}

}  // namespace sve_detail

/// For a predicate byte p: the mask of the vector bytes that it governs, for byte elements.
inline constexpr auto pred_bytemask_b = sve_detail::make_bytemask<256>(1);
/// Indexed by p AND 0x55, for halfwords.
inline constexpr auto pred_bytemask_h = sve_detail::make_bytemask<0x56>(2);
/// Indexed by p AND 0x11, for words.
inline constexpr auto pred_bytemask_s = sve_detail::make_bytemask<0x12>(4);

static_assert(pred_bytemask_b[0x05] == 0x0000000000ff00ff);
static_assert(pred_bytemask_h[0x11] == 0x0000ffff0000ffff);
static_assert(pred_bytemask_s[0x11] == ~uint64_t{0} && pred_bytemask_s[0x10] == 0xffffffff00000000);

/// The mask of the bytes of active elements of 2^esz bytes among the 8 that predicate byte p governs.
constexpr uint64_t pred_bytemask(unsigned esz, uint8_t p) {
    switch (esz) {
    case 0: return pred_bytemask_b[p];
    case 1: return pred_bytemask_h[p & 0x55];
    case 2: return pred_bytemask_s[p & 0x11];
    default: return p & 1 ? ~uint64_t{0} : 0;
    }
}

// Predicate images.

inline uint64_t pred_word(const void* p, intptr_t word) { return lane_get<uint64_t>(p, word); }
inline void pred_set_word(void* p, intptr_t word, uint64_t value) { lane_set<uint64_t>(p, word, value); }
inline uint8_t pred_byte(const void* p, intptr_t byte) { return lane_get<uint8_t>(p, byte); }

/// Whether the element of 2^esz bytes at element index `i` is active.
inline bool pred_active(const void* p, unsigned esz, intptr_t i) {
    const intptr_t bit = i << esz;
    return pred_byte(p, bit / 8) >> (bit % 8) & 1;
}

/// Calls f(i) for every active element i of type T in the first `oprsz` bytes, in increasing order.
template <class T, class F>
inline void sve_for_each_active(const void* pg, intptr_t oprsz, F f) {
    if constexpr (sizeof(T) == 8) {
        for (intptr_t i = 0; i < oprsz / 8; i++) {
            if (pred_byte(pg, i) & 1) {
                f(i);
            }
        }
    } else {
        for (intptr_t byte = 0; byte < oprsz; byte += 16) {
            uint32_t bits = lane_get<uint16_t>(pg, byte / 16);
            for (intptr_t at = 0; at < 16 && bits != 0; at += sizeof(T), bits >>= sizeof(T)) {
                if (bits & 1) {
                    f((byte + at) / intptr_t{sizeof(T)});
                }
            }
        }
    }
}

// The flags word of a predicate test. Bit 31: the first active element is true. Bit 1: some active element is true.
// Bit 0: the last active element is false, or none is active. Bit 2: the first active element has been seen.
// A test starts from PREDTEST_INIT and walks the words from the lowest.

constexpr uint32_t PREDTEST_INIT = 1;
constexpr uint32_t PREDTEST_SEEN = 4;

/// Folds the word of d and g that comes after those already folded into `flags`.
constexpr uint32_t predtest_word_fwd(uint64_t d, uint64_t g, uint32_t flags) {
    if (g != 0) {
        if (!(flags & PREDTEST_SEEN)) {
            flags |= (d & (g & -g)) != 0 ? 0x80000000u | PREDTEST_SEEN : PREDTEST_SEEN;
        }
        flags |= (d & g) != 0 ? 2 : 0;
        flags = (flags & ~1u) | ((d & std::bit_floor(g)) == 0 ? 1 : 0);
    }
    return flags;
}

/// The test of `words` words of d under g.
inline uint32_t predtest_words(const void* d, const void* g, intptr_t words) {
    uint32_t flags = PREDTEST_INIT;
    for (intptr_t i = 0; i < words; i++) {
        flags = predtest_word_fwd(pred_word(d, i), pred_word(g, i), flags);
    }
    return flags;
}

/// Collects a predicate result of up to the largest size, so that it can be written when every input was read.
struct SvePredResult {
    uint64_t words[SVE_PRED_MAX_WORDS] = {};
    void set_bit(intptr_t bit) { words[bit / 64] |= uint64_t{1} << (bit % 64); }
    /// Writes the predicate of `bytes` bytes, zero up to the largest size.
    void store(void* d) const { std::memcpy(d, words, sizeof(words)); }
};

// Registry names. A helper of a family is an instance of a template, and its emitter is made with the name that
// dumps of translated code show for it: sve_helper<sve_zpzz<uint8_t, VecAdd>, "sve_add_zpzz_b">. The C++ signature
// gives the argument types, as for every helper.

/// `Name` with `suffix` appended, as "_b" or "_mte".
template <TCGHelperName Name, size_t M>
constexpr auto sve_helper_name_with(const char (&suffix)[M]) {
    char joined[Name.capacity + M - 1] = {};
    const size_t length = Name.length();
    for (size_t i = 0; i < length; i++) {
        joined[i] = Name.text[2 + i];
    }
    for (size_t i = 0; i < M; i++) {
        joined[length + i] = suffix[i];
    }
    return TCGHelperName<Name.capacity + M - 1>(joined);
}

/// A name made of pieces, as the memory helpers have them: each piece may be empty.
template <size_t N = 40>
constexpr TCGHelperName<N> sve_helper_name_of(std::initializer_list<const char*> pieces) {
    return tcg_helper_name_of<N>(pieces);
}

/// The name with the letter of an element size of 2^esz bytes: b, h, s, d, q.
template <TCGHelperName Name, unsigned Esz>
constexpr auto sve_sized_name() {
    constexpr char suffixes[5][3] = {"_b", "_h", "_s", "_d", "_q"};
    return sve_helper_name_with<Name>(suffixes[Esz]);
}

/// The registry record of helper F under its name.
template <auto F, TCGHelperName Name, unsigned Flags = TCG_CALL_NO_READ_GLOBALS>
inline constexpr const TCGHelperInfo& sve_helper_info = tcg_named_helper_info<F, Name, Flags>;

/// The emitter of calls to F, under its name.
template <auto F, TCGHelperName Name, unsigned Flags = TCG_CALL_NO_READ_GLOBALS>
inline constexpr auto sve_helper = tcg_named_helper<F, Name, Flags>;

// The helpers of this header, and the families of vec.h's element operations over predicates.

// clang-format off
/// The flags word of one 64-bit word of d under g.
ZOVA_HELPER(sve_predtest1, TCG_CALL_PURE, uint32_t, (uint64_t d, uint64_t g));
/// The same for `words` words of the two predicate images.
ZOVA_HELPER(sve_predtest, TCG_CALL_NO_READ_GLOBALS | TCG_CALL_NO_SIDE_EFFECTS, uint32_t, (const void* d, const void* g, uint32_t words));
/// WHILE: sets the elements of the PredDesc's size whose predicate bits lie below `bytes` (sve_whilel) or at or above
/// the predicate length less `bytes` (sve_whileg), clears the others, and returns the flags of a test of the result
/// under an all-true predicate of that size.
ZOVA_HELPER(sve_whilel, TCG_CALL_NO_READ_GLOBALS, uint32_t, (void* d, uint32_t bytes, uint32_t pred_desc));
ZOVA_HELPER(sve_whileg, TCG_CALL_NO_READ_GLOBALS, uint32_t, (void* d, uint32_t bytes, uint32_t pred_desc));
/// The number of active elements of Pn under Pg, of the PredDesc's size.
ZOVA_HELPER(sve_cntp, TCG_CALL_PURE, uint64_t, (const void* pn, const void* pg, uint32_t pred_desc));
/// BRKA and BRKB (`Before`), zeroing or merging (`Merge`) into d: the active elements of g up to the first true one
/// of n, including it for BRKA. The flag-setting forms return the flags of a test of d under g.
template <bool Before, bool Merge>
void sve_brk(void* d, const void* n, const void* g, uint32_t pred_desc);
template <bool Before, bool Merge>
uint32_t sve_brks(void* d, const void* n, const void* g, uint32_t pred_desc);
/// BRKN: d becomes all false unless the last active element of n under g is true.
ZOVA_HELPER(sve_brkn, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, const void* g, uint32_t pred_desc));
ZOVA_HELPER(sve_brkns, TCG_CALL_NO_READ_GLOBALS, uint32_t, (void* d, const void* n, const void* g, uint32_t pred_desc));
/// BRKPA and BRKPB (`Before`): a break of m under g, or all false when the last active element of n is false.
template <bool Before>
void sve_brkp(void* d, const void* n, const void* m, const void* g, uint32_t pred_desc);
template <bool Before>
uint32_t sve_brkps(void* d, const void* n, const void* m, const void* g, uint32_t pred_desc);
/// PFIRST sets the first active element of g in d; PNEXT makes d the next active element after its last true one.
/// Both return the flags of a test of d under g.
ZOVA_HELPER(sve_pfirst, TCG_CALL_NO_READ_GLOBALS, uint32_t, (void* d, const void* g, uint32_t pred_desc));
ZOVA_HELPER(sve_pnext, TCG_CALL_NO_READ_GLOBALS, uint32_t, (void* d, const void* g, uint32_t pred_desc));
/// The offset of the last active element of the size in the PredDesc, or -1 when none is active.
ZOVA_HELPER(sve_last_active_element, TCG_CALL_PURE, int32_t, (const void* pg, uint32_t pred_desc));
// clang-format on

/// The predicate logic operations: a result word from the words of n, m and the governing g.
struct PredAnd {
    uint64_t operator()(uint64_t n, uint64_t m, uint64_t g) const { return n & m & g; }
};
struct PredBic {
    uint64_t operator()(uint64_t n, uint64_t m, uint64_t g) const { return n & ~m & g; }
};
struct PredEor {
    uint64_t operator()(uint64_t n, uint64_t m, uint64_t g) const { return (n ^ m) & g; }
};
struct PredSel {
    uint64_t operator()(uint64_t n, uint64_t m, uint64_t g) const { return (n & g) | (m & ~g); }
};
struct PredOrr {
    uint64_t operator()(uint64_t n, uint64_t m, uint64_t g) const { return (n | m) & g; }
};
struct PredOrn {
    uint64_t operator()(uint64_t n, uint64_t m, uint64_t g) const { return (n | ~m) & g; }
};
struct PredNor {
    uint64_t operator()(uint64_t n, uint64_t m, uint64_t g) const { return ~(n | m) & g; }
};
struct PredNand {
    uint64_t operator()(uint64_t n, uint64_t m, uint64_t g) const { return ~(n & m) & g; }
};

/// sve_and_pppp and its kin: the operation size of the SimdDesc, a multiple of 8, in whole words.
template <class Op>
void sve_pred_logic(void* d, const void* n, const void* m, const void* g, SimdDesc desc) {
    for (intptr_t i = 0, words = simd_oprsz(desc) / 8; i < words; i++) {
        pred_set_word(d, i, Op{}(pred_word(n, i), pred_word(m, i), pred_word(g, i)));
    }
}

}  // namespace zova
