// SVC, SysTick, an external interrupt and PendSV at four priorities: each exception must preempt exactly the
// ones of lower priority, and the order in which the handlers ran is printed. Also says hello through UART0.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define REG(addr) (*(volatile uint32_t*)(addr))
#define REG8(addr) (*(volatile uint8_t*)(addr))

#define SYST_CSR REG(0xe000e010)
#define SYST_RVR REG(0xe000e014)
#define SYST_CVR REG(0xe000e018)
#define NVIC_ISER0 REG(0xe000e100)
#define NVIC_ISPR0 REG(0xe000e200)
#define NVIC_IPR0 REG8(0xe000e400)
#define SCB_ICSR REG(0xe000ed04)
#define SCB_SHPR_SVC REG8(0xe000ed1f)
#define SCB_SHPR_PENDSV REG8(0xe000ed22)
#define SCB_SHPR_SYSTICK REG8(0xe000ed23)

#define UART0_DATA REG(0x40004000)
#define UART0_STATE REG(0x40004004)
#define UART0_CTRL REG(0x40004008)
#define UART0_BAUDDIV REG(0x40004010)

static volatile int order[16];
static volatile int count;

static void record(int what) { order[count++] = what; }

void svc_handler(void) { record(11); }

void systick_handler(void) {
    SYST_CSR = 0;
    SCB_ICSR = 1u << 25;  // A tick that came before the timer stopped pends SysTick again: drop it.
    record(15);
    NVIC_ISPR0 = 1;  // Priority 0x40 above SysTick's 0x80: taken at once.
    record(151);
    SCB_ICSR = 1u << 28;  // PendSV at 0xc0 waits until SysTick returns.
    record(152);
}

void irq0_handler(void) { record(16); }

void pendsv_handler(void) { record(14); }

static void fault_handler(void) {
    printf("unexpected fault\n");
    exit(99);
}

extern void _start(void);

__attribute__((section(".vectors"), used)) void (*const vectors[17])(void) = {
    (void (*)(void))0x20400000,
    _start,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    0,
    0,
    0,
    svc_handler,
    fault_handler,
    0,
    pendsv_handler,
    systick_handler,
    irq0_handler,
};

static void uart_puts(const char* s) {
    UART0_BAUDDIV = 16;
    UART0_CTRL = 1;
    for (; *s; s++) {
        while (UART0_STATE & 1) {
        }
        UART0_DATA = (uint8_t)*s;
    }
}

int main(void) {
    uart_puts("uart0 says hello\n");
    SCB_SHPR_SVC = 0x20;
    NVIC_IPR0 = 0x40;
    SCB_SHPR_SYSTICK = 0x80;
    SCB_SHPR_PENDSV = 0xc0;
    NVIC_ISER0 = 1;

    __asm__ volatile("svc #0");
    SYST_RVR = 1000;
    SYST_CVR = 0;
    SYST_CSR = 7;
    while (count < 6) {
    }
    printf("order:");
    for (int i = 0; i < count; i++) {
        printf(" %d", order[i]);
    }
    printf("\n");
    return 5;
}
