// The vhost-user memory table, sent whole or slot by slot, and its registration with postcopy, where the back
// end's faults on guest memory are resolved by the migration.

#include "hw/virtio/vhost_user_internal.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/bottom_half.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/util/host_memory.h"
#include "base/util/never_destroyed.h"
#include "base/util/unique_fd.h"
#include "host/chardev/char_fe.h"
#include "hw/virtio/virtio.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/postcopy_notify.h"
#include "machine/memory/ram_block.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(vhost_user_set_mem_table_withfd,
                 "%d:%s: size:0x%" PRIx64 " GPA:0x%" PRIx64 " ZVAD/userspace:0x%" PRIx64 " RB offset:0x%" PRIx64);
ZOVA_TRACE_EVENT(vhost_user_set_mem_table_postcopy, "client:0x%" PRIx64 " for hva: 0x%" PRIx64 " reply %d region %d");
ZOVA_TRACE_EVENT(vhost_user_postcopy_listen, "");
ZOVA_TRACE_EVENT(vhost_user_postcopy_end_entry, "");
ZOVA_TRACE_EVENT(vhost_user_postcopy_end_exit, "");
ZOVA_TRACE_EVENT(vhost_user_postcopy_fault_handler, "%s: @0x%" PRIx64 " nregions:%d");
ZOVA_TRACE_EVENT(vhost_user_postcopy_fault_handler_loop, "%d: client 0x%" PRIx64 " +0x%" PRIx64);
ZOVA_TRACE_EVENT(vhost_user_postcopy_fault_handler_found, "%d: region_offset: 0x%" PRIx64 " rb_offset:0x%" PRIx64);
ZOVA_TRACE_EVENT(vhost_user_postcopy_waker, "%s + 0x%" PRIx64);
ZOVA_TRACE_EVENT(vhost_user_postcopy_waker_found, "0x%" PRIx64);
ZOVA_TRACE_EVENT(vhost_user_postcopy_waker_nomatch, "%s + 0x%" PRIx64);

// ---- Memory table ----

/// The memory region behind a table region, its backing descriptor and the offset in it.
MemoryRegion* vhost_user_get_mr_data(uint64_t addr, ram_addr_t* offset, int* fd) {
    // The address is one of this process's own, not a guest address. Memory that belongs to no
    // region leaves the descriptor at -1, so callers can test the descriptor alone before they use
    // the region.
    MemoryRegion* mr = memory_region_from_host_ptr(reinterpret_cast<void*>(uintptr_t(addr)), offset);
    *fd = mr ? memory_region_backing_fd(mr) : -1;
    return mr;
}

VhostUserMemoryRegion vhost_user_fill_msg_region(const VhostMemoryRegion& src, uint64_t mmap_offset) {
    return {.guest_phys_addr = src.guest_phys_addr,
            .memory_size = src.memory_size,
            .userspace_addr = src.userspace_addr,
            .mmap_offset = mmap_offset};
}

