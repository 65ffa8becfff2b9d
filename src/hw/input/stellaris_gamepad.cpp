// The Stellaris gamepad: buttons raised while their host key is held, fed one set-1 scancode byte at a time by
// the input core.

#include "hw/input/stellaris_gamepad.h"

#include <cassert>
#include <vector>

#include "base/util/hook.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "ui/input.h"

namespace zova {

// Turns scancode bytes into level changes on board lines. The create function fills the button
// table and then hands the object to the keyboard and saved-state registries, so key bytes and
// saved state reach it by raw pointer until the deleter takes it out of both. The table's size is
// fixed at creation and stays equal to `num_buttons`.
struct StellarisGamepadButton {
    IRQ* irq = nullptr;
    int32_t keycode = 0;
    uint8_t pressed = 0;
};

struct StellarisGamepad {
    std::vector<StellarisGamepadButton> buttons;
    int32_t num_buttons = 0;
    int32_t extension = 0;
    LegacyKbdEntry* kbd = nullptr;
};

namespace {

// With a button bound to 0xc8, the bytes 0xe0 0x48 press it and 0xe0 0xc8 release it: the prefix
// puts 0x80 in `extension`, and the next byte gives its low seven bits and, in bit 7, the release.
void stellaris_gamepad_put_key(StellarisGamepad* s, int keycode) {
    if (keycode == 0xe0 && !s->extension) {
        s->extension = 0x80;
        return;
    }
    const uint8_t down = (keycode & 0x80) == 0;
    keycode = (keycode & 0x7f) | s->extension;
    for (StellarisGamepadButton& button : s->buttons) {
        // Repeated press bytes from a held key change nothing, so the line is set once per
        // transition.
        if (button.keycode == keycode && button.pressed != down) {
            button.pressed = down;
            zova_set_irq(button.irq, down);
        }
    }
    s->extension = 0;
}

constexpr VMStateField stellaris_button_fields[] = {VMSTATE(StellarisGamepadButton, pressed)};

constexpr VMStateDescription stellaris_button_vmstate{
    .name = "stellaris_button",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = stellaris_button_fields,
};

constexpr VMStateField stellaris_gamepad_fields[] = {
    VMSTATE(StellarisGamepad, extension),
    VMSTATE_STRUCT_VARRAY(StellarisGamepad, buttons, num_buttons, stellaris_button_vmstate),
};

constexpr VMStateDescription stellaris_gamepad_vmstate{
    .name = "stellaris_gamepad",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = stellaris_gamepad_fields,
};

}  // namespace

void StellarisGamepadDeleter::operator()(StellarisGamepad* s) const {
    // Both registries hold `s`, so they let go of it before it is freed.
    vmstate_deregister(nullptr, &stellaris_gamepad_vmstate, s);
    zova_legacy_kbd_handler_remove(s->kbd);
    delete s;
}

StellarisGamepadPtr stellaris_gamepad_create(std::span<IRQ* const> lines, std::span<const int> keycodes) {
    assert(lines.size() == keycodes.size() && "a key for each button");
    StellarisGamepadPtr s(new StellarisGamepad);
    s->buttons.resize(lines.size());
    // The saved state takes its element count from here.
    s->num_buttons = int32_t(lines.size());
    for (size_t i = 0; i < lines.size(); i++) {
        s->buttons[i].irq = lines[i];
        s->buttons[i].keycode = keycodes[i];
    }
    s->kbd = zova_legacy_kbd_handler_add({stellaris_gamepad_put_key, s.get()});
    vmstate_register(nullptr, VMSTATE_INSTANCE_ID_ANY, &stellaris_gamepad_vmstate, s.get());
    return s;
}

}  // namespace zova
