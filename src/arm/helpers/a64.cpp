// Run-time helpers of the A64 integer, memory and system instructions.

#include "arm/helpers/a64.h"

#include <zlib.h>

#include <array>
#include <cstring>

#include "arm/cpu/cpu.h"
#include "arm/cpu/debug.h"
#include "arm/cpu/el.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/syndrome.h"
#include "arm/cpu/tb_flags.h"
#include "base/util/byte_order.h"
#include "base/util/crc.h"
#include "jit/exec/cpu_loop.h"
#include "jit/exec/guest_access.h"
#include "jit/exec/guest_atomic.h"
#include "jit/exec/probe.h"

namespace zova {
namespace {

using std::endian;

/// Two doublewords in the order that they have in memory.
using Doublewords = std::array<uint64_t, 2>;

constexpr MemOp memop_order(endian order) { return order == endian::big ? MO_BE : MO_LE; }

std::array<uint8_t, 8> little_endian_bytes(uint64_t value) { return std::bit_cast<std::array<uint8_t, 8>>(value); }

/// `op2` tells DAIFSet from DAIFClear.
void check_daif_access(ARMCPUState* env, unsigned op2, uint32_t imm, uintptr_t retaddr) {
    // Only EL0 is checked, so higher levels pass whatever SCTLR_UMA holds. The callers run this
    // before they touch env->daif, so a trapped write leaves the masks as they were.
    if (arm_current_el(env) == 0 && !(arm_sctlr(env, 0) & SCTLR_UMA)) {
        raise_exception_restoring_pc(env, EXCP_UDEF, syn_sysreg_trap(0, 3, 4, imm, op2, 31, false),
                                     usual_exception_target_el(env), retaddr);
    }
}

// Multiplying by the single bit PSTATE_F moves bit 0 of the immediate onto F, the lowest of the
// four masks: 2 gives 0x80, which is I, and 15 gives 0x3c0, which is all of DAIF.
constexpr uint64_t daif_bits(uint32_t imm) { return imm * PSTATE_F & PSTATE_DAIF; }

/// Returns what memory held.
template <endian Order>
Doublewords atomic_compare_and_swap(ARMCPUState* env, uint64_t addr, Doublewords expected, Doublewords desired,
                                    uintptr_t retaddr) {
    // The index of the doubleword that supplies bits 63 to 0 of the 128-bit value. For a pair {A,
    // B} in memory order, little-endian joins B:A and big-endian joins A:B.
    constexpr int low = Order == endian::big;
    const auto join = [](Doublewords pair) { return __uint128_t{pair[!low]} << 64 | pair[low]; };
    const MemOpIdx oi = make_memop_idx(MO_128 | MO_ALIGN | memop_order(Order), arm_cpu_mmu_index(env));

    // The swap happens only if memory equals `expected`, but the old value comes back either way,
    // so callers learn the outcome by comparing it.
    const __uint128_t old = cpu_atomic_cmpxchgo_mmu(env, addr, join(expected), join(desired), oi, retaddr);
    Doublewords result;
    result[low] = old;
    result[!low] = old >> 64;
    return result;
}

// One 128-bit compare-and-swap does the check and the store together, so this form holds up while
// other CPUs write the same memory. True means that nothing was stored.
template <endian Order>
bool parallel_store_pair_fails(ARMCPUState* env, uint64_t addr, Doublewords desired, uintptr_t retaddr) {
    const Doublewords expected{env->exclusive_val, env->exclusive_high};
    return atomic_compare_and_swap<Order>(env, addr, expected, desired, retaddr) != expected;
}

// The same outcome from separate loads and stores. Nothing here stops another thread from writing
// between them, so it suits only code that runs while no other CPU does.
template <endian Order>
bool serial_store_pair_fails(ARMCPUState* env, uint64_t addr, Doublewords desired, uintptr_t retaddr) {
    const int mmu_idx = arm_cpu_mmu_index(env);
    // Only the first load demands 16-byte alignment. Once it has passed, addr + 8 is aligned too
    // and lies in the same page.
    const MemOpIdx aligned = make_memop_idx(MO_64 | MO_ALIGN_16 | memop_order(Order), mmu_idx);

    // A braced list is evaluated from left to right, so the load that checks alignment runs first.
    const Doublewords old{cpu_load_mmu<uint64_t, Order>(env, addr, aligned, retaddr),
                          cpu_load_mmuidx<uint64_t, Order>(env, addr + 8, mmu_idx, retaddr)};
    if (old != Doublewords{env->exclusive_val, env->exclusive_high}) {
        return true;
    }
    cpu_store_mmuidx<uint64_t, Order>(env, addr, desired[0], mmu_idx, retaddr);
    cpu_store_mmuidx<uint64_t, Order>(env, addr + 8, desired[1], mmu_idx, retaddr);
    return false;
}

template <endian Order>
void casp(ARMCPUState* env, uint32_t rs, uint64_t addr, Doublewords desired, uintptr_t retaddr) {
    // The register after X30 is the zero register, though the state keeps the stack pointer there.
    uint64_t zero = 0;
    // These are references, so the registers supply the expected value and later receive the old
    // one. With `rs` 30 the second compares as zero and its result is dropped with the local.
    uint64_t& first = env->xregs[rs];
    uint64_t& second = rs == 30 ? zero : env->xregs[rs + 1];

    // The registers are written only after the access has returned, so a fault leaves both as the
    // guest had them.
    const Doublewords old = atomic_compare_and_swap<Order>(env, addr, {first, second}, desired, retaddr);
    first = old[0];
    second = old[1];
}

}  // namespace

uint64_t helper_rbit64(uint64_t x) {
    // Swaps neighbouring groups of bits, `distance` apart. Single bits, pairs and nibbles reverse
    // each byte, and the byte swap reverses the whole: 1 becomes 2, 8, 0x80 and then
    // 0x8000000000000000.
    const auto exchange = [&x](uint64_t lower, int distance) { x = (x & lower) << distance | (x >> distance & lower); };
    exchange(0x5555555555555555, 1);
    exchange(0x3333333333333333, 2);
    exchange(0x0f0f0f0f0f0f0f0f, 4);
    return byte_swap(x);
}

// The instructions have none of the inversions that the library functions apply.

uint64_t helper_crc32_64(uint64_t acc, uint64_t value, uint32_t bytes) {
    // zlib inverts the CRC on entry and on exit, so inverting both again cancels that. The outer
    // cast drops the high ones that ~ leaves where zlib's result type has 64 bits.
    return static_cast<uint32_t>(~crc32(static_cast<uint32_t>(~acc), little_endian_bytes(value).data(), bytes));
}

uint64_t helper_crc32c_64(uint64_t acc, uint64_t value, uint32_t bytes) {
    // Unlike the zlib call, this one takes the accumulator as it is, and only the result is
    // inverted.
    return ~crc32c_update(acc, {little_endian_bytes(value).data(), bytes});
}

uint32_t helper_nzcv_of(uint32_t form, uint64_t left, uint64_t right) { return arm_nzcv_of(form, left, right); }

void helper_msr_i_spsel(ARMCPUState* env, uint32_t imm) {
    aarch64_write_spsel(env, imm);
    arm_rebuild_tb_flags_after_pstate(env);
}

void helper_msr_i_daifset(ARMCPUState* env, uint32_t imm) {
    // The return address is taken here and not in the callee, because it must point into the
    // translated code that called the helper.
    check_daif_access(env, 6, imm, HOST_RETURN_ADDRESS());
    env->daif |= daif_bits(imm);
    arm_rebuild_tb_flags_after_pstate(env);
}

void helper_msr_i_daifclear(ARMCPUState* env, uint32_t imm) {
    check_daif_access(env, 7, imm, HOST_RETURN_ADDRESS());
    env->daif &= ~daif_bits(imm);
    arm_rebuild_tb_flags_after_pstate(env);
}

void helper_daif_unmasked(ARMCPUState* env) {
    // With MDSCR_SS clear, unmasking debug exceptions cannot begin a software step, so the rebuild
    // is skipped.
    if (env->sysregs.mdscr_el1 & MDSCR_SS) {
        arm_rebuild_tb_flags_after_pstate(env);
    }
}

void helper_dc_zva(ARMCPUState* env, uint64_t addr) {
    const uintptr_t retaddr = HOST_RETURN_ADDRESS();
    const int mmu_idx = arm_cpu_mmu_index(env);
    // The block size field counts words as a power of two: 4 gives 64 bytes. Negating the length
    // then makes the alignment mask, so address 0x1047 gives block 0x1040.
    const int length = 4 << env_archcpu(env)->dczid_bs;
    const uint64_t block = addr & -length;

    void* host = tlb_vaddr_to_host(env, block, MMU_DATA_STORE, mmu_idx);
    if (!host) [[unlikely]] {
        // A fault reports the address that the guest gave, and not the start of the block.
        probe_access(env, addr, 1, MMU_DATA_STORE, mmu_idx, retaddr);
        // This covers the whole block, so a refused store faults before the first byte is cleared.
        // The result can still be null, where the memory has no direct host address.
        host = probe_access(env, block, length, MMU_DATA_STORE, mmu_idx, retaddr);
    }
    if (host) [[likely]] {
        // Most CPUs zero 64 bytes, which a constant length clears in a few stores and without a call.
        length == 64 ? std::memset(host, 0, 64) : std::memset(host, 0, length);
        finish_probed_stores(env);
        return;
    }
    // Without a host pointer, each byte takes the full store path.
    for (int i = 0; i < length; i++) {
        cpu_store_mmuidx<uint8_t>(env, block + i, 0, mmu_idx, retaddr);
    }
}

// The bool widens to the status that STXP reports, 0 for stored and 1 for failed.
uint64_t helper_paired_cmpxchg64_le(ARMCPUState* env, uint64_t addr, uint64_t first, uint64_t second) {
    return serial_store_pair_fails<endian::little>(env, addr, {first, second}, HOST_RETURN_ADDRESS());
}

uint64_t helper_paired_cmpxchg64_be(ARMCPUState* env, uint64_t addr, uint64_t first, uint64_t second) {
    return serial_store_pair_fails<endian::big>(env, addr, {first, second}, HOST_RETURN_ADDRESS());
}

uint64_t helper_paired_cmpxchg64_le_parallel(ARMCPUState* env, uint64_t addr, uint64_t first, uint64_t second) {
    return parallel_store_pair_fails<endian::little>(env, addr, {first, second}, HOST_RETURN_ADDRESS());
}

uint64_t helper_paired_cmpxchg64_be_parallel(ARMCPUState* env, uint64_t addr, uint64_t first, uint64_t second) {
    return parallel_store_pair_fails<endian::big>(env, addr, {first, second}, HOST_RETURN_ADDRESS());
}

void helper_casp_le_parallel(ARMCPUState* env, uint32_t rs, uint64_t addr, uint64_t first, uint64_t second) {
    casp<endian::little>(env, rs, addr, {first, second}, HOST_RETURN_ADDRESS());
}

void helper_casp_be_parallel(ARMCPUState* env, uint32_t rs, uint64_t addr, uint64_t first, uint64_t second) {
    casp<endian::big>(env, rs, addr, {first, second}, HOST_RETURN_ADDRESS());
}

}  // namespace zova
