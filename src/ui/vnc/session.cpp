// The RFB conversation of one VNC client: the version exchange, the security type, ClientInit and ServerInit,
// the client messages with their lengths and checks, and the server messages sent outside the update worker
// (desktop size, cursor, XVP).

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/async/lock_guard.h"
#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "host/crypto/tls_session.h"
#include "machine/runstate/runstate.h"
#include "machine/runstate/settings.h"
#include "ui/cursor.h"
#include "ui/input.h"
#include "ui/vnc/server.h"

namespace zova {

ZOVA_TRACE_EVENT(vnc_auth_start, "VNC client auth start state=%p method=%d");
ZOVA_TRACE_EVENT(vnc_auth_reject, "VNC client auth rejected state=%p method expected=%d got=%d");
ZOVA_TRACE_EVENT(vnc_msg_client_set_desktop_size,
                 "VNC client msg set desktop size  state=%p ioc=%p size=%dx%d screens=%d");
ZOVA_TRACE_EVENT(vnc_msg_server_desktop_resize, "VNC server msg ext resize state=%p ioc=%p size=%dx%d");
ZOVA_TRACE_EVENT(vnc_msg_server_ext_desktop_resize, "VNC server msg ext resize state=%p ioc=%p size=%dx%d reason=%d");

namespace {

constexpr uint32_t VNC_CLIPBOARD_TEXT_LIMIT = 1 << 20;

size_t vnc_client_msg_dispatch(VncState* vs, uint8_t* data, size_t len);

size_t protocol_client_init(VncState* vs, uint8_t* data, size_t) {
    VncDisplay* vd = vs->vd;
    const bool shared = data[0];
    switch (vd->share_policy) {
    case VNC_SHARE_POLICY_IGNORE: break;
    case VNC_SHARE_POLICY_ALLOW_EXCLUSIVE:
        if (!shared) {
            for (VncState* client : vd->clients) {
                if (client != vs &&
                    (client->share_mode == VNC_SHARE_MODE_SHARED || client->share_mode == VNC_SHARE_MODE_EXCLUSIVE)) {
                    vnc_client_fail(client);
                }
            }
        } else if (vd->num_exclusive > 0) {
            vnc_client_fail(vs);
            return 0;
        }
        break;
    case VNC_SHARE_POLICY_FORCE_SHARED:
        if (!shared) {
            vnc_client_fail(vs);
            return 0;
        }
        break;
    }
    vnc_client_set_share_mode(vs, shared ? VNC_SHARE_MODE_SHARED : VNC_SHARE_MODE_EXCLUSIVE);
    // Exclusive clients count too: where the policy ignores the flag, clearing it must not get past the limit.
    if (vd->num_shared + vd->num_exclusive > vd->connections_limit) {
        vnc_client_fail(vs);
        return 0;
    }

    vs->client_width = vd->server.fb ? pixman_image_get_width(vd->server.fb) : 640;
    vs->client_height = vd->server.fb ? pixman_image_get_height(vd->server.fb) : 480;
    vnc_write_u16(vs, uint16_t(vs->client_width));
    vnc_write_u16(vs, uint16_t(vs->client_height));
    vnc_send_server_pixel_format(vs);
    char name[1024];
    const char* guest = guest_name_get();
    if (guest) {
        snprintf(name, sizeof(name), "ZOVA (%s)", guest);
    } else {
        snprintf(name, sizeof(name), "ZOVA");
    }
    const size_t size = strlen(name);
    vnc_write_u32(vs, uint32_t(size));
    vnc_write(vs, name, size);
    vnc_client_flush(vs);

    if (vs->tls && vs->info) {
        if (const char* dname = zcrypto_tls_session_get_peer_name(vs->tls)) {
            vs->info->x509_dname = dname;
        }
    }
    vnc_client_emit_event(vs, VNC_EVENT_INITIALIZED);
    vnc_client_expect(vs, vnc_client_msg_dispatch, 1);
    return 0;
}

size_t vnc_handshake_security_type(VncState* vs, uint8_t* data, size_t) {
    if (data[0] != vs->auth) {
        trace_vnc_auth_reject(static_cast<void*>(vs), vs->auth, int(data[0]));
        vnc_auth_reject_client(vs);
        return 0;
    }
    trace_vnc_auth_start(static_cast<void*>(vs), vs->auth);
    switch (vs->auth) {
    case VNC_AUTH_NONE:
        if (vs->minor >= 8) {
            vnc_write_u32(vs, 0);
            vnc_client_flush(vs);
        }
        trace_vnc_auth_pass(static_cast<void*>(vs), vs->auth);
        vnc_expect_client_init(vs);
        break;
    case VNC_AUTH_VNC: vnc_vncauth_send_challenge(vs); break;
    case VNC_AUTH_VENCRYPT: vnc_vencrypt_start(vs); break;
    default:
        trace_vnc_auth_fail(static_cast<void*>(vs), vs->auth, "Unhandled auth method", "");
        vnc_auth_reject_client(vs);
        break;
    }
    return 0;
}

size_t vnc_handshake_version(VncState* vs, uint8_t* data, size_t) {
    char text[13];
    memcpy(text, data, 12);
    text[12] = '\0';
    if (sscanf(text, "RFB %03d.%03d\n", &vs->major, &vs->minor) != 2) {
        vnc_client_fail(vs);
        return 0;
    }
    if (vs->major != 3 || (vs->minor != 3 && vs->minor != 4 && vs->minor != 5 && vs->minor != 7 && vs->minor != 8)) {
        vnc_write_u32(vs, 0);
        vnc_client_flush(vs);
        vnc_client_fail(vs);
        return 0;
    }
    // Some viewers announce versions between 3.3 and 3.7 that speak 3.3.
    if (vs->minor == 4 || vs->minor == 5) {
        vs->minor = 3;
    }
    if (vs->minor == 3) {
        trace_vnc_auth_start(static_cast<void*>(vs), vs->auth);
        if (vs->auth == VNC_AUTH_NONE) {
            vnc_write_u32(vs, vs->auth);
            vnc_client_flush(vs);
            trace_vnc_auth_pass(static_cast<void*>(vs), vs->auth);
            vnc_expect_client_init(vs);
        } else if (vs->auth == VNC_AUTH_VNC) {
            vnc_write_u32(vs, vs->auth);
            vnc_client_flush(vs);
            vnc_vncauth_send_challenge(vs);
        } else {
            trace_vnc_auth_fail(static_cast<void*>(vs), vs->auth, "Unsupported auth method for v3.3", "");
            vnc_write_u32(vs, VNC_AUTH_INVALID);
            vnc_client_flush(vs);
            vnc_client_fail(vs);
        }
    } else {
        vnc_write_u8(vs, 1);  // one security type
        vnc_write_u8(vs, uint8_t(vs->auth));
        vnc_client_expect(vs, vnc_handshake_security_type, 1);
        vnc_client_flush(vs);
    }
    return 0;
}

void vnc_xvp_message(VncState* vs, uint8_t version, uint8_t action) {
    if (!vnc_has_feature(vs, VNC_FEATURE_XVP)) {
        error_report_msg("vnc: xvp client message while disabled");
        vnc_client_fail(vs);
        return;
    }
    if (version != 1) {
        error_report_msg("vnc: xvp client message version %d != 1", version);
        vnc_client_fail(vs);
        return;
    }
    switch (action) {
    case 2: zova_system_powerdown_request(); break;
    case 4: zova_system_reset_request(SHUTDOWN_CAUSE_HOST_ZMP_SYSTEM_RESET); break;
    default: vnc_client_send_xvp(vs, 0); break;
    }
}

void vnc_set_desktop_size(VncState* vs, int width, int height, int screens) {
    trace_vnc_msg_client_set_desktop_size(static_cast<void*>(vs), static_cast<void*>(vs->ioc), width, height, screens);
    ZovaConsole* con = vs->vd->dcl.con;
    if (dpy_window_info_supported(con)) {
        ZovaUIInfo info;
        info.width = uint32_t(width);
        info.height = uint32_t(height);
        dpy_set_window_info(con, info, false);
        vnc_client_send_ext_desktop_size(vs, 4);
    } else {
        vnc_client_send_ext_desktop_size(vs, 3);
    }
}

size_t vnc_client_msg_dispatch(VncState* vs, uint8_t* data, size_t len) {
    const uint8_t type = data[0];
    if (type > 3) {
        dcl_set_update_interval(&vs->vd->dcl, VNC_REFRESH_INTERVAL_BASE);
    }
    switch (type) {
    case 0:  // SetPixelFormat
        if (len == 1) {
            return 20;
        }
        vnc_set_pixel_format(vs, data[4], data[6], data[7], vnc_read_u16(data, 8), vnc_read_u16(data, 10),
                             vnc_read_u16(data, 12), data[14], data[15], data[16]);
        break;
    case 2: {  // SetEncodings
        if (len == 1) {
            return 4;
        }
        const size_t count = vnc_read_u16(data, 2);
        if (len == 4 && count) {
            return 4 + count * 4;
        }
        std::vector<int32_t> encodings(count);
        for (size_t i = 0; i < count; i++) {
            encodings[i] = vnc_read_s32(data, 4 + i * 4);
        }
        vnc_set_encodings(vs, encodings.data(), count);
        break;
    }
    case 3:  // FramebufferUpdateRequest
        if (len == 1) {
            return 10;
        }
        vnc_framebuffer_update_request(vs, data[1], vnc_read_u16(data, 2), vnc_read_u16(data, 4), vnc_read_u16(data, 6),
                                       vnc_read_u16(data, 8));
        break;
    case 4:  // KeyEvent
        if (len == 1) {
            return 8;
        }
        vnc_key_from_keysym(vs, data[1], vnc_read_u32(data, 4));
        break;
    case 5:  // PointerEvent
        if (len == 1) {
            return 6;
        }
        vnc_pointer_event(vs, data[1], vnc_read_u16(data, 2), vnc_read_u16(data, 4));
        break;
    case 6: {  // ClientCutText
        if (len == 1) {
            return 8;
        }
        const int32_t dlen = vnc_read_s32(data, 4);
        const uint32_t ulen = dlen < 0 ? uint32_t(0) - uint32_t(dlen) : uint32_t(dlen);
        if (len == 8) {
            if (ulen > VNC_CLIPBOARD_TEXT_LIMIT) {
                error_report_msg("vnc: client_cut_text msg payload has %u bytes which exceeds our limit of 1MB.", ulen);
                vnc_client_fail(vs);
                break;
            }
            if (ulen > 0) {
                return 8 + ulen;
            }
        }
        if (dlen >= 0) {
            vnc_clipboard_client_text(vs, ulen, data + 8);
        } else if (ulen >= 4) {
            vnc_clipboard_client_ext_msg(vs, int32_t(ulen), vnc_read_u32(data, 8), data + 12);
        } else {
            error_report_msg("vnc: malformed payload (header less than 4 bytes) in extended clipboard "
                             "pseudo-encoding.");
            vnc_client_fail(vs);
        }
        break;
    }
    case 250:  // XVP
        if (len == 1) {
            return 4;
        }
        vnc_xvp_message(vs, data[2], data[3]);
        break;
    case 251: {  // SetDesktopSize
        if (len == 1) {
            return 8;
        }
        const size_t screens = data[6];
        if (len == 8 && screens) {
            return 8 + screens * 16;
        }
        vnc_set_desktop_size(vs, vnc_read_u16(data, 2), vnc_read_u16(data, 4), int(screens));
        break;
    }
    case 255:  // the emulator's extension
        if (len == 1) {
            return 2;
        }
        switch (data[1]) {
        case 0:  // extended key event
            if (len == 2) {
                return 12;
            }
            vnc_key_from_ext(vs, vnc_read_u16(data, 2), vnc_read_u32(data, 4), uint16_t(vnc_read_u32(data, 8)));
            break;
        case 1:  // audio
            if (len == 2) {
                return 4;
            }
            switch (vnc_read_u16(data, 2)) {
            case 0: vnc_audio_enable(vs); break;
            case 1: vnc_audio_disable(vs); break;
            case 2:
                if (len == 4) {
                    return 10;
                }
                if (!vnc_audio_set_format(vs, data[4], data[5], vnc_read_u32(data, 6))) {
                    vnc_client_fail(vs);
                }
                break;
            default: vnc_client_fail(vs); break;
            }
            break;
        default: vnc_client_fail(vs); break;
        }
        break;
    default: vnc_client_fail(vs); break;
    }
    vnc_client_update_throttle(vs);
    vnc_client_expect(vs, vnc_client_msg_dispatch, 1);
    return 0;
}

}  // namespace

void vnc_client_start_handshake(VncState* vs) {
    vnc_write(vs, "RFB 003.008\n", 12);
    vnc_client_flush(vs);
    vnc_client_expect(vs, vnc_handshake_version, 12);
    zova_mouse_mode_watch_add(&vs->mouse_mode_notifier);
    vs->mouse_mode_watched = true;
}

void vnc_expect_client_init(VncState* vs) { vnc_client_expect(vs, protocol_client_init, 1); }

void vnc_desktop_resize(VncState* vs) {
    VncDisplay* vd = vs->vd;
    if (!vs->ioc || !vd->server.fb ||
        (!vnc_has_feature(vs, VNC_FEATURE_RESIZE) && !vnc_has_feature(vs, VNC_FEATURE_RESIZE_EXT))) {
        return;
    }
    if (vs->client_width == vd->true_width && vs->client_height == pixman_image_get_height(vd->server.fb)) {
        return;
    }
    vs->client_width = vd->true_width;
    vs->client_height = pixman_image_get_height(vd->server.fb);
    if (vnc_has_feature(vs, VNC_FEATURE_RESIZE_EXT)) {
        vnc_client_send_ext_desktop_size(vs, 0);
        return;
    }
    trace_vnc_msg_server_desktop_resize(static_cast<void*>(vs), static_cast<void*>(vs->ioc), vs->client_width,
                                        vs->client_height);
    {
        LockGuard guard(vs->output_mutex);
        vnc_write_u8(vs, 0);  // FramebufferUpdate
        vnc_write_u8(vs, 0);
        vnc_write_u16(vs, 1);
        vnc_write_rect_header(vs, 0, 0, vs->client_width, vs->client_height, VNC_ENCODING_DESKTOPRESIZE);
    }
    vnc_client_flush(vs);
}

void vnc_client_send_ext_desktop_size(VncState* vs, int status) {
    trace_vnc_msg_server_ext_desktop_resize(static_cast<void*>(vs), static_cast<void*>(vs->ioc), vs->client_width,
                                            vs->client_height, status);
    {
        LockGuard guard(vs->output_mutex);
        vnc_write_u8(vs, 0);  // FramebufferUpdate
        vnc_write_u8(vs, 0);
        vnc_write_u16(vs, 1);
        vnc_write_rect_header(vs, status ? 1 : 0, status, vs->client_width, vs->client_height,
                              VNC_ENCODING_DESKTOP_RESIZE_EXT);
        vnc_write_u8(vs, 1);  // one screen
        vnc_write_u8(vs, 0);
        vnc_write_u8(vs, 0);
        vnc_write_u8(vs, 0);
        vnc_write_u32(vs, 0);  // screen id
        vnc_write_u16(vs, 0);
        vnc_write_u16(vs, 0);
        vnc_write_u16(vs, uint16_t(vs->client_width));
        vnc_write_u16(vs, uint16_t(vs->client_height));
        vnc_write_u32(vs, 0);  // flags
    }
    vnc_client_flush(vs);
}

int vnc_client_send_cursor(VncState* vs) {
    VncDisplay* vd = vs->vd;
    ZovaCursor* c = vd->cursor;
    if (!c) {
        return -1;
    }
    if (vnc_has_feature(vs, VNC_FEATURE_ALPHA_CURSOR)) {
        LockGuard guard(vs->output_mutex);
        vnc_write_u8(vs, 0);  // FramebufferUpdate
        vnc_write_u8(vs, 0);
        vnc_write_u16(vs, 1);
        vnc_write_rect_header(vs, c->hot_x, c->hot_y, c->width, c->height, VNC_ENCODING_ALPHA_CURSOR);
        vnc_write_s32(vs, VNC_ENCODING_RAW);
        // The stored pixels, least significant byte first.
        for (int i = 0; i < c->width * c->height; i++) {
            uint8_t bytes[4];
            store_le<uint32_t>(bytes, c->data[i]);
            vnc_write(vs, bytes, sizeof(bytes));
        }
        return 0;
    }
    if (vnc_has_feature(vs, VNC_FEATURE_RICH_CURSOR)) {
        LockGuard guard(vs->output_mutex);
        vnc_write_u8(vs, 0);  // FramebufferUpdate
        vnc_write_u8(vs, 0);
        vnc_write_u16(vs, 1);
        vnc_write_rect_header(vs, c->hot_x, c->hot_y, c->width, c->height, VNC_ENCODING_RICH_CURSOR);
        vnc_write_pixels_convert(vs, c->data, c->width * c->height * 4);
        vnc_write(vs, vd->cursor_mask.data(), vd->cursor_mask.size());
        return 0;
    }
    return -1;
}

void vnc_display_cursor_image(DisplayChangeListener* dcl, ZovaCursor* c) {
    VncDisplay* vd = vnc_display_of(dcl);
    cursor_release(vd->cursor);
    vd->cursor = c;
    cursor_ref(c);
    vd->cursor_mask.assign(size_t(cursor_mono_bpl(c) * c->height), 0);
    cursor_get_mono_mask(c, false, vd->cursor_mask.data());
    for (VncState* vs : vd->clients) {
        vnc_client_send_cursor(vs);
    }
}

void vnc_client_send_xvp(VncState* vs, uint8_t code) {
    {
        LockGuard guard(vs->output_mutex);
        vnc_write_u8(vs, 250);
        vnc_write_u8(vs, 0);
        vnc_write_u8(vs, 1);  // version
        vnc_write_u8(vs, code);
    }
    vnc_client_flush(vs);
}

}  // namespace zova
