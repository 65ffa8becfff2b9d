// The keyboard state of one display front end: which keys its client holds, the modifiers that follow from
// them and the lock toggles. Accepted key events go on to the guest while the console is graphic. Main-loop
// thread.

#pragma once

#include <bitset>

#include "schema/input.h"

namespace zova {

struct ZovaConsole;

enum ZKbdModifier : int {
    ZKBD_MOD_NONE = 0,
    ZKBD_MOD_SHIFT,
    ZKBD_MOD_CTRL,
    ZKBD_MOD_ALT,
    ZKBD_MOD_ALTGR,
    ZKBD_MOD_NUMLOCK,
    ZKBD_MOD_CAPSLOCK,
    ZKBD_MOD__MAX,
};

inline constexpr int ZKBD_KEY_COUNT = 150;

struct ZKbdState {
    ZovaConsole* con = nullptr;  ///< Null: the active console.
    int key_delay_ms = 0;
    std::bitset<ZKBD_KEY_COUNT> keys;
    std::bitset<ZKBD_MOD__MAX> mods;
};

ZKbdState* zkbd_state_init(ZovaConsole* con);
void zkbd_state_free(ZKbdState* kbd);
void zkbd_state_set_delay(ZKbdState* kbd, int delay_ms);
void zkbd_state_key_event(ZKbdState* kbd, ZKeyCode zcode, bool down);
bool zkbd_state_key_get(ZKbdState* kbd, ZKeyCode zcode);
bool zkbd_state_modifier_get(ZKbdState* kbd, ZKbdModifier mod);
void zkbd_state_lift_all_keys(ZKbdState* kbd);

}  // namespace zova
