// Reading and writing through an address space.

#include "machine/memory/access.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/byte_order.h"
#include "base/util/log.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/iommu.h"
#include "machine/memory/mmio.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

/// The size of the largest access that a device allows at the start of the slice.
unsigned mmio_access_size(const RegionSlice& slice) {
    const MemoryRegionOps* ops = slice.mr->ops;
    // A device that states no maximum is taken to allow 4 bytes.
    hwaddr limit = ops->valid.max_access_size ? ops->valid.max_access_size : 4;
    if (!ops->impl.unaligned && slice.offset != 0) {
        // Keeps the lowest set bit, the largest power of two that divides the offset: 6 gives 2,
        // and 8 gives 8. Offset 0 is excluded above because it would yield 0, though it is aligned
        // for any size.
        limit = std::min(limit, slice.offset & -slice.offset);
    }
    // Rounds down to a power of two. At offset 4 with 7 bytes left and a limit of 8, the smallest
    // value is 4, so 4 bytes go first and the remaining 3 follow as 2 and 1.
    return std::bit_floor(std::min({slice.length, limit, sizeof(uint64_t)}));
}

bool flatview_access_permitted(const MemoryRegion* mr, MemTxAttrs attrs, hwaddr addr, hwaddr length) {
    // Attributes that ask for memory only are refused anywhere but in RAM. Other accesses pass
    // unchecked.
    if (!attrs.memory || mr->is_ram) {
        return true;
    }
    log_guest_error("Invalid access to non-RAM device at addr 0x%lX, size %lu, region '%s'\n", addr, length,
                    memory_region_get_name(mr));
    return false;
}

std::span<uint8_t> host_memory(const RegionSlice& slice) {
    // The span may be shorter than the slice, so callers must advance by its size and not by
    // `slice.length`.
    return ram_block_ptr_clamped(slice.mr->ram_block, slice.offset, slice.length);
}

/// Calls `step(slice, done)`, which returns how many bytes it dealt with, until there are none left.
template <class Step>
void for_each_piece(FlatView* view, hwaddr addr, hwaddr length, bool is_write, MemTxAttrs attrs, RegionSlice slice,
                    Step step) {
    // The first step uses the slice the caller has already resolved, and runs even for a length of
    // 0, so empty ranges have to be turned away before. A step must return more than 0 or the loop
    // would not end. Later slices are resolved afresh, since each may lie in another region.
    for (hwaddr done = step(slice, 0); done < length; done += step(slice, done)) {
        slice = flatview_resolve_address(view, addr + done, length - done, is_write, attrs);
    }
}

/// Whether the caller's read section may be left while a device handles an access, because nothing found in it
/// but the view is used after the transfer.
enum class Pause : bool { Never, WhileInDevice };

