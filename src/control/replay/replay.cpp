// Record and replay: the modes and their options, the replay lock, instruction accounting, the events that the
// vCPU loop and run control ask about, and the state that snapshots carry.

#include "control/replay/replay.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/loop_hooks.h"
#include "base/async/main_loop.h"
#include "base/async/mutex.h"
#include "base/hmp/hmp.h"
#include "base/options/opts.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/never_destroyed.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "control/replay/replay_internal.h"
#include "host/audio/audio_int.h"
#include "machine/cpu/icount.h"
#include "machine/runstate/actions.h"
#include "machine/runstate/hooks.h"
#include "machine/runstate/runstate.h"
#include "migration/snapshot.h"
#include "schema/replay.h"

namespace zova {

ZOVA_TRACE_EVENT(replay_checkpoint, "checkpoint %u mode %d");

namespace {

/// The audio core's frames as the log records and restores them.
struct ReplayAudioFrames final : ReplayAudioSamples {
    explicit ReplayAudioFrames(StSample* f) : frames(f) {}
    void get(size_t position, uint64_t* left, uint64_t* right) override {
        replay_audio_sample_get(frames, position, left, right);
    }
    void set(size_t position, uint64_t left, uint64_t right) override {
        replay_audio_sample_set(frames, position, left, right);
    }
    StSample* frames;
};

// The replay state is never destroyed: a vCPU thread may still use it while another thread exits.

std::string& log_name() {
    // Not constinit: clang cannot build a std::string in a constant expression.
    static NeverDestroyed<std::string> value;
    return *value;
}

std::string& snapshot_name() {
    // Not constinit: clang cannot build a std::string in a constant expression.
    static NeverDestroyed<std::string> value;
    return *value;
}

bool snapshot_given = false;

/// The most recent wins when the start check reports.
std::vector<std::string>& blockers() {
    static constinit NeverDestroyed<std::vector<std::string>> value;
    return *value;
}

// ---- The replay lock: a ticket lock, so that waiters take it in the order they came ----

constinit ZovaMutex lock_mutex;
constinit ZovaCond lock_cond;
uint64_t next_ticket = 0;
uint64_t now_serving = 0;
thread_local bool lock_held = false;

[[gnu::noinline]] bool& replay_lock_held() { return lock_held; }

void replay_mutex_init() {
    replay_lock_held() = true;
    next_ticket = 1;
    now_serving = 0;
}

void replay_block_feature(const char* feature) {
    blockers().push_back(string_printf("Record/replay feature is not supported for '%s'", feature));
}

[[gnu::constructor]] void replay_install_blocker_hook() { run_control_hooks.replay_add_blocker = replay_block_feature; }

// ---- The state saved with snapshots ----

int replay_pre_save(void*) {
    replay_state.file_offset = replay_file ? uint64_t(ftell(replay_file)) : 0;
    return 0;
}

int replay_post_load(void*, int) {
    if (replay_mode() == REPLAY_MODE_PLAY) {
        // What the snapshot says of the log is checked as the log's own events are: a held event of a kind that
        // does not exist, or instructions left over without an instruction event to count them, cannot be played.
        const ReplayState& s = replay_state;
        if (s.has_unread_data && (s.data_kind >= EVENT_COUNT || s.data_kind == EVENT_SHUTDOWN + SHUTDOWN_CAUSE__MAX)) {
            error_report_msg("Replay: the snapshot holds the unknown event kind %u", s.data_kind);
            return -EINVAL;
        }
        const bool holds_instructions = s.has_unread_data && s.data_kind == EVENT_INSTRUCTION;
        if (holds_instructions ? s.instruction_count <= 0 : s.instruction_count != 0) {
            error_report_msg("Replay: the snapshot holds the invalid instruction count %d", s.instruction_count);
            return -EINVAL;
        }
        if (s.file_offset > uint64_t(LONG_MAX) || fseek(replay_file, long(s.file_offset), SEEK_SET) != 0) {
            error_report_msg("Replay: the snapshot holds the invalid log offset %" PRIu64, s.file_offset);
            return -EINVAL;
        }
        replay_fetch_data_kind();
    } else if (replay_mode() == REPLAY_MODE_RECORD) {
        // The loaded state is the start of a new recording.
        replay_state.instruction_count = 0;
        replay_state.block_request_id = 0;
    }
    return 0;
}

// The instruction count comes from the clocks' section, which a stream may hold before or after this one; so the
// log's place is checked against it once the whole load is in. The count may not have gone past the place (the
// instructions in between were never logged), nor be so far ahead of it that one step could not account for them.
int replay_state_loaded() {
    if (replay_mode() == REPLAY_MODE_NONE) {
        return 0;
    }
    const uint64_t executed = replay_current_icount();
    const uint64_t logged = replay_state.current_icount;
    if (logged > executed || executed - logged > uint64_t(INT_MAX)) {
        error_report_msg("Replay: the snapshot's log position %" PRIu64
                         " does not match its instruction count %" PRIu64,
                         logged, executed);
        return -EINVAL;
    }
    return 0;
}

constexpr VMStateField replay_fields[] = {
    VMSTATE(ReplayState, cached_clock),      VMSTATE(ReplayState, current_icount),
    VMSTATE(ReplayState, instruction_count), VMSTATE(ReplayState, data_kind),
    VMSTATE(ReplayState, has_unread_data),   VMSTATE(ReplayState, file_offset),
    VMSTATE(ReplayState, block_request_id),  VMSTATE(ReplayState, read_event_id),
};

constexpr VMStateDescription replay_vmstate{
    .name = "replay",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = replay_post_load,
    .pre_save = replay_pre_save,
    .fields = replay_fields,
};

// ---- What the vCPU loop, the clocks and run control call ----

int64_t clock_hook(ZovaClockType type, int64_t reading) {
    const ReplayClockKind kind = type == ZovaClockType::Host ? REPLAY_CLOCK_HOST : REPLAY_CLOCK_VIRTUAL_RT;
    // Threads that do not run guest code, or run none now, see the host's time.
    if (!replay_file || !replay_mutex_locked()) {
        return reading;
    }
    return replay_mode() == REPLAY_MODE_RECORD ? replay_save_clock(kind, reading, icount_get_raw())
                                               : replay_read_clock(kind, icount_get_raw());
}

int64_t virtual_rt_clock_locked_hook(int64_t reading, int64_t icount) {
    if (!replay_file || !replay_mutex_locked()) {
        return reading;
    }
    return replay_mode() == REPLAY_MODE_RECORD ? replay_save_clock(REPLAY_CLOCK_VIRTUAL_RT, reading, icount)
                                               : replay_read_clock(REPLAY_CLOCK_VIRTUAL_RT, icount);
}

bool timer_checkpoint_hook(ZovaClockType type) {
    switch (type) {
    case ZovaClockType::Virtual: return replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL);
    case ZovaClockType::Host: return replay_checkpoint(CHECKPOINT_CLOCK_HOST);
    case ZovaClockType::VirtualRt: return replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL_RT);
    default: return true;
    }
}

