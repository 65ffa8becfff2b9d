// The display of an assigned function: which of the two scan-out methods the function offers, the refresh of
// the console from its dma-bufs or its framebuffer region, and the EDID region through which the guest learns
// the size of the window it is shown in.

#include "hw/vfio/display.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "hw/display/edid.h"
#include "hw/display/ramfb.h"
#include "hw/vfio/pci.h"
#include "ui/console.h"
#include "ui/display.h"
#include "ui/pixel_format.h"

namespace zova {

// Shows the picture of an assigned device on a console by asking the device at each refresh what
// it scans out. The probe tries dma-bufs first and a mapped region second, and the choice decides
// which refresh callback the console gets. The dma-buf path looks planes up in a cache of buffers
// and tells the display what changed; the region path wraps the mapping in a surface and rebuilds
// it when the plane changes. With dma-bufs, window sizes flow back through the EDID region: link
// down, new data, link up from a timer. Both paths share the state behind `vdev->dpy`.
struct VFIODMABuf {
    ZovaDmaBuf buf;
    uint32_t pos_x = 0, pos_y = 0, pos_updates = 0;
    uint32_t hot_x = 0, hot_y = 0, hot_updates = 0;
    uint32_t dmabuf_id = 0;
};

// Created by the init function of the chosen method and deleted in vfio_display_release. It holds
// raw pointers into its own buffer list and to a surface of the console, which is why it cannot be
// copied.
struct VFIODisplay {
    ZovaConsole* con = nullptr;
    std::unique_ptr<RamfbState> ramfb;
    /// The EDID region and what was read of its head; absent without one.
    struct Edid {
        VfioRegionInfoBuffer info;
        VfioRegionGfxEdid regs{};
        std::vector<uint8_t> blob;
        Timer link_timer;
    };
    std::unique_ptr<Edid> edid;
    struct {
        VFIORegion buffer;
        DisplaySurface* surface = nullptr;  ///< The console's, made over the buffer's mapping.
    } region;
    struct {
        std::list<std::unique_ptr<VFIODMABuf>> bufs;  ///< Most recently used first.
        // Points into `bufs`, like `cursor`; a refresh compares the address with the looked-up
        // buffer to see a change, and emptying the list must clear both.
        VFIODMABuf* primary = nullptr;
        VFIODMABuf* cursor = nullptr;
    } dmabuf;

