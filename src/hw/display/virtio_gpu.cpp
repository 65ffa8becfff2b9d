// "virtio-gpu-device": the virtio GPU that executes the 2D command set itself. The guest creates
// resources (host images), attaches guest pages as their backing, copies pixels from the backing into
// the images, binds rectangles of resources to scanouts and flushes changed areas to the consoles. Control
// commands are taken in order from a queue; one the renderer holds back waits on the fence list until the
// console layer's GL block ends.

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/iovec.h"
#include "base/util/log.h"
#include "base/vmstate/description.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "hw/display/virtio_gpu.h"
#include "hw/display/virtio_gpu_udmabuf.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/runstate/hooks.h"
#include "ui/pixel_format.h"

namespace zova {
namespace {

// Turns guest commands from two virtqueues into host images, console surfaces and replies. A
// notification schedules a bottom half; for control commands it fills cmdq, from which process_cmd
// leads to a handler that answers by itself or leaves an error code for the common reply.
// Resources live in reslist and are found through resources_by_id, and a scanout's resource_id
// must agree with the scanout_bitmask of the resource it names. The counters hostmem and
// bookkeeping follow each resource and backing made or freed. Migration writes the resources
// before the scanouts, which refer to them by id.
ZOVA_TRACE_EVENT(virtio_gpu_cmd_get_display_info, "");
ZOVA_TRACE_EVENT(virtio_gpu_cmd_get_edid, "scanout %d");
ZOVA_TRACE_EVENT(virtio_gpu_cmd_res_create_2d, "res 0x%x, fmt 0x%x, w %d, h %d");
ZOVA_TRACE_EVENT(virtio_gpu_cmd_res_unref, "res 0x%x");
ZOVA_TRACE_EVENT(virtio_gpu_cmd_res_back_attach, "res 0x%x");
ZOVA_TRACE_EVENT(virtio_gpu_cmd_res_back_detach, "res 0x%x");
ZOVA_TRACE_EVENT(virtio_gpu_cmd_res_xfer_toh_2d, "res 0x%x");
ZOVA_TRACE_EVENT(virtio_gpu_cmd_set_scanout, "id %d, res 0x%x, w %d, h %d, x %d, y %d");
ZOVA_TRACE_EVENT(virtio_gpu_cmd_res_flush, "res 0x%x, w %d, h %d, x %d, y %d");
ZOVA_TRACE_EVENT(virtio_gpu_update_cursor, "scanout %d, x %d, y %d, %s, res 0x%x");
ZOVA_TRACE_EVENT(virtio_gpu_cmd_res_create_blob, "res 0x%x, size %ld");
ZOVA_TRACE_EVENT(virtio_gpu_cmd_set_scanout_blob, "id %d, res 0x%x, w %d, h %d, x %d, y %d");
ZOVA_TRACE_EVENT(virtio_gpu_fence_resp, "fence 0x%lx");

// Checked before the entry array is allocated, so the count a guest writes in a command cannot
// make the host allocate without bound. The migration load allows 16 times as many, because it
// counts mapped pieces and one entry can become several.
constexpr uint32_t VIRTIO_GPU_MAX_MAPPING_ENTRIES = 16384;
// Cursors are square, 64 by 64 pixels of 4 bytes, so one cursor image takes 16384 bytes.
constexpr int CURSOR_SIZE = 64;

// ---- Formats ----

struct VirtioGpuFormat {
    // The number the guest puts in the format field of its create and scanout commands; it is also
    // what migration saves, so the pixman code never enters the stream.
    uint32_t virtio;
    pixman_format_code_t pixman;
};

// Virtio names give the byte order in memory, pixman's the order within a 32-bit word of this
// little-endian host.
constexpr VirtioGpuFormat virtio_gpu_formats[] = {
    {1, PIXMAN_a8r8g8b8},    // B8G8R8A8_UNORM
    {2, PIXMAN_x8r8g8b8},    // B8G8R8X8_UNORM
    {3, PIXMAN_b8g8r8a8},    // A8R8G8B8_UNORM
    {4, PIXMAN_b8g8r8x8},    // X8R8G8B8_UNORM
    {67, PIXMAN_a8b8g8r8},   // R8G8B8A8_UNORM
    {68, PIXMAN_r8g8b8x8},   // X8B8G8R8_UNORM
    {121, PIXMAN_r8g8b8a8},  // A8B8G8R8_UNORM
    {134, PIXMAN_x8b8g8r8},  // R8G8B8X8_UNORM
};

// Returns 0 for a number that is not in the table. Callers must test for that before they use the
// result, since the bits per pixel are derived from it.
pixman_format_code_t virtio_gpu_get_pixman_format(uint32_t virtio_gpu_format) {
    for (const VirtioGpuFormat& f : virtio_gpu_formats) {
        if (f.virtio == virtio_gpu_format) {
            return f.pixman;
        }
    }
    return pixman_format_code_t(0);
}

// The bytes an image of the format takes, as the guest's driver counts them; UINT64_MAX when that does not fit
// 64 bits.
uint64_t virtio_gpu_image_bytes(uint32_t width, uint32_t height, uint32_t bpp) {
    // Rows are rounded up to whole 32-bit words, as pixman lays them out. The product is taken in
    // 64 bits, so even the largest width cannot wrap here.
    const uint64_t row = (uint64_t(width) * bpp + 31) / 32;
    uint64_t bytes = 0;
    // For 1280 by 800 at 32 bits a row is 1280 words, and 1280 * 3200 gives 4096000 bytes. The
    // largest width and height together pass 64 bits; the maximum returned then fails the size
    // limit in virtio_gpu_image_fits.
    if (__builtin_mul_overflow(row, uint64_t(height) * 4, &bytes)) {
        return UINT64_MAX;
    }
    return bytes;
}

// ---- Commands: reading, answering ----

// Reads the command from the start of the element's out-buffers; false (logged) when it is shorter.
template <class T>
bool virtio_gpu_fill_cmd(VirtioGpuCtrlCommand* cmd, T* out, const char* func) {
    // The segments may split the command anywhere, so it is gathered into one struct first.
    // Handlers then work on this copy, which the guest cannot change between a check and its use.
    const size_t s = iov_to_buf_full(std::span(cmd->elem->out_segments, cmd->elem->out_num), 0, out, sizeof(T));
    if (s != sizeof(T)) {
        log_guest_error("%s: command size incorrect %zu vs %zu\n", func, s, sizeof(T));
        // The handler only returns after this; virtio_gpu_simple_process_cmd sends the code to the
        // guest.
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return false;
    }
    return true;
}

// Sends the one reply a command gets: copies it to the element's in-buffers, returns the element
// to the guest and marks the command finished. Whoever calls this must not let another reply
// follow, because the element then belongs to the guest again.
void virtio_gpu_ctrl_response(VirtioGpu* g, VirtioGpuCtrlCommand* cmd, virtio_gpu_ctrl_hdr* resp, size_t resp_len) {
    // A fenced command gets its fence id and context back in the reply, which is how the driver
    // learns that the fence has passed. This applies to error replies as well.
    if (cmd->cmd_hdr.flags & VIRTIO_GPU_FLAG_FENCE) {
        resp->flags |= VIRTIO_GPU_FLAG_FENCE;
        resp->fence_id = cmd->cmd_hdr.fence_id;
        resp->ctx_id = cmd->cmd_hdr.ctx_id;
    }
    const size_t s = iov_from_buf_full(std::span(cmd->elem->in_segments, cmd->elem->in_num), 0, resp, resp_len);
    // A reply buffer that is too small is logged, but the element still goes back, with the count
    // of bytes really written. Keeping it would cost the guest a descriptor for good.
    if (s != resp_len) {
        log_guest_error("virtio_gpu_ctrl_response: response size incorrect %zu vs %zu\n", s, resp_len);
    }
    virtqueue_push(cmd->vq, cmd->elem, unsigned(s));
    virtio_notify(g, cmd->vq);
    cmd->finished = true;
}

// For replies that are only a header: plain success or an error code. The rest of the header is
// zero unless the fence fields are filled in.
void virtio_gpu_ctrl_response_type(VirtioGpu* g, VirtioGpuCtrlCommand* cmd, uint32_t type) {
    virtio_gpu_ctrl_hdr resp{};
    resp.type = type;
    virtio_gpu_ctrl_response(g, cmd, &resp, sizeof(resp));
}

// Frees the element and the command without answering. A caller that owes the guest a reply must
// send it first.
void virtio_gpu_free_cmd(VirtioGpuCtrlCommand* cmd) {
    virtqueue_element_free(cmd->elem);
    delete cmd;
}

// ---- Resources ----

VirtioGpuResource* virtio_gpu_find_resource(VirtioGpu* g, uint32_t resource_id) {
    const auto found = g->resources_by_id.find(resource_id);
    return found == g->resources_by_id.end() ? nullptr : &*found->second;
}

/// Puts a resource at the front of the list, under its id.
void virtio_gpu_resource_insert(VirtioGpu* g, VirtioGpuResource&& res) {
    // The element is moved into the list before it is indexed, so the key is read from the list
    // and not from the moved-from argument. List iterators stay valid while other resources come
    // and go, which is why the index can keep them.
    g->reslist.push_front(std::move(res));
    g->resources_by_id.emplace(g->reslist.front().resource_id, g->reslist.begin());
}

// Finds a resource for a command handler and reports failure in the handler's place. With
// require_backing it also insists on attached pages and on an image or a blob, so such callers can
// use both without further tests.
VirtioGpuResource* virtio_gpu_lookup_resource(VirtioGpu* g, uint32_t resource_id, bool require_backing,
                                              const char* caller, uint32_t* error) {
    VirtioGpuResource* res = virtio_gpu_find_resource(g, resource_id);
    if (!res) {
        log_guest_error("%s: invalid resource specified %d\n", caller, int(resource_id));
        // The cursor path passes null here, because its queue has no reply that could carry an
        // error code.
        if (error) {
            *error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        }
        return nullptr;
    }
    if (require_backing && (res->iov.empty() || (!res->image && !res->blob))) {
        log_guest_error("%s: no backing storage %d\n", caller, int(resource_id));
        if (error) {
            *error = VIRTIO_GPU_RESP_ERR_UNSPEC;
        }
        return nullptr;
    }
    return res;
}

// Unmaps the pieces and empties the vector, but leaves g->bookkeeping alone. A caller whose pieces
// were already counted must subtract them first, while the size is still known.
void virtio_gpu_cleanup_mapping_iov(VirtioGpu* g, std::vector<VirtioGpuMapping>& iov) {
    for (const VirtioGpuMapping& piece : iov) {
        address_space_unmap(g->dma_address_space, piece.base, false, piece.len);
    }
    iov.clear();
}

// What a resource holds of the host beside its image, and what each piece of its backing does.
constexpr uint64_t RESOURCE_BOOKKEEPING = sizeof(VirtioGpuResource) + 2 * sizeof(void*) +
                                          sizeof(std::pair<uint32_t, std::list<VirtioGpuResource>::iterator>) +
                                          2 * sizeof(void*);
// One piece costs its entry in iov and its guest address in addrs; the two vectors run in
// parallel.
constexpr uint64_t BACKING_PIECE_BOOKKEEPING = sizeof(VirtioGpuMapping) + sizeof(uint64_t);

uint64_t backing_bookkeeping(const std::vector<VirtioGpuMapping>& iov) {
    return iov.size() * BACKING_PIECE_BOOKKEEPING;
}

// Whether `more` still fits the budget of the resources' bookkeeping, which like the images' is exclusive.
bool bookkeeping_fits(const VirtioGpu* g, uint64_t more) { return g->bookkeeping + more < g->max_hostmem; }

// Whether a resource's image, of `res.hostmem` bytes, may be made: it fits what is left of the budget, and the
// resource's bookkeeping, `bookkeeping` bytes, fits too. The image library keeps sizes as int: no image takes
// more than 2^31 - 1 bytes.
bool virtio_gpu_image_fits(const VirtioGpu* g, const VirtioGpuResource& res, uint64_t bookkeeping) {
    // The first test also keeps the following sum from wrapping. With the default limit of
    // 268435456 bytes, 65 images of 4096000 bytes fit (266240000) and the 66th does not. Width and
    // height are tested on their own because an image of height 0 takes 0 bytes whatever its
    // width. Both are later cast to int, and the limit also keeps x + w within 32 bits in the
    // bounds checks on images.
    return res.hostmem <= uint64_t(INT32_MAX) && res.hostmem + g->hostmem < g->max_hostmem && res.width <= INT32_MAX &&
           res.height <= INT32_MAX && bookkeeping_fits(g, bookkeeping);
}

// Lets go of a resource's guest pages while the resource itself stays. It can run on a resource
// without a backing, for which it subtracts nothing.
void virtio_gpu_release_backing(VirtioGpu* g, VirtioGpuResource* res) {
    // Must come before the cleanup, which empties iov: the count would then be 0 and the budget
    // would never get this share back.
    g->bookkeeping -= backing_bookkeeping(res->iov);
    // The udmabuf made over these pages is taken down while they are still mapped.
    virtio_gpu_fini_udmabuf(res);
    virtio_gpu_cleanup_mapping_iov(g, res->iov);
    // Clearing a vector keeps its storage. The budget has just been credited for it, so the memory
    // is really given back.
    res->iov.shrink_to_fit();
    res->addrs.clear();
    res->addrs.shrink_to_fit();
}

// Maps the guest page ranges listed after a command. On success the pieces are handed over and
// already added to g->bookkeeping; on failure nothing stays mapped or counted and the outputs are
// untouched. Zero entries succeed with an empty backing, which virtio_gpu_lookup_resource later
// treats as none.
bool virtio_gpu_create_mapping_iov(VirtioGpu* g, uint32_t nr_entries, uint32_t offset, VirtioGpuCtrlCommand* cmd,
                                   std::vector<uint64_t>* addr, std::vector<VirtioGpuMapping>* iov) {
    if (nr_entries > VIRTIO_GPU_MAX_MAPPING_ENTRIES) {
        log_guest_error("virtio_gpu_create_mapping_iov: nr_entries is too big (%d > %d)\n", int(nr_entries),
                        int(VIRTIO_GPU_MAX_MAPPING_ENTRIES));
        return false;
    }
    // The list is copied out as a whole before it is used, so each address and length that is
    // checked is also the one that is mapped.
    std::vector<virtio_gpu_mem_entry> ents(nr_entries);
    const size_t esize = sizeof(virtio_gpu_mem_entry) * nr_entries;
    const size_t s =
        iov_to_buf_full(std::span(cmd->elem->out_segments, cmd->elem->out_num), offset, ents.data(), esize);
    if (s != esize) {
        log_guest_error("virtio_gpu_create_mapping_iov: command data size incorrect %zu vs %zu\n", s, esize);
        return false;
    }

    std::vector<VirtioGpuMapping> pieces;
    std::vector<uint64_t> addrs;
    for (uint32_t e = 0; e < nr_entries; e++) {
        uint64_t a = ents[e].addr;
        uint32_t l = ents[e].length;
        // A zero length maps nothing, which counts as a failure; so does a range where the guest has nothing, or
        // a device's registers: a backing is RAM, and anything else would hold the one bounce buffer, which every
        // device shares, for as long as the backing is attached.
        bool failed = l == 0 || !address_space_range_valid(g->dma_address_space, a, l, false, MEMTXATTRS_UNSPECIFIED);
        while (!failed && l > 0) {
            // One entry may need several mappings, since a call can cover less than was asked for.
            // If an entry of 12288 bytes at address A first maps 4096 bytes, the next round asks
            // for 8192 at A + 4096, and the entry ends as two pieces.
            std::span<uint8_t> map = address_space_map_range(g->dma_address_space, a, l, false, MEMTXATTRS_UNSPECIFIED);
            if (!map.data() || map.empty()) {
                failed = true;
                break;
            }
            // The range check before the loop does not tell RAM from other memory that can be
            // read, so each piece is tested again by its host address.
            if (ram_addr_t ram_offset; !memory_region_from_host_ptr(map.data(), &ram_offset)) {
                // This piece is not in the vector yet, so the cleanup below would miss it. The
                // length 0 says that nothing was accessed.
                address_space_unmap(g->dma_address_space, map.data(), false, 0);
                failed = true;
                break;
            }
            // Both vectors grow together in steps of 16, which keeps unused capacity small;
            // bookkeeping counts only the pieces in use.
            if (pieces.size() == pieces.capacity()) {
                pieces.reserve(pieces.size() + 16);
                addrs.reserve(addrs.size() + 16);
            }
            pieces.push_back({map.data(), map.size()});
            addrs.push_back(a);
            a += map.size();
            l -= uint32_t(map.size());
        }
        if (failed) {
            log_guest_error("virtio_gpu_create_mapping_iov: failed to map MMIO memory for element %d\n", int(e));
            // Entries mapped before the bad one are undone too: a backing is attached whole or not
            // at all.
            virtio_gpu_cleanup_mapping_iov(g, pieces);
            return false;
        }
    }
    // Tested only now, because the number of pieces is not known until the ranges have been
    // mapped.
    if (!bookkeeping_fits(g, backing_bookkeeping(pieces))) {
        log_guest_error("virtio_gpu_create_mapping_iov: no host memory left for a backing of %zu pieces\n",
                        pieces.size());
        virtio_gpu_cleanup_mapping_iov(g, pieces);
        return false;
    }
    // From here on the caller owns both the mappings and their share of the budget, and must give
    // back both if it drops the backing.
    g->bookkeeping += backing_bookkeeping(pieces);
    *iov = std::move(pieces);
    if (addr) {
        *addr = std::move(addrs);
    }
    return true;
}

/// Reads a backing as one run of bytes. It remembers the piece where the last read began, so reads at offsets
/// that do not go back, as a transfer's rows do, find their piece without walking the pieces before it again:
/// a transfer costs its rows plus its pieces, however many of each the guest asks for.
class BackingReader {
public:
    // Keeps a reference to the vector, so the backing must neither change nor go away while the
    // reader is in use.
    explicit BackingReader(const std::vector<VirtioGpuMapping>& iov) : iov_(iov) {}

