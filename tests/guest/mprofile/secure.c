// The secure side of a program for the MPS2 AN505 board: it splits the address space between the security states,
// opens UART0 to non-secure software, and calls the non-secure image, which calls back through a secure gateway.

#include <arm_cmse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define REG(addr) (*(volatile uint32_t*)(addr))

#define SAU_CTRL REG(0xe000edd0)
#define SAU_RNR REG(0xe000edd8)
#define SAU_RBAR REG(0xe000eddc)
#define SAU_RLAR REG(0xe000ede0)
#define SFSR REG(0xe000ede4)
#define NSCCFG REG(0x50080014)
#define SECPPCINTSTAT REG(0x50080020)
#define SECPPCINTCLR REG(0x50080024)
#define SECPPCINTEN REG(0x50080028)
#define APBNSPPCEXP1 REG(0x50080084)
#define MPC0_BLK_IDX REG(0x58007018)
#define MPC0_BLK_LUT REG(0x5800701c)

/// Where the non-secure image starts, and the top of its stack.
#define NS_IMAGE 0x00200000u
#define NS_STACK 0x00300000u

extern void _start(void);

static void fault(void) {
    printf("fault: sfsr %08lx\n", (unsigned long)SFSR);
    exit(99);
}

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    (void (*)(void))0x30008000,
    _start,
    fault,
    fault,
    fault,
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

typedef int __attribute__((cmse_nonsecure_call)) (*ns_entry)(int);

int main(void) {
    // The upper 2 MiB of ssram-0 and the non-secure peripherals are non-secure; the gateways' region is non-secure
    // callable.
    SAU_RNR = 0;
    SAU_RBAR = NS_IMAGE;
    SAU_RLAR = 0x003fffe0 | 1;
    SAU_RNR = 1;
    SAU_RBAR = 0x10100000;
    SAU_RLAR = 0x101fffe0 | 3;
    SAU_RNR = 2;
    SAU_RBAR = 0x40000000;
    SAU_RLAR = 0x4fffffe0 | 1;
    SAU_CTRL = 1;
    NSCCFG = 1;
    // The memory protection controller of ssram-0 agrees: 1 KiB blocks, 32 to a word of its table.
    MPC0_BLK_IDX = 64;
    for (int i = 64; i < 128; i++) {
        MPC0_BLK_LUT = 0xffffffff;
    }
    __asm__ volatile("msr msp_ns, %0\n dsb\n isb" ::"r"(NS_STACK));
    SECPPCINTEN = 1u << 5;  // the APB expansion PPC 1, in front of the UARTs

    ns_entry call = (ns_entry)cmse_nsfptr_create(NS_IMAGE);
    printf("first call %d\n", call(5));
    printf("uart blocked %d\n", (SECPPCINTSTAT >> 5) & 1);
    SECPPCINTCLR = 1u << 5;
    printf("after clear %d\n", (SECPPCINTSTAT >> 5) & 1);
    APBNSPPCEXP1 = 1u << 5;  // UART0 non-secure
    printf("second call %d\n", call(7));
    printf("uart blocked %d\n", (SECPPCINTSTAT >> 5) & 1);
    cmse_address_info_t secure = cmse_TT((void*)0x10000000);
    cmse_address_info_t nonsecure = cmse_TT((void*)NS_IMAGE);
    printf("tt: secure %d region %d, non-secure %d region %d\n", secure.flags.secure, secure.flags.idau_region,
           nonsecure.flags.secure, nonsecure.flags.idau_region);
    return 4;
}
