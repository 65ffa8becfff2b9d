// Virtqueues: split and packed rings in guest memory, the descriptor walk that pops a request, and the filling
// and flushing of used entries. Every guest mistake in the rings goes through virtio_error, which breaks the
// device until a reset; nothing the guest writes may abort the process.
//
// Every entry that reads or writes the rings or a request's buffers engages the device's re-entrancy guard, which
// it shares with its transport: a ring or buffer that the guest laid over the registers cannot reset the device
// or move its queues while a request is being taken or answered, whether that happens in a register handler, a
// bottom half, a block or packet completion or an I/O thread.

#include "hw/virtio/virtqueue.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/reentrancy_guard.h"
#include "machine/memory/access.h"
#include "machine/memory/address_space.h"
#include "machine/memory/flatview.h"
#include "machine/memory/memory_region.h"

namespace zova {

// Serves both ring layouts behind one set of calls: the exported functions test for the packed
// feature and branch to a packed_ helper or go on with the split code. A request travels from
// virtqueue_pop, which walks its chain and maps the buffers into an element, to a fill that unmaps
// them and records a length, and then to a flush that publishes the entries. The positions
// last_avail_idx and used_idx and the count inuse tie those steps together, with wrap counters
// beside them for packed rings. Rings are reached through region caches that are replaced as a set
// and freed after an RCU grace period, so ring accesses belong inside a read section.
ZOVA_TRACE_EVENT(virtqueue_alloc_element, "elem %p size %zd in_num %u out_num %u");
ZOVA_TRACE_EVENT(virtqueue_fill, "vq %p elem %p len %u idx %u");
ZOVA_TRACE_EVENT(virtqueue_flush, "vq %p count %u");
ZOVA_TRACE_EVENT(virtqueue_pop, "vq %p elem %p in_num %u out_num %u");

namespace {

// 8 bytes of address, 4 of length and two 16-bit fields. Both layouts share this size, so entry i
// starts at i * 16 in a ring as well as in an indirect table.
constexpr size_t DESC_SIZE = 16;

// Holds values already converted to host order; it is filled field by field and is not an overlay
// on guest memory. In a split ring flags sit at offset 12 and next at 14, while in a packed ring
// the two places are swapped.
struct VRingDesc {
    uint64_t addr;
    uint32_t len;
    uint16_t flags;
    uint16_t next;
};

// ---- Ring fields in the device's byte order ----

bool ring_big_endian(const VirtIODevice* vdev) {
    // Modern devices have little-endian rings whatever the guest's own byte order, so
    // device_endian counts for legacy devices alone.
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        return false;
    }
    // The order of a legacy device must be settled before the first ring access. Reaching this
    // point without it is an error in the emulator's own sequence of calls, not something to
    // report to the guest.
    if (vdev->device_endian == VIRTIO_DEVICE_ENDIAN_UNKNOWN) {
        std::abort();
    }
    return vdev->device_endian == VIRTIO_DEVICE_ENDIAN_BIG;
}

// What is not RAM is reached through its device's handlers, under the big lock. An I/O thread that serves a queue
// polls its rings and maps, fills and ends its buffers, while a main loop that stops the queue's data path, or
// drains its disk, waits for that thread under the big lock: so that neither waits for the other for ever, a ring
// or a buffer outside RAM breaks the device there, as one that cannot be mapped does, and nothing of it is
// reached. The main loop alone reaches them.
constexpr char OUTSIDE_RAM[] = "virtio: a queue served outside the main loop has a ring or a buffer outside RAM";

bool ring_reachable(VirtQueue* vq, const AddressSpaceCache* cache, hwaddr offset, hwaddr size, bool is_write) {
    // The ordinary case ends here: a cache with a direct host pointer needs no further check, and
    // a holder of the big lock may go through device handlers. The slow translation below is left
    // to threads without the lock.
    if (cache->ptr || zova_mutex_iothread_locked()) {
        return true;
    }
    // Behind an IOMMU the cache holds no pointer, but the translation may end in RAM.
    RcuReadGuard rcu;
    // Translates exactly the bytes about to be accessed, with the direction of the access, since
    // an IOMMU can send neighbouring ranges of one ring to different places.
    const RegionSlice slice = iommu_translate_walk({&cache->section, cache->start_offset + offset, size}, is_write,
                                                   true, MEMTXATTRS_UNSPECIFIED)
                                  .slice.in_region();
    if (memory_access_is_direct(slice.mr, is_write)) {
        return true;
    }
    virtio_error(vq->vdev, OUTSIDE_RAM);
    return false;
}

// A failed load returns 0, which is also a valid ring value. Callers that act on the result
// therefore have to look at vdev->broken afterwards, as the descriptor walks do after reading an
// entry.
template <class T>
T ring_load(VirtQueue* vq, AddressSpaceCache* cache, hwaddr offset) {
    if (!cache->covers(offset, sizeof(T))) {
        virtio_error(vq->vdev, "Ring access outside its mapping at 0x%llx", (unsigned long long)offset);
        return 0;
    }
    if (!ring_reachable(vq, cache, offset, sizeof(T), false)) {
        return 0;
    }
    return ring_big_endian(vq->vdev) ? address_space_cache_load<T, std::endian::big>(cache, offset)
                                     : address_space_cache_load<T, std::endian::little>(cache, offset);
}

// A store that falls outside the mapping or cannot be reached is dropped after the device has been
// marked broken. Nothing is returned, so callers carry on with their own bookkeeping.
template <class T>
void ring_store(VirtQueue* vq, AddressSpaceCache* cache, hwaddr offset, T value) {
    if (!cache->covers(offset, sizeof(T))) {
        virtio_error(vq->vdev, "Ring access outside its mapping at 0x%llx", (unsigned long long)offset);
        return;
    }
    if (!ring_reachable(vq, cache, offset, sizeof(T), true)) {
        return;
    }
    if (ring_big_endian(vq->vdev)) {
        address_space_cache_store<T, std::endian::big>(cache, offset, value);
    } else {
        address_space_cache_store<T, std::endian::little>(cache, offset, value);
    }
    address_space_cache_invalidate(cache, offset, sizeof(T));
}

// Four separate loads, so the fields are no atomic snapshot of the entry. Entry 3, for example,
// starts at 48 and has its flags at 60. An index beyond the table is caught by the bounds check in
// ring_load and yields zeros.
VRingDesc read_desc(VirtQueue* vq, AddressSpaceCache* cache, unsigned i) {
    const hwaddr base = hwaddr(i) * DESC_SIZE;
    return {ring_load<uint64_t>(vq, cache, base), ring_load<uint32_t>(vq, cache, base + 8),
            ring_load<uint16_t>(vq, cache, base + 12), ring_load<uint16_t>(vq, cache, base + 14)};
}

// The pointer stays valid only within the RCU read section in which it was fetched, because
// virtio_init_region_cache and virtqueue_drop_caches can replace or clear it. Null means that the
// queue has no mapped rings.
VRingMemoryRegionCaches* caches_of(VirtQueue* vq) { return vq->vring.caches; }

// The caches of a queue whose descriptor table of `num` entries they map whole; null, with the device marked broken,
// where they do not.
VRingMemoryRegionCaches* desc_ring_caches(VirtQueue* vq, unsigned num) {
    VRingMemoryRegionCaches* caches = caches_of(vq);
    if (!caches) {
        virtio_error(vq->vdev, "Region caches not initialized");
        return nullptr;
    }
    // Checked once before a walk, so that an index below num is known to lie inside the mapping. A
    // queue of 256 entries needs 4096 bytes here.
    if (caches->desc.len < hwaddr(num) * DESC_SIZE) {
        virtio_error(vq->vdev, "Cannot map descriptor ring");
        return nullptr;
    }
    return caches;
}

// Without caches this yields 0, which virtio_should_notify takes as a driver that has not
// suppressed interrupts.
uint16_t avail_flags(VirtQueue* vq) {
    VRingMemoryRegionCaches* caches = caches_of(vq);
    return caches ? ring_load<uint16_t>(vq, &caches->avail, 0) : 0;
}

}  // namespace

// Reads the driver's index from guest memory and refreshes shadow_avail_idx on the way.
// virtio_queue_empty and virtqueue_pop then work from the shadow, which saves a guest memory
// access as long as known entries remain.
uint16_t virtqueue_avail_idx(VirtQueue* vq) {
    VRingMemoryRegionCaches* caches = caches_of(vq);
    if (!caches) {
        return 0;
    }
    vq->shadow_avail_idx = ring_load<uint16_t>(vq, &caches->avail, 2);
    return vq->shadow_avail_idx;
}