    /// Copies `len` bytes at `offset` of the backing into `dst`, as far as the backing reaches.
    void copy(uint64_t offset, uint8_t* dst, size_t len) {
        // A read before the remembered piece starts again from the first one, so any order of
        // offsets works; only the cost differs.
        if (offset < start_) {
            piece_ = 0;
            start_ = 0;
        }
        // With pieces of 4096 and 8192 bytes, offset 5000 steps over the first: start_ becomes
        // 4096, piece_ 1, and the copy begins 904 bytes into the second. An offset past the end
        // leaves piece_ at the count, and nothing is copied.
        while (piece_ < iov_.size() && offset - start_ >= iov_[piece_].len) {
            start_ += iov_[piece_].len;
            piece_++;
        }
        uint64_t within = offset - start_;
        for (size_t i = piece_; i < iov_.size() && len > 0; i++) {
            const size_t n = std::min<uint64_t>(iov_[i].len - within, len);
            std::memcpy(dst, iov_[i].base + within, n);
            dst += n;
            len -= n;
            // Only the first piece is entered in the middle; a read that runs on takes the next
            // ones from their start.
            within = 0;
        }
    }

private:
    const std::vector<VirtioGpuMapping>& iov_;
    size_t piece_ = 0;    ///< The piece where `start_` lies, or the count of pieces past the end.
    uint64_t start_ = 0;  ///< Its offset in the backing.
};

void virtio_gpu_scanout_disable(VirtioGpu* g, uint32_t scanout_id);

// Removes a resource with all that refers to it. The order matters: the scanouts are switched off
// while the resource can still be found by id and its memory is still there, and the list node
// goes last.
void virtio_gpu_resource_drop(VirtioGpu* g, std::list<VirtioGpuResource>::iterator it) {
    VirtioGpuResource* res = &*it;
    if (res->scanout_bitmask) {
        for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
            // Bit i stands for scanout i: a mask of 5 means that scanouts 0 and 2 show the
            // resource. The disable clears its own bit, and the loop reads the mask afresh each
            // time.
            if (res->scanout_bitmask & (1u << i)) {
                virtio_gpu_scanout_disable(g, i);
            }
        }
    }
    if (res->image) {
        // Drops only the resource's own reference. A surface that a console still holds has
        // another, so the pixels last as long as that surface.
        pixman_image_unref(res->image);
    }
    virtio_gpu_release_backing(g, res);
    g->hostmem -= res->hostmem;
    g->bookkeeping -= RESOURCE_BOOKKEEPING;
    // The key is read from the resource, so the index entry must go before the list node that
    // holds it.
    g->resources_by_id.erase(res->resource_id);
    g->reslist.erase(it);
}

// Makes an image that the host allocates and the guest fills by transfers. Nothing is counted or
// inserted until the image exists, so each error return leaves the device as it was.
void virtio_gpu_resource_create_2d(VirtioGpu* g, VirtioGpuCtrlCommand* cmd) {
    struct virtio_gpu_resource_create_2d c2d;
    if (!virtio_gpu_fill_cmd(cmd, &c2d, "virtio_gpu_resource_create_2d")) {
        return;
    }
    trace_virtio_gpu_cmd_res_create_2d(uint32_t(c2d.resource_id), uint32_t(c2d.format), int(c2d.width.get()),
                                       int(c2d.height.get()));
    // Id 0 stands for "no resource" in the scanout and cursor commands, and it ends the resource
    // list in the migration stream.
    if (c2d.resource_id == 0) {
        log_guest_error("virtio_gpu_resource_create_2d: resource id 0 is not allowed\n");
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        return;
    }
    // An id must be free: a second resource under it could not be found through the index.
    if (virtio_gpu_find_resource(g, c2d.resource_id)) {
        log_guest_error("virtio_gpu_resource_create_2d: resource already exists %d\n", int(c2d.resource_id));
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        return;
    }
    const pixman_format_code_t pformat = virtio_gpu_get_pixman_format(c2d.format);
    if (!pformat) {
        log_guest_error("virtio_gpu_resource_create_2d: host couldn't handle guest format %d\n", int(c2d.format));
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return;
    }
    VirtioGpuResource res;
    res.resource_id = c2d.resource_id;
    res.width = c2d.width;
    res.height = c2d.height;
    res.format = c2d.format;
    res.hostmem = virtio_gpu_image_bytes(res.width, res.height, PIXMAN_FORMAT_BPP(pformat));
    if (virtio_gpu_image_fits(g, res, RESOURCE_BOOKKEEPING)) {
        // With no memory passed in, pixman allocates the pixels itself and clears them, so a
        // scanout set before the first transfer does not show old host memory.
        res.image = pixman_image_create_bits(pformat, int(res.width), int(res.height), nullptr, 0);
    }
    // This covers both a refused size and a failed allocation; the guest gets the same answer for
    // either.
    if (!res.image) {
        log_guest_error("virtio_gpu_resource_create_2d: resource creation failed %d %d %d\n", int(c2d.resource_id),
                        int(c2d.width.get()), int(c2d.height.get()));
        cmd->error = VIRTIO_GPU_RESP_ERR_OUT_OF_MEMORY;
        return;
    }
    g->hostmem += res.hostmem;
    g->bookkeeping += RESOURCE_BOOKKEEPING;
    virtio_gpu_resource_insert(g, std::move(res));
}

// A resource may be dropped while it is shown or still has a backing, since
// virtio_gpu_resource_drop ends both.
void virtio_gpu_resource_unref(VirtioGpu* g, VirtioGpuCtrlCommand* cmd) {
    struct virtio_gpu_resource_unref unref;
    if (!virtio_gpu_fill_cmd(cmd, &unref, "virtio_gpu_resource_unref")) {
        return;
    }
    trace_virtio_gpu_cmd_res_unref(uint32_t(unref.resource_id));
    const auto found = g->resources_by_id.find(unref.resource_id);
    if (found == g->resources_by_id.end()) {
        log_guest_error("virtio_gpu_resource_unref: illegal resource specified %d\n", int(unref.resource_id));
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        return;
    }
    virtio_gpu_resource_drop(g, found->second);
}

// Attaches guest pages to a resource. They need not cover the whole image: a later transfer copies
// only as far as they reach.
void virtio_gpu_resource_attach_backing(VirtioGpu* g, VirtioGpuCtrlCommand* cmd) {
    struct virtio_gpu_resource_attach_backing ab;
    if (!virtio_gpu_fill_cmd(cmd, &ab, "virtio_gpu_resource_attach_backing")) {
        return;
    }
    trace_virtio_gpu_cmd_res_back_attach(uint32_t(ab.resource_id));
    VirtioGpuResource* res = virtio_gpu_find_resource(g, ab.resource_id);
    if (!res) {
        log_guest_error("virtio_gpu_resource_attach_backing: illegal resource specified %d\n", int(ab.resource_id));
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        return;
    }
    // A second attach is refused until a detach, because overwriting iov would lose the only
    // record of the pages already mapped.
    if (!res->iov.empty()) {
        cmd->error = VIRTIO_GPU_RESP_ERR_UNSPEC;
        return;
    }
    // The page list follows directly behind the fixed part of the command, hence sizeof(ab) as its
    // offset.
    if (!virtio_gpu_create_mapping_iov(g, ab.nr_entries, sizeof(ab), cmd, &res->addrs, &res->iov)) {
        cmd->error = VIRTIO_GPU_RESP_ERR_UNSPEC;
    }
}

// For a 2D resource this only stops further transfers: its scanouts show the host image, which
// keeps the pixels copied so far.
void virtio_gpu_resource_detach_backing(VirtioGpu* g, VirtioGpuCtrlCommand* cmd) {
    struct virtio_gpu_resource_detach_backing detach;
    if (!virtio_gpu_fill_cmd(cmd, &detach, "virtio_gpu_resource_detach_backing")) {
        return;
    }
    trace_virtio_gpu_cmd_res_back_detach(uint32_t(detach.resource_id));
    VirtioGpuResource* res =
        virtio_gpu_lookup_resource(g, detach.resource_id, true, "virtio_gpu_resource_detach_backing", &cmd->error);
    if (!res) {
        return;
    }
    // A scanout over a blob would read memory that is no longer mapped.
    if (res->blob) {
        for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
            if (res->scanout_bitmask & (1u << i)) {
                virtio_gpu_scanout_disable(g, i);
            }
        }
    }
    virtio_gpu_release_backing(g, res);
}

