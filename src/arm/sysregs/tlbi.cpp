// The TLB maintenance operations.
//
// The soft TLB keeps the entries of each ASID of the AArch64 EL1&0 regime apart, so an operation by ASID there drops
// only that ASID's. VMIDs are not kept, so an operation by VMID flushes the whole set of indexes, and one by address
// flushes the page in every ASID. The last-level forms act as the plain ones.

#include "arm/sysregs/tlbi.h"

#include <bit>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/sysregs/access.h"
#include "arm/sysregs/catalogue.h"
#include "arm/sysregs/table.h"
#include "base/util/log.h"
#include "jit/exec/tlb.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

// Turns the guest's TLB maintenance instructions into flushes of the soft TLB. Each operation is a
// stateless register row whose write hook takes an address, ASID or range from the operand where
// it has one, picks a set of MMU indexes and a scope, and calls a tlb_flush function. The
// functions after the anonymous namespace make the shared decisions: how many address bits count,
// whether a local operation is broadcast, which stage 2 is meant and what a range covers.
// define_tlbi_regs() registers the tables that fit the CPU. A flush may drop more than was asked
// for, but dropping less would leave stale translations in use.
constexpr uint16_t MMU_E2 = arm_mmu_idx_bit(ARMMMUIdx_E2);
constexpr uint16_t MMU_E3 = arm_mmu_idx_bit(ARMMMUIdx_E3);
constexpr uint16_t MMU_STAGE2 = arm_mmu_idx_bit(ARMMMUIdx_Stage2);

CPU* cpu_of(ARMCPUState* env) { return env_cpu(env); }

/// EL0 runs under a host at EL2: the guest's EL1 set is then the EL2&0 one.
bool e20(const ARMCPUState* env) { return hcr_hosts_el0(arm_hcr_el2_eff(env)); }

// This set and the index below both depend on e20(), so a page flush and the compare bits worked
// out for it describe the same regime.
uint16_t guest_el1_set(const ARMCPUState* env) { return e20(env) ? ARM_MMU_SET_E20 : ARM_MMU_SET_E10; }
ARMMMUIdx guest_el0_index(const ARMCPUState* env) { return e20(env) ? ARMMMUIdx_E20_0 : ARMMMUIdx_E10_0; }

// For the local forms that EL1 can issue: HCR_EL2.FB widens them to all CPUs. The IS forms pass
// AllCpus themselves and need no such test.
FlushScope forced_scope(const ARMCPUState* env) {
    return tlbi_broadcast_forced(env) ? FlushScope::AllCpus : FlushScope::Local;
}
constexpr FlushScope scope_of(bool all_cpus) { return all_cpus ? FlushScope::AllCpus : FlushScope::Local; }

/// The address of an AArch64 VA or IPA operand.
uint64_t tlbi_aa64_get_va(uint64_t value) { return sextract64(value << 12, 0, 56); }

// AArch32.

void tlbiall_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t) { tlb_flush(cpu_of(env), forced_scope(env)); }
// In AArch32 the low bits of the operand hold an ASID. The mask drops them and the page goes for
// every ASID, which is why TLBIMVA and TLBIMVAA can share this hook.
void tlbimva_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    tlb_flush_page(cpu_of(env), value & TARGET_PAGE_MASK, forced_scope(env));
}
void tlbiall_is_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t) { tlb_flush(cpu_of(env), FlushScope::AllCpus); }
void tlbimva_is_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    tlb_flush_page(cpu_of(env), value & TARGET_PAGE_MASK, FlushScope::AllCpus);
}

// The set and the scope are fixed per table row. HCR_EL2.FB is not consulted, because it affects
// operations issued at EL1 and the rows that use this need EL2 or EL3.
template <uint16_t Set, bool AllCpus>
void flush_set_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t) {
    tlb_flush_by_mmuidx(cpu_of(env), Set, scope_of(AllCpus));
}

template <bool AllCpus>
void tlbimvah_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    // The mask clears the low 12 bits of the operand to leave a page address in the EL2 regime.
    tlb_flush_page_by_mmuidx(cpu_of(env), value & ~uint64_t{0xfff}, MMU_E2, scope_of(AllCpus));
}

template <bool AllCpus>
void tlbiipas2_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    // The operand holds the IPA shifted right by 12: 0x12345 names the page at 0x12345000.
    const uint64_t pageaddr = (value & bit_mask(0, 28)) << 12;
    tlb_flush_page_by_mmuidx(cpu_of(env), pageaddr, MMU_STAGE2, scope_of(AllCpus));
}

