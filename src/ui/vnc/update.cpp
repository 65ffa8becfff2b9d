// VNC update scheduling: guest changes go into the display's guest dirty map, each refresh compares them block
// by block with the server surface and copies what differs there and into every client's map, and a client's
// map becomes an update job only when the client asked for one and is not behind with its output. The refresh
// interval adapts, and per-block statistics let lossy blocks be sent again once they settle.

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/async/lock_guard.h"
#include "base/trace/trace.h"
#include "ui/vnc/server.h"

namespace zova {

ZOVA_TRACE_EVENT(vnc_client_throttle_threshold,
                 "VNC client throttle threshold state=%p ioc=%p oldoffset=%zu newoffset=%zu width=%d height=%d bpp=%d "
                 "audio=%p");
ZOVA_TRACE_EVENT(vnc_client_throttle_incremental,
                 "VNC client throttle incremental state=%p ioc=%p job-update=%d offset=%zu");
ZOVA_TRACE_EVENT(vnc_client_throttle_forced, "VNC client throttle forced state=%p ioc=%p job-update=%d offset=%zu");
ZOVA_TRACE_EVENT(vnc_server_dpy_pageflip, "VNC server dpy pageflip dpy=%p size=%dx%d fmt=%d");
ZOVA_TRACE_EVENT(vnc_server_dpy_recreate, "VNC server dpy recreate dpy=%p size=%dx%d fmt=%d");

namespace {

inline void dirty_set(VncDirtyRow& row, int bit) { row[size_t(bit) / 64] |= uint64_t(1) << (bit % 64); }
inline void dirty_clear(VncDirtyRow& row, int bit) { row[size_t(bit) / 64] &= ~(uint64_t(1) << (bit % 64)); }
inline bool dirty_test(const VncDirtyRow& row, int bit) { return row[size_t(bit) / 64] >> (bit % 64) & 1; }

/// The first set (or clear) bit from `start` below `end`, or `end`.
int dirty_find(const VncDirtyRow& row, int start, int end, bool set) {
    for (int bit = start; bit < end; bit++) {
        if (dirty_test(row, bit) == set) {
            return bit;
        }
    }
    return end;
}

double timeval_seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

VncBlockStat* vnc_stat_rect(VncDisplay* vd, int x, int y) {
    return &vd->guest.blockstats[y / VNC_STAT_RECT][x / VNC_STAT_RECT];
}

int vnc_server_fb_width(VncDisplay* vd) { return pixman_image_get_width(vd->server.fb); }
int vnc_server_fb_height(VncDisplay* vd) { return pixman_image_get_height(vd->server.fb); }

/// Marks a settled block dirty again for the clients that last received it lossily.
int vnc_refresh_lossy_rect(VncDisplay* vd, int x, int y) {
    const int sty = y / VNC_STAT_RECT, stx = x / VNC_STAT_RECT;
    int has_dirty = 0;
    x = x / VNC_DIRTY_PIXELS_PER_BIT * VNC_DIRTY_PIXELS_PER_BIT;
    for (VncState* vs : vd->clients) {
        if (vs->output.offset || !vs->lossy_rect[sty][stx]) {
            continue;
        }
        vs->lossy_rect[sty][stx] = 0;
        for (int j = 0; j < VNC_STAT_RECT && y + j < VNC_MAX_HEIGHT; j++) {
            for (int i = 0; i < VNC_STAT_RECT / VNC_DIRTY_PIXELS_PER_BIT; i++) {
                const int bit = x / VNC_DIRTY_PIXELS_PER_BIT + i;
                if (bit < VNC_DIRTY_BITS) {
                    dirty_set(vs->dirty[size_t(y + j)], bit);
                }
            }
        }
        has_dirty++;
    }
    return has_dirty;
}

int vnc_update_stats(VncDisplay* vd, const timeval& tv) {
    const int width = std::min(pixman_image_get_width(vd->guest.fb), vnc_server_fb_width(vd));
    const int height = std::min(pixman_image_get_height(vd->guest.fb), vnc_server_fb_height(vd));
    int has_dirty = 0;
    for (int y = 0; y < height; y += VNC_STAT_RECT) {
        for (int x = 0; x < width; x += VNC_STAT_RECT) {
            vnc_stat_rect(vd, x, y)->updated = false;
        }
    }
    const double now = timeval_seconds(tv);
    if (now - timeval_seconds(vd->guest.last_freq_check) < 0.5) {
        return has_dirty;
    }
    vd->guest.last_freq_check = tv;
    for (int y = 0; y < height; y += VNC_STAT_RECT) {
        for (int x = 0; x < width; x += VNC_STAT_RECT) {
            VncBlockStat* rect = vnc_stat_rect(vd, x, y);
            const int count = std::size(rect->times);
            if (!timerisset(&rect->times[count - 1])) {
                continue;  // fewer than ten changes so far
            }
            const timeval& newest = rect->times[(rect->idx + count - 1) % count];
            const timeval& oldest = rect->times[rect->idx % count];
            if (now - timeval_seconds(newest) > 2.0) {
                rect->freq = 0;
                has_dirty += vnc_refresh_lossy_rect(vd, x, y);
                memset(rect->times, 0, sizeof(rect->times));
                continue;
            }
            const double span = timeval_seconds(newest) - timeval_seconds(oldest);
            rect->freq = span > 0 ? 1.0 / (span / count) : 0;
        }
    }
    return has_dirty;
}

void vnc_rect_updated(VncDisplay* vd, int x, int y, const timeval& tv) {
    VncBlockStat* rect = vnc_stat_rect(vd, x, y);
    if (rect->updated) {
        return;
    }
    rect->times[rect->idx] = tv;
    rect->idx = (rect->idx + 1) % int(std::size(rect->times));
    rect->updated = true;
}

int vnc_refresh_server_surface(VncDisplay* vd) {
    int has_dirty = 0;
    timeval tv{};
    if (!vd->non_adaptive) {
        gettimeofday(&tv, nullptr);
        has_dirty = vnc_update_stats(vd, tv);
    }
    const int width = std::min(pixman_image_get_width(vd->guest.fb), vnc_server_fb_width(vd));
    const int height = std::min(pixman_image_get_height(vd->guest.fb), vnc_server_fb_height(vd));
    const int bits = (width + VNC_DIRTY_PIXELS_PER_BIT - 1) / VNC_DIRTY_PIXELS_PER_BIT;
    int y = 0;
    for (; y < height; y++) {
        if (dirty_find(vd->guest.dirty[size_t(y)], 0, bits, true) < bits) {
            break;
        }
    }
    if (y == height) {
        return has_dirty;
    }
    const int server_stride = vnc_server_fb_stride(vd);
    const int cmp_bytes = std::min(VNC_DIRTY_PIXELS_PER_BIT * 4, server_stride);
    pixman_image_t* tmpbuf = nullptr;
    int guest_stride = 0, line_bytes;
    if (vd->guest.format != PIXMAN_x8r8g8b8) {
        tmpbuf = zova_pixman_linebuf_create(PIXMAN_x8r8g8b8, vnc_server_fb_width(vd));
        line_bytes = server_stride;
    } else {
        guest_stride = pixman_image_get_stride(vd->guest.fb);
        line_bytes = std::min(server_stride, width * int(PIXMAN_FORMAT_BPP(vd->guest.format) / 8));
    }
    auto* guest_base = reinterpret_cast<uint8_t*>(pixman_image_get_data(vd->guest.fb));
    for (; y < height; y++) {
        VncDirtyRow& row = vd->guest.dirty[size_t(y)];
        int x = dirty_find(row, 0, bits, true);
        if (x == bits) {
            continue;
        }
        uint8_t* guest_row;
        if (tmpbuf) {
            zova_pixman_linebuf_fill(tmpbuf, vd->guest.fb, vnc_server_fb_width(vd), 0, y);
            guest_row = reinterpret_cast<uint8_t*>(pixman_image_get_data(tmpbuf));
        } else {
            guest_row = guest_base + size_t(y) * size_t(guest_stride);
        }
        auto* server_row = static_cast<uint8_t*>(vnc_server_fb_pixel_ptr(vd, 0, y));
        for (; x < bits; x++) {
            if (!dirty_test(row, x)) {
                continue;
            }
            dirty_clear(row, x);
            const int offset = x * cmp_bytes;
            const int bytes = std::min(cmp_bytes, line_bytes - offset);
            if (bytes <= 0) {
                continue;
            }
            if (memcmp(server_row + offset, guest_row + offset, size_t(bytes)) == 0) {
                continue;
            }
            memcpy(server_row + offset, guest_row + offset, size_t(bytes));
            if (!vd->non_adaptive) {
                vnc_rect_updated(vd, x * VNC_DIRTY_PIXELS_PER_BIT, y, tv);
            }
            for (VncState* vs : vd->clients) {
                dirty_set(vs->dirty[size_t(y)], x);
            }
            has_dirty++;
        }
    }
    zova_pixman_drop_image(tmpbuf);
    return has_dirty;
}

int vnc_update_client(VncState* vs, int has_dirty) {
    if (vs->disconnecting) {
        vnc_client_disconnect_complete(vs);
        return 0;
    }
    vs->has_dirty += has_dirty;
    VncDisplay* vd = vs->vd;
    bool ready;
    {
        LockGuard guard(vs->output_mutex);
        switch (vs->update) {
        case VNC_STATE_UPDATE_NONE: ready = false; break;
        case VNC_STATE_UPDATE_INCREMENTAL:
            // Only when the client has room for more, and something changed.
            ready = vs->output.offset < vs->throttle_output_offset && vs->job_update == VNC_STATE_UPDATE_NONE;
            if (!ready) {
                trace_vnc_client_throttle_incremental(static_cast<void*>(vs), static_cast<void*>(vs->ioc),
                                                      vs->job_update, vs->output.offset);
            }
            ready = ready && vs->has_dirty;
            break;
        case VNC_STATE_UPDATE_FORCE:
            // One forced update at a time, whatever the backlog.
            ready = vs->force_update_offset == 0 && vs->job_update == VNC_STATE_UPDATE_NONE;
            if (!ready) {
                trace_vnc_client_throttle_forced(static_cast<void*>(vs), static_cast<void*>(vs->ioc), vs->job_update,
                                                 vs->force_update_offset);
            }
            break;
        default: ready = false; break;
        }
    }
    if (!ready || !vd->server.fb) {
        return 0;
    }

    VncJob* job = vnc_job_new(vs);
    const int height = vnc_server_fb_height(vd);
    const int width_bits = vnc_server_fb_width(vd) / VNC_DIRTY_PIXELS_PER_BIT;
    int n = 0;
    int y = 0;
    // A u16 counts the rectangles of one update; beyond that the rest waits for the next.
    constexpr int max_rects = 65535;
    while (y < height && n < max_rects) {
        int x = -1;
        for (; y < height; y++) {
            x = dirty_find(vs->dirty[size_t(y)], 0, width_bits, true);
            if (x < width_bits) {
                break;
            }
        }
        if (y >= height) {
            break;
        }
        int x2 = dirty_find(vs->dirty[size_t(y)], x, width_bits, false);
        for (int i = x; i < x2; i++) {
            dirty_clear(vs->dirty[size_t(y)], i);
        }
        int h = 1;
        while (y + h < height && dirty_test(vs->dirty[size_t(y + h)], x)) {
            for (int i = x; i < x2; i++) {
                dirty_clear(vs->dirty[size_t(y + h)], i);
            }
            h++;
        }
        x2 = std::min(x2, width_bits);
        if (x2 > x) {
            n += vnc_job_add_rect(job, x * VNC_DIRTY_PIXELS_PER_BIT, y, (x2 - x) * VNC_DIRTY_PIXELS_PER_BIT, h);
        }
        if (x == 0 && x2 == width_bits) {
            y += h;
        }
    }
    {
        LockGuard guard(vs->output_mutex);
        vs->job_update = n ? vs->update : VNC_STATE_UPDATE_NONE;
    }
    vs->update = VNC_STATE_UPDATE_NONE;
    vnc_job_submit(job);
    vs->has_dirty = 0;
    return n;
}

}  // namespace

void vnc_dirty_map_mark_area(VncDirtyMap* dirty, VncDisplay* vd, int x, int y, int w, int h) {
    const int width = vnc_width(vd), height = vnc_height(vd);
    w += x % VNC_DIRTY_PIXELS_PER_BIT;
    x -= x % VNC_DIRTY_PIXELS_PER_BIT;
    x = std::clamp(x, 0, width);
    y = std::clamp(y, 0, height);
    w = std::max(0, std::min(x + w, width) - x);
    h = std::min(y + h, height);
    const int bits = (w + VNC_DIRTY_PIXELS_PER_BIT - 1) / VNC_DIRTY_PIXELS_PER_BIT;
    for (; y < h; y++) {
        for (int i = 0; i < bits; i++) {
            dirty_set((*dirty)[size_t(y)], x / VNC_DIRTY_PIXELS_PER_BIT + i);
        }
    }
}

void vnc_server_surface_rebuild(VncDisplay* vd) {
    zova_pixman_drop_image(vd->server.fb);
    vd->server.fb = nullptr;
    if (vd->clients.empty() || !vd->ds) {
        return;
    }
    const int width = vnc_width(vd), height = vnc_height(vd);
    vd->true_width = std::min(VNC_MAX_WIDTH, surface_width(vd->ds));
    vd->server.fb = pixman_image_create_bits(PIXMAN_x8r8g8b8, width, height, nullptr, 0);
    vd->guest.dirty = {};
    vnc_dirty_map_mark_area(&vd->guest.dirty, vd, 0, 0, width, height);
}

void vnc_client_update_throttle(VncState* vs) {
    size_t offset = size_t(vs->client_width) * size_t(vs->client_height) * vs->client_pf.bytes_per_pixel;
    if (vs->audio_cap) {
        // A second of the client's sound.
        const int bps = vs->as.fmt <= 1 ? 1 : vs->as.fmt <= 3 ? 2 : vs->as.fmt <= 5 ? 4 : 1;
        offset += size_t(vs->as.freq) * vs->as.nchannels * size_t(bps);
    }
    const size_t threshold = std::max(offset, VNC_MIN_THROTTLE);
    if (threshold != vs->throttle_output_offset) {
        trace_vnc_client_throttle_threshold(static_cast<void*>(vs), static_cast<void*>(vs->ioc),
                                            vs->throttle_output_offset, threshold, vs->client_width, vs->client_height,
                                            vs->client_pf.bytes_per_pixel, nullptr);
    }
    vs->throttle_output_offset = threshold;
}

void vnc_framebuffer_update_request(VncState* vs, bool incremental, int x, int y, int w, int h) {
    if (incremental) {
        if (vs->update != VNC_STATE_UPDATE_FORCE) {
            vs->update = VNC_STATE_UPDATE_INCREMENTAL;
        }
        return;
    }
    vs->update = VNC_STATE_UPDATE_FORCE;
    if (vs->vd->ds) {
        vnc_dirty_map_mark_area(&vs->dirty, vs->vd, x, y, w, h);
    }
    if (vnc_has_feature(vs, VNC_FEATURE_RESIZE_EXT)) {
        vnc_client_send_ext_desktop_size(vs, 0);
    }
}

void vnc_display_gfx_update(DisplayChangeListener* dcl, int x, int y, int w, int h) {
    VncDisplay* vd = vnc_display_of(dcl);
    if (vd->ds) {
        vnc_dirty_map_mark_area(&vd->guest.dirty, vd, x, y, w, h);
    }
}

void vnc_display_surface_switch(DisplayChangeListener* dcl, DisplaySurface* surface) {
    VncDisplay* vd = vnc_display_of(dcl);
    const bool pageflip = vd->ds && surface && surface_width(vd->ds) == surface_width(surface) &&
                          surface_height(vd->ds) == surface_height(surface) && vd->ds->format == surface->format;

    // Nothing of the worker may still read the old surfaces.
    for (VncState* vs : vd->clients) {
        LockGuard guard(vs->output_mutex);
        vs->abort = true;
    }
    for (VncState* vs : vd->clients) {
        vnc_client_wait_jobs(vs);
    }
    for (VncState* vs : vd->clients) {
        bool in_flight = false;
        {
            LockGuard guard(vs->output_mutex);
            in_flight = vs->job_update != VNC_STATE_UPDATE_NONE;
            if (vs->update == VNC_STATE_UPDATE_NONE && in_flight) {
                vs->update = vs->job_update;
                vs->job_update = VNC_STATE_UPDATE_NONE;
            }
            vs->abort = false;
        }
        // An aborted job's rectangles were already clear in the client's map, and a page flip marks only what
        // differs from the server copy: the client is sent all of it again.
        if (in_flight) {
            vnc_dirty_map_mark_area(&vs->dirty, vd, 0, 0, VNC_MAX_WIDTH, VNC_MAX_HEIGHT);
        }
    }

    vd->ds = surface;
    zova_pixman_drop_image(vd->guest.fb);
    vd->guest.fb = surface ? pixman_image_ref(surface->image) : nullptr;
    vd->guest.format = surface ? surface->format : pixman_format_code_t(0);
    if (!surface) {
        return;
    }

    if (pageflip) {
        trace_vnc_server_dpy_pageflip(static_cast<void*>(vd), surface_width(surface), surface_height(surface),
                                      int(surface->format));
        vnc_dirty_map_mark_area(&vd->guest.dirty, vd, 0, 0, surface_width(surface), surface_height(surface));
        return;
    }
    trace_vnc_server_dpy_recreate(static_cast<void*>(vd), surface_width(surface), surface_height(surface),
                                  int(surface->format));
    vnc_server_surface_rebuild(vd);
    for (VncState* vs : vd->clients) {
        if (vnc_has_feature(vs, VNC_FEATURE_WMVI)) {
            {
                LockGuard guard(vs->output_mutex);
                vnc_write_u8(vs, 0);  // FramebufferUpdate
                vnc_write_u8(vs, 0);
                vnc_write_u16(vs, 1);
                vnc_write_rect_header(vs, 0, 0, vs->client_width, vs->client_height, VNC_ENCODING_WMVi);
                vnc_send_server_pixel_format(vs);
            }
            vnc_client_flush(vs);
        } else {
            vnc_client_choose_pixel_writer(vs);
        }
        vnc_desktop_resize(vs);
        vnc_client_send_cursor(vs);
        vs->dirty = {};
        vnc_dirty_map_mark_area(&vs->dirty, vd, 0, 0, vnc_width(vd), vnc_height(vd));
        vnc_client_update_throttle(vs);
    }
}

void vnc_display_refresh(DisplayChangeListener* dcl) {
    VncDisplay* vd = vnc_display_of(dcl);
    if (vd->clients.empty()) {
        dcl_set_update_interval(dcl, VNC_REFRESH_INTERVAL_MAX);
        return;
    }
    graphic_hw_request_update(vd->dcl.con);
    if (!vd->mutex.try_lock()) {
        dcl_set_update_interval(dcl, VNC_REFRESH_INTERVAL_BASE);
        return;
    }
    const int has_dirty = vd->server.fb && vd->guest.fb ? vnc_refresh_server_surface(vd) : 0;
    vd->mutex.unlock();

    int rects = 0;
    for (auto it = vd->clients.begin(); it != vd->clients.end();) {
        VncState* vs = *it;
        ++it;  // the client may be freed
        rects += vnc_update_client(vs, has_dirty);
    }
    uint64_t interval = dcl->update_interval ? dcl->update_interval : VNC_REFRESH_INTERVAL_BASE;
    if (has_dirty && rects) {
        interval = std::max<uint64_t>(interval / 2, VNC_REFRESH_INTERVAL_BASE);
    } else {
        interval = std::min<uint64_t>(interval + VNC_REFRESH_INTERVAL_INC, VNC_REFRESH_INTERVAL_MAX);
    }
    dcl_set_update_interval(dcl, interval);
}

void vnc_lossy_mark_rect(VncState* vs, int x, int y, int w, int h) {
    for (int j = y / VNC_STAT_RECT; j <= (y + h) / VNC_STAT_RECT; j++) {
        for (int i = x / VNC_STAT_RECT; i <= (x + w) / VNC_STAT_RECT; i++) {
            if (j < VNC_STAT_ROWS && i < VNC_STAT_COLS) {
                vs->lossy_rect[j][i] = 1;
            }
        }
    }
}

double vnc_update_rate_of_rect(VncState* vs, int x, int y, int w, int h) {
    VncDisplay* vd = vs->vd;
    double total = 0;
    int num = 0;
    const int x0 = x / VNC_STAT_RECT * VNC_STAT_RECT, y0 = y / VNC_STAT_RECT * VNC_STAT_RECT;
    for (int j = y0; j <= y0 + h; j += VNC_STAT_RECT) {
        for (int i = x0; i <= x0 + w; i += VNC_STAT_RECT) {
            if (j / VNC_STAT_RECT < VNC_STAT_ROWS && i / VNC_STAT_RECT < VNC_STAT_COLS) {
                total += vnc_stat_rect(vd, i, j)->freq;
                num++;
            }
        }
    }
    return num ? total / num : 0;
}

}  // namespace zova
