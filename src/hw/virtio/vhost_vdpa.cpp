// The vhost-vdpa back end: a virtio data path of the host (a vDPA device behind a vhost-vdpa character device)
// that uses the guest's rings directly. Guest memory reaches the device's I/O address space through IOTLB
// messages written to the device descriptor, the status follows the guest's, and each queue may get a page
// through which the guest notifies the device without leaving its CPU.

#include "hw/virtio/vhost_vdpa.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/util/module_init.h"
#include "base/util/strings.h"
#include "hw/virtio/vhost_kernel.h"
#include "hw/virtio/virtio.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(vhost_vdpa_add_status, "dev: %p status: 0x%x");
ZOVA_TRACE_EVENT(vhost_vdpa_get_iova_range, "dev: %p first: 0x%lx last: 0x%lx");
ZOVA_TRACE_EVENT(vhost_vdpa_set_vring_num, "dev: %p index: %u num: %u");
ZOVA_TRACE_EVENT(vhost_vdpa_memslots_limit, "dev: %p = 0x%x");
ZOVA_TRACE_EVENT(vhost_vdpa_set_mem_table, "dev: %p nregions: %u padding: 0x%x");
ZOVA_TRACE_EVENT(vhost_vdpa_dump_regions, "dev: %p %d: guest_phys_addr: 0x%lx memory_size: 0x%lx userspace_addr: 0x%lx "
                                          "flags_padding: 0x%lx");
ZOVA_TRACE_EVENT(vhost_vdpa_dump_config, "dev: %p %s");
ZOVA_TRACE_EVENT(vhost_vdpa_reset_device, "dev: %p status: 0x%x");
ZOVA_TRACE_EVENT(vhost_vdpa_set_log_base, "dev: %p base: 0x%lx");
ZOVA_TRACE_EVENT(vhost_vdpa_set_features, "dev: %p features: 0x%lx");
ZOVA_TRACE_EVENT(vhost_vdpa_get_features, "dev: %p features: 0x%lx");
ZOVA_TRACE_EVENT(vhost_vdpa_set_backend_cap, "dev: %p features: 0x%lx");
ZOVA_TRACE_EVENT(vhost_vdpa_set_owner, "dev: %p");
ZOVA_TRACE_EVENT(vhost_vdpa_get_vq_index, "dev: %p idx: %d vq idx: %d");
ZOVA_TRACE_EVENT(vhost_vdpa_set_vring_base, "dev: %p index: %u num: %u");
ZOVA_TRACE_EVENT(vhost_vdpa_get_vring_base, "dev: %p index: %u num: %u");
ZOVA_TRACE_EVENT(vhost_vdpa_set_vring_kick, "dev: %p index: %u fd: %d");
ZOVA_TRACE_EVENT(vhost_vdpa_set_vring_call, "dev: %p index: %u fd: %d");
ZOVA_TRACE_EVENT(vhost_vdpa_set_vring_addr, "dev: %p index: %u flags: 0x%x desc_user_addr: 0x%lx used_user_addr: 0x%lx "
                                            "avail_user_addr: 0x%lx log_guest_addr: 0x%lx");
ZOVA_TRACE_EVENT(vhost_vdpa_get_config, "dev: %p config: %p config_len: %u");
ZOVA_TRACE_EVENT(vhost_vdpa_set_config, "dev: %p offset: %u size: %u flags: 0x%x");
ZOVA_TRACE_EVENT(vhost_vdpa_get_device_id, "dev: %p device_id %u");
ZOVA_TRACE_EVENT(vhost_vdpa_dev_start, "dev: %p started: %d");
ZOVA_TRACE_EVENT(vhost_vdpa_set_vring_ready, "dev: %p");
// Here and in the unmap event, llend is exclusive: it is the first address after the mapped range,
// so the length is llend minus iova.
ZOVA_TRACE_EVENT(vhost_vdpa_listener_region_add, "vdpa: %p iova 0x%lx llend 0x%lx vaddr: %p read-only: %d");
ZOVA_TRACE_EVENT(vhost_vdpa_listener_region_del, "vdpa: %p iova 0x%lx llend 0x%lx");
ZOVA_TRACE_EVENT(vhost_vdpa_listener_begin_batch, "vdpa:%p fd: %d msg_type: %u type: %u");
ZOVA_TRACE_EVENT(vhost_vdpa_listener_commit, "vdpa:%p fd: %d msg_type: %u type: %u");
ZOVA_TRACE_EVENT(vhost_vdpa_dma_map, "vdpa:%p fd: %d msg_type: %u iova: 0x%lx size: 0x%lx uaddr: 0x%lx perm: 0x%x "
                                     "type: %u");
ZOVA_TRACE_EVENT(vhost_vdpa_dma_unmap, "vdpa:%p fd: %d msg_type: %u iova: 0x%lx size: 0x%lx type: %u");

// Builds an ioctl number in the kernel's layout: direction in bits 30-31, argument size from bit
// 16, the type byte 0xaf from bit 8 and the request number in the low byte. For
// VHOST_VDPA_GET_STATUS, direction 2, size 1 and number 0x71 give 0x80000000 | 0x10000 | 0xaf00 |
// 0x71 = 0x8001af71.
constexpr unsigned long vdpa_io(unsigned dir, unsigned nr, unsigned size) {
    return (static_cast<unsigned long>(dir) << 30) | (static_cast<unsigned long>(size) << 16) | (0xafu << 8) | nr;
}
// Directions are seen from user space: a read request has the kernel fill the argument, a write
// request has the kernel take it in.
constexpr unsigned IOC_WRITE = 1, IOC_READ = 2;
constexpr unsigned long VHOST_GET_FEATURES = vdpa_io(IOC_READ, 0x00, 8);
constexpr unsigned long VHOST_SET_FEATURES = vdpa_io(IOC_WRITE, 0x00, 8);
constexpr unsigned long VHOST_SET_OWNER = vdpa_io(0, 0x01, 0);
constexpr unsigned long VHOST_SET_LOG_BASE = vdpa_io(IOC_WRITE, 0x04, 8);
constexpr unsigned long VHOST_SET_VRING_NUM = vdpa_io(IOC_WRITE, 0x10, 8);
// The 40 bytes are the vhost_vring_addr argument: two 32-bit fields, index and flags, then four
// 64-bit addresses.
constexpr unsigned long VHOST_SET_VRING_ADDR = vdpa_io(IOC_WRITE, 0x11, 40);
constexpr unsigned long VHOST_SET_VRING_BASE = vdpa_io(IOC_WRITE, 0x12, 8);
// Goes both ways: the caller passes the queue index in and gets the ring index back in the same
// structure.
constexpr unsigned long VHOST_GET_VRING_BASE = vdpa_io(IOC_READ | IOC_WRITE, 0x12, 8);
constexpr unsigned long VHOST_SET_VRING_KICK = vdpa_io(IOC_WRITE, 0x20, 8);
constexpr unsigned long VHOST_SET_VRING_CALL = vdpa_io(IOC_WRITE, 0x21, 8);
constexpr unsigned long VHOST_SET_BACKEND_FEATURES = vdpa_io(IOC_WRITE, 0x25, 8);
constexpr unsigned long VHOST_GET_BACKEND_FEATURES = vdpa_io(IOC_READ, 0x26, 8);
constexpr unsigned long VHOST_VDPA_GET_DEVICE_ID = vdpa_io(IOC_READ, 0x70, 4);
constexpr unsigned long VHOST_VDPA_GET_STATUS = vdpa_io(IOC_READ, 0x71, 1);
constexpr unsigned long VHOST_VDPA_SET_STATUS = vdpa_io(IOC_WRITE, 0x72, 1);
// The encoded size of 8 covers just the offset and length at the head of VdpaConfig; the
// configuration bytes that follow are sized by the length field.
constexpr unsigned long VHOST_VDPA_GET_CONFIG = vdpa_io(IOC_READ, 0x73, 8);
constexpr unsigned long VHOST_VDPA_SET_CONFIG = vdpa_io(IOC_WRITE, 0x74, 8);
constexpr unsigned long VHOST_VDPA_SET_VRING_ENABLE = vdpa_io(IOC_WRITE, 0x75, 8);
constexpr unsigned long VHOST_VDPA_GET_IOVA_RANGE = vdpa_io(IOC_READ, 0x78, 16);
// Pins the computed numbers at compile time. A change to vdpa_io or to a size would otherwise show
// up as the kernel rejecting the request at run time.
static_assert(VHOST_VDPA_GET_DEVICE_ID == 0x8004af70 && VHOST_VDPA_GET_STATUS == 0x8001af71 &&
              VHOST_VDPA_SET_STATUS == 0x4001af72 && VHOST_VDPA_GET_CONFIG == 0x8008af73 &&
              VHOST_VDPA_SET_CONFIG == 0x4008af74 && VHOST_VDPA_SET_VRING_ENABLE == 0x4008af75 &&
              VHOST_VDPA_GET_IOVA_RANGE == 0x8010af78);