/// Reads into or writes from `bytes`, whichever its constness allows.
template <class Byte>
MemTxResult transfer(FlatView* view, hwaddr addr, MemTxAttrs attrs, std::span<Byte> bytes, RegionSlice first,
                     Pause pause = Pause::Never) {
    // Constant bytes are a source, so the transfer writes to the guest; mutable bytes are a
    // destination, so it reads.
    constexpr bool is_write = std::is_const_v<Byte>;
    MemTxResult result = MEMTX_OK;
    // A device that changes the memory map again and again within its handler, as a guest's DMA into a flash can
    // make it, replaces a view each time: the section is left meanwhile, so that those can be reclaimed before the
    // access ends, and the view that the rest of it goes through is held.
    Ref<FlatView> held;

    for_each_piece(view, addr, bytes.size(), is_write, attrs, first, [&](RegionSlice slice, hwaddr done) -> hwaddr {
        Byte* data = bytes.data() + done;
        if (!flatview_access_permitted(slice.mr, attrs, slice.offset, slice.length)) {
            // Errors are gathered and the transfer goes on, so pieces after a refused one are
            // still carried out.
            result |= MEMTX_ACCESS_ERROR;
            return slice.length;
        }
        if (memory_access_is_direct(slice.mr, is_write)) {
            const std::span<uint8_t> ram = host_memory(slice);
            if constexpr (is_write) {
                // Overlap is allowed for, as the caller's buffer may itself be guest RAM.
                std::memmove(ram.data(), data, ram.size());
                // Follows the copy, so that whoever sees the dirty mark or translates the code
                // again finds the new bytes.
                invalidate_and_set_dirty(slice.mr, slice.offset, ram.size());
            } else {
                std::memmove(data, ram.data(), ram.size());
            }
            return ram.size();
        }

        // Device handlers run under the big lock; RAM pieces have returned before this and go
        // without it.
        BigLockGuard lock;
        const unsigned size = mmio_access_size(slice);
        // The view is referenced once, at the first device piece, and that reference serves the
        // rest of the transfer. If pausing is not possible or the view can no longer be
        // referenced, the access simply stays within the read section.
        if (pause == Pause::WhileInDevice && !held && RcuReadPause::possible() && flatview_try_ref(view)) {
            held = Ref<FlatView>::adopt(view);
        }
        std::optional<RcuReadPause> outside;
        if (held) {
            // Destroyed before the lock above, as the later of the two, so the read section is
            // entered again while the lock is still held, and before the next slice is resolved.
            outside.emplace();
        }
        if constexpr (is_write) {
            result |=
                memory_region_io_write(slice.mr, slice.offset, load_le_sized(data, size), size_memop(size), attrs);
        } else {
            uint64_t value;
            result |= memory_region_io_read(slice.mr, slice.offset, &value, size_memop(size), attrs);
            store_le_sized(data, size, value);
        }
        return size;
    });
    return result;
}

template <class Byte>
MemTxResult transfer_range(FlatView* view, hwaddr addr, MemTxAttrs attrs, std::span<Byte> bytes,
                           Pause pause = Pause::Never) {
    // The piecewise loop would take one step even with nothing to move.
    if (bytes.empty()) {
        return MEMTX_OK;
    }
    const RegionSlice first = flatview_resolve_address(view, addr, bytes.size(), std::is_const_v<Byte>, attrs);
    // Checked for the first region before anything is moved, so an access that starts in a
    // forbidden one has no effect at all. Regions further on are checked piece by piece.
    if (!flatview_access_permitted(first.mr, attrs, addr, bytes.size())) {
        return MEMTX_ACCESS_ERROR;
    }
    return transfer(view, addr, attrs, bytes, first, pause);
}

MemOp value_memop(unsigned size, std::endian order) {
    return size_memop(size) | (order == std::endian::big ? MO_BE : MO_LE);
}

uint64_t in_order(uint64_t value, unsigned size, std::endian order) {
    // Values are loaded from and stored to RAM as little-endian, so big-endian ones are swapped
    // within their size: 0x1234 of 2 bytes becomes 0x3412.
    return order == std::endian::big ? byte_swap_sized(value, size) : value;
}

bool value_is_direct(const RegionSlice& slice, unsigned size, bool is_write) {
    // The slice must hold the whole value. One that it cuts short goes through the region's access
    // functions instead.
    return slice.length >= size && memory_access_is_direct(slice.mr, is_write);
}

void report(MemTxResult* destination, MemTxResult result) {
    if (destination) {
        *destination = result;
    }
}

}  // namespace

