// "vhost-user-gpu": a virtio GPU whose control and cursor queues a back-end process serves over vhost-user.
// The device keeps the configuration space, the scanouts and their consoles, and talks to the back end over a
// second channel, a socket pair made when the driver becomes ready: the back end asks for the display
// information and pushes scan-outs, pixel updates, DMA-buffer scan-outs and cursor changes; the device answers
// some of them and releases the back end once the consoles have flushed a GL update.
//
// Main thread, under the global lock.

#include "hw/display/vhost_user_gpu.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/async/main_loop.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/scope_guard.h"
#include "base/zom/property.h"
#include "host/chardev/char.h"
#include "hw/virtio/vhost_user.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

enum VhostUserGpuRequest : uint32_t {
    VHOST_USER_GPU_NONE = 0,
    VHOST_USER_GPU_GET_PROTOCOL_FEATURES,
    VHOST_USER_GPU_SET_PROTOCOL_FEATURES,
    VHOST_USER_GPU_GET_DISPLAY_INFO,
    VHOST_USER_GPU_CURSOR_POS,
    VHOST_USER_GPU_CURSOR_POS_HIDE,
    VHOST_USER_GPU_CURSOR_UPDATE,
    VHOST_USER_GPU_SCANOUT,
    VHOST_USER_GPU_UPDATE,
    VHOST_USER_GPU_DMABUF_SCANOUT,
    VHOST_USER_GPU_DMABUF_UPDATE,
};

constexpr uint32_t VHOST_USER_GPU_MSG_FLAG_REPLY = 0x4;

struct VhostUserGpuCursorPos {
    uint32_t scanout_id;
    uint32_t x;
    uint32_t y;
};
static_assert(sizeof(VhostUserGpuCursorPos) == 12);

constexpr int CURSOR_SIZE = 64;

struct VhostUserGpuCursorUpdate {
    VhostUserGpuCursorPos pos;
    uint32_t hot_x;
    uint32_t hot_y;
    uint32_t data[CURSOR_SIZE * CURSOR_SIZE];
};
static_assert(sizeof(VhostUserGpuCursorUpdate) == 16404);

struct VhostUserGpuScanout {
    uint32_t scanout_id;
    uint32_t width;
    uint32_t height;
};

struct VhostUserGpuUpdate {
    uint32_t scanout_id;
    uint32_t x;
    uint32_t y;
    uint32_t width;
    uint32_t height;
    // Followed by width x height pixels.
};
static_assert(sizeof(VhostUserGpuUpdate) == 20);

struct VhostUserGpuDMABUFScanout {
    uint32_t scanout_id;
    uint32_t x;
    uint32_t y;
    uint32_t width;
    uint32_t height;
    uint32_t fd_width;
    uint32_t fd_height;
    uint32_t fd_stride;
    uint32_t fd_flags;
    int32_t fd_drm_fourcc;
};
static_assert(sizeof(VhostUserGpuDMABUFScanout) == 40);

constexpr uint32_t VHOST_USER_GPU_MSG_HDR_SIZE = 12;

/// The largest scanout the back end may set up: at most 16384 pixels each way, and a surface of at most the
/// memory that the 2D device gives all its resources by default. The size comes from the guest's set-scanout
/// command, which the back end passes on, so each scan-out of the guest's choosing costs no more than that.
constexpr uint32_t VHOST_USER_GPU_MAX_SCANOUT_SIZE = 16384;
constexpr uint64_t VHOST_USER_GPU_MAX_SURFACE_BYTES = uint64_t{256} << 20;
/// The largest payload taken from the back end: an update of a whole surface of that size. A larger size cannot
/// be skipped safely, so the display socket is closed.
constexpr uint32_t VHOST_USER_GPU_MAX_PAYLOAD = 20 + uint32_t{VHOST_USER_GPU_MAX_SURFACE_BYTES};

struct VhostUserGpuMsg {
    uint32_t request;
    uint32_t flags;
    uint32_t size;
    std::unique_ptr<uint8_t[]> payload;
};

