// The functions that compute a pointer authentication code. They depend on nothing but their inputs.

#pragma once

#include <array>
#include <cstdint>

namespace zova {

/// The architected code function, built on the QARMA-64 block cipher. `key0` is the high half of the key.
uint64_t pauth_computepac_architected(uint64_t data, uint64_t modifier, uint64_t key0, uint64_t key1);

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
        Entry& entry = entries_[index(data, modifier)];
        if (entry.data != data || entry.modifier != modifier || entry.key0 != key0 || entry.key1 != key1) {
            entry = {data, modifier, key0, key1, pauth_computepac_architected(data, modifier, key0, key1)};
        }
        return entry.code;
    }

private:
    static constexpr unsigned INDEX_BITS = 8;

    struct Entry {
        uint64_t data;
        uint64_t modifier;
        uint64_t key0;
        uint64_t key1;
        uint64_t code;
    };

    /// Return addresses differ in their low 32 bits and stack pointers in bits 4 to 20 or so: the rotation keeps
    /// them apart before the multiplication mixes them into the top bits.
    static unsigned index(uint64_t data, uint64_t modifier) {
        return static_cast<unsigned>(((data ^ (modifier << 32 | modifier >> 32)) * 0x9e3779b97f4a7c15) >>
                                     (64 - INDEX_BITS));
    }

    std::array<Entry, 1u << INDEX_BITS> entries_;
};

}  // namespace zova
