// The virtio GPU devices: the abstract base that holds the configuration space, the scanouts and their
// consoles, and the display modes the user interface asks for; and the 2D device that executes the
// command set itself. Everything runs in the main-loop thread under the big lock: queue notifications only
// schedule bottom halves, which do the work.

#pragma once

#include <pixman.h>

#include <cstdint>
#include <deque>
#include <list>
#include <unordered_map>
#include <vector>

#include "base/async/bottom_half.h"
#include "base/util/byte_order.h"
#include "hw/virtio/virtio.h"
#include "ui/console.h"
#include "ui/cursor.h"

namespace zova {

inline constexpr char TYPE_VIRTIO_GPU_BASE[] = "virtio-gpu-base";
inline constexpr char TYPE_VIRTIO_GPU[] = "virtio-gpu-device";

// The virtio device ID, which the base passes to virtio_init; drivers match on it, so it cannot
// change.
inline constexpr uint16_t VIRTIO_ID_GPU = 16;
// Sizes the scanout arrays and the wire array pmodes, so raising it would change the length of the
// display information reply. Realize refuses a max_outputs above it, and the per-output int
// bitmasks need it to stay below the width of an int.
inline constexpr int VIRTIO_GPU_MAX_SCANOUTS = 16;

// Feature bits.
inline constexpr unsigned VIRTIO_GPU_F_VIRGL = 0;
inline constexpr unsigned VIRTIO_GPU_F_EDID = 1;
inline constexpr unsigned VIRTIO_GPU_F_RESOURCE_BLOB = 3;

// A bit of events_read in the configuration space; it stays set until the driver writes it back
// through events_clear.
inline constexpr uint32_t VIRTIO_GPU_EVENT_DISPLAY = 1 << 0;
// A bit of virtio_gpu_ctrl_hdr::flags; the fence_id beside it has meaning only when this is set.
inline constexpr uint32_t VIRTIO_GPU_FLAG_FENCE = 1 << 0;
// A value of blob_mem, to be compared for equality, whereas the next constant is a bit to be
// tested in blob_flags.
inline constexpr uint32_t VIRTIO_GPU_BLOB_MEM_GUEST = 1;
inline constexpr uint32_t VIRTIO_GPU_BLOB_FLAG_USE_SHAREABLE = 2;

// Bits of VirtioGpuConf::flags.
enum VirtioGpuBaseConfFlags : unsigned {
    // These are bit positions, not masks: virtio_gpu_flag shifts 1 by them, so EDID, at position
    // 3, is the value 8 in conf.flags. They are also unrelated to the feature bit numbers above,
    // where EDID is bit 1.
    VIRTIO_GPU_FLAG_VIRGL_ENABLED = 1,
    VIRTIO_GPU_FLAG_EDID_ENABLED = 3,
    VIRTIO_GPU_FLAG_DMABUF_ENABLED = 4,
    VIRTIO_GPU_FLAG_BLOB_ENABLED = 5,
};

// Command and response codes as they appear in virtio_gpu_ctrl_hdr::type. Entries without a value
// count up from the one before, so inserting or reordering one shifts the codes after it and
// breaks the protocol with the guest. For example, GET_EDID is the eleventh from 0x0100 and so is
// 0x010a.
enum VirtioGpuCtrlType : uint32_t {
    VIRTIO_GPU_CMD_GET_DISPLAY_INFO = 0x0100,
    VIRTIO_GPU_CMD_RESOURCE_CREATE_2D,
    VIRTIO_GPU_CMD_RESOURCE_UNREF,
    VIRTIO_GPU_CMD_SET_SCANOUT,
    VIRTIO_GPU_CMD_RESOURCE_FLUSH,
    VIRTIO_GPU_CMD_TRANSFER_TO_HOST_2D,
    VIRTIO_GPU_CMD_RESOURCE_ATTACH_BACKING,
    VIRTIO_GPU_CMD_RESOURCE_DETACH_BACKING,
    VIRTIO_GPU_CMD_GET_CAPSET_INFO,
    VIRTIO_GPU_CMD_GET_CAPSET,
    VIRTIO_GPU_CMD_GET_EDID,
    VIRTIO_GPU_CMD_RESOURCE_ASSIGN_UUID,
    VIRTIO_GPU_CMD_RESOURCE_CREATE_BLOB,
    VIRTIO_GPU_CMD_SET_SCANOUT_BLOB,

