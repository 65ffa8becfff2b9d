// The performance monitors and their registers.

#include "arm/sysregs/pmu.h"

#include <array>
#include <cstdio>
#include <limits>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/sysregs/access.h"
#include "arm/sysregs/catalogue.h"
#include "arm/sysregs/hooks.h"
#include "arm/sysregs/table.h"
#include "base/async/timer.h"
#include "machine/cpu/icount.h"
#include "machine/device/irq.h"

namespace zova {
namespace {

// PMCR.
constexpr uint64_t PMCR_E = 1 << 0;
constexpr uint64_t PMCR_P = 1 << 1;
constexpr uint64_t PMCR_C = 1 << 2;
constexpr uint64_t PMCR_D = 1 << 3;
constexpr uint64_t PMCR_DP = 1 << 5;
constexpr uint64_t PMCR_LC = 1 << 6;
constexpr uint64_t PMCR_LP = 1 << 7;
// P and C stay out of this mask: pmcr_write acts on them once and never stores them, so they read
// back as zero. A write of 0x7 clears the counters it reaches and leaves only E, 0x1, in these
// bits.
constexpr uint64_t PMCR_WRITABLE = 0xf9;
constexpr BitField PMCR_N{11, 5};

// PMEVTYPER and PMCCFILTR.
constexpr uint64_t PMXEVTYPER_P = 1u << 31;
constexpr uint64_t PMXEVTYPER_U = 1u << 30;
constexpr uint64_t PMXEVTYPER_NSK = 1u << 29;
constexpr uint64_t PMXEVTYPER_NSU = 1u << 28;
constexpr uint64_t PMXEVTYPER_NSH = 1u << 27;
constexpr uint64_t PMXEVTYPER_M = 1u << 26;
constexpr uint64_t PMXEVTYPER_EVTCOUNT = 0xffff;
constexpr uint64_t PMXEVTYPER_MASK = 0xfe00ffff;
// Bits 31-26, the exception level filters. The cycle counter has no event number, so the low half
// is dropped.
constexpr uint64_t PMCCFILTR_MASK = 0xfc000000;
// Bits 31-27: the AArch32 view leaves out M, bit 26, and pmccfiltr_write_a32 has to preserve it.
constexpr uint64_t PMCCFILTR_AA32_MASK = 0xf8000000;

// PMUSERENR.
constexpr uint64_t PMUSERENR_EN = 1 << 0;
constexpr uint64_t PMUSERENR_SW = 1 << 1;
constexpr uint64_t PMUSERENR_CR = 1 << 2;
constexpr uint64_t PMUSERENR_ER = 1 << 3;

constexpr unsigned CYCLE_COUNTER = 31;
// Bounds pmu_event_index_map, so it must be at least the highest number in pmu_event_table. Raise
// it together with a new, higher event.
constexpr uint16_t MAX_EVENT_ID = 0x3c;

// The events that can be counted.

bool always(const ARMCPUState*) { return true; }
// The instruction count is exact only in this icount mode, so elsewhere INST_RETIRED is neither
// advertised by pmu_init nor counted.
bool instructions_supported(const ARMCPUState*) { return use_icount == IcountMode::Precise; }
bool pmuv3p1(const ARMCPUState* env) { return cpu_isar_feature(any_pmuv3p1, env); }
bool pmuv3p4(const ARMCPUState* env) { return cpu_isar_feature(any_pmuv3p4, env); }

// A source that stands still. The difference taken at the next freeze then gives back the stored
// count: a counter at 5 resumes with delta -5 and freezes to 0 - (-5) = 5. Events that are never
// seen to happen stay put this way, and SW_INCR moves only through pmswinc_write.
uint64_t zero_count(ARMCPUState*) { return 0; }
// The -1 makes arm_overflow_timer return without arming anything.
int64_t never(ARMCPUState*, uint64_t) { return -1; }

uint64_t instructions_get_count(ARMCPUState*) { return icount_get_raw(); }
int64_t instructions_ns_per(ARMCPUState*, uint64_t icount) { return icount_to_ns(static_cast<int64_t>(icount)); }

// Cycles run at 1 GHz of the virtual clock.
uint64_t cycles_get_count(ARMCPUState*) { return zova_clock_now_ns(ZovaClockType::Virtual); }
int64_t cycles_ns_per(ARMCPUState*, uint64_t cycles) { return static_cast<int64_t>(cycles); }

// One countable event, described by a free-running source. Counters never tick by themselves: the
// freeze and resume functions take differences of get_count, so a source must keep running whether
// or not a counter uses it.
struct PMUEvent {
    uint16_t number;
    bool (*supported)(const ARMCPUState* env);
    uint64_t (*get_count)(ARMCPUState* env);
    /// How long until the event has happened `count` more times; -1 when it cannot tell.
    int64_t (*ns_per_count)(ARMCPUState* env, uint64_t count);
};

constexpr PMUEvent pmu_event_table[] = {
    {0x00, always, zero_count, never},                                            // SW_INCR, counted by PMSWINC alone
    {0x08, instructions_supported, instructions_get_count, instructions_ns_per},  // INST_RETIRED
    {0x11, always, cycles_get_count, cycles_ns_per},                              // CPU_CYCLES
    {0x23, pmuv3p1, zero_count, never},                                           // STALL_FRONTEND
    {0x24, pmuv3p1, zero_count, never},                                           // STALL_BACKEND
    {0x3c, pmuv3p4, zero_count, never},                                           // STALL
};

constexpr uint16_t NO_EVENT = 0xffff;

/// By event number, the index of the event in pmu_event_table, or NO_EVENT.
constexpr auto pmu_event_index_map = [] {
    std::array<uint16_t, MAX_EVENT_ID + 1> map{};
    map.fill(NO_EVENT);
    // The map is built at compile time, so a table entry above MAX_EVENT_ID would index past the
    // array and fail to compile. As an example, event 0x11 is the third row, so map[0x11] is 2.
    for (uint16_t i = 0; i < std::size(pmu_event_table); i++) {
        map[pmu_event_table[i].number] = i;
    }
    return map;
}();

/// The event of this number, if the CPU counts it.
const PMUEvent* supported_event(const ARMCPUState* env, uint64_t number) {
    // The guest can program any 16-bit event number, so the range test has to come before the
    // lookup. An unknown event still stays in PMEVTYPER, but pmu_counter_counts then says that its
    // counter does not count.
    if (number > MAX_EVENT_ID || pmu_event_index_map[number] == NO_EVENT) {
        return nullptr;
    }
    const PMUEvent* event = &pmu_event_table[pmu_event_index_map[number]];
    return event->supported(env) ? event : nullptr;
}

ARMSystemRegisters& regs(ARMCPUState* env) { return env->sysregs; }

uint64_t pmu_counter_mask(const ARMCPUState* env) {
    // With six event counters this is bit 31 and bits 5-0, 0x8000003f.
    return (1ull << CYCLE_COUNTER) | bit_mask(0, pmu_num_counters(env));
}

/// The event counters that the current level reaches: below EL2, where EL2 is enabled, those under MDCR_EL2.HPMN
/// (HDCR.HPMN); the others are EL2's. An HPMN beyond the counters gives them all, and so does 0, which the
/// architecture leaves open on a CPU that cannot keep every counter for EL2.
unsigned pmu_accessible_counters(const ARMCPUState* env) {
    const unsigned count = pmu_num_counters(env);
    const unsigned hpmn = MDCR_HPMN.get(env->sysregs.mdcr_el2);
    // With six counters and HPMN at 4, EL0 and EL1 reach counters 0-3 while EL2 and EL3 reach all
    // six.
    if (arm_current_el(env) < 2 && arm_is_el2_enabled(env) && hpmn != 0) {
        return std::min(hpmn, count);
    }
    return count;
}

/// The bits of the set and clear registers that the current level reaches: the cycle counter and its own counters.
uint64_t pmu_accessible_mask(const ARMCPUState* env) {
    return (1ull << CYCLE_COUNTER) | bit_mask(0, pmu_accessible_counters(env));
}

// The divider by 64 works only while the long counter is off: D set with LC clear divides, D with
// LC does not.
bool pmccntr_clockdiv_enabled(const ARMCPUState* env) { return (env->sysregs.pmcr & (PMCR_D | PMCR_LC)) == PMCR_D; }

// Decides which bit signals an overflow: bit 31, or bit 63 for a long counter, which exists from
// PMUv3p5 on. The counters from HPMN up follow MDCR_EL2.HLP and the others PMCR.LP. A change of
// either bit therefore has to happen between a freeze and a resume.
bool pmevcntr_is_64_bit(const ARMCPUState* env, unsigned counter) {
    assert(counter < 31);
    if (!cpu_isar_feature(any_pmuv3p5, env)) {
        return false;
    }
    const uint64_t hpmn = MDCR_HPMN.get(env->sysregs.mdcr_el2);
    if (arm_feature(env, ARM_FEATURE_EL2) && hpmn != 0 && counter >= hpmn) {
        return env->sysregs.mdcr_el2 & MDCR_HLP;
    }
    return env->sysregs.pmcr & PMCR_LP;
}

/// Arms the overflow timer `ns` from now, unless it fires sooner already.
void arm_overflow_timer(ARMCPUState* env, int64_t ns) {
    Timer* timer = env_archcpu(env)->pmu_overflow_timer.get();
    // This also catches the -1 of `never` and distances too long for a signed number. A 64-bit
    // cycle counter at 1 has 2^64 - 1 cycles left, which becomes -1 here, and needs no timer.
    if (ns <= 0 || !timer) {
        return;
    }
    int64_t deadline;
    // A deadline past the end of the clock's range is dropped rather than wrapped, since a wrapped
    // one would lie in the past and fire at once.
    if (!__builtin_add_overflow(zova_clock_now_ns(ZovaClockType::Virtual), ns, &deadline)) {
        // All counters share one timer, so only the nearest deadline matters. When it fires,
        // pmu_timer_expired resumes every counter and so arms the next one.
        timer_arm_earlier_ns(timer, deadline);
    }
}

void set_overflow(ARMCPUState* env, unsigned counter) {
    regs(env).pmovsr |= 1ull << counter;
    pmu_drive_irq(env);
}

/// Gives a counter its new value, and flags an overflow where the counter's top bit went from one to zero.
void counter_set(ARMCPUState* env, unsigned counter, uint64_t& slot, uint64_t value, bool is_64_bit) {
    const uint64_t top_bit = is_64_bit ? 1ull << 63 : 1ull << 31;
    // A 32-bit counter going from 0xfffffff0 to 0x100000010 has bit 31 fall from one to zero,
    // which flags the overflow. The test sees only the two end values, so a counter must be frozen
    // near its wrap, which the timer sees to. Register writes store into the slot directly and so
    // never flag an overflow by themselves.
    if (slot & ~value & top_bit) {
        set_overflow(env, counter);
    }
    // The value is stored whole even for a 32-bit counter, so bits above 31 can be set;
    // pmevcntr_read cuts them off.
    slot = value;
}

// Between resume and freeze, pmccntr is stale and pmccntr_delta holds source minus count. Freezing
// turns that back into a count: a counter resumed at 300 when the clock was 1000 has delta 700,
// and at 1500 it freezes to 800. Each freeze needs a resume before the next one, as a second
// freeze at 1500 would compute 1500 - 1500 and lose the count.
void pmccntr_freeze(ARMCPUState* env) {
    const uint64_t cycles = cycles_get_count(env);
    if (pmu_counter_counts(env, CYCLE_COUNTER)) {
        const uint64_t effective = pmccntr_clockdiv_enabled(env) ? cycles >> 6 : cycles;
        counter_set(env, CYCLE_COUNTER, regs(env).pmccntr, effective - regs(env).pmccntr_delta,
                    regs(env).pmcr & PMCR_LC);
    }
    // Kept undivided, and also for a counter that does not count. The resume can then apply a
    // divider or an enable that changed in between, starting from the present time.
    regs(env).pmccntr_delta = cycles;
}

// Reverses pmccntr_freeze under the settings now in force, and arms the timer for the next wrap.
// It relies on pmccntr_delta holding the raw clock that the freeze left there. A counter that does
// not count keeps its value in pmccntr untouched.
void pmccntr_resume(ARMCPUState* env) {
    if (pmu_counter_counts(env, CYCLE_COUNTER)) {
        uint64_t remaining = -regs(env).pmccntr;
        if (!(regs(env).pmcr & PMCR_LC)) {
            // The distance to the 32-bit wrap: 0xffffff00 negated and cut to 32 bits is 0x100, so
            // 256 cycles remain.
            remaining = static_cast<uint32_t>(remaining);
        }
        arm_overflow_timer(env, cycles_ns_per(env, remaining));
        uint64_t prev_cycles = regs(env).pmccntr_delta;
        if (pmccntr_clockdiv_enabled(env)) {
            prev_cycles >>= 6;
        }
        // The clock is taken from the freeze and not read again, so time that passes between
        // freeze and resume is counted rather than lost.
        regs(env).pmccntr_delta = prev_cycles - regs(env).pmccntr;
    }
}

// The same scheme as pmccntr_freeze, with the source chosen by the event in PMEVTYPER. The event,
// its filters and the width must still be the ones the counter ran under, so change them only
// after this call.
void pmevcntr_freeze(ARMCPUState* env, unsigned counter) {
    const PMUEvent* event = supported_event(env, regs(env).pmevtyper[counter] & PMXEVTYPER_EVTCOUNT);
    const uint64_t count = event ? event->get_count(env) : 0;
    if (pmu_counter_counts(env, counter)) {
        counter_set(env, counter, regs(env).pmevcntr[counter], count - regs(env).pmevcntr_delta[counter],
                    pmevcntr_is_64_bit(env, counter));
    }
    // Set even when the counter stands still, so that enabling it later starts from the present
    // source value and does not add everything that happened while it was off.
    regs(env).pmevcntr_delta[counter] = count;
}

void pmevcntr_resume(ARMCPUState* env, unsigned counter) {
    if (pmu_counter_counts(env, counter)) {
        const PMUEvent* event = supported_event(env, regs(env).pmevtyper[counter] & PMXEVTYPER_EVTCOUNT);
        uint64_t remaining = ~regs(env).pmevcntr[counter];
        if (!pmevcntr_is_64_bit(env, counter)) {
            remaining = static_cast<uint32_t>(remaining);
        }
        if (event) {
            arm_overflow_timer(env, event->ns_per_count(env, remaining));
        }
        // Here the delta still holds the source value of the freeze, and subtracting the count
        // makes it source minus count. Resuming twice would subtract the count twice.
        regs(env).pmevcntr_delta[counter] -= regs(env).pmevcntr[counter];
    }
}

/// The counter that PMEVCNTR<n> or PMEVTYPER<n> names: CRm bits 1-0 and op2.
unsigned counter_of(const ARMCPRegInfo* ri) { return (ri->crm & 3) << 3 | ri->opc2; }

// Access checks.

CPAccessResult access_tpm(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    const int el = arm_current_el(env);
    // The EL2 trap is tested first, so an access that both levels want to trap goes to EL2.
    if (el < 2 && (arm_mdcr_el2_eff(env) & MDCR_TPM)) {
        return CP_ACCESS_TRAP_EL2;
    }
    if (el < 3 && arm_feature(env, ARM_FEATURE_EL3) && (env->sysregs.mdcr_el3 & MDCR_TPM)) {
        return CP_ACCESS_TRAP_EL3;
    }
    return CP_ACCESS_OK;
}

CPAccessResult pmreg_access(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read) {
    // PMUSERENR.EN gates EL0 ahead of the MDCR traps, so an access that it refuses is not reported
    // to EL2 or EL3 by access_tpm.
    if (arm_current_el(env) == 0 && !(env->sysregs.pmuserenr & PMUSERENR_EN)) {
        return CP_ACCESS_TRAP;
    }
    return access_tpm(env, ri, is_read);
}

/// PMCR: as the other PMU registers, and at EL1 and a guest's EL0 it also traps to EL2 on MDCR_EL2.TPMCR; the host's
/// own EL0 under E2H and TGE is not a guest's.
CPAccessResult pmcr_access(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read) {
    const int el = arm_current_el(env);
    if (el == 0 && !(env->sysregs.pmuserenr & PMUSERENR_EN)) {
        return CP_ACCESS_TRAP;
    }
    const bool guest = el == 1 || (el == 0 && !hcr_hosts_el0(arm_hcr_el2_eff(env)));
    if (guest && (arm_mdcr_el2_eff(env) & MDCR_TPMCR)) {
        return CP_ACCESS_TRAP_EL2;
    }
    return access_tpm(env, ri, is_read);
}

/// ARMv8 lets EL0 past a clear PMUSERENR.EN by bits of its own for some accesses, `Reads`, `Writes` or both. What
/// it lets past is still trapped by MDCR_EL2.TPM and MDCR_EL3.TPM.
template <uint64_t Bit, bool Reads, bool Writes>
CPAccessResult pmreg_access_el0_bit(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read) {
    // With ER set and EN clear, an EL0 read of PMXEVCNTR passes here, while a write of it falls
    // through to pmreg_access and traps.
    if (arm_feature(env, ARM_FEATURE_V8) && arm_current_el(env) == 0 && (env->sysregs.pmuserenr & Bit) &&
        (is_read ? Reads : Writes)) {
        return access_tpm(env, ri, is_read);
    }
    return pmreg_access(env, ri, is_read);
}

/// PMEVCNTR<n> and PMEVTYPER<n>: a counter that EL2 keeps for itself is undefined below EL2, before any other check.
template <CPAccessResult (*Check)(ARMCPUState*, const ARMCPRegInfo*, bool)>
CPAccessResult pmevreg_access(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read) {
    // PMXEVCNTR and PMXEVTYPER, which name their counter through PMSELR, do not trap in this case:
    // pmevcntr_read and pmevtyper_read return zero and the writes are ignored.
    if (counter_of(ri) >= pmu_accessible_counters(env)) {
        return CP_ACCESS_TRAP_UNCATEGORIZED;
    }
    return Check(env, ri, is_read);
}

// ER opens the reads of the event counters and PMSELR both ways, SW the increment, CR the reads of the cycle counter.
constexpr auto pmreg_access_xevcntr = pmreg_access_el0_bit<PMUSERENR_ER, true, false>;
constexpr auto pmreg_access_selr = pmreg_access_el0_bit<PMUSERENR_ER, true, true>;
constexpr auto pmreg_access_swinc = pmreg_access_el0_bit<PMUSERENR_SW, false, true>;
constexpr auto pmreg_access_ccntr = pmreg_access_el0_bit<PMUSERENR_CR, true, false>;

// Register hooks.

void pmcr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    // E, D, DP, LC and LP all alter how counts are worked out, so the old values have to settle
    // the counts before PMCR changes. The clears must also come after the freeze, or it would
    // overwrite the zeros.
    pmu_freeze_all(env);
    if (value & PMCR_C) {
        regs(env).pmccntr = 0;
    }
    // Below EL2 the reset leaves the counters that EL2 keeps.
    if (value & PMCR_P) {
        for (unsigned i = 0; i < pmu_accessible_counters(env); i++) {
            regs(env).pmevcntr[i] = 0;
        }
    }
    regs(env).pmcr = (regs(env).pmcr & ~PMCR_WRITABLE) | (value & PMCR_WRITABLE);
    pmu_resume_all(env);
}

/// PMCR.N tells the levels below EL2 how many counters they have: those that HPMN leaves them.
uint64_t pmcr_read(ARMCPUState* env, const ARMCPRegInfo*) {
    // With six counters and HPMN at 4, EL1 reads N as 4 and EL2 reads it as 6. The stored PMCR is
    // not changed.
    return PMCR_N.with(env->sysregs.pmcr, pmu_accessible_counters(env));
}

/// The set and clear registers of the enables, overflows and interrupt enables: below EL2 the bits of the counters
/// that EL2 keeps read as zero.
uint64_t counter_bits_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    return raw_read(env, ri) & pmu_accessible_mask(env);
}