// AArch64, EL1.

void tlbi_aa64_vmalle1_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t) {
    // Entries of all ASIDs and VMIDs in the set go, as nothing in the operand is looked at.
    tlb_flush_by_mmuidx(cpu_of(env), guest_el1_set(env), forced_scope(env));
}
void tlbi_aa64_vmalle1is_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t) {
    tlb_flush_by_mmuidx(cpu_of(env), guest_el1_set(env), FlushScope::AllCpus);
}

/// By ASID: in the EL1&0 regime only that ASID's entries go; the EL2&0 regime keeps no ASIDs apart.
void flush_guest_el1_asid(ARMCPUState* env, uint64_t value, FlushScope scope) {
    if (e20(env)) {
        tlb_flush_by_mmuidx(cpu_of(env), ARM_MMU_SET_E20, scope);
        return;
    }
    // The ASID starts at bit 48, and TCR_EL1.AS gives its width. With 0x1234 in the top 16 bits,
    // the ASID is 0x1234 if AS is set and 0x34 if not. The width has to agree with the one the
    // entries are tagged by, or the flush would miss them.
    const uint64_t asid = extract64(value, 48, env->sysregs.tcr_el[1] & TCR_AS ? 16 : 8);
    tlb_flush_asid_by_mmuidx(cpu_of(env), ARM_MMU_SET_E10, asid, scope);
}
void tlbi_aa64_aside1_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    flush_guest_el1_asid(env, value, forced_scope(env));
}
void tlbi_aa64_aside1is_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    flush_guest_el1_asid(env, value, FlushScope::AllCpus);
}

void flush_guest_el1_page(ARMCPUState* env, uint64_t value, FlushScope scope) {
    // The shift pushes the ASID out of the top, and bit 55 is then copied upwards. Operand
    // 0x00050ffffffff001, ASID 5, gives 0xffffffffff001000.
    const uint64_t pageaddr = tlbi_aa64_get_va(value);
    // The EL0 index stands for the whole set here, since EL0 shares its translation controls with
    // the privileged level of the same regime.
    const unsigned bits = regime_tlbi_compare_bits(env, guest_el0_index(env), pageaddr);
    // The ASID is not passed on, so the forms for one ASID (VAE1) and for all ASIDs (VAAE1) can
    // share this path.
    tlb_flush_page_bits_by_mmuidx(cpu_of(env), pageaddr, guest_el1_set(env), bits, scope);
}
void tlbi_aa64_vae1_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    flush_guest_el1_page(env, value, forced_scope(env));
}
void tlbi_aa64_vae1is_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    flush_guest_el1_page(env, value, FlushScope::AllCpus);
}

void tlbi_aa64_rvae1_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    // tlbi_range_flush() takes its scope as a flag and does not look at HCR_EL2.FB, so the local
    // form has to ask here.
    tlbi_range_flush(env, value, guest_el1_set(env), tlbi_broadcast_forced(env));
}
void tlbi_aa64_rvae1is_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    tlbi_range_flush(env, value, guest_el1_set(env), true);
}

// AArch64, EL2 and EL3.

template <uint16_t Set>
void flush_page_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    tlb_flush_page_by_mmuidx(cpu_of(env), tlbi_aa64_get_va(value), Set);
}

template <uint16_t Set, ARMMMUIdx Regime>
void flush_page_bits_all_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    const uint64_t pageaddr = tlbi_aa64_get_va(value);
    // Set can hold several indexes while the top-byte-ignore controls are read for one, so the row
    // names that regime separately.
    const unsigned bits = regime_tlbi_compare_bits(env, Regime, pageaddr);
    tlb_flush_page_bits_by_mmuidx(cpu_of(env), pageaddr, Set, bits, FlushScope::AllCpus);
}

template <uint16_t Set, bool AllCpus>
void range_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    // The forced broadcast applies at EL1 only. The rows that use this need EL3, so there AllCpus
    // alone settles the scope.
    tlbi_range_flush(env, value, Set, AllCpus || tlbi_broadcast_forced(env));
}

/// With E2H the EL2 operations act on the EL2&0 regime as well, so its entries go with them.
template <bool AllCpus>
void tlbi_aa64_rvae2_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    // The set contains the E2 index, by which tlbi_range_regime() knows an EL2 operation and lets
    // E2H choose how the range is decoded.
    tlbi_range_flush(env, value, ARM_MMU_SET_EL2, AllCpus || tlbi_broadcast_forced(env));
}

