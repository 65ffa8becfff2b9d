// The VNC server core: a client's life from the accepted socket to its release, its byte I/O (input consumed
// by expected length, output buffered up to a limit), the write primitives, the client's pixel format and
// encodings, and the raw encoding with the dispatch to the other encoders.

#include "ui/vnc/server.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/async/lock_guard.h"
#include "base/trace/trace.h"
#include "base/util/never_destroyed.h"
#include "host/io/channel_socket.h"
#include "host/io/channel_websock.h"
#include "ui/cursor.h"
#include "ui/input.h"

namespace zova {

// Each client hangs on one GLib watch whose callback, vnc_client_io, reads into the input buffer,
// runs the current read handler on it, and drains the output buffer when the socket can take more.
// Writers only append to the output: the first bytes into an empty buffer arm the watch for
// writing, and the send that empties it disarms it. A client ends in two steps: the first closes
// the channel and sets `disconnecting` but leaves the VncState valid for code still on the stack,
// and the second frees it. The pixel format and encodings a client asks for are stored as a pixel
// writer and an encoding number, which the rectangle code then follows.
ZOVA_TRACE_EVENT(vnc_client_connect, "VNC client connect state=%p ioc=%p");
ZOVA_TRACE_EVENT(vnc_client_disconnect_start, "VNC client disconnect start state=%p ioc=%p");
ZOVA_TRACE_EVENT(vnc_client_disconnect_finish, "VNC client disconnect finish state=%p ioc=%p");
ZOVA_TRACE_EVENT(vnc_client_eof, "VNC client EOF state=%p ioc=%p");
ZOVA_TRACE_EVENT(vnc_client_io_error, "VNC client I/O error state=%p ioc=%p errmsg=%s");
ZOVA_TRACE_EVENT(vnc_client_output_limit, "VNC client output limit state=%p ioc=%p offset=%zu threshold=%zu");
ZOVA_TRACE_EVENT(vnc_client_unthrottle_forced, "VNC client unthrottle forced offset state=%p ioc=%p");
ZOVA_TRACE_EVENT(vnc_client_unthrottle_incremental, "VNC client unthrottle incremental state=%p ioc=%p offset=%zu");

// The list is built on first use and its destructor does not run at exit, so code that runs late
// in shutdown can still walk it.
IntrusiveList<VncDisplay, &VncDisplay::next>& vnc_display_list() {
    static NeverDestroyed<IntrusiveList<VncDisplay, &VncDisplay::next>> list;
    return *list;
}

// A null `id` matches the first display in the list. The result is null when nothing matches or
// the list is empty.
VncDisplay* vnc_display_find(const char* id) {
    for (VncDisplay* vd : vnc_display_list()) {
        if (!id || vd->id == id) {
            return vd;
        }
    }
    return nullptr;
}

// Watches.

void vnc_client_remove_watch(VncState* vs) {
    // A tag of 0 means that there is no watch. Clearing it makes a second call harmless, where
    // g_source_remove on a stale tag would complain or hit a source that reused the number.
    if (vs->ioc_tag) {
        g_source_remove(vs->ioc_tag);
        vs->ioc_tag = 0;
    }
}

// Replaces the watch instead of adding one, so that a client has a single source calling
// vnc_client_io. Without a channel the client is left with no watch.
void vnc_client_set_io_watch(VncState* vs, GIOCondition condition) {
    vnc_client_remove_watch(vs);
    if (vs->ioc) {
        vs->ioc_tag = zio_channel_add_watch(vs->ioc, condition, hook<vnc_client_io>, vs, nullptr);
    }
}

// Hang-up and error are part of both conditions, so a broken connection is noticed whether or not
// output is waiting.
constexpr GIOCondition VNC_WATCH_IN = GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR);
constexpr GIOCondition VNC_WATCH_INOUT = GIOCondition(G_IO_IN | G_IO_OUT | G_IO_HUP | G_IO_ERR);

// Life of a client.

void vnc_client_set_share_mode(VncState* vs, VncShareMode mode) {
    // A client is counted under one mode at a time, and a mode outside the three listed has no
    // counter. Going from connecting to shared takes num_connecting from 1 to 0 and num_shared
    // from 0 to 1. Assigning share_mode elsewhere would leave these counts wrong, and the
    // connection limit in vnc_client_new depends on them.
    VncDisplay* vd = vs->vd;
    auto count = [vd](VncShareMode m) -> int* {
        switch (m) {
        case VNC_SHARE_MODE_CONNECTING: return &vd->num_connecting;
        case VNC_SHARE_MODE_SHARED: return &vd->num_shared;
        case VNC_SHARE_MODE_EXCLUSIVE: return &vd->num_exclusive;
        default: return nullptr;
        }
    };
    if (int* old_count = count(vs->share_mode)) {
        (*old_count)--;
    }
    vs->share_mode = mode;
    if (int* new_count = count(mode)) {
        (*new_count)++;
    }
}