namespace {

// Entries are 2 bytes each and follow the 16-bit flags and index, hence the 4. The caller reduces
// the free-running index modulo the queue size first.
uint16_t avail_ring(VirtQueue* vq, unsigned i) {
    VRingMemoryRegionCaches* caches = caches_of(vq);
    return caches ? ring_load<uint16_t>(vq, &caches->avail, 4 + 2 * hwaddr(i)) : 0;
}

// The driver's event index lies right behind the last available entry: with 256 entries at 4 + 512
// = 516. virtio_queue_get_avail_size maps these 2 bytes only when VIRTIO_RING_F_EVENT_IDX is
// negotiated, so callers must test the feature first.
uint16_t used_event(VirtQueue* vq) {
    VRingMemoryRegionCaches* caches = caches_of(vq);
    return caches ? ring_load<uint16_t>(vq, &caches->avail, 4 + 2 * hwaddr(vq->vring.num)) : 0;
}

}  // namespace

// Reads back what the device last published in the split used ring, at offset 2 behind the flags.
uint16_t virtqueue_used_idx_in_ring(VirtQueue* vq) {
    VRingMemoryRegionCaches* caches = caches_of(vq);
    return caches ? ring_load<uint16_t>(vq, &caches->used, 2) : 0;
}

namespace {

// Mirrors used_event on the device's side: the field follows the 8-byte used entries, at 4 + 2048
// = 2052 for 256 entries. It too is mapped only with VIRTIO_RING_F_EVENT_IDX.
void set_avail_event(VirtQueue* vq, uint16_t value) {
    VRingMemoryRegionCaches* caches = caches_of(vq);
    if (caches) {
        ring_store<uint16_t>(vq, &caches->used, 4 + 8 * hwaddr(vq->vring.num), value);
    }
}

void set_used_flag(VirtQueue* vq, uint16_t mask, bool set) {
    VRingMemoryRegionCaches* caches = caches_of(vq);
    if (!caches) {
        return;
    }
    // Read, changed and written back so that the other bits of the flags word survive. The device
    // is the writer of this word, so the sequence needs no atomic operation against the driver.
    const uint16_t flags = ring_load<uint16_t>(vq, &caches->used, 0);
    ring_store<uint16_t>(vq, &caches->used, 0, set ? flags | mask : flags & ~mask);
}

// ---- Ring caches ----

void destroy_caches(VRingMemoryRegionCaches* caches) {
    // A set that was ever published must come here through call_rcu, since a reader may still be
    // using it. A set whose setup failed was seen by nobody else and can be destroyed at once.
    address_space_cache_release(&caches->desc);
    address_space_cache_release(&caches->avail);
    address_space_cache_release(&caches->used);
    delete caches;
}

}  // namespace

void virtqueue_drop_caches(VirtQueue* vq) {
    // The pointer is cleared before the release is queued, so a reader that starts later finds
    // null, while one already inside its read section keeps a live set until it leaves.
    VRingMemoryRegionCaches* old = std::exchange(vq->vring.caches, nullptr);
    if (old) {
        call_rcu([old] { destroy_caches(old); });
    }
}

namespace {

// Broken lasts until a reset, while disabled can pass without one. That is why paths that bail out
// here still have to keep inuse correct.
bool vdev_broken_or_disabled(const VirtIODevice* vdev) { return vdev->broken || virtio_device_disabled(vdev); }

}  // namespace

// Returns the queue to its state before the driver configured it. Elements the device still holds
// are not tracked down: inuse drops to 0, and the zeroed ring addresses tell virtqueue_flush and
// virtqueue_detach_element not to count such an element a second time.
void virtqueue_reset_slot(VirtQueue* vq) {
    vq->vring.desc = 0;
    vq->vring.avail = 0;
    vq->vring.used = 0;
    vq->last_avail_idx = 0;
    vq->shadow_avail_idx = 0;
    vq->used_idx = 0;
    // Packed wrap counters start at 1. With that value a zero-filled ring reads as empty, because
    // equal AVAIL and USED bits mean that nothing is offered.
    vq->last_avail_wrap_counter = true;
    vq->shadow_avail_wrap_counter = true;
    vq->used_wrap_counter = true;
    vq->signalled_used = 0;
    vq->signalled_used_valid = false;
    vq->notification_enabled = true;
    vq->inuse = 0;
    // Undoes a queue size chosen by the driver; num_default is the size the device set up.
    vq->vring.num = vq->vring.num_default;
    virtio_queue_set_vector(vq->vdev, vq->queue_index, VIRTIO_NO_VECTOR);
    virtqueue_drop_caches(vq);
}

namespace {

// ---- Descriptor walk ----

/// Maps one descriptor's buffer into `sg` from `*num_sg` on, piece by piece.
bool map_desc(VirtIODevice* vdev, unsigned* num_sg, uint64_t* addrs, iovec* sg, unsigned max_num_sg, bool is_write,
              uint64_t pa, uint32_t sz) {
    // A zero length would skip the loop below and leave a descriptor without a segment, and then
    // the limit on segments would no longer bound the number of descriptors in a chain.
    if (sz == 0) {
        virtio_error(vdev, "virtio: zero sized buffers are not allowed");
        return false;
    }
    // The pieces are counted as they are mapped, so that the walk's undo ends the mappings of a buffer that fails
    // halfway too: one of them may hold the process's one bounce buffer.
    while (sz) {
        // Tested before each mapping, so a full array is noticed while there is still nothing
        // extra to undo.
        if (*num_sg == max_num_sg) {
            virtio_error(vdev, "virtio: too many write descriptors in indirect table");
            return false;
        }
        if (!zova_mutex_iothread_locked()) {
            RcuReadGuard rcu;
            // Resolved piece by piece, because one guest buffer can begin in RAM and run on into a
            // device's region.
            const RegionSlice piece =
                address_space_resolve_address(vdev->dma_address_space, pa, sz, is_write, MEMTXATTRS_UNSPECIFIED);
            if (!memory_access_is_direct(piece.mr, is_write)) {
                virtio_error(vdev, OUTSIDE_RAM);
                return false;
            }
        }
        const std::span<uint8_t> host =
            address_space_map_range(vdev->dma_address_space, pa, sz, is_write, MEMTXATTRS_UNSPECIFIED);
        if (host.empty() || !host.data()) {
            virtio_error(vdev, "virtio: bogus descriptor or out of resources");
            return false;
        }
        // A mapping may cover less than was asked for. A buffer of 0x3000 bytes whose first
        // mapping yields 0x1000 becomes one segment of 0x1000, and the loop goes on with the
        // remaining 0x2000 at pa + 0x1000. The guest address is kept at the same index as the host
        // segment.
        sg[*num_sg] = {host.data(), host.size()};
        addrs[*num_sg] = pa;
        ++*num_sg;
        sz -= uint32_t(host.size());
        pa += host.size();
    }
    return true;
}

// Spreads `written` over the segments from the front. With segments of 512 and 1024 bytes and 600
// written, the first is unmapped with 512 and the second with 88; segments behind that get 0 but
// are unmapped all the same. For device-readable buffers the length is 0.
void unmap_segments(VirtIODevice* vdev, const iovec* sg, unsigned count, bool is_write, size_t written) {
    for (unsigned i = 0; i < count; i++) {
        const size_t len = is_write ? std::min(sg[i].iov_len, written) : 0;
        // A buffer whose mapping the device ended itself.
        if (sg[i].iov_base) {
            address_space_unmap(vdev->dma_address_space, sg[i].iov_base, is_write, len);
        }
        if (is_write) {
            written -= len;
        }
    }
}

}  // namespace

// Puts the element, the two address arrays and the two segment arrays into one allocation, so a
// single free releases them together. `size` may exceed VirtQueueElement, which lets a device
// embed the element at the start of its own request structure.
VirtQueueElement* virtqueue_alloc_element(size_t size, unsigned out_num, unsigned in_num) {
    if (size < sizeof(VirtQueueElement)) {
        std::abort();
    }
    // Rounded up to 8 so that the 64-bit addresses and the iovecs behind it are aligned. With size
    // 57, in_num 2 and out_num 1, the header takes 64 bytes, in_addr starts at 64, out_addr at 80
    // and in_segments at 88; with 16-byte iovecs, out_segments starts at 120 and the block ends at
    // 136.
    const size_t header = (size + 7) & ~size_t(7);
    const size_t in_addr_ofs = header;
    const size_t out_addr_ofs = in_addr_ofs + in_num * sizeof(uint64_t);
    const size_t in_sg_ofs = out_addr_ofs + out_num * sizeof(uint64_t);
    const size_t out_sg_ofs = in_sg_ofs + in_num * sizeof(iovec);
    const size_t total = out_sg_ofs + out_num * sizeof(iovec);
    // Zeroed, so the part of a larger request structure behind the element starts as zeros. Only
    // the element itself is constructed here.
    auto* raw = static_cast<uint8_t*>(std::calloc(1, total));
    if (!raw) {
        std::abort();
    }
    // virtqueue_element_free releases the block with std::free and runs no destructor, so whatever
    // is stored in the block must not depend on one.
    auto* elem = new (raw) VirtQueueElement;
    elem->out_num = out_num;
    elem->in_num = in_num;
    elem->in_addr = reinterpret_cast<uint64_t*>(raw + in_addr_ofs);
    elem->out_addr = reinterpret_cast<uint64_t*>(raw + out_addr_ofs);
    elem->in_segments = reinterpret_cast<iovec*>(raw + in_sg_ofs);
    elem->out_segments = reinterpret_cast<iovec*>(raw + out_sg_ofs);
    trace_virtqueue_alloc_element(static_cast<void*>(elem), size, in_num, out_num);
    return elem;
}

