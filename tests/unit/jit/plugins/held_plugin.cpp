// A stand-in for a plugin library, whose idle callback a case can hold while the library's plugin is uninstalled.

#include <cstdint>

namespace {

void (*hold)() = nullptr;

}  // namespace

extern "C" {

[[gnu::visibility("default")]] void held_plugin_set_hold(void (*function)()) { hold = function; }

[[gnu::visibility("default")]] void held_plugin_idle(uint64_t, unsigned) {
    hold();
    // Runs in the library after the hold has returned, so an unmapped library is noticed here.
    __asm__ volatile("" ::: "memory");
}
}
