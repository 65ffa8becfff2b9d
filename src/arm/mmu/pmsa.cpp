// Memory protection units in place of an MMU (the PMSAv5, PMSAv7 and PMSAv8 formats), and the security attribution of
// ARMv8-M by its SAU and the board's IDAU.
//
// A protection unit maps addresses one to one. Its result also says how large the range around the address is over
// which the answer stays the same: a lg_page_size of 0 makes the TLB cache only this one access.

#include <bit>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/idau.h"
#include "arm/cpu/m_profile.h"
#include "arm/mmu/ptw.h"
#include "base/util/log.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

// Decides which accesses an address allows on a core with a protection unit, and fills a
// TranslateResult whose physical address equals the input. get_phys_addr_pmsa picks the lookup for
// the architecture version; a lookup returns true on a fault and leaves the reason in
// ARMFaultInfo. With the M-profile Security Extension, pmsav8_lookup first asks
// v8m_security_lookup who owns the address and only then checks the regions. The PMSAv7 and PMSAv8
// lookups also shrink lg_page_size when a boundary cuts the TLB page, since a cached entry would
// otherwise answer for neighbours with other rights.
constexpr uint32_t M_PPB_BASE = 0xe0000000;
constexpr uint32_t M_PPB_LIMIT = 0xe00fffff;
/// On M profile nothing from here up is executable through a region.
constexpr uint32_t M_SYSTEM_SPACE = 0xe0000000;

// PMSAv8 and SAU region registers.
constexpr uint32_t RBAR_XN = 1u << 0;
constexpr BitField RBAR_AP{1, 2};
constexpr uint32_t RLAR_EN = 1u << 0;
constexpr uint32_t RLAR_NSC = 1u << 1;
constexpr uint32_t RLAR_PXN = 1u << 4;
// Regions are made of 32-byte units, and the low five bits of both registers carry flags. They are
// cleared for the base and set for the limit, which is inclusive: RBAR 0x20000001 with RLAR
// 0x200000e1 covers 0x20000000 to 0x200000ff.
constexpr uint32_t REGION_ADDRESS_MASK = ~0x1fu;

constexpr uint32_t SAU_CTRL_ENABLE = 1u << 0;
// Has an effect only while SAU_CTRL_ENABLE is clear; with both bits set, the SAU regions decide.
constexpr uint32_t SAU_CTRL_ALLNS = 1u << 1;

// Addresses in this range bypass the programmed regions in the PMSAv7 and PMSAv8 lookups and get
// the default map, even with the unit enabled.
bool m_is_ppb_region(const ARMCPUState* env, uint32_t address) {
    return arm_feature(env, ARM_FEATURE_M) && address >= M_PPB_BASE && address <= M_PPB_LIMIT;
}

bool m_is_system_region(const ARMCPUState* env, uint32_t address) {
    return arm_feature(env, ARM_FEATURE_M) && address >= M_SYSTEM_SPACE;
}

/// Whether the background region serves privileged accesses that no region covers.
bool pmsav7_use_background_region(const ARMCPUState* env, ARMMMUIdx mmu_idx, bool is_user) {
    // Unprivileged code has no fallback: an address outside all regions faults for it, whatever
    // the control bits say.
    if (is_user) {
        return false;
    }
    if (arm_feature(env, ARM_FEATURE_M)) {
        // The control register is banked by security state; the conversion to bool turns the index
        // bit into bank 0 or 1.
        return env->v7m.mpu_ctrl[bool(mmu_idx & ARM_MMU_IDX_M_S)] & V7M_MPU_CTRL_PRIVDEFENA;
    }
    return regime_sctlr(env, mmu_idx) & SCTLR_BR;
}

uint32_t tlb_page_base(uint32_t address) { return address & TARGET_PAGE_MASK; }
uint32_t tlb_page_last(uint32_t address) { return tlb_page_base(address) + (TARGET_PAGE_SIZE - 1); }

/// Whether [base, limit] covers part of the TLB page of `address` but not all of it.
bool covers_part_of_page(uint32_t address, uint32_t base, uint32_t limit) {
    // The first two tests find an overlap, the last two an end of the range inside the page. With
    // 4 KB pages and address 0x1010, the range 0x1800 to 0x27ff gives true, but 0x0000 to 0x2fff
    // gives false because it covers the page whole. The range must not be inverted.
    return base <= tlb_page_last(address) && limit >= tlb_page_base(address) &&
           (base > tlb_page_base(address) || limit < tlb_page_last(address));
}

