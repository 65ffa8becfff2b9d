// Guest atomic operations on host memory: one template for every operation, size and byte order.

#include "jit/exec/guest_atomic.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "base/util/bitfield.h"
#include "base/util/byte_order.h"
#include "jit/exec/cpu_loop.h"
#include "jit/exec/cpu_ops.h"
#include "jit/exec/debug_points.h"
#include "jit/exec/guest_access.h"
#include "jit/exec/probe.h"
#include "jit/exec/tlb_internal.h"
#include "jit/plugins/hooks.h"
#include "jit/tcg/helper.h"
#include "jit/tcg/runtime.h"

namespace zova {
namespace {

using enum std::endian;
using enum TCGAtomicOp;

/// The host address for an atomic access that reads, writes or both, as `access` says in BP_MEM_ bits.
void* atomic_host_lookup(ARMCPUState* env, uint64_t addr, MemOpIdx oi, unsigned size, int access, uintptr_t retaddr) {
    CPU* cpu = env_cpu(env);
    const int mmu_idx = get_mmuidx(oi);
    // The guest's own alignment rule is tested before the host's, so that an access the guest
    // forbids raises its alignment fault instead of being retried alone.
    if (addr & bit_mask(0, memop_alignment_bits(get_memop(oi)))) [[unlikely]] {
        // A fault that its read would take too is reported as the read's, as with a serial vCPU, whose
        // read-modify-write loads first.
        cpu_unaligned_access(cpu, addr, access & BP_MEM_READ ? MMU_DATA_LOAD : MMU_DATA_STORE, mmu_idx, retaddr);
    }
    // The guest allows this misalignment, but a host atomic needs natural alignment. `size` is a
    // power of two: for 8 bytes the mask is 7, so address 0x1004 leaves here. Past this point the
    // access lies within one page, and a single slot covers it.
    if (addr & (size - 1)) [[unlikely]] {
        cpu_loop_exit_atomic(cpu, retaddr);
    }

    // A read-modify-write is looked up as a store. That proves the page writable but says nothing
    // of reading, which is checked below.
    const MMUAccessType type = access & BP_MEM_WRITE ? MMU_DATA_STORE : MMU_DATA_LOAD;
    const TlbSlot slot = tlb_lookup(env, addr, size, type, mmu_idx, retaddr);
    // What the load comparator holds if loads reach the page just as stores do. TLB_NOTDIRTY is
    // taken out because it concerns stores alone: a slot whose only flag it is should have the
    // bare page address for loads.
    const uint64_t same_for_reading = (addr & TARGET_PAGE_MASK) | (slot.flags & ~TLB_NOTDIRTY);
    if (access == BP_MEM_ACCESS && slot.comparator(MMU_DATA_LOAD) != same_for_reading) [[unlikely]] {
        // Raises the fault if the page may not be read.
        cpu->cc->tcg_ops->tlb_fill(cpu, addr, size, MMU_DATA_LOAD, mmu_idx, false, retaddr);
        // Reached when the fill returned without a fault: the page can be read, but loads and
        // stores do not reach it in the same way, so one host atomic cannot stand for both.
        cpu_loop_exit_atomic(cpu, retaddr);
    }
    if (slot.flags) [[unlikely]] {
        // Tested ahead of the other flags, so that an access that is going to be retried has not
        // yet checked a watchpoint or marked the page written.
        if (slot.flags & (TLB_MMIO | TLB_DISCARD_WRITE | TLB_BSWAP)) {
            cpu_loop_exit_atomic(cpu, retaddr);
        }
        if (slot.flags & TLB_WATCHPOINT) {
            cpu_check_watchpoint(cpu, addr, size, slot.full->attrs, access, retaddr);
        }
        // Done while memory still holds the old value. The callers that store then call
        // finish_probed_stores() once their host atomic is through.
        if (slot.flags & TLB_NOTDIRTY) {
            notdirty_write_access(cpu, addr, size, slot.full);
        }
    }
    return slot.host(addr);
}

// The distance from an operation that returns the old value to its twin that returns the new one.
// It relies on both groups standing in the same order in TCGAtomicOp, with the second group last.
// By the order of the names in registry_name(), this is 10 - 2 = 8, and ATOMIC_OPS is 18.
constexpr int COMBINING_OPS = int(add_fetch) - int(fetch_add);
constexpr int ATOMIC_OPS = int(umax_fetch) + 1;

constexpr bool returns_new_value(TCGAtomicOp op) { return op >= add_fetch; }

/// The operation in the form that returns the old value.
constexpr TCGAtomicOp fetch_form(TCGAtomicOp op) {
    // For example umax_fetch, 17, becomes fetch_umax, 9. cmpxchg and xchg lie below add_fetch and
    // stay as they are.
    return returns_new_value(op) ? TCGAtomicOp(int(op) - COMBINING_OPS) : op;
}

// `a` is the old value and `b` the operand. Narrow types are computed as int and cut back to T on
// return, so the byte sum 0xFF + 1 is 0.
template <TCGAtomicOp Op, class T>
constexpr T combine(T a, T b) {
    using Signed = std::make_signed_t<T>;
    // clang-format off
    switch (Op) {
    case fetch_add:  return a + b;
    case fetch_and:  return a & b;
    case fetch_or:   return a | b;
    case fetch_xor:  return a ^ b;
    // The signed type decides the result: of the bytes 0x80 and 0x01 this picks 0x80, which is
    // -128, where fetch_umin picks 0x01.
    case fetch_smin: return std::min<Signed>(a, b);
    case fetch_umin: return std::min(a, b);
    case fetch_smax: return std::max<Signed>(a, b);
    case fetch_umax: return std::max(a, b);
    // Serves xchg, whose new value is the operand itself.
    default:         return b;
    }
    // clang-format on
}

/// Returns the old value. Both that and the operand are numbers, not bytes in `Order`.
template <TCGAtomicOp Op, std::endian Order, class T>
T fetch_and_combine(std::atomic_ref<T> memory, T operand) {
    // An exchange does no arithmetic, so swapping the bytes on the way in and out is enough for
    // either order.
    if constexpr (Op == xchg) {
        return to_order<Order>(memory.exchange(to_order<Order>(operand)));
    } else if constexpr (Op == fetch_add && Order == native) {
        // Only in host order do the carries run the right way. The big-endian 0x00FF reads as
        // 0xFF00 on a little-endian host; adding 1 there would leave the guest 0x01FF instead of
        // 0x0100.
        return memory.fetch_add(operand);
    } else {
        // Only a first guess, hence relaxed: the compare-and-swap below confirms it or replaces
        // it.
        T found = memory.load(std::memory_order_relaxed);
        // A failed exchange puts the current contents into `found`, so the next round combines
        // from fresh data. `found` stays in memory order throughout and is converted for the
        // arithmetic alone.
        while (!memory.compare_exchange_weak(found, to_order<Order>(combine<Op>(to_order<Order>(found), operand)))) {
        }
        return to_order<Order>(found);
    }
}

/// What carries a T to and from generated code.
template <class T>
using Word = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;

// The lookup may leave by long jump, so helpers must call this before they change anything. They
// pass `retaddr` in because the return address into generated code has to be taken in the helper's
// own frame.
template <class T>
std::atomic_ref<T> atomic_location(ARMCPUState* env, uint64_t addr, MemOpIdx oi, uintptr_t retaddr) {
    return std::atomic_ref(*static_cast<T*>(atomic_host_lookup(env, addr, oi, sizeof(T), BP_MEM_ACCESS, retaddr)));
}

template <TCGAtomicOp Op, class T, std::endian Order>
Word<T> helper_atomic_rmw(ARMCPUState* env, uint64_t addr, Word<T> operand, MemOpIdx oi) {
    constexpr TCGAtomicOp base = fetch_form(Op);
    // Generated code passes 8- and 16-bit operands in 32 bits; converting to T drops the upper
    // ones.
    const T old = fetch_and_combine<base, Order, T>(atomic_location<T>(env, addr, oi, HOST_RETURN_ADDRESS()), operand);
    finish_probed_stores(env);
    plugin_report_access(env_cpu(env), addr, oi, PLUGIN_ACCESS_BOTH);
    // The new value is computed again from `old`, not read back, since another vCPU may have
    // stored there meanwhile. add_fetch of 3 to 5 returns 8 whatever memory holds by now.
    const T result = returns_new_value(Op) ? combine<base, T>(old, operand) : old;
    // Signed minimum and maximum come back sign-extended: the byte 0x80 returns as 0xFFFFFF80. The
    // other operations zero-extend it to 0x00000080.
    if constexpr (base == fetch_smin || base == fetch_smax) {
        return std::make_signed_t<T>(result);
    } else {
        return result;
    }
}

template <class T, std::endian Order>
Word<T> helper_atomic_cmpxchg(ARMCPUState* env, uint64_t addr, Word<T> expected, Word<T> desired, MemOpIdx oi) {
    T found = to_order<Order, T>(expected);
    // On failure `found` receives the contents of memory; on success it keeps the expected value,
    // which was the contents. The strong form matters: a spurious failure would return the
    // expected value, and the guest would take that for a store that was made.
    atomic_location<T>(env, addr, oi, HOST_RETURN_ADDRESS())
        .compare_exchange_strong(found, to_order<Order, T>(desired));
    finish_probed_stores(env);
    plugin_report_access(env_cpu(env), addr, oi, PLUGIN_ACCESS_BOTH);
    return to_order<Order>(found);
}

/// "atomic_" with the operation, the size and, above a byte, the byte order: "atomic_fetch_uminw_le".
template <TCGAtomicOp Op, class T, std::endian Order>
constexpr auto registry_name() {
    // Indexed by the operation's number, so the order must match TCGAtomicOp.
    constexpr const char* operations[ATOMIC_OPS] = {
        "cmpxchg",    "xchg",       "fetch_add",  "fetch_and",  "fetch_or",   "fetch_xor",
        "fetch_smin", "fetch_umin", "fetch_smax", "fetch_umax", "add_fetch",  "and_fetch",
        "or_fetch",   "xor_fetch",  "smin_fetch", "umin_fetch", "smax_fetch", "umax_fetch"};
    // Indexed by the size in bytes less one: 1, 2, 4 and 8 find "b", "w", "l" and "q".
    constexpr const char* sizes[] = {"b", "w", "", "l", "", "", "", "q"};
    const char* order = sizeof(T) == 1 ? "" : Order == big ? "_be" : "_le";
    return tcg_helper_name_of({"atomic_", operations[int(Op)], sizes[sizeof(T) - 1], order});
}

// cmpxchg needs a helper of its own because it carries two values, the expected and the desired
// one.
template <TCGAtomicOp Op, class T, std::endian Order>
constexpr const TCGHelperInfo* helper_info() {
    constexpr auto name = registry_name<Op, T, Order>();
    if constexpr (Op == cmpxchg) {
        return &tcg_named_helper_info<helper_atomic_cmpxchg<T, Order>, name, TCG_CALL_NO_WRITE_GLOBALS>;
    } else {
        return &tcg_named_helper_info<helper_atomic_rmw<Op, T, Order>, name, TCG_CALL_NO_WRITE_GLOBALS>;
    }
}

// A byte has no byte order, so both orders share the little-endian helper, in line with its name,
// which has no order suffix.
template <TCGAtomicOp Op, std::endian Order>
constexpr std::array BY_SIZE{helper_info<Op, uint8_t, little>(), helper_info<Op, uint16_t, Order>(),
                             helper_info<Op, uint32_t, Order>(), helper_info<Op, uint64_t, Order>()};

/// Indexed by operation, big-endianness and size.
constexpr auto HELPERS = []<size_t... Op>(std::index_sequence<Op...>) {
    // Naming the helpers here instantiates them all: 18 operations with one byte form and three
    // sizes in two orders make 126 helpers behind 144 entries.
    return std::array{std::array{BY_SIZE<TCGAtomicOp(Op), little>, BY_SIZE<TCGAtomicOp(Op), big>}...};
}
(std::make_index_sequence<ATOMIC_OPS>());

// `host` must be aligned to 16 bytes, which atomic_host_lookup() ensures by turning away other
// addresses. The result equals `expected` exactly when the swap was made.
[[gnu::target("cx16")]] __uint128_t compare_and_swap16(void* host, __uint128_t expected, __uint128_t desired) {
    return __sync_val_compare_and_swap(static_cast<__uint128_t*>(host), expected, desired);
}

// Swapping bytes undoes itself, so this converts both from numbers to memory order and back.
__uint128_t in_order(__uint128_t value, MemOpIdx oi) {
    return memop_big_endian(get_memop(oi)) ? byte_swap(value) : value;
}

}  // namespace

void guest_atomic_fill_runtime(TCGRuntime* runtime) {
    runtime->atomic_helper = [](TCGAtomicOp op, MemOp memop) {
        // A four-byte big-endian add_fetch is HELPERS[10][1][2]. The last index is the logarithm
        // of the size and must be 0 to 3.
        return HELPERS[size_t(op)][memop_big_endian(memop)][memop & MO_SIZE];
    };
}

__uint128_t cpu_atomic_cmpxchgo_mmu(ARMCPUState* env, uint64_t addr, __uint128_t expected, __uint128_t desired,
                                    MemOpIdx oi, uintptr_t retaddr) {
    void* host = atomic_host_lookup(env, addr, oi, sizeof expected, BP_MEM_ACCESS, retaddr);
    const __uint128_t found = compare_and_swap16(host, in_order(expected, oi), in_order(desired, oi));
    finish_probed_stores(env);
    plugin_report_access(env_cpu(env), addr, oi, PLUGIN_ACCESS_BOTH);
    return in_order(found, oi);
}

__uint128_t cpu_atomic_ldo_mmu(ARMCPUState* env, uint64_t addr, MemOpIdx oi, uintptr_t retaddr) {
    void* host = atomic_host_lookup(env, addr, oi, sizeof(__uint128_t), BP_MEM_READ, retaddr);
    // Compares with zero and swaps in zero, so the contents stay the same either way: a zero is
    // replaced by itself, and anything else fails the comparison and is returned whole.
    const __uint128_t found = compare_and_swap16(host, 0, 0);
    plugin_report_access(env_cpu(env), addr, oi, PLUGIN_ACCESS_READ);
    return in_order(found, oi);
}

void cpu_atomic_sto_mmu(ARMCPUState* env, uint64_t addr, __uint128_t value, MemOpIdx oi, uintptr_t retaddr) {
    void* host = atomic_host_lookup(env, addr, oi, sizeof value, BP_MEM_WRITE, retaddr);
    // This read need not be atomic. A torn value fails the comparison on all sixteen bytes and
    // costs one more round.
    __uint128_t expected = load_unaligned<__uint128_t>(host);
    // Unlike std::atomic_ref, the swap does not update `expected` itself, so the loop carries over
    // what it found until a swap succeeds.
    for (__uint128_t found; (found = compare_and_swap16(host, expected, in_order(value, oi))) != expected;) {
        expected = found;
    }
    finish_probed_stores(env);
    plugin_report_access(env_cpu(env), addr, oi, PLUGIN_ACCESS_WRITE);
}

}  // namespace zova