namespace {

/// The buffers of one chain as the walk maps them: device-readable ones first, then device-writable ones.
/// Large, so it lives on the stack of one pop.
struct ChainCollector {
    // One pair of arrays serves both directions: readable segments fill the front and writable
    // ones continue at out_num. The two kinds therefore share one limit of VIRTIO_QUEUE_MAX.
    uint64_t addr[VIRTIO_QUEUE_MAX];
    iovec sg[VIRTIO_QUEUE_MAX];
    unsigned out_num = 0;
    unsigned in_num = 0;

    bool add(VirtIODevice* vdev, const VRingDesc& desc) {
        if (desc.flags & VRING_DESC_F_WRITE) {
            return map_desc(vdev, &in_num, addr + out_num, sg + out_num, VIRTIO_QUEUE_MAX - out_num, true, desc.addr,
                            desc.len);
        }
        // Besides being a rule of the protocol, the order protects the layout: a readable segment
        // added now would land at sg[out_num], on top of the first writable one, whose mapping
        // would then be lost.
        if (in_num) {
            virtio_error(vdev, "Incorrect order for descriptors");
            return false;
        }
        return map_desc(vdev, &out_num, addr, sg, VIRTIO_QUEUE_MAX, false, desc.addr, desc.len);
    }

    /// Undoes the mappings of a chain that turned out bad.
    void undo(VirtIODevice* vdev) {
        unmap_segments(vdev, sg, out_num, false, 0);
        unmap_segments(vdev, sg + out_num, in_num, true, SIZE_MAX);
    }

    // Copies the collected segments into an element of the exact size. From here on the element
    // carries the mappings, and fill, detach or unpop must end them; undo must not be called any
    // more.
    VirtQueueElement* finish(size_t size, uint32_t index, uint32_t desc_count) {
        VirtQueueElement* elem = virtqueue_alloc_element(size, out_num, in_num);
        elem->index = index;
        elem->desc_count = desc_count;
        std::copy_n(addr, out_num, elem->out_addr);
        std::copy_n(sg, out_num, elem->out_segments);
        std::copy_n(addr + out_num, in_num, elem->in_addr);
        std::copy_n(sg + out_num, in_num, elem->in_segments);
        return elem;
    }
};

/// Where a chain's descriptors are read from: the ring or one indirect table.
struct DescSource {
    // Points to a cache owned by the caller, which must outlive the walk: either the queue's
    // descriptor cache or a table opened for this one chain.
    AddressSpaceCache* cache;
    unsigned max;
};

/// Opens the indirect table of `desc` in `table`; false after an error.
bool open_indirect(VirtQueue* vq, const VRingDesc& desc, AddressSpaceCache* table) {
    // The table must hold a whole number of entries and at least one, because the walks read entry
    // 0 without a further check. A length of 64 gives 4 entries, while 40 is refused.
    if (desc.len == 0 || desc.len % DESC_SIZE) {
        virtio_error(vq->vdev, "Invalid size for indirect buffer table");
        return false;
    }
    // Mapped for reading, as the device writes nothing into an indirect table. A result shorter
    // than desc.len means that the table is not covered by one mapping.
    if (address_space_cache_init(table, vq->vdev->dma_address_space, desc.addr, desc.len, false) < desc.len) {
        virtio_error(vq->vdev, "Cannot map indirect buffer");
        return false;
    }
    return true;
}

/// Whether a chain of `count` descriptors from an indirect table can still be popped: each descriptor takes a
/// segment of its own, and an element has at most VIRTIO_QUEUE_MAX. Only a table's length bounds its walk otherwise,
/// and a table can be as long as the guest's RAM, so a count of what is offered would read it all, head after head.
bool chain_fits_an_element(VirtIODevice* vdev, unsigned count) {
    if (count <= VIRTIO_QUEUE_MAX) {
        return true;
    }
    virtio_error(vdev, "Indirect descriptor chain longer than %u", VIRTIO_QUEUE_MAX);
    return false;
}

// Keeps the regular end of a chain apart from a bad link, which both stop the walk: Done leads to
// an element, Error to undoing the mappings.
enum class WalkStep { Done, More, Error };

WalkStep next_desc(VirtQueue* vq, const VRingDesc& desc, unsigned max, unsigned* next) {
    if (!(desc.flags & VRING_DESC_F_NEXT)) {
        return WalkStep::Done;
    }
    // `max` is the size of the source being walked, so a link inside an indirect table is held to
    // the table's length and not to the ring's. A loop passes this test; the callers catch it by
    // counting descriptors.
    if (desc.next >= max) {
        virtio_error(vq->vdev, "Desc next is %u", desc.next);
        return WalkStep::Error;
    }
    *next = desc.next;
    return WalkStep::More;
}

}  // namespace

// ---- Packed rings ----