constexpr uint32_t VHOST_IOTLB_MSG_V2 = 2;

// One IOTLB message as it is written to the device descriptor. The layout is kernel ABI, so
// neither the field order nor the total of 72 bytes may change: 8 bytes of header, the 32-byte
// message and 32 bytes of padding. Users value-initialise it, which leaves asid and the padding
// zero.
struct VdpaIotlbWire {
    uint32_t type;
    uint32_t asid;
    VhostIotlbMsg iotlb;
    uint8_t padding[32];
};
static_assert(sizeof(VdpaIotlbWire) == 72);

/// The configuration request: offset, length, then the bytes.
struct VdpaConfig {
    uint32_t off;
    uint32_t len;
    uint8_t buf[256];
};

// Relies on dev->opaque, which vhost_vdpa_init sets and vhost_vdpa_cleanup clears, so the slots
// that use it are valid only between those two calls.
VhostVdpa* vdpa_of(VhostDev* dev) { return static_cast<VhostVdpa*>(dev->opaque); }

// Issues one request on the device descriptor and turns a failure into a negative errno, while a
// result of zero or more passes through unchanged. Callers therefore test for < 0 or != 0 and can
// hand the value on without looking at errno.
int vhost_vdpa_call(VhostDev* dev, unsigned long request, void* arg) {
    assert(dev->vhost_ops->backend_type == VHOST_BACKEND_TYPE_VDPA);
    const int r = vhost_kernel_syscalls.ioctl(vdpa_of(dev)->device_fd, request, arg);
    return r < 0 ? -errno : r;
}

// Several VhostDev objects can share one vDPA device, each owning a range of its queues. Settings
// that belong to the whole device, such as owner, features and the log base, are sent by the group
// with index 0 alone, and the others report success without doing anything.
bool first_group(VhostDev* dev) { return vdpa_of(dev)->index == 0; }
// True for the group whose queues end the device's range. With two groups of 2 queues and
// vq_index_end 4, the group at vq_index 0 gives 2 and is not last, while the one at vq_index 2
// gives 4 and is.
bool last_group(VhostDev* dev) { return dev->vq_index + int(dev->nvqs) == dev->vq_index_end; }

// Sets status bits by read, modify and write, because the set request replaces the whole status
// byte and would otherwise drop bits acquired earlier.
int vhost_vdpa_add_status(VhostDev* dev, uint8_t status) {
    uint8_t s = 0;
    trace_vhost_vdpa_add_status(static_cast<void*>(dev), status);
    int ret = vhost_vdpa_call(dev, VHOST_VDPA_GET_STATUS, &s);
    if (ret < 0) {
        return ret;
    }
    s |= status;
    ret = vhost_vdpa_call(dev, VHOST_VDPA_SET_STATUS, &s);
    if (ret < 0) {
        return ret;
    }
    // Read back because the device may refuse a bit: under the virtio standard it leaves
    // FEATURES_OK clear when it does not accept the negotiated features. The caller then gets -EIO
    // although both ioctls succeeded.
    ret = vhost_vdpa_call(dev, VHOST_VDPA_GET_STATUS, &s);
    if (ret < 0) {
        return ret;
    }
    return (s & status) ? 0 : -EIO;
}

// Sends one message with one write. A short write counts as a failure too, and the caller gets
// -EIO whatever errno was; the errno itself goes to the error report.
int vdpa_write_msg(VhostVdpa* v, VdpaIotlbWire* msg) {
    if (vhost_kernel_syscalls.write(v->device_fd, msg, sizeof(*msg)) != ssize_t(sizeof(*msg))) {
        error_report_msg("failed to write, fd=%d, errno=%d (%s)", v->device_fd, errno, strerror(errno));
        return -EIO;
    }
    return 0;
}

// Opens a batch ahead of the first map or unmap of a memory transaction, so that the device can
// apply the changes together at the commit. Later calls in the same transaction find
// iotlb_batch_begin_sent set and send nothing.
void vhost_vdpa_iotlb_batch_begin_once(VhostVdpa* v) {
    if ((v->dev->backend_cap & (1ull << VHOST_BACKEND_F_IOTLB_BATCH)) && !v->iotlb_batch_begin_sent) {
        VdpaIotlbWire msg{};
        msg.type = v->msg_type;
        msg.iotlb.type = VHOST_IOTLB_BATCH_BEGIN;
        trace_vhost_vdpa_listener_begin_batch(static_cast<void*>(v), v->device_fd, msg.type, msg.iotlb.type);
        vdpa_write_msg(v, &msg);
    }
    // Also set when the device has no batch support; that does no harm at the commit, which tests
    // the capability first.
    v->iotlb_batch_begin_sent = true;
}

// Ends the transaction that vhost_vdpa_iotlb_batch_begin_once opened. If no section was mapped or
// unmapped since the last commit, no begin was sent, so no end is sent either.
void vhost_vdpa_listener_commit(MemoryListener* listener) {
    VhostVdpa* v = static_cast<VhostVdpaListener*>(listener)->v;
    if (!(v->dev->backend_cap & (1ull << VHOST_BACKEND_F_IOTLB_BATCH)) || !v->iotlb_batch_begin_sent) {
        return;
    }
    VdpaIotlbWire msg{};
    msg.type = v->msg_type;
    msg.iotlb.type = VHOST_IOTLB_BATCH_END;
    trace_vhost_vdpa_listener_commit(static_cast<void*>(v), v->device_fd, msg.type, msg.iotlb.type);
    vdpa_write_msg(v, &msg);
    // Cleared so that the next transaction opens a batch of its own.
    v->iotlb_batch_begin_sent = false;
}