// The ordinary way to send the table: one message holds every region that has a descriptor, and
// the descriptors travel beside it. It fails with -ENOBUFS when there are more such regions than
// the message has room for, and with -EINVAL when there are none.
int vhost_user_set_mem_table_whole(VhostDev* dev, VhostMemory* mem) {
    const bool reply_supported = vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_REPLY_ACK);
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_SET_MEM_TABLE;
    msg.hdr.flags = VHOST_USER_VERSION;
    // The back end answers this request only if the acknowledgement feature was negotiated.
    // Without it the function returns as soon as the message is written, and waiting for a reply
    // here would block on one that does not come.
    if (reply_supported) {
        msg.hdr.flags |= VHOST_USER_NEED_REPLY_MASK;
    }
    int fds[VHOST_MEMORY_BASELINE_NREGIONS];
    int fd_num = 0;
    for (const VhostMemoryRegion& reg : mem->regions) {
        ram_addr_t offset = 0;
        int fd = -1;
        vhost_user_get_mr_data(reg.userspace_addr, &offset, &fd);
        // The back end is another process and can map guest memory only through a descriptor, so a
        // region without one is left out of the message.
        if (fd > 0) {
            if (fd_num == int(VHOST_MEMORY_BASELINE_NREGIONS)) {
                error_report_msg("Failed preparing vhost-user memory table msg");
                return -ENOBUFS;
            }
            // The region and its descriptor go to the same position in their arrays, since the
            // back end pairs them by order. For a table of A, B and C where B has no descriptor,
            // the message carries A and C at 0 and 1.
            msg.payload.memory.regions[fd_num] = vhost_user_fill_msg_region(reg, offset);
            fds[fd_num++] = fd;
        }
    }
    msg.payload.memory.nregions = uint32_t(fd_num);
    if (!fd_num) {
        error_report_msg("Failed initializing vhost-user memory map, consider using -object "
                         "memory-backend-file share=on");
        return -EINVAL;
    }
    // Only the entries in use are sent, not the whole array. By the protocol's layout two regions
    // give 4 + 4 + 2 * 32 = 72 bytes.
    msg.hdr.size = uint32_t(sizeof(msg.payload.memory.nregions) + sizeof(msg.payload.memory.padding) +
                            sizeof(VhostUserMemoryRegion) * size_t(fd_num));
    const int ret = vhost_user_write(dev, &msg, fds, fd_num);
    if (ret < 0) {
        return ret;
    }
    return reply_supported ? vhost_user_process_message_reply(dev, &msg) : 0;
}

// All three fields must agree. A region that keeps its addresses but grows from 1 GiB to 2 GiB
// counts as a different one, so the old is removed and the new added.
bool same_region(const VhostMemoryRegion& a, const VhostMemoryRegion& b) {
    return a.guest_phys_addr == b.guest_phys_addr && a.userspace_addr == b.userspace_addr &&
           a.memory_size == b.memory_size;
}

// Sends one region outside postcopy, for adding as well as for removing. A removal passes a
// descriptor of -1 and an offset of 0, because the back end finds the region to drop by its
// addresses and size.
int send_mem_reg(VhostDev* dev, uint32_t request, const VhostMemoryRegion& reg, uint64_t mmap_offset, int fd) {
    VhostUserMsg msg;
    msg.hdr.request = request;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.mem_reg);
    const bool reply_supported = vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_REPLY_ACK);
    if (reply_supported) {
        msg.hdr.flags |= VHOST_USER_NEED_REPLY_MASK;
    }
    msg.payload.mem_reg.padding = 0;
    msg.payload.mem_reg.region = vhost_user_fill_msg_region(reg, mmap_offset);
    // A negative descriptor turns into an empty list, so that -1 is not handed on as if it were an
    // open file.
    const int ret = vhost_user_write(dev, &msg, fd >= 0 ? &fd : nullptr, fd >= 0 ? 1 : 0);
    if (ret < 0) {
        return ret;
    }
    return reply_supported ? vhost_user_process_message_reply(dev, &msg) : 0;
}

// ---- Postcopy ----