    VFIODisplay() = default;
    VFIODisplay(const VFIODisplay&) = delete;
    VFIODisplay& operator=(const VFIODisplay&) = delete;
};

ZOVA_TRACE_EVENT(vfio_display_edid_available, "");
ZOVA_TRACE_EVENT(vfio_display_edid_link_up, "");
ZOVA_TRACE_EVENT(vfio_display_edid_link_down, "");
ZOVA_TRACE_EVENT(vfio_display_edid_update, "%ux%u");
ZOVA_TRACE_EVENT(vfio_display_edid_write_error, "");

namespace {

constexpr int DMABUF_KEEP = 5;  ///< Buffers kept for reuse; the current primary and cursor are among them.
// Counted anew from each completed update, so while a window is being dragged the link stays down
// and comes up 100 ms after the last size.
constexpr int64_t LINK_UP_DELAY_MS = 100;
constexpr size_t EDID_BLOCK_SIZE = 128, EDID_MAX_SIZE = 256 * EDID_BLOCK_SIZE;

// ---- EDID ----

bool vfio_display_edid_field(VFIOPCIDevice* vdev, size_t field, uint32_t* value, bool write) {
    VFIODisplay::Edid* edid = vdev->dpy->edid.get();
    const off_t at = off_t(edid->info.info()->offset + field);
    const ssize_t done = write ? vfio_syscalls.pwrite(vdev->vbasedev.fd, value, sizeof(*value), at)
                               : vfio_syscalls.pread(vdev->vbasedev.fd, value, sizeof(*value), at);
    if (done != ssize_t(sizeof(*value))) {
        trace_vfio_display_edid_write_error();
        return false;
    }
    return true;
}

bool vfio_display_edid_set_link(VFIOPCIDevice* vdev, uint32_t state) {
    VFIODisplay::Edid* edid = vdev->dpy->edid.get();
    edid->regs.link_state = state;
    return vfio_display_edid_field(vdev, offsetof(VfioRegionGfxEdid, link_state), &edid->regs.link_state, true);
}

void vfio_display_edid_link_up(VFIOPCIDevice* vdev) {
    if (vfio_display_edid_set_link(vdev, VFIO_DEVICE_GFX_LINK_STATE_UP)) {
        trace_vfio_display_edid_link_up();
    }
}

// A missing or unusable EDID region is no error: the function leaves `dpy->edid` null and the
// display works without it, which is why the caller gets no result.
void vfio_display_edid_init(VFIOPCIDevice* vdev) {
    VFIODisplay* dpy = vdev->dpy;
    auto edid = std::make_unique<VFIODisplay::Edid>();
    if (vfio_get_dev_region(&vdev->vbasedev, VFIO_REGION_TYPE_GFX, VFIO_REGION_SUBTYPE_GFX_EDID, &edid->info)) {
        return;
    }
    trace_vfio_display_edid_available();
    // Stored before the first read because vfio_display_edid_field finds the region through
    // `vdev->dpy->edid`.
    dpy->edid = std::move(edid);
    VfioRegionGfxEdid& regs = dpy->edid->regs;
    if (!vfio_display_edid_field(vdev, offsetof(VfioRegionGfxEdid, edid_offset), &regs.edid_offset, false) ||
        !vfio_display_edid_field(vdev, offsetof(VfioRegionGfxEdid, edid_max_size), &regs.edid_max_size, false) ||
        !vfio_display_edid_field(vdev, offsetof(VfioRegionGfxEdid, max_xres), &regs.max_xres, false) ||
        !vfio_display_edid_field(vdev, offsetof(VfioRegionGfxEdid, max_yres), &regs.max_yres, false)) {
        dpy->edid.reset();
        return;
    }
    // An EDID is one block at least and 256 at most: a region with no room for one block has no usable EDID,
    // and one with room for more than the longest takes only that.
    if (regs.edid_max_size < EDID_BLOCK_SIZE) {
        dpy->edid.reset();
        return;
    }
    dpy->edid->blob.assign(std::min<size_t>(regs.edid_max_size, EDID_MAX_SIZE), 0);
    // A size of 0 means none was configured, and the device's maximum takes its place. The result
    // is the default for updates that name no size.
    if (vdev->display_xres == 0) {
        vdev->display_xres = regs.max_xres;
    }
    if (vdev->display_yres == 0) {
        vdev->display_yres = regs.max_yres;
    }
    // The timer must be set up before the first update, which begins by cancelling it.
    timer_setup(&dpy->edid->link_timer, ZovaClockType::Realtime, SCALE_MS, {vfio_display_edid_link_up, vdev});
    vfio_display_edid_update(vdev, true, 0, 0);
}

// A window with a zero width or height counts as closed: the link goes down and stays down until a
// real size arrives.
void vfio_display_ui_info(VFIOPCIDevice* vdev, uint32_t, const ZovaUIInfo& info) {
    if (!vdev->dpy->edid) {
        return;
    }
    if (info.width && info.height) {
        vfio_display_edid_update(vdev, true, info.width, info.height);
    } else {
        vfio_display_edid_update(vdev, false, 0, 0);
    }
}

// ---- Dma-buf scan-out ----

void vfio_display_update_cursor(VFIODMABuf* dmabuf, const VfioDeviceGfxPlaneInfo& plane) {
    if (dmabuf->pos_x != plane.x_pos || dmabuf->pos_y != plane.y_pos) {
        dmabuf->pos_x = plane.x_pos;
        dmabuf->pos_y = plane.y_pos;
        dmabuf->pos_updates++;
    }
    if (dmabuf->hot_x != plane.x_hot || dmabuf->hot_y != plane.y_hot) {
        dmabuf->hot_x = plane.x_hot;
        dmabuf->hot_y = plane.y_hot;
        dmabuf->hot_updates++;
    }
}

/// The buffer the device shows on `plane_type` now, or null when it shows none.
VFIODMABuf* vfio_display_dmabuf_lookup(VFIOPCIDevice* vdev, uint32_t plane_type) {
    VFIODisplay* dpy = vdev->dpy;
    VfioDeviceGfxPlaneInfo plane{.flags = VFIO_GFX_PLANE_TYPE_DMABUF, .drm_plane_type = plane_type};
    if (vfio_syscalls.ioctl(vdev->vbasedev.fd, VFIO_DEVICE_QUERY_GFX_PLANE, &plane) < 0) {
        return nullptr;
    }
    if (!plane.drm_format || !plane.size) {
        return nullptr;
    }
    auto& bufs = dpy->dmabuf.bufs;
    for (auto it = bufs.begin(); it != bufs.end(); ++it) {
        if ((*it)->dmabuf_id == plane.region_index_or_dmabuf_id) {
            // Splicing relinks the node without moving the buffer in memory, so `primary` and
            // `cursor` stay valid while the list is reordered.
            bufs.splice(bufs.begin(), bufs, it);
            VFIODMABuf* dmabuf = bufs.front().get();
            if (plane_type == DRM_PLANE_TYPE_CURSOR) {
                vfio_display_update_cursor(dmabuf, plane);
            }
            return dmabuf;
        }
    }
    // The ioctl takes the id by address and returns a new descriptor, which the cached entry then
    // owns until vfio_display_free_one_dmabuf closes it.
    uint32_t id = plane.region_index_or_dmabuf_id;
    const int fd = vfio_syscalls.ioctl(vdev->vbasedev.fd, VFIO_DEVICE_GET_GFX_DMABUF, &id);
    if (fd < 0) {
        return nullptr;
    }
    auto dmabuf = std::make_unique<VFIODMABuf>();
    dmabuf->dmabuf_id = plane.region_index_or_dmabuf_id;
    dmabuf->buf.fd = fd;
    dmabuf->buf.width = plane.width;
    dmabuf->buf.height = plane.height;
    dmabuf->buf.stride = plane.stride;
    dmabuf->buf.fourcc = plane.drm_format;
    dmabuf->buf.modifier = plane.drm_format_mod;
    if (plane_type == DRM_PLANE_TYPE_CURSOR) {
        vfio_display_update_cursor(dmabuf.get(), plane);
    }
    bufs.push_front(std::move(dmabuf));
    return bufs.front().get();
}

// The display lets go of the buffer first, while its descriptor is still open. The entry stays in
// the list; the caller removes it.
void vfio_display_free_one_dmabuf(VFIODisplay* dpy, VFIODMABuf* dmabuf) {
    dpy_notify_gl_dmabuf_release(dpy->con, &dmabuf->buf);
    ::close(dmabuf->buf.fd);
}

/// Releases all but the first `keep` buffers.
void vfio_display_free_dmabufs(VFIODisplay* dpy, size_t keep) {
    auto& bufs = dpy->dmabuf.bufs;
    while (bufs.size() > keep) {
        vfio_display_free_one_dmabuf(dpy, bufs.back().get());
        bufs.pop_back();
    }
}

void vfio_display_dmabuf_refresh(VFIOPCIDevice* vdev) {
    VFIODisplay* dpy = vdev->dpy;
    VFIODMABuf* primary = vfio_display_dmabuf_lookup(vdev, DRM_PLANE_TYPE_PRIMARY);
    if (!primary) {
        if (dpy->ramfb) {
            ramfb_show(dpy->con, dpy->ramfb.get());
        }
        return;
    }
    bool free_bufs = false;
    // A cached id keeps its entry, so a different address means a different buffer and the display
    // must be told.
    if (dpy->dmabuf.primary != primary) {
        dpy->dmabuf.primary = primary;
        zova_console_resize(dpy->con, int(primary->buf.width), int(primary->buf.height));
        dpy_notify_gl_dmabuf(dpy->con, &primary->buf);
        free_bufs = true;
    }
    VFIODMABuf* cursor = vfio_display_dmabuf_lookup(vdev, DRM_PLANE_TYPE_CURSOR);
    bool new_cursor = false;
    if (dpy->dmabuf.cursor != cursor) {
        dpy->dmabuf.cursor = cursor;
        new_cursor = true;
        free_bufs = true;
    }
    if (cursor && (new_cursor || cursor->hot_updates)) {
        // All ones in either coordinate means the device gives no hot spot.
        const bool have_hot = cursor->hot_x != 0xffffffff && cursor->hot_y != 0xffffffff;
        dpy_notify_gl_cursor_dmabuf(dpy->con, &cursor->buf, have_hot, cursor->hot_x, cursor->hot_y);
        cursor->hot_updates = 0;
    } else if (!cursor && new_cursor) {
        // A cursor that went away is reported once: on the next refresh both the stored and the
        // looked-up pointer are null and `new_cursor` stays false.
        dpy_notify_gl_cursor_dmabuf(dpy->con, nullptr, false, 0, 0);
    }
    if (cursor && cursor->pos_updates) {
        dpy_notify_gl_cursor_pos(dpy->con, cursor->pos_x, cursor->pos_y);
        cursor->pos_updates = 0;
    }
    // Sent even when the buffer is the same as last time, because the guest may have drawn into it
    // since.
    dpy_gl_update(dpy->con, 0, 0, primary->buf.width, primary->buf.height);
    if (free_bufs) {
        // The two lookups above moved the primary and then the cursor to the front, so trimming
        // from the back cannot free a buffer in use.
        vfio_display_free_dmabufs(dpy, DMABUF_KEEP);
    }
}

int vfio_display_dmabuf_get_flags(VFIOPCIDevice*) { return GRAPHIC_FLAGS_GL | GRAPHIC_FLAGS_DMABUF; }

const GraphicHwOps vfio_display_dmabuf_ops{
    .get_flags = hook<vfio_display_dmabuf_get_flags>,
    .gfx_update = hook<vfio_display_dmabuf_refresh>,
    .ui_info = hook<vfio_display_ui_info>,
};

int vfio_display_setup_ramfb(VFIOPCIDevice* vdev, Error** errp) {
    if (!vdev->enable_ramfb) {
        return 0;
    }
    vdev->dpy->ramfb = ramfb_setup(errp);
    return vdev->dpy->ramfb ? 0 : -1;
}

int vfio_display_dmabuf_init(VFIOPCIDevice* vdev, Error** errp) {
    if (!display_gl_enabled()) {
        error_set_msg(errp, "vfio-display-dmabuf: opengl not available");
        return -1;
    }
    vdev->dpy = new VFIODisplay;
    vdev->dpy->con = graphic_console_create(vdev, 0, &vfio_display_dmabuf_ops, vdev);
    // On failure the state stays attached to the device, and vfio_display_release takes it down.
    if (vfio_display_setup_ramfb(vdev, errp)) {
        return -1;
    }
    vfio_display_edid_init(vdev);
    return 0;
}

// ---- Region scan-out ----

/// Gives up the buffer region; the console stops showing it before its memory goes.
void vfio_display_region_forget(VFIODisplay* dpy) {
    if (dpy->region.surface) {
        dpy_gfx_replace_surface(dpy->con, nullptr);
        dpy->region.surface = nullptr;
    }
    // The refresh takes a buffer size of 0 to mean that no region is set up, and sets one up anew
    // after this.
    vfio_region_exit(&dpy->region.buffer);
    vfio_region_finalize(&dpy->region.buffer);
}

void vfio_display_region_update(VFIOPCIDevice* vdev) {
    VFIODisplay* dpy = vdev->dpy;
    VfioDeviceGfxPlaneInfo plane{.flags = VFIO_GFX_PLANE_TYPE_REGION, .drm_plane_type = DRM_PLANE_TYPE_PRIMARY};
    if (vfio_syscalls.ioctl(vdev->vbasedev.fd, VFIO_DEVICE_QUERY_GFX_PLANE, &plane) < 0) {
        error_report_msg("ioctl VFIO_DEVICE_QUERY_GFX_PLANE: %s", std::strerror(errno));
        return;
    }
    if (!plane.drm_format || !plane.size) {
        if (dpy->ramfb) {
            ramfb_show(dpy->con, dpy->ramfb.get());
            dpy->region.surface = nullptr;  // the console now holds the ramfb's
        }
        return;
    }
    const pixman_format_code_t format = zova_fourcc_to_pixman(plane.drm_format);
    if (!format) {
        return;
    }
    const uint8_t index = uint8_t(plane.region_index_or_dmabuf_id);
    // The device may move its plane to another region; the old one has to go before the new index
    // is set up in the same object.
    if (dpy->region.buffer.size && dpy->region.buffer.nr != index) {
        vfio_display_region_forget(dpy);
    }
    // The local copy outlives the clearing below: it tells the later check that the console still
    // shows a surface of the old shape.
    DisplaySurface* surface = dpy->region.surface;
    if (surface && (surface_width(surface) != int(plane.width) || surface_height(surface) != int(plane.height) ||
                    surface->format != format)) {
        dpy->region.surface = nullptr;
    }
    VFIORegion* buffer = &dpy->region.buffer;
    if (!buffer->size) {
        if (int ret = vfio_region_setup(vdev, &vdev->vbasedev, buffer, index, "display")) {
            error_report_msg("%s: vfio_region_setup(%d): %s", "vfio_display_region_update", index, std::strerror(-ret));
            vfio_display_region_forget(dpy);
            return;
        }
        if (int ret = vfio_region_mmap(buffer)) {
            error_report_msg("%s: vfio_region_mmap(%d): %s", "vfio_display_region_update", index, std::strerror(-ret));
            vfio_display_region_forget(dpy);
            return;
        }
        // A plane must be shown from memory the console can read directly.
        if (buffer->mmaps.empty() || !buffer->mmaps[0]->mmap || buffer->mmaps[0]->size < plane.size) {
            error_report_msg("%s: region %d cannot be mapped for display", "vfio_display_region_update", index);
            vfio_display_region_forget(dpy);
            return;
        }
    }
    if (!dpy->region.surface) {
        // The console reads the plane from the window in rows of its stride, each of its width in pixels.
        const uint64_t row = uint64_t(plane.width) * (PIXMAN_FORMAT_BPP(format) / 8);
        // The limits keep the casts to int below exact, and the products are taken in 64 bits so
        // that large sizes cannot wrap. For 1920x1080 at 32 bits per pixel and a stride of 7680,
        // `row` is 1920 * 4 = 7680 and the plane needs 7680 * 1080 = 8294400 bytes of the mapping.
        if (!plane.width || !plane.height || plane.width > INT32_MAX || plane.height > INT32_MAX ||
            plane.stride > INT32_MAX || plane.stride % 4 || row > plane.stride ||
            uint64_t(plane.stride) * plane.height > buffer->mmaps[0]->size) {
            error_report_msg("%s: plane %ux%u, stride %u, does not fit region %d", "vfio_display_region_update",
                             plane.width, plane.height, plane.stride, index);
            if (surface) {
                dpy_gfx_replace_surface(dpy->con, nullptr);  // the console's is made for another plane
            }
            return;
        }
        // The surface reads straight from the mapping and copies nothing, so the mapping must
        // outlive it; vfio_display_region_forget keeps that order.
        dpy->region.surface =
            zova_create_displaysurface_from(int(plane.width), int(plane.height), format, int(plane.stride),
                                            static_cast<uint8_t*>(buffer->mmaps[0]->mmap));
        dpy_gfx_replace_surface(dpy->con, dpy->region.surface);
    }
    dpy_gfx_update_area(dpy->con, 0, 0, surface_width(dpy->region.surface), surface_height(dpy->region.surface));
}

const GraphicHwOps vfio_display_region_ops{
    .gfx_update = hook<vfio_display_region_update>,
};

int vfio_display_region_init(VFIOPCIDevice* vdev, Error** errp) {
    vdev->dpy = new VFIODisplay;
    vdev->dpy->con = graphic_console_create(vdev, 0, &vfio_display_region_ops, vdev);
    return vfio_display_setup_ramfb(vdev, errp);
}

}  // namespace

int vfio_display_probe(VFIOPCIDevice* vdev, Error** errp) {
    // A probe asks whether the method is supported and does not need a plane to be shown yet.
    // Dma-bufs win when the device offers both.
    VfioDeviceGfxPlaneInfo probe{.flags = VFIO_GFX_PLANE_TYPE_PROBE | VFIO_GFX_PLANE_TYPE_DMABUF,
                                 .drm_plane_type = DRM_PLANE_TYPE_PRIMARY};
    if (vfio_syscalls.ioctl(vdev->vbasedev.fd, VFIO_DEVICE_QUERY_GFX_PLANE, &probe) == 0) {
        return vfio_display_dmabuf_init(vdev, errp);
    }
    probe = {.flags = VFIO_GFX_PLANE_TYPE_PROBE | VFIO_GFX_PLANE_TYPE_REGION, .drm_plane_type = DRM_PLANE_TYPE_PRIMARY};
    if (vfio_syscalls.ioctl(vdev->vbasedev.fd, VFIO_DEVICE_QUERY_GFX_PLANE, &probe) == 0) {
        return vfio_display_region_init(vdev, errp);
    }
    if (vdev->display == ON_OFF_AUTO_AUTO) {
        return 0;  // a display only where the device has one
    }
    error_set_msg(errp, "vfio: device doesn't support any (known) display method");
    return -1;
}

void vfio_display_edid_update(VFIOPCIDevice* vdev, bool enabled, uint32_t prefx, uint32_t prefy) {
    VFIODisplay::Edid* edid = vdev->dpy->edid.get();
    // A link-up still pending from an earlier update would otherwise raise the link in the middle
    // of the rewrite.
    timer_cancel(&edid->link_timer);
    if (!vfio_display_edid_set_link(vdev, VFIO_DEVICE_GFX_LINK_STATE_DOWN)) {
        return;
    }
    trace_vfio_display_edid_link_down();
    if (!enabled) {
        return;
    }
    prefx = prefx ? prefx : vdev->display_xres;
    prefy = prefy ? prefy : vdev->display_yres;
    // A maximum of 0 sets no limit. With a maximum of 1920x1080, a 2560x1440 window gives
    // 1920x1080 as the preferred size; each axis is clamped alone, so the aspect ratio can change.
    if (edid->regs.max_xres && prefx > edid->regs.max_xres) {
        prefx = edid->regs.max_xres;
    }
    if (edid->regs.max_yres && prefy > edid->regs.max_yres) {
        prefy = edid->regs.max_yres;
    }
    ZovaEdidInfo info;
    info.pref_width = prefx;
    info.pref_height = prefy;
    info.max_width = edid->regs.max_xres;
    info.max_height = edid->regs.max_yres;
    // Blocks of a longer earlier EDID would otherwise stay behind the new one.
    std::fill(edid->blob.begin(), edid->blob.end(), 0);
    zova_edid_build(edid->blob, &info);
    trace_vfio_display_edid_update(info.pref_width, info.pref_height);

    edid->regs.edid_size = uint32_t(zova_edid_length(edid->blob));
    // The early returns from here on leave the link down, so the guest is not told of an EDID that
    // was not written in full.
    if (!vfio_display_edid_field(vdev, offsetof(VfioRegionGfxEdid, edid_size), &edid->regs.edid_size, true)) {
        return;
    }
    const off_t at = off_t(edid->info.info()->offset + edid->regs.edid_offset);
    if (vfio_syscalls.pwrite(vdev->vbasedev.fd, edid->blob.data(), edid->regs.edid_size, at) !=
        ssize_t(edid->regs.edid_size)) {
        trace_vfio_display_edid_write_error();
        return;
    }
    timer_arm(&edid->link_timer, zova_clock_now_ms(ZovaClockType::Realtime) + LINK_UP_DELAY_MS);
}

void vfio_display_reset_state(VFIOPCIDevice* vdev) {
    VFIODisplay* dpy = vdev->dpy;
    // Region scan-out leaves `primary` null and returns here, as does a device that has shown no
    // dma-buf.
    if (!dpy || !dpy->con || !dpy->dmabuf.primary) {
        return;
    }
    // The display stops scanning out before the buffers are freed, and the two pointers into the
    // emptied list are cleared after, since a later refresh compares against them.
    dpy_notify_gl_scanout_off(dpy->con);
    vfio_display_free_dmabufs(dpy, 0);
    dpy->dmabuf.primary = nullptr;
    dpy->dmabuf.cursor = nullptr;
    dpy_gfx_update_whole(dpy->con);
}

bool vfio_display_has_edid(const VFIOPCIDevice* vdev) { return vdev->dpy && vdev->dpy->edid; }

void vfio_display_release(VFIOPCIDevice* vdev) {
    VFIODisplay* dpy = vdev->dpy;
    if (!dpy) {
        return;
    }
    if (dpy->con) {
        // Detaching comes first, as the console may still show a surface over the region's
        // mapping, which goes away further down.
        graphic_console_detach(dpy->con);
        dpy->region.surface = nullptr;  // replaced by the detached console's notice
    }
    vfio_display_free_dmabufs(dpy, 0);
    if (dpy->region.buffer.size) {
        vfio_display_region_forget(dpy);
    }
    delete dpy;
    vdev->dpy = nullptr;
}

}  // namespace zova
