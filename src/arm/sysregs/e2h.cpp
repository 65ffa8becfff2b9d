// With HCR_EL2.E2H, EL2's accesses to EL1 register names reach the EL2 registers, and the _EL12 names reach the EL1
// ones. The EL1 copies keep their own hooks for the other case.

#include <cstring>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/sysregs/catalogue.h"
#include "arm/sysregs/cpreg_table.h"

namespace zova {
namespace {

// For each row whose feature the CPU has, ties together an EL1 register, its EL2 counterpart and a
// new _EL12 register. define_arm_vh_e2h_redirects_aliases() copies the EL1 description into the
// new one, then gives the EL1 register read and write hooks that pick their target at run time.
// The opaque pointers carry the link: _EL12 points to EL1, and EL1 to EL2. The EL1 and EL2
// registers must be in the table beforehand, and a second run on the same table would trip the
// asserts on null opaque pointers.
struct E2HAlias {
    uint32_t src_key, dst_key, new_key;
    const char* src_name;
    const char* dst_name;
    const char* new_name;
    IsarPredicate feature;
};

// The three keys differ in opc1: 0, 4 and 5. The _EL12 key keeps the EL1 register's crn, crm and
// op2, but the EL2 register may sit elsewhere: CPACR is at 1, 0, 2 and CPTR_EL2 at 1, 1, 2.
constexpr E2HAlias alias(const char* src_name, const char* dst_name, const char* new_name, uint8_t crn, uint8_t crm,
                         uint8_t op2, uint8_t dst_crn, uint8_t dst_crm, uint8_t dst_op2,
                         IsarPredicate feature = nullptr) {
    return {cp_reg_key_aa64(3, 0, crn, crm, op2),
            cp_reg_key_aa64(3, 4, dst_crn, dst_crm, dst_op2),
            cp_reg_key_aa64(3, 5, crn, crm, op2),
            src_name,
            dst_name,
            new_name,
            feature};
}

constexpr E2HAlias e2h_aliases[] = {
    alias("SCTLR", "SCTLR_EL2", "SCTLR_EL12", 1, 0, 0, 1, 0, 0),
    alias("CPACR", "CPTR_EL2", "CPACR_EL12", 1, 0, 2, 1, 1, 2),
    alias("TTBR0_EL1", "TTBR0_EL2", "TTBR0_EL12", 2, 0, 0, 2, 0, 0),
    alias("TTBR1_EL1", "TTBR1_EL2", "TTBR1_EL12", 2, 0, 1, 2, 0, 1),
    alias("TCR_EL1", "TCR_EL2", "TCR_EL12", 2, 0, 2, 2, 0, 2),
    alias("SPSR_EL1", "SPSR_EL2", "SPSR_EL12", 4, 0, 0, 4, 0, 0),
    alias("ELR_EL1", "ELR_EL2", "ELR_EL12", 4, 0, 1, 4, 0, 1),
    alias("AFSR0_EL1", "AFSR0_EL2", "AFSR0_EL12", 5, 1, 0, 5, 1, 0),
    alias("AFSR1_EL1", "AFSR1_EL2", "AFSR1_EL12", 5, 1, 1, 5, 1, 1),
    alias("ESR_EL1", "ESR_EL2", "ESR_EL12", 5, 2, 0, 5, 2, 0),
    alias("FAR_EL1", "FAR_EL2", "FAR_EL12", 6, 0, 0, 6, 0, 0),
    alias("MAIR_EL1", "MAIR_EL2", "MAIR_EL12", 10, 2, 0, 10, 2, 0),
    alias("AMAIR0", "AMAIR_EL2", "AMAIR_EL12", 10, 3, 0, 10, 3, 0),
    alias("VBAR", "VBAR_EL2", "VBAR_EL12", 12, 0, 0, 12, 0, 0),
    alias("CONTEXTIDR_EL1", "CONTEXTIDR_EL2", "CONTEXTIDR_EL12", 13, 0, 1, 13, 0, 1),
    alias("CNTKCTL", "CNTHCTL_EL2", "CNTKCTL_EL12", 14, 1, 0, 14, 1, 0),
    alias("ZCR_EL1", "ZCR_EL2", "ZCR_EL12", 1, 2, 0, 1, 2, 0, aa64_sve),
    alias("SMCR_EL1", "SMCR_EL2", "SMCR_EL12", 1, 2, 6, 1, 2, 6, aa64_sme),
    alias("TFSR_EL1", "TFSR_EL2", "TFSR_EL12", 5, 6, 0, 5, 6, 0, aa64_mte),
    alias("SCXTNUM_EL1", "SCXTNUM_EL2", "SCXTNUM_EL12", 13, 0, 7, 13, 0, 7, aa64_scxtnum),
};

/// The _EL12 names exist at EL2 and EL3 only while HCR_EL2.E2H is set, and are undefined otherwise. The EL1
/// register's own check, if any, follows.
CPAccessResult e2h_alias_access(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read) {
    if (!(arm_hcr_el2_eff(env) & HCR_E2H)) {
        return CP_ACCESS_TRAP_UNCATEGORIZED;
    }
    const auto* el1 = static_cast<const ARMCPRegInfo*>(ri->opaque);
    // The check gets el1, not ri, so that it sees the EL1 register's description rather than the
    // alias's.
    return el1->accessfn ? el1->accessfn(env, el1, is_read) : CP_ACCESS_OK;
}

bool e2h_redirect_active(const ARMCPUState* env) {
    // EL3 fails this test even while E2H is set, so its accesses to EL1 names stay with the EL1
    // registers.
    return !arm_feature(env, ARM_FEATURE_M) && arm_current_el(env) == 2 && (arm_hcr_el2_eff(env) & HCR_E2H);
}

uint64_t e2h_redirected_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    if (e2h_redirect_active(env)) {
        const auto* el2 = static_cast<const ARMCPRegInfo*>(ri->opaque);
        // Passing el2 makes raw_read() use the EL2 register's field. A hook of its own still runs:
        // a redirected CPACR read goes through cptr_el2_read().
        return el2->readfn ? el2->readfn(env, el2) : raw_read(env, el2);
    }
    return ri->orig_readfn(env, ri);
}

void e2h_redirected_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    if (e2h_redirect_active(env)) {
        const auto* el2 = static_cast<const ARMCPRegInfo*>(ri->opaque);
        if (el2->writefn) {
            el2->writefn(env, el2, value);
        } else {
            raw_write(env, el2, value);
        }
        return;
    }
    ri->orig_writefn(env, ri, value);
}

}  // namespace