/// A fault of the back end at `faultaddr` in its own address space: the page of the region it lies in.
int vhost_user_postcopy_fault_handler(PostcopySharedUfd* pcfd, uint64_t faultaddr) {
    // The back end's address is turned into an offset in the RAM block in two steps: subtract the
    // base at which the back end mapped the region, then add where the region starts in its block.
    // With base 0x7f0000000000, a block offset of 0x100000 and a fault at 0x7f0000003000, the
    // region offset is 0x3000 and page 0x103000 is requested.
    auto* dev = static_cast<VhostDev*>(pcfd->data);
    VhostUser* u = vhost_user_of(dev);
    // Stands in for the table while the device has none, so the loop below runs zero times and the
    // fault is reported as not found.
    static constinit const NeverDestroyed<std::vector<VhostMemoryRegion>> none;
    const std::vector<VhostMemoryRegion>& regions = dev->mem ? dev->mem->regions : *none;
    trace_vhost_user_postcopy_fault_handler(pcfd->name, faultaddr, int(regions.size()));
    // The three lists are filled at different times and can differ in length: the bases have a
    // fixed capacity, while the table and the block list can grow. The shortest one bounds the
    // index.
    const size_t count = std::min({regions.size(), u->region_rb.size(), u->postcopy_client_bases.size()});
    for (size_t i = 0; i < count; ++i) {
        const uint64_t base = u->postcopy_client_bases[i];
        trace_vhost_user_postcopy_fault_handler_loop(int(i), base, regions[i].memory_size);
        // Comparing the difference with the size avoids computing base + size, which could wrap
        // around. The block test skips regions that were not shared: their base is 0, so a low
        // address could otherwise seem to lie in them.
        if (faultaddr >= base && faultaddr - base < regions[i].memory_size && u->region_rb[i]) {
            const uint64_t region_offset = faultaddr - base;
            trace_vhost_user_postcopy_fault_handler_found(int(i), region_offset, u->region_rb_offset[i]);
            return postcopy_shared_hooks.request_shared_page(pcfd, u->region_rb[i], faultaddr,
                                                             region_offset + u->region_rb_offset[i]);
        }
    }
    error_report_msg("%s: Failed to find region for fault %" PRIx64, "vhost_user_postcopy_fault_handler", faultaddr);
    return -1;
}

/// A page arrived at `offset` of `rb`: the back end's threads that wait for it go on.
int vhost_user_postcopy_waker(PostcopySharedUfd* pcfd, RAMBlock* rb, uint64_t offset) {
    // The reverse of the fault handler's sum. With a block offset of 0x100000 and a base of
    // 0x7f0000000000, a page placed at 0x103000 wakes the threads waiting at 0x7f0000003000.
    auto* dev = static_cast<VhostDev*>(pcfd->data);
    VhostUser* u = vhost_user_of(dev);
    trace_vhost_user_postcopy_waker(rb->idstr, offset);
    // Without the private state there are no bases to translate with, so there is nothing to wake
    // and this is no error.
    if (!u) {
        return 0;
    }
    static constinit const NeverDestroyed<std::vector<VhostMemoryRegion>> none;
    const std::vector<VhostMemoryRegion>& regions = dev->mem ? dev->mem->regions : *none;
    const size_t count = std::min({regions.size(), u->region_rb.size(), u->postcopy_client_bases.size()});
    for (size_t i = 0; i < count; ++i) {
        if (u->region_rb[i] == rb && offset >= u->region_rb_offset[i] &&
            offset < u->region_rb_offset[i] + regions[i].memory_size) {
            const uint64_t client_addr = offset - u->region_rb_offset[i] + u->postcopy_client_bases[i];
            trace_vhost_user_postcopy_waker_found(client_addr);
            return postcopy_shared_hooks.wake_shared(pcfd, client_addr, rb);
        }
    }
    // Unlike a fault that matches no region, a placed page that matches none is not a failure: it
    // may simply lie in memory the back end does not map.
    trace_vhost_user_postcopy_waker_nomatch(rb->idstr, offset);
    return 0;
}

}  // namespace

/// Postcopy no longer serves the back end's faults.
void vhost_user_postcopy_unregister(VhostUser* u) {
    // A descriptor of -1 means that postcopy was not advised or has already been undone, so
    // calling this more than once does no harm.
    if (u->postcopy_fd.fd < 0) {
        return;
    }
    // The registration must go before the descriptor is closed. The other way round, the list of
    // shared descriptors would for a moment hold a number that is closed or already reused for
    // another file.
    postcopy_shared_hooks.shared_ufd_unregister(&u->postcopy_fd);
    close(std::exchange(u->postcopy_fd.fd, -1));
    // The memory table code takes a set handler as the sign that faults are being served. Clearing
    // it sends later tables the ordinary way, even though the listen flag is still set.
    u->postcopy_fd.on_fault = nullptr;
}

