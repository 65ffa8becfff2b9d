// I/O ports.

#include "machine/memory/portio.h"

#include <algorithm>
#include <utility>

#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/byte_order.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

// Carries accesses to I/O ports and maps devices' tables of ports. port_read and port_write turn a
// port number and a width into an access to the port address space, while portio_list_add makes
// regions from a table, whose operations look up the entry for a port and call the device back. A
// list is prepared, added, unmapped and freed in that order. The mark for flushing coalesced
// writes has to be set before the list is added, because the regions take it over as they are
// made.
ZOVA_TRACE_EVENT(cpu_in, "addr 0x%x(%c) value %u");
ZOVA_TRACE_EVENT(cpu_out, "addr 0x%x(%c) value %u");

char width_letter(unsigned size) { return size == 1 ? 'b' : size == 2 ? 'w' : 'l'; }

bool serves(const PortioRegionList* group, const PortioEntry& entry, uint32_t port) {
    // Unsigned wrap-around checks both ends at once: with a list at 0x3f0 and an entry at offset
    // 2, port 0x3f0 gives 0xfffffffe, which is not below `len`.
    return port - group->list_start - entry.offset < entry.len;
}

uint32_t port_at(const PortioRegionList* group, hwaddr offset) {
    // The region begins at its first entry, not at the list's start: with a list at 0x3f0 and a
    // first entry at 2, region offset 1 is port 0x3f3.
    return group->list_start + group->entries.front().offset + offset;
}

const PortioEntry* portio_find_entry(const PortioRegionList* group, uint32_t port, unsigned size, bool is_write) {
    auto found = std::ranges::find_if(group->entries, [&](const PortioEntry& entry) {
        // Entries for other widths or directions may cover the same port, so the width and the
        // callback have to fit too. The first match wins.
        return serves(group, entry, port) && entry.size == size && (is_write ? !!entry.write : !!entry.read);
    });
    return found == group->entries.end() ? nullptr : &*found;
}

// A 16-bit access to ports that take only bytes becomes two accesses; a 32-bit one never does.

uint64_t portio_dispatch_read(PortioRegionList* group, hwaddr offset, unsigned size) {
    const uint32_t port = port_at(group, offset);
    if (const PortioEntry* entry = portio_find_entry(group, port, size, false)) {
        return entry->read(group->device, port);
    }
    if (const PortioEntry* bytes = size == 2 ? portio_find_entry(group, port, 1, false) : nullptr) {
        const uint32_t low = bytes->read(group->device, port);
        // The high byte comes from the same entry. If that entry ends at the low port, the high
        // byte reads as 0xff, so a low byte of 0x12 gives 0xff12.
        return low | (serves(group, *bytes, port + 1) ? bytes->read(group->device, port + 1) : 0xff) << 8;
    }
    // No entry fits, so the read gives all ones in its own width, such as 0xffff for two bytes.
    return bit_mask(0, 8 * size);
}

void portio_dispatch_write(PortioRegionList* group, hwaddr offset, uint64_t data, unsigned size) {
    const uint32_t port = port_at(group, offset);
    if (const PortioEntry* entry = portio_find_entry(group, port, size, true)) {
        entry->write(group->device, port, data);
    } else if (const PortioEntry* bytes = size == 2 ? portio_find_entry(group, port, 1, true) : nullptr) {
        bytes->write(group->device, port, data & 0xff);
        // The high byte is dropped if the entry ends at the low port.
        if (serves(group, *bytes, port + 1)) {
            bytes->write(group->device, port + 1, data >> 8);
        }
    }
}

// Unaligned accesses pass, so the table alone decides what a port takes.
constexpr MemoryRegionOps portio_region_ops{
    .read = hook<portio_dispatch_read>,
    .write = hook<portio_dispatch_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.unaligned = true},
    .impl = {.unaligned = true},
};