void install_hooks(ReplayMode mode) {
    replay_cpu_hooks = {
        .mode = mode,
        .has_exception = replay_has_exception,
        .has_interrupt = replay_has_interrupt,
        .exception = replay_exception,
        .interrupt = replay_interrupt,
        .get_instructions = replay_get_instructions,
        .account_executed_instructions = replay_account_executed_instructions,
        .warp_start_checkpoint = [] { return replay_checkpoint(CHECKPOINT_CLOCK_WARP_START); },
        .warp_account_checkpoint = [] { return replay_checkpoint(CHECKPOINT_CLOCK_WARP_ACCOUNT); },
        .has_event = replay_has_event,
        .async_events = replay_async_events,
        .virtual_rt_clock_locked = virtual_rt_clock_locked_hook,
        .running_debug = replay_in_reverse_debugging,
        .breakpoint = replay_breakpoint,
        .finish = replay_close_log,
        .state_loaded = replay_state_loaded,
    };
    replay_loop_hooks = {
        .clock = clock_hook,
        .timer_checkpoint = timer_checkpoint_hook,
        .mutex_lock = replay_mutex_lock,
        .mutex_unlock = replay_mutex_unlock,
        .schedule_bh = replay_schedule_bh,
        .release_bh = replay_release_bh,
        .schedule_oneshot_bh = replay_schedule_oneshot_bh,
    };
    audio_replay_hooks = {
        .audio_out = replay_audio_out,
        .audio_in =
            [](size_t* recorded, StSample* frames, size_t* write_position, size_t size) {
                ReplayAudioFrames samples{frames};
                replay_audio_in(recorded, &samples, write_position, size);
            },
        .playing = [] { return replay_mode() == REPLAY_MODE_PLAY; },
    };
    run_control_hooks.replay_reset_checkpoint = [] { return replay_checkpoint(CHECKPOINT_RESET_REQUESTED); };
    run_control_hooks.replay_suspend_checkpoint = [] { return replay_checkpoint(CHECKPOINT_SUSPEND_REQUESTED); };
    run_control_hooks.replay_shutdown_request = replay_shutdown_request;
    run_control_hooks.replay_init_checkpoint = [] { replay_checkpoint(CHECKPOINT_INIT); };
    run_control_hooks.replay_machine_ready = [] {
        replay_configure_check();
        replay_checkpoint(CHECKPOINT_RESET);
    };
    run_control_hooks.replay_snapshot_allowed = replay_can_snapshot;
    run_control_hooks.replay_flush_events = replay_flush_events;
    replay_register_events_hooks();
}

