// The functions that compute a pointer authentication code. They depend on nothing but their inputs.

#pragma once

#include <array>
#include <cstdint>
#include <utility>

namespace zova {

/// The architected code function, built on the QARMA-64 block cipher. `key0` is the high half of the key.
uint64_t pauth_computepac_architected(uint64_t data, uint64_t modifier, uint64_t key0, uint64_t key1);

/// Whether the architected function runs on the host's byte shuffles, one cell in each byte of a vector, rather
/// than on whole words: set at start from the host's features. Both forms give the same codes.
extern bool pauth_code_on_shuffles;

/// The implementation's own function: a fixed hash of the four words. It never changes, so that codes made before
/// a snapshot or a migration still authenticate after it.
uint64_t pauth_computepac_impdef(uint64_t data, uint64_t modifier, uint64_t key_lo, uint64_t key_hi);

/// The architected codes computed last, each under its four inputs, so that a code asked for again is looked up.
/// A function signs its return address on entry and authenticates the same address under the same stack pointer
/// and key on return, and a function called again from the same place at the same depth asks for the same code.
/// Each CPU has its own, used only by the thread that runs it; it holds nothing that a snapshot needs, since every
/// entry is the function of its inputs.
class PauthCodeCache {
public:
    PauthCodeCache();

    uint64_t architected(uint64_t data, uint64_t modifier, uint64_t key0, uint64_t key1) {
        Set& set = sets_[index(data, modifier)];
        if (set.ways[0].holds(data, modifier, key0, key1)) {
            return set.ways[0].code;
        }
        if (set.ways[1].holds(data, modifier, key0, key1)) {
            std::swap(set.ways[0], set.ways[1]);
            return set.ways[0].code;
        }
        return fill(set, data, modifier, key0, key1);
    }

private:
    static constexpr unsigned INDEX_BITS = 8;

    struct Entry {
        uint64_t data;
        uint64_t modifier;
        uint64_t key0;
        uint64_t key1;
        uint64_t code;

        bool holds(uint64_t d, uint64_t m, uint64_t k0, uint64_t k1) const {
            return ((data ^ d) | (modifier ^ m) | (key0 ^ k0) | (key1 ^ k1)) == 0;
        }
    };

    /// Two entries for each index, the one used last first.
    struct Set {
        std::array<Entry, 2> ways;
    };

    /// Return addresses differ in their low 32 bits and stack pointers in bits 4 to 20 or so: the rotation keeps
    /// them apart before the multiplication mixes them into the top bits.
    static unsigned index(uint64_t data, uint64_t modifier) {
        return static_cast<unsigned>(((data ^ (modifier << 32 | modifier >> 32)) * 0x9e3779b97f4a7c15) >>
                                     (64 - INDEX_BITS));
    }

    uint64_t fill(Set& set, uint64_t data, uint64_t modifier, uint64_t key0, uint64_t key1);

    std::array<Set, 1u << INDEX_BITS> sets_;
};

/// Pointers signed or authenticated last under an instruction key, each with the result both ways, for translated
/// code to find without calling a helper: an entry answers a sign of `plain` with `signed_ptr`, and an authentication
/// of `signed_ptr` with `plain`, while every input that the result follows from is as it holds it: the modifier, the
/// key, SCTLR and TCR of the regime's level (whether the key is enabled, and where the code goes), and the MMU index
/// and key number (`tag`). Only the helpers fill it, after a sign of a canonical pointer or an authentication that
/// passed, so that both ways hold. Nothing ever has to be cleared: a change of any input misses. Each CPU has its
/// own, used only by the thread that runs it; a snapshot needs none of it.
struct PauthPairCache {
    struct Entry {
        uint64_t plain;
        uint64_t signed_ptr;
        uint64_t modifier;
        uint64_t key_lo;
        uint64_t key_hi;
        uint64_t sctlr;
        uint64_t tcr;
        uint64_t tag;  ///< 0 in an entry never filled.
    };
    static constexpr unsigned INDEX_BITS = 10;
    static constexpr unsigned ENTRY_SHIFT = 6;
    static_assert(sizeof(Entry) == 1u << ENTRY_SHIFT);
    /// The bits of a pointer that no code covers (a code starts at bit 16 or above), so that a pointer and its
    /// signed form have the same index.
    static constexpr uint64_t INDEX_POINTER_BITS = 0xffff;
    static constexpr uint64_t INDEX_MULTIPLIER = 0x9e3779b97f4a7c15;

    /// As translated code works it out.
    static unsigned index(uint64_t pointer, uint64_t modifier) {
        return static_cast<unsigned>(((pointer & INDEX_POINTER_BITS) ^ (modifier << 32 | modifier >> 32)) *
                                         INDEX_MULTIPLIER >>
                                     (64 - INDEX_BITS));
    }
    static constexpr uint64_t tag(int core_index, unsigned key_number) {
        return 1 + (static_cast<uint64_t>(core_index) << 1 | key_number);
    }

    std::array<Entry, 1u << INDEX_BITS> entries{};
};

/// Where the code of a pointer goes, bits `top`-1 to `bot` but for bit 55, under the translation controls that the
/// CPU used last: one entry for each kind of pointer and each half of the address space, valid while the stage 1
/// regime and its TCR are those that it was worked out for. Each CPU has its own, and a snapshot needs none of it.
struct PauthFieldCache {
    struct Entry {
        bool valid = false;
        unsigned regime = 0;  ///< An ARMMMUIdx.
        uint64_t tcr = 0;
        unsigned bot = 0;
        unsigned top = 0;
    };

    /// By pointer kind (instruction, data), then by bit 55 of the pointer.
    Entry entries[2][2];

    /// The stage 1 regime and its level for the block's MMU index that the CPU used last, which follow from the
    /// index alone but for EL0's regime, which is never kept here.
    struct Regime {
        int core_index = -1;
        unsigned stage1 = 0;  ///< An ARMMMUIdx.
        int el = 0;
    };
    Regime regime;
};

}  // namespace zova