void portio_list_add_group(PortioList* list, std::span<const PortioEntry> entries, uint32_t start,
                           uint32_t end_offset) {
    PortioRegionList* group = list->regions.emplace_back(std::make_unique<PortioRegionList>()).get();
    memory_region_init_with_ops(group, list->owner, &portio_region_ops, group, list->name,
                                end_offset - entries.front().offset);
    // These fields have to be set before the region is attached: port_at reads them to find its
    // address, and the callbacks need them from the first access on.
    group->entries = entries;
    group->device = list->opaque;
    group->list_start = start;
    if (list->flush_coalesced) {
        memory_region_flush_coalesced_on_access(group);
    }
    memory_region_attach_subregion(list->address_space, port_at(group, 0), group);
}

uint64_t unassigned_port_read(void*, hwaddr, unsigned) { return UINT64_MAX; }

void unassigned_port_write(void*, hwaddr, uint64_t, unsigned) {}

}  // namespace

// The header's earlier extern declaration gives this constant external linkage, which constexpr
// alone would not.
constexpr MemoryRegionOps unassigned_port_ops{.read = unassigned_port_read, .write = unassigned_port_write};

void portio_list_prepare(PortioList* list, Object* owner, std::span<const PortioEntry> ports, void* opaque,
                         const char* name) {
    // portio_list_add finds the runs in a single pass and relies on this order.
    assert(std::ranges::is_sorted(ports, {}, &PortioEntry::offset));
    *list = {.ports = ports, .owner = owner, .opaque = opaque, .name = name};
}

void portio_list_mark_flush_coalesced(PortioList* list) { list->flush_coalesced = true; }

void portio_list_add(PortioList* list, MemoryRegion* container, uint32_t start) {
    list->address_space = container;
    // Groups the changes, so that the regions of one list take effect together when the function
    // returns.
    MemoryTransaction transaction;
    for (std::span<const PortioEntry> rest = list->ports; !rest.empty();) {
        // A region reaches far enough for an access of the first entry's width at the last port.
        const uint32_t overhang = rest.front().size - 1;
        uint32_t end = rest.front().offset + rest.front().len + overhang;
        size_t count = 1;
        // An entry that begins exactly at `end` still joins; only a gap starts a new region. Two
        // byte-wide entries of 4 ports at offsets 0 and 4 move `end` from 4 to 8 and make one
        // region of 8 ports.
        for (; count < rest.size() && rest[count].offset <= end; count++) {
            if (const uint32_t entry_end = rest[count].offset + rest[count].len; entry_end > end) {
                end = entry_end + overhang;
            }
        }
        portio_list_add_group(list, rest.first(count), start, end);
        rest = rest.subspan(count);
    }
}

void portio_list_unmap(PortioList* list) {
    MemoryTransaction transaction;
    for (const auto& group : list->regions) {
        // The regions stay in the list, where portio_list_free finds them.
        memory_region_del_subregion(list->address_space, group.get());
    }
}

void portio_list_free(PortioList* list) {
    // The exchange empties the list first, so a second call finds nothing to free.
    for (auto& group : std::exchange(list->regions, {})) {
        object_unparent(group.get());
        // The flat views that still show it go after a grace period.
        rcu_delete(group.release());
    }
}

uint32_t port_read(uint32_t port, unsigned size) {
    // The bytes fill the low end of a zeroed little-endian word, so a narrow read comes back
    // zero-extended on a host of either byte order.
    le32 value = 0;
    address_space_read_bytes(&io_address_space, port, MEMTXATTRS_UNSPECIFIED, bytes_of(value).first(size));
    trace_cpu_in(port, width_letter(size), value);
    return value;
}

void port_write(uint32_t port, unsigned size, uint32_t value) {
    // Bits above the width are cut off: a one-byte write of 0x1234 traces and sends 0x34.
    const le32 data = value & bit_mask(0, 8 * size);
    trace_cpu_out(port, width_letter(size), data);
    address_space_write(&io_address_space, port, MEMTXATTRS_UNSPECIFIED, bytes_of(data).first(size));
}

}  // namespace zova