namespace {

/// The RAM block behind a region that has a backing descriptor, and the region's offset in it.
void postcopy_region_block(VhostUser* u, size_t index, uint64_t userspace_addr) {
    // Both lists grow together, so an index that is valid in one is valid in the other. New
    // entries start with no block, which the fault handler skips.
    if (u->region_rb.size() <= index) {
        u->region_rb.resize(index + 1, nullptr);
        u->region_rb_offset.resize(index + 1, 0);
    }
    ram_addr_t offset = 0;
    int fd = -1;
    MemoryRegion* mr = vhost_user_get_mr_data(userspace_addr, &offset, &fd);
    // A region without a descriptor was not sent to the back end, so it gets no block and cannot
    // match a fault.
    u->region_rb[index] = fd > 0 && mr ? mr->ram_block : nullptr;
    u->region_rb_offset[index] = fd > 0 ? offset : 0;
}

/// The back end's reply to a memory message in postcopy: where it mapped the region.
int postcopy_read_region_reply(VhostDev* dev, const VhostUserMsg& sent, uint32_t expected, VhostUserMsg* reply,
                               const char* function) {
    const int ret = vhost_user_read(dev, reply);
    if (ret < 0) {
        return ret;
    }
    // The reply must name the request it answers. Another type would mean that the two sides are
    // out of step, and its payload would be read as something it is not.
    if (reply->hdr.request != expected) {
        error_report_msg("%s: Received unexpected msg type.Expected %d received %d", function, int(expected),
                         int(reply->hdr.request));
        return -EPROTO;
    }
    // The reply has the same layout as the request, with the back end's addresses filled in, so it
    // must have the same size. For a whole table this also ensures that it is long enough for
    // every region that was sent.
    if (reply->hdr.size != sent.hdr.size) {
        error_report_msg("%s: Unexpected size for postcopy reply %d vs %d", function, int(reply->hdr.size),
                         int(sent.hdr.size));
        return -EPROTO;
    }
    return 0;
}

/// Tells the back end that this side can now serve its faults: the last request again, with a u64 of 0.
int postcopy_ack_mem_table(VhostDev* dev, uint32_t request) {
    // No reply is asked for here. Callers send this last, after the new bases are stored, because
    // the back end may touch the memory and fault as soon as it arrives.
    VhostUserMsg ack;
    ack.hdr.request = request;
    ack.hdr.flags = VHOST_USER_VERSION;
    ack.hdr.size = sizeof(ack.payload.u64);
    ack.payload.u64 = 0;
    return vhost_user_write(dev, &ack, nullptr, 0);
}

/// The whole table in postcopy: the back end answers with the addresses it mapped each region at.
int vhost_user_set_mem_table_postcopy(VhostDev* dev, VhostMemory* mem) {
    // Works in three steps: send the regions and note the block behind each, read back where the
    // back end mapped them, then acknowledge. The notes are kept by position in the table, because
    // the fault handler and the waker walk the table and not the message.
    VhostUser* u = vhost_user_of(dev);
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_SET_MEM_TABLE;
    msg.hdr.flags = VHOST_USER_VERSION;
    int fds[VHOST_MEMORY_BASELINE_NREGIONS];
    int fd_num = 0;
    // The lists are only ever enlarged here, so every index of the new table is valid before the
    // loop writes to it.
    u->region_rb.resize(std::max(u->region_rb.size(), mem->regions.size()), nullptr);
    u->region_rb_offset.resize(u->region_rb.size(), 0);
    for (size_t i = 0; i < mem->regions.size(); ++i) {
        const VhostMemoryRegion& reg = mem->regions[i];
        ram_addr_t offset = 0;
        int fd = -1;
        MemoryRegion* mr = vhost_user_get_mr_data(reg.userspace_addr, &offset, &fd);
        if (fd <= 0) {
            continue;
        }
        if (fd_num == int(VHOST_MEMORY_BASELINE_NREGIONS)) {
            error_report_msg("Failed preparing vhost-user memory table msg");
            return -ENOBUFS;
        }
        // The index is the position in the table, which runs ahead of the message position once a
        // region without a descriptor has been skipped.
        u->region_rb[i] = mr->ram_block;
        u->region_rb_offset[i] = offset;
        trace_vhost_user_set_mem_table_withfd(fd_num, memory_region_get_name(mr), reg.memory_size, reg.guest_phys_addr,
                                              reg.userspace_addr, offset);
        msg.payload.memory.regions[fd_num] = vhost_user_fill_msg_region(reg, offset);
        fds[fd_num++] = fd;
    }
    msg.payload.memory.nregions = uint32_t(fd_num);
    if (!fd_num) {
        error_report_msg("Failed initializing vhost-user memory map, consider using -object "
                         "memory-backend-file share=on");
        return -EINVAL;
    }
    msg.hdr.size = uint32_t(sizeof(msg.payload.memory.nregions) + sizeof(msg.payload.memory.padding) +
                            sizeof(VhostUserMemoryRegion) * size_t(fd_num));
    // The acknowledgement flag is left out, since the back end answers this request in postcopy
    // with the table itself.
    int ret = vhost_user_write(dev, &msg, fds, fd_num);
    if (ret < 0) {
        return ret;
    }
    VhostUserMsg reply;
    ret = postcopy_read_region_reply(dev, msg, VHOST_USER_SET_MEM_TABLE, &reply, "vhost_user_set_mem_table_postcopy");
    if (ret < 0) {
        return ret;
    }
    // The reply lists the sent regions in order; each table region takes the base of the one that matches it.
    u->postcopy_client_bases.fill(0);
    // Advances only on a match. For a table of A, B and C where B was not sent, the reply holds A
    // and C: A takes entry 0, B differs from entry 1 and keeps base 0, and C takes entry 1, which
    // leaves the cursor at 2.
    size_t cursor = 0;
    for (size_t i = 0; i < mem->regions.size() && i < u->postcopy_client_bases.size(); ++i) {
        if (cursor < size_t(fd_num) &&
            reply.payload.memory.regions[cursor].guest_phys_addr == mem->regions[i].guest_phys_addr) {
            u->postcopy_client_bases[i] = reply.payload.memory.regions[cursor].userspace_addr;
            trace_vhost_user_set_mem_table_postcopy(reply.payload.memory.regions[cursor].userspace_addr,
                                                    mem->regions[i].userspace_addr, int(cursor), int(i));
            ++cursor;
        }
    }
    // Some entry of the reply matched no region in order, for instance because its guest address
    // was changed or the entries were swapped. Faults in that region could not be translated, so
    // the back end is not told to go on.
    if (cursor < size_t(fd_num)) {
        error_report_msg("%s: postcopy reply not fully consumed %d vs %zd", "vhost_user_set_mem_table_postcopy",
                         int(cursor), size_t(fd_num));
        return -EIO;
    }
    return postcopy_ack_mem_table(dev, VHOST_USER_SET_MEM_TABLE);
}

// The notifier of postcopy's steps.

int vhost_user_postcopy_advise(VhostDev* dev, Error** errp) {
    // Asks the back end for its userfault descriptor and registers it with postcopy, so that its
    // faults reach the handler above. The answer is a message of the same type with an empty
    // payload, and the descriptor comes along with it.
    VhostUser* u = vhost_user_of(dev);
    CharFrontEnd* chr = u->user->chr;
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_POSTCOPY_ADVISE;
    msg.hdr.flags = VHOST_USER_VERSION;
    int ret = vhost_user_write(dev, &msg, nullptr, 0);
    if (ret < 0) {
        error_set_msg(errp, "Failed to send postcopy_advise to vhost");
        return ret;
    }
    ret = vhost_user_read(dev, &msg);
    if (ret < 0) {
        error_set_msg(errp, "Failed to get postcopy_advise reply from vhost");
        return ret;
    }
    if (msg.hdr.request != VHOST_USER_POSTCOPY_ADVISE) {
        error_set_msg(errp, "Unexpected msg type. Expected %d received %d", int(VHOST_USER_POSTCOPY_ADVISE),
                      int(msg.hdr.request));
        return -EPROTO;
    }
    if (msg.hdr.size) {
        error_set_msg(errp, "Received bad msg size.");
        return -EPROTO;
    }
    // The descriptor belongs to the message just read, so it can be fetched only after that read.
    const int ufd = zova_chr_fe_get_msgfd(chr);
    if (ufd < 0) {
        error_set_msg(errp, "%s: Failed to get ufd", "vhost_user_postcopy_advise");
        return -EIO;
    }
    zova_try_set_nonblock(ufd);
    // The descriptor, the device and both callbacks are set before registration, since from then
    // on postcopy may call them.
    u->postcopy_fd.fd = ufd;
    u->postcopy_fd.data = dev;
    u->postcopy_fd.on_fault = vhost_user_postcopy_fault_handler;
    u->postcopy_fd.on_placed = vhost_user_postcopy_waker;
    u->postcopy_fd.name = "vhost-user";
    postcopy_shared_hooks.shared_ufd_register(&u->postcopy_fd);
    return 0;
}

/// Sends a request without a payload that the back end must answer, and waits for the answer; on failure
/// `errp` gets `send_failed` or `reply_failed`.
int vhost_user_request_acked(VhostDev* dev, uint32_t request, const char* send_failed, const char* reply_failed,
                             Error** errp) {
    VhostUserMsg msg;
    msg.hdr.request = request;
    msg.hdr.flags = VHOST_USER_VERSION | VHOST_USER_NEED_REPLY_MASK;
    int ret = vhost_user_write(dev, &msg, nullptr, 0);
    if (ret < 0) {
        error_set_msg(errp, "%s", send_failed);
        return ret;
    }
    // Any result other than 0 counts as a failure, not just a negative one, and is handed to the
    // caller as it is.
    ret = vhost_user_process_message_reply(dev, &msg);
    if (ret) {
        error_set_msg(errp, "%s", reply_failed);
        return ret;
    }
    return 0;
}

// The flag is raised before the request goes out. Together with the fault handler set by the
// advise step, it makes later memory tables ask the back end where it maps each region.
int vhost_user_postcopy_listen(VhostDev* dev, Error** errp) {
    VhostUser* u = vhost_user_of(dev);
    u->postcopy_listen = true;
    trace_vhost_user_postcopy_listen();
    return vhost_user_request_acked(dev, VHOST_USER_POSTCOPY_LISTEN, "Failed to send postcopy_listen to vhost",
                                    "Failed to receive reply to postcopy_listen", errp);
}

// The back end must confirm the end before its descriptor is given up, since until then it may
// still fault and wait for pages. If the request fails, the registration stays in place.
int vhost_user_postcopy_end(VhostDev* dev, Error** errp) {
    VhostUser* u = vhost_user_of(dev);
    trace_vhost_user_postcopy_end_entry();
    const int ret = vhost_user_request_acked(dev, VHOST_USER_POSTCOPY_END, "Failed to send postcopy_end to vhost",
                                             "Failed to receive reply to postcopy_end", errp);
    if (ret) {
        return ret;
    }
    vhost_user_postcopy_unregister(u);
    trace_vhost_user_postcopy_end_exit();
    return 0;
}

}  // namespace

