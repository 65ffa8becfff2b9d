// A program for the debugger to work on: a counter that a loop bumps, and a word it watches.

#include "guest.h"

volatile unsigned long counter;
volatile unsigned long watched;

__attribute__((noinline)) void bump(void) { counter++; }

int main(void) {
    for (;;) {
        bump();
        if (counter == 3) {
            watched = 42;
        }
    }
}
