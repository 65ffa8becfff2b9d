// Record and replay: every input that the guest cannot compute for itself is written to a log while recording,
// and taken from it while replaying, at the same instruction counts.
//
// The log, its state and the event queue are guarded by the replay lock, which is taken before the big lock and
// never while holding it. The start-up thread holds it from replay_enable() on; the main loop lets go of it
// around its poll, and a vCPU holds it for a whole execution slice.

#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>

#include "base/async/bottom_half.h"
#include "base/util/callback.h"
#include "machine/cpu/engine_hooks.h"
#include "schema/run_state_fwd.h"

namespace zova {

struct AioContext;
struct Chardev;
struct Error;
struct InputEvent;
struct ZovaConsole;
struct ZovaOpts;

inline ReplayMode replay_mode() { return replay_cpu_hooks.mode; }

/// Asynchronous events. Their numbers are part of the log.
enum ReplayAsyncEventKind : uint8_t {
    REPLAY_ASYNC_EVENT_BH,
    REPLAY_ASYNC_EVENT_BH_ONESHOT,
    REPLAY_ASYNC_EVENT_INPUT,
    REPLAY_ASYNC_EVENT_INPUT_SYNC,
    REPLAY_ASYNC_EVENT_CHAR_READ,
    REPLAY_ASYNC_EVENT_BLOCK,
    REPLAY_ASYNC_EVENT_NET,
    REPLAY_ASYNC_COUNT,
};

/// The fixed points of a run at which record and replay meet. Their numbers are part of the log.
enum ReplayCheckpoint : uint8_t {
    CHECKPOINT_CLOCK_WARP_START,
    CHECKPOINT_CLOCK_WARP_ACCOUNT,
    CHECKPOINT_RESET_REQUESTED,
    CHECKPOINT_SUSPEND_REQUESTED,
    CHECKPOINT_CLOCK_VIRTUAL,
    CHECKPOINT_CLOCK_HOST,
    CHECKPOINT_CLOCK_VIRTUAL_RT,
    CHECKPOINT_INIT,
    CHECKPOINT_RESET,
    CHECKPOINT_COUNT,
};

enum ReplayClockKind : uint8_t { REPLAY_CLOCK_HOST, REPLAY_CLOCK_VIRTUAL_RT, REPLAY_CLOCK_COUNT };

// ---- Configuration and lifecycle; on the start-up thread ----

/// Takes rr, rrfile and rrsnapshot of -icount. Ends the program on a bad option or log.
void replay_enable(ZovaOpts* opts);
/// At the end of machine creation: ends the program if something rules record/replay out.
void replay_configure_check();
/// Saves or loads the snapshot that rrsnapshot names.
void replay_initial_snapshot();
/// Completes and closes the log. Also runs at exit.
void replay_close_log();
/// Null when no log is open.
const char* replay_log_name();

// ---- The replay lock ----

void replay_mutex_lock();
void replay_mutex_unlock();
bool replay_mutex_locked();

struct ReplayLockGuard {
    ReplayLockGuard() { replay_mutex_lock(); }
    ReplayLockGuard(const ReplayLockGuard&) = delete;
    ReplayLockGuard& operator=(const ReplayLockGuard&) = delete;
    ~ReplayLockGuard() { replay_mutex_unlock(); }
};

// ---- The core; the replay lock is held unless said otherwise ----

uint64_t replay_current_icount();
/// How many instructions the vCPU may run before the next logged event. Takes the lock itself.
int64_t replay_get_instructions();
void replay_account_executed_instructions();
void replay_save_instructions();
bool replay_has_exception();
bool replay_exception();
bool replay_has_interrupt();
bool replay_interrupt();
void replay_shutdown_request(ShutdownCause cause);
/// False while replaying and the checkpoint is not the next logged event: the caller then waits.
bool replay_checkpoint(ReplayCheckpoint checkpoint);
bool replay_has_event();
void replay_async_events();

// ---- Asynchronous events ----

void replay_schedule_bh(BottomHalf* bh);
/// Deletes the bottom half of an owner that goes away, once no queued event names it; the events that still do run
/// nothing. The replay lock need not be held.
void replay_release_bh(BottomHalfPtr bh);
void replay_schedule_oneshot_bh(AioContext* ctx, Closure<void()> callback, const char* name);
/// For the block filter: the completion's bottom half and the id of its request.
void replay_queue_block_event(BottomHalf* bh, uint64_t id);
uint64_t replay_next_block_request_id();
/// The input core's events: logged while recording, dropped while replaying (the log has them).
void replay_input_event_route(ZovaConsole* src, InputEvent* event);
void replay_input_sync_route();
void replay_flush_events();
/// For a thread that waits, with the replay lock held, for what a queued event does (a drain, a cancel): runs the
/// queue now, as the vCPU would at its next turn. Recording, the events are logged at this count in the order they
/// run; replaying, they run as the log says, and when the log cannot come to them before the guest runs on, at once,
/// their events then being passed over. Nothing without the lock or while the queue is off.
void replay_run_queued_events();
bool replay_event_queue_pending();
/// Whether a snapshot may be taken now.
bool replay_can_snapshot();

// ---- Synchronous inputs ----

int64_t replay_save_clock(ReplayClockKind kind, int64_t clock, int64_t raw_icount);
int64_t replay_read_clock(ReplayClockKind kind, int64_t raw_icount);

/// The sample store of the audio core, seen as pairs of left and right values.
struct ReplayAudioSamples {
    virtual void get(size_t position, uint64_t* left, uint64_t* right) = 0;
    virtual void set(size_t position, uint64_t left, uint64_t right) = 0;

protected:
    ~ReplayAudioSamples() = default;
};
void replay_audio_out(size_t* played, size_t size);
void replay_audio_in(size_t* recorded, ReplayAudioSamples* samples, size_t* write_position, size_t size);

// ---- Reverse debugging, in play mode, in the main loop ----

using ReplayBreakCallback = void (*)();
void replay_break(uint64_t icount, ReplayBreakCallback callback);
void replay_delete_break();
bool replay_seek(int64_t icount, ReplayBreakCallback callback, Error** errp);
bool replay_reverse_step();
bool replay_reverse_continue();
bool replay_in_reverse_debugging();
/// Notes the count of a breakpoint met while a reverse continue replays a window.
void replay_breakpoint();
/// When the debugger connects: saves a snapshot to go back to.
void replay_gdb_attached_snapshot();

}  // namespace zova