// Decides whether a section is left out of the device's mappings. Adding and removing both ask
// this function with the same range, so a section that was skipped when it appeared is skipped
// again when it goes away.
bool vhost_vdpa_listener_skipped_section(const MemoryRegionSection& section, uint64_t first, uint64_t last) {
    MemoryRegion* mr = section.mr;
    if ((!memory_region_is_ram(mr) && !memory_region_is_iommu(mr)) || memory_region_is_protected_ram(mr) ||
        memory_region_is_device_ram(mr)) {
        return true;
    }
    if (section.offset_within_address_space < first) {
        error_report_msg("RAM section out of device range (min=0x%lx, addr=0x%lx)", first,
                         uint64_t(section.offset_within_address_space));
        return true;
    }
    // Rounded down to a target page, as in the callers, so that a partial last page does not
    // count. With 4 KiB pages, a section at 0x1000 of size 0x1800 ends at 0x2000 here, not at
    // 0x2800.
    const uint64_t end = (section.offset_within_address_space + uint64_t(section.size)) & TARGET_PAGE_MASK;
    if (end > last) {
        error_report_msg("RAM section out of device range (max=0x%lx, end addr=0x%lx)", last, end);
        return true;
    }
    return false;
}

// Checks that the guest address and the offset in the region have the same position within a page.
// If they differed, one guest page would lie across two pages of the backing memory. Address
// 0x10800 with region offset 0x800 passes; with region offset 0 it does not.
bool section_aligned(const MemoryRegionSection& section) {
    return ((section.offset_within_address_space & ~TARGET_PAGE_MASK) ==
            (section.offset_within_region & ~TARGET_PAGE_MASK));
}

// Maps the whole pages of a new RAM section into the device's address space. Without shadow
// virtqueues the device address equals the guest physical address; with them it is allocated from
// the IOVA tree.
void vhost_vdpa_listener_region_add(MemoryListener* listener, const MemoryRegionSection& section) {
    VhostVdpa* v = static_cast<VhostVdpaListener*>(listener)->v;
    if (vhost_vdpa_listener_skipped_section(section, v->iova_range.first, v->iova_range.last)) {
        return;
    }
    if (!section_aligned(section)) {
        error_report_msg("%s received unaligned region", "vhost_vdpa_listener_region_add");
        return;
    }
    // The start is rounded up and the end down, so that only pages lying fully inside the section
    // are mapped. With 4 KiB pages, a section at 0x1800 of size 0x2000 gives iova 0x2000 and llend
    // 0x3000, that is one page.
    const uint64_t iova = (section.offset_within_address_space + ~TARGET_PAGE_MASK) & TARGET_PAGE_MASK;
    const uint64_t llend = (section.offset_within_address_space + uint64_t(section.size)) & TARGET_PAGE_MASK;
    // The section holds no whole page. At 0x1800 with size 0x600, iova is 0x2000 and llend is
    // 0x1000; going on would make the unsigned length wrap.
    if (iova >= llend) {
        return;
    }
    // Keeps the owner of the memory alive while the device can reach it;
    // vhost_vdpa_listener_region_del drops the reference.
    memory_region_ref_owner(section.mr);
    // The last term skips the bytes lost by rounding the start up: for a section at 0x1800 and
    // iova 0x2000, the host address moves on by 0x800 as well.
    void* vaddr = memory_region_get_ram_ptr(section.mr) + section.offset_within_region +
                  (iova - section.offset_within_address_space);
    trace_vhost_vdpa_listener_region_add(static_cast<void*>(v), iova, llend, vaddr, section.read_only);
    uint64_t device_iova = iova;
    DMAMap mem_region{};
    // The device sees guest memory and the emulator's shadow rings in one address space. Both take
    // their addresses from the same tree, so the two cannot be given the same range.
    if (v->shadow_vqs_enabled) {
        // The tree stores sizes less one, so a mapping of 0x2000 bytes has size 0x1fff. Its host
        // address is the key by which the removal finds it again.
        mem_region = DMAMap{.translated_addr = uint64_t(uintptr_t(vaddr)),
                            .size = llend - iova - 1,
                            .perm = section.read_only ? IOMMU_RO : IOMMU_RW};
        const int r = vhost_iova_tree_map_alloc(v->iova_tree, &mem_region);
        if (r != IOVA_TREE_OK) {
            error_report_msg("Can't allocate a mapping (%d)", r);
            error_report_msg("vhost-vdpa: DMA mapping failed, unable to continue");
            // Given back here because the section has no entry in the tree:
            // vhost_vdpa_listener_region_del will find none and return before its own release.
            memory_region_unref_owner(section.mr);
            return;
        }
        device_iova = mem_region.iova;
    }
    // Sent after the checks above, so a transaction made up of skipped sections opens no batch.
    vhost_vdpa_iotlb_batch_begin_once(v);
    if (vhost_vdpa_dma_map(v, device_iova, llend - iova, vaddr, section.read_only)) {
        error_report_msg("vhost vdpa map fail!");
        if (v->shadow_vqs_enabled) {
            // The tree must not list a range that the device does not have, or a later lookup
            // would hand out an address without a mapping behind it.
            vhost_iova_tree_remove(v->iova_tree, mem_region);
        }
        error_report_msg("vhost-vdpa: DMA mapping failed, unable to continue");
    }
}

// Undoes vhost_vdpa_listener_region_add for a section. It has to apply the same filter, alignment
// check and rounding, because the range invalidated must be the one that was mapped.
void vhost_vdpa_listener_region_del(MemoryListener* listener, const MemoryRegionSection& section) {
    VhostVdpa* v = static_cast<VhostVdpaListener*>(listener)->v;
    if (vhost_vdpa_listener_skipped_section(section, v->iova_range.first, v->iova_range.last)) {
        return;
    }
    if (!section_aligned(section)) {
        error_report_msg("%s received unaligned region", "vhost_vdpa_listener_region_del");
        return;
    }
    const uint64_t iova = (section.offset_within_address_space + ~TARGET_PAGE_MASK) & TARGET_PAGE_MASK;
    const uint64_t llend = (section.offset_within_address_space + uint64_t(section.size)) & TARGET_PAGE_MASK;
    trace_vhost_vdpa_listener_region_del(static_cast<void*>(v), iova, llend);
    if (iova >= llend) {
        return;
    }
    uint64_t device_iova = iova;
    // With shadow virtqueues the guest address says nothing about the device address, so the host
    // address is computed as in the add path and looked up in the tree.
    if (v->shadow_vqs_enabled) {
        void* vaddr = memory_region_get_ram_ptr(section.mr) + section.offset_within_region +
                      (iova - section.offset_within_address_space);
        const DMAMap needle{.translated_addr = uint64_t(uintptr_t(vaddr)), .size = llend - iova - 1};
        const DMAMap* result = vhost_iova_tree_find_iova(v->iova_tree, needle);
        if (!result) {
            return;  // Never mapped.
        }
        device_iova = result->iova;
        // Copied before the removal, since result points at the tree's own entry, which may no
        // longer exist afterwards.
        const DMAMap found = *result;
        vhost_iova_tree_remove(v->iova_tree, found);
    }
    vhost_vdpa_iotlb_batch_begin_once(v);
    if (vhost_vdpa_dma_unmap(v, device_iova, llend - iova)) {
        error_report_msg("vhost_vdpa dma unmap error!");
    }
    memory_region_unref_owner(section.mr);
}