namespace {

constexpr uint16_t VRING_PACKED_DESC_F_AVAIL = 1 << 7;
constexpr uint16_t VRING_PACKED_DESC_F_USED = 1 << 15;
constexpr uint16_t VRING_PACKED_EVENT_FLAG_ENABLE = 0;
constexpr uint16_t VRING_PACKED_EVENT_FLAG_DISABLE = 1;
// Asks for an event at one particular descriptor position, which is held in the 16-bit word in
// front of the flags.
constexpr uint16_t VRING_PACKED_EVENT_FLAG_DESC = 2;

bool is_packed(const VirtQueue* vq) { return virtio_vdev_has_feature(vq->vdev, VIRTIO_F_RING_PACKED); }

// A descriptor is offered when AVAIL equals the current wrap counter and USED differs from it.
// With the counter at 1, AVAIL set and USED clear means offered. Both set is an entry the device
// has used in this lap, and both clear is one not yet offered.
bool packed_desc_available(uint16_t flags, bool wrap_counter) {
    const bool avail = flags & VRING_PACKED_DESC_F_AVAIL;
    const bool used = flags & VRING_PACKED_DESC_F_USED;
    return avail != used && avail == wrap_counter;
}

uint16_t packed_flags(VirtQueue* vq, AddressSpaceCache* cache, unsigned i) {
    // In the packed layout the flags are the last 16 bits of the entry, at 14, with the buffer id
    // before them at 12.
    return ring_load<uint16_t>(vq, cache, hwaddr(i) * DESC_SIZE + 14);
}

/// The descriptor's `next` member carries the buffer id. A first descriptor is read flags first, then the
/// rest after a barrier.
VRingDesc read_packed_desc(VirtQueue* vq, AddressSpaceCache* cache, unsigned i, bool first) {
    VRingDesc desc;
    desc.flags = packed_flags(vq, cache, i);
    // The flags of a chain's first descriptor are what hands the chain to the device. Without the
    // fence the address and length could be read before the flags and be left over from an earlier
    // use of the slot. Later descriptors were covered by that first read.
    if (first) {
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    const hwaddr base = hwaddr(i) * DESC_SIZE;
    desc.addr = ring_load<uint64_t>(vq, cache, base);
    desc.next = ring_load<uint16_t>(vq, cache, base + 12);
    desc.len = ring_load<uint32_t>(vq, cache, base + 8);
    return desc;
}

// Packed rings have no available index to compare, so each call that gets this far reads the flags
// of the next slot from guest memory. The check on vring.desc comes first, as an unplaced ring has
// nothing to read.
bool packed_empty(VirtQueue* vq) {
    if (vdev_broken_or_disabled(vq->vdev) || !vq->vring.desc) {
        return true;
    }
    VRingMemoryRegionCaches* caches = caches_of(vq);
    if (!caches) {
        return true;
    }
    return !packed_desc_available(packed_flags(vq, &caches->desc, vq->last_avail_idx), vq->last_avail_wrap_counter);
}

/// Opens a packed indirect table; unlike the split check a length of 0 is also refused here.
bool open_packed_indirect(VirtQueue* vq, const VRingDesc& desc, AddressSpaceCache* table) {
    return open_indirect(vq, desc, table);
}

/// Steps from `*i` to the next descriptor of a chain; false at its end.
bool packed_next(VirtQueue* vq, const DescSource& src, bool indirect, uint16_t flags, unsigned* i) {
    if (indirect) {
        // In an indirect table the length alone ends the chain: entries follow one another and the
        // NEXT flag is not consulted.
        return ++*i < src.max;
    }
    if (!(flags & VRING_DESC_F_NEXT)) {
        return false;
    }
    // A direct chain may run across the end of the ring, so after slot num - 1 it continues at
    // slot 0.
    if (++*i >= vq->vring.num) {
        *i = 0;
    }
    return true;
}

// Moves a packed position and flips its wrap counter when it passes the end: from 250 by 10 in a
// ring of 256 it lands on 4 with the counter flipped. One subtraction is enough as long as `by` is
// at most num.
void advance_wrapped(uint16_t* idx, bool* wrap, unsigned by, unsigned num) {
    unsigned next = unsigned(*idx) + by;
    if (next >= num) {
        next -= num;
        *wrap = !*wrap;
    }
    *idx = uint16_t(next);
}

// Takes the next chain, or returns null when there is none or the ring is faulty. Position and
// inuse change only once the whole chain has been accepted, so the error paths merely have to undo
// mappings.
VirtQueueElement* packed_pop(VirtQueue* vq, size_t size) {
    VirtIODevice* vdev = vq->vdev;
    RcuReadGuard rcu;
    if (packed_empty(vq)) {
        return nullptr;
    }
    const unsigned num = vq->vring.num;
    // For packed rings inuse counts descriptors rather than chains, which makes it comparable with
    // the number of slots.
    if (vq->inuse >= num) {
        virtio_error(vdev, "Virtqueue size exceeded");
        return nullptr;
    }
    VRingMemoryRegionCaches* caches = desc_ring_caches(vq, num);
    if (!caches) {
        return nullptr;
    }
    ChainCollector chain;
    unsigned count = 0;
    AddressSpaceCache table;
    DescSource src{&caches->desc, num};
    unsigned i = vq->last_avail_idx;
    VRingDesc desc = read_packed_desc(vq, src.cache, i, true);
    const uint16_t id = desc.next;
    bool indirect = false;
    // Reading the first descriptor may itself have broken the device and returned zeros; those
    // must not be taken for a descriptor.
    bool ok = !vdev->broken;
    if (ok && (desc.flags & VRING_DESC_F_INDIRECT)) {
        ok = open_packed_indirect(vq, desc, &table);
        if (ok) {
            indirect = true;
            src = {&table, desc.len / unsigned(DESC_SIZE)};
            i = 0;
            desc = read_packed_desc(vq, src.cache, i, false);
        }
    }
    while (ok) {
        if (!(ok = chain.add(vdev, desc))) {
            break;
        }
        // Bounds the walk by the size of the source. A direct chain follows consecutive slots, so
        // one whose NEXT flags do not end would otherwise go round the ring for ever.
        if (++count > src.max) {
            virtio_error(vdev, "Looped descriptor");
            ok = false;
            break;
        }
        if (!packed_next(vq, src, indirect, desc.flags, &i)) {
            break;
        }
        desc = read_packed_desc(vq, src.cache, i, false);
        ok = !vdev->broken;
    }
    // Done on success as well as on failure, and for direct chains too, where the table was not
    // opened. The data buffers have mappings of their own and do not depend on it.
    address_space_cache_release(&table);
    // The ring has N slots: a chain that reaches into the slots of buffers the device still holds is a driver's
    // fault, and taking it would let a batch's used descriptors run past the ring's end.
    const unsigned desc_count = indirect ? 1 : count;
    if (ok && vq->inuse + desc_count > num) {
        virtio_error(vdev, "Virtqueue size exceeded");
        ok = false;
    }
    if (!ok) {
        chain.undo(vdev);
        return nullptr;
    }
    VirtQueueElement* elem = chain.finish(size, id, desc_count);
    vq->inuse += elem->desc_count;
    advance_wrapped(&vq->last_avail_idx, &vq->last_avail_wrap_counter, elem->desc_count, num);
    // The shadow follows the position here, since packed_set_notification publishes the shadow as
    // the place where the driver should next notify.
    vq->shadow_avail_idx = vq->last_avail_idx;
    vq->shadow_avail_wrap_counter = vq->last_avail_wrap_counter;
    trace_virtqueue_pop(static_cast<void*>(vq), static_cast<void*>(elem), elem->in_num, elem->out_num);
    return elem;
}

// Writes one used entry `offset` slots behind used_idx. With used_idx 254, offset 3 and 256 slots
// it goes to slot 1 with the flipped wrap value. The id and the length go first; the flags are
// what the driver watches.
void write_used_packed(VirtQueue* vq, AddressSpaceCache* cache, const VirtQueueElement& e, unsigned offset,
                       bool barrier) {
    unsigned pos = vq->used_idx + offset;
    bool wrap = vq->used_wrap_counter;
    if (pos >= vq->vring.num) {
        pos -= vq->vring.num;
        wrap = !wrap;
    }
    const hwaddr base = hwaddr(pos) * DESC_SIZE;
    ring_store<uint16_t>(vq, cache, base + 12, uint16_t(e.index));
    ring_store<uint32_t>(vq, cache, base + 8, e.len);
    // Makes the id and length of this entry, and the entries of the same batch written before it,
    // visible ahead of the flags that release them.
    if (barrier) {
        std::atomic_thread_fence(std::memory_order_release);
    }
    // Both bits equal to the wrap counter mark the entry as used in this lap, and they are written
    // together in a single store.
    ring_store<uint16_t>(vq, cache, base + 14, wrap ? VRING_PACKED_DESC_F_AVAIL | VRING_PACKED_DESC_F_USED : 0);
}

void packed_flush(VirtQueue* vq, unsigned count) {
    if (!vq->vring.desc) {
        return;
    }
    // Fills beyond the end of used_elements were not recorded, so there is nothing to publish for
    // them.
    count = std::min<unsigned>(count, unsigned(vq->used_elements.size()));
    if (vdev_broken_or_disabled(vq->vdev)) {
        // Nothing goes to the ring, but the chains' slots are the driver's again, each of their descriptors: a
        // device that lost bus mastering takes chains again once it is back, without a reset.
        for (unsigned i = 0; i < count; i++) {
            vq->inuse -= vq->used_elements[i].desc_count;
        }
        return;
    }
    RcuReadGuard rcu;
    VRingMemoryRegionCaches* caches = caches_of(vq);
    if (count == 0) {
        return;
    }
    // Entries 1 and up are written first and entry 0 last, behind the barrier. The driver looks at
    // the slots in order, so it does not get past the first until the whole batch is in place.
    // Chains of 2, 3 and 1 descriptors have their entries at offsets 0, 2 and 5, and used_idx
    // moves by 6.
    unsigned total = vq->used_elements[0].desc_count;
    for (unsigned i = 1; i < count; i++) {
        if (caches) {
            write_used_packed(vq, &caches->desc, vq->used_elements[i], total, false);
        }
        total += vq->used_elements[i].desc_count;
    }
    if (caches) {
        write_used_packed(vq, &caches->desc, vq->used_elements[0], 0, true);
    }
    vq->inuse -= total;
    unsigned next = unsigned(vq->used_idx) + total;
    // Past the end the position starts again from a low number. The last signalled position is
    // then not comparable with it, so it is declared invalid and the next check takes the branch
    // that notifies.
    if (next >= vq->vring.num) {
        next -= vq->vring.num;
        vq->used_wrap_counter = !vq->used_wrap_counter;
        vq->signalled_used_valid = false;
    }
    vq->used_idx = uint16_t(next);
}

// Returns what the driver offers with length 0, without mapping a buffer or opening an indirect
// table, and reports the number of chains.
unsigned packed_drop_all(VirtQueue* vq) {
    RcuReadGuard rcu;
    VRingMemoryRegionCaches* caches = caches_of(vq);
    if (!caches || vdev_broken_or_disabled(vq->vdev)) {
        return 0;
    }
    const unsigned num = vq->vring.num;
    // The whole queue is being drained by polling, so notifications for further buffers are not
    // wanted meanwhile.
    virtio_queue_set_notification(vq, false);
    unsigned dropped = 0;
    // The limit on `dropped` ends the loop even if the driver keeps offering new buffers while old
    // ones are returned.
    while (vq->inuse < num && dropped < num) {
        unsigned i = vq->last_avail_idx;
        VRingDesc desc = read_packed_desc(vq, &caches->desc, i, true);
        if (vq->vdev->broken || !packed_desc_available(desc.flags, vq->last_avail_wrap_counter)) {
            break;
        }
        VirtQueueElement elem;
        elem.index = desc.next;
        elem.desc_count = 1;
        // The chain's slots are counted because the used position must advance by that many. An
        // indirect chain is left at one slot, as its table is not walked.
        while (desc.flags & VRING_DESC_F_NEXT) {
            if (elem.desc_count >= num) {
                virtio_error(vq->vdev, "Looped descriptor");
                return dropped;
            }
            if (++i >= num) {
                i = 0;
            }
            desc = read_packed_desc(vq, &caches->desc, i, false);
            elem.desc_count++;
        }
        // Counted in before the push takes it out again.
        vq->inuse += elem.desc_count;
        virtqueue_push(vq, &elem, 0);
        advance_wrapped(&vq->last_avail_idx, &vq->last_avail_wrap_counter, elem.desc_count, num);
        dropped++;
    }
    return dropped;
}

/// Counts what the guest offers, up to the maxima, in a ring whose descriptors are mapped. False for a fault in
/// the ring.
bool packed_avail_bytes(VirtQueue* vq, VRingMemoryRegionCaches* caches, uint64_t* total_in, uint64_t* total_out,
                        unsigned max_in, unsigned max_out) {
    VirtIODevice* vdev = vq->vdev;
    const unsigned num = vq->vring.num;
    // Works on copies of the position and wrap counter, so counting consumes nothing and a later
    // pop starts at the same chain.
    uint16_t idx = vq->last_avail_idx;
    bool wrap = vq->last_avail_wrap_counter;
    unsigned total_count = 0;
    for (;;) {
        unsigned i = idx;
        VRingDesc desc = read_packed_desc(vq, &caches->desc, i, true);
        if (vdev->broken) {
            break;
        }
        if (!packed_desc_available(desc.flags, wrap)) {
            break;
        }
        AddressSpaceCache table;
        DescSource src{&caches->desc, num};
        bool indirect = false;
        unsigned count = 0;
        if (desc.flags & VRING_DESC_F_INDIRECT) {
            // Each indirect chain takes a slot, and a ring cannot offer more of them than it has
            // slots. Without this the outer loop could go round for ever on descriptors that keep
            // reading as available.
            if (total_count >= num) {
                virtio_error(vdev, "Looped descriptor");
                return false;
            }
            if (!open_packed_indirect(vq, desc, &table)) {
                return false;
            }
            indirect = true;
            src = {&table, desc.len / unsigned(DESC_SIZE)};
            i = 0;
            desc = read_packed_desc(vq, src.cache, i, false);
        } else {
            // Direct chains continue the running count, so the check against src.max holds for all
            // of them together and not just for one.
            count = total_count;
        }
        for (;;) {
            (desc.flags & VRING_DESC_F_WRITE ? *total_in : *total_out) += desc.len;
            if (++count > src.max) {
                virtio_error(vdev, "Looped descriptor");
                address_space_cache_release(&table);
                return false;
            }
            if (indirect && !chain_fits_an_element(vdev, count)) {
                address_space_cache_release(&table);
                return false;
            }
            // Both maxima have to be reached before the count may stop early. The shadow position
            // is left alone here, as the end of the offered buffers was not found.
            if (*total_in >= max_in && *total_out >= max_out) {
                address_space_cache_release(&table);
                return true;
            }
            if (!packed_next(vq, src, indirect, desc.flags, &i)) {
                break;
            }
            desc = read_packed_desc(vq, src.cache, i, false);
            if (vdev->broken) {
                address_space_cache_release(&table);
                return false;
            }
        }
        address_space_cache_release(&table);
        if (indirect) {
            total_count++;
            advance_wrapped(&idx, &wrap, 1, num);
        } else {
            // Takes out what earlier chains contributed, which leaves the slots of this chain
            // alone to step over.
            const unsigned chain = count - total_count;
            total_count = count;
            advance_wrapped(&idx, &wrap, chain, num);
        }
    }
    // Records how far the driver has got. If notifications are enabled next, the event is then
    // requested for the first slot that was not yet offered.
    vq->shadow_avail_idx = idx;
    vq->shadow_avail_wrap_counter = wrap;
    return true;
}

void packed_set_notification(VirtQueue* vq, bool enable) {
    RcuReadGuard rcu;
    VRingMemoryRegionCaches* caches = caches_of(vq);
    if (!caches) {
        return;
    }
    if (!enable) {
        ring_store<uint16_t>(vq, &caches->used, 2, VRING_PACKED_EVENT_FLAG_DISABLE);
    } else if (virtio_vdev_has_feature(vq->vdev, VIRTIO_RING_F_EVENT_IDX)) {
        // The position fills the low 15 bits and the wrap counter bit 15: slot 5 with the counter
        // at 1 is stored as 0x8005. It must be visible before the flag that tells the driver to
        // use it, hence the fence.
        ring_store<uint16_t>(vq, &caches->used, 0,
                             uint16_t(vq->shadow_avail_idx | (unsigned(vq->shadow_avail_wrap_counter) << 15)));
        std::atomic_thread_fence(std::memory_order_release);
        ring_store<uint16_t>(vq, &caches->used, 2, VRING_PACKED_EVENT_FLAG_DESC);
    } else {
        ring_store<uint16_t>(vq, &caches->used, 2, VRING_PACKED_EVENT_FLAG_ENABLE);
    }
}

// Decides whether the driver wants an interrupt for what was flushed since the last call. Each
// call with caches moves signalled_used up to used_idx, even when the answer is no, so calling it
// twice for one batch can give different answers.
bool packed_should_notify(VirtQueue* vq) {
    RcuReadGuard rcu;
    VRingMemoryRegionCaches* caches = caches_of(vq);
    if (!caches) {
        return false;
    }
    const uint16_t flags = ring_load<uint16_t>(vq, &caches->avail, 2);
    // The flags say whether the position word is meaningful, so they are read first; the fence
    // keeps the second load from moving ahead.
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint16_t off_wrap = ring_load<uint16_t>(vq, &caches->avail, 0);
    const uint16_t old = vq->signalled_used;
    const uint16_t next = vq->signalled_used = vq->used_idx;
    const bool valid = vq->signalled_used_valid;
    vq->signalled_used_valid = true;
    if (flags == VRING_PACKED_EVENT_FLAG_DISABLE) {
        return false;
    }
    if (flags == VRING_PACKED_EVENT_FLAG_ENABLE) {
        return true;
    }
    if (!valid) {
        return true;
    }
    uint16_t off = off_wrap & 0x7fff;
    // A different wrap bit puts the requested position in the previous lap, so it is moved back by
    // one ring. In a ring of 256, position 255 becomes -1. With used_idx 3 and 1 signalled before,
    // the test is 3 < 2, so a position passed long ago causes no interrupt.
    if (bool(off_wrap >> 15) != vq->used_wrap_counter) {
        off = uint16_t(off - vq->vring.num);
    }
    return uint16_t(next - off - 1) < uint16_t(next - old);
}

/// Steps the next available position back by `n`, across the start of a packed ring if need be.
void step_back(VirtQueue* vq, unsigned n) {
    // Split indexes run freely through 16 bits, so the subtraction may wrap below 0. The packed
    // index is a slot number: from 4 back by 10 in a ring of 256 it becomes 250, and the wrap
    // counter returns to the earlier lap.
    if (!is_packed(vq)) {
        vq->last_avail_idx -= uint16_t(n);
        return;
    }
    if (vq->last_avail_idx < n) {
        vq->last_avail_idx = uint16_t(vq->last_avail_idx + vq->vring.num - n);
        vq->last_avail_wrap_counter = !vq->last_avail_wrap_counter;
    } else {
        vq->last_avail_idx -= uint16_t(n);
    }
}

}  // namespace

// ---- Virtqueues ----

void virtqueue_element_free(VirtQueueElement* elem) { std::free(elem); }

// A nonzero available address stands for a configured queue.
bool virtio_queue_ready(VirtQueue* vq) { return vq->vring.avail != 0; }

bool virtio_queue_empty(VirtQueue* vq) {
    const ReentrancyScope dma(&vq->vdev->mem_reentrancy_guard);
    if (is_packed(vq)) {
        RcuReadGuard rcu;
        return packed_empty(vq);
    }
    if (vdev_broken_or_disabled(vq->vdev) || vq->vring.avail == 0) {
        return true;
    }
    // Entries known from an earlier read are still waiting, so the index in guest memory need not
    // be loaded again.
    if (vq->shadow_avail_idx != vq->last_avail_idx) {
        return false;
    }
    RcuReadGuard rcu;
    return virtqueue_avail_idx(vq) == vq->last_avail_idx;
}

// Takes the next chain as an element of `size` bytes, which must be at least VirtQueueElement.
// Null means either an empty queue or a fault; vdev->broken tells them apart. The element must
// later go back through a push, fill, detach or unpop.
VirtQueueElement* virtqueue_pop(VirtQueue* vq, size_t size) {
    const ReentrancyScope dma(&vq->vdev->mem_reentrancy_guard);
    if (is_packed(vq)) {
        return packed_pop(vq, size);
    }
    VirtIODevice* vdev = vq->vdev;
    RcuReadGuard rcu;
    if (virtio_queue_empty(vq)) {
        return nullptr;
    }
    // The available entry and its descriptors must not be read ahead of the index that announced
    // them, or they could be older than the index says.
    std::atomic_thread_fence(std::memory_order_acquire);
    const unsigned num = vq->vring.num;
    if (vq->inuse >= num) {
        virtio_error(vdev, "Virtqueue size exceeded");
        return nullptr;
    }
    // A driver makes at most N heads available at once. An index further on would let a device that returns each
    // element before it pops the next take tens of thousands of them in one notification.
    if (uint16_t(vq->shadow_avail_idx - vq->last_avail_idx) > num) {
        virtio_error(vdev, "Guest moved used index from %u to %u", vq->last_avail_idx, vq->shadow_avail_idx);
        return nullptr;
    }
    // A size of 0 would make the modulo a division by zero. Head 0 is then rejected by the next
    // test, as 0 >= 0.
    const unsigned head = num ? avail_ring(vq, vq->last_avail_idx % num) : 0;
    // Steps on before the chain is checked. A bad chain is not offered again by this counter, but
    // by then the device is broken and a reset will clear it.
    vq->last_avail_idx++;
    if (head >= num) {
        virtio_error(vdev, "Guest says index %u is available", head);
        return nullptr;
    }
    if (virtio_vdev_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX) && vq->notification_enabled) {
        // Asks the driver to notify again once it adds the entry behind the one just taken. While
        // notifications are off the old value stays, and that is how they are held back with event
        // indexes.
        set_avail_event(vq, vq->last_avail_idx);
    }
    VRingMemoryRegionCaches* caches = desc_ring_caches(vq, num);
    if (!caches) {
        return nullptr;
    }

