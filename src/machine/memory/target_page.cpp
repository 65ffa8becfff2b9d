// The choice of the target page size.

#include "machine/memory/target_page.h"

#include <cassert>

namespace zova {

constinit TargetPage target_page;

bool set_preferred_target_page_bits(int bits) {
    assert(bits >= TARGET_PAGE_BITS_MIN);
    if (target_page.bits != 0 && target_page.bits <= bits) {
        return true;
    }
    if (target_page.decided) {
        return false;
    }
    target_page.bits = bits;
    return true;
}

void finalize_target_page_bits() {
    const int bits = target_page.bits ? target_page.bits : TARGET_PAGE_BITS_MIN;
    const uint64_t size = uint64_t{1} << bits;
    target_page = {.bits = bits, .size = size, .mask = ~(size - 1), .decided = true};
}

}  // namespace zova