/// One of those registers, over the bits in `field`.
constexpr CPRegRow counter_bits(CPRegRow row, ptrdiff_t field, CPAccessFn check, CPWriteFn write) {
    return row.flags(ARM_CP_IO).field(field).check(check).read(counter_bits_read).write(write);
}

void pmcntenset_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    // The freeze runs under the old enables. Counters about to be enabled get their delta set to
    // the present source value, and running ones get their count settled.
    pmu_freeze_all(env);
    regs(env).pmcnten |= value & pmu_accessible_mask(env);
    pmu_resume_all(env);
}

void pmcntenclr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    pmu_freeze_all(env);
    // Masking the written value, not the register, keeps the enables of the counters that EL2
    // holds when a lower level writes all ones.
    regs(env).pmcnten &= ~(value & pmu_accessible_mask(env));
    pmu_resume_all(env);
}

// Writing a one clears the flag. The interrupt line is a level, so it has to be worked out again
// or it would stay raised after the guest has acknowledged the overflow. No freeze is needed here,
// as the flags do not affect counting.
void pmovsr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    regs(env).pmovsr &= ~(value & pmu_accessible_mask(env));
    pmu_drive_irq(env);
}

void pmovsset_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    regs(env).pmovsr |= value & pmu_accessible_mask(env);
    pmu_drive_irq(env);
}

