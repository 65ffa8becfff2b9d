// Echoes console input through the semihosting console until it reads a full stop.

#include "guest.h"

enum { SYS_READC = 0x07 };

int main(void) {
    print("ready\n");
    for (;;) {
        const char c = (char)semihost(SYS_READC, 0);
        if (c == '.') {
            break;
        }
        print("<%c>", c);
    }
    print("\n");
    return 0;
}
