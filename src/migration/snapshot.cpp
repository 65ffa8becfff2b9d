// Snapshots of the whole machine into its disk images, the commands that take, load and delete them, and the
// saving and loading of device state alone to and from a file.

#include "migration/snapshot.h"

#include <fcntl.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "base/async/aio_context.h"
#include "base/async/bottom_half.h"
#include "base/async/clock.h"
#include "base/async/coroutine.h"
#include "base/async/main_loop.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/vmstate/global_state.h"
#include "base/vmstate/savevm.h"
#include "base/vmstate/stream.h"
#include "host/block/core/block.h"
#include "host/block/core/block_int.h"
#include "host/block/core/snapshot.h"
#include "host/block/jobs/job.h"
#include "host/io/channel_file.h"
#include "machine/cpu/engine_hooks.h"
#include "machine/cpu/icount.h"
#include "machine/cpu/vm_control.h"
#include "machine/runstate/hooks.h"
#include "machine/runstate/runstate.h"
#include "migration/channel_block.h"
#include "migration/migration.h"
#include "schema/migration.h"

namespace zova {
namespace {

// Each public entry point checks, traces or queues, then leaves the work to a shared function:
// save_snapshot_locked stops the guest, streams the machine's state into one disk through
// zova_savevm_state and then snapshots all the disks, while load_snapshot_locked goes the other
// way, disks first and stream second. Both borrow the global migration objects, so they refuse to
// start while a migration runs. The job commands reach the same functions: a coroutine schedules a
// bottom half, sleeps, and is woken by snapshot_job_finish with the result. The two device-state
// commands use a plain file and touch no snapshot. Code that stops a guest must note first whether
// it was running.
ZOVA_TRACE_EVENT(savevm_state_snapshot, "");
ZOVA_TRACE_EVENT(save_snapshot_start, "%s");
ZOVA_TRACE_EVENT(save_snapshot_end, "%s %d");
ZOVA_TRACE_EVENT(load_snapshot_start, "%s");
ZOVA_TRACE_EVENT(load_snapshot_end, "%s %d");

/// A drained section over every node, for as long as it lives.
class [[nodiscard]] DrainAllGuard {
public:
    DrainAllGuard() { bdrv_drain_all_begin(); }
    // Not copyable, because a copy's destructor would end the drained section a second time for a
    // single begin.
    DrainAllGuard(const DrainAllGuard&) = delete;
    DrainAllGuard& operator=(const DrainAllGuard&) = delete;
    ~DrainAllGuard() { bdrv_drain_all_end(); }
};

/// What keeps any snapshot from being taken or loaded now. Checked before anything is changed.
bool snapshot_possible_now(Error** errp) {
    if (migration_is_running(migrate_get_current()->state)) {
        error_set_msg(errp, "There's a migration process in progress");
        return false;
    }
    if (migrate_capability(MIGRATION_CAPABILITY_BLOCK)) {
        error_set_msg(errp, "Block migration and snapshots are incompatible");
        return false;
    }
    // The RAM section would use the state of multifd channels, which only a migration creates.
    if (migrate_capability(MIGRATION_CAPABILITY_MULTIFD)) {
        error_set_msg(errp, "Snapshots are not possible while the multifd capability is on");
        return false;
    }
    return true;
}

/// The local date and the guest's clock of the moment, and the name: the given one or the local time's.
void snapshot_record_fill(SnapshotRecord* sn, const char* name) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    sn->date_sec = uint32_t(now.tv_sec);
    // Cut down to whole microseconds by the integer division: 123456789 becomes 123456000.
    sn->date_nsec = uint32_t(now.tv_nsec / 1000 * 1000);
    sn->vm_clock_nsec = uint64_t(zova_clock_now_ns(ZovaClockType::Virtual));
    // UINT64_MAX marks a snapshot taken without record/replay, where there is no instruction count
    // to keep.
    sn->icount = replay_cpu_hooks.mode == REPLAY_MODE_NONE ? UINT64_MAX : uint64_t(icount_get_raw());
    if (name) {
        // A longer name is cut at NAME_LENGTH bytes, and strnlen also keeps the read within that
        // bound when no terminator comes earlier.
        sn->name.assign(name, strnlen(name, SnapshotRecord::NAME_LENGTH));
        return;
    }
    tm local{};
    const time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    char text[SnapshotRecord::NAME_LENGTH + 1];
    // A guest saved at 14:05:09 on 3 February 2024 gets the name "vm-20240203140509".
    strftime(text, sizeof(text), "vm-%Y%m%d%H%M%S", &local);
    sn->name = text;
}

// Everything that can be refused is refused before the guest is stopped, so those paths may simply
// return. After the stop there are no early returns: failures leave `ok` false and fall through to
// the restart at the end.
bool save_snapshot_locked(const char* name, bool overwrite, const char* vmstate, bool has_devices,
                          const std::vector<std::string>& devices, Error** errp) {
    if (migration_is_blocked(errp)) {
        return false;
    }
    if (!run_control_hooks.replay_snapshot_allowed()) {
        error_set_msg(errp, "Record/replay does not allow making snapshot right now. Try once more later.");
        return false;
    }
    if (!snapshot_possible_now(errp)) {
        return false;
    }
    if (!bdrv_all_can_snapshot(has_devices, devices, errp)) {
        return false;
    }
    if (name) {
        // With `overwrite` the old snapshots of that name go first, before the new one is
        // attempted. Without it, one disk that already has the name is enough to refuse.
        if (overwrite) {
            if (bdrv_all_delete_snapshot(name, has_devices, devices, errp) < 0) {
                return false;
            }
        } else {
            const int ret = bdrv_all_has_snapshot(name, has_devices, devices, errp);
            if (ret < 0) {
                return false;
            }
            if (ret > 0) {
                error_set_msg(errp, "Snapshot '%s' already exists in one or more devices", name);
                return false;
            }
        }
    }
    BlockNode* bs = bdrv_all_find_vmstate_bs(vmstate, has_devices, devices, errp);
    if (!bs) {
        return false;
    }

    // Read before the stop, which would make the answer false every time.
    const bool saved_vm_running = runstate_running();
    // Must precede the stop, which moves the run state on to RUN_STATE_SAVE_VM. A failure here may
    // return directly because the guest has not been touched yet.
    if (global_state_store() < 0) {
        error_set_msg(errp, "Error saving global state");
        return false;
    }
    vm_stop_to_state(RUN_STATE_SAVE_VM);
    // The inner scope ends the drained section before the guest is started again.
    bool ok = false;
    {
        DrainAllGuard drained;
        // Held in an optional so that it can be released before the scope ends. Being declared
        // after the drain guard, it is also released before the drain ends on the failure paths.
        std::optional<AioContextGuard> context(std::in_place, bdrv_get_aio_context(bs));

        SnapshotRecord sn;
        snapshot_record_fill(&sn, name);

        ZIOChannelBlock* ioc = zio_channel_block_new(bs);
        ZOVAFile* f = zova_file_new_output(migration_channel_stream(ioc));
        // Drops this function's own reference only; the stream goes on using the channel until it
        // is closed.
        object_unref(ioc);
        const int ret = zova_savevm_state(f, errp);
        // Has to be read before zova_fclose, after which the stream may not be touched. The figure
        // becomes the size of the VM state recorded with the snapshot.
        const uint64_t vm_state_size = uint64_t(zova_file_transferred(f));
        const int close_ret = zova_fclose(f);
        // The close can fail after a good save, when the last data does not reach the disk. If the
        // save itself failed, zova_savevm_state has already set the error, and a second must not
        // be set over it.
        if (ret >= 0 && close_ret < 0) {
            error_set_errno_msg(errp, -close_ret, "Error while writing VM state");
        }
        if (ret >= 0 && close_ret >= 0) {
            // The next step works on all the disks rather than this node alone, so its context is
            // let go, while the drain still keeps the nodes quiet.
            context.reset();
            if (bdrv_all_create_snapshot(&sn, bs, vm_state_size, has_devices, devices, errp) < 0) {
                // Some disks may have got their snapshot before another failed, so all are told to
                // drop it. The name comes from `sn` because `name` may be null, and the error of
                // this clean-up is discarded to keep the first one in `errp`.
                bdrv_all_delete_snapshot(sn.name.c_str(), has_devices, devices, nullptr);
            } else {
                ok = true;
            }
        }
    }
    if (saved_vm_running) {
        vm_start_running();
    }
    return ok;
}

// Neither stops nor restarts the guest: the caller must have stopped it, as snapshot_load_job_bh
// does. All checks come before bdrv_all_goto_snapshot, the first step that changes a disk.
bool load_snapshot_locked(const char* name, const char* vmstate, bool has_devices,
                          const std::vector<std::string>& devices, Error** errp) {
    if (!snapshot_possible_now(errp)) {
        return false;
    }
    if (!bdrv_all_can_snapshot(has_devices, devices, errp)) {
        return false;
    }
    const int has = bdrv_all_has_snapshot(name, has_devices, devices, errp);
    if (has < 0) {
        return false;
    }
    if (has == 0) {
        error_set_msg(errp, "Snapshot '%s' does not exist in one or more devices", name);
        return false;
    }
    BlockNode* bs = bdrv_all_find_vmstate_bs(vmstate, has_devices, devices, errp);
    if (!bs) {
        return false;
    }
    SnapshotRecord sn;
    int ret = 0;
    {
        // Only the look-up needs the node's context, which is released again before the disks are
        // reverted.
        AioContextGuard context(bdrv_get_aio_context(bs));
        ret = bdrv_snapshot_find(bs, &sn, name);
    }
    if (ret < 0) {
        return false;
    }
    // The snapshot may exist on every disk and still hold no machine state to load. This is found
    // out while the disks are still as they were.
    if (sn.vm_state_size == 0) {
        error_set_msg(errp, "This is a disk-only snapshot. Revert to it  offline using zova-img");
        return false;
    }
    // The yank instance that a migration would hold is taken before the disks are reverted, so that a failure
    // to take it changes nothing.
    if (!migration_yank_register(errp)) {
        return false;
    }
    run_control_hooks.replay_flush_events();
    // Lasts until the function returns, so the disks stay quiet through both the revert and the
    // load.
    DrainAllGuard drained;
    if (bdrv_all_goto_snapshot(name, has_devices, devices, errp) < 0) {
        // On the later paths migration_incoming_state_destroy gives the yank instance back. This
        // path never reaches it, so it must do so itself.
        migration_yank_unregister();
        return false;
    }
    ZIOChannelBlock* ioc = zio_channel_block_new(bs);
    ZOVAFile* f = zova_file_new_input(migration_channel_stream(ioc));
    object_unref(ioc);
    // Devices are reset after the disks are reverted and before the stream is read, so the state
    // is loaded over a freshly reset machine and not over what the guest left behind.
    system_reset_run(SHUTDOWN_CAUSE_SNAPSHOT_LOAD);
    // From here the stream belongs to the incoming state, which is why this function does not
    // close it.
    migration_incoming_get_current()->from_src_file = f;
    {
        AioContextGuard context(bdrv_get_aio_context(bs));
        ret = zova_loadvm_state(f);
        // Both clean-ups run whether or not the load succeeded; `ret` carries the result past
        // them.
        loadvm_state_cleanup();
        migration_incoming_state_destroy();
    }
    if (ret < 0) {
        error_set_msg(errp, "Error %d while loading VM state", ret);
        return false;
    }
    return true;
}

}  // namespace

