// The performance monitors: software increments and overflow, the interrupt, and events that are not counted.

#include "arm/sysregs/pmu.h"
#include <chrono>
#include <thread>

#include "arm/cpu/psr.h"
#include "arm/sysregs/fields.h"
#include "base/async/clock.h"
#include "machine/device/irq.h"
#include "tests/unit/arm/sysregs/cpu_fixture.h"

namespace zova {
namespace {

constexpr uint64_t PMCR_E = 1 << 0;
constexpr uint64_t PMCR_P = 1 << 1;
constexpr uint64_t PMCR_D = 1 << 3;

class PmuTest : public SysregCpuTest {
protected:
    void SetUp() override {
        make("cortex-a57");
        cpu_->env.aarch64 = true;
        cpu_->env.pstate = PSTATE_EL.make(1) | PSTATE_SP;
        cpu_->env.sysregs.scr_el3 = SCR_NS | SCR_RW;
        cpu_->env.sysregs.hcr_el2 = HCR_RW;
        // Count at Non-secure EL1 too: a filter with P clear, and NSK equal to it.
        cpu_->pmu_interrupt = zova_allocate_irq([this](int, int level) { irq_ = level; }, 0);
    }

    const ARMCPRegInfo* pmcr() { return aa64(3, 3, 9, 12, 0); }
    const ARMCPRegInfo* pmcntenset() { return aa64(3, 3, 9, 12, 1); }
    const ARMCPRegInfo* pmovsclr() { return aa64(3, 3, 9, 12, 3); }
    const ARMCPRegInfo* pmswinc() { return aa64(3, 3, 9, 12, 4); }
    const ARMCPRegInfo* pmintenset() { return aa64(3, 0, 9, 14, 1); }
    const ARMCPRegInfo* pmevcntr(unsigned n) { return aa64(3, 3, 14, 8 + n / 8, n % 8); }
    const ARMCPRegInfo* pmevtyper(unsigned n) { return aa64(3, 3, 14, 12 + n / 8, n % 8); }

