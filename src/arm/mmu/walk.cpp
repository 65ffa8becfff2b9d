// The translation of guest addresses: the dispatch by regime, translation with the MMU off, the long-descriptor walk
// of both stages with the hardware update of the access flag and dirty state, and the two-stage combination.

#include "arm/mmu/walk.h"

#include <algorithm>
#include <atomic>
#include <bit>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/m_profile.h"
#include "arm/mmu/ptw.h"
#include "base/util/assertions.h"
#include "base/util/byte_order.h"
#include "base/util/log.h"
#include "jit/exec/probe.h"
#include "machine/memory/address_space.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

constexpr unsigned PAMAX_MAP[] = {32, 36, 40, 42, 44, 48, 52};

// VTCR_EL2 and VSTCR_EL2, where the TCR layout of the other regimes does not cover them.
constexpr BitField VTCR_SL0{6, 2};
constexpr uint64_t VTCR_SL2 = 1ull << 33;
constexpr uint64_t VTCR_NSW = 1ull << 29;
constexpr uint64_t VTCR_NSA = 1ull << 30;
constexpr uint64_t VSTCR_SW = 1ull << 29;
constexpr uint64_t VSTCR_SA = 1ull << 30;
constexpr uint64_t VTCR_S = 1ull << 4;

// Bits of long descriptors.
constexpr uint64_t DESC_AF = 1ull << 10;
constexpr uint64_t DESC_DBM = 1ull << 51;
constexpr uint64_t DESC_AP2 = 1ull << 7;  ///< Read-only at stage 1, S2AP write at stage 2.
constexpr uint64_t DESC_ATTRS_MASK = 0xfffc000000000ffc;

constexpr bool is_secure_twin(ARMMMUIdx idx) { return idx == ARMMMUIdx_Phys_S || idx == ARMMMUIdx_Stage2_S; }
constexpr ARMMMUIdx nonsecure_twin(ARMMMUIdx idx) { return static_cast<ARMMMUIdx>(idx & ~1u); }

ARMMMUIdx physical_index(bool secure) { return secure ? ARMMMUIdx_Phys_S : ARMMMUIdx_Phys_NS; }

// In Secure state, stage 2 translates two IPA spaces: the Secure one with VSTTBR_EL2 (index Stage2_S), the
// Non-secure one with VTTBR_EL2 (index Stage2). Where their tables and their output lie, Secure or Non-secure PA
// space, VSTCR_EL2.SW and SA and VTCR_EL2.NSW and NSA say. Outside Secure state everything is Non-secure.

/// Whether the tables of the stage-2 walk for the IPA space of `s2_idx` are in Secure PA space.
bool s2_walk_is_secure(const ARMCPUState* env, ARMMMUIdx s2_idx, bool secure) {
    if (!secure) {
        return false;
    }
    return s2_idx == ARMMMUIdx_Stage2_S ? !(env->sysregs.vstcr_el2 & VSTCR_SW) : !(env->sysregs.vtcr_el2 & VTCR_NSW);
}

/// Whether the output of that walk is in Secure PA space. SA counts as set with SW, NSA with NSW, and the
/// Non-secure IPA space maps to Secure PA space only when all four are clear.
bool s2_output_is_secure(const ARMCPUState* env, ARMMMUIdx s2_idx, bool secure) {
    if (!secure || (env->sysregs.vstcr_el2 & (VSTCR_SW | VSTCR_SA))) {
        return false;
    }
    return s2_idx == ARMMMUIdx_Stage2_S || !(env->sysregs.vtcr_el2 & (VTCR_NSW | VTCR_NSA));
}

/// Readies `ptw` for a walk of the stage-2 index `s2_idx` in the security state `secure`. Until the walk says
/// otherwise, as with stage 2 off, an IPA space maps to the PA space of its own security.
void s2_request_begin(const ARMCPUState* env, PtwRequest* ptw, TranslateResult* result, ARMMMUIdx s2_idx, bool secure) {
    ptw->mmu_idx = s2_idx;
    ptw->ptw_idx = physical_index(s2_walk_is_secure(env, s2_idx, secure));
    ptw->secure = secure;
    result->entry.attrs.secure = s2_idx == ARMMMUIdx_Stage2_S;
}

// ---- Regime predicates ----

bool regime_is_aa64(const ARMCPUState* env, ARMMMUIdx idx) {
    const int el = regime_el(env, idx);
    return arm_el_is_aa64(env, el == 0 ? 1 : el);
}

bool s2_attrs_are_device(uint64_t hcr, uint8_t attrs) {
    // With FWB, the encodings whose bit 2 is clear are Device; without it, those whose bits 3:2 are.
    return hcr & HCR_FWB ? !(attrs & 4) : !(attrs & 0xc);
}

// ---- Descriptor access ----

[[gnu::noinline]] void record_walk_fault_as_stage2(ARMFaultInfo* fi, uint64_t address, bool secure) {
    assert(fi->type != ARMFault_None && "fi->type != ARMFault_None");
    fi->fault_ipa = address;
    fi->at_stage2 = true;
    fi->on_s1_walk = true;
    fi->s2_nonsecure = !secure;
}

