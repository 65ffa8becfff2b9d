// VNC keyboard and pointer input: keysyms and key numbers become input events through the display's keyboard
// state, the guest's Caps Lock and Num Lock follow the client, text consoles get console keysyms, Ctrl+Alt+digit
// switches consoles, and the guest's LEDs and pointer mode go to the clients that understand them.

#include "ui/input.h"
#include "base/async/lock_guard.h"
#include "base/util/indexed_table.h"
#include "base/zapi/enum.h"
#include "machine/runstate/settings.h"
#include "ui/text_console.h"
#include "ui/vnc/server.h"

namespace zova {

ZOVA_TRACE_EVENT(vnc_key_event_ext, "down %d, sym 0x%x, keycode 0x%x [%s]");
ZOVA_TRACE_EVENT(vnc_key_event_map, "down %d, sym 0x%x -> keycode 0x%x [%s]");
ZOVA_TRACE_EVENT(vnc_key_guest_leds, "caps %d, num %d, scroll %d");
ZOVA_TRACE_EVENT(vnc_key_sync_capslock, "%d");
ZOVA_TRACE_EVENT(vnc_key_sync_numlock, "%d");

namespace {

void vnc_key_tap(ZKbdState* kbd, ZKeyCode zcode) {
    zkbd_state_key_event(kbd, zcode, true);
    zkbd_state_key_event(kbd, zcode, false);
}

ZovaConsole* vnc_console(VncState* vs) { return vs->vd->dcl.con; }

void vnc_key_deliver(VncState* vs, bool down, int keycode, int sym) {
    VncDisplay* vd = vs->vd;
    const ZKeyCode zcode = zova_input_key_number_to_zcode(unsigned(keycode));

    // Ctrl+Alt+digit switches consoles on a display that follows the active one.
    if (zcode >= Z_KEY_CODE_1 && zcode <= Z_KEY_CODE_9 && !vd->dcl.con && down &&
        zkbd_state_modifier_get(vd->kbd, ZKBD_MOD_CTRL) && zkbd_state_modifier_get(vd->kbd, ZKBD_MOD_ALT)) {
        zkbd_state_lift_all_keys(vd->kbd);
        console_make_active(int(zcode) - int(Z_KEY_CODE_1));
        return;
    }

    if (down && vd->lock_key_sync && !vnc_has_feature(vs, VNC_FEATURE_LED_STATE)) {
        if (keycode_is_keypad(vd->kbd_layout, keycode)) {
            // A keypad key whose keysym says which Num Lock state the client has.
            const bool numlock = zkbd_state_modifier_get(vd->kbd, ZKBD_MOD_NUMLOCK);
            if (keysym_is_numlock(vd->kbd_layout, sym & 0xffff)) {
                if (!numlock) {
                    trace_vnc_key_sync_numlock(true);
                    vnc_key_tap(vd->kbd, Z_KEY_CODE_NUM_LOCK);
                }
            } else if (numlock) {
                trace_vnc_key_sync_numlock(false);
                vnc_key_tap(vd->kbd, Z_KEY_CODE_NUM_LOCK);
            }
        }
        if ((sym >= 'A' && sym <= 'Z') || (sym >= 'a' && sym <= 'z')) {
            const bool shift = zkbd_state_modifier_get(vd->kbd, ZKBD_MOD_SHIFT);
            const bool capslock = zkbd_state_modifier_get(vd->kbd, ZKBD_MOD_CAPSLOCK);
            const bool upper = sym >= 'A' && sym <= 'Z';
            if (capslock && upper == shift) {
                trace_vnc_key_sync_capslock(false);
                vnc_key_tap(vd->kbd, Z_KEY_CODE_CAPS_LOCK);
            } else if (!capslock && upper != shift) {
                trace_vnc_key_sync_capslock(true);
                vnc_key_tap(vd->kbd, Z_KEY_CODE_CAPS_LOCK);
            }
        }
    }

    zkbd_state_key_event(vd->kbd, zcode, down);

    // Text consoles hear the keys of the display that shows them: the bound console, or the active one when the
    // display follows it.
    ZovaConsole* con = vd->dcl.con ? vd->dcl.con : zova_console_active();
    if (!con || zova_console_is_graphic(con) || !down) {
        return;
    }
    const bool numlock = zkbd_state_modifier_get(vd->kbd, ZKBD_MOD_NUMLOCK);
    const bool control = zkbd_state_modifier_get(vd->kbd, ZKBD_MOD_CTRL);
    switch (keycode) {
    case 0x2a:
    case 0x36:
    case 0x1d:
    case 0x9d:
    case 0x38:
    case 0xb8: break;
    case 0xc8: kbd_console_put_keysym(con, ZOVA_KEY_UP); break;
    case 0xd0: kbd_console_put_keysym(con, ZOVA_KEY_DOWN); break;
    case 0xcb: kbd_console_put_keysym(con, ZOVA_KEY_LEFT); break;
    case 0xcd: kbd_console_put_keysym(con, ZOVA_KEY_RIGHT); break;
    case 0xd3: kbd_console_put_keysym(con, ZOVA_KEY_DELETE); break;
    case 0xc7: kbd_console_put_keysym(con, ZOVA_KEY_HOME); break;
    case 0xcf: kbd_console_put_keysym(con, ZOVA_KEY_END); break;
    case 0xc9: kbd_console_put_keysym(con, ZOVA_KEY_PAGEUP); break;
    case 0xd1: kbd_console_put_keysym(con, ZOVA_KEY_PAGEDOWN); break;
    case 0x47: kbd_console_put_keysym(con, numlock ? '7' : ZOVA_KEY_HOME); break;
    case 0x48: kbd_console_put_keysym(con, numlock ? '8' : ZOVA_KEY_UP); break;
    case 0x49: kbd_console_put_keysym(con, numlock ? '9' : ZOVA_KEY_PAGEUP); break;
    case 0x4b: kbd_console_put_keysym(con, numlock ? '4' : ZOVA_KEY_LEFT); break;
    case 0x4c: kbd_console_put_keysym(con, '5'); break;
    case 0x4d: kbd_console_put_keysym(con, numlock ? '6' : ZOVA_KEY_RIGHT); break;
    case 0x4f: kbd_console_put_keysym(con, numlock ? '1' : ZOVA_KEY_END); break;
    case 0x50: kbd_console_put_keysym(con, numlock ? '2' : ZOVA_KEY_DOWN); break;
    case 0x51: kbd_console_put_keysym(con, numlock ? '3' : ZOVA_KEY_PAGEDOWN); break;
    case 0x52: kbd_console_put_keysym(con, '0'); break;
    case 0x53: kbd_console_put_keysym(con, numlock ? '.' : ZOVA_KEY_DELETE); break;
    case 0xb5: kbd_console_put_keysym(con, '/'); break;
    case 0x37: kbd_console_put_keysym(con, '*'); break;
    case 0x4a: kbd_console_put_keysym(con, '-'); break;
    case 0x4e: kbd_console_put_keysym(con, '+'); break;
    case 0x9c: kbd_console_put_keysym(con, '\n'); break;
    default: kbd_console_put_keysym(con, control ? sym & 0x1f : sym); break;
    }
}

const char* zcode_name(int keycode) { return zapi_enum_name(zova_input_key_number_to_zcode(unsigned(keycode))); }

}  // namespace

void vnc_key_from_keysym(VncState* vs, bool down, uint32_t sym) {
    VncDisplay* vd = vs->vd;
    uint32_t lookup = sym;
    if (lookup >= 'A' && lookup <= 'Z' && zova_console_is_graphic(nullptr)) {
        lookup = lookup - 'A' + 'a';
    }
    const int keycode =
        vd->kbd_layout ? keysym2scancode(vd->kbd_layout, int(lookup & 0xffff), vd->kbd, down) & 0xff : 0;
    trace_vnc_key_event_map(down, sym, keycode, zcode_name(keycode));
    vnc_key_deliver(vs, down, keycode, int(sym));
}

void vnc_key_from_ext(VncState* vs, bool down, uint32_t sym, uint16_t keycode) {
    // A layout chosen on the command line overrides the key numbers the client sends.
    if (system_settings().keyboard_layout) {
        vnc_key_from_keysym(vs, down, sym);
        return;
    }
    trace_vnc_key_event_ext(down, sym, keycode, zcode_name(keycode));
    vnc_key_deliver(vs, down, keycode, int(sym));
}

void vnc_pointer_event(VncState* vs, uint32_t button_mask, int x, int y) {
    static constexpr auto bmap = indexed_table<uint32_t, INPUT_BUTTON__MAX>({
        {INPUT_BUTTON_LEFT, 0x01},
        {INPUT_BUTTON_MIDDLE, 0x02},
        {INPUT_BUTTON_RIGHT, 0x04},
        {INPUT_BUTTON_WHEEL_UP, 0x08},
        {INPUT_BUTTON_WHEEL_DOWN, 0x10},
    });
    ZovaConsole* con = vnc_console(vs);
    VncDisplay* vd = vs->vd;
    if (vs->last_bmask != button_mask) {
        zova_input_send_button_changes(con, bmap.data(), vs->last_bmask, button_mask);
        vs->last_bmask = button_mask;
    }
    if (vs->absolute) {
        const int width = vd->server.fb ? pixman_image_get_width(vd->server.fb) : 1;
        const int height = vd->server.fb ? pixman_image_get_height(vd->server.fb) : 1;
        zova_input_send_abs(con, INPUT_AXIS_X, x, 0, width);
        zova_input_send_abs(con, INPUT_AXIS_Y, y, 0, height);
    } else if (vnc_has_feature(vs, VNC_FEATURE_POINTER_TYPE_CHANGE)) {
        zova_input_send_rel(con, INPUT_AXIS_X, x - 0x7fff);
        zova_input_send_rel(con, INPUT_AXIS_Y, y - 0x7fff);
    } else {
        if (vs->last_x != -1) {
            zova_input_send_rel(con, INPUT_AXIS_X, x - vs->last_x);
            zova_input_send_rel(con, INPUT_AXIS_Y, y - vs->last_y);
        }
        vs->last_x = x;
        vs->last_y = y;
    }
    zova_input_batch_end();
}

void vnc_guest_leds_changed(VncDisplay* vd, int ledstate) {
    trace_vnc_key_guest_leds(bool(ledstate & ZOVA_CAPS_LOCK_LED), bool(ledstate & ZOVA_NUM_LOCK_LED),
                             bool(ledstate & ZOVA_SCROLL_LOCK_LED));
    if (ledstate == vd->ledstate) {
        return;
    }
    vd->ledstate = uint8_t(ledstate);
    for (VncState* client : vd->clients) {
        if (vnc_has_feature(client, VNC_FEATURE_LED_STATE)) {
            vnc_client_send_led_state(client);
        }
    }
}

void vnc_client_send_led_state(VncState* vs) {
    {
        LockGuard guard(vs->output_mutex);
        vnc_write_u8(vs, 0);  // FramebufferUpdate
        vnc_write_u8(vs, 0);
        vnc_write_u16(vs, 1);
        vnc_write_rect_header(vs, 0, 0, 1, 1, VNC_ENCODING_LED_STATE);
        vnc_write_u8(vs, vs->vd->ledstate);
    }
    vnc_client_flush(vs);
}

void vnc_client_mouse_mode_changed(Notifier* notifier, void*) {
    auto* vs = static_cast<VncState*>(notifier->owner);
    const int absolute = zova_input_pointer_is_absolute();
    if (vnc_has_feature(vs, VNC_FEATURE_POINTER_TYPE_CHANGE) && vs->absolute != absolute) {
        VncDisplay* vd = vs->vd;
        {
            LockGuard guard(vs->output_mutex);
            vnc_write_u8(vs, 0);  // FramebufferUpdate
            vnc_write_u8(vs, 0);
            vnc_write_u16(vs, 1);
            vnc_write_rect_header(vs, absolute, 0, vd->server.fb ? pixman_image_get_width(vd->server.fb) : 0,
                                  vd->server.fb ? pixman_image_get_height(vd->server.fb) : 0,
                                  VNC_ENCODING_POINTER_TYPE_CHANGE);
        }
        vnc_client_flush(vs);
    }
    vs->absolute = absolute;
}

}  // namespace zova
