// The back-end side of the vhost-user protocol: messages, the memory table, the set-up of the virtqueues, the
// dirty log and the inflight area through which requests in progress survive the front end's reconnection.

#include "host/vhost/libvhost_user.h"
#include "host/vhost/libvhost_user_internal.h"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/util/format.h"
#include "base/util/host_memory.h"
#include "host/vhost/vhost_user_protocol.h"

namespace zova {
namespace {

// Serves a front end one message per vu_handle_message call: the message is read with its
// descriptors, vu_process_message hands it to a handler that changes the VuDev, and a reply goes
// out when the handler returns true or the sender asked for an acknowledgement. The handlers build
// on each other's state: memory regions come first, ring addresses are translated through them,
// and a kick descriptor then starts a queue and drives its handler. Failures go to vu_panic, which
// returns, so each handler still releases what it holds. vu_init sets this state up and vu_deinit
// releases it.
struct MsgRegion {
    uint64_t guest_phys_addr;
    uint64_t memory_size;
    // The front end's own address of the region, the terms in which it gives ring addresses.
    // Postcopy replies carry this process's address back in the same field.
    uint64_t userspace_addr;
    // Where the region starts in its file. The file is mapped from 0, so the region's first byte
    // lies this far into the mapping.
    uint64_t mmap_offset;
};
// The regions start 8 bytes in, hence the 8 in the size check of vu_set_mem_table_exec. A full
// table of 8 regions takes 8 + 8 * 32 = 264 bytes.
struct MsgMemory {
    uint32_t nregions;
    uint32_t padding;
    MsgRegion regions[VHOST_MEMORY_BASELINE_NREGIONS];
};
// One region, for the add and the remove request alike; both refuse a message shorter than its 8 +
// 32 = 40 bytes.
struct MsgMemReg {
    uint64_t padding;
    MsgRegion region;
};

struct MsgLog {
    uint64_t mmap_size;
    uint64_t mmap_offset;
};
// The handlers clamp size to the 256 bytes of region before they pass it to a device hook.
struct MsgConfig {
    uint32_t offset;
    uint32_t size;
    uint32_t flags;
    uint8_t region[256];
};
// The fields take 20 bytes and alignment pads them to 24. The handlers compare the message size
// with sizeof, so the padding counts as part of the message.
struct MsgInflight {
    uint64_t mmap_size;
    uint64_t mmap_offset;
    uint16_t num_queues;
    uint16_t queue_size;
};
// u64 combines the queue index with the flag that says no descriptor comes along.
struct MsgArea {
    uint64_t u64;
    uint64_t size;
    uint64_t offset;
};
// The handlers lay these structs over the payload bytes, so a changed layout would misread what
// the front end sends. MsgConfig is the largest of them, 3 * 4 + 256 = 268 bytes, and has to fit
// the payload buffer.
static_assert(sizeof(MsgConfig) == 268 && sizeof(MsgConfig) <= VHOST_USER_BACKEND_PAYLOAD_SIZE);
static_assert(sizeof(MsgMemory) == 264 && sizeof(MsgInflight) == 24);

// Indexed by request number, so the position of an entry matters: VHOST_USER_SET_MEM_TABLE is the
// sixth entry and thus names request 5.
constexpr const char* request_names[VHOST_USER_MAX] = {
    "VHOST_USER_NONE",
    "VHOST_USER_GET_FEATURES",
    "VHOST_USER_SET_FEATURES",
    "VHOST_USER_SET_OWNER",
    "VHOST_USER_RESET_OWNER",
    "VHOST_USER_SET_MEM_TABLE",
    "VHOST_USER_SET_LOG_BASE",
    "VHOST_USER_SET_LOG_FD",
    "VHOST_USER_SET_VRING_NUM",
    "VHOST_USER_SET_VRING_ADDR",
    "VHOST_USER_SET_VRING_BASE",
    "VHOST_USER_GET_VRING_BASE",
    "VHOST_USER_SET_VRING_KICK",
    "VHOST_USER_SET_VRING_CALL",
    "VHOST_USER_SET_VRING_ERR",
    "VHOST_USER_GET_PROTOCOL_FEATURES",
    "VHOST_USER_SET_PROTOCOL_FEATURES",
    "VHOST_USER_GET_QUEUE_NUM",
    "VHOST_USER_SET_VRING_ENABLE",
    "VHOST_USER_SEND_RARP",
    "VHOST_USER_NET_SET_MTU",
    "VHOST_USER_SET_SLAVE_REQ_FD",
    "VHOST_USER_IOTLB_MSG",
    "VHOST_USER_SET_VRING_ENDIAN",
    "VHOST_USER_GET_CONFIG",
    "VHOST_USER_SET_CONFIG",
    "",
    "",
    "VHOST_USER_POSTCOPY_ADVISE",
    "VHOST_USER_POSTCOPY_LISTEN",
    "VHOST_USER_POSTCOPY_END",
    "VHOST_USER_GET_INFLIGHT_FD",
    "VHOST_USER_SET_INFLIGHT_FD",
    "VHOST_USER_GPU_SET_SOCKET",
    "",
    "VHOST_USER_VRING_KICK",
    "VHOST_USER_GET_MAX_MEM_SLOTS",
    "VHOST_USER_ADD_MEM_REG",
    "VHOST_USER_REM_MEM_REG",
};

}  // namespace

// Zeroing the count makes a second call do nothing, so an error path can close early although
// vu_handle_message closes leftovers at the end. A handler that keeps a descriptor has to zero
// fd_num itself, or its descriptor is closed there.
void vu_close_fds(VhostUserMsgBackend* vmsg) {
    for (int i = 0; i < vmsg->fd_num; i++) {
        close(vmsg->fds[i]);
    }
    vmsg->fd_num = 0;
}

/// The region that holds all of [gpa, gpa + len), or null.
VuDevRegion* vu_region_of_range(VuDev* dev, uint64_t addr, uint64_t len, bool zvad) {
    for (unsigned i = 0; i < dev->nregions; i++) {
        VuDevRegion& r = dev->regions[i];
        // The same search serves two address spaces: the front end's own addresses with `zvad`
        // set, guest physical ones without.
        const uint64_t start = zvad ? r.zvad : r.gpa;
        // Compares by subtraction, since addr + len could wrap. With start 0x10000 and size
        // 0x1000, a range of 0x20 bytes at 0x10ff0 has offset 0xff0 and only 0x10 bytes left, so
        // it is refused.
        if (vu_region_usable(r) && addr >= start && addr - start < r.size && len <= r.size - (addr - start)) {
            return &r;
        }
    }
    return nullptr;
}

// ---- Ring field access; the guest writes these concurrently ----

namespace {

size_t desc_size(unsigned num) { return sizeof(VringDesc) * num; }
// Two-byte words: flags, index, one ring entry per descriptor and the event word at the end. A
// queue of 256 takes 2 * (3 + 256) = 518 bytes.
size_t avail_size(unsigned num) { return 2 * (3 + size_t(num)); }
// The 6 bytes are flags, index and the event word after the elements. At 8 bytes an element, a
// queue of 256 takes 6 + 2048 = 2054 bytes.
size_t used_size(unsigned num) { return 6 + sizeof(VringUsedElem) * num; }

/// The back end's address of a front-end address, or null; the whole `len` must lie in one region.
void* zvad_to_va(VuDev* dev, uint64_t zova_addr, uint64_t len, std::shared_ptr<VuMapping>* mapping) {
    VuDevRegion* r = vu_region_of_range(dev, zova_addr, len, true);
    if (!r) {
        return nullptr;
    }
    *mapping = r->mapping;
    // The offset into the region is applied behind mmap_offset, because mmap_addr is the start of
    // the whole mapping. With mmap_offset 0x1000, the address zvad + 0x20 becomes mmap_addr +
    // 0x1020.
    return reinterpret_cast<void*>(uintptr_t(zova_addr - r->zvad + r->mmap_addr + r->mmap_offset));
}

/// Maps the three rings; each must lie whole inside one region, aligned as the virtio standard has them (the
/// rings' words are read and written whole, as atomics).
bool map_ring(VuDev* dev, VuVirtq* vq) {
    // The ring sizes below are worked out from num, so the queue size has to be set before its
    // addresses can be mapped.
    const unsigned num = vq->vring.num;
    if (num < 1 || num > VU_QUEUE_MAX_NUM) {
        return false;
    }
    const struct {
        uint64_t addr;
        size_t size;
        uintptr_t alignment;
    } parts[] = {{vq->vra.desc_user_addr, desc_size(num), 16},
                 {vq->vra.used_user_addr, used_size(num), 4},
                 {vq->vra.avail_user_addr, avail_size(num), 2}};
    void* va[3];
    // Collected locally and stored at the very end: a failure on the second or third ring leaves
    // the queue's old pointers and references as they were. A caller that wants those gone calls
    // unmap_ring.
    std::vector<std::shared_ptr<VuMapping>> mappings;
    for (int i = 0; i < 3; i++) {
        std::shared_ptr<VuMapping> mapping;
        va[i] = zvad_to_va(dev, parts[i].addr, parts[i].size, &mapping);
        // Alignment is tested on the translated address, since an odd mmap_offset can shift a
        // front-end address that was aligned.
        if (!va[i] || uintptr_t(va[i]) % parts[i].alignment) {
            return false;
        }
        mappings.push_back(std::move(mapping));
    }
    vq->vring.desc = static_cast<VringDesc*>(va[0]);
    vq->vring.used = static_cast<uint8_t*>(va[1]);
    vq->vring.avail = static_cast<uint16_t*>(va[2]);
    // These references keep the memory under the rings mapped even after the region table has
    // dropped it. Storing them releases the references to the previous rings' memory.
    vq->ring_mappings = std::move(mappings);
    return true;
}

// The pointers go before the references, as clearing the last reference unmaps the memory they
// point into. Null pointers then mark a queue without rings: vu_rem_mem_reg tests desc, and
// vu_check_queue_inflights tests used.
void unmap_ring(VuVirtq* vq) {
    vq->vring.desc = nullptr;
    vq->vring.used = nullptr;
    vq->vring.avail = nullptr;
    vq->ring_mappings.clear();
}

// Translates the rings again after the region table has changed, from the addresses kept in vra.
// `new_region` affects nothing but the wording of the panic.
void remap_queues(VuDev* dev, bool new_region) {
    for (unsigned i = 0; i < dev->max_queues; i++) {
        VuVirtq* vq = &dev->vq[i];
        // A queue that was given no addresses or no size yet has nothing to translate, which is no
        // error.
        if (vq->vra.desc_user_addr && vq->vring.num) {
            if (!map_ring(dev, vq)) {
                unmap_ring(vq);
                if (new_region) {
                    vu_panic(dev, "remapping queue %d for new memory region", int(i));
                } else {
                    vu_panic(dev, "remapping queue %d during setmemtable", int(i));
                }
                return;
            }
        }
    }
}

// ---- Memory table ----

/// Whether the file behind `fd` holds the `length` bytes at `offset` that are to be mapped from it; a range that
/// it does not hold panics the device.
bool vu_fd_covers(VuDev* dev, int fd, uint64_t offset, uint64_t length, const char* what) {
    // Touching a mapped page beyond the end of its file raises SIGBUS, which would strike later,
    // in the middle of ring or request processing. Checking first turns that into a panic while
    // the request is handled.
    if (!fd_holds_range(fd, offset, length)) {
        vu_panic(dev, "%s of 0x%lx bytes at 0x%lx reaches past the end of its file", what, length, offset);
        return false;
    }
    return true;
}

// Expects size and mmap_offset to be filled in, and sets mapping and mmap_addr on success alone.
// The descriptor stays the caller's to close; the mapping does not need it afterwards.
bool map_region(VuDev* dev, VuDevRegion* r, int fd) {
    // The file is mapped from its start, as mmap takes page-aligned offsets only and mmap_offset
    // need not be one. A size of 2^64 - 0x1000 with offset 0x2000 wraps to a length of 0x1000,
    // which the next test catches.
    const size_t length = r->size + r->mmap_offset;
    // A size and an offset that wrap together would map less than the region claims.
    if (length < r->size) {
        vu_panic(dev, "region mmap error: %s", strerror(EINVAL));
        return false;
    }
    if (!vu_fd_covers(dev, fd, 0, length, "region")) {
        return false;
    }
    // While postcopy listens, the memory stays inaccessible until generate_faults has registered
    // it. Otherwise an early access would find an empty page in place of the guest's data that has
    // yet to arrive.
    void* addr = mmap(nullptr, length, dev->postcopy_listening ? PROT_NONE : PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (addr == MAP_FAILED) {
        vu_panic(dev, "region mmap error: %s", strerror(errno));
        return false;
    }
    // The shared owner of the mapping, whose destructor unmaps it. The region table and the
    // queues' rings each hold references.
    r->mapping = std::make_shared<VuMapping>();
    r->mapping->addr = addr;
    r->mapping->length = length;
    r->mmap_addr = uint64_t(uintptr_t(addr));
    return true;
}

// Resetting an entry drops the table's reference only. The memory is unmapped when the last
// holder, such as a queue's rings, lets go.
void unmap_all_regions(VuDev* dev) {
    for (unsigned i = 0; i < dev->nregions; i++) {
        dev->regions[i] = VuDevRegion();
    }
    dev->nregions = 0;
}

/// Hands the faults of the regions to postcopy and gives them access; with `only_added`, just the regions added
/// while postcopy was listening.
bool generate_faults(VuDev* dev, bool only_added = false) {
    for (unsigned i = 0; i < dev->nregions; i++) {
        VuDevRegion* r = &dev->regions[i];
        if (only_added && !r->awaiting_faults) {
            continue;
        }
        void* start = reinterpret_cast<void*>(uintptr_t(r->mmap_addr));
        // Drops pages already present in the mapping, so that touching them faults again and the
        // fault can be reported. A failure here or in the next call is logged and the registration
        // goes on.
        if (madvise(start, r->size + r->mmap_offset, MADV_DONTNEED)) {
            fprintf(stderr, "%s: Failed to madvise(DONTNEED) region %d: %s\n", "generate_faults", int(i),
                    strerror(errno));
        }
        // Missing pages are to be filled one at a time; a huge page would populate a whole stretch
        // around the one that was asked for.
        if (madvise(start, r->size + r->mmap_offset, MADV_NOHUGEPAGE)) {
            fprintf(stderr, "%s: Failed to madvise(NOHUGEPAGE) region %d: %s\n", "generate_faults", int(i),
                    strerror(errno));
        }
        uffdio_register reg{};
        reg.range.start = uintptr_t(start);
        reg.range.len = r->size + r->mmap_offset;
        // Reports accesses to pages that do not exist yet, which are those postcopy still has to
        // deliver.
        reg.mode = UFFDIO_REGISTER_MODE_MISSING;
        if (ioctl(dev->postcopy_ufd, UFFDIO_REGISTER, &reg)) {
            vu_panic(dev, "%s: Failed to userfault region %d @%lx + size:%lx offset: %lx: (ufd=%d)%s\n",
                     "generate_faults", int(i), r->mmap_addr, r->size, r->mmap_offset, dev->postcopy_ufd,
                     strerror(errno));
            return false;
        }
        // The kernel answers with the operations it supports on this range. Pages are put in place
        // by copying, so a range without that operation could never have its faults resolved.
        if (!(reg.ioctls & (1ull << _UFFDIO_COPY))) {
            vu_panic(dev, "%s Region (%d) doesn't support COPY", "generate_faults", int(i));
            return false;
        }
        // Access is opened after the registration, not before: in between, a thread could touch a
        // page without the fault reaching the front end.
        if (mprotect(start, r->size + r->mmap_offset, PROT_READ | PROT_WRITE)) {
            vu_panic(dev, "failed to mprotect region %d for postcopy (%s)", int(i), strerror(errno));
            return false;
        }
        r->awaiting_faults = false;
    }
    return true;
}

// Replaces the whole table. Outside postcopy the rings are translated again at once. In postcopy
// the handler answers by itself, waits for the front end's acknowledgement on the same socket and
// then opens the regions. It returns false either way, so vu_handle_message sends no second copy
// of the table.
bool vu_set_mem_table_exec(VuDev* dev, VhostUserMsgBackend* vmsg) {
    MsgMemory memory;
    // Worked on as a copy, which the postcopy path changes and puts back as its reply. A table of
    // 2 regions has to come with 2 descriptors and at least 8 + 2 * 32 = 72 bytes.
    memcpy(&memory, vmsg->payload, sizeof(memory));
    // The count comes from the front end: it must fit the message and match the descriptors.
    if (memory.nregions > VHOST_MEMORY_BASELINE_NREGIONS || int(memory.nregions) != vmsg->fd_num ||
        vmsg->size < 8 + sizeof(MsgRegion) * memory.nregions) {
        vu_panic(dev, "Invalid memory table: %u regions with %d fds", memory.nregions, vmsg->fd_num);
        vu_close_fds(vmsg);
        return false;
    }
    // Requests in flight keep their own references to the old mappings.
    unmap_all_regions(dev);
    dev->nregions = memory.nregions;
    for (unsigned i = 0; i < dev->nregions; i++) {
        VuDevRegion* r = &dev->regions[i];
        MsgRegion* m = &memory.regions[i];
        r->gpa = m->guest_phys_addr;
        r->size = m->memory_size;
        r->zvad = m->userspace_addr;
        r->mmap_offset = m->mmap_offset;
        map_region(dev, r, vmsg->fds[i]);
        close(vmsg->fds[i]);
    }
    // All of them were closed in the loop. With the count left standing, vu_handle_message would
    // close the same numbers again, which may by then belong to other files.
    vmsg->fd_num = 0;
    if (dev->postcopy_listening) {
        // Tell the front end where each region is, so that it can resolve our faults.
        for (unsigned i = 0; i < dev->nregions; i++) {
            memory.regions[i].userspace_addr = dev->regions[i].mmap_addr + dev->regions[i].mmap_offset;
            dev->regions[i].awaiting_faults = dev->regions[i].mmap_addr != 0;
        }
        memcpy(vmsg->payload, &memory, sizeof(memory));
        vmsg->flags = (vmsg->flags & ~VHOST_USER_VERSION_MASK) | VHOST_USER_VERSION | VHOST_USER_REPLY_MASK;
        if (!dev->write_msg(dev, dev->sock, vmsg)) {
            vu_panic(dev, "failed to respond to set-mem-table for postcopy");
            return false;
        }
        VhostUserMsgBackend ack;
        // The front end confirms with an 8-byte zero that it has taken the addresses. Opening the
        // regions before that could raise faults it cannot yet place.
        if (!dev->read_msg(dev, dev->sock, &ack) || ack.size != sizeof(uint64_t) || ack.u64() != 0) {
            vu_panic(dev, "failed to receive valid ack for postcopy set-mem-table");
            return false;
        }
        generate_faults(dev);
        return false;
    }
    remap_queues(dev, false);
    return false;
}

// Adds one region behind the others. The entry at index nregions is filled first and counts once
// nregions is raised, so a failed mapping leaves the table as it was. In postcopy this takes two
// messages: one with the descriptor, answered with this process's address, and a second that
// confirms it.
bool vu_add_mem_reg(VuDev* dev, VhostUserMsgBackend* vmsg) {
    // While postcopy listens, the front end follows the regions it added with this same request, without a
    // descriptor and with a zero word: it can serve this back end's faults from now on, so the new regions are
    // handed to postcopy as a new table's are. Nothing to answer.
    if (dev->postcopy_listening && vmsg->fd_num == 0 && vmsg->size == sizeof(uint64_t) && vmsg->u64() == 0) {
        generate_faults(dev, true);
        return false;
    }
    if (vmsg->fd_num != 1) {
        // Saved first, because vu_close_fds zeroes the count that the panic text reports.
        const int n = vmsg->fd_num;
        vu_close_fds(vmsg);
        vu_panic(dev, "VHOST_USER_ADD_MEM_REG received %d fds - only 1 fd should be sent for this message type", n);
        return false;
    }
    if (vmsg->size < sizeof(MsgMemReg)) {
        vu_close_fds(vmsg);
        vu_panic(dev,
                 "VHOST_USER_ADD_MEM_REG requires a message size of at least %zu bytes and only %d bytes were "
                 "received",
                 sizeof(MsgMemReg), int(vmsg->size));
        return false;
    }
    // Has to come before the entry at index nregions is touched, which in a full table would lie
    // past the end of the array.
    if (dev->nregions == VHOST_USER_MAX_REGIONS) {
        vu_close_fds(vmsg);
        vu_panic(dev, "failing attempt to hot add memory via VHOST_USER_ADD_MEM_REG message because the backend "
                      "has no free ram slots available");
        return false;
    }
    MsgMemReg* m = vu_payload_as<MsgMemReg>(vmsg);
    VuDevRegion* r = &dev->regions[dev->nregions];
    r->gpa = m->region.guest_phys_addr;
    r->size = m->region.memory_size;
    r->zvad = m->region.userspace_addr;
    r->mmap_offset = m->region.mmap_offset;
    const bool mapped = map_region(dev, r, vmsg->fds[0]);
    close(vmsg->fds[0]);
    vmsg->fd_num = 0;
    if (!mapped) {
        *r = VuDevRegion();
        return false;
    }
    dev->nregions++;
    // The request itself becomes the reply, with the address field replaced. The region stays
    // inaccessible and marked until the front end's confirming message lets generate_faults pick
    // it up.
    if (dev->postcopy_listening) {
        r->awaiting_faults = true;
        m->region.userspace_addr = r->mmap_addr + r->mmap_offset;
        vmsg->flags = VHOST_USER_VERSION | VHOST_USER_REPLY_MASK;
        return true;
    }
    remap_queues(dev, true);
    return false;
}

// Removes the regions that match in guest address, size and front-end address; mmap_offset is not
// compared. A descriptor may come along, but it is not used and is closed.
bool vu_rem_mem_reg(VuDev* dev, VhostUserMsgBackend* vmsg) {
    if (vmsg->fd_num > 1) {
        const int n = vmsg->fd_num;
        vu_close_fds(vmsg);
        vu_panic(dev, "VHOST_USER_REM_MEM_REG received %d fds - at most 1 fd should be sent for this message type", n);
        return false;
    }
    if (vmsg->size < sizeof(MsgMemReg)) {
        vu_close_fds(vmsg);
        vu_panic(dev,
                 "VHOST_USER_REM_MEM_REG requires a message size of at least %zu bytes and only %d bytes were "
                 "received",
                 sizeof(MsgMemReg), int(vmsg->size));
        return false;
    }
    const MsgRegion* m = &vu_payload_as<MsgMemReg>(vmsg)->region;
    bool found = false;
    for (unsigned i = 0; i < dev->nregions;) {
        VuDevRegion* r = &dev->regions[i];
        if (r->gpa == m->guest_phys_addr && r->size == m->memory_size && r->zvad == m->userspace_addr) {
            // Closes the gap and keeps the order. With regions A, B and C, removing B at index 1
            // moves C there, resets slot 2 and leaves nregions at 2. Index i is not advanced, as
            // it now names a region that has not been compared.
            for (unsigned j = i; j + 1 < dev->nregions; j++) {
                dev->regions[j] = std::move(dev->regions[j + 1]);
            }
            dev->regions[--dev->nregions] = VuDevRegion();
            found = true;
            continue;
        }
        i++;
    }
    vu_close_fds(vmsg);
    if (!found) {
        vu_panic(dev, "Specified region not found\n");
        return false;
    }
    // Queues whose rings were in the removed region stop being usable; the others keep working.
    for (unsigned i = 0; i < dev->max_queues; i++) {
        VuVirtq* vq = &dev->vq[i];
        if (vq->vra.desc_user_addr && vq->vring.desc && !map_ring(dev, vq)) {
            unmap_ring(vq);
        }
    }
    return false;
}

// Replaces the dirty log and replies with the size now in use, where 0 tells the front end that
// there is no log. It returns true even on failure, so a reply is sent in each case.
bool vu_set_log_base_exec(VuDev* dev, VhostUserMsgBackend* vmsg) {
    if (vmsg->fd_num != 1 || vmsg->size != sizeof(MsgLog)) {
        vu_close_fds(vmsg);
        vu_panic(dev, "Invalid log_base message");
        return true;
    }
    const int fd = vmsg->fds[0];
    const MsgLog* log = vu_payload_as<MsgLog>(vmsg);
    const bool covered = vu_fd_covers(dev, fd, log->mmap_offset, log->mmap_size, "log");
    void* rc = covered ? mmap(nullptr, log->mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(log->mmap_offset))
                       : MAP_FAILED;
    close(fd);
    vmsg->fd_num = 0;
    if (covered && rc == MAP_FAILED) {
        perror("log mmap error");
    }
    // The old log goes even if the new one could not be mapped; vu_log_write then finds no table
    // and does nothing. This uses the old log_size, so it has to come before the fields are set.
    if (dev->log_table) {
        munmap(dev->log_table, dev->log_size);
    }
    dev->log_table = rc == MAP_FAILED ? nullptr : static_cast<uint8_t*>(rc);
    dev->log_size = rc == MAP_FAILED ? 0 : log->mmap_size;
    // `log` points into the payload that this overwrites, so the size has to be in dev->log_size
    // by now.
    vmsg->set_u64(dev->log_size);
    vmsg->size = sizeof(uint64_t);
    return true;
}

// ---- Queue set-up ----

/// The queue a ring request names, or null after a panic.
VuVirtq* state_queue(VuDev* dev, VhostUserMsgBackend* vmsg) {
    const MsgState* s = vu_payload_as<MsgState>(vmsg);
    if (vmsg->size < sizeof(MsgState) || s->index >= dev->max_queues) {
        vu_panic(dev, "Invalid queue index: %u", s->index);
        return nullptr;
    }
    return &dev->vq[s->index];
}

bool vu_set_vring_num_exec(VuDev* dev, VhostUserMsgBackend* vmsg) {
    VuVirtq* vq = state_queue(dev, vmsg);
    if (!vq) {
        return false;
    }
    const unsigned num = vu_payload_as<MsgState>(vmsg)->num;
    if (num < 1 || num > VU_QUEUE_MAX_NUM) {
        vu_panic(dev, "Invalid queue size: %u", num);
        return false;
    }
    vq->vring.num = num;
    // The rings' sizes follow from the queue's: rings mapped for another size are mapped again, or, where their
    // addresses do not hold rings this large, the queue has none until the front end gives addresses that do.
    if (vq->vra.desc_user_addr && !map_ring(dev, vq)) {
        unmap_ring(vq);
    }
    return false;
}

bool vu_set_vring_addr_exec(VuDev* dev, VhostUserMsgBackend* vmsg) {
    const VuVringAddr* addr = vu_payload_as<VuVringAddr>(vmsg);
    if (vmsg->size < sizeof(VuVringAddr) || addr->index >= dev->max_queues) {
        vu_panic(dev, "Invalid queue index: %u", addr->index);
        return false;
    }
    VuVirtq* vq = &dev->vq[addr->index];
    // Kept even if the mapping below fails: a later change of the memory table or the queue size
    // then tries these addresses again.
    vq->vra = *addr;
    vq->vring.flags = addr->flags;
    vq->vring.log_guest_addr = addr->log_guest_addr;
    if (!map_ring(dev, vq)) {
        unmap_ring(vq);
        vu_panic(dev, "Invalid vring_addr message");
        return false;
    }
    // The used index lives in memory shared with the guest and tells how far completions got, also
    // those made before a reconnection.
    vq->used_idx = std::atomic_ref<uint16_t>(*vu_used_idx_ptr(vq)).load();
    // A difference means that requests were taken but not completed. A device that completes in
    // order can simply take them again: with used_idx 10 and last_avail_idx 13, going back to 10
    // repeats the requests at 10, 11 and 12. For other devices the gap may hold finished requests,
    // so the indexes stay.
    if (vq->last_avail_idx != vq->used_idx) {
        const bool resume =
            dev->iface->queue_is_processed_in_order && dev->iface->queue_is_processed_in_order(dev, int(addr->index));
        if (resume) {
            vq->shadow_avail_idx = vq->last_avail_idx = vq->used_idx;
        }
    }
    return false;
}

bool vu_set_vring_base_exec(VuDev* dev, VhostUserMsgBackend* vmsg) {
    VuVirtq* vq = state_queue(dev, vmsg);
    if (!vq) {
        return false;
    }
    // Ring indexes run freely over 16 bits, so the cast keeps all that matters. The shadow copy is
    // set along with it, so that no entry counts as already seen.
    vq->shadow_avail_idx = vq->last_avail_idx = uint16_t(vu_payload_as<MsgState>(vmsg)->num);
    return false;
}

void kick_watch(VuDev* dev, int, void* data);

// Stops the queue and reports the next available index it would take, the number that a later
// SET_VRING_BASE hands back to resume there.
bool vu_get_vring_base_exec(VuDev* dev, VhostUserMsgBackend* vmsg) {
    VuVirtq* vq = state_queue(dev, vmsg);
    if (!vq) {
        return false;
    }
    // Read before the reply is built, since the request and the reply share the same payload
    // bytes.
    const unsigned index = vu_payload_as<MsgState>(vmsg)->index;
    MsgState* s = vu_payload_as<MsgState>(vmsg);
    s->num = vq->last_avail_idx;
    vmsg->size = sizeof(MsgState);
    vq->started = false;
    if (dev->iface->queue_set_started) {
        dev->iface->queue_set_started(dev, int(index), false);
    }
    if (vq->call_fd != -1) {
        close(vq->call_fd);
        vq->call_fd = -1;
    }
    if (vq->kick_fd != -1) {
        // The watch goes before the descriptor is closed; its number could otherwise be reused
        // while the event loop still watches it.
        dev->remove_watch(dev, vq->kick_fd);
        close(vq->kick_fd);
        vq->kick_fd = -1;
    }
    return true;
}

/// The queue of a descriptor request; with `nofd` set when none came.
VuVirtq* fd_queue(VuDev* dev, VhostUserMsgBackend* vmsg, bool* nofd) {
    // The word holds the queue index and a flag for a missing descriptor. When null is returned,
    // the message's descriptors are already closed and the panic has been raised, so callers just
    // leave.
    const uint64_t u64 = vmsg->u64();
    const unsigned index = unsigned(u64 & VHOST_USER_VRING_IDX_MASK);
    if (index >= dev->max_queues) {
        vu_close_fds(vmsg);
        vu_panic(dev, "Invalid queue index: %u", index);
        return nullptr;
    }
    *nofd = u64 & VHOST_USER_VRING_NOFD_MASK;
    if (*nofd) {
        // Descriptors that came in spite of the flag are not wanted. The caller has to look at
        // `nofd` before it uses fds[0], which holds nothing valid after this.
        vu_close_fds(vmsg);
        return &dev->vq[index];
    }
    if (vmsg->fd_num != 1) {
        vu_close_fds(vmsg);
        vu_panic(dev, "Invalid fds in request: %d", int(vmsg->request));
        return nullptr;
    }
    return &dev->vq[index];
}

bool inflight_desc_compare(const VuVirtqInflightDesc& a, const VuVirtqInflightDesc& b) {
    // Newest first, tolerating wrap-around of the counter.
    const uint64_t diff = a.counter - b.counter;
    // Unsigned subtraction makes a slightly newer counter give a small difference. For 5 against 3
    // it is 2, so 5 sorts first; 3 against 5 gives 2^64 - 2 and fails the test. Counter 1 against
    // 2^64 - 1 also gives 2, so the order survives the wrap.
    return diff != 0 && diff < 2048;
}

// Rebuilds a queue's position from the used ring and the inflight area when the queue starts, so
// that requests an earlier connection left unfinished are done again. Returns 0, or -1 when the
// area or the rings do not allow it; the caller panics then.
int vu_check_queue_inflights(VuDev* dev, VuVirtq* vq) {
    if (!vu_has_protocol_feature(dev, VHOST_USER_PROTOCOL_F_INFLIGHT_SHMFD)) {
        return 0;
    }
    // The feature was negotiated, so the front end has to give the area before it sends the kick
    // descriptor.
    if (!vq->inflight) {
        return -1;
    }
    // vu_get_inflight_fd hands out zeroed memory, so version 0 means that no queue has used this
    // block and there is nothing to recover.
    if (vq->inflight->version == 0) {
        // A fresh area.
        vq->inflight->version = INFLIGHT_VERSION;
        return 0;
    }
    // The recovery compares the area with the used ring, which therefore has to be mapped before
    // the queue starts.
    if (!vq->vring.used) {
        return -1;
    }
    vq->used_idx = std::atomic_ref<uint16_t>(*vu_used_idx_ptr(vq)).load();
    vq->resubmit_list.clear();
    vq->counter = 0;
    // The count kept in this process, not the one in the shared block, which the front end can
    // change at any moment. It bounds each index into desc below.
    const unsigned desc_num = vq->inflight_entries;
    // The last completion reached the used ring but not the area.
    if (vq->inflight->used_idx != vq->used_idx) {
        // Read once: the front end may change it between a check and a use.
        const uint16_t last = std::atomic_ref<uint16_t>(vq->inflight->last_batch_head).load();
        if (last >= desc_num) {
            return -1;
        }
        // The record is cleared before used_idx is brought level, with a fence between them. If
        // the process ends in between, the indexes still differ and the next start clears the
        // record again; the other order could leave a finished request marked as in progress.
        vq->inflight->desc[last].inflight = 0;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        vq->inflight->used_idx = vq->used_idx;
    }
    for (unsigned i = 0; i < desc_num; i++) {
        if (vq->inflight->desc[i].inflight == 1) {
            vq->inuse++;
        }
    }
    // What was completed plus what is still in progress gives what was taken from the available
    // ring. With used_idx 65534 and 3 requests in use, the sum 65537 wraps to 1, as the ring's own
    // index does.
    vq->shadow_avail_idx = vq->last_avail_idx = uint16_t(vq->inuse + vq->used_idx);
    if (vq->inuse) {
        for (unsigned i = 0; i < desc_num; i++) {
            if (vq->inflight->desc[i].inflight) {
                vq->resubmit_list.push_back({uint16_t(i), vq->inflight->desc[i].counter});
            }
        }
        if (vq->resubmit_list.size() > 1) {
            std::sort(vq->resubmit_list.begin(), vq->resubmit_list.end(), inflight_desc_compare);
        }
        // Requests in use that no record names (taken before the area came) leave nothing to hand out again.
        if (!vq->resubmit_list.empty()) {
            // The list is sorted newest first, so its head has the highest counter, and new
            // requests are numbered after it.
            vq->counter = vq->resubmit_list[0].counter + 1;
        }
    }
    // Let the handler take what was in progress.
    if (vq->kick_fd != -1 && eventfd_write(vq->kick_fd, 1)) {
        return -1;
    }
    return 0;
}

// Starts the queue, so its size, addresses, base and inflight area should have come before. An
// earlier kick descriptor is taken off the event loop and closed before the new one replaces it.
bool vu_set_vring_kick_exec(VuDev* dev, VhostUserMsgBackend* vmsg) {
    bool nofd = false;
    VuVirtq* vq = fd_queue(dev, vmsg, &nofd);
    if (!vq) {
        return false;
    }
    // The queues lie in one array, so the distance from its start is the index.
    const int index = int(vq - dev->vq.data());
    if (vq->kick_fd != -1) {
        dev->remove_watch(dev, vq->kick_fd);
        close(vq->kick_fd);
        vq->kick_fd = -1;
    }
    vq->kick_fd = nofd ? -1 : vmsg->fds[0];
    // The queue owns the descriptor now. Zeroing the count keeps vu_handle_message from closing it
    // after the handler returns.
    vmsg->fd_num = 0;
    vq->started = true;
    if (dev->iface->queue_set_started) {
        dev->iface->queue_set_started(dev, index, true);
    }
    // Without a handler no watch is set yet; vu_set_queue_handler sets it once there is one.
    // Without a descriptor, kicks can still come as VHOST_USER_VRING_KICK messages.
    if (vq->kick_fd != -1 && vq->handler) {
        dev->set_watch(dev, vq->kick_fd, VU_WATCH_IN, kick_watch, reinterpret_cast<void*>(intptr_t(index)));
    }
    // Follows the steps above because it may signal kick_fd, to make the handler pick up recovered
    // requests without waiting for the guest.
    if (vu_check_queue_inflights(dev, vq)) {
        vu_panic(dev, "Failed to check inflights for vq: %d\n", index);
    }
    return false;
}

bool vu_set_vring_call_exec(VuDev* dev, VhostUserMsgBackend* vmsg) {
    bool nofd = false;
    VuVirtq* vq = fd_queue(dev, vmsg, &nofd);
    if (!vq) {
        return false;
    }
    if (vq->call_fd != -1) {
        close(vq->call_fd);
    }
    vq->call_fd = nofd ? -1 : vmsg->fds[0];
    vmsg->fd_num = 0;
    // A notification lost across a reconnection must not stall the guest.
    if (vq->call_fd != -1 && eventfd_write(vq->call_fd, 1)) {
        return true;
    }
    return false;
}

bool vu_set_vring_err_exec(VuDev* dev, VhostUserMsgBackend* vmsg) {
    bool nofd = false;
    VuVirtq* vq = fd_queue(dev, vmsg, &nofd);
    if (!vq) {
        return false;
    }
    if (vq->err_fd != -1) {
        close(vq->err_fd);
    }
    vq->err_fd = nofd ? -1 : vmsg->fds[0];
    vmsg->fd_num = 0;
    return false;
}

// The size of one queue's block, rounded up so that each block starts at a multiple of 64 bytes: a
// sum of 2066 becomes 2112. Requesting and setting the area both use it, so the two agree on where
// block i lies.
size_t inflight_queue_region_size(uint16_t queue_size) {
    const size_t size = sizeof(VuVirtqInflight) + sizeof(VuDescStateSplit) * queue_size + 2;
    return (size + 63) & ~size_t(63);
}

// Creates the area that outlives this process in the front end's hands. It is kept and sent out
// here, but the queues get their blocks when the front end sends it back with SET_INFLIGHT_FD. A
// reply with mmap_size 0 reports a failure.
bool vu_get_inflight_fd(VuDev* dev, VhostUserMsgBackend* vmsg) {
    MsgInflight* inflight = vu_payload_as<MsgInflight>(vmsg);
    if (vmsg->size != sizeof(MsgInflight)) {
        vu_panic(dev, "Invalid get_inflight_fd message:%d", int(vmsg->size));
        inflight->mmap_size = 0;
        return true;
    }
    const uint16_t num_queues = inflight->num_queues;
    const uint16_t queue_size = inflight->queue_size;
    // The area is this process's memory, which the front end sizes: blocks for the queues the device has, of the
    // sizes a queue may have, and no more.
    if (num_queues > dev->max_queues || queue_size > VU_QUEUE_MAX_NUM) {
        vu_panic(dev, "Invalid get_inflight_fd message: %u queues of size %u", unsigned(num_queues),
                 unsigned(queue_size));
        inflight->mmap_size = 0;
        return true;
    }
    const uint64_t mmap_size = inflight_queue_region_size(queue_size) * num_queues;
    int fd = -1;
    // The seals fix the size of the file, so nobody who holds the descriptor can shrink it under
    // this mapping, which would turn later accesses into SIGBUS. Zero queues give size 0, which
    // takes the failure path.
    void* addr = mmap_size ? zova_memfd_alloc("vhost-inflight", mmap_size, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL,
                                              &fd, nullptr)
                           : nullptr;
    if (!addr) {
        vu_panic(dev, "Failed to alloc vhost inflight area");
        inflight->mmap_size = 0;
        return true;
    }
    memset(addr, 0, mmap_size);
    if (dev->inflight_info.addr) {
        munmap(dev->inflight_info.addr, dev->inflight_info.size);
        // The queues' blocks were in the area just unmapped: they have none until the front end gives them one.
        for (VuVirtq& vq : dev->vq) {
            vq.inflight = nullptr;
            vq.inflight_entries = 0;
        }
    }
    if (dev->inflight_info.fd > 0) {
        close(dev->inflight_info.fd);
    }
    dev->inflight_info.addr = addr;
    dev->inflight_info.fd = fd;
    dev->inflight_info.size = mmap_size;
    inflight->mmap_size = mmap_size;
    inflight->mmap_offset = 0;
    // The same descriptor stays in inflight_info; vu_handle_message zeroes the count after
    // sending, so it is not closed along with the message.
    vmsg->fd_num = 1;
    vmsg->fds[0] = fd;
    return true;
}

bool vu_set_inflight_fd(VuDev* dev, VhostUserMsgBackend* vmsg) {
    if (vmsg->fd_num != 1 || vmsg->size != sizeof(MsgInflight)) {
        const int n = vmsg->fd_num;
        vu_close_fds(vmsg);
        vu_panic(dev, "Invalid set_inflight_fd message size:%d fds:%d", int(vmsg->size), n);
        return false;
    }
    // The descriptor leaves the message here, so each failure below has to close it itself.
    const int fd = vmsg->fds[0];
    vmsg->fd_num = 0;
    const MsgInflight* inflight = vu_payload_as<MsgInflight>(vmsg);
    const uint16_t num_queues = inflight->num_queues;
    const uint16_t queue_size = inflight->queue_size;
    // The area must hold a block for every queue it claims, and only for queues that exist.
    if (num_queues > dev->max_queues || inflight->mmap_size < inflight_queue_region_size(queue_size) * num_queues) {
        close(fd);
        vu_panic(dev, "Invalid set_inflight_fd message size:%d fds:%d", int(vmsg->size), 1);
        return false;
    }
    if (!vu_fd_covers(dev, fd, inflight->mmap_offset, inflight->mmap_size, "inflight area")) {
        close(fd);
        return false;
    }
    void* rc = mmap(nullptr, inflight->mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(inflight->mmap_offset));
    if (rc == MAP_FAILED) {
        close(fd);
        vu_panic(dev, "set_inflight_fd mmap error: %s", strerror(errno));
        return false;
    }
    if (dev->inflight_info.fd > 0) {
        close(dev->inflight_info.fd);
    }
    // The old area is given up after the new one has been mapped, so a request that fails before
    // this point leaves the queues with the area they had.
    if (dev->inflight_info.addr) {
        munmap(dev->inflight_info.addr, dev->inflight_info.size);
    }
    dev->inflight_info.fd = fd;
    dev->inflight_info.addr = rc;
    dev->inflight_info.size = inflight->mmap_size;
    // A queue beyond the new area's count has none: the old area it may have had is unmapped.
    for (unsigned i = 0; i < dev->vq.size(); i++) {
        // A loop over all the queues, as each of them may still point into the old area. With 2
        // queues claimed, queue 0 gets the block at 0, queue 1 the one behind it, and the rest get
        // null.
        VuVirtq& vq = dev->vq[i];
        vq.inflight = nullptr;
        vq.inflight_entries = 0;
        if (i < num_queues) {
            vq.inflight = reinterpret_cast<VuVirtqInflight*>(static_cast<uint8_t*>(rc) +
                                                             i * inflight_queue_region_size(queue_size));
            vq.inflight->desc_num = queue_size;
            // A private copy of the count, since the one written to the block is in memory the
            // front end can change.
            vq.inflight_entries = queue_size;
        }
    }
    return false;
}

uint64_t vu_get_protocol_features(VuDev* dev) {
    uint64_t features = (1ull << VHOST_USER_PROTOCOL_F_MQ) | (1ull << VHOST_USER_PROTOCOL_F_LOG_SHMFD) |
                        (1ull << VHOST_USER_PROTOCOL_F_REPLY_ACK) | (1ull << VHOST_USER_PROTOCOL_F_SLAVE_REQ) |
                        (1ull << VHOST_USER_PROTOCOL_F_SLAVE_SEND_FD) | (1ull << VHOST_USER_PROTOCOL_F_HOST_NOTIFIER) |
                        (1ull << VHOST_USER_PROTOCOL_F_CONFIGURE_MEM_SLOTS);
    // Postcopy needs userfaultfd with shared and huge-page memory.
    const int ufd = int(syscall(__NR_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (ufd >= 0) {
        uffdio_api api{};
        api.api = UFFD_API;
        api.features = UFFD_FEATURE_MISSING_SHMEM | UFFD_FEATURE_MISSING_HUGETLBFS;
        if (ioctl(ufd, UFFDIO_API, &api) == 0) {
            features |= 1ull << VHOST_USER_PROTOCOL_F_PAGEFAULT;
        }
        close(ufd);
    }
    // Offered if the device can both read and write its configuration; with one hook alone, one of
    // the two requests could not be served.
    if (dev->iface->get_config && dev->iface->set_config) {
        features |= 1ull << VHOST_USER_PROTOCOL_F_CONFIG;
    }
    if (dev->iface->get_protocol_features) {
        features |= dev->iface->get_protocol_features(dev);
    }
    return features;
}

bool vu_set_postcopy_advise(VuDev* dev, VhostUserMsgBackend* vmsg) {
    // A repeated advice replaces the userfaultfd of the one before.
    if (dev->postcopy_ufd >= 0) {
        close(dev->postcopy_ufd);
    }
    dev->postcopy_ufd = -1;
    dev->postcopy_ufd = int(syscall(__NR_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    // The reply carries no payload, just the descriptor that lets the front end receive this
    // process's page faults.
    vmsg->size = 0;
    if (dev->postcopy_ufd == -1) {
        vu_panic(dev, "Userfaultfd not available: %s", strerror(errno));
    } else {
        // The handshake has to be the first operation on a new userfaultfd; the kernel refuses to
        // register ranges before it.
        uffdio_api api{};
        api.api = UFFD_API;
        api.features = 0;
        if (ioctl(dev->postcopy_ufd, UFFDIO_API, &api)) {
            vu_panic(dev, "Failed UFFDIO_API: %s", strerror(errno));
            close(dev->postcopy_ufd);
            dev->postcopy_ufd = -1;
        }
    }
    vmsg->fd_num = 1;
    vmsg->fds[0] = dev->postcopy_ufd;
    return true;
}

// Returns true when vmsg holds a reply to send. On false, vu_handle_message sends an
// acknowledgement if the request asked for one.
bool vu_process_message(VuDev* dev, VhostUserMsgBackend* vmsg) {
    // The device's hook sees each message first. When it returns true the message counts as
    // handled and do_reply decides on the reply, so a device can override the requests below.
    if (dev->iface->process_msg) {
        int do_reply = 0;
        if (dev->iface->process_msg(dev, vmsg, &do_reply)) {
            return do_reply != 0;
        }
    }
    switch (vmsg->request) {
    case VHOST_USER_GET_FEATURES: {
        uint64_t features = (1ull << F_NOTIFY_ON_EMPTY) | (1ull << F_LOG_ALL) | (1ull << F_INDIRECT_DESC) |
                            (1ull << F_EVENT_IDX) | (1ull << F_PROTOCOL_FEATURES) | (1ull << F_VERSION_1);
        if (dev->iface->get_features) {
            features |= dev->iface->get_features(dev);
        }
        vmsg->set_u64(features);
        vmsg->size = sizeof(uint64_t);
        vmsg->fd_num = 0;
        return true;
    }
    case VHOST_USER_SET_FEATURES:
        dev->features = vmsg->u64();
        if (!vu_has_feature(dev, F_VERSION_1)) {
            vu_panic(dev, "virtio legacy devices aren't supported by the vhost-user back end");
            return false;
        }
        // SET_VRING_ENABLE belongs to the protocol features. A front end that did not accept them
        // will not send it, so the queues are enabled at once.
        if (!vu_has_feature(dev, F_PROTOCOL_FEATURES)) {
            for (VuVirtq& vq : dev->vq) {
                vq.enable = 1;
            }
        }
        if (dev->iface->set_features) {
            dev->iface->set_features(dev, dev->features);
        }
        return false;
    case VHOST_USER_SET_OWNER: return false;
    case VHOST_USER_RESET_OWNER:
        for (VuVirtq& vq : dev->vq) {
            vq.enable = 0;
        }
        return false;
    case VHOST_USER_SET_MEM_TABLE: return vu_set_mem_table_exec(dev, vmsg);
    case VHOST_USER_SET_LOG_BASE: return vu_set_log_base_exec(dev, vmsg);
    case VHOST_USER_SET_LOG_FD:
        if (vmsg->fd_num != 1) {
            vu_close_fds(vmsg);
            vu_panic(dev, "Invalid log_fd message");
            return false;
        }
        if (dev->log_call_fd != -1) {
            close(dev->log_call_fd);
        }
        // Later vu_log_write signals this descriptor after it has marked pages. Zeroing fd_num
        // below passes its ownership to the device.
        dev->log_call_fd = vmsg->fds[0];
        vmsg->fd_num = 0;
        return false;
    case VHOST_USER_SET_VRING_NUM: return vu_set_vring_num_exec(dev, vmsg);
    case VHOST_USER_SET_VRING_ADDR: return vu_set_vring_addr_exec(dev, vmsg);
    case VHOST_USER_SET_VRING_BASE: return vu_set_vring_base_exec(dev, vmsg);
    case VHOST_USER_GET_VRING_BASE: return vu_get_vring_base_exec(dev, vmsg);
    case VHOST_USER_SET_VRING_KICK: return vu_set_vring_kick_exec(dev, vmsg);
    case VHOST_USER_SET_VRING_CALL: return vu_set_vring_call_exec(dev, vmsg);
    case VHOST_USER_SET_VRING_ERR: return vu_set_vring_err_exec(dev, vmsg);
    case VHOST_USER_GET_PROTOCOL_FEATURES:
        vmsg->set_u64(vu_get_protocol_features(dev));
        vmsg->size = sizeof(uint64_t);
        // Carries the version only; vu_handle_message adds the reply bit on the way out.
        vmsg->flags = VHOST_USER_VERSION;
        vmsg->fd_num = 0;
        return true;
    case VHOST_USER_SET_PROTOCOL_FEATURES: {
        // Checked before it is stored, so a refused set leaves the features accepted earlier in
        // force.
        const uint64_t features = vmsg->u64();
        if (vu_feature_bit(features, VHOST_USER_PROTOCOL_F_INBAND_NOTIFICATIONS) &&
            !(vu_feature_bit(features, VHOST_USER_PROTOCOL_F_SLAVE_REQ) &&
              vu_feature_bit(features, VHOST_USER_PROTOCOL_F_REPLY_ACK))) {
            vu_panic(dev, "F_IN_BAND_NOTIFICATIONS requires F_SLAVE_REQ && F_REPLY_ACK");
            return false;
        }
        dev->protocol_features = features;
        if (dev->iface->set_protocol_features) {
            dev->iface->set_protocol_features(dev, features);
        }
        return false;
    }
    case VHOST_USER_GET_QUEUE_NUM:
        vmsg->set_u64(dev->max_queues);
        vmsg->size = sizeof(uint64_t);
        vmsg->flags = VHOST_USER_VERSION;
        vmsg->fd_num = 0;
        return true;
    case VHOST_USER_SET_VRING_ENABLE: {
        const MsgState* s = vu_payload_as<MsgState>(vmsg);
        if (s->index >= dev->max_queues) {
            vu_panic(dev, "Invalid vring_enable index: %u", s->index);
            return false;
        }
        dev->vq[s->index].enable = s->num;
        return false;
    }
    case VHOST_USER_SET_SLAVE_REQ_FD:
        if (vmsg->fd_num != 1) {
            const int n = vmsg->fd_num;
            vu_close_fds(vmsg);
            vu_panic(dev, "Invalid slave_req_fd message (%d fd's)", n);
            return false;
        }
        if (dev->backend_fd != -1) {
            close(dev->backend_fd);
        }
        // The channel for requests in the other direction, from this side to the front end, which
        // vu_set_queue_host_notifier uses.
        dev->backend_fd = vmsg->fds[0];
        vmsg->fd_num = 0;
        return false;
    case VHOST_USER_GET_CONFIG: {
        MsgConfig* config = vu_payload_as<MsgConfig>(vmsg);
        // Both the buffer and the reply end with region, so a request for 1000 bytes is cut to
        // 256. The data is written in place, and the rest of the message goes back as it came.
        const uint32_t size = std::min<uint32_t>(config->size, sizeof(config->region));
        // Stays -1 if the device has no hook, so that case is answered as a failure too.
        int ret = -1;
        if (dev->iface->get_config) {
            ret = dev->iface->get_config(dev, config->region, size);
        }
        if (ret) {
            // Tell the front end that the request failed.
            vmsg->size = 0;
        }
        return true;
    }
    case VHOST_USER_SET_CONFIG: {
        const MsgConfig* config = vu_payload_as<MsgConfig>(vmsg);
        if (dev->iface->set_config) {
            const uint32_t size = std::min<uint32_t>(config->size, sizeof(config->region));
            if (dev->iface->set_config(dev, config->region, config->offset, size, config->flags)) {
                vu_panic(dev, "Set virtio configuration space failed");
            }
        }
        return false;
    }
    case VHOST_USER_POSTCOPY_ADVISE: return vu_set_postcopy_advise(dev, vmsg);
    case VHOST_USER_POSTCOPY_LISTEN:
        // Regions mapped before this point are open to access and are not registered for faults,
        // so postcopy has to start from an empty table. The front end sends its regions after this
        // request.
        if (dev->nregions) {
            vu_panic(dev, "Regions already registered at postcopy-listen");
            vmsg->set_u64(uint64_t(-1));
        } else {
            // From here on map_region maps without access, and the memory requests wait for the
            // front end's confirmation.
            dev->postcopy_listening = true;
            vmsg->set_u64(0);
        }
        vmsg->size = sizeof(uint64_t);
        vmsg->flags = VHOST_USER_VERSION;
        vmsg->fd_num = 0;
        return true;
    // Regions added from now on are accessible at once. Closing the userfaultfd also ends the
    // kernel's watch over the ranges registered with it.
    case VHOST_USER_POSTCOPY_END:
        dev->postcopy_listening = false;
        if (dev->postcopy_ufd > 0) {
            close(dev->postcopy_ufd);
            dev->postcopy_ufd = -1;
        }
        vmsg->set_u64(0);
        vmsg->size = sizeof(uint64_t);
        vmsg->flags = VHOST_USER_VERSION;
        vmsg->fd_num = 0;
        return true;
    case VHOST_USER_GET_INFLIGHT_FD: return vu_get_inflight_fd(dev, vmsg);
    case VHOST_USER_SET_INFLIGHT_FD: return vu_set_inflight_fd(dev, vmsg);
    case VHOST_USER_VRING_KICK: {
        const MsgState* s = vu_payload_as<MsgState>(vmsg);
        if (s->index >= dev->max_queues) {
            vu_panic(dev, "Invalid queue index: %u", s->index);
            return false;
        }
        VuVirtq* vq = &dev->vq[s->index];
        // Where kicks come as messages there may be no kick descriptor to start the queue, so the
        // first message does it.
        if (!vq->started) {
            vq->started = true;
            if (dev->iface->queue_set_started) {
                dev->iface->queue_set_started(dev, int(s->index), true);
            }
        }
        if (vq->handler) {
            vq->handler(dev, int(s->index));
        }
        return false;
    }
    case VHOST_USER_GET_MAX_MEM_SLOTS:
        vmsg->set_u64(VHOST_USER_MAX_REGIONS);
        vmsg->size = sizeof(uint64_t);
        vmsg->flags = VHOST_USER_VERSION;
        vmsg->fd_num = 0;
        return true;
    case VHOST_USER_ADD_MEM_REG: return vu_add_mem_reg(dev, vmsg);
    case VHOST_USER_REM_MEM_REG: return vu_rem_mem_reg(dev, vmsg);
    case VHOST_USER_NONE:
        // A device that must not end the process takes this code in its own message hook.
        _exit(0);
    default:
        vu_close_fds(vmsg);
        vu_panic(dev, "Unhandled request: %d", int(vmsg->request));
        return false;
    }
}

// Runs in the event loop when the guest kicks a queue; the queue's index travels in the data
// pointer.
void kick_watch(VuDev* dev, int, void* data) {
    const int index = int(intptr_t(data));
    VuVirtq* vq = &dev->vq[size_t(index)];
    const int sock = vq->kick_fd;
    eventfd_t kick_data;
    // Reading resets the counter, so several kicks lead to one handler call. It happens before the
    // handler runs: a kick that arrives meanwhile makes the descriptor readable again and is not
    // lost.
    if (eventfd_read(sock, &kick_data) == -1) {
        vu_panic(dev, "kick eventfd_read(): %s", strerror(errno));
        dev->remove_watch(dev, sock);
        return;
    }
    if (vq->handler) {
        vq->handler(dev, index);
    }
}

}  // namespace

// Runs when the last region entry, ring or other holder lets go of the mapping.
VuMapping::~VuMapping() {
    if (addr) {
        munmap(addr, length);
    }
}

// Copied bytewise, so the payload needs no particular alignment. The message's size is not looked
// at; a handler that depends on it checks it first.
uint64_t VhostUserMsgBackend::u64() const {
    uint64_t value;
    memcpy(&value, payload, sizeof(value));
    return value;
}

void VhostUserMsgBackend::set_u64(uint64_t value) { memcpy(payload, &value, sizeof(value)); }

const char* vu_request_to_string(unsigned req) { return req < VHOST_USER_MAX ? request_names[req] : "unknown"; }

// Marks the device broken before the callback runs, so the callback already sees that state. It
// then returns, and the caller still has to clean up and leave. The text lives for the length of
// the callback alone.
void vu_panic(VuDev* dev, const char* msg, ...) {
    va_list ap;
    va_start(ap, msg);
    std::string text = string_vprintf(msg, ap);
    va_end(ap);
    dev->broken = true;
    dev->panic(dev, text.c_str());
}

// Reads in two steps: the header together with the descriptors attached to it, then as many
// payload bytes as the header announces. On failure the descriptors received so far are closed.
bool vu_message_read_default(VuDev* dev, int conn_fd, VhostUserMsgBackend* vmsg) {
    alignas(cmsghdr) char control[CMSG_SPACE(VHOST_USER_BACKEND_MAX_FDS * sizeof(int))] = {};
    // The header is read straight into the start of the struct, so its first HDR_SIZE bytes have
    // to match the wire layout.
    iovec iov{vmsg, HDR_SIZE};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t rc;
    do {
        // Received descriptors are marked close-on-exec by the same call, which leaves no moment
        // in which a program started by another thread could inherit them.
        rc = recvmsg(conn_fd, &msg, MSG_CMSG_CLOEXEC);
    } while (rc < 0 && (errno == EINTR || errno == EAGAIN));
    if (rc < 0) {
        vu_panic(dev, "Error while recvmsg: %s", strerror(errno));
        return false;
    }
    vmsg->fd_num = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // The control message's length includes its own header. Without it, two descriptors
            // leave 8 bytes, which gives an fd_num of 2.
            const size_t fd_size = c->cmsg_len - CMSG_LEN(0);
            vmsg->fd_num = int(std::min<size_t>(fd_size / sizeof(int), VHOST_USER_BACKEND_MAX_FDS));
            memcpy(vmsg->fds, CMSG_DATA(c), size_t(vmsg->fd_num) * sizeof(int));
            break;
        }
    }
    // The size comes from the peer and has to be checked before the payload is read into its fixed
    // buffer.
    if (vmsg->size > VHOST_USER_BACKEND_PAYLOAD_SIZE) {
        vu_panic(dev, "Error: too big message request: %d, size: vmsg->size: %u, while sizeof(vmsg->payload) = %zu\n",
                 int(vmsg->request), vmsg->size, VHOST_USER_BACKEND_PAYLOAD_SIZE);
        vu_close_fds(vmsg);
        return false;
    }
    if (vmsg->size) {
        size_t done = 0;
        while (done < vmsg->size) {
            rc = read(conn_fd, vmsg->payload + done, vmsg->size - done);
            if (rc < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (rc <= 0) {
                // A read of 0 means that the peer closed the connection. That sets no errno, so it
                // is reported as EPIPE.
                vu_panic(dev, "Error while reading: %s", strerror(rc < 0 ? errno : EPIPE));
                vu_close_fds(vmsg);
                return false;
            }
            done += size_t(rc);
        }
    }
    return true;
}

// Sends the header with the descriptors in one call, then what is left of the header and the body.
// The descriptors stay open here; the receiver gets duplicates.
bool vu_message_write(VuDev* dev, int conn_fd, VhostUserMsgBackend* vmsg) {
    alignas(cmsghdr) char control[CMSG_SPACE(VHOST_USER_BACKEND_MAX_FDS * sizeof(int))] = {};
    iovec iov{vmsg, HDR_SIZE};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (vmsg->fd_num > 0) {
        const size_t fdsize = size_t(std::min<int>(vmsg->fd_num, VHOST_USER_BACKEND_MAX_FDS)) * sizeof(int);
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(fdsize);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_len = CMSG_LEN(fdsize);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        memcpy(CMSG_DATA(c), vmsg->fds, fdsize);
    }
    // A socket that does not block and is full stays full for as long as its reader likes: that fails the write,
    // where trying again at once would hold this thread for all that time.
    ssize_t rc;
    do {
        // A peer that has gone away gives EPIPE, not a SIGPIPE that would end the process.
        rc = sendmsg(conn_fd, &msg, MSG_NOSIGNAL);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) {
        vu_panic(dev, "Error while writing: %s", strerror(rc < 0 ? errno : EPIPE));
        return false;
    }
    // The descriptors went with the first byte; the rest of the header and the payload follow.
    const uint8_t* payload = vmsg->data.empty() ? vmsg->payload : vmsg->data.data();
    const struct {
        const uint8_t* p;
        size_t len;
    } parts[] = {{reinterpret_cast<const uint8_t*>(vmsg) + rc, HDR_SIZE - size_t(rc)}, {payload, vmsg->size}};
    // If sendmsg took 5 bytes, the first part is the remaining HDR_SIZE - 5 bytes of the header.
    // Normally it is empty and its loop does not run.
    for (const auto& part : parts) {
        size_t done = 0;
        while (done < part.len) {
            rc = write(conn_fd, part.p + done, part.len - done);
            if (rc < 0 && errno == EINTR) {
                continue;
            }
            if (rc <= 0) {
                vu_panic(dev, "Error while writing: %s", strerror(rc < 0 ? errno : EPIPE));
                return false;
            }
            done += size_t(rc);
        }
    }
    return true;
}

// Sets each field without releasing what it held before, so a device in use has to go through
// vu_deinit first. The socket passes to the device, which closes it in vu_deinit. read_msg may be
// null for the default reader.
bool vu_init(VuDev* dev, uint16_t max_queues, int socket, VuPanicCb panic, VuReadMsgCb read_msg, VuSetWatchCb set_watch,
             VuRemoveWatchCb remove_watch, const VuDevIface* iface) {
    assert(max_queues > 0);
    assert(socket >= 0);
    assert(set_watch && remove_watch && iface && panic);
    for (unsigned i = 0; i < VHOST_USER_MAX_REGIONS; i++) {
        dev->regions[i] = VuDevRegion();
    }
    dev->nregions = 0;
    dev->sock = socket;
    dev->panic = panic;
    dev->read_msg = read_msg ? read_msg : vu_message_read_default;
    dev->write_msg = vu_message_write;
    dev->set_watch = set_watch;
    dev->remove_watch = remove_watch;
    dev->iface = iface;
    dev->log_call_fd = -1;
    dev->backend_fd = -1;
    dev->log_table = nullptr;
    dev->log_size = 0;
    dev->features = dev->protocol_features = 0;
    dev->broken = false;
    dev->postcopy_ufd = -1;
    dev->postcopy_listening = false;
    dev->inflight_info = {};
    dev->max_queues = max_queues;
    // Cleared before resizing, so that all queues are built anew and none keeps values from an
    // earlier use.
    dev->vq.clear();
    dev->vq.resize(max_queues);
    return true;
}

// Releases what the requests gathered, and the socket. Fields are reset as their resources go, so
// a second call finds nothing left to close.
void vu_deinit(VuDev* dev) {
    // Drops the table's references; memory under a queue's rings stays mapped until unmap_ring
    // below releases it.
    unmap_all_regions(dev);
    for (VuVirtq& vq : dev->vq) {
        if (vq.call_fd != -1) {
            close(vq.call_fd);
            vq.call_fd = -1;
        }
        if (vq.kick_fd != -1) {
            dev->remove_watch(dev, vq.kick_fd);
            close(vq.kick_fd);
            vq.kick_fd = -1;
        }
        if (vq.err_fd != -1) {
            close(vq.err_fd);
            vq.err_fd = -1;
        }
        vq.resubmit_list.clear();
        // Cleared before the area is unmapped further down, so no queue is left pointing into it.
        vq.inflight = nullptr;
        vq.inflight_entries = 0;
        unmap_ring(&vq);
    }
    if (dev->inflight_info.addr) {
        munmap(dev->inflight_info.addr, dev->inflight_info.size);
        dev->inflight_info.addr = nullptr;
    }
    if (dev->inflight_info.fd > 0) {
        close(dev->inflight_info.fd);
        dev->inflight_info.fd = -1;
    }
    if (dev->log_table) {
        if (munmap(dev->log_table, dev->log_size) != 0) {
            perror("close log munmap() error");
        }
        dev->log_table = nullptr;
    }
    if (dev->log_call_fd != -1) {
        close(dev->log_call_fd);
        dev->log_call_fd = -1;
    }
    if (dev->backend_fd != -1) {
        close(dev->backend_fd);
        dev->backend_fd = -1;
    }
    // A front end may go away in the middle of a postcopy migration.
    if (dev->postcopy_ufd >= 0) {
        close(dev->postcopy_ufd);
        dev->postcopy_ufd = -1;
    }
    dev->postcopy_listening = false;
    if (dev->sock != -1) {
        close(dev->sock);
        dev->sock = -1;
    }
    dev->vq.clear();
}

// Handles one message and returns whether it could be read and, where one was due, a reply be
// written. A panic in a handler does not show in the result; it reaches the owner through the
// callback and dev->broken.
bool vu_handle_message(VuDev* dev) {
    VhostUserMsgBackend vmsg;
    if (!dev->read_msg(dev, dev->sock, &vmsg)) {
        return false;
    }
    // Noted before the message is processed, since handlers build their reply in the same message
    // and overwrite its flags.
    const bool need_reply = vmsg.flags & VHOST_USER_NEED_REPLY_MASK;
    const bool reply_requested = vu_process_message(dev, &vmsg);
    bool success = true;
    // The handler had nothing to say, but the sender waits for an answer: a zero word of 8 bytes.
    if (!reply_requested && need_reply) {
        vmsg.set_u64(0);
        vmsg.size = sizeof(uint64_t);
        vmsg.fd_num = 0;
        vmsg.flags = VHOST_USER_VERSION | VHOST_USER_REPLY_MASK;
        success = dev->write_msg(dev, dev->sock, &vmsg);
    } else if (reply_requested) {
        // Puts in the version and the reply bit for all handlers, whatever they left in the flags.
        vmsg.flags = (vmsg.flags & ~VHOST_USER_VERSION_MASK) | VHOST_USER_VERSION | VHOST_USER_REPLY_MASK;
        success = dev->write_msg(dev, dev->sock, &vmsg);
        // A reply's descriptors are the device's own (its userfaultfd, its inflight area): the front end got
        // copies of them, and the device goes on using them.
        vmsg.fd_num = 0;
    }
    // Descriptors that came with the request and that no handler took.
    vu_close_fds(&vmsg);
    return success;
}

VuVirtq* vu_get_queue(VuDev* dev, int qidx) {
    assert(qidx >= 0 && qidx < dev->max_queues);
    return &dev->vq[size_t(qidx)];
}

// Enabled and started are separate states: SET_VRING_ENABLE sets the first and a kick descriptor
// or message the second, so a queue can have either without the other.
bool vu_queue_enabled(VuDev*, VuVirtq* vq) { return vq->enable; }
bool vu_queue_started(const VuDev*, const VuVirtq* vq) { return vq->started; }

// The handler and the kick descriptor may come in either order; whichever comes second sets the
// watch. A null handler takes the watch off but leaves the descriptor open for a later one.
void vu_set_queue_handler(VuDev* dev, VuVirtq* vq, VuQueueHandler handler) {
    const int qidx = int(vq - dev->vq.data());
    vq->handler = handler;
    if (vq->kick_fd >= 0) {
        if (handler) {
            dev->set_watch(dev, vq->kick_fd, VU_WATCH_IN, kick_watch, reinterpret_cast<void*>(intptr_t(qidx)));
        } else {
            dev->remove_watch(dev, vq->kick_fd);
        }
    }
}

// Offers the front end an area of `fd` for the queue's notifications and waits for the answer; -1
// as `fd` withdraws it. True if the front end accepted. `fd` stays the caller's.
bool vu_set_queue_host_notifier(VuDev* dev, VuVirtq* vq, int fd, int size, int offset) {
    const int qidx = int(vq - dev->vq.data());
    if (!vu_has_protocol_feature(dev, VHOST_USER_PROTOCOL_F_SLAVE_SEND_FD)) {
        return false;
    }
    VhostUserMsgBackend vmsg;
    vmsg.request = VHOST_USER_SLAVE_VRING_HOST_NOTIFIER_MSG;
    vmsg.flags = VHOST_USER_VERSION | VHOST_USER_NEED_REPLY_MASK;
    vmsg.size = sizeof(MsgArea);
    MsgArea* area = vu_payload_as<MsgArea>(&vmsg);
    area->u64 = uint64_t(qidx) & VHOST_USER_VRING_IDX_MASK;
    area->size = uint64_t(size);
    area->offset = uint64_t(offset);
    if (fd == -1) {
        area->u64 |= VHOST_USER_VRING_NOFD_MASK;
    } else {
        vmsg.fd_num = 1;
        vmsg.fds[0] = fd;
    }
    // Held from the request until its reply has been read. Two threads sharing the channel could
    // otherwise each read the answer meant for the other.
    std::lock_guard<std::mutex> guard(dev->backend_mutex);
    if (!vu_message_write(dev, dev->backend_fd, &vmsg)) {
        return false;
    }
    VhostUserMsgBackend reply;
    if (!vu_message_read_default(dev, dev->backend_fd, &reply)) {
        return false;
    }
    vu_close_fds(&reply);
    // Accepted means an answer to this very request with an 8-byte zero; another value is the
    // front end's refusal.
    return reply.request == vmsg.request && reply.size == sizeof(uint64_t) && reply.u64() == 0;
}

// Translates the start of a guest range and shortens `*plen` to what lies in the same region, so a
// caller goes on with a new call for the rest. With a region at 0x100000 of size 0x1000, 0x200
// bytes at 0x100f00 are cut to 0x100. Null leaves `*plen` as it was.
void* vu_gpa_to_va(VuDev* dev, uint64_t* plen, uint64_t guest_addr) {
    if (*plen == 0) {
        return nullptr;
    }
    for (unsigned i = 0; i < dev->nregions; i++) {
        VuDevRegion* r = &dev->regions[i];
        if (vu_region_usable(*r) && guest_addr >= r->gpa && guest_addr - r->gpa < r->size) {
            *plen = std::min<uint64_t>(*plen, r->size - (guest_addr - r->gpa));
            return reinterpret_cast<void*>(uintptr_t(guest_addr - r->gpa + r->mmap_addr + r->mmap_offset));
        }
    }
    return nullptr;
}

// Marks the pages of a range that this side has written, so that migration copies them again. It
// does nothing unless logging was negotiated and a log is mapped.
void vu_log_write(VuDev* dev, uint64_t address, uint64_t length) {
    if (!vu_has_feature(dev, F_LOG_ALL) || !dev->log_table || !length) {
        return;
    }
    // Only pages the log covers.
    for (uint64_t page = address / LOG_PAGE; page * LOG_PAGE < address + length && page / 8 < dev->log_size; page++) {
        // One bit a page, lowest bit first. With pages of 4096 bytes, 0x20 bytes at 0x9ff0 touch
        // pages 9 and 10, which are bits 1 and 2 of byte 1. The update is atomic because the front
        // end works on the same bytes, and a plain write could lose a neighbour's bit.
        std::atomic_ref<uint8_t>(dev->log_table[page / 8]).fetch_or(uint8_t(1u << (page % 8)));
    }
    // One signal for the whole range, sent after its bits are set, so that a front end it wakes
    // finds them in the log.
    if (dev->log_call_fd != -1 && eventfd_write(dev->log_call_fd, 1) < 0) {
        vu_panic(dev, "Error writing eventfd: %s", strerror(errno));
    }
}

}  // namespace zova
