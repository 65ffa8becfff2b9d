// "virtio-mem": the guest plugs and unplugs blocks of a memory backend's region, within the part the host
// makes usable for the size it requests. Unplugged blocks are given back to the host, and whoever else uses
// the RAM hears of plugged and unplugged ranges through the RAM discard manager interface.

#include "hw/virtio/virtio_mem.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/bitmap.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/util/units.h"
#include "base/vmstate/vmstate.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "machine/board/machine.h"
#include "machine/board/numa.h"
#include "machine/device/properties.h"
#include "machine/device/reset.h"
#include "machine/memory/host_memory_backend.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/ram_block.h"
#include "machine/runstate/hooks.h"
#include "machine/runstate/settings.h"
#include "schema/machine.h"

namespace zova {
namespace {

// Answers guest requests on one virtqueue to plug, unplug or query blocks of a memory backend, and
// records the outcome in a bitmap with one bit per block and in a plugged size that must agree
// with it. The queue handler checks a request's form, the state change checks its range, goal and
// current state, and only then are host memory, listeners, bitmap and size updated, in that order.
// The host steers the guest through the requested size, which also decides how much of the region
// is usable. Reset, migration and the discard manager callbacks share this state.
ZOVA_TRACE_EVENT(virtio_mem_send_response, "type=%u");
ZOVA_TRACE_EVENT(virtio_mem_plug_request, "addr=0x%lx nb_blocks=%u");
ZOVA_TRACE_EVENT(virtio_mem_unplug_request, "addr=0x%lx nb_blocks=%u");
ZOVA_TRACE_EVENT(virtio_mem_unplugged_all, "");
ZOVA_TRACE_EVENT(virtio_mem_unplug_all_request, "");
ZOVA_TRACE_EVENT(virtio_mem_resized_usable_region, "old_size=0x%lx new_size=0x%lx");
ZOVA_TRACE_EVENT(virtio_mem_state_request, "addr=0x%lx nb_blocks=%u");
ZOVA_TRACE_EVENT(virtio_mem_state_response, "state=%u");

constexpr uint16_t VIRTIO_ID_MEM = 24;
// The floor for a block size set by the user, and for the default when the backend's pages are not
// of the host's base page size.
constexpr uint64_t VIRTIO_MEM_MIN_BLOCK_SIZE = 1 * MiB;
constexpr uint64_t VIRTIO_MEM_DEFAULT_THP_SIZE = 2 * MiB;
// Slack added to the requested size when the usable part is computed, so the guest has more
// addresses to choose from than it needs to reach its goal.
constexpr uint64_t VIRTIO_MEM_USABLE_EXTENT = 1 * GiB;
constexpr int VIRTIO_MEM_QUEUE_SIZE = 128;

// Feature bits are given as bit numbers and shifted into the feature word where they are offered.
constexpr unsigned VIRTIO_MEM_F_ACPI_PXM = 0;
constexpr unsigned VIRTIO_MEM_F_UNPLUGGED_INACCESSIBLE = 1;

// These values and those of the two enums below are part of the virtio interface with the guest,
// so they cannot be renumbered. The request handler also relies on STATE being the highest request
// type.
enum : uint16_t {
    VIRTIO_MEM_REQ_PLUG = 0,
    VIRTIO_MEM_REQ_UNPLUG = 1,
    VIRTIO_MEM_REQ_UNPLUG_ALL = 2,
    VIRTIO_MEM_REQ_STATE = 3
};
enum : uint16_t {
    VIRTIO_MEM_RESP_ACK = 0,
    VIRTIO_MEM_RESP_NACK = 1,
    VIRTIO_MEM_RESP_BUSY = 2,
    VIRTIO_MEM_RESP_ERROR = 3
};
// MIXED is the answer when a queried range holds both plugged and unplugged blocks.
enum : uint16_t { VIRTIO_MEM_STATE_PLUGGED = 0, VIRTIO_MEM_STATE_UNPLUGGED = 1, VIRTIO_MEM_STATE_MIXED = 2 };

// Copied byte for byte from the guest's buffers, so field order and padding are fixed. The fields
// are little-endian and are converted when read into plain integers.
struct virtio_mem_req {
    le16 type;
    uint8_t padding[6];
    le64 addr;
    le16 nb_blocks;
    uint8_t padding2[6];
};
// Two bytes of type, six of padding, eight of address, two of count and six of padding make 24.
static_assert(sizeof(virtio_mem_req) == 24);

// The state field means something only in the answer to a STATE request; other answers leave it
// zero.
struct virtio_mem_resp {
    le16 type;
    uint8_t padding[6];
    le16 state;
};
static_assert(sizeof(virtio_mem_resp) == 10);

// The layout the guest reads as device configuration space. It is filled afresh from the device on
// each read, so no copy has to be kept in step.
struct virtio_mem_config {
    le64 block_size;
    le16 node_id;
    uint8_t padding[6];
    le64 addr;
    le64 region_size;
    le64 usable_region_size;
    le64 plugged_size;
    le64 requested_size;
};
static_assert(sizeof(virtio_mem_config) == 56);

// ---- Block sizes ----

uint64_t thp_size;

// Reads the kernel's transparent huge page size once and caches it. If the file is missing,
// unreadable or holds an unusable number, the default is cached instead, so the result is a
// nonzero power of two and the warning appears once.
uint64_t virtio_mem_thp_size() {
    if (thp_size) {
        return thp_size;
    }
    // The "e" in the mode opens the file close-on-exec, so child processes do not inherit the
    // descriptor.
    if (FILE* f = fopen("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "re")) {
        char line[64] = {};
        if (fgets(line, sizeof line, f)) {
            char* end = nullptr;
            const uint64_t value = strtoull(line, &end, 0);
            // Text without a number parses as zero, so it is turned down here too. Block sizes
            // derived from this value are used as bit masks, hence the power of two.
            if (value == 0 || !std::has_single_bit(value)) {
                warn_report_msg("Read unsupported THP size: %lx", value);
            } else {
                thp_size = value;
            }
        }
        fclose(f);
    }
    if (!thp_size) {
        thp_size = VIRTIO_MEM_DEFAULT_THP_SIZE;
        warn_report_msg("Could not detect THP size, falling back to %lx  MiB.", thp_size / MiB);
    }
    return thp_size;
}

// Chooses a block size the host can give back efficiently. Base pages use at least the huge page
// size, so 4 KiB pages with 2 MiB huge pages give 2 MiB. Other page sizes are raised to 1 MiB if
// smaller, so 64 KiB pages on a 4 KiB host give 1 MiB, while 1 GiB pages give 1 GiB.
uint64_t virtio_mem_default_block_size(const RAMBlock* rb) {
    const uint64_t page_size = rb->page_size;
    if (page_size == zova_real_host_page_size()) {
        return std::max(page_size, virtio_mem_thp_size());
    }
    return std::max(page_size, VIRTIO_MEM_MIN_BLOCK_SIZE);
}

// This and the next helper need the backend pointer that realize sets; code that may run earlier
// goes through the link property instead.
uint64_t memdev_size(const VirtioMEM* vmem) { return memory_region_size(&vmem->memdev->mr); }
RAMBlock* memdev_block(const VirtioMEM* vmem) { return vmem->memdev->mr.ram_block; }

// ---- Ranges and the bitmap ----

bool virtio_mem_valid_range(const VirtioMEM* vmem, uint64_t gpa, uint64_t size) {
    // The usable part lies within the backend, whose blocks the bitmap holds, except after a load that failed
    // before it could check the size it had taken in: the bitmap then still bounds the guest's requests.
    const uint64_t usable = std::min(vmem->usable_region_size, uint64_t(vmem->bitmap_size) * vmem->block_size);
    // Rejects an empty range, such as a request for zero blocks, and one whose end wraps around 64
    // bits. The comparisons below depend on an end that has not wrapped.
    if (size == 0 || gpa + size < gpa) {
        return false;
    }
    if (gpa < vmem->addr || gpa >= vmem->addr + usable) {
        return false;
    }
    // The end is exclusive, so a range may finish exactly where the usable part does.
    return gpa + size <= vmem->addr + usable;
}

// Tells whether every block of the range is in the wanted state, by searching for the first block
// in the opposite state. Callers must have validated the range: a size of zero would make the last
// index wrong. False for one state does not imply the other, since the range may be mixed.
bool virtio_mem_test_bitmap(const VirtioMEM* vmem, uint64_t start_gpa, uint64_t size, bool plugged) {
    const size_t first = (start_gpa - vmem->addr) / vmem->block_size;
    // The last index is inclusive. With 2 MiB blocks, 4 MiB starting 6 MiB into the region gives
    // first 3 and last 4.
    const size_t last = first + size / vmem->block_size - 1;
    const size_t found = plugged ? bits_find_next_clear(vmem->bitmap.data(), last + 1, first)
                                 : bits_find_next_set(vmem->bitmap.data(), last + 1, first);
    // A search that finds nothing returns its limit, last + 1. In the example above that is 5,
    // which is greater than 4, so the range is uniform.
    return found > last;
}

// Only records the state. Memory, listeners and the plugged size are the callers' business, and
// the range must already be validated and block-aligned.
void virtio_mem_set_bitmap(VirtioMEM* vmem, uint64_t start_gpa, uint64_t size, bool plugged) {
    const int64_t bit = int64_t((start_gpa - vmem->addr) / vmem->block_size);
    const int64_t nbits = int64_t(size / vmem->block_size);
    if (plugged) {
        bitmap_set(vmem->bitmap.data(), bit, nbits);
    } else {
        bitmap_clear(vmem->bitmap.data(), bit, nbits);
    }
}

/// The part of `section` that [offset, offset + size) of the region covers, or false.
bool intersect_section(MemoryRegionSection* s, uint64_t offset, uint64_t size) {
    const uint64_t start = std::max<uint64_t>(s->offset_within_region, offset);
    const uint64_t end = std::min<uint64_t>(s->offset_within_region + uint64_t(s->size), offset + size);
    // Ranges that merely touch give end equal to start and count as not overlapping.
    if (end <= start) {
        return false;
    }
    // The address space offset must move by the same amount as the region offset, and before the
    // latter is overwritten. A section at region offset 4 MiB, 8 MiB long, cut to 2 MiB at offset
    // 6 MiB, moves up 2 MiB in both spaces.
    s->offset_within_address_space += start - s->offset_within_region;
    s->offset_within_region = start;
    s->size = end - start;
    return true;
}

/// Calls `visit` on each maximal run of blocks in the wanted state, clipped to the section, from the block at
/// the section's offset; a result other than 0 ends the walk and is returned.
template <class Visit>
int for_each_range(const VirtioMEM* vmem, const MemoryRegionSection& s, bool plugged, Visit visit) {
    // The search covers the whole bitmap, not just the section; the clipping below is what ends
    // the walk at the section's end.
    const size_t nbits = size_t(vmem->bitmap_size);
    size_t first = plugged
                       ? bits_find_next_set(vmem->bitmap.data(), nbits, s.offset_within_region / vmem->block_size)
                       : bits_find_next_clear(vmem->bitmap.data(), nbits, s.offset_within_region / vmem->block_size);
    // With blocks 1, 2 and 5 of 8 plugged, a walk over plugged runs visits blocks 1 to 2 and then
    // block 5. The next search returns 8, the limit, and the loop ends.
    while (first < nbits) {
        const uint64_t offset = first * vmem->block_size;
        const size_t last = plugged ? bits_find_next_clear(vmem->bitmap.data(), nbits, first + 1)
                                    : bits_find_next_set(vmem->bitmap.data(), nbits, first + 1);
        const uint64_t size = (last - first) * vmem->block_size;
        // Each run is clipped from a fresh copy, because clipping changes the section it is given.
        MemoryRegionSection tmp = s;
        // Runs come in ascending order, so the first one that misses the section lies beyond it
        // and no later run can overlap.
        if (!intersect_section(&tmp, offset, size)) {
            break;
        }
        if (const int ret = visit(tmp)) {
            return ret;
        }
        // Block `last` is known to be in the other state or past the end, so the search resumes
        // one block after it.
        first = plugged ? bits_find_next_set(vmem->bitmap.data(), nbits, last + 1)
                        : bits_find_next_clear(vmem->bitmap.data(), nbits, last + 1);
    }
    return 0;
}

// Tells the listeners whose section overlaps the range that it is gone, each with only its own
// part. Listeners cannot refuse a discard, so there is no result.
void notify_discard(VirtioMEM* vmem, uint64_t offset, uint64_t size) {
    for (RamDiscardListener* rdl : vmem->rdl_list) {
        MemoryRegionSection tmp = *rdl->section;
        if (intersect_section(&tmp, offset, size)) {
            rdl->notify_discard(rdl, tmp);
        }
    }
}

// Offers the range to the listeners in list order and stops at the first that refuses, returning
// its error. Either all overlapping listeners have accepted or those that had are told to discard
// again, so they never disagree with the bitmap the caller then leaves alone.
int notify_populate(VirtioMEM* vmem, uint64_t offset, uint64_t size) {
    int ret = 0;
    auto failed = vmem->rdl_list.end();
    for (auto it = vmem->rdl_list.begin(); it != vmem->rdl_list.end(); ++it) {
        MemoryRegionSection tmp = *(*it)->section;
        // The inner assignment keeps the listener's error, and a listener whose section does not
        // overlap is passed over without being called.
        if (intersect_section(&tmp, offset, size) && (ret = (*it)->notify_populate(*it, tmp))) {
            failed = it;
            break;
        }
    }
    if (ret) {
        // Undo what the listeners before the one that refused were told.
        for (auto it = vmem->rdl_list.begin(); it != failed; ++it) {
            MemoryRegionSection tmp = *(*it)->section;
            if (intersect_section(&tmp, offset, size)) {
                (*it)->notify_discard(*it, tmp);
            }
        }
    }
    return ret;
}

// Tells one listener that everything in its section is discarded. A listener that tolerates
// discards of ranges it never had gets a single call; the others get only the plugged runs. The
// bitmap must therefore still hold the old state when this runs.
void discard_all_to(VirtioMEM* vmem, RamDiscardListener* rdl) {
    if (rdl->double_discard_supported) {
        rdl->notify_discard(rdl, *rdl->section);
        return;
    }
    for_each_range(vmem, *rdl->section, true, [&](const MemoryRegionSection& s) {
        rdl->notify_discard(rdl, s);
        return 0;
    });
}

// Plugging and unplugging are refused while a migration is under way in either direction,
// including the postcopy phase on the receiving side.
bool virtio_mem_is_busy() {
    return run_control_hooks.incoming_postcopy_running() || !run_control_hooks.migration_is_idle();
}

// Sets the usable part to the requested size plus the extent, capped at the backend size and
// rounded up to whole blocks. With 2 GiB blocks, an 8 GiB backend and 2 GiB requested, 3 GiB
// becomes 4 GiB.
void virtio_mem_resize_usable_region(VirtioMEM* vmem, uint64_t requested_size, bool can_shrink) {
    uint64_t newsize = std::min(memdev_size(vmem), requested_size + VIRTIO_MEM_USABLE_EXTENT);
    if (requested_size) {
        // Rounding up cannot pass the end of the backend, because realize insists that its size is
        // a multiple of the block size.
        newsize = (newsize + vmem->block_size - 1) / vmem->block_size * vmem->block_size;
    } else {
        // A request for nothing makes nothing usable; the extent alone would otherwise leave 1 GiB
        // open.
        newsize = 0;
    }
    // Blocks may still be plugged above the new end, so a caller that has not unplugged everything
    // must not shrink the usable part.
    if (!can_shrink && newsize < vmem->usable_region_size) {
        return;
    }
    trace_virtio_mem_resized_usable_region(vmem->usable_region_size, newsize);
    vmem->usable_region_size = newsize;
}

void notify_size_change(VirtioMEM* vmem) {
    // Listeners get a pointer to a local copy, valid only during the call, so they cannot alter
    // the device's size through it.
    uint64_t size = vmem->size;
    notifier_list_fire(&vmem->size_change_notifiers, &size);
}

// Carries out a change that the caller has already validated. On any failure the bitmap is
// untouched and the result is -EBUSY, which the guest sees as a busy answer. The plugged size is
// left to the caller.
int virtio_mem_set_block_state(VirtioMEM* vmem, uint64_t start_gpa, uint64_t size, bool plug) {
    const uint64_t offset = start_gpa - vmem->addr;
    RAMBlock* rb = memdev_block(vmem);
    if (virtio_mem_is_busy()) {
        return -EBUSY;
    }
    if (!plug) {
        // If the host cannot give the memory back, the listeners have heard nothing yet and the
        // blocks simply stay plugged.
        if (ram_block_discard_range(rb, offset, size)) {
            return -EBUSY;
        }
        notify_discard(vmem, offset, size);
    } else {
        // Preallocation comes before the listeners are told, so that running out of host memory
        // shows up as a refused request.
        if (vmem->prealloc) {
            LocalError err;
            if (!zova_prealloc_mem(rb->fd, rb->host + offset, size, 1, nullptr, err.out())) {
                // The guest can repeat a failing request as often as it likes, so the warning is
                // given once per device.
                if (!vmem->prealloc_warned) {
                    warn_report_msg("%s", err.message());
                    vmem->prealloc_warned = true;
                }
                // Preallocation may have filled part of the range before failing; the discard
                // returns those pages, since the blocks remain unplugged.
                ram_block_discard_range(rb, offset, size);
                return -EBUSY;
            }
        }
        // The listeners have already been rolled back when this fails. The memory is discarded as
        // well, because they or the preallocation may have populated it.
        if (notify_populate(vmem, offset, size)) {
            ram_block_discard_range(rb, offset, size);
            return -EBUSY;
        }
    }
    // Reached only when host memory and listeners have followed, so the bitmap never claims a
    // change that was refused.
    virtio_mem_set_bitmap(vmem, start_gpa, size, plug);
    return 0;
}

// Plugs or unplugs a whole range or nothing, and returns the answer for the guest. Misaligned or
// out-of-range requests and ranges not entirely in the opposite state are errors, exceeding the
// goal is a NACK, and a refusal by the host is BUSY.
uint16_t virtio_mem_state_change_request(VirtioMEM* vmem, uint64_t gpa, uint16_t nb_blocks, bool plug) {
    // Widening before the multiplication keeps the product from being cut to 32 bits: 65535 blocks
    // of 2 MiB are nearly 128 GiB.
    const uint64_t size = uint64_t(nb_blocks) * vmem->block_size;
    // The mask test works because block sizes are powers of two. The region's address is itself
    // block-aligned, so an aligned address also falls on a bitmap block.
    if ((gpa & (vmem->block_size - 1)) || !virtio_mem_valid_range(vmem, gpa, size)) {
        return VIRTIO_MEM_RESP_ERROR;
    }
    // With 6 MiB plugged and 8 MiB requested, two more 2 MiB blocks would make 10 MiB and are
    // turned down. Unplugging is allowed whatever the goal.
    if (plug && vmem->size + size > vmem->requested_size) {
        return VIRTIO_MEM_RESP_NACK;
    }
    // All blocks must currently be in the opposite state. Otherwise the size below would count a
    // block twice or subtract one that was never added.
    if (!virtio_mem_test_bitmap(vmem, gpa, size, !plug)) {
        return VIRTIO_MEM_RESP_ERROR;
    }
    if (virtio_mem_set_block_state(vmem, gpa, size, plug)) {
        return VIRTIO_MEM_RESP_BUSY;
    }
    vmem->size = plug ? vmem->size + size : vmem->size - size;
    notify_size_change(vmem);
    return VIRTIO_MEM_RESP_ACK;
}

// Returns the whole backend to its unplugged state, for a guest request or a reset. On failure
// neither the bitmap, the size nor the usable part has changed.
int virtio_mem_unplug_all(VirtioMEM* vmem) {
    if (virtio_mem_is_busy()) {
        return -EBUSY;
    }
    if (ram_block_discard_range(memdev_block(vmem), 0, memdev_size(vmem))) {
        return -EBUSY;
    }
    // The listeners are told before the bitmap is cleared, because some of them are sent only the
    // runs it shows as plugged.
    if (vmem->size) {
        for (RamDiscardListener* rdl : vmem->rdl_list) {
            discard_all_to(vmem, rdl);
        }
    }
    std::fill(vmem->bitmap.begin(), vmem->bitmap.end(), 0);
    if (vmem->size) {
        vmem->size = 0;
        notify_size_change(vmem);
    }
    trace_virtio_mem_unplugged_all();
    // With nothing plugged, this is the point where the usable part may shrink to match a
    // requested size that was lowered earlier.
    virtio_mem_resize_usable_region(vmem, vmem->requested_size, true);
    return 0;
}

// Writes the answer, returns the element to the guest and notifies it. The caller still owns the
// element and frees it afterwards, and must have checked that the guest's buffers can hold the
// answer.
void virtio_mem_send_response(VirtioMEM* vmem, VirtQueueElement* elem, uint16_t type, uint16_t state = 0) {
    // Zeroing the whole structure keeps stale host stack bytes in the padding from reaching the
    // guest.
    virtio_mem_resp resp{};
    resp.type = type;
    resp.state = state;
    trace_virtio_mem_send_response(type);
    iov_from_buf_full({elem->in_segments, elem->in_num}, 0, &resp, sizeof resp);
    virtqueue_push(vmem->vq, elem, sizeof resp);
    virtio_notify(vmem, vmem->vq);
}

// Drains the queue, answering each request before taking the next. A malformed request marks the
// device as broken and ends the run without an answer, whereas a well-formed but impossible one is
// answered with an error code and the loop goes on.
void virtio_mem_handle_request(VirtIODevice* vdev, VirtQueue* vq) {
    VirtioMEM* vmem = VIRTIO_MEM(vdev);
    VirtQueueRun run(vdev, vq);
    for (;;) {
        VirtQueueElement* elem = run.pop(sizeof(VirtQueueElement));
        if (!elem) {
            return;
        }
        virtio_mem_req req;
        // The request is copied out once, and all checks and uses work on that copy, so the guest
        // cannot change it in between. The guest may split it over several segments.
        const size_t got = iov_to_buf_full({elem->out_segments, elem->out_num}, 0, &req, sizeof req);
        const size_t room = iov_total_length({elem->in_segments, elem->in_num});
        const char* violation = nullptr;
        if (got < sizeof req) {
            virtio_error(vdev, "virtio-mem protocol violation: invalid request size: %d", int(sizeof req));
            violation = "";
        } else if (room < sizeof(virtio_mem_resp)) {
            virtio_error(vdev, "virtio-mem protocol violation: not enough space for response: %zu", room);
            violation = "";
        } else if (uint16_t(req.type) > VIRTIO_MEM_REQ_STATE) {
            virtio_error(vdev, "virtio-mem protocol violation: unknown request type: %d", int(uint16_t(req.type)));
            violation = "";
        }
        if (violation) {
            // The element is detached with nothing written rather than pushed, so the guest gets
            // no completion for a request that broke the protocol.
            virtqueue_detach_element(vq, elem, 0);
            virtqueue_element_free(elem);
            return;
        }
        const uint64_t gpa = req.addr;
        const uint16_t nb_blocks = req.nb_blocks;
        switch (uint16_t(req.type)) {
        case VIRTIO_MEM_REQ_PLUG:
            trace_virtio_mem_plug_request(gpa, nb_blocks);
            virtio_mem_send_response(vmem, elem, virtio_mem_state_change_request(vmem, gpa, nb_blocks, true));
            break;
        case VIRTIO_MEM_REQ_UNPLUG:
            trace_virtio_mem_unplug_request(gpa, nb_blocks);
            virtio_mem_send_response(vmem, elem, virtio_mem_state_change_request(vmem, gpa, nb_blocks, false));
            break;
        case VIRTIO_MEM_REQ_UNPLUG_ALL:
            trace_virtio_mem_unplug_all_request();
            virtio_mem_send_response(vmem, elem,
                                     virtio_mem_unplug_all(vmem) ? VIRTIO_MEM_RESP_BUSY : VIRTIO_MEM_RESP_ACK);
            break;
        // Types above STATE were rejected earlier, so only STATE arrives here. It changes nothing,
        // and unlike plug and unplug it is answered during a migration too.
        default: {
            trace_virtio_mem_state_request(gpa, nb_blocks);
            const uint64_t size = uint64_t(nb_blocks) * vmem->block_size;
            if ((gpa & (vmem->block_size - 1)) || !virtio_mem_valid_range(vmem, gpa, size)) {
                virtio_mem_send_response(vmem, elem, VIRTIO_MEM_RESP_ERROR);
                break;
            }
            // Mixed is the answer left over when the range is neither fully plugged nor fully
            // unplugged.
            uint16_t state = VIRTIO_MEM_STATE_MIXED;
            if (virtio_mem_test_bitmap(vmem, gpa, size, true)) {
                state = VIRTIO_MEM_STATE_PLUGGED;
            } else if (virtio_mem_test_bitmap(vmem, gpa, size, false)) {
                state = VIRTIO_MEM_STATE_UNPLUGGED;
            }
            trace_virtio_mem_state_response(state);
            virtio_mem_send_response(vmem, elem, VIRTIO_MEM_RESP_ACK, state);
            break;
        }
        }
        virtqueue_element_free(elem);
    }
}

// ---- Device ----

int numa_node_count() {
    // Zero stands for no machine or no NUMA configuration. Callers treat that as a single node
    // numbered 0.
    return current_machine && current_machine->numa_state ? current_machine->numa_state->num_nodes : 0;
}

// Copies the full structure, so the buffer must have the configuration size that realize passes to
// virtio_init.
void virtio_mem_get_config(VirtioMEM* vmem, uint8_t* config_data) {
    virtio_mem_config config{};
    config.block_size = vmem->block_size;
    config.node_id = uint16_t(vmem->node);
    config.requested_size = vmem->requested_size;
    config.plugged_size = vmem->size;
    config.addr = vmem->addr;
    config.region_size = memdev_size(vmem);
    config.usable_region_size = vmem->usable_region_size;
    std::memcpy(config_data, &config, sizeof config);
}

uint64_t virtio_mem_get_features(VirtioMEM* vmem, uint64_t features, Error**) {
    // The node id in the configuration is meaningful only when the machine has NUMA nodes, so the
    // feature is offered only then.
    if (numa_node_count()) {
        features |= uint64_t(1) << VIRTIO_MEM_F_ACPI_PXM;
    }
    if (vmem->unplugged_inaccessible == OnOffAuto::ON_OFF_AUTO_ON) {
        features |= uint64_t(1) << VIRTIO_MEM_F_UNPLUGGED_INACCESSIBLE;
    }
    return features;
}

// Turns away a driver that was offered the inaccessible feature but did not accept it, since such
// a driver has not agreed to keep its hands off unplugged memory.
int virtio_mem_validate_features(VirtioMEM* vmem) {
    if (virtio_host_has_feature(vmem, VIRTIO_MEM_F_UNPLUGGED_INACCESSIBLE) &&
        !virtio_vdev_has_feature(vmem, VIRTIO_MEM_F_UNPLUGGED_INACCESSIBLE)) {
        return -EFAULT;
    }
    return 0;
}

void virtio_mem_system_reset(VirtioMEM* vmem) {
    // The guest starts again with nothing plugged.
    virtio_mem_unplug_all(vmem);
}

// Checks the properties first and takes resources afterwards, so the early returns have nothing to
// undo. Once discarding has been claimed, a failure must release it again.
void virtio_mem_device_realize(VirtioMEM* vmem, Error** errp) {
    if (!vmem->memdev_link) {
        error_set_msg(errp, "'%s' property is not set", "memdev");
        return;
    }
    vmem->memdev = MEMORY_BACKEND(vmem->memdev_link);
    HostMemoryBackend* memdev = vmem->memdev;
    // A backend can serve one user at a time. This device marks it as mapped near the end of
    // realize, which makes a second device fail here.
    if (host_memory_backend_is_mapped(memdev)) {
        error_set_msg(errp, "'%s' property specifies a busy memdev: %s", "memdev",
                      host_memory_backend_get_name(memdev).c_str());
        return;
    }
    MemoryRegion* mr = &memdev->mr;
    if (!memory_region_is_ram(mr) || memory_region_is_rom(mr) || !mr->ram_block) {
        error_set_msg(errp, "'%s' property specifies an unsupported memdev", "memdev");
        return;
    }
    const int nodes = numa_node_count();
    // Node numbers start at 0, so with two nodes 2 is already too high. Without NUMA only 0 is
    // accepted.
    if ((nodes && vmem->node >= uint32_t(nodes)) || (!nodes && vmem->node)) {
        error_set_msg(errp, "'%s' property has value '%u', which exceedsthe number of numa nodes: %d", "node",
                      vmem->node, nodes ? nodes : 1);
        return;
    }
    // Locked memory cannot be given back to the host.
    if (system_settings().mem_lock) {
        error_set_msg(errp, "Incompatible with mlock");
        return;
    }
    // Must be set before features are offered, as the feature callback reads it.
    vmem->unplugged_inaccessible = OnOffAuto::ON_OFF_AUTO_ON;
    RAMBlock* rb = mr->ram_block;
    // Zero means the user chose no block size. It has to be settled here, before the checks below
    // divide by it.
    if (!vmem->block_size) {
        vmem->block_size = virtio_mem_default_block_size(rb);
    }
    const uint64_t page_size = rb->page_size;
    // The host frees a backend's memory in whole pages, so a block smaller than a page could not
    // be given back alone.
    if (vmem->block_size < page_size) {
        error_set_msg(errp, "'%s' property has to be at least the page size (0x%lx)", "block-size", page_size);
        return;
    }
    // A smaller block works but may split huge pages, so it earns a warning and not an error.
    if (vmem->block_size < virtio_mem_default_block_size(rb)) {
        warn_report_msg("'%s' property is smaller than the default block size (%lx MiB)", "block-size",
                        virtio_mem_default_block_size(rb) / MiB);
    }
    if (vmem->requested_size % vmem->block_size) {
        error_set_msg(errp, "'%s' property has to be multiples of '%s' (0x%lx)", "requested-size", "block-size",
                      vmem->block_size);
        return;
    }
    // An aligned start lets the request path test guest addresses directly against the block size.
    if (vmem->addr % vmem->block_size) {
        error_set_msg(errp, "'%s' property has to be multiples of '%s' (0x%lx)", "memaddr", "block-size",
                      vmem->block_size);
        return;
    }
    if (memdev_size(vmem) % vmem->block_size) {
        error_set_msg(errp, "'%s' property memdev size has to be multiples of'%s' (0x%lx)", "memdev", "block-size",
                      vmem->block_size);
        return;
    }
    // Claims RAM discarding for the machine and fails if something else has disabled it. Unrealize
    // gives the claim back.
    if (ram_block_coordinated_discard_set_required(true)) {
        error_set_msg(errp, "Discarding RAM is disabled");
        return;
    }
    // The backend may already hold pages, for instance from preallocation. Dropping them makes the
    // memory match the all-clear bitmap set up below.
    if (const int ret = ram_block_discard_range(rb, 0, memdev_size(vmem))) {
        error_set_msg(errp, "Unexpected error discarding RAM: %d", -ret);
        ram_block_coordinated_discard_set_required(false);
        return;
    }
    virtio_mem_resize_usable_region(vmem, vmem->requested_size, true);
    // One bit for each block of the whole backend, not just the usable part, so the usable part
    // can grow without reallocating.
    vmem->bitmap_size = int64_t(memdev_size(vmem) / vmem->block_size);
    vmem->bitmap.assign(bitmap_words(size_t(vmem->bitmap_size)), 0);
    virtio_init(vmem, VIRTIO_ID_MEM, sizeof(virtio_mem_config));
    vmem->vq = virtio_add_queue(vmem, VIRTIO_MEM_QUEUE_SIZE, virtio_mem_handle_request);
    host_memory_backend_set_mapped(memdev, true);
    vmstate_register_ram_region(mr, vmem);
    zova_register_reset({virtio_mem_system_reset, vmem});
    // Done last, because from here on others may call the discard manager functions, which need
    // the bitmap and the block size.
    memory_region_set_ram_discard_manager(mr, vmem);
}

// Undoes realize, starting with the discard manager so that no new user can find the device while
// its state is taken apart.
void virtio_mem_device_unrealize(VirtioMEM* vmem) {
    MemoryRegion* mr = &vmem->memdev->mr;
    memory_region_set_ram_discard_manager(mr, nullptr);
    zova_unregister_reset({virtio_mem_system_reset, vmem});
    vmstate_unregister_ram_region(mr);
    host_memory_backend_set_mapped(vmem->memdev, false);
    virtio_del_queue(vmem, 0);
    virtio_cleanup(vmem);
    vmem->bitmap.clear();
    ram_block_coordinated_discard_set_required(false);
}

// ---- Saved state ----

struct VirtioMEMSanityChecks {
    VirtioMEM* parent;
    uint64_t addr;
    uint64_t region_size;
    uint64_t block_size;
    uint32_t node;
};

int sanity_pre_save(VirtioMEMSanityChecks* tmp) {
    VirtioMEM* vmem = tmp->parent;
    tmp->addr = vmem->addr;
    tmp->region_size = memdev_size(vmem);
    tmp->block_size = vmem->block_size;
    tmp->node = vmem->node;
    return 0;
}

// Refuses a load if address, region size, block size or node differ from this device's. Equal
// region and block sizes also mean that both sides have bitmaps of the same length.
int sanity_post_load(VirtioMEMSanityChecks* tmp, int) {
    VirtioMEM* vmem = tmp->parent;
    const uint64_t region_size = memdev_size(vmem);
    if (tmp->addr != vmem->addr) {
        error_report_msg("Property '%s' changed from 0x%lx to 0x%lx", "memaddr", tmp->addr, vmem->addr);
        return -EINVAL;
    }
    if (tmp->region_size != region_size) {
        error_report_msg("Property '%s' size changed from 0x%lx to 0x%lx", "memdev", tmp->region_size, region_size);
        return -EINVAL;
    }
    if (tmp->block_size != vmem->block_size) {
        error_report_msg("Property '%s' changed from 0x%lx to 0x%lx", "block-size", tmp->block_size, vmem->block_size);
        return -EINVAL;
    }
    if (tmp->node != vmem->node) {
        error_report_msg("Property '%s' changed from %u to %u", "node", tmp->node, vmem->node);
        return -EINVAL;
    }
    return 0;
}

constexpr VMStateField sanity_fields[] = {
    VMSTATE(VirtioMEMSanityChecks, addr),
    VMSTATE(VirtioMEMSanityChecks, region_size),
    VMSTATE(VirtioMEMSanityChecks, block_size),
    VMSTATE(VirtioMEMSanityChecks, node),
};
// Has no effect on the device itself; a mismatch makes the post-load hook fail, and with it the
// load.
constexpr VMStateDescription sanity_vmstate{
    .name = "virtio-mem-device/sanity-checks",
    .pre_load = nullptr,
    .post_load = hook<sanity_post_load>,
    .pre_save = hook<sanity_pre_save>,
    .fields = sanity_fields,
};

int virtio_mem_post_load(VirtioMEM* vmem, int) {
    // The guest's requests are bounded by these; beyond the backend they would reach past the bitmap.
    const uint64_t region_size = memdev_size(vmem);
    // A usable part that is not a whole number of blocks would let requests end inside a block,
    // which the bitmap cannot express.
    if (vmem->usable_region_size > region_size || vmem->size > region_size ||
        vmem->usable_region_size % vmem->block_size) {
        error_report_msg("virtio-mem: loaded sizes 0x%lx and 0x%lx exceed the memory backend size 0x%lx",
                         vmem->usable_region_size, vmem->size, region_size);
        return -EINVAL;
    }
    // The plugged size is what unplugs take from and plugs weigh against the requested size: it must be that of
    // the blocks the bitmap says are plugged, or an unplug would take it below zero.
    const uint64_t plugged = bitmap_count_set(vmem->bitmap.data(), size_t(vmem->bitmap_size)) * vmem->block_size;
    if (vmem->size != plugged) {
        error_report_msg("virtio-mem: loaded plugged size 0x%lx differs from the 0x%lx of the plugged blocks",
                         vmem->size, plugged);
        return -EINVAL;
    }
    // Listeners registered before the load saw an empty device, so they are now told of the
    // plugged runs the bitmap brought in.
    for (RamDiscardListener* rdl : vmem->rdl_list) {
        if (const int ret = for_each_range(vmem, *rdl->section, true, [&](const MemoryRegionSection& s) {
                return rdl->notify_populate(rdl, s);
            })) {
            return ret;
        }
    }
    // A running postcopy migration brings the pages of the plugged blocks on demand; it discards nothing.
    if (run_control_hooks.incoming_postcopy_running()) {
        return 0;
    }
    // Covers the entire backend, so unplugged blocks beyond the usable part are discarded too.
    // Pages the load may have touched there go back to the host.
    MemoryRegionSection whole{.size = region_size, .mr = &vmem->memdev->mr};
    const int ret = for_each_range(vmem, whole, false, [&](const MemoryRegionSection& s) {
        return ram_block_discard_range(memdev_block(vmem), s.offset_within_region, size_t(uint64_t(s.size))) ? -EINVAL
                                                                                                             : 0;
    });
    return ret;
}

// The sanity checks are listed ahead of the sizes and the bitmap, so a mismatched configuration is
// refused before these are taken in.
constexpr VMStateField device_fields[] = {
    VMSTATE_TMP(VirtioMEM, VirtioMEMSanityChecks, sanity_vmstate),
    VMSTATE(VirtioMEM, usable_region_size),
    VMSTATE(VirtioMEM, size),
    VMSTATE(VirtioMEM, requested_size),
    VMSTATE_BITMAP(VirtioMEM, bitmap, bitmap_size),
};
constexpr VMStateDescription device_vmstate{
    .name = "virtio-mem-device",
    .version_id = 1,
    .minimum_version_id = 1,
    .priority = MIG_PRI_VIRTIO_MEM,
    .post_load = hook<virtio_mem_post_load>,
    .fields = device_fields,
};

// The outer description holds just the generic virtio device state, through which the device's own
// description above is reached.
constexpr VMStateField virtio_mem_fields[] = {VMSTATE_VIRTIO_DEVICE(VirtioMEM)};
constexpr VMStateDescription virtio_mem_vmstate{
    .name = "virtio-mem",
    .version_id = 1,
    .minimum_version_id = 1,
    .priority = MIG_PRI_VIRTIO_MEM,
    .fields = virtio_mem_fields,
};

// ---- Instance properties ----

void get_size(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    uint64_t value = VIRTIO_MEM(obj)->size;
    visit_type_size(v, name, &value, errp);
}

void get_requested_size(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    uint64_t value = VIRTIO_MEM(obj)->requested_size;
    visit_type_size(v, name, &value, errp);
}

// Before realize the value is only stored, as block size and backend are not settled; realize
// checks it against the block size. Afterwards it must be a multiple of the block size and fit the
// backend. Lowering it unplugs nothing by itself: the guest has to do that.
void set_requested_size(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    VirtioMEM* vmem = VIRTIO_MEM(obj);
    uint64_t value;
    if (!visit_type_size(v, name, &value, errp)) {
        return;
    }
    if (!vmem->realized) {
        vmem->requested_size = value;
        return;
    }
    if (value % vmem->block_size) {
        error_set_msg(errp, "'%s' has to be multiples of '%s' (0x%lx)", name, "block-size", vmem->block_size);
        return;
    }
    if (value > memdev_size(vmem)) {
        error_set_msg(errp, "'%s' cannot exceed the memory backend size(0x%lx)", name, memdev_size(vmem));
        return;
    }
    if (value != vmem->requested_size) {
        // Growth takes effect at once, but shrinking waits for an unplug of everything. Going from
        // 2 GiB to 1 GiB on a 4 GiB backend keeps 3 GiB usable.
        virtio_mem_resize_usable_region(vmem, value, false);
        vmem->requested_size = value;
    }
    // The driver learns of the new goal from the configuration.
    virtio_notify_config(vmem);
}

// Until a block size is set or realize picks one, reports the default that would be chosen.
// Without an initialised backend its page size is unknown, so the huge page size stands in.
void get_block_size(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    const VirtioMEM* vmem = VIRTIO_MEM(obj);
    uint64_t value = vmem->block_size;
    if (!value) {
        if (vmem->memdev_link && host_memory_backend_mr_inited(MEMORY_BACKEND(vmem->memdev_link)) &&
            MEMORY_BACKEND(vmem->memdev_link)->mr.ram_block) {
            value = virtio_mem_default_block_size(MEMORY_BACKEND(vmem->memdev_link)->mr.ram_block);
        } else {
            value = virtio_mem_thp_size();
        }
    }
    visit_type_size(v, name, &value, errp);
}

// Fixed once realized, because the bitmap's length and the meaning of each bit depend on it.
void set_block_size(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    VirtioMEM* vmem = VIRTIO_MEM(obj);
    uint64_t value;
    if (vmem->realized) {
        error_set_msg(errp, "'%s' cannot be changed", name);
        return;
    }
    if (!visit_type_size(v, name, &value, errp)) {
        return;
    }
    if (value < VIRTIO_MEM_MIN_BLOCK_SIZE) {
        error_set_msg(errp, "'%s' property has to be at least 0x%x", name, unsigned(VIRTIO_MEM_MIN_BLOCK_SIZE));
        return;
    }
    // Alignment is tested with a mask of the block size minus one, which is correct only for
    // powers of two.
    if (!std::has_single_bit(value)) {
        error_set_msg(errp, "'%s' property has to be a power of two", name);
        return;
    }
    vmem->block_size = value;
}

// These properties need code to read or check them, so they are added here and not in the static
// table. The plugged size has no setter, since only guest requests, resets and loads change it.
void virtio_mem_instance_init(VirtioMEM* vmem) {
    object_property_add(vmem, "size", "size", get_size, nullptr);
    object_property_add(vmem, "requested-size", "size", get_requested_size, set_requested_size);
    object_property_add(vmem, "block-size", "size", get_block_size, set_block_size);
}

// ---- Class hooks ----

void virtio_mem_fill_device_info(const VirtioMEM* vmem, VirtioMEMDeviceInfo* vi) {
    vi->memaddr = vmem->addr;
    vi->node = vmem->node;
    vi->requested_size = vmem->requested_size;
    vi->size = vmem->size;
    vi->max_size = memory_region_size(&vmem->memdev->mr);
    vi->block_size = vmem->block_size;
    vi->memdev = object_get_canonical_path(vmem->memdev);
}

// Goes through the link and not the pointer set by realize, so the region can be asked for before
// the device is realized.
MemoryRegion* virtio_mem_get_memory_region(VirtioMEM* vmem, Error** errp) {
    if (!vmem->memdev_link) {
        error_set_msg(errp, "'%s' property must be set", "memdev");
        return nullptr;
    }
    return &MEMORY_BACKEND(vmem->memdev_link)->mr;
}

void virtio_mem_add_size_change_notifier(VirtioMEM* vmem, Notifier* notifier) {
    notifier_list_insert(&vmem->size_change_notifiers, notifier);
}

// The notifier unlinks itself from whatever list it is in, so the device is not needed.
void virtio_mem_remove_size_change_notifier(VirtioMEM*, Notifier* notifier) { notifier_unlink(notifier); }

// The RAM discard manager, only ever asked about the backend's region.

uint64_t rdm_get_min_granularity(Object* rdm, const MemoryRegion* mr) {
    const VirtioMEM* vmem = VIRTIO_MEM(rdm);
    assert(mr == &vmem->memdev->mr);
    return vmem->block_size;
}

// True only if every block the section touches is plugged. Anything reaching outside the usable
// part counts as not populated.
bool rdm_is_populated(Object* rdm, const MemoryRegionSection& s) {
    const VirtioMEM* vmem = VIRTIO_MEM(rdm);
    assert(s.mr == &vmem->memdev->mr);
    // Start is rounded down and end up, so partly covered blocks count. With 2 MiB blocks, 2 MiB
    // at offset 3 MiB becomes 2 to 6 MiB, and blocks 1 and 2 must both be plugged.
    const uint64_t start = s.offset_within_region / vmem->block_size * vmem->block_size;
    const uint64_t end =
        (s.offset_within_region + uint64_t(s.size) + vmem->block_size - 1) / vmem->block_size * vmem->block_size;
    const uint64_t start_gpa = vmem->addr + start;
    if (!virtio_mem_valid_range(vmem, start_gpa, end - start)) {
        return false;
    }
    return virtio_mem_test_bitmap(vmem, start_gpa, end - start, true);
}

// Replays the plugged parts of the section in ascending order. A nonzero result from the callback
// stops the walk and is passed on.
int rdm_replay_populated(Object* rdm, const MemoryRegionSection& s, ReplayPopulated replay) {
    const VirtioMEM* vmem = VIRTIO_MEM(rdm);
    assert(s.mr == &vmem->memdev->mr);
    return for_each_range(vmem, s, true, [&](const MemoryRegionSection& piece) { return replay(piece); });
}

// The discarded counterpart cannot be stopped by its callback, so the wrapper returns 0 to keep
// the walk going to the end.
void rdm_replay_discarded(Object* rdm, const MemoryRegionSection& s, ReplayDiscarded replay) {
    const VirtioMEM* vmem = VIRTIO_MEM(rdm);
    assert(s.mr == &vmem->memdev->mr);
    for_each_range(vmem, s, false, [&](const MemoryRegionSection& piece) {
        replay(piece);
        return 0;
    });
}

// Gives the listener its own copy of the section, then reports the runs already plugged, so that
// it starts level with the bitmap and later changes are enough to keep it so.
void rdm_register_listener(Object* rdm, RamDiscardListener* rdl, const MemoryRegionSection& s) {
    VirtioMEM* vmem = VIRTIO_MEM(rdm);
    assert(s.mr == &vmem->memdev->mr);
    rdl->section = memory_region_section_new_copy(s);
    vmem->rdl_list.push_front(rdl);
    const int ret = for_each_range(vmem, *rdl->section, true,
                                   [&](const MemoryRegionSection& piece) { return rdl->notify_populate(rdl, piece); });
    // The interface has no result to pass a failure back, so it is reported here and the listener
    // stays registered.
    if (ret) {
        error_report_msg("%s: Replaying plugged ranges failed: %s", __func__, strerror(-ret));
    }
}

void rdm_unregister_listener(Object* rdm, RamDiscardListener* rdl) {
    VirtioMEM* vmem = VIRTIO_MEM(rdm);
    assert(rdl->section && rdl->section->mr == &vmem->memdev->mr);
    // The listener is told to drop what is plugged while its section still exists, as the discard
    // walk reads it. With nothing plugged there is nothing to take back.
    if (vmem->size) {
        discard_all_to(vmem, rdl);
    }
    rdl->section.reset();
    vmem->rdl_list.remove(rdl);
}

constexpr Property virtio_mem_properties[] = {
    PROPERTY(VirtioMEM, addr, "memaddr", 0),
    PROPERTY(VirtioMEM, node, "node", 0),
    PROPERTY(VirtioMEM, prealloc, "prealloc", false),
    PROPERTY_LINK(VirtioMEM, memdev_link, "memdev", TYPE_MEMORY_BACKEND),
};

void virtio_mem_class_init(VirtioMEMClass* vmc) {
    // The device class gets the outer description, while the virtio class further down gets the
    // one with this device's own fields. The two are separate members with the same name, hence
    // the qualification.
    vmc->DeviceClass::vmsd = &virtio_mem_vmstate;
    device_class_set_props(vmc, virtio_mem_properties);
    vmc->categories |= DEVICE_CATEGORY_MISC;
    vmc->realize = hook<virtio_mem_device_realize>;
    vmc->unrealize = hook<virtio_mem_device_unrealize>;
    vmc->get_config = hook<virtio_mem_get_config>;
    vmc->get_features = hook<virtio_mem_get_features>;
    vmc->validate_features = hook<virtio_mem_validate_features>;
    vmc->vmsd = &device_vmstate;
    vmc->fill_device_info = virtio_mem_fill_device_info;
    vmc->get_memory_region = virtio_mem_get_memory_region;
    vmc->add_size_change_notifier = virtio_mem_add_size_change_notifier;
    vmc->remove_size_change_notifier = virtio_mem_remove_size_change_notifier;
    // The cast finds the interface part of this class, which exists because the type registration
    // lists the discard manager among its interfaces.
    RamDiscardManagerClass* rdmc = ClassCast<RamDiscardManagerClass>{TYPE_RAM_DISCARD_MANAGER}(vmc);
    rdmc->get_min_granularity = rdm_get_min_granularity;
    rdmc->is_populated = rdm_is_populated;
    rdmc->replay_populated = rdm_replay_populated;
    rdmc->replay_discarded = rdm_replay_discarded;
    rdmc->register_listener = rdm_register_listener;
    rdmc->unregister_listener = rdm_unregister_listener;
}

const TypeRegistration<VirtioMEM, VirtioMEMClass> virtio_mem_type{{
    .name = TYPE_VIRTIO_MEM,
    .parent = TYPE_VIRTIO_DEVICE,
    .instance_init = hook<virtio_mem_instance_init>,
    .class_init = hook<virtio_mem_class_init>,
    .interfaces = {TYPE_RAM_DISCARD_MANAGER},
}};

}  // namespace
}  // namespace zova