// Builds the state, registers the client with the display and starts whichever handshake comes
// first. The caller keeps its own reference to `sioc`.
void vnc_client_new(VncDisplay* vd, ZIOChannelSocket* sioc, bool skipauth, bool websocket) {
    auto* vs = new VncState;
    vs->tight = new TightState;
    vs->zlib = new VncZlibState;
    vs->zrle = new ZrleState;
    vs->zywrle_buf = new int32_t[64 * 64]();
    trace_vnc_client_connect(static_cast<void*>(vs), static_cast<void*>(sioc));
    vs->magic = VNC_MAGIC;
    // Both pointers name the same socket at first, but each holds its own reference, because `ioc`
    // can later be a different channel, such as a WebSocket one. vnc_client_disconnect_complete
    // drops the two separately.
    vs->sioc = sioc;
    object_ref(sioc);
    vs->ioc = sioc;
    object_ref(sioc);
    vs->vd = vd;
    void* p = sioc;
    buffer_setup(&vs->input, "vnc-input/%p", p);
    buffer_setup(&vs->output, "vnc-output/%p", p);
    buffer_setup(&vs->jobs_buffer, "vnc-jobs_buffer/%p", p);
    buffer_setup(&vs->tight->tight, "vnc-tight/%p", p);
    buffer_setup(&vs->tight->zlib, "vnc-tight-zlib/%p", p);
    buffer_setup(&vs->tight->gradient, "vnc-tight-gradient/%p", p);
    buffer_setup(&vs->tight->jpeg, "vnc-tight-jpeg/%p", p);
    buffer_setup(&vs->tight->png, "vnc-tight-png/%p", p);
    buffer_setup(&vs->zlib->zlib, "vnc-zlib/%p", p);
    buffer_setup(&vs->zrle->zrle, "vnc-zrle/%p", p);
    buffer_setup(&vs->zrle->fb, "vnc-zrle-fb/%p", p);
    buffer_setup(&vs->zrle->zlib, "vnc-zrle-zlib/%p", p);

    // `skipauth` is tested first, so it also overrides the WebSocket setting. Only a plain
    // connection takes a subauth from the display.
    if (skipauth) {
        vs->auth = VNC_AUTH_NONE;
        vs->subauth = VNC_AUTH_INVALID;
    } else if (websocket) {
        vs->auth = vd->ws_auth;
        vs->subauth = VNC_AUTH_INVALID;
    } else {
        vs->auth = vd->auth;
        vs->subauth = vd->subauth;
    }

    vs->lossy_rect = new uint8_t[VNC_STAT_ROWS][VNC_STAT_COLS]();
    dcl_set_update_interval(&vd->dcl, VNC_REFRESH_INTERVAL_BASE);

    // With a non-blocking channel a read or write that cannot proceed reports
    // ZIO_CHANNEL_ERR_BLOCK, which vnc_client_io_result treats as nothing done. A blocking one
    // would stall the main loop on a slow peer.
    zio_channel_set_blocking(vs->ioc, false, nullptr);
    vnc_client_remove_watch(vs);
    if (websocket) {
        vs->websocket = true;
        // A WebSocket client does not start with vnc_client_io: its first input goes to the TLS
        // handshake if the display has credentials, otherwise directly to the WebSocket handshake.
        const ZIOChannelFunc start =
            vd->tlscreds ? ZIOChannelFunc(hook<vnc_ws_start_tls>) : hook<vnc_ws_start_handshake>;
        vs->ioc_tag = zio_channel_add_watch(vs->ioc, VNC_WATCH_IN, start, vs, nullptr);
    } else {
        vs->ioc_tag = zio_channel_add_watch(vs->ioc, VNC_WATCH_IN, hook<vnc_client_io>, vs, nullptr);
    }

    // The information is in place before the connected event goes out, and
    // vnc_client_disconnect_complete likewise frees it only after the disconnected event.
    vs->info = vnc_client_info_new(vs);
    vnc_client_emit_event(vs, VNC_EVENT_CONNECTED);
    vnc_client_set_share_mode(vs, VNC_SHARE_MODE_CONNECTING);
    vs->last_x = -1;
    vs->last_y = -1;
    vs->mouse_mode_notifier.owner = vs;
    vs->mouse_mode_notifier.notify = vnc_client_mouse_mode_changed;

    vs->bh = main_loop_bh_create(Callback<void()>(vnc_jobs_bh, vs), "vnc_jobs_bh");

    // Emptiness is read before the client is added, but the rebuild runs after, so that
    // vnc_server_surface_rebuild finds the client in the list. The removal of the last client
    // calls it again with the list empty.
    const bool first = vd->clients.empty();
    vd->clients.push_back(vs);
    if (first) {
        vnc_server_surface_rebuild(vd);
    }
    graphic_hw_request_update(vd->dcl.con);

    // The VNC handshake starts at once only on a plain socket. On a WebSocket connection its bytes
    // would get ahead of the handshake that has to come first.
    if (!vs->websocket) {
        vnc_client_start_handshake(vs);
    }

    // The new client is already counted here. With a limit of 32, the 33rd unfinished connection
    // makes the count 33 and drops the one that has waited longest, since clients are appended at
    // the end. One is enough, as each call adds one. The loop may go on using the list because
    // vnc_client_disconnect_begin removes nothing from it.
    if (vd->num_connecting > vd->connections_limit) {
        for (VncState* other : vd->clients) {
            if (other->share_mode == VNC_SHARE_MODE_CONNECTING) {
                if (!other->disconnecting) {
                    vnc_client_disconnect_begin(other);
                }
                break;
            }
        }
    }
}