    ChainCollector chain;
    AddressSpaceCache indirect;
    DescSource src{&caches->desc, num};
    unsigned i = head;
    VRingDesc desc = read_desc(vq, src.cache, i);
    // Zeros from a failed load would look like a descriptor without flags, so the device's state
    // is checked before the entry is used.
    bool ok = !vdev->broken;
    if (ok && (desc.flags & VRING_DESC_F_INDIRECT)) {
        ok = open_indirect(vq, desc, &indirect);
        if (ok) {
            src = {&indirect, desc.len / unsigned(DESC_SIZE)};
            i = 0;
            desc = read_desc(vq, src.cache, i);
        }
    }
    for (unsigned count = 0; ok;) {
        if (!(ok = chain.add(vdev, desc))) {
            break;
        }
        // Links can point back to an earlier entry. A chain without a loop visits at most src.max
        // entries, so one more than that proves a loop.
        if (++count > src.max) {
            virtio_error(vdev, "Looped descriptor");
            ok = false;
            break;
        }
        const WalkStep step = next_desc(vq, desc, src.max, &i);
        if (step != WalkStep::More) {
            ok = step == WalkStep::Done;
            break;
        }
        desc = read_desc(vq, src.cache, i);
        ok = !vdev->broken;
    }
    address_space_cache_release(&indirect);
    if (!ok) {
        chain.undo(vdev);
        return nullptr;
    }

