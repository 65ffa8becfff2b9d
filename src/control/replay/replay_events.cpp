// The inputs that do not come from guest instructions: the queue of asynchronous events (bottom halves, block
// completions, input, character and network input), and what a device or back end reads while the guest runs
// (clocks, character device results, audio, random numbers).

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "base/async/bottom_half.h"
#include "base/async/lock_guard.h"
#include "base/async/mutex.h"
#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "base/util/iovec.h"
#include "base/util/never_destroyed.h"
#include "base/util/random.h"
#include "control/replay/replay_internal.h"
#include "host/block/filters/blkreplay.h"
#include "host/chardev/char.h"
#include "host/net/filter.h"
#include "host/net/filter_replay.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/vcpu.h"
#include "schema/input.h"
#include "ui/input.h"

namespace zova {

ZOVA_TRACE_EVENT(replay_async_event, "kind %u id %lu");

struct ReplayNetHandle {
    ReplayNetHandle(NetFilter* nf, uint8_t filter_id) : filter(nf), id(filter_id) {}

    /// Null once the filter has gone: its packets that are still queued then go nowhere.
    std::atomic<NetFilter*> filter;
    uint8_t id;
};

namespace {

struct ReplayEvent {
    ReplayAsyncEventKind event_kind{};
    uint64_t id = 0;
    BottomHalf* bh = nullptr;
    Closure<void()> oneshot;
    AioContext* ctx = nullptr;
    std::unique_ptr<InputEvent> input;
    /// Character input: the chardev's index; network input: the filter's id.
    uint32_t index = 0;
    /// Network input: the filter's handle, which outlives the filter while its packets are queued.
    std::shared_ptr<ReplayNetHandle> net;
    unsigned flags = 0;
    std::vector<uint8_t> bytes;
};

// The replay state is never destroyed: a vCPU thread may still use it while another thread exits.

std::list<ReplayEvent>& replay_event_queue() {
    static NeverDestroyed<std::list<ReplayEvent>> value;
    return *value;
}

bool replay_event_queue_enabled = false;

/// Bottom halves whose owners went away while the queue may still hold events of theirs, which then run nothing. The
/// last such event, or the end of record and replay, deletes them.
constinit ZovaMutex released_mutex;
constinit NeverDestroyed<std::vector<BottomHalfPtr>> released_bhs;

/// Whether `bh` belongs to an owner that went away; the last event that names it deletes it.
bool bh_released(BottomHalf* bh) {
    LockGuard locked(released_mutex);
    const auto found = std::find_if(released_bhs->begin(), released_bhs->end(),
                                    [bh](const BottomHalfPtr& released) { return released.get() == bh; });
    if (found == released_bhs->end()) {
        return false;
    }
    const bool more = std::any_of(replay_event_queue().begin(), replay_event_queue().end(),
                                  [bh](const ReplayEvent& event) { return event.bh == bh; });
    if (!more) {
        released_bhs->erase(found);
    }
    return true;
}

void delete_released_bhs() {
    LockGuard locked(released_mutex);
    released_bhs->clear();
}

/// The turns of bottom halves, one-shots and block completions that a wait ran before the log came to them, because
/// the log could not get there before the guest ran on (see replay_run_queued_events): when it does, their events
/// are passed over. Kinds and ids, oldest first.
std::vector<std::pair<ReplayAsyncEventKind, uint64_t>>& ran_early() {
    static constinit NeverDestroyed<std::vector<std::pair<ReplayAsyncEventKind, uint64_t>>> value;
    return *value;
}

std::vector<Chardev*>& char_drivers() {
    static constinit NeverDestroyed<std::vector<Chardev*>> value;
    return *value;
}

/// For each chardev, the input events queued and not yet delivered.
std::vector<unsigned>& char_pending() {
    static constinit NeverDestroyed<std::vector<unsigned>> value;
    return *value;
}

/// Indexed by filter id; a removed filter leaves its slot empty.
std::vector<std::shared_ptr<ReplayNetHandle>>& net_filters() {
    static constinit NeverDestroyed<std::vector<std::shared_ptr<ReplayNetHandle>>> value;
    return *value;
}

/// A packet whose filter went while it was queued, on a thread that could not take it out of the queue then.
bool net_filter_gone(const ReplayEvent& event) {
    return event.event_kind == REPLAY_ASYNC_EVENT_NET && !event.net->filter.load();
}

constexpr size_t MAX_NET_FILTERS = 256;

bool queueing() { return replay_file && replay_mode() != REPLAY_MODE_NONE && replay_event_queue_enabled; }

void replay_run_event(ReplayEvent& event) {
    trace_replay_async_event(unsigned(event.event_kind), event.id);
    switch (event.event_kind) {
    case REPLAY_ASYNC_EVENT_BH:
        if (!bh_released(event.bh)) {
            bh_call_now(event.bh);
        }
        break;
    case REPLAY_ASYNC_EVENT_BLOCK: bh_call_now(event.bh); break;
    case REPLAY_ASYNC_EVENT_BH_ONESHOT: event.oneshot(); break;
    case REPLAY_ASYNC_EVENT_INPUT: zova_input_event_deliver(nullptr, event.input.get()); break;
    case REPLAY_ASYNC_EVENT_INPUT_SYNC: zova_input_batch_end_deliver(); break;
    case REPLAY_ASYNC_EVENT_CHAR_READ:
        if (replay_mode() == REPLAY_MODE_RECORD && char_pending()[event.index]) {
            --char_pending()[event.index];
        }
        zova_chr_be_write_impl(char_drivers()[event.index], event.bytes.data(), int(event.bytes.size()));
        break;
    case REPLAY_ASYNC_EVENT_NET: {
        NetFilter* filter = event.net->filter.load();
        if (!filter) {
            break;
        }
        const iovec iov{event.bytes.data(), event.bytes.size()};
        zova_netfilter_pass_to_next(filter->netdev, event.flags, {&iov, 1}, filter);
        break;
    }
    default: replay_log_damaged("Replay: invalid async event ID (%d) in the queue", int(event.event_kind));
    }
}

void replay_add_event(ReplayEvent event) {
    assert(event.event_kind < REPLAY_ASYNC_COUNT);
    if (!queueing()) {
        replay_run_event(event);
        return;
    }
    assert(replay_mutex_locked());
    replay_event_queue().push_back(std::move(event));
    if (CPU* cpu = first_cpu()) {
        vcpu_kick(cpu);
    }
}

// ---- Input events in the log ----

void replay_save_input_event(const InputEvent& event) {
    replay_write_u32(uint32_t(event.type));
    switch (event.type) {
    case INPUT_EVENT_TYPE_KEY: {
        const InputKeyEvent* key = event.u.get_if<InputKeyEvent>();
        replay_write_u32(uint32_t(key->key.type));
        if (key->key.type == KEY_VALUE_TYPE_NUMBER) {
            replay_write_u64(uint64_t(*key->key.u.get_if<int64_t>()));
        } else {
            replay_write_u32(uint32_t(*key->key.u.get_if<ZKeyCode>()));
        }
        replay_write_u8(key->down);
        break;
    }
    case INPUT_EVENT_TYPE_BTN: {
        const InputBtnEvent* btn = event.u.get_if<InputBtnEvent>();
        replay_write_u32(uint32_t(btn->button));
        replay_write_u8(btn->down);
        break;
    }
    default: {
        const InputMoveEvent* move = event.u.get_if<InputMoveEvent>();
        replay_write_u32(uint32_t(move->axis));
        replay_write_u64(uint64_t(move->value));
        break;
    }
    }
}

/// Reads a dword that must name one of `count` values of an enumeration.
uint32_t read_enum(const char* what, int count) {
    const uint32_t value = replay_read_u32();
    if (value >= uint32_t(count)) {
        replay_log_damaged("Replay: invalid %s %u in an input event", what, value);
    }
    return value;
}

std::unique_ptr<InputEvent> replay_read_input_event() {
    auto event = std::make_unique<InputEvent>();
    event->type = InputEventType(read_enum("event type", INPUT_EVENT_TYPE__MAX));
    switch (event->type) {
    case INPUT_EVENT_TYPE_KEY: {
        InputKeyEvent& key = event->u.emplace<InputKeyEvent>();
        key.key.type = KeyValueType(read_enum("key kind", KEY_VALUE_TYPE__MAX));
        if (key.key.type == KEY_VALUE_TYPE_NUMBER) {
            key.key.u = int64_t(replay_read_u64());
        } else {
            key.key.u = ZKeyCode(read_enum("key code", Z_KEY_CODE__MAX));
        }
        key.down = replay_read_u8() != 0;
        break;
    }
    case INPUT_EVENT_TYPE_BTN: {
        InputBtnEvent& btn = event->u.emplace<InputBtnEvent>();
        btn.button = InputButton(read_enum("button", INPUT_BUTTON__MAX));
        btn.down = replay_read_u8() != 0;
        break;
    }
    default: {
        InputMoveEvent& move = event->u.emplace<InputMoveEvent>();
        move.axis = InputAxis(read_enum("axis", INPUT_AXIS__MAX));
        move.value = int64_t(replay_read_u64());
        break;
    }
    }
    return event;
}

// ---- Character devices and network filters ----

void replay_char_driver_add(Chardev* chr) {
    char_drivers().push_back(chr);
    char_pending().push_back(0);
}

bool replay_char_input_pending(const Chardev* chr) {
    const auto found = std::find(char_drivers().begin(), char_drivers().end(), chr);
    return found != char_drivers().end() && char_pending()[size_t(found - char_drivers().begin())] != 0;
}

void replay_char_write_record(Chardev* chr, const uint8_t* buf, int len) {
    const auto found = std::find(char_drivers().begin(), char_drivers().end(), chr);
    if (found == char_drivers().end()) {
        fprintf(stderr, "Replay: cannot find char driver\n");
        exit(EXIT_FAILURE);
    }
    const size_t index = size_t(found - char_drivers().begin());
    ++char_pending()[index];
    replay_add_event({.event_kind = REPLAY_ASYNC_EVENT_CHAR_READ, .index = uint32_t(index), .bytes = {buf, buf + len}});
}

void replay_char_write_event_save(int result, int offset) {
    replay_save_instructions();
    replay_put_event(EVENT_CHAR_WRITE);
    replay_write_u32(uint32_t(result));
    replay_write_u32(uint32_t(offset));
}

void replay_char_write_event_load(int* result, int* offset) {
    replay_account_executed_instructions();
    if (!replay_next_event_is(EVENT_CHAR_WRITE)) {
        replay_log_damaged("Missing character write event in the replay log");
    }
    *result = int(replay_read_u32());
    *offset = int(replay_read_u32());
    replay_consume_event();
}

void replay_char_read_all_save_error(int result) {
    assert(result < 0);
    replay_save_instructions();
    replay_put_event(EVENT_CHAR_READ_ALL_ERROR);
    replay_write_u32(uint32_t(result));
}

void replay_char_read_all_save_buf(const uint8_t* buf, int len) {
    replay_save_instructions();
    replay_put_event(EVENT_CHAR_READ_ALL);
    replay_write_blob({buf, size_t(len)});
}

int replay_char_read_all_load(uint8_t* buf, int len) {
    if (replay_next_event_is(EVENT_CHAR_READ_ALL)) {
        const size_t count = replay_read_blob({buf, size_t(std::max(len, 0))});
        replay_consume_event();
        return int(count);
    }
    if (replay_next_event_is(EVENT_CHAR_READ_ALL_ERROR)) {
        const int result = int(replay_read_u32());
        replay_consume_event();
        return result;
    }
    replay_log_damaged("Missing character read all event in the replay log");
}

ReplayNetHandle* replay_net_filter_add(NetFilter* filter) {
    const auto empty = std::find(net_filters().begin(), net_filters().end(), nullptr);
    const size_t id = size_t(empty - net_filters().begin());
    // The log names a filter by one byte.
    if (id >= MAX_NET_FILTERS) {
        error_report_fatal("Replay: too many network filters");
    }
    auto rns = std::make_shared<ReplayNetHandle>(filter, uint8_t(id));
    ReplayNetHandle* handle = rns.get();
    if (empty == net_filters().end()) {
        net_filters().push_back(std::move(rns));
    } else {
        *empty = std::move(rns);
    }
    return handle;
}

void replay_net_filter_remove(ReplayNetHandle* rns) {
    if (rns) {
        // Packets recorded and not yet delivered go with the filter: left queued, they would reach whichever filter
        // takes its id next, or none. A thread without the replay lock (the reclaim thread holds the big lock alone)
        // may not touch the queue: there the packets stay, with the handle, and go nowhere when their turn comes.
        rns->filter.store(nullptr);
        if (replay_mutex_locked()) {
            replay_event_queue().remove_if([rns](const ReplayEvent& event) {
                return event.event_kind == REPLAY_ASYNC_EVENT_NET && event.net.get() == rns;
            });
        }
        net_filters()[rns->id].reset();
    }
}

void replay_net_packet_record(ReplayNetHandle* rns, unsigned flags, std::span<const iovec> iov) {
    std::vector<uint8_t> bytes(iov_total_length(iov));
    iov_to_buf_full(iov, 0, bytes.data(), bytes.size());
    replay_add_event({.event_kind = REPLAY_ASYNC_EVENT_NET,
                      .index = rns->id,
                      .net = net_filters()[rns->id],
                      .flags = flags,
                      .bytes = std::move(bytes)});
}

// ---- Random numbers ----

void replay_save_random(int result, std::span<const uint8_t> buffer) {
    replay_save_instructions();
    replay_put_event(EVENT_RANDOM);
    replay_write_u32(uint32_t(result));
    replay_write_blob(buffer);
}

std::optional<int> replay_read_random(std::span<uint8_t> buffer) {
    replay_account_executed_instructions();
    if (!replay_next_event_is(EVENT_RANDOM)) {
        replay_log_damaged("Missing random event in the replay log");
    }
    const int result = int(replay_read_u32());
    if (replay_read_blob(buffer) != buffer.size()) {
        replay_log_damaged("Replay: the random event has fewer bytes than were asked for");
    }
    replay_consume_event();
    return result;
}

}  // namespace

// ---- The queue ----

void replay_event_queue_init() { replay_state.read_event_id = REPLAY_NO_ID; }

void replay_event_queue_start() {
    if (replay_mode() != REPLAY_MODE_NONE) {
        replay_event_queue_enabled = true;
    }
}

void replay_event_queue_stop() {
    if (replay_mode() != REPLAY_MODE_NONE) {
        replay_event_queue_enabled = false;
        replay_flush_events();
    }
}

void replay_event_queue_finish() {
    replay_event_queue_enabled = false;
    // Whatever is still queued runs now, unlogged.
    while (!replay_event_queue().empty()) {
        ReplayEvent event = std::move(replay_event_queue().front());
        replay_event_queue().pop_front();
        replay_run_event(event);
    }
    delete_released_bhs();
}

void replay_flush_events() {
    if (replay_mode() == REPLAY_MODE_NONE) {
        return;
    }
    assert(replay_mutex_locked());
    while (!replay_event_queue().empty()) {
        ReplayEvent event = std::move(replay_event_queue().front());
        replay_event_queue().pop_front();
        replay_run_event(event);
    }
    // A loaded snapshot goes on from a log position of its own.
    ran_early().clear();
}

bool replay_event_queue_pending() { return !replay_event_queue().empty(); }

bool replay_can_snapshot() { return replay_mode() == REPLAY_MODE_NONE || replay_event_queue().empty(); }

void replay_save_events() {
    // An event goes into the log at the count it runs at, which is at or after the count it was scheduled at.
    // Logged at an earlier count, a replay would wait there for a bottom half that only the instructions after
    // it schedule again.
    if (!replay_event_queue().empty()) {
        replay_save_instructions();
    }
    while (!replay_event_queue().empty()) {
        ReplayEvent event = std::move(replay_event_queue().front());
        replay_event_queue().pop_front();
        if (net_filter_gone(event)) {
            continue;  // Never delivered, so not in the log either.
        }
        if (replay_mode() != REPLAY_MODE_PLAY) {
            replay_put_event(EVENT_ASYNC + uint32_t(event.event_kind));
            switch (event.event_kind) {
            case REPLAY_ASYNC_EVENT_BH:
            case REPLAY_ASYNC_EVENT_BH_ONESHOT:
            case REPLAY_ASYNC_EVENT_BLOCK: replay_write_u64(event.id); break;
            case REPLAY_ASYNC_EVENT_INPUT: replay_save_input_event(*event.input); break;
            case REPLAY_ASYNC_EVENT_INPUT_SYNC: break;
            case REPLAY_ASYNC_EVENT_CHAR_READ:
                replay_write_u8(uint8_t(event.index));
                replay_write_blob(event.bytes);
                break;
            case REPLAY_ASYNC_EVENT_NET:
                replay_write_u8(uint8_t(event.index));
                replay_write_u32(event.flags);
                replay_write_blob(event.bytes);
                break;
            default: replay_log_damaged("Replay: invalid async event ID (%d) in the queue", int(event.event_kind));
            }
        }
        replay_run_event(event);
    }
}

void replay_read_events() {
    while (replay_state.data_kind >= EVENT_ASYNC && replay_state.data_kind <= EVENT_ASYNC_LAST) {
        const auto kind = ReplayAsyncEventKind(replay_state.data_kind - EVENT_ASYNC);
        ReplayEvent event;
        switch (kind) {
        case REPLAY_ASYNC_EVENT_BH:
        case REPLAY_ASYNC_EVENT_BH_ONESHOT:
        case REPLAY_ASYNC_EVENT_BLOCK: {
            if (replay_state.read_event_id == REPLAY_NO_ID) {
                replay_state.read_event_id = replay_read_u64();
            }
            const auto match =
                std::find_if(replay_event_queue().begin(), replay_event_queue().end(), [&](const ReplayEvent& queued) {
                    return queued.event_kind == kind && queued.id == replay_state.read_event_id;
                });
            if (match == replay_event_queue().end()) {
                const auto early =
                    std::find(ran_early().begin(), ran_early().end(), std::pair{kind, replay_state.read_event_id});
                if (early == ran_early().end()) {
                    return;  // It runs once the replayed execution has scheduled it again.
                }
                // A wait has run it already.
                ran_early().erase(early);
                replay_consume_event();
                replay_state.read_event_id = REPLAY_NO_ID;
                continue;
            }
            event = std::move(*match);
            replay_event_queue().erase(match);
            break;
        }
        case REPLAY_ASYNC_EVENT_INPUT: event.input = replay_read_input_event(); break;
        case REPLAY_ASYNC_EVENT_INPUT_SYNC: break;
        case REPLAY_ASYNC_EVENT_CHAR_READ:
            event.index = replay_read_u8();
            event.bytes = replay_read_blob_alloc();
            if (event.index >= char_drivers().size()) {
                replay_log_damaged("Replay: character input for unknown chardev %u", event.index);
            }
            break;
        case REPLAY_ASYNC_EVENT_NET:
            event.index = replay_read_u8();
            event.flags = replay_read_u32();
            event.bytes = replay_read_blob_alloc();
            if (event.index >= net_filters().size() || !net_filters()[event.index]) {
                replay_log_damaged("Replay: network packet for unknown filter %u", event.index);
            }
            event.net = net_filters()[event.index];
            break;
        default: replay_log_damaged("Replay: invalid async event ID (%d) in the queue", int(kind));
        }
        event.event_kind = kind;
        replay_consume_event();
        replay_state.read_event_id = REPLAY_NO_ID;
        replay_run_event(event);
    }
}

namespace {

/// While replaying: whether the log's next event comes only once the guest has run on, which a thread that waits
/// with the replay lock held keeps from happening.
bool replay_log_waits_for_guest() {
    const uint32_t kind = replay_state.data_kind;
    return kind == EVENT_INSTRUCTION || kind == EVENT_INTERRUPT || kind == EVENT_EXCEPTION ||
           (kind >= EVENT_SHUTDOWN && kind <= EVENT_SHUTDOWN_LAST) || kind == EVENT_END || kind == REPLAY_NO_EVENT;
}

}  // namespace

void replay_run_queued_events() {
    if (!queueing() || !replay_mutex_locked()) {
        return;
    }
    if (replay_mode() == REPLAY_MODE_RECORD) {
        // Logged at this count, in the order they run, as the vCPU would have logged them at its next turn.
        replay_save_events();
        return;
    }
    replay_account_executed_instructions();
    replay_read_events();
    if (replay_event_queue().empty() || !replay_log_waits_for_guest()) {
        return;
    }
    // The recording waited here for nothing, or the wait is one that it did not have (a command of this run): the
    // log has these turns later, behind instructions that cannot run while this thread waits. They run now, and
    // their events are passed over when the log comes to them.
    while (!replay_event_queue().empty()) {
        ReplayEvent event = std::move(replay_event_queue().front());
        replay_event_queue().pop_front();
        ran_early().emplace_back(event.event_kind, event.id);
        replay_run_event(event);
    }
}

void replay_async_events() {
    if (replay_mode() == REPLAY_MODE_RECORD) {
        replay_save_events();
    } else if (replay_mode() == REPLAY_MODE_PLAY) {
        replay_read_events();
    }
}

// ---- Sources ----

void replay_schedule_bh(BottomHalf* bh) {
    if (!queueing()) {
        bh_schedule(bh);
        return;
    }
    replay_add_event({.event_kind = REPLAY_ASYNC_EVENT_BH, .id = replay_current_icount(), .bh = bh});
}

void replay_release_bh(BottomHalfPtr bh) {
    if (replay_mutex_locked()) {
        replay_event_queue().remove_if([&bh](const ReplayEvent& event) {
            return event.event_kind == REPLAY_ASYNC_EVENT_BH && event.bh == bh.get();
        });
        return;
    }
    // A thread that holds the big lock alone, as the reclaim thread does, may not take the replay lock to look.
    // While the queue is off the bottom half may wait in its loop instead, where it is to run nothing either.
    bh_cancel(bh.get());
    LockGuard locked(released_mutex);
    released_bhs->push_back(std::move(bh));
}

void replay_schedule_oneshot_bh(AioContext* ctx, Closure<void()> callback, const char* name) {
    if (!queueing()) {
        aio_bh_schedule_once(ctx, std::move(callback), name);
        return;
    }
    replay_add_event({.event_kind = REPLAY_ASYNC_EVENT_BH_ONESHOT,
                      .id = replay_current_icount(),
                      .oneshot = std::move(callback),
                      .ctx = ctx});
}

void replay_queue_block_event(BottomHalf* bh, uint64_t id) {
    if (!queueing()) {
        bh_schedule(bh);
        return;
    }
    replay_add_event({.event_kind = REPLAY_ASYNC_EVENT_BLOCK, .id = id, .bh = bh});
}

uint64_t replay_next_block_request_id() { return queueing() ? replay_state.block_request_id++ : 0; }

void replay_input_event_route(ZovaConsole* src, InputEvent* event) {
    if (replay_mode() == REPLAY_MODE_RECORD) {
        replay_add_event({.event_kind = REPLAY_ASYNC_EVENT_INPUT, .input = std::make_unique<InputEvent>(*event)});
    } else if (replay_mode() == REPLAY_MODE_NONE) {
        zova_input_event_deliver(src, event);
    }
}

void replay_input_sync_route() {
    if (replay_mode() == REPLAY_MODE_RECORD) {
        replay_add_event({.event_kind = REPLAY_ASYNC_EVENT_INPUT_SYNC});
    } else if (replay_mode() == REPLAY_MODE_NONE) {
        zova_input_batch_end_deliver();
    }
}

// ---- Synchronous inputs ----

int64_t replay_save_clock(ReplayClockKind kind, int64_t clock, int64_t raw_icount) {
    assert(replay_file);
    replay_advance_current_icount(uint64_t(raw_icount));
    replay_put_event(EVENT_CLOCK + uint32_t(kind));
    replay_write_u64(uint64_t(clock));
    return clock;
}

void replay_read_next_clock(ReplayClockKind kind) {
    assert(replay_state.data_kind == EVENT_CLOCK + uint32_t(kind));
    replay_state.cached_clock[size_t(kind)] = int64_t(replay_read_u64());
    replay_check_log_error();
    replay_consume_event();
}

int64_t replay_read_clock(ReplayClockKind kind, int64_t raw_icount) {
    assert(replay_file);
    replay_advance_current_icount(uint64_t(raw_icount));
    if (replay_next_event_is(EVENT_CLOCK + uint32_t(kind))) {
        replay_read_next_clock(kind);
    }
    // Until the log has a newer reading, the last one is repeated.
    return replay_state.cached_clock[size_t(kind)];
}

void replay_audio_out(size_t* played, size_t size) {
    if (replay_mode() == REPLAY_MODE_RECORD) {
        replay_save_instructions();
        replay_put_event(EVENT_AUDIO_OUT);
        replay_write_u64(*played);
    } else if (replay_mode() == REPLAY_MODE_PLAY) {
        replay_account_executed_instructions();
        if (!replay_next_event_is(EVENT_AUDIO_OUT)) {
            replay_log_damaged("Missing audio out event in the replay log");
        }
        const uint64_t count = replay_read_u64();
        if (count > size) {
            replay_log_damaged("Replay: audio output of %lu samples does not fit a buffer of %zu", count, size);
        }
        *played = size_t(count);
        replay_consume_event();
    }
}

void replay_audio_in(size_t* recorded, ReplayAudioSamples* samples, size_t* write_position, size_t size) {
    if (replay_mode() == REPLAY_MODE_RECORD) {
        assert(*recorded <= size && *write_position < size);
        replay_save_instructions();
        replay_put_event(EVENT_AUDIO_IN);
        replay_write_u64(*recorded);
        replay_write_u64(*write_position);
        // Exactly the recorded samples, ending at the write position: all of the buffer when it is full.
        for (size_t i = 0, position = (*write_position + size - *recorded) % size; i < *recorded;
             ++i, position = (position + 1) % size) {
            uint64_t left = 0;
            uint64_t right = 0;
            samples->get(position, &left, &right);
            replay_write_u64(left);
            replay_write_u64(right);
        }
    } else if (replay_mode() == REPLAY_MODE_PLAY) {
        replay_account_executed_instructions();
        if (!replay_next_event_is(EVENT_AUDIO_IN)) {
            replay_log_damaged("Missing audio in event in the replay log");
        }
        const uint64_t count = replay_read_u64();
        const uint64_t end = replay_read_u64();
        if (count > size || end >= size) {
            replay_log_damaged("Replay: audio input of %lu samples ending at %lu does not fit a buffer of %zu", count,
                               end, size);
        }
        *recorded = size_t(count);
        *write_position = size_t(end);
        for (size_t i = 0, position = (end + size - count) % size; i < count; ++i, position = (position + 1) % size) {
            const uint64_t left = replay_read_u64();
            const uint64_t right = replay_read_u64();
            samples->set(position, left, right);
        }
        replay_consume_event();
    }
}

void replay_register_events_hooks() {
    chardev_replay_hooks = {
        .driver_add = replay_char_driver_add,
        .input_record = replay_char_write_record,
        .input_pending = replay_char_input_pending,
        .write_event_save = replay_char_write_event_save,
        .write_event_load = replay_char_write_event_load,
        .read_all_save_error = replay_char_read_all_save_error,
        .read_all_save_buf = replay_char_read_all_save_buf,
        .read_all_load = replay_char_read_all_load,
    };
    block_replay_hooks = {.next_request_id = replay_next_block_request_id,
                          .queue_completion = replay_queue_block_event,
                          .events_queued = queueing,
                          .run_queued_events = replay_run_queued_events};
    input_replay_hooks = {.event = replay_input_event_route, .sync = replay_input_sync_route};
    net_replay_hooks = {
        .add = replay_net_filter_add,
        .remove = replay_net_filter_remove,
        .packet_record = replay_net_packet_record,
    };
    if (replay_mode() == REPLAY_MODE_RECORD) {
        guest_random_replay_hooks.save = replay_save_random;
    } else {
        guest_random_replay_hooks.read = replay_read_random;
    }
}

}  // namespace zova