/// Atomically replaces `old_desc` with `new_desc`; returns what memory held, which is `old_desc` on success. On a
/// fault, `fi` has it and the return value is meaningless.
uint64_t arm_casq_ptw(ARMCPUState* env, uint64_t old_desc, uint64_t new_desc, PtwRequest* ptw, ARMFaultInfo* fi) {
    // A store probe even when the page is known writable: it marks the page dirty, drops code translated from it, and
    // tells RAM from ROM and devices, which are never written behind the memory model's back.
    ARMFaultInfo* const saved = env->pending_walk_fault;
    env->pending_walk_fault = fi;
    const size_t mark = probed_stores_mark(env);
    const ProbeResult probe = probe_access_full(env, ptw->desc_vaddr, MMU_DATA_STORE, arm_to_core_mmu_idx(ptw->ptw_idx),
                                                true, 0, sizeof(uint64_t));
    env->pending_walk_fault = saved;

    if (probe.flags & TLB_INVALID_MASK) {
        // The page is not writable through stage 2.
        assert(fi->type != ARMFault_None && "fi->type != ARMFault_None");
        fi->fault_ipa = ptw->desc_vaddr;
        fi->on_s1_walk = regime_is_stage2(ptw->ptw_idx);
        fi->s2_nonsecure = !ptw->secure;
        ptw->s2_walk_failed = fi->on_s1_walk;
        return 0;
    }
    if (!probe.host) {
        // Tables outside RAM cannot be updated atomically. The fault belongs to the stage being walked.
        fi->type = ARMFault_NoAtomicUpdate;
        return 0;
    }
    ptw->desc_writable = true;

    std::atomic_ref<uint64_t> word(*static_cast<uint64_t*>(probe.host));
    uint64_t expected = ptw->desc_be ? byte_swap(old_desc) : old_desc;
    const uint64_t desired = ptw->desc_be ? byte_swap(new_desc) : new_desc;
    word.compare_exchange_strong(expected, desired);
    // Code translated from the table's page goes before the walk does, as it does for a store of the guest's own. The
    // walk may serve an access whose other pages were probed and are not yet stored: those wait for it.
    finish_probed_stores_since(env, mark);
    return ptw->desc_be ? byte_swap(expected) : expected;
}

// ---- Permissions ----

int stage1_prot(const ARMCPUState* env, ARMMMUIdx mmu_idx, bool is_aa64, unsigned ap, bool ns, bool xn, bool pxn) {
    const bool is_user = regime_is_user(env, mmu_idx);
    const int user_rw = simple_ap_to_rw_prot_is_user(ap, true);
    int prot_rw;
    if (is_user) {
        prot_rw = user_rw;
    } else if (user_rw && regime_is_pan(mmu_idx)) {
        // PAN: privileged code may not touch what unprivileged code can.
        prot_rw = 0;
    } else {
        prot_rw = simple_ap_to_rw_prot_is_user(ap, false);
    }

    if (ns && arm_feature(env, ARM_FEATURE_EL3) && arm_in_secure_state(env) && (env->sysregs.scr_el3 & SCR_SIF)) {
        return prot_rw;
    }

    const uint64_t sctlr = regime_sctlr(env, mmu_idx);
    const bool lpae = arm_feature(env, ARM_FEATURE_LPAE);
    bool wxn = lpae && (sctlr & SCTLR_WXN);

    if (is_aa64) {
        if (regime_has_two_ranges(mmu_idx) && !is_user) {
            xn = pxn || (user_rw & PAGE_WRITE);
        }
    } else if (arm_feature(env, ARM_FEATURE_V7)) {
        switch (regime_el(env, mmu_idx)) {
        case 1:
        case 3:
            if (is_user) {
                xn = xn || !(user_rw & PAGE_READ);
            } else {
                const bool uwxn = lpae && (sctlr & SCTLR_UWXN);
                xn = xn || !(prot_rw & PAGE_READ) || pxn || (uwxn && (user_rw & PAGE_WRITE));
            }
            break;
        default: break;
        }
    } else {
        xn = wxn = false;
    }

    if (xn || (wxn && (prot_rw & PAGE_WRITE))) {
        return prot_rw;
    }
    return prot_rw | PAGE_EXEC;
}

int stage2_prot(const ARMCPUState* env, unsigned s2ap, unsigned xn, bool stage1_el0) {
    int prot = 0;
    if (s2ap & 1) {
        prot |= PAGE_READ;
    }
    if (s2ap & 2) {
        prot |= PAGE_WRITE;
    }
    if (cpu_isar_feature(any_xnx, env)) {
        switch (xn) {
        case 0: prot |= PAGE_EXEC; break;
        case 1:
            if (stage1_el0) {
                prot |= PAGE_EXEC;
            }
            break;
        case 2: break;
        case 3:
            if (!stage1_el0) {
                prot |= PAGE_EXEC;
            }
            break;
        }
    } else if (!(xn & 2) && (arm_el_is_aa64(env, 2) || (prot & PAGE_READ))) {
        prot |= PAGE_EXEC;
    }
    return prot;
}

// ---- Memory attributes ----

/// Of a stage-2 cache field without FWB: the allocation hint is write-back read/write-allocate unless non-cacheable.
uint8_t convert_stage2_attrs(uint64_t hcr, uint8_t s2attrs) {
    uint8_t hiattr = extract32(s2attrs, 2, 2);
    uint8_t loattr = extract32(s2attrs, 0, 2);
    uint8_t hihint = 0, lohint = 0;
    if (hiattr != 0) {
        if (hcr & HCR_CD) {
            hiattr = loattr = 1;
        } else {
            if (hiattr != 1) {
                hihint = 3;
            }
            if (loattr != 1) {
                lohint = 3;
            }
        }
    }
    return (hiattr << 6) | (hihint << 4) | (loattr << 2) | lohint;
}

uint8_t merge_cache_nibble(uint8_t s1, uint8_t s2) {
    if (s1 == 4 || s2 == 4) {
        return 4;  // Non-cacheable wins.
    }
    if (extract32(s1, 2, 2) == 0 || extract32(s1, 2, 2) == 2) {
        return s1;  // Stage 1 write-through wins over write-back.
    }
    if (extract32(s2, 2, 2) == 2) {
        return (2 << 2) | extract32(s1, 0, 2);
    }
    return s1;
}

uint8_t combine_s2_shareability(uint8_t s1, uint8_t s2) {
    if (s1 == 2 || s2 == 2) {
        return 2;
    }
    if (s1 == 3 || s2 == 3) {
        return 3;
    }
    return 0;
}

uint8_t combine_memattr_nofwb(uint64_t hcr, uint8_t s1, uint8_t s2_field) {
    const uint8_t s2 = convert_stage2_attrs(hcr, s2_field);
    const uint8_t s1lo = extract32(s1, 0, 4), s2lo = extract32(s2, 0, 4);
    const uint8_t s1hi = extract32(s1, 4, 4), s2hi = extract32(s2, 4, 4);
    if (s1hi == 0 || s2hi == 0) {
        // Device memory: the stronger kind wins.
        if (s1lo == 0 || s2lo == 0) {
            return 0x00;
        }
        if (s1lo == 4 || s2lo == 4) {
            return 0x04;
        }
        if (s1lo == 8 || s2lo == 8) {
            return 0x08;
        }
        return 0x0c;
    }
    return (merge_cache_nibble(s1hi, s2hi) << 4) | merge_cache_nibble(s1lo, s2lo);
}