void pmintenset_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    // An overflow that is already pending raises the interrupt as soon as its enable is set,
    // because pmu_drive_irq looks at both registers afresh.
    regs(env).pminten |= value & pmu_accessible_mask(env);
    pmu_drive_irq(env);
}

void pmintenclr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    regs(env).pminten &= ~(value & pmu_accessible_mask(env));
    pmu_drive_irq(env);
}

// Adds one to each selected counter that is counting now and whose event is 0, SW_INCR. Filters
// and enables thus apply to the level that executes the write.
void pmswinc_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    for (unsigned i = 0; i < pmu_accessible_counters(env); i++) {
        if (!(value & (1ull << i)) || !pmu_counter_counts(env, i) ||
            (regs(env).pmevtyper[i] & PMXEVTYPER_EVTCOUNT) != 0) {
            continue;
        }
        // The count lives in the delta while the counter runs, so it is first brought back into
        // pmevcntr, then raised through counter_set so that a wrap flags an overflow, and then
        // turned into a delta again.
        pmevcntr_freeze(env, i);
        counter_set(env, i, regs(env).pmevcntr[i], regs(env).pmevcntr[i] + 1, pmevcntr_is_64_bit(env, i));
        pmevcntr_resume(env, i);
    }
}

// The value 31 is valid as well: PMXEVTYPER then reaches the filter of the cycle counter, while
// PMXEVCNTR reads as zero.
void pmselr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) { regs(env).pmselr = value & 0x1f; }

