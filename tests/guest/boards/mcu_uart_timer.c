// A microcontroller board's UART, a timer and the NVIC from bare metal, without the C library: prints a
// greeting on the UART, takes five periodic interrupts of the timer, reports them on the UART and exits through
// semihosting. The board is described by the -D options of the build:
//   UART_PL011 or UART_STM32 or UART_NRF51 or UART_16550, with UART_BASE
//   TIMER_STELLARIS or TIMER_STM32 or TIMER_NRF51 or TIMER_MSS, with TIMER_BASE, TIMER_IRQ and TIMER_LOAD;
//   or TIMER_SYSTICK with TIMER_LOAD
//   STACK_TOP

#include <stdint.h>

#define MMIO32(address) (*(volatile uint32_t*)(uintptr_t)(address))

static uint32_t semihost(uint32_t op, const void* arg) {
    register uint32_t r0 __asm__("r0") = op;
    register const void* r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

// ---- The UART ----

#if defined(UART_PL011)
static void uart_init(void) { MMIO32(UART_BASE + 0x30) = 0x301; }
static void uart_putc(char c) {
    while (MMIO32(UART_BASE + 0x18) & (1 << 5)) {
    }
    MMIO32(UART_BASE + 0x00) = (uint8_t)c;
}
#elif defined(UART_STM32)
static void uart_init(void) { MMIO32(UART_BASE + 0x0c) = (1 << 13) | (1 << 3); }  // UE, TE
static void uart_putc(char c) {
    while (!(MMIO32(UART_BASE + 0x00) & (1 << 7))) {  // TXE
    }
    MMIO32(UART_BASE + 0x04) = (uint8_t)c;
}
#elif defined(UART_NRF51)
static void uart_init(void) {
    MMIO32(UART_BASE + 0x500) = 4;  // ENABLE
    MMIO32(UART_BASE + 0x008) = 1;  // TASKS_STARTTX
}
static void uart_putc(char c) {
    MMIO32(UART_BASE + 0x11c) = 0;  // EVENTS_TXDRDY
    MMIO32(UART_BASE + 0x51c) = (uint8_t)c;
    while (!MMIO32(UART_BASE + 0x11c)) {
    }
}
#elif defined(UART_16550)
static void uart_init(void) {}
static void uart_putc(char c) {
    while (!(MMIO32(UART_BASE + 0x14) & (1 << 5))) {  // LSR.THRE, registers a word apart
    }
    MMIO32(UART_BASE + 0x00) = (uint8_t)c;
}
#else
#error "no UART given"
#endif

#include "uart_text.h"

// ---- The timer ----

static volatile unsigned ticks;

#if defined(TIMER_STELLARIS)
static void timer_start(void) {
    MMIO32(TIMER_BASE + 0x00) = 0;           // GPTMCFG: one 32-bit timer
    MMIO32(TIMER_BASE + 0x04) = 2;           // GPTMTAMR: periodic
    MMIO32(TIMER_BASE + 0x28) = TIMER_LOAD;  // GPTMTAILR
    MMIO32(TIMER_BASE + 0x18) = 1;           // GPTMIMR: time-out
    MMIO32(TIMER_BASE + 0x0c) = 1;           // GPTMCTL: enable
}
static void timer_stop(void) { MMIO32(TIMER_BASE + 0x0c) = 0; }
static void timer_ack(void) { MMIO32(TIMER_BASE + 0x24) = 1; }
#elif defined(TIMER_STM32)
static void timer_start(void) {
    MMIO32(TIMER_BASE + 0x28) = 0;           // PSC
    MMIO32(TIMER_BASE + 0x2c) = TIMER_LOAD;  // ARR
    MMIO32(TIMER_BASE + 0x0c) = 1;           // DIER: update
    MMIO32(TIMER_BASE + 0x00) = 1;           // CR1: enable
}
static void timer_stop(void) { MMIO32(TIMER_BASE + 0x00) = 0; }
static void timer_ack(void) { MMIO32(TIMER_BASE + 0x10) = 0; }  // SR
#elif defined(TIMER_NRF51)
static void timer_start(void) {
    MMIO32(TIMER_BASE + 0x504) = 0;           // MODE: timer
    MMIO32(TIMER_BASE + 0x508) = 3;           // BITMODE: 32 bits
    MMIO32(TIMER_BASE + 0x510) = 4;           // PRESCALER: 1 MHz
    MMIO32(TIMER_BASE + 0x540) = TIMER_LOAD;  // CC[0]
    MMIO32(TIMER_BASE + 0x200) = 1;           // SHORTS: COMPARE0 clears
    MMIO32(TIMER_BASE + 0x304) = 1 << 16;     // INTENSET: COMPARE0
    MMIO32(TIMER_BASE + 0x000) = 1;           // TASKS_START
}
static void timer_stop(void) { MMIO32(TIMER_BASE + 0x004) = 1; }
static void timer_ack(void) { MMIO32(TIMER_BASE + 0x140) = 0; }
#elif defined(TIMER_MSS)
static void timer_start(void) {
    MMIO32(TIMER_BASE + 0x04) = TIMER_LOAD;  // load
    MMIO32(TIMER_BASE + 0x0c) = 1 | 4;       // enable, interrupt, periodic
}
static void timer_stop(void) { MMIO32(TIMER_BASE + 0x0c) = 0; }
static void timer_ack(void) { MMIO32(TIMER_BASE + 0x10) = 1; }
#elif defined(TIMER_SYSTICK)
static void timer_start(void) {
    MMIO32(0xe000e014) = TIMER_LOAD;  // SYST_RVR
    MMIO32(0xe000e018) = 0;           // SYST_CVR
    MMIO32(0xe000e010) = 1 | 2 | 4;   // SYST_CSR: enable, interrupt, the CPU clock
}
// A wrap before the stop leaves SysTick pending: ICSR.PENDSTCLR takes that back.
static void timer_stop(void) {
    MMIO32(0xe000e010) = 0;
    MMIO32(0xe000ed04) = 1u << 25;
}
static void timer_ack(void) {}
#else
#error "no timer given"
#endif

// The count stops at five, but the timer goes on until the main loop stops it: an interrupt that comes between the
// loop's test of the count and its WFI would otherwise be the last one, and the WFI would wait for ever.
static void timer_handler(void) {
    timer_ack();
    if (ticks < 5) {
        ticks++;
    }
}

// ---- Start ----

static void fault_handler(void) {
    static const uint32_t exit_block[2] = {0x20026, 98};
    semihost(0x20, exit_block);
    for (;;) {
    }
}

static void reset(void) {
    uart_init();
    uart_puts("board UART says hello\n");
#ifndef TIMER_SYSTICK
    MMIO32(0xe000e100 + 4 * (TIMER_IRQ / 32)) = 1u << (TIMER_IRQ % 32);  // NVIC_ISER
#endif
    timer_start();
    while (ticks < 5) {
        __asm__ volatile("wfi");
    }
    timer_stop();
    uart_puts("timer interrupts: ");
    uart_putu(ticks);
    uart_puts("\n");
    semihost(0x04, "done\n");
    static const uint32_t exit_block[2] = {0x20026, 0};
    semihost(0x20, exit_block);
    for (;;) {
    }
}

#define FAULT (void (*)(void)) fault_handler

#ifdef TIMER_SYSTICK
__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    [0] = (void (*)(void))STACK_TOP,
    [1] = reset,
    [2 ... 14] = FAULT,
    [15] = timer_handler,
};
#else
__attribute__((section(".vectors"), used)) void (*const vectors[16 + TIMER_IRQ + 1])(void) = {
    [0] = (void (*)(void))STACK_TOP,  [1] = reset, [2 ... 15] = FAULT, [16 ... 16 + TIMER_IRQ - 1] = FAULT,
    [16 + TIMER_IRQ] = timer_handler,
};
#endif