// ---- Host notifiers ----

void vhost_vdpa_host_notifier_uninit(VhostDev* dev, int queue_index) {
    VhostVdpa* v = vdpa_of(dev);
    VhostVdpaHostNotifier& n = v->notifier[size_t(queue_index)];
    if (n.addr) {
        // The page first leaves the guest's memory map, so that no new access can start; only then
        // is its release scheduled.
        virtio_queue_set_host_notifier_mr(dev->vdev, queue_index, n.mr.get(), false);
        object_unparent(n.mr.get());
        // Unmapped once no vCPU can be writing to the page.
        void* addr = n.addr;
        // Ownership passes to the RCU callback. The region describes the mapped page, so the two
        // must live equally long, until every reader from before the detach has finished.
        MemoryRegion* mr = n.mr.release();
        call_rcu([addr, mr] {
            munmap(addr, zova_real_host_page_size());
            delete mr;
        });
        // Marks the queue as having no page at once, without waiting for the callback, so a new
        // page can be set up straight away.
        n.addr = nullptr;
    }
}

// Maps the device's notify page for one queue and places it where the guest notifies that queue.
// Any page left from an earlier start is released first. queue_index counts over the whole device
// and also indexes v->notifier, so that array must reach as far as the last queue.
int vhost_vdpa_host_notifier_init(VhostDev* dev, int queue_index) {
    VhostVdpa* v = vdpa_of(dev);
    const size_t page_size = zova_real_host_page_size();
    VhostVdpaHostNotifier& n = v->notifier[size_t(queue_index)];
    vhost_vdpa_host_notifier_uninit(dev, queue_index);
    // The file offset selects the queue, one host page each: queue 3 with 4 KiB pages is at offset
    // 12288. The page is mapped for writing alone, since a notification is a write.
    void* addr = mmap(nullptr, page_size, PROT_WRITE, MAP_SHARED, v->device_fd, off_t(queue_index) * off_t(page_size));
    if (addr == MAP_FAILED) {
        return -1;
    }
    char name[96];
    snprintf(name, sizeof(name), "vhost-vdpa/host-notifier@%p mmaps[%d]", static_cast<void*>(v), queue_index);
    n.mr = std::make_unique<MemoryRegion>();
    memory_region_init_ram_device_ptr(n.mr.get(), dev->vdev, name, page_size, addr);
    // On failure the guest has not been given the page, so it can be unmapped right here without
    // waiting for a grace period.
    if (virtio_queue_set_host_notifier_mr(dev->vdev, queue_index, n.mr.get(), true)) {
        object_unparent(n.mr.get());
        n.mr.reset();
        munmap(addr, page_size);
        return -1;
    }
    // Stored last: a non-null addr tells vhost_vdpa_host_notifier_uninit that the page and its
    // region are both in place.
    n.addr = addr;
    return 0;
}

// Releases the pages of the first n queues of this group; n is a count starting at dev->vq_index,
// not a queue index.
void vhost_vdpa_host_notifiers_uninit(VhostDev* dev, int n) {
    for (int i = dev->vq_index; i < dev->vq_index + n; i++) {
        vhost_vdpa_host_notifier_uninit(dev, i);
    }
}

// Gives either all queues of the group a page or none. If vq_index is 2 and queue 3 fails, the
// count passed on is 3 - 2 + 1 = 2, which covers queues 2 and 3; for the failed one the call finds
// no page.
void vhost_vdpa_host_notifiers_init(VhostDev* dev) {
    for (int i = dev->vq_index; i < dev->vq_index + int(dev->nvqs); i++) {
        if (vhost_vdpa_host_notifier_init(dev, i)) {
            // The guest notifies through the emulator then, which is slower but works.
            vhost_vdpa_host_notifiers_uninit(dev, i - dev->vq_index + 1);
            return;
        }
    }
}

// ---- Shadow virtqueues ----

int vhost_vdpa_init_svq(VhostDev* dev, VhostVdpa* v, Error** errp) {
    uint64_t dev_features = 0;
    const int r = vhost_vdpa_call(dev, VHOST_GET_FEATURES, &dev_features);
    if (r < 0) {
        error_set_errno_msg(errp, -r, "Can't get vdpa device features");
        return -1;
    }
    if (!vhost_svq_valid_features(dev_features, errp)) {
        return -1;
    }
    // Collected in a local vector and moved over at the end, so that a failure halfway frees the
    // ones already made and leaves v->shadow_vqs as it was.
    std::vector<std::unique_ptr<VhostShadowVirtqueue>> shadow_vqs;
    for (unsigned n = 0; n < dev->nvqs; n++) {
        auto svq = vhost_svq_new(v->iova_tree, v->shadow_vq_ops, v->shadow_vq_ops_opaque);
        if (!svq) {
            error_set_msg(errp, "Cannot create svq %u", n);
            return -1;
        }
        shadow_vqs.push_back(std::move(svq));
    }
    v->shadow_vqs = std::move(shadow_vqs);
    return 0;
}

// Turns a device-wide queue index into this group's shadow virtqueue. With vq_index 2, index 3 is
// shadow_vqs[1]; an index of another group trips the assertion.
VhostShadowVirtqueue* svq_of(VhostDev* dev, uint32_t index) {
    VhostVdpa* v = vdpa_of(dev);
    const int i = int(index) - dev->vq_index;
    assert(i >= 0 && size_t(i) < v->shadow_vqs.size());
    return v->shadow_vqs[size_t(i)].get();
}

/// Places a shadow ring area in the device's address space; `needle` holds its host address, size less one
/// and access, and gets the device address.
bool vhost_vdpa_svq_map_ring(VhostVdpa* v, DMAMap* needle, Error** errp) {
    const int r = vhost_iova_tree_map_alloc(v->iova_tree, needle);
    if (r != IOVA_TREE_OK) {
        error_set_msg(errp, "Cannot allocate iova (%d)", r);
        return false;
    }
    // The tree works with size less one and the map call with a length, hence the + 1: a stored
    // 0x0fff becomes 0x1000 bytes.
    if (vhost_vdpa_dma_map(v, needle->iova, needle->size + 1,
                           reinterpret_cast<void*>(uintptr_t(needle->translated_addr)), needle->perm == IOMMU_RO)) {
        error_set_errno_msg(errp, EIO, "Cannot map region to device");
        // Returns the allocated range, so that a failed mapping does not use up device address
        // space.
        vhost_iova_tree_remove(v->iova_tree, *needle);
        return false;
    }
    return true;
}

// Removes the mapping of one shadow ring area, found by its host address, because the device
// address is kept in the tree alone.
void vhost_vdpa_svq_unmap_ring(VhostVdpa* v, uint64_t addr) {
    const DMAMap needle{.translated_addr = addr};
    const DMAMap* result = vhost_iova_tree_find_iova(v->iova_tree, needle);
    if (!result) {
        error_report_msg("Unable to find SVQ address to unmap");
        return;
    }
    const DMAMap found = *result;
    // Turns size less one into a length rounded up to host pages. With 4 KiB pages, a stored
    // 0x1fff gives 0x2fff masked to 0x2000, and a stored 0x17ff gives 0x27ff masked to 0x2000 too.
    const size_t size = (found.size + zova_real_host_page_size()) & zova_real_host_page_mask();
    const int r = vhost_vdpa_dma_unmap(v, found.iova, size);
    if (r < 0) {
        error_report_msg("Unable to unmap SVQ vring: %s (%d)", strerror(-r), -r);
        // The tree entry stays in this case: the device may still have the mapping, so its range
        // must not be handed out again.
        return;
    }
    vhost_iova_tree_remove(v->iova_tree, found);
}

