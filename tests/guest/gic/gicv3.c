// The GICv3 of the virt board from a bare-metal program at non-secure EL1, through the system-register CPU
// interface: SGIs, priorities and their order, preemption and binary points, the priority mask, SPIs routed to
// either of two CPUs, and LPIs that the ITS translates from commands in guest memory.

#include "irqs.h"

enum {
    GICD = 0x08000000,
    ITS = 0x08080000,
    GICR = 0x080a0000,
    GICR_STRIDE = 0x20000,
    SGI_BASE = 0x10000,
    FIRST_LPI = 8192,
    SPI = 40,
};

// Distributor, redistributor and ITS registers.
enum {
    GICD_CTLR = 0x0,
    GICD_TYPER = 0x4,
    GICD_IGROUPR = 0x80,
    GICD_ISENABLER = 0x100,
    GICD_ISPENDR = 0x200,
    GICD_IPRIORITYR = 0x400,
    GICD_IROUTER = 0x6000,
    GICR_CTLR = 0x0,
    GICR_TYPER = 0x8,
    GICR_WAKER = 0x14,
    GICR_PROPBASER = 0x70,
    GICR_PENDBASER = 0x78,
    GITS_CTLR = 0x0,
    GITS_TYPER = 0x8,
    GITS_CBASER = 0x80,
    GITS_CWRITER = 0x88,
    GITS_CREADR = 0x90,
    GITS_BASER = 0x100,
};

static volatile uint32_t taken[64];
static volatile uint32_t taken_count;
static volatile uint32_t taken_on_cpu1;
static volatile uint32_t cpu1_ready;
/// Called in the handler after the acknowledge and before the end of interrupt.
static void (*volatile during)(uint32_t intid);

static uint64_t redistributor(unsigned cpu) { return GICR + (uint64_t)cpu * GICR_STRIDE; }

void irq_handler(void) {
    const uint32_t intid = READ_SYSREG(icc_iar1_el1) & 0xffffff;
    if (intid >= 1020 && intid < 1024) {
        return;  // spurious
    }
    if (this_cpu() == 1) {
        // Reported once it is over, so that CPU 0 may send it again at once.
        WRITE_SYSREG(icc_eoir1_el1, intid);
        __atomic_store_n(&taken_on_cpu1, intid, __ATOMIC_RELEASE);
        return;
    }
    taken[taken_count++] = intid;
    if (during) {
        during(intid);
    }
    WRITE_SYSREG(icc_eoir1_el1, intid);
}

/// Waits until a register write has taken effect: RWP is bit 31 of GICD_CTLR and bit 3 of GICR_CTLR.
static void wait_for_rwp(uint64_t ctlr, uint32_t bit) {
    while (MMIO32(ctlr) & bit) {
        __asm__ volatile("yield");
    }
}

static void set_priority(uint64_t base, unsigned intid, uint8_t priority) {
    *(volatile uint8_t*)(uintptr_t)(base + 0x400 + intid) = priority;
}

/// Wakes this CPU's redistributor, puts its SGIs and PPIs in group 1 with enabled SGIs, and turns the CPU
/// interface on with nothing masked.
static void cpu_interface_on(unsigned cpu) {
    WRITE_SYSREG(vbar_el1, (uintptr_t)irq_vectors);
    const uint64_t rd = redistributor(cpu);
    MMIO32(rd + GICR_WAKER) &= ~2u;
    while (MMIO32(rd + GICR_WAKER) & 4u) {
        __asm__ volatile("yield");
    }
    MMIO32(rd + SGI_BASE + GICD_IGROUPR) = 0xffffffff;
    MMIO32(rd + SGI_BASE + GICD_ISENABLER) = 0xffff;
    wait_for_rwp(rd + GICR_CTLR, 1u << 3);
    WRITE_SYSREG(icc_sre_el1, READ_SYSREG(icc_sre_el1) | 1);
    WRITE_SYSREG(icc_pmr_el1, 0xff);
    WRITE_SYSREG(icc_bpr1_el1, 0);
    WRITE_SYSREG(icc_igrpen1_el1, 1);
    __asm__ volatile("msr daifclr, #2; isb" ::: "memory");
}

static void send_sgi(unsigned intid, unsigned target_cpu) {
    WRITE_SYSREG(icc_sgi1r_el1, (uint64_t)intid << 24 | (1u << target_cpu));
}

static void reset_log(void) {
    taken_count = 0;
    during = 0;
}

// ---- The virtual timer's interrupt while the CPU goes round a loop of several blocks ----

