// Guest atomic operations, done with host atomics on guest RAM. What cannot be done that way (a device page, a
// misaligned address) leaves with EXCP_ATOMIC, and the instruction then runs alone as ordinary loads and stores.

#pragma once

#include <cstdint>

#include "machine/memory/memop.h"

namespace zova {

struct ARMCPUState;

enum class AtomicOp { Xchg, Add, And, Or, Xor, Smin, Umin, Smax, Umax };

/// Whether a read-modify-write returns what it found or what it left.
enum class AtomicResult { Old, New };

/// For generated code, which calls these directly. Operands are cut to the access size. Results are zero-extended,
/// except that the signed minimum and maximum sign-extend.
using AtomicRmwHelper = uint64_t (*)(ARMCPUState* env, uint64_t addr, uint64_t operand, MemOpIdx oi);
using AtomicCmpxchgHelper = uint64_t (*)(ARMCPUState* env, uint64_t addr, uint64_t expected, uint64_t desired,
                                         MemOpIdx oi);

/// The helper for the size and byte order of `memop`.
AtomicRmwHelper atomic_rmw_helper(AtomicOp op, AtomicResult result, MemOp memop);
AtomicCmpxchgHelper atomic_cmpxchg_helper(MemOp memop);

/// Sixteen bytes at once, in the byte order of `oi`, for run-time helpers. The compare-and-swap returns the old value.
__uint128_t cpu_atomic_cmpxchgo_mmu(ARMCPUState* env, uint64_t addr, __uint128_t expected, __uint128_t desired,
                                    MemOpIdx oi, uintptr_t retaddr);
__uint128_t cpu_atomic_ldo_mmu(ARMCPUState* env, uint64_t addr, MemOpIdx oi, uintptr_t retaddr);
void cpu_atomic_sto_mmu(ARMCPUState* env, uint64_t addr, __uint128_t value, MemOpIdx oi, uintptr_t retaddr);

}  // namespace zova