int vhost_user_postcopy_notifier(PostcopyNotifier* notifier, PostcopyNotifyReason reason, Error** errp) {
    auto* u = static_cast<VhostUser*>(notifier->opaque);
    VhostDev* dev = u->dev;
    // The probe only checks a negotiated feature and sends nothing, so a back end without page
    // fault support is refused before anything has changed. A reason without a case of its own is
    // accepted with 0.
    switch (reason) {
    case POSTCOPY_NOTIFY_PROBE:
        if (!vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_PAGEFAULT)) {
            error_set_msg(errp, "vhost-user backend not capable of postcopy");
            return -ENOENT;
        }
        return 0;
    case POSTCOPY_NOTIFY_INBOUND_ADVISE: return vhost_user_postcopy_advise(dev, errp);
    case POSTCOPY_NOTIFY_INBOUND_LISTEN: return vhost_user_postcopy_listen(dev, errp);
    case POSTCOPY_NOTIFY_INBOUND_END: return vhost_user_postcopy_end(dev, errp);
    }
    return 0;
}

namespace {

/// Sends one region to a back end that listens for postcopy, and reads where it mapped it.
int send_add_region_postcopy(VhostDev* dev, const VhostMemoryRegion& reg, uint64_t mmap_offset, int fd,
                             uint64_t* client_base) {
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_ADD_MEM_REG;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.mem_reg);
    msg.payload.mem_reg.padding = 0;
    msg.payload.mem_reg.region = vhost_user_fill_msg_region(reg, mmap_offset);
    // One descriptor is sent unconditionally, so the caller must have checked that the region has
    // one.
    int ret = vhost_user_write(dev, &msg, &fd, 1);
    if (ret < 0) {
        return ret;
    }
    VhostUserMsg reply;
    ret = postcopy_read_region_reply(dev, msg, VHOST_USER_ADD_MEM_REG, &reply, "send_add_regions");
    if (ret < 0) {
        return ret;
    }
    // The echoed guest address shows that the reply is about this region. The base is handed out
    // only after this check, so on failure the caller's value is untouched.
    if (reply.payload.mem_reg.region.guest_phys_addr != reg.guest_phys_addr) {
        error_report_msg("%s: invalid postcopy reply for region. Got guest physical address %" PRIX64
                         ", expected %" PRIX64,
                         "send_add_regions", reply.payload.mem_reg.region.guest_phys_addr, reg.guest_phys_addr);
        return -EPROTO;
    }
    *client_base = reply.payload.mem_reg.region.userspace_addr;
    return 0;
}

