// Wiping memory in a way that the compiler cannot drop as dead stores.

#include "base/util/wipe.h"

#include <cstdint>

namespace zova {

void wipe_secret(void* buf, size_t len) {
    volatile auto* p = static_cast<volatile uint8_t*>(buf);
    while (len--) {
        *p++ = 0;
    }
}

}  // namespace zova
