// What the virtio GPU devices share: the configuration space and its display event, the features offered,
// the scanouts with their consoles, and the display modes and EDID blocks built from what the user
// interface asks for each output.

#include <cassert>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "hw/display/edid.h"
#include "hw/display/virtio_gpu.h"
#include "machine/runstate/hooks.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(virtio_gpu_features, "virgl %d");

// The argument is a position from VirtioGpuBaseConfFlags, not a mask and not a VIRTIO_GPU_F_
// number.
bool virtio_gpu_flag(const VirtioGpuBase* g, unsigned bit) { return g->conf.flags & (1u << bit); }

// Translates the device's configuration into the console layer's flags; the EDID and blob settings
// have no counterpart there.
int virtio_gpu_get_flags(VirtioGpuBase* g) {
    int flags = 0;
    if (virtio_gpu_flag(g, VIRTIO_GPU_FLAG_VIRGL_ENABLED)) {
        flags |= GRAPHIC_FLAGS_GL;
    }
    if (virtio_gpu_flag(g, VIRTIO_GPU_FLAG_DMABUF_ENABLED)) {
        flags |= GRAPHIC_FLAGS_DMABUF;
    }
    return flags;
}

// The device pushes its updates itself; the console layer has nothing to pull.
void virtio_gpu_invalidate_display(VirtioGpuBase*) {}
void virtio_gpu_update_display(VirtioGpuBase*) {}
void virtio_gpu_text_update(VirtioGpuBase*, uint32_t*) {}

// Events accumulate by OR until the driver clears them, so several changes before it looks
// collapse into one pending bit. The bit must be set before the notification, because the driver
// reads events_read in response to it.
void virtio_gpu_notify_event(VirtioGpuBase* g, uint32_t event_type) {
    g->virtio_config.events_read |= event_type;
    virtio_notify_config(g);
}

// Records the user interface's wish for one output and raises the display event. Nothing is
// resized here: the guest decides, after asking for the modes or the EDID again. An index past the
// configured outputs is ignored without an event.
void virtio_gpu_ui_info(VirtioGpuBase* g, uint32_t idx, const ZovaUIInfo& info) {
    if (idx >= g->conf.max_outputs) {
        return;
    }
    VirtioGpuRequestedState& req = g->req_state[idx];
    req.x = info.xoff;
    req.y = info.yoff;
    req.refresh_rate = info.refresh_rate;
    req.width = info.width;
    req.height = info.height;
    req.width_mm = info.width_mm;
    req.height_mm = info.height_mm;
    // Both dimensions must be nonzero: 1024x0 turns the output off, although the size is still
    // recorded. For idx 2 the bit is 1 << 2 = 4, and the other outputs keep theirs.
    if (info.width && info.height) {
        g->enabled_output_bitmask |= 1 << idx;
    } else {
        g->enabled_output_bitmask &= ~(1 << idx);
    }
    // Ask the driver to read the display information again.
    virtio_gpu_notify_event(g, VIRTIO_GPU_EVENT_DISPLAY);
}

// Blocks nest: after two calls with true, the first call with false leaves the count at 1 and does
// nothing more, and the second brings it to 0 and calls gl_flushed.
void virtio_gpu_gl_block(VirtioGpuBase* g, bool block) {
    if (block) {
        g->renderer_blocked++;
    } else {
        g->renderer_blocked--;
    }
    // An unblock without a matching block is a programming error; a negative count would keep
    // later unblocks from reaching zero at the right time.
    assert(g->renderer_blocked >= 0);
    if (!block && g->renderer_blocked == 0) {
        VirtioGpuBaseClass* vgc = VIRTIO_GPU_BASE_GET_CLASS(g);
        if (vgc->gl_flushed) {
            vgc->gl_flushed(g);
        }
    }
}

