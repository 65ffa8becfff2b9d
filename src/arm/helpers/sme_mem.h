// SME's LD1 and ST1 of one ZA tile slice: a family over the element size (bytes to quadwords), the guest's byte
// order, the slice's direction and tag checking.
//
// A helper is (CPU state, slice pointer, governing predicate, address, descriptor). The slice pointer is the first
// element of the slice in ZA (sme.h): element i lies i * esize bytes further on in a horizontal slice, and i * esize
// rows of 256 bytes further on in a vertical one. The descriptor's operation size is the streaming vector length;
// the tag-checked forms carry the MTE descriptor as the SVE memory helpers do (sve_mem.h). An access is planned,
// probed and checked with the machinery of sve_mem.h before any data moves: a load gathers the slice in scratch and
// writes it, inactive elements as zero, only when every element has been read; a store writes only the bytes of
// active elements.

#pragma once

#include <bit>

#include "arm/helpers/sme.h"
#include "arm/helpers/sve_ldst.h"

namespace zova {

/// A 128-bit element in memory: one value in the guest's byte order, so that the big-endian form has its high half
/// first.
template <std::endian Order>
struct SmeQuadElement {
    static constexpr unsigned esz = 4;
    static constexpr unsigned msize = 16;
    static constexpr int first_is_high = Order == std::endian::big;

    static SmeQuad load_host(uintptr_t host) {
        const uint64_t first = sve_mem_get<uint64_t, Order>(reinterpret_cast<void*>(host));
        const uint64_t second = sve_mem_get<uint64_t, Order>(reinterpret_cast<void*>(host + 8));
        return first_is_high ? SmeQuad{second, first} : SmeQuad{first, second};
    }
    static void store_host(uintptr_t host, SmeQuad value) {
        sve_mem_put<uint64_t, Order>(reinterpret_cast<void*>(host), first_is_high ? value.high : value.low);
        sve_mem_put<uint64_t, Order>(reinterpret_cast<void*>(host + 8), first_is_high ? value.low : value.high);
    }
    static SmeQuad load_guest(ARMCPUState* env, uint64_t addr, uintptr_t ra) {
        const uint64_t first = cpu_load_data<uint64_t, Order>(env, addr, ra);
        const uint64_t second = cpu_load_data<uint64_t, Order>(env, addr + 8, ra);
        return first_is_high ? SmeQuad{second, first} : SmeQuad{first, second};
    }
    static void store_guest(ARMCPUState* env, uint64_t addr, SmeQuad value, uintptr_t ra) {
        cpu_store_data<uint64_t, Order>(env, addr, first_is_high ? value.high : value.low, ra);
        cpu_store_data<uint64_t, Order>(env, addr + 8, first_is_high ? value.low : value.high, ra);
    }
};

/// The element access of a slice of elements T.
template <class T, std::endian Order>
using SmeElement =
    std::conditional_t<std::is_same_v<T, SmeQuad>, SmeQuadElement<Order>, SveElement<T, T, false, Order>>;

namespace sme_detail {

/// The byte offset in ZA, from the slice pointer, of the element at register offset `reg_off`.
template <bool Vertical>
constexpr intptr_t slice_offset(intptr_t reg_off) {
    return Vertical ? reg_off * SME_ZA_ROW_BYTES : reg_off;
}

}  // namespace sme_detail

/// LD1B to LD1Q of a tile slice.
template <class T, std::endian Order, bool Vertical, bool Mte>
void sme_ld1(ARMCPUState* env, void* slice, const void* vg, uint64_t addr, uint32_t desc) {
    using E = SmeElement<T, Order>;
    const uintptr_t ra = HOST_RETURN_ADDRESS();
    const uint32_t mtedesc = Mte ? sve_mte_activation(&desc, addr) : 0;
    const intptr_t reg_max = simd_oprsz(desc);

    sve_detail::Scratch<1> scratch;
    SveContAccess info;
    if (sve_cont_find_elements(&info, addr, vg, reg_max, E::esz, E::msize)) {
        sve_cont_probe_pages(&info, SveFaultMode::All, env, addr, MMU_DATA_LOAD, E::esz, E::msize, ra);
        sve_cont_check_watchpoints(&info, env, vg, addr, E::esz, E::msize, BP_MEM_READ, ra);
        if (mtedesc != 0) {
            sve_cont_mte_check(&info, env, vg, addr, E::esz, E::msize, mtedesc, ra);
        }
        sve_detail::move_elements(
            info, vg, E::esz, E::msize,
            [&](uintptr_t host, intptr_t r, intptr_t m) {
                lane_set<T>(scratch.bytes[0] + r, 0, E::load_host(host + m));
            },
            [&](intptr_t r, intptr_t m) { lane_set<T>(scratch.bytes[0] + r, 0, E::load_guest(env, addr + m, ra)); });
    }
    // Every element of the slice is written, the inactive ones as zero.
    if constexpr (Vertical) {
        for (intptr_t r = 0; r < reg_max; r += sizeof(T)) {
            std::memcpy(static_cast<char*>(slice) + sme_detail::slice_offset<true>(r), scratch.bytes[0] + r, sizeof(T));
        }
    } else {
        std::memcpy(slice, scratch.bytes[0], reg_max);
    }
}

/// ST1B to ST1Q of a tile slice. Only the bytes of active elements are written, and none before every page has been
/// probed and checked.
template <class T, std::endian Order, bool Vertical, bool Mte>
void sme_st1(ARMCPUState* env, void* slice, const void* vg, uint64_t addr, uint32_t desc) {
    using E = SmeElement<T, Order>;
    const uintptr_t ra = HOST_RETURN_ADDRESS();
    const uint32_t mtedesc = Mte ? sve_mte_activation(&desc, addr) : 0;
    const intptr_t reg_max = simd_oprsz(desc);

    SveContAccess info;
    if (!sve_cont_find_elements(&info, addr, vg, reg_max, E::esz, E::msize)) {
        return;
    }
    // The probe counts every byte stored as written, so that translated code in any of them is invalidated.
    sve_cont_probe_pages(&info, SveFaultMode::All, env, addr, MMU_DATA_STORE, E::esz, E::msize, ra);
    sve_cont_check_watchpoints(&info, env, vg, addr, E::esz, E::msize, BP_MEM_WRITE, ra);
    if (mtedesc != 0) {
        sve_cont_mte_check(&info, env, vg, addr, E::esz, E::msize, mtedesc, ra);
    }
    const auto element = [&](intptr_t r) {
        return lane_get<T>(static_cast<const char*>(slice) + sme_detail::slice_offset<Vertical>(r), 0);
    };
    sve_detail::move_elements(
        info, vg, E::esz, E::msize,
        [&](uintptr_t host, intptr_t r, intptr_t m) { E::store_host(host + m, element(r)); },
        [&](intptr_t r, intptr_t m) { E::store_guest(env, addr + m, element(r), ra); });
    finish_probed_stores(env);
}

}  // namespace zova
