// An application SoC's UART, timer and interrupt controller from bare metal: prints a greeting, takes five periodic
// interrupts of the SoC's own timer and says so. The SoC is described by the -D options of the build:
//   UART_16550 or UART_IMX, with UART_BASE                  the console UART
//   TIMER_NPCM7XX, TIMER_IMX_EPIT or TIMER_IMX_GPT, with TIMER_BASE, TIMER_IRQ and TIMER_LOAD (ticks a millisecond)
//   INTC_GIC with GICD_BASE and GICC_BASE, or INTC_AVIC with INTC_BASE
//   VECTORS_AT_0                                             the core has no VBAR: the vectors are copied to 0
//   POLL_INTERRUPTS                                          the core has no writable vectors: the program polls the
//                                                            interrupt controller with interrupts masked

#include "irq_vectors.h"

#if defined(UART_16550)
// Registers four bytes apart.
enum { UART_THR = 0x00, UART_LSR = 0x14, LSR_THRE = 1 << 5 };
static void uart_putc(char c) {
    while (!(MMIO32(UART_BASE + UART_LSR) & LSR_THRE)) {
    }
    MMIO32(UART_BASE + UART_THR) = (uint8_t)c;
}
static void uart_init(void) {}
#elif defined(UART_IMX)
enum { UTXD = 0x40, UCR1 = 0x80, UCR2 = 0x84, USR1 = 0x94, USR1_TRDY = 1 << 13 };
static void uart_putc(char c) {
    while (!(MMIO32(UART_BASE + USR1) & USR1_TRDY)) {
    }
    MMIO32(UART_BASE + UTXD) = (uint8_t)c;
}
static void uart_init(void) {
    MMIO32(UART_BASE + UCR1) = 1;       // UARTEN
    MMIO32(UART_BASE + UCR2) = 0x4027;  // not in reset, transmitter and receiver on, 8 bits
}
#else
#error "no UART given"
#endif

#include "uart_text.h"

#if defined(TIMER_NPCM7XX)
// Timer 0 of a timer module: initial count, control with prescaler 0, and the shared status.
enum { TCSR0 = 0x00, TICR0 = 0x08, TISR = 0x18 };
enum { TCSR_CEN = 1u << 30, TCSR_IE = 1u << 29, TCSR_PERIODIC = 1u << 27 };
static void timer_start(void) {
    MMIO32(TIMER_BASE + TICR0) = TIMER_LOAD;
    MMIO32(TIMER_BASE + TCSR0) = TCSR_CEN | TCSR_IE | TCSR_PERIODIC;
}
static void timer_stop(void) { MMIO32(TIMER_BASE + TCSR0) = 0; }
static void timer_ack(void) { MMIO32(TIMER_BASE + TISR) = 1; }
#elif defined(TIMER_IMX_EPIT)
// Reload mode from the load register, compare at 0, on the peripheral clock.
enum { EPIT_CR = 0x00, EPIT_SR = 0x04, EPIT_LR = 0x08, EPIT_CMPR = 0x0c };
enum { CR_EN = 1, CR_ENMOD = 2, CR_OCIEN = 4, CR_RLD = 8, CR_CLKSRC_IPG = 1 << 24 };
static void timer_start(void) {
    MMIO32(TIMER_BASE + EPIT_CR) = CR_CLKSRC_IPG | CR_RLD;
    MMIO32(TIMER_BASE + EPIT_LR) = TIMER_LOAD;
    MMIO32(TIMER_BASE + EPIT_CMPR) = 0;
    MMIO32(TIMER_BASE + EPIT_CR) = CR_CLKSRC_IPG | CR_RLD | CR_OCIEN | CR_ENMOD | CR_EN;
}
static void timer_stop(void) { MMIO32(TIMER_BASE + EPIT_CR) = 0; }
static void timer_ack(void) { MMIO32(TIMER_BASE + EPIT_SR) = 1; }
#elif defined(TIMER_IMX_GPT)
// Restart mode at the first compare, on the peripheral clock.
enum { GPT_CR = 0x00, GPT_SR = 0x08, GPT_IR = 0x0c, GPT_OCR1 = 0x10 };
enum { CR_EN = 1, CR_ENMOD = 2, CR_CLKSRC_IPG = 1 << 6 };
static void timer_start(void) {
    MMIO32(TIMER_BASE + GPT_CR) = CR_CLKSRC_IPG;
    MMIO32(TIMER_BASE + GPT_IR) = 1;
    MMIO32(TIMER_BASE + GPT_OCR1) = TIMER_LOAD;
    MMIO32(TIMER_BASE + GPT_CR) = CR_CLKSRC_IPG | CR_ENMOD | CR_EN;
}
static void timer_stop(void) { MMIO32(TIMER_BASE + GPT_CR) = 0; }
static void timer_ack(void) { MMIO32(TIMER_BASE + GPT_SR) = 1; }
#else
#error "no timer given"
#endif

static volatile unsigned ticks;
static volatile unsigned spurious;

#if defined(INTC_GIC)
#elif defined(INTC_AVIC)
// The AVIC's normal interrupt enables and the number of the highest pending one.
enum { AVIC_INTCNTL = 0x00, AVIC_INTENNUM = 0x08, AVIC_NIVECSR = 0x40 };
static void intc_init(void) {
    MMIO32(INTC_BASE + AVIC_INTCNTL) = 0;
    MMIO32(INTC_BASE + AVIC_INTENNUM) = TIMER_IRQ;
}
static unsigned intc_pending(void) { return (MMIO32(INTC_BASE + AVIC_NIVECSR) >> 16) == TIMER_IRQ; }
static void intc_done(void) {}
#else
#error "no interrupt controller given"
#endif

void irq_handler(void) {
    if (intc_pending()) {
        // The fifth stops the timer before its acknowledgement: a period that ends between the two, when the host
        // holds the vCPU back for longer than one, would raise the line again and let a sixth in.
        if (ticks == 4) {
            timer_stop();
        }
        timer_ack();
        ticks++;
    } else {
        spurious++;
    }
    intc_done();
}

#ifndef POLL_INTERRUPTS
static void install_vectors(void) {
#ifdef VECTORS_AT_0
    copy_vectors_to_0();
#else
    // Low vectors at VBAR, whatever the reset left in SCTLR.V.
    uint32_t sctlr;
    __asm__ volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(sctlr));
    sctlr &= ~(1u << 13);
    __asm__ volatile("mcr p15, 0, %0, c1, c0, 0\n"
                     "isb\n" ::"r"(sctlr));
    set_vbar();
#endif
    set_irq_stack();
}
#endif

int main(void) {
    uart_init();
    uart_puts("SoC UART says hello\n");
#ifdef POLL_INTERRUPTS
    intc_init();
    timer_start();
    while (ticks < 5) {
        if (intc_pending()) {
            timer_ack();
            ticks++;
        }
        intc_done();
    }
#else
    install_vectors();
    intc_init();
    timer_start();
    enable_irqs();
    while (ticks < 5) {
        __asm__ volatile("" ::: "memory");
    }
#endif
    timer_stop();
    uart_puts("timer interrupts: ");
    uart_putu(ticks);
    uart_puts(", spurious: ");
    uart_putu(spurious);
    uart_puts("\n");
    print("done\n");
    return 0;
}