// Follows an address through one IOMMU after another until it lands in a region that is none.
// Views of the target address spaces are used along the way without a reference, so the caller
// must be in a read section.
Translation iommu_translate_walk(SectionSlice slice, bool is_write, bool resolve_subpage, MemTxAttrs attrs) {
    if (!slice.section->mr->is_iommu) {
        return {slice, ~TARGET_PAGE_MASK};
    }

    const IOMMUAccessFlags access = is_write ? IOMMU_WO : IOMMU_RO;
    // Starts with all bits set, so that each translation can only narrow the mask: the result is
    // the smallest page met on the way.
    Translation walk{slice, HWADDR_MAX};
    while (IOMMUMemoryRegion* iommu = memory_region_get_iommu(walk.slice.section->mr)) {
        const IOMMUTLBEntry entry = memory_region_iommu_translate(iommu, walk.slice.offset, access,
                                                                  memory_region_iommu_attrs_index(iommu, attrs));
        if (!(entry.perm & access)) {
            // A missing permission ends the walk in the unassigned section, so the access is
            // handled like one to an address where nothing is mapped.
            walk.slice.section = walk.slice.section->fv->dispatch->unassigned_section();
            break;
        }
        const hwaddr addr = entry.translate(walk.slice.offset);
        // Cuts the length at the end of the translated page. With a mask of 0xfff, address 0x12ff0
        // leaves 0xf + 1 = 16 bytes. The sum is done in 128 bits because a mask of all ones would
        // overflow 64.
        const hwaddr length = std::min<Int128>(walk.slice.length, Int128{~addr & entry.addr_mask} + 1);
        walk.page_mask &= entry.addr_mask;
        walk.target_as = entry.target_as;
        walk.slice =
            address_space_to_flatview(entry.target_as)->dispatch->translate_section(addr, length, resolve_subpage);
    }
    return walk;
}

// Finds the region and offset behind an address, IOMMUs included. The slice may be shorter than
// `length`, so callers must loop or check it. Nothing is referenced, so it is good only as long as
// the caller's read section or hold on the view.
RegionSlice flatview_resolve_address(FlatView* view, hwaddr addr, hwaddr length, bool is_write, MemTxAttrs attrs) {
    return iommu_translate_walk(view->dispatch->translate_section(addr, length, true), is_write, true, attrs)
        .slice.in_region();
}

IOMMUTLBEntry address_space_iotlb_entry(AddressSpace* as, hwaddr addr, bool is_write, MemTxAttrs attrs) {
    // Asks without a length limit, since the size of the answer comes from the page mask.
    const SectionSlice first = address_space_to_flatview(as)->dispatch->translate_section(addr, HWADDR_MAX, false);
    const auto [slice, page_mask, target_as] = iommu_translate_walk(first, is_write, false, attrs);
    const MemoryRegionSection* section = slice.section;
    if (section->mr == &io_mem_unassigned) {
        return {};
    }
    // Goes from an offset in the region back to an address in the space that maps it. If a section
    // shows the region from 0x2000 on at 0x80000, offset 0x2345 becomes 0x80345, and with a mask
    // of 0xfff the entry holds 0x80000.
    const hwaddr translated = slice.offset + section->offset_within_address_space - section->offset_within_region;
    // `target_as` is null when no IOMMU was passed, and the address then stays in the space asked
    // about.
    return {target_as ? target_as : as, addr & ~page_mask, translated & ~page_mask, page_mask, IOMMU_RW};
}

// ---- Byte ranges ----

MemTxResult flatview_read_loop(FlatView* view, hwaddr addr, MemTxAttrs attrs, std::span<uint8_t> buffer,
                               RegionSlice first) {
    // For callers that have resolved the first slice themselves. The buffer must not be empty, and
    // the read section is kept throughout, as the view is the caller's.
    return transfer(view, addr, attrs, buffer, first);
}

MemTxResult flatview_write_loop(FlatView* view, hwaddr addr, MemTxAttrs attrs, std::span<const uint8_t> data,
                                RegionSlice first) {
    return transfer(view, addr, attrs, data, first);
}

MemTxResult flatview_read_range(FlatView* view, hwaddr addr, MemTxAttrs attrs, std::span<uint8_t> buffer) {
    return transfer_range(view, addr, attrs, buffer);
}

MemTxResult flatview_write_range(FlatView* view, hwaddr addr, MemTxAttrs attrs, std::span<const uint8_t> data) {
    return transfer_range(view, addr, attrs, data);
}

// Asks whether an access would be accepted without carrying it out. An empty range is valid.
bool flatview_range_access_valid(FlatView* view, hwaddr addr, hwaddr length, bool is_write, MemTxAttrs attrs) {
    for (hwaddr done = 0; done < length;) {
        RegionSlice slice = flatview_resolve_address(view, addr + done, length - done, is_write, attrs);
        if (!memory_access_is_direct(slice.mr, is_write)) {
            // Devices are asked in the same portions that a transfer would use, so the answer fits
            // the accesses that would follow.
            slice.length = mmio_access_size(slice);
            if (!memory_region_access_ok(slice.mr, slice.offset, slice.length, is_write, attrs)) {
                return false;
            }
        }
        done += slice.length;
    }
    return true;
}