uint8_t force_cacheattr_nibble_wb(uint8_t attr) {
    if (attr == 0 || attr == 4) {
        return 0xf;
    }
    return attr | 4;
}

uint8_t combine_memattr_fwb(uint8_t s1, uint8_t s2) {
    switch (s2) {
    case 7: return s1;
    case 6:
        if ((s1 & 0xf0) == 0) {
            return 0xff;
        }
        return (force_cacheattr_nibble_wb(s1 >> 4) << 4) | force_cacheattr_nibble_wb(s1 & 0xf);
    case 5: return (s1 & 0xf0) == 0 ? s1 : 0x44;
    case 0:
    case 1:
    case 2:
    case 3: return s2 << 2;
    default: return 0x00;
    }
}

ARMMemAttrs combine_cacheattrs(uint64_t hcr, ARMMemAttrs s1, ARMMemAttrs s2) {
    assert(s2.is_s2_format && !s1.is_s2_format && "s2.is_s2_format && !s1.is_s2_format");
    const bool tagged = s1.attrs == MEMATTR_TAGGED_NORMAL;
    if (tagged) {
        s1.attrs = 0xff;
    }

    ARMMemAttrs ret{};
    ret.shareability = combine_s2_shareability(s1.shareability, s2.shareability);
    ret.attrs =
        hcr & HCR_FWB ? combine_memattr_fwb(s1.attrs, s2.attrs) : combine_memattr_nofwb(hcr, s1.attrs, s2.attrs);

    // Device and non-cacheable Normal memory are always outer shareable.
    if ((ret.attrs & 0xf0) == 0 || ret.attrs == 0x44) {
        ret.shareability = 2;
    }
    if (tagged && ret.attrs == 0xff) {
        ret.attrs = MEMATTR_TAGGED_NORMAL;
    }
    return ret;
}

// ---- MMU off ----

bool get_phys_addr_mmu_off(ARMCPUState* env, const PtwRequest* ptw, uint64_t address, MMUAccessType access_type,
                           TranslateResult* result, ARMFaultInfo* fi) {
    const ARMMMUIdx mmu_idx = ptw->mmu_idx;
    uint8_t memattr = 0x00;
    uint8_t shareability = 0;

    if (!regime_is_physical(mmu_idx) && !regime_is_stage2(mmu_idx)) {
        const int r_el = regime_el(env, mmu_idx);
        if (arm_el_is_aa64(env, r_el == 0 ? 1 : r_el)) {
            const unsigned pamax = arm_pamax(env_archcpu(env));
            const uint64_t tcr = env->sysregs.tcr_el[r_el];
            unsigned tbi = regime_tbi_bits(tcr, mmu_idx);
            if (access_type == MMU_INST_FETCH) {
                tbi &= ~regime_tbid_bits(tcr, mmu_idx);
            }
            const bool ignore_top = (tbi >> extract64(address, 55, 1)) & 1;
            const unsigned top = ignore_top ? 55 : 63;
            if (pamax <= top && extract64(address, pamax, top - pamax + 1)) {
                fi->type = ARMFault_AddressTooWide;
                fi->level = 0;
                fi->at_stage2 = false;
                return true;
            }
            // The top bits may hold a tag, or be the upper range's ones.
            address = extract64(address, 0, 52);
        }

        if (r_el == 1) {
            const uint64_t hcr = arm_hcr_el2_eff_secstate(env, ptw->secure);
            if (hcr & HCR_DC) {
                memattr = hcr & HCR_DCT ? MEMATTR_TAGGED_NORMAL : 0xff;
            }
        }
        if (memattr == 0x00 && access_type == MMU_INST_FETCH) {
            memattr = regime_sctlr(env, mmu_idx) & SCTLR_I ? 0xee : 0x44;
            shareability = 2;
        }
        result->cacheattrs.is_s2_format = false;
    }

    result->entry.phys_addr = address;
    result->entry.prot = PAGE_RWX;
    result->entry.lg_page_size = tlb_page_bits();
    result->cacheattrs.attrs = memattr;
    result->cacheattrs.shareability = shareability;
    return false;
}

// ---- Long descriptors ----

VARangeParams aa32_va_parameters(ARMCPUState* env, uint32_t va, ARMMMUIdx mmu_idx) {
    VARangeParams params{};
    params.granule = ARMGranule::Size4K;
    if (mmu_idx == ARMMMUIdx_Stage2) {
        const uint64_t vtcr = env->sysregs.vtcr_el2;
        const int sext = sextract64(vtcr, 0, 4);
        if (bool(vtcr & VTCR_S) != bool(sext & 8)) {
            log_guest_error("AArch32: VTCR.S / VTCR.T0SZ[3] mismatch\n");
        }
        params.tsz = sext + 8;
        params.sh = extract64(vtcr, 12, 2);
        return params;
    }
    assert(mmu_idx != ARMMMUIdx_Stage2_S && "mmu_idx != ARMMMUIdx_Stage2_S");

    const int el = regime_el(env, mmu_idx);
    const uint64_t tcr = env->sysregs.tcr_el[el];
    if (el == 2) {
        params.tsz = extract64(tcr, 0, 3);
        params.sh = extract64(tcr, 12, 2);
        params.hpd = extract64(tcr, 24, 1);
        return params;
    }

    const unsigned t0sz = extract64(tcr, 0, 3);
    const unsigned t1sz = extract64(tcr, 16, 3);
    bool select;
    if (t1sz == 0) {
        select = va > (0xffffffffu >> t0sz);
    } else {
        select = va >= ~(0xffffffffu >> t1sz);
    }
    const bool t2e = extract64(tcr, 6, 1);
    params.select = select;
    if (select) {
        params.tsz = t1sz;
        params.epd = extract64(tcr, 23, 1);
        params.sh = extract64(tcr, 28, 2);
        params.hpd = t2e && extract64(tcr, 42, 1);
    } else {
        params.tsz = t0sz;
        params.epd = extract64(tcr, 7, 1);
        params.sh = extract64(tcr, 12, 2);
        params.hpd = t2e && extract64(tcr, 41, 1);
    }
    return params;
}