    VirtQueueElement* elem = chain.finish(size, head, 1);
    // In a split ring a chain counts as one in inuse, however many descriptors it has, and
    // desc_count is 1 to match.
    vq->inuse++;
    trace_virtqueue_pop(static_cast<void*>(vq), static_cast<void*>(elem), elem->in_num, elem->out_num);
    return elem;
}

namespace {

/// Fills used entry `idx` with `len`, after the unmap has taken the first `written` bytes of the device-writable
/// buffers to the guest's memory.
void fill_used(VirtQueue* vq, const VirtQueueElement* elem, unsigned len, size_t written, unsigned idx) {
    const ReentrancyScope dma(&vq->vdev->mem_reentrancy_guard);
    trace_virtqueue_fill(static_cast<void*>(vq), static_cast<const void*>(elem), len, idx);
    VirtIODevice* vdev = vq->vdev;
    // The buffers are unmapped before the entry is written, since a bounce buffer reaches guest
    // memory only then and the data must be there when the driver learns of it.
    unmap_segments(vdev, elem->in_segments, elem->in_num, true, written);
    unmap_segments(vdev, elem->out_segments, elem->out_num, false, 0);
    if (is_packed(vq)) {
        // Kept while the device is broken or disabled too: the flush gives back as many descriptors as each took.
        if (idx < vq->used_elements.size()) {
            vq->used_elements[idx].index = elem->index;
            vq->used_elements[idx].len = len;
            vq->used_elements[idx].desc_count = elem->desc_count;
        }
        return;
    }
    if (vdev_broken_or_disabled(vdev)) {
        return;
    }
    RcuReadGuard rcu;
    VRingMemoryRegionCaches* caches = caches_of(vq);
    if (vq->vring.used == 0 || !caches || vq->vring.num == 0) {
        return;
    }
    // `idx` is the place within a batch that is not yet published, so used_idx itself stays put.
    // With used_idx 255, idx 2 and 256 entries this is slot 1, at offset 12.
    const hwaddr offset = 4 + 8 * hwaddr((vq->used_idx + idx) % vq->vring.num);
    ring_store<uint32_t>(vq, &caches->used, offset, elem->index);
    ring_store<uint32_t>(vq, &caches->used, offset + 4, len);
}

}  // namespace

// Reports and marks as written the same length. Repeated with idx 0, 1, 2 and so on it prepares a
// batch, which the driver sees once virtqueue_flush is called with the number of fills.
void virtqueue_fill(VirtQueue* vq, const VirtQueueElement* elem, unsigned len, unsigned idx) {
    fill_used(vq, elem, len, len, idx);
}

void virtqueue_flush(VirtQueue* vq, unsigned count) {
    const ReentrancyScope dma(&vq->vdev->mem_reentrancy_guard);
    trace_virtqueue_flush(static_cast<void*>(vq), count);
    if (is_packed(vq)) {
        packed_flush(vq, count);
        return;
    }
    if (vdev_broken_or_disabled(vq->vdev)) {
        // Nothing can be published, but the elements are no longer held by the device, and leaving
        // them counted would make a later pop report an exceeded queue.
        vq->inuse -= count;
        return;
    }
    // A queue reset while the device held the elements counts none in use and has no ring to publish them in.
    if (vq->vring.used == 0) {
        return;
    }
    RcuReadGuard rcu;
    // The used entries must be visible before the index that covers them, or the driver could read
    // a stale id or length.
    std::atomic_thread_fence(std::memory_order_release);
    const uint16_t old = vq->used_idx;
    const uint16_t next = uint16_t(old + count);
    if (VRingMemoryRegionCaches* caches = caches_of(vq)) {
        ring_store<uint16_t>(vq, &caches->used, 2, next);
    }
    vq->inuse -= count;
    vq->used_idx = next;
    // True when the new index has reached or passed the last signalled one during this flush,
    // which means that the 16-bit index went all the way round without a check. With 100
    // signalled, old 99 and next 101, the test is 1 < 2. In the normal case of signalled equal to
    // old both sides are equal and it stays valid.
    if (uint16_t(next - vq->signalled_used) < uint16_t(next - old)) {
        vq->signalled_used_valid = false;
    }
}

void virtqueue_push(VirtQueue* vq, const VirtQueueElement* elem, unsigned len) {
    virtqueue_push_written(vq, elem, len, len);
}

// Keeps the length told to the driver apart from the bytes really placed in the buffers. `written`
// decides how much the unmap treats as changed, while `len` goes into the used entry.
void virtqueue_push_written(VirtQueue* vq, const VirtQueueElement* elem, unsigned len, size_t written) {
    const ReentrancyScope dma(&vq->vdev->mem_reentrancy_guard);
    RcuReadGuard rcu;
    fill_used(vq, elem, len, written, 0);
    virtqueue_flush(vq, 1);
}

// Gives up an element without a used entry: it stops counting as in use and its buffers are
// unmapped, but the driver is told nothing.
void virtqueue_detach_element(VirtQueue* vq, const VirtQueueElement* elem, unsigned len) {
    const ReentrancyScope dma(&vq->vdev->mem_reentrancy_guard);
    // An element of a queue reset since it was taken is no longer counted in use.
    if (is_packed(vq) ? vq->vring.desc != 0 : vq->vring.used != 0) {
        vq->inuse -= elem->desc_count;
    }
    unmap_segments(vq->vdev, elem->in_segments, elem->in_num, true, len);
    unmap_segments(vq->vdev, elem->out_segments, elem->out_num, false, 0);
}

