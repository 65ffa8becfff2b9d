// The system side of a Cortex-M4: the special registers through MRS, MSR and CPS, privilege, a MemManage fault
// from the MPU, and the lazy stacking of the FP registers by an exception, also into a stack that the MPU has made
// read-only meanwhile. Prints what it saw.

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define REG(addr) (*(volatile uint32_t*)(addr))
#define REG8(addr) (*(volatile uint8_t*)(addr))

#define SCB_ICSR REG(0xe000ed04)
#define SCB_SHPR_PENDSV REG8(0xe000ed22)
#define SCB_SHCSR REG(0xe000ed24)
#define SCB_CFSR REG(0xe000ed28)
#define SCB_MMFAR REG(0xe000ed34)
#define SCB_CPACR REG(0xe000ed88)
#define MPU_TYPE REG(0xe000ed90)
#define MPU_CTRL REG(0xe000ed94)
#define MPU_RNR REG(0xe000ed98)
#define MPU_RBAR REG(0xe000ed9c)
#define MPU_RASR REG(0xe000eda0)
#define FPCCR REG(0xe000ef34)
#define FPCAR REG(0xe000ef38)

#define READ_SPECIAL(name)                                 \
    ({                                                     \
        uint32_t value_;                                   \
        __asm__ volatile("mrs %0, " #name : "=r"(value_)); \
        value_;                                            \
    })
#define WRITE_SPECIAL(name, value) __asm__ volatile("msr " #name ", %0" ::"r"(value) : "memory")

static uint32_t guarded[1024] __attribute__((aligned(4096)));

static volatile uint32_t memfaults, fault_status, fault_address;
static volatile uint32_t pendsv_fpccr_before, pendsv_fpccr_after, pendsv_exc_return, pendsv_fpcar;
static volatile uint32_t pendsv_saved_s0, pendsv_saved_s15;
/// Set while the lazy preservation is to fault: PendSV makes the thread's stack read-only before its first FP
/// instruction, and the MemManage handler lifts that again and lets the instruction run once more.
static volatile bool lazy_fault_test;
static volatile uint32_t lazy_fault_fpccr;

void memmanage_c(uint32_t* frame) {
    memfaults++;
    fault_status = SCB_CFSR & 0xff;
    fault_address = SCB_MMFAR;
    SCB_CFSR = 0xff;
    if (lazy_fault_test) {
        lazy_fault_fpccr = FPCCR;
        MPU_CTRL = 0;
        __asm__ volatile("dsb\n isb");
        return;
    }
    frame[6] += 2;  // Past the 16-bit store that faulted.
}

__attribute__((naked)) void memmanage_handler(void) { __asm__ volatile("mrs r0, msp\n b memmanage_c\n"); }

void svc_handler(void) {
    // Back to privileged thread mode.
    WRITE_SPECIAL(control, READ_SPECIAL(control) & ~1u);
}

void pendsv_handler(void) {
    uint32_t lr;
    __asm__ volatile("mov %0, lr" : "=r"(lr));
    pendsv_exc_return = lr;
    pendsv_fpccr_before = FPCCR;
    pendsv_fpcar = FPCAR;
    if (lazy_fault_test) {
        MPU_CTRL = 5;  // the region that is read-only at both levels holds the thread's stack
        __asm__ volatile("dsb\n isb");
    }
    // The first FP instruction here saves the thread's registers into the space reserved for them.
    __asm__ volatile("vmov s0, %0\n vmov s15, %0\n" ::"r"(0xdeadbeef) : "s0", "s15");
    pendsv_fpccr_after = FPCCR;
    // The reserved space at FPCAR now holds S0-S15 of the thread.
    pendsv_saved_s0 = ((volatile uint32_t*)pendsv_fpcar)[0];
    pendsv_saved_s15 = ((volatile uint32_t*)pendsv_fpcar)[15];
}

static void fault_handler(void) {
    printf("unexpected fault: cfsr %08lx\n", (unsigned long)SCB_CFSR);
    exit(99);
}

extern void _start(void);

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    (void (*)(void))0x20400000,
    _start,
    fault_handler,
    fault_handler,
    memmanage_handler,
    fault_handler,
    fault_handler,
    0,
    0,
    0,
    0,
    svc_handler,
    fault_handler,
    0,
    pendsv_handler,
    fault_handler,
};

static void special_registers(void) {
    WRITE_SPECIAL(basepri, 0x40u);
    printf("basepri %02lx\n", (unsigned long)READ_SPECIAL(basepri));
    WRITE_SPECIAL(basepri_max, 0x80u);  // Lower priority than what is there: ignored.
    printf("basepri_max %02lx\n", (unsigned long)READ_SPECIAL(basepri));
    WRITE_SPECIAL(basepri, 0u);
    __asm__ volatile("cpsid i");
    printf("primask after cpsid %lu\n", (unsigned long)READ_SPECIAL(primask));
    __asm__ volatile("cpsie i");
    __asm__ volatile("cpsid f");
    printf("faultmask after cpsid %lu\n", (unsigned long)READ_SPECIAL(faultmask));
    __asm__ volatile("cpsie f");
    uint32_t apsr;
    __asm__ volatile("cmp %1, %1\n mrs %0, apsr" : "=r"(apsr) : "r"(1) : "cc");
    printf("apsr flags %lx\n", (unsigned long)(apsr >> 28));

    // The process stack, then unprivileged thread mode, where MSR of the masks and CPS do nothing.
    static uint32_t process_stack[256];
    WRITE_SPECIAL(psp, (uint32_t)&process_stack[256]);
    WRITE_SPECIAL(control, 2u);
    __asm__ volatile("isb");
    printf("control %lx, on the process stack %d\n", (unsigned long)READ_SPECIAL(control),
           READ_SPECIAL(msp) != (uint32_t)&process_stack[256]);
    WRITE_SPECIAL(control, 3u);
    __asm__ volatile("isb");
    WRITE_SPECIAL(basepri, 0x20u);
    __asm__ volatile("cpsid i");
    const uint32_t unprivileged_basepri = READ_SPECIAL(basepri);
    const uint32_t unprivileged_primask = READ_SPECIAL(primask);
    __asm__ volatile("svc #0");
    printf("unprivileged: basepri %lu primask %lu, control after svc %lx\n", (unsigned long)unprivileged_basepri,
           (unsigned long)unprivileged_primask, (unsigned long)READ_SPECIAL(control));
    WRITE_SPECIAL(control, 0u);
    __asm__ volatile("isb");
}