// Registered with the device as the opaque pointer for each console, so that one table serves all
// outputs; ui_info tells them apart by its index.
constexpr GraphicHwOps virtio_gpu_ops{
    .get_flags = hook<virtio_gpu_get_flags>,
    .invalidate = hook<virtio_gpu_invalidate_display>,
    .gfx_update = hook<virtio_gpu_update_display>,
    .text_update = hook<virtio_gpu_text_update>,
    .ui_info = hook<virtio_gpu_ui_info>,
    .gl_block = hook<virtio_gpu_gl_block>,
};

// The device cannot be plugged in or removed while the machine runs.
void virtio_gpu_base_class_init(VirtioGpuBaseClass* vgc) {
    vgc->categories |= DEVICE_CATEGORY_DISPLAY;
    vgc->hotpluggable = false;
}

// Abstract: it cannot be created by itself, and it sets no realize hook; a concrete device calls
// virtio_gpu_base_device_realize with its own queue handlers.
const TypeRegistration<VirtioGpuBase, VirtioGpuBaseClass> virtio_gpu_base_type{{
    .name = TYPE_VIRTIO_GPU_BASE,
    .parent = TYPE_VIRTIO_DEVICE,
    .abstract = true,
    .class_init = hook<virtio_gpu_base_class_init>,
}};

}  // namespace

// Forgets what the guest has set up while keeping the consoles, the requested modes and the
// enabled outputs, which belong to the host side. It only drops the surface pointers and does not
// release resources, so their owner must do that separately.
void virtio_gpu_base_reset_scanouts(VirtioGpuBase* g) {
    g->enable = 0;
    for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
        VirtioGpuScanout& s = g->scanout[i];
        s.resource_id = 0;
        s.width = 0;
        s.height = 0;
        s.x = 0;
        s.y = 0;
        s.ds = nullptr;
    }
}

void virtio_gpu_base_fill_modes(VirtioGpuBase* g, virtio_gpu_resp_display_info* dpy_info) {
    for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
        if (g->enabled_output_bitmask & (1 << i)) {
            dpy_info->pmodes[i].enabled = 1;
            dpy_info->pmodes[i].r.width = g->req_state[i].width;
            dpy_info->pmodes[i].r.height = g->req_state[i].height;
        }
    }
}

// The requested size becomes the preferred mode. For output 0 before any ui_info call that is xres
// by yres, with zero for the physical size and the refresh rate.
void virtio_gpu_base_build_edid(VirtioGpuBase* g, virtio_gpu_resp_edid* edid, uint32_t scanout) {
    ZovaEdidInfo info;
    info.width_mm = g->req_state[scanout].width_mm;
    info.height_mm = g->req_state[scanout].height_mm;
    info.pref_width = g->req_state[scanout].width;
    info.pref_height = g->req_state[scanout].height;
    info.refresh_rate = g->req_state[scanout].refresh_rate;
    zova_edid_build(edid->edid, &info);
    edid->size = sizeof(edid->edid);
}

void virtio_gpu_base_get_config(VirtioGpuBase* g, uint8_t* config) {
    std::memcpy(config, &g->virtio_config, sizeof(g->virtio_config));
}

// Only events_clear has an effect; the other fields the driver writes are discarded. With
// events_read at 1, writing 1 clears the display event and writing 0 leaves it pending. The
// written value is not stored, so the field acts as a command, not as state.
void virtio_gpu_base_set_config(VirtioGpuBase* g, const uint8_t* config) {
    virtio_gpu_config vgconfig;
    // Copied to a local first, because the byte pointer need not be aligned for the record.
    std::memcpy(&vgconfig, config, sizeof(vgconfig));
    const uint32_t clear = vgconfig.events_clear;
    if (clear) {
        g->virtio_config.events_read &= ~clear;
    }
}