// ---- PMSAv5 ----

bool pmsav5_lookup(ARMCPUState* env, const PtwRequest* ptw, uint32_t address, MMUAccessType access_type,
                   TranslateResult* result, ARMFaultInfo* fi) {
    const ARMMMUIdx mmu_idx = ptw->mmu_idx;
    const bool is_user = regime_is_user(env, mmu_idx);

    result->entry.phys_addr = address;
    result->entry.lg_page_size = tlb_page_bits();
    if (regime_translation_disabled(env, mmu_idx, ptw->secure)) {
        result->entry.prot = PAGE_RWX;
        return false;
    }

    int n;
    // The highest-numbered matching region wins, so the search runs downwards and stops at the
    // first hit. Without a hit, n ends at -1.
    for (n = 7; n >= 0; n--) {
        const uint32_t base = env->sysregs.pmsav5_region[n];
        if (!(base & 1)) {
            continue;
        }
        const unsigned size_code = extract32(base, 1, 5);
        // A region spans 2 << size_code bytes: code 11 is 4 KB with mask 0xfffff000. Code 31 is
        // the whole 4 GB space, where no address bit is compared.
        const uint32_t mask = size_code >= 31 ? 0 : ~((2u << size_code) - 1);
        if (((base ^ address) & mask) == 0) {
            break;
        }
    }
    if (n < 0) {
        fi->type = ARMFault_NoRegion;
        return true;
    }

    // Fetches and data accesses have separate permission registers with four bits for each region;
    // those of region 2 are bits 11:8.
    const uint32_t ap_reg = access_type == MMU_INST_FETCH ? env->sysregs.pmsav5_insn_ap : env->sysregs.pmsav5_data_ap;
    int prot;
    switch (extract32(ap_reg, n * 4, 4)) {
    case 1: prot = is_user ? 0 : PAGE_READ | PAGE_WRITE; break;
    case 2: prot = is_user ? PAGE_READ : PAGE_READ | PAGE_WRITE; break;
    case 3: prot = PAGE_READ | PAGE_WRITE; break;
    case 5: prot = is_user ? 0 : PAGE_READ; break;
    case 6: prot = PAGE_READ; break;
    default: prot = 0; break;
    }
    if (!prot) {
        fi->type = ARMFault_NoPermission;
        fi->level = 1;
        return true;
    }
    prot |= PAGE_EXEC;
    result->entry.prot = prot;
    // The access types number the PAGE_* bits, so 1 << access_type is the right that this access
    // needs. A store to a read-only region has a nonzero prot and is refused only here.
    if (!(prot & (1 << access_type))) {
        fi->type = ARMFault_NoPermission;
        fi->level = 1;
        return true;
    }
    return false;
}

// ---- PMSAv7 ----

