// Delivery of one access to a region's operations.

#include "machine/memory/mmio.h"

#include <algorithm>

#include "base/async/event_notifier.h"
#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/byte_order.h"
#include "base/util/log.h"
#include "base/util/reentrancy_guard.h"
#include "machine/cpu/cpu.h"
#include "machine/memory/ram_block.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(memory_region_ops_read, "cpu %d mr %p addr 0x%lx value 0x%lx size %u name '%s'");
ZOVA_TRACE_EVENT(memory_region_ops_write, "cpu %d mr %p addr 0x%lx value 0x%lx size %u name '%s'");
ZOVA_TRACE_EVENT(memory_region_subpage_read, "cpu %d mr %p offset 0x%lx value 0x%lx size %u");
ZOVA_TRACE_EVENT(memory_region_subpage_write, "cpu %d mr %p offset 0x%lx value 0x%lx size %u");
ZOVA_TRACE_EVENT(memory_region_ram_device_read, "cpu %d mr %p addr 0x%lx value 0x%lx size %u");
ZOVA_TRACE_EVENT(memory_region_ram_device_write, "cpu %d mr %p addr 0x%lx value 0x%lx size %u");

int traced_cpu_index() {
    const CPU* cpu = current_cpu();
    return cpu ? cpu->cpu_index : -1;
}

hwaddr absolute_address(const MemoryRegion* mr, hwaddr offset) {
    return mr ? absolute_address(mr->container, offset + mr->addr) : offset;
}

MemoryRegion* follow_aliases(MemoryRegion* mr, hwaddr& offset) {
    for (; mr->alias; mr = mr->alias) {
        offset += mr->alias_offset;
    }
    return mr;
}

MemTxResult device_read(MemoryRegion* mr, hwaddr offset, uint64_t* value, unsigned size, MemTxAttrs attrs) {
    MemTxResult result = MEMTX_OK;
    if (mr->ops->read) {
        *value = mr->ops->read(mr->opaque, offset, size);
    } else {
        result = mr->ops->read_with_attrs(mr->opaque, offset, value, size, attrs);
    }

    if (mr->subpage && trace_memory_region_subpage_read_enabled()) {
        trace_memory_region_subpage_read(traced_cpu_index(), mr, offset, *value, size);
    } else if (!mr->subpage && trace_memory_region_ops_read_enabled()) {
        trace_memory_region_ops_read(traced_cpu_index(), mr, absolute_address(mr, offset), *value, size,
                                     memory_region_get_name(mr));
    }
    return result;
}

MemTxResult device_write(MemoryRegion* mr, hwaddr offset, uint64_t value, unsigned size, MemTxAttrs attrs) {
    if (mr->subpage && trace_memory_region_subpage_write_enabled()) {
        trace_memory_region_subpage_write(traced_cpu_index(), mr, offset, value, size);
    } else if (!mr->subpage && trace_memory_region_ops_write_enabled()) {
        trace_memory_region_ops_write(traced_cpu_index(), mr, absolute_address(mr, offset), value, size,
                                      memory_region_get_name(mr));
    }

    if (!mr->ops->write) {
        return mr->ops->write_with_attrs(mr->opaque, offset, value, size, attrs);
    }
    mr->ops->write(mr->opaque, offset, value, size);
    return MEMTX_OK;
}

/// One call of the device, and where its bytes lie in the value of the whole access.
struct Piece {
    hwaddr offset;
    unsigned size;
    int shift;  ///< Negative where an access to a big-endian device was widened.

    uint64_t from_value(uint64_t value) const { return (shift >= 0 ? value >> shift : value << -shift) & mask(); }
    uint64_t to_value(uint64_t part) const { return shift >= 0 ? (part & mask()) << shift : (part & mask()) >> -shift; }
    uint64_t mask() const { return bit_mask(0, 8 * size); }
};

/// Cuts or widens an access to the sizes that the device implements, and keeps the device from being
/// entered again meanwhile.
template <class Access>
MemTxResult memory_region_access_split(MemoryRegion* mr, hwaddr offset, unsigned size, Access access) {
    const ReentrancyScope scope(mr->disable_reentrancy_guard ? nullptr : mr->reentrancy_guard);
    if (scope.reentered()) {
        log_guest_error("Blocked re-entrant access at addr 0x%lX, size %u, region '%s'\n", offset, size,
                        memory_region_get_name(mr));
        return MEMTX_ACCESS_ERROR;
    }

    const MemoryRegionOps::Impl& impl = mr->ops->impl;
    const unsigned step =
        std::max(std::min(size, impl.max_access_size ? impl.max_access_size : 4), impl.min_access_size);
    const bool big_endian = mr->ops->endianness == DEVICE_ENDIAN_BIG;
    MemTxResult result = MEMTX_OK;
    for (unsigned done = 0; done < size; done += step) {
        result |= access(Piece{offset + done, step, 8 * static_cast<int>(big_endian ? size - step - done : done)});
    }
    return result;
}