// Copies a rectangle from the guest's pages into the host image. The consoles are not told; that
// takes a flush.
void virtio_gpu_transfer_to_host_2d(VirtioGpu* g, VirtioGpuCtrlCommand* cmd) {
    struct virtio_gpu_transfer_to_host_2d t2d;
    if (!virtio_gpu_fill_cmd(cmd, &t2d, "virtio_gpu_transfer_to_host_2d")) {
        return;
    }
    trace_virtio_gpu_cmd_res_xfer_toh_2d(uint32_t(t2d.resource_id));
    VirtioGpuResource* res =
        virtio_gpu_lookup_resource(g, t2d.resource_id, true, "virtio_gpu_transfer_to_host_2d", &cmd->error);
    // A blob is the guest's memory itself, so there is nothing to copy and the command is answered
    // as a success.
    if (!res || res->blob) {
        return;
    }
    const uint32_t x = t2d.r.x, y = t2d.r.y, w = t2d.r.width, h = t2d.r.height;
    // x and w are each held to the width before they are added. An image is at most 2^31 - 1 wide
    // and high, so the sums cannot wrap and slip past the last tests.
    if (x > res->width || y > res->height || w > res->width || h > res->height || x + w > res->width ||
        y + h > res->height) {
        log_guest_error(
            "virtio_gpu_transfer_to_host_2d: transfer bounds outside resource bounds for resource %d: %d %d %d %d vs %d %d\n",
            int(t2d.resource_id), int(x), int(y), int(w), int(h), int(res->width), int(res->height));
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return;
    }
    // Holds for each format the table can give an image, since they all have 32 bits per pixel.
    const uint32_t bpp = 4;
    const uint64_t stride = uint32_t(pixman_image_get_stride(res->image));
    auto* img_data = reinterpret_cast<uint8_t*>(pixman_image_get_data(res->image));
    const uint64_t offset = t2d.offset;
    BackingReader backing(res->iov);
    // The single copy needs source and image to line up byte for byte: offset 0, the origin, and
    // the full width. It takes stride times the image's height, whatever h is.
    if (offset != 0 || x != 0 || y != 0 || w != uint32_t(pixman_image_get_width(res->image))) {
        for (uint32_t row = 0; row < h; row++) {
            // The offset names the rectangle's first pixel in the backing, whose lines are as far
            // apart as the image's. With a stride of 5120 and a rectangle at (10, 2) that is 4
            // wide, row 0 takes 16 bytes from offset to image byte 2 * 5120 + 40 = 10280, and row
            // 1 goes from offset + 5120 to 15400.
            backing.copy(offset + stride * row, img_data + (uint64_t(y) + row) * stride + x * bpp, size_t(w) * bpp);
        }
    } else {
        backing.copy(0, img_data, stride * uint32_t(pixman_image_get_height(res->image)));
    }
}

// Sends its own, longer reply. That marks the command finished, which keeps the common code from
// adding a plain one.
void virtio_gpu_get_display_info(VirtioGpu* g, VirtioGpuCtrlCommand* cmd) {
    trace_virtio_gpu_cmd_get_display_info();
    virtio_gpu_resp_display_info display_info{};
    virtio_gpu_base_fill_modes(g, &display_info);
    display_info.hdr.type = VIRTIO_GPU_RESP_OK_DISPLAY_INFO;
    virtio_gpu_ctrl_response(g, cmd, &display_info.hdr, sizeof(display_info));
}

void virtio_gpu_get_edid(VirtioGpu* g, VirtioGpuCtrlCommand* cmd) {
    virtio_gpu_cmd_get_edid get_edid;
    if (!virtio_gpu_fill_cmd(cmd, &get_edid, "virtio_gpu_get_edid")) {
        return;
    }
    // The index comes from the guest and must be checked before the base device uses it to
    // describe an output.
    if (get_edid.scanout >= g->conf.max_outputs) {
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return;
    }
    trace_virtio_gpu_cmd_get_edid(int(get_edid.scanout.get()));
    auto edid = std::make_unique<virtio_gpu_resp_edid>();
    *edid = {};
    virtio_gpu_base_build_edid(g, edid.get(), get_edid.scanout);
    edid->hdr.type = VIRTIO_GPU_RESP_OK_EDID;
    virtio_gpu_ctrl_response(g, cmd, &edid->hdr, sizeof(*edid));
}

