// A set of temporaries, as a bitmap that is cheap to copy, combine and walk.

#pragma once

#include <cstdint>

#include "jit/tcg/value.h"

namespace zova {

/// Globals and constants included.
constexpr unsigned TCG_MAX_TEMPS = 512;

class TCGTempSet {
public:
    static constexpr unsigned WORDS = TCG_MAX_TEMPS / 64;

    /// Members `64 * i` to `64 * i + 63`, for passes that combine several sets a word at a time.
    uint64_t word(unsigned i) const { return words_[i]; }
    uint64_t& word(unsigned i) { return words_[i]; }

    bool test(TCGTempIdx temp) const { return words_[temp / 64] >> (temp % 64) & 1; }
    void set(TCGTempIdx temp) { words_[temp / 64] |= uint64_t{1} << (temp % 64); }
    void reset(TCGTempIdx temp) { words_[temp / 64] &= ~(uint64_t{1} << (temp % 64)); }

    TCGTempSet& operator|=(const TCGTempSet& other) {
        for (unsigned i = 0; i < WORDS; i++) {
            words_[i] |= other.words_[i];
        }
        return *this;
    }

    TCGTempSet& operator&=(const TCGTempSet& other) {
        for (unsigned i = 0; i < WORDS; i++) {
            words_[i] &= other.words_[i];
        }
        return *this;
    }

    TCGTempSet& operator-=(const TCGTempSet& other) {
        for (unsigned i = 0; i < WORDS; i++) {
            words_[i] &= ~other.words_[i];
        }
        return *this;
    }

    /// Removes and returns the lowest member, or 0 when there is none.
    TCGTempIdx take_first() {
        for (unsigned i = 0; i < WORDS; i++) {
            if (const uint64_t word = words_[i]) {
                words_[i] = word & (word - 1);
                return i * 64 + __builtin_ctzll(word);
            }
        }
        return 0;
    }

    template <class Visit>
    void for_each(Visit visit) const {
        for (unsigned i = 0; i < WORDS; i++) {
            for (uint64_t rest = words_[i]; rest != 0; rest &= rest - 1) {
                visit(TCGTempIdx(i * 64 + __builtin_ctzll(rest)));
            }
        }
    }

private:
    uint64_t words_[WORDS] = {};
};

}  // namespace zova