bool signal_ioeventfd(const MemoryRegion* mr, hwaddr offset, uint64_t value, unsigned size) {
    for (const RegionIoeventfd& entry : mr->ioeventfds) {
        const bool same_write = entry.range.size == size && (!entry.match_data || entry.data == value);
        if (entry.range.start == offset && (entry.range.size == 0 || same_write)) {
            event_notifier_signal(entry.notifier);
            return true;
        }
    }
    return false;
}

uint64_t memory_region_ram_device_read(MemoryRegion* mr, hwaddr offset, unsigned size) {
    const bool inside = Int128{offset} + size <= mr->ram_block->used_length;
    const uint64_t value = inside ? load_le_sized(mr->ram_block->host + offset, size) : UINT64_MAX;
    trace_memory_region_ram_device_read(traced_cpu_index(), mr, offset, value, size);
    return value;
}

void memory_region_ram_device_write(MemoryRegion* mr, hwaddr offset, uint64_t value, unsigned size) {
    trace_memory_region_ram_device_write(traced_cpu_index(), mr, offset, value, size);
    if (Int128{offset} + size <= mr->ram_block->used_length) {
        store_le_sized(mr->ram_block->host + offset, size, value);
    }
}

bool unassigned_accepts(void*, hwaddr, unsigned, bool, MemTxAttrs) { return false; }

}  // namespace

constexpr MemoryRegionOps unassigned_region_ops{.valid = {.accepts = unassigned_accepts}};

constexpr MemoryRegionOps ram_device_region_ops{
    .read = hook<memory_region_ram_device_read>,
    .write = hook<memory_region_ram_device_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 8, .unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 8, .unaligned = true},
};

uint64_t adjust_endianness(const MemoryRegion* mr, uint64_t value, MemOp op) {
    const bool differs = memop_big_endian(op) != (mr->ops->endianness == DEVICE_ENDIAN_BIG);
    return differs && memop_size(op) > 1 ? byte_swap_sized(value, memop_size(op)) : value;
}

bool memory_region_access_ok(MemoryRegion* mr, hwaddr offset, unsigned size, bool is_write, MemTxAttrs attrs) {
    const MemoryRegionOps::Valid& valid = mr->ops->valid;
    const char* kind = is_write ? "write" : "read";
    if (valid.accepts && !valid.accepts(mr->opaque, offset, size, is_write, attrs)) {
        log_guest_error("Invalid %s at addr 0x%lX, size %u, region '%s', reason: rejected\n", kind, offset, size,
                        memory_region_get_name(mr));
        return false;
    }
    if (!valid.unaligned && (offset & (size - 1))) {
        log_guest_error("Invalid %s at addr 0x%lX, size %u, region '%s', reason: unaligned\n", kind, offset, size,
                        memory_region_get_name(mr));
        return false;
    }
    if (valid.max_access_size && (size > valid.max_access_size || size < valid.min_access_size)) {
        log_guest_error("Invalid %s at addr 0x%lX, size %u, region '%s', reason: invalid size (min:%u max:%u)\n", kind,
                        offset, size, memory_region_get_name(mr), valid.min_access_size, valid.max_access_size);
        return false;
    }
    return true;
}

MemTxResult memory_region_io_read(MemoryRegion* mr, hwaddr offset, uint64_t* value, MemOp op, MemTxAttrs attrs) {
    mr = follow_aliases(mr, offset);
    *value = 0;
    if (!memory_region_access_ok(mr, offset, memop_size(op), false, attrs)) {
        return MEMTX_DECODE_ERROR;
    }
    const MemTxResult result = memory_region_access_split(mr, offset, memop_size(op), [&](const Piece& piece) {
        uint64_t part = 0;
        const MemTxResult piece_result = device_read(mr, piece.offset, &part, piece.size, attrs);
        *value |= piece.to_value(part);
        return piece_result;
    });
    *value = adjust_endianness(mr, *value, op);
    return result;
}

MemTxResult memory_region_io_write(MemoryRegion* mr, hwaddr offset, uint64_t value, MemOp op, MemTxAttrs attrs) {
    mr = follow_aliases(mr, offset);
    if (!memory_region_access_ok(mr, offset, memop_size(op), true, attrs)) {
        return MEMTX_DECODE_ERROR;
    }
    value = adjust_endianness(mr, value, op);
    if (signal_ioeventfd(mr, offset, value, memop_size(op))) {
        return MEMTX_OK;
    }
    return memory_region_access_split(mr, offset, memop_size(op), [&](const Piece& piece) {
        return device_write(mr, piece.offset, piece.from_value(value), piece.size, attrs);
    });
}

}  // namespace zova
