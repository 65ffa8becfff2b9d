// Self-hosted debug: the engine records that the breakpoint and watchpoint registers make, and when debug
// exceptions are generated.

#include <gtest/gtest.h>

#include <string>

#include "arm/cpu/cpu.h"
#include "arm/cpu/debug.h"
#include "arm/cpu/psr.h"
#include "arm/sysregs/fields.h"
#include "base/zom/object.h"
#include "jit/exec/debug_points.h"

namespace zova {
namespace {

// DBGxCR fields.
constexpr uint64_t ENABLE = 1;
constexpr uint64_t bas(uint64_t bits) { return bits << 5; }
constexpr uint64_t lsc(uint64_t bits) { return bits << 3; }
constexpr uint64_t mask(uint64_t bits) { return bits << 24; }

class DebugTest : public ::testing::Test {
protected:
    ~DebugTest() override { object_unref(cpu_); }

    void SetUp() override {
        cpu_ = static_cast<ARMCPU*>(object_new(std::string("cortex-a57-arm-cpu")));
        env_ = &cpu_->env;
        env_->features |= arm_feature_bit(ARM_FEATURE_AARCH64);
        env_->features &= ~(arm_feature_bit(ARM_FEATURE_EL2) | arm_feature_bit(ARM_FEATURE_EL3));
        env_->aarch64 = true;
        env_->pstate = 1 << 2;  // EL1
    }

    /// The range of watchpoint pair `n` with these register values, or {0, 0} when it makes none.
    std::pair<uint64_t, uint64_t> watched(uint64_t wvr, uint64_t wcr) {
        env_->sysregs.wvr[0] = wvr;
        env_->sysregs.wcr[0] = wcr;
        arch_watchpoint_sync(cpu_, 0);
        const CPUWatchpoint* wp = env_->wp_record[0];
        return wp ? std::pair{wp->start, wp->len} : std::pair<uint64_t, uint64_t>{0, 0};
    }

