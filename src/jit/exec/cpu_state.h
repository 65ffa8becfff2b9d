// The engine's part of a vCPU that generated code reaches at negative offsets from the architectural state.

#pragma once

#include <cstddef>
#include <cstdint>

#include "jit/exec/jump_cache.h"
#include "jit/exec/tlb_entry.h"
#include "machine/cpu/icount_decr.h"

namespace zova {

struct ARMCPUState;
struct CPU;

/// Bytes that keep the fields after them at a fixed distance from the end of the state below. No bytes at all where
/// none are needed.
template <size_t N>
struct StatePadding {
    char bytes[N];
};
template <>
struct StatePadding<0> {};

/// How far from its end CPUNegativeOffsetState keeps the fast pair of MMU index 0, the lowest address that generated
/// code reaches with a one-byte displacement (see ENV_REG_BIAS): the pair, then the 16 bytes of fields after the TLB.
inline constexpr size_t ENV_NEAR_BYTES = sizeof(CPUTLBDescFast) + 16;

/// The span of addresses within which the host's first-level cache and its checks of loads against earlier stores tell
/// addresses apart by their low bits alone: two fields whose distance is a multiple of it meet there.
inline constexpr size_t HOST_ALIAS_SPAN = 4096;

/// How far below the architectural state, modulo HOST_ALIAS_SPAN, the jump cache's words from `generation` to
/// `mark_offset` lie: every probe of the jump cache and every predicted jump reads them. Their distance from the
/// state's other fields has moved sqlite3 by a fifth to a quarter (slower with them 2,816, 2,784 or 1,920 bytes below,
/// modulo the span, than at 1,152), where moving the jump cache's entries or its ring of returns made no difference.
/// The padding before the TLB keeps this distance whatever the sizes of the TLB's records, so that a field added to
/// them moves no program's time through it.
inline constexpr size_t JUMP_CACHE_WORDS_DISTANCE = 1152;

/// The bytes before the TLB that make the fields after it end CPUNegativeOffsetState, with no padding after them, and
/// that keep the jump cache's shared words JUMP_CACHE_WORDS_DISTANCE below the state, modulo HOST_ALIAS_SPAN.
constexpr size_t tlb_lead_padding() {
    constexpr size_t line = alignof(JumpCache::Entry);
    constexpr size_t used = sizeof(JumpCache) + sizeof(CPU*) + sizeof(CPUTLB) + ENV_NEAR_BYTES - sizeof(CPUTLBDescFast);
    constexpr size_t lead = (line - used % line) % line;
    constexpr size_t distance = used + lead - offsetof(JumpCache, generation);
    return lead + (HOST_ALIAS_SPAN + JUMP_CACHE_WORDS_DISTANCE - distance % HOST_ALIAS_SPAN) % HOST_ALIAS_SPAN;
}
static_assert(alignof(CPUTLB) <= alignof(CPU*));
static_assert(JUMP_CACHE_WORDS_DISTANCE % alignof(JumpCache::Entry) == 0 &&
              JUMP_CACHE_WORDS_DISTANCE < HOST_ALIAS_SPAN);

/// A CPU object holds this directly before its architectural state, and calls cpu_set_state_pointers() when it is made.
/// What is used most comes last, within reach of a one-byte displacement: the fast pair of MMU index 0, which the TLB
/// ends with, the exit-request word and the top of the ring of return predictions. Aligned as the jump cache's entries
/// are, each on a cache line of its own.
struct alignas(alignof(JumpCache::Entry)) CPUNegativeOffsetState {
    JumpCache jump_cache;
    CPU* cpu;
    [[no_unique_address]] StatePadding<tlb_lead_padding()> padding;
    CPUTLB tlb;
    IcountDecr icount_decr;
    /// The byte offset in the jump cache's `returns` of the last call's prediction. A call moves it on, and the return
    /// that its prediction served moves it back; one that it did not serve leaves it. Generated code moves its low
    /// byte alone, which wraps at the ring's size; the others stay zero.
    uint64_t return_top;
};

/// Turns an offset within CPUNegativeOffsetState into one from the architectural state.
constexpr ptrdiff_t env_negative_offset(size_t offset) {
    return static_cast<ptrdiff_t>(offset) - static_cast<ptrdiff_t>(sizeof(CPUNegativeOffsetState));
}

inline constexpr ptrdiff_t ENV_ICOUNT_DECR_OFFSET = env_negative_offset(offsetof(CPUNegativeOffsetState, icount_decr));
inline constexpr ptrdiff_t ENV_REGION_COUNT_OFFSET = ENV_ICOUNT_DECR_OFFSET + offsetof(IcountDecr, region_count);
inline constexpr ptrdiff_t ENV_RETURN_TOP_OFFSET = env_negative_offset(offsetof(CPUNegativeOffsetState, return_top));
inline constexpr ptrdiff_t ENV_JUMP_CACHE_OFFSET = env_negative_offset(offsetof(CPUNegativeOffsetState, jump_cache));
static_assert((ENV_JUMP_CACHE_OFFSET + ptrdiff_t(offsetof(JumpCache, generation))) % ptrdiff_t(HOST_ALIAS_SPAN) ==
                  -ptrdiff_t(JUMP_CACHE_WORDS_DISTANCE),
              "the jump cache's shared words have left their distance from the state");
static_assert(offsetof(JumpCache, mark_offset) + sizeof(JumpCache::mark_offset) - offsetof(JumpCache, generation) <=
                      alignof(JumpCache::Entry) &&
                  offsetof(JumpCache, relearn_countdown) / alignof(JumpCache::Entry) ==
                      offsetof(JumpCache, generation) / alignof(JumpCache::Entry),
              "the jump cache's shared words no longer share a line");

/// Where the CPUTLBDescFast of an MMU index lies: the pairs are stored from the last index to the first.
constexpr ptrdiff_t env_tlb_fast_offset(int mmu_idx) {
    return env_negative_offset(offsetof(CPUNegativeOffsetState, tlb.fast) +
                               (NB_MMU_MODES - 1 - mmu_idx) * sizeof(CPUTLBDescFast));
}

/// The lowest offset from the architectural state that a one-byte displacement from the state register reaches.
inline constexpr ptrdiff_t ENV_NEAR_START = -ptrdiff_t(ENV_NEAR_BYTES);
static_assert(env_tlb_fast_offset(0) == ENV_NEAR_START && ENV_ICOUNT_DECR_OFFSET > ENV_NEAR_START &&
              ENV_REGION_COUNT_OFFSET > ENV_NEAR_START && ENV_RETURN_TOP_OFFSET > ENV_NEAR_START);

/// Generated code holds the architectural state's address plus this in the register that it reaches the state
/// through, so that a one-byte displacement reaches from the fast pair of MMU index 0 to 207 bytes into the state:
/// the target keeps there what its code uses most. Helpers still get the state's own address.
inline constexpr int32_t ENV_REG_BIAS = int32_t(INT8_MAX + 1 + ENV_NEAR_START);
static_assert(ENV_REG_BIAS > 0 && ENV_REG_BIAS <= INT8_MAX + 1);

/// Where the record of an MMU index's table lies, which points at its victims.
constexpr ptrdiff_t env_tlb_desc_offset(int mmu_idx) {
    return env_negative_offset(offsetof(CPUNegativeOffsetState, tlb.desc) + mmu_idx * sizeof(CPUTLBDesc));
}

inline CPUNegativeOffsetState* env_neg(ARMCPUState* env) { return reinterpret_cast<CPUNegativeOffsetState*>(env) - 1; }
inline CPUTLB* env_tlb(ARMCPUState* env) { return &env_neg(env)->tlb; }

/// The CPU that `env` belongs to.
inline CPU* env_cpu(const ARMCPUState* env) { return (reinterpret_cast<const CPUNegativeOffsetState*>(env) - 1)->cpu; }

/// Where a field of the CPU record lies. That is the same for every CPU, so generated code may rely on it.
ptrdiff_t env_offset_of(const CPU* cpu, const void* field);

/// Ties a new CPU to its architectural state, which `neg` directly precedes.
void cpu_set_state_pointers(CPU* cpu, CPUNegativeOffsetState* neg, ARMCPUState* env);

}  // namespace zova