void pmuserenr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    // ARMv7 keeps EN alone, ARMv8 also SW, CR and ER, which pmreg_access_el0_bit tests.
    regs(env).pmuserenr = value & (arm_feature(env, ARM_FEATURE_V8) ? 0xf : PMUSERENR_EN);
}

uint64_t pmccntr_read(ARMCPUState* env, const ARMCPRegInfo*) {
    // The stored field is out of date while the counter runs. The freeze refreshes it, and the
    // copy is taken before the counter resumes.
    pmccntr_freeze(env);
    const uint64_t value = regs(env).pmccntr;
    pmccntr_resume(env);
    return value;
}

void pmccntr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    // The freeze moves the delta to the present clock. Without it the resume would subtract the
    // new value from an old delta that already had a count taken off.
    pmccntr_freeze(env);
    regs(env).pmccntr = value;
    pmccntr_resume(env);
}

void pmccntr_write32(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    pmccntr_write(env, ri, deposit64(regs(env).pmccntr, 0, 32, value));
}

void pmccfiltr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    pmccntr_freeze(env);
    regs(env).pmccfiltr_el0 = value & PMCCFILTR_MASK;
    pmccntr_resume(env);
}

void pmccfiltr_write_a32(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    pmccntr_freeze(env);
    // AArch32 cannot see M, so the bit that an AArch64 write may have set is carried over instead
    // of being cleared.
    regs(env).pmccfiltr_el0 = (regs(env).pmccfiltr_el0 & PMXEVTYPER_M) | (value & PMCCFILTR_AA32_MASK);
    pmccntr_resume(env);
}

uint64_t pmccfiltr_read_a32(ARMCPUState* env, const ARMCPRegInfo*) {
    return regs(env).pmccfiltr_el0 & PMCCFILTR_AA32_MASK;
}

uint64_t pmevcntr_read(ARMCPUState* env, unsigned counter) {
    // This bound also protects the array index, since PMSELR can select numbers up to 31.
    if (counter >= pmu_accessible_counters(env)) {
        return 0;
    }
    pmevcntr_freeze(env, counter);
    uint64_t value = regs(env).pmevcntr[counter];
    pmevcntr_resume(env, counter);
    if (!cpu_isar_feature(any_pmuv3p5, env)) {
        // Before PMUv3p5 the counters are 32 bits wide, but a count that has wrapped still carries
        // bits above them in its slot.
        value = static_cast<uint32_t>(value);
    }
    return value;
}

void pmevcntr_write(ARMCPUState* env, unsigned counter, uint64_t value) {
    if (counter >= pmu_accessible_counters(env)) {
        return;
    }
    if (!cpu_isar_feature(any_pmuv3p5, env)) {
        value = static_cast<uint32_t>(value);
    }
    pmevcntr_freeze(env, counter);
    regs(env).pmevcntr[counter] = value;
    pmevcntr_resume(env, counter);
}

