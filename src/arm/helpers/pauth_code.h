// The functions that compute a pointer authentication code. They depend on nothing but their inputs.

#pragma once

#include <cstdint>

namespace zova {

/// The architected code function, built on the QARMA-64 block cipher. `key0` is the high half of the key.
uint64_t pauth_computepac_architected(uint64_t data, uint64_t modifier, uint64_t key0, uint64_t key1);

/// The implementation's own function: a fixed hash of the four words. It never changes, so that codes made before
/// a snapshot or a migration still authenticate after it.
uint64_t pauth_computepac_impdef(uint64_t data, uint64_t modifier, uint64_t key_lo, uint64_t key_hi);

}  // namespace zova
