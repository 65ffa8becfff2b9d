// I/O ports: access to the port address space, and regions made from a legacy device's table of ports.

#pragma once

#include <memory>
#include <span>
#include <vector>

#include "machine/memory/memory_region.h"

namespace zova {

/// Ports that take accesses of one width. The callbacks get absolute port numbers.
struct PortioEntry {
    uint32_t offset;  ///< From the start of the list.
    uint32_t len;
    unsigned size;  ///< 1, 2 or 4.
    uint32_t (*read)(void* opaque, uint32_t port) = nullptr;
    void (*write)(void* opaque, uint32_t port, uint32_t data) = nullptr;
};

/// The region of a run of neighbouring entries.
struct PortioRegionList : MemoryRegion {
    std::span<const PortioEntry> entries;
    void* device = nullptr;
    uint32_t list_start = 0;  ///< The port that the entries' offsets count from.
};

/// Lives in its owner, which keeps the regions alive.
struct PortioList {
    std::span<const PortioEntry> ports;
    Object* owner = nullptr;
    void* opaque = nullptr;
    const char* name = "";
    bool flush_coalesced = false;
    MemoryRegion* address_space = nullptr;
    std::vector<std::unique_ptr<PortioRegionList>> regions;
};

/// `ports` is sorted by offset and outlives the list.
void portio_list_prepare(PortioList* list, Object* owner, std::span<const PortioEntry> ports, void* opaque,
                         const char* name);
void portio_list_mark_flush_coalesced(PortioList* list);
void portio_list_add(PortioList* list, MemoryRegion* container, uint32_t start);
void portio_list_unmap(PortioList* list);
/// After portio_list_unmap.
void portio_list_free(PortioList* list);

/// Reads give all ones and writes are dropped.
extern const MemoryRegionOps unassigned_port_ops;

// On io_address_space. `size` is 1, 2 or 4.
uint32_t port_read(uint32_t port, unsigned size);
void port_write(uint32_t port, unsigned size, uint32_t value);

}  // namespace zova