uint64_t pmevtyper_read(ARMCPUState* env, unsigned counter) {
    if (counter == CYCLE_COUNTER) {
        return regs(env).pmccfiltr_el0;
    }
    return counter < pmu_accessible_counters(env) ? regs(env).pmevtyper[counter] : 0;
}

void pmevtyper_write(ARMCPUState* env, const ARMCPRegInfo* ri, unsigned counter, uint64_t value) {
    if (counter == CYCLE_COUNTER) {
        // PMXEVTYPER with PMSELR at 31 is another way to PMCCFILTR, and has to take the same
        // freeze and resume of the cycle counter.
        pmccfiltr_write(env, ri, value);
        return;
    }
    if (counter >= pmu_accessible_counters(env)) {
        return;
    }
    pmevcntr_freeze(env, counter);
    // A new event starts counting from its source's present value.
    const uint64_t new_event = value & PMXEVTYPER_EVTCOUNT;
    if ((regs(env).pmevtyper[counter] & PMXEVTYPER_EVTCOUNT) != new_event) {
        const PMUEvent* event = supported_event(env, new_event);
        // The freeze left the old event's source value in the delta, which means nothing to the
        // new source. Switching a counter at 10 from cycles at 5000 to instructions at 200 puts
        // 200 here, the resume makes it 190, and at 250 instructions the counter reads 60.
        regs(env).pmevcntr_delta[counter] = event ? event->get_count(env) : 0;
    }
    regs(env).pmevtyper[counter] = value & PMXEVTYPER_MASK;
    pmevcntr_resume(env, counter);
}

unsigned selected_counter(const ARMCPUState* env) { return env->sysregs.pmselr & 0x1f; }

uint64_t pmxevcntr_read(ARMCPUState* env, const ARMCPRegInfo*) { return pmevcntr_read(env, selected_counter(env)); }
void pmxevcntr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    pmevcntr_write(env, selected_counter(env), value);
}
uint64_t pmxevtyper_read(ARMCPUState* env, const ARMCPRegInfo*) { return pmevtyper_read(env, selected_counter(env)); }
void pmxevtyper_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    pmevtyper_write(env, ri, selected_counter(env), value);
}

uint64_t pmevcntr_readfn(ARMCPUState* env, const ARMCPRegInfo* ri) { return pmevcntr_read(env, counter_of(ri)); }
void pmevcntr_writefn(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    pmevcntr_write(env, counter_of(ri), value);
}
// The raw accessors pass over freeze and resume and see the slot as stored. That equals the
// guest's count only while the counters are frozen.
uint64_t pmevcntr_rawread(ARMCPUState* env, const ARMCPRegInfo* ri) {
    const unsigned counter = counter_of(ri);
    assert(counter < pmu_num_counters(env));
    return env->sysregs.pmevcntr[counter];
}
void pmevcntr_rawwrite(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    const unsigned counter = counter_of(ri);
    assert(counter < pmu_num_counters(env));
    env->sysregs.pmevcntr[counter] = value;
}
uint64_t pmevtyper_readfn(ARMCPUState* env, const ARMCPRegInfo* ri) { return pmevtyper_read(env, counter_of(ri)); }
void pmevtyper_writefn(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    pmevtyper_write(env, ri, counter_of(ri), value);
}
uint64_t pmevtyper_rawread(ARMCPUState* env, const ARMCPRegInfo* ri) { return env->sysregs.pmevtyper[counter_of(ri)]; }
void pmevtyper_rawwrite(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    env->sysregs.pmevtyper[counter_of(ri)] = value;
}

