// The register table, keys and migration-list indexes.

#include <gtest/gtest.h>

#include <algorithm>

#include "arm/sysregs/cpreg.h"
#include "arm/sysregs/cpreg_table.h"

namespace zova {
namespace {

TEST(CPRegTable, OwnsCopiesAndTheirNames) {
    ARMCPRegTable table;
    std::string name = "SCTLR";
    ARMCPRegInfo reg{.name = name.c_str(), .crn = 1, .resetvalue = 5};
    table.insert(1, reg, name);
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
    EXPECT_EQ(table.insert_new(1, reg, "other"), nullptr);
    EXPECT_EQ(table.size(), 1u);
    table.remove(1);
    EXPECT_EQ(arm_cp_reg_lookup(&table, 1), nullptr);
}

TEST(CPRegKeys, LayoutAndListIndexRoundTrip) {
    // MIDR_EL1 is op0 3, op1 0, CRn 0, CRm 0, op2 0.
    EXPECT_EQ(cp_reg_key_aa64(3, 0, 0, 0, 0), 0x1013c000u);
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
    EXPECT_EQ(cpreg_to_kvm_id(keys[0]), 0x603000000013df01u);
    EXPECT_EQ(cpreg_to_kvm_id(keys[3]) >> 52, 0x403u);
    EXPECT_EQ(cpreg_to_kvm_id(keys[1]) >> 52, 0x402u);
    // Every AArch32 index sorts before every AArch64 one.
    EXPECT_LT(cpreg_to_kvm_id(cp_reg_key_aa32(15, true, true, 15, 15, 7, 7)), cpreg_to_kvm_id(keys[0]));
}

}  // namespace
}  // namespace zova