// Two areas are enough for three ring parts, since the available ring lies in the same area as the
// descriptors and goes away with them.
void vhost_vdpa_svq_unmap_rings(VhostVdpa* v, const VhostShadowVirtqueue* svq) {
    vhost_vring_addr addr{};
    vhost_svq_get_vring_addr(svq, &addr);
    vhost_vdpa_svq_unmap_ring(v, addr.desc_user_addr);
    vhost_vdpa_svq_unmap_ring(v, addr.used_user_addr);
}

/// Maps both areas of a started shadow virtqueue and gives their device addresses in `addr`.
bool vhost_vdpa_svq_map_rings(VhostVdpa* v, const VhostShadowVirtqueue* svq, vhost_vring_addr* addr, Error** errp) {
    vhost_vring_addr svq_addr{};
    vhost_svq_get_vring_addr(svq, &svq_addr);
    // The driver area holds the descriptors and the available ring, which the device just reads,
    // so it is mapped read-only.
    DMAMap driver_region{
        .translated_addr = svq_addr.desc_user_addr, .size = vhost_svq_driver_area_size(svq) - 1, .perm = IOMMU_RO};
    LocalError err;
    if (!vhost_vdpa_svq_map_ring(v, &driver_region, err.out())) {
        error_forward_prefixed(errp, err.release(), "Cannot create vq driver region: ");
        return false;
    }
    addr->desc_user_addr = driver_region.iova;
    // The available ring keeps its distance from the descriptors. If they lie at host addresses
    // 0x7000 and 0x7400 and the area gets device address 0x1000, the available ring is at 0x1400.
    addr->avail_user_addr = driver_region.iova + (svq_addr.avail_user_addr - svq_addr.desc_user_addr);
    // The used ring is what the device writes, so this area is mapped for reading and writing.
    DMAMap device_region{
        .translated_addr = svq_addr.used_user_addr, .size = vhost_svq_device_area_size(svq) - 1, .perm = IOMMU_RW};
    if (!vhost_vdpa_svq_map_ring(v, &device_region, err.out())) {
        error_forward_prefixed(errp, err.release(), "Cannot create vq device region: ");
        // Both areas or none: the driver area is taken back, so the caller has nothing to unmap
        // after a failure.
        vhost_vdpa_svq_unmap_ring(v, svq_addr.desc_user_addr);
        return false;
    }
    addr->used_user_addr = device_region.iova;
    return true;
}

// Points a device queue at its shadow virtqueue: the ring starts at index 0, and both notifiers
// are those between emulator and device. The guest's own descriptors reach the shadow virtqueue
// through vhost_vdpa_set_vring_kick and vhost_vdpa_set_vring_call instead.
bool vhost_vdpa_svq_setup(VhostDev* dev, VhostShadowVirtqueue* svq, unsigned idx, Error** errp) {
    const uint32_t vq_index = uint32_t(dev->vq_index) + idx;
    vhost_vring_state state{.index = vq_index, .num = 0};
    if (vhost_vdpa_call(dev, VHOST_SET_VRING_BASE, &state) != 0) {
        error_set_msg(errp, "Cannot set vring base");
        return false;
    }
    vhost_vring_file file{.index = vq_index, .fd = event_notifier_fd(&svq->hdev_kick)};
    int r = vhost_vdpa_call(dev, VHOST_SET_VRING_KICK, &file);
    if (r != 0) {
        error_set_errno_msg(errp, -r, "Can't set device kick fd");
        return false;
    }
    file.fd = event_notifier_fd(&svq->hdev_call);
    r = vhost_vdpa_call(dev, VHOST_SET_VRING_CALL, &file);
    if (r != 0) {
        error_set_errno_msg(errp, -r, "Can't set device call fd");
        return false;
    }
    return true;
}

// Starts the shadow virtqueues of the group and gives their rings to the device, either all or
// none. Without shadow virtqueues the vector is empty and this succeeds at once, so
// vhost_vdpa_dev_start can call it in both modes.
bool vhost_vdpa_svqs_start(VhostDev* dev) {
    VhostVdpa* v = vdpa_of(dev);
    for (unsigned i = 0; i < v->shadow_vqs.size(); i++) {
        VhostShadowVirtqueue* svq = v->shadow_vqs[i].get();
        VirtQueue* vq = virtio_get_queue(dev->vdev, dev->vq_index + int(i));
        vhost_vring_addr addr{.index = uint32_t(dev->vq_index) + i};
        LocalError err;
        bool ok = vhost_vdpa_svq_setup(dev, svq, i, err.out());
        bool started = false;
        bool mapped = false;
        if (ok) {
            // Has to come before the steps below, which read the ring size and the ring addresses
            // from the started queue.
            vhost_svq_start(svq, dev->vdev, vq);
            started = true;
            // The device's ring is the shadow one, of the guest queue's size: the queue start gave the device
            // no size for a queue that the guest has not set up, whose shadow ring still carries the
            // emulator's own control commands.
            vhost_vring_state num{.index = addr.index, .num = svq->vring.num};
            if (vhost_vdpa_call(dev, VHOST_SET_VRING_NUM, &num) != 0) {
                error_set_msg(err.out(), "Cannot set vring num");
                ok = false;
            }
        }
        if (ok) {
            ok = mapped = vhost_vdpa_svq_map_rings(v, svq, &addr, err.out());
        }
        // The device gets addresses from its own address space, filled in by
        // vhost_vdpa_svq_map_rings, not the emulator's pointers.
        if (ok && vhost_vdpa_call(dev, VHOST_SET_VRING_ADDR, &addr) != 0) {
            error_set_msg(err.out(), "Cannot set device address");
            ok = false;
        }
        if (!ok) {
            error_report_msg("Cannot setup SVQ %u: %s", i, err.message());
            // The two flags record how far this queue got, so that just the completed steps are
            // undone. The rings are unmapped before the queue is stopped, because the unmapping
            // asks the queue for their addresses.
            if (mapped) {
                vhost_vdpa_svq_unmap_rings(v, svq);
            }
            if (started) {
                vhost_svq_stop(svq);
            }
            // Then the earlier queues, which were all fully started, in reverse order: if queue 2
            // failed, the loop handles 1 and then 0.
            while (i-- > 0) {
                vhost_vdpa_svq_unmap_rings(v, v->shadow_vqs[i].get());
                vhost_svq_stop(v->shadow_vqs[i].get());
            }
            return false;
        }
    }
    return true;
}

// Unmaps the shadow rings of the queues that have a guest queue attached. The shadow virtqueues
// themselves are not stopped here; vhost_vdpa_reset_device does that.
void vhost_vdpa_svqs_stop(VhostDev* dev) {
    VhostVdpa* v = vdpa_of(dev);
    for (const auto& svq : v->shadow_vqs) {
        if (svq->vq) {
            vhost_vdpa_svq_unmap_rings(v, svq.get());
        }
    }
}