/// The level at which a stage-2 walk starts, or false when VTCR is set up in a way that faults: a reserved start
/// level, one that the implemented physical size has no use for, or one whose tables do not fit the input size.
bool check_s2_mmu_setup(const ARMCPU* cpu, bool is_aa64, uint64_t tcr, bool ds, int* start_level, int inputsize,
                        int stride) {
    const int grainsize = stride + 3;
    const unsigned sl0 = VTCR_SL0.get(tcr);
    int level;

    if (!is_aa64) {
        // Only SL0 0 and 1 are defined: levels 2 and 1.
        assert(stride == 9 && "stride == 9");
        if (sl0 > 1) {
            return false;
        }
        level = 2 - sl0;
    } else {
        const int pamax = arm_pamax(cpu);
        switch (stride) {
        case 9:  // 4 KB: SL2 joins SL0 in the 52-bit format, where it alone starts at level -1.
            switch ((ds && (tcr & VTCR_SL2) ? 4u : 0u) | sl0) {
            case 0: level = 2; break;
            case 1: level = 1; break;
            case 2:
                if (pamax < 44) {
                    return false;
                }
                level = 0;
                break;
            case 3:
                if (!cpu_isar_feature(aa64_ttst, cpu)) {
                    return false;
                }
                level = 3;
                break;
            case 4: level = -1; break;
            default: return false;
            }
            break;
        case 11:  // 16 KB: level 0 only in the 52-bit format.
            if ((sl0 == 2 && pamax < 42) || (sl0 == 3 && !ds)) {
                return false;
            }
            level = 3 - sl0;
            break;
        case 13:  // 64 KB: no level 0.
            if (sl0 == 3 || (sl0 == 2 && pamax < 44)) {
                return false;
            }
            level = 3 - sl0;
            break;
        default: assert_not_reached();
        }
        // An input size beyond the physical one faults, except the 40 bits that an AArch32 EL1 may use.
        const int max_inputsize = ds || stride == 13 ? pamax : std::min(pamax, 48);
        if (inputsize > max_inputsize && (arm_el_is_aa64(&cpu->env, 1) || inputsize > 40)) {
            return false;
        }
    }

    // The start level must resolve at least one bit, and at most a table's worth of them in up to 16 concatenated
    // tables.
    const int startsizecheck = inputsize - ((3 - level) * stride + grainsize);
    if (startsizecheck < 1 || startsizecheck > stride + 4) {
        return false;
    }
    *start_level = level;
    return true;
}

/// Whether a block descriptor may stand at `level`: elsewhere the encoding is a Translation fault.
bool block_allowed_at(const ARMCPU* cpu, ARMGranule granule, bool ds, int level) {
    switch (granule) {
    case ARMGranule::Size4K: return level == 1 || level == 2 || (level == 0 && ds);
    case ARMGranule::Size16K: return level == 2 || (level == 1 && ds);
    case ARMGranule::Size64K: return level == 2 || (level == 1 && arm_pamax(cpu) == 52);
    default: return false;
    }
}