// Runs the stages of a migration in one go, on the caller's stream and in the caller's thread,
// using the global MigrationState. The caller still has to close `f`, also after a failure.
int zova_savevm_state(ZOVAFile* f, Error** errp) {
    trace_savevm_state_snapshot();
    if (!snapshot_possible_now(errp)) {
        return -EINVAL;
    }
    MigrationState* ms = migrate_get_current();
    migrate_init(ms);
    {
        LockGuard guard(ms->file_lock);
        ms->to_dst_file = f;
    }
    // The big lock stays held: the RAM section's set-up starts dirty logging, which changes the memory map.
    savevm_state_header(f);
    savevm_state_setup(f);

    // A positive result means the sections have nothing more to send. Any other result asks for
    // another round, so a stream that breaks midway ends the loop through its recorded error.
    while (zova_file_last_error(f) == 0) {
        if (savevm_state_iterate(f, false) > 0) {
            break;
        }
    }
    int ret = zova_file_last_error(f);
    if (ret == 0) {
        // Skipped on a broken stream, though the clean-up below is needed either way, because
        // set-up has already run.
        savevm_state_complete_precopy(f, false, false);
        ret = zova_file_last_error(f);
    }
    savevm_state_cleanup();
    if (ret != 0) {
        error_set_errno_msg(errp, -ret, "Error while writing VM state");
    }
    // The outcome replaces SETUP, so the shared migration state does not look busy after the
    // snapshot is over.
    migrate_set_state(&ms->state, int(MIGRATION_STATUS_SETUP),
                      int(ret != 0 ? MIGRATION_STATUS_FAILED : MIGRATION_STATUS_COMPLETED));
    // The stream is the caller's.
    migration_take_stream(ms, &MigrationState::to_dst_file);
    return ret;
}