// ---- The slots ----

int vhost_vdpa_init(VhostDev* dev, VhostVdpa* v, Error** errp) {
    assert(dev->vhost_ops->backend_type == VHOST_BACKEND_TYPE_VDPA);
    // The device pins guest memory: RAM must not be discarded underneath.
    if (ram_block_discard_set_disabled(true)) {
        error_set_msg(errp, "Cannot set discarding of RAM broken");
        return -1;
    }
    v->dev = dev;
    // Must precede the first request to the device, because vhost_vdpa_call reaches the descriptor
    // through it.
    dev->opaque = v;
    v->listener.v = v;
    v->listener.name = "vhost-vdpa";
    v->listener.commit = vhost_vdpa_listener_commit;
    v->listener.region_add = vhost_vdpa_listener_region_add;
    v->listener.region_del = vhost_vdpa_listener_region_del;
    v->msg_type = VHOST_IOTLB_MSG_V2;
    if (v->shadow_vqs_enabled && vhost_vdpa_init_svq(dev, v, errp) < 0) {
        // Balances the call above; after a successful init, vhost_vdpa_cleanup does it.
        ram_block_discard_set_disabled(false);
        return -1;
    }
    // A device or kernel that cannot tell its range is taken to accept the full 64-bit space. The
    // values are set again after a failure, so nothing depends on what the call left in the array.
    uint64_t range[2] = {0, ~uint64_t(0)};
    if (vhost_vdpa_call(dev, VHOST_VDPA_GET_IOVA_RANGE, range) < 0) {
        range[0] = 0;
        range[1] = ~uint64_t(0);
    }
    v->iova_range.first = range[0];
    v->iova_range.last = range[1];
    trace_vhost_vdpa_get_iova_range(static_cast<void*>(dev), range[0], range[1]);
    // The status byte belongs to the whole device, so one group announces the driver for all of
    // them.
    if (first_group(dev)) {
        vhost_vdpa_add_status(dev, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER);
    }
    return 0;
}

// Releases what vhost_vdpa_init and a start set up. The listener and the notify pages go first,
// while dev->opaque still leads to the state they use.
int vhost_vdpa_cleanup(VhostDev* dev) {
    assert(dev->vhost_ops->backend_type == VHOST_BACKEND_TYPE_VDPA);
    VhostVdpa* v = vdpa_of(dev);
    if (dev->vdev) {
        vhost_vdpa_host_notifiers_uninit(dev, int(dev->nvqs));
    }
    // vhost_vdpa_dev_start removes the listener on a stop and clears the flag, so this covers a
    // cleanup without a preceding stop and avoids a second removal.
    if (v->listener_registered) {
        memory_listener_remove(&v->listener);
        v->listener_registered = false;
    }
    for (auto& svq : v->shadow_vqs) {
        vhost_svq_free(std::move(svq));
    }
    v->shadow_vqs.clear();
    dev->opaque = nullptr;
    ram_block_discard_set_disabled(false);
    return 0;
}

// Memory is passed on as single IOTLB messages, not as a table with a fixed number of slots, so
// the limit is the largest int.
int vhost_vdpa_memslots_limit(VhostDev* dev) {
    const int limit = 0x7fffffff;
    trace_vhost_vdpa_memslots_limit(static_cast<void*>(dev), limit);
    return limit;
}

int vhost_vdpa_set_mem_table(VhostDev* dev, VhostMemory* mem) {
    if (!first_group(dev)) {
        return 0;
    }
    trace_vhost_vdpa_set_mem_table(static_cast<void*>(dev), mem->nregions, mem->padding);
    // The loop runs only if both events are on, which spares the walk over the regions in normal
    // operation.
    if (trace_vhost_vdpa_set_mem_table_enabled() && trace_vhost_vdpa_dump_regions_enabled()) {
        for (size_t i = 0; i < mem->regions.size(); i++) {
            const VhostMemoryRegion& r = mem->regions[i];
            trace_vhost_vdpa_dump_regions(static_cast<void*>(dev), int(i), r.guest_phys_addr, r.memory_size,
                                          r.userspace_addr, r.flags_padding);
        }
    }
    // Guest memory reaches the device through the listener.
    return mem->padding ? -EINVAL : 0;
}

int vhost_vdpa_set_log_base(VhostDev* dev, uint64_t base, VhostLog*) {
    // Shadow virtqueues mark what the device writes themselves.
    if (vdpa_of(dev)->shadow_vqs_enabled || !first_group(dev)) {
        return 0;
    }
    trace_vhost_vdpa_set_log_base(static_cast<void*>(dev), base);
    return vhost_vdpa_call(dev, VHOST_SET_LOG_BASE, &base);
}

int vhost_vdpa_set_features(VhostDev* dev, uint64_t features) {
    if (!first_group(dev)) {
        return 0;
    }
    trace_vhost_vdpa_set_features(static_cast<void*>(dev), features);
    VhostVdpa* v = vdpa_of(dev);
    // With shadow virtqueues, acked_features records what the upper layer asked for, including
    // logging, while the device is given the set without it.
    if (v->shadow_vqs_enabled) {
        const uint64_t log_all = uint64_t(1) << VHOST_F_LOG_ALL;
        // The exclusive or leaves the bits that changed. If it equals the logging bit, dirty
        // logging was merely switched on or off, as happens when a migration starts or ends, and
        // the running device needs no new negotiation.
        if ((v->acked_features ^ features) == log_all) {
            // Logging is done by the shadow virtqueues: the device is not told.
            v->acked_features = features;
            return 0;
        }
        v->acked_features = features;
        features &= ~log_all;
    }
    const int ret = vhost_vdpa_call(dev, VHOST_SET_FEATURES, &features);
    if (ret) {
        return ret;
    }
    // Closes the negotiation. The status is read back there, so a device that refuses the features
    // makes this call fail.
    return vhost_vdpa_add_status(dev, VIRTIO_CONFIG_S_FEATURES_OK);
}

// Reports the device's features, plus logging if shadow virtqueues are on: they can track writes
// even when the device cannot, which makes logging available to the upper layer.
int vhost_vdpa_get_features(VhostDev* dev, uint64_t* features) {
    const int ret = vhost_vdpa_call(dev, VHOST_GET_FEATURES, features);
    if (ret == 0 && vdpa_of(dev)->shadow_vqs_enabled) {
        *features |= uint64_t(1) << VHOST_F_LOG_ALL;
    }
    if (ret == 0) {
        trace_vhost_vdpa_get_features(static_cast<void*>(dev), *features);
    }
    return ret;
}

int vhost_vdpa_set_backend_cap(VhostDev* dev) {
    uint64_t features = 0;
    if (vhost_vdpa_call(dev, VHOST_GET_BACKEND_FEATURES, &features)) {
        return -EFAULT;
    }
    // Reduced to the features this code knows how to use, so that the device does not expect
    // anything else of it. The batch functions later test the stored result in dev->backend_cap.
    features &= (1ull << VHOST_BACKEND_F_IOTLB_MSG_V2) | (1ull << VHOST_BACKEND_F_IOTLB_BATCH);
    trace_vhost_vdpa_set_backend_cap(static_cast<void*>(dev), features);
    // One group acknowledges for the device, but each group stores the result below, because the
    // listener reads it from its own VhostDev.
    if (first_group(dev) && vhost_vdpa_call(dev, VHOST_SET_BACKEND_FEATURES, &features)) {
        return -EFAULT;
    }
    dev->backend_cap = features;
    return 0;
}

