// COLO checkpoints and failover: the messages of a checkpoint, the primary's and the secondary's loops, the
// failover state machine and the commands.

#include "migration/colo.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/bottom_half.h"
#include "base/async/clock.h"
#include "base/async/coroutine.h"
#include "base/async/main_loop.h"
#include "base/async/mutex.h"
#include "base/async/rcu.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/notifier.h"
#include "base/vmstate/savevm.h"
#include "base/vmstate/stream.h"
#include "host/block/core/replication.h"
#include "host/io/channel_file.h"
#include "host/net/colo_compare.h"
#include "host/net/filter.h"
#include "machine/cpu/vm_control.h"
#include "machine/memory/ram_block.h"
#include "machine/runstate/runstate.h"
#include "machine/runstate/settings.h"
#include "migration/migration.h"
#include "migration/stream_commands.h"

namespace zova {

namespace {

ZOVA_TRACE_EVENT(colo_send_message, "Send '%s' message");
ZOVA_TRACE_EVENT(colo_receive_message, "Receive '%s' message");
ZOVA_TRACE_EVENT(colo_failover_set_state, "new state %s");
ZOVA_TRACE_EVENT(colo_vm_state_change, "Change '%s' => '%s'");

/// The device state of a checkpoint travels in one piece: its size first, then its bytes.
constexpr size_t COLO_BUFFER_BASE_SIZE = 4 * 1024 * 1024;

constinit std::atomic<int> failover_state{int(FAILOVER_STATUS_NONE)};
constinit std::atomic<int> last_colo_mode{int(COLO_MODE_NONE)};
/// Why a failover fails the streams, which the loop that was waiting on them reports.
constexpr char COLO_FAILOVER_SHUTDOWN[] = "Stream shut down for a COLO failover";
constexpr char COLO_EXIT_SHUTDOWN[] = "Stream shut down as the process ends";
/// Set while the secondary applies a checkpoint's device state: a failover then waits for its end.
constinit std::atomic<bool> vmstate_loading{false};
/// Set once the process is ending: the primary takes no further checkpoint, and its loop ends.
constinit std::atomic<bool> colo_ending{false};

/// Memory that the device state of a checkpoint is written to and read from, with its stream.
struct ColoBuffer {
    ZIOChannelBuffer* bioc = zio_channel_buffer_new(COLO_BUFFER_BASE_SIZE);
    ZOVAFile* file = nullptr;

    explicit ColoBuffer(bool output) {
        zio_channel_set_name(bioc, output ? "colo-buffer-out" : "colo-buffer-in");
        file = output ? zova_file_new_output(migration_channel_stream(bioc))
                      : zova_file_new_input(migration_channel_stream(bioc));
    }
    ColoBuffer(const ColoBuffer&) = delete;
    ColoBuffer& operator=(const ColoBuffer&) = delete;
    ~ColoBuffer() {
        zova_fclose(file);
        object_unref(bioc);
    }

