// The AST1030 from bare metal, without the C library: prints a greeting on UART5, takes five interrupts of timer
// 1 of the timer controller, counting at 1 MHz, through the NVIC, reports them on the UART and exits through
// semihosting. The vector table sits at 0, at the start of the SRAM.

#include <stdint.h>

#define MMIO32(address) (*(volatile uint32_t*)(uintptr_t)(address))

enum { UART_BASE = 0x7e784000, UART_THR = 0x00, UART_LSR = 0x14 };
enum { TIMER_BASE = 0x7e782000, TIMER1_RELOAD = 0x04, TIMER_CTRL = 0x30, TIMER_IRQ = 16 };
enum { STACK_TOP = 0x000c0000 };

static uint32_t semihost(uint32_t op, const void* arg) {
    register uint32_t r0 __asm__("r0") = op;
    register const void* r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

static void uart_putc(char c) {
    while (!(MMIO32(UART_BASE + UART_LSR) & (1 << 5))) {
    }
    MMIO32(UART_BASE + UART_THR) = (uint8_t)c;
}

#include "../boards/uart_text.h"

static volatile unsigned ticks;

static void timer_handler(void) { ticks++; }

static void fault_handler(void) {
    static const uint32_t exit_block[2] = {0x20026, 98};
    semihost(0x20, exit_block);
    for (;;) {
    }
}

static void reset(void) {
    uart_puts("board UART says hello\n");
    MMIO32(0xe000e100 + 4 * (TIMER_IRQ / 32)) = 1u << (TIMER_IRQ % 32);  // NVIC_ISER
    MMIO32(TIMER_BASE + TIMER1_RELOAD) = 1000;                           // 1 ms at 1 MHz
    MMIO32(TIMER_BASE + TIMER_CTRL) = 0x7;                               // enabled, 1 MHz clock, overflow interrupt
    while (ticks < 5) {
        __asm__ volatile("wfi");
    }
    MMIO32(TIMER_BASE + TIMER_CTRL) = 0;
    uart_puts("timer interrupts: 5\n");
    semihost(0x04, "done\n");
    static const uint32_t exit_block[2] = {0x20026, 0};
    semihost(0x20, exit_block);
    for (;;) {
    }
}

#define FAULT (void (*)(void)) fault_handler

__attribute__((section(".vectors"), used)) void (*const vectors[16 + TIMER_IRQ + 1])(void) = {
    [0] = (void (*)(void))STACK_TOP,  [1] = reset, [2 ... 15] = FAULT, [16 ... 16 + TIMER_IRQ - 1] = FAULT,
    [16 + TIMER_IRQ] = timer_handler,
};
