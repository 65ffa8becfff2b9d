// The fast test for memory that is all zeros.

#pragma once

#include <cstddef>

namespace zova {

bool buffer_is_all_zero(const void* area, size_t length);

/// For tests: falls back to the next slower implementation; false when there is none.
bool zero_test_next_variant();

}  // namespace zova