void tlbi_aa64_ipas2e1_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    // The operand is used twice: its low part is the IPA, and bit 63 tells ipas2_flush_mask()
    // which stage 2 is meant. The address decoder shifts that bit out, so the mask needs the raw
    // operand.
    tlb_flush_page_by_mmuidx(cpu_of(env), tlbi_aa64_get_va(value), ipas2_flush_mask(env, value), forced_scope(env));
}
void tlbi_aa64_ipas2e1is_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    tlb_flush_page_by_mmuidx(cpu_of(env), tlbi_aa64_get_va(value), ipas2_flush_mask(env, value), FlushScope::AllCpus);
}
template <bool AllCpus>
void tlbi_aa64_ripas2e1_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    // Bit 63 picks the stage-2 index as in the single-page forms, and the remaining fields are
    // decoded as a range.
    tlbi_range_flush(env, value, ipas2_flush_mask(env, value), AllCpus || tlbi_broadcast_forced(env));
}

/// An operation: write-only, with no state.
constexpr CPRegRow tlbi32(const char* name, uint8_t opc1, uint8_t crm, uint8_t opc2, uint32_t access, CPWriteFn fn) {
    // All of these operations sit in c8, so the rows leave CRn out.
    return cp15_reg(name, opc1, 8, crm, opc2, access).operation(fn);
}
constexpr CPRegRow tlbi64(const char* name, uint8_t op1, uint8_t crm, uint8_t op2, uint32_t access, CPWriteFn fn) {
    // op0 is 1, the encoding space of system instructions, where registers proper use 2 or 3.
    return aa64_reg(name, 1, op1, 8, crm, op2, access).operation(fn);
}
/// An operation on the guest's EL1 translations, which EL2 can trap.
constexpr CPRegRow tlbi32_el1(const char* name, uint8_t crm, uint8_t opc2, CPWriteFn fn) {
    // The row builders return copies, so a check can be added to a finished operation.
    return tlbi32(name, 0, crm, opc2, PL1_W, fn).check(access_ttlb);
}
// The AArch64 counterpart, with op1 fixed at 0 and the same trap check. Operations at EL2 and EL3
// are built with tlbi64() directly and have no such check.
constexpr CPRegRow tlbi64_el1(const char* name, uint8_t crm, uint8_t op2, CPWriteFn fn) {
    return tlbi64(name, 0, crm, op2, PL1_W, fn).check(access_ttlb);
}

// The by-ASID form flushes everything: the AArch32 hooks do not pick out single ASIDs.
constexpr ARMCPRegInfo v7mp_regs[] = {
    tlbi32_el1("TLBIALLIS", 3, 0, tlbiall_is_write),
    tlbi32_el1("TLBIMVAIS", 3, 1, tlbimva_is_write),
    tlbi32_el1("TLBIASIDIS", 3, 2, tlbiall_is_write),
    tlbi32_el1("TLBIMVAAIS", 3, 3, tlbimva_is_write),
};

// Instruction, data and unified forms share their hooks, because the soft TLB is flushed as one.
// ITLBIMVA therefore also drops the data translation of the page.
constexpr ARMCPRegInfo v7_regs[] = {
    tlbi32_el1("ITLBIALL", 5, 0, tlbiall_write),  tlbi32_el1("ITLBIMVA", 5, 1, tlbimva_write),
    tlbi32_el1("ITLBIASID", 5, 2, tlbiall_write), tlbi32_el1("DTLBIALL", 6, 0, tlbiall_write),
    tlbi32_el1("DTLBIMVA", 6, 1, tlbimva_write),  tlbi32_el1("DTLBIASID", 6, 2, tlbiall_write),
    tlbi32_el1("TLBIALL", 7, 0, tlbiall_write),   tlbi32_el1("TLBIMVA", 7, 1, tlbimva_write),
    tlbi32_el1("TLBIASID", 7, 2, tlbiall_write),  tlbi32_el1("TLBIMVAA", 7, 3, tlbimva_write),
};

// Before ARMv7 every encoding in c8 reaches these.
constexpr ARMCPRegInfo pre_v7_regs[] = {
    cp15_reg("TLBIALL", CP_ANY, 8, CP_ANY, 0, PL1_W).operation(tlbiall_write),
    cp15_reg("TLBIMVA", CP_ANY, 8, CP_ANY, 1, PL1_W).operation(tlbimva_write),
    cp15_reg("TLBIASID", CP_ANY, 8, CP_ANY, 2, PL1_W).operation(tlbiall_write),
    cp15_reg("TLBIMVAA", CP_ANY, 8, CP_ANY, 3, PL1_W).operation(tlbimva_write),
};