enum { VIRTUAL_TIMER = 27 };

static void stop_virtual_timer(uint32_t intid) {
    if (intid == VIRTUAL_TIMER) {
        WRITE_SYSREG(cntv_ctl_el0, 0);
    }
}

/// Starts the virtual timer 2000 ticks ahead, for a loop that its interrupt must end: the handler stops the timer
/// there, so that it comes once.
static void start_virtual_timer(void) {
    reset_log();
    during = stop_virtual_timer;
    WRITE_SYSREG(cntv_tval_el0, 2000);
    WRITE_SYSREG(cntv_ctl_el0, 1);
}

/// Checks that a loop that went `rounds` times round ended before `limit`, at the virtual timer's one interrupt.
#define CHECK_ENDED_BY_THE_TIMER(rounds, limit) \
    do {                                        \
        CHECK((rounds) < (limit));              \
        CHECK_EQ(taken_count, 1);               \
        CHECK_EQ(taken[0], VIRTUAL_TIMER);      \
    } while (0)

/// The loop's blocks end at branches forward, but for its branch back. A chained jump forward skips the test for exit
/// requests at the start of the next block, so only the branch back leads to one, and the interrupt must still come.
static void timer_interrupt_in_a_loop_of_blocks(void) {
    const uint64_t limit = 1ull << 28;
    const uint64_t sgi = redistributor(0) + SGI_BASE;
    set_priority(sgi, VIRTUAL_TIMER, 0x80);
    MMIO32(sgi + GICD_ISENABLER) = 1u << VIRTUAL_TIMER;
    wait_for_rwp(redistributor(0) + GICR_CTLR, 1u << 3);
    start_virtual_timer();
    uint64_t rounds = 0, odd = 0;
    __asm__ volatile("1: ldr w3, [%[count]]\n"
                     "   cbnz w3, 3f\n"
                     "   add %[rounds], %[rounds], #1\n"
                     "   tbz %[rounds], #0, 2f\n"
                     "   add %[odd], %[odd], #1\n"
                     "2: cmp %[rounds], %[limit]\n"
                     "   b.lo 1b\n"
                     "3:\n"
                     : [rounds] "+r"(rounds), [odd] "+r"(odd)
                     : [count] "r"(&taken_count), [limit] "r"(limit)
                     : "x3", "cc", "memory");
    CHECK_ENDED_BY_THE_TIMER(rounds, limit);
    CHECK_EQ(odd, (rounds + 1) / 2);
    during = 0;
}

/// The loop is one block that goes on past two branches forwards, which leave by its side exit. It writes `halves`
/// before the first and again after it, so the side exit is the only place where the first value reaches the
/// register file. The interrupt comes at the branch back or at the block that a side exit leads to, and the loop
/// stops at the first branch in the round after it: `halves` is then one more than `evens`.
static void timer_interrupt_in_a_block_with_a_side_exit(void) {
    const uint64_t limit = 1ull << 28;
    start_virtual_timer();
    uint64_t halves = 0, evens = 0;
    __asm__ volatile("1: ldr w3, [%[count]]\n"
                     "   add %[halves], %[halves], #1\n"
                     "   cbnz w3, 2f\n"
                     "   add %[halves], %[halves], #1\n"
                     "   add %[evens], %[evens], #2\n"
                     "   cmp %[halves], %[limit]\n"
                     "   b.hs 2f\n"
                     "   b 1b\n"
                     "2:\n"
                     : [halves] "+r"(halves), [evens] "+r"(evens)
                     : [count] "r"(&taken_count), [limit] "r"(limit)
                     : "x3", "cc", "memory");
    CHECK_ENDED_BY_THE_TIMER(halves, limit);
    CHECK_EQ(halves, evens + 1);
    during = 0;
}

/// The same round as one block that branches back to its own start, and so goes round with the registers that it
/// reads in host registers. The interrupt comes at the test for exit requests at the head of a round.
static void timer_interrupt_in_a_block_that_goes_round(void) {
    const uint64_t limit = 1ull << 28;
    start_virtual_timer();
    uint64_t halves = 0, evens = 0;
    __asm__ volatile("   isb\n"
                     "1: ldr w3, [%[count]]\n"
                     "   add %[halves], %[halves], #1\n"
                     "   cbnz w3, 2f\n"
                     "   add %[halves], %[halves], #1\n"
                     "   add %[evens], %[evens], #2\n"
                     "   cmp %[halves], %[limit]\n"
                     "   b.lo 1b\n"
                     "2:\n"
                     : [halves] "+r"(halves), [evens] "+r"(evens)
                     : [count] "r"(&taken_count), [limit] "r"(limit)
                     : "x3", "cc", "memory");
    CHECK_ENDED_BY_THE_TIMER(halves, limit);
    CHECK_EQ(halves, evens + 1);
    during = 0;
}