// ---- Scanouts ----

struct VirtioGpuFramebuffer {
    // Serves both ways to show a framebuffer: the surface is made with this code, and a dmabuf's
    // fourcc is derived from it.
    pixman_format_code_t format;
    uint32_t bytes_pp;
    uint32_t width, height;
    // Bytes from the start of one line to the start of the next, which can be more than width *
    // bytes_pp.
    uint32_t stride;
    // Where the shown rectangle's first pixel lies, in bytes from the start of the resource's
    // memory; it already includes the rectangle's x and y.
    uint32_t offset;
};

// Takes the picture off a scanout and clears the link on both sides, here and in the resource's
// bitmask. It does nothing on a scanout that is already off, so callers need not check.
void virtio_gpu_scanout_disable(VirtioGpu* g, uint32_t scanout_id) {
    VirtioGpuScanout* scanout = &g->scanout[scanout_id];
    if (scanout->resource_id == 0) {
        return;
    }
    if (VirtioGpuResource* res = virtio_gpu_find_resource(g, scanout->resource_id)) {
        res->scanout_bitmask &= ~(1u << scanout_id);
    }
    // The console lets go of the surface here. For a blob this must happen before its pages are
    // unmapped, because the surface points straight into them.
    dpy_gfx_replace_surface(scanout->con, nullptr);
    scanout->resource_id = 0;
    scanout->ds = nullptr;
    scanout->width = 0;
    scanout->height = 0;
}

// The surface's image keeps the resource's image alive.
void virtio_unref_resource(pixman_image_t*, void* data) { pixman_image_unref(static_cast<pixman_image_t*>(data)); }

// Records what a scanout shows, after the console has been given it. Moving scanout 1 from
// resource 5 to resource 7 clears bit 1 in the mask of 5 and sets it in that of 7. A scanout that
// was off has id 0, which finds no resource to clear.
void virtio_gpu_update_scanout(VirtioGpu* g, uint32_t scanout_id, VirtioGpuResource* res, const virtio_gpu_rect& r) {
    VirtioGpuScanout* scanout = &g->scanout[scanout_id];
    if (VirtioGpuResource* ores = virtio_gpu_find_resource(g, scanout->resource_id)) {
        // Cleared before the new bit is set, because old and new may be the same resource; the
        // other order would leave it without its bit.
        ores->scanout_bitmask &= ~(1u << scanout_id);
    }
    res->scanout_bitmask |= 1u << scanout_id;
    scanout->resource_id = res->resource_id;
    scanout->x = int32_t(r.x.get());
    scanout->y = int32_t(r.y.get());
    scanout->width = r.width;
    scanout->height = r.height;
}

bool virtio_gpu_dmabuf_scanout(VirtioGpu* g, uint32_t scanout_id, VirtioGpuResource* res,
                               const VirtioGpuFramebuffer& fb, const virtio_gpu_rect& r);

// The layout of a 2D resource's image, with the offset of the rectangle's first pixel.
VirtioGpuFramebuffer virtio_gpu_image_framebuffer(VirtioGpuResource* res, const virtio_gpu_rect& r) {
    VirtioGpuFramebuffer fb{};
    fb.format = pixman_image_get_format(res->image);
    fb.bytes_pp = (PIXMAN_FORMAT_BPP(fb.format) + 7) / 8;
    fb.width = uint32_t(pixman_image_get_width(res->image));
    fb.height = uint32_t(pixman_image_get_height(res->image));
    fb.stride = uint32_t(pixman_image_get_stride(res->image));
    // In an image 1280 wide with 4 bytes per pixel, a rectangle at (100, 50) starts at 100 * 4 +
    // 50 * 5120 = 256400. The rectangle is not checked yet: virtio_gpu_do_set_scanout does that
    // before it uses the offset.
    fb.offset = r.x * fb.bytes_pp + r.y * fb.stride;
    return fb;
}

// Common end of both scanout commands and of the migration load. It checks the rectangle, gives
// the console a dmabuf or a surface, and records the link last, so a refused rectangle or a failed
// surface leaves the scanout's record unchanged.
bool virtio_gpu_do_set_scanout(VirtioGpu* g, uint32_t scanout_id, const VirtioGpuFramebuffer& fb,
                               VirtioGpuResource* res, const virtio_gpu_rect& r, uint32_t* error) {
    VirtioGpuScanout* scanout = &g->scanout[scanout_id];
    const uint32_t x = r.x, y = r.y, w = r.width, h = r.height;
    // A scanout is at least 16 by 16 pixels and must lie wholly within the framebuffer.
    if (x > fb.width || y > fb.height || w < 16 || h < 16 || w > fb.width || h > fb.height || x + w > fb.width ||
        y + h > fb.height) {
        log_guest_error(
            "virtio_gpu_do_set_scanout: illegal scanout %d bounds for resource %d, rect (%d,%d)+%d,%d, fb %d %d\n",
            int(scanout_id), int(res->resource_id), int(x), int(y), int(w), int(h), int(fb.width), int(fb.height));
        *error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return false;
    }
    g->enable = 1;
    // A console with GL can take the blob as a dmabuf without a copy. When there is no descriptor
    // for it, the code below shows the blob through a surface instead.
    if (res->blob && zova_console_has_gl(scanout->con)) {
        if (virtio_gpu_dmabuf_scanout(g, scanout_id, res, fb, r)) {
            virtio_gpu_update_scanout(g, scanout_id, res, r);
            return true;
        }
    }
    uint8_t* data = res->blob ? res->blob : reinterpret_cast<uint8_t*>(pixman_image_get_data(res->image));
    // Binding the same rectangle again needs no new surface, as the first pixel and the size are
    // unchanged. A blob on a GL console is the exception and gets a new one each time.
    if ((res->blob && zova_console_has_gl(scanout->con)) || !scanout->ds ||
        surface_data(scanout->ds) != data + fb.offset || scanout->width != w || scanout->height != h) {
        // The image is a view: pixman uses the memory it is given and copies nothing, so later
        // transfers show up without a rebuild. The full stride is passed on, since lines of the
        // rectangle lie a whole resource line apart.
        pixman_image_t* rect = pixman_image_create_bits(fb.format, int(w), int(h),
                                                        reinterpret_cast<uint32_t*>(data + fb.offset), int(fb.stride));
        if (!rect) {
            *error = VIRTIO_GPU_RESP_ERR_UNSPEC;
            return false;
        }
        // The view borrows the resource's pixels, so it takes a reference that its destroy
        // function gives back. This lets a surface outlive the resource. A blob has no image to
        // count on, so its scanouts must be switched off before its pages go.
        if (res->image) {
            pixman_image_ref(res->image);
            pixman_image_set_destroy_function(rect, virtio_unref_resource, res->image);
        }
        scanout->ds = zova_wrap_pixman_surface(rect);
        // The surface holds its own reference now.
        pixman_image_unref(rect);
        dpy_gfx_replace_surface(scanout->con, scanout->ds);
    }
    virtio_gpu_update_scanout(g, scanout_id, res, r);
    return true;
}

// Binds a rectangle of a 2D resource to a scanout. Resource id 0 switches the scanout off, which
// is why that case comes before the lookup.
void virtio_gpu_set_scanout(VirtioGpu* g, VirtioGpuCtrlCommand* cmd) {
    struct virtio_gpu_set_scanout ss;
    if (!virtio_gpu_fill_cmd(cmd, &ss, "virtio_gpu_set_scanout")) {
        return;
    }
    trace_virtio_gpu_cmd_set_scanout(int(ss.scanout_id.get()), uint32_t(ss.resource_id), int(ss.r.width.get()),
                                     int(ss.r.height.get()), int(ss.r.x.get()), int(ss.r.y.get()));
    if (ss.scanout_id >= g->conf.max_outputs) {
        log_guest_error("virtio_gpu_set_scanout: illegal scanout id specified %d", int(ss.scanout_id));
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_SCANOUT_ID;
        return;
    }
    if (ss.resource_id == 0) {
        virtio_gpu_scanout_disable(g, ss.scanout_id);
        return;
    }
    // The backing is required although only the image is shown, so a resource that has never had
    // pages attached cannot be bound.
    VirtioGpuResource* res = virtio_gpu_lookup_resource(g, ss.resource_id, true, "virtio_gpu_set_scanout", &cmd->error);
    if (!res) {
        return;
    }
    if (!res->image) {
        // A blob has no image to take the layout from: that is what SET_SCANOUT_BLOB gives.
        log_guest_error("virtio_gpu_set_scanout: resource %d has no image\n", int(ss.resource_id));
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return;
    }
    // On failure the error code is set through the pointer, so the result needs no test here.
    virtio_gpu_do_set_scanout(g, ss.scanout_id, virtio_gpu_image_framebuffer(res, ss.r), res, ss.r, &cmd->error);
}

