// The register table and keys, the expansion of descriptions into it, and the migration list.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arm/cpu/cpu.h"
#include "arm/sysregs/cpreg.h"
#include "arm/sysregs/cpreg_table.h"
#include "arm/sysregs/table.h"
#include "base/zom/object.h"

namespace zova {
namespace {

// Checks how register descriptions become table entries and then a migration list. Keys built from
// an encoding index an ARMCPRegTable; define_one_arm_cp_reg expands a description into one or more
// entries there, and init_cpreg_list turns the table into sorted 64-bit indexes with a value for
// each. The fixture makes CPUs by model name without realizing them, and tests that count entries
// compare the numbers before and after their own definitions. Definitions must come before
// init_cpreg_list, and the list must exist before state is copied either way between it and the
// CPU.
TEST(CPRegTable, OwnsCopiesAndTheirNames) {
    ARMCPRegTable table;
    std::string name = "SCTLR";
    ARMCPRegInfo reg{.name = name.c_str(), .crn = 1, .resetvalue = 5};
    table.insert(1, reg, name);
    // Both the string and the description change after the insert, so an entry that still pointed
    // at either would show "clobbered" or 7 instead of "SCTLR" and 5.
    name = "clobbered";
    reg.resetvalue = 7;

    const ARMCPRegInfo* found = arm_cp_reg_lookup(&table, 1);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->name, "SCTLR");
    EXPECT_EQ(found->resetvalue, 5u);
    EXPECT_EQ(arm_cp_reg_lookup(&table, 2), nullptr);

    // A newer definition replaces the older one; insert_new never does.
    table.insert(1, reg, "SCTLR2");
    EXPECT_STREQ(arm_cp_reg_lookup(&table, 1)->name, "SCTLR2");
    // The key is taken, so insert_new returns null and the size stays 1.
    EXPECT_EQ(table.insert_new(1, reg, "other"), nullptr);
    EXPECT_EQ(table.size(), 1u);
    table.remove(1);
    EXPECT_EQ(arm_cp_reg_lookup(&table, 1), nullptr);
}

TEST(CPRegKeys, LayoutAndListIndexRoundTrip) {
    // MIDR_EL1 is op0 3, op1 0, CRn 0, CRm 0, op2 0.
    EXPECT_EQ(cp_reg_key_aa64(3, 0, 0, 0, 0), 0x1013c000u);
    // Bit 29 marks the Non-secure instance, the coprocessor starts at bit 16 and CRn at bit 11:
    // 0x20000000 + (15 << 16) + (1 << 11) = 0x200f0800.
    EXPECT_EQ(cp_reg_key_aa32(15, false, true, 1, 0, 0, 0), 0x200f0800u);

    const uint32_t keys[] = {
        cp_reg_key_aa64(3, 3, 14, 0, 1),               // CNTPCT_EL0
        cp_reg_key_aa32(15, false, true, 2, 0, 0, 0),  // TTBR0, Non-secure
        cp_reg_key_aa32(15, false, false, 2, 0, 0, 0),
        cp_reg_key_aa32(15, true, true, 0, 2, 0, 0),  // TTBR0 by MCRR
        cp_reg_key_aa32(15, true, false, 0, 14, 2, 0),
    };
    for (uint32_t key : keys) {
        EXPECT_EQ(kvm_to_cpreg_id(cpreg_to_kvm_id(key)), key) << std::hex << key;
    }
    // The low 16 bits pack op0, op1, CRn, CRm and op2 from bits 14, 11, 7, 3 and 0: 0xc000 +
    // 0x1800 + 0x700 + 0 + 1 = 0xdf01.
    EXPECT_EQ(cpreg_to_kvm_id(keys[0]), 0x603000000013df01u);
    // The index also carries the access size: 0x403 for the 64-bit MCRR form, 0x402 below for the
    // 32-bit MCR form.
    EXPECT_EQ(cpreg_to_kvm_id(keys[3]) >> 52, 0x403u);
    EXPECT_EQ(cpreg_to_kvm_id(keys[1]) >> 52, 0x402u);
    // Every AArch32 index sorts before every AArch64 one.
    EXPECT_LT(cpreg_to_kvm_id(cp_reg_key_aa32(15, true, true, 15, 15, 7, 7)), cpreg_to_kvm_id(keys[0]));
}

}  // namespace
}  // namespace zova

// Definition, expansion and migration. A model's own registers may already be in the table: the tests count what
// they add.

namespace zova {
namespace {

/// Unrealized CPUs of a model with features added and removed, released at the end of each test.
class CPRegDefinition : public ::testing::Test {
protected:
    ~CPRegDefinition() override {
        for (Object* cpu : made_) {
            object_unref(cpu);
        }
    }

    ARMCPU* empty_cpu(const char* model, uint64_t add = 0, uint64_t remove = 0) {
        auto* cpu = ARM_CPU(object_new(std::string(model) + "-arm-cpu"));
        // Removal is applied last, so a feature named in both masks ends up absent.
        cpu->env.features = (cpu->env.features | add) & ~remove;
        made_.push_back(cpu);
        return cpu;
    }

