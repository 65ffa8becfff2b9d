// The MPU of a Cortex-M33 in Secure state: a read-only region refuses a store with a MemManage fault, a region
// that forbids execution refuses a branch, and code that runs on into such a region stops at its first word there,
// and other addresses keep the default map.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define REG(addr) (*(volatile uint32_t*)(addr))

#define SCB_SHCSR REG(0xe000ed24)
#define SCB_CFSR REG(0xe000ed28)
#define SCB_MMFAR REG(0xe000ed34)
#define MPU_TYPE REG(0xe000ed90)
#define MPU_CTRL REG(0xe000ed94)
#define MPU_RNR REG(0xe000ed98)
#define MPU_RBAR REG(0xe000ed9c)
#define MPU_RLAR REG(0xe000eda0)
#define MPU_MAIR0 REG(0xe000edc0)

static uint32_t guarded[256] __attribute__((aligned(1024)));
static volatile uint32_t faults, status, address;

void memmanage_c(uint32_t* frame) {
    faults++;
    status = SCB_CFSR & 0xff;
    address = SCB_MMFAR;
    SCB_CFSR = 0xff;
    if (status & 1) {  // IACCVIOL: return to the caller of the function that could not run
        frame[6] = frame[5] & ~1u;
    } else {
        frame[6] += 2;  // past the 16-bit store
    }
}

__attribute__((naked)) void memmanage_handler(void) { __asm__ volatile("mrs r0, msp\n b memmanage_c\n"); }

extern void _start(void);

static void fault(void) {
    printf("fault: cfsr %08lx\n", (unsigned long)SCB_CFSR);
    exit(99);
}

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    (void (*)(void))0x30008000,
    _start,
    fault,
    fault,
    memmanage_handler,
    fault,
    fault,
    fault,
    0,
    0,
    0,
    fault,
    fault,
    0,
    fault,
    fault,
};

/// Code copied into the guarded page, where it may not run.
static uint16_t code[2] __attribute__((aligned(1024)));
/// Code whose first 32 bytes may run and whose next 32 may not: regions far smaller than a page.
static uint16_t slide[32] __attribute__((aligned(1024)));

int main(void) {
    printf("mpu regions %lu\n", (unsigned long)((MPU_TYPE >> 8) & 0xff));
    guarded[0] = 5;
    SCB_SHCSR |= 1u << 16;
    MPU_MAIR0 = 0xff;  // attribute 0: normal memory
    MPU_RNR = 0;
    MPU_RBAR = (uint32_t)guarded | 3u << 1;  // read-only at both levels
    MPU_RLAR = ((uint32_t)guarded + sizeof guarded - 32) | 1;
    MPU_RNR = 1;
    MPU_RBAR = (uint32_t)code | 1u;  // XN
    MPU_RLAR = ((uint32_t)code + 1024 - 32) | 1;
    code[0] = 0x4770;  // bx lr
    MPU_CTRL = 5;
    __asm__ volatile("dsb\n isb");
    uint32_t* target = guarded;
    __asm__ volatile("str %1, [%0]" ::"l"(target), "l"(7u) : "memory");
    printf("store: faults %lu status %02lx at guarded %d, value %lu\n", (unsigned long)faults, (unsigned long)status,
           address == (uint32_t)guarded, (unsigned long)guarded[0]);
    ((void (*)(void))((uint32_t)code | 1))();
    printf("branch: faults %lu status %02lx\n", (unsigned long)faults, (unsigned long)status);
    for (int i = 0; i < 16; i++) {
        slide[i] = 0xbf00;  // nop
    }
    slide[16] = 0x2007;  // movs r0, #7
    slide[17] = 0x4770;  // bx lr
    MPU_RNR = 2;
    MPU_RBAR = (uint32_t)slide;
    MPU_RLAR = (uint32_t)slide | 1;
    MPU_RNR = 3;
    MPU_RBAR = ((uint32_t)slide + 32) | 1u;  // XN
    MPU_RLAR = ((uint32_t)slide + 32) | 1;
    __asm__ volatile("dsb\n isb");
    ((void (*)(void))((uint32_t)slide | 1))();
    printf("slide: faults %lu status %02lx\n", (unsigned long)faults, (unsigned long)status);
    MPU_CTRL = 0;
    __asm__ volatile("dsb\n isb");
    guarded[0] = 9;
    printf("after the mpu is off %lu\n", (unsigned long)guarded[0]);
    return 8;
}