// In the EL1 rows CRm 3 is the inner-shareable form and CRm 7 the local one. A row's hook has to
// match its CRm: an IS name on a local hook would leave stale entries on other CPUs.
constexpr ARMCPRegInfo v8_regs[] = {
    tlbi64_el1("TLBI_VMALLE1IS", 3, 0, tlbi_aa64_vmalle1is_write),
    tlbi64_el1("TLBI_VAE1IS", 3, 1, tlbi_aa64_vae1is_write),
    tlbi64_el1("TLBI_ASIDE1IS", 3, 2, tlbi_aa64_aside1is_write),
    tlbi64_el1("TLBI_VAAE1IS", 3, 3, tlbi_aa64_vae1is_write),
    tlbi64_el1("TLBI_VALE1IS", 3, 5, tlbi_aa64_vae1is_write),
    tlbi64_el1("TLBI_VAALE1IS", 3, 7, tlbi_aa64_vae1is_write),
    tlbi64_el1("TLBI_VMALLE1", 7, 0, tlbi_aa64_vmalle1_write),
    tlbi64_el1("TLBI_VAE1", 7, 1, tlbi_aa64_vae1_write),
    tlbi64_el1("TLBI_ASIDE1", 7, 2, tlbi_aa64_aside1_write),
    tlbi64_el1("TLBI_VAAE1", 7, 3, tlbi_aa64_vae1_write),
    tlbi64_el1("TLBI_VALE1", 7, 5, tlbi_aa64_vae1_write),
    tlbi64_el1("TLBI_VAALE1", 7, 7, tlbi_aa64_vae1_write),
    tlbi64("TLBI_IPAS2E1IS", 4, 0, 1, PL2_W, tlbi_aa64_ipas2e1is_write),
    tlbi64("TLBI_IPAS2LE1IS", 4, 0, 5, PL2_W, tlbi_aa64_ipas2e1is_write),
    tlbi64("TLBI_ALLE1IS", 4, 3, 4, PL2_W, flush_set_write<ARM_MMU_SET_ALLE1, true>),
    tlbi64("TLBI_VMALLS12E1IS", 4, 3, 6, PL2_W, flush_set_write<ARM_MMU_SET_ALLE1, true>),
    tlbi64("TLBI_IPAS2E1", 4, 4, 1, PL2_W, tlbi_aa64_ipas2e1_write),
    tlbi64("TLBI_IPAS2LE1", 4, 4, 5, PL2_W, tlbi_aa64_ipas2e1_write),
    tlbi64("TLBI_ALLE1", 4, 7, 4, PL2_W, flush_set_write<ARM_MMU_SET_ALLE1, false>),
    // The non-shareable form also reaches every CPU.
    tlbi64("TLBI_VMALLS12E1", 4, 7, 6, PL2_W, flush_set_write<ARM_MMU_SET_ALLE1, true>),
    // The ARMv8 additions to AArch32.
    tlbi32_el1("TLBIMVALIS", 3, 5, tlbimva_is_write),
    tlbi32_el1("TLBIMVAALIS", 3, 7, tlbimva_is_write),
    tlbi32_el1("TLBIMVAL", 7, 5, tlbimva_write),
    tlbi32_el1("TLBIMVAAL", 7, 7, tlbimva_write),
    tlbi32("TLBIMVALH", 4, 7, 5, PL2_W, tlbimvah_write<false>).flags(ARM_CP_EL3_NO_EL2_UNDEF),
    tlbi32("TLBIMVALHIS", 4, 3, 5, PL2_W, tlbimvah_write<true>).flags(ARM_CP_EL3_NO_EL2_UNDEF),
    tlbi32("TLBIIPAS2", 4, 4, 1, PL2_W, tlbiipas2_write<false>),
    tlbi32("TLBIIPAS2IS", 4, 0, 1, PL2_W, tlbiipas2_write<true>),
    tlbi32("TLBIIPAS2L", 4, 4, 5, PL2_W, tlbiipas2_write<false>),
    tlbi32("TLBIIPAS2LIS", 4, 0, 5, PL2_W, tlbiipas2_write<true>),
};

