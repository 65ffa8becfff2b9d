// The SVE contiguous loads and stores: LD1 to LD4, LDFF1, LDNF1 and ST1 to ST4, as families over the memory
// element, the register element, the byte order, the number of registers and tag checking.
//
// A helper is (CPU state, governing predicate, address, descriptor); see sve_mem.h for the descriptor. `Mem` is the
// element in memory and `Reg` in the register, of which it is no wider; `Sign` extends a narrower one by its sign.
// Loads zero the inactive elements. A load is gathered in scratch images and written to the registers only when
// every element has been read, so that a fault leaves them unchanged.

#pragma once

#include <bit>
#include <type_traits>

#include "arm/cpu/state.h"
#include "arm/cpu/tb_flags.h"
#include "arm/helpers/mte.h"
#include "arm/helpers/sve_mem.h"
#include "jit/exec/cpu_loop.h"
#include "jit/exec/cpu_state.h"
#include "jit/exec/debug_points.h"
#include "jit/exec/guest_access.h"
#include "jit/exec/probe.h"
#include "machine/cpu/cpu.h"
#include "machine/memory/target_page.h"

namespace zova {

/// The shape of an element access: what lies in memory, and what in the register.
template <class Mem, class Reg, bool Sign, std::endian Order>
struct SveElement {
    static constexpr unsigned esz = std::countr_zero(sizeof(Reg));
    static constexpr unsigned msize = sizeof(Mem);

    static Reg extend(Mem m) { return Sign ? Reg(std::make_signed_t<Mem>(m)) : Reg(m); }