// The trace's %s needs a string, so a null `name` is traced as an empty one; the null itself is
// passed on, as it asks for a name made from the time.
bool save_snapshot(const char* name, bool overwrite, const char* vmstate, bool has_devices,
                   const std::vector<std::string>& devices, Error** errp) {
    trace_save_snapshot_start(name ? name : "");
    const bool ok = save_snapshot_locked(name, overwrite, vmstate, has_devices, devices, errp);
    trace_save_snapshot_end(name ? name : "", ok);
    return ok;
}

// Unlike save_snapshot, this needs a `name`: it goes to the trace and the look-ups unchecked.
bool load_snapshot(const char* name, const char* vmstate, bool has_devices, const std::vector<std::string>& devices,
                   Error** errp) {
    trace_load_snapshot_start(name);
    const bool ok = load_snapshot_locked(name, vmstate, has_devices, devices, errp);
    trace_load_snapshot_end(name, ok);
    return ok;
}

// Needs no stop of the guest and no migration check, since the machine's state is not touched;
// only the disks must be capable of snapshots.
bool snapshot_delete_all(const char* name, bool has_devices, const std::vector<std::string>& devices, Error** errp) {
    if (!bdrv_all_can_snapshot(has_devices, devices, errp)) {
        return false;
    }
    return bdrv_all_delete_snapshot(name, has_devices, devices, errp) >= 0;
}