void define_arm_vh_e2h_redirects_aliases(ARMCPU* cpu) {
    ARMCPRegTable* table = cpu->cp_regs.get();
    for (const E2HAlias& alias : e2h_aliases) {
        const E2HAlias* a = &alias;
        if (a->feature && !cpu_isar_feature(a->feature, cpu)) {
            continue;
        }
        ARMCPRegInfo* src_reg = table->find(a->src_key);
        if (a->feature && !src_reg) {
            // The feature's own code defines its registers, and has not done so on this CPU.
            continue;
        }
        ARMCPRegInfo* dst_reg = table->find(a->dst_key);
        assert(src_reg != NULL);
        assert(dst_reg != NULL);
        assert(strcmp(src_reg->name, a->src_name) == 0);
        assert(strcmp(dst_reg->name, a->dst_name) == 0);
        assert(src_reg->opaque == NULL);

        // The _EL12 name reaches the EL1 register itself, from EL2 and EL3 only.
        ARMCPRegInfo new_reg = *src_reg;
        new_reg.opc1 = 5;
        new_reg.type |= ARM_CP_ALIAS;
        new_reg.access &= PL2_RW | PL3_RW;
        // The table holds its entries through unique_ptr, so later insertions do not move what
        // this points to.
        new_reg.opaque = src_reg;
        new_reg.accessfn = e2h_alias_access;
        // The insertion stays outside the assert, so that it still happens where asserts are
        // compiled out.
        const bool ok = table->insert_new(a->new_key, new_reg, a->new_name) != nullptr;
        assert(ok);

        src_reg->opaque = dst_reg;
        src_reg->orig_readfn = src_reg->readfn ? src_reg->readfn : raw_read;
        src_reg->orig_writefn = src_reg->writefn ? src_reg->writefn : raw_write;
        // Raw accesses must reach the EL1 field at whatever level the CPU is, so they must not
        // depend on the redirecting hooks.
        if (!src_reg->raw_readfn) {
            src_reg->raw_readfn = raw_read;
        }
        if (!src_reg->raw_writefn) {
            src_reg->raw_writefn = raw_write;
        }
        // The hooks change last: set any earlier, they would be copied into the _EL12 register or
        // saved as their own originals, and the fallback would call itself without end.
        src_reg->readfn = e2h_redirected_read;
        src_reg->writefn = e2h_redirected_write;
    }
}

}  // namespace zova
