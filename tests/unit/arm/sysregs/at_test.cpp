// Address translation for software: what PAR holds after AT and ATS, and which levels may ask.

#include "arm/cpu/psr.h"
#include "arm/sysregs/fields.h"
#include "tests/unit/arm/sysregs/cpu_fixture.h"

namespace zova {
namespace {

constexpr uint64_t PAR_F = 1 << 0;
constexpr uint64_t PAR_NS = 1 << 9;
constexpr uint64_t PAR_LPAE = 1 << 11;

class AtTest : public SysregCpuTest {
protected:
    void at_el1() {
        cpu_->env.aarch64 = true;
        cpu_->env.pstate = PSTATE_EL.make(1) | PSTATE_SP;
        cpu_->env.sysregs.scr_el3 = SCR_NS | SCR_RW;
        cpu_->env.sysregs.hcr_el2 = HCR_RW;
    }
    uint64_t par() { return cpu_->env.sysregs.par[BANK_NONSECURE]; }
};

TEST_F(AtTest, TranslationWithTheMmuOffGivesTheAddressItself) {
    make("cortex-a57");
    at_el1();
    write(aa64(1, 0, 7, 8, 0), 0x1234567);  // AT S1E1R
    EXPECT_EQ(par() & PAR_F, 0u);
    EXPECT_EQ(par() & bit_mask(12, 40), 0x1234000u);
    EXPECT_TRUE(par() & PAR_LPAE);
    EXPECT_TRUE(par() & PAR_NS);
}

TEST_F(AtTest, FaultIsReportedInParInTheLongFormat) {
    make("cortex-a57");
    at_el1();
    // Beyond the physical address size: an address-size fault at level 0, status 0.
    write(aa64(1, 0, 7, 8, 0), 1ull << 52);
    EXPECT_EQ(par(), PAR_LPAE | PAR_F);
}

TEST_F(AtTest, Armv7ParKeepsOnlyItsOwnBits) {
    // Without LPAE, PAR is 32 bits, and bits 11 and 8 are reserved.
    make("cortex-a8");
    ASSERT_FALSE(arm_feature(&cpu_->env, ARM_FEATURE_LPAE));
    const ARMCPRegInfo* par32 = arm_cp_reg_lookup(cpu_->cp_regs.get(), cp_reg_key_aa32(15, false, true, 7, 4, 0, 0));
    ASSERT_NE(par32, nullptr);
    write(par32, ~uint64_t{0});
    EXPECT_EQ(cpu_->env.sysregs.par[BANK_NONSECURE], 0xfffff6ffu);
}

TEST_F(AtTest, FastContextSwitchMovesTheLowAddressesByTheProcessIdAlone) {
    // The bits below the process ID are reserved: written, they must not move the address.
    make("cortex-a8");
    cpu_->env.aarch64 = false;
    cpu_->env.cpsr_rest = ARM_MODE_SVC;
    const ARMCPRegInfo* fcseidr =
        arm_cp_reg_lookup(cpu_->cp_regs.get(), cp_reg_key_aa32(15, false, false, 13, 0, 0, 0));
    ASSERT_NE(fcseidr, nullptr);
    const ARMCPRegInfo* ats1cpr = arm_cp_reg_lookup(cpu_->cp_regs.get(), cp_reg_key_aa32(15, false, false, 7, 8, 0, 0));
    ASSERT_NE(ats1cpr, nullptr);
    // The CPU starts in Secure state, whose bank of the registers these are.
    const uint64_t& par = cpu_->env.sysregs.par[BANK_SECURE];
    write(fcseidr, 0x02800123);
    write(ats1cpr, 0x1000);
    EXPECT_EQ(par & ~uint64_t{0xfff}, 0x2001000u);
    write(fcseidr, 0x00800000);
    write(ats1cpr, 0x1000);
    EXPECT_EQ(par & ~uint64_t{0xfff}, 0x1000u);
}

TEST_F(AtTest, NonSecureStage12TranslationsBelongToHigherLevels) {
    make("cortex-a15");
    cpu_->env.aarch64 = false;
    cpu_->env.cpsr_rest = ARM_MODE_SVC;
    cpu_->env.sysregs.scr_el3 = SCR_NS;
    const ARMCPRegInfo* ats12nsopr =
        arm_cp_reg_lookup(cpu_->cp_regs.get(), cp_reg_key_aa32(15, false, true, 7, 8, 0, 4));
    ASSERT_NE(ats12nsopr, nullptr);
    EXPECT_EQ(ats12nsopr->accessfn(&cpu_->env, ats12nsopr, false), CP_ACCESS_TRAP_UNCATEGORIZED);
    // The stage-1 forms are open to EL1.
    const ARMCPRegInfo* ats1cpr = arm_cp_reg_lookup(cpu_->cp_regs.get(), cp_reg_key_aa32(15, false, true, 7, 8, 0, 0));
    EXPECT_EQ(ats1cpr->accessfn(&cpu_->env, ats1cpr, false), CP_ACCESS_OK);
}

TEST_F(AtTest, El2TranslationFromSecureEl3WithoutEel2Traps) {
    make("max");
    cpu_->env.aarch64 = true;
    cpu_->env.pstate = PSTATE_EL.make(3) | PSTATE_SP;
    cpu_->env.sysregs.scr_el3 = SCR_RW;
    const ARMCPRegInfo* s1e2r = aa64(1, 4, 7, 8, 0);
    ASSERT_NE(s1e2r, nullptr);
    EXPECT_EQ(s1e2r->accessfn(&cpu_->env, s1e2r, false), CP_ACCESS_TRAP);
    cpu_->env.sysregs.scr_el3 |= SCR_NS;
    EXPECT_EQ(s1e2r->accessfn(&cpu_->env, s1e2r, false), CP_ACCESS_OK);
}

}  // namespace
}  // namespace zova
