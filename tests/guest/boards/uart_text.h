// Text on a board's UART, through the program's own uart_putc, which comes before this header: a newline goes out
// as a carriage return and a line feed.

#pragma once

static inline void uart_puts(const char* text) {
    for (; *text; text++) {
        if (*text == '\n') {
            uart_putc('\r');
        }
        uart_putc(*text);
    }
}

static inline void uart_putu(unsigned value) {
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