bool get_phys_addr_lpae(ARMCPUState* env, PtwRequest* ptw, uint64_t address, MMUAccessType access_type, bool stage1_el0,
                        TranslateResult* result, ARMFaultInfo* fi) {
    ARMCPU* cpu = env_archcpu(env);
    const ARMMMUIdx mmu_idx = ptw->mmu_idx;
    const bool is_aa64 = regime_is_aa64(env, mmu_idx);
    const bool is_stage2 = regime_is_stage2(mmu_idx);
    const uint64_t tcr = regime_tcr(env, mmu_idx);
    const bool regime_secure = ptw->secure;
    int level;
    int addrsize, inputsize, outputsize;
    VARangeParams param;
    // Records a fault of `kind` at the current level, unless a descriptor fetch recorded one of its own.
    auto fault = [&](ARMFaultKind kind = ARMFault_NoTranslation) {
        if (fi->type == ARMFault_None) {
            fi->type = kind;
        }
        if (!ptw->s2_walk_failed) {
            fi->level = level;
        }
        // A fault on fetching a stage-1 descriptor keeps what the nested stage-2 walk said.
        if (!fi->on_s1_walk) {
            fi->s2_nonsecure = mmu_idx == ARMMMUIdx_Stage2;
        }
        fi->at_stage2 = fi->on_s1_walk || is_stage2;
        return true;
    };

    if (is_aa64) {
        param = aa64_va_range_params(env, address, mmu_idx, access_type != MMU_INST_FETCH);
        level = 0;
        if (param.tsz_oob) {
            return fault(ARMFault_NoTranslation);
        }
        addrsize = 64 - 8 * param.tbi;
        inputsize = 64 - param.tsz;

        const unsigned parange = ID_AA64MMFR0::PARANGE.get(cpu->isar.id_aa64mmfr0);
        const unsigned ps = std::min<unsigned>(parange, param.ps);
        assert(ps < std::size(PAMAX_MAP) && "ps < ARRAY_SIZE(pamax_map)");
        outputsize = PAMAX_MAP[ps];
        if (!param.ds && param.granule != ARMGranule::Size64K) {
            outputsize = std::min(outputsize, 48);
        }
    } else {
        param = aa32_va_parameters(env, address, mmu_idx);
        level = 1;
        addrsize = mmu_idx == ARMMMUIdx_Stage2 ? 40 : 32;
        inputsize = addrsize - param.tsz;
        outputsize = 40;
    }

    // The bits above the input size must all be the range's: zeros below, ones above.
    if (inputsize < addrsize) {
        const int64_t top_bits = sextract64(address, inputsize, addrsize - inputsize);
        if (-top_bits != int64_t(param.select)) {
            return fault(ARMFault_NoTranslation);
        }
    }

    const int stride = arm_granule_bits(param.granule) - 3;
    uint64_t ttbr;
    if (mmu_idx == ARMMMUIdx_Stage2) {
        ttbr = env->sysregs.vttbr_el2;
    } else if (mmu_idx == ARMMMUIdx_Stage2_S) {
        ttbr = env->sysregs.vsttbr_el2;
    } else {
        const int el = regime_el(env, mmu_idx);
        ttbr = param.select ? env->sysregs.ttbr1_el[el] : env->sysregs.ttbr0_el[el];
    }

    if (param.epd) {
        return fault(ARMFault_NoTranslation);
    }

    if (!is_stage2) {
        level = 4 - (inputsize - 4) / stride;
    } else {
        int start_level;
        if (!check_s2_mmu_setup(cpu, is_aa64, tcr, param.ds, &start_level, inputsize, stride)) {
            return fault(ARMFault_NoTranslation);
        }
        level = start_level;
    }

    const uint64_t grainmask = (uint64_t{1} << (stride + 3)) - 1;
    // The start level's table, whose size in bytes the low bits of the index mask cover: its base is aligned to it.
    const int table_bits = inputsize - stride * (4 - level);
    uint64_t indexmask = (uint64_t{1} << table_bits) - 1;

    // In the 52-bit format, and with the 64 KB granule where the output size is 52 bits, TTBR bits [5:2] are
    // address bits [51:48] of the table, which then lies on at least 64 bytes however few entries it has.
    uint64_t base;
    uint64_t base_alignment = indexmask;
    if (param.ds || outputsize > 48) {
        base = (ttbr & bit_mask(6, 42)) | extract64(ttbr, 2, 4) << 48;
        base_alignment |= bit_mask(0, 6);
    } else {
        base = extract64(ttbr, 0, 48);
    }
    if (outputsize < 52 && (base >> outputsize)) {
        level = 0;
        return fault(ARMFault_AddressTooWide);
    }
    base &= ~base_alignment;

    uint64_t descaddrmask;
    if (param.ds) {
        descaddrmask = bit_mask(0, 50);
    } else if (arm_feature(env, ARM_FEATURE_V8)) {
        descaddrmask = bit_mask(0, 48);
    } else {
        descaddrmask = bit_mask(0, 40);
    }
    descaddrmask &= ~grainmask;
    // With the 64 KB granule on a CPU with 52-bit physical addresses, descriptor bits [15:12] are address bits [51:48].
    const bool high_oa_in_64k = is_aa64 && param.granule == ARMGranule::Size64K && arm_pamax(cpu) == 52;

    uint64_t tableattrs = ptw->secure ? 0 : 1u << 4;
    uint64_t descriptor = 0;
    uint64_t out_addr = 0;
    uint64_t page_size = 0;
    uint64_t attrs = 0;
    int prot = 0;
    bool ns = false;
    bool fetch = true;

    for (;;) {
        if (fetch) {
            if (tableattrs & (1u << 4)) {
                // NSTable: the rest of the walk, and what it maps, are Non-secure.
                if (is_secure_twin(ptw->ptw_idx)) {
                    ptw->ptw_idx = nonsecure_twin(ptw->ptw_idx);
                }
                ptw->secure = false;
            }
            const uint64_t descaddr = (base | ((address >> (stride * (4 - level))) & indexmask)) & ~uint64_t{7};
            if (!S1_ptw_translate(env, ptw, descaddr, fi)) {
                return fault();
            }
            descriptor = ptw_load64(env, ptw, fi);
            if (fi->type != ARMFault_None) {
                return fault();
            }
        }
        fetch = true;

        if (!(descriptor & 1) || (!(descriptor & 2) && level == 3)) {
            return fault(ARMFault_NoTranslation);
        }
        // Blocks exist only at some levels; elsewhere the encoding is invalid.
        if (!(descriptor & 2) && !block_allowed_at(cpu, param.granule, param.ds, level)) {
            return fault(ARMFault_NoTranslation);
        }

        // The bits above 49 or 47 are part of the output address in the formats that have them, whatever output
        // size the regime asks for: beyond that size they are an Address size fault.
        out_addr = descriptor & descaddrmask;
        if (param.ds) {
            out_addr |= extract64(descriptor, 8, 2) << 50;
        } else if (high_oa_in_64k) {
            out_addr |= extract64(descriptor, 12, 4) << 48;
        }
        if (out_addr >> outputsize) {
            return fault(ARMFault_AddressTooWide);
        }

        if ((descriptor & 2) && level < 3) {
            // A table: NSTable, APTable, UXN/XNTable and PXNTable accumulate.
            tableattrs |= extract64(descriptor, 59, 5);
            level++;
            indexmask = grainmask;
            base = out_addr;
            continue;
        }

        page_size = uint64_t{1} << (stride * (4 - level) + 3);
        uint64_t new_descriptor = descriptor;

        if (!ptw->debug) {
            if (!(descriptor & DESC_AF)) {
                if (param.ha) {
                    new_descriptor |= DESC_AF;
                } else {
                    return fault(ARMFault_AccessFlagClear);
                }
            }
            if (param.hd && (new_descriptor & DESC_DBM) && access_type == MMU_DATA_STORE) {
                if (is_stage2) {
                    new_descriptor |= DESC_AP2;
                } else {
                    new_descriptor &= ~DESC_AP2;
                }
            }
        }

        attrs = new_descriptor & DESC_ATTRS_MASK;
        if (!is_stage2) {
            attrs |= (tableattrs & (1u << 4)) << 1;  // NSTable into NS
            if (!param.hpd) {
                attrs |= (tableattrs & 1) << 53;             // PXNTable
                attrs |= extract64(tableattrs, 1, 1) << 54;  // UXN/XNTable
                if (tableattrs & (1u << 2)) {
                    attrs &= ~(uint64_t{1} << 6);  // APTable[0]: no unprivileged access
                }
                if (tableattrs & (1u << 3)) {
                    attrs |= uint64_t{1} << 7;  // APTable[1]: read-only
                }
            }
        }

        if (is_stage2) {
            ns = !s2_output_is_secure(env, mmu_idx, regime_secure);
            prot = stage2_prot(env, extract64(attrs, 6, 2), extract64(attrs, 53, 2), stage1_el0);
        } else {
            ns = extract64(attrs, 5, 1);
            prot = stage1_prot(env, mmu_idx, is_aa64, extract64(attrs, 6, 2), ns, extract64(attrs, 54, 1),
                               extract64(attrs, 53, 1));
        }

        if (!(prot & (1 << access_type))) {
            return fault(ARMFault_NoPermission);
        }

        if (new_descriptor != descriptor) {
            const uint64_t found = arm_casq_ptw(env, descriptor, new_descriptor, ptw, fi);
            if (fi->type != ARMFault_None) {
                return fault();
            }
            if (found != descriptor) {
                // Another CPU or the guest changed the descriptor: decide again with what is there now.
                descriptor = found;
                fetch = false;
                continue;
            }
        }
        break;
    }

    if (is_stage2) {
        // Where stage 2 maps to, its controls alone say, whatever space the IPA was in.
        result->entry.attrs.secure = !ns;
    } else if (ns) {
        result->entry.attrs.secure = false;
    }
    if (is_aa64 && cpu_isar_feature(aa64_bti, cpu)) {
        result->entry.guarded = extract64(attrs, 50, 1);
    }

    if (is_stage2) {
        result->cacheattrs.is_s2_format = true;
        result->cacheattrs.attrs = extract64(attrs, 2, 4);
    } else {
        const uint64_t mair = env->sysregs.mair_el[regime_el(env, mmu_idx)];
        result->cacheattrs.is_s2_format = false;
        result->cacheattrs.attrs = extract64(mair, extract64(attrs, 2, 3) * 8, 8);
    }
    result->cacheattrs.shareability = param.ds ? param.sh : extract64(attrs, 8, 2);

    result->entry.prot = prot;
    result->entry.lg_page_size = std::countr_zero(page_size);
    result->entry.phys_addr = (out_addr & ~(page_size - 1)) | (address & (page_size - 1));
    return false;
}

