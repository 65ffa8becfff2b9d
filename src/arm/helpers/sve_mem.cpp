// The planning and probing of SVE and SME memory accesses, and the first-fault register.

#include "arm/helpers/sve_mem.h"

#include "arm/cpu/cpu.h"
#include "arm/cpu/tb_flags.h"
#include "arm/helpers/mte.h"
#include "jit/exec/cpu_state.h"
#include "jit/exec/debug_points.h"
#include "jit/exec/probe.h"
#include "machine/memory/target_page.h"

namespace zova {

/// Tagged Normal memory, as a MAIR byte.
constexpr uint8_t MAIR_TAGGED = 0xf0;

uint32_t sve_mte_activation(uint32_t* desc, uint64_t addr) {
    // Read before the mask below cuts these bits from the caller's descriptor, which is trimmed
    // even when the result is 0.
    uint32_t mtedesc = *desc >> SVE_MTEDESC_SHIFT;
    *desc &= (1u << SVE_MTEDESC_SHIFT) - 1;
    const unsigned bit55 = addr >> 55 & 1;
    const unsigned tag = addr >> 56 & 0xf;
    if (!(MteDesc::TBI.get(mtedesc) >> bit55 & 1)) {
        return 0;
    }
    // The sum is 0 modulo 16 for tag 0 with bit 55 clear and for tag 15 with bit 55 set (15 + 1 =
    // 16).
    if (((tag + bit55) & 0xf) == 0 && (MteDesc::TCMA.get(mtedesc) >> bit55 & 1)) {
        return 0;
    }
    return mtedesc;
}

intptr_t pred_next_active(const void* vg, intptr_t reg_off, intptr_t reg_max, unsigned esz) {
    const uint64_t mask = pred_elem_mask[esz];
    uint64_t word = pred_word(vg, reg_off / 64) & mask;
    // Dropping the bits below reg_off makes the count relative to it: with reg_off 72 and bit 80
    // active, word 1 is shifted by 8, the count is 8, and 72 + 8 = 80.
    word >>= reg_off % 64;
    if (word != 0) {
        return reg_off + std::countr_zero(word);
    }
    for (reg_off = (reg_off & -64) + 64; reg_off < reg_max; reg_off += 64) {
        word = pred_word(vg, reg_off / 64) & mask;
        if (word != 0) {
            return reg_off + std::countr_zero(word);
        }
    }
    return reg_max;
}

bool sve_cont_find_elements(SveContAccess* info, uint64_t addr, const void* vg, intptr_t reg_max, unsigned esz,
                            unsigned msize) {
    *info = {{-1, -1}, {-1, -1}, {-1, -1}, -1, -1, -1, {}};
    const uint64_t mask = pred_elem_mask[esz];
    intptr_t first = -1, last = -1;
    for (intptr_t w = 0; w == 0 || w * 64 < reg_max; w++) {
        const uint64_t word = pred_word(vg, w) & mask;
        if (word != 0) {
            last = w * 64 + 63 - std::countl_zero(word);
            if (first < 0) {
                first = w * 64 + std::countr_zero(word);
            }
        }
    }
    if (first < 0) {
        return false;
    }
    const auto mem_of = [&](intptr_t reg_off) { return (reg_off >> esz) * intptr_t(msize); };
    // Entry 0 describes the first active element even when it lies past the boundary; both entries
    // then name the same element.
    info->reg_first[0] = int16_t(first);
    info->mem_first[0] = int16_t(mem_of(first));

    // With 4 KiB pages, an address ending in 0xff0 gives 16, and a page-aligned one gives the full
    // 4096, never 0.
    const intptr_t page_left = intptr_t(-(addr | TARGET_PAGE_MASK));
    // The end of the last active element decides, so inactive elements past the page bring in no
    // second page. `boundary` then stays -1, which marks a one-page plan.
    if (mem_of(last) + intptr_t(msize) <= page_left) {
        info->reg_last[0] = int16_t(last);
        return true;
    }
    info->boundary = int16_t(page_left);
    // With 10 bytes left, msize 4 and esz 2, two elements fit: reg_off is 8 and reg_last[0] is 4.
    // As 10 % 4 is 2, the element at offset 8 straddles, and page 1 is searched from offset 12.
    const intptr_t before = page_left / msize;
    intptr_t reg_off = before << esz;
    if (before != 0) {
        // This element may be inactive, or lie below reg_first[0]; a walk over page 0 then calls
        // nothing.
        info->reg_last[0] = int16_t(reg_off - (intptr_t{1} << esz));
    }
    if (page_left % msize != 0) {
        if (pred_byte(vg, reg_off / 8) >> (reg_off % 8) & 1) {
            info->mem_straddle = int16_t(before * msize);
            info->reg_straddle = int16_t(reg_off);
            // No active element starts on page 1, so its entries stay -1 and later walks skip it.
            if (reg_off == last) {
                return true;
            }
        }
        reg_off += intptr_t{1} << esz;
    }
    // The last active element ends past the boundary and is not the straddling one, so this search
    // finds an element.
    reg_off = pred_next_active(vg, reg_off, reg_max, esz);
    info->reg_first[1] = int16_t(reg_off);
    info->mem_first[1] = int16_t(mem_of(reg_off));
    info->reg_last[1] = int16_t(last);
    return true;
}

bool sve_probe_page(SvePageProbe* info, bool nofault, ARMCPUState* env, uint64_t addr, intptr_t mem_off,
                    MMUAccessType access_type, int mmu_idx, uintptr_t ra, int size) {
    const uint64_t at = addr + mem_off;
    const ProbeResult probe = probe_access_full(env, at, access_type, mmu_idx, nofault, ra, size);
    info->host_base = reinterpret_cast<uintptr_t>(probe.host);
    info->tlb_flags = probe.flags;
    // `probe.full` is not read for an inaccessible page.
    if (probe.flags & TLB_INVALID_MASK) {
        assert(nofault);
        return false;
    }
    info->tx_attrs = probe.full->attrs;
    info->is_tagged = probe.full->pte_attrs == MAIR_TAGGED;
    // Rebased so that offsets from `addr`, not from the probed byte, index the page: a host
    // address of 0x5000 probed at offset 0x10 is stored as 0x4ff0.
    info->host_base -= uintptr_t(mem_off);
    return true;
}

bool sve_cont_probe_pages(SveContAccess* info, SveFaultMode mode, ARMCPUState* env, uint64_t addr,
                          MMUAccessType access_type, unsigned esz, unsigned msize, uintptr_t ra) {
    const int mmu_idx = arm_cpu_mmu_index(env);
    const auto mem_of = [&](intptr_t reg_off) { return (reg_off >> esz) * intptr_t(msize); };
    // A store probe covers the bytes stored on its page, so that translated code of any of them is invalidated.
    // When no active element lies before the boundary, page 0 is the page after it.
    const intptr_t end1 =
        info->reg_last[1] >= 0 ? mem_of(info->reg_last[1]) + msize : info->mem_straddle + intptr_t(msize);
    intptr_t end0 = mem_of(info->reg_last[0]) + msize;
    if (info->boundary >= 0) {
        // Up to the boundary, this also covers the straddling element's bytes on page 0.
        end0 = info->mem_first[0] < info->boundary ? info->boundary : end1;
    }
    if (!sve_probe_page(&info->page[0], mode == SveFaultMode::None, env, addr, info->mem_first[0], access_type, mmu_idx,
                        ra, int(end0 - info->mem_first[0]))) {
        return false;
    }
    if (info->boundary < 0) {
        return true;
    }
    if (info->mem_straddle >= 0) {
        const bool earlier = info->mem_first[0] < info->mem_straddle;
        const bool probed = sve_probe_page(&info->page[1], earlier || mode == SveFaultMode::None, env, addr,
                                           info->boundary, access_type, mmu_idx, ra, int(end1 - info->boundary));
        return !earlier || probed;
    }
    // The result is ignored because page 0 already has work; a failed probe stays visible in page
    // 1's `tlb_flags`.
    sve_probe_page(&info->page[1], mode != SveFaultMode::All, env, addr, info->mem_first[1], access_type, mmu_idx, ra,
                   int(end1 - info->mem_first[1]));
    return true;
}

void sve_cont_check_watchpoints(SveContAccess* info, ARMCPUState* env, const void* vg, uint64_t addr, unsigned esz,
                                unsigned msize, int kind, uintptr_t ra) {
    const bool page0 = info->page[0].tlb_flags & TLB_WATCHPOINT;
    const bool page1 = info->page[1].tlb_flags & TLB_WATCHPOINT;
    if (!page0 && !page1) {
        return;
    }
    // Cleared once sampled above, so that a page whose only flag was the watchpoint counts as
    // plain RAM afterwards.
    info->page[0].tlb_flags &= ~TLB_WATCHPOINT;
    info->page[1].tlb_flags &= ~TLB_WATCHPOINT;
    CPU* cpu = env_cpu(env);
    const auto check = [&](const MemTxAttrs& attrs) {
        // `attrs` is copied because the returned lambda outlives the reference parameter.
        return [&, attrs](intptr_t, intptr_t mem_off) {
            cpu_check_watchpoint(cpu, addr + mem_off, msize, attrs, kind, ra);
        };
    };
    if (page0) {
        sve_walk_active(vg, info->reg_first[0], info->reg_last[0], esz, msize, check(info->page[0].tx_attrs));
    }
    // Checked when either page has a watchpoint, as its bytes lie on both; neither walk includes
    // it.
    if (info->mem_straddle >= 0) {
        cpu_check_watchpoint(cpu, addr + info->mem_straddle, msize, info->page[0].tx_attrs, kind, ra);
    }
    if (page1 && info->mem_first[1] >= 0) {
        sve_walk_active(vg, info->reg_first[1], info->reg_last[1], esz, msize, check(info->page[1].tx_attrs));
    }
}

void sve_cont_mte_check(const SveContAccess* info, ARMCPUState* env, const void* vg, uint64_t addr, unsigned esz,
                        unsigned msize, uint32_t mtedesc, uintptr_t ra) {
    const auto check = [&](intptr_t, intptr_t mem_off) { mte_check_access(env, mtedesc, addr + mem_off, ra); };
    if (info->page[0].is_tagged) {
        // The straddling element directly follows reg_last[0], so extending the walk to it checks
        // it once, with page 0.
        const intptr_t last = info->reg_straddle >= 0 ? info->reg_straddle : info->reg_last[0];
        sve_walk_active(vg, info->reg_first[0], last, esz, msize, check);
    }
    if (info->mem_first[1] >= 0 && info->page[1].is_tagged) {
        sve_walk_active(vg, info->reg_first[1], info->reg_last[1], esz, msize, check);
    }
}

void* sve_ffr(ARMCPUState* env) { return &env->vfp.pregs[FFR_PRED_NUM]; }
// The modulo wraps register lists past Z31: 33 selects Z1.
void* sve_zreg(ARMCPUState* env, unsigned reg) { return &env->vfp.zregs[reg % 32]; }

void ffr_record_fault(ARMCPUState* env, intptr_t reg_off, intptr_t reg_max) {
    void* ffr = sve_ffr(env);
    for (intptr_t w = reg_off / 64; w * 64 < reg_max; w++) {
        // For reg_off 72, word 1 keeps its low 8 bits (64 to 71) and later words keep none. The
        // AND never sets a bit that an earlier load cleared.
        const uint64_t keep = w * 64 < reg_off ? (uint64_t{1} << (reg_off % 64)) - 1 : 0;
        pred_set_word(ffr, w, pred_word(ffr, w) & keep);
    }
}

}  // namespace zova