void reset_hooks() {
    // The lock's functions stay: a thread may be between taking and releasing it.
    const ReplayLoopHooks loop = replay_loop_hooks;
    replay_cpu_hooks = {};
    replay_loop_hooks = {.mutex_lock = loop.mutex_lock, .mutex_unlock = loop.mutex_unlock};
}

}  // namespace

// ---- Configuration and lifecycle ----

void replay_enable(ZovaOpts* opts) {
    if (!opts) {
        return;
    }
    LocScope location;
    zova_opts_restore_loc(opts);
    const char* rr = zova_opt_value(opts, "rr");
    if (!rr) {
        return;
    }
    ReplayMode mode;
    if (strcmp(rr, "record") == 0) {
        mode = REPLAY_MODE_RECORD;
    } else if (strcmp(rr, "replay") == 0) {
        mode = REPLAY_MODE_PLAY;
    } else {
        error_report_fatal("Invalid icount rr option: %s", rr);
    }
    const char* file_name = zova_opt_value(opts, "rrfile");
    if (!file_name) {
        error_report_fatal("File name not specified for replay");
    }
    if (const char* snapshot = zova_opt_value(opts, "rrsnapshot")) {
        snapshot_name() = snapshot;
        snapshot_given = true;
    }
    vmstate_register(nullptr, 0, &replay_vmstate, &replay_state);
    atexit(replay_close_log);

    FILE* file = fopen(file_name, mode == REPLAY_MODE_RECORD ? "wbe" : "rbe");
    if (!file) {
        fprintf(stderr, "Replay: open %s: %s\n", file_name, strerror(errno));
        exit(EXIT_FAILURE);
    }
    log_name() = file_name;
    replay_mutex_init();
    install_hooks(mode);
    replay_log_open(file, mode);
    replay_event_queue_init();
}

void replay_configure_check() {
    if (replay_mode() == REPLAY_MODE_NONE) {
        return;
    }
    if (!blockers().empty()) {
        error_report_fatal("Record/replay: %s", blockers().back().c_str());
    }
    if (!icount_enabled()) {
        error_report_fatal("Please enable icount to use record/replay");
    }
    replay_event_queue_start();
}

void replay_initial_snapshot() {
    if (replay_mode() == REPLAY_MODE_NONE || !snapshot_given) {
        return;
    }
    LocalError err;
    if (replay_mode() == REPLAY_MODE_RECORD) {
        if (!save_snapshot(snapshot_name().c_str(), true, nullptr, false, {}, err.out())) {
            err.report();
            error_report_fatal("Could not create snapshot for icount record");
        }
    } else if (!load_snapshot(snapshot_name().c_str(), nullptr, false, {}, err.out())) {
        err.report();
        error_report_fatal("Could not load snapshot for icount replay");
    }
}

