// The input core: routes key and pointer events from their sources to the emulated input devices. A device
// registers a handler naming the kinds of event it takes; each event goes to one handler, the first in the list
// that takes its kind, and one bound to the event's console wins over unbound ones. Main-loop thread, big lock.

#pragma once

#include <cstdint>

#include "base/util/callback.h"
#include "base/util/error.h"
#include "base/util/intrusive_list.h"
#include "base/util/notifier.h"
#include "schema/input.h"

namespace zova {

struct ZovaConsole;

enum InputEventMask : uint32_t {
    INPUT_EVENT_MASK_KEY = 1 << 0,
    INPUT_EVENT_MASK_BTN = 1 << 1,
    INPUT_EVENT_MASK_REL = 1 << 2,
    INPUT_EVENT_MASK_ABS = 1 << 3,
};

inline constexpr int INPUT_EVENT_ABS_MIN = 0x0000;
inline constexpr int INPUT_EVENT_ABS_MAX = 0x7fff;

struct ZovaInputHandler {
    const char* name = nullptr;
    uint32_t mask = 0;
    void (*event)(void* dev, ZovaConsole* src, InputEvent* evt) = nullptr;
    void (*sync)(void* dev) = nullptr;
};

/// One registration, owned by the input core from zova_input_handler_add() to zova_input_handler_remove().
struct ZovaInputHandlerState {
    void* dev = nullptr;
    const ZovaInputHandler* handler = nullptr;
    int id = 0;
    int events = 0;
    ZovaConsole* con = nullptr;
    ListLink node;
};

ZovaInputHandlerState* zova_input_handler_add(void* dev, const ZovaInputHandler* handler);
void zova_input_handler_make_first(ZovaInputHandlerState* s);
void zova_input_handler_make_last(ZovaInputHandlerState* s);
void zova_input_handler_remove(ZovaInputHandlerState* s);
void zova_input_handler_bind_console(ZovaInputHandlerState* s, const char* device_id, uint32_t head, Error** errp);
ZovaInputHandlerState* zova_input_handler_lookup(uint32_t mask, ZovaConsole* con);

void zova_input_event_send(ZovaConsole* src, InputEvent* evt);
/// Delivery after record/replay has seen the event.
void zova_input_event_deliver(ZovaConsole* src, InputEvent* evt);
void zova_input_batch_end();
void zova_input_batch_end_deliver();

void zova_input_key_send(ZovaConsole* src, const KeyValue& key, bool down);
void zova_input_key_send_zcode(ZovaConsole* src, ZKeyCode zcode, bool down);
void zova_input_key_send_number(ZovaConsole* src, int num, bool down);
void zova_input_key_delay(uint32_t delay_ms);

void zova_input_send_btn(ZovaConsole* src, InputButton btn, bool down);
void zova_input_send_button_changes(ZovaConsole* src, const uint32_t* button_map, uint32_t button_old,
                                    uint32_t button_new);
void zova_input_send_rel(ZovaConsole* src, InputAxis axis, int value);
void zova_input_send_abs(ZovaConsole* src, InputAxis axis, int value, int min_in, int max_in);
int zova_input_rescale_axis(int value, int min_in, int max_in, int min_out, int max_out);

/// A simple pointer handler for devices that want whole moves: relative moves accumulate, absolute ones set the
/// position (0 to 0x7fff), and `callback(x or dx, y or dy, dz, buttons)` runs at each sync; wheel
/// buttons call it at once with dz -1 or 1. Buttons: left 1, right 2, middle 4. It is not the active one until
/// activated, and lives until zova_legacy_mouse_handler_remove().
struct LegacyMouseEntry;
using ZovaLegacyMouseEvent = Callback<void(int dx, int dy, int dz, int buttons)>;
LegacyMouseEntry* zova_legacy_mouse_handler_add(ZovaLegacyMouseEvent callback, bool absolute, const char* name);
void zova_legacy_mouse_handler_activate(LegacyMouseEntry* entry);
void zova_legacy_mouse_handler_remove(LegacyMouseEntry* entry);

/// A keyboard that takes scancode bytes of set 1 one at a time; it becomes the active keyboard at once.
struct LegacyKbdEntry;
using ZovaLegacyKbdEvent = Callback<void(int keycode)>;
LegacyKbdEntry* zova_legacy_kbd_handler_add(ZovaLegacyKbdEvent callback);
/// Accepts null.
void zova_legacy_kbd_handler_remove(LegacyKbdEntry* entry);

/// A watcher of the guest keyboard's LEDs, called in registration order; it lives until removed.
struct LedWatcher;
using ZovaLedEvent = Callback<void(int ledstate)>;
LedWatcher* zova_led_handler_add(ZovaLedEvent callback);
/// Accepts null.
void zova_led_handler_remove(LedWatcher* watcher);

/// Keyboard LEDs, as emulated keyboards report them to the watchers.
enum : int { ZOVA_SCROLL_LOCK_LED = 1 << 0, ZOVA_NUM_LOCK_LED = 1 << 1, ZOVA_CAPS_LOCK_LED = 1 << 2 };
/// Tells every watcher of the keyboard LEDs; the notifier data points at the int LED state.
void zova_led_state_notify(int ledstate);
void zova_led_watch_add(Notifier* notify);
void zova_led_watch_remove(Notifier* notify);

bool zova_input_pointer_is_absolute();
void zova_input_mode_change_notify();
void zova_mouse_mode_watch_add(Notifier* notify);
void zova_mouse_mode_watch_remove(Notifier* notify);

/// The display rotation in degrees: 0, 90, 180 or 270, chosen at start-up.
extern int graphic_rotate;

/// How events and syncs reach delivery. Record/replay replaces these; by default they deliver at once.
struct InputReplayHooks {
    void (*event)(ZovaConsole* src, InputEvent* evt) = zova_input_event_deliver;
    void (*sync)() = zova_input_batch_end_deliver;
};
extern InputReplayHooks input_replay_hooks;

}  // namespace zova
