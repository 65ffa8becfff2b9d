// The catalogue: every model gets a consistent set of registers, the registers that an operating system touches
// are there, and the traps of EL2 and EL3 apply only where those levels exist.

#include <vector>

#include "arm/cpu/psr.h"
#include "arm/sysregs/fields.h"
#include "tests/unit/arm/sysregs/cpu_fixture.h"

namespace zova {
namespace {

using CatalogueTest = SysregCpuTest;

// The five numbers stand in the order that aa64 takes them, so {3, 0, 1, 0, 0} is looked up as
// aa64(3, 0, 1, 0, 0). The name only labels failure messages: no loop over these tables compares
// it with the name in the register found.
struct Encoding {
    unsigned op0, op1, crn, crm, op2;
    const char* name;
};

// What a Linux kernel reads or writes while it boots and runs, outside the GIC's registers.
constexpr Encoding linux_registers[] = {
    {3, 0, 1, 0, 0, "SCTLR_EL1"},
    {3, 0, 1, 0, 2, "CPACR_EL1"},
    {3, 0, 2, 0, 0, "TTBR0_EL1"},
    {3, 0, 2, 0, 1, "TTBR1_EL1"},
    {3, 0, 2, 0, 2, "TCR_EL1"},
    {3, 0, 10, 2, 0, "MAIR_EL1"},
    {3, 0, 10, 3, 0, "AMAIR_EL1"},
    {3, 0, 12, 0, 0, "VBAR_EL1"},
    {3, 0, 13, 0, 1, "CONTEXTIDR_EL1"},
    {3, 0, 13, 0, 4, "TPIDR_EL1"},
    {3, 3, 13, 0, 2, "TPIDR_EL0"},
    {3, 3, 13, 0, 3, "TPIDRRO_EL0"},
    {3, 0, 4, 0, 0, "SPSR_EL1"},
    {3, 0, 4, 0, 1, "ELR_EL1"},
    {3, 0, 4, 1, 0, "SP_EL0"},
    {3, 0, 5, 2, 0, "ESR_EL1"},
    {3, 0, 6, 0, 0, "FAR_EL1"},
    {3, 0, 7, 4, 0, "PAR_EL1"},
    {3, 0, 5, 1, 0, "AFSR0_EL1"},
    {3, 0, 5, 1, 1, "AFSR1_EL1"},
    {3, 0, 0, 0, 0, "MIDR_EL1"},
    {3, 0, 0, 0, 5, "MPIDR_EL1"},
    {3, 0, 0, 0, 6, "REVIDR_EL1"},
    {3, 3, 0, 0, 1, "CTR_EL0"},
    {3, 3, 0, 0, 7, "DCZID_EL0"},
    {3, 1, 0, 0, 1, "CLIDR_EL1"},
    {3, 1, 0, 0, 0, "CCSIDR_EL1"},
    {3, 2, 0, 0, 0, "CSSELR_EL1"},
    {3, 0, 0, 4, 0, "ID_AA64PFR0_EL1"},
    {3, 0, 0, 4, 1, "ID_AA64PFR1_EL1"},
    {3, 0, 0, 4, 4, "ID_AA64ZFR0_EL1"},
    {3, 0, 0, 4, 5, "ID_AA64SMFR0_EL1"},
    {3, 0, 0, 5, 0, "ID_AA64DFR0_EL1"},
    {3, 0, 0, 5, 1, "ID_AA64DFR1_EL1"},
    {3, 0, 0, 5, 4, "ID_AA64AFR0_EL1"},
    {3, 0, 0, 5, 5, "ID_AA64AFR1_EL1"},
    {3, 0, 0, 6, 0, "ID_AA64ISAR0_EL1"},
    {3, 0, 0, 6, 1, "ID_AA64ISAR1_EL1"},
    {3, 0, 0, 6, 2, "ID_AA64ISAR2_EL1"},
    {3, 0, 0, 7, 0, "ID_AA64MMFR0_EL1"},
    {3, 0, 0, 7, 1, "ID_AA64MMFR1_EL1"},
    {3, 0, 0, 7, 2, "ID_AA64MMFR2_EL1"},
    {3, 0, 0, 7, 3, "ID_AA64MMFR3_EL1"},
    {3, 0, 0, 1, 0, "ID_PFR0_EL1"},
    {3, 0, 0, 1, 1, "ID_PFR1_EL1"},
    {3, 0, 0, 1, 2, "ID_DFR0_EL1"},
    {3, 0, 0, 1, 4, "ID_MMFR0_EL1"},
    {3, 0, 0, 2, 0, "ID_ISAR0_EL1"},
    {3, 0, 0, 2, 5, "ID_ISAR5_EL1"},
    {3, 0, 0, 2, 6, "ID_MMFR4_EL1"},
    {3, 0, 0, 3, 0, "MVFR0_EL1"},
    {3, 0, 0, 3, 1, "MVFR1_EL1"},
    {3, 0, 0, 3, 2, "MVFR2_EL1"},
    {3, 0, 0, 3, 4, "ID_PFR2_EL1"},
    {3, 0, 14, 1, 0, "CNTKCTL_EL1"},
    {3, 3, 14, 0, 0, "CNTFRQ_EL0"},
    {3, 3, 14, 0, 1, "CNTPCT_EL0"},
    {3, 3, 14, 0, 2, "CNTVCT_EL0"},
    {3, 3, 14, 3, 0, "CNTV_TVAL_EL0"},
    {3, 3, 14, 3, 1, "CNTV_CTL_EL0"},
    {3, 3, 14, 3, 2, "CNTV_CVAL_EL0"},
    {3, 3, 14, 2, 1, "CNTP_CTL_EL0"},
    {3, 3, 14, 2, 2, "CNTP_CVAL_EL0"},
    {3, 4, 14, 1, 0, "CNTHCTL_EL2"},
    {3, 4, 14, 0, 3, "CNTVOFF_EL2"},
    {3, 4, 1, 1, 0, "HCR_EL2"},
    {3, 4, 1, 0, 0, "SCTLR_EL2"},
    {3, 4, 1, 1, 1, "MDCR_EL2"},
    {3, 4, 1, 1, 2, "CPTR_EL2"},
    {3, 4, 1, 1, 3, "HSTR_EL2"},
    {3, 4, 0, 0, 0, "VPIDR_EL2"},
    {3, 4, 0, 0, 5, "VMPIDR_EL2"},
    {3, 4, 2, 1, 0, "VTTBR_EL2"},
    {3, 4, 2, 1, 2, "VTCR_EL2"},
    {3, 4, 12, 0, 0, "VBAR_EL2"},
    {3, 4, 4, 0, 1, "ELR_EL2"},
    {3, 4, 4, 0, 0, "SPSR_EL2"},
    {3, 4, 2, 0, 2, "TCR_EL2"},
    {3, 3, 9, 12, 0, "PMCR_EL0"},
    {3, 3, 9, 14, 0, "PMUSERENR_EL0"},
    {3, 3, 9, 12, 5, "PMSELR_EL0"},
    {3, 3, 9, 12, 2, "PMCNTENCLR_EL0"},
    {3, 0, 9, 14, 2, "PMINTENCLR_EL1"},
    {3, 3, 9, 12, 3, "PMOVSCLR_EL0"},
    {3, 3, 14, 15, 7, "PMCCFILTR_EL0"},
    {3, 3, 9, 13, 0, "PMCCNTR_EL0"},
    {3, 3, 9, 13, 1, "PMXEVTYPER_EL0"},
    {3, 3, 14, 8, 0, "PMEVCNTR0_EL0"},
    {3, 3, 14, 12, 0, "PMEVTYPER0_EL0"},
    {3, 3, 9, 12, 6, "PMCEID0_EL0"},
    {3, 3, 4, 2, 0, "NZCV"},
    {3, 3, 4, 2, 1, "DAIF"},
    {3, 3, 4, 4, 0, "FPCR"},
    {3, 3, 4, 4, 1, "FPSR"},
    {3, 0, 4, 2, 2, "CURRENTEL"},
    {3, 0, 4, 2, 0, "SPSel"},
    {1, 0, 8, 3, 0, "TLBI_VMALLE1IS"},
    {1, 0, 8, 3, 1, "TLBI_VAE1IS"},
    {1, 0, 8, 3, 2, "TLBI_ASIDE1IS"},
    {1, 0, 8, 3, 3, "TLBI_VAAE1IS"},
    {1, 0, 8, 3, 5, "TLBI_VALE1IS"},
    {1, 0, 8, 7, 0, "TLBI_VMALLE1"},
    {1, 4, 8, 7, 4, "TLBI_ALLE1"},
    {1, 4, 8, 3, 4, "TLBI_ALLE1IS"},
    {1, 4, 8, 7, 6, "TLBI_VMALLS12E1"},
    {1, 0, 7, 5, 0, "IC_IALLU"},
    {1, 0, 7, 1, 0, "IC_IALLUIS"},
    {1, 3, 7, 5, 1, "IC_IVAU"},
    {1, 3, 7, 4, 1, "DC_ZVA"},
    {1, 3, 7, 10, 1, "DC_CVAC"},
    {1, 3, 7, 11, 1, "DC_CVAU"},
    {1, 3, 7, 14, 1, "DC_CIVAC"},
    {1, 0, 7, 6, 1, "DC_IVAC"},
    {1, 0, 7, 6, 2, "DC_ISW"},
    {1, 0, 7, 10, 2, "DC_CSW"},
    {1, 0, 7, 14, 2, "DC_CISW"},
    {1, 0, 7, 8, 0, "AT_S1E1R"},
};

// What it adds on a CPU with the later extensions.
constexpr Encoding linux_registers_max[] = {
    {3, 0, 4, 2, 3, "PAN"},
    {3, 0, 4, 2, 4, "UAO"},
    {3, 3, 4, 2, 6, "SSBS"},
    {3, 3, 4, 2, 5, "DIT"},
    {3, 0, 1, 2, 0, "ZCR_EL1"},
    {3, 0, 1, 2, 6, "SMCR_EL1"},
    {3, 3, 13, 0, 5, "TPIDR2_EL0"},
    {3, 3, 4, 2, 2, "SVCR"},
    {3, 0, 2, 1, 0, "APIAKEYLO_EL1"},
    {3, 0, 2, 3, 1, "APGAKEYHI_EL1"},
    {3, 3, 2, 4, 0, "RNDR"},
    {3, 3, 2, 4, 1, "RNDRRS"},
    {3, 0, 12, 1, 1, "DISR_EL1"},
    {3, 0, 5, 3, 0, "ERRIDR_EL1"},
    {3, 0, 10, 4, 7, "LORID_EL1"},
    {3, 4, 13, 0, 1, "CONTEXTIDR_EL2"},
    {3, 4, 2, 0, 1, "TTBR1_EL2"},
    {3, 4, 14, 3, 1, "CNTHV_CTL_EL2"},
    {3, 5, 1, 0, 0, "SCTLR_EL12"},
    {3, 5, 14, 1, 0, "CNTKCTL_EL12"},
    {3, 5, 14, 3, 1, "CNTV_CTL_EL02"},
    {1, 0, 8, 1, 0, "TLBI_VMALLE1OS"},
    {1, 0, 8, 6, 1, "TLBI_RVAE1"},
    {1, 0, 8, 2, 1, "TLBI_RVAE1IS"},
    {1, 3, 7, 12, 1, "DC_CVAP"},
    {1, 3, 7, 13, 1, "DC_CVADP"},
    {1, 0, 7, 9, 0, "AT_S1E1R"},
    {3, 3, 13, 0, 7, "SCXTNUM_EL0"},
    {3, 4, 1, 2, 2, "HCRX_EL2"},
};

// Looks up each encoding on the CPU that the fixture holds, so the caller must make that model
// first; the model argument goes into the message alone. EXPECT rather than ASSERT lets the loop
// run on, and one run then lists every register that is lacking.
void expect_present(CatalogueTest* test, const char* model, std::span<const Encoding> registers) {
    for (const Encoding& e : registers) {
        const ARMCPRegInfo* ri = test->aa64(e.op0, e.op1, e.crn, e.crm, e.op2);
        EXPECT_NE(ri, nullptr) << model << " lacks " << e.name;
    }
}

TEST_F(CatalogueTest, OperatingSystemFindsItsRegisters) {
    make("cortex-a57");
    expect_present(this, "cortex-a57", linux_registers);
    make("max");
    expect_present(this, "max", linux_registers);
    // The later extensions are asked of this model alone, in addition to the base list, which both
    // models must meet in full.
    expect_present(this, "max", linux_registers_max);
}

TEST_F(CatalogueTest, EveryModelDefinesAConsistentSet) {
    // Defining checks every row, and reset checks that no two rows reset one field differently.
    for (const char* model : {"a64fx",      "cortex-a35", "cortex-a53", "cortex-a72",  "cortex-a76", "neoverse-n1",
                              "cortex-a15", "cortex-a7",  "cortex-a8",  "cortex-a9",   "cortex-r5",  "cortex-r5f",
                              "arm1026",    "arm1136",    "arm1176",    "arm11mpcore", "arm926",     "arm946",
                              "pxa250",     "pxa270",     "sa1100",     "ti925t"}) {
        // Making the CPU is itself a large part of the test, as the rows are checked while it is
        // set up. The expectations below then look at the result.
        ARMCPU* cpu = make(model);
        // The bound is a loose floor that catches a model left with an empty or nearly empty
        // table; it does not pin a count that changes whenever a register is added.
        EXPECT_GT(cpu->cp_regs->size(), 10u) << model;
        // The order matters: the first call fills the list from the CPU's state, and the second
        // loads that same list back. The values loaded are thus ones the CPU has just given, and a
        // register that refuses its own value shows up as a failure.
        EXPECT_TRUE(write_cpustate_to_list(cpu)) << model;
        EXPECT_TRUE(write_list_to_cpustate(cpu)) << model;
    }
}

// The CPU is built by hand here because its features must change between creating the object and
// defining its registers. No reset follows, so the test looks at the definitions (type and
// resetvalue) and not at register contents.
TEST_F(CatalogueTest, El2RegistersOfACpuWithEl3AndNoEl2) {
    ARMCPU* cpu = static_cast<ARMCPU*>(object_new("cortex-a57-arm-cpu"));
    made_.push_back(cpu);
    // Has to come before imply_features and register_cp_regs_for_features, since the set of
    // registers is chosen from the feature bits as they stand at that moment.
    cpu->env.features &= ~arm_feature_bit(ARM_FEATURE_EL2);
    // imply_features and aa64 take no CPU argument, so the fixture must point at this one before
    // they are called.
    cpu_ = cpu;
    imply_features();
    register_cp_regs_for_features(cpu);

    const ARMCPRegInfo* hcr = aa64(3, 4, 1, 1, 0);
    ASSERT_NE(hcr, nullptr);
    // A constant zero means that EL3 can still name the register, but finds every EL2 control off.
    EXPECT_TRUE(hcr->type & ARM_CP_CONST);
    EXPECT_EQ(hcr->resetvalue, 0u);
    // VPIDR_EL2 keeps reading as MIDR, and FPEXC32_EL2 stays a register for EL3's use.
    const ARMCPRegInfo* vpidr = aa64(3, 4, 0, 0, 0);
    ASSERT_NE(vpidr, nullptr);
    EXPECT_TRUE(vpidr->type & ARM_CP_CONST);
    // Compared with the CPU's own field and not a literal, so the check holds whatever the model's
    // MIDR is.
    EXPECT_EQ(vpidr->resetvalue, cpu->midr);
    const ARMCPRegInfo* fpexc32 = aa64(3, 4, 5, 3, 0);
    ASSERT_NE(fpexc32, nullptr);
    EXPECT_FALSE(fpexc32->type & ARM_CP_CONST);
    // The EL2 translation operations do not exist at all.
    EXPECT_EQ(aa64(1, 4, 7, 8, 0), nullptr);
    EXPECT_EQ(aa64(1, 4, 8, 7, 0), nullptr);
}

// The mask adds up as 0x30 for bits 4 and 5, 0x800 for 11, 0x50000 for 16 and 18, 0xc00000 for 22
// and 23, and 0x30000000 for 28 and 29.
TEST_F(CatalogueTest, SctlrEl2StartsWithItsFixedBitsSet) {
    // Bits 4, 5, 11, 16, 18, 22, 23, 28 and 29 are fixed at one without E2H; with it they are fields that start so.
    constexpr uint64_t FIXED_ONES = 0x30c50830;
    for (const char* model : {"cortex-a57", "cortex-a53", "max"}) {
        ARMCPU* cpu = make(model);
        const ARMCPRegInfo* sctlr_el2 = aa64(3, 4, 1, 0, 0);
        ASSERT_NE(sctlr_el2, nullptr) << model;
        // Masked before comparing, because a model may start with other bits set as well. The
        // stored field is checked next to the value read, so a read function that merely supplied
        // the ones would not pass.
        EXPECT_EQ(read(sctlr_el2) & FIXED_ONES, FIXED_ONES) << model;
        EXPECT_EQ(cpu->env.sysregs.sctlr_el[2] & FIXED_ONES, FIXED_ONES) << model;
    }
}

/// Puts the CPU at an AArch64 level, Non-secure below EL3.
void enter_el(ARMCPU* cpu, int el) {
    cpu->env.aarch64 = true;
    // Replaces the whole of pstate, so nothing of an earlier level stays behind. PSTATE_SP selects
    // the level's own stack pointer.
    cpu->env.pstate = PSTATE_EL.make(el) | PSTATE_SP;
    // Bits are only added, so what a test put in scr_el3 earlier, such as SCR_HXEN, survives a
    // change of level. hcr_el2 is left alone too, and a test must set it itself.
    cpu->env.sysregs.scr_el3 |= SCR_NS | SCR_RW;
}

// Asks only the register's access function, and a register without one is open as far as this
// check goes. ri must not be null. The direction matters to some registers: with HCR_TVM alone,
// SCTLR_EL1 traps for is_read false and not for true.
CPAccessResult check(const ARMCPRegInfo* ri, ARMCPU* cpu, bool is_read) {
    return ri->accessfn ? ri->accessfn(&cpu->env, ri, is_read) : CP_ACCESS_OK;
}

TEST_F(CatalogueTest, TrapsToAbsentLevelsNeverHappen) {
    // Without EL2 and EL3 nothing can enable these registers, and nothing has to.
    ARMCPU* cpu = static_cast<ARMCPU*>(object_new("max-arm-cpu"));
    made_.push_back(cpu);
    // Both levels go before the features are implied and the registers defined, so that the rows
    // are chosen for a CPU whose highest level is EL1.
    cpu->env.features &= ~(arm_feature_bit(ARM_FEATURE_EL2) | arm_feature_bit(ARM_FEATURE_EL3));
    cpu_ = cpu;
    imply_features();
    register_cp_regs_for_features(cpu);
    // Needed here because the access functions read the CPU's state, which must hold its reset
    // values before enter_el adds to them.
    cp_reg_reset(cpu);
    enter_el(cpu, 1);
    const Encoding guarded[] = {
        {3, 0, 2, 1, 0, "APIAKEYLO_EL1"}, {3, 0, 13, 0, 7, "SCXTNUM_EL1"}, {3, 0, 10, 4, 7, "LORID_EL1"},
        {3, 0, 5, 3, 0, "ERRIDR_EL1"},    {3, 0, 1, 0, 6, "GCR_EL1"},      {3, 0, 1, 0, 2, "CPACR_EL1"},
    };
    for (const Encoding& e : guarded) {
        const ARMCPRegInfo* ri = aa64(e.op0, e.op1, e.crn, e.crm, e.op2);
        // A register that this CPU does not define has no access that could trap, so it is passed
        // over.
        if (!ri) {
            continue;
        }
        EXPECT_EQ(check(ri, cpu, true), CP_ACCESS_OK) << e.name;
        EXPECT_EQ(check(ri, cpu, false), CP_ACCESS_OK) << e.name;
    }
}

TEST_F(CatalogueTest, VirtualMemoryControlsTrapWritesOnTvm) {
    ARMCPU* cpu = make("cortex-a57");
    enter_el(cpu, 1);
    // Assigned, not added, so HCR_TRVM is certainly clear: writes trap while reads still pass.
    // Adding HCR_TRVM further down makes the reads trap as well.
    cpu->env.sysregs.hcr_el2 = HCR_TVM | HCR_RW;
    const ARMCPRegInfo* sctlr = aa64(3, 0, 1, 0, 0);
    EXPECT_EQ(check(sctlr, cpu, false), CP_ACCESS_TRAP_EL2);
    EXPECT_EQ(check(sctlr, cpu, true), CP_ACCESS_OK);
    cpu->env.sysregs.hcr_el2 |= HCR_TRVM;
    EXPECT_EQ(check(sctlr, cpu, true), CP_ACCESS_TRAP_EL2);
    // The same at EL2 itself is no trap.
    enter_el(cpu, 2);
    // hcr_el2 still holds both trap bits at this point. Only the current level has changed, which
    // shows that the access function looks at the level and not just at the bits.
    EXPECT_EQ(check(sctlr, cpu, false), CP_ACCESS_OK);
}

TEST_F(CatalogueTest, ScrKeepsHxenWhereHcrxExists) {
    ARMCPU* cpu = make("max");
    // Fatal if false, as the rest has meaning only on a CPU with the feature.
    ASSERT_TRUE(cpu_isar_feature(aa64_hcx, cpu));
    enter_el(cpu, 3);
    // Goes through the register and not straight into the field, because what is tested is which
    // bits the register's write lets through.
    write(aa64(3, 6, 1, 1, 0), SCR_HXEN | SCR_NS | SCR_RW);
    EXPECT_TRUE(cpu->env.sysregs.scr_el3 & SCR_HXEN);
    // And HCRX_EL2 is then open to EL2.
    enter_el(cpu, 2);
    EXPECT_EQ(check(aa64(3, 4, 1, 2, 2), cpu, true), CP_ACCESS_OK);
    // Cleared directly in the field, since the CPU is now at EL2. The same read that passed a
    // moment ago then traps to EL3, the level that holds the enable bit.
    cpu->env.sysregs.scr_el3 &= ~SCR_HXEN;
    EXPECT_EQ(check(aa64(3, 4, 1, 2, 2), cpu, true), CP_ACCESS_TRAP_EL3);
}

TEST_F(CatalogueTest, E2hRedirectsEl1NamesAtEl2) {
    ARMCPU* cpu = make("max");
    enter_el(cpu, 2);
    cpu->env.sysregs.hcr_el2 = HCR_E2H | HCR_RW;
    // Both registers are looked up once and used under both settings of HCR_E2H, so the
    // redirection has to be decided at each access and not at lookup.
    const ARMCPRegInfo* tcr_el1 = aa64(3, 0, 2, 0, 2);
    const ARMCPRegInfo* tcr_el12 = aa64(3, 5, 2, 0, 2);
    ASSERT_NE(tcr_el12, nullptr);
    EXPECT_STREQ(tcr_el12->name, "TCR_EL12");
    // The two values differ so that the banks can be told apart: 0x1234 written by the EL1 name
    // lands in tcr_el[2], and 0x5678 written by the EL12 name lands in tcr_el[1].
    write(tcr_el1, 0x1234);
    EXPECT_EQ(cpu->env.sysregs.tcr_el[2], 0x1234u);
    write(tcr_el12, 0x5678);
    EXPECT_EQ(cpu->env.sysregs.tcr_el[1], 0x5678u);
    // Without E2H the EL1 name is EL1's again.
    cpu->env.sysregs.hcr_el2 = HCR_RW;
    // The result is the 0x5678 that TCR_EL12 stored, not the 0x1234 written through this very name
    // while E2H was set.
    EXPECT_EQ(read(tcr_el1), 0x5678u);
}

TEST_F(CatalogueTest, WritesOfWhatExceptionHandlersSaveGoOnInTheBlock) {
    // An exception's return address and state and the lower levels' stack pointers, which every kernel entry and exit
    // writes, change nothing that later instructions translate to; the registers that do still end the block.
    make("max");
    // A stack pointer is encoded with the registers of the level above it, hence op1 is 0 for
    // SP_EL0 and 4 for SP_EL1.
    const Encoding going_on[] = {
        {3, 0, 4, 0, 1, "ELR_EL1"}, {3, 0, 4, 0, 0, "SPSR_EL1"}, {3, 0, 4, 1, 0, "SP_EL0"},
        {3, 4, 4, 1, 0, "SP_EL1"},  {3, 4, 4, 0, 1, "ELR_EL2"},  {3, 4, 4, 0, 0, "SPSR_EL2"},
    };
    for (const Encoding& e : going_on) {
        const ARMCPRegInfo* ri = aa64(e.op0, e.op1, e.crn, e.crm, e.op2);
        ASSERT_NE(ri, nullptr) << e.name;
        EXPECT_TRUE(ri->type & ARM_CP_SUPPRESS_TB_END) << e.name;
    }
    // Ending the block is what happens without the flag. Were one of these rows marked with it,
    // the instructions after the write would run on as translated under the old setting.
    const Encoding ending[] = {
        {3, 0, 1, 0, 0, "SCTLR_EL1"}, {3, 0, 2, 0, 2, "TCR_EL1"}, {3, 0, 2, 0, 0, "TTBR0_EL1"},
        {3, 0, 4, 2, 0, "SPSel"},     {3, 3, 4, 2, 1, "DAIF"},    {3, 4, 1, 1, 0, "HCR_EL2"},
    };
    for (const Encoding& e : ending) {
        const ARMCPRegInfo* ri = aa64(e.op0, e.op1, e.crn, e.crm, e.op2);
        ASSERT_NE(ri, nullptr) << e.name;
        EXPECT_FALSE(ri->type & ARM_CP_SUPPRESS_TB_END) << e.name;
    }
}

}  // namespace
}  // namespace zova