    ARMCPU* cpu_ = nullptr;
    ARMCPUState* env_ = nullptr;
};

TEST_F(DebugTest, WatchpointRangesFromByteSelectAndMask) {
    using Range = std::pair<uint64_t, uint64_t>;
    EXPECT_EQ(watched(0x1000, ENABLE | lsc(3) | bas(0b0110)), (Range{0x1001, 2}));
    EXPECT_EQ(watched(0x1000, ENABLE | lsc(2) | bas(0b0101)), (Range{0x1000, 1}));  // later bits are ignored
    EXPECT_EQ(watched(0x1004, ENABLE | lsc(1) | bas(0xf0)), (Range{0, 0}));         // only BAS[3:0] count here
    EXPECT_EQ(watched(0x1234, ENABLE | lsc(1) | mask(12)), (Range{0x1000, 0x1000}));
    EXPECT_EQ(watched(0x1000, ENABLE | lsc(1) | mask(2) | bas(1)), (Range{0, 0}));  // a reserved mask
    EXPECT_EQ(watched(0x1000, ENABLE | lsc(0) | bas(1)), (Range{0, 0}));
    EXPECT_EQ(watched(0x1000, lsc(3) | bas(1)), (Range{0, 0}));

    watched(0x2000, ENABLE | lsc(2) | bas(1));
    EXPECT_EQ(env_->wp_record[0]->flags & (BP_CPU | BP_MEM_ACCESS | BP_STOP_BEFORE_ACCESS),
              BP_CPU | BP_MEM_WRITE | BP_STOP_BEFORE_ACCESS);

    // A watchpoint that goes while it is the CPU's pending hit takes the hit with it.
    cpu_->watchpoint_hit = env_->wp_record[0];
    watched(0x2000, lsc(2) | bas(1));
    EXPECT_EQ(cpu_->watchpoint_hit, nullptr);
}

TEST_F(DebugTest, BreakpointAddressesAndTypes) {
    const auto breaks_at = [&](uint64_t bvr, uint64_t bcr) -> int64_t {
        env_->sysregs.bvr[1] = bvr;
        env_->sysregs.bcr[1] = bcr;
        arch_breakpoint_sync(cpu_, 1);
        return env_->bp_record[1] ? int64_t(env_->bp_record[1]->pc) : -1;
    };
    EXPECT_EQ(breaks_at(0x8000, ENABLE | bas(0b1111)), 0x8000);
    EXPECT_EQ(breaks_at(0x8003, ENABLE | bas(0b0011)), 0x8000);
    EXPECT_EQ(breaks_at(0x8000, ENABLE | bas(0b1100)), 0x8002);  // the second halfword
    EXPECT_EQ(breaks_at(0x8000, bas(0b1111)), -1);
    EXPECT_EQ(breaks_at(0x8000, ENABLE | bas(0)), -1);
    EXPECT_EQ(breaks_at(0x8000, ENABLE | bas(0b1111) | uint64_t{4} << 20), -1);  // address mismatch
    EXPECT_EQ(breaks_at(0x8000, ENABLE | bas(0b1111) | uint64_t{3} << 20), -1);  // linked context: no record
}

TEST_F(DebugTest, OsLockAndKernelDebugEnable) {
    // The OS lock is set at reset, and stops all debug exceptions but BKPT and BRK.
    env_->sysregs.oslsr_el1 = 0xa;
    EXPECT_FALSE(debug_exceptions_enabled(env_));
    env_->sysregs.oslsr_el1 = 0x8;
    // At EL1, which is also where debug exceptions go, only with KDE and PSTATE.D clear.
    EXPECT_FALSE(debug_exceptions_enabled(env_));
    env_->sysregs.mdscr_el1 = MDSCR_KDE;
    EXPECT_TRUE(debug_exceptions_enabled(env_));
    env_->daif = PSTATE_D;
    EXPECT_FALSE(debug_exceptions_enabled(env_));
    env_->daif = 0;
    // From EL0 they go to a higher level, so they need no KDE.
    env_->sysregs.mdscr_el1 = MDSCR_SS;
    env_->pstate = 0;
    EXPECT_TRUE(debug_exceptions_enabled(env_));
    EXPECT_TRUE(arm_swstep_enabled(env_));
    EXPECT_EQ(debug_route_el(env_), 1);
    EXPECT_EQ(debug_fault_status(env_), 0x222u);
}

TEST_F(DebugTest, DoubleLockHoldsOnlyWithoutAPowerUpRequest) {
    // The double lock stops debug exceptions, but not while power-down is to be taken as retention.
    env_->sysregs.oslsr_el1 = 0x8;
    env_->sysregs.mdscr_el1 = MDSCR_KDE;
    env_->sysregs.osdlr_el1 = OSDLR_DLK;
    EXPECT_FALSE(debug_exceptions_enabled(env_));
    env_->sysregs.dbgprcr_el1 = DBGPRCR_CORENPDRQ;
    EXPECT_TRUE(debug_exceptions_enabled(env_));
    env_->sysregs.osdlr_el1 = 0;
    env_->sysregs.dbgprcr_el1 = 0;
    EXPECT_TRUE(debug_exceptions_enabled(env_));
}

TEST(DebugEnableTest, SecureUserDebugFollowsTheSderOfTheLevelThatHoldsIt) {
    // Secure AArch32 User mode under an AArch32 EL1 and an AArch64 EL3 that disables Secure privileged debug:
    // debug exceptions are generated there only by SDER.SUIDEN, which is SDER32_EL2 while EL2 is enabled in Secure
    // state, and SDER32_EL3 otherwise.
    auto* cpu = static_cast<ARMCPU*>(object_new(std::string("max-arm-cpu")));
    ARMCPUState* env = &cpu->env;
    env->aarch64 = false;
    env->cpsr_rest = ARM_MODE_USR;
    env->sysregs.oslsr_el1 = 0x8;
    env->sysregs.mdcr_el3 = MDCR_SPD32.make(2);
    env->sysregs.hcr_el2 = 0;  // under Secure EL2, EL1 is AArch32
    constexpr uint64_t SUIDEN = 1;
    struct Case {
        uint64_t scr, sder32_el2, sder32_el3;
        bool enabled;
    };
    const Case cases[] = {
        {SCR_RW | SCR_EEL2, SUIDEN, 0, true},
        {SCR_RW | SCR_EEL2, 0, SUIDEN, false},
        {0, 0, SUIDEN, true},  // without Secure EL2, SCR_EL3.RW clear makes EL1 AArch32
        {0, SUIDEN, 0, false},
    };
    for (const Case& c : cases) {
        env->sysregs.scr_el3 = c.scr;
        env->sysregs.sder32_el2 = c.sder32_el2;
        env->sysregs.sder = c.sder32_el3;
        EXPECT_EQ(debug_exceptions_enabled(env), c.enabled) << "SCR_EL3 " << c.scr << " SDER32_EL2 " << c.sder32_el2;
    }
    object_unref(cpu);
}

}  // namespace
}  // namespace zova
