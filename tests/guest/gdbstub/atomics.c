// A program for the debugger to watch: a loop that bumps a counter, and at two counts adds to a watched word with
// an atomic instruction.

#include "guest.h"

volatile unsigned long counter;
unsigned long watched;

__attribute__((noinline)) void bump(void) { counter++; }

int main(void) {
    for (;;) {
        bump();
        if (counter == 3 || counter == 5) {
            __atomic_fetch_add(&watched, 21, __ATOMIC_SEQ_CST);
        }
    }
}