// Ends the mapping of one segment ahead of the rest of the element. The pointer is cleared so that
// unmap_segments passes over it later, and the length of 0 records no written bytes.
void virtqueue_unmap_segment(VirtIODevice* vdev, VirtQueueElement* elem, bool in, unsigned index) {
    assert(index < (in ? elem->in_num : elem->out_num));
    iovec& sg = in ? elem->in_segments[index] : elem->out_segments[index];
    assert(sg.iov_base);
    address_space_unmap(vdev->dma_address_space, std::exchange(sg.iov_base, nullptr), in, 0);
}

// Puts a chain back so that the next pop returns it again. The position simply moves back by the
// chain's size, so this fits the most recently popped element; for an older one, a different chain
// would be offered again.
void virtqueue_unpop(VirtQueue* vq, const VirtQueueElement* elem, unsigned len) {
    step_back(vq, elem->desc_count);
    virtqueue_detach_element(vq, elem, len);
}

// Moves the position back by `num` without touching any element. `num` is in the unit of inuse,
// which is chains for a split ring and descriptors for a packed one. More than is in use is
// refused and changes nothing.
bool virtqueue_rewind(VirtQueue* vq, unsigned num) {
    if (num > vq->inuse) {
        return false;
    }
    step_back(vq, num);
    vq->inuse -= num;
    return true;
}

unsigned virtqueue_drop_all(VirtQueue* vq) {
    const ReentrancyScope dma(&vq->vdev->mem_reentrancy_guard);
    if (is_packed(vq)) {
        return packed_drop_all(vq);
    }
    VirtIODevice* vdev = vq->vdev;
    if (vdev_broken_or_disabled(vdev)) {
        return 0;
    }
    unsigned dropped = 0;
    const bool fEventIdx = virtio_vdev_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX);
    // Bounded by the queue size, so a driver that refills the ring as fast as it is emptied cannot
    // keep the loop going.
    while (dropped < vq->vring.num && !virtio_queue_empty(vq) && vq->inuse < vq->vring.num) {
        VirtQueueElement elem;
        std::atomic_thread_fence(std::memory_order_acquire);
        elem.index = avail_ring(vq, vq->last_avail_idx % vq->vring.num);
        vq->last_avail_idx++;
        if (fEventIdx) {
            set_avail_event(vq, vq->last_avail_idx);
        }
        elem.desc_count = 1;
        // Counted in first because the flush inside the push takes one off again.
        vq->inuse++;
        virtqueue_push(vq, &elem, 0);
        dropped++;
    }
    return dropped;
}

namespace {

/// The split ring's half of virtqueue_get_avail_bytes(). False for a fault in the ring.
bool split_avail_bytes(VirtQueue* vq, VRingMemoryRegionCaches* caches, uint64_t* total_in, uint64_t* total_out,
                       unsigned max_in_bytes, unsigned max_out_bytes) {
    VirtIODevice* vdev = vq->vdev;
    const unsigned num = vq->vring.num;
    // The ring's descriptors are counted across all the heads, as no driver offers more of them than the ring has.
    unsigned total_count = 0;
    // The driver's index is read anew on every round, so heads added during the count are
    // included. last_avail_idx is not moved.
    for (uint16_t idx = vq->last_avail_idx; idx != virtqueue_avail_idx(vq); idx++) {
        if (uint16_t(idx - vq->last_avail_idx) >= num) {
            virtio_error(vdev, "Guest moved used index from %u to %u", vq->last_avail_idx, vq->shadow_avail_idx);
            return false;
        }
        unsigned i = avail_ring(vq, idx % num);
        if (i >= num) {
            virtio_error(vdev, "Guest says index %u is available", i);
            return false;
        }
        AddressSpaceCache indirect;
        DescSource src{&caches->desc, num};
        VRingDesc desc = read_desc(vq, src.cache, i);
        const bool table = desc.flags & VRING_DESC_F_INDIRECT;
        unsigned count = total_count;
        // A table is counted from 0 against its own length, while total_count goes on counting
        // slots of the ring. Direct chains start at total_count instead, so that their sum is held
        // to the ring's size.
        if (table) {
            if (total_count >= num) {
                virtio_error(vdev, "Looped descriptor");
                return false;
            }
            if (!open_indirect(vq, desc, &indirect)) {
                return false;
            }
            src = {&indirect, desc.len / unsigned(DESC_SIZE)};
            i = 0;
            count = 0;
            desc = read_desc(vq, src.cache, i);
        }
        bool ok = true;
        for (;;) {
            if (vdev->broken) {
                ok = false;
                break;
            }
            if (++count > src.max) {
                virtio_error(vdev, "Looped descriptor");
                ok = false;
                break;
            }
            if (table && !chain_fits_an_element(vdev, count)) {
                ok = false;
                break;
            }
            (desc.flags & VRING_DESC_F_WRITE ? *total_in : *total_out) += desc.len;
            if (*total_in >= max_in_bytes && *total_out >= max_out_bytes) {
                // Leaves the chain with `ok` still true, so that the indirect table is released
                // before the same test below ends the count.
                break;
            }
            const WalkStep step = next_desc(vq, desc, src.max, &i);
            if (step != WalkStep::More) {
                ok = step == WalkStep::Done;
                break;
            }
            desc = read_desc(vq, src.cache, i);
        }
        address_space_cache_release(&indirect);
        if (!ok) {
            return false;
        }
        if (*total_in >= max_in_bytes && *total_out >= max_out_bytes) {
            return true;
        }
        // An indirect chain took one slot of the ring, whereas a direct one has already added its
        // descriptors to count.
        total_count = table ? total_count + 1 : count;
    }
    return true;
}

}  // namespace

// Sums the bytes in offered buffers, writable ones as in and readable ones as out, without
// consuming any. Counting ends once both maxima are reached, so a result may exceed its maximum
// and is then not the full amount on offer.
void virtqueue_get_avail_bytes(VirtQueue* vq, unsigned* in_bytes, unsigned* out_bytes, unsigned max_in_bytes,
                               unsigned max_out_bytes) {
    const ReentrancyScope dma(&vq->vdev->mem_reentrancy_guard);
    VirtIODevice* vdev = vq->vdev;
    // Summed in 64 bits, since a few descriptors of 32-bit length can exceed an unsigned int. The
    // results are capped at UINT32_MAX instead of wrapping to a small number.
    uint64_t total_in = 0, total_out = 0;
    RcuReadGuard rcu;
    VRingMemoryRegionCaches* caches = caches_of(vq);
    if (vq->vring.desc && caches && !vdev_broken_or_disabled(vdev)) {
        if (caches->desc.len < hwaddr(vq->vring.num) * DESC_SIZE) {
            virtio_error(vdev, "Cannot map descriptor ring");
        } else {
            const bool ok = is_packed(vq)
                                ? packed_avail_bytes(vq, caches, &total_in, &total_out, max_in_bytes, max_out_bytes)
                                : split_avail_bytes(vq, caches, &total_in, &total_out, max_in_bytes, max_out_bytes);
            if (!ok) {
                // A broken ring offers nothing.
                total_in = total_out = 0;
            }
        }
    }
    if (in_bytes) {
        *in_bytes = unsigned(std::min<uint64_t>(total_in, UINT32_MAX));
    }
    if (out_bytes) {
        *out_bytes = unsigned(std::min<uint64_t>(total_out, UINT32_MAX));
    }
}

// Whether at least this much is on offer in both directions. The wanted amounts double as maxima,
// which stops the count as soon as the answer is yes.
bool virtqueue_avail_bytes(VirtQueue* vq, unsigned in_bytes, unsigned out_bytes) {
    unsigned in_total, out_total;
    virtqueue_get_avail_bytes(vq, &in_total, &out_total, in_bytes, out_bytes);
    return in_bytes <= in_total && out_bytes <= out_total;
}