    std::vector<Object*> made_;
};
using CPRegMigration = CPRegDefinition;

// Counts the entries that carry neither the alias nor the no-raw flag; either one keeps a register
// out of migration.
size_t migrated(const ARMCPU* cpu) {
    size_t count = 0;
    cpu->cp_regs->for_each(
        [&](uint32_t, const ARMCPRegInfo* ri) { count += !(ri->type & (ARM_CP_ALIAS | ARM_CP_NO_RAW)); });
    return count;
}

TEST_F(CPRegDefinition, WildcardOfBothStatesExpandsIntoEveryEncoding) {
    ARMCPU* cpu = empty_cpu("cortex-a57");
    const size_t size_before = cpu->cp_regs->size();
    const size_t migrated_before = migrated(cpu);
    define_one_arm_cp_reg(cpu, both_reg("TEST", 3, 0, 15, CP_ANY, 0, PL1_RW).field(SYSREG(vsttbr_el2)));
    // CP_ANY covers 16 values of CRm, and each gives an AArch64, a Secure AArch32 and a Non-secure
    // AArch32 entry: 16 * 3 = 48.
    EXPECT_EQ(cpu->cp_regs->size() - size_before, 48u);

    const ARMCPRegInfo* s3 = arm_cp_reg_lookup(cpu->cp_regs.get(), cp_reg_key_aa32(15, false, false, 15, 3, 0, 0));
    ASSERT_NE(s3, nullptr);
    EXPECT_STREQ(s3->name, "TEST_S");
    EXPECT_EQ(s3->type & (ARM_CP_ALIAS | ARM_CP_NO_GDB), ARM_CP_ALIAS | ARM_CP_NO_GDB);
    // The entry holds its concrete CRm, not the wildcard it was expanded from.
    EXPECT_EQ(s3->crm, 3);
    const ARMCPRegInfo* ns0 = arm_cp_reg_lookup(cpu->cp_regs.get(), cp_reg_key_aa32(15, false, true, 15, 0, 0, 0));
    ASSERT_NE(ns0, nullptr);
    EXPECT_STREQ(ns0->name, "TEST");
    EXPECT_EQ(ns0->type & (ARM_CP_ALIAS | ARM_CP_NO_GDB), 0u);
    // Only the first of each family migrates: the AArch64 copy and the Non-secure AArch32 one.
    EXPECT_EQ(migrated(cpu) - migrated_before, 2u);
}

TEST_F(CPRegDefinition, SecureBankIsItsOwnRegisterOnlyBeforeArmv8) {
    // The Secure field comes first, then the Non-secure one.
    const auto row = cp15_reg("BANKED", 0, 15, 1, 0, PL1_RW).banked(SYSREG(dacr[1]), SYSREG(dacr[0]));
    ARMCPU* v7 = empty_cpu("cortex-a15");
    const size_t v7_before = migrated(v7);
    define_one_arm_cp_reg(v7, row);
    // Each bank has storage of its own, so both must migrate. On the Armv8 CPU below the same row
    // adds just one migrated register.
    EXPECT_EQ(migrated(v7) - v7_before, 2u);
    const ARMCPRegInfo* secure = arm_cp_reg_lookup(v7->cp_regs.get(), cp_reg_key_aa32(15, false, false, 15, 1, 0, 0));
    ASSERT_NE(secure, nullptr);
    EXPECT_STREQ(secure->name, "BANKED_S");
    EXPECT_EQ(secure->fieldoffset, SYSREG(dacr[1]));

    ARMCPU* v8 = empty_cpu("cortex-a57");
    const size_t v8_before = migrated(v8);
    define_one_arm_cp_reg(v8, row);
    EXPECT_EQ(migrated(v8) - v8_before, 1u);
}

TEST_F(CPRegDefinition, SecondDefinitionNeedsOverride) {
    const auto row = aa64_reg("ONE", 3, 0, 15, 2, 0, PL1_RW).field(SYSREG(vstcr_el2));
    ARMCPU* cpu = empty_cpu("cortex-a57");
    define_one_arm_cp_reg(cpu, row);
    // The death test runs its statement in a child process, so this CPU's table still holds "ONE"
    // for the override that follows.
    EXPECT_DEATH(define_one_arm_cp_reg(cpu, row), "oldreg->type & ARM_CP_OVERRIDE");
    define_one_arm_cp_reg(cpu, aa64_reg("TWO", 3, 0, 15, 2, 0, PL1_RW).constant().flags(ARM_CP_OVERRIDE));
    EXPECT_STREQ(arm_cp_reg_lookup(cpu->cp_regs.get(), cp_reg_key_aa64(3, 0, 15, 2, 0))->name, "TWO");
}

TEST_F(CPRegDefinition, El2RegistersOfACpuWithEl3AndNoEl2) {
    ARMCPU* cpu = empty_cpu("cortex-a57", 0, arm_feature_bit(ARM_FEATURE_EL2));
    ASSERT_TRUE(arm_feature(&cpu->env, ARM_FEATURE_EL3));
    const auto row = [](uint8_t op2) {
        // The nonzero reset value and the real field tell the outcomes apart: a constant 0, a
        // constant 7, or a register still backed by its field.
        return aa64_reg("EL2REG", 3, 4, 15, 0, op2, PL2_RW).field(SYSREG(vstcr_el2)).reset_to(7);
    };
    define_one_arm_cp_reg(cpu, row(0));
    define_one_arm_cp_reg(cpu, row(1).flags(ARM_CP_EL3_NO_EL2_UNDEF));
    define_one_arm_cp_reg(cpu, row(2).flags(ARM_CP_EL3_NO_EL2_C_NZ));
    define_one_arm_cp_reg(cpu, row(3).flags(ARM_CP_EL3_NO_EL2_KEEP));
    const auto get = [cpu](uint8_t op2) {
        return arm_cp_reg_lookup(cpu->cp_regs.get(), cp_reg_key_aa64(3, 4, 15, 0, op2));
    };
    ASSERT_NE(get(0), nullptr);
    EXPECT_TRUE(get(0)->type & ARM_CP_CONST);
    EXPECT_EQ(get(0)->resetvalue, 0u);
    EXPECT_EQ(get(0)->fieldoffset, 0);
    // With the UNDEF flag the register is not defined at all, so the lookup finds nothing.
    EXPECT_EQ(get(1), nullptr);
    EXPECT_TRUE(get(2)->type & ARM_CP_CONST);
    EXPECT_EQ(get(2)->resetvalue, 7u);
    EXPECT_FALSE(get(3)->type & ARM_CP_CONST);
    EXPECT_EQ(get(3)->fieldoffset, SYSREG(vstcr_el2));
}

uint64_t read_masked(ARMCPUState* env, const ARMCPRegInfo* ri) { return raw_read(env, ri); }
// Keeps the low 8 bits, so a wider value cannot read back as it was written.
void write_masked(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) { raw_write(env, ri, value & 0xff); }

TEST_F(CPRegMigration, ListIsSortedAndASyncReportsWhatDidNotStick) {
    ARMCPU* cpu = empty_cpu("cortex-a15");
    const ARMCPRegInfo regs[] = {
        aa64_reg("A", 3, 0, 15, 0, 0, PL1_RW).field(SYSREG(vsttbr_el2)),
        cp15_reg("B", 0, 15, 0, 0, PL1_RW).nonsecure_only().field(SYSREG(vstcr_el2)),
        aa64_reg("C", 3, 0, 15, 1, 0, PL1_RW).field(SYSREG(vttbr_el2)).read(read_masked).write(write_masked),
    };
    define_arm_cp_regs(cpu, regs);
    init_cpreg_list(cpu);
    const std::vector<uint64_t>& list = cpu->cpreg_indexes;
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    EXPECT_EQ(cpu->cpreg_vmstate_array_len, static_cast<int32_t>(list.size()));
    const auto position = [&](uint32_t key) {
        // A key that is not listed yields list.size(), which is no valid position.
        return std::find(list.begin(), list.end(), cpreg_to_kvm_id(key)) - list.begin();
    };
    const auto b = position(cp_reg_key_aa32(15, false, true, 15, 0, 0, 0));
    const auto a = position(cp_reg_key_aa64(3, 0, 15, 0, 0));
    const auto c = position(cp_reg_key_aa64(3, 0, 15, 1, 0));
    ASSERT_LT(c, static_cast<ptrdiff_t>(list.size()));
    EXPECT_LT(b, a);  // AArch32 first

    // Fills the list with the CPU's current values first, so that writing it back changes just the
    // three registers edited below.
    ASSERT_TRUE(write_cpustate_to_list(cpu));
    cpu->cpreg_values[b] = 0x11;
    cpu->cpreg_values[a] = 0x22;
    cpu->cpreg_values[c] = 0x1234;
    // Register C causes the failure: 0x1234 & 0xff stores 0x34, which differs from the listed
    // value.
    EXPECT_FALSE(write_list_to_cpustate(cpu));
    // The others were written all the same.
    EXPECT_EQ(cpu->env.sysregs.vstcr_el2, 0x11u);
    EXPECT_EQ(cpu->env.sysregs.vsttbr_el2, 0x22u);
    EXPECT_EQ(cpu->env.sysregs.vttbr_el2, 0x34u);
    // Copying from the CPU again replaces the rejected 0x1234 with the 0x34 that the register
    // really holds.
    EXPECT_TRUE(write_cpustate_to_list(cpu));
    EXPECT_EQ(cpu->cpreg_values[c], 0x34u);
}

}  // namespace
}  // namespace zova