void vhost_user_gpu_socket_read(VhostUserGpu* g);
void vhost_user_gpu_flush_outgoing(VhostUserGpu* g);

/// Reads while nothing holds reading back, and waits for room in the socket while replies wait for it.
void vhost_user_gpu_update_handlers(VhostUserGpu* g) {
    if (g->vhost_gpu_fd < 0) {
        return;
    }
    Callback<void()> read = nullptr;
    Callback<void()> write = nullptr;
    if (!g->gl_paused && g->outgoing.empty()) {
        read = Callback<void()>(vhost_user_gpu_socket_read, g);
    }
    if (!g->outgoing.empty()) {
        write = Callback<void()>(vhost_user_gpu_flush_outgoing, g);
    }
    main_loop_set_fd_handler(g->vhost_gpu_fd, std::move(read), std::move(write));
}

void vhost_user_gpu_close_socket(VhostUserGpu* g);

/// Writes what the socket takes of the waiting replies, without waiting for the back end to read them.
void vhost_user_gpu_flush_outgoing(VhostUserGpu* g) {
    while (!g->outgoing.empty()) {
        const int n = zova_chr_fe_write(&g->vhost_chr, g->outgoing.data(), int(g->outgoing.size()));
        if (n < 0 && errno == EAGAIN) {
            break;
        }
        if (n <= 0) {
            // The back end is gone: what it did not take goes with it.
            g->outgoing.clear();
            if (!zova_chr_fe_backend_open(&g->vhost_chr)) {
                vhost_user_gpu_close_socket(g);
                return;
            }
            break;
        }
        g->outgoing.erase(g->outgoing.begin(), g->outgoing.begin() + n);
    }
    vhost_user_gpu_update_handlers(g);
}

void vhost_user_gpu_send_msg(VhostUserGpu* g, uint32_t request, const void* payload, uint32_t size) {
    const uint32_t hdr[3] = {request, VHOST_USER_GPU_MSG_FLAG_REPLY, size};
    const auto* header = reinterpret_cast<const uint8_t*>(hdr);
    g->outgoing.reserve(g->outgoing.size() + VHOST_USER_GPU_MSG_HDR_SIZE + size);
    g->outgoing.insert(g->outgoing.end(), header, header + sizeof(hdr));
    if (size) {
        const auto* bytes = static_cast<const uint8_t*>(payload);
        g->outgoing.insert(g->outgoing.end(), bytes, bytes + size);
    }
    vhost_user_gpu_flush_outgoing(g);
}

void vhost_user_gpu_unblock(VhostUserGpu* g) { vhost_user_gpu_send_msg(g, VHOST_USER_GPU_DMABUF_UPDATE, nullptr, 0); }

/// Takes the display socket away: no handler, no front end, no chardev.
void vhost_user_gpu_close_socket(VhostUserGpu* g) {
    if (g->vhost_gpu_fd < 0) {
        return;
    }
    main_loop_set_fd_handler(g->vhost_gpu_fd, nullptr, nullptr);
    zova_chr_fe_deinit(&g->vhost_chr, true);
    g->vhost_gpu_fd = -1;
    g->incoming = VhostUserGpuIncoming{};
    g->outgoing.clear();
    g->gl_paused = false;
}

/// Whether `size` payload bytes hold a `T`; a shorter message is dropped.
template <class T>
bool payload_holds(VhostUserGpu* g, const VhostUserGpuMsg& msg) {
    if (msg.size < sizeof(T)) {
        error_report_once_cond(&g->backend_faults_reported.too_short, "vhost-user-gpu: message %u too short: %u bytes",
                               msg.request, msg.size);
        return false;
    }
    return true;
}

template <class T>
T payload_as(const VhostUserGpuMsg& msg) {
    T v;
    std::memcpy(&v, msg.payload.get(), sizeof(T));
    return v;
}