// Rows that act on EL2's own translations carry ARM_CP_EL3_NO_EL2_UNDEF, as this table is also
// registered for CPUs with EL3 and no EL2. The NSNH rows go without it, because the EL1&0
// translations that they flush exist there too.
constexpr ARMCPRegInfo el2_regs[] = {
    tlbi32("TLBIALLNSNH", 4, 7, 4, PL2_W, flush_set_write<ARM_MMU_SET_ALLE1, false>),
    tlbi32("TLBIALLNSNHIS", 4, 3, 4, PL2_W, flush_set_write<ARM_MMU_SET_ALLE1, true>),
    tlbi32("TLBIALLH", 4, 7, 0, PL2_W, flush_set_write<MMU_E2, false>).flags(ARM_CP_EL3_NO_EL2_UNDEF),
    tlbi32("TLBIALLHIS", 4, 3, 0, PL2_W, flush_set_write<MMU_E2, true>).flags(ARM_CP_EL3_NO_EL2_UNDEF),
    tlbi32("TLBIMVAH", 4, 7, 1, PL2_W, tlbimvah_write<false>).flags(ARM_CP_EL3_NO_EL2_UNDEF),
    tlbi32("TLBIMVAHIS", 4, 3, 1, PL2_W, tlbimvah_write<true>).flags(ARM_CP_EL3_NO_EL2_UNDEF),
    tlbi64("TLBI_ALLE2", 4, 7, 0, PL2_W, flush_set_write<ARM_MMU_SET_EL2, false>).flags(ARM_CP_EL3_NO_EL2_UNDEF),
    tlbi64("TLBI_VAE2", 4, 7, 1, PL2_W, flush_page_write<ARM_MMU_SET_EL2>).flags(ARM_CP_EL3_NO_EL2_UNDEF),
    tlbi64("TLBI_VALE2", 4, 7, 5, PL2_W, flush_page_write<ARM_MMU_SET_EL2>).flags(ARM_CP_EL3_NO_EL2_UNDEF),
    tlbi64("TLBI_ALLE2IS", 4, 3, 0, PL2_W, flush_set_write<ARM_MMU_SET_EL2, true>).flags(ARM_CP_EL3_NO_EL2_UNDEF),
    tlbi64("TLBI_VAE2IS", 4, 3, 1, PL2_W, flush_page_bits_all_write<ARM_MMU_SET_EL2, ARMMMUIdx_E2>)
        .flags(ARM_CP_EL3_NO_EL2_UNDEF),
    tlbi64("TLBI_VALE2IS", 4, 3, 5, PL2_W, flush_page_bits_all_write<ARM_MMU_SET_EL2, ARMMMUIdx_E2>)
        .flags(ARM_CP_EL3_NO_EL2_UNDEF),
};

// MMU_E3 is a set of one index, so the set and the regime given to the page hooks name the same
// thing.
constexpr ARMCPRegInfo el3_regs[] = {
    tlbi64("TLBI_ALLE3IS", 6, 3, 0, PL3_W, flush_set_write<MMU_E3, true>),
    tlbi64("TLBI_VAE3IS", 6, 3, 1, PL3_W, flush_page_bits_all_write<MMU_E3, ARMMMUIdx_E3>),
    tlbi64("TLBI_VALE3IS", 6, 3, 5, PL3_W, flush_page_bits_all_write<MMU_E3, ARMMMUIdx_E3>),
    tlbi64("TLBI_ALLE3", 6, 7, 0, PL3_W, flush_set_write<MMU_E3, false>),
    tlbi64("TLBI_VAE3", 6, 7, 1, PL3_W, flush_page_write<MMU_E3>),
    tlbi64("TLBI_VALE3", 6, 7, 5, PL3_W, flush_page_write<MMU_E3>),
};