// The registers that every ARMv7 core has, whether or not it counts anything.
constexpr ARMCPRegInfo v7_pmu_regs[] = {
    counter_bits(cp15_reg("PMCNTENSET", 0, 9, 12, 1, PL0_RW), SYSREG(pmcnten), pmreg_access, pmcntenset_write)
        .alias()
        .raw(),
    counter_bits(aa64_reg("PMCNTENSET_EL0", 3, 3, 9, 12, 1, PL0_RW), SYSREG(pmcnten), pmreg_access, pmcntenset_write)
        .raw(),
    counter_bits(cp15_reg("PMCNTENCLR", 0, 9, 12, 2, PL0_RW), SYSREG(pmcnten), pmreg_access, pmcntenclr_write).alias(),
    counter_bits(aa64_reg("PMCNTENCLR_EL0", 3, 3, 9, 12, 2, PL0_RW), SYSREG(pmcnten), pmreg_access, pmcntenclr_write)
        .alias(),
    counter_bits(cp15_reg("PMOVSR", 0, 9, 12, 3, PL0_RW), SYSREG(pmovsr), pmreg_access, pmovsr_write).alias().raw(),
    counter_bits(aa64_reg("PMOVSCLR_EL0", 3, 3, 9, 12, 3, PL0_RW), SYSREG(pmovsr), pmreg_access, pmovsr_write).raw(),
    cp15_reg("PMSWINC", 0, 9, 12, 4, PL0_W)
        .flags(ARM_CP_NO_RAW | ARM_CP_IO)
        .check(pmreg_access_swinc)
        .write(pmswinc_write),
    aa64_reg("PMSWINC_EL0", 3, 3, 9, 12, 4, PL0_W)
        .flags(ARM_CP_NO_RAW | ARM_CP_IO)
        .check(pmreg_access_swinc)
        .write(pmswinc_write),
    cp15_reg("PMSELR", 0, 9, 12, 5, PL0_RW)
        .alias()
        .field(SYSREG(pmselr))
        .check(pmreg_access_selr)
        .write(pmselr_write)
        .raw(raw_read, raw_write),
    aa64_reg("PMSELR_EL0", 3, 3, 9, 12, 5, PL0_RW)
        .field(SYSREG(pmselr))
        .check(pmreg_access_selr)
        .write(pmselr_write)
        .raw(raw_read, raw_write),
    cp15_reg("PMCCNTR", 0, 9, 13, 0, PL0_RW)
        .flags(ARM_CP_ALIAS | ARM_CP_IO)
        .check(pmreg_access_ccntr)
        .read(pmccntr_read)
        .write(pmccntr_write32),
    aa64_reg("PMCCNTR_EL0", 3, 3, 9, 13, 0, PL0_RW)
        .flags(ARM_CP_IO)
        .field(SYSREG(pmccntr))
        .check(pmreg_access_ccntr)
        .read(pmccntr_read)
        .write(pmccntr_write)
        .raw(raw_read, raw_write),
    cp15_reg("PMCCFILTR", 0, 14, 15, 7, PL0_RW)
        .flags(ARM_CP_ALIAS | ARM_CP_IO)
        .check(pmreg_access)
        .read(pmccfiltr_read_a32)
        .write(pmccfiltr_write_a32),
    aa64_reg("PMCCFILTR_EL0", 3, 3, 14, 15, 7, PL0_RW)
        .flags(ARM_CP_IO)
        .field(SYSREG(pmccfiltr_el0))
        .check(pmreg_access)
        .write(pmccfiltr_write)
        .raw(raw_read, raw_write),
    cp15_reg("PMXEVTYPER", 0, 9, 13, 1, PL0_RW)
        .flags(ARM_CP_NO_RAW | ARM_CP_IO)
        .check(pmreg_access)
        .read(pmxevtyper_read)
        .write(pmxevtyper_write),
    aa64_reg("PMXEVTYPER_EL0", 3, 3, 9, 13, 1, PL0_RW)
        .flags(ARM_CP_NO_RAW | ARM_CP_IO)
        .check(pmreg_access)
        .read(pmxevtyper_read)
        .write(pmxevtyper_write),
    cp15_reg("PMXEVCNTR", 0, 9, 13, 2, PL0_RW)
        .flags(ARM_CP_NO_RAW | ARM_CP_IO)
        .check(pmreg_access_xevcntr)
        .read(pmxevcntr_read)
        .write(pmxevcntr_write),
    aa64_reg("PMXEVCNTR_EL0", 3, 3, 9, 13, 2, PL0_RW)
        .flags(ARM_CP_NO_RAW | ARM_CP_IO)
        .check(pmreg_access_xevcntr)
        .read(pmxevcntr_read)
        .write(pmxevcntr_write),
    cp15_reg("PMUSERENR", 0, 9, 14, 0, PL0_R | PL1_RW)
        .alias()
        .field(SYSREG(pmuserenr))
        .check(access_tpm)
        .write(pmuserenr_write)
        .raw(raw_read, raw_write),
    aa64_reg("PMUSERENR_EL0", 3, 3, 9, 14, 0, PL0_R | PL1_RW)
        .field(SYSREG(pmuserenr))
        .check(access_tpm)
        .write(pmuserenr_write)
        .raw(raw_read, raw_write),
    counter_bits(cp15_reg("PMINTENSET", 0, 9, 14, 1, PL1_RW), SYSREG(pminten), access_tpm, pmintenset_write)
        .alias()
        .raw(),
    counter_bits(aa64_reg("PMINTENSET_EL1", 3, 0, 9, 14, 1, PL1_RW), SYSREG(pminten), access_tpm, pmintenset_write)
        .raw(),
    counter_bits(cp15_reg("PMINTENCLR", 0, 9, 14, 2, PL1_RW), SYSREG(pminten), access_tpm, pmintenclr_write).alias(),
    counter_bits(aa64_reg("PMINTENCLR_EL1", 3, 0, 9, 14, 2, PL1_RW), SYSREG(pminten), access_tpm, pmintenclr_write)
        .alias(),
};

void define_event_counters(ARMCPU* cpu) {
    const unsigned count = pmu_num_counters(&cpu->env);
    for (unsigned i = 0; i < count; i++) {
        char cntr[32], cntr_el0[32], typer[32], typer_el0[32];
        snprintf(cntr, sizeof(cntr), "PMEVCNTR%d", i);
        snprintf(cntr_el0, sizeof(cntr_el0), "PMEVCNTR%d_EL0", i);
        snprintf(typer, sizeof(typer), "PMEVTYPER%d", i);
        snprintf(typer_el0, sizeof(typer_el0), "PMEVTYPER%d_EL0", i);
        // The inverse of counter_of: counter 10 gets op2 2 with CRm 9 for its count and 13 for its
        // type, and (9 & 3) << 3 | 2 gives 10 again, as does 13.
        const uint8_t crm_cntr = 8 + i / 8;
        const uint8_t crm_typer = 12 + i / 8;
        const uint8_t op2 = i % 8;
        const ARMCPRegInfo counter_regs[] = {
            cp15_reg(cntr, 0, 14, crm_cntr, op2, PL0_RW)
                .flags(ARM_CP_IO | ARM_CP_ALIAS)
                .check(pmevreg_access<pmreg_access_xevcntr>)
                .read(pmevcntr_readfn)
                .write(pmevcntr_writefn),
            aa64_reg(cntr_el0, 3, 3, 14, crm_cntr, op2, PL0_RW)
                .flags(ARM_CP_IO)
                .check(pmevreg_access<pmreg_access_xevcntr>)
                .read(pmevcntr_readfn)
                .write(pmevcntr_writefn)
                .raw(pmevcntr_rawread, pmevcntr_rawwrite),
            cp15_reg(typer, 0, 14, crm_typer, op2, PL0_RW)
                .flags(ARM_CP_IO | ARM_CP_ALIAS)
                .check(pmevreg_access<pmreg_access>)
                .read(pmevtyper_readfn)
                .write(pmevtyper_writefn),
            aa64_reg(typer_el0, 3, 3, 14, crm_typer, op2, PL0_RW)
                .flags(ARM_CP_IO)
                .check(pmevreg_access<pmreg_access>)
                .read(pmevtyper_readfn)
                .write(pmevtyper_writefn)
                .raw(pmevtyper_rawread, pmevtyper_rawwrite),
        };
        define_arm_cp_regs(cpu, counter_regs);
    }
}

}  // namespace

// Taken from the reset value and not from the live PMCR, so it is the full number of counters at
// every level. pmu_accessible_counters is the one that applies HPMN.
unsigned pmu_num_counters(const ARMCPUState* env) { return PMCR_N.get(env_archcpu(env)->isar.pmcr_reset); }

