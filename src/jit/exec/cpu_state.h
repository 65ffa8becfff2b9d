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

/// The bytes before the TLB that make the fields after it end CPUNegativeOffsetState, with no padding after them.
constexpr size_t tlb_lead_padding() {
    constexpr size_t line = alignof(JumpCache::Entry);
    constexpr size_t used = sizeof(JumpCache) + sizeof(CPU*) + sizeof(CPUTLB) + ENV_NEAR_BYTES - sizeof(CPUTLBDescFast);
    return (line - used % line) % line;
}
static_assert(alignof(CPUTLB) <= alignof(CPU*));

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
    /// that its prediction served moves it back; one that it did not serve leaves it.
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

/// Where the victims of an MMU index lie.
constexpr ptrdiff_t env_tlb_victims_offset(int mmu_idx) {
    return env_negative_offset(offsetof(CPUNegativeOffsetState, tlb.desc) + mmu_idx * sizeof(CPUTLBDesc) +
                               offsetof(CPUTLBDesc, vtable));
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