// First half of the teardown. It frees neither the state nor the buffers, so a caller deep in a
// read handler or a write may return normally and test `disconnecting` on the way out. The client
// leaves its share counter here, so it no longer weighs on the connection limit while it waits to
// be freed.
void vnc_client_disconnect_begin(VncState* vs) {
    trace_vnc_client_disconnect_start(static_cast<void*>(vs), static_cast<void*>(vs->ioc));
    vnc_client_set_share_mode(vs, VNC_SHARE_MODE_DISCONNECTED);
    vnc_client_remove_watch(vs);
    // A WebSocket handshake that still waits for the peer would finish for a client that is gone: its watch outlives
    // the closed socket, and fires on whatever connection takes the descriptor next.
    if (auto* ws = object_dynamic_cast<ZIOChannelWebsock>(vs->ioc, TYPE_ZIO_CHANNEL_WEBSOCK)) {
        zio_channel_websock_handshake_cancel(ws);
    }
    zio_channel_close(vs->ioc, nullptr);
    vs->disconnecting = true;
}

// For callers that cannot know whether the teardown has already begun: a second failure does
// nothing.
void vnc_client_fail(VncState* vs) {
    if (!vs->disconnecting) {
        vnc_client_disconnect_begin(vs);
    }
}

// Second half of the teardown, after which `vs` is gone and the caller must not touch it.
// vnc_client_read tells its own caller so by returning false.
void vnc_client_disconnect_complete(VncState* vs) {
    VncDisplay* vd = vs->vd;
    trace_vnc_client_disconnect_finish(static_cast<void*>(vs), static_cast<void*>(vs->ioc));
    // The jobs must be finished before anything below is released, because they may still be
    // working with this client's state.
    vnc_client_wait_jobs(vs);
    {
        // The guard has a block of its own because the mutex is a member of `vs`: it must be
        // unlocked before the delete at the end destroys it.
        LockGuard guard(vs->output_mutex);
        vnc_client_emit_event(vs, VNC_EVENT_DISCONNECTED);
        buffer_free(&vs->input);
        buffer_free(&vs->output);
        if (vs->info) {
            delete vs->info;
            vs->info = nullptr;
        }
        vnc_zlib_release(vs);
        vnc_tight_release(vs);
        vnc_zrle_release(vs);
        if (vs->audio_cap) {
            audio_capture_remove(vs->audio_cap, vs);
            vs->audio_cap = nullptr;
        }
        // The client may go away with keys held down, and no release would ever arrive for them.
        // The keyboard state belongs to the display, so keys held through another client are
        // lifted too.
        zkbd_state_lift_all_keys(vd->kbd);
        if (vs->mouse_mode_watched) {
            zova_mouse_mode_watch_remove(&vs->mouse_mode_notifier);
            vs->mouse_mode_watched = false;
        }
        vd->clients.remove(vs);
        if (vd->clients.empty()) {
            vnc_server_surface_rebuild(vd);
        }
    }
    // Also for a client that never registered: contents it set with ClientCutText must not keep it as owner.
    zova_clipboard_peer_unregister(&vs->cbpeer);
    zova_clipboard_info_unref(vs->cbinfo);
    // The bottom half was created with `vs` as its argument, so it goes before the jobs buffer and
    // the state itself.
    vs->bh.reset();
    buffer_free(&vs->jobs_buffer);
    delete[] vs->lossy_rect;
    object_unref(vs->ioc);
    vs->ioc = nullptr;
    object_unref(vs->sioc);
    vs->sioc = nullptr;
    vs->magic = 0;
    delete vs->tight;
    delete vs->zlib;
    delete vs->zrle;
    delete[] vs->zywrle_buf;
    delete vs;
}

// Byte I/O.

size_t vnc_client_io_result(VncState* vs, ssize_t ret, const Error* err) {
    if (ret > 0) {
        return size_t(ret);
    }
    if (ret == 0) {
        trace_vnc_client_eof(static_cast<void*>(vs), static_cast<void*>(vs->ioc));
        vnc_client_disconnect_begin(vs);
    } else if (ret != ZIO_CHANNEL_ERR_BLOCK) {
        trace_vnc_client_io_error(static_cast<void*>(vs), static_cast<void*>(vs->ioc),
                                  err ? error_message_text(err) : "Unknown");
        vnc_client_disconnect_begin(vs);
    }
    return 0;
}