// Builds the bitmaps of supported events, which define_pmu_regs copies into constant registers. It
// therefore has to run before that, and after the CPU's features are settled, because the
// `supported` tests read them.
void pmu_init(ARMCPU* cpu) {
    cpu->pmceid0 = 0;
    cpu->pmceid1 = 0;
    for (const PMUEvent& event : pmu_event_table) {
        const PMUEvent* cnt = &event;
        assert(cnt->number <= MAX_EVENT_ID);
        if (!cnt->supported(&cpu->env)) {
            continue;
        }
        // Event 0x11 sets bit 17 of the first map and event 0x23 sets bit 3 of the second. No bit
        // above 31 is set here, as that would take event numbers beyond MAX_EVENT_ID.
        if (cnt->number < 0x20) {
            cpu->pmceid0 |= 1ull << (cnt->number % 32);
        } else {
            cpu->pmceid1 |= 1ull << (cnt->number % 32);
        }
    }
}

// Tells whether a counter runs under the present level, security state and registers. Freeze and
// resume both ask it, and the answer at a freeze must match the one at the resume before it;
// otherwise a delta is read as a count or a count is lost. Whatever changes an input has to freeze
// before the change and resume after it.
bool pmu_counter_counts(ARMCPUState* env, unsigned counter) {
    if (!arm_feature(env, ARM_FEATURE_PMU)) {
        return false;
    }
    const ARMSystemRegisters& r = env->sysregs;
    const bool secure = arm_in_secure_state(env);
    const int el = arm_current_el(env);
    const uint64_t mdcr_el2 = arm_mdcr_el2_eff(env);
    const uint64_t hpmn = MDCR_HPMN.get(mdcr_el2);

    // The counters at or above HPMN are EL2's only where EL2 is enabled: elsewhere, in Secure state without Secure
    // EL2 as at EL3 below it, PMCR.E enables each.
    bool e;
    // With EL2 enabled and HPMN at 4, PMCR.E governs counters 0-3 and the cycle counter, and
    // MDCR_EL2.HPME governs counters from 4 up.
    if (!arm_is_el2_enabled(env) || hpmn > counter || counter == CYCLE_COUNTER) {
        e = r.pmcr & PMCR_E;
    } else {
        e = mdcr_el2 & MDCR_HPME;
    }
    const bool enabled = e && (r.pmcnten & (1ull << counter));

    // HPMD stops counting at EL2 only for the counters below HPMN and the cycle counter; those
    // that EL2 keeps for itself go on.
    bool prohibited = el == 2 && (counter < hpmn || counter == CYCLE_COUNTER) && (mdcr_el2 & MDCR_HPMD);
    if (secure) {
        prohibited = prohibited || !(r.mdcr_el3 & MDCR_SPME);
    }
    if (counter == CYCLE_COUNTER) {
        // The cycle counter runs on where counting is prohibited, unless PMCR.DP says otherwise.
        prohibited = prohibited && (r.pmcr & PMCR_DP);
        // These two come after the DP test on purpose: they stop the cycle counter whatever DP
        // says, and would be cancelled by a clear DP if they were merged in earlier.
        if (cpu_isar_feature(any_pmuv3p5, env)) {
            if (secure) {
                prohibited = prohibited || (r.mdcr_el3 & MDCR_SCCD);
            }
            if (el == 2) {
                prohibited = prohibited || (mdcr_el2 & MDCR_HCCD);
            }
        }
    }

    const uint64_t filter = counter == CYCLE_COUNTER ? r.pmccfiltr_el0 : r.pmevtyper[counter];
    const bool p = filter & PMXEVTYPER_P;
    const bool u = filter & PMXEVTYPER_U;
    const bool nsk = arm_feature(env, ARM_FEATURE_EL3) && (filter & PMXEVTYPER_NSK);
    const bool nsu = arm_feature(env, ARM_FEATURE_EL3) && (filter & PMXEVTYPER_NSU);
    const bool nsh = arm_feature(env, ARM_FEATURE_EL2) && (filter & PMXEVTYPER_NSH);
    const bool m = arm_feature(env, ARM_FEATURE_EL3) && arm_el_is_aa64(env, 1) && (filter & PMXEVTYPER_M);
    bool filtered;
    switch (el) {
    // NSU and NSK flip the meaning of U and P outside Secure state. With P and NSK both set,
    // Non-secure EL1 is counted and Secure EL1 is not; with P alone, neither is.
    case 0: filtered = secure ? u : u != nsu; break;
    case 1: filtered = secure ? p : p != nsk; break;
    // EL2 works the other way round from the other levels: a filter of zero leaves it out, and NSH
    // has to be set to count there.
    case 2: filtered = !nsh; break;
    // EL3 is counted when M equals P. Where M does not apply it is taken as zero, so P alone
    // decides.
    default: filtered = m != p; break;
    }

    if (counter != CYCLE_COUNTER && !supported_event(env, filter & PMXEVTYPER_EVTCOUNT)) {
        return false;
    }
    return enabled && !prohibited && !filtered;
}

// Works out the level from the registers alone, so it can be called at any time and repeated
// without harm. One line serves all counters, and it drops only when no enabled overflow flag is
// left or PMCR.E is clear.
void pmu_drive_irq(ARMCPUState* env) {
    const ARMCPU* cpu = env_archcpu(env);
    zova_set_irq(cpu->pmu_interrupt, (env->sysregs.pmcr & PMCR_E) && (env->sysregs.pminten & env->sysregs.pmovsr));
}

// Goes over every counter, also those the current level cannot reach, since a change of level or
// of PMCR affects EL2's counters too. Each call must be followed by pmu_resume_all before any
// counter is frozen again.
void pmu_freeze_all(ARMCPUState* env) {
    pmccntr_freeze(env);
    for (unsigned i = 0; i < pmu_num_counters(env); i++) {
        pmevcntr_freeze(env, i);
    }
}

void pmu_resume_all(ARMCPUState* env) {
    pmccntr_resume(env);
    for (unsigned i = 0; i < pmu_num_counters(env); i++) {
        pmevcntr_resume(env, i);
    }
}

// PMCNTEN has no counter, or neither PMCR.E nor MDCR_EL2.HPME enables any: the counters need not be frozen and
// resumed around a change of EL. What enables a counter (the writes of PMCR, PMCNTENSET and MDCR_EL2, a migration)
// freezes them all first, which sets the deltas of those that did not count.
bool pmu_el_change_idle(const ARMCPU* cpu) {
    // None of the fields read here depends on the current level, so the hooks before and after a
    // change of EL get the same answer and a freeze is always paired with its resume.
    const ARMCPUState* env = &cpu->env;
    const ARMSystemRegisters& r = env->sysregs;
    if (!(r.pmcnten & pmu_counter_mask(env))) {
        return true;
    }
    return !(r.pmcr & PMCR_E) && !(arm_feature(env, ARM_FEATURE_EL2) && (r.mdcr_el2 & MDCR_HPME));
}

