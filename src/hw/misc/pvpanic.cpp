// The pvpanic register, shared by the devices that expose it.

#include "hw/misc/pvpanic.h"

#include <atomic>

#include "base/util/log.h"
#include "machine/runstate/actions.h"

namespace zova {
namespace {

// The unknown-event message is printed once per run, whichever device saw the event.
std::atomic<bool> unknown_event_logged{false};

void handle_event(uint64_t event) {
    if ((event & ~uint64_t{PVPANIC_EVENTS}) && log_enabled(LOGMASK_GUEST_ERRORS) &&
        !unknown_event_logged.exchange(true)) {
        log_guest_error("pvpanic: unknown event %#x.\n", unsigned(event));
    }
    if (event & PVPANIC_PANICKED) {
        guest_panicked_handle(nullptr);
        return;
    }
    if (event & PVPANIC_CRASH_LOADED) {
        guest_crash_loaded(nullptr);
    }
}

uint64_t pvpanic_read(PVPanicState* s, hwaddr, unsigned) { return s->events; }

void pvpanic_write(PVPanicState*, hwaddr, uint64_t value, unsigned) { handle_event(value); }

constexpr MemoryRegionOps pvpanic_ops{
    .read = hook<pvpanic_read>,
    .write = hook<pvpanic_write>,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

}  // namespace

void pvpanic_setup_io(PVPanicState* s, Object* owner, unsigned size) {
    memory_region_init_with_ops(&s->mr, owner, &pvpanic_ops, s, "pvpanic", size);
}

}  // namespace zova