/// The loop's two blocks end at jumps to a register, each chained to the other block, where it went last. A chained
/// jump enters a block whose host code lies above its own after the test for exit requests, so one of the two skips
/// it, and the other, to code that lies no higher, makes it: the interrupt must still come.
static void timer_interrupt_in_a_loop_of_predicted_jumps(void) {
    const uint64_t limit = 1ull << 28;
    start_virtual_timer();
    uint64_t rounds = 0;
    __asm__ volatile("   adr x4, 1f\n"
                     "   adr x5, 2f\n"
                     "1: ldr w3, [%[count]]\n"
                     "   cbnz w3, 3f\n"
                     "   add %[rounds], %[rounds], #1\n"
                     "   br x5\n"
                     "2: cmp %[rounds], %[limit]\n"
                     "   b.hs 3f\n"
                     "   br x4\n"
                     "3:\n"
                     : [rounds] "+r"(rounds)
                     : [count] "r"(&taken_count), [limit] "r"(limit)
                     : "x3", "x4", "x5", "cc", "memory");
    CHECK_ENDED_BY_THE_TIMER(rounds, limit);
    during = 0;
}

/// A loop of a direct jump forwards, to the next page, and a jump to a register back. The block that the direct jump
/// leads to runs first, so its host code lies below that of the block that jumps to it, and the jump back leads to
/// code that lies above its own: which jumps skip the test follows where their blocks' host code lies, not their
/// guest addresses, and the direct jump makes it.
static void timer_interrupt_in_a_loop_translated_from_its_end(void) {
    const uint64_t limit = 1ull << 28;
    start_virtual_timer();
    uint64_t rounds = 0;
    __asm__ volatile("   adr x4, 1f\n"
                     "   b 2f\n"
                     "1: ldr w3, [%[count]]\n"
                     "   cbnz w3, 3f\n"
                     "   add %[rounds], %[rounds], #1\n"
                     "   b 2f\n"
                     "   .balign 4096\n"
                     "2: cmp %[rounds], %[limit]\n"
                     "   b.hs 3f\n"
                     "   br x4\n"
                     "3:\n"
                     : [rounds] "+r"(rounds)
                     : [count] "r"(&taken_count), [limit] "r"(limit)
                     : "x3", "x4", "cc", "memory");
    CHECK_ENDED_BY_THE_TIMER(rounds, limit);
    during = 0;
}

// ---- Preemption ----

static volatile bool equal_preempts, higher_preempts, rpr_seen;

static void preempt_inside_sgi3(uint32_t intid) {
    if (intid != 3) {
        return;
    }
    rpr_seen = READ_SYSREG(icc_rpr_el1) == 0xc0;
    send_sgi(5, 0);  // the running priority: no preemption
    settle();
    equal_preempts = irq_signalled();
    send_sgi(4, 0);  // higher: preempts
    settle();
    higher_preempts = irq_signalled();
}

static volatile bool same_group_preempts;

static void preempt_inside_sgi7(uint32_t intid) {
    if (intid == 7) {
        send_sgi(8, 0);
        settle();
        same_group_preempts = irq_signalled();
    }
}

// ---- The ITS ----

static uint8_t lpi_properties[65536] __attribute__((aligned(65536)));
static uint8_t lpi_pending[65536] __attribute__((aligned(65536)));
static uint64_t its_commands[512] __attribute__((aligned(65536)));
static uint8_t its_device_table[65536] __attribute__((aligned(65536)));
static uint8_t its_collection_table[65536] __attribute__((aligned(65536)));
static uint8_t its_itt[4096] __attribute__((aligned(4096)));
static unsigned its_next;

static void its_command(uint64_t d0, uint64_t d1, uint64_t d2, uint64_t d3) {
    uint64_t* slot = &its_commands[4 * its_next];
    slot[0] = d0;
    slot[1] = d1;
    slot[2] = d2;
    slot[3] = d3;
    its_next = (its_next + 1) % (sizeof its_commands / 32);
    __asm__ volatile("dsb sy" ::: "memory");
    MMIO64(ITS + GITS_CWRITER) = (uint64_t)its_next * 32;
    while (MMIO64(ITS + GITS_CREADR) != (uint64_t)its_next * 32) {
        __asm__ volatile("yield");
    }
}