int vhost_vdpa_set_owner(VhostDev* dev) {
    if (!first_group(dev)) {
        return 0;
    }
    trace_vhost_vdpa_set_owner(static_cast<void*>(dev));
    return vhost_vdpa_call(dev, VHOST_SET_OWNER, nullptr);
}

// Stops the group's shadow virtqueues, then writes status 0, which is how virtio resets a device.
// All status bits are lost by this, so vhost_vdpa_dev_start adds the first ones again afterwards.
int vhost_vdpa_reset_device(VhostDev* dev) {
    for (const auto& svq : vdpa_of(dev)->shadow_vqs) {
        vhost_svq_stop(svq.get());
    }
    uint8_t status = 0;
    const int ret = vhost_vdpa_call(dev, VHOST_VDPA_SET_STATUS, &status);
    trace_vhost_vdpa_reset_device(static_cast<void*>(dev), status);
    return ret;
}

// The index is returned unchanged, since vhost-vdpa requests number queues over the whole device
// and not within a group. The assertion catches a queue that belongs to another group.
int vhost_vdpa_get_vq_index(VhostDev* dev, int idx) {
    assert(idx >= dev->vq_index && idx < dev->vq_index + int(dev->nvqs));
    trace_vhost_vdpa_get_vq_index(static_cast<void*>(dev), idx, idx);
    return idx;
}

int vhost_vdpa_set_vring_num(VhostDev* dev, vhost_vring_state* ring) {
    trace_vhost_vdpa_set_vring_num(static_cast<void*>(dev), ring->index, ring->num);
    return vhost_vdpa_call(dev, VHOST_SET_VRING_NUM, ring);
}

int vhost_vdpa_set_vring_base(VhostDev* dev, vhost_vring_state* ring) {
    // A vDPA device keeps no requests in flight across a restart: offer them again.
    if (dev->vdev) {
        // Moves the queue back by the requests taken but not completed. With a last available
        // index of 10 and 3 in use, the device continues at 7 and sees those 3 again.
        VirtQueue* vq = virtio_get_queue(dev->vdev, int(ring->index));
        virtqueue_rewind(vq, vq->inuse);
        ring->num = virtio_queue_get_last_avail_idx(dev->vdev, int(ring->index));
    }
    trace_vhost_vdpa_set_vring_base(static_cast<void*>(dev), ring->index, ring->num);
    if (vdpa_of(dev)->shadow_vqs_enabled) {
        return 0;  // The device starts its shadow ring at 0.
    }
    return vhost_vdpa_call(dev, VHOST_SET_VRING_BASE, ring);
}

// With shadow virtqueues the device's own index counts entries of the shadow ring, which mean
// nothing to the guest, so the answer comes from the emulator's view of the guest queue.
int vhost_vdpa_get_vring_base(VhostDev* dev, vhost_vring_state* ring) {
    if (vdpa_of(dev)->shadow_vqs_enabled) {
        ring->num = virtio_queue_get_last_avail_idx(dev->vdev, int(ring->index));
        trace_vhost_vdpa_get_vring_base(static_cast<void*>(dev), ring->index, ring->num);
        return 0;
    }
    const int ret = vhost_vdpa_call(dev, VHOST_GET_VRING_BASE, ring);
    trace_vhost_vdpa_get_vring_base(static_cast<void*>(dev), ring->index, ring->num);
    return ret;
}

int vhost_vdpa_set_vring_kick(VhostDev* dev, vhost_vring_file* file) {
    trace_vhost_vdpa_set_vring_kick(static_cast<void*>(dev), file->index, file->fd);
    // The guest's kick goes to the shadow virtqueue, which forwards buffers to the device; the
    // device was given a separate notifier in vhost_vdpa_svq_setup.
    if (vdpa_of(dev)->shadow_vqs_enabled) {
        vhost_svq_set_svq_kick_fd(svq_of(dev, file->index), file->fd);
        return 0;
    }
    return vhost_vdpa_call(dev, VHOST_SET_VRING_KICK, file);
}

int vhost_vdpa_set_vring_call(VhostDev* dev, vhost_vring_file* file) {
    trace_vhost_vdpa_set_vring_call(static_cast<void*>(dev), file->index, file->fd);
    // Likewise for the other direction: the shadow virtqueue signals the guest through this
    // descriptor, after the device has signalled the shadow virtqueue.
    if (vdpa_of(dev)->shadow_vqs_enabled) {
        vhost_svq_set_svq_call_fd(svq_of(dev, file->index), file->fd);
        return 0;
    }
    return vhost_vdpa_call(dev, VHOST_SET_VRING_CALL, file);
}

int vhost_vdpa_set_vring_addr(VhostDev* dev, vhost_vring_addr* addr) {
    trace_vhost_vdpa_set_vring_addr(static_cast<void*>(dev), addr->index, addr->flags, addr->desc_user_addr,
                                    addr->used_user_addr, addr->avail_user_addr, addr->log_guest_addr);
    if (vdpa_of(dev)->shadow_vqs_enabled) {
        return 0;  // The device gets the shadow rings' addresses at start.
    }
    return vhost_vdpa_call(dev, VHOST_SET_VRING_ADDR, addr);
}

int vhost_vdpa_vq_get_addr(VhostDev*, vhost_vring_addr* addr, VhostVirtqueue* vq) {
    // The device works with guest addresses.
    addr->desc_user_addr = vq->desc_phys;
    addr->avail_user_addr = vq->avail_phys;
    addr->used_user_addr = vq->used_phys;
    return 0;
}

int vhost_vdpa_get_config(VhostDev* dev, uint8_t* config, uint32_t config_len, Error**) {
    trace_vhost_vdpa_get_config(static_cast<void*>(dev), static_cast<void*>(config), config_len);
    VdpaConfig cfg{};
    // Keeps the request within the 256 bytes of the buffer; a longer one is refused before the
    // device is asked.
    if (config_len > sizeof(cfg.buf)) {
        return -EINVAL;
    }
    cfg.off = 0;
    cfg.len = config_len;
    const int ret = vhost_vdpa_call(dev, VHOST_VDPA_GET_CONFIG, &cfg);
    // The caller's buffer is written only after success, so a failed read leaves its contents as
    // they were.
    if (ret == 0) {
        memcpy(config, cfg.buf, config_len);
    }
    if (trace_vhost_vdpa_get_config_enabled() && trace_vhost_vdpa_dump_config_enabled()) {
        // Prints 16 bytes a line, with a shorter last one: 40 bytes give lines of 16, 16 and 8.
        for (uint32_t off = 0; off < config_len; off += 16) {
            const std::string line =
                hexdump_line(std::span<const uint8_t>(config + off, std::min(config_len - off, 16u)), off, false);
            trace_vhost_vdpa_dump_config(static_cast<void*>(dev), line.c_str());
        }
    }
    return ret;
}