void vhost_user_gpu_handle_cursor(VhostUserGpu* g, const VhostUserGpuMsg& msg) {
    if (!payload_holds<VhostUserGpuCursorPos>(g, msg)) {
        return;
    }
    const auto pos = payload_as<VhostUserGpuCursorPos>(msg);
    if (pos.scanout_id >= g->conf.max_outputs) {
        return;
    }
    VirtioGpuScanout* s = &g->scanout[pos.scanout_id];
    if (msg.request == VHOST_USER_GPU_CURSOR_UPDATE) {
        if (!payload_holds<VhostUserGpuCursorUpdate>(g, msg)) {
            return;
        }
        const auto* up = reinterpret_cast<const uint8_t*>(msg.payload.get());
        uint32_t hot[2];
        std::memcpy(hot, up + offsetof(VhostUserGpuCursorUpdate, hot_x), sizeof(hot));
        if (!s->current_cursor) {
            s->current_cursor = cursor_create(CURSOR_SIZE, CURSOR_SIZE);
        }
        s->current_cursor->hot_x = int(hot[0]);
        s->current_cursor->hot_y = int(hot[1]);
        std::memcpy(s->current_cursor->data, up + offsetof(VhostUserGpuCursorUpdate, data),
                    sizeof(VhostUserGpuCursorUpdate::data));
        dpy_notify_cursor_image(s->con, s->current_cursor);
    }
    dpy_notify_pointer(s->con, int(pos.x), int(pos.y), msg.request != VHOST_USER_GPU_CURSOR_POS_HIDE);
}

void vhost_user_gpu_handle_scanout(VhostUserGpu* g, const VhostUserGpuMsg& msg) {
    if (!payload_holds<VhostUserGpuScanout>(g, msg)) {
        return;
    }
    const auto m = payload_as<VhostUserGpuScanout>(msg);
    if (m.scanout_id >= g->conf.max_outputs) {
        return;
    }
    if (m.width > VHOST_USER_GPU_MAX_SCANOUT_SIZE || m.height > VHOST_USER_GPU_MAX_SCANOUT_SIZE ||
        uint64_t{m.width} * m.height * 4 > VHOST_USER_GPU_MAX_SURFACE_BYTES) {
        error_report_once_cond(&g->backend_faults_reported.scanout_size, "vhost-user-gpu: invalid scanout size: %ux%u",
                               m.width, m.height);
        return;
    }
    g->enable = 1;
    VirtioGpuScanout* s = &g->scanout[m.scanout_id];
    ZovaConsole* con = s->con;
    // A surface that never reached the console is still ours; the console owns the one it holds, even while a
    // DMA-buffer scan-out covers it.
    if (s->ds && s->ds != con->surface) {
        zova_release_displaysurface(s->ds);
    }
    s->ds = nullptr;
    if (m.width == 0 || m.height == 0) {
        dpy_gfx_replace_surface(con, nullptr);
    } else {
        s->ds = zova_create_displaysurface(int(m.width), int(m.height));
    }
}

void vhost_user_gpu_handle_update(VhostUserGpu* g, const VhostUserGpuMsg& msg) {
    if (!payload_holds<VhostUserGpuUpdate>(g, msg)) {
        return;
    }
    const auto m = payload_as<VhostUserGpuUpdate>(msg);
    if (m.scanout_id >= g->conf.max_outputs) {
        return;
    }
    VirtioGpuScanout* s = &g->scanout[m.scanout_id];
    if (!s->ds) {
        return;
    }
    const uint64_t pixel_bytes = uint64_t(m.width) * m.height * 4;
    if (pixel_bytes > msg.size - sizeof(VhostUserGpuUpdate)) {
        error_report_once_cond(&g->backend_faults_reported.update_size,
                               "vhost-user-gpu: update of %ux%u pixels with %u bytes", m.width, m.height,
                               unsigned(msg.size - sizeof(VhostUserGpuUpdate)));
        return;
    }
    const int sw = surface_width(s->ds);
    const int sh = surface_height(s->ds);
    if (m.width == 0 || m.height == 0 || m.x >= uint32_t(sw) || m.y >= uint32_t(sh)) {
        return;
    }
    // Only what lies on the surface is drawn.
    const uint32_t w = std::min<uint32_t>(m.width, uint32_t(sw) - m.x);
    const uint32_t h = std::min<uint32_t>(m.height, uint32_t(sh) - m.y);
    pixman_image_t* image = pixman_image_create_bits(
        PIXMAN_x8r8g8b8, int(w), int(h), reinterpret_cast<uint32_t*>(msg.payload.get() + sizeof(VhostUserGpuUpdate)),
        int(m.width * 4));
    if (!image) {
        return;
    }
    pixman_image_composite(PIXMAN_OP_SRC, image, nullptr, s->ds->image, 0, 0, 0, 0, int16_t(m.x), int16_t(m.y),
                           uint16_t(w), uint16_t(h));
    pixman_image_unref(image);
    if (s->con->surface != s->ds) {
        dpy_gfx_replace_surface(s->con, s->ds);
    } else {
        dpy_gfx_update_area(s->con, int(m.x), int(m.y), int(w), int(h));
    }
}

