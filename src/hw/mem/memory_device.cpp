// The "memory-device" interface: placing devices in the machine's device-memory window, mapping them, and
// accounting and listing what is plugged.

#include "hw/mem/memory_device.h"

#include <algorithm>
#include <cinttypes>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "hw/virtio/vhost.h"
#include "machine/board/machine.h"
#include "machine/board/numa.h"
#include "machine/device/device.h"
#include "machine/memory/memory_region.h"
#include "schema/machine.h"

namespace zova {
namespace {

// Places memory devices in the machine's device-memory window and maps them there, working through
// the MemoryDeviceClass hooks. Pre-plug fetches the region, settles the alignment, searches for a
// free range and stores the address in the device; plug reads that address back and attaches the
// region; unplug detaches it. No table of plugged devices is kept: placement, accounting and
// listing walk the object tree anew and count realized devices only. A device that has an address
// but is not yet realized therefore does not hold its range against others.
ZOVA_TRACE_EVENT(memory_device_pre_plug, "id=%s addr=0x%lx");
ZOVA_TRACE_EVENT(memory_device_plug, "id=%s addr=0x%lx");
ZOVA_TRACE_EVENT(memory_device_unplug, "id=%s addr=0x%lx");

const InterfaceRegistration<MemoryDeviceClass> memory_device_type{TYPE_MEMORY_DEVICE};

MemoryDeviceClass* mdc_of(MemoryDeviceState* md) { return MEMORY_DEVICE_GET_CLASS(md); }

// The cast is unchecked, so whatever implements the interface must also be a Device. The pointer
// leads into the device's own string and must not outlive it.
const char* id_of(MemoryDeviceState* md) { return static_cast<Device*>(md)->id.c_str(); }

// The realized memory devices, by ascending address.
std::vector<MemoryDeviceState*> memory_devices_sorted() {
    std::vector<MemoryDeviceState*> list;
    object_child_foreach_recursive(object_get_root(), [&](Object* obj) {
        if (object_dynamic_cast(obj, TYPE_MEMORY_DEVICE) && static_cast<Device*>(obj)->realized) {
            list.push_back(obj);
        }
        return 0;
    });
    // The search in memory_device_get_free_addr stops at the first device beyond its candidate
    // range, which is right only in this order.
    std::ranges::stable_sort(list, {}, [](MemoryDeviceState* md) { return mdc_of(md)->get_addr(md); });
    return list;
}

// Sums whole regions, not the part that the guest has in use, because a region takes up its full
// range of the window either way.
uint64_t memory_devices_used_region_size() {
    uint64_t used = 0;
    object_child_foreach_recursive(object_get_root(), [&](Object* obj) {
        if (object_dynamic_cast(obj, TYPE_MEMORY_DEVICE) && static_cast<Device*>(obj)->realized) {
            // A realized device always has its region.
            used += memory_device_get_region_size(obj, &error_abort);
        }
        return 0;
    });
    return used;
}

bool memory_device_check_addable(Machine* ms, uint64_t size, Error** errp) {
    if (!vhost_has_free_slot()) {
        error_set_msg(errp, "a used vhost backend has no free memory slots left");
        return false;
    }
    const uint64_t used = memory_devices_used_region_size();
    const uint64_t total = ms->maxram_size - ms->ram_size;
    // The first test catches a sum that wraps past 64 bits and would look small enough to pass.
    // With a total of 0x40000000 and 0x30000000 in use, a size of 0x10000000 just fits.
    if (used + size < used || used + size > total) {
        error_set_msg(errp,
                      "not enough space, currently 0x%" PRIx64 " in use of total space for memory devices 0x%" PRIx64,
                      used, total);
        return false;
    }
    return true;
}

// 0 with `errp` set where there is no room.
uint64_t memory_device_get_free_addr(Machine* ms, const uint64_t* hint, uint64_t align, uint64_t size, Error** errp) {
    if (!ms->device_memory) {
        error_set_msg(errp, "memory devices (e.g. for memory hotplug) are not supported by the machine");
        return 0;
    }
    const uint64_t area_size = memory_region_size(&ms->device_memory->mr);
    if (!area_size) {
        error_set_msg(errp,
                      "memory devices (e.g. for memory hotplug) are not enabled, please specify the maxmem option");
        return 0;
    }
    const uint64_t base = ms->device_memory->base;
    const uint64_t last = base + area_size - 1;
    // Only a warning: the search still rounds up to `align`, at the price of the space between
    // base and the first aligned address.
    if (base % align) {
        warn_report_msg("the alignment (0x%" PRIx64 ") exceeds the expected maximum alignment, memory will get "
                        "fragmented and not all 'maxmem' might be usable for memory devices.",
                        align);
    }
    if (!memory_device_check_addable(ms, size, errp)) {
        return 0;
    }
    if (hint && *hint % align) {
        error_set_msg(errp, "address must be aligned to 0x%" PRIx64 " bytes", align);
        return 0;
    }
    if (size % align) {
        error_set_msg(errp, "backend memory size must be multiple of 0x%" PRIx64, align);
        return 0;
    }
    uint64_t start = 0;
    if (hint) {
        // Ends are inclusive. A range that wraps is refused here, and so is a size of 0, since its
        // computed end falls below a non-zero start.
        if (*hint + size - 1 < *hint || *hint < base || *hint + size - 1 > last) {
            error_set_msg(errp,
                          "can't add memory device [0x%" PRIx64 ":0x%" PRIx64 "], usable range for memory devices "
                          "[0x%" PRIx64 ":0x%" PRIx64 "]",
                          *hint, size, base, area_size);
            return 0;
        }
        start = *hint;
    } else {
        // Rounding by division works for an alignment that is not a power of two, but `align` must
        // not be 0. If the sum wraps, the result lands below base and is refused.
        start = (base + align - 1) / align * align;
        if (start < base || start + size - 1 < start) {
            error_set_msg(errp, "can't add memory device, device too big");
            return 0;
        }
    }
    bool found = true;
    // First fit: `start` only moves up, past each device it overlaps, until the gap before the
    // next one is large enough. With one device of 0x8000000 bytes at 0x100000000, a request for
    // 0x40000000 bytes aligned to 0x40000000 starts at 0x100000000, collides, gets a `next` of
    // 0x108000000 and is rounded up to 0x140000000.
    for (MemoryDeviceState* md : memory_devices_sorted()) {
        const uint64_t md_start = mdc_of(md)->get_addr(md);
        const uint64_t md_size = memory_device_get_region_size(md, &error_abort);
        const uint64_t md_last = md_start + md_size - 1;
        if (!md_size) {
            continue;
        }
        if (md_start > start + size - 1) {
            break;  // later ones start even later
        }
        if (md_last < start) {
            continue;
        }
        // A requested address is never moved, so an overlap ends the search.
        if (hint) {
            const Device* dev = static_cast<Device*>(md);
            error_set_msg(errp, "address range conflicts with memory device id='%s'",
                          dev->id.empty() ? "(unnamed)" : dev->id.c_str());
            return 0;
        }
        const uint64_t next = md_last + 1;
        start = (next + align - 1) / align * align;
        // `next` is 0 when the device ends at the very top of the 64-bit space; the other tests
        // catch a wrap in the rounding and in the new end.
        if (next == 0 || start < next || start + size - 1 < start) {
            found = false;
            break;
        }
    }
    // The loop compares with devices, not with the window, so a candidate pushed beyond `last` is
    // caught here.
    if (!found || start < base || start + size - 1 > last) {
        error_set_msg(errp,
                      "could not find position in guest address space for memory device - memory fragmented due to "
                      "alignments");
        return 0;
    }
    return start;
}

std::vector<MemoryDeviceInfo> list_memory_devices() { return zmp_memory_device_list(); }

// The assignment runs during static initialization and hands the listing to the NUMA code through
// a function pointer; the bool only carries it.
[[maybe_unused]] const bool numa_listing_installed = (numa_list_memory_devices = list_memory_devices, true);

}  // namespace

uint64_t memory_device_get_region_size(MemoryDeviceState* md, Error** errp) {
    const MemoryRegion* mr = mdc_of(md)->get_memory_region(md, errp);
    return mr ? memory_region_size(mr) : 0;
}

void memory_device_pre_plug(MemoryDeviceState* md, Machine* ms, const uint64_t* legacy_align, Error** errp) {
    MemoryDeviceClass* mdc = mdc_of(md);
    LocalError err;
    // A device that builds its region on demand, such as an nvdimm, does so in this call, so it
    // must come before size and alignment are read.
    MemoryRegion* mr = mdc->get_memory_region(md, err.out());
    if (!mr) {
        err.forward(errp);
        return;
    }
    uint64_t align = 0;
    if (legacy_align) {
        align = *legacy_align;
    } else {
        align = std::max(mdc->get_min_alignment ? mdc->get_min_alignment(md) : 0, memory_region_alignment(mr));
    }
    // The search divides by the alignment, so 0 has to become 1.
    align = std::max<uint64_t>(align, 1);
    // An address of 0 turns into a null hint and lets the search choose; 0 itself can thus not be
    // requested.
    const uint64_t hint_value = mdc->get_addr(md);
    const uint64_t addr =
        memory_device_get_free_addr(ms, hint_value ? &hint_value : nullptr, align, memory_region_size(mr), err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    mdc->set_addr(md, addr, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    trace_memory_device_pre_plug(id_of(md), addr);
}

void memory_device_plug(MemoryDeviceState* md, Machine* ms) {
    MemoryDeviceClass* mdc = mdc_of(md);
    const uint64_t addr = mdc->get_addr(md);
    // Pre-plug has found the region and refused machines without device memory.
    MemoryRegion* mr = mdc->get_memory_region(md, &error_abort);
    assert(ms->device_memory);
    // A subregion's offset counts from its container: address 0x108000000 in a window based at
    // 0x100000000 is attached at 0x8000000.
    memory_region_attach_subregion(&ms->device_memory->mr, addr - ms->device_memory->base, mr);
    trace_memory_device_plug(id_of(md), addr);
}

void memory_device_unplug(MemoryDeviceState* md, Machine* ms) {
    MemoryDeviceClass* mdc = mdc_of(md);
    MemoryRegion* mr = mdc->get_memory_region(md, &error_abort);
    assert(ms->device_memory);
    memory_region_del_subregion(&ms->device_memory->mr, mr);
    // Unplugging leaves the address in the device, so it can still be traced here.
    trace_memory_device_unplug(id_of(md), mdc->get_addr(md));
}

std::vector<MemoryDeviceInfo> zmp_memory_device_list() {
    std::vector<MemoryDeviceInfo> list;
    for (MemoryDeviceState* md : memory_devices_sorted()) {
        MemoryDeviceInfo info;
        mdc_of(md)->fill_device_info(md, &info);
        list.push_back(std::move(info));
    }
    return list;
}

uint64_t get_plugged_memory_size() {
    uint64_t size = 0;
    object_child_foreach_recursive(object_get_root(), [&](Object* obj) {
        if (object_dynamic_cast(obj, TYPE_MEMORY_DEVICE) && static_cast<Device*>(obj)->realized) {
            // Asks for the plugged size, as a device may expose less than its whole region to the
            // guest.
            size += mdc_of(obj)->get_plugged_size(obj, &error_abort);
        }
        return 0;
    });
    return size;
}

std::vector<MemoryDeviceInfo> zmp_query_memory_devices(Error**) { return zmp_memory_device_list(); }

}  // namespace zova