static void its_set_table(unsigned index, void* table) {
    const uint64_t baser = MMIO64(ITS + GITS_BASER + 8 * index);
    const uint64_t type = baser >> 56 & 7;
    CHECK(type == 1 || type == 4);  // devices, collections
    // Valid and flat, one page of 64 KiB, keeping the entry size.
    MMIO64(ITS + GITS_BASER + 8 * index) = (1ull << 63) | (baser & (0x1full << 48)) | (uintptr_t)table | (2ull << 10);
}

static void lpis_through_the_its(void) {
    const uint64_t rd = redistributor(0);
    // Priority 0xa0, enabled.
    lpi_properties[0] = 0xa1;
    lpi_properties[1] = 0x91;
    __asm__ volatile("dsb sy" ::: "memory");
    MMIO64(rd + GICR_PROPBASER) = (uintptr_t)lpi_properties | 15;  // 16 bits of identifiers
    MMIO64(rd + GICR_PENDBASER) = (uintptr_t)lpi_pending;
    MMIO32(rd + GICR_CTLR) |= 1;  // EnableLPIs

    for (unsigned i = 0; i < 8; i++) {
        const uint64_t type = MMIO64(ITS + GITS_BASER + 8 * i) >> 56 & 7;
        if (type == 1) {
            its_set_table(i, its_device_table);
        } else if (type == 4) {
            its_set_table(i, its_collection_table);
        }
    }
    MMIO64(ITS + GITS_CBASER) = (1ull << 63) | (uintptr_t)its_commands | 0;  // one 4 KiB page
    MMIO64(ITS + GITS_CWRITER) = 0;
    MMIO32(ITS + GITS_CTLR) = 1;

    // The collection's target is a redistributor address or a processor number, as GITS_TYPER.PTA says.
    const uint64_t target = (MMIO64(ITS + GITS_TYPER) >> 19 & 1) ? rd : (MMIO64(rd + GICR_TYPER) >> 8 & 0xffff) << 16;
    const uint64_t device = 5, collection = 2;
    its_command(0x08 | device << 32, 3 /* 4 event bits */, (1ull << 63) | (uintptr_t)its_itt, 0);  // MAPD
    its_command(0x09, 0, (1ull << 63) | target | collection, 0);                                   // MAPC
    its_command(0x0a | device << 32, (uint64_t)FIRST_LPI << 32 | 0, collection, 0);                // MAPTI event 0
    its_command(0x0a | device << 32, (uint64_t)(FIRST_LPI + 1) << 32 | 1, collection, 0);          // MAPTI event 1
    its_command(0x05, 0, target, 0);                                                               // SYNC

    reset_log();
    mask_irqs();
    its_command(0x03 | device << 32, 0, 0, 0);  // INT event 0: priority 0xa0
    its_command(0x03 | device << 32, 1, 0, 0);  // INT event 1: priority 0x90, so first
    unmask_irqs();
    settle();
    CHECK_EQ(taken_count, 2);
    CHECK_EQ(taken[0], FIRST_LPI + 1);
    CHECK_EQ(taken[1], FIRST_LPI);

    // A disabled LPI stays pending until its property enables it and an INV makes the ITS read it again.
    lpi_properties[0] = 0xa0;
    its_command(0x0c | device << 32, 0, 0, 0);  // INV event 0
    reset_log();
    its_command(0x03 | device << 32, 0, 0, 0);
    settle();
    CHECK_EQ(taken_count, 0);
    lpi_properties[0] = 0xa1;
    its_command(0x0c | device << 32, 0, 0, 0);
    settle();
    CHECK_EQ(taken_count, 1);
    CHECK_EQ(taken[0], FIRST_LPI);

    // An event that no MAPTI named is dropped.
    reset_log();
    its_command(0x03 | device << 32, 9, 0, 0);
    settle();
    CHECK_EQ(taken_count, 0);
}

void secondary_main(unsigned cpu) {
    if (cpu != 1) {
        return;
    }
    cpu_interface_on(1);
    __atomic_store_n(&cpu1_ready, 1, __ATOMIC_RELEASE);
    for (;;) {
        __asm__ volatile("wfi");
    }
}

