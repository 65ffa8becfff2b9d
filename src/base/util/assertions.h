// Assertions. They are for our own mistakes, never for input, and are on in every build.

#pragma once

#include <cassert>

#ifdef NDEBUG
#error "Zova is always built with assertions"
#endif

namespace zova {

/// Aborts with the caller's place, as a failed assert does.
[[noreturn, gnu::cold]] void assert_not_reached(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                                const char* function = __builtin_FUNCTION());

}  // namespace zova
