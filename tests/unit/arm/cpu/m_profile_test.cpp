// M profile: the stack pointers across mode, stack and security switches, the special registers, and the security
// attribution of the SAU as TT reports it.

#include <gtest/gtest.h>

#include <string>

#include "arm/cpu/cpu.h"
#include "arm/cpu/helpers.h"
#include "arm/cpu/m_profile.h"
#include "arm/mmu/walk.h"
#include "base/zom/object.h"

namespace zova {
namespace {

/// An unrealized CPU given the features of an ARMv8-M Main CPU with the Security Extension and no NVIC.
class MProfileTest : public ::testing::Test {
protected:
    ~MProfileTest() override { object_unref(cpu_); }

    void SetUp() override {
        cpu_ = static_cast<ARMCPU*>(object_new(std::string("cortex-a7-arm-cpu")));
        env_ = &cpu_->env;
        env_->features = arm_feature_bit(ARM_FEATURE_M) | arm_feature_bit(ARM_FEATURE_M_SECURITY) |
                         arm_feature_bit(ARM_FEATURE_M_MAIN) | arm_feature_bit(ARM_FEATURE_V8) |
                         arm_feature_bit(ARM_FEATURE_V7) | arm_feature_bit(ARM_FEATURE_PMSA) |
                         arm_feature_bit(ARM_FEATURE_THUMB_DSP);
        env_->aarch64 = false;
        env_->thumb = true;
        env_->v7m.secure = 1;
        cpu_->sau_sregion = 8;
        cpu_->pmsav7_dregion = 8;
    }