// ---- Two stages ----

bool get_phys_addr_twostage(ARMCPUState* env, PtwRequest* ptw, uint64_t address, MMUAccessType access_type,
                            TranslateResult* result, ARMFaultInfo* fi) {
    const bool is_el0 = ptw->mmu_idx == ARMMMUIdx_Stage1_E0;
    const bool secure = ptw->secure;

    if (get_phys_addr_with_request(env, ptw, address, access_type, result, fi)) {
        return true;
    }

    const uint64_t ipa = result->entry.phys_addr;
    const bool ipa_secure = result->entry.attrs.secure;
    assert((secure || !ipa_secure) && "!ipa_secure");
    // The IPA space that stage 1 gave picks the stage-2 tables; the controls of that space, where they lie.
    const ARMMMUIdx s2_idx = ipa_secure ? ARMMMUIdx_Stage2_S : ARMMMUIdx_Stage2;

    // Stage 1 decides the privilege and the guarded page; stage 2 can only take permissions away.
    const int s1_prot = result->entry.prot;
    const int s1_lgpgsz = result->entry.lg_page_size;
    const bool s1_guarded = result->entry.guarded;
    const MemTxAttrs s1_attrs = result->entry.attrs;
    const ARMMemAttrs cacheattrs1 = result->cacheattrs;
    *result = {};
    s2_request_begin(env, ptw, result, s2_idx, secure);

    const bool failed = get_phys_addr_lpae(env, ptw, ipa, access_type, is_el0, result, fi);
    fi->fault_ipa = ipa;
    result->entry.prot &= s1_prot;
    if (failed) {
        return true;
    }

    result->entry.lg_page_size = std::max<int>(result->entry.lg_page_size, s1_lgpgsz);
    result->entry.guarded = s1_guarded;
    result->entry.attrs.user = s1_attrs.user;

    const uint64_t hcr = arm_hcr_el2_eff_secstate(env, secure);
    ARMMemAttrs s1 = cacheattrs1;
    if (hcr & HCR_DC) {
        // HCR_EL2.DC makes stage 1 Normal write-back, keeping a tagged page tagged.
        if (s1.attrs != MEMATTR_TAGGED_NORMAL) {
            s1.attrs = 0xff;
        }
        s1.shareability = 0;
    }
    result->cacheattrs = combine_cacheattrs(hcr, s1, result->cacheattrs);
    // The walk of stage 2 left the result in the PA space that its controls give.
    return false;
}

}  // namespace

int tlb_page_bits() { return TARGET_PAGE_BITS; }

unsigned arm_pamax(const ARMCPU* cpu) {
    if (arm_feature(&cpu->env, ARM_FEATURE_AARCH64)) {
        const unsigned parange = ID_AA64MMFR0::PARANGE.get(cpu->isar.id_aa64mmfr0);
        assert(parange < std::size(PAMAX_MAP) && "parange < ARRAY_SIZE(pamax_map)");
        return PAMAX_MAP[parange];
    }
    if (arm_feature(&cpu->env, ARM_FEATURE_LPAE) || arm_feature(&cpu->env, ARM_FEATURE_V7VE)) {
        return 40;
    }
    return 32;
}

bool regime_translation_disabled(const ARMCPUState* env, ARMMMUIdx mmu_idx, bool secure) {
    if (arm_feature(env, ARM_FEATURE_M)) {
        const uint32_t ctrl = env->v7m.mpu_ctrl[secure];
        switch (ctrl & (V7M_MPU_CTRL_ENABLE | V7M_MPU_CTRL_HFNMIENA)) {
        case V7M_MPU_CTRL_ENABLE: return mmu_idx & ARM_MMU_IDX_M_NEGPRI;
        case V7M_MPU_CTRL_ENABLE | V7M_MPU_CTRL_HFNMIENA: return false;
        default: return true;
        }
    }

    const uint64_t hcr = arm_hcr_el2_eff_secstate(env, secure);
    switch (mmu_idx) {
    case ARMMMUIdx_Stage2:
    case ARMMMUIdx_Stage2_S: return !(hcr & (HCR_VM | HCR_DC));
    case ARMMMUIdx_E10_0:
    case ARMMMUIdx_E10_1:
    case ARMMMUIdx_E10_1_PAN:
        if (hcr & HCR_TGE) {
            return true;
        }
        break;
    case ARMMMUIdx_Stage1_E0:
    case ARMMMUIdx_Stage1_E1:
    case ARMMMUIdx_Stage1_E1_PAN:
        // The dispatcher has already turned the EL1&0 indexes into these, so TGE must be tested here too.
        if (hcr & (HCR_DC | HCR_TGE)) {
            return true;
        }
        break;
    case ARMMMUIdx_Phys_NS:
    case ARMMMUIdx_Phys_S: return true;
    default: break;
    }
    return !(regime_sctlr(env, mmu_idx) & SCTLR_M);
}