static void mpu(void) {
    printf("mpu regions %lu\n", (unsigned long)((MPU_TYPE >> 8) & 0xff));
    guarded[0] = 5;
    SCB_SHCSR |= 1u << 16;  // MemManage faults enabled
    MPU_RNR = 0;
    MPU_RBAR = (uint32_t)guarded;
    MPU_RASR = 6u << 24 | 11u << 1 | 1u;  // 4 KiB, read-only at both levels
    MPU_CTRL = 5;                         // on, with the default map for privileged accesses elsewhere
    __asm__ volatile("dsb\n isb");
    uint32_t* target = guarded;
    __asm__ volatile("str %1, [%0]" ::"l"(target), "l"(7u) : "memory");
    printf("memmanage faults %lu status %02lx at guarded %d, value %lu\n", (unsigned long)memfaults,
           (unsigned long)fault_status, fault_address == (uint32_t)guarded, (unsigned long)guarded[0]);
    MPU_CTRL = 0;
    __asm__ volatile("dsb\n isb");
    guarded[0] = 9;
    printf("after the mpu is off %lu\n", (unsigned long)guarded[0]);
}

static void lazy_fp(void) {
    printf("aspen and lspen %lx\n", (unsigned long)(FPCCR >> 30));
    uint32_t s0, s15;
    __asm__ volatile("vmov s0, %2\n vmov s15, %3\n"
                     "str %5, [%4]\n dsb\n isb\n"  // PendSV, taken at once
                     "vmov %0, s0\n vmov %1, s15\n"
                     : "=r"(s0), "=r"(s15)
                     : "r"(0x11111111), "r"(0x22222222), "r"(&SCB_ICSR), "r"(1u << 28)
                     : "s0", "s15", "memory");
    printf("exc_return %08lx fpcar set %d\n", (unsigned long)pendsv_exc_return, pendsv_fpcar != 0);
    printf("lspact before %lu after %lu\n", (unsigned long)(pendsv_fpccr_before & 1),
           (unsigned long)(pendsv_fpccr_after & 1));
    printf("thread fp registers %08lx %08lx, saved at fpcar %08lx %08lx\n", (unsigned long)s0, (unsigned long)s15,
           (unsigned long)pendsv_saved_s0, (unsigned long)pendsv_saved_s15);
    printf("fpca %lu\n", (unsigned long)((READ_SPECIAL(control) >> 2) & 1));
}

// The same from the process stack in the guarded page, which the MPU makes read-only before PendSV's first FP
// instruction: the preservation fails with MLSPERR, the MemManage fault preempts PendSV, which is of lower priority,
// before the instruction, and once it returned the instruction preserves the registers after all.
static void lazy_fp_fault(void) {
    memfaults = 0;
    lazy_fault_test = true;
    SCB_SHPR_PENDSV = 0x80;
    WRITE_SPECIAL(psp, (uint32_t)&guarded[1024]);
    WRITE_SPECIAL(control, 2u);
    __asm__ volatile("isb");
    uint32_t s0, s15;
    __asm__ volatile("vmov s0, %2\n vmov s15, %3\n"
                     "str %5, [%4]\n dsb\n isb\n"
                     "vmov %0, s0\n vmov %1, s15\n"
                     : "=r"(s0), "=r"(s15)
                     : "r"(0x33333333), "r"(0x44444444), "r"(&SCB_ICSR), "r"(1u << 28)
                     : "s0", "s15", "memory");
    WRITE_SPECIAL(control, READ_SPECIAL(control) & ~2u);
    __asm__ volatile("isb");
    lazy_fault_test = false;
    printf("lazy fp fault: memmanage faults %lu status %02lx, lspact then %lu, fpcar in the guarded page %d\n",
           (unsigned long)memfaults, (unsigned long)fault_status, (unsigned long)(lazy_fault_fpccr & 1),
           pendsv_fpcar >= (uint32_t)guarded && pendsv_fpcar < (uint32_t)&guarded[1024]);
    printf("lazy fp fault: lspact after %lu, thread fp registers %08lx %08lx, saved at fpcar %08lx %08lx\n",
           (unsigned long)(pendsv_fpccr_after & 1), (unsigned long)s0, (unsigned long)s15,
           (unsigned long)pendsv_saved_s0, (unsigned long)pendsv_saved_s15);
}

int main(void) {
    // The C library's formatting uses the FPU.
    SCB_CPACR |= 0xfu << 20;
    __asm__ volatile("dsb\n isb");
    special_registers();
    mpu();
    lazy_fp();
    lazy_fp_fault();
    return 3;
}