std::span<uint8_t> flatview_contiguous_ram(FlatView* view, hwaddr addr, hwaddr length, RegionSlice first, bool is_write,
                                           MemTxAttrs attrs) {
    // Grows the slice while the next one carries on in the same region: 0x1000 bytes at offset
    // 0x3000 are joined by a slice at 0x4000, but not by one at 0x5000. The result can be shorter
    // than `length`, so callers must go by its size.
    while (first.length < length) {
        const RegionSlice next =
            flatview_resolve_address(view, addr + first.length, length - first.length, is_write, attrs);
        if (next.mr != first.mr || next.offset != first.offset + first.length) {
            break;
        }
        first.length += next.length;
    }
    return host_memory(first);
}

MemTxResult address_space_read_bytes(AddressSpace* as, hwaddr addr, MemTxAttrs attrs, std::span<uint8_t> buffer) {
    RcuReadGuard rcu;
    // The read section belongs to this function and only the view is used after a device access,
    // so it may be left meanwhile.
    return transfer_range(address_space_to_flatview(as), addr, attrs, buffer, Pause::WhileInDevice);
}

MemTxResult address_space_write(AddressSpace* as, hwaddr addr, MemTxAttrs attrs, std::span<const uint8_t> data) {
    RcuReadGuard rcu;
    return transfer_range(address_space_to_flatview(as), addr, attrs, data, Pause::WhileInDevice);
}

MemTxResult address_space_access(AddressSpace* as, hwaddr addr, MemTxAttrs attrs, std::span<uint8_t> buffer,
                                 bool is_write) {
    return is_write ? address_space_write(as, addr, attrs, buffer) : address_space_read_bytes(as, addr, attrs, buffer);
}

// Writes in blocks of 512 bytes: 1300 bytes go out as 512, 512 and 276. Each block is a write of
// its own, so a change of the memory map in between applies to the next, and an error does not
// stop the rest.
MemTxResult address_space_fill(AddressSpace* as, hwaddr addr, uint8_t byte, hwaddr length, MemTxAttrs attrs) {
    std::array<uint8_t, 512> chunk;
    chunk.fill(byte);
    MemTxResult result = MEMTX_OK;
    for (hwaddr size; length > 0; addr += size, length -= size) {
        size = std::min(length, chunk.size());
        result |= address_space_write(as, addr, attrs, std::span(chunk).first(size));
    }
    return result;
}

MemTxResult address_space_write_to_rom(AddressSpace* as, hwaddr addr, MemTxAttrs attrs, std::span<const uint8_t> data) {
    RcuReadGuard rcu;
    for (hwaddr done = 0; done < data.size();) {
        const RegionSlice slice = address_space_resolve_address(as, addr + done, data.size() - done, true, attrs);
        // Tests what backs the region and not whether a guest could write it, so read-only RAM and
        // ROM devices in ROM mode are filled too. ROM loading depends on this.
        if (slice.mr->is_ram || memory_region_is_romd(slice.mr)) {
            const std::span<uint8_t> ram = host_memory(slice);
            std::memmove(ram.data(), &data[done], ram.size());
            invalidate_and_set_dirty(slice.mr, slice.offset, ram.size());
            done += ram.size();
        } else {
            // Passes over a device without touching it, in steps of at most 8 bytes. The result is
            // still MEMTX_OK, so callers cannot learn from it that bytes were left out.
            done += mmio_access_size(slice);
        }
    }
    return MEMTX_OK;
}

bool address_space_range_valid(AddressSpace* as, hwaddr addr, hwaddr length, bool is_write, MemTxAttrs attrs) {
    RcuReadGuard rcu;
    return flatview_range_access_valid(address_space_to_flatview(as), addr, length, is_write, attrs);
}

