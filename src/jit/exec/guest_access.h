// Guest loads and stores through the soft TLB: the slow paths of generated code, and accesses for run-time helpers.
//
// All of them run on the vCPU's own thread and leave by long jump when the guest faults. `retaddr` is the host return
// address into generated code, or 0 when the guest state is already exact. `T` is an integer of 1, 2, 4 or 8 bytes.

#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "jit/exec/tlb_entry.h"
#include "machine/memory/memop.h"

namespace zova {

struct ARMCPUState;
struct CPU;
struct TCGRuntime;

/// Gives the code generator the slow paths of its loads and stores. They do not report to plugins, as the others do.
void guest_access_fill_runtime(TCGRuntime* runtime);

/// With the alignment and MMU index of `oi`, whose size and byte order must agree with `T` and `Order`.
template <class T, std::endian Order = std::endian::little>
T cpu_load_mmu(ARMCPUState* env, uint64_t addr, MemOpIdx oi, uintptr_t retaddr);
template <class T, std::endian Order = std::endian::little>
void cpu_store_mmu(ARMCPUState* env, uint64_t addr, std::type_identity_t<T> value, MemOpIdx oi, uintptr_t retaddr);

/// With a given MMU index and no alignment requirement.
template <class T, std::endian Order = std::endian::little>
T cpu_load_mmuidx(ARMCPUState* env, uint64_t addr, int mmu_idx, uintptr_t retaddr);
template <class T, std::endian Order = std::endian::little>
void cpu_store_mmuidx(ARMCPUState* env, uint64_t addr, std::type_identity_t<T> value, int mmu_idx, uintptr_t retaddr);

/// With the CPU's current MMU index and no alignment requirement.
template <class T, std::endian Order = std::endian::little>
T cpu_load_data(ARMCPUState* env, uint64_t addr, uintptr_t retaddr);
template <class T, std::endian Order = std::endian::little>
void cpu_store_data(ARMCPUState* env, uint64_t addr, std::type_identity_t<T> value, uintptr_t retaddr);

/// An instruction fetch, little-endian, for the translators. `T` is unsigned.
template <class T>
T cpu_load_code(ARMCPUState* env, uint64_t addr);

/// Raises the target's alignment fault.
[[noreturn]] void cpu_unaligned_access(CPU* cpu, uint64_t addr, MMUAccessType access_type, int mmu_idx,
                                       uintptr_t retaddr);

}  // namespace zova