namespace {

/// The level of the stage-2 descriptor that mapped `ipa` with a block or page of 2 to the `lg_page_size`: each level
/// above the last maps a granule's worth of descriptors more.
int stage2_leaf_level(const ARMCPUState* env, ARMMMUIdx s2_idx, uint64_t ipa, int lg_page_size) {
    const ARMGranule granule =
        arm_el_is_aa64(env, 2) ? aa64_va_range_params(env, ipa, s2_idx, true).granule : ARMGranule::Size4K;
    const int page_bits = arm_granule_bits(granule);
    const int stride = page_bits - 3;
    return 3 - std::clamp((lg_page_size - page_bits) / stride, 0, 3);
}

}  // namespace

bool S1_ptw_translate(ARMCPUState* env, PtwRequest* ptw, uint64_t address, ARMFaultInfo* fi) {
    const bool secure = ptw->secure;
    const ARMMMUIdx ptw_idx = ptw->ptw_idx;
    bool walk_secure;
    uint8_t s2attrs = 0;
    int s2_lg_page_size = 0;

    ptw->desc_vaddr = address;
    if (ptw->debug) {
        if (regime_is_stage2(ptw_idx)) {
            PtwRequest s2ptw{.debug = true};
            TranslateResult s2{};
            // The Non-secure IPA space of a Secure regime is walked under that regime's controls, as the TLB fill of
            // the index would.
            s2_request_begin(env, &s2ptw, &s2, ptw_idx, ptw_idx == ARMMMUIdx_Stage2_S || arm_secure_below_el3(env));
            bool failed;
            if (regime_translation_disabled(env, ptw_idx, s2ptw.secure)) {
                failed = get_phys_addr_mmu_off(env, &s2ptw, address, MMU_DATA_LOAD, &s2, fi);
            } else {
                failed = get_phys_addr_lpae(env, &s2ptw, address, MMU_DATA_LOAD, false, &s2, fi);
            }
            if (failed) {
                record_walk_fault_as_stage2(fi, address, secure);
                ptw->s2_walk_failed = true;
                return false;
            }
            ptw->desc_paddr = s2.entry.phys_addr;
            s2attrs = s2.cacheattrs.attrs;
            s2_lg_page_size = s2.entry.lg_page_size;
            walk_secure = s2.entry.attrs.secure;
        } else {
            ptw->desc_paddr = address;
            walk_secure = ptw_idx == ARMMMUIdx_Phys_S;
        }
        ptw->desc_host = nullptr;
        ptw->desc_writable = false;
    } else {
        ARMFaultInfo* const saved = env->pending_walk_fault;
        env->pending_walk_fault = fi;
        const ProbeResult probe = probe_access_full(env, address, MMU_DATA_LOAD, arm_to_core_mmu_idx(ptw_idx), true, 0);
        env->pending_walk_fault = saved;
        if (probe.flags & TLB_INVALID_MASK) {
            record_walk_fault_as_stage2(fi, address, secure);
            ptw->s2_walk_failed = true;
            return false;
        }
        ptw->desc_host = probe.host;
        ptw->desc_paddr = (probe.full->phys_addr & TARGET_PAGE_MASK) | (address & ~TARGET_PAGE_MASK);
        ptw->desc_writable = probe.full->prot & PAGE_WRITE;
        s2attrs = probe.full->pte_attrs;
        s2_lg_page_size = probe.full->lg_page_size;
        walk_secure = probe.full->attrs.secure;
    }

    if (regime_is_stage2(ptw_idx)) {
        const uint64_t hcr = arm_hcr_el2_eff_secstate(env, secure);
        // HCR_EL2.PTW: stage-1 tables may not be in what stage 2 maps as Device memory.
        if ((hcr & HCR_PTW) && s2_attrs_are_device(hcr, s2attrs)) {
            fi->type = ARMFault_NoPermission;
            fi->level = stage2_leaf_level(env, ptw_idx, address, s2_lg_page_size);
            fi->fault_ipa = address;
            fi->at_stage2 = true;
            fi->on_s1_walk = true;
            fi->s2_nonsecure = !secure;
            ptw->s2_walk_failed = true;
            return false;
        }
    }

    // The physical index, or the stage-2 walk that the TLB entry came from, gave the descriptor's PA space.
    ptw->desc_secure = walk_secure;
    ptw->desc_be = regime_sctlr(env, ptw->mmu_idx) & SCTLR_EE;
    return true;
}

namespace {

template <class T>
T ptw_load(ARMCPUState* env, const PtwRequest* ptw, ARMFaultInfo* fi) {
    if (ptw->desc_host) {
        const T value = std::atomic_ref<T>(*static_cast<T*>(ptw->desc_host)).load(std::memory_order_relaxed);
        return ptw->desc_be ? byte_swap(value) : value;
    }
    MemTxAttrs attrs{};
    attrs.secure = ptw->desc_secure;
    CPU* cpu = env_cpu(env);
    AddressSpace* as = cpu_address_space_get(cpu, cpu_asidx_from_attrs(cpu, attrs));
    MemTxResult result = MEMTX_OK;
    const T value = address_space_load(as, ptw->desc_paddr, sizeof(T),
                                       ptw->desc_be ? std::endian::big : std::endian::little, attrs, &result);
    if (result != MEMTX_OK) {
        fi->type = ARMFault_ExternalAbortOnWalk;
        fi->ext_abort = result != MEMTX_DECODE_ERROR;
        return 0;
    }
    return value;
}

}  // namespace

uint32_t ptw_load32(ARMCPUState* env, const PtwRequest* ptw, ARMFaultInfo* fi) {
    return ptw_load<uint32_t>(env, ptw, fi);
}

