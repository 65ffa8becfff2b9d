// The vhost memory table built from the memory map, the memory-slot count, the dirty log through which back
// ends report their writes during migration, and the device IOTLB of back ends behind a virtual IOMMU.

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/util/range.h"
#include "hw/virtio/vhost.h"
#include "hw/virtio/virtio.h"
#include "machine/memory/address_space.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/dirty_memory.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/ram_block.h"

namespace zova {
namespace {

// The number in the reject event is the test in vhost_section that failed: 3 for a region that is
// not writable RAM, 1 for dirty tracking by another client, 2 for a refusal by the back end's own
// filter.
ZOVA_TRACE_EVENT(vhost_reject_section, "%s:%d");
ZOVA_TRACE_EVENT(vhost_section, "%s");
ZOVA_TRACE_EVENT(vhost_region_add_section_aligned, "%s: 0x%lx+0x%lx @ 0x%lx");
ZOVA_TRACE_EVENT(vhost_region_add_section_merge, "%s: size: 0x%lx gpa: 0x%lx owr: 0x%lx");
ZOVA_TRACE_EVENT(vhost_commit, "Started: %d Changed: %d");
// Steps of vhost_device_iotlb_miss: 1 on entry, 3 when the translated address lies outside the
// memory table, 4 when the back end refuses the update. Step 2 ends both a successful update and a
// lookup that found no translation, so it does not by itself mean success.
ZOVA_TRACE_EVENT(vhost_iotlb_miss, "%p step %d");

// Counted in log words, as log_size is, not in bytes or pages.
constexpr uint64_t VHOST_LOG_SLACK = 170;

// Shared by all devices: vhost_commit overwrites it with the region count of whichever device last
// rebuilt its table, and vhost_has_free_slot compares it with the limits of all of them.
constinit unsigned used_memslots = 0;
// At most one log of each kind is current; devices of that kind and size share it.
constinit VhostLog* vhost_log_private = nullptr;
constinit VhostLog* vhost_log_shm = nullptr;

VhostDev* listener_dev(MemoryListener* listener) { return static_cast<VhostMemoryListener*>(listener)->hdev; }

uint64_t section_size(const MemoryRegionSection& s) { return uint64_t(s.size); }

// Decides whether a section may enter the memory table. The tests run from general to specific,
// and the back end's filter is optional, so a null hook accepts the section.
bool vhost_section(VhostDev* dev, const MemoryRegionSection& section) {
    MemoryRegion* mr = section.mr;
    if (!memory_region_is_ram(mr) || memory_region_is_rom(mr)) {
        trace_vhost_reject_section(memory_region_get_name(mr), 3);
        return false;
    }
    uint8_t handled = dirty_client_bit(DIRTY_MEMORY_CODE) | dirty_client_bit(DIRTY_MEMORY_MIGRATION);
    // A region whose writes someone else tracks cannot be written behind its back.
    if (memory_region_dirty_log_mask(mr) & ~handled) {
        trace_vhost_reject_section(memory_region_get_name(mr), 1);
        return false;
    }
    if (dev->vhost_ops->vhost_backend_mem_section_filter &&
        !dev->vhost_ops->vhost_backend_mem_section_filter(dev, section)) {
        trace_vhost_reject_section(memory_region_get_name(mr), 2);
        return false;
    }
    trace_vhost_section(memory_region_get_name(mr));
    return true;
}

// Starts a new map update. The list is rebuilt from nothing between this call and vhost_commit,
// which is why unchanged regions have to be reported again as well.
void vhost_begin(MemoryListener* listener) {
    VhostDev* dev = listener_dev(listener);
    dev->tmp_sections.clear();
}

// Appends a section to tmp_sections or folds it into the last entry. Only that last entry is
// compared, so sections must arrive in ascending guest address order; one that starts below it is
// reported and dropped.
void vhost_region_add_section(VhostDev* dev, const MemoryRegionSection& section) {
    bool need_add = true;
    uint64_t mrs_size = section_size(section);
    uint64_t mrs_gpa = section.offset_within_address_space;
    uintptr_t mrs_host = uintptr_t(memory_region_get_ram_ptr(section.mr)) + section.offset_within_region;

    if (dev->vhost_ops->backend_type == VHOST_BACKEND_TYPE_USER) {
        // A vhost-user back end maps whole pages of the file behind the region.
        const uint64_t page =
            section.mr->ram_block ? zova_ram_pagesize(section.mr->ram_block) : zova_real_host_page_size();
        // The mask needs a page size that is a power of two. With 0x200000 pages, a section at
        // guest 0xc0000, host 0x400c0000, size 0x40000 has alignage 0xc0000: it becomes guest 0x0,
        // host 0x40000000, size 0x100000, which the rounding below raises to 0x200000. Such
        // widening can make a section overlap the one before it.
        const uint64_t alignage = mrs_host & (page - 1);
        if (alignage) {
            mrs_host -= alignage;
            mrs_size += alignage;
            mrs_gpa -= alignage;
        }
        mrs_size = (mrs_size + page - 1) & ~(page - 1);
        trace_vhost_region_add_section_aligned(memory_region_get_name(section.mr), mrs_gpa, mrs_size, mrs_host);
    }

    if (!dev->tmp_sections.empty()) {
        MemoryRegionSection& prev = dev->tmp_sections.back();
        const uint64_t prev_gpa_start = prev.offset_within_address_space;
        const uint64_t prev_size = section_size(prev);
        const uint64_t prev_gpa_end = prev_gpa_start + prev_size - 1;
        const uintptr_t prev_host_start = uintptr_t(memory_region_get_ram_ptr(prev.mr)) + prev.offset_within_region;
        const uintptr_t prev_host_end = prev_host_start + prev_size - 1;
        // The + 1 lets sections that merely touch count as merge candidates along with those that
        // overlap.
        if (mrs_gpa <= prev_gpa_end + 1) {
            if (mrs_gpa < prev_gpa_start) {
                error_report_msg("%s:Section '%s' rounded to %lx prior to previous '%s' %lx",
                                 "vhost_region_add_section", memory_region_get_name(section.mr), mrs_gpa,
                                 memory_region_get_name(prev.mr), prev_gpa_start);
                return;
            }
            // Merging needs one linear mapping: the same distance from the previous start in guest
            // and host addresses, within the same region. The back end can still veto it, and a
            // null hook means it has no objection.
            if (prev_host_start + (mrs_gpa - prev_gpa_start) == mrs_host && section.mr == prev.mr &&
                (!dev->vhost_ops->vhost_backend_can_merge ||
                 dev->vhost_ops->vhost_backend_can_merge(dev, mrs_host, mrs_size, prev_host_start, prev_size))) {
                const uintptr_t max_end = std::max<uintptr_t>(prev_host_end, mrs_host + mrs_size);
                need_add = false;
                prev.offset_within_address_space = std::min<uint64_t>(prev_gpa_start, mrs_gpa);
                const uintptr_t start = std::min<uintptr_t>(prev_host_start, mrs_host);
                prev.offset_within_region = start - uintptr_t(memory_region_get_ram_ptr(prev.mr));
                // Previous section at host 0x50000000 with size 0x1000, new one at host 0x50001000
                // with size 0x1000: max_end is 0x50002000 and start 0x50000000, so the merged size
                // is 0x2000.
                prev.size = Int128(max_end - start);
                trace_vhost_region_add_section_merge(memory_region_get_name(section.mr), uint64_t(prev.size),
                                                     prev.offset_within_address_space, prev.offset_within_region);
            } else if (mrs_gpa != prev_gpa_end + 1) {
                // Reached when guest ranges overlap but could not be merged. A section that starts
                // exactly at prev_gpa_end + 1 does not come here; it keeps need_add and gets an
                // entry of its own.
                error_report_msg("%s: Overlapping but not coherent sections at %lx", "vhost_region_add_section",
                                 mrs_gpa);
                return;
            }
        }
    }
    if (need_add) {
        MemoryRegionSection copy = section;
        // The stored copy outlives this map update, and nothing here uses its view pointer, so it
        // is not kept.
        copy.fv = nullptr;
        if (dev->vhost_ops->backend_type == VHOST_BACKEND_TYPE_USER) {
            copy.offset_within_address_space = mrs_gpa;
            copy.offset_within_region = mrs_host - uintptr_t(memory_region_get_ram_ptr(section.mr));
            copy.size = Int128(mrs_size);
        }
        // This reference belongs to the list entry. It moves with the entry into mem_sections and
        // is given back by vhost_commit when a later commit replaces the list. A merged section
        // takes none, because the previous entry already holds one on the same region.
        memory_region_ref_owner(copy.mr);
        dev->tmp_sections.push_back(copy);
    }
}

void vhost_region_addnop(MemoryListener* listener, const MemoryRegionSection& section) {
    VhostDev* dev = listener_dev(listener);
    if (vhost_section(dev, section)) {
        vhost_region_add_section(dev, section);
    }
}

// Compares the fields that matter to the table and leaves out fv, which vhost_region_add_section
// clears.
bool sections_equal(const MemoryRegionSection& a, const MemoryRegionSection& b) {
    return a.mr == b.mr && a.offset_within_region == b.offset_within_region &&
           a.offset_within_address_space == b.offset_within_address_space && a.size == b.size &&
           a.read_only == b.read_only && a.nonvolatile == b.nonvolatile;
}

// Checks one ring part against one region: 0 when they do not touch or the mapping agrees, -ENOMEM
// when the part runs past the region's end, -EBUSY when its guest address now leads to another
// host address. For a region at guest 0x1000 with size 0x1000, a ring at 0x1f00 with size 0x200
// ends at 0x20ff, past 0x1fff, and gives -ENOMEM.
int vhost_verify_ring_part_mapping(void* ring_hva, uint64_t ring_gpa, uint64_t ring_size, void* reg_hva,
                                   uint64_t reg_gpa, uint64_t reg_size) {
    if (!ranges_overlap(ring_gpa, ring_size, reg_gpa, reg_size)) {
        return 0;
    }
    if (ring_gpa + ring_size - 1 > reg_gpa + reg_size - 1) {
        return -ENOMEM;
    }
    if (static_cast<uint8_t*>(ring_hva) != static_cast<uint8_t*>(reg_hva) + (ring_gpa - reg_gpa)) {
        return -EBUSY;
    }
    return 0;
}

int vhost_verify_ring_mappings(VhostDev* dev, void* reg_hva, uint64_t reg_gpa, uint64_t reg_size) {
    static constexpr const char* part_name[] = {"descriptor table", "available ring", "used ring"};
    // Behind an IOMMU the ring addresses are I/O addresses, so comparing them with guest physical
    // regions would mean nothing.
    if (vhost_dev_has_iommu(dev)) {
        return 0;
    }
    for (unsigned i = 0; i < dev->nvqs; ++i) {
        VhostVirtqueue* vq = dev->vqs + i;
        // A queue that did not start this time (not set up, or its start failed) keeps the addresses of an earlier
        // start but has no rings mapped.
        if (vq->desc_phys == 0 || !vq->desc) {
            continue;
        }
        const struct {
            void* hva;
            uint64_t gpa;
            uint64_t size;
        } parts[] = {{vq->desc, vq->desc_phys, vq->desc_size},
                     {vq->avail, vq->avail_phys, vq->avail_size},
                     {vq->used, vq->used_phys, vq->used_size}};
        for (int j = 0; j < 3; ++j) {
            const int r =
                vhost_verify_ring_part_mapping(parts[j].hva, parts[j].gpa, parts[j].size, reg_hva, reg_gpa, reg_size);
            if (r == -ENOMEM) {
                error_report_msg("Unable to map %s for ring %d", part_name[j], int(i));
            } else if (r == -EBUSY) {
                error_report_msg("%s relocated for ring %d", part_name[j], int(i));
            }
            if (r) {
                return r;
            }
        }
    }
    return 0;
}

// Ends a map update: makes tmp_sections current and, if anything differs, rebuilds the table. A
// started device also has its rings checked and the new table sent; a stopped one just keeps the
// table in dev->mem.
void vhost_commit(MemoryListener* listener) {
    VhostDev* dev = listener_dev(listener);
    std::vector<MemoryRegionSection> old_sections = std::move(dev->mem_sections);
    dev->mem_sections = std::move(dev->tmp_sections);
    dev->tmp_sections.clear();
    // The element comparison indexes both lists together, which is valid because a difference in
    // length already sets changed and skips the loop. The old entries still hold their references
    // here, so comparing region pointers is meaningful.
    bool changed = old_sections.size() != dev->mem_sections.size();
    for (size_t i = 0; !changed && i < old_sections.size(); ++i) {
        changed = !sections_equal(old_sections[i], dev->mem_sections[i]);
    }
    trace_vhost_commit(dev->started, changed);
    if (changed) {
        auto mem = std::make_unique<VhostMemory>();
        for (const MemoryRegionSection& s : dev->mem_sections) {
            mem->regions.push_back(
                {.guest_phys_addr = s.offset_within_address_space,
                 .memory_size = section_size(s),
                 .userspace_addr = uint64_t(uintptr_t(memory_region_get_ram_ptr(s.mr)) + s.offset_within_region),
                 .flags_padding = 0});
        }
        mem->nregions = uint32_t(mem->regions.size());
        dev->mem = std::move(mem);
        used_memslots = dev->mem->nregions;
        if (dev->started) {
            for (unsigned i = 0; i < dev->mem->nregions; ++i) {
                const VhostMemoryRegion& reg = dev->mem->regions[i];
                if (vhost_verify_ring_mappings(dev, reinterpret_cast<void*>(uintptr_t(reg.userspace_addr)),
                                               reg.guest_phys_addr, reg.memory_size)) {
                    error_report_msg("Verify ring failure on region %d", int(i));
                    // A running queue uses the ring addresses mapped when it started. There is no
                    // way here to move them, so a map that relocates or cuts a live ring ends the
                    // process.
                    abort();
                }
            }
            if (!dev->log_enabled) {
                const int r = dev->vhost_ops->vhost_set_mem_table(dev, dev->mem.get());
                if (r < 0) {
                    error_report_msg("vhost_set_mem_table failed: %s (%d)", strerror(-r), -r);
                }
            } else {
                const uint64_t log_size = vhost_get_log_size(dev);
                // Grow before the table is sent, shrink afterwards, with slack so that small changes do not
                // reallocate.
                if (dev->log_size < log_size) {
                    vhost_dev_log_resize(dev, log_size + VHOST_LOG_SLACK);
                }
                const int r = dev->vhost_ops->vhost_set_mem_table(dev, dev->mem.get());
                if (r < 0) {
                    error_report_msg("vhost_set_mem_table failed: %s (%d)", strerror(-r), -r);
                }
                // The gap stops the log from being reallocated back and forth. If 1000 words are
                // needed and 900 are there, the log grows to 1170. A drop to 1000 or more then
                // changes nothing, but a need of 900 makes 1170 > 1070 true and the log shrinks to
                // exactly 900.
                if (dev->log_size > log_size + VHOST_LOG_SLACK) {
                    vhost_dev_log_resize(dev, log_size);
                }
            }
        }
    }
    // The old references are dropped last, after the new table has been sent, since until then the
    // back end may still be using the old regions.
    while (!old_sections.empty()) {
        memory_region_unref_owner(old_sections.back().mr);
        old_sections.pop_back();
    }
}

// Offers the full address range, so the section's own bounds alone limit the sync.
void vhost_log_sync(MemoryListener* listener, const MemoryRegionSection& section) {
    VhostDev* dev = listener_dev(listener);
    vhost_sync_dirty_bitmap(dev, &section, 0x0, ~hwaddr(0));
}

// Switches write logging on or off. A stopped device just records the wish in log_enabled, and
// asking for the present state does nothing.
int vhost_migration_log(MemoryListener* listener, bool enable) {
    VhostDev* dev = listener_dev(listener);
    if (enable == dev->log_enabled) {
        return 0;
    }
    if (!dev->started) {
        dev->log_enabled = enable;
        return 0;
    }
    int r = 0;
    if (!enable) {
        // Logging is turned off before the log is released, since the back end could otherwise
        // still write into freed memory. The release does not sync, so dirty bits still in the log
        // are discarded.
        r = vhost_dev_set_log(dev, false);
        if (r >= 0) {
            vhost_log_put(dev, false);
        }
    } else {
        // The log is allocated and handed over before logging is turned on, so the back end has
        // somewhere to write from its first logged page. This first size carries no slack.
        vhost_dev_log_resize(dev, vhost_get_log_size(dev));
        r = vhost_dev_set_log(dev, true);
    }
    dev->log_enabled = enable;
    // A vhost-user back end may have gone meanwhile; its device then counts as stopped.
    if (!dev->started) {
        return 0;
    }
    if (r < 0) {
        dev->log_enabled = false;
    }
    return r;
}

// The callback has no way to return an error, and going on without a log would lose the back end's
// writes from the migrated memory, so failure ends the process.
void vhost_log_global_start(MemoryListener* listener) {
    if (vhost_migration_log(listener, true) < 0) {
        abort();
    }
}

void vhost_log_global_stop(MemoryListener* listener) {
    if (vhost_migration_log(listener, false) < 0) {
        abort();
    }
}

void vhost_iommu_unmap_notify(IOMMUNotifier* n, const IOMMUTLBEntry& iotlb) {
    // The notifier is embedded in VhostIommu, so stepping back by the member's offset gives the
    // enclosing object. This works only for notifiers registered by vhost_iommu_region_add.
    auto* iommu = reinterpret_cast<VhostIommu*>(reinterpret_cast<char*>(n) - offsetof(VhostIommu, n));
    VhostDev* hdev = iommu->hdev;
    // The notifier reports offsets within the IOMMU region, and iommu_offset moves them into the
    // address space. With a section at 0x100000 and region offset 0x4000, iommu_offset is 0xfc000,
    // so a reported 0x5000 becomes 0x101000. The mask is the length less one, hence the + 1 below.
    const hwaddr iova = iotlb.iova + iommu->iommu_offset;
    if (vhost_backend_invalidate_device_iotlb(hdev, iova, iotlb.addr_mask + 1)) {
        error_report_msg("Fail to invalidate device iotlb");
    }
}

}  // namespace

// Flattens the table into one block: a 32-bit region count, 32 zero bits, then the regions as they
// lie in memory. The count comes from the vector, not from nregions.
std::vector<uint8_t> vhost_memory_bytes(const VhostMemory& mem) {
    std::vector<uint8_t> bytes(8 + mem.regions.size() * sizeof(VhostMemoryRegion));
    const uint32_t header[2] = {uint32_t(mem.regions.size()), 0};
    memcpy(bytes.data(), header, sizeof(header));
    if (!mem.regions.empty()) {
        memcpy(bytes.data() + 8, mem.regions.data(), mem.regions.size() * sizeof(VhostMemoryRegion));
    }
    return bytes;
}

unsigned vhost_used_memslots() { return used_memslots; }

void vhost_memory_listeners_setup(VhostDev* hdev) {
    VhostMemoryListener& l = hdev->memory_listener;
    l.hdev = hdev;
    l.name = "vhost";
    l.priority = 10;
    l.begin = vhost_begin;
    l.commit = vhost_commit;
    l.region_add = vhost_region_addnop;
    // Added and unchanged regions share one handler because vhost_begin empties the list. A
    // removed region needs no callback: it is simply not reported again and so drops out at the
    // commit.
    l.region_nop = vhost_region_addnop;
    l.log_sync = vhost_log_sync;
    l.log_global_start = vhost_log_global_start;
    l.log_global_stop = vhost_log_global_stop;
    l.log_start = [](MemoryListener*, const MemoryRegionSection&, int, int) {};
    l.log_stop = [](MemoryListener*, const MemoryRegionSection&, int, int) {};
    l.eventfd_add = [](MemoryListener*, const MemoryRegionSection&, bool, uint64_t, EventNotifier*) {};
    l.eventfd_del = [](MemoryListener*, const MemoryRegionSection&, bool, uint64_t, EventNotifier*) {};
    VhostMemoryListener& il = hdev->iommu_listener;
    il.hdev = hdev;
    il.name = "vhost-iommu";
    il.region_add = vhost_iommu_region_add;
    il.region_del = vhost_iommu_region_del;
}

// Tells whether one more region would fit every device. The tightest limit decides: with limits 64
// and 509, 63 used slots leave room and 64 do not. A negative limit counts as 0, and with no
// devices the limit stays at the largest unsigned value.
bool vhost_has_free_slot() {
    unsigned slots_limit = ~0u;
    for (VhostDev* hdev : vhost_devices()) {
        const int r = hdev->vhost_ops->vhost_backend_memslots_limit(hdev);
        slots_limit = std::min(slots_limit, unsigned(std::max(r, 0)));
    }
    return slots_limit > used_memslots;
}

// ---- Dirty log ----

void vhost_dev_sync_region(VhostDev* dev, const MemoryRegionSection* section, uint64_t mfirst, uint64_t mlast,
                           uint64_t rfirst, uint64_t rlast) {
    // The log covers the memory of the table and no more. A used ring can lie beyond it: in memory the table
    // leaves out, or at an I/O address behind an IOMMU. No back end can have logged a write there.
    const uint64_t log_last = dev->log_size * VHOST_LOG_CHUNK - 1;
    const uint64_t start = std::max(mfirst, rfirst);
    const uint64_t end = std::min({mlast, rlast, log_last});
    // With log_size 0, log_last has wrapped to the largest value and limits nothing, so the size
    // is tested here, before the log words are touched. The second test covers ranges that do not
    // meet.
    if (!dev->log_size || end < start) {
        return;
    }
    uint64_t* from = dev->log->words + start / VHOST_LOG_CHUNK;
    // One past the last word, as end is inclusive: from start 0 to end VHOST_LOG_CHUNK, words 0
    // and 1 are scanned.
    uint64_t* to = dev->log->words + end / VHOST_LOG_CHUNK + 1;
    uint64_t addr = start & ~(VHOST_LOG_CHUNK - 1);
    assert(end / VHOST_LOG_CHUNK < dev->log_size);
    assert(start / VHOST_LOG_CHUNK < dev->log_size);
    for (; from < to; ++from) {
        // Clean words are the common case: read them plainly first.
        if (!*from) {
            addr += VHOST_LOG_CHUNK;
            continue;
        }
        // The back end may set bits meanwhile. Fetching and clearing in one atomic step means a
        // bit set just afterwards stays for the next sync, where a separate read and store could
        // wipe it.
        uint64_t log = std::atomic_ref<uint64_t>(*from).exchange(0);
        while (log) {
            // Takes set bits from the lowest up: 0x11 marks the pages at addr and at addr + 4 *
            // VHOST_LOG_PAGE.
            const int bit = __builtin_ctzll(log);
            const hwaddr page_addr = addr + uint64_t(bit) * VHOST_LOG_PAGE;
            // From guest address to offset in the region: with a section at 0x100000 and region
            // offset 0x8000, page 0x103000 gives section offset 0x3000 and region offset 0xb000.
            const hwaddr section_offset = page_addr - section->offset_within_address_space;
            const hwaddr mr_offset = section_offset + section->offset_within_region;
            memory_region_set_dirty(section->mr, mr_offset, VHOST_LOG_PAGE);
            log &= ~(1ull << bit);
        }
        addr += VHOST_LOG_CHUNK;
    }
}

// Moves the back end's logged writes that fall in both the section and first..last into the
// region's dirty state. Both bounds are inclusive, so a range can reach the very top of the
// address space. Without a running device, enabled logging and a log there is nothing to move.
void vhost_sync_dirty_bitmap(VhostDev* dev, const MemoryRegionSection* section, hwaddr first, hwaddr last) {
    if (!dev->log_enabled || !dev->started || !dev->log) {
        return;
    }
    const hwaddr start_addr = section->offset_within_address_space;
    const hwaddr end_addr = start_addr + section_size(*section) - 1;
    const hwaddr lo = std::max(start_addr, first);
    const hwaddr hi = std::min(end_addr, last);
    if (lo > hi) {
        return;
    }
    for (const VhostMemoryRegion& reg : dev->mem->regions) {
        vhost_dev_sync_region(dev, section, lo, hi, reg.guest_phys_addr, reg.guest_phys_addr + reg.memory_size - 1);
    }
    // Used rings are walked as well as the regions. Where one lies inside a region, the first walk
    // has already cleared its words, so nothing is counted twice.
    for (unsigned i = 0; i < dev->nvqs; ++i) {
        VhostVirtqueue* vq = dev->vqs + i;
        if (!vq->used_phys && !vq->used_size) {
            continue;
        }
        vhost_dev_sync_region(dev, section, lo, hi, vq->used_phys, vq->used_phys + vq->used_size - 1);
    }
}

// The log is indexed by guest address from zero, so the highest region end sets its size and gaps
// cost words too. A region whose last byte is 3 * VHOST_LOG_CHUNK - 1 needs 2 + 1 = 3 words; an
// empty table needs 0.
uint64_t vhost_get_log_size(VhostDev* dev) {
    uint64_t log_size = 0;
    for (const VhostMemoryRegion& reg : dev->mem->regions) {
        const uint64_t last = reg.guest_phys_addr + reg.memory_size - 1;
        log_size = std::max(log_size, last / VHOST_LOG_CHUNK + 1);
    }
    return log_size;
}

// Returns a log with one reference for the caller: the current log of that kind if the size
// matches exactly, otherwise a new zeroed one. Returns null when shared memory cannot be
// allocated, leaving the current log in place.
VhostLog* vhost_log_get(uint64_t size, bool share) {
    VhostLog*& current = share ? vhost_log_shm : vhost_log_private;
    if (current && current->size == size) {
        ++current->refcnt;
        return current;
    }
    auto* log = new VhostLog();
    const uint64_t bytes = size * sizeof(uint64_t);
    if (share) {
        LocalError err;
        int fd = -1;
        // The seals fix the file's size and forbid further sealing changes, so no holder of the
        // descriptor can truncate the memory under a mapping.
        void* words =
            bytes ? zova_memfd_alloc("vhost-log", bytes, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL, &fd, err.out())
                  : nullptr;
        if (err) {
            err.report();
            delete log;
            return nullptr;
        }
        if (words) {
            memset(words, 0, bytes);
        }
        log->words = static_cast<uint64_t*>(words);
        log->fd = fd;
        log->shared = true;
    } else {
        // A log of size 0 still gets one word, so the pointer is valid, while size stays 0 and
        // keeps that word from being scanned.
        log->words = new uint64_t[size ? size : 1]();
        log->fd = -1;
    }
    log->size = size;
    log->refcnt = 1;
    // Replaces the current log without freeing the old one, which lives on until its remaining
    // holders put it.
    current = log;
    return log;
}

// Drops the device's reference; the last holder frees the log, first collecting its remaining
// dirty bits if sync is set. That sync reads dev->log and dev->log_size, so both are cleared only
// at the end.
void vhost_log_put(VhostDev* dev, bool sync) {
    VhostLog* log = dev->log;
    if (!log) {
        return;
    }
    --log->refcnt;
    if (log->refcnt == 0) {
        // Sync only the range covered by the old log.
        if (dev->log_size && sync) {
            const hwaddr last = dev->log_size * VHOST_LOG_CHUNK - 1;
            for (const MemoryRegionSection& section : dev->mem_sections) {
                vhost_sync_dirty_bitmap(dev, &section, 0, last);
            }
        }
        if (log->shared) {
            if (log->words) {
                zova_memfd_unmap_close(log->words, log->size * sizeof(uint64_t), log->fd);
            } else if (log->fd >= 0) {
                close(log->fd);
            }
            // A newer log may have taken this place since, and it must stay current when an older
            // one is freed.
            if (vhost_log_shm == log) {
                vhost_log_shm = nullptr;
            }
        } else {
            delete[] log->words;
            if (vhost_log_private == log) {
                vhost_log_private = nullptr;
            }
        }
        delete log;
    }
    dev->log = nullptr;
    dev->log_size = 0;
}

// Swaps the device to a log of the given size in words. The new reference is taken before the old
// one is dropped, so if vhost_log_get returns the log already in use, its count goes from 1 to 2
// and back to 1 and its bits survive.
void vhost_dev_log_resize(VhostDev* dev, uint64_t size) {
    const bool share = dev->vhost_ops->vhost_requires_shm_log && dev->vhost_ops->vhost_requires_shm_log(dev);
    VhostLog* log = vhost_log_get(size, share);
    const uint64_t log_base = log && log->words ? uint64_t(uintptr_t(log->words)) : 0;
    // The new log goes to the back end before the old one is synced and dropped, so that no write is lost.
    const int r = dev->vhost_ops->vhost_set_log_base(dev, log_base, log);
    if (r < 0) {
        error_report_msg("vhost_set_log_base failed: %s (%d)", strerror(-r), -r);
    }
    vhost_log_put(dev, true);
    dev->log = log;
    dev->log_size = log ? size : 0;
}

// ---- IOMMU ----

void vhost_iommu_region_add(MemoryListener* listener, const MemoryRegionSection& section) {
    VhostDev* dev = listener_dev(listener);
    if (!memory_region_is_iommu(section.mr)) {
        return;
    }
    // Allocated on its own because the IOMMU region keeps the address of the notifier inside it;
    // the object must not move when iommu_list grows.
    auto iommu = std::make_unique<VhostIommu>();
    const hwaddr end = section.offset_within_region + section_size(section) - 1;
    iommu->n.notify = vhost_iommu_unmap_notify;
    iommu->n.notifier_flags = IOMMU_NOTIFIER_DEVIOTLB_UNMAP;
    iommu->n.start = section.offset_within_region;
    iommu->n.end = end;
    iommu->mr = section.mr;
    // Unsigned arithmetic, so an offset larger than the address wraps here and wraps back when the
    // notifier adds it to an iova.
    iommu->iommu_offset = section.offset_within_address_space - section.offset_within_region;
    iommu->hdev = dev;
    // The first attempt passes no error object, as its failure is expected and handled by the
    // retry; the second reports to error_fatal.
    if (memory_region_register_iommu_notifier(section.mr, &iommu->n, nullptr)) {
        // Some IOMMUs only report plain unmaps.
        iommu->n.notifier_flags = IOMMU_NOTIFIER_UNMAP;
        memory_region_register_iommu_notifier(section.mr, &iommu->n, &error_fatal);
    }
    dev->iommu_list.insert(dev->iommu_list.begin(), std::move(iommu));
}

void vhost_iommu_region_del(MemoryListener* listener, const MemoryRegionSection& section) {
    VhostDev* dev = listener_dev(listener);
    if (!memory_region_is_iommu(section.mr)) {
        return;
    }
    for (auto it = dev->iommu_list.begin(); it != dev->iommu_list.end(); ++it) {
        // One region can appear in several sections, so the start offset is needed to pick the
        // right notifier. It is unregistered before the erase, which frees the object holding it.
        if ((*it)->mr == section.mr && (*it)->n.start == section.offset_within_region) {
            memory_region_remove_iommu_notifier((*it)->mr, &(*it)->n);
            dev->iommu_list.erase(it);
            break;
        }
    }
}

// Answers a back end that has no translation for iova: translates it, finds the host address in
// the memory table and sends the mapping. Returns -EFAULT when there is no translation or the
// target is outside the table, otherwise the back end's result. The RCU guard covers both the
// lookup and the use of its result.
int vhost_device_iotlb_miss(VhostDev* dev, uint64_t iova, int write) {
    RcuReadGuard rcu;
    trace_vhost_iotlb_miss(static_cast<void*>(dev), 1);
    const IOMMUTLBEntry iotlb =
        address_space_iotlb_entry(dev->vdev->dma_address_space, iova, write != 0, MEMTXATTRS_UNSPECIFIED);
    if (!iotlb.target_as) {
        trace_vhost_iotlb_miss(static_cast<void*>(dev), 2);
        return -EFAULT;
    }
    const VhostMemoryRegion* found = nullptr;
    for (const VhostMemoryRegion& reg : dev->mem->regions) {
        // Subtracting before comparing avoids computing the region's end, which could overflow.
        if (iotlb.translated_addr >= reg.guest_phys_addr &&
            iotlb.translated_addr - reg.guest_phys_addr < reg.memory_size) {
            found = &reg;
            break;
        }
    }
    if (!found) {
        trace_vhost_iotlb_miss(static_cast<void*>(dev), 3);
        error_report_msg("Fail to lookup the translated address %lx", uint64_t(iotlb.translated_addr));
        return -EFAULT;
    }
    const uint64_t uaddr = iotlb.translated_addr - found->guest_phys_addr + found->userspace_addr;
    // The mapping must not reach beyond the region. A 0x200000 page translated to 0x40000000, in a
    // region that starts there with size 0x100000, is sent with length 0x100000.
    const uint64_t len =
        std::min<uint64_t>(iotlb.addr_mask + 1, found->guest_phys_addr + found->memory_size - iotlb.translated_addr);
    // The iova is rounded down to its page and paired with uaddr, so translated_addr has to be the
    // start of the translated page, not the exact target of iova.
    const uint64_t rounded = iova & ~uint64_t(iotlb.addr_mask);
    const int r = vhost_backend_update_device_iotlb(dev, rounded, uaddr, len, iotlb.perm);
    if (r) {
        trace_vhost_iotlb_miss(static_cast<void*>(dev), 4);
        error_report_msg("Fail to update device iotlb");
        return r;
    }
    trace_vhost_iotlb_miss(static_cast<void*>(dev), 2);
    return 0;
}

}  // namespace zova
