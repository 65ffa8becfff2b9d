// Assertions.

#include "base/util/assertions.h"

#include <cstdio>
#include <cstdlib>

namespace zova {

void assert_not_reached(const char* file, int line, const char* function) {
    fprintf(stderr, "%s:%d:%s: code should not be reached\n", file, line, function);
    abort();
}

}  // namespace zova
