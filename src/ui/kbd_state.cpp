// The keyboard state tracker of display front ends.

#include "ui/kbd_state.h"

#include "ui/console.h"
#include "ui/input.h"

namespace zova {

// The caller owns the result and ends it with zkbd_state_free. The console is kept as a bare
// pointer; when it is null, the active console is looked up afresh at each key event.
ZKbdState* zkbd_state_init(ZovaConsole* con) {
    auto* kbd = new ZKbdState;
    kbd->con = con;
    return kbd;
}

void zkbd_state_free(ZKbdState* kbd) { delete kbd; }

void zkbd_state_set_delay(ZKbdState* kbd, int delay_ms) { kbd->key_delay_ms = delay_ms; }

void zkbd_state_key_event(ZKbdState* kbd, ZKeyCode zcode, bool down) {
    const size_t key = size_t(zcode);
    if (key >= ZKBD_KEY_COUNT) {
        return;
    }
    // A release of a key never pressed is dropped; a second press is auto-repeat.
    if (!down && !kbd->keys.test(key)) {
        return;
    }
    kbd->keys.set(key, down);
    // Two keys stand behind one modifier here, so the bit is worked out from both: with both
    // shifts down, releasing one leaves ZKBD_MOD_SHIFT set. This needs keys to be updated first,
    // as it is above.
    auto held = [&](ZKeyCode a, ZKeyCode b) { return kbd->keys.test(size_t(a)) || kbd->keys.test(size_t(b)); };
    switch (zcode) {
    case Z_KEY_CODE_SHIFT:
    case Z_KEY_CODE_SHIFT_R: kbd->mods.set(ZKBD_MOD_SHIFT, held(Z_KEY_CODE_SHIFT, Z_KEY_CODE_SHIFT_R)); break;
    case Z_KEY_CODE_CTRL:
    case Z_KEY_CODE_CTRL_R: kbd->mods.set(ZKBD_MOD_CTRL, held(Z_KEY_CODE_CTRL, Z_KEY_CODE_CTRL_R)); break;
    case Z_KEY_CODE_ALT: kbd->mods.set(ZKBD_MOD_ALT, down); break;
    case Z_KEY_CODE_ALT_R: kbd->mods.set(ZKBD_MOD_ALTGR, down); break;
    case Z_KEY_CODE_CAPS_LOCK:
        // The toggle follows the press and ignores the release, so one press and release flips it
        // once.
        if (down) {
            kbd->mods.flip(ZKBD_MOD_CAPSLOCK);
        }
        break;
    case Z_KEY_CODE_NUM_LOCK:
        if (down) {
            kbd->mods.flip(ZKBD_MOD_NUMLOCK);
        }
        break;
    default: break;
    }
    // Text consoles take keysyms from the front end, not key events.
    ZovaConsole* con = kbd->con ? kbd->con : zova_console_active();
    // The state above is updated even when the console is not graphic; just the forwarding depends
    // on it.
    if (zova_console_is_graphic(con)) {
        zova_input_key_send_zcode(kbd->con, zcode, down);
        if (kbd->key_delay_ms) {
            zova_input_key_delay(uint32_t(kbd->key_delay_ms));
        }
    }
}

bool zkbd_state_key_get(ZKbdState* kbd, ZKeyCode zcode) {
    return size_t(zcode) < ZKBD_KEY_COUNT && kbd->keys.test(size_t(zcode));
}

bool zkbd_state_modifier_get(ZKbdState* kbd, ZKbdModifier mod) { return kbd->mods.test(size_t(mod)); }

void zkbd_state_lift_all_keys(ZKbdState* kbd) {
    // Going through zkbd_state_key_event clears the derived modifiers and sends the releases on.
    // The lock toggles survive, since a release does not flip them.
    for (int i = 0; i < ZKBD_KEY_COUNT; i++) {
        if (kbd->keys.test(size_t(i))) {
            zkbd_state_key_event(kbd, ZKeyCode(i), false);
        }
    }
}

}  // namespace zova