namespace {

size_t vnc_client_send_bytes(VncState* vs, const uint8_t* data, size_t len) {
    LocalError err;
    const ssize_t ret = zio_channel_write(vs->ioc, data, len, err.out());
    return vnc_client_io_result(vs, ret, err.get());
}

size_t vnc_client_recv_bytes(VncState* vs, uint8_t* data, size_t len) {
    LocalError err;
    const ssize_t ret = zio_channel_read(vs->ioc, data, len, err.out());
    return vnc_client_io_result(vs, ret, err.get());
}

// Output lock held.
size_t vnc_client_send_output(VncState* vs) {
    // The offset is kept from before the send so that the crossing of the throttle threshold can
    // be detected below: from 5000 to 3000 with a threshold of 4000 is traced, from 3000 to 1000
    // is not.
    const size_t offset = vs->output.offset;
    const size_t ret = vnc_client_send_bytes(vs, vs->output.buffer, vs->output.offset);
    if (!ret) {
        return 0;
    }
    // force_update_offset counts down as bytes leave the front of the output. From 3000, a send of
    // 2000 leaves 1000, and a further send of 1500 sets it to 0. Comparing first keeps the
    // unsigned subtraction from wrapping.
    if (ret >= vs->force_update_offset) {
        if (vs->force_update_offset != 0) {
            trace_vnc_client_unthrottle_forced(static_cast<void*>(vs), static_cast<void*>(vs->ioc));
        }
        vs->force_update_offset = 0;
    } else {
        vs->force_update_offset -= ret;
    }
    buffer_consume_front(&vs->output, ret);
    if (offset >= vs->throttle_output_offset && vs->output.offset < vs->throttle_output_offset) {
        trace_vnc_client_unthrottle_incremental(static_cast<void*>(vs), static_cast<void*>(vs->ioc), vs->output.offset);
    }
    // A socket is writable nearly all the time, so keeping G_IO_OUT with nothing to send would
    // make the main loop spin.
    if (vs->output.offset == 0) {
        vnc_client_set_io_watch(vs, VNC_WATCH_IN);
    }
    return ret;
}

/// False when the client was freed.
bool vnc_client_read(VncState* vs) {
    // The room is reserved before the write pointer is taken, as growing the buffer can move it.
    // The offset advances only by what was really received.
    buffer_ensure_room(&vs->input, 4096);
    const size_t ret = vnc_client_recv_bytes(vs, buffer_write_ptr(&vs->input), 4096);
    if (!ret) {
        // No bytes and no teardown means that the read would have blocked, and the client simply
        // waits for the next event.
        if (vs->disconnecting) {
            vnc_client_disconnect_complete(vs);
            return false;
        }
        return true;
    }
    vs->input.offset += ret;
    // One read can hold several messages, or part of one. For a 10-byte message a handler called
    // with 1 byte can return 10: nothing is consumed, and it runs again from the same start once
    // 10 bytes are there. Returning 0 then consumes those 10 and the loop goes on with what is
    // left.
    while (vs->read_handler && vs->input.offset >= vs->read_handler_expect) {
        // The length is saved because the handler may call vnc_client_expect, which overwrites
        // read_handler_expect with the size of the next message. What is consumed must be the size
        // of this one.
        const size_t len = vs->read_handler_expect;
        const size_t next = vs->read_handler(vs, vs->input.buffer, len);
        // Checked before the input is touched again, since any handler may have begun the
        // teardown.
        if (vs->disconnecting) {
            vnc_client_disconnect_complete(vs);
            return false;
        }
        if (!next) {
            buffer_consume_front(&vs->input, len);
        } else {
            vs->read_handler_expect = next;
        }
    }
    return true;
}

}  // namespace