// The outer-shareable forms by VA are in this table, next to the inner and local ones, while those
// by IPA (RIPAS2E1OS and RIPAS2LE1OS) are in os_regs.
constexpr ARMCPRegInfo range_regs[] = {
    tlbi64_el1("TLBI_RVAE1IS", 2, 1, tlbi_aa64_rvae1is_write),
    tlbi64_el1("TLBI_RVAAE1IS", 2, 3, tlbi_aa64_rvae1is_write),
    tlbi64_el1("TLBI_RVALE1IS", 2, 5, tlbi_aa64_rvae1is_write),
    tlbi64_el1("TLBI_RVAALE1IS", 2, 7, tlbi_aa64_rvae1is_write),
    tlbi64_el1("TLBI_RVAE1OS", 5, 1, tlbi_aa64_rvae1is_write),
    tlbi64_el1("TLBI_RVAAE1OS", 5, 3, tlbi_aa64_rvae1is_write),
    tlbi64_el1("TLBI_RVALE1OS", 5, 5, tlbi_aa64_rvae1is_write),
    tlbi64_el1("TLBI_RVAALE1OS", 5, 7, tlbi_aa64_rvae1is_write),
    tlbi64_el1("TLBI_RVAE1", 6, 1, tlbi_aa64_rvae1_write),
    tlbi64_el1("TLBI_RVAAE1", 6, 3, tlbi_aa64_rvae1_write),
    tlbi64_el1("TLBI_RVALE1", 6, 5, tlbi_aa64_rvae1_write),
    tlbi64_el1("TLBI_RVAALE1", 6, 7, tlbi_aa64_rvae1_write),
    tlbi64("TLBI_RIPAS2E1", 4, 4, 2, PL2_W, tlbi_aa64_ripas2e1_write<false>),
    tlbi64("TLBI_RIPAS2LE1", 4, 4, 6, PL2_W, tlbi_aa64_ripas2e1_write<false>),
    tlbi64("TLBI_RIPAS2E1IS", 4, 0, 2, PL2_W, tlbi_aa64_ripas2e1_write<true>),
    tlbi64("TLBI_RIPAS2LE1IS", 4, 0, 6, PL2_W, tlbi_aa64_ripas2e1_write<true>),
    tlbi64("TLBI_RVAE2IS", 4, 2, 1, PL2_W, tlbi_aa64_rvae2_write<true>).flags(ARM_CP_EL3_NO_EL2_UNDEF),
    tlbi64("TLBI_RVALE2IS", 4, 2, 5, PL2_W, tlbi_aa64_rvae2_write<true>).flags(ARM_CP_EL3_NO_EL2_UNDEF),
    tlbi64("TLBI_RVAE2OS", 4, 5, 1, PL2_W, tlbi_aa64_rvae2_write<true>).flags(ARM_CP_EL3_NO_EL2_UNDEF),
    tlbi64("TLBI_RVALE2OS", 4, 5, 5, PL2_W, tlbi_aa64_rvae2_write<true>).flags(ARM_CP_EL3_NO_EL2_UNDEF),
    tlbi64("TLBI_RVAE2", 4, 6, 1, PL2_W, tlbi_aa64_rvae2_write<false>).flags(ARM_CP_EL3_NO_EL2_UNDEF),
    tlbi64("TLBI_RVALE2", 4, 6, 5, PL2_W, tlbi_aa64_rvae2_write<false>).flags(ARM_CP_EL3_NO_EL2_UNDEF),
    tlbi64("TLBI_RVAE3IS", 6, 2, 1, PL3_W, range_write<MMU_E3, true>),
    tlbi64("TLBI_RVALE3IS", 6, 2, 5, PL3_W, range_write<MMU_E3, true>),
    tlbi64("TLBI_RVAE3OS", 6, 5, 1, PL3_W, range_write<MMU_E3, true>),
    tlbi64("TLBI_RVALE3OS", 6, 5, 5, PL3_W, range_write<MMU_E3, true>),
    tlbi64("TLBI_RVAE3", 6, 6, 1, PL3_W, range_write<MMU_E3, false>),
    tlbi64("TLBI_RVALE3", 6, 6, 5, PL3_W, range_write<MMU_E3, false>),
};

// The outer-shareable forms. Every CPU is in the one outer-shareable domain, so they act as the inner ones.
constexpr ARMCPRegInfo os_regs[] = {
    tlbi64_el1("TLBI_VMALLE1OS", 1, 0, tlbi_aa64_vmalle1is_write),
    tlbi64_el1("TLBI_VAE1OS", 1, 1, tlbi_aa64_vae1is_write),
    tlbi64_el1("TLBI_ASIDE1OS", 1, 2, tlbi_aa64_aside1is_write),
    tlbi64_el1("TLBI_VAAE1OS", 1, 3, tlbi_aa64_vae1is_write),
    tlbi64_el1("TLBI_VALE1OS", 1, 5, tlbi_aa64_vae1is_write),
    tlbi64_el1("TLBI_VAALE1OS", 1, 7, tlbi_aa64_vae1is_write),
    tlbi64("TLBI_ALLE2OS", 4, 1, 0, PL2_W, flush_set_write<ARM_MMU_SET_EL2, true>).flags(ARM_CP_EL3_NO_EL2_UNDEF),
    tlbi64("TLBI_VAE2OS", 4, 1, 1, PL2_W, flush_page_bits_all_write<ARM_MMU_SET_EL2, ARMMMUIdx_E2>)
        .flags(ARM_CP_EL3_NO_EL2_UNDEF),
    tlbi64("TLBI_ALLE1OS", 4, 1, 4, PL2_W, flush_set_write<ARM_MMU_SET_ALLE1, true>),
    tlbi64("TLBI_VALE2OS", 4, 1, 5, PL2_W, flush_page_bits_all_write<ARM_MMU_SET_EL2, ARMMMUIdx_E2>)
        .flags(ARM_CP_EL3_NO_EL2_UNDEF),
    tlbi64("TLBI_VMALLS12E1OS", 4, 1, 6, PL2_W, flush_set_write<ARM_MMU_SET_ALLE1, true>),
    tlbi64("TLBI_IPAS2E1OS", 4, 4, 0, PL2_W, tlbi_aa64_ipas2e1is_write),
    tlbi64("TLBI_IPAS2LE1OS", 4, 4, 4, PL2_W, tlbi_aa64_ipas2e1is_write),
    tlbi64("TLBI_RIPAS2E1OS", 4, 4, 3, PL2_W, tlbi_aa64_ripas2e1_write<true>),
    tlbi64("TLBI_RIPAS2LE1OS", 4, 4, 7, PL2_W, tlbi_aa64_ripas2e1_write<true>),
    tlbi64("TLBI_ALLE3OS", 6, 1, 0, PL3_W, flush_set_write<MMU_E3, true>),
    tlbi64("TLBI_VAE3OS", 6, 1, 1, PL3_W, flush_page_bits_all_write<MMU_E3, ARMMMUIdx_E3>),
    tlbi64("TLBI_VALE3OS", 6, 1, 5, PL3_W, flush_page_bits_all_write<MMU_E3, ARMMMUIdx_E3>),
};

