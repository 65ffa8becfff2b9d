// The input core: handler registry, event delivery and batches, the key delay queue, pointer mode and the
// monitor commands that send input.

#include "ui/input.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <memory>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/hmp/hmp.h"
#include "base/trace/trace.h"
#include "base/util/assertions.h"
#include "base/util/never_destroyed.h"
#include "base/zapi/enum.h"
#include "machine/runstate/runstate.h"
#include "ui/console.h"
#include "ui/keymaps.h"

namespace zova {

// Carries events from the send functions through the replay hooks to a single handler, then tells
// the handlers that were touched when the batch ends. Senders build an event and pass it to
// zova_input_event_send(), which drops it unless the guest takes input; delivery rotates it, picks
// the handler and counts it, and the batch end syncs handlers with a count. Keys can also wait in
// a timed queue that feeds the same path. Changes to the handler list recompute the pointer mode.
// The legacy mouse and keyboard wrappers are ordinary handlers that turn events into callbacks.
ZOVA_TRACE_EVENT(input_event_key_number, "con %d, key number 0x%x [%s], down %d");
ZOVA_TRACE_EVENT(input_event_key_zcode, "con %d, key zcode %s, down %d");
ZOVA_TRACE_EVENT(input_event_btn, "con %d, button %s, down %d");
ZOVA_TRACE_EVENT(input_event_rel, "con %d, axis %s, value %d");
ZOVA_TRACE_EVENT(input_event_abs, "con %d, axis %s, value 0x%x");
ZOVA_TRACE_EVENT(input_event_sync, "");
ZOVA_TRACE_EVENT(input_mouse_mode, "absolute %d");

int graphic_rotate = 0;
InputReplayHooks input_replay_hooks;

namespace {

// Counts queue items, not keys: a queued key takes two, its Event and its Sync.
constexpr size_t INPUT_QUEUE_LIMIT = 1024;
constexpr uint32_t INPUT_QUEUE_DEFAULT_DELAY = 10;

enum class QueueItemKind { Delay = 1, Event = 2, Sync = 3 };

// Only the fields its type needs are set: delay_ms for Delay, src and evt for Event, nothing more
// for Sync. The item owns evt until it is popped.
struct QueueItem {
    QueueItemKind type = QueueItemKind::Delay;
    uint32_t delay_ms = 0;
    ZovaConsole* src = nullptr;
    std::unique_ptr<InputEvent> evt;
};

// Between calls the queue is either empty or has at its front a Delay whose timer is armed.
// zova_input_key_send() relies on this: a non-empty queue means that something will drain it.
struct InputCore {
    IntrusiveList<ZovaInputHandlerState, &ZovaInputHandlerState::node> handlers;
    // An id stays with its handler when the list is reordered, so the monitor can name a handler
    // by it.
    int next_id = 0;
    std::deque<QueueItem> queue;
    Timer queue_timer;
    bool have_timer = false;
    NotifierList mouse_mode_notifiers;
    NotifierList led_notifiers;
    // The mode as last announced, kept only to detect a change; the current mode is worked out
    // from the handler list.
    bool mouse_absolute = false;
};

InputCore& core() {
    static NeverDestroyed<InputCore> state;
    return *state;
}

// A suspended guest counts as taking input, so events can still reach it while it sleeps.
bool vm_takes_input() {
    const RunState state = runstate_get();
    return state == RUN_STATE_RUNNING || state == RUN_STATE_SUSPENDED;
}

void input_event_trace(ZovaConsole* src, const InputEvent& evt) {
    const int idx = src ? src->index : -1;
    switch (evt.type) {
    case INPUT_EVENT_TYPE_KEY: {
        const InputKeyEvent& key = evt.u.get<InputKeyEvent>();
        if (key.key.type == KEY_VALUE_TYPE_NUMBER) {
            const int64_t number = key.key.u.get<int64_t>();
            trace_input_event_key_number(idx, static_cast<unsigned>(number),
                                         zapi_enum_name(zova_input_key_value_to_zcode(key.key)), key.down);
        } else {
            trace_input_event_key_zcode(idx, zapi_enum_name(key.key.u.get<ZKeyCode>()), key.down);
        }
        break;
    }
    case INPUT_EVENT_TYPE_BTN: {
        const InputBtnEvent& btn = evt.u.get<InputBtnEvent>();
        trace_input_event_btn(idx, zapi_enum_name(btn.button), btn.down);
        break;
    }
    case INPUT_EVENT_TYPE_REL: {
        const InputMoveEvent& move = evt.u.get<InputMoveEvent>();
        trace_input_event_rel(idx, zapi_enum_name(move.axis), static_cast<int>(move.value));
        break;
    }
    case INPUT_EVENT_TYPE_ABS: {
        const InputMoveEvent& move = evt.u.get<InputMoveEvent>();
        trace_input_event_abs(idx, zapi_enum_name(move.axis), static_cast<unsigned>(move.value));
        break;
    }
    }
}

// Turns one axis event at a time, so a full move needs both its X and Y events to pass through
// here. At 90 degrees x = 100 becomes y = 100, and y = 100 becomes x = 32767 - 100 = 32667. At 270
// the mirrored axis is the other one, and at 180 both are mirrored without swapping. An angle of 0
// matches no case and changes nothing.
void input_transform_abs_rotate(InputEvent* evt) {
    InputMoveEvent& move = evt->u.get<InputMoveEvent>();
    const bool x = move.axis == INPUT_AXIS_X;
    switch (graphic_rotate) {
    case 90:
        if (x) {
            move.axis = INPUT_AXIS_Y;
        } else {
            move.axis = INPUT_AXIS_X;
            move.value = INPUT_EVENT_ABS_MAX - move.value;
        }
        break;
    case 180: move.value = INPUT_EVENT_ABS_MAX - move.value; break;
    case 270:
        if (x) {
            move.axis = INPUT_AXIS_Y;
            move.value = INPUT_EVENT_ABS_MAX - move.value;
        } else {
            move.axis = INPUT_AXIS_X;
        }
        break;
    }
}

std::unique_ptr<InputEvent> key_event(const KeyValue& key, bool down) {
    auto evt = std::make_unique<InputEvent>();
    evt->type = INPUT_EVENT_TYPE_KEY;
    evt->u.emplace<InputKeyEvent>() = InputKeyEvent{.key = key, .down = down};
    return evt;
}

// Runs when the front Delay expires: drops it, then sends what follows until the next Delay or the
// end of the queue. The asserts hold because the timer is armed only for a Delay at the front.
void zova_input_queue_process(InputCore* c) {
    assert(!c->queue.empty());
    assert(c->queue.front().type == QueueItemKind::Delay);
    c->queue.pop_front();
    while (!c->queue.empty()) {
        QueueItem& item = c->queue.front();
        switch (item.type) {
        case QueueItemKind::Delay:
            // This Delay stays at the front while its timer runs, which keeps later keys lining up
            // behind it. The next run pops it.
            timer_arm(&c->queue_timer, zova_clock_now_ms(ZovaClockType::Virtual) + item.delay_ms);
            return;
        // The item is popped only after the send, so a key sent from inside a handler finds the
        // queue non-empty and is appended instead of overtaking. Appending to a deque leaves the
        // item reference valid.
        case QueueItemKind::Event: zova_input_event_send(item.src, item.evt.get()); break;
        case QueueItemKind::Sync: zova_input_batch_end(); break;
        }
        c->queue.pop_front();
    }
}

}  // namespace

// A new handler goes to the back, so it does not displace an earlier one that takes the same
// events. dev and handler are kept as pointers and must stay valid until removal.
ZovaInputHandlerState* zova_input_handler_add(void* dev, const ZovaInputHandler* handler) {
    InputCore& c = core();
    auto* s = std::make_unique<ZovaInputHandlerState>().release();
    s->dev = dev;
    s->handler = handler;
    s->id = c.next_id++;
    c.handlers.push_back(s);
    zova_input_mode_change_notify();
    return s;
}

void zova_input_handler_make_first(ZovaInputHandlerState* s) {
    core().handlers.remove(s);
    core().handlers.push_front(s);
    zova_input_mode_change_notify();
}

void zova_input_handler_make_last(ZovaInputHandlerState* s) {
    core().handlers.remove(s);
    core().handlers.push_back(s);
    zova_input_mode_change_notify();
}

// The handler is unlinked before the mode is recomputed, so the lookup can no longer choose it.
// The state is freed on return and s must not be used again.
void zova_input_handler_remove(ZovaInputHandlerState* s) {
    core().handlers.remove(s);
    std::unique_ptr<ZovaInputHandlerState> owned(s);
    zova_input_mode_change_notify();
}

// When the console is not found, errp comes from the lookup and the previous binding stays as it
// was.
void zova_input_handler_bind_console(ZovaInputHandlerState* s, const char* device_id, uint32_t head, Error** errp) {
    ZovaConsole* con = zova_console_lookup_by_device_name(device_id, head, errp);
    if (con) {
        s->con = con;
    }
}

// A handler matches if it takes any bit of the mask. The first pass looks only at handlers bound
// to con, the second only at unbound ones, so list order decides within each group. A null con
// skips straight to the unbound group in effect, and a handler bound to another console is never
// returned.
ZovaInputHandlerState* zova_input_handler_lookup(uint32_t mask, ZovaConsole* con) {
    for (ZovaInputHandlerState* s : core().handlers) {
        if (s->con && s->con == con && (s->handler->mask & mask)) {
            return s;
        }
    }
    for (ZovaInputHandlerState* s : core().handlers) {
        if (!s->con && (s->handler->mask & mask)) {
            return s;
        }
    }
    return nullptr;
}

// Key numbers must be turned into key codes before this call. The event may be modified, here and
// again during delivery, so callers pass one they can afford to have changed.
void zova_input_event_send(ZovaConsole* src, InputEvent* evt) {
    assert(!(evt->type == INPUT_EVENT_TYPE_KEY && evt->u.get<InputKeyEvent>().key.type == KEY_VALUE_TYPE_NUMBER));
    if (evt->type == INPUT_EVENT_TYPE_KEY) {
        KeyValue& key = evt->u.get<InputKeyEvent>().key;
        if (key.u.get<ZKeyCode>() == Z_KEY_CODE_SYSRQ) {
            key.u.get<ZKeyCode>() = Z_KEY_CODE_PRINT;
        }
    }
    if (!vm_takes_input()) {
        return;
    }
    input_replay_hooks.event(src, evt);
}

// Tracing comes before rotation, so the trace shows the coordinates as the source sent them. An
// event that no handler takes is dropped silently.
void zova_input_event_deliver(ZovaConsole* src, InputEvent* evt) {
    input_event_trace(src, *evt);
    if (evt->type == INPUT_EVENT_TYPE_ABS && graphic_rotate) {
        input_transform_abs_rotate(evt);
    }
    // The shift relies on the event types being numbered in the same order as the InputEventMask
    // bits.
    ZovaInputHandlerState* s = zova_input_handler_lookup(1u << static_cast<unsigned>(evt->type), src);
    if (!s) {
        return;
    }
    s->handler->event(s->dev, src, evt);
    // A non-zero count marks the handler for the next batch end.
    s->events++;
}

void zova_input_batch_end() {
    if (!vm_takes_input()) {
        return;
    }
    input_replay_hooks.sync();
}

// Only handlers that received an event since the last batch are synced. The count is cleared even
// for a handler without a sync function, so it does not carry over.
void zova_input_batch_end_deliver() {
    trace_input_event_sync();
    for (ZovaInputHandlerState* s : core().handlers) {
        if (!s->events) {
            continue;
        }
        if (s->handler->sync) {
            s->handler->sync(s->dev);
        }
        s->events = 0;
    }
}

// With an empty queue the key goes out at once as its own batch. Otherwise it must wait behind the
// pending delays to keep the order, and when the queue is full it is dropped without notice.
void zova_input_key_send(ZovaConsole* src, const KeyValue& key, bool down) {
    InputCore& c = core();
    std::unique_ptr<InputEvent> evt = key_event(key, down);
    if (c.queue.empty()) {
        zova_input_event_send(src, evt.get());
        zova_input_batch_end();
    } else if (c.queue.size() < INPUT_QUEUE_LIMIT) {
        // The Event and its Sync are admitted by one check, so a queued key always keeps its own
        // batch end.
        c.queue.push_back({.type = QueueItemKind::Event, .src = src, .evt = std::move(evt)});
        c.queue.push_back({.type = QueueItemKind::Sync});
    }
}

void zova_input_key_send_zcode(ZovaConsole* src, ZKeyCode zcode, bool down) {
    KeyValue key{.type = KEY_VALUE_TYPE_ZCODE};
    key.u.emplace<ZKeyCode>() = zcode;
    zova_input_key_send(src, key, down);
}

// Negative numbers are caught first, since the conversion to unsigned would turn them into huge
// key numbers.
void zova_input_key_send_number(ZovaConsole* src, int num, bool down) {
    zova_input_key_send_zcode(src, num < 0 ? Z_KEY_CODE_UNMAPPED : zova_input_key_number_to_zcode(unsigned(num)), down);
}

// Holds back the keys sent after it, not those before. Press A, delay 100, release A: the press
// leaves at once, the delay arms the timer, and the release with its sync leaves 100 ms later. A
// delay of 0 means 10 ms. Nothing is queued while the guest takes no input.
void zova_input_key_delay(uint32_t delay_ms) {
    if (!vm_takes_input()) {
        return;
    }
    InputCore& c = core();
    if (!c.have_timer) {
        timer_setup(&c.queue_timer, nullptr, ZovaClockType::Virtual, SCALE_MS, TIMER_ATTR_EXTERNAL,
                    {zova_input_queue_process, &c});
        c.have_timer = true;
    }
    if (c.queue.size() >= INPUT_QUEUE_LIMIT) {
        return;
    }
    const uint32_t delay = delay_ms ? delay_ms : INPUT_QUEUE_DEFAULT_DELAY;
    // Read before the push. If something is already queued, the timer belongs to the front Delay,
    // and arming it here would cut short or stretch that wait.
    const bool start_timer = c.queue.empty();
    c.queue.push_back({.type = QueueItemKind::Delay, .delay_ms = delay});
    if (start_timer) {
        timer_arm(&c.queue_timer, zova_clock_now_ms(ZovaClockType::Virtual) + delay);
    }
}

void zova_input_send_btn(ZovaConsole* src, InputButton btn, bool down) {
    InputEvent evt{.type = INPUT_EVENT_TYPE_BTN};
    evt.u.emplace<InputBtnEvent>() = InputBtnEvent{.button = btn, .down = down};
    zova_input_event_send(src, &evt);
}

// button_map gives, for each InputButton, its bit in the source's own button state, and an entry
// of 0 never sends. With left at bit 1 and right at bit 2, going from 1 to 2 sends left up and
// right down. The caller ends the batch.
void zova_input_send_button_changes(ZovaConsole* src, const uint32_t* button_map, uint32_t button_old,
                                    uint32_t button_new) {
    for (int btn = 0; btn < INPUT_BUTTON__MAX; btn++) {
        const uint32_t bit = button_map[btn];
        if ((button_old ^ button_new) & bit) {
            zova_input_send_btn(src, static_cast<InputButton>(btn), (button_new & bit) != 0);
        }
    }
}

void zova_input_send_rel(ZovaConsole* src, InputAxis axis, int value) {
    InputEvent evt{.type = INPUT_EVENT_TYPE_REL};
    evt.u.emplace<InputMoveEvent>() = InputMoveEvent{.axis = axis, .value = value};
    zova_input_event_send(src, &evt);
}

void zova_input_send_abs(ZovaConsole* src, InputAxis axis, int value, int min_in, int max_in) {
    InputEvent evt{.type = INPUT_EVENT_TYPE_ABS};
    evt.u.emplace<InputMoveEvent>() = InputMoveEvent{
        .axis = axis,
        .value = zova_input_rescale_axis(value, min_in, max_in, INPUT_EVENT_ABS_MIN, INPUT_EVENT_ABS_MAX)};
    zova_input_event_send(src, &evt);
}

// Maps linearly and truncates: 50 in 0 to 100 becomes 50 * 32767 / 100 = 16383 in 0 to 32767. The
// ranges are widened to 64 bits because the product can exceed an int. An empty or reversed input
// range gives the middle of the output, which also avoids dividing by zero.
int zova_input_rescale_axis(int value, int min_in, int max_in, int min_out, int max_out) {
    const int64_t range_in = int64_t{max_in} - min_in;
    const int64_t range_out = int64_t{max_out} - min_out;
    if (range_in < 1) {
        return static_cast<int>(min_out + range_out / 2);
    }
    return static_cast<int>((int64_t{value} - min_in) * range_out / range_in + min_out);
}

// Asks which unbound handler would get pointer motion, whichever kind comes first in the list. A
// handler that takes both kinds counts as absolute.
bool zova_input_pointer_is_absolute() {
    ZovaInputHandlerState* s = zova_input_handler_lookup(INPUT_EVENT_MASK_REL | INPUT_EVENT_MASK_ABS, nullptr);
    return s && (s->handler->mask & INPUT_EVENT_MASK_ABS);
}

// Called after each change to the handler list. Watchers run only when the mode flips, and one
// that calls zova_input_pointer_is_absolute() sees the new mode, since that is computed from the
// list.
void zova_input_mode_change_notify() {
    InputCore& c = core();
    const bool absolute = zova_input_pointer_is_absolute();
    if (absolute != c.mouse_absolute) {
        trace_input_mouse_mode(absolute);
        notifier_list_fire(&c.mouse_mode_notifiers);
    }
    c.mouse_absolute = absolute;
}

void zova_mouse_mode_watch_add(Notifier* notify) { notifier_list_insert(&core().mouse_mode_notifiers, notify); }
void zova_mouse_mode_watch_remove(Notifier* notify) { notifier_unlink(notify); }

struct LedWatcher {
    ZovaLedEvent callback;
    ListLink link;
};

namespace {

IntrusiveList<LedWatcher, &LedWatcher::link>& led_watchers() {
    static NeverDestroyed<IntrusiveList<LedWatcher, &LedWatcher::link>> list;
    return *list;
}

}  // namespace

// Notifiers run before the callback watchers. They get the address of this function's parameter,
// which is valid only during the call.
void zova_led_state_notify(int ledstate) {
    notifier_list_fire(&core().led_notifiers, &ledstate);
    for (LedWatcher* watcher : led_watchers()) {
        watcher->callback(ledstate);
    }
}
void zova_led_watch_add(Notifier* notify) { notifier_list_insert(&core().led_notifiers, notify); }
void zova_led_watch_remove(Notifier* notify) { notifier_unlink(notify); }

// Sends all events as one batch, or none if the device, the run state or a handler check fails.
// Without a device, head is ignored and the events carry no console.
void zmp_input_send_event(const std::optional<std::string>& device, std::optional<int64_t> head,
                          const std::vector<InputEvent>& events, Error** errp) {
    ZovaConsole* con = nullptr;
    if (device) {
        con = zova_console_lookup_by_device_name(device->c_str(), static_cast<uint32_t>(head.value_or(0)), errp);
        if (!con) {
            return;
        }
    }
    if (!vm_takes_input()) {
        error_set_msg(errp, "VM not running");
        return;
    }
    // Every event is checked before the first is sent, so an error leaves the guest untouched.
    for (const InputEvent& evt : events) {
        if (!zova_input_handler_lookup(1u << static_cast<unsigned>(evt.type), con)) {
            error_set_msg(errp, "Input handler not found for event type %s", zapi_enum_name(evt.type));
            return;
        }
    }
    for (const InputEvent& evt : events) {
        // zova_input_event_send() asserts that it gets no key numbers, so these are converted.
        // They take the key path, which ends a batch per key and may queue them.
        if (evt.type == INPUT_EVENT_TYPE_KEY && evt.u.get<InputKeyEvent>().key.type == KEY_VALUE_TYPE_NUMBER) {
            const InputKeyEvent& key = evt.u.get<InputKeyEvent>();
            zova_input_key_send_zcode(con, zova_input_key_value_to_zcode(key.key), key.down);
        } else {
            // Sending can rewrite the key code or the axis, and the caller's events are const.
            InputEvent copy = evt;
            zova_input_event_send(con, &copy);
        }
    }
    zova_input_batch_end();
}

// Presses the keys in order, then releases them in reverse, with a delay after each step. For
// ctrl, alt, delete the releases run delete, alt, ctrl, so the modifiers stay down around the last
// key. The call returns once the steps are queued, without waiting for them.
void zmp_send_key(const std::vector<KeyValue>& keys, std::optional<int64_t> hold_time, Error**) {
    // 0 is the key queue's default spacing. A time that does not fit is the longest one.
    const int64_t hold = std::clamp<int64_t>(hold_time.value_or(0), 0, UINT32_MAX);
    std::vector<KeyValue> pressed;
    for (const KeyValue& key : keys) {
        KeyValue zcode{.type = KEY_VALUE_TYPE_ZCODE};
        zcode.u.emplace<ZKeyCode>() = zova_input_key_value_to_zcode(key);
        zova_input_key_send(nullptr, zcode, true);
        zova_input_key_delay(uint32_t(hold));
        pressed.push_back(zcode);
    }
    for (auto key = pressed.rbegin(); key != pressed.rend(); ++key) {
        zova_input_key_send(nullptr, *key, false);
        zova_input_key_delay(uint32_t(hold));
    }
}

// The first pointer handler in the list is the current one. Entries are inserted at the front, so
// the result runs opposite to the handler list and the current mouse comes last.
std::vector<MouseInfo> zmp_query_mice(Error**) {
    std::vector<MouseInfo> mice;
    bool current = true;
    for (ZovaInputHandlerState* s : core().handlers) {
        if (!(s->handler->mask & (INPUT_EVENT_MASK_REL | INPUT_EVENT_MASK_ABS))) {
            continue;
        }
        mice.insert(mice.begin(), MouseInfo{.name = s->handler->name,
                                            .index = s->id,
                                            .current = current,
                                            .absolute = (s->handler->mask & INPUT_EVENT_MASK_ABS) != 0});
        current = false;
    }
    return mice;
}

namespace {

// The index is the handler's id as reported by zmp_query_mice(), not a position in the list.
// Handlers that take no motion events are refused.
void hmp_mouse_set(Monitor* mon, const ZDict* args) {
    const int64_t index = zdict_get_integer(args, "index");
    bool found = false;
    for (ZovaInputHandlerState* s : core().handlers) {
        if (s->id != index) {
            continue;
        }
        found = true;
        if (!(s->handler->mask & (INPUT_EVENT_MASK_REL | INPUT_EVENT_MASK_ABS))) {
            monitor_print_fmt(mon, "Input device '%s' is not a mouse\n", s->handler->name);
            return;
        }
        zova_input_handler_make_first(s);
        // The list has just been reordered, so the walk must not go on from this node.
        break;
    }
    if (!found) {
        monitor_print_fmt(mon, "Mouse at index '%d' not found\n", static_cast<int>(index));
    }
    zova_input_mode_change_notify();
}

const HmpRegistration input_commands{{"mouse_set", hmp_mouse_set}};

}  // namespace
// ---- Simple pointer handlers ----

struct LegacyMouseEntry {
    ZovaLegacyMouseEvent callback;
    ZovaInputHandler handler;
    ZovaInputHandlerState* s = nullptr;
    // For a relative handler x and y hold the motion gathered since the last sync; for an absolute
    // one they hold the latest position, which persists.
    int x = 0;
    int y = 0;
    int buttons = 0;
};

namespace {

// Other buttons, the wheel ones included, give 0 and so leave the held-button state unchanged.
int legacy_button_bit(InputButton button) {
    switch (button) {
    case INPUT_BUTTON_LEFT: return 0x01;
    case INPUT_BUTTON_RIGHT: return 0x02;
    case INPUT_BUTTON_MIDDLE: return 0x04;
    default: return 0;
    }
}

// Motion and ordinary buttons only update the stored state, which legacy_mouse_sync() reports. A
// wheel step has no state to store, so it calls back from here.
void legacy_mouse_event(LegacyMouseEntry* h, ZovaConsole*, InputEvent* evt) {
    switch (evt->type) {
    case INPUT_EVENT_TYPE_BTN: {
        const InputBtnEvent& btn = evt->u.get<InputBtnEvent>();
        if (btn.down) {
            h->buttons |= legacy_button_bit(btn.button);
        } else {
            h->buttons &= ~legacy_button_bit(btn.button);
        }
        // A wheel step goes at once, with no motion of its own.
        const bool absolute = h->handler.mask & INPUT_EVENT_MASK_ABS;
        int step = 0;
        switch (btn.button) {
        case INPUT_BUTTON_WHEEL_UP: step = -1; break;
        case INPUT_BUTTON_WHEEL_DOWN: step = 1; break;
        case INPUT_BUTTON_WHEEL_RIGHT: step = -2; break;
        case INPUT_BUTTON_WHEEL_LEFT: step = 2; break;
        default: break;
        }
        if (btn.down && step) {
            // A relative handler gets 0, 0 because its gathered motion is still to be reported at
            // the sync and would otherwise count twice. An absolute one gets the stored position,
            // since zeros would mean a jump to the corner.
            h->callback(absolute ? h->x : 0, absolute ? h->y : 0, step, h->buttons);
        }
        break;
    }
    case INPUT_EVENT_TYPE_ABS: {
        const InputMoveEvent& move = evt->u.get<InputMoveEvent>();
        (move.axis == INPUT_AXIS_X ? h->x : h->y) = int(move.value);
        break;
    }
    case INPUT_EVENT_TYPE_REL: {
        const InputMoveEvent& move = evt->u.get<InputMoveEvent>();
        (move.axis == INPUT_AXIS_X ? h->x : h->y) += int(move.value);
        break;
    }
    default: break;
    }
}

// Relative motion is cleared once reported so that the next batch starts from nothing. Moves of 3
// and 4 in one batch give a single dx of 7.
void legacy_mouse_sync(LegacyMouseEntry* h) {
    h->callback(h->x, h->y, 0, h->buttons);
    if (!(h->handler.mask & INPUT_EVENT_MASK_ABS)) {
        h->x = 0;
        h->y = 0;
    }
}

}  // namespace

LegacyMouseEntry* zova_legacy_mouse_handler_add(ZovaLegacyMouseEvent callback, bool absolute, const char* name) {
    auto* h = std::make_unique<LegacyMouseEntry>().release();
    h->callback = callback;
    h->handler = {.name = name,
                  .mask = INPUT_EVENT_MASK_BTN | (absolute ? INPUT_EVENT_MASK_ABS : INPUT_EVENT_MASK_REL),
                  .event = hook<legacy_mouse_event>,
                  .sync = hook<legacy_mouse_sync>};
    // The handler must be filled in before this call, because adding it recomputes the pointer
    // mode, which reads its mask. The core keeps a pointer into h.
    h->s = zova_input_handler_add(h, &h->handler);
    return h;
}

void zova_legacy_mouse_handler_activate(LegacyMouseEntry* entry) { zova_input_handler_make_first(entry->s); }

// Unregistering comes first, because the core still points at the handler stored inside the entry.
// Both are freed afterwards.
void zova_legacy_mouse_handler_remove(LegacyMouseEntry* entry) {
    zova_input_handler_remove(entry->s);
    std::unique_ptr<LegacyMouseEntry> owned{entry};
}

// ---- Simple keyboard handlers and LED watchers ----

struct LegacyKbdEntry {
    ZovaLegacyKbdEvent callback;
    ZovaInputHandlerState* s = nullptr;
};

namespace {

// One key event can become several scancode bytes, passed on in array order with one callback
// each. A count of 0 calls nothing.
void legacy_kbd_event(LegacyKbdEntry* entry, ZovaConsole*, InputEvent* evt) {
    if (!entry || !entry->callback) {
        return;
    }
    const InputKeyEvent& key = evt->u.get<InputKeyEvent>();
    int scancodes[3];
    const int count = zova_input_key_to_scancodes(key.key, key.down, scancodes);
    for (int i = 0; i < count; i++) {
        entry->callback(scancodes[i]);
    }
}

constexpr ZovaInputHandler legacy_kbd_handler{
    .name = "legacy-kbd",
    .mask = INPUT_EVENT_MASK_KEY,
    .event = hook<legacy_kbd_event>,
};

}  // namespace

// Adding places the handler last, so it is moved to the front to win over keyboards registered
// before it. The callback is set before registration, so it is in place for the first event.
LegacyKbdEntry* zova_legacy_kbd_handler_add(ZovaLegacyKbdEvent callback) {
    auto* entry = new LegacyKbdEntry;
    entry->callback = callback;
    entry->s = zova_input_handler_add(entry, &legacy_kbd_handler);
    zova_input_handler_make_first(entry->s);
    return entry;
}

void zova_legacy_kbd_handler_remove(LegacyKbdEntry* entry) {
    if (entry) {
        zova_input_handler_remove(entry->s);
        std::unique_ptr<LegacyKbdEntry> owned{entry};
    }
}

// The returned pointer is the handle for zova_led_handler_remove(), which unlinks and deletes the
// watcher.
LedWatcher* zova_led_handler_add(ZovaLedEvent callback) {
    auto* watcher = new LedWatcher;
    watcher->callback = callback;
    led_watchers().push_back(watcher);
    return watcher;
}

void zova_led_handler_remove(LedWatcher* watcher) {
    if (!watcher) {
        return;
    }
    led_watchers().remove(watcher);
    delete watcher;
}

}  // namespace zova