void system_memory_rw(hwaddr addr, std::span<uint8_t> buffer, bool is_write) {
    // The result is dropped: callers of these system memory functions are not told of failed
    // accesses.
    address_space_access(&system_address_space, addr, MEMTXATTRS_UNSPECIFIED, buffer, is_write);
}

void system_memory_read(hwaddr addr, std::span<uint8_t> buffer) { system_memory_rw(addr, buffer, false); }

void system_memory_write(hwaddr addr, std::span<const uint8_t> data) {
    address_space_write(&system_address_space, addr, MEMTXATTRS_UNSPECIFIED, data);
}

bool system_memory_is_io(hwaddr addr) {
    RcuReadGuard rcu;
    const MemoryRegion* mr =
        address_space_resolve_address(&system_address_space, addr, 1, false, MEMTXATTRS_UNSPECIFIED).mr;
    // Evaluated inside the read section, since the region found is not referenced.
    return !mr->is_ram && !memory_region_is_romd(mr);
}

// ---- Single values ----

uint64_t region_load(RegionSlice slice, unsigned size, std::endian order, MemTxAttrs attrs, MemTxResult* result) {
    if (value_is_direct(slice, size, false)) {
        report(result, MEMTX_OK);
        return in_order(load_le_sized(ram_block_host_ptr(slice.mr->ram_block, slice.offset), size), size, order);
    }
    BigLockGuard lock;
    uint64_t value;
    report(result, memory_region_io_read(slice.mr, slice.offset, &value, value_memop(size, order), attrs));
    return value;
}

void region_store(RegionSlice slice, uint64_t value, unsigned size, std::endian order, MemTxAttrs attrs,
                  MemTxResult* result) {
    if (value_is_direct(slice, size, true)) {
        report(result, MEMTX_OK);
        store_le_sized(ram_block_host_ptr(slice.mr->ram_block, slice.offset), size, in_order(value, size, order));
        // Comes after the store, and does for translated code and dirty tracking what the device
        // path leaves to the region.
        invalidate_and_set_dirty(slice.mr, slice.offset, size);
        return;
    }
    BigLockGuard lock;
    report(result, memory_region_io_write(slice.mr, slice.offset, value, value_memop(size, order), attrs));
}

uint64_t address_space_load(AddressSpace* as, hwaddr addr, unsigned size, std::endian order, MemTxAttrs attrs,
                            MemTxResult* result) {
    RcuReadGuard rcu;
    return region_load(address_space_resolve_address(as, addr, size, false, attrs), size, order, attrs, result);
}

void address_space_store(AddressSpace* as, hwaddr addr, uint64_t value, unsigned size, std::endian order,
                         MemTxAttrs attrs, MemTxResult* result) {
    RcuReadGuard rcu;
    region_store(address_space_resolve_address(as, addr, size, true, attrs), value, size, order, attrs, result);
}

// Stores a little-endian value without invalidating translated code. It suits only callers that do
// not need such code to be rebuilt after the store.
void address_space_store_u32_notdirty(AddressSpace* as, hwaddr addr, uint32_t value, MemTxAttrs attrs,
                                      MemTxResult* result) {
    RcuReadGuard rcu;
    const RegionSlice slice = address_space_resolve_address(as, addr, sizeof value, true, attrs);
    // A device, or RAM that cannot be written directly, has no such shortcut and takes the
    // ordinary path.
    if (!value_is_direct(slice, sizeof value, true)) {
        region_store(slice, value, sizeof value, std::endian::little, attrs, result);
        return;
    }
    report(result, MEMTX_OK);
    store_le<uint32_t>(ram_block_host_ptr(slice.mr->ram_block, slice.offset), value);
    // Marks the bytes for the clients that log this region, leaving out the one for code.
    // Migration and display tracking thus still see the change when they are logging.
    ram_dirty_range_set(memory_region_ram_offset(slice.mr) + slice.offset, sizeof value,
                        memory_region_dirty_log_mask(slice.mr) & DIRTY_CLIENTS_NOCODE);
}

}  // namespace zova
