// Writes through semihosting, which the debugger serves, then ends with a status of its own.

#include "guest.h"

int main(void) {
    print("hello through the debugger\n");
    return 3;
}