bool pmsav7_lookup(ARMCPUState* env, const PtwRequest* ptw, uint32_t address, MMUAccessType access_type,
                   TranslateResult* result, ARMFaultInfo* fi) {
    ARMCPU* cpu = env_archcpu(env);
    const ARMMMUIdx mmu_idx = ptw->mmu_idx;
    const bool is_user = regime_is_user(env, mmu_idx);
    const int page_bits = tlb_page_bits();

    result->entry.phys_addr = address;
    result->entry.lg_page_size = page_bits;
    result->entry.prot = 0;

    int n = -1;
    if (regime_translation_disabled(env, mmu_idx, ptw->secure) || m_is_ppb_region(env, address)) {
        result->entry.prot = get_phys_addr_pmsav7_default(env, mmu_idx, address);
    } else {
        // Runs from the highest region down, as the highest match has priority. Regions visited
        // before the match can already have reduced lg_page_size, and that reduction must survive.
        for (n = int(cpu->pmsav7_dregion) - 1; n >= 0; n--) {
            const uint32_t base = env->pmsav7.drbar[n];
            const uint32_t drsr = env->pmsav7.drsr[n];
            if (!(drsr & 1)) {
                continue;
            }
            const unsigned size_code = extract32(drsr, 1, 5);
            if (size_code == 0) {
                log_guest_error("DRSR[%d]: Rsize field cannot be 0\n", n);
                continue;
            }
            // The field holds the exponent of the size minus one: code 7 gives rsize 8, a region
            // of 256 bytes with rmask 0xff. A size of 32 is handled apart because shifting a
            // 32-bit value by 32 is undefined.
            const unsigned rsize = size_code + 1;
            const uint32_t rmask = rsize >= 32 ? 0xffffffffu : (1u << rsize) - 1;
            // A misaligned region is ignored, not rounded. The alignment also ensures that base +
            // rmask below cannot wrap around.
            if (base & rmask) {
                log_guest_error("DRBAR[%d]: 0x%x misaligned to DRSR region size, mask = 0x%x\n", n, base, rmask);
                continue;
            }
            if (address < base || address > base + rmask) {
                // This region does not decide for the address but does for others in the same
                // page, so the answer must not be cached for the page.
                if (covers_part_of_page(address, base, base + rmask)) {
                    result->entry.lg_page_size = 0;
                }
                continue;
            }

            // A region of 256 bytes or more has eight subregions, each of which can be disabled.
            bool srdis = false;
            int range_bits = rsize;
            if (rsize >= 8) {
                const unsigned sub_bits = rsize - 3;
                // A 4 KB region has rsize 12 and subregions of 512 bytes, so offset 0x650 falls in
                // subregion 3. A set bit in dis disables its subregion.
                const unsigned snum = (address - base) >> sub_bits;
                const unsigned dis = extract32(drsr, 8, 8);
                srdis = (dis >> snum) & 1;
                // How far the same answer extends: double while the neighbouring group agrees.
                range_bits = sub_bits;
                for (unsigned group = 2; group <= 8 && range_bits < page_bits; group *= 2) {
                    // Groups are aligned to their own size, so the range stays a power-of-two
                    // block as lg_page_size needs. For subregion 5 and group 2, first is 4:
                    // range_bits grows by one only if bits 4 and 5 of dis both agree with srdis.
                    const unsigned first = snum & ~(group - 1);
                    const unsigned bits = (dis >> first) & ((1u << group) - 1);
                    if (bits != (srdis ? (1u << group) - 1 : 0)) {
                        break;
                    }
                    range_bits++;
                }
            }
            if (srdis) {
                // A lower region decides here, but the enabled subregions still cover part of the page.
                if (range_bits < page_bits) {
                    result->entry.lg_page_size = 0;
                }
                continue;
            }
            // A higher region that covers part of the page keeps the answer to this one access.
            if (range_bits < page_bits && result->entry.lg_page_size != 0) {
                result->entry.lg_page_size = range_bits;
            }
            break;
        }

        // No region decided, either because none holds the address or because the matching
        // subregions were disabled.
        if (n == -1) {
            if (!pmsav7_use_background_region(env, mmu_idx, is_user)) {
                fi->type = ARMFault_NoRegion;
                return true;
            }
            result->entry.prot = get_phys_addr_pmsav7_default(env, mmu_idx, address);
        } else {
            const uint32_t dracr = env->pmsav7.dracr[n];
            const unsigned ap = extract32(dracr, 8, 3);
            bool xn = extract32(dracr, 12, 1) || m_is_system_region(env, address);
            const bool m = arm_feature(env, ARM_FEATURE_M);
            int prot = 0;
            bool bad = false;
            if (is_user) {
                switch (ap) {
                case 0:
                case 1:
                case 5: break;
                case 2:
                case 6: prot = PAGE_READ | PAGE_EXEC; break;
                case 3: prot = PAGE_RWX; break;
                case 7:
                    // Value 7 means read-only on M profile; elsewhere it is treated like the
                    // reserved value 4.
                    if (m) {
                        prot = PAGE_READ | PAGE_EXEC;
                        break;
                    }
                    [[fallthrough]];
                default: bad = true; break;
                }
            } else {
                switch (ap) {
                case 0: break;
                case 1:
                case 2:
                case 3: prot = PAGE_RWX; break;
                case 5:
                case 6: prot = PAGE_READ | PAGE_EXEC; break;
                case 7:
                    if (m) {
                        prot = PAGE_READ | PAGE_EXEC;
                        break;
                    }
                    [[fallthrough]];
                default: bad = true; break;
                }
            }
            // A reserved value is logged but raises nothing by itself. Since prot is still 0, the
            // check at the end refuses the access.
            if (bad) {
                log_guest_error("DRACR[%d]: Bad value for AP bits: 0x%x\n", n, ap);
            }
            if (xn) {
                prot &= ~PAGE_EXEC;
            }
            result->entry.prot = prot;
        }
    }

    // Results of the default map pass through here too, so a fetch from a non-executable default
    // area is a permission fault even with the unit disabled.
    if (!(result->entry.prot & (1 << access_type))) {
        fi->type = ARMFault_NoPermission;
        fi->level = 1;
        return true;
    }
    return false;
}