namespace {

/// A snapshot-save, snapshot-load or snapshot-delete job. The work runs in a bottom half of the main loop, not in
/// the job's coroutine, which waits for it.
struct SnapshotJob : Job {
    std::string tag;
    std::string vmstate;
    std::vector<std::string> devices;
    // Where snapshot_job_run was told to report. The work may write through it because the
    // coroutine stays suspended until the work is done.
    Error** errp = nullptr;
    // Result of the work, written before the coroutine is woken and read by it afterwards.
    bool ret = false;
};

// Last step of each kind of work. The strings may be emptied only now, as the work used pointers
// into them. Waking the coroutine comes at the very end, because it reads `ret` and lets the job
// finish, after which `s` should not be used here.
void snapshot_job_finish(SnapshotJob* s, bool ret) {
    s->ret = ret;
    job_progress_update(s, 1);
    s->tag.clear();
    s->vmstate.clear();
    s->devices.clear();
    aio_co_enter(s->aio_context, s->co);
}

void snapshot_save_job_bh(SnapshotJob* s) {
    job_progress_set_remaining(s, 1);
    // The save is an argument, so it has finished before snapshot_job_finish starts to clear the
    // strings. It never overwrites: a tag already in use fails the job.
    snapshot_job_finish(s, save_snapshot(s->tag.c_str(), false, s->vmstate.c_str(), true, s->devices, s->errp));
}

// Stops the guest itself, as load_snapshot does not. A guest that was running goes on only after a
// successful load; after a failed one it stays stopped, since its disks may already be reverted
// while its memory and devices are not.
void snapshot_load_job_bh(SnapshotJob* s) {
    job_progress_set_remaining(s, 1);
    const bool saved_vm_running = runstate_running();
    vm_stop_to_state(RUN_STATE_RESTORE_VM);
    const bool ret = load_snapshot(s->tag.c_str(), s->vmstate.c_str(), true, s->devices, s->errp);
    if (ret && saved_vm_running) {
        vm_start_running();
    }
    snapshot_job_finish(s, ret);
}

void snapshot_delete_job_bh(SnapshotJob* s) {
    job_progress_set_remaining(s, 1);
    snapshot_job_finish(s, snapshot_delete_all(s->tag.c_str(), true, s->devices, s->errp));
}

// `Work` is a template argument, so each kind of job gets its own run function and the label of
// its bottom half is picked at compile time.
template <void (*Work)(SnapshotJob*)>
int snapshot_job_run(SnapshotJob* s, Error** errp) {
    s->errp = errp;
    constexpr const char* name = Work == snapshot_save_job_bh   ? "snapshot_save_job_bh"
                                 : Work == snapshot_load_job_bh ? "snapshot_load_job_bh"
                                                                : "snapshot_delete_job_bh";
    // On the main loop thread, which alone runs the bottom halves of the I/O handlers' context: a vCPU that waits
    // on the main context with the big lock held would otherwise run the work inside its wait, where the machine
    // cannot be stopped and would be saved or loaded in the middle of an instruction.
    aio_bh_schedule_once(iohandler_get_aio_context(), Closure<void()>([s] { Work(s); }), name);
    // Sleeps until snapshot_job_finish enters the coroutine again, by which time `s->ret` is set.
    zova_coroutine_yield();
    return s->ret ? 0 : -1;
}

// The instance hooks create a whole SnapshotJob, which is what makes the downcast in
// snapshot_job_start valid. The variable has static storage, so its address stays good for the
// life of a job.
template <JobType Type, void (*Work)(SnapshotJob*)>
constexpr JobDriver snapshot_job_driver{
    .instance_size = sizeof(SnapshotJob),
    .instance_new = job_instance_new<SnapshotJob>,
    .instance_delete = job_instance_delete<SnapshotJob>,
    .job_type = Type,
    .run = hook<snapshot_job_run<Work>>,
};

// `errp` reports only a job that could not be created. What happens to the work later is reported
// through the job.
void snapshot_job_start(const JobDriver* driver, const std::string& job_id, const std::string& tag,
                        const std::string& vmstate, const std::vector<std::string>& devices, Error** errp) {
    Job* job = job_create(job_id.c_str(), driver, nullptr, zova_get_aio_context(), JOB_FLAG_MANUAL_DISMISS, {}, errp);
    if (!job) {
        return;
    }
    auto* s = static_cast<SnapshotJob*>(job);
    // The arguments are copied in before job_start, since the work runs after the caller's strings
    // may be gone.
    s->tag = tag;
    s->vmstate = vmstate;
    s->devices = devices;
    job_start(s);
}

}  // namespace

