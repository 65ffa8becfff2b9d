// The non-secure image: it says hello through UART0, when that is open to it, and calls the secure function.

#include <stdint.h>

#define REG(addr) (*(volatile uint32_t*)(addr))
#define UART0_DATA REG(0x40200000)
#define UART0_STATE REG(0x40200004)
#define UART0_CTRL REG(0x40200008)
#define UART0_BAUDDIV REG(0x40200010)

int secure_add(int y);

static void uart_puts(const char* s) {
    UART0_BAUDDIV = 16;
    UART0_CTRL = 1;
    for (; *s; s++) {
        while (UART0_STATE & 1) {
        }
        UART0_DATA = (uint8_t)*s;
    }
}

/// The first function of the image, where the secure side calls it.
__attribute__((section(".text.entry"))) int ns_function(int x) {
    uart_puts("hello from non-secure\n");
    return secure_add(x * 3) + 1;
}