/// Brings the back end's regions from the shadow table to `mem`, one region at a time. In postcopy the back end
/// says where it mapped each added one.
int vhost_user_add_remove_regions(VhostDev* dev, VhostMemory* mem, bool postcopy) {
    // Compares the two tables, then removes what is gone and adds what is new. With A, B, C in the
    // shadow table and A, C, D wanted, A and C are matched, B is removed and D is added, which
    // leaves A, C, D.
    VhostUser* u = vhost_user_of(dev);
    std::vector<VhostMemoryRegion>& shadow = u->shadow_regions;
    std::vector<size_t> rem;  // Positions in the shadow table.
    std::vector<bool> matched(mem->regions.size(), false);
    // New bases are gathered apart from the old ones, because the matching below still reads old
    // entries while it fills in new ones. Regions that get no base stay at 0.
    std::array<uint64_t, VHOST_USER_MAX_RAM_SLOTS> bases{};
    for (size_t i = 0; i < shadow.size(); ++i) {
        bool found = false;
        for (size_t j = 0; j < mem->regions.size(); ++j) {
            // A table entry can be matched once only, so two equal entries in the shadow table
            // need two equal entries in the new one, or the second is removed.
            if (!matched[j] && same_region(shadow[i], mem->regions[j])) {
                matched[j] = true;
                found = true;
                if (postcopy) {
                    // It stays where the back end mapped it, at its new place in the table.
                    postcopy_region_block(u, j, mem->regions[j].userspace_addr);
                    if (j < bases.size() && i < u->postcopy_client_bases.size()) {
                        bases[j] = u->postcopy_client_bases[i];
                    }
                }
                break;
            }
        }
        if (!found) {
            rem.push_back(i);
        }
    }
    // The steps sit in a lambda so that an early return on failure still passes through the code
    // after it, which stores the bases.
    const auto run = [&]() -> int {
        // Goes from the highest position down, so that erasing one entry does not shift those
        // still to be erased. With positions 1 and 3, erasing 1 first would move the other entry
        // to 2. Removals also come before additions, so that the freed slots can be used again.
        for (size_t k = rem.size(); k-- > 0;) {
            const size_t i = rem[k];
            ram_addr_t offset = 0;
            int fd = -1;
            vhost_user_get_mr_data(shadow[i].userspace_addr, &offset, &fd);
            // A region without a descriptor was entered in the shadow table without being sent, so
            // it is dropped there without a message.
            if (fd > 0) {
                const int ret = send_mem_reg(dev, VHOST_USER_REM_MEM_REG, shadow[i], 0, -1);
                if (ret < 0) {
                    return ret;
                }
            }
            // The entry goes only once the removal has succeeded. After a failure the shadow table
            // still lists the region, and the next call tries again.
            shadow.erase(shadow.begin() + ptrdiff_t(i));
        }
        for (size_t j = 0; j < mem->regions.size(); ++j) {
            if (matched[j]) {
                continue;
            }
            const VhostMemoryRegion& reg = mem->regions[j];
            ram_addr_t offset = 0;
            int fd = -1;
            MemoryRegion* mr = vhost_user_get_mr_data(reg.userspace_addr, &offset, &fd);
            if (postcopy) {
                postcopy_region_block(u, j, reg.userspace_addr);
            }
            if (fd > 0) {
                // Checked against the shadow table as it stands after the removals. With 8 slots
                // and 8 entries left, the next region that has a descriptor is refused before
                // anything is sent for it.
                if (shadow.size() >= size_t(u->user->memory_slots)) {
                    error_report_msg("Failed preparing vhost-user memory table msg");
                    return -ENOBUFS;
                }
                int ret = 0;
                if (postcopy) {
                    trace_vhost_user_set_mem_table_withfd(int(shadow.size()), memory_region_get_name(mr),
                                                          reg.memory_size, reg.guest_phys_addr, reg.userspace_addr,
                                                          offset);
                    uint64_t base = 0;
                    ret = send_add_region_postcopy(dev, reg, offset, fd, &base);
                    if (ret == 0 && j < bases.size()) {
                        bases[j] = base;
                        trace_vhost_user_set_mem_table_postcopy(base, reg.userspace_addr, int(shadow.size()), int(j));
                    }
                } else {
                    ret = send_mem_reg(dev, VHOST_USER_ADD_MEM_REG, reg, offset, fd);
                }
                if (ret < 0) {
                    return ret;
                }
            }
            // Added after the send succeeded, so a region whose request failed is still missing
            // from the shadow table and counts as new next time. Regions without a descriptor are
            // recorded too, which lets the next call match them.
            shadow.push_back(reg);
        }
        return 0;
    };
    const int ret = run();
    if (!postcopy) {
        return ret;
    }
    // What was learnt is kept even when a step failed.
    u->postcopy_client_bases = bases;
    if (ret < 0) {
        return ret;
    }
    // Sent once for the whole update, even if no region was added, and only after the bases are
    // stored, so that a fault that follows can be translated.
    return postcopy_ack_mem_table(dev, VHOST_USER_ADD_MEM_REG);
}

}  // namespace

