// Keeps every block of guest RAM registered as an I/O buffer with one backend, for back ends that work faster
// with registered memory. The device that owns it sets it up when realized and tears it down when unrealized.

#pragma once

#include "machine/memory/ram_block.h"

namespace zova {

struct BlockBackend;

/// The notifier whose hooks register and unregister the blocks.
struct RamBufferRegistrar : RAMBlockNotifier {
    BlockBackend* blk = nullptr;
    bool ok = false;  ///< Registration is on; off for good after the first failure.
};

void ram_registrar_setup(RamBufferRegistrar* r, BlockBackend* blk);
void ram_registrar_teardown(RamBufferRegistrar* r);

}  // namespace zova