// Only adds bits to those passed in, so what the transport offers is kept. The configuration uses
// other numbers than the features: blob is flag position 5 but feature bit 3.
uint64_t virtio_gpu_base_get_features(VirtioGpuBase* g, uint64_t features, Error**) {
    if (virtio_gpu_flag(g, VIRTIO_GPU_FLAG_VIRGL_ENABLED)) {
        features |= uint64_t{1} << VIRTIO_GPU_F_VIRGL;
    }
    if (virtio_gpu_flag(g, VIRTIO_GPU_FLAG_EDID_ENABLED)) {
        features |= uint64_t{1} << VIRTIO_GPU_F_EDID;
    }
    if (virtio_gpu_flag(g, VIRTIO_GPU_FLAG_BLOB_ENABLED)) {
        features |= uint64_t{1} << VIRTIO_GPU_F_RESOURCE_BLOB;
    }
    return features;
}

// Takes the features the driver accepted and only traces whether virgl is among them.
void virtio_gpu_base_set_features(VirtioGpuBase*, uint64_t features) {
    trace_virtio_gpu_features((features & (uint64_t{1} << VIRTIO_GPU_F_VIRGL)) != 0);
}

bool virtio_gpu_base_device_realize(VirtioGpuBase* g, VirtIOHandleOutput ctrl_cb, VirtIOHandleOutput cursor_cb,
                                    Error** errp) {
    // Checked before anything else is set up, since scanout and req_state are fixed arrays that
    // later loops index up to max_outputs.
    if (g->conf.max_outputs > VIRTIO_GPU_MAX_SCANOUTS) {
        error_set_msg(errp, "invalid max_outputs > %d", VIRTIO_GPU_MAX_SCANOUTS);
        return false;
    }
    if (virtio_gpu_flag(g, VIRTIO_GPU_FLAG_VIRGL_ENABLED)) {
        // 3D state lives in the renderer, which cannot be saved.
        error_set_msg(&g->migration_blocker, "virgl is not yet migratable");
        // On refusal the error object is still ours: it is freed and the pointer cleared, so that
        // unrealize does not remove a blocker that was never added.
        if (run_control_hooks.migration_blocker_add(g->migration_blocker, errp) < 0) {
            error_destroy(g->migration_blocker);
            g->migration_blocker = nullptr;
            return false;
        }
    }

    // From here on the function has no failure path, so the blocker above needs no undoing. The
    // count is set before the device is exposed to the guest.
    g->virtio_config.num_scanouts = g->conf.max_outputs;
    virtio_init(g, VIRTIO_ID_GPU, sizeof(virtio_gpu_config));
    // The control queue comes first and is larger with virgl: 256 entries instead of 64.
    virtio_add_queue(g, virtio_gpu_flag(g, VIRTIO_GPU_FLAG_VIRGL_ENABLED) ? 256 : 64, ctrl_cb);
    virtio_add_queue(g, 16, cursor_cb);

    // Gives the guest one usable output before the user interface has said anything; a later
    // ui_info call overrides both the mask and the size.
    g->enabled_output_bitmask = 1;
    g->req_state[0].width = g->conf.xres;
    g->req_state[0].height = g->conf.yres;

    g->hw_ops = &virtio_gpu_ops;
    for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
        g->scanout[i].con = graphic_console_create(g, i, &virtio_gpu_ops, g);
    }
    return true;
}

void virtio_gpu_base_device_unrealize(VirtioGpuBase* g) {
    // The consoles stay for a display that may show another device; they must not call this one.
    for (VirtioGpuScanout& scanout : g->scanout) {
        // The loop covers the whole array, and entries past max_outputs have no console.
        if (scanout.con) {
            graphic_console_detach(scanout.con);
        }
    }
    // Set only if realize registered a blocker; it is unregistered before the error it refers to
    // is freed.
    if (g->migration_blocker) {
        run_control_hooks.migration_blocker_remove(g->migration_blocker);
        error_destroy(g->migration_blocker);
        g->migration_blocker = nullptr;
    }
}

}  // namespace zova
