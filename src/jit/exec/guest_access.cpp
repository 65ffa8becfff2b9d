// Guest loads and stores that miss the inline probe: refills, alignment faults, watchpoints, devices, ROM, pages with
// translated code, and accesses that span two pages.

#include "jit/exec/guest_access.h"

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/assertions.h"
#include "base/util/byte_order.h"
#include "jit/exec/cpu_loop.h"
#include "jit/exec/cpu_ops.h"
#include "jit/exec/debug_points.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/target.h"
#include "jit/exec/tb_gen.h"
#include "jit/exec/tlb_internal.h"
#include "jit/plugins/hooks.h"
#include "jit/tcg/helper.h"
#include "jit/tcg/runtime.h"
#include "machine/memory/mmio.h"

namespace zova {
namespace {

using enum std::endian;

template <class T, std::endian Order>
constexpr MemOp MEMOP = size_memop(sizeof(T)) | (Order == big && sizeof(T) > 1 ? MO_BE : MO_LE);

struct Access {
    uint64_t addr;
    MMUAccessType type;
    int mmu_idx;
    uintptr_t retaddr;
};

bool crosses_page(uint64_t addr, unsigned size) { return target_page_offset(addr) + size > TARGET_PAGE_SIZE; }

/// An access that is not naturally aligned is done in one piece only within a page of plain RAM.
template <class T>
bool needs_split(uint64_t addr, int flags) {
    return addr % sizeof(T) != 0 && ((flags & ~TLB_NOTDIRTY) || crosses_page(addr, sizeof(T)));
}

void check_alignment(ARMCPUState* env, MemOpIdx oi, const Access& access) {
    if (access.addr & bit_mask(0, memop_alignment_bits(get_memop(oi)))) [[unlikely]] {
        cpu_unaligned_access(env_cpu(env), access.addr, access.type, access.mmu_idx, access.retaddr);
    }
}

/// `full` is a copy, since the device may flush the TLB. Returns the value of a read.
uint64_t tlb_io_access(CPU* cpu, CPUTLBEntryFull full, const Access& access, MemOp op, uint64_t value) {
    const MemoryRegionSection* section = full.section;
    const hwaddr offset = access.addr + full.xlat_section;
    const hwaddr phys_addr = offset - section->offset_within_region + section->offset_within_address_space;
    if (!cpu->can_do_io) {
        cpu_io_recompile(cpu, access.retaddr);
    }
    cpu->mem_io_pc = access.retaddr;
    if (full.attrs.swap_bytes && memop_size(op) > 1) {
        op ^= MO_BSWAP;
    }

    // No guard: the device may leave by long jump, and then the execution loop releases the lock.
    const bool take_lock = !zova_mutex_iothread_locked();
    if (take_lock) {
        zova_mutex_lock_iothread();
    }
    // The device may flush this TLB, and the views that its entries hold may then go while the section is left:
    // nothing of the entry is used after the access. A long jump out of the device leaves the section's depth for
    // the execution loop to put back.
    MemoryRegion* const mr = section->mr;
    MemTxResult result;
    {
        const RcuReadPause outside;
        result = access.type == MMU_DATA_STORE ? memory_region_io_write(mr, offset, value, op, full.attrs)
                                               : memory_region_io_read(mr, offset, &value, op, full.attrs);
    }
    cpu->engine->saved_iotlb = {mr, phys_addr};
    const auto failed = cpu->cc->tcg_ops->do_transaction_failed;
    if (result != MEMTX_OK && failed && !cpu->ignore_memory_transaction_failures) [[unlikely]] {
        failed(cpu, phys_addr, access.addr, memop_size(op), access.type, access.mmu_idx, full.attrs, result,
               access.retaddr);
    }
    if (take_lock) {
        zova_mutex_unlock_iothread();
    }
    return value;
}

/// An IOMMU can refuse an access that the CPU's own translation allows. That is a failed transaction.
uint64_t refuse_access(CPU* cpu, const TlbSlot& slot, const Access& access, MemOp op) {
    CPUTLBEntryFull full = *slot.full;
    full.section = full.section->fv->dispatch->unassigned_section();
    full.xlat_section = full.phys_addr - (access.addr & TARGET_PAGE_MASK);
    return tlb_io_access(cpu, full, access, op, 0);
}

uint64_t device_access(CPU* cpu, const TlbSlot& slot, const Access& access, MemOp op, uint64_t value = 0) {
    if (slot.comparator(access.type) == TLB_NO_ACCESS) [[unlikely]] {
        return refuse_access(cpu, slot, access, op);
    }
    return tlb_io_access(cpu, *slot.full, access, op, value);
}

void check_watchpoint(CPU* cpu, const TlbSlot& slot, const Access& access, unsigned size) {
    // For a fetch the bit is TLB_BREAKPOINT, which the fetch itself need not act on.
    if ((slot.flags & TLB_WATCHPOINT) && access.type != MMU_INST_FETCH) {
        const int kind = access.type == MMU_DATA_STORE ? BP_MEM_WRITE : BP_MEM_READ;
        cpu_check_watchpoint(cpu, access.addr, size, slot.full->attrs, kind, access.retaddr);
    }
}

template <class T, std::endian Order, MMUAccessType Type>
T tlb_load_slow(ARMCPUState* env, uint64_t addr, MemOpIdx oi, uintptr_t retaddr);

/// Combines the two aligned words that hold the bytes, reading the lower one first.
template <class T, std::endian Order, MMUAccessType Type>
[[gnu::noinline]] T load_split(ARMCPUState* env, uint64_t addr, MemOpIdx oi, uintptr_t retaddr) {
    const unsigned offset = addr % sizeof(T);
    const uint64_t lower = tlb_load_slow<T, Order, Type>(env, addr - offset, oi, retaddr);
    const uint64_t upper = tlb_load_slow<T, Order, Type>(env, addr - offset + sizeof(T), oi, retaddr);
    const unsigned skipped = 8 * offset;
    const unsigned rest = 8 * sizeof(T) - skipped;
    return Order == little ? lower >> skipped | upper << rest : lower << skipped | upper >> rest;
}

template <class T, std::endian Order, MMUAccessType Type>
T tlb_load_slow(ARMCPUState* env, uint64_t addr, MemOpIdx oi, uintptr_t retaddr) {
    const Access access{addr, Type, int(get_mmuidx(oi)), retaddr};
    check_alignment(env, oi, access);
    const TlbSlot slot = tlb_lookup(env, addr, sizeof(T), Type, access.mmu_idx, retaddr);
    if (needs_split<T>(addr, slot.flags)) [[unlikely]] {
        return load_split<T, Order, Type>(env, addr, oi, retaddr);
    }
    if (slot.flags) [[unlikely]] {
        check_watchpoint(env_cpu(env), slot, access, sizeof(T));
        if (slot.flags & TLB_MMIO) {
            return device_access(env_cpu(env), slot, access, MEMOP<T, Order>);
        }
    }
    const T value = to_order<Order>(load_unaligned<T>(slot.host(addr)));
    return slot.flags & TLB_BSWAP ? byte_swap(value) : value;
}

template <class T, std::endian Order>
void tlb_store_slow(ARMCPUState* env, uint64_t addr, T value, MemOpIdx oi, uintptr_t retaddr);

/// Stores the low `size` bytes of `bytes`, lowest first. Both pages are checked before anything is written.
[[gnu::noinline]] void tlb_store_bytewise(ARMCPUState* env, const Access& access, uint64_t bytes, unsigned size) {
    const uint64_t second_page = (access.addr + size) & TARGET_PAGE_MASK;
    const unsigned second_size = crosses_page(access.addr, size) ? access.addr + size - second_page : 0;
    const auto lookup = [&](uint64_t addr, unsigned length) {
        return tlb_lookup(env, addr, length, MMU_DATA_STORE, access.mmu_idx, access.retaddr);
    };

    if (second_size) {
        lookup(second_page, second_size);
    }
    if (!env_cpu(env)->watchpoints.empty()) {
        check_watchpoint(env_cpu(env), lookup(access.addr, size), access, size - second_size);
        if (second_size) {
            const Access second{second_page, MMU_DATA_STORE, access.mmu_idx, access.retaddr};
            check_watchpoint(env_cpu(env), lookup(second_page, second_size), second, second_size);
        }
    }

    const MemOpIdx oi = make_memop_idx(MO_UB, access.mmu_idx);
    for (unsigned i = 0; i < size; i++) {
        tlb_store_slow<uint8_t, little>(env, access.addr + i, bytes >> (8 * i), oi, access.retaddr);
    }
}

template <class T, std::endian Order>
void tlb_store_slow(ARMCPUState* env, uint64_t addr, T value, MemOpIdx oi, uintptr_t retaddr) {
    const Access access{addr, MMU_DATA_STORE, int(get_mmuidx(oi)), retaddr};
    check_alignment(env, oi, access);
    const TlbSlot slot = tlb_lookup(env, addr, sizeof(T), MMU_DATA_STORE, access.mmu_idx, retaddr);
    if (needs_split<T>(addr, slot.flags)) [[unlikely]] {
        return tlb_store_bytewise(env, access, to_order<Order>(value), sizeof(T));
    }
    if (slot.flags) [[unlikely]] {
        CPU* cpu = env_cpu(env);
        check_watchpoint(cpu, slot, access, sizeof(T));
        if (slot.flags & TLB_MMIO) {
            device_access(cpu, slot, access, MEMOP<T, Order>, value);
            return;
        }
        if (slot.flags & TLB_DISCARD_WRITE) {
            return;
        }
        if (slot.flags & TLB_NOTDIRTY) {
            notdirty_write_access(cpu, addr, sizeof(T), slot.full);
        }
        if (slot.flags & TLB_BSWAP) {
            value = byte_swap(value);
        }
        if (slot.flags & TLB_NOTDIRTY) [[unlikely]] {
            store_unaligned<T>(slot.host(addr), to_order<Order>(value));
            // Translated code that another vCPU read from the old bytes goes at once: a jump to a block above this
            // one passes over the test for exit requests, so the next block may come long after.
            tlb_finish_code_stores(cpu);
            return;
        }
    }
    store_unaligned<T>(slot.host(addr), to_order<Order>(value));
}

template <class T, std::endian Order>
uint64_t helper_load_mmu(void* env, uint64_t addr, MemOpIdx oi, uintptr_t retaddr) {
    return tlb_load_slow<T, Order, MMU_DATA_LOAD>(static_cast<ARMCPUState*>(env), addr, oi, retaddr);
}

template <class T, std::endian Order>
void helper_store_mmu(void* env, uint64_t addr, uint64_t value, MemOpIdx oi, uintptr_t retaddr) {
    tlb_store_slow<T, Order>(static_cast<ARMCPUState*>(env), addr, value, oi, retaddr);
}

/// Before the first unit of a pair of stores across two pages is stored, or of the first pair of an instruction's
/// stores across two, whose last byte is at `last`: the first unit's alignment and the first page are checked, then
/// the second page, so that a fault on either leaves every unit unstored, and the first page's fault comes first, as
/// it would from the first unit. The stores after it check watchpoints and devices.
void helper_store_pair_check(void* env_pointer, uint64_t addr, uint64_t last, MemOpIdx oi, uintptr_t retaddr) {
    auto* env = static_cast<ARMCPUState*>(env_pointer);
    const Access access{addr, MMU_DATA_STORE, int(get_mmuidx(oi)), retaddr};
    check_alignment(env, oi, access);
    const uint64_t second_page = last & TARGET_PAGE_MASK;
    if (second_page == (addr & TARGET_PAGE_MASK)) {
        return;
    }
    tlb_lookup(env, addr, int(second_page - addr), MMU_DATA_STORE, access.mmu_idx, retaddr);
    tlb_lookup(env, second_page, int(last - second_page + 1), MMU_DATA_STORE, access.mmu_idx, retaddr);
}

void helper_store_pair_probe(ARMCPUState* env, uint64_t addr, uint64_t last, uint32_t oi) {
    helper_store_pair_check(env, addr, last, oi, HOST_RETURN_ADDRESS());
}

template <class... T>
void fill_slow_paths(TCGRuntime* runtime) {
    const auto fill = [runtime]<class U>(U) {
        constexpr int size = size_memop(sizeof(U));
        runtime->load[false][size] = helper_load_mmu<U, little>;
        runtime->load[true][size] = helper_load_mmu<U, big>;
        runtime->store[false][size] = helper_store_mmu<U, little>;
        runtime->store[true][size] = helper_store_mmu<U, big>;
    };
    (fill(T{}), ...);
}

}  // namespace

void guest_access_fill_runtime(TCGRuntime* runtime) {
    fill_slow_paths<uint8_t, uint16_t, uint32_t, uint64_t>(runtime);
    runtime->store_pair_check = helper_store_pair_check;
    runtime->store_pair_probe = &tcg_helper_info<helper_store_pair_probe, TCG_CALL_NO_WRITE_GLOBALS>;
}

void cpu_unaligned_access(CPU* cpu, uint64_t addr, MMUAccessType access_type, int mmu_idx, uintptr_t retaddr) {
    cpu->cc->tcg_ops->do_unaligned_access(cpu, addr, access_type, mmu_idx, retaddr);
    assert_not_reached();
}

template <class T, std::endian Order>
T cpu_load_mmu(ARMCPUState* env, uint64_t addr, MemOpIdx oi, uintptr_t retaddr) {
    const T value = tlb_load_slow<std::make_unsigned_t<T>, Order, MMU_DATA_LOAD>(env, addr, oi, retaddr);
    plugin_report_access(env_cpu(env), addr, oi, PLUGIN_ACCESS_READ);
    return value;
}

template <class T, std::endian Order>
void cpu_store_mmu(ARMCPUState* env, uint64_t addr, std::type_identity_t<T> value, MemOpIdx oi, uintptr_t retaddr) {
    tlb_store_slow<std::make_unsigned_t<T>, Order>(env, addr, value, oi, retaddr);
    plugin_report_access(env_cpu(env), addr, oi, PLUGIN_ACCESS_WRITE);
}

template <class T, std::endian Order>
T cpu_load_mmuidx(ARMCPUState* env, uint64_t addr, int mmu_idx, uintptr_t retaddr) {
    return cpu_load_mmu<T, Order>(env, addr, make_memop_idx(MEMOP<T, Order>, mmu_idx), retaddr);
}

template <class T, std::endian Order>
void cpu_store_mmuidx(ARMCPUState* env, uint64_t addr, std::type_identity_t<T> value, int mmu_idx, uintptr_t retaddr) {
    cpu_store_mmu<T, Order>(env, addr, value, make_memop_idx(MEMOP<T, Order>, mmu_idx), retaddr);
}

template <class T, std::endian Order>
T cpu_load_data(ARMCPUState* env, uint64_t addr, uintptr_t retaddr) {
    return cpu_load_mmuidx<T, Order>(env, addr, target_mmu_index(env), retaddr);
}

template <class T, std::endian Order>
void cpu_store_data(ARMCPUState* env, uint64_t addr, std::type_identity_t<T> value, uintptr_t retaddr) {
    cpu_store_mmuidx<T, Order>(env, addr, value, target_mmu_index(env), retaddr);
}

template <class T>
T cpu_load_code(ARMCPUState* env, uint64_t addr) {
    const MemOpIdx oi = make_memop_idx(MEMOP<T, little>, target_mmu_index(env));
    return tlb_load_slow<T, little, MMU_INST_FETCH>(env, addr, oi, 0);
}

// clang-format off
#define INSTANTIATE_ORDER(T, Order) \
    template T cpu_load_mmu<T, Order>(ARMCPUState*, uint64_t, MemOpIdx, uintptr_t); \
    template T cpu_load_mmuidx<T, Order>(ARMCPUState*, uint64_t, int, uintptr_t); \
    template T cpu_load_data<T, Order>(ARMCPUState*, uint64_t, uintptr_t); \
    template void cpu_store_mmu<T, Order>(ARMCPUState*, uint64_t, T, MemOpIdx, uintptr_t); \
    template void cpu_store_mmuidx<T, Order>(ARMCPUState*, uint64_t, T, int, uintptr_t); \
    template void cpu_store_data<T, Order>(ARMCPUState*, uint64_t, T, uintptr_t)
#define INSTANTIATE(bits) \
    INSTANTIATE_ORDER(uint##bits##_t, little); \
    INSTANTIATE_ORDER(uint##bits##_t, big); \
    INSTANTIATE_ORDER(int##bits##_t, little); \
    INSTANTIATE_ORDER(int##bits##_t, big); \
    template uint##bits##_t cpu_load_code<uint##bits##_t>(ARMCPUState*, uint64_t)
// clang-format on

INSTANTIATE(8);
INSTANTIATE(16);
INSTANTIATE(32);
INSTANTIATE(64);

}  // namespace zova