void snapshot_save_job_start(const std::string& job_id, const std::string& tag, const std::string& vmstate,
                             const std::vector<std::string>& devices, Error** errp) {
    snapshot_job_start(&snapshot_job_driver<JOB_TYPE_SNAPSHOT_SAVE, snapshot_save_job_bh>, job_id, tag, vmstate,
                       devices, errp);
}

void snapshot_load_job_start(const std::string& job_id, const std::string& tag, const std::string& vmstate,
                             const std::vector<std::string>& devices, Error** errp) {
    snapshot_job_start(&snapshot_job_driver<JOB_TYPE_SNAPSHOT_LOAD, snapshot_load_job_bh>, job_id, tag, vmstate,
                       devices, errp);
}

void snapshot_delete_job_start(const std::string& job_id, const std::string& tag,
                               const std::vector<std::string>& devices, Error** errp) {
    // The empty string stands in for the VM-state node, which snapshot_delete_job_bh never reads.
    snapshot_job_start(&snapshot_job_driver<JOB_TYPE_SNAPSHOT_DELETE, snapshot_delete_job_bh>, job_id, tag, "", devices,
                       errp);
}

// Like the two commands after it, returns once the job is started and not when the work is done.
void zmp_snapshot_save(const std::string& job_id, const std::string& tag, const std::string& vmstate,
                       const std::vector<std::string>& devices, Error** errp) {
    snapshot_save_job_start(job_id, tag, vmstate, devices, errp);
}

