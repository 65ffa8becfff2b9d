// An Aspeed BMC SoC from bare metal: prints a greeting on UART5, takes five interrupts of timer 1 of the timer
// controller, counting at 1 MHz, through the SoC's interrupt controller, and says so on the UART. The build's -D
// options choose the interrupt controller:
//   INTC_VIC            the AST2400 and AST2500 vectored controller, at VIC_BASE
//   INTC_GIC            the AST2600's GIC, at GICD_BASE and GICC_BASE
// and give UART_BASE, TIMER_BASE and TIMER_IRQ.

#define GIC_RISING_EDGE  // the timer's line changes level at every event
#include "../boards/irq_vectors.h"

enum { UART_THR = 0x00, UART_LSR = 0x14 };
enum { TIMER1_RELOAD = 0x04, TIMER_CTRL = 0x30 };
/// Timer 1 enabled on the 1 MHz clock with its overflow interrupt.
enum { TIMER1_ON = 0x7 };

static void uart_putc(char c) {
    while (!(MMIO32(UART_BASE + UART_LSR) & (1 << 5))) {  // transmit holding register empty
    }
    MMIO32(UART_BASE + UART_THR) = (uint8_t)c;
}

#include "../boards/uart_text.h"

static volatile unsigned ticks;
static volatile unsigned spurious;

#if defined(INTC_VIC)
// The new view of the controller: status, enable and the edge clear of sources 31 to 0.
enum { VIC_IRQ_STATUS = 0x80, VIC_INT_ENABLE = 0xa0, VIC_EDGE_CLEAR = 0xd8 };
static void intc_init(void) { MMIO32(VIC_BASE + VIC_INT_ENABLE) = 1u << TIMER_IRQ; }
static unsigned intc_pending(void) { return MMIO32(VIC_BASE + VIC_IRQ_STATUS) & (1u << TIMER_IRQ); }
static void intc_done(void) { MMIO32(VIC_BASE + VIC_EDGE_CLEAR) = 1u << TIMER_IRQ; }
#elif !defined(INTC_GIC)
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

static void install_vectors(void) {
    set_vbar();
    set_irq_stack();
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
