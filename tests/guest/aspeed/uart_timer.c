// An Aspeed BMC SoC from bare metal: prints a greeting on UART5, takes five interrupts of timer 1 of the timer
// controller, counting at 1 MHz, through the SoC's interrupt controller, and says so on the UART. The build's -D
// options choose the interrupt controller:
//   INTC_VIC            the AST2400 and AST2500 vectored controller, at VIC_BASE
//   INTC_GIC            the AST2600's GIC, at GICD_BASE and GICC_BASE
// and give UART_BASE, TIMER_BASE and TIMER_IRQ.

#include "guest.h"

enum { UART_THR = 0x00, UART_LSR = 0x14 };
enum { TIMER1_RELOAD = 0x04, TIMER_CTRL = 0x30 };
/// Timer 1 enabled on the 1 MHz clock with its overflow interrupt.
enum { TIMER1_ON = 0x7 };

static void uart_putc(char c) {
    while (!(MMIO32(UART_BASE + UART_LSR) & (1 << 5))) {  // transmit holding register empty
    }
    MMIO32(UART_BASE + UART_THR) = (uint8_t)c;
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

#if defined(INTC_VIC)
// The new view of the controller: status, enable and the edge clear of sources 31 to 0.
enum { VIC_IRQ_STATUS = 0x80, VIC_INT_ENABLE = 0xa0, VIC_EDGE_CLEAR = 0xd8 };
static void intc_init(void) { MMIO32(VIC_BASE + VIC_INT_ENABLE) = 1u << TIMER_IRQ; }
static unsigned intc_pending(void) { return MMIO32(VIC_BASE + VIC_IRQ_STATUS) & (1u << TIMER_IRQ); }
static void intc_done(void) { MMIO32(VIC_BASE + VIC_EDGE_CLEAR) = 1u << TIMER_IRQ; }
#elif defined(INTC_GIC)
enum { GICD_CTLR = 0x000, GICD_ISENABLER = 0x100, GICD_IPRIORITYR = 0x400, GICD_ITARGETSR = 0x800, GICD_ICFGR = 0xc00 };
enum { GICC_CTLR = 0x00, GICC_PMR = 0x04, GICC_IAR = 0x0c, GICC_EOIR = 0x10 };
static unsigned last_iar;
static void intc_init(void) {
    const unsigned id = 32 + TIMER_IRQ;
    // The timer's line changes level at every event: take its rising edges.
    MMIO32(GICD_BASE + GICD_ICFGR + 4 * (id / 16)) |= 2u << (2 * (id % 16));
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
        // The fifth stops the timer here. A host that holds the program up can let the timer run on for more than a
        // period while the fifth is handled, and the event it latched at the controller then comes after the stop:
        // it is not counted.
        if (ticks < 5 && ++ticks == 5) {
            MMIO32(TIMER_BASE + TIMER_CTRL) = 0;
        }
    } else {
        spurious++;
    }
    intc_done();
}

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
        "    pop {r0-r3, r12, lr}\n"
        "    movs pc, lr\n"
        "    .text\n");

extern char vectors[];
static uint32_t irq_stack[256] __attribute__((aligned(8)));

static void install_vectors(void) {
    __asm__ volatile("mcr p15, 0, %0, c12, c0, 0" ::"r"(vectors));  // VBAR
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
    uart_puts("board UART says hello\n");
    install_vectors();
    intc_init();
    MMIO32(TIMER_BASE + TIMER1_RELOAD) = 1000;  // 1 ms at 1 MHz
    MMIO32(TIMER_BASE + TIMER_CTRL) = TIMER1_ON;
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