    ARMCPU* cpu_ = nullptr;
    ARMCPUState* env_ = nullptr;
};

TEST_F(MProfileTest, StackPointersFollowModeSelectionAndSecurityState) {
    // Secure Thread mode on the main stack.
    env_->regs[13] = 0x1000;      // MSP_S
    env_->v7m.other_sp = 0x2000;  // PSP_S
    env_->v7m.other_ss_msp = 0x3000;
    env_->v7m.other_ss_psp = 0x4000;

    v7m_write_spsel(env_, true, true);
    EXPECT_EQ(env_->regs[13], 0x2000u);
    EXPECT_EQ(env_->v7m.other_sp, 0x1000u);
    // Handler mode always runs on the main stack.
    v7m_set_exception_number(env_, 3);
    EXPECT_EQ(env_->regs[13], 0x1000u);
    v7m_set_exception_number(env_, 0);
    EXPECT_EQ(env_->regs[13], 0x2000u);

    // To Non-secure Thread mode with its SPSEL clear: its main stack comes in, and the Secure pair is parked.
    v7m_change_security_state(env_, false);
    EXPECT_EQ(env_->regs[13], 0x3000u);
    EXPECT_EQ(env_->v7m.other_sp, 0x4000u);
    EXPECT_EQ(env_->v7m.other_ss_msp, 0x1000u);
    EXPECT_EQ(env_->v7m.other_ss_psp, 0x2000u);
    EXPECT_EQ(&v7m_sp_location(env_, true, true), &env_->v7m.other_ss_psp);
    EXPECT_EQ(&v7m_sp_location(env_, false, false), &env_->regs[13]);
    v7m_change_security_state(env_, true);
    EXPECT_EQ(env_->regs[13], 0x2000u);
    EXPECT_EQ(env_->v7m.other_ss_msp, 0x3000u);
}

TEST_F(MProfileTest, SpecialRegisters) {
    v7m_set_exception_number(env_, 11);  // privileged, in Handler mode
    helper_v7m_msr(env_, 17, 0x40);
    EXPECT_EQ(helper_v7m_mrs(env_, 17), 0x40u);
    // BASEPRI_MAX only raises the priority: 0 and a lower priority change nothing.
    helper_v7m_msr(env_, 18, 0);
    helper_v7m_msr(env_, 18, 0x80);
    EXPECT_EQ(env_->v7m.basepri[M_REG_S], 0x40u);
    helper_v7m_msr(env_, 18, 0x20);
    EXPECT_EQ(env_->v7m.basepri[M_REG_S], 0x20u);

    // The Non-secure registers from Secure state, and the stack limits, which drop their low bits.
    helper_v7m_msr(env_, 0x88, 0x12347);
    EXPECT_EQ(env_->v7m.other_ss_msp, 0x12344u);
    EXPECT_EQ(helper_v7m_mrs(env_, 0x88), 0x12344u);
    helper_v7m_msr(env_, 10, 0x2000000f);
    EXPECT_EQ(env_->v7m.msplim[M_REG_S], 0x20000008u);

    // APSR with the flags and GE mask bits; IPSR reads the exception number.
    helper_v7m_msr(env_, 0xc00, 0xf80f0000);
    EXPECT_EQ(helper_v7m_mrs(env_, 0) & 0xf80f0000, 0xf80f0000u);
    EXPECT_EQ(helper_v7m_mrs(env_, 5), 11u);

    // From Non-secure state the _NS registers read as zero.
    v7m_change_security_state(env_, false);
    EXPECT_EQ(helper_v7m_mrs(env_, 0x88), 0u);
}

TEST_F(MProfileTest, SauAttributionAndTestTarget) {
    // Region 0 Non-secure, region 1 Non-secure callable, and region 2 overlapping region 0.
    env_->sau.ctrl = 1;
    env_->sau.rbar[0] = 0x20000000;
    env_->sau.rlar[0] = 0x2000ffe0 | 1;
    env_->sau.rbar[1] = 0x10000000;
    env_->sau.rlar[1] = 0x100001e0 | 2 | 1;
    env_->sau.rbar[2] = 0x20008000;
    env_->sau.rlar[2] = 0x20008fe0 | 1;

    V8MSecurityAttrs attrs{};
    v8m_security_lookup(env_, 0x20000100, MMU_DATA_LOAD, ARMMMUIdx_MSPriv, true, &attrs);
    EXPECT_TRUE(attrs.non_secure);
    EXPECT_TRUE(attrs.sau_region_valid);
    EXPECT_EQ(attrs.sau_region, 0);
    attrs = {};
    v8m_security_lookup(env_, 0x10000010, MMU_INST_FETCH, ARMMMUIdx_MSPriv, true, &attrs);
    EXPECT_FALSE(attrs.non_secure);
    EXPECT_TRUE(attrs.ns_callable);
    EXPECT_TRUE(attrs.partial_page);  // 512 bytes: smaller than any page
    // Two regions: Secure.
    attrs = {};
    v8m_security_lookup(env_, 0x20008010, MMU_DATA_LOAD, ARMMMUIdx_MSPriv, true, &attrs);
    EXPECT_FALSE(attrs.non_secure);
    EXPECT_FALSE(attrs.sau_region_valid);
    // Instruction fetches from the top of the address space are always Secure.
    attrs = {};
    env_->sau.ctrl = 2;  // ALLNS
    v8m_security_lookup(env_, 0xf0000000, MMU_INST_FETCH, ARMMMUIdx_MSPriv, true, &attrs);
    EXPECT_FALSE(attrs.non_secure);

    // TT from Secure state: S clear and the SAU region for a Non-secure address; from Non-secure state neither.
    env_->sau.ctrl = 1;
    v7m_set_exception_number(env_, 11);
    const uint32_t tt = helper_v7m_tt(env_, 0x20000100, 0);
    EXPECT_EQ(tt >> 22 & 1, 0u);
    EXPECT_EQ(tt >> 17 & 1, 1u);  // SRVALID
    EXPECT_EQ(tt >> 8 & 0xff, 0u);
    v7m_change_security_state(env_, false);
    const uint32_t tt_ns = helper_v7m_tt(env_, 0x20000100, 0);
    EXPECT_EQ(tt_ns & (1u << 22 | 1u << 20 | 1u << 21 | 1u << 17), 0u);
}

}  // namespace
}  // namespace zova
