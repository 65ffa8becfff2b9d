// Guest atomic operations, done with host atomics on guest RAM. What cannot be done that way (a device page, a
// misaligned address) leaves with EXCP_ATOMIC, and the instruction then runs alone as ordinary loads and stores.

#pragma once

#include <cstdint>

#include "machine/memory/memop.h"

namespace zova {

struct ARMCPUState;
struct TCGRuntime;

/// Gives the code generator the helpers for its atomic operations.
void guest_atomic_fill_runtime(TCGRuntime* runtime);

/// Sixteen bytes at once, in the byte order of `oi`, for run-time helpers. The compare-and-swap returns the old value.
__uint128_t cpu_atomic_cmpxchgo_mmu(ARMCPUState* env, uint64_t addr, __uint128_t expected, __uint128_t desired,
                                    MemOpIdx oi, uintptr_t retaddr);
__uint128_t cpu_atomic_ldo_mmu(ARMCPUState* env, uint64_t addr, MemOpIdx oi, uintptr_t retaddr);
void cpu_atomic_sto_mmu(ARMCPUState* env, uint64_t addr, __uint128_t value, MemOpIdx oi, uintptr_t retaddr);

}  // namespace zova