// This is the numbering of the TG field in a range operand, which differs from that of TCR's TG0,
// so the two decoders cannot be swapped. The value 0 is reserved and becomes Invalid, which fails
// the comparison in tlbi_aa64_get_range().
ARMGranule tlbi_granule(uint64_t tg) {
    switch (tg) {
    case 1: return ARMGranule::Size4K;
    case 2: return ARMGranule::Size16K;
    case 3: return ARMGranule::Size64K;
    default: return ARMGranule::Invalid;
    }
}

}  // namespace

// Returns how many low bits of an address count when entries are compared: 56 if the top byte is
// ignored and may hold a tag, otherwise 64.
unsigned regime_tlbi_compare_bits(const ARMCPUState* env, ARMMMUIdx idx, uint64_t addr) {
    // Stage 2 translates intermediate physical addresses, which carry no tag.
    if (regime_is_stage2(idx)) {
        return 64;
    }
    const unsigned tbi = regime_tbi_bits(regime_tcr(env, idx), idx);
    // The TBI value has a bit for each half of the address space, and bit 55 of the address picks
    // one. If it is 0b10, an address with bit 55 set is compared in 56 bits and one with it clear
    // in 64.
    return (tbi >> extract64(addr, 55, 1)) & 1 ? 56 : 64;
}

bool tlbi_broadcast_forced(const ARMCPUState* env) {
    // EL2 and EL3 keep the scope they ask for: the bit is a hypervisor's control over its guest's
    // EL1.
    return arm_current_el(env) == 1 && (arm_hcr_el2_eff(env) & HCR_FB);
}

uint16_t ipas2_flush_mask(const ARMCPUState* env, uint64_t operand) {
    const bool ns = operand >> 63;
    // Clearing the NS bit is not enough to reach the Secure stage 2. The CPU must also have Secure
    // EL2 and be in Secure state below EL3; in all other cases the bit is ignored and the
    // non-secure index is flushed.
    if (!ns && cpu_isar_feature(aa64_sel2, env) && arm_secure_below_el3(env)) {
        return arm_mmu_idx_bit(ARMMMUIdx_Stage2_S);
    }
    return MMU_STAGE2;
}

// A flush can cover several indexes, but its operand must be decoded by the rules of one regime.
// Without E2 in the map, the lowest index set is taken. The map must not be empty, since
// countr_zero would then give 16, past its last bit.
ARMMMUIdx tlbi_range_regime(const ARMCPUState* env, uint16_t idxmap) {
    if (idxmap & arm_mmu_idx_bit(ARMMMUIdx_E2)) {
        // The EL2 operations flush EL2 and EL2&0 alike, but the range is described by the regime that
        // E2H selects: TCR_EL2 has one range and its own TBI and DS bits without it.
        return arm_hcr_el2_eff(env) & HCR_E2H ? ARMMMUIdx_E20_2 : ARMMMUIdx_E2;
    }
    // An EL1&0 range is described by its stage-1 controls.
    return arm_stage1_of_mmu_idx(static_cast<ARMMMUIdx>(ARM_MMU_IDX_A | std::countr_zero(idxmap)));
}