int vhost_user_set_mem_table(VhostDev* dev, VhostMemory* mem) {
    VhostUser* u = vhost_user_of(dev);
    // While postcopy listens, the back end says where it maps each region, so that its faults can be served.
    const bool postcopy = u->postcopy_listen && u->postcopy_fd.on_fault;
    if (vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_CONFIGURE_MEM_SLOTS)) {
        // With memory slots the regions belong to the back end as a whole and not to each queue.
        // Only the device that starts at queue 0 sends them; the others report success, as sending
        // them again would add the same regions twice.
        if (dev->vq_index != 0) {
            return 0;
        }
        return vhost_user_add_remove_regions(dev, mem, postcopy);
    }
    if (postcopy) {
        return vhost_user_set_mem_table_postcopy(dev, mem);
    }
    return vhost_user_set_mem_table_whole(dev, mem);
}

// Memory without a descriptor cannot be mapped by another process, so such sections are kept out
// of the table.
bool vhost_user_mem_section_filter(VhostDev*, const MemoryRegionSection& section) {
    return memory_region_backing_fd(section.mr) >= 0;
}

// A merged region is sent with a single descriptor, so two ranges may be joined only if the same
// one backs both. Two ranges that have none also compare equal, as both give -1. The offsets are
// not compared here.
bool vhost_user_can_merge(VhostDev*, uint64_t start1, uint64_t, uint64_t start2, uint64_t) {
    ram_addr_t offset = 0;
    int fd1 = -1, fd2 = -1;
    vhost_user_get_mr_data(start1, &offset, &fd1);
    vhost_user_get_mr_data(start2, &offset, &fd2);
    return fd1 == fd2;
}

}  // namespace zova