// Tells the consoles which part of a resource has changed. No pixels move: a surface already looks
// at the image or the blob. No backing is needed for the same reason.
void virtio_gpu_resource_flush(VirtioGpu* g, VirtioGpuCtrlCommand* cmd) {
    struct virtio_gpu_resource_flush rf;
    if (!virtio_gpu_fill_cmd(cmd, &rf, "virtio_gpu_resource_flush")) {
        return;
    }
    trace_virtio_gpu_cmd_res_flush(uint32_t(rf.resource_id), int(rf.r.width.get()), int(rf.r.height.get()),
                                   int(rf.r.x.get()), int(rf.r.y.get()));
    VirtioGpuResource* res =
        virtio_gpu_lookup_resource(g, rf.resource_id, false, "virtio_gpu_resource_flush", &cmd->error);
    if (!res) {
        return;
    }
    const uint32_t x = rf.r.x, y = rf.r.y, w = rf.r.width, h = rf.r.height;
    // The bounds check further down does not suit a blob, which has no width or height of its own.
    // Its size on screen is known only from the scanouts that show it.
    if (res->blob) {
        for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
            const VirtioGpuScanout& scanout = g->scanout[i];
            if (scanout.resource_id != res->resource_id) {
                continue;
            }
            const uint32_t sx = uint32_t(scanout.x), sy = uint32_t(scanout.y);
            // The edges count as overlap: a flush that ends exactly where the scanout begins still
            // updates it. That costs at most one needless update.
            if (x < sx + scanout.width && sx <= x + w && y < sy + scanout.height && sy <= y + h) {
                if (zova_console_has_gl(scanout.con)) {
                    // A GL update may block the renderer. The flush command is then left
                    // unanswered until the block ends.
                    dpy_gl_update(scanout.con, 0, 0, scanout.width, scanout.height);
                } else {
                    // Without GL the surface is a view of the blob: announce the whole of it.
                    dpy_gfx_update_area(scanout.con, 0, 0, int(scanout.width), int(scanout.height));
                }
            }
        }
        return;
    }
    if (x > res->width || y > res->height || w > res->width || h > res->height || x + w > res->width ||
        y + h > res->height) {
        log_guest_error(
            "virtio_gpu_resource_flush: flush bounds outside resource bounds for resource %d: %d %d %d %d vs %d %d\n",
            int(rf.resource_id), int(x), int(y), int(w), int(h), int(res->width), int(res->height));
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return;
    }
    for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
        // The mask can have more than one bit, since several scanouts may show parts of the same
        // resource; each gets its own share of the flush.
        if (!(res->scanout_bitmask & (1u << i))) {
            continue;
        }
        const VirtioGpuScanout& scanout = g->scanout[i];
        // The flushed area within the scanout's rectangle, in the console's coordinates.
        const int64_t x0 = std::max<int64_t>(x, scanout.x);
        // Taken in 64 bits so that position plus size cannot wrap. A flush of 200 by 50 at (100,
        // 100) on a scanout at (150, 0) of 1024 by 768 gives x from 150 to 300 and y from 100 to
        // 150, which the console gets as 150 by 50 at (0, 100).
        const int64_t y0 = std::max<int64_t>(y, scanout.y);
        const int64_t x1 = std::min<int64_t>(int64_t(x) + w, int64_t(scanout.x) + scanout.width);
        const int64_t y1 = std::min<int64_t>(int64_t(y) + h, int64_t(scanout.y) + scanout.height);
        if (x1 <= x0 || y1 <= y0) {
            // A scanout the flush does not touch still gets an update, of an empty area.
            dpy_gfx_update_area(scanout.con, 0, 0, 0, 0);
            continue;
        }
        dpy_gfx_update_area(scanout.con, int(x0 - scanout.x), int(y0 - scanout.y), int(x1 - x0), int(y1 - y0));
    }
}

// ---- Blob resources ----

bool virtio_gpu_blob_enabled(const VirtioGpu* g) { return g->conf.flags & (1u << VIRTIO_GPU_FLAG_BLOB_ENABLED); }

// Shows a blob on a GL console through its dmabuf. False means that the resource has no
// descriptor, in which case nothing has been changed and the caller can use a surface.
bool virtio_gpu_dmabuf_scanout(VirtioGpu* g, uint32_t scanout_id, VirtioGpuResource* res,
                               const VirtioGpuFramebuffer& fb, const virtio_gpu_rect& r) {
    if (res->dmabuf_fd < 0) {
        return false;
    }
    // The console and dmabuf_primary keep pointers to this entry, so dmabuf_bufs must be a
    // container that does not move its elements when others are added or removed.
    VirtioGpuDmaBuf& dmabuf = g->dmabuf_bufs.emplace_back();
    // The number is copied and the descriptor is not duplicated, so it stays the resource's.
    dmabuf.buf.fd = res->dmabuf_fd;
    // These describe the whole framebuffer, while x, y and the scanout sizes below select the part
    // of it that is shown.
    dmabuf.buf.width = fb.width;
    dmabuf.buf.height = fb.height;
    dmabuf.buf.stride = fb.stride;
    dmabuf.buf.x = r.x;
    dmabuf.buf.y = r.y;
    dmabuf.buf.scanout_width = r.width;
    dmabuf.buf.scanout_height = r.height;
    dmabuf.buf.fourcc = zova_pixman_to_fourcc(fb.format);
    dmabuf.buf.allow_fences = true;
    dmabuf.scanout_idx = scanout_id;
    VirtioGpuDmaBuf* old_primary = g->dmabuf_primary[scanout_id];
    g->dmabuf_primary[scanout_id] = &dmabuf;
    ZovaConsole* con = g->scanout[scanout_id].con;
    zova_console_resize(con, int(r.width.get()), int(r.height.get()));
    // The new buffer is announced before the old one is released, so the console has a buffer to
    // show throughout.
    dpy_notify_gl_dmabuf(con, &dmabuf.buf);
    if (old_primary) {
        dpy_notify_gl_dmabuf_release(g->scanout[old_primary->scanout_idx].con, &old_primary->buf);
        // Matched by address, because two entries can hold equal values. The pointer is dead after
        // this line.
        g->dmabuf_bufs.remove_if([&](const VirtioGpuDmaBuf& d) { return &d == old_primary; });
    }
    return true;
}

// Makes a resource whose pixels are the guest's own pages. There is no host image: what it costs
// the host is its records and those of its pieces, so only bookkeeping is charged and hostmem
// stays as it is.
void virtio_gpu_resource_create_blob(VirtioGpu* g, VirtioGpuCtrlCommand* cmd) {
    if (!virtio_gpu_blob_enabled(g)) {
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return;
    }
    struct virtio_gpu_resource_create_blob cblob;
    if (!virtio_gpu_fill_cmd(cmd, &cblob, "virtio_gpu_resource_create_blob")) {
        return;
    }
    trace_virtio_gpu_cmd_res_create_blob(uint32_t(cblob.resource_id), int64_t(cblob.size.get()));
    if (cblob.resource_id == 0) {
        log_guest_error("virtio_gpu_resource_create_blob: resource id 0 is not allowed\n");
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        return;
    }
    if (cblob.blob_mem != VIRTIO_GPU_BLOB_MEM_GUEST && cblob.blob_flags != VIRTIO_GPU_BLOB_FLAG_USE_SHAREABLE) {
        log_guest_error("virtio_gpu_resource_create_blob: invalid memory type\n");
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return;
    }
    if (virtio_gpu_find_resource(g, cblob.resource_id)) {
        log_guest_error("virtio_gpu_resource_create_blob: resource already exists %d\n", int(cblob.resource_id));
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        return;
    }
    // The record's share is tested before any page is mapped, so this failure has nothing to undo.
    // The mapping call tests and counts the pieces.
    if (!bookkeeping_fits(g, RESOURCE_BOOKKEEPING)) {
        log_guest_error("virtio_gpu_resource_create_blob: no host memory left for resource %d\n",
                        int(cblob.resource_id));
        cmd->error = VIRTIO_GPU_RESP_ERR_OUT_OF_MEMORY;
        return;
    }
    VirtioGpuResource res;
    res.resource_id = cblob.resource_id;
    res.blob_size = cblob.size;
    // Unlike a 2D resource, a blob gets its backing in the same command; the page list follows the
    // fixed part.
    if (!virtio_gpu_create_mapping_iov(g, cblob.nr_entries, sizeof(cblob), cmd, &res.addrs, &res.iov)) {
        cmd->error = VIRTIO_GPU_RESP_ERR_UNSPEC;
        return;
    }
    // The blob may not reach past its backing, which is all the device may read.
    uint64_t backing = 0;
    // Sums what was really mapped. Two entries of 4096 bytes back a blob of up to 8192 bytes, and
    // 8193 is refused. This is what later lets the scanout check rely on blob_size alone.
    for (const VirtioGpuMapping& piece : res.iov) {
        backing += piece.len;
    }
    if (res.blob_size > backing) {
        log_guest_error("virtio_gpu_resource_create_blob: blob size %lu beyond its backing of %lu\n",
                        uint64_t(res.blob_size), backing);
        // The mapping call has already counted these pieces, and the resource never reaches the
        // list, so both the count and the mappings must be undone by hand, the count first.
        g->bookkeeping -= backing_bookkeeping(res.iov);
        virtio_gpu_cleanup_mapping_iov(g, res.iov);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return;
    }
    // Done only once the size is known to lie within the backing, and before the resource is moved
    // into the list.
    virtio_gpu_blob_map(&res);
    g->bookkeeping += RESOURCE_BOOKKEEPING;
    virtio_gpu_resource_insert(g, std::move(res));
}

// Like virtio_gpu_set_scanout, but the layout comes from the command, since a blob is plain memory
// without format, size or stride. All of it is the guest's word and is checked against the blob's
// size.
void virtio_gpu_set_scanout_blob(VirtioGpu* g, VirtioGpuCtrlCommand* cmd) {
    if (!virtio_gpu_blob_enabled(g)) {
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return;
    }
    struct virtio_gpu_set_scanout_blob ss;
    if (!virtio_gpu_fill_cmd(cmd, &ss, "virtio_gpu_set_scanout_blob")) {
        return;
    }
    trace_virtio_gpu_cmd_set_scanout_blob(int(ss.scanout_id.get()), uint32_t(ss.resource_id), int(ss.r.width.get()),
                                          int(ss.r.height.get()), int(ss.r.x.get()), int(ss.r.y.get()));
    if (ss.scanout_id >= g->conf.max_outputs) {
        log_guest_error("virtio_gpu_set_scanout_blob: illegal scanout id specified %d", int(ss.scanout_id));
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_SCANOUT_ID;
        return;
    }
    if (ss.resource_id == 0) {
        virtio_gpu_scanout_disable(g, ss.scanout_id);
        return;
    }
    VirtioGpuResource* res =
        virtio_gpu_lookup_resource(g, ss.resource_id, true, "virtio_gpu_set_scanout_blob", &cmd->error);
    if (!res) {
        return;
    }
    VirtioGpuFramebuffer fb{};
    fb.format = virtio_gpu_get_pixman_format(ss.format);
    if (!fb.format) {
        log_guest_error("virtio_gpu_set_scanout_blob: host couldn't handle guest format %d\n", int(ss.format));
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return;
    }
    // A surface over the blob takes lines of whole 32-bit words, and a stride that fits the image library's int.
    if (ss.strides[0] % 4 || ss.strides[0] > uint32_t(INT32_MAX)) {
        log_guest_error("virtio_gpu_set_scanout_blob: invalid stride %u\n", uint32_t(ss.strides[0]));
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return;
    }
    // Matches the format table, where each entry has 32 bits per pixel.
    fb.bytes_pp = 4;
    fb.width = ss.width;
    fb.height = ss.height;
    fb.stride = ss.strides[0];
    fb.offset = ss.offsets[0] + ss.r.x * fb.bytes_pp + ss.r.y * fb.stride;
    // The end of the last line shown. The last line counts only its visible pixels, not a full
    // stride: 1280 by 800 at offset 0 with a stride of 5120 ends at 5120 * 799 + 5120 = 4096000.
    // It starts from fb.offset, the same value that later gives the surface its address, so the
    // check covers what is really read.
    const uint64_t fbend = uint64_t(fb.offset) + uint64_t(fb.stride) * uint64_t(uint32_t(ss.r.height - 1)) +
                           uint64_t(fb.bytes_pp) * ss.r.width;
    if (res->blob_size < fbend) {
        log_guest_error("virtio_gpu_set_scanout_blob: fb end out of range\n");
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return;
    }
    virtio_gpu_do_set_scanout(g, ss.scanout_id, fb, res, ss.r, &cmd->error);
}