int vhost_vdpa_set_config(VhostDev* dev, const uint8_t* data, uint32_t offset, uint32_t size, uint32_t flags) {
    trace_vhost_vdpa_set_config(static_cast<void*>(dev), offset, size, flags);
    VdpaConfig cfg{};
    // Has to stand before the copy below, which would otherwise run past the end of cfg.buf.
    if (size > sizeof(cfg.buf)) {
        return -EINVAL;
    }
    cfg.off = offset;
    cfg.len = size;
    memcpy(cfg.buf, data, size);
    return vhost_vdpa_call(dev, VHOST_VDPA_SET_CONFIG, &cfg);
}

int vhost_vdpa_get_device_id(VhostDev* dev, uint32_t* device_id) {
    const int ret = vhost_vdpa_call(dev, VHOST_VDPA_GET_DEVICE_ID, device_id);
    if (ret == 0) {
        trace_vhost_vdpa_get_device_id(static_cast<void*>(dev), *device_id);
    }
    return ret;
}

bool vhost_vdpa_force_iommu(VhostDev*) { return true; }

// Starts or stops one group. Queue work is done for each group, while the listener and the device
// status are handled once, by the last group, so on a start every group's queues must be set up
// before the last one is called.
int vhost_vdpa_dev_start(VhostDev* dev, bool started) {
    VhostVdpa* v = vdpa_of(dev);
    trace_vhost_vdpa_dev_start(static_cast<void*>(dev), started);
    if (started) {
        // A notify page lets the guest reach the device directly. Shadow virtqueues need to see
        // each notification themselves, so they go without.
        if (!v->shadow_vqs_enabled) {
            vhost_vdpa_host_notifiers_init(dev);
        }
        if (!vhost_vdpa_svqs_start(dev)) {
            return -1;
        }
        trace_vhost_vdpa_set_vring_ready(static_cast<void*>(dev));
        // Enabling a queue does not start it yet: the device begins to work once DRIVER_OK is set
        // below.
        for (unsigned i = 0; i < dev->nvqs; i++) {
            vhost_vring_state state{.index = uint32_t(dev->vq_index) + i, .num = 1};
            vhost_vdpa_call(dev, VHOST_VDPA_SET_VRING_ENABLE, &state);
        }
    } else {
        // The shadow rings are unmapped before the reset further down, which stops the shadow
        // virtqueues whose ring addresses are needed here.
        vhost_vdpa_svqs_stop(dev);
        vhost_vdpa_host_notifiers_uninit(dev, int(dev->nvqs));
    }
    if (!last_group(dev)) {
        return 0;
    }
    if (started) {
        // The listener is what maps guest memory for the device, so it is registered before
        // DRIVER_OK allows the device to touch the rings and buffers.
        memory_listener_register(&v->listener, &system_address_space);
        v->listener_registered = true;
        return vhost_vdpa_add_status(dev, VIRTIO_CONFIG_S_DRIVER_OK);
    }
    // The reset ends the device's use of guest memory, and only after it is the listener removed.
    // The two status bits bring the device back to the state that vhost_vdpa_init left, ready for
    // another start.
    vhost_vdpa_reset_device(dev);
    vhost_vdpa_add_status(dev, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER);
    memory_listener_remove(&v->listener);
    v->listener_registered = false;
    return 0;
}

}  // namespace

// Makes size bytes at vaddr visible to the device at iova. The size is a plain length, not the
// size less one of the IOVA tree, and readonly limits the device, not the emulator. Used for guest
// memory and for shadow rings; returns 0 or -EIO.
int vhost_vdpa_dma_map(VhostVdpa* v, uint64_t iova, uint64_t size, void* vaddr, bool readonly) {
    VdpaIotlbWire msg{};
    msg.type = v->msg_type;
    msg.iotlb.iova = iova;
    msg.iotlb.size = size;
    msg.iotlb.uaddr = uint64_t(uintptr_t(vaddr));
    msg.iotlb.perm = readonly ? VHOST_ACCESS_RO : VHOST_ACCESS_RW;
    msg.iotlb.type = VHOST_IOTLB_UPDATE;
    trace_vhost_vdpa_dma_map(static_cast<void*>(v), v->device_fd, msg.type, msg.iotlb.iova, msg.iotlb.size,
                             msg.iotlb.uaddr, msg.iotlb.perm, msg.iotlb.type);
    return vdpa_write_msg(v, &msg);
}

// Takes a range back from the device. Address and length alone identify it, so uaddr and perm stay
// zero. Returns 0 or -EIO, like the mapping call.
int vhost_vdpa_dma_unmap(VhostVdpa* v, uint64_t iova, uint64_t size) {
    VdpaIotlbWire msg{};
    msg.type = v->msg_type;
    msg.iotlb.iova = iova;
    msg.iotlb.size = size;
    msg.iotlb.type = VHOST_IOTLB_INVALIDATE;
    trace_vhost_vdpa_dma_unmap(static_cast<void*>(v), v->device_fd, msg.type, msg.iotlb.iova, msg.iotlb.size,
                               msg.iotlb.type);
    return vdpa_write_msg(v, &msg);
}

// The table through which the generic vhost code reaches this back end. The backend_type given
// here is the value that vhost_vdpa_call, init and cleanup assert, which catches a device that was
// set up with another back end's table.
const VhostOps vdpa_ops{
    .backend_type = VHOST_BACKEND_TYPE_VDPA,
    .vhost_backend_init = hook<vhost_vdpa_init>,
    .vhost_backend_cleanup = vhost_vdpa_cleanup,
    .vhost_backend_memslots_limit = vhost_vdpa_memslots_limit,
    .vhost_set_log_base = vhost_vdpa_set_log_base,
    .vhost_set_mem_table = vhost_vdpa_set_mem_table,
    .vhost_set_vring_addr = vhost_vdpa_set_vring_addr,
    .vhost_set_vring_num = vhost_vdpa_set_vring_num,
    .vhost_set_vring_base = vhost_vdpa_set_vring_base,
    .vhost_get_vring_base = vhost_vdpa_get_vring_base,
    .vhost_set_vring_kick = vhost_vdpa_set_vring_kick,
    .vhost_set_vring_call = vhost_vdpa_set_vring_call,
    .vhost_set_features = vhost_vdpa_set_features,
    .vhost_get_features = vhost_vdpa_get_features,
    .vhost_set_backend_cap = vhost_vdpa_set_backend_cap,
    .vhost_set_owner = vhost_vdpa_set_owner,
    .vhost_reset_device = vhost_vdpa_reset_device,
    .vhost_get_vq_index = vhost_vdpa_get_vq_index,
    .vhost_get_config = vhost_vdpa_get_config,
    .vhost_set_config = vhost_vdpa_set_config,
    .vhost_dev_start_op = vhost_vdpa_dev_start,
    .vhost_vq_get_addr = vhost_vdpa_vq_get_addr,
    .vhost_get_device_id = vhost_vdpa_get_device_id,
    .vhost_force_iommu = vhost_vdpa_force_iommu,
};

namespace {
// Publishes the table through vdpa_ops_ptr when the module initialisers run, so the generic code
// needs no direct reference to this back end.
const ModuleInit vhost_vdpa_ops_init{MODINIT_ZOM, [] { vdpa_ops_ptr = &vdpa_ops; }};
}  // namespace

}  // namespace zova
