// Output, exit and the few library functions that the compiler calls by itself.

#include <stdarg.h>

#include "guest.h"

// Keeps the compiler from turning these loops back into calls of the functions that they define.
#pragma GCC optimize("no-tree-loop-distribute-patterns", "no-tree-vectorize")

enum { SYS_WRITEC = 0x03, SYS_EXIT_EXTENDED = 0x20, ADP_STOPPED_APPLICATION_EXIT = 0x20026 };

// The status travels in a two-word block beside the stop reason. The loop keeps the promise not to
// return even if the call comes back.
_Noreturn void exit(int status) {
    const uintptr_t block[] = {ADP_STOPPED_APPLICATION_EXIT, status};
    for (;;) {
        semihost(SYS_EXIT_EXTENDED, block);
    }
}

// Weak, so a program that defines its own replaces this one at link time.
__attribute__((weak)) void secondary_main(unsigned cpu) { (void)cpu; }

static void print_char(char c) { semihost(SYS_WRITEC, &c); }

// Recurses to the leading digit first, taking one off the width for each digit, so the padding
// comes out before any digit. 42 in width 5 reaches the 4 with width 4, which prints three
// fillers, then 4 and 2.
static void print_number(uint64_t value, unsigned base, int width, char padding) {
    if (value >= base) {
        print_number(value / base, base, width - 1, padding);
    } else {
        while (--width > 0) {
            print_char(padding);
        }
    }
    print_char("0123456789abcdef"[value % base]);
}

void print(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    for (const char* at = format; *at; at++) {
        if (*at != '%' || *++at == '%') {
            print_char(*at);
            continue;
        }
        // The 0 is not consumed here; the width loop reads it as a harmless leading digit, so 08
        // is width 8.
        const char padding = *at == '0' ? '0' : ' ';
        int width = 0;
        for (; *at >= '0' && *at <= '9'; at++) {
            width = width * 10 + *at - '0';
        }
        int longs = 0;
        for (; *at == 'l' || *at == 'z'; at++) {
            longs++;
        }
        // z counts as one l, which is 64 bits only where long is.
        const bool wide = longs == 2 || (longs == 1 && sizeof(long) == 8);

        if (*at == 'c') {
            print_char(va_arg(arguments, int));
        } else if (*at == 's') {
            for (const char* text = va_arg(arguments, const char*); *text; text++) {
                print_char(*text);
            }
        } else if (*at == 'd') {
            const int64_t value = wide ? va_arg(arguments, int64_t) : va_arg(arguments, int);
            if (value < 0) {
                print_char('-');
            }
            // Negating as unsigned keeps the most negative value defined. The sign uses one
            // column: -5 with %04d gives -005.
            print_number(value < 0 ? -(uint64_t)value : (uint64_t)value, 10, width - (value < 0), padding);
        } else {
            const uint64_t value = wide ? va_arg(arguments, uint64_t) : va_arg(arguments, unsigned);
            print_number(value, *at == 'x' ? 16 : 10, width, padding);
        }
    }
    va_end(arguments);
}

// Copies upwards when the target lies below the source, otherwise downwards, so overlapping bytes
// are read before they are overwritten.
void* memmove(void* to, const void* from, size_t size) {
    for (size_t i = 0; i < size; i++) {
        const size_t at = to < from ? i : size - 1 - i;
        ((char*)to)[at] = ((const char*)from)[at];
    }
    return to;
}

// An alias, so memcpy also copes with overlap.
void* memcpy(void* to, const void* from, size_t size) __attribute__((alias("memmove")));

void* memset(void* to, int byte, size_t size) {
    while (size--) {
        ((char*)to)[size] = byte;
    }
    return to;
}

int memcmp(const void* a, const void* b, size_t size) {
    for (size_t i = 0; i < size; i++) {
        // Compares as unsigned bytes, so 0x80 ranks above 0x7f.
        const int difference = ((const uint8_t*)a)[i] - ((const uint8_t*)b)[i];
        if (difference) {
            return difference;
        }
    }
    return 0;
}
