// The keyboard state of display front ends: modifiers from held keys, lock toggles, and releases of keys never
// pressed.

#include "ui/kbd_state.h"

#include <gtest/gtest.h>

namespace zova {
namespace {

TEST(KbdState, ModifiersAndLocks) {
    ZKbdState* kbd = zkbd_state_init(nullptr);
    zkbd_state_key_event(kbd, Z_KEY_CODE_SHIFT, true);
    zkbd_state_key_event(kbd, Z_KEY_CODE_SHIFT_R, true);
    zkbd_state_key_event(kbd, Z_KEY_CODE_SHIFT, false);
    EXPECT_TRUE(zkbd_state_modifier_get(kbd, ZKBD_MOD_SHIFT));
    zkbd_state_key_event(kbd, Z_KEY_CODE_SHIFT_R, false);
    EXPECT_FALSE(zkbd_state_modifier_get(kbd, ZKBD_MOD_SHIFT));

    zkbd_state_key_event(kbd, Z_KEY_CODE_A, false);  // never pressed: nothing
    EXPECT_FALSE(zkbd_state_key_get(kbd, Z_KEY_CODE_A));

    // A press and an auto-repeat press toggle Caps Lock twice.
    zkbd_state_key_event(kbd, Z_KEY_CODE_CAPS_LOCK, true);
    EXPECT_TRUE(zkbd_state_modifier_get(kbd, ZKBD_MOD_CAPSLOCK));
    zkbd_state_key_event(kbd, Z_KEY_CODE_CAPS_LOCK, true);
    EXPECT_FALSE(zkbd_state_modifier_get(kbd, ZKBD_MOD_CAPSLOCK));

    zkbd_state_key_event(kbd, Z_KEY_CODE_ALT_R, true);
    zkbd_state_key_event(kbd, Z_KEY_CODE_CTRL_R, true);
    EXPECT_TRUE(zkbd_state_modifier_get(kbd, ZKBD_MOD_ALTGR));
    EXPECT_TRUE(zkbd_state_modifier_get(kbd, ZKBD_MOD_CTRL));
    zkbd_state_lift_all_keys(kbd);
    EXPECT_FALSE(zkbd_state_modifier_get(kbd, ZKBD_MOD_ALTGR));
    EXPECT_FALSE(zkbd_state_key_get(kbd, Z_KEY_CODE_CAPS_LOCK));
    zkbd_state_free(kbd);
}

}  // namespace
}  // namespace zova