    int irq_ = 0;
};

TEST_F(PmuTest, SoftwareIncrementWrapsAndInterrupts) {
    write(pmcr(), PMCR_E);
    write(pmevtyper(0), 0x00);  // SW_INCR
    write(pmcntenset(), 1);
    write(pmintenset(), 1);
    write(pmevcntr(0), 0xffffffff);
    EXPECT_TRUE(pmu_counter_counts(&cpu_->env, 0));
    write(pmswinc(), 1);
    EXPECT_EQ(read(pmevcntr(0)), 0u);
    EXPECT_EQ(cpu_->env.sysregs.pmovsr, 1u);
    EXPECT_EQ(irq_, 1);
    write(pmovsclr(), 1);
    EXPECT_EQ(irq_, 0);
    // A counter that is not enabled ignores the increment.
    write(pmevtyper(1), 0x00);
    write(pmswinc(), 2);
    EXPECT_EQ(read(pmevcntr(1)), 0u);
}

// Where EL2 is not enabled, Secure EL1 without Secure EL2 and EL3 among them, no counter is EL2's: PMCR.E enables
// each, whatever MDCR_EL2 holds for the Non-secure levels.
TEST_F(PmuTest, EveryCounterCountsWhereEl2IsNotEnabled) {
    cpu_->env.sysregs.mdcr_el3 = MDCR_SPME;
    write(pmcr(), PMCR_E);
    write(pmevtyper(0), 0x00);  // SW_INCR
    write(pmevtyper(5), 0x00);
    write(pmcntenset(), 0x21);
    for (const uint64_t scr : {uint64_t(SCR_RW), uint64_t(SCR_NS | SCR_RW)}) {
        for (const int el : {1, 3}) {
            cpu_->env.sysregs.scr_el3 = scr;
            cpu_->env.pstate = PSTATE_EL.make(el) | PSTATE_SP;
            const bool el2_enabled = scr & SCR_NS;
            for (const unsigned hpmn : {0u, 6u}) {
                cpu_->env.sysregs.mdcr_el2 = hpmn;
                write(pmevcntr(0), 7);
                write(pmevcntr(5), 7);
                write(pmswinc(), 0x21);
                // Non-secure, the counters at or above HPMN are EL2's, and MDCR_EL2.HPME is clear.
                EXPECT_EQ(read(pmevcntr(0)), el2_enabled && hpmn == 0 ? 7u : 8u) << scr << " EL" << el << " " << hpmn;
                EXPECT_EQ(read(pmevcntr(5)), el2_enabled && hpmn == 0 ? 7u : 8u) << scr << " EL" << el << " " << hpmn;
            }
        }
    }
}

TEST_F(PmuTest, UnsupportedEventsAreStoredButNotCounted) {
    write(pmcr(), PMCR_E);
    write(pmcntenset(), 1);
    // STALL needs PMUv3p4, which this CPU does not have.
    write(pmevtyper(0), 0x3c);
    EXPECT_EQ(read(pmevtyper(0)), 0x3cu);
    EXPECT_FALSE(pmu_counter_counts(&cpu_->env, 0));
    // Without exact instruction counting, instructions are not an event either.
    EXPECT_EQ(cpu_->pmceid0 & (1u << 8), 0u);
    EXPECT_NE(cpu_->pmceid0 & (1u << 0x11), 0u);
}

TEST_F(PmuTest, ControlResetsCountersAndKeepsReadOnlyFields) {
    const unsigned n = pmu_num_counters(&cpu_->env);
    ASSERT_GT(n, 1u);
    write(pmevcntr(1), 1234);
    const uint64_t before = cpu_->env.sysregs.pmcr;
    write(pmcr(), PMCR_P | ~uint64_t{0xff});
    EXPECT_EQ(read(pmevcntr(1)), 0u);
    EXPECT_EQ(cpu_->env.sysregs.pmcr & ~uint64_t{0xff}, before & ~uint64_t{0xff});
    // Counters beyond N have no registers of their own, and through the selector read as zero and ignore writes.
    EXPECT_EQ(pmevcntr(n), nullptr);
    const ARMCPRegInfo* pmxevcntr = aa64(3, 3, 9, 13, 2);
    write(aa64(3, 3, 9, 12, 5), n);
    write(pmxevcntr, 5);
    EXPECT_EQ(read(pmxevcntr), 0u);
}

TEST_F(PmuTest, ClockDividerCountsOncePer64Cycles) {
    const ARMCPRegInfo* pmccntr = aa64(3, 3, 9, 13, 0);
    write(pmcntenset(), 1u << 31);
    // The cycles are the nanoseconds of the virtual clock, which runs on during the test: a sample of at least
    // 2 ms has at least 2000000 of them, and no more than the clock says passed.
    for (const bool divided : {false, true}) {
        write(pmcr(), divided ? PMCR_E | PMCR_D : PMCR_E);
        const int64_t start = zova_clock_now_ns(ZovaClockType::Virtual);
        write(pmccntr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const uint64_t count = read(pmccntr);
        const uint64_t elapsed = zova_clock_now_ns(ZovaClockType::Virtual) - start;
        const uint64_t divisor = divided ? 64 : 1;
        EXPECT_GE(count + 1, 2'000'000 / divisor) << divided;
        EXPECT_LE(count, elapsed / divisor + 1) << divided;
    }
}

TEST_F(PmuTest, ChangesOfElCountWhereTheFilterAllowsAndLoseNothingWhileDisabled) {
    const ARMCPRegInfo* pmccntr = aa64(3, 3, 9, 13, 0);
    const auto change_el = [this](int el) {
        pmu_pre_el_change(cpu_, nullptr);
        cpu_->env.pstate = PSTATE_EL.make(el) | (el ? PSTATE_SP : 0);
        pmu_post_el_change(cpu_, nullptr);
    };
    const auto now = [] { return static_cast<uint64_t>(zova_clock_now_ns(ZovaClockType::Virtual)); };
    const auto wait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };

    // PMCCFILTR_EL0.P: the cycle counter counts at EL0 and not at EL1.
    write(aa64(3, 3, 14, 15, 7), 1u << 31);
    write(pmcntenset(), 1u << 31);
    write(pmcr(), PMCR_E);
    write(pmccntr, 0);
    wait();
    EXPECT_EQ(read(pmccntr), 0u);
    uint64_t start = now();
    change_el(0);
    wait();
    change_el(1);
    const uint64_t at_el0 = read(pmccntr);
    EXPECT_GE(at_el0 + 1, 2'000'000u);
    EXPECT_LE(at_el0, now() - start + 1);
    wait();
    EXPECT_EQ(read(pmccntr), at_el0);

    // Disabled, it keeps its value over changes of EL; enabled again at EL0, it counts from then on, there only.
    write(pmcr(), 0);
    change_el(0);
    wait();
    change_el(1);
    EXPECT_EQ(read(pmccntr), at_el0);
    change_el(0);
    wait();
    start = now();
    write(pmcr(), PMCR_E);
    wait();
    change_el(1);
    const uint64_t counted = read(pmccntr) - at_el0;
    EXPECT_GE(counted + 1, 2'000'000u);
    EXPECT_LE(counted, now() - start + 1);
}

TEST_F(PmuTest, El0AccessNeedsUserEnable) {
    cpu_->env.pstate = PSTATE_EL.make(0);
    const ARMCPRegInfo* ri = pmcr();
    EXPECT_EQ(ri->accessfn(&cpu_->env, ri, true), CP_ACCESS_TRAP);
    cpu_->env.sysregs.pmuserenr = 1;
    EXPECT_EQ(ri->accessfn(&cpu_->env, ri, true), CP_ACCESS_OK);
    // EL2 can still take the access.
    cpu_->env.sysregs.mdcr_el2 |= MDCR_TPM;
    EXPECT_EQ(ri->accessfn(&cpu_->env, ri, true), CP_ACCESS_TRAP_EL2);
}

TEST_F(PmuTest, CountersThatHpmnKeepsForEl2AreHiddenBelowIt) {
    const unsigned n = pmu_num_counters(&cpu_->env);
    ASSERT_GT(n, 2u);
    const BitField pmcr_n{11, 5};
    const ARMCPRegInfo* pmselr = aa64(3, 3, 9, 12, 5);
    const ARMCPRegInfo* pmxevcntr = aa64(3, 3, 9, 13, 2);
    const auto at_el = [this](int el) { cpu_->env.pstate = PSTATE_EL.make(el) | (el ? PSTATE_SP : 0); };
    // At EL2 every counter is there: give each a value, and enable, flag and interrupt the top one and the first.
    at_el(2);
    write(pmevcntr(n - 1), 77);
    write(pmevcntr(0), 11);
    const uint64_t both = 1 | 1ull << (n - 1) | 1ull << 31;
    write(pmcntenset(), both);
    write(pmintenset(), both);
    write(aa64(3, 3, 9, 14, 3), both);  // PMOVSSET_EL0
    cpu_->env.sysregs.mdcr_el2 = n - 1;
    EXPECT_EQ(pmcr_n.get(read(pmcr())), n);

    at_el(1);
    EXPECT_EQ(pmcr_n.get(read(pmcr())), n - 1);
    const uint64_t own = 1 | 1ull << 31;
    for (const ARMCPRegInfo* ri : {pmcntenset(), pmintenset(), pmovsclr()}) {
        EXPECT_EQ(read(ri), own) << ri->name;
    }
    // EL1's clears and its reset leave what EL2 keeps; its increments do not reach it.
    write(aa64(3, 3, 9, 12, 2), ~uint64_t{0});  // PMCNTENCLR_EL0
    write(pmovsclr(), ~uint64_t{0});
    write(pmevtyper(0), 0x00);
    write(pmcr(), PMCR_P);
    EXPECT_EQ(cpu_->env.sysregs.pmcnten, 1ull << (n - 1));
    EXPECT_EQ(cpu_->env.sysregs.pmovsr, 1ull << (n - 1));
    EXPECT_EQ(cpu_->env.sysregs.pmevcntr[0], 0u);
    EXPECT_EQ(cpu_->env.sysregs.pmevcntr[n - 1], 77u);
    write(pmcntenset(), ~uint64_t{0});
    EXPECT_EQ(cpu_->env.sysregs.pmcnten, bit_mask(0, n - 1) | 1ull << (n - 1) | 1ull << 31);
    // Its own registers of the kept counter are undefined; through the selector it reads as zero and ignores writes.
    for (const ARMCPRegInfo* ri : {pmevcntr(n - 1), pmevtyper(n - 1)}) {
        EXPECT_EQ(ri->accessfn(&cpu_->env, ri, true), CP_ACCESS_TRAP_UNCATEGORIZED) << ri->name;
    }
    EXPECT_EQ(pmevcntr(0)->accessfn(&cpu_->env, pmevcntr(0), true), CP_ACCESS_OK);
    write(pmselr, n - 1);
    write(pmxevcntr, 5);
    EXPECT_EQ(read(pmxevcntr), 0u);
    EXPECT_EQ(cpu_->env.sysregs.pmevcntr[n - 1], 77u);

    // From EL0 likewise, and in Secure state, where EL2 is not enabled, every counter is there.
    at_el(0);
    cpu_->env.sysregs.pmuserenr = 1;
    EXPECT_EQ(pmcr_n.get(read(pmcr())), n - 1);
    EXPECT_EQ(pmevcntr(n - 1)->accessfn(&cpu_->env, pmevcntr(n - 1), true), CP_ACCESS_TRAP_UNCATEGORIZED);
    at_el(1);
    cpu_->env.sysregs.scr_el3 &= ~SCR_NS;
    EXPECT_EQ(pmcr_n.get(read(pmcr())), n);
    EXPECT_EQ(read(pmxevcntr), 77u);
}

}  // namespace
}  // namespace zova
