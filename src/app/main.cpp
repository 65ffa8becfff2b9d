// The program's entry point.

#include "app/startup.h"

int main(int argc, char** argv) {
    zova::zova_init(argc, argv);
    return zova::zova_run_default();
}