// ---- Cursor ----

void virtio_gpu_update_cursor_data(VirtioGpu* g, VirtioGpuScanout* s, uint32_t resource_id) {
    // Fills the scanout's cursor with a resource's pixels. On each failure it returns quietly and
    // the cursor keeps the pixels it had. The caller must have created current_cursor.
    VirtioGpuResource* res =
        virtio_gpu_lookup_resource(g, resource_id, false, "virtio_gpu_update_cursor_data", nullptr);
    if (!res) {
        return;
    }
    const size_t cursor_bytes = size_t(CURSOR_SIZE) * CURSOR_SIZE * sizeof(uint32_t);
    if (res->blob_size) {
        // The copy below reads a fixed 64 by 64 pixels, so a smaller blob would be read past its
        // end.
        if (res->blob_size < cursor_bytes || !res->blob) {
            return;
        }
        std::memcpy(s->current_cursor->data, res->blob, cursor_bytes);
        return;
    }
    // A blob of size 0 has neither blob data nor an image.
    if (!res->image) {
        return;
    }
    // Only an image of exactly the cursor's size is taken, so that source and destination have the
    // same number of pixels and one copy is enough.
    if (pixman_image_get_width(res->image) != s->current_cursor->width ||
        pixman_image_get_height(res->image) != s->current_cursor->height) {
        return;
    }
    const size_t pixels = size_t(s->current_cursor->width) * size_t(s->current_cursor->height);
    std::memcpy(s->current_cursor->data, pixman_image_get_data(res->image), pixels * sizeof(uint32_t));
}

// Carries out one cursor command, from the cursor queue or from the migration load. An update
// replaces shape, hot spot and position; a move changes only the position.
void virtio_gpu_cursor_apply(VirtioGpu* g, const virtio_gpu_update_cursor* cursor) {
    // Checked before the index is used. The command is dropped without a log line, and its element
    // still goes back to the guest.
    if (cursor->pos.scanout_id >= g->conf.max_outputs) {
        return;
    }
    VirtioGpuScanout* s = &g->scanout[cursor->pos.scanout_id];
    const bool move = cursor->hdr.type == VIRTIO_GPU_CMD_MOVE_CURSOR;
    trace_virtio_gpu_update_cursor(int(cursor->pos.scanout_id.get()), int(cursor->pos.x.get()),
                                   int(cursor->pos.y.get()), move ? "move" : "update", uint32_t(cursor->resource_id));
    if (!move) {
        // Made on the first update and then reused, so a scanout that never has a cursor costs
        // nothing.
        if (!s->current_cursor) {
            s->current_cursor = cursor_create(CURSOR_SIZE, CURSOR_SIZE);
        }
        s->current_cursor->hot_x = int(cursor->hot_x.get());
        s->current_cursor->hot_y = int(cursor->hot_y.get());
        if (cursor->resource_id > 0) {
            // Goes through the class, so a derived device that keeps its pixels elsewhere can
            // fetch them in its own way.
            VIRTIO_GPU_GET_CLASS(g)->update_cursor_data(g, s, cursor->resource_id);
        }
        dpy_notify_cursor_image(s->con, s->current_cursor);
        // The whole command is kept, because migration saves the cursor from it and rebuilds the
        // shape from the resource id.
        s->cursor = *cursor;
    } else {
        // Only the position is taken over. Storing the whole move command would overwrite the
        // resource id and hot spot of the last update.
        s->cursor.pos.x = cursor->pos.x;
        s->cursor.pos.y = cursor->pos.y;
    }
    // The last argument says whether the command names a resource, so an update with resource id 0
    // turns the pointer off while its pixels are kept.
    dpy_notify_pointer(s->con, int(cursor->pos.x.get()), int(cursor->pos.y.get()), cursor->resource_id != 0);
}

// Serves the cursor queue to its end. These commands do not wait in cmdq and are not held back by
// a blocked renderer.
void virtio_gpu_handle_cursor(VirtioGpu* g, VirtQueue* vq) {
    if (!virtio_queue_ready(vq)) {
        return;
    }
    VirtQueueRun run(g, vq);
    while (VirtQueueElement* elem = run.pop(sizeof(VirtQueueElement))) {
        virtio_gpu_update_cursor cursor_info;
        const size_t s =
            iov_to_buf_full(std::span(elem->out_segments, elem->out_num), 0, &cursor_info, sizeof(cursor_info));
        if (s != sizeof(cursor_info)) {
            log_guest_error("virtio_gpu_handle_cursor: cursor size incorrect %zu vs %zu\n", s, sizeof(cursor_info));
        } else {
            virtio_gpu_cursor_apply(g, &cursor_info);
        }
        // Returned with length 0, as cursor commands have no reply. One of the wrong size goes
        // back as well, or its descriptors would be lost to the driver.
        virtqueue_push(vq, elem, 0);
        virtio_notify(g, vq);
        virtqueue_element_free(elem);
    }
}

// ---- The command queue ----

void virtio_gpu_dispatch_cmd(VirtioGpu* g, VirtioGpuCtrlCommand* cmd) {
    // The type is the guest's number. A handler shows its result through the command: finished
    // after its own reply, error after a failure, and neither after a plain success.
    switch (cmd->cmd_hdr.type) {
    case VIRTIO_GPU_CMD_GET_DISPLAY_INFO: virtio_gpu_get_display_info(g, cmd); break;
    case VIRTIO_GPU_CMD_GET_EDID: virtio_gpu_get_edid(g, cmd); break;
    case VIRTIO_GPU_CMD_RESOURCE_CREATE_2D: virtio_gpu_resource_create_2d(g, cmd); break;
    case VIRTIO_GPU_CMD_RESOURCE_UNREF: virtio_gpu_resource_unref(g, cmd); break;
    case VIRTIO_GPU_CMD_RESOURCE_FLUSH: virtio_gpu_resource_flush(g, cmd); break;
    case VIRTIO_GPU_CMD_TRANSFER_TO_HOST_2D: virtio_gpu_transfer_to_host_2d(g, cmd); break;
    case VIRTIO_GPU_CMD_SET_SCANOUT: virtio_gpu_set_scanout(g, cmd); break;
    case VIRTIO_GPU_CMD_RESOURCE_ATTACH_BACKING: virtio_gpu_resource_attach_backing(g, cmd); break;
    case VIRTIO_GPU_CMD_RESOURCE_DETACH_BACKING: virtio_gpu_resource_detach_backing(g, cmd); break;
    case VIRTIO_GPU_CMD_RESOURCE_CREATE_BLOB: virtio_gpu_resource_create_blob(g, cmd); break;
    case VIRTIO_GPU_CMD_SET_SCANOUT_BLOB: virtio_gpu_set_scanout_blob(g, cmd); break;
    default: cmd->error = VIRTIO_GPU_RESP_ERR_UNSPEC; break;
    }
}

// Runs one command and answers it unless it has to wait. run_cmdq starts nothing while the
// renderer is blocked, so a command found blocked at the end is the one during which the block
// began; it stays unfinished and its caller puts it on the fence list.
void virtio_gpu_simple_process_cmd(VirtioGpu* g, VirtioGpuCtrlCommand* cmd) {
    if (!virtio_gpu_fill_cmd(cmd, &cmd->cmd_hdr, "virtio_gpu_simple_process_cmd")) {
        // Answered at once with an error: left for a flush that a display without GL never makes, such commands
        // would hold their descriptors until the ring is full and the driver waits for ever. What was read of
        // the header is no fence to echo.
        cmd->cmd_hdr = {};
    } else {
        virtio_gpu_dispatch_cmd(g, cmd);
    }
    if (!cmd->finished && !g->renderer_blocked) {
        // An error of 0 means success. Handlers that sent their own reply have set finished and do
        // not get here.
        virtio_gpu_ctrl_response_type(g, cmd, cmd->error ? cmd->error : uint32_t(VIRTIO_GPU_RESP_OK_NODATA));
    }
}

// Runs waiting commands in order until the queue is empty or the renderer blocks. What remains is
// taken up by virtio_gpu_handle_gl_flushed when the block ends.
void virtio_gpu_run_cmdq(VirtioGpu* g) {
    // Handling a command can lead back here through the console layer. The inner call leaves the
    // work to the outer loop, which keeps commands in order and stops the one at the front from
    // being run twice.
    if (g->processing_cmdq) {
        return;
    }
    g->processing_cmdq = true;
    VirtioGpuClass* vgc = VIRTIO_GPU_GET_CLASS(g);
    while (!g->cmdq.empty()) {
        // Tested before each command, because the one just run may have caused the block.
        if (g->renderer_blocked) {
            break;
        }
        VirtioGpuCtrlCommand* cmd = g->cmdq.front();
        vgc->process_cmd(g, cmd);
        g->cmdq.pop_front();
        // An unfinished command has not been answered, so it and its element must be kept.
        // inflight counts exactly those on the fence list.
        if (!cmd->finished) {
            g->fenceq.push_back(cmd);
            g->inflight++;
        } else {
            virtio_gpu_free_cmd(cmd);
        }
    }
    g->processing_cmdq = false;
}

// Answers the commands that were held back, oldest first, each with plain success.
void virtio_gpu_process_fenceq(VirtioGpu* g) {
    while (!g->fenceq.empty()) {
        VirtioGpuCtrlCommand* cmd = g->fenceq.front();
        trace_virtio_gpu_fence_resp(uint64_t(cmd->cmd_hdr.fence_id));
        virtio_gpu_ctrl_response_type(g, cmd, VIRTIO_GPU_RESP_OK_NODATA);
        g->fenceq.pop_front();
        virtio_gpu_free_cmd(cmd);
        g->inflight--;
    }
}

