// Variants of a block: where a guess that the target's translation of some code makes keeps missing, the block's
// own code counts the misses, and the code is translated again in the block's place: first as a probe that also
// counts the guesses, then, from what the probe found, without the guess or with it for good. docs/architecture.md
// describes the design.

#pragma once

#include <cstdint>

#include "jit/exec/engine_cpu.h"
#include "jit/exec/translation_block.h"

namespace zova {

struct ARMCPUState;
struct CPU;

/// In TranslationBlock::variant: the block counts its guesses, VARIANT_PROBE_GUESSES of them, and its misses; then it
/// asks for the variant without the guess where at least three in four of them missed, and otherwise for
/// VARIANT_SETTLED. A guess that misses less often costs less where it misses than the variant would where it holds:
/// a run of double arithmetic that misses its windows costs about 2 ns more than one that tests its results, which
/// costs about 1.5 ns more than one whose windows hold.
inline constexpr uint8_t VARIANT_PROBE = 0x80;
/// In TranslationBlock::variant: the block's guesses were weighed and kept; it counts nothing and asks for nothing.
inline constexpr uint8_t VARIANT_SETTLED = 0x40;
/// The bits that the target may use for guesses that a variant does not make.
inline constexpr uint8_t VARIANT_TARGET_BITS = 0x3f;

/// Misses that have a block that does not probe ask for its probe. A guess that misses fewer times in the whole life
/// of its block costs nothing that a second translation would win back.
inline constexpr uint32_t VARIANT_MISSES = 1024;
/// The guesses that a probe counts.
inline constexpr uint32_t VARIANT_PROBE_GUESSES = 1024;

/// Called by the code that translator_count_miss() emits in `tb`, whose first instruction is at `pc`, when its count
/// reaches VARIANT_MISSES, and by that of translator_end_probe() where a probe has counted its guesses: has the vCPU
/// leave guest code before its next block with a request for the block's variant `variant`, or, at a probe's end,
/// for the one that adds `variant` to the probe's where at least three in four of its guesses missed, else the
/// settled one.
/// Where the vCPU has a request already, the block's counts start again instead.
void helper_variant_ask(ARMCPUState* env, TranslationBlock* tb, uint64_t pc, uint32_t variant);
void helper_variant_probed(ARMCPUState* env, TranslationBlock* tb, uint64_t pc, uint32_t variant);

/// Between blocks: serves the vCPU's request. The block that asked is translated again as the variant that it asked
/// for and published in its place, where it is still what a lookup of its pc would find in the vCPU's present state:
/// it is valid and of the key that the state gives, no flush of the cache has recycled its record, the pc maps to its
/// page, which is seen without a fetch that could fault, and the debugger neither steps the vCPU nor has breakpoints
/// in it, which give the lookups of their pages other compile flags. Leaves by long jump as tb_gen_code() does where
/// the code buffer is full.
void tb_serve_variant_request(CPU* cpu);

inline void tb_serve_variant_requests(CPU* cpu) {
    if (cpu->engine->variant_request.tb) [[unlikely]] {
        tb_serve_variant_request(cpu);
    }
}

}  // namespace zova