uint64_t ptw_load64(ARMCPUState* env, const PtwRequest* ptw, ARMFaultInfo* fi) {
    return ptw_load<uint64_t>(env, ptw, fi);
}

bool get_phys_addr_with_request(ARMCPUState* env, PtwRequest* ptw, uint64_t address, MMUAccessType access_type,
                                TranslateResult* result, ARMFaultInfo* fi) {
    ARMMMUIdx mmu_idx = ptw->mmu_idx;
    result->entry.attrs.secure = ptw->secure;

    switch (mmu_idx) {
    case ARMMMUIdx_Phys_S:
    case ARMMMUIdx_Phys_NS: return get_phys_addr_mmu_off(env, ptw, address, access_type, result, fi);
    case ARMMMUIdx_Stage1_E0:
    case ARMMMUIdx_Stage1_E1:
    case ARMMMUIdx_Stage1_E1_PAN:
        // The descriptors of stage 1 are fetched through stage 2.
        ptw->ptw_idx = ptw->secure ? ARMMMUIdx_Stage2_S : ARMMMUIdx_Stage2;
        break;
    case ARMMMUIdx_E10_0:
    case ARMMMUIdx_E10_1:
    case ARMMMUIdx_E10_1_PAN:
        mmu_idx = arm_stage1_of_mmu_idx(mmu_idx);
        ptw->mmu_idx = mmu_idx;
        if (arm_feature(env, ARM_FEATURE_EL2) && !regime_translation_disabled(env, ARMMMUIdx_Stage2, ptw->secure)) {
            return get_phys_addr_twostage(env, ptw, address, access_type, result, fi);
        }
        ptw->ptw_idx = physical_index(ptw->secure);
        break;
    case ARMMMUIdx_Stage2:
    case ARMMMUIdx_Stage2_S: s2_request_begin(env, ptw, result, mmu_idx, ptw->secure); break;
    default: ptw->ptw_idx = physical_index(ptw->secure); break;
    }

    result->entry.attrs.user = regime_is_user(env, mmu_idx);

    // The Fast Context Switch Extension relocates the low 32 MB by the process ID.
    if (address < 0x02000000 && mmu_idx != ARMMMUIdx_Stage2 && !arm_feature(env, ARM_FEATURE_V8)) {
        address += env->sysregs.fcseidr[regime_el(env, mmu_idx) == 3 ? BANK_SECURE : BANK_NONSECURE] & FCSEIDR_PID;
    }

    if (arm_feature(env, ARM_FEATURE_PMSA)) {
        return get_phys_addr_pmsa(env, ptw, address, access_type, result, fi);
    }
    if (regime_translation_disabled(env, mmu_idx, ptw->secure)) {
        return get_phys_addr_mmu_off(env, ptw, address, access_type, result, fi);
    }
    if (regime_uses_long_descriptors(env, mmu_idx)) {
        return get_phys_addr_lpae(env, ptw, address, access_type, false, result, fi);
    }
    if (arm_feature(env, ARM_FEATURE_V7) || (regime_sctlr(env, mmu_idx) & SCTLR_XP)) {
        return get_phys_addr_v6(env, ptw, address, access_type, result, fi);
    }
    return get_phys_addr_v5(env, ptw, address, access_type, result, fi);
}

bool get_phys_addr_in_state(ARMCPUState* env, uint64_t address, MMUAccessType access_type, ARMMMUIdx mmu_idx,
                            bool secure, TranslateResult* result, ARMFaultInfo* fi) {
    PtwRequest ptw{.mmu_idx = mmu_idx, .secure = secure};
    return get_phys_addr_with_request(env, &ptw, address, access_type, result, fi);
}

bool get_phys_addr(ARMCPUState* env, uint64_t address, MMUAccessType access_type, ARMMMUIdx mmu_idx,
                   TranslateResult* result, ARMFaultInfo* fi) {
    bool secure;
    switch (mmu_idx) {
    case ARMMMUIdx_E10_0:
    case ARMMMUIdx_E10_1:
    case ARMMMUIdx_E10_1_PAN:
    case ARMMMUIdx_E20_0:
    case ARMMMUIdx_E20_2:
    case ARMMMUIdx_E20_2_PAN:
    case ARMMMUIdx_Stage1_E0:
    case ARMMMUIdx_Stage1_E1:
    case ARMMMUIdx_Stage1_E1_PAN:
    case ARMMMUIdx_E2:
    case ARMMMUIdx_Stage2: secure = arm_secure_below_el3(env); break;
    case ARMMMUIdx_Phys_NS:
    case ARMMMUIdx_MPrivNegPri:
    case ARMMMUIdx_MUserNegPri:
    case ARMMMUIdx_MPriv:
    case ARMMMUIdx_MUser: secure = false; break;
    case ARMMMUIdx_E3:
    case ARMMMUIdx_Stage2_S:
    case ARMMMUIdx_Phys_S:
    case ARMMMUIdx_MSPrivNegPri:
    case ARMMMUIdx_MSUserNegPri:
    case ARMMMUIdx_MSPriv:
    case ARMMMUIdx_MSUser: secure = true; break;
    default: assert_not_reached();
    }
    return get_phys_addr_in_state(env, address, access_type, mmu_idx, secure, result, fi);
}

hwaddr arm_phys_page_debug_lookup(CPU* cs, uint64_t address, MemTxAttrs* attrs) {
    ARMCPU* cpu = static_cast<ARMCPU*>(cs);
    ARMCPUState* env = &cpu->env;
    const ARMMMUIdx mmu_idx = arm_mmu_idx(env);
    const bool secure = arm_feature(env, ARM_FEATURE_M) ? env->v7m.secure : arm_in_secure_state(env);

    PtwRequest ptw{.mmu_idx = mmu_idx, .secure = secure, .debug = true};
    TranslateResult result{};
    ARMFaultInfo fi{};
    const bool failed = get_phys_addr_with_request(env, &ptw, address, MMU_DATA_LOAD, &result, &fi);
    *attrs = result.entry.attrs;
    return failed ? NO_PHYS_PAGE : result.entry.phys_addr;
}

}  // namespace zova