    static Reg load_host(uintptr_t host) { return extend(sve_mem_get<Mem, Order>(reinterpret_cast<void*>(host))); }
    static void store_host(uintptr_t host, Reg value) {
        sve_mem_put<Mem, Order>(reinterpret_cast<void*>(host), Mem(value));
    }
    static Reg load_guest(ARMCPUState* env, uint64_t addr, uintptr_t ra) {
        return extend(cpu_load_data<Mem, Order>(env, addr, ra));
    }
    static void store_guest(ARMCPUState* env, uint64_t addr, Reg value, uintptr_t ra) {
        cpu_store_data<Mem, Order>(env, addr, Mem(value), ra);
    }
};

namespace sve_detail {

/// N register images of scratch, zeroed.
template <unsigned N>
struct Scratch {
    alignas(16) uint8_t bytes[N][VEC_MAX_BYTES] = {};
};

/// Both pages are plain RAM and checked: the host can be accessed directly.
inline bool host_path(const SveContAccess& info) { return (info.page[0].tlb_flags | info.page[1].tlb_flags) == 0; }

/// The register number of a descriptor, after sve_mte_activation() for the tag-checked forms.
inline unsigned desc_reg(uint32_t desc) { return simd_data(desc) & 31; }

/// Moves every active element of a plan: `host` for those on one page when the host path is open, `guest` for the
/// others.
template <class Host, class Guest>
void move_elements(const SveContAccess& info, const void* vg, unsigned esz, unsigned msize, Host host, Guest guest) {
    if (!host_path(info)) {
        const intptr_t last = info.reg_last[1] >= 0    ? info.reg_last[1]
                              : info.reg_straddle >= 0 ? info.reg_straddle
                                                       : info.reg_last[0];
        sve_walk_active(vg, info.reg_first[0], last, esz, msize, guest);
        return;
    }
    sve_walk_active(vg, info.reg_first[0], info.reg_last[0], esz, msize,
                    [&](intptr_t r, intptr_t m) { host(info.page[0].host_base, r, m); });
    if (info.reg_straddle >= 0) {
        guest(info.reg_straddle, intptr_t(info.mem_straddle));
    }
    if (info.reg_first[1] >= 0) {
        sve_walk_active(vg, info.reg_first[1], info.reg_last[1], esz, msize,
                        [&](intptr_t r, intptr_t m) { host(info.page[1].host_base, r, m); });
    }
}

/// The same for elements of one byte in memory and in the register, whose register offset is their memory offset:
/// `host(host_address, reg_off, bytes)` for runs of active elements on one page when the host path is open, and
/// `guest` as above for the elements otherwise. A byte never crosses a page boundary.
template <class Host, class Guest>
void move_byte_runs(const SveContAccess& info, const void* vg, Host host, Guest guest) {
    if (!host_path(info)) {
        sve_walk_active(vg, info.reg_first[0], info.reg_last[1] >= 0 ? info.reg_last[1] : info.reg_last[0], 0, 1,
                        guest);
        return;
    }
    sve_walk_active_byte_runs(vg, info.reg_first[0], info.reg_last[0],
                              [&](intptr_t r, intptr_t n) { host(info.page[0].host_base + r, r, n); });
    sve_walk_active_byte_runs(vg, info.reg_first[1], info.reg_last[1],
                              [&](intptr_t r, intptr_t n) { host(info.page[1].host_base + r, r, n); });
}

/// The short way of a byte load or store into byte elements: a vector of 16 to 64 bytes, whose predicate is
/// one word, and whose active bytes lie on one page that the TLB holds for the access as plain RAM with nothing to
/// check or record (no watchpoint, no code to invalidate, no device). The host address of the base address comes
/// back in `*host` (an integer, as it may lie before the page), and `*bits` the active bytes. False where the plan
/// must be made: longer vectors, predicate bits beyond the vector, or a page that needs care. Never faults.
inline bool byte_access_direct(ARMCPUState* env, const void* vg, uint64_t addr, intptr_t reg_max,
                               MMUAccessType access_type, uintptr_t* host, uint64_t* bits) {
    if (reg_max > 64 || reg_max % 16 != 0) {
        return false;
    }
    const uint64_t word = pred_word(vg, 0);
    if (reg_max < 64 && word >> reg_max != 0) {
        return false;
    }
    *bits = word;
    if (word == 0) {
        return true;
    }
    const unsigned first = unsigned(std::countr_zero(word));
    const unsigned last = 63u - unsigned(std::countl_zero(word));
    if (((addr + first) ^ (addr + last)) & TARGET_PAGE_MASK) {
        return false;
    }
    void* at = tlb_vaddr_to_host(env, addr + first, access_type, arm_cpu_mmu_index(env));
    if (at == nullptr) {
        return false;
    }
    *host = reinterpret_cast<uintptr_t>(at) - first;
    return true;
}

/// Zeroes the first `bytes` bytes of a register image, a multiple of 16 up to 64, with stores of fixed size: a call of
/// memset for so few bytes costs more than the rest of the access.
inline void clear_short_vector(uint8_t* zd, intptr_t bytes) {
    switch (bytes) {
    case 16: std::memset(zd, 0, 16); break;
    case 32: std::memset(zd, 0, 32); break;
    case 48: std::memset(zd, 0, 48); break;
    default: std::memset(zd, 0, 64); break;
    }
}

/// Calls f(offset, bytes) for each run of set bits of `bits`, in order.
template <class F>
void for_each_run(uint64_t bits, F f) {
    while (bits != 0) {
        const unsigned start = unsigned(std::countr_zero(bits));
        const unsigned length = unsigned(std::countr_one(bits >> start));
        f(intptr_t(start), intptr_t(length));
        bits &= length == 64 ? 0 : ~(((uint64_t{1} << length) - 1) << start);
    }
}

}  // namespace sve_detail

/// LD1 to LD4: N registers from Zt on, of structures of N elements.
template <class E, class Reg, unsigned N, bool Mte>
void sve_ld_r(ARMCPUState* env, void* vg, uint64_t addr, uint32_t desc) {
    const uintptr_t ra = HOST_RETURN_ADDRESS();
    const uint32_t mtedesc = Mte ? sve_mte_activation(&desc, addr) : 0;
    const unsigned rd = sve_detail::desc_reg(desc);
    const intptr_t reg_max = simd_oprsz(desc);
    constexpr unsigned msize = E::msize * N;

    if constexpr (N == 1 && E::msize == 1 && sizeof(Reg) == 1) {
        uintptr_t host;
        uint64_t bits;
        if (mtedesc == 0 && sve_detail::byte_access_direct(env, vg, addr, reg_max, MMU_DATA_LOAD, &host, &bits)) {
            uint8_t* zd = static_cast<uint8_t*>(sve_zreg(env, rd));
            sve_detail::clear_short_vector(zd, reg_max);
            sve_detail::for_each_run(bits, [&](intptr_t r, intptr_t n) {
                std::memcpy(zd + r, reinterpret_cast<const void*>(host + uintptr_t(r)), size_t(n));
            });
            return;
        }
    }
    sve_detail::Scratch<N> scratch;
    SveContAccess info;
    if (sve_cont_find_elements(&info, addr, vg, reg_max, E::esz, msize)) {
        sve_cont_probe_pages(&info, SveFaultMode::All, env, addr, MMU_DATA_LOAD, E::esz, msize, ra);
        sve_cont_check_watchpoints(&info, env, vg, addr, E::esz, msize, BP_MEM_READ, ra);
        if (mtedesc != 0) {
            sve_cont_mte_check(&info, env, vg, addr, E::esz, msize, mtedesc, ra);
        }
        if constexpr (N == 1 && E::msize == 1 && sizeof(Reg) == 1) {
            sve_detail::move_byte_runs(
                info, vg,
                [&](uintptr_t host, intptr_t r, intptr_t n) {
                    std::memcpy(scratch.bytes[0] + r, reinterpret_cast<const void*>(host), size_t(n));
                },
                [&](intptr_t r, intptr_t m) {
                    lane_set<Reg>(scratch.bytes[0] + r, 0, E::load_guest(env, addr + m, ra));
                });
        } else {
            sve_detail::move_elements(
                info, vg, E::esz, msize,
                [&](uintptr_t host, intptr_t r, intptr_t m) {
                    for (unsigned k = 0; k < N; k++) {
                        lane_set<Reg>(scratch.bytes[k] + r, 0, E::load_host(host + m + k * E::msize));
                    }
                },
                [&](intptr_t r, intptr_t m) {
                    for (unsigned k = 0; k < N; k++) {
                        lane_set<Reg>(scratch.bytes[k] + r, 0, E::load_guest(env, addr + m + k * E::msize, ra));
                    }
                });
        }
    }
    for (unsigned k = 0; k < N; k++) {
        std::memcpy(sve_zreg(env, rd + k), scratch.bytes[k], reg_max);
    }
}

/// ST1 to ST4. Nothing is written before every page has been probed and checked.
template <class E, class Reg, unsigned N, bool Mte>
void sve_st_r(ARMCPUState* env, void* vg, uint64_t addr, uint32_t desc) {
    const uintptr_t ra = HOST_RETURN_ADDRESS();
    const uint32_t mtedesc = Mte ? sve_mte_activation(&desc, addr) : 0;
    const unsigned rd = sve_detail::desc_reg(desc);
    const intptr_t reg_max = simd_oprsz(desc);
    constexpr unsigned msize = E::msize * N;

    if constexpr (N == 1 && E::msize == 1 && sizeof(Reg) == 1) {
        uintptr_t host;
        uint64_t bits;
        if (mtedesc == 0 && sve_detail::byte_access_direct(env, vg, addr, reg_max, MMU_DATA_STORE, &host, &bits)) {
            const uint8_t* zd = static_cast<const uint8_t*>(sve_zreg(env, rd));
            sve_detail::for_each_run(bits, [&](intptr_t r, intptr_t n) {
                std::memcpy(reinterpret_cast<void*>(host + uintptr_t(r)), zd + r, size_t(n));
            });
            return;
        }
    }
    SveContAccess info;
    if (!sve_cont_find_elements(&info, addr, vg, reg_max, E::esz, msize)) {
        return;
    }
    sve_cont_probe_pages(&info, SveFaultMode::All, env, addr, MMU_DATA_STORE, E::esz, msize, ra);
    sve_cont_check_watchpoints(&info, env, vg, addr, E::esz, msize, BP_MEM_WRITE, ra);
    if (mtedesc != 0) {
        sve_cont_mte_check(&info, env, vg, addr, E::esz, msize, mtedesc, ra);
    }
    if constexpr (N == 1 && E::msize == 1 && sizeof(Reg) == 1) {
        const uint8_t* zd = static_cast<const uint8_t*>(sve_zreg(env, rd));
        sve_detail::move_byte_runs(
            info, vg,
            [&](uintptr_t host, intptr_t r, intptr_t n) {
                std::memcpy(reinterpret_cast<void*>(host), zd + r, size_t(n));
            },
            [&](intptr_t r, intptr_t m) { E::store_guest(env, addr + m, lane_get<Reg>(zd, r), ra); });
        finish_probed_stores(env);
        return;
    }
    sve_detail::move_elements(
        info, vg, E::esz, msize,
        [&](uintptr_t host, intptr_t r, intptr_t m) {
            for (unsigned k = 0; k < N; k++) {
                E::store_host(host + m + k * E::msize, lane_get<Reg>(sve_zreg(env, rd + k), r / sizeof(Reg)));
            }
        },
        [&](intptr_t r, intptr_t m) {
            for (unsigned k = 0; k < N; k++) {
                E::store_guest(env, addr + m + k * E::msize, lane_get<Reg>(sve_zreg(env, rd + k), r / sizeof(Reg)), ra);
            }
        });
    finish_probed_stores(env);
}

/// LDFF1 (`First`) and LDNF1. Only the first active element of a first-fault load may fault; the load stops at
/// any later element that would fault, be a watchpoint hit, lie on I/O memory or fail its tag check, and clears FFR
/// from there. The first active element of a first-fault load is always loaded when it does not fault, so a loop
/// that retries from it makes progress.
template <class E, class Reg, bool First, bool Mte>
void sve_ldff_r(ARMCPUState* env, void* vg, uint64_t addr, uint32_t desc) {
    const uintptr_t ra = HOST_RETURN_ADDRESS();
    const uint32_t mtedesc = Mte ? sve_mte_activation(&desc, addr) : 0;
    const unsigned rd = sve_detail::desc_reg(desc);
    const intptr_t reg_max = simd_oprsz(desc);
    constexpr unsigned esize = 1u << E::esz;
    const int mmu_idx = arm_cpu_mmu_index(env);

    sve_detail::Scratch<1> scratch;
    void* zd = sve_zreg(env, rd);
    intptr_t reg_off = pred_next_active(vg, 0, reg_max, E::esz);
    if (reg_off >= reg_max) {
        std::memset(zd, 0, reg_max);
        return;
    }
    if constexpr (First) {
        // The first active element faults as an ordinary load would.
        const uint64_t at = addr + (reg_off >> E::esz) * E::msize;
        if (mtedesc != 0) {
            mte_check_access(env, mtedesc, at, ra);
        }
        lane_set<Reg>(scratch.bytes[0] + reg_off, 0, E::load_guest(env, at, ra));
        reg_off += esize;
    }
    for (; reg_off < reg_max; reg_off += esize) {
        if (!(pred_byte(vg, reg_off / 8) >> (reg_off % 8) & 1)) {
            continue;
        }
        const uint64_t at = addr + (reg_off >> E::esz) * E::msize;
        SvePageProbe page;
        // An element that crosses into the next page needs both.
        const bool crosses = -(at | TARGET_PAGE_MASK) < E::msize;
        SvePageProbe next;
        if (!sve_probe_page(&page, true, env, at, 0, MMU_DATA_LOAD, mmu_idx, ra) ||
            (crosses && !sve_probe_page(&next, true, env, at, E::msize - 1, MMU_DATA_LOAD, mmu_idx, ra)) ||
            ((page.tlb_flags | (crosses ? next.tlb_flags : 0)) & ~0) != 0 ||
            (mtedesc != 0 && page.is_tagged && !mte_probe(env, mtedesc, at))) {
            break;
        }
        lane_set<Reg>(scratch.bytes[0] + reg_off, 0,
                      crosses ? E::load_guest(env, at, ra) : E::load_host(page.host_base));
    }
    if (reg_off < reg_max) {
        ffr_record_fault(env, reg_off, reg_max);
    }
    std::memcpy(zd, scratch.bytes[0], reg_max);
}

}  // namespace zova