void replay_close_log() {
    if (replay_mode() == REPLAY_MODE_NONE) {
        return;
    }
    replay_save_instructions();
    if (replay_file) {
        replay_log_close(replay_mode());
    }
    log_name().clear();
    snapshot_name().clear();
    snapshot_given = false;
    replay_event_queue_finish();
    reset_hooks();
}

const char* replay_log_name() { return replay_file ? log_name().c_str() : nullptr; }

const char* replay_snapshot_name() { return snapshot_given ? snapshot_name().c_str() : nullptr; }

// ---- The replay lock ----

void replay_mutex_lock() {
    if (replay_mode() == REPLAY_MODE_NONE) {
        return;
    }
    assert(!zova_mutex_iothread_locked());
    assert(!replay_mutex_locked());
    LockGuard guard(lock_mutex);
    const uint64_t ticket = next_ticket++;
    while (now_serving != ticket) {
        zova_cond_wait(&lock_cond, &lock_mutex);
    }
    replay_lock_held() = true;
}

void replay_mutex_unlock() {
    if (replay_mode() == REPLAY_MODE_NONE && !replay_mutex_locked()) {
        return;
    }
    assert(replay_mutex_locked());
    LockGuard guard(lock_mutex);
    ++now_serving;
    replay_lock_held() = false;
    zova_cond_broadcast(&lock_cond);
}

bool replay_mutex_locked() { return replay_lock_held(); }

// ---- Instruction accounting ----

uint64_t replay_current_icount() { return uint64_t(icount_get_raw()); }

int64_t replay_get_instructions() {
    ReplayLockGuard locked;
    int64_t budget = 0;
    if (replay_next_event_is(EVENT_INSTRUCTION)) {
        budget = replay_state.instruction_count;
        replay_drop_past_break();
        if (replay_break_icount != UINT64_MAX) {
            budget = std::min<int64_t>(budget, int64_t(replay_break_icount - replay_current_icount()));
        }
    }
    return budget;
}

void replay_advance_current_icount(uint64_t count) {
    const int diff = int(count - replay_state.current_icount);
    assert(diff >= 0);
    if (replay_mode() == REPLAY_MODE_RECORD) {
        if (diff > 0) {
            replay_put_event(EVENT_INSTRUCTION);
            replay_write_u32(uint32_t(diff));
            replay_state.current_icount += uint64_t(diff);
        }
    } else if (replay_mode() == REPLAY_MODE_PLAY) {
        if (diff > 0) {
            replay_state.instruction_count -= diff;
            replay_state.current_icount += uint64_t(diff);
            if (replay_state.instruction_count == 0) {
                assert(replay_state.data_kind == EVENT_INSTRUCTION);
                replay_consume_event();
                main_loop_wakeup();
            }
        }
        if (replay_state.current_icount == replay_break_icount) {
            replay_break_reached();
        }
    }
}

void replay_save_instructions() {
    if (replay_file && replay_mode() == REPLAY_MODE_RECORD) {
        assert(replay_mutex_locked());
        replay_advance_current_icount(replay_current_icount());
    }
}

void replay_account_executed_instructions() {
    if (replay_mode() == REPLAY_MODE_PLAY) {
        assert(replay_mutex_locked());
        if (replay_state.instruction_count > 0) {
            replay_advance_current_icount(replay_current_icount());
        }
    }
}

namespace {

/// Whether the shutdown that the log holds next must wait until the machine runs. The log does not say when the
/// machine was started, so the main loop's checkpoints can come to a shutdown before the start that preceded it in
/// the recording (nothing was executed in between). A shutdown that is to stop the machine changes nothing while it
/// is stopped, and the start would then run the replay on past it; so it waits, as instructions do. A shutdown that
/// ends the program is taken at once: the replay ends where the recording did.
bool replay_shutdown_waits() { return on_shutdown == SHUTDOWN_ACTION_PAUSE && !runstate_running(); }

}  // namespace

