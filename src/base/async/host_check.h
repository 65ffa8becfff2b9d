// The one way in which a failed thread or lock primitive is handled.

#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zova {

/// Ends the program unless `error`, the result of a pthread call, is 0.
inline void check_host_call(int error, const char* operation = __builtin_FUNCTION()) {
    if (error != 0) [[unlikely]] {
        fprintf(stderr, "zova: %s: %s\n", operation, strerror(error));
        abort();
    }
}

}  // namespace zova