// Callback of the watch, run by the main loop. Reading comes before writing, and a false result
// from vnc_client_read must end the call at once because `vs` no longer exists.
int vnc_client_io(ZIOChannel*, GIOCondition condition, VncState* vs) {
    vnc_check_magic(vs);
    if (condition & (G_IO_HUP | G_IO_ERR)) {
        vnc_client_fail(vs);
        // The watch was removed with the channel's closing.
        return G_SOURCE_REMOVE;
    }
    if (condition & G_IO_IN) {
        if (!vnc_client_read(vs)) {
            // Freed, together with its watch.
            return G_SOURCE_REMOVE;
        }
    }
    if (condition & G_IO_OUT) {
        // vnc_client_send_output expects the lock to be held. If the output is already empty, as
        // after a vnc_client_flush, the watch just goes back to input only.
        LockGuard guard(vs->output_mutex);
        if (vs->output.offset) {
            vnc_client_send_output(vs);
        } else if (vs->ioc) {
            vnc_client_set_io_watch(vs, VNC_WATCH_IN);
        }
    }
    // Reached when the send above ended the connection. The state is not freed on this path, only
    // detached from the main loop.
    if (vs->disconnecting) {
        if (vs->ioc_tag) {
            g_source_remove(vs->ioc_tag);
        }
        vs->ioc_tag = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// Sets what the loop in vnc_client_read does next: `handler` runs once at least `expecting` bytes
// are buffered and is passed exactly that count, even if more have arrived.
void vnc_client_expect(VncState* vs, VncReadEvent handler, size_t expecting) {
    vs->read_handler = handler;
    vs->read_handler_expect = expecting;
}

// Tries to send now instead of waiting for the socket to be reported writable. What the socket
// does not accept stays buffered for the watch. It takes the output lock itself, so callers such
// as vnc_set_encodings call it after the writer has released its own.
void vnc_client_flush(VncState* vs) {
    LockGuard guard(vs->output_mutex);
    if (vs->ioc && vs->output.offset) {
        vnc_client_send_output(vs);
    }
    if (vs->disconnecting) {
        vnc_client_remove_watch(vs);
    }
}

// Only queues the bytes, and drops them silently once the client is disconnecting. It takes no
// lock: vnc_send_ack and vnc_colordepth_map hold the output lock around a whole message so that
// nothing lands in its middle. The limit looks at what is already waiting, not at `len`. If the
// scale were 5 and the threshold 1000, 5004 waiting bytes would pass and 5005 would end the
// connection.
void vnc_write(VncState* vs, const void* data, size_t len) {
    vnc_check_magic(vs);
    if (vs->disconnecting) {
        return;
    }
    // A client that reads nothing must not make the output grow without end.
    if (vs->throttle_output_offset != 0 &&
        (vs->output.offset / VNC_THROTTLE_OUTPUT_LIMIT_SCALE) > vs->throttle_output_offset) {
        trace_vnc_client_output_limit(static_cast<void*>(vs), static_cast<void*>(vs->ioc), vs->output.offset,
                                      vs->throttle_output_offset);
        vnc_client_disconnect_begin(vs);
        return;
    }
    buffer_ensure_room(&vs->output, len);
    // The watch changes only when the output goes from empty to non-empty, which spares a new
    // watch for each small write. The test must therefore come before the append.
    if (vs->ioc && vs->output.offset == 0) {
        vnc_client_set_io_watch(vs, VNC_WATCH_INOUT);
    }
    buffer_append_bytes(&vs->output, data, len);
}

// The cast keeps the bit pattern, so -1 goes out as four 0xff bytes. Negative values matter
// because many encoding numbers are negative.
void vnc_write_s32(VncState* vs, int32_t value) { vnc_write_u32(vs, uint32_t(value)); }

// Numbers go out most significant byte first on any host: 258 becomes 00 00 01 02.
void vnc_write_u32(VncState* vs, uint32_t value) {
    uint8_t buf[4];
    store_be<uint32_t>(buf, value);
    vnc_write(vs, buf, sizeof(buf));
}

void vnc_write_u16(VncState* vs, uint16_t value) {
    uint8_t buf[2];
    store_be<uint16_t>(buf, value);
    vnc_write(vs, buf, sizeof(buf));
}

void vnc_write_u8(VncState* vs, uint8_t value) { vnc_write(vs, &value, 1); }

// Twelve bytes: four 16-bit fields and the 32-bit encoding. The casts keep the low 16 bits, so
// positions and sizes must lie within 0 to 65535.
void vnc_write_rect_header(VncState* vs, int x, int y, int w, int h, int32_t encoding) {
    vnc_write_u16(vs, uint16_t(x));
    vnc_write_u16(vs, uint16_t(y));
    vnc_write_u16(vs, uint16_t(w));
    vnc_write_u16(vs, uint16_t(h));
    vnc_write_s32(vs, encoding);
}

// Pixels.

int vnc_server_fb_stride(VncDisplay* vd) { return pixman_image_get_stride(vd->server.fb); }

// The stride is in bytes and a server pixel takes 4. With a stride of 4096, the pixel at x 10, y 2
// is at 2 * 4096 + 10 * 4 = 8232. The position must lie inside the server surface.
void* vnc_server_fb_pixel_ptr(VncDisplay* vd, int x, int y) {
    auto* ptr = reinterpret_cast<uint8_t*>(pixman_image_get_data(vd->server.fb));
    return ptr + size_t(y) * size_t(vnc_server_fb_stride(vd)) + size_t(x) * 4;
}

// The width is rounded up to whole dirty-map bits before the cap is applied. If a bit covered 16
// pixels, a width of 1366 would become 1376. The height below is capped but not rounded.
int vnc_width(VncDisplay* vd) {
    return std::min(VNC_MAX_WIDTH, (surface_width(vd->ds) + VNC_DIRTY_PIXELS_PER_BIT - 1) / VNC_DIRTY_PIXELS_PER_BIT *
                                       VNC_DIRTY_PIXELS_PER_BIT);
}

int vnc_height(VncDisplay* vd) { return std::min(VNC_MAX_HEIGHT, surface_height(vd->ds)); }

// Scales each 8-bit channel to the client's width by keeping its top bits, then packs and orders
// the bytes. For a 5-6-5 format with shifts 11, 5 and 0, the colour 0x00c86432 gives 25, 25 and 6,
// packed as 0xcb26 and stored as 26 cb for a little-endian client. `buf` needs room for
// bytes_per_pixel bytes, up to 4.
void vnc_pixel_convert(VncState* vs, uint8_t* buf, uint32_t v) {
    const PixelFormat& pf = vs->client_pf;
    const uint8_t r = uint8_t((((v & 0x00ff0000) >> 16) << pf.rbits) >> 8);
    const uint8_t g = uint8_t((((v & 0x0000ff00) >> 8) << pf.gbits) >> 8);
    const uint8_t b = uint8_t((((v & 0x000000ff) >> 0) << pf.bbits) >> 8);
    v = uint32_t(r) << pf.rshift | uint32_t(g) << pf.gshift | uint32_t(b) << pf.bshift;
    switch (pf.bytes_per_pixel) {
    case 1: buf[0] = uint8_t(v); break;
    case 2:
        if (vs->client_be) {
            buf[0] = uint8_t(v >> 8);
            buf[1] = uint8_t(v);
        } else {
            buf[1] = uint8_t(v >> 8);
            buf[0] = uint8_t(v);
        }
        break;
    default:
        if (vs->client_be) {
            buf[0] = uint8_t(v >> 24);
            buf[1] = uint8_t(v >> 16);
            buf[2] = uint8_t(v >> 8);
            buf[3] = uint8_t(v);
        } else {
            buf[3] = uint8_t(v >> 24);
            buf[2] = uint8_t(v >> 16);
            buf[1] = uint8_t(v >> 8);
            buf[0] = uint8_t(v);
        }
        break;
    }
}

// `size` counts bytes of server pixels, not bytes sent: 256 means 64 pixels, which become 128
// bytes for a 16-bit client. memcpy reads each pixel without asking for alignment.
void vnc_write_pixels_convert(VncState* vs, const void* pixels, int size) {
    const auto* src = static_cast<const uint8_t*>(pixels);
    uint8_t buf[4];
    for (int i = 0; i < size / 4; i++) {
        uint32_t v;
        memcpy(&v, src + size_t(i) * 4, 4);
        vnc_pixel_convert(vs, buf, v);
        vnc_write(vs, buf, vs->client_pf.bytes_per_pixel);
    }
}

void vnc_write_pixels_direct(VncState* vs, const void* pixels, int size) { vnc_write(vs, pixels, size_t(size)); }

// Pixels can be copied unchanged only if the client's layout and byte order both match the
// server's. The hextile variant is chosen along with the writer, so the two must be switched
// together.
void vnc_client_choose_pixel_writer(VncState* vs) {
    if (vs->client_format == PIXMAN_x8r8g8b8 && !vs->client_be) {
        vs->write_pixels = vnc_write_pixels_direct;
        vnc_hextile_select_variant(vs, false);
    } else {
        vs->write_pixels = vnc_write_pixels_convert;
        vnc_hextile_select_variant(vs, true);
    }
}

// Until the client asks for another format, the one announced here is in force, so it is stored in
// `vs` as well as sent. The message part is 16 bytes long, ending in three bytes of padding.
void vnc_send_server_pixel_format(VncState* vs) {
    const PixelFormat pf = zova_console_get_pixelformat(32);
    vs->client_pf = pf;
    vs->client_format = zova_pixman_get_format(pf);
    vs->client_be = false;
    vnc_write_u8(vs, pf.bits_per_pixel);
    vnc_write_u8(vs, pf.depth);
    vnc_write_u8(vs, 0);  // little-endian
    vnc_write_u8(vs, 1);  // true colour
    vnc_write_u16(vs, pf.rmax);
    vnc_write_u16(vs, pf.gmax);
    vnc_write_u16(vs, pf.bmax);
    vnc_write_u8(vs, pf.rshift);
    vnc_write_u8(vs, pf.gshift);
    vnc_write_u8(vs, pf.bshift);
    vnc_write_u8(vs, 0);
    vnc_write_u8(vs, 0);
    vnc_write_u8(vs, 0);
    vs->write_pixels = vnc_write_pixels_direct;
    vnc_hextile_select_variant(vs, false);
}

namespace {

void vnc_colordepth_map(VncState* vs) {
    // A fixed colour map for the 8-bit 3-3-2 format of a client without true colour.
    LockGuard guard(vs->output_mutex);
    vnc_write_u8(vs, 1);  // SetColourMapEntries
    vnc_write_u8(vs, 0);
    vnc_write_u16(vs, 0);
    vnc_write_u16(vs, 256);
    const PixelFormat& pf = vs->client_pf;
    // Each index is split as a pixel would be, and each part is moved to the top of a 16-bit
    // value. Index 157 is red 5, green 3 and blue 2, sent as 40960, 24576 and 32768.
    for (unsigned i = 0; i < 256; i++) {
        vnc_write_u16(vs, uint16_t(((i >> pf.rshift) & pf.rmax) << (16 - pf.rbits)));
        vnc_write_u16(vs, uint16_t(((i >> pf.gshift) & pf.gmax) << (16 - pf.gbits)));
        vnc_write_u16(vs, uint16_t(((i >> pf.bshift) & pf.bmax) << (16 - pf.bbits)));
    }
}

}  // namespace

// An unsupported depth or a shift outside the pixel ends the connection before client_pf is
// touched, so the previous format stays whole.
void vnc_set_pixel_format(VncState* vs, int bits_per_pixel, int big_endian_flag, int true_color_flag, int red_max,
                          int green_max, int blue_max, int red_shift, int green_shift, int blue_shift) {
    // Without true colour the client's own layout is ignored and replaced by 3-3-2, which the map
    // sent below describes.
    if (!true_color_flag) {
        bits_per_pixel = 8;
        red_max = 7;
        green_max = 7;
        blue_max = 3;
        red_shift = 0;
        green_shift = 3;
        blue_shift = 6;
    }
    switch (bits_per_pixel) {
    case 8:
    case 16:
    case 32: break;
    default: vnc_client_fail(vs); return;
    }
    // A shift that puts a channel outside the pixel would shift by as much as its width, or more.
    if (red_shift >= bits_per_pixel || green_shift >= bits_per_pixel || blue_shift >= bits_per_pixel) {
        vnc_client_fail(vs);
        return;
    }
    // Each maximum is kept to 8 bits, and is never 0: the encoders divide by it.
    const auto max8 = [](unsigned max) { return uint8_t(max) ? uint8_t(max) : uint8_t(0xff); };
    PixelFormat& pf = vs->client_pf;
    pf = {};
    pf.rmax = max8(red_max);
    // The bit count comes from the number of ones in the maximum, so a maximum of 31 gives 5 bits.
    // This holds for maxima of the form 2^n - 1.
    pf.rbits = uint8_t(std::popcount(unsigned(red_max & 0xffff)));
    pf.rshift = uint8_t(red_shift);
    pf.rmask = uint32_t(pf.rmax) << pf.rshift;
    pf.gmax = max8(green_max);
    pf.gbits = uint8_t(std::popcount(unsigned(green_max & 0xffff)));
    pf.gshift = uint8_t(green_shift);
    pf.gmask = uint32_t(pf.gmax) << pf.gshift;
    pf.bmax = max8(blue_max);
    pf.bbits = uint8_t(std::popcount(unsigned(blue_max & 0xffff)));
    pf.bshift = uint8_t(blue_shift);
    pf.bmask = uint32_t(pf.bmax) << pf.bshift;
    pf.bits_per_pixel = uint8_t(bits_per_pixel);
    pf.bytes_per_pixel = uint8_t(bits_per_pixel / 8);
    pf.depth = uint8_t(bits_per_pixel == 32 ? 24 : bits_per_pixel);
    vs->client_be = big_endian_flag;
    vs->client_format = zova_pixman_get_format(pf);
    // The map is computed from client_pf and the writer is chosen from client_format and
    // client_be, so both steps must follow the assignments above. The redraw is requested last,
    // when the new format is complete.
    if (!true_color_flag) {
        vnc_colordepth_map(vs);
    }
    vnc_client_choose_pixel_writer(vs);
    graphic_hw_invalidate_device(vs->vd->dcl.con);
    graphic_hw_request_update(vs->vd->dcl.con);
}

namespace {

void vnc_send_ack(VncState* vs, int32_t encoding) {
    LockGuard guard(vs->output_mutex);
    vnc_write_u8(vs, 0);  // FramebufferUpdate
    vnc_write_u8(vs, 0);
    vnc_write_u16(vs, 1);
    vnc_write_rect_header(vs, 0, 0, pixman_image_get_width(vs->vd->server.fb),
                          pixman_image_get_height(vs->vd->server.fb), encoding);
}

}  // namespace

// Replaces the whole earlier choice: the features and the encoding start from zero, so whatever
// the new list leaves out is turned off.
void vnc_set_encodings(VncState* vs, const int32_t* encodings, size_t n_encodings) {
    vs->features = 0;
    vs->vnc_encoding = 0;
    // The worker may be encoding a job of the client: the levels wait for the next one.
    uint8_t compression = 9;
    uint8_t quality = 255;
    vs->absolute = -1;
    // The earliest listed encoding wins: the list is read from its end.
    for (size_t i = n_encodings; i-- > 0;) {
        const int32_t enc = encodings[i];
        switch (enc) {
        case VNC_ENCODING_RAW: vs->vnc_encoding = enc; break;
        case VNC_ENCODING_HEXTILE:
            vnc_set_feature(vs, VNC_FEATURE_HEXTILE);
            vs->vnc_encoding = enc;
            break;
        case VNC_ENCODING_TIGHT:
            vnc_set_feature(vs, VNC_FEATURE_TIGHT);
            vs->vnc_encoding = enc;
            break;
        case VNC_ENCODING_TIGHT_PNG:
            vnc_set_feature(vs, VNC_FEATURE_TIGHT_PNG);
            vs->vnc_encoding = enc;
            break;
        case VNC_ENCODING_ZLIB:
            // ZRLE, met before from the end, keeps the stronger encoding.
            if (!vnc_has_feature(vs, VNC_FEATURE_ZRLE)) {
                vnc_set_feature(vs, VNC_FEATURE_ZLIB);
                vs->vnc_encoding = enc;
            }
            break;
        case VNC_ENCODING_ZRLE:
            vnc_set_feature(vs, VNC_FEATURE_ZRLE);
            vs->vnc_encoding = enc;
            break;
        case VNC_ENCODING_ZYWRLE:
            vnc_set_feature(vs, VNC_FEATURE_ZYWRLE);
            vs->vnc_encoding = enc;
            break;
        case VNC_ENCODING_DESKTOPRESIZE: vnc_set_feature(vs, VNC_FEATURE_RESIZE); break;
        case VNC_ENCODING_DESKTOP_RESIZE_EXT: vnc_set_feature(vs, VNC_FEATURE_RESIZE_EXT); break;
        case VNC_ENCODING_POINTER_TYPE_CHANGE: vnc_set_feature(vs, VNC_FEATURE_POINTER_TYPE_CHANGE); break;
        case VNC_ENCODING_RICH_CURSOR: vnc_set_feature(vs, VNC_FEATURE_RICH_CURSOR); break;
        case VNC_ENCODING_ALPHA_CURSOR: vnc_set_feature(vs, VNC_FEATURE_ALPHA_CURSOR); break;
        case VNC_ENCODING_EXT_KEY_EVENT:
            // vnc_send_ack releases the output lock when it returns, before vnc_client_flush takes
            // it.
            vnc_send_ack(vs, VNC_ENCODING_EXT_KEY_EVENT);
            vnc_client_flush(vs);
            break;
        case VNC_ENCODING_AUDIO:
            vnc_send_ack(vs, VNC_ENCODING_AUDIO);
            vnc_client_flush(vs);
            break;
        case VNC_ENCODING_WMVi: vnc_set_feature(vs, VNC_FEATURE_WMVI); break;
        case VNC_ENCODING_LED_STATE: vnc_set_feature(vs, VNC_FEATURE_LED_STATE); break;
        case VNC_ENCODING_XVP:
            if (vs->vd->power_control) {
                vnc_set_feature(vs, VNC_FEATURE_XVP);
                vnc_client_send_xvp(vs, 1);
            }
            break;
        case VNC_ENCODING_CLIPBOARD_EXT:
            vnc_set_feature(vs, VNC_FEATURE_CLIPBOARD_EXT);
            vnc_clipboard_announce_caps(vs);
            break;
        default:
            // The level is the low four bits of the number: -250 is 0xffffff06 and gives level 6.
            // A quality level counts only if the display permits lossy encoding; otherwise it
            // stays at 255.
            if (enc >= VNC_ENCODING_COMPRESSLEVEL0 && enc <= VNC_ENCODING_COMPRESSLEVEL0 + 9) {
                compression = uint8_t(enc & 0x0f);
            } else if (enc >= VNC_ENCODING_QUALITYLEVEL0 && enc <= VNC_ENCODING_QUALITYLEVEL0 + 9) {
                if (vs->vd->lossy) {
                    quality = uint8_t(enc & 0x0f);
                }
            }
            break;
        }
    }
    {
        LockGuard guard(vs->output_mutex);
        vs->asked_compression = compression;
        vs->asked_quality = quality;
    }
    // These calls come after the loop because they depend on the complete set of features, not on
    // the part read so far.
    vnc_desktop_resize(vs);
    vnc_client_mouse_mode_changed(&vs->mouse_mode_notifier, nullptr);
    if (vnc_has_feature(vs, VNC_FEATURE_LED_STATE)) {
        vnc_client_send_led_state(vs);
    }
    vnc_client_send_cursor(vs);
}

// Rectangles.

int vnc_raw_encode_rect(VncState* vs, int x, int y, int w, int h) {
    // Goes row by row because the rows of a rectangle are a full surface stride apart in memory.
    // The result is 1, a single rectangle whatever its height.
    for (int i = 0; i < h; i++) {
        vs->write_pixels(vs, vnc_server_fb_pixel_ptr(vs->vd, x, y + i), w * 4);
    }
    return 1;
}

// The header is written here only for hextile and raw; the other encoders are called without one.
// The default case also serves a client that listed no known encoding, since vnc_encoding is then
// 0.
int vnc_encode_rect(VncState* vs, int x, int y, int w, int h) {
    switch (vs->vnc_encoding) {
    case VNC_ENCODING_HEXTILE:
        vnc_write_rect_header(vs, x, y, w, h, VNC_ENCODING_HEXTILE);
        return vnc_hextile_encode_rect(vs, x, y, w, h);
    case VNC_ENCODING_ZLIB: return vnc_zlib_encode_rect(vs, x, y, w, h);
    case VNC_ENCODING_TIGHT: return vnc_tight_encode_rect(vs, x, y, w, h);
    case VNC_ENCODING_TIGHT_PNG: return vnc_tight_png_encode_rect(vs, x, y, w, h);
    case VNC_ENCODING_ZRLE: return vnc_zrle_encode_rect(vs, x, y, w, h);
    case VNC_ENCODING_ZYWRLE: return vnc_zywrle_encode_rect(vs, x, y, w, h);
    default: vnc_write_rect_header(vs, x, y, w, h, VNC_ENCODING_RAW); return vnc_raw_encode_rect(vs, x, y, w, h);
    }
}

}  // namespace zova