// ---- PMSAv8 ----

bool pmsav8_lookup(ARMCPUState* env, const PtwRequest* ptw, uint32_t address, MMUAccessType access_type,
                   TranslateResult* result, ARMFaultInfo* fi) {
    const ARMMMUIdx mmu_idx = ptw->mmu_idx;
    const bool secure = ptw->secure;

    if (arm_feature(env, ARM_FEATURE_M_SECURITY)) {
        // Has to start zeroed: v8m_security_lookup returns early for some addresses without
        // writing to it, and zero then reads as Secure.
        V8MSecurityAttrs sattrs{};
        v8m_security_lookup(env, address, access_type, mmu_idx, secure, &sattrs);
        if (access_type == MMU_INST_FETCH) {
            // Code runs in the security state of the memory it is in; a change of state needs the SG path.
            if (sattrs.non_secure != !secure) {
                fi->type = sattrs.ns_callable ? ARMFault_NSCEntry : ARMFault_SecureFault;
                result->entry.phys_addr = address;
                result->entry.prot = 0;
                result->entry.lg_page_size = sattrs.partial_page ? 0 : tlb_page_bits();
                return true;
            }
        } else {
            // Secure code may access Non-secure memory, but the access is then marked Non-secure.
            // Non-secure code that touches Secure memory faults before any region is looked at.
            if (sattrs.non_secure) {
                result->entry.attrs.secure = false;
            } else if (!secure) {
                fi->type = ARMFault_SecureFault;
                result->entry.phys_addr = address;
                result->entry.prot = 0;
                result->entry.lg_page_size = sattrs.partial_page ? 0 : tlb_page_bits();
                return true;
            }
        }
        // The state of the core, not that of the memory, selects the bank of region registers.
        const bool failed = pmsav8_region_lookup(env, address, access_type, mmu_idx, secure, result, fi, nullptr);
        // Secure code reads and writes non-secure memory but does not run it: the entry that a data access installs
        // is not executable, so that a fetch comes back here and faults.
        if (access_type != MMU_INST_FETCH && sattrs.non_secure && secure) {
            result->entry.prot &= ~PAGE_EXEC;
        }
        // Must follow the region lookup, which sets lg_page_size afresh. A security boundary
        // inside the page counts even where one protection region covers all of it.
        if (sattrs.partial_page) {
            result->entry.lg_page_size = 0;
        }
        return failed;
    }
    return pmsav8_region_lookup(env, address, access_type, mmu_idx, secure, result, fi, nullptr);
}

const char* access_type_name(MMUAccessType access_type) {
    switch (access_type) {
    case MMU_DATA_LOAD: return "reading";
    case MMU_DATA_STORE: return "writing";
    default: return "execute";
    }
}

}  // namespace

int get_phys_addr_pmsav7_default(const ARMCPUState* env, ARMMMUIdx mmu_idx, uint32_t address) {
    if (arm_feature(env, ARM_FEATURE_M)) {
        // The top three bits split the space into eight blocks of 512 MB: 0x20000000 is block 1
        // and executable, 0x40000000 is block 2 and not.
        switch (address >> 29) {
        case 0:
        case 1:
        case 3:
        case 4: return PAGE_RWX;  // code, SRAM, and the RAM regions
        default: return PAGE_READ | PAGE_WRITE;
        }
    }
    int prot = PAGE_READ | PAGE_WRITE;
    // With SCTLR.V set, the exception vectors are at 0xffff0000, so the top 256 MB must be
    // executable for them to be fetched.
    if (address < 0x80000000 || (address >= 0xf0000000 && (regime_sctlr(env, mmu_idx) & SCTLR_V))) {
        prot |= PAGE_EXEC;
    }
    return prot;
}

