// A board's UART, dual timer and interrupt controller from bare metal: prints a greeting on the first UART,
// takes five periodic interrupts of the first timer through the board's interrupt controller, and says so on
// the UART. The board is described by the -D options of the build:
//   UART_BASE, TIMER_BASE   the PL011 and the SP804 (or the Integrator's counter/timer module)
//   TIMER_IRQ               the timer's input on the interrupt controller
//   INTC_PL190 / INTC_GIC / INTC_INTEGRATOR, with INTC_BASE, or GICD_BASE and GICC_BASE
//   VECTORS_AT_0            the core has no VBAR: the vector table is copied to address 0

#include "guest.h"

enum { UARTDR = 0x00, UARTFR = 0x18, UARTCR = 0x30 };
enum { TIMER_LOAD = 0x00, TIMER_VALUE = 0x04, TIMER_CTRL = 0x08, TIMER_INTCLR = 0x0c, TIMER_MIS = 0x14 };
enum { CTRL_ENABLE = 1 << 7, CTRL_PERIODIC = 1 << 6, CTRL_INTEN = 1 << 5, CTRL_32BIT = 1 << 1 };

static void uart_putc(char c) {
    while (MMIO32(UART_BASE + UARTFR) & (1 << 5)) {  // transmit FIFO full
    }
    MMIO32(UART_BASE + UARTDR) = (uint8_t)c;
}

static void uart_puts(const char* text) {
    for (; *text; text++) {
        if (*text == '\n') {
            uart_putc('\r');
        }
        uart_putc(*text);
    }
}

static void uart_putu(unsigned value) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (n) {
        uart_putc(digits[--n]);
    }
}

static volatile unsigned ticks;
static volatile unsigned spurious;

#if defined(INTC_PL190)
enum { VIC_IRQSTATUS = 0x00, VIC_INTENABLE = 0x10 };
static void intc_init(void) { MMIO32(INTC_BASE + VIC_INTENABLE) = 1u << TIMER_IRQ; }
static unsigned intc_pending(void) { return MMIO32(INTC_BASE + VIC_IRQSTATUS) & (1u << TIMER_IRQ); }
static void intc_done(void) {}
#elif defined(INTC_INTEGRATOR)
enum { IC_IRQ_STATUS = 0x00, IC_IRQ_ENABLESET = 0x08 };
static void intc_init(void) { MMIO32(INTC_BASE + IC_IRQ_ENABLESET) = 1u << TIMER_IRQ; }
static unsigned intc_pending(void) { return MMIO32(INTC_BASE + IC_IRQ_STATUS) & (1u << TIMER_IRQ); }
static void intc_done(void) {}
#elif defined(INTC_GIC)
enum { GICD_CTLR = 0x000, GICD_ISENABLER = 0x100, GICD_IPRIORITYR = 0x400, GICD_ITARGETSR = 0x800 };
enum { GICC_CTLR = 0x00, GICC_PMR = 0x04, GICC_IAR = 0x0c, GICC_EOIR = 0x10 };
static unsigned last_iar;
static void intc_init(void) {
    const unsigned id = 32 + TIMER_IRQ;
    MMIO32(GICD_BASE + GICD_ISENABLER + 4 * (id / 32)) = 1u << (id % 32);
    *(volatile uint8_t*)(GICD_BASE + GICD_IPRIORITYR + id) = 0x80;
    *(volatile uint8_t*)(GICD_BASE + GICD_ITARGETSR + id) = 1;
    MMIO32(GICD_BASE + GICD_CTLR) = 1;
    MMIO32(GICC_BASE + GICC_PMR) = 0xff;
    MMIO32(GICC_BASE + GICC_CTLR) = 1;
}
static unsigned intc_pending(void) {
    last_iar = MMIO32(GICC_BASE + GICC_IAR);
    return (last_iar & 0x3ff) == 32 + TIMER_IRQ;
}
static void intc_done(void) {
    if ((last_iar & 0x3ff) != 1023) {
        MMIO32(GICC_BASE + GICC_EOIR) = last_iar;
    }
}
#else
#error "no interrupt controller given"
#endif

