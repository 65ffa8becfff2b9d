// Registering guest RAM with a backend.

#include "host/block/core/ram_registrar.h"

#include "base/util/error.h"
#include "host/block/core/block_backend.h"

namespace zova {
namespace {

// Passes each guest RAM block that its notifier reports on to one backend for registration or
// removal, recovering the registrar from the notifier pointer, which is its base class. Setup
// attaches the hooks; teardown or the first failed registration detaches them.
RamBufferRegistrar* registrar_of(RAMBlockNotifier* n) { return static_cast<RamBufferRegistrar*>(n); }

void ram_block_added(RAMBlockNotifier* n, void* host, size_t, size_t max_size) {
    RamBufferRegistrar* r = registrar_of(n);
    if (!r->ok) {
        return;
    }
    LocalError err;
    if (!blk_register_buf(r->blk, host, max_size, err.out())) {
        err.report();
        // Without registered memory the back end still works; nothing stays registered.
        ram_block_notifier_remove(r);
        r->ok = false;
    }
}

void ram_block_removed(RAMBlockNotifier* n, void* host, size_t, size_t max_size) {
    blk_unregister_buf(registrar_of(n)->blk, host, max_size);
}

}  // namespace

void ram_registrar_setup(RamBufferRegistrar* r, BlockBackend* blk) {
    r->blk = blk;
    r->ram_block_added = ram_block_added;
    r->ram_block_removed = ram_block_removed;
    // Has to be set before the notifier is added, because ram_block_added ignores every block
    // while it is false.
    r->ok = true;
    ram_block_notifier_add(r);
}

void ram_registrar_teardown(RamBufferRegistrar* r) {
    // After a failed registration the hook has already removed the notifier, so it must not be
    // removed twice.
    if (r->ok) {
        ram_block_notifier_remove(r);
    }
}

}  // namespace zova