bool pmsav8_region_lookup(ARMCPUState* env, uint32_t address, MMUAccessType access_type, ARMMMUIdx mmu_idx, bool secure,
                          TranslateResult* result, ARMFaultInfo* fi, int* matched_region) {
    ARMCPU* cpu = env_archcpu(env);
    const bool is_user = regime_is_user(env, mmu_idx);
    int matchregion = -1;
    bool hit = false;

    // Set before the first return, so that a fault leaves no rights in the result.
    result->entry.phys_addr = address;
    result->entry.prot = 0;
    result->entry.lg_page_size = tlb_page_bits();
    if (matched_region) {
        *matched_region = -1;
    }

    if (regime_translation_disabled(env, mmu_idx, secure) || m_is_ppb_region(env, address)) {
        hit = true;
    } else {
        // Starts with the background region's answer; a matching region below can only turn it to
        // true.
        hit = pmsav7_use_background_region(env, mmu_idx, is_user);
        // Unlike in PMSAv7, the region number gives no priority here, so the loop goes on after a
        // match to look for a second one.
        for (int n = int(cpu->pmsav7_dregion) - 1; n >= 0; n--) {
            const uint32_t rlar = env->pmsav8.rlar[secure][n];
            if (!(rlar & RLAR_EN)) {
                continue;
            }
            const uint32_t base = env->pmsav8.rbar[secure][n] & REGION_ADDRESS_MASK;
            const uint32_t limit = rlar | ~REGION_ADDRESS_MASK;
            if (address < base || address > limit) {
                // An inverted region, with its limit below its base, matches nothing. Without the
                // first test it could still count as covering part of the page.
                if (limit >= base && covers_part_of_page(address, base, limit)) {
                    result->entry.lg_page_size = 0;
                }
                continue;
            }
            // The matching region may itself end inside the page, and the rest of the page can
            // then have another answer.
            if (base > tlb_page_base(address) || limit < tlb_page_last(address)) {
                result->entry.lg_page_size = 0;
            }
            if (matchregion != -1) {
                // Overlapping regions always fault, whatever they allow.
                fi->type = ARMFault_NoPermission;
                fi->level = 1;
                return true;
            }
            matchregion = n;
            hit = true;
        }
    }

    if (!hit) {
        fi->type = ARMFault_NoRegion;
        return true;
    }

    // A hit without a region means that the unit is disabled, the address is in the private
    // peripheral range, or the background region serves it.
    if (matchregion == -1) {
        result->entry.prot = get_phys_addr_pmsav7_default(env, mmu_idx, address);
    } else {
        const uint32_t rbar = env->pmsav8.rbar[secure][matchregion];
        const uint32_t rlar = env->pmsav8.rlar[secure][matchregion];
        const bool pxn = arm_feature(env, ARM_FEATURE_V8_1M) && (rlar & RLAR_PXN);
        int prot = simple_ap_to_rw_prot_is_user(RBAR_AP.get(rbar), is_user);
        // Execution needs another right first: a region that this privilege level cannot read is
        // not executable for it either. PXN takes execution away from privileged code only, and
        // only on ARMv8.1-M.
        if (prot && !(rbar & RBAR_XN) && !m_is_system_region(env, address) && !(pxn && !is_user)) {
            prot |= PAGE_EXEC;
        }
        result->entry.prot = prot;
        if (matched_region) {
            *matched_region = matchregion;
        }
    }

    if (!(result->entry.prot & (1 << access_type))) {
        fi->type = ARMFault_NoPermission;
        fi->level = 1;
        return true;
    }
    return false;
}