int main(void) {
    MMIO32(GICD + GICD_CTLR) = (1u << 4) | (1u << 1);  // ARE_NS, EnableGrp1A
    wait_for_rwp(GICD + GICD_CTLR, 1u << 31);
    cpu_interface_on(0);

    // One SGI: acknowledged with its number, at its priority.
    set_priority(redistributor(0) + SGI_BASE, 1, 0xa0);
    send_sgi(1, 0);
    settle();
    CHECK_EQ(taken_count, 1);
    CHECK_EQ(taken[0], 1);
    CHECK_EQ(READ_SYSREG(icc_rpr_el1), 0xff);  // idle again

    // Pending together, they are taken in the order of their priority values, lowest first.
    reset_log();
    set_priority(redistributor(0) + SGI_BASE, 2, 0x80);
    mask_irqs();
    send_sgi(1, 0);
    send_sgi(2, 0);
    unmask_irqs();
    settle();
    CHECK_EQ(taken_count, 2);
    CHECK_EQ(taken[0], 2);
    CHECK_EQ(taken[1], 1);

    timer_interrupt_in_a_loop_of_blocks();
    timer_interrupt_in_a_block_with_a_side_exit();
    timer_interrupt_in_a_block_that_goes_round();
    timer_interrupt_in_a_loop_of_predicted_jumps();
    timer_interrupt_in_a_loop_translated_from_its_end();

    // While one is handled, an equal priority waits and a higher one preempts.
    reset_log();
    set_priority(redistributor(0) + SGI_BASE, 3, 0xc0);
    set_priority(redistributor(0) + SGI_BASE, 4, 0x40);
    set_priority(redistributor(0) + SGI_BASE, 5, 0xc0);
    during = preempt_inside_sgi3;
    send_sgi(3, 0);
    settle();
    CHECK(rpr_seen);
    CHECK(!equal_preempts);
    CHECK(higher_preempts);
    CHECK_EQ(taken_count, 3);
    CHECK_EQ(taken[1], 4);
    CHECK_EQ(taken[2], 5);

    // The group 1 binary point N makes bits 7 to N the group priority: at 4, priorities 0x48 and 0x40 share one, so
    // neither preempts the other.
    reset_log();
    WRITE_SYSREG(icc_bpr1_el1, 4);
    set_priority(redistributor(0) + SGI_BASE, 7, 0x48);
    set_priority(redistributor(0) + SGI_BASE, 8, 0x40);
    during = preempt_inside_sgi7;
    send_sgi(7, 0);
    settle();
    CHECK(!same_group_preempts);
    CHECK_EQ(taken_count, 2);
    WRITE_SYSREG(icc_bpr1_el1, 0);

    // The priority mask holds back what is not above it.
    reset_log();
    WRITE_SYSREG(icc_pmr_el1, 0x90);
    set_priority(redistributor(0) + SGI_BASE, 6, 0x90);
    send_sgi(6, 0);
    settle();
    CHECK_EQ(taken_count, 0);
    CHECK_EQ(READ_SYSREG(icc_hppir1_el1) & 0xffffff, 6);
    WRITE_SYSREG(icc_pmr_el1, 0xff);
    settle();
    CHECK_EQ(taken_count, 1);
    CHECK_EQ(taken[0], 6);

    // An SPI goes to the CPU that its route names; the second CPU also takes SGIs sent to it.
    const int64_t on = psci_cpu_on(1, _start);
    CHECK(on == 0 || on == -4);
    while (!__atomic_load_n(&cpu1_ready, __ATOMIC_ACQUIRE)) {
        __asm__ volatile("yield");
    }
    MMIO32(GICD + GICD_IGROUPR + SPI / 32 * 4) |= 1u << (SPI % 32);
    set_priority(GICD, SPI, 0xa0);
    MMIO64(GICD + GICD_IROUTER + 8 * SPI) = 1;  // affinity 0.0.0.1
    MMIO32(GICD + GICD_ISENABLER + SPI / 32 * 4) = 1u << (SPI % 32);
    reset_log();
    MMIO32(GICD + GICD_ISPENDR + SPI / 32 * 4) = 1u << (SPI % 32);
    while (__atomic_load_n(&taken_on_cpu1, __ATOMIC_ACQUIRE) != SPI) {
        __asm__ volatile("yield");
    }
    CHECK_EQ(taken_count, 0);
    MMIO64(GICD + GICD_IROUTER + 8 * SPI) = 0;
    MMIO32(GICD + GICD_ISPENDR + SPI / 32 * 4) = 1u << (SPI % 32);
    settle();
    CHECK_EQ(taken_count, 1);
    CHECK_EQ(taken[0], SPI);
    send_sgi(9, 1);
    while (__atomic_load_n(&taken_on_cpu1, __ATOMIC_ACQUIRE) != 9) {
        __asm__ volatile("yield");
    }

    lpis_through_the_its();
    print("gicv3 checks passed\n");
    return 0;
}