    /// Empty, at the start.
    void reset() { bioc->usage = bioc->offset = 0; }
};

const char* message_name(COLOMessage msg) { return zapi_enum_name(msg); }

// ---- Helpers of both loops ----

/// False, with the machine as it stands, where it stopped for its debugger, a guest panic or an error: it cannot
/// become "colo" from there.
bool colo_stop_vm() {
    BigLockGuard locked;
    if (!runstate_can_change_to(RUN_STATE_COLO)) {
        return false;
    }
    vm_stop_force_to_state(RUN_STATE_COLO);
    trace_colo_vm_state_change("run", "stop");
    return true;
}

void colo_start_vm() {
    BigLockGuard locked;
    vm_start_running();
}

// ---- Failover ----

void colo_failover_bh() {
    const FailoverStatus old_state = failover_set_state(FAILOVER_STATUS_REQUIRE, FAILOVER_STATUS_ACTIVE);
    if (old_state != FAILOVER_STATUS_REQUIRE) {
        error_report_msg("Unknown error for failover, old_state = %s", zapi_enum_name(old_state));
        return;
    }
    colo_do_failover();
}

/// Wakes the primary's loop from whatever it waits for on the secondary.
void colo_shutdown_primary_streams(MigrationState* s, const char* why) {
    LockGuard guard(s->file_lock);
    // Both streams may share one socket; the second shutdown is harmless then.
    if (s->to_dst_file) {
        zova_file_shutdown(s->to_dst_file, "%s", why);
    }
    if (s->from_dst_file) {
        zova_file_shutdown(s->from_dst_file, "%s", why);
    }
}

void primary_vm_do_failover() {
    MigrationState* s = migrate_get_current();
    migrate_set_state(&s->state, int(MIGRATION_STATUS_COLO), int(MIGRATION_STATUS_COMPLETED));
    // Wakes the loop from its wait for the next checkpoint.
    colo_checkpoint_notify(s);
    colo_shutdown_primary_streams(s, COLO_FAILOVER_SHUTDOWN);
    const FailoverStatus old_state = failover_set_state(FAILOVER_STATUS_ACTIVE, FAILOVER_STATUS_COMPLETED);
    if (old_state != FAILOVER_STATUS_ACTIVE) {
        error_report_msg("Incorrect state (%s) while doing failover for Primary VM", zapi_enum_name(old_state));
        return;
    }
    LocalError err;
    replication_stop_all(true, err.out());
    if (err) {
        err.report();
    }
    zova_sem_post(s->colo_exit_sem.get());
}

void secondary_vm_do_failover() {
    MigrationIncomingState* mis = migration_incoming_get_current();
    if (vmstate_loading) {
        // The checkpoint being loaded completes first; the loop then asks again.
        const FailoverStatus old_state = failover_set_state(FAILOVER_STATUS_ACTIVE, FAILOVER_STATUS_RELAUNCH);
        if (old_state != FAILOVER_STATUS_ACTIVE) {
            error_report_msg("Unknown error while do failover for secondary VM,old_state: %s",
                             zapi_enum_name(old_state));
        }
        return;
    }
    migrate_set_state(&mis->state, int(MIGRATION_STATUS_COLO), int(MIGRATION_STATUS_COMPLETED));
    LocalError err;
    replication_stop_all(true, err.out());
    if (err) {
        err.report();
    }
    LocalError filters;
    colo_notify_filters_event(ColoEvent::Failover, filters.out());
    if (filters) {
        filters.report();
    }
    if (!system_settings().start_at_launch) {
        error_report_msg("\"-S\" zova option will be ignored in secondary side");
        system_settings().start_at_launch = true;
    }
    {
        LockGuard guard(mis->file_lock);
        if (mis->from_src_file) {
            zova_file_shutdown(mis->from_src_file, "%s", COLO_FAILOVER_SHUTDOWN);
        }
    }
    {
        LockGuard guard(mis->rp_mutex);
        if (mis->to_src_file) {
            zova_file_shutdown(mis->to_src_file, "%s", COLO_FAILOVER_SHUTDOWN);
        }
    }
    const FailoverStatus old_state = failover_set_state(FAILOVER_STATUS_ACTIVE, FAILOVER_STATUS_COMPLETED);
    if (old_state != FAILOVER_STATUS_ACTIVE) {
        error_report_msg("Incorrect state (%s) while doing failover for secondary VM", zapi_enum_name(old_state));
        return;
    }
    zova_sem_post(mis->colo_incoming_sem.get());
    // The incoming coroutine goes on to its bottom half, which starts the machine.
    if (mis->incoming_co) {
        zova_coroutine_run(std::exchange(mis->incoming_co, nullptr));
    }
}

/// Why a loop ended, for its COLO_EXIT: a failover that was asked for, or an error. The failover shuts the streams
/// down before it completes, and a deferred one is asked for again after the loop ends: a loop that ends while
/// either is under way ends at the user's request all the same.
COLOExitReason colo_exit_reason() {
    return failover_get_state() == FAILOVER_STATUS_NONE ? COLO_EXIT_REASON_ERROR : COLO_EXIT_REASON_REQUEST;
}

// ---- The primary ----

int colo_do_checkpoint_transaction(MigrationState* s, ColoBuffer* buffer, Error** errp) {
    LocalError err;
    colo_send_message(s->to_dst_file, COLO_MESSAGE_CHECKPOINT_REQUEST, err.out());
    if (!err) {
        colo_receive_check_message(s->from_dst_file, COLO_MESSAGE_CHECKPOINT_REPLY, err.out());
    }
    if (err) {
        err.forward(errp);
        return -EINVAL;
    }
    buffer->reset();

    // A machine that stays stopped (see colo_stop_vm) takes the checkpoint as it stands, and is not started after it.
    bool stopped_here = false;
    {
        BigLockGuard locked;
        if (failover_get_state() != FAILOVER_STATUS_NONE) {
            return -EINVAL;
        }
        stopped_here = colo_stop_vm();
    }
    if (failover_get_state() != FAILOVER_STATUS_NONE) {
        return -EINVAL;
    }

    // From the message that announces the state to the end of the live sections, the secondary waits for them
    // under its big lock and serves nothing else, its disk's writes among it: the main loop must not take the lock
    // in between, as a monitor command that writes to the replicated disk would, and wait for the secondary with it.
    {
        BigLockGuard locked;
        replication_do_checkpoint_all(err.out());
        if (!err) {
            colo_send_message(s->to_dst_file, COLO_MESSAGE_VMSTATE_SEND, err.out());
        }
        if (!err && savevm_device_state(buffer->file) < 0) {
            error_set_msg(err.out(), "Failed to save the device state");
        }
        if (err) {
            err.forward(errp);
            return -EINVAL;
        }
        if (migrate_capability(MIGRATION_CAPABILITY_AUTO_CONVERGE)) {
            ram_throttle_period_reset();
        }
        // Only the live sections' completion and the end: the device state follows in one piece.
        savevm_live_state(s->to_dst_file);
    }
    zova_fflush(buffer->file);
    colo_send_message_value(s->to_dst_file, COLO_MESSAGE_VMSTATE_SIZE, buffer->bioc->usage, err.out());
    if (err) {
        err.forward(errp);
        return -EINVAL;
    }
    zova_file_put_buffer(s->to_dst_file, std::span(buffer->bioc->data).first(buffer->bioc->usage));
    zova_fflush(s->to_dst_file);
    if (const int ret = zova_file_last_error(s->to_dst_file); ret < 0) {
        zova_file_error_with_reason(s->to_dst_file, errp, "Failed to send the device state");
        return ret;
    }
    colo_receive_check_message(s->from_dst_file, COLO_MESSAGE_VMSTATE_RECEIVED, err.out());
    if (err) {
        err.forward(errp);
        return -EINVAL;
    }
    zova_event_reset(&s->colo_checkpoint_event);
    colo_notify_compares_event(nullptr, ColoEvent::Checkpoint, err.out());
    if (!err) {
        colo_receive_check_message(s->from_dst_file, COLO_MESSAGE_VMSTATE_LOADED, err.out());
    }
    if (err) {
        err.forward(errp);
        return -EINVAL;
    }
    if (stopped_here) {
        colo_start_vm();
        trace_colo_vm_state_change("stop", "run");
    }
    return 0;
}

void colo_compare_notify_checkpoint(MigrationState* s) { colo_checkpoint_notify(s); }

void colo_process_checkpoint(MigrationState* s) {
    LocalError err;
    Notifier packets_compare_notifier;
    std::unique_ptr<ColoBuffer> buffer;
    if (failover_get_state() != FAILOVER_STATUS_NONE) {
        // It came as soon as the migration reported "colo", and has taken everything down already.
        error_report_msg("failover request");
    } else if (ZOVAFile* rp = zova_file_get_return_path(s->to_dst_file); !rp) {
        error_report_msg("Open ZOVAFile from_dst_file failed");
    } else {
        {
            // Under the lock by which a failover, or the exit, finds the stream to shut down.
            LockGuard guard(s->file_lock);
            s->from_dst_file = rp;
        }
        packets_compare_notifier.bind<colo_compare_notify_checkpoint>(s);
        colo_compare_register_notifier(&packets_compare_notifier);
        // The secondary loaded the initial state and runs.
        colo_receive_check_message(s->from_dst_file, COLO_MESSAGE_CHECKPOINT_READY, err.out());
        buffer = std::make_unique<ColoBuffer>(true);
        if (!err) {
            BigLockGuard locked;
            // A failover that came meanwhile stopped replication, and the machine runs on without it.
            if (s->state == int(MIGRATION_STATUS_COLO)) {
                replication_start_all(REPLICATION_MODE_PRIMARY, err.out());
                if (!err) {
                    vm_start_running();
                    trace_colo_vm_state_change("stop", "run");
                }
            }
        }
        if (!err) {
            timer_arm(&s->colo_delay_timer,
                      zova_clock_now_ms(ZovaClockType::Host) + int64_t(s->parameters.x_checkpoint_delay.value_or(0)));
        }
        while (!err && s->state == int(MIGRATION_STATUS_COLO) && !colo_ending) {
            if (failover_get_state() != FAILOVER_STATUS_NONE) {
                error_report_msg("failover request");
                break;
            }
            zova_event_wait(&s->colo_checkpoint_event);
            if (s->state != int(MIGRATION_STATUS_COLO) || colo_ending) {
                break;
            }
            colo_do_checkpoint_transaction(s, buffer.get(), err.out());
        }
    }

    if (err) {
        err.report();
    }
    buffer.reset();
    zapi_event_emit_colo_exit(COLO_MODE_PRIMARY, colo_exit_reason());
    // The failover, or the exit, posts it once it has taken everything down.
    zova_sem_wait(s->colo_exit_sem.get());
    colo_compare_unregister_notifier(&packets_compare_notifier);
    {
        // The timer's callback, a failover and a new delay arm it again under the lock.
        BigLockGuard locked;
        timer_cancel(&s->colo_delay_timer);
    }
    if (ZOVAFile* f = migration_take_stream(s, &MigrationState::from_dst_file)) {
        zova_fclose(f);
    }
}

// ---- The secondary ----

/// Loads one checkpoint; false when COLO must end.
bool colo_incoming_process_checkpoint(MigrationIncomingState* mis, ColoBuffer* buffer, Error** errp) {
    // A machine that stays stopped takes the checkpoint as it stands, and is not started after it.
    const bool stopped_here = colo_stop_vm();
    LocalError err;
    colo_send_message(mis->to_src_file, COLO_MESSAGE_CHECKPOINT_REPLY, err.out());
    if (!err) {
        colo_receive_check_message(mis->from_src_file, COLO_MESSAGE_VMSTATE_SEND, err.out());
    }
    if (err) {
        err.forward(errp);
        return false;
    }
    {
        BigLockGuard locked;
        savevm_hooks.cpu_synchronize_all_states();
        if (loadvm_state_main(mis->from_src_file) < 0) {
            error_set_msg(errp, "Load VM's live state (ram) error");
            return false;
        }
    }
    if (!colo_receive_vmstate(mis->from_src_file, buffer->bioc, errp)) {
        return false;
    }
    colo_send_message(mis->to_src_file, COLO_MESSAGE_VMSTATE_RECEIVED, err.out());
    if (err) {
        err.forward(errp);
        return false;
    }
    {
        BigLockGuard locked;
        vmstate_loading = true;
        colo_flush_ram_cache();
        const int ret = loadvm_device_state(buffer->file);
        if (ret < 0) {
            error_set_msg(err.out(), "COLO: load device state failed");
        }
        if (!err) {
            replication_get_error_all(err.out());
        }
        if (!err) {
            replication_do_checkpoint_all(err.out());
        }
        if (!err) {
            colo_notify_filters_event(ColoEvent::Checkpoint, err.out());
        }
        vmstate_loading = false;
        if (err) {
            err.forward(errp);
            return false;
        }
        if (stopped_here) {
            vm_start_running();
            trace_colo_vm_state_change("stop", "run");
        }
    }
    if (failover_get_state() == FAILOVER_STATUS_RELAUNCH) {
        return true;
    }
    colo_send_message(mis->to_src_file, COLO_MESSAGE_VMSTATE_LOADED, errp);
    return true;
}

}  // namespace

// ---- Messages ----

bool colo_receive_vmstate(ZOVAFile* f, ZIOChannelBuffer* bioc, Error** errp) {
    LocalError err;
    const uint64_t value = colo_receive_message_value(f, COLO_MESSAGE_VMSTATE_SIZE, err.out());
    if (err) {
        err.forward(errp);
        return false;
    }
    const size_t total = loadvm_read_announced(f, bioc->data, value);
    bioc->capacity = std::max(bioc->capacity, bioc->data.size());
    if (total != value) {
        error_set_msg(errp, "Got %lu VMState data, less than expected %lu", static_cast<unsigned long>(total),
                      static_cast<unsigned long>(value));
        return false;
    }
    bioc->usage = total;
    bioc->offset = 0;
    return true;
}

void colo_send_message(ZOVAFile* f, COLOMessage msg, Error** errp) {
    zova_file_put_be32(f, uint32_t(msg));
    zova_fflush(f);
    if (zova_file_last_error(f) < 0) {
        zova_file_error_with_reason(f, errp, "Can't send COLO message");
    }
    trace_colo_send_message(message_name(msg));
}

void colo_send_message_value(ZOVAFile* f, COLOMessage msg, uint64_t value, Error** errp) {
    LocalError err;
    colo_send_message(f, msg, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    zova_file_put_be64(f, value);
    zova_fflush(f);
    if (zova_file_last_error(f) < 0) {
        zova_file_error_with_reason(f, errp, "Failed to send value for message:%s", message_name(msg));
    }
}

COLOMessage colo_receive_message(ZOVAFile* f, Error** errp) {
    const uint32_t msg = zova_file_get_be32(f);
    if (zova_file_last_error(f) < 0) {
        zova_file_error_with_reason(f, errp, "Can't receive COLO message");
        return COLOMessage(COLO_MESSAGE__MAX);
    }
    if (msg >= uint32_t(COLO_MESSAGE__MAX)) {
        error_set_msg(errp, "%s: Invalid message", "colo_receive_message");
        return COLOMessage(COLO_MESSAGE__MAX);
    }
    trace_colo_receive_message(message_name(COLOMessage(msg)));
    return COLOMessage(msg);
}

void colo_receive_check_message(ZOVAFile* f, COLOMessage expect_msg, Error** errp) {
    LocalError err;
    const COLOMessage msg = colo_receive_message(f, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    if (msg != expect_msg) {
        error_set_msg(errp, "Unexpected COLO message %d, expected %d", int(msg), int(expect_msg));
    }
}

uint64_t colo_receive_message_value(ZOVAFile* f, COLOMessage expect_msg, Error** errp) {
    LocalError err;
    colo_receive_check_message(f, expect_msg, err.out());
    if (err) {
        err.forward(errp);
        return 0;
    }
    const uint64_t value = zova_file_get_be64(f);
    if (zova_file_last_error(f) < 0) {
        zova_file_error_with_reason(f, errp, "Failed to get value for COLO message: %s", message_name(expect_msg));
    }
    return value;
}

// ---- The secondary's side of the first migration ----

namespace {
constinit std::atomic<bool> migration_colo_enabled{false};
}  // namespace

int migration_incoming_enable_colo() {
    if (ram_block_discard_set_disabled(true) != 0) {
        error_report_msg("COLO: cannot disable RAM discard");
        return -EBUSY;
    }
    migration_colo_enabled = true;
    return 0;
}

void migration_incoming_disable_colo() {
    ram_block_discard_set_disabled(false);
    migration_colo_enabled = false;
}

bool migration_incoming_colo_enabled() { return migration_colo_enabled; }

// ---- Modes and failover ----

bool migration_in_colo_state() { return migrate_get_current()->state == int(MIGRATION_STATUS_COLO); }

bool migration_incoming_in_colo_state() {
    return migration_incoming_get_current()->state == int(MIGRATION_STATUS_COLO);
}

COLOMode get_colo_mode() {
    if (migration_in_colo_state()) {
        return COLO_MODE_PRIMARY;
    }
    if (migration_incoming_in_colo_state()) {
        return COLO_MODE_SECONDARY;
    }
    return COLO_MODE_NONE;
}

void failover_init_state() { failover_state = int(FAILOVER_STATUS_NONE); }

FailoverStatus failover_set_state(FailoverStatus old_state, FailoverStatus new_state) {
    int found = int(old_state);
    if (failover_state.compare_exchange_strong(found, int(new_state))) {
        trace_colo_failover_set_state(zapi_enum_name(new_state));
    }
    return FailoverStatus(found);
}

FailoverStatus failover_get_state() { return FailoverStatus(failover_state.load()); }

void failover_request_active(Error** errp) {
    if (failover_set_state(FAILOVER_STATUS_NONE, FAILOVER_STATUS_REQUIRE) != FAILOVER_STATUS_NONE) {
        error_set_msg(errp, "COLO failover is already activated");
        return;
    }
    // On the main loop thread, which alone runs the bottom halves of the I/O handlers' context. A vCPU that waits on
    // the main context with the big lock held would otherwise fail over inside its wait: the machine could not be
    // stopped there, and the secondary would join its COLO thread in the middle of the vCPU's access.
    aio_bh_schedule_once(iohandler_get_aio_context(), colo_failover_bh, "colo_failover_bh");
}

void colo_do_failover() {
    // Whatever the checkpoint was doing, the machine stops here first.
    if (!runstate_is(RUN_STATE_COLO) && runstate_running()) {
        vm_stop_force_to_state(RUN_STATE_COLO);
    }
    const COLOMode mode = get_colo_mode();
    last_colo_mode = int(mode);
    switch (mode) {
    case COLO_MODE_PRIMARY: primary_vm_do_failover(); break;
    case COLO_MODE_SECONDARY: secondary_vm_do_failover(); break;
    default: error_report_msg("colo_do_failover failed because the colo mode could not be obtained"); break;
    }
}

// ---- The loops ----

void colo_checkpoint_notify(MigrationState* s) {
    zova_event_set(&s->colo_checkpoint_event);
    s->colo_checkpoint_time = zova_clock_now_ms(ZovaClockType::Host);
    timer_arm(&s->colo_delay_timer, s->colo_checkpoint_time + int64_t(s->parameters.x_checkpoint_delay.value_or(0)));
}

void colo_prepare_primary(MigrationState* s) {
    failover_init_state();
    zova_event_reset(&s->colo_checkpoint_event);
    // Set up for good: only an armed timer is on its list, and COLO cancels it at its end.
    timer_setup(&s->colo_delay_timer, ZovaClockType::Host, SCALE_MS, {colo_checkpoint_notify, s});
    s->colo_exit_sem = std::make_unique<ZovaSem>(0);
}

void migrate_start_colo_process(MigrationState* s) {
    BigUnlockGuard unlocked;
    colo_test_hooks.loop_starting(COLO_MODE_PRIMARY);
    // A failover may have ended COLO before the loop began; the loop then only reports it.
    if (get_colo_mode() != COLO_MODE_PRIMARY && failover_get_state() == FAILOVER_STATUS_NONE) {
        error_report_msg("COLO mode must be COLO_MODE_PRIMARY");
    } else {
        colo_process_checkpoint(s);
    }
    s->colo_exit_sem.reset();
}

void colo_process_incoming_thread(MigrationIncomingState* mis) {
    RcuThreadGuard rcu;
    mis->colo_incoming_sem = std::make_unique<ZovaSem>(0);
    // The status is this run's before the mode is secondary, from when a failover may come.
    failover_init_state();
    migrate_set_state(&mis->state, int(MIGRATION_STATUS_ACTIVE), int(MIGRATION_STATUS_COLO));
    colo_test_hooks.loop_starting(COLO_MODE_SECONDARY);
    // A failover may have ended COLO already; the loop then only reports it.
    const bool taken_over = failover_get_state() != FAILOVER_STATUS_NONE;
    if (get_colo_mode() != COLO_MODE_SECONDARY && !taken_over) {
        error_report_msg("COLO mode must be COLO_MODE_SECONDARY");
        return;
    }
    LocalError err;
    std::unique_ptr<ColoBuffer> buffer;
    if (taken_over) {
        error_report_msg("failover request");
    } else if (ZOVAFile* rp = zova_file_get_return_path(mis->from_src_file); !rp) {
        error_report_msg("COLO incoming thread: Open ZOVAFile to_src_file failed");
    } else {
        {
            // Under the lock by which a failover finds the stream to shut down.
            LockGuard guard(mis->rp_mutex);
            mis->to_src_file = rp;
        }
        zova_file_set_blocking(mis->from_src_file, true);
        colo_start_dirty_log();
        buffer = std::make_unique<ColoBuffer>(false);
        bool running = false;
        {
            BigLockGuard locked;
            // A failover that came meanwhile took over: replication stopped, and the end of the incoming
            // migration starts the machine.
            if (mis->state == int(MIGRATION_STATUS_COLO)) {
                replication_start_all(REPLICATION_MODE_SECONDARY, err.out());
                if (!err) {
                    vm_start_running();
                    trace_colo_vm_state_change("stop", "run");
                    running = true;
                }
            }
        }
        if (running) {
            colo_send_message(mis->to_src_file, COLO_MESSAGE_CHECKPOINT_READY, err.out());
        }
        while (running && !err && mis->state == int(MIGRATION_STATUS_COLO)) {
            const COLOMessage msg = colo_receive_message(mis->from_src_file, err.out());
            if (err) {
                break;
            }
            if (msg != COLO_MESSAGE_CHECKPOINT_REQUEST) {
                error_set_msg(err.out(), "Got unknown COLO message: %d", int(msg));
                break;
            }
            colo_incoming_process_checkpoint(mis, buffer.get(), err.out());
            if (err) {
                break;
            }
            if (failover_get_state() == FAILOVER_STATUS_RELAUNCH) {
                failover_set_state(FAILOVER_STATUS_RELAUNCH, FAILOVER_STATUS_NONE);
                failover_request_active(nullptr);
                break;
            }
            if (failover_get_state() != FAILOVER_STATUS_NONE) {
                error_report_msg("failover request");
                break;
            }
        }
    }
    if (err) {
        err.report();
    }
    zapi_event_emit_colo_exit(COLO_MODE_SECONDARY, colo_exit_reason());
    buffer.reset();
    // The failover, or the exit, posts it.
    zova_sem_wait(mis->colo_incoming_sem.get());
    mis->colo_incoming_sem.reset();
}

void colo_shutdown() {
    MigrationIncomingState* mis = migration_incoming_get_current();
    MigrationState* s = migrate_get_current();
    switch (get_colo_mode()) {
    case COLO_MODE_PRIMARY:
        // The state stays "colo", which a cancel leaves alone: the loop would take the event for one more
        // checkpoint and then wait for ever. A secondary that stalls must not hold it in a checkpoint either, since
        // the exit waits for the migration thread.
        colo_ending = true;
        zova_event_set(&s->colo_checkpoint_event);
        colo_shutdown_primary_streams(s, COLO_EXIT_SHUTDOWN);
        if (s->colo_exit_sem) {
            zova_sem_post(s->colo_exit_sem.get());
        }
        break;
    case COLO_MODE_SECONDARY:
        if (mis->colo_incoming_sem) {
            zova_sem_post(mis->colo_incoming_sem.get());
        }
        break;
    default: break;
    }
}

ColoTestHooks colo_test_hooks;

// ---- Commands ----

void zmp_x_colo_lost_heartbeat(Error** errp) {
    if (get_colo_mode() == COLO_MODE_NONE) {
        error_set_msg(errp, "The feature '%s' is not enabled", "colo");
        return;
    }
    failover_request_active(errp);
}

void zmp_xen_set_replication(bool enable, bool primary, std::optional<bool> failover, Error** errp) {
    if (enable) {
        if (failover) {
            error_set_msg(errp, "Parameter 'failover' is only for stopping replication");
            return;
        }
        replication_start_all(primary ? REPLICATION_MODE_PRIMARY : REPLICATION_MODE_SECONDARY, errp);
        return;
    }
    if (failover.value_or(false)) {
        // Taking over: what cannot be stopped no longer matters.
        replication_stop_all(true, nullptr);
        return;
    }
    replication_stop_all(false, errp);
}

ReplicationStatus zmp_query_xen_replication_status(Error**) {
    ReplicationStatus status;
    LocalError err;
    replication_get_error_all(err.out());
    status.error = bool(err);
    if (err) {
        status.desc = err.message();
    }
    return status;
}

void zmp_xen_colo_do_checkpoint(Error** errp) {
    LocalError err;
    replication_do_checkpoint_all(err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    colo_notify_filters_event(ColoEvent::Checkpoint, errp);
}

COLOStatus zmp_query_colo_status(Error**) {
    COLOStatus status;
    status.mode = get_colo_mode();
    status.last_mode = COLOMode(last_colo_mode.load());
    switch (failover_get_state()) {
    case FAILOVER_STATUS_NONE: status.reason = COLO_EXIT_REASON_NONE; break;
    case FAILOVER_STATUS_COMPLETED: status.reason = COLO_EXIT_REASON_REQUEST; break;
    default: status.reason = migration_in_colo_state() ? COLO_EXIT_REASON_PROCESSING : COLO_EXIT_REASON_ERROR; break;
    }
    return status;
}

}  // namespace zova