void v8m_security_lookup(ARMCPUState* env, uint32_t address, MMUAccessType access_type, ARMMMUIdx, bool secure,
                         V8MSecurityAttrs* sattrs) {
    ARMCPU* cpu = env_archcpu(env);
    IDAUAttribution idau;
    if (cpu->idau) {
        idau = IDAU_INTERFACE_GET_CLASS(cpu->idau)->check(cpu->idau, address);
    }

    // The record is still zeroed at this point, so a Non-secure fetch becomes a SecureFault in
    // pmsav8_lookup, while a Secure one goes on to the region check.
    if (access_type == MMU_INST_FETCH && address >= 0xf0000000) {
        // Always Secure: the architecture reserves this range for exception returns.
        return;
    }

    const bool sau_exempt =
        (access_type == MMU_INST_FETCH && m_is_system_region(env, address)) ||
        (address >= 0xe0000000 && address <= 0xe0002fff) || (address >= 0xe000e000 && address <= 0xe000efff) ||
        (address >= 0xe002e000 && address <= 0xe002efff) || (address >= 0xe0040000 && address <= 0xe0041fff) ||
        (address >= 0xe00ff000 && address <= 0xe00fffff);
    if (idau.exempt || sau_exempt) {
        // Exempt addresses take on the state of the requester, so the security checks in
        // pmsav8_lookup pass in either state. No region information is recorded for them.
        sattrs->non_secure = !secure;
        return;
    }

    if (idau.region != IDAU_NO_REGION) {
        sattrs->idau_region_valid = true;
        sattrs->idau_region = idau.region;
    }

    // With both bits clear nothing is set and the address stays Secure, whatever the IDAU says.
    switch (env->sau.ctrl & (SAU_CTRL_ENABLE | SAU_CTRL_ALLNS)) {
    case 0: break;
    case SAU_CTRL_ALLNS: sattrs->non_secure = true; break;
    default:
        // An address in no enabled region stays Secure. The loop goes on after a hit, because a
        // second hit changes the result.
        for (unsigned r = 0; r < cpu->sau_sregion; r++) {
            const uint32_t rlar = env->sau.rlar[r];
            if (!(rlar & RLAR_EN)) {
                continue;
            }
            const uint32_t base = env->sau.rbar[r] & REGION_ADDRESS_MASK;
            const uint32_t limit = rlar | ~REGION_ADDRESS_MASK;
            if (address < base || address > limit) {
                if (limit >= base && covers_part_of_page(address, base, limit)) {
                    sattrs->partial_page = true;
                }
                continue;
            }
            if (base > tlb_page_base(address) || limit < tlb_page_last(address)) {
                sattrs->partial_page = true;
            }
            if (sattrs->sau_region_valid) {
                // A hit in two regions makes the address Secure.
                sattrs->non_secure = false;
                sattrs->ns_callable = false;
                sattrs->sau_region_valid = false;
                sattrs->sau_region = 0;
                // Leaves the loop, not just the step: with sau_region_valid cleared, a third
                // matching region would pass for a first hit and could make the address Non-secure
                // again.
                break;
            }
            // A callable region is Secure memory, so non_secure stays clear and only the entry
            // permission is recorded.
            if (rlar & RLAR_NSC) {
                sattrs->ns_callable = true;
            } else {
                sattrs->non_secure = true;
            }
            sattrs->sau_region_valid = true;
            sattrs->sau_region = r;
        }
        break;
    }

    // The IDAU can make an address more secure than the SAU says, never less.
    if (!idau.ns) {
        // From least to most secure the order is Non-secure, callable, Secure. A Non-secure SAU
        // answer with a callable IDAU becomes callable; a callable SAU answer becomes plain Secure
        // if the IDAU is not callable; two callable answers stay as they are.
        if (sattrs->non_secure || (sattrs->ns_callable && !idau.nsc)) {
            sattrs->non_secure = false;
            sattrs->ns_callable = idau.nsc;
        }
    }
}

bool get_phys_addr_pmsa(ARMCPUState* env, PtwRequest* ptw, uint32_t address, MMUAccessType access_type,
                        TranslateResult* result, ARMFaultInfo* fi) {
    bool failed;
    // The newest version is tested first, so a core flagged with both V8 and V7 gets the PMSAv8
    // lookup.
    if (arm_feature(env, ARM_FEATURE_V8)) {
        failed = pmsav8_lookup(env, ptw, address, access_type, result, fi);
    } else if (arm_feature(env, ARM_FEATURE_V7)) {
        failed = pmsav7_lookup(env, ptw, address, access_type, result, fi);
    } else {
        failed = pmsav5_lookup(env, ptw, address, access_type, result, fi);
    }
    const int prot = result->entry.prot;
    log_if(LOGMASK_MMU, "PMSA MPU lookup for %s at 0x%08x mmu_idx %u -> %s (prot %c%c%c)\n",
           access_type_name(access_type), address, unsigned(ptw->mmu_idx), failed ? "Miss" : "Hit",
           prot & PAGE_READ ? 'r' : '-', prot & PAGE_WRITE ? 'w' : '-', prot & PAGE_EXEC ? 'x' : '-');
    return failed;
}

}  // namespace zova