void virtio_gpu_handle_gl_flushed(VirtioGpu* g) {
    // The held commands came before those still in cmdq, so they are answered first; the replies
    // then leave in the order the guest sent the commands.
    virtio_gpu_process_fenceq(g);
    virtio_gpu_run_cmdq(g);
}

// Takes all that the queue holds into cmdq before running any of it. Commands can thus gather in
// cmdq while the renderer is blocked.
void virtio_gpu_handle_ctrl(VirtioGpu* g, VirtQueue* vq) {
    if (!virtio_queue_ready(vq)) {
        return;
    }
    while (VirtQueueElement* elem = virtqueue_pop(vq, sizeof(VirtQueueElement))) {
        auto* cmd = new VirtioGpuCtrlCommand;
        cmd->elem = elem;
        cmd->vq = vq;
        g->cmdq.push_back(cmd);
    }
    virtio_gpu_run_cmdq(g);
}

// A notification does no work itself but leaves it to the bottom half, which empties the queue
// when it runs.
void virtio_gpu_handle_ctrl_cb(VirtIODevice* vdev, VirtQueue*) { bh_schedule(VIRTIO_GPU(vdev)->ctrl_bh); }

void virtio_gpu_handle_cursor_cb(VirtIODevice* vdev, VirtQueue*) { bh_schedule(VIRTIO_GPU(vdev)->cursor_bh); }

// Goes through the class so that a derived device can put its own handler in place of
// virtio_gpu_handle_ctrl.
void virtio_gpu_ctrl_bh(VirtioGpu* g) { VIRTIO_GPU_GET_CLASS(g)->handle_ctrl(g, g->ctrl_vq); }

void virtio_gpu_cursor_bh(VirtioGpu* g) { virtio_gpu_handle_cursor(g, g->cursor_vq); }

// ---- Life cycle ----

void virtio_gpu_device_realize(VirtioGpu* g, Error** errp) {
    // Refused at start-up, since a guest that was offered blobs could not have them shown through
    // a dmabuf later.
    if (virtio_gpu_blob_enabled(g) && !virtio_gpu_udmabuf_usable()) {
        error_set_msg(errp, "cannot enable blob resources without udmabuf");
        return;
    }
    if (virtio_gpu_blob_enabled(g)) {
        // The stream has no form for blobs, which have no image to save.
        error_set_msg(&g->migration_blocker, "virtio-gpu with blob resources cannot be migrated");
        // Registered before the base device is realized, so a failure there has this to undo. If
        // the registration itself fails, the pointer is cleared so that nothing later tries to
        // remove a blocker that was never added.
        if (run_control_hooks.migration_blocker_add(g->migration_blocker, errp) < 0) {
            error_destroy(g->migration_blocker);
            g->migration_blocker = nullptr;
            return;
        }
    }
    if (!virtio_gpu_base_device_realize(g, virtio_gpu_handle_ctrl_cb, virtio_gpu_handle_cursor_cb, errp)) {
        // Takes back the blob blocker.
        virtio_gpu_base_device_unrealize(g);
        return;
    }
    // The queues exist only once the base device is realized. Queue 0 carries control commands and
    // queue 1 the cursor; the reset and unrealize code use the same numbers.
    g->ctrl_vq = virtio_get_queue(g, 0);
    g->cursor_vq = virtio_get_queue(g, 1);
    // The guard ties the bottom half to this device, so that its own memory accesses cannot lead
    // back into it.
    g->ctrl_bh = main_loop_bh_create({virtio_gpu_ctrl_bh, g}, "virtio_gpu_ctrl_bh", &g->mem_reentrancy_guard);
    g->cursor_bh = main_loop_bh_create({virtio_gpu_cursor_bh, g}, "virtio_gpu_cursor_bh", &g->mem_reentrancy_guard);
}

void virtio_gpu_device_unrealize(VirtioGpu* g) {
    // The bottom halves go first: one that was still pending would otherwise run on a queue that
    // has been deleted.
    g->ctrl_bh.reset();
    g->cursor_bh.reset();
    virtio_gpu_base_device_unrealize(g);
    virtio_del_queue(g, 1);
    virtio_del_queue(g, 0);
    virtio_cleanup(g);
}

// Returns the device to its state before the first command. Waiting commands are freed without a
// reply, since the guest has given up the queues they came from.
void virtio_gpu_reset(VirtioGpu* g) {
    while (!g->reslist.empty()) {
        // Each resource goes through the full drop and not through a plain clear of the list, so
        // mappings, images and scanouts are released and both counters come back down.
        virtio_gpu_resource_drop(g, g->reslist.begin());
    }
    for (VirtioGpuCtrlCommand* cmd : g->cmdq) {
        virtio_gpu_free_cmd(cmd);
    }
    g->cmdq.clear();
    for (VirtioGpuCtrlCommand* cmd : g->fenceq) {
        virtio_gpu_free_cmd(cmd);
        // Only commands on the fence list were counted in inflight; those in cmdq were not.
        g->inflight--;
    }
    g->fenceq.clear();
    virtio_gpu_base_reset_scanouts(g);
}

/// A reset of the control queue lets go of the commands taken from it that wait for the renderer or for their
/// fence, so that none of them is answered in the queue that the driver sets up after it.
void virtio_gpu_queue_reset(VirtioGpu* g, uint32_t n) {
    VirtQueue* vq = virtio_get_queue(g, int(n));
    const auto drop_from = [&](std::deque<VirtioGpuCtrlCommand*>& commands, bool fenced) {
        std::erase_if(commands, [&](VirtioGpuCtrlCommand* cmd) {
            // Only commands taken from the queue being reset are dropped, and those of another
            // queue stay in place.
            if (cmd->vq != vq) {
                return false;
            }
            // Gives up the element without putting it in the used ring, as no reply may appear
            // there. It must come before the free, which destroys the element.
            virtqueue_detach_element(vq, cmd->elem, 0);
            virtio_gpu_free_cmd(cmd);
            if (fenced) {
                g->inflight--;
            }
            return true;
        });
    };
    drop_from(g->cmdq, false);
    drop_from(g->fenceq, true);
}

// The configuration and feature hooks add nothing to the base device; they exist to give its
// functions the signatures that this class's table needs.
void virtio_gpu_get_config(VirtioGpu* g, uint8_t* config) { virtio_gpu_base_get_config(g, config); }
void virtio_gpu_set_config(VirtioGpu* g, const uint8_t* config) { virtio_gpu_base_set_config(g, config); }
uint64_t virtio_gpu_get_features(VirtioGpu* g, uint64_t features, Error** errp) {
    return virtio_gpu_base_get_features(g, features, errp);
}
void virtio_gpu_set_features(VirtioGpu* g, uint64_t features) { virtio_gpu_base_set_features(g, features); }

// ---- Tables and type ----

constexpr Property virtio_gpu_properties[] = {
    PROPERTY(VirtioGpu, conf.max_outputs, "max_outputs", uint32_t(1)),
    PROPERTY_BIT(VirtioGpu, conf.flags, "edid", VIRTIO_GPU_FLAG_EDID_ENABLED, true),
    PROPERTY(VirtioGpu, conf.xres, "xres", uint32_t(1280)),
    PROPERTY(VirtioGpu, conf.yres, "yres", uint32_t(800)),
    PROPERTY_AS(VirtioGpu, max_hostmem, "max_hostmem", zdev_prop_size, uint64_t(256) << 20),
    PROPERTY_BIT(VirtioGpu, conf.flags, "blob", VIRTIO_GPU_FLAG_BLOB_ENABLED, false),
};

// ---- Migration ----

int virtio_gpu_get_le32(ZOVAFile* f, le32* value) {
    *value = zova_file_get_be32(f);
    return 0;
}

int virtio_gpu_put_le32(ZOVAFile* f, le32* value) {
    zova_file_put_be32(f, *value);
    return 0;
}

// Needed for the saved cursor command, whose fields are le32 as the guest wrote them and not plain
// integers.
constexpr auto vmstate_info_le32 = vmstate_info<virtio_gpu_get_le32, virtio_gpu_put_le32>("uint32");

// The order of these entries is the order in the stream, so moving or adding one changes the
// format. The cursor's pixels are not here: they are fetched from its resource again after the
// load.
constexpr VMStateField virtio_gpu_one_scanout_fields[] = {
    VMSTATE(VirtioGpuScanout, resource_id),
    VMSTATE(VirtioGpuScanout, width),
    VMSTATE(VirtioGpuScanout, height),
    VMSTATE(VirtioGpuScanout, x),
    VMSTATE(VirtioGpuScanout, y),
    VMSTATE_AS(VirtioGpuScanout, cursor.resource_id, vmstate_info_le32),
    VMSTATE_AS(VirtioGpuScanout, cursor.hot_x, vmstate_info_le32),
    VMSTATE_AS(VirtioGpuScanout, cursor.hot_y, vmstate_info_le32),
    VMSTATE_AS(VirtioGpuScanout, cursor.pos.x, vmstate_info_le32),
    VMSTATE_AS(VirtioGpuScanout, cursor.pos.y, vmstate_info_le32),
};
constexpr VMStateDescription vmstate_virtio_gpu_scanout{
    .name = "virtio-gpu-one-scanout", .version_id = 1, .fields = virtio_gpu_one_scanout_fields};

// The number of outputs is compared before the scanouts are read, since it also says how many
// records follow; both sides must have been set up with the same max_outputs.
constexpr VMStateField virtio_gpu_scanouts_fields[] = {
    vmstate_shape::value<MEMBER_TYPE(VirtioGpu, enable)>("parent_obj.enable", offsetof(VirtioGpu, enable)),
    vmstate_shape::equal<MEMBER_TYPE(VirtioGpu, conf.max_outputs)>("parent_obj.conf.max_outputs",
                                                                   offsetof(VirtioGpu, conf.max_outputs)),
    vmstate_shape::counted<MEMBER_TYPE(VirtioGpu, conf.max_outputs)>(
        vmstate_shape::record<MEMBER_TYPE(VirtioGpu, scanout)>("parent_obj.scanout", offsetof(VirtioGpu, scanout),
                                                               vmstate_virtio_gpu_scanout),
        offsetof(VirtioGpu, conf.max_outputs)),
};
constexpr VMStateDescription vmstate_virtio_gpu_scanouts{
    .name = "virtio-gpu-scanouts", .version_id = 1, .fields = virtio_gpu_scanouts_fields};