    // The cursor commands restart the count at 0x0300.
    VIRTIO_GPU_CMD_UPDATE_CURSOR = 0x0300,
    VIRTIO_GPU_CMD_MOVE_CURSOR,

    // Successful responses start at 0x1100, and the code tells the driver which record follows the
    // header.
    VIRTIO_GPU_RESP_OK_NODATA = 0x1100,
    VIRTIO_GPU_RESP_OK_DISPLAY_INFO,
    VIRTIO_GPU_RESP_OK_CAPSET_INFO,
    VIRTIO_GPU_RESP_OK_CAPSET,
    VIRTIO_GPU_RESP_OK_EDID,

    // Error responses start at 0x1200, which keeps them apart from the successful ones by range.
    VIRTIO_GPU_RESP_ERR_UNSPEC = 0x1200,
    VIRTIO_GPU_RESP_ERR_OUT_OF_MEMORY,
    VIRTIO_GPU_RESP_ERR_INVALID_SCANOUT_ID,
    VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID,
    VIRTIO_GPU_RESP_ERR_INVALID_CONTEXT_ID,
    VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER,
};

// ---- The guest's records ----

struct virtio_gpu_ctrl_hdr {
    // The le32 and le64 fields hold little-endian values whatever the host's byte order. The
    // assertions on the record sizes catch padding that would move fields away from where the
    // guest expects them.
    le32 type;
    le32 flags;
    le64 fence_id;
    le32 ctx_id;
    uint8_t ring_idx;
    uint8_t padding[3];
};
static_assert(sizeof(virtio_gpu_ctrl_hdr) == 24);

struct virtio_gpu_rect {
    le32 x;
    le32 y;
    le32 width;
    le32 height;
};
static_assert(sizeof(virtio_gpu_rect) == 16);

// The reply has a fixed length of 24 + 16 * 24 = 408 bytes, even when fewer outputs are
// configured; entries past max_outputs are left untouched by virtio_gpu_base_fill_modes.
struct virtio_gpu_resp_display_info {
    virtio_gpu_ctrl_hdr hdr;
    struct {
        virtio_gpu_rect r;
        le32 enabled;
        le32 flags;
    } pmodes[VIRTIO_GPU_MAX_SCANOUTS];
};
static_assert(sizeof(virtio_gpu_resp_display_info) == 408);

struct virtio_gpu_cmd_get_edid {
    virtio_gpu_ctrl_hdr hdr;
    le32 scanout;
    le32 padding;
};
static_assert(sizeof(virtio_gpu_cmd_get_edid) == 32);

// The size field tells how much of the fixed 1024-byte block is valid; virtio_gpu_base_build_edid
// sets it to the whole block.
struct virtio_gpu_resp_edid {
    virtio_gpu_ctrl_hdr hdr;
    le32 size;
    le32 padding;
    uint8_t edid[1024];
};
static_assert(sizeof(virtio_gpu_resp_edid) == 1056);

struct virtio_gpu_resource_create_2d {
    virtio_gpu_ctrl_hdr hdr;
    le32 resource_id;
    le32 format;
    le32 width;
    le32 height;
};
static_assert(sizeof(virtio_gpu_resource_create_2d) == 40);

struct virtio_gpu_resource_unref {
    virtio_gpu_ctrl_hdr hdr;
    le32 resource_id;
    le32 padding;
};
static_assert(sizeof(virtio_gpu_resource_unref) == 32);

struct virtio_gpu_set_scanout {
    virtio_gpu_ctrl_hdr hdr;
    virtio_gpu_rect r;
    le32 scanout_id;
    le32 resource_id;
};
static_assert(sizeof(virtio_gpu_set_scanout) == 48);

struct virtio_gpu_resource_flush {
    virtio_gpu_ctrl_hdr hdr;
    virtio_gpu_rect r;
    le32 resource_id;
    le32 padding;
};
static_assert(sizeof(virtio_gpu_resource_flush) == 48);

// The rectangle is in pixels of the resource, while offset is a byte position in its guest
// backing.
struct virtio_gpu_transfer_to_host_2d {
    virtio_gpu_ctrl_hdr hdr;
    virtio_gpu_rect r;
    le64 offset;
    le32 resource_id;
    le32 padding;
};
static_assert(sizeof(virtio_gpu_transfer_to_host_2d) == 56);

// A header for a variable-length request: nr_entries records of virtio_gpu_mem_entry follow it.
// The count comes from the guest and must be bounded before it sizes anything.
struct virtio_gpu_resource_attach_backing {
    virtio_gpu_ctrl_hdr hdr;
    le32 resource_id;
    le32 nr_entries;
};
static_assert(sizeof(virtio_gpu_resource_attach_backing) == 32);

struct virtio_gpu_mem_entry {
    le64 addr;
    le32 length;
    le32 padding;
};
static_assert(sizeof(virtio_gpu_mem_entry) == 16);

struct virtio_gpu_resource_detach_backing {
    virtio_gpu_ctrl_hdr hdr;
    le32 resource_id;
    le32 padding;
};
static_assert(sizeof(virtio_gpu_resource_detach_backing) == 32);

struct virtio_gpu_cursor_pos {
    le32 scanout_id;
    le32 x;
    le32 y;
    le32 padding;
};

// Both cursor commands use this record; a move needs only the position.
struct virtio_gpu_update_cursor {
    virtio_gpu_ctrl_hdr hdr;
    virtio_gpu_cursor_pos pos;
    le32 resource_id;
    le32 hot_x;
    le32 hot_y;
    le32 padding;
};
static_assert(sizeof(virtio_gpu_update_cursor) == 56);

// Like attach_backing, this is followed by nr_entries records of virtio_gpu_mem_entry, which
// describe the guest memory of the blob.
struct virtio_gpu_resource_create_blob {
    virtio_gpu_ctrl_hdr hdr;
    le32 resource_id;
    le32 blob_mem;
    le32 blob_flags;
    le32 nr_entries;
    le64 blob_id;
    le64 size;
};
static_assert(sizeof(virtio_gpu_resource_create_blob) == 56);

// A blob has no format or size of its own, so the scan-out must supply them, with a stride and an
// offset for up to four planes.
struct virtio_gpu_set_scanout_blob {
    virtio_gpu_ctrl_hdr hdr;
    virtio_gpu_rect r;
    le32 scanout_id;
    le32 resource_id;
    le32 width;
    le32 height;
    le32 format;
    le32 padding;
    le32 strides[4];
    le32 offsets[4];
};
static_assert(sizeof(virtio_gpu_set_scanout_blob) == 96);

// Kept in the device in guest byte order, so that virtio_gpu_base_get_config can copy it out
// unchanged.
struct virtio_gpu_config {
    le32 events_read;
    le32 events_clear;
    le32 num_scanouts;
    le32 num_capsets;
};
static_assert(sizeof(virtio_gpu_config) == 16);

// ---- The base device ----

struct VirtioGpuScanout {
    // Created at realize for outputs below max_outputs and null for the rest. A reset keeps it.
    ZovaConsole* con = nullptr;
    DisplaySurface* ds = nullptr;
    uint32_t width = 0, height = 0;
    int32_t x = 0, y = 0;
    // Zero means that no resource is shown, the state a reset returns to; zero therefore cannot
    // serve as the id of a real resource.
    uint32_t resource_id = 0;
    virtio_gpu_update_cursor cursor{};
    ZovaCursor* current_cursor = nullptr;
};

// What the user interface wants for an output, as opposed to VirtioGpuScanout, which holds what
// the guest has set. The guest learns of it through the display information and the EDID.
struct VirtioGpuRequestedState {
    uint16_t width_mm = 0, height_mm = 0;
    uint32_t width = 0, height = 0;
    uint32_t refresh_rate = 0;
    int32_t x = 0, y = 0;
};

struct VirtioGpuConf {
    uint32_t max_outputs = 1;
    uint32_t flags = 0;
    // The size offered for output 0 until the user interface reports one; the other outputs start
    // disabled.
    uint32_t xres = 1280;
    uint32_t yres = 800;
};

struct VirtioGpuBase : VirtIODevice {
    Error* migration_blocker = nullptr;  ///< Only with 3D rendering.
    VirtioGpuConf conf;
    virtio_gpu_config virtio_config{};
    const GraphicHwOps* hw_ops = nullptr;
    // Counts nested blocks from the console layer, so rendering may resume only when it is back at
    // zero.
    int renderer_blocked = 0;
    int enable = 0;
    VirtioGpuScanout scanout[VIRTIO_GPU_MAX_SCANOUTS];
    // Bit i is set while output i has a nonzero requested width and height; realize starts it at
    // 1, for output 0 alone.
    int enabled_output_bitmask = 0;
    VirtioGpuRequestedState req_state[VIRTIO_GPU_MAX_SCANOUTS];
};

struct VirtioGpuBaseClass : VirtioDeviceClass {
    // Optional: called when the last block on the renderer is lifted, and skipped when null.
    void (*gl_flushed)(VirtioGpuBase* g) = nullptr;
};

inline constexpr ObjectCast<VirtioGpuBase> VIRTIO_GPU_BASE{TYPE_VIRTIO_GPU_BASE};
inline constexpr ClassCast<VirtioGpuBaseClass> VIRTIO_GPU_BASE_CLASS{TYPE_VIRTIO_GPU_BASE};
inline constexpr ClassOf<VirtioGpuBaseClass> VIRTIO_GPU_BASE_GET_CLASS{TYPE_VIRTIO_GPU_BASE};

// Returns false with errp set on failure. The control queue is added before the cursor queue, and
// that order gives them their indices 0 and 1, which the guest relies on.
bool virtio_gpu_base_device_realize(VirtioGpuBase* g, VirtIOHandleOutput ctrl_cb, VirtIOHandleOutput cursor_cb,
                                    Error** errp);
void virtio_gpu_base_device_unrealize(VirtioGpuBase* g);
void virtio_gpu_base_reset_scanouts(VirtioGpuBase* g);
// Writes only the entries of enabled outputs, so the caller must pass a zeroed record and fill in
// the header itself.
void virtio_gpu_base_fill_modes(VirtioGpuBase* g, virtio_gpu_resp_display_info* dpy_info);
// Indexes the requested states directly: the caller must have checked that scanout is below
// max_outputs.
void virtio_gpu_base_build_edid(VirtioGpuBase* g, virtio_gpu_resp_edid* edid, uint32_t scanout);
void virtio_gpu_base_get_config(VirtioGpuBase* g, uint8_t* config);
void virtio_gpu_base_set_config(VirtioGpuBase* g, const uint8_t* config);
uint64_t virtio_gpu_base_get_features(VirtioGpuBase* g, uint64_t features, Error** errp);
void virtio_gpu_base_set_features(VirtioGpuBase* g, uint64_t features);

// ---- The 2D device ----

struct VirtioGpuMapping {
    uint8_t* base = nullptr;
    size_t len = 0;
};

struct VirtioGpuResource {
    // The key in VirtioGpu::resources_by_id; it must not change while the resource is listed
    // there.
    uint32_t resource_id = 0;
    uint32_t width = 0, height = 0;
    uint32_t format = 0;
    std::vector<uint64_t> addrs;
    std::vector<VirtioGpuMapping> iov;
    // One bit per scanout, so a resource can be shown on several at once.
    uint32_t scanout_bitmask = 0;
    pixman_image_t* image = nullptr;
    uint64_t hostmem = 0;