void irq_handler(void) {
    if (intc_pending()) {
        // The fifth interrupt stops the timer, so that none comes late. It stops it before the acknowledgement: a
        // period that ends between the two, when the host holds the vCPU back for longer than one, would raise the
        // line again.
        if (ticks == 4) {
            MMIO32(TIMER_BASE + TIMER_CTRL) = 0;
        }
        MMIO32(TIMER_BASE + TIMER_INTCLR) = 1;
        ticks++;
    } else {
        spurious++;
    }
    intc_done();
}

// The vectors: everything but IRQ stops; IRQ saves the caller's registers, runs irq_handler, and returns with
// the exception-return form of LDM, which writes the stack pointer back.
__asm__("    .section .text.vectors, \"ax\"\n"
        "    .balign 32\n"
        "vectors:\n"
        "    ldr pc, =hang\n"
        "    ldr pc, =hang\n"
        "    ldr pc, =hang\n"
        "    ldr pc, =hang\n"
        "    ldr pc, =hang\n"
        "    ldr pc, =hang\n"
        "    ldr pc, =irq_entry\n"
        "    ldr pc, =hang\n"
        "    .ltorg\n"
        "hang:\n"
        "    b hang\n"
        "irq_entry:\n"
        "    sub lr, lr, #4\n"
        "    push {r0-r3, r12, lr}\n"
        "    bl irq_handler\n"
        "    ldm sp!, {r0-r3, r12, pc}^\n"
        "    .text\n");

extern char vectors[];
static uint32_t irq_stack[256] __attribute__((aligned(8)));

static void install_vectors(void) {
#ifdef VECTORS_AT_0
    // Low vectors in RAM at 0; the literal pool follows the eight entries.
    uint32_t* to = (uint32_t*)0;
    const uint32_t* from = (const uint32_t*)vectors;
    for (int i = 0; i < 32; i++) {
        to[i] = from[i];
    }
#else
    __asm__ volatile("mcr p15, 0, %0, c12, c0, 0" ::"r"(vectors));  // VBAR
#endif
    // The IRQ mode's stack, then back to SVC with interrupts still masked.
    __asm__ volatile("mrs r1, cpsr\n"
                     "bic r2, r1, #0x1f\n"
                     "orr r2, r2, #0xd2\n"
                     "msr cpsr_c, r2\n"
                     "mov sp, %0\n"
                     "msr cpsr_c, r1\n" ::"r"(irq_stack + COUNT_OF(irq_stack))
                     : "r1", "r2", "memory");
}

static void enable_irqs(void) {
    __asm__ volatile("mrs r0, cpsr\n"
                     "bic r0, r0, #0x80\n"
                     "msr cpsr_c, r0\n" ::
                         : "r0", "memory");
}

int main(void) {
    MMIO32(UART_BASE + UARTCR) = 0x301;  // enable, transmit and receive
    uart_puts("board UART says hello\n");
#if __ARM_ARCH >= 7
    // The performance monitors, which Linux probes on every ARMv7 core: the number of event counters.
    uint32_t pmcr;
    __asm__ volatile("mrc p15, 0, %0, c9, c12, 0" : "=r"(pmcr));
    uart_puts("event counters: ");
    uart_putu((pmcr >> 11) & 0x1f);
    uart_puts("\n");
#endif
    install_vectors();
    intc_init();
    MMIO32(TIMER_BASE + TIMER_LOAD) = 1000;  // 1 ms at 1 MHz
    MMIO32(TIMER_BASE + TIMER_CTRL) = CTRL_ENABLE | CTRL_PERIODIC | CTRL_INTEN | CTRL_32BIT;
    enable_irqs();
    while (ticks < 5) {
        __asm__ volatile("" ::: "memory");
    }
    MMIO32(TIMER_BASE + TIMER_CTRL) = 0;
    uart_puts("timer interrupts: ");
    uart_putu(ticks);
    uart_puts(", spurious: ");
    uart_putu(spurious);
    uart_puts("\n");
    print("done\n");
    return 0;
}
