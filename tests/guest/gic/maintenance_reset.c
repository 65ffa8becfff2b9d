// The GICv3 maintenance interrupt of a CPU that is switched off and on again, from a bare-metal program at EL2 of the
// virt board: the second CPU asks for maintenance on underflow, which its empty list registers raise at once, and
// switches itself off, which leaves the line up; when it is switched on again, its reset ends the request, and the
// line's interrupt on its redistributor drops with it.

#include "guest.h"

enum {
    GICR = 0x080a0000,
    GICR_STRIDE = 0x20000,
    GICR_ISPENDR0 = 0x10200,
    MAINTENANCE_PPI = 25,
    ICH_HCR_EN = 1 << 0,
    ICH_HCR_UIE = 1 << 1,
    ICH_MISR_U = 1 << 1,
    PSCI_CPU_OFF = 0x84000002,
    PSCI_CPU_ON = 0xc4000003,
    PSCI_AFFINITY_INFO = 0xc4000004,
    AFFINITY_OFF = 1,
};

static volatile uint32_t starts;     // how often CPU 1 has come up
static volatile uint64_t hcr_seen;   // ICH_HCR_EL2 as CPU 1 found it when it came up
static volatile uint64_t misr_seen;  // ICH_MISR_EL2 once it asked for maintenance

/// A PSCI call through SMC, which the virt board's firmware takes while the program runs at EL2.
static int64_t psci(uint64_t function, uint64_t a, uint64_t b) {
    register uint64_t x0 __asm__("x0") = function;
    register uint64_t x1 __asm__("x1") = a;
    register uint64_t x2 __asm__("x2") = b;
    register uint64_t x3 __asm__("x3") = 0;
    __asm__ volatile("smc #0" : "+r"(x0) : "r"(x1), "r"(x2), "r"(x3) : "memory");
    return (int64_t)x0;
}

static bool maintenance_pending_on_cpu1(void) {
    return MMIO32(GICR + GICR_STRIDE + GICR_ISPENDR0) & (1u << MAINTENANCE_PPI);
}

static void wait_for_start(uint32_t count) {
    while (__atomic_load_n(&starts, __ATOMIC_ACQUIRE) != count) {
        __asm__ volatile("yield");
    }
}

static void wait_until_cpu1_is_off(void) {
    while (psci(PSCI_AFFINITY_INFO, 1, 0) != AFFINITY_OFF) {
        __asm__ volatile("yield");
    }
}

void secondary_main(unsigned cpu) {
    if (cpu != 1) {
        return;
    }
    hcr_seen = READ_SYSREG(S3_4_C12_C11_0);  // ICH_HCR_EL2
    if (__atomic_load_n(&starts, __ATOMIC_RELAXED) == 0) {
        WRITE_SYSREG(S3_4_C12_C11_0, ICH_HCR_EN | ICH_HCR_UIE);
        misr_seen = READ_SYSREG(S3_4_C12_C11_2);  // ICH_MISR_EL2
        __atomic_store_n(&starts, 1, __ATOMIC_RELEASE);
        psci(PSCI_CPU_OFF, 0, 0);
        for (;;) {
        }
    }
    __atomic_store_n(&starts, 2, __ATOMIC_RELEASE);
}

int main(void) {
    CHECK_EQ(READ_SYSREG(CurrentEL) >> 2, 2);
    CHECK_EQ(psci(PSCI_CPU_ON, 1, (uintptr_t)_start), 0);
    wait_for_start(1);
    CHECK_EQ(misr_seen & ICH_MISR_U, ICH_MISR_U);
    wait_until_cpu1_is_off();
    // Switching off resets nothing: the request stands, and so does its line.
    CHECK(maintenance_pending_on_cpu1());

    CHECK_EQ(psci(PSCI_CPU_ON, 1, (uintptr_t)_start), 0);
    wait_for_start(2);
    CHECK_EQ(hcr_seen, 0);
    CHECK(!maintenance_pending_on_cpu1());
    print("maintenance reset checks passed\n");
    return 0;
}
