// Short-descriptor page tables of AArch32: the v5 format of the older cores, and the v6 format with supersections,
// execute-never and PXN.

#include <bit>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/mmu/ptw.h"

namespace zova {
namespace {

// Turns a 32-bit guest address into a physical one by reading one or two 32-bit descriptors. Each
// walker gets its level-1 descriptor from short_desc_l1_load(), checks that descriptor's domain
// against DACR, follows it to a second table if it points to one, and then tests the resulting
// protection against the access. The walkers return true on a fault while the load helpers return
// false, and short_desc_fault() returns true so that a walker can return its call directly. All
// steps share `fi`, whose type must be ARMFault_None on entry, because a type already there is
// kept. The walkers write `result` only after the last check that can fail.
constexpr unsigned SECTION_BITS = 20;
constexpr unsigned SUPERSECTION_BITS = 24;
constexpr unsigned LARGE_PAGE_BITS = 16;
constexpr unsigned SMALL_PAGE_BITS = 12;
constexpr unsigned TINY_PAGE_BITS = 10;

/// The address of the level-1 descriptor, or false when TTBCR disables the walk of that half.
bool short_desc_l1_table_address(const ARMCPUState* env, ARMMMUIdx mmu_idx, uint32_t address, uint32_t* table) {
    const int el = regime_el(env, mmu_idx);
    const uint64_t ttbcr = env->sysregs.tcr_el[el];
    const unsigned n = TTBCR_N.get(ttbcr);
    // N moves the boundary between the halves: with N = 2, addresses from 0x40000000 up use TTBR1.
    // Testing `n` first avoids a shift by 32, which is undefined for a 32-bit value.
    if (n && (address >> (32 - n))) {
        if (ttbcr & TTBCR_PD1) {
            return false;
        }
        *table = env->sysregs.ttbr1_el[el] & 0xffffc000;
    } else {
        // The TTBR0 table shrinks with N: N = 2 leaves 4 KB, enough for 1 GB. The top N address
        // bits are zero here, so the index added below stays inside that smaller table. The index
        // is address bits [31:20] times 4: 0x12345678 gives offset 0x48c.
        if (ttbcr & TTBCR_PD0) {
            return false;
        }
        *table = env->sysregs.ttbr0_el[el] & ~((1u << (14 - n)) - 1);
    }
    *table |= (address >> 18) & 0x3ffc;
    return true;
}

unsigned domain_access(const ARMCPUState* env, ARMMMUIdx mmu_idx, unsigned domain) {
    // An EL1 regime reads the Non-secure bank, any other regime the Secure one.
    const uint64_t dacr = env->sysregs.dacr[regime_el(env, mmu_idx) == 1 ? BANK_NONSECURE : BANK_SECURE];
    // Two bits per domain: domain 3 is in bits [7:6].
    return (dacr >> (domain * 2)) & 3;
}

// The remaining value, 1, is the client domain, for which the walkers go on to check the
// descriptor's AP bits.
constexpr unsigned DOMAIN_NO_ACCESS = 0;
constexpr unsigned DOMAIN_RESERVED = 2;
constexpr unsigned DOMAIN_MANAGER = 3;

/// The protection that the 3-bit AP field of a short descriptor gives.
int short_ap_to_prot(const ARMCPUState* env, ARMMMUIdx mmu_idx, unsigned ap, unsigned domain_prot, bool is_user) {
    // A manager domain ignores AP. Execute permission is left to the caller, here and in the cases
    // below.
    if (domain_prot == DOMAIN_MANAGER) {
        return PAGE_READ | PAGE_WRITE;
    }
    switch (ap) {
    case 0:
        if (arm_feature(env, ARM_FEATURE_V7)) {
            return 0;
        }
        // Before v7, AP 0 depends on SCTLR.S and SCTLR.R; with both or neither set there is no
        // access.
        switch (regime_sctlr(env, mmu_idx) & (SCTLR_S | SCTLR_R)) {
        case SCTLR_S: return is_user ? 0 : PAGE_READ;
        case SCTLR_R: return PAGE_READ;
        default: return 0;
        }
    case 1: return is_user ? 0 : PAGE_READ | PAGE_WRITE;
    case 2: return is_user ? PAGE_READ : PAGE_READ | PAGE_WRITE;
    case 3: return PAGE_READ | PAGE_WRITE;
    case 4: return 0;
    case 5: return is_user ? 0 : PAGE_READ;
    case 6: return PAGE_READ;
    // AP 7 is read-only for both privileges from V6K on, and no access before it.
    default: return arm_feature(env, ARM_FEATURE_V6K) ? PAGE_READ : 0;
    }
}

/// Reads the descriptor at `table`; false on a fault.
bool short_desc_load(ARMCPUState* env, PtwRequest* ptw, uint32_t table, uint32_t* desc, ARMFaultInfo* fi) {
    if (!S1_ptw_translate(env, ptw, table, fi)) {
        return false;
    }
    *desc = ptw_load32(env, ptw, fi);
    // The value cannot signal failure, since 0 is also a valid descriptor that maps nothing.
    return fi->type == ARMFault_None;
}

// Keeps a type that a failed descriptor read has already recorded, but overwrites level and
// domain.
bool short_desc_fault(ARMFaultInfo* fi, ARMFaultKind type, int level, unsigned domain) {
    if (fi->type == ARMFault_None) {
        fi->type = type;
    }
    fi->level = level;
    fi->domain = domain;
    return true;
}

/// Records the fault of a descriptor that could not be read at `level`. Where the stage-2 walk of the descriptor's
/// address failed, the fault keeps the level of stage 2 that failed.
bool short_desc_load_fault(const PtwRequest* ptw, ARMFaultInfo* fi, int level, unsigned domain) {
    // The read has set the type, so passing ARMFault_None leaves it alone.
    return short_desc_fault(fi, ARMFault_None, ptw->s2_walk_failed ? fi->level : level, domain);
}

/// Reads the level-1 descriptor of `address`; false after recording the fault.
bool short_desc_l1_load(ARMCPUState* env, PtwRequest* ptw, uint32_t address, uint32_t* desc, ARMFaultInfo* fi) {
    uint32_t table;
    if (!short_desc_l1_table_address(env, ptw->mmu_idx, address, &table)) {
        // No descriptor has been read yet, so there is no domain to report and 0 stands in.
        short_desc_fault(fi, ARMFault_NoTranslation, 1, 0);
        return false;
    }
    if (!short_desc_load(env, ptw, table, desc, fi)) {
        short_desc_load_fault(ptw, fi, 1, 0);
        return false;
    }
    return true;
}

}  // namespace

bool get_phys_addr_v5(ARMCPUState* env, PtwRequest* ptw, uint32_t address, MMUAccessType access_type,
                      TranslateResult* result, ARMFaultInfo* fi) {
    const ARMMMUIdx mmu_idx = ptw->mmu_idx;
    int level = 1;
    unsigned domain = 0;
    uint32_t table;
    uint32_t desc;

    if (!short_desc_l1_load(env, ptw, address, &desc, fi)) {
        return true;
    }
    const unsigned type = desc & 3;
    domain = (desc >> 5) & 0xf;
    const unsigned domain_prot = domain_access(env, mmu_idx, domain);
    if (type == 0) {
        return short_desc_fault(fi, ARMFault_NoTranslation, level, domain);
    }
    // Set before the domain check, so that a domain fault on a table entry is reported at level 2
    // although no level-2 descriptor has been read.
    if (type != 2) {
        level = 2;
    }
    if (domain_prot == DOMAIN_NO_ACCESS || domain_prot == DOMAIN_RESERVED) {
        return short_desc_fault(fi, ARMFault_DomainDenied, level, domain);
    }

    uint32_t phys;
    unsigned ap;
    unsigned page_bits;
    if (type == 2) {
        phys = (desc & 0xfff00000) | (address & 0x000fffff);
        ap = (desc >> 10) & 3;
        page_bits = SECTION_BITS;
    } else {
        // A coarse table has 256 entries, indexed by address bits [19:12]; a fine one has 1024,
        // indexed by bits [19:10]. For 0x12345678 the offsets are 0x114 and 0x454.
        const bool coarse = type == 1;
        table =
            coarse ? (desc & 0xfffffc00) | ((address >> 10) & 0x3fc) : (desc & 0xfffff000) | ((address >> 8) & 0xffc);
        if (!short_desc_load(env, ptw, table, &desc, fi)) {
            return short_desc_load_fault(ptw, fi, level, domain);
        }
        switch (desc & 3) {
        case 0: return short_desc_fault(fi, ARMFault_NoTranslation, level, domain);
        case 1:
            phys = (desc & 0xffff0000) | (address & 0xffff);
            // A large page has four AP fields, one per 16 KB quarter. Offset 0x8000 is in the
            // third quarter, so the shift is 4 + 4 and AP comes from bits [9:8].
            ap = (desc >> (4 + ((address >> 13) & 6))) & 3;
            page_bits = LARGE_PAGE_BITS;
            break;
        case 2:
            phys = (desc & 0xfffff000) | (address & 0xfff);
            // The same scheme with 1 KB quarters, picked by address bits [11:10].
            ap = (desc >> (4 + ((address >> 9) & 6))) & 3;
            page_bits = SMALL_PAGE_BITS;
            break;
        default:
            if (coarse) {
                // The extended small page of XScale and ARMv6.
                if (!arm_feature(env, ARM_FEATURE_XSCALE) && !arm_feature(env, ARM_FEATURE_V6)) {
                    return short_desc_fault(fi, ARMFault_NoTranslation, level, domain);
                }
                phys = (desc & 0xfffff000) | (address & 0xfff);
                page_bits = SMALL_PAGE_BITS;
            } else {
                phys = (desc & 0xfffffc00) | (address & 0x3ff);
                page_bits = TINY_PAGE_BITS;
            }
            ap = (desc >> 4) & 3;
            break;
        }
    }

    int prot = short_ap_to_prot(env, mmu_idx, ap, domain_prot, regime_is_user(env, mmu_idx));
    // This format has no execute-never bit: whatever can be accessed can be executed, and a page
    // without access stays at 0.
    if (prot) {
        prot |= PAGE_EXEC;
    }
    // Relies on each access type being the bit number of its PAGE_ flag.
    if (!(prot & (1 << access_type))) {
        return short_desc_fault(fi, ARMFault_NoPermission, level, domain);
    }
    result->entry.phys_addr = phys;
    result->entry.prot = prot;
    result->entry.lg_page_size = page_bits;
    return false;
}

bool get_phys_addr_v6(ARMCPUState* env, PtwRequest* ptw, uint32_t address, MMUAccessType access_type,
                      TranslateResult* result, ARMFaultInfo* fi) {
    const ARMMMUIdx mmu_idx = ptw->mmu_idx;
    const bool has_pxn = cpu_isar_feature(aa32_pxn, env);
    int level = 1;
    unsigned domain = 0;
    uint32_t table;
    uint32_t desc;

    if (!short_desc_l1_load(env, ptw, address, &desc, fi)) {
        return true;
    }
    const unsigned type = desc & 3;
    if (type == 0 || (type == 3 && !has_pxn)) {
        // Type 3 is a section with PXN where that exists, and reserved elsewhere.
        return short_desc_fault(fi, ARMFault_NoTranslation, level, domain);
    }
    // In a supersection, bits [8:5] hold address bits rather than a domain, so domain 0 applies.
    // Bit 18 of a table descriptor belongs to the table's address, hence the test of the type.
    const bool supersection = type != 1 && (desc & (1u << 18));
    domain = supersection ? 0 : (desc >> 5) & 0xf;
    if (type == 1) {
        level = 2;
    }
    const unsigned domain_prot = domain_access(env, mmu_idx, domain);
    if (domain_prot == DOMAIN_NO_ACCESS || domain_prot == DOMAIN_RESERVED) {
        return short_desc_fault(fi, ARMFault_DomainDenied, level, domain);
    }

    uint64_t phys;
    unsigned ap;
    unsigned page_bits;
    bool xn, pxn, ns;
    if (type != 1) {
        if (supersection) {
            // Descriptor bits [23:20] become address bits [35:32], and bits [8:5] become [39:36].
            // Descriptor 0x12340022 with address 0x00345678 gives 0x1312345678, which is why
            // `phys` has 64 bits.
            phys = (desc & 0xff000000) | (address & 0x00ffffff);
            phys |= uint64_t{extract32(desc, 20, 4)} << 32;
            phys |= uint64_t{extract32(desc, 5, 4)} << 36;
            page_bits = SUPERSECTION_BITS;
        } else {
            phys = (desc & 0xfff00000) | (address & 0x000fffff);
            page_bits = SECTION_BITS;
        }
        // AP[2] lies apart from AP[1:0]: bit 15 moves down to bit 2.
        ap = ((desc >> 10) & 3) | ((desc >> 13) & 4);
        xn = desc & (1u << 4);
        // Bit 0 is set only for type 3, which gets this far only where PXN exists.
        pxn = desc & 1;
        ns = desc & (1u << 19);
    } else {
        // PXN and NS exist only in the level-1 descriptor, so they must be taken before the
        // level-2 load overwrites `desc`.
        pxn = has_pxn && (desc & (1u << 2));
        ns = desc & (1u << 3);
        table = (desc & 0xfffffc00) | ((address >> 10) & 0x3fc);
        if (!short_desc_load(env, ptw, table, &desc, fi)) {
            return short_desc_load_fault(ptw, fi, level, domain);
        }
        ap = ((desc >> 4) & 3) | ((desc >> 7) & 4);
        switch (desc & 3) {
        case 0: return short_desc_fault(fi, ARMFault_NoTranslation, level, domain);
        case 1:
            phys = (desc & 0xffff0000) | (address & 0xffff);
            xn = desc & (1u << 15);
            page_bits = LARGE_PAGE_BITS;
            break;
        // Types 2 and 3 are both small pages, as bit 0 is their execute-never bit.
        default:
            phys = (desc & 0xfffff000) | (address & 0xfff);
            xn = desc & 1;
            page_bits = SMALL_PAGE_BITS;
            break;
        }
    }

    int prot;
    // A manager domain skips AP, the access flag, execute-never and PAN, so no access faults from
    // here on.
    if (domain_prot == DOMAIN_MANAGER) {
        prot = PAGE_RWX;
    } else {
        const bool is_user = regime_is_user(env, mmu_idx);
        if (pxn && !is_user) {
            xn = true;
        }
        // Comes before the access flag test, so a fetch that fails both reports the permission
        // fault.
        if (xn && access_type == MMU_INST_FETCH) {
            return short_desc_fault(fi, ARMFault_NoPermission, level, domain);
        }
        int user_prot;
        if (arm_feature(env, ARM_FEATURE_V6K) && (regime_sctlr(env, mmu_idx) & SCTLR_AFE)) {
            // The simplified model: AP[0] is the access flag.
            if (!(ap & 1)) {
                return short_desc_fault(fi, ARMFault_AccessFlagClear, level, domain);
            }
            // AP[2:1] selects the protection: ap 5 gives 2, privileged read-only, and ap 3 gives
            // 1, read and write for both.
            prot = simple_ap_to_rw_prot_is_user(ap >> 1, is_user);
            // What unprivileged code could do is needed for privileged accesses too, by the UWXN
            // and PAN tests below.
            user_prot = simple_ap_to_rw_prot_is_user(ap >> 1, true);
        } else {
            prot = short_ap_to_prot(env, mmu_idx, ap, domain_prot, is_user);
            user_prot = short_ap_to_prot(env, mmu_idx, ap, domain_prot, true);
        }
        // With the virtualization extensions, SCTLR.WXN makes what is writable execute-never, and SCTLR.UWXN makes
        // what EL0 may write execute-never for EL1, in this format as in the long one.
        if (arm_feature(env, ARM_FEATURE_LPAE)) {
            const uint64_t sctlr = regime_sctlr(env, mmu_idx);
            if (((sctlr & SCTLR_WXN) && (prot & PAGE_WRITE)) ||
                (!is_user && (sctlr & SCTLR_UWXN) && (user_prot & PAGE_WRITE))) {
                xn = true;
            }
        }
        if (prot && !xn) {
            prot |= PAGE_EXEC;
        }
        if (!(prot & (1 << access_type))) {
            return short_desc_fault(fi, ARMFault_NoPermission, level, domain);
        }
        // PAN refuses privileged data accesses to whatever unprivileged code can reach; fetches
        // are exempt.
        if (regime_is_pan(mmu_idx) && !is_user && user_prot && access_type != MMU_INST_FETCH) {
            return short_desc_fault(fi, ARMFault_NoPermission, level, domain);
        }
    }

    // NS can only take Secure away: get_phys_addr_with_request() has already set the attribute
    // from the request, and a Non-secure walk stays Non-secure when NS is clear.
    if (ns) {
        result->entry.attrs.secure = false;
    }
    result->entry.phys_addr = phys;
    result->entry.prot = prot;
    result->entry.lg_page_size = page_bits;
    return false;
}

}  // namespace zova