void vhost_user_gpu_handle_dmabuf_scanout(VhostUserGpu* g, const VhostUserGpuMsg& msg) {
    int fd = zova_chr_fe_get_msgfd(&g->vhost_chr);
    if (!payload_holds<VhostUserGpuDMABUFScanout>(g, msg)) {
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    const auto m = payload_as<VhostUserGpuDMABUFScanout>(msg);
    if (m.scanout_id >= g->conf.max_outputs) {
        error_report_once_cond(&g->backend_faults_reported.dmabuf_scanout, "invalid scanout: %d", int(m.scanout_id));
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    g->enable = 1;
    ZovaConsole* con = g->scanout[m.scanout_id].con;
    ZovaDmaBuf* dmabuf = &g->dmabuf[m.scanout_id];
    if (dmabuf->fd >= 0) {
        close(dmabuf->fd);
        dmabuf->fd = -1;
    }
    dpy_notify_gl_dmabuf_release(con, dmabuf);
    if (fd == -1) {
        dpy_notify_gl_scanout_off(con);
        return;
    }
    *dmabuf = ZovaDmaBuf{};
    dmabuf->fd = fd;
    dmabuf->width = m.fd_width;
    dmabuf->height = m.fd_height;
    dmabuf->stride = m.fd_stride;
    dmabuf->fourcc = uint32_t(m.fd_drm_fourcc);
    dmabuf->y0_top = m.fd_flags & 1;
    dpy_notify_gl_dmabuf(con, dmabuf);
}

void vhost_user_gpu_handle_dmabuf_update(VhostUserGpu* g, const VhostUserGpuMsg& msg) {
    if (!payload_holds<VhostUserGpuUpdate>(g, msg)) {
        vhost_user_gpu_unblock(g);
        return;
    }
    const auto m = payload_as<VhostUserGpuUpdate>(msg);
    ZovaConsole* con = m.scanout_id < g->conf.max_outputs ? g->scanout[m.scanout_id].con : nullptr;
    if (!con) {
        error_report_once_cond(&g->backend_faults_reported.dmabuf_update, "invalid scanout update: %d",
                               int(m.scanout_id));
        vhost_user_gpu_unblock(g);
        return;
    }
    if (!zova_console_has_gl(con)) {
        error_report_once_cond(&g->gl_missing_reported, "console doesn't support GL!");
        vhost_user_gpu_unblock(g);
        return;
    }
    g->backend_blocked = true;
    dpy_gl_update(con, m.x, m.y, m.width, m.height);
}

void vhost_user_gpu_handle_display(VhostUserGpu* g, const VhostUserGpuMsg& msg) {
    ZovaConsole* con = nullptr;
    switch (msg.request) {
    case VHOST_USER_GPU_GET_PROTOCOL_FEATURES: {
        const uint64_t protocol_features = 0;
        vhost_user_gpu_send_msg(g, msg.request, &protocol_features, sizeof(protocol_features));
        return;
    }
    case VHOST_USER_GPU_SET_PROTOCOL_FEATURES: return;
    case VHOST_USER_GPU_GET_DISPLAY_INFO: {
        virtio_gpu_resp_display_info display_info{};
        display_info.hdr.type = VIRTIO_GPU_RESP_OK_DISPLAY_INFO;
        virtio_gpu_base_fill_modes(g, &display_info);
        vhost_user_gpu_send_msg(g, msg.request, &display_info, sizeof(display_info));
        return;
    }
    case VHOST_USER_GPU_SCANOUT: vhost_user_gpu_handle_scanout(g, msg); break;
    case VHOST_USER_GPU_UPDATE: vhost_user_gpu_handle_update(g, msg); break;
    case VHOST_USER_GPU_DMABUF_SCANOUT: vhost_user_gpu_handle_dmabuf_scanout(g, msg); break;
    case VHOST_USER_GPU_DMABUF_UPDATE: vhost_user_gpu_handle_dmabuf_update(g, msg); break;
    default:
        warn_report_once_cond(&g->backend_faults_reported.unhandled, "unhandled message %d %d", int(msg.request),
                              int(msg.size));
        return;
    }
    // Every request that names a scanout: stop reading while its console waits for a GL flush.
    if (msg.size >= sizeof(uint32_t)) {
        uint32_t scanout_id;
        std::memcpy(&scanout_id, msg.payload.get(), sizeof(scanout_id));
        if (scanout_id < g->conf.max_outputs) {
            con = g->scanout[scanout_id].con;
        }
    }
    if (con && zova_console_is_gl_blocked(con)) {
        g->gl_paused = true;
        vhost_user_gpu_update_handlers(g);
    }
}

/// How many bytes the back end has sent that are not read yet; 0 when it closed its end, -1 when nothing is there.
int vhost_user_gpu_pending(const VhostUserGpu* g) {
    int pending = 0;
    if (ioctl(g->vhost_gpu_fd, FIONREAD, &pending) == 0 && pending > 0) {
        return pending;
    }
    uint8_t probe;
    const ssize_t r = recv(g->vhost_gpu_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return r > 0 ? 1 : r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ? 0 : -1;
}

/// Reads what the back end has sent of the message coming in, and handles it once it is whole: one message a call.
/// Only bytes that are there are read, so a message that stops half way waits for the rest.
void vhost_user_gpu_socket_read(VhostUserGpu* g) {
    VhostUserGpuIncoming& in = g->incoming;
    const int pending = vhost_user_gpu_pending(g);
    if (pending < 0) {
        return;
    }
    // A closed end reads as nothing; the read below then reports where the message stopped.
    size_t left = size_t(std::max(pending, 1));
    const auto failed = [&] {
        in = VhostUserGpuIncoming{};
        if (!zova_chr_fe_backend_open(&g->vhost_chr)) {
            // The back end closed its end: nothing more will come, and the descriptor is gone with the chardev.
            vhost_user_gpu_close_socket(g);
        }
    };
    auto* header = reinterpret_cast<uint8_t*>(in.header);
    while (in.header_got < sizeof(in.header) && left > 0) {
        // The request code, the flags and the size, each reported on its own when it does not come whole.
        const size_t field = in.header_got / sizeof(uint32_t);
        const size_t n = std::min(left, (field + 1) * sizeof(uint32_t) - in.header_got);
        const int got = zova_chr_fe_read_all(&g->vhost_chr, header + in.header_got, int(n));
        if (got != int(n)) {
            if (field == 0) {
                error_report_msg("failed to read msg header: %d, %d", got, errno);
            } else if (field == 1) {
                error_report_msg("failed to read msg flags");
            } else {
                error_report_msg("failed to read msg size");
            }
            failed();
            return;
        }
        in.header_got += n;
        left -= n;
        if (in.header_got < sizeof(in.header)) {
            continue;
        }
        const uint32_t size = in.header[2];
        if (size > VHOST_USER_GPU_MAX_PAYLOAD) {
            // The stream cannot be followed past a payload this device will not take.
            error_report_msg("vhost-user-gpu: message %u of %u bytes is too big, closing the display socket",
                             in.header[0], size);
            in = VhostUserGpuIncoming{};
            vhost_user_gpu_close_socket(g);
            return;
        }
        // Pages are taken as the payload comes.
        in.payload = std::make_unique_for_overwrite<uint8_t[]>(size ? size : 1);
    }
    const uint32_t size = in.header[2];
    if (in.header_got < sizeof(in.header)) {
        return;
    }
    if (in.payload_got < size) {
        if (left == 0) {
            return;
        }
        const size_t n = std::min<size_t>(left, size - in.payload_got);
        const int got = zova_chr_fe_read_all(&g->vhost_chr, in.payload.get() + in.payload_got, int(n));
        if (got != int(n)) {
            error_report_msg("failed to read msg payload %d != %d", int(in.payload_got) + std::max(got, 0), int(size));
            failed();
            return;
        }
        in.payload_got += n;
        if (in.payload_got < size) {
            return;
        }
    }
    VhostUserGpuMsg msg{in.header[0], in.header[1], size, std::move(in.payload)};
    in = VhostUserGpuIncoming{};
    // Only a DMA-buffer scan-out takes a descriptor. One that came with any other message would stay open until
    // the next one came, and a scan-out sent without one, to end the DMA-buffer scan-out, would take it instead.
    if (msg.request != VHOST_USER_GPU_DMABUF_SCANOUT) {
        if (const int fd = zova_chr_fe_get_msgfd(&g->vhost_chr); fd >= 0) {
            close(fd);
        }
    }
    switch (msg.request) {
    case VHOST_USER_GPU_CURSOR_POS:
    case VHOST_USER_GPU_CURSOR_POS_HIDE:
    case VHOST_USER_GPU_CURSOR_UPDATE: vhost_user_gpu_handle_cursor(g, msg); break;
    default: vhost_user_gpu_handle_display(g, msg); break;
    }
}

bool vhost_user_gpu_do_set_socket(VhostUserGpu* g, Error** errp) {
    bool first_owned = false;
    int sv[2];
    if (socketpair(PF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == -1) {
        error_set_errno_msg(errp, errno, "socketpair() failed");
        return false;
    }
    // A set-up while one is in place replaces it.
    vhost_user_gpu_close_socket(g);
    Chardev* chr = CHARDEV(object_new(TYPE_CHARDEV_SOCKET));
    ScopeGuard release([&] {
        if (!first_owned) {
            close(sv[0]);
        }
        close(sv[1]);
        object_unref(chr);
    });
    if (zova_chr_add_client(chr, sv[0]) == -1) {
        error_set_msg(errp, "Failed to make socket chardev");
        return false;
    }
    // The chardev owns the first descriptor now and closes it when released.
    first_owned = true;
    if (!zova_chr_fe_init(&g->vhost_chr, chr, errp)) {
        return false;
    }
    if (vhost_user_gpu_set_socket(&g->vhost->dev, sv[1]) < 0) {
        error_set_msg(errp, "Failed to set vhost-user-gpu socket");
        zova_chr_fe_deinit(&g->vhost_chr, false);
        return false;
    }
    release.dismiss();
    g->vhost_gpu_fd = sv[0];
    vhost_user_gpu_update_handlers(g);
    close(sv[1]);
    return true;
}

void vhost_user_gpu_gl_flushed(VirtioGpuBase* b) {
    VhostUserGpu* g = VHOST_USER_GPU(b);
    if (g->backend_blocked) {
        vhost_user_gpu_unblock(g);
        g->backend_blocked = false;
    }
    g->gl_paused = false;
    vhost_user_gpu_update_handlers(g);
}

void vhost_user_gpu_set_status(VhostUserGpu* g, uint8_t val) {
    Error* err = nullptr;
    if (val & VIRTIO_CONFIG_S_DRIVER_OK && g->vm_running) {
        if (!vhost_user_gpu_do_set_socket(g, &err)) {
            error_report_and_free(err);
            return;
        }
        vhost_user_backend_start(g->vhost);
    } else {
        vhost_user_gpu_close_socket(g);
        vhost_user_backend_stop(g->vhost);
    }
}

void vhost_user_gpu_get_config(VhostUserGpu* g, uint8_t* config_data) {
    virtio_gpu_config vgconfig{};
    Error* err = nullptr;
    std::memset(config_data, 0, sizeof(virtio_gpu_config));
    if (vhost_dev_get_config(&g->vhost->dev, config_data, sizeof(virtio_gpu_config), &err) < 0) {
        if (std::exchange(g->config_failure_reported, true)) {
            error_destroy(err);
        } else {
            error_report_and_free(err);
        }
        return;
    }
    g->config_failure_reported = false;
    std::memcpy(&vgconfig, config_data, sizeof(vgconfig));
    vgconfig.events_read = g->virtio_config.events_read;
    vgconfig.events_clear = g->virtio_config.events_clear;
    vgconfig.num_scanouts = g->virtio_config.num_scanouts;
    std::memcpy(config_data, &vgconfig, sizeof(vgconfig));
}

void vhost_user_gpu_set_config(VhostUserGpu* g, const uint8_t* config_data) {
    virtio_gpu_base_set_config(g, config_data);
    const int ret =
        vhost_dev_set_config(&g->vhost->dev, config_data, 0, sizeof(virtio_gpu_config), VHOST_SET_CONFIG_TYPE_MASTER);
    if (ret) {
        error_report_msg("vhost-user-gpu: set device config space failed");
    }
}

/// Releases the surfaces the back end set up that never reached their console; the console owns the others.
void vhost_user_gpu_release_pending_surfaces(VhostUserGpu* g) {
    for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
        VirtioGpuScanout* s = &g->scanout[i];
        if (s->ds && s->ds != s->con->surface) {
            zova_release_displaysurface(s->ds);
        }
        s->ds = nullptr;
    }
}

void vhost_user_gpu_reset(VhostUserGpu* g) {
    vhost_user_gpu_release_pending_surfaces(g);
    virtio_gpu_base_reset_scanouts(g);
    vhost_user_backend_stop(g->vhost);
}

int vhost_user_gpu_config_change(VhostDev* dev) {
    VhostUserGpu* g = VHOST_USER_GPU(vhost_user_backend_of(dev)->vdev);
    error_report_once_cond(&g->backend_faults_reported.config_change,
                           "vhost-user-gpu: unhandled backend config change");
    return -1;
}

constexpr VhostDevConfigOps config_ops{.vhost_dev_config_notifier = vhost_user_gpu_config_change};

void vhost_user_gpu_guest_notifier_mask(VhostUserGpu* g, int idx, bool mask) {
    vhost_virtqueue_mask(&g->vhost->dev, g, idx, mask);
}

bool vhost_user_gpu_guest_notifier_pending(VhostUserGpu* g, int idx) {
    return vhost_virtqueue_pending(&g->vhost->dev, idx);
}

uint64_t vhost_user_gpu_get_features(VhostUserGpu* g, uint64_t features, Error** errp) {
    return virtio_gpu_base_get_features(g, features, errp);
}

void vhost_user_gpu_set_features(VhostUserGpu* g, uint64_t features) { virtio_gpu_base_set_features(g, features); }

VhostDev* vhost_user_gpu_get_vhost(VhostUserGpu* g) { return g->vhost ? &g->vhost->dev : nullptr; }

void vhost_user_gpu_instance_init(VhostUserGpu* g) {
    g->vhost = VHOST_USER_BACKEND(object_new(TYPE_VHOST_USER_BACKEND));
    object_property_add_alias(g, "chardev", g->vhost, "chardev");
}

void vhost_user_gpu_instance_finalize(VhostUserGpu* g) {
    vhost_user_gpu_close_socket(g);
    for (ZovaDmaBuf& d : g->dmabuf) {
        if (d.fd >= 0) {
            close(d.fd);
            d.fd = -1;
        }
    }
    object_unref(g->vhost);
    g->vhost = nullptr;
}

void vhost_user_gpu_device_realize(VhostUserGpu* g, Error** errp) {
    vhost_dev_set_config_notifier(&g->vhost->dev, &config_ops);
    g->vhost->vhost_user.supports_config = true;
    if (vhost_user_backend_dev_init(g->vhost, g, 2, errp) < 0) {
        return;
    }
    // A failure from here on gives the back end back, and the flags that its features chose, so that the
    // device is as it was.
    const uint32_t flags = g->conf.flags;
    ScopeGuard give_back([&] {
        g->conf.flags = flags;
        vhost_user_backend_dev_cleanup(g->vhost);
    });
    // The back end's features decide 3D and EDID.
    g->conf.flags |= 1u << VIRTIO_GPU_FLAG_DMABUF_ENABLED;
    if (g->vhost->dev.features & (uint64_t{1} << VIRTIO_GPU_F_VIRGL)) {
        g->conf.flags |= 1u << VIRTIO_GPU_FLAG_VIRGL_ENABLED;
    }
    if (g->vhost->dev.features & (uint64_t{1} << VIRTIO_GPU_F_EDID)) {
        g->conf.flags |= 1u << VIRTIO_GPU_FLAG_EDID_ENABLED;
    } else {
        error_report_msg("EDID requested but the backend doesn't support it.");
        g->conf.flags &= ~(1u << VIRTIO_GPU_FLAG_EDID_ENABLED);
    }
    if (!virtio_gpu_base_device_realize(g, nullptr, nullptr, errp)) {
        return;
    }
    give_back.dismiss();
    g->vhost_gpu_fd = -1;
}

void vhost_user_gpu_device_unrealize(VhostUserGpu* g) {
    vhost_user_gpu_set_status(g, 0);
    vhost_user_gpu_release_pending_surfaces(g);
    virtio_gpu_base_device_unrealize(g);
    virtio_del_queue(g, 1);
    virtio_del_queue(g, 0);
    virtio_cleanup(g);
}

constexpr Property vhost_user_gpu_properties[] = {
    PROPERTY(VirtioGpuBase, conf.max_outputs, "max_outputs", uint32_t(1)),
    PROPERTY_BIT(VirtioGpuBase, conf.flags, "edid", VIRTIO_GPU_FLAG_EDID_ENABLED, true),
    PROPERTY(VirtioGpuBase, conf.xres, "xres", uint32_t(1280)),
    PROPERTY(VirtioGpuBase, conf.yres, "yres", uint32_t(800)),
};

void vhost_user_gpu_class_init(VirtioGpuBaseClass* vgc) {
    vgc->gl_flushed = hook<vhost_user_gpu_gl_flushed>;
    vgc->realize = hook<vhost_user_gpu_device_realize>;
    vgc->unrealize = hook<vhost_user_gpu_device_unrealize>;
    vgc->reset = hook<vhost_user_gpu_reset>;
    vgc->set_status = hook<vhost_user_gpu_set_status>;
    vgc->guest_notifier_mask = hook<vhost_user_gpu_guest_notifier_mask>;
    vgc->guest_notifier_pending = hook<vhost_user_gpu_guest_notifier_pending>;
    vgc->get_config = hook<vhost_user_gpu_get_config>;
    vgc->set_config = hook<vhost_user_gpu_set_config>;
    vgc->get_vhost = hook<vhost_user_gpu_get_vhost>;
    vgc->queue_reset = vhost_device_queue_reset;
    vgc->queue_enable = vhost_device_queue_enable;
    vgc->get_features = hook<vhost_user_gpu_get_features>;
    vgc->set_features = hook<vhost_user_gpu_set_features>;
    device_class_set_props(vgc, vhost_user_gpu_properties);
}

const TypeRegistration<VhostUserGpu, VirtioGpuBaseClass> vhost_user_gpu_type{{
    .name = TYPE_VHOST_USER_GPU,
    .parent = TYPE_VIRTIO_GPU_BASE,
    .instance_init = hook<vhost_user_gpu_instance_init>,
    .instance_finalize = hook<vhost_user_gpu_instance_finalize>,
    .class_init = hook<vhost_user_gpu_class_init>,
}};

}  // namespace
}  // namespace zova
