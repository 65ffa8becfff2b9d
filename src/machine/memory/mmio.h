// Delivery of one access to a region's operations: validation, splitting, byte order and ioeventfds.

#pragma once

#include "machine/memory/memop.h"
#include "machine/memory/memory_region.h"

namespace zova {

// The caller holds the global lock. `*value` is always written: a refused read gives 0.
MemTxResult memory_region_io_read(MemoryRegion* mr, hwaddr offset, uint64_t* value, MemOp op, MemTxAttrs attrs);
MemTxResult memory_region_io_write(MemoryRegion* mr, hwaddr offset, uint64_t value, MemOp op, MemTxAttrs attrs);

/// Whether the region's operations allow the access. A refusal is logged as a guest error.
bool memory_region_access_ok(MemoryRegion* mr, hwaddr offset, unsigned size, bool is_write, MemTxAttrs attrs);

/// Converts between the byte order of an access and that of the device.
uint64_t adjust_endianness(const MemoryRegion* mr, uint64_t value, MemOp op);

/// For the RAM of a host device: loads and stores of exactly the size asked for.
extern const MemoryRegionOps ram_device_region_ops;

}  // namespace zova
