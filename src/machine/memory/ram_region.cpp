// Regions that have a RAM block behind them: RAM, ROM and ROM devices.

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "machine/device/device.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/mmio.h"
#include "machine/memory/ram_block.h"

namespace zova {
namespace {

void init_ram_region(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size) {
    memory_region_init_with_ops(mr, owner, nullptr, nullptr, name, size);
    mr->is_ram = true;
}

/// Gives the region its block, or takes it out of the composition tree when there is none.
bool adopt_block(MemoryRegion* mr, RAMBlock* block) {
    mr->ram_block = block;
    if (!block) {
        mr->size = 0;
        object_unparent(mr);
    }
    return block != nullptr;
}

bool register_if(bool created, MemoryRegion* mr) {
    if (created) {
        vmstate_register_ram_region(mr, mr->owner);
    }
    return created;
}

}  // namespace

bool memory_region_init_ram_flags_nomigrate(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size,
                                            uint32_t ram_flags, Error** errp) {
    init_ram_region(mr, owner, name, size);
    return adopt_block(mr, zova_ram_alloc(size, ram_flags, mr, errp));
}

bool memory_region_init_ram_nomigrate(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size,
                                      Error** errp) {
    return memory_region_init_ram_flags_nomigrate(mr, owner, name, size, 0, errp);
}

bool memory_region_init_rom_nomigrate(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size,
                                      Error** errp) {
    const bool created = memory_region_init_ram_nomigrate(mr, owner, name, size, errp);
    mr->read_only = true;
    return created;
}

bool memory_region_init_rom_device_nomigrate(MemoryRegion* mr, Object* owner, const MemoryRegionOps* ops, void* opaque,
                                             std::string_view name, uint64_t size, Error** errp) {
    assert(ops);
    memory_region_init_with_ops(mr, owner, ops, opaque, name, size);
    mr->is_rom_device = true;
    return adopt_block(mr, zova_ram_alloc(size, 0, mr, errp));
}

bool memory_region_init_ram_migratable(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size,
                                       Error** errp) {
    return register_if(memory_region_init_ram_nomigrate(mr, owner, name, size, errp), mr);
}

bool memory_region_init_rom_migratable(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size,
                                       Error** errp) {
    return register_if(memory_region_init_rom_nomigrate(mr, owner, name, size, errp), mr);
}

bool memory_region_init_rom_device_migratable(MemoryRegion* mr, Object* owner, const MemoryRegionOps* ops, void* opaque,
                                              std::string_view name, uint64_t size, Error** errp) {
    return register_if(memory_region_init_rom_device_nomigrate(mr, owner, ops, opaque, name, size, errp), mr);
}

bool memory_region_init_ram_resizeable(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size,
                                       uint64_t max_size, RAMResizeNotify resized, Error** errp) {
    init_ram_region(mr, owner, name, size);
    return adopt_block(mr, zova_ram_alloc_with_max(size, max_size, resized, mr, errp));
}

bool memory_region_init_ram_from_file(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size,
                                      uint64_t alignment, uint32_t ram_flags, const char* path, bool read_only,
                                      Error** errp) {
    init_ram_region(mr, owner, name, size);
    mr->read_only = read_only;
    mr->alignment = alignment;
    return adopt_block(mr, zova_ram_alloc_from_path(size, mr, ram_flags, path, read_only, errp));
}

bool memory_region_init_ram_from_fd(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size,
                                    uint32_t ram_flags, int fd, uint64_t file_offset, Error** errp) {
    init_ram_region(mr, owner, name, size);
    return adopt_block(mr, zova_ram_alloc_from_fd(size, mr, ram_flags, fd, file_offset, false, errp));
}

void memory_region_init_ram_ptr(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size, void* host) {
    assert(host);
    init_ram_region(mr, owner, name, size);
    mr->ram_block = zova_ram_alloc_from_host(size, host, mr, &error_fatal);
}

void memory_region_init_ram_device_ptr(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size,
                                       void* host) {
    memory_region_init_ram_ptr(mr, owner, name, size, host);
    mr->is_ram_device = true;
    mr->ops = &ram_device_region_ops;
    mr->opaque = mr;
    mr->disable_reentrancy_guard = true;
}

bool memory_region_is_protected_ram(const MemoryRegion* mr) {
    return mr->is_ram && (mr->ram_block->flags & RAM_PROTECTED);
}

uint8_t* memory_region_get_ram_ptr(MemoryRegion* mr) {
    hwaddr offset = 0;
    for (; mr->alias; mr = mr->alias) {
        offset += mr->alias_offset;
    }
    assert(mr->ram_block);
    return ram_block_host_ptr(mr->ram_block, offset);
}

ram_addr_t memory_region_ram_offset(const MemoryRegion* mr) {
    return mr->ram_block ? mr->ram_block->offset : RAM_ADDR_INVALID;
}

int memory_region_backing_fd(MemoryRegion* mr) {
    return mr->alias ? memory_region_backing_fd(mr->alias) : mr->ram_block->fd;
}

MemoryRegion* memory_region_from_host_ptr(const void* host, ram_addr_t* offset) {
    RcuReadGuard rcu;
    const RAMBlock* block = ram_block_from_host_ptr(host, false, offset);
    return block ? block->mr : nullptr;
}

bool memory_region_ram_resize(MemoryRegion* mr, uint64_t size, Error** errp) {
    assert(mr->ram_block);
    return zova_ram_resize(mr->ram_block, size, errp) == 0;
}

void memory_region_msync_range(MemoryRegion* mr, hwaddr offset, uint64_t size) {
    if (mr->ram_block) {
        zova_ram_msync(mr->ram_block, offset, size);
    }
}

void memory_region_writeback_range(MemoryRegion* mr, hwaddr offset, uint64_t size) {
    if (mr->dirty_log_mask) {
        memory_region_msync_range(mr, offset, size);
    }
}

void memory_region_set_dirty(MemoryRegion* mr, hwaddr offset, uint64_t size) {
    assert(mr->ram_block);
    // The code client's bit is set only once the page's translations are gone, which
    // invalidate_and_set_dirty sees to; setting it here would hide later writes from them.
    invalidate_and_set_dirty(mr, offset, size);
}

void memory_region_flush_rom_device(MemoryRegion* mr, hwaddr offset, uint64_t size) {
    assert(memory_region_is_romd(mr));
    invalidate_and_set_dirty(mr, offset, size);
}

void vmstate_register_ram_region(MemoryRegion* mr, Object* owner) {
    zova_ram_set_idstr(mr->ram_block, memory_region_get_name(mr), object_dynamic_cast<Device>(owner, TYPE_DEVICE));
    ram_block_set_migratable(mr->ram_block);
}

void vmstate_register_ram_region_global(MemoryRegion* mr) { vmstate_register_ram_region(mr, nullptr); }

void vmstate_unregister_ram_region(MemoryRegion* mr) {
    if (mr->ram_block) {
        ram_block_clear_idstr(mr->ram_block);
        ram_block_unset_migratable(mr->ram_block);
    }
}

}  // namespace zova