void zmp_snapshot_load(const std::string& job_id, const std::string& tag, const std::string& vmstate,
                       const std::vector<std::string>& devices, Error** errp) {
    snapshot_load_job_start(job_id, tag, vmstate, devices, errp);
}

void zmp_snapshot_delete(const std::string& job_id, const std::string& tag, const std::vector<std::string>& devices,
                         Error** errp) {
    snapshot_delete_job_start(job_id, tag, devices, errp);
}

void zmp_xen_save_devices_state(const std::string& filename, std::optional<bool> live, Error** errp) {
    const bool saved_vm_running = runstate_running();
    vm_stop_to_state(RUN_STATE_SAVE_VM);
    global_state_store_running();
    // An existing file is emptied first. If the file cannot be opened, control still passes to the
    // restart below, so a guest that was running is not left stopped.
    if (ZIOChannelFile* ioc = zio_channel_file_new_path(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660, errp)) {
        zio_channel_set_name(ioc, "migration-xen-save-state");
        ZOVAFile* f = zova_file_new_output(migration_channel_stream(ioc));
        object_unref(ioc);
        const int ret = savevm_device_state(f);
        // The close stands first so that it happens even when the save failed; with the operands
        // swapped, a failed save would skip it and leave the stream open.
        if (zova_fclose(f) < 0 || ret < 0) {
            error_set_msg(errp, "An IO error has occurred");
        } else if (live.value_or(true) && !saved_vm_running) {
            // The destination takes the disks over from here.
            if (const int inactivated = bdrv_inactivate_all(); inactivated < 0) {
                error_set_msg(errp, "%s: bdrv_inactivate_all() failed (%d)", __func__, inactivated);
            }
        }
    }
    if (saved_vm_running) {
        vm_start_running();
    }
}

// The guest must be stopped beforehand, and is not started here after the load.
void zmp_xen_load_devices_state(const std::string& filename, Error** errp) {
    if (runstate_running()) {
        error_set_msg(errp, "Cannot update device state while vm is running");
        return;
    }
    vm_stop_to_state(RUN_STATE_RESTORE_VM);
    ZIOChannelFile* ioc = zio_channel_file_new_path(filename.c_str(), O_RDONLY, 0, errp);
    if (!ioc) {
        return;
    }
    zio_channel_set_name(ioc, "migration-xen-load-state");
    ZOVAFile* f = zova_file_new_input(migration_channel_stream(ioc));
    object_unref(ioc);
    // Ending the load unregisters the yank instance, so it is registered first. An incoming migration holds it for
    // as long as it runs, and its stream stays where it is.
    if (!migration_yank_register(errp)) {
        // The incoming state has not been given the stream yet, so nothing else would close it.
        zova_fclose(f);
        return;
    }
    MigrationIncomingState* mis = migration_incoming_get_current();
    mis->from_src_file = f;
    const int ret = zova_loadvm_state(f);
    loadvm_state_cleanup();
    if (ret < 0) {
        error_set_msg(errp, "An IO error has occurred");
    }
    // Reached after success and failure alike, since the stream and the yank instance must be
    // given up in both cases.
    migration_incoming_state_destroy();
}

}  // namespace zova