TLBIRange tlbi_aa64_get_range(const ARMCPUState* env, ARMMMUIdx idx, uint64_t operand) {
    // Bit 36 of the base chooses between the two halves of a two-range regime.
    const uint64_t half = -(extract64(operand, 36, 1));
    // The full address is not known yet, because its shift depends on the granule and on DS, which
    // are looked up here. An address of all zeros or all ones is enough to select the half.
    const VARangeParams param = aa64_va_range_params(env, half, idx, true);

    const uint64_t tg = extract64(operand, 46, 2);
    const ARMGranule granule = tlbi_granule(tg);
    // The operand must name the granule that the regime uses. A mismatch raises no exception in
    // the guest: it is logged, and the caller goes on with a value-initialized range.
    if (granule != param.granule) {
        log_guest_error("Invalid tlbi page size granule %d\n", static_cast<int>(tg));
        return {};
    }
    const int page_bits = arm_granule_bits(granule);
    const uint64_t num = extract64(operand, 39, 5);
    const uint64_t scale = extract64(operand, 44, 2);
    TLBIRange range;
    // For 4K pages, NUM 3 and SCALE 1 give 4 << 18, which is 1 MiB or 256 pages. The least is two
    // pages, with both fields 0. The most, with 64K pages, is 32 << 32, well within 64 bits.
    range.length = (num + 1) << (5 * scale + 1 + page_bits);
    // In the upper half the 37-bit field is sign-extended before the shift, so that all ones with
    // 4K pages becomes 0xfffffffffffff000. In the lower half the bits above the field must stay
    // zero.
    range.base = param.select ? static_cast<uint64_t>(sextract64(operand, 0, 37)) : extract64(operand, 0, 37);
    // With DS the base counts units of 64K whatever the granule: a field of 0x10 means 0x100000,
    // where with 4K pages and no DS it means 0x10000.
    range.base <<= param.ds ? 16 : page_bits;
    return range;
}

void tlbi_range_flush(ARMCPUState* env, uint64_t operand, uint16_t idxmap, bool all_cpus) {
    // One regime serves both the decoding and the compare bits, while the flush itself covers all
    // of idxmap.
    const ARMMMUIdx idx = tlbi_range_regime(env, idxmap);
    const TLBIRange range = tlbi_aa64_get_range(env, idx, operand);
    // This follows the decoding because the choice depends on bit 55 of the finished base address.
    const unsigned bits = regime_tlbi_compare_bits(env, idx, range.base);
    tlb_flush_range_by_mmuidx(env_cpu(env), range.base, range.length, idxmap, bits, scope_of(all_cpus));
}

void define_tlbi_regs(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    // A CPU with PMSA has a protection unit in place of translation tables, so it gets no
    // broadcast TLB operations.
    if (arm_feature(env, ARM_FEATURE_V7MP) && !arm_feature(env, ARM_FEATURE_PMSA)) {
        define_arm_cp_regs(cpu, v7mp_regs);
    }
    // The two tables exclude each other: the older rows take any opc1 and CRm, and would overlap
    // the exact encodings of the ARMv7 ones.
    if (arm_feature(env, ARM_FEATURE_V7)) {
        define_arm_cp_regs(cpu, v7_regs);
    } else {
        define_arm_cp_regs(cpu, pre_v7_regs);
    }
    // From here on the tables add to one another, so an ARMv8 CPU has the ARMv7 rows as well.
    if (arm_feature(env, ARM_FEATURE_V8)) {
        define_arm_cp_regs(cpu, v8_regs);
    }
    // An ARMv8 CPU with EL3 but no EL2 still gets the EL2 rows, and the flags on them decide which
    // are undefined there.
    if (arm_feature(env, ARM_FEATURE_EL2) || (arm_feature(env, ARM_FEATURE_EL3) && arm_feature(env, ARM_FEATURE_V8))) {
        define_arm_cp_regs(cpu, el2_regs);
    }
    if (arm_feature(env, ARM_FEATURE_EL3)) {
        define_arm_cp_regs(cpu, el3_regs);
    }
    // The range and outer-shareable tables each follow a feature of their own, so a CPU can have
    // either one without the other.
    if (cpu_isar_feature(aa64_tlbi_range, cpu)) {
        define_arm_cp_regs(cpu, range_regs);
    }
    if (cpu_isar_feature(aa64_tlbi_os, cpu)) {
        define_arm_cp_regs(cpu, os_regs);
    }
}

}  // namespace zova