bool replay_next_event_is(uint32_t kind) {
    if (replay_state.instruction_count != 0) {
        assert(replay_state.data_kind == EVENT_INSTRUCTION);
        return kind == EVENT_INSTRUCTION;
    }
    for (;;) {
        if (kind == replay_state.data_kind) {
            return true;
        }
        if (replay_state.data_kind < EVENT_SHUTDOWN || replay_state.data_kind > EVENT_SHUTDOWN_LAST ||
            replay_shutdown_waits()) {
            return false;
        }
        const auto cause = ShutdownCause(replay_state.data_kind - EVENT_SHUTDOWN);
        replay_consume_event();
        zova_system_shutdown_request(cause);
    }
}

// ---- Exceptions, interrupts, shutdown and checkpoints ----

bool replay_exception() {
    if (replay_mode() == REPLAY_MODE_RECORD) {
        replay_save_instructions();
        replay_put_event(EVENT_EXCEPTION);
        return true;
    }
    if (replay_mode() == REPLAY_MODE_PLAY) {
        const bool due = replay_has_exception();
        if (due) {
            replay_consume_event();
        }
        return due;
    }
    return true;
}

bool replay_has_exception() {
    if (replay_mode() != REPLAY_MODE_PLAY) {
        return false;
    }
    replay_account_executed_instructions();
    return replay_next_event_is(EVENT_EXCEPTION);
}

bool replay_interrupt() {
    if (replay_mode() == REPLAY_MODE_RECORD) {
        replay_save_instructions();
        replay_put_event(EVENT_INTERRUPT);
        return true;
    }
    if (replay_mode() == REPLAY_MODE_PLAY) {
        const bool due = replay_has_interrupt();
        if (due) {
            replay_consume_event();
        }
        return due;
    }
    return true;
}

bool replay_has_interrupt() {
    if (replay_mode() != REPLAY_MODE_PLAY) {
        return false;
    }
    replay_account_executed_instructions();
    return replay_next_event_is(EVENT_INTERRUPT);
}

void replay_shutdown_request(ShutdownCause cause) {
    if (replay_mode() == REPLAY_MODE_RECORD) {
        replay_put_event(EVENT_SHUTDOWN + uint32_t(cause));
    }
}

bool replay_checkpoint(ReplayCheckpoint checkpoint) {
    assert(checkpoint < CHECKPOINT_COUNT);
    trace_replay_checkpoint(unsigned(checkpoint), int(replay_mode()));
    replay_save_instructions();
    const uint32_t kind = EVENT_CHECKPOINT + uint32_t(checkpoint);
    if (replay_mode() == REPLAY_MODE_PLAY) {
        if (replay_next_event_is(kind)) {
            replay_consume_event();
            return true;
        }
        return false;
    }
    if (replay_mode() == REPLAY_MODE_RECORD) {
        replay_put_event(kind);
    }
    return true;
}

bool replay_has_event() {
    if (replay_mode() != REPLAY_MODE_PLAY) {
        return false;
    }
    replay_account_executed_instructions();
    const uint32_t kind = replay_state.data_kind;
    return (kind >= EVENT_CHECKPOINT && kind <= EVENT_CHECKPOINT_LAST) ||
           (kind >= EVENT_ASYNC && kind <= EVENT_ASYNC_LAST);
}

// ---- Monitor commands ----

ReplayInfo zmp_query_replay(Error**) {
    ReplayInfo info{.mode = replay_mode(), .icount = int64_t(replay_current_icount())};
    if (const char* name = replay_log_name()) {
        info.filename = name;
    }
    return info;
}

namespace {

void hmp_info_replay(Monitor* mon, const ZDict*) {
    if (replay_mode() == REPLAY_MODE_NONE) {
        monitor_print_fmt(mon, "Record/replay is not active\n");
        return;
    }
    monitor_print_fmt(mon, "%s execution '%s': instruction count = %ld\n",
                      replay_mode() == REPLAY_MODE_RECORD ? "Recording" : "Replaying", replay_log_name(),
                      long(replay_current_icount()));
}

const HmpRegistration replay_commands{
    {"info replay", hmp_info_replay},
};

}  // namespace

}  // namespace zova