// Writes each resource as id, width, height, format and piece count, then an address and length
// per piece, then the image's bytes. virtio_gpu_restore reads the same order, so the two must
// change together. Each resource must have an image; the migration blocker set in realize keeps
// blobs from getting here.
int virtio_gpu_save(ZOVAFile* f, VirtioGpu* g) {
    // Commands run as soon as they are collected.
    assert(g->cmdq.empty());
    for (VirtioGpuResource& res : g->reslist) {
        zova_file_put_be32(f, res.resource_id);
        zova_file_put_be32(f, res.width);
        zova_file_put_be32(f, res.height);
        zova_file_put_be32(f, res.format);
        // Pieces are saved as they were mapped, not as the guest listed them. An entry that was
        // split in two counts as two here.
        zova_file_put_be32(f, uint32_t(res.iov.size()));
        for (size_t i = 0; i < res.iov.size(); i++) {
            // Guest addresses are saved because the host pointers in iov mean nothing to another
            // process.
            zova_file_put_be64(f, res.addrs[i]);
            zova_file_put_be32(f, uint32_t(res.iov[i].len));
        }
        // No size is written: the reader works out the same number from the format, width and
        // height.
        const size_t size = size_t(pixman_image_get_stride(res.image)) * size_t(pixman_image_get_height(res.image));
        zova_file_put_buffer(f, std::span(reinterpret_cast<const uint8_t*>(pixman_image_get_data(res.image)), size));
    }
    // Works as an end mark because no resource can be created with id 0.
    zova_file_put_be32(f, 0);  // end of the resources
    return vmstate_save_state_current(f, &vmstate_virtio_gpu_scanouts, g);
}

// Rebuilds the resources, then the scanouts, then what the consoles show. The stream is checked
// like guest input, and a bad value ends the load with -EINVAL.
int virtio_gpu_restore(ZOVAFile* f, VirtioGpu* g) {
    // Both counters start at zero and grow with each resource below, so they end up matching the
    // loaded list and not what the device had before.
    g->hostmem = 0;
    g->bookkeeping = 0;
    uint32_t resource_id = zova_file_get_be32(f);
    while (resource_id != 0) {
        // A repeated id would put a second resource in the list that the index could not reach.
        if (virtio_gpu_find_resource(g, resource_id)) {
            return -EINVAL;
        }
        VirtioGpuResource res;
        res.resource_id = resource_id;
        res.width = zova_file_get_be32(f);
        res.height = zova_file_get_be32(f);
        res.format = zova_file_get_be32(f);
        const uint32_t count = zova_file_get_be32(f);
        const pixman_format_code_t pformat = virtio_gpu_get_pixman_format(res.format);
        // At most 16384 * 16 = 262144 pieces are accepted, and this is tested before the two
        // vectors are sized by the count.
        if (!pformat || count > VIRTIO_GPU_MAX_MAPPING_ENTRIES * 16) {
            return -EINVAL;
        }
        // The stream names the image's size before its bytes: it gets what the guest would have got, no more,
        // with its backing's bookkeeping on top.
        res.hostmem = virtio_gpu_image_bytes(res.width, res.height, PIXMAN_FORMAT_BPP(pformat));
        // The pieces' share can be tested before they are mapped, since each saved piece must come
        // back as exactly one piece.
        if (!virtio_gpu_image_fits(g, res, RESOURCE_BOOKKEEPING + uint64_t(count) * BACKING_PIECE_BOOKKEEPING)) {
            return -EINVAL;
        }
        std::vector<uint32_t> lengths(count);
        res.addrs.resize(count);
        for (uint32_t i = 0; i < count; i++) {
            res.addrs[i] = zova_file_get_be64(f);
            lengths[i] = zova_file_get_be32(f);
        }
        res.image = pixman_image_create_bits(pformat, int(res.width), int(res.height), nullptr, 0);
        if (!res.image) {
            return -EINVAL;
        }
        const size_t size = size_t(pixman_image_get_stride(res.image)) * size_t(pixman_image_get_height(res.image));
        // The pixels are in the stream right after the piece list, so they must be read before any
        // mapping is tried.
        zova_file_get_buffer(f, std::span(reinterpret_cast<uint8_t*>(pixman_image_get_data(res.image)), size));
        for (uint32_t i = 0; i < count; i++) {
            std::span<uint8_t> map =
                address_space_map_range(g->dma_address_space, res.addrs[i], lengths[i], false, MEMTXATTRS_UNSPECIFIED);
            // As when the guest attached it, a backing is RAM: a device's registers would hold the shared bounce
            // buffer for as long as the resource lives.
            ram_addr_t ram_offset;
            // A piece must map in one go at its full length. A shorter mapping would break the
            // pairing of addrs[i] with iov[i] that saving relies on.
            if (!map.data() || map.size() != lengths[i] || !memory_region_from_host_ptr(map.data(), &ram_offset)) {
                // The failed piece is not in res.iov yet and is unmapped on its own; the earlier
                // ones follow below. The resource is in no list, so its image must be released
                // here too.
                if (map.data()) {
                    address_space_unmap(g->dma_address_space, map.data(), false, map.size());
                }
                virtio_gpu_cleanup_mapping_iov(g, res.iov);
                pixman_image_unref(res.image);
                return -EINVAL;
            }
            res.iov.push_back({map.data(), map.size()});
        }
        // Counted only when the whole resource has loaded, with the same two sums that
        // virtio_gpu_resource_drop takes off later.
        g->hostmem += res.hostmem;
        g->bookkeeping += RESOURCE_BOOKKEEPING + backing_bookkeeping(res.iov);
        virtio_gpu_resource_insert(g, std::move(res));
        resource_id = zova_file_get_be32(f);
    }

    // Comes after the resources because the scanouts name them by id, and the loop below looks
    // those ids up.
    const int ret = vmstate_load_state(f, &vmstate_virtio_gpu_scanouts, g, 1);
    if (ret) {
        return ret;
    }
    for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
        VirtioGpuScanout* scanout = &g->scanout[i];
        // A scanout that was off on the source shows nothing and needs no surface.
        if (!scanout->resource_id) {
            continue;
        }
        VirtioGpuResource* res = virtio_gpu_find_resource(g, scanout->resource_id);
        if (!res || !res->image) {
            return -EINVAL;
        }
        // The scanout shows its saved rectangle of the resource, checked and built as SET_SCANOUT does.
        virtio_gpu_rect r{};
        r.x = uint32_t(scanout->x);
        r.y = uint32_t(scanout->y);
        r.width = scanout->width;
        r.height = scanout->height;
        // Forces a new surface. The loaded width and height already equal the rectangle, so an old
        // surface could otherwise pass for a match.
        scanout->ds = nullptr;
        uint32_t error = 0;
        // The stored position is signed, so a negative one is refused before an offset is worked
        // out from it.
        if (scanout->x < 0 || scanout->y < 0 ||
            !virtio_gpu_do_set_scanout(g, i, virtio_gpu_image_framebuffer(res, r), res, r, &error)) {
            return -EINVAL;
        }
        dpy_gfx_update_whole(scanout->con);
        if (scanout->cursor.resource_id) {
            const virtio_gpu_update_cursor saved = scanout->cursor;
            // Played back as if the guest had sent an update, which creates the cursor, copies its
            // pixels and sets the position. The command type and scanout number are not in the
            // stream and are filled in here.
            virtio_gpu_update_cursor update = saved;
            update.hdr.type = VIRTIO_GPU_CMD_UPDATE_CURSOR;
            update.pos.scanout_id = i;
            virtio_gpu_cursor_apply(g, &update);
        }
        res->scanout_bitmask |= 1u << i;
    }
    return 0;
}

// The load function comes first and the save function second, as in vmstate_info_le32.
constexpr auto vmstate_info_virtio_gpu = vmstate_info<virtio_gpu_restore, virtio_gpu_save>("virtio-gpu");

// The common virtio state, with its queues, is loaded before the resources and scanouts.
constexpr VMStateField virtio_gpu_fields[] = {
    VMSTATE_VIRTIO_DEVICE(VirtioGpu),
    VMSTATE_WHOLE(VirtioGpu, "virtio-gpu", vmstate_info_virtio_gpu),
};
constexpr VMStateDescription vmstate_virtio_gpu{
    .name = "virtio-gpu", .version_id = 1, .minimum_version_id = 1, .fields = virtio_gpu_fields};

// Fills the table through which the base device and the queue code reach this device. Calls to
// handle_ctrl, process_cmd and update_cursor_data go through it in this code too, so a derived
// class can replace those steps and keep the rest.
void virtio_gpu_class_init(VirtioGpuClass* vgc) {
    vgc->handle_ctrl = hook<virtio_gpu_handle_ctrl>;
    vgc->process_cmd = hook<virtio_gpu_simple_process_cmd>;
    vgc->update_cursor_data = hook<virtio_gpu_update_cursor_data>;
    vgc->gl_flushed = hook<virtio_gpu_handle_gl_flushed>;
    vgc->realize = hook<virtio_gpu_device_realize>;
    vgc->unrealize = hook<virtio_gpu_device_unrealize>;
    vgc->reset = hook<virtio_gpu_reset>;
    vgc->queue_reset = hook<virtio_gpu_queue_reset>;
    vgc->get_config = hook<virtio_gpu_get_config>;
    vgc->set_config = hook<virtio_gpu_set_config>;
    vgc->get_features = hook<virtio_gpu_get_features>;
    vgc->set_features = hook<virtio_gpu_set_features>;
    vgc->DeviceClass::vmsd = &vmstate_virtio_gpu;
    device_class_set_props(vgc, virtio_gpu_properties);
}

// A static object whose construction registers the type at program start, so nothing has to call
// it.
const TypeRegistration<VirtioGpu, VirtioGpuClass> virtio_gpu_type{{
    .name = TYPE_VIRTIO_GPU,
    .parent = TYPE_VIRTIO_GPU_BASE,
    .class_init = hook<virtio_gpu_class_init>,
}};

}  // namespace
}  // namespace zova
