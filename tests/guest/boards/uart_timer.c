// A board's UART, dual timer and interrupt controller from bare metal: prints a greeting on the first UART,
// takes five periodic interrupts of the first timer through the board's interrupt controller, and says so on
// the UART. The board is described by the -D options of the build:
//   UART_BASE, TIMER_BASE   the PL011 and the SP804 (or the Integrator's counter/timer module)
//   TIMER_IRQ               the timer's input on the interrupt controller
//   INTC_PL190 / INTC_GIC / INTC_INTEGRATOR, with INTC_BASE, or GICD_BASE and GICC_BASE
//   VECTORS_AT_0            the core has no VBAR: the vector table is copied to address 0

#include "guest.h"

// The IRQ entry returns with the exception-return form of LDM, which writes the stack pointer back.
#define IRQ_RETURN "    ldm sp!, {r0-r3, r12, pc}^\n"
#include "irq_vectors.h"

enum { UARTDR = 0x00, UARTFR = 0x18, UARTCR = 0x30 };
enum { TIMER_LOAD = 0x00, TIMER_VALUE = 0x04, TIMER_CTRL = 0x08, TIMER_INTCLR = 0x0c, TIMER_MIS = 0x14 };
enum { CTRL_ENABLE = 1 << 7, CTRL_PERIODIC = 1 << 6, CTRL_INTEN = 1 << 5, CTRL_32BIT = 1 << 1 };

static void uart_putc(char c) {
    while (MMIO32(UART_BASE + UARTFR) & (1 << 5)) {  // transmit FIFO full
    }
    MMIO32(UART_BASE + UARTDR) = (uint8_t)c;
}

#include "uart_text.h"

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

static void install_vectors(void) {
#ifdef VECTORS_AT_0
    copy_vectors_to_0();
#else
    set_vbar();
#endif
    set_irq_stack();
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
