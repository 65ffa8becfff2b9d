// The program's entry point.

#include <cstdio>

int main() {
    // TODO(start-up): parse the command line and run the machine
    fputs("zova: no machine can be started yet\n", stderr);
    return 1;
}
