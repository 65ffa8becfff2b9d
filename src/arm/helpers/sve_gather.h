// The SVE gather loads, first-fault gather loads and scatter stores, as families over the memory element, the
// register element (32 or 64 bits), the extension, the byte order, the form of the offsets and tag checking.
//
// A helper is (CPU state, Zt, Pg, Zm, base, descriptor): each active element's address is base plus its offset
// from Zm, shifted left by the descriptor's scale (bits 0-4 of the data); the tag-checked forms carry the MTE
// descriptor from bit 5 of the data up. For the vector-plus-immediate forms Zm holds the addresses and the base is
// the immediate. Every check (the page, watchpoints, tags) of every active element comes before any register or
// memory is written, except that a first-fault gather stops at the first later element that would fault.

#pragma once

#include <type_traits>

#include "arm/helpers/sve_ldst.h"

namespace zova {

/// How an offset is taken from its element of Zm: the low 32 bits zero- or sign-extended, or all 64.
enum class SveOffset : uint8_t { ZeroExtended32, SignExtended32, Whole64 };

namespace sve_detail {

template <class Reg, SveOffset Kind>
uint64_t gather_offset(const void* vm, intptr_t i) {
    const Reg element = lane_get<Reg>(vm, i);
    switch (Kind) {
    case SveOffset::ZeroExtended32: return uint32_t(element);
    case SveOffset::SignExtended32: return uint64_t(int64_t(int32_t(uint32_t(element))));
    case SveOffset::Whole64: return uint64_t(element);
    }
}

/// The scale and the MTE descriptor.
template <bool Mte>
std::pair<unsigned, uint32_t> gather_desc(uint32_t desc, uint64_t base) {
    if constexpr (Mte) {
        const uint32_t mtedesc = desc >> SVE_MTEDESC_SHIFT;
        // The exemptions of a whole access are decided per element, as each address has its own tag.
        static_cast<void>(base);
        return {simd_data(desc & ((1u << SVE_MTEDESC_SHIFT) - 1)) & 31, mtedesc};
    } else {
        return {unsigned(simd_data(desc)), 0};
    }
}

/// Where one element access goes: the host address when it lies on one plain RAM page, else 0 for the guest path.
struct ElementAccess {
    uintptr_t host;
};

/// Probes the page (or two) of one element access, raising its fault, and checks watchpoints and its tag.
template <unsigned Msize>
ElementAccess probe_element(ARMCPUState* env, uint64_t addr, MMUAccessType access, uint32_t mtedesc, int mmu_idx,
                            uintptr_t ra) {
    const int kind = access == MMU_DATA_STORE ? BP_MEM_WRITE : BP_MEM_READ;
    const intptr_t on_page = intptr_t(-(addr | TARGET_PAGE_MASK));
    SvePageProbe page;
    const int first_bytes = int(std::min<intptr_t>(on_page, Msize));
    sve_probe_page(&page, false, env, addr, 0, access, mmu_idx, ra, first_bytes);
    if (page.tlb_flags & TLB_WATCHPOINT) {
        cpu_check_watchpoint(env_cpu(env), addr, Msize, page.tx_attrs, kind, ra);
    }
    if (mtedesc != 0 && page.is_tagged) {
        mte_check_access(env, mtedesc, addr, ra);
    }
    if (on_page < intptr_t(Msize)) {
        SvePageProbe next;
        sve_probe_page(&next, false, env, addr, on_page, access, mmu_idx, ra, int(Msize - on_page));
        if (next.tlb_flags & TLB_WATCHPOINT) {
            cpu_check_watchpoint(env_cpu(env), addr + on_page, Msize - on_page, next.tx_attrs, kind, ra);
        }
        return {0};
    }
    return {(page.tlb_flags & ~TLB_WATCHPOINT) == 0 ? page.host_base : 0};
}

}  // namespace sve_detail

/// LD1 gathers.
template <class E, class Reg, SveOffset Kind, bool Mte>
void sve_ld_gather(ARMCPUState* env, void* vd, void* vg, void* vm, uint64_t base, uint32_t desc) {
    const uintptr_t ra = HOST_RETURN_ADDRESS();
    // Named variables, not a structured binding: clang cannot capture those in the lambdas below.
    const auto parts = sve_detail::gather_desc<Mte>(desc, base);
    const unsigned scale = parts.first;
    const uint32_t mtedesc = parts.second;
    const intptr_t reg_max = simd_oprsz(desc);
    const int mmu_idx = arm_cpu_mmu_index(env);
    sve_detail::Scratch<1> scratch;
    sve_for_each_active<Reg>(vg, reg_max, [&](intptr_t i) {
        const uint64_t addr = base + (sve_detail::gather_offset<Reg, Kind>(vm, i) << scale);
        const auto access = sve_detail::probe_element<E::msize>(env, addr, MMU_DATA_LOAD, mtedesc, mmu_idx, ra);
        lane_set<Reg>(scratch.bytes[0], i, access.host ? E::load_host(access.host) : E::load_guest(env, addr, ra));
    });
    std::memcpy(vd, scratch.bytes[0], reg_max);
}

/// LDFF1 gathers: the first active element faults as LD1 would; any later one that would fault, is a watchpoint
/// hit, lies on I/O memory or fails its tag check stops the load, and FFR is cleared from it on.
template <class E, class Reg, SveOffset Kind, bool Mte>
void sve_ldff_gather(ARMCPUState* env, void* vd, void* vg, void* vm, uint64_t base, uint32_t desc) {
    const uintptr_t ra = HOST_RETURN_ADDRESS();
    // Named variables, not a structured binding: clang cannot capture those in the lambdas below.
    const auto parts = sve_detail::gather_desc<Mte>(desc, base);
    const unsigned scale = parts.first;
    const uint32_t mtedesc = parts.second;
    const intptr_t reg_max = simd_oprsz(desc);
    const int mmu_idx = arm_cpu_mmu_index(env);
    constexpr unsigned esize = sizeof(Reg);
    sve_detail::Scratch<1> scratch;

    intptr_t reg_off = pred_next_active(vg, 0, reg_max, std::countr_zero(esize));
    if (reg_off < reg_max) {
        const intptr_t i = reg_off / esize;
        const uint64_t addr = base + (sve_detail::gather_offset<Reg, Kind>(vm, i) << scale);
        const auto access = sve_detail::probe_element<E::msize>(env, addr, MMU_DATA_LOAD, mtedesc, mmu_idx, ra);
        lane_set<Reg>(scratch.bytes[0], i, access.host ? E::load_host(access.host) : E::load_guest(env, addr, ra));
        reg_off += esize;
    }
    for (; reg_off < reg_max; reg_off += esize) {
        if (!(pred_byte(vg, reg_off / 8) >> (reg_off % 8) & 1)) {
            continue;
        }
        const intptr_t i = reg_off / esize;
        const uint64_t addr = base + (sve_detail::gather_offset<Reg, Kind>(vm, i) << scale);
        const intptr_t on_page = intptr_t(-(addr | TARGET_PAGE_MASK));
        SvePageProbe page;
        if (on_page < intptr_t(E::msize) || !sve_probe_page(&page, true, env, addr, 0, MMU_DATA_LOAD, mmu_idx, ra) ||
            page.tlb_flags != 0 || (mtedesc != 0 && page.is_tagged && !mte_probe(env, mtedesc, addr))) {
            ffr_record_fault(env, reg_off, reg_max);
            break;
        }
        lane_set<Reg>(scratch.bytes[0], i, E::load_host(page.host_base));
    }
    std::memcpy(vd, scratch.bytes[0], reg_max);
}

/// ST1 scatters. Every element is probed and checked before the first is stored. A store probe covers all the
/// bytes of its element, so that translated code anywhere in them is invalidated.
template <class E, class Reg, SveOffset Kind, bool Mte>
void sve_st_scatter(ARMCPUState* env, void* vd, void* vg, void* vm, uint64_t base, uint32_t desc) {
    const uintptr_t ra = HOST_RETURN_ADDRESS();
    // Named variables, not a structured binding: clang cannot capture those in the lambdas below.
    const auto parts = sve_detail::gather_desc<Mte>(desc, base);
    const unsigned scale = parts.first;
    const uint32_t mtedesc = parts.second;
    const intptr_t reg_max = simd_oprsz(desc);
    const int mmu_idx = arm_cpu_mmu_index(env);
    uintptr_t hosts[VEC_MAX_BYTES / sizeof(Reg)];
    sve_for_each_active<Reg>(vg, reg_max, [&](intptr_t i) {
        const uint64_t addr = base + (sve_detail::gather_offset<Reg, Kind>(vm, i) << scale);
        hosts[i] = sve_detail::probe_element<E::msize>(env, addr, MMU_DATA_STORE, mtedesc, mmu_idx, ra).host;
    });
    sve_for_each_active<Reg>(vg, reg_max, [&](intptr_t i) {
        const uint64_t addr = base + (sve_detail::gather_offset<Reg, Kind>(vm, i) << scale);
        const Reg value = lane_get<Reg>(vd, i);
        if (hosts[i]) {
            E::store_host(hosts[i], value);
        } else {
            E::store_guest(env, addr, value, ra);
        }
    });
    finish_probed_stores(env);
}

}  // namespace zova
