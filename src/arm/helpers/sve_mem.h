// What the SVE and SME memory helpers share: the descriptor of a memory helper, the probe of one guest page, the plan
// of one contiguous access (which touches at most two pages), and the first-fault register's bookkeeping.
//
// A contiguous access moves at most 1024 bytes and a guest page is at least 1 KiB, so it lies on one page or on
// two adjacent ones. Its helper plans it once: the first and last active elements, split at the page boundary, each
// page probed once, the watchpoint and tag checks over the active elements, and only then the data, straight
// between host memory and the register images when both pages are plain RAM, else element by element through the
// guest load and store functions. All the checks come before any data moves, so a fault they raise leaves every
// register as it was.
//
// The descriptor is a SimdDesc whose data holds, in bits 0-4, the number of the (first) Z register and, in the
// tag-checked forms, the MTE descriptor from bit 5 up (descriptor bit 15). The first-fault and no-fault loads read
// the whole data as the register number.
//
// Everything here runs on the vCPU's thread, inside a helper called from translated code, and leaves by long jump
// on a guest fault: `ra` is the helper's host return address.

#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "arm/helpers/sve.h"
#include "base/util/byte_order.h"
#include "jit/exec/tlb_entry.h"

namespace zova {

struct ARMCPUState;

constexpr unsigned SVE_MTEDESC_SHIFT = 15;
constexpr unsigned SVE_MTEDESC_BITS = 32 - SVE_MTEDESC_SHIFT;

/// The result of probing one guest page. `host_base` + m is the host address of guest byte base address + m on the
/// page; it means something only when `tlb_flags` has no bit but TLB_WATCHPOINT. It is an integer, as it may lie
/// outside any host object.
struct SvePageProbe {
    uintptr_t host_base = 0;
    int tlb_flags = 0;
    MemTxAttrs tx_attrs{};
    bool is_tagged = false;
};

enum class SveFaultMode : uint8_t {
    None,   ///< No-fault loads: no page raises a fault.
    First,  ///< First-fault loads: only the first active element may.
    All,    ///< Every inaccessible page raises its fault.
};

/// The plan of one contiguous access. Register offsets are byte offsets into a register image, memory offsets byte
/// offsets from the base address; -1 is none. Page 0 holds the first active byte, page 1 is the page after the base
/// address's page.
struct SveContAccess {
    int16_t mem_first[2];
    int16_t reg_first[2];
    int16_t reg_last[2];   ///< Page 0: the last element wholly before the boundary. Page 1: the last active element.
    int16_t mem_straddle;  ///< The active element that crosses the boundary.
    int16_t reg_straddle;
    int16_t boundary;  ///< Bytes from the base address to the end of its page, if the access goes beyond it.
    SvePageProbe page[2];
};

/// For the tag-checked helpers: cuts `*desc` down to its SimdDesc and register, and returns the MTE descriptor, or
/// 0 when the address is exempt from checks as a whole (TBI clear, or a tag that TCMA exempts).
uint32_t sve_mte_activation(uint32_t* desc, uint64_t addr);

/// The offset of the first active element of 2^esz bytes at or after `reg_off`, or `reg_max` if there is none.
intptr_t pred_next_active(const void* vg, intptr_t reg_off, intptr_t reg_max, unsigned esz);

/// Plans the access of elements of 2^esz register bytes and `msize` memory bytes. False if none is active.
bool sve_cont_find_elements(SveContAccess* info, uint64_t addr, const void* vg, intptr_t reg_max, unsigned esz,
                            unsigned msize);

/// Probes the page of addr + mem_off. A store probe of `size` bytes counts as a write of them: translated code there
/// is invalidated. False only when a no-fault probe finds the page inaccessible.
bool sve_probe_page(SvePageProbe* info, bool nofault, ARMCPUState* env, uint64_t addr, intptr_t mem_off,
                    MMUAccessType access_type, int mmu_idx, uintptr_t ra, int size = 1);

/// Probes the pages of a plan. False when a no-fault probe finds page 0 inaccessible, or page 1 behind a straddling
/// element that follows other active elements.
bool sve_cont_probe_pages(SveContAccess* info, SveFaultMode mode, ARMCPUState* env, uint64_t addr,
                          MMUAccessType access_type, unsigned esz, unsigned msize, uintptr_t ra);

/// Checks the active elements against the watchpoints, if a page has any; `kind` is BP_MEM_READ or BP_MEM_WRITE.
void sve_cont_check_watchpoints(SveContAccess* info, ARMCPUState* env, const void* vg, uint64_t addr, unsigned esz,
                                unsigned msize, int kind, uintptr_t ra);

/// Checks the tags of the active elements on tagged pages.
void sve_cont_mte_check(const SveContAccess* info, ARMCPUState* env, const void* vg, uint64_t addr, unsigned esz,
                        unsigned msize, uint32_t mtedesc, uintptr_t ra);

/// Calls f(reg_off, mem_off) for the active elements from `reg_off` through `reg_last`.
template <class F>
void sve_walk_active(const void* vg, intptr_t reg_off, intptr_t reg_last, unsigned esz, unsigned msize, F f) {
    for (; reg_off >= 0 && reg_off <= reg_last; reg_off += intptr_t{1} << esz) {
        if (pred_byte(vg, reg_off / 8) >> (reg_off % 8) & 1) {
            f(reg_off, (reg_off >> esz) * intptr_t(msize));
        }
    }
}

/// Calls f(reg_off, bytes), in order, for each run of consecutive active elements of one byte from `reg_off` through
/// `reg_last`. A run ends where an element is inactive, and where a word of the predicate ends.
template <class F>
void sve_walk_active_byte_runs(const void* vg, intptr_t reg_off, intptr_t reg_last, F f) {
    if (reg_off < 0) {
        return;
    }
    for (intptr_t word = reg_off / 64; word * 64 <= reg_last; word++) {
        const intptr_t base = word * 64;
        const unsigned low = unsigned(std::max<intptr_t>(reg_off - base, 0));
        const unsigned high = unsigned(std::min<intptr_t>(reg_last - base, 63));
        uint64_t bits = pred_word(vg, word) & (~uint64_t{0} << low) & (~uint64_t{0} >> (63 - high));
        while (bits != 0) {
            const unsigned start = unsigned(std::countr_zero(bits));
            const unsigned length = unsigned(std::countr_one(bits >> start));
            f(base + start, intptr_t(length));
            bits &= length == 64 ? 0 : ~(((uint64_t{1} << length) - 1) << start);
        }
    }
}

/// A first-fault or no-fault load stopped at `reg_off`: FFR is cleared from there up to `reg_max`.
void ffr_record_fault(ARMCPUState* env, intptr_t reg_off, intptr_t reg_max);

/// The FFR image of the CPU state.
void* sve_ffr(ARMCPUState* env);
/// Z register `reg` of the CPU state.
void* sve_zreg(ARMCPUState* env, unsigned reg);

// Elements in memory, of either byte order.

template <class T, std::endian Order>
T sve_mem_get(const void* host) {
    T value;
    std::memcpy(&value, host, sizeof(T));
    return Order == std::endian::little ? value : byte_swap(value);
}

template <class T, std::endian Order>
void sve_mem_put(void* host, T value) {
    value = Order == std::endian::little ? value : byte_swap(value);
    std::memcpy(host, &value, sizeof(T));
}

}  // namespace zova