// Has to run while the CPU is still at the old level, because the freeze uses the filters of the
// level at which the counters have been running. pmu_post_el_change then resumes them under the
// new one.
void pmu_pre_el_change(ARMCPU* cpu, void*) {
    if (!pmu_el_change_idle(cpu)) {
        pmu_freeze_all(&cpu->env);
    }
}

void pmu_post_el_change(ARMCPU* cpu, void*) {
    if (!pmu_el_change_idle(cpu)) {
        pmu_resume_all(&cpu->env);
    }
}

void pmu_timer_expired(ARMCPU* cpu) {
    // The freeze brings the counts up to date, and counter_set flags those that wrapped and raises
    // the interrupt. The resume arms the timer again, so an early expiry does no harm.
    pmu_freeze_all(&cpu->env);
    pmu_resume_all(&cpu->env);
}

void mdcr_el2_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    // HPMN, HPME, HPMD, HCCD and HLP change what counts.
    constexpr uint64_t PMU_BITS = 0x482009f;
    // Compares old and new, so a write that only alters trap bits leaves the counters running.
    const bool affects_pmu = (env->sysregs.mdcr_el2 ^ value) & PMU_BITS;
    if (affects_pmu) {
        pmu_freeze_all(env);
    }
    env->sysregs.mdcr_el2 = value;
    if (affects_pmu) {
        pmu_resume_all(env);
    }
}

void mdcr_el3_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    // SPME and SCCD are the only fields of MDCR_EL3 that pmu_counter_counts reads. If it comes to
    // depend on another one, add it here.
    const bool affects_pmu = (env->sysregs.mdcr_el3 ^ value) & (MDCR_SPME | MDCR_SCCD);
    if (affects_pmu) {
        pmu_freeze_all(env);
    }
    env->sysregs.mdcr_el3 = value;
    if (affects_pmu) {
        pmu_resume_all(env);
    }
}

void sdcr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    // The AArch32 view has fewer fields.
    constexpr uint64_t SDCR_VALID_MASK = 0x18bec000;
    // Going through mdcr_el3_write gives the AArch32 register the same freeze and resume. Fields
    // outside the mask are written as zero, not kept.
    mdcr_el3_write(env, ri, value & SDCR_VALID_MASK);
}

void define_pmu_regs(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    if (arm_feature(env, ARM_FEATURE_V7VE)) {
        const ARMCPRegInfo regs[] = {
            counter_bits(cp15_reg("PMOVSSET", 0, 9, 14, 3, PL0_RW), SYSREG(pmovsr), pmreg_access, pmovsset_write)
                .alias()
                .raw(),
            counter_bits(aa64_reg("PMOVSSET_EL0", 3, 3, 9, 14, 3, PL0_RW), SYSREG(pmovsr), pmreg_access, pmovsset_write)
                .alias()
                .raw(),
        };
        define_arm_cp_regs(cpu, regs);
    }
    // The early return comes after PMOVSSET, which depends on V7VE alone; everything below needs
    // at least ARMv7.
    if (!arm_feature(env, ARM_FEATURE_V7)) {
        return;
    }
    define_arm_cp_regs(cpu, v7_pmu_regs);
    // Without the PMU feature the registers above still exist, but there is no PMCR and no event
    // counter, and pmu_counter_counts is false for every counter.
    if (arm_feature(env, ARM_FEATURE_PMU)) {
        const ARMCPRegInfo pmcr[] = {
            cp15_reg("PMCR", 0, 9, 12, 0, PL0_RW)
                .alias()
                .flags(ARM_CP_IO)
                .field(SYSREG(pmcr))
                .check(pmcr_access)
                .read(pmcr_read)
                .write(pmcr_write)
                .raw(raw_read, raw_write),
            aa64_reg("PMCR_EL0", 3, 3, 9, 12, 0, PL0_RW)
                .flags(ARM_CP_IO)
                .field(SYSREG(pmcr))
                .reset_to(cpu->isar.pmcr_reset)
                .check(pmcr_access)
                .read(pmcr_read)
                .write(pmcr_write)
                .raw(raw_read, raw_write),
        };
        define_arm_cp_regs(cpu, pmcr);
        define_event_counters(cpu);
    }
    if (arm_feature(env, ARM_FEATURE_V8)) {
        const ARMCPRegInfo ceid[] = {
            cp15_reg("PMCEID0", 0, 9, 12, 6, PL0_R).constant(static_cast<uint32_t>(cpu->pmceid0)).check(pmreg_access),
            aa64_reg("PMCEID0_EL0", 3, 3, 9, 12, 6, PL0_R).constant(cpu->pmceid0).check(pmreg_access),
            cp15_reg("PMCEID1", 0, 9, 12, 7, PL0_R).constant(static_cast<uint32_t>(cpu->pmceid1)).check(pmreg_access),
            aa64_reg("PMCEID1_EL0", 3, 3, 9, 12, 7, PL0_R).constant(cpu->pmceid1).check(pmreg_access),
            // ARMv8 gives AArch32 the whole cycle counter through MRRC and MCRR.
            cp15_reg64("PMCCNTR", 0, 9, PL0_RW)
                .flags(ARM_CP_ALIAS | ARM_CP_IO)
                .check(pmreg_access_ccntr)
                .read(pmccntr_read)
                .write(pmccntr_write),
        };
        define_arm_cp_regs(cpu, ceid);
    }
    // An AArch32 register holds 32 bits, so the upper halves of the two event maps need registers
    // of their own, while AArch64 reads each map whole.
    if (cpu_isar_feature(aa32_pmuv3p1, cpu)) {
        const ARMCPRegInfo ceid_high[] = {
            cp15_reg("PMCEID2", 0, 9, 14, 4, PL0_R).constant(cpu->pmceid0 >> 32).check(pmreg_access),
            cp15_reg("PMCEID3", 0, 9, 14, 5, PL0_R).constant(cpu->pmceid1 >> 32).check(pmreg_access),
        };
        define_arm_cp_regs(cpu, ceid_high);
    }
    if (cpu_isar_feature(any_pmuv3p4, cpu)) {
        // Both views: ID_DFR0 advertises the AArch32 one as the ID_AA64DFR0 does the AArch64 one.
        define_one_arm_cp_reg(cpu, both_reg("PMMIR_EL1", 3, 0, 9, 14, 6, PL1_R).constant().check(access_tpm));
    }
}

}  // namespace zova