    // A blob resource's pixels are guest memory: one mapping itself, or several joined through udmabuf.
    uint64_t blob_size = 0;
    uint8_t* blob = nullptr;
    // Minus one means no descriptor, since 0 is a valid one.
    int dmabuf_fd = -1;
    void* remapped = nullptr;
};

/// A scan-out of a blob through its DMA buffer, on a console with a GL context.
struct VirtioGpuDmaBuf {
    ZovaDmaBuf buf;
    uint32_t scanout_idx = 0;
};

// One guest request. Commands are held by pointer in cmdq and fenceq, so a command must outlive
// its place in either queue.
struct VirtioGpuCtrlCommand {
    VirtQueueElement* elem = nullptr;
    VirtQueue* vq = nullptr;
    virtio_gpu_ctrl_hdr cmd_hdr{};
    uint32_t error = 0;
    bool finished = false;
};

struct VirtioGpu : VirtioGpuBase {
    // In bytes: 256 MiB, or 268435456.
    uint64_t max_hostmem = 256 * 1024 * 1024;
    VirtQueue* ctrl_vq = nullptr;
    VirtQueue* cursor_vq = nullptr;
    BottomHalfPtr ctrl_bh;
    BottomHalfPtr cursor_bh;
    // A std::list keeps iterators valid when other elements come and go, which the index below
    // depends on. Adding or erasing a resource must update both containers, or the index would
    // hold a dangling iterator.
    std::list<VirtioGpuResource> reslist;  ///< Newest first.
    /// The resources of `reslist` by id: a guest may keep as many as the budget holds, too many to search.
    std::unordered_map<uint32_t, std::list<VirtioGpuResource>::iterator> resources_by_id;
    std::deque<VirtioGpuCtrlCommand*> cmdq;
    std::deque<VirtioGpuCtrlCommand*> fenceq;
    uint64_t hostmem = 0;
    /// What the resources and their backings' mappings hold of the host beside their images. It has a budget of
    /// "max_hostmem" of its own, so that a guest cannot make the device keep resources of no size, or backings of
    /// thousands of entries, without end.
    uint64_t bookkeeping = 0;
    bool processing_cmdq = false;
    uint32_t inflight = 0;
    // A list, so that the pointers in dmabuf_primary stay valid as buffers are added; clear a
    // pointer there before erasing its buffer.
    std::list<VirtioGpuDmaBuf> dmabuf_bufs;
    VirtioGpuDmaBuf* dmabuf_primary[VIRTIO_GPU_MAX_SCANOUTS] = {};
};

// Hooks through which a derived device can replace how the control queue is handled, how one
// command is executed and how cursor pixels are fetched.
struct VirtioGpuClass : VirtioGpuBaseClass {
    void (*handle_ctrl)(VirtioGpu* g, VirtQueue* vq) = nullptr;
    void (*process_cmd)(VirtioGpu* g, VirtioGpuCtrlCommand* cmd) = nullptr;
    void (*update_cursor_data)(VirtioGpu* g, VirtioGpuScanout* s, uint32_t resource_id) = nullptr;
};

inline constexpr ObjectCast<VirtioGpu> VIRTIO_GPU{TYPE_VIRTIO_GPU};
inline constexpr ClassCast<VirtioGpuClass> VIRTIO_GPU_CLASS{TYPE_VIRTIO_GPU};
inline constexpr ClassOf<VirtioGpuClass> VIRTIO_GPU_GET_CLASS{TYPE_VIRTIO_GPU};

}  // namespace zova