void virtio_queue_set_notification(VirtQueue* vq, bool enable) {
    const ReentrancyScope dma(&vq->vdev->mem_reentrancy_guard);
    // Kept even when no ring is placed yet, and read again by virtqueue_pop to decide whether the
    // event index moves along.
    vq->notification_enabled = enable;
    if (!vq->vring.desc) {
        return;
    }
    if (is_packed(vq)) {
        packed_set_notification(vq, enable);
    } else {
        RcuReadGuard rcu;
        // With event indexes, switching off writes nothing to the ring: pop just stops advancing
        // the event. Without them a flag in the used ring carries the wish.
        if (virtio_vdev_has_feature(vq->vdev, VIRTIO_RING_F_EVENT_IDX)) {
            const uint16_t idx = virtqueue_avail_idx(vq);
            if (vq->notification_enabled) {
                set_avail_event(vq, idx);
            }
        } else {
            set_used_flag(vq, VRING_USED_F_NO_NOTIFY, !enable);
        }
    }
    // A driver may have added a buffer just before it could see the request, and then it sends no
    // notification. The full fence orders the store before later loads, so a caller that checks
    // the queue again after enabling finds such a buffer.
    if (enable) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

bool virtio_queue_get_notification(VirtQueue* vq) { return vq->notification_enabled; }

// Called after a flush to decide on an interrupt. With event indexes it also records the current
// used_idx as signalled, so it is meant to be asked once per batch and its answer acted on.
bool virtio_should_notify(VirtIODevice* vdev, VirtQueue* vq) {
    // The new used index must be visible before the driver's wish is read. Otherwise both sides
    // could look at old values and a needed interrupt would be left out.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    RcuReadGuard rcu;
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_NOTIFY_ON_EMPTY) && !vq->inuse && virtio_queue_empty(vq)) {
        return true;
    }
    if (is_packed(vq)) {
        return packed_should_notify(vq);
    }
    if (!virtio_vdev_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX)) {
        return !(avail_flags(vq) & VRING_AVAIL_F_NO_INTERRUPT);
    }
    const bool valid = vq->signalled_used_valid;
    vq->signalled_used_valid = true;
    const uint16_t old = vq->signalled_used;
    const uint16_t next = vq->signalled_used = vq->used_idx;
    const uint16_t event = used_event(vq);
    // True when the driver's event index lies among the entries published since the last signal.
    // With old 10 and next 13, event 11 gives 1 < 3 and notifies, while event 13 gives 65535 < 3
    // and does not. Without a valid old value it notifies to be on the cautious side.
    return !valid || uint16_t(next - event - 1) < uint16_t(next - old);
}

// Packs the whole position into 32 bits. A packed ring needs both indexes and both wrap counters:
// available slot 5 and used slot 3, with both counters at 1, give 0x80038005. A split ring returns
// its available index alone.
uint32_t virtio_queue_get_last_avail_idx(VirtIODevice* vdev, int n) {
    const VirtQueue& vq = vdev->vq[n];
    if (!is_packed(&vq)) {
        return vq.last_avail_idx;
    }
    return (vq.last_avail_idx & 0x7fffu) | (uint32_t(vq.last_avail_wrap_counter) << 15) |
           (uint32_t(vq.used_idx & 0x7fff) << 16) | (uint32_t(vq.used_wrap_counter) << 31);
}

// Takes the value produced by the getter, under the same feature set, because the layout is chosen
// by VIRTIO_F_RING_PACKED. The shadow is set along with the index, so entries believed to be
// waiting are not carried over from an earlier state.
void virtio_queue_set_last_avail_idx(VirtIODevice* vdev, int n, uint32_t idx) {
    VirtQueue& vq = vdev->vq[n];
    if (!is_packed(&vq)) {
        vq.last_avail_idx = vq.shadow_avail_idx = uint16_t(idx);
        return;
    }
    vq.last_avail_idx = vq.shadow_avail_idx = uint16_t(idx & 0x7fff);
    vq.last_avail_wrap_counter = vq.shadow_avail_wrap_counter = (idx >> 15) & 1;
    vq.used_idx = uint16_t((idx >> 16) & 0x7fff);
    vq.used_wrap_counter = (idx >> 31) & 1;
}

void virtio_queue_restore_last_avail_idx(VirtIODevice* vdev, int n) {
    VirtQueue* vq = &vdev->vq[n];
    RcuReadGuard rcu;
    if (vq->vring.desc) {
        vq->last_avail_idx = vq->shadow_avail_idx = virtqueue_used_idx_in_ring(vq);
    }
}

void virtio_queue_update_used_idx(VirtIODevice* vdev, int n) {
    VirtQueue* vq = &vdev->vq[n];
    RcuReadGuard rcu;
    if (vq->vring.desc) {
        vq->used_idx = virtqueue_used_idx_in_ring(vq);
    }
}

// After this the next check with event indexes does not compare against the old position and lets
// the interrupt through.
void virtio_queue_invalidate_signalled_used(VirtIODevice* vdev, int n) { vdev->vq[n].signalled_used_valid = false; }

// ---- Ring placement ----

uint64_t virtio_queue_get_desc_addr(VirtIODevice* vdev, int n) { return vdev->vq[n].vring.desc; }
uint64_t virtio_queue_get_avail_addr(VirtIODevice* vdev, int n) { return vdev->vq[n].vring.avail; }
uint64_t virtio_queue_get_used_addr(VirtIODevice* vdev, int n) { return vdev->vq[n].vring.used; }
uint64_t virtio_queue_get_desc_size(VirtIODevice* vdev, int n) { return DESC_SIZE * vdev->vq[n].vring.num; }

uint64_t virtio_queue_get_avail_size(VirtIODevice* vdev, int n) {
    // In a packed ring this area is the driver's event structure, a 16-bit position and 16-bit
    // flags, and so does not grow with the queue.
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED)) {
        return 4;
    }
    const uint64_t event = virtio_vdev_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX) ? 2 : 0;
    // Flags and index, one 16-bit entry per slot, and the event index if negotiated: 516 bytes for
    // 256 entries, or 518 with the event.
    return 4 + 2 * uint64_t(vdev->vq[n].vring.num) + event;
}

uint64_t virtio_queue_get_used_size(VirtIODevice* vdev, int n) {
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED)) {
        return 4;
    }
    const uint64_t event = virtio_vdev_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX) ? 2 : 0;
    // Entries here are 8 bytes, an id and a length, so 256 of them take 2052 bytes, or 2054 with
    // the event index.
    return 4 + 8 * uint64_t(vdev->vq[n].vring.num) + event;
}

// Maps the rings at the addresses now set for the queue. The complete new set is built first and
// then swapped in, so readers see either the old three mappings or the new three. It has to be
// called again whenever an address, the size or a feature that changes the ring sizes is altered.
void virtio_init_region_cache(VirtIODevice* vdev, int n) {
    VirtQueue* vq = &vdev->vq[n];
    const uint64_t addr = vq->vring.desc;
    if (!addr) {
        virtqueue_drop_caches(vq);
        return;
    }
    const bool packed = virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED);
    auto* fresh = new VRingMemoryRegionCaches;
    const uint64_t desc_size = virtio_queue_get_desc_size(vdev, n);
    const uint64_t used_size = virtio_queue_get_used_size(vdev, n);
    const uint64_t avail_size = virtio_queue_get_avail_size(vdev, n);
    const char* failure = nullptr;
    // The descriptor ring is mapped writable for packed layouts alone, where used entries
    // overwrite descriptors. In a split ring the device just reads them.
    if (address_space_cache_init(&fresh->desc, vdev->dma_address_space, addr, desc_size, packed) < desc_size) {
        failure = "Cannot map desc";
    } else if (address_space_cache_init(&fresh->used, vdev->dma_address_space, vq->vring.used, used_size, true) <
               used_size) {
        failure = "Cannot map used";
    } else if (address_space_cache_init(&fresh->avail, vdev->dma_address_space, vq->vring.avail, avail_size, false) <
               avail_size) {
        failure = "Cannot map avail";
    }
    // Any shortfall leaves the queue without caches rather than with the old ones, which would
    // belong to addresses that are no longer set.
    if (failure) {
        virtio_error(vdev, "%s", failure);
        destroy_caches(fresh);
        virtqueue_drop_caches(vq);
        return;
    }
    VRingMemoryRegionCaches* old = vq->vring.caches;
    // Release order makes the contents of the new set visible before the pointer to it.
    std::atomic_ref(vq->vring.caches).store(fresh, std::memory_order_release);
    if (old) {
        call_rcu([old] { destroy_caches(old); });
    }
}

// Derives the available and used addresses of the legacy layout, in which the driver supplies one
// base address and an alignment.
void virtio_queue_update_rings(VirtIODevice* vdev, int n) {
    VRing* vring = &vdev->vq[n].vring;
    // Each of the three is needed: without a base or size there is nothing to place, and an
    // alignment of 0 would divide by zero below.
    if (!vring->num || !vring->desc || !vring->align) {
        return;
    }
    vring->avail = vring->desc + uint64_t(vring->num) * DESC_SIZE;
    const uint64_t end = vring->avail + 4 + 2 * uint64_t(vring->num);
    // Rounds up to the next multiple of the alignment. With desc 0x10000, 256 entries and 4096,
    // avail is 0x11000, its entries end at 0x11204 and used lands on 0x12000.
    vring->used = (end + vring->align - 1) / vring->align * vring->align;
    virtio_init_region_cache(vdev, n);
}

}  // namespace zova
