// Reverse debugging: replay breakpoints, seeking to an instruction count by way of the nearest earlier snapshot,
// and the reverse step and reverse continue that the debugger asks for. All of it runs in the main loop, with
// the big lock and the replay lock held.

#include <climits>

#include "base/async/timer.h"
#include "base/hmp/hmp.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/never_destroyed.h"
#include "control/replay/replay_internal.h"
#include "host/block/core/block_int.h"
#include "host/block/core/snapshot.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/vcpu.h"
#include "machine/cpu/vm_control.h"
#include "machine/runstate/runstate.h"
#include "migration/snapshot.h"
#include "schema/replay.h"
#include "schema/run_state.h"

namespace zova {

ZOVA_TRACE_EVENT(replay_seek, "target %ld from %lu snapshot %s");

uint64_t replay_break_icount = UINT64_MAX;

namespace {

/// Never destroyed: the main loop may still run it while another thread exits.
Timer& break_timer() {
    static constinit NeverDestroyed<Timer> value;
    return *value;
}

bool break_timer_set_up = false;
ReplayBreakCallback break_callback = nullptr;

/// The count of the last debugger breakpoint met while a reverse continue replays a window; -1 when none.
int64_t reverse_last_breakpoint = -1;
/// Where the window that is being replayed began.
int64_t reverse_window_start = 0;
bool reverse_debugging_active = false;

void break_timer_fired() {
    if (break_callback) {
        break_callback();
    }
}

void pause_stop() {
    vm_stop_to_state(RUN_STATE_PAUSED);
    replay_delete_break();
}

void debug_stop() {
    reverse_debugging_active = false;
    vm_stop_to_state(RUN_STATE_DEBUG);
    replay_delete_break();
}

/// The snapshot with the largest count not past `target`; of equal counts the first listed.
std::optional<std::string> find_nearest_snapshot(int64_t target) {
    BlockNode* bs = bdrv_all_find_vmstate_bs(nullptr, false, {}, nullptr);
    if (!bs) {
        return std::nullopt;
    }
    std::vector<SnapshotRecord> snapshots;
    if (bdrv_snapshot_list(bs, &snapshots) < 0) {
        return std::nullopt;
    }
    std::optional<std::string> nearest;
    int64_t nearest_icount = -1;
    for (const SnapshotRecord& sn : snapshots) {
        const int present = bdrv_all_has_snapshot(sn.name.c_str(), false, {}, nullptr);
        if (present < 0) {
            return std::nullopt;
        }
        if (!present || sn.icount == UINT64_MAX || int64_t(sn.icount) > target) {
            continue;
        }
        if (int64_t(sn.icount) > nearest_icount) {
            nearest = sn.name;
            nearest_icount = int64_t(sn.icount);
        }
    }
    return nearest;
}

/// Whether the debugger has a breakpoint where the first vCPU stands. The window ends before that instruction
/// runs, so a breakpoint there is not met on the way.
bool breakpoint_at_window_end() {
    CPU* cpu = first_cpu();
    if (!cpu) {
        return false;
    }
    cpu_sync_state(cpu);
    const uint64_t pc = cpu->cc->get_pc(cpu);
    for (const CPUBreakpoint* bp : cpu->breakpoints) {
        if (bp->pc == pc && (bp->flags & BP_GDB)) {
            return true;
        }
    }
    return false;
}

void continue_stop() {
    LocalError err;
    if (breakpoint_at_window_end()) {
        debug_stop();
        return;
    }
    if (reverse_last_breakpoint != -1) {
        if (!replay_seek(reverse_last_breakpoint, debug_stop, err.out())) {
            debug_stop();
        }
        return;
    }
    if (reverse_window_start != 0) {
        if (!replay_seek_prepare(reverse_window_start - 1, continue_stop, err.out())) {
            debug_stop();
            return;
        }
        reverse_window_start = int64_t(replay_current_icount());
        vm_start_running();
        return;
    }
    if (!replay_seek(0, debug_stop, err.out())) {
        debug_stop();
    }
}

}  // namespace

void replay_break_reached() { timer_arm_ns(&break_timer(), zova_clock_now_ns(ZovaClockType::Realtime)); }

void replay_break(uint64_t icount, ReplayBreakCallback callback) {
    assert(replay_mode() == REPLAY_MODE_PLAY && replay_mutex_locked());
    replay_break_icount = icount;
    timer_cancel(&break_timer());
    if (!break_timer_set_up) {
        timer_setup(&break_timer(), ZovaClockType::Realtime, SCALE_NS, break_timer_fired);
        break_timer_set_up = true;
    }
    break_callback = callback;
}

void replay_delete_break() {
    assert(replay_mode() == REPLAY_MODE_PLAY && replay_mutex_locked());
    timer_cancel(&break_timer());
    break_callback = nullptr;
    replay_break_icount = UINT64_MAX;
}

/// A breakpoint that execution has already passed, as after loading a later snapshot, is dropped.
void replay_drop_past_break() {
    if (replay_break_icount != UINT64_MAX && replay_break_icount < replay_current_icount()) {
        timer_cancel(&break_timer());
        break_callback = nullptr;
        replay_break_icount = UINT64_MAX;
    }
}

/// Everything of a seek but starting the machine, so that the caller can note the state that the run will see.
bool replay_seek_prepare(int64_t icount, ReplayBreakCallback callback, Error** errp) {
    if (replay_mode() != REPLAY_MODE_PLAY) {
        error_set_msg(errp, "replay must be enabled to seek");
        return false;
    }
    if (runstate_requires_reset()) {
        error_set_msg(errp, "the machine must be reset before replay can seek");
        return false;
    }
    const std::optional<std::string> snapshot = find_nearest_snapshot(icount);
    trace_replay_seek(icount, replay_current_icount(), snapshot ? snapshot->c_str() : "none");
    if (snapshot) {
        const int64_t now = int64_t(replay_current_icount());
        SnapshotRecord sn;
        BlockNode* bs = bdrv_all_find_vmstate_bs(nullptr, false, {}, nullptr);
        const bool behind = bs && bdrv_snapshot_find(bs, &sn, snapshot->c_str()) == 0 && now < int64_t(sn.icount);
        if (icount < now || behind) {
            vm_stop_to_state(RUN_STATE_RESTORE_VM);
            if (!load_snapshot(snapshot->c_str(), nullptr, false, {}, errp)) {
                return false;
            }
        }
    }
    if (icount < int64_t(replay_current_icount())) {
        error_set_msg(errp, "cannot seek to the specified instruction count");
        return false;
    }
    replay_drop_past_break();
    replay_break(uint64_t(icount), callback);
    return true;
}

bool replay_seek(int64_t icount, ReplayBreakCallback callback, Error** errp) {
    if (!replay_seek_prepare(icount, callback, errp)) {
        return false;
    }
    vm_start_running();
    return true;
}

bool replay_reverse_step() {
    assert(replay_mode() == REPLAY_MODE_PLAY);
    if (replay_current_icount() == 0) {
        return false;
    }
    LocalError err;
    if (!replay_seek_prepare(int64_t(replay_current_icount()) - 1, debug_stop, err.out())) {
        return false;
    }
    reverse_debugging_active = true;
    vm_start_running();
    return true;
}

bool replay_reverse_continue() {
    assert(replay_mode() == REPLAY_MODE_PLAY);
    if (replay_current_icount() == 0) {
        return false;
    }
    LocalError err;
    if (!replay_seek_prepare(int64_t(replay_current_icount()) - 1, continue_stop, err.out())) {
        return false;
    }
    // Set before the vCPUs run, since the first breakpoint of the window may come at once.
    reverse_last_breakpoint = -1;
    reverse_debugging_active = true;
    reverse_window_start = int64_t(replay_current_icount());
    vm_start_running();
    return true;
}

bool replay_in_reverse_debugging() { return reverse_debugging_active; }

void replay_breakpoint() {
    assert(replay_mode() == REPLAY_MODE_PLAY);
    reverse_last_breakpoint = int64_t(replay_current_icount());
}

void replay_gdb_attached_snapshot() {
    if (replay_mode() == REPLAY_MODE_PLAY && !replay_snapshot_name()) {
        LocalError ignored;
        save_snapshot("start_debugging", true, nullptr, false, {}, ignored.out());
    }
}

// ---- Monitor commands ----

void zmp_replay_break(int64_t icount, Error** errp) {
    if (replay_mode() != REPLAY_MODE_PLAY) {
        error_set_msg(errp, "setting the breakpoint is allowed only in play mode");
        return;
    }
    if (icount < int64_t(replay_current_icount())) {
        error_set_msg(errp, "cannot set breakpoint at the instruction in the past");
        return;
    }
    replay_break(uint64_t(icount), pause_stop);
}

void zmp_replay_delete_break(Error** errp) {
    if (replay_mode() != REPLAY_MODE_PLAY) {
        error_set_msg(errp, "replay breakpoints are allowed only in play mode");
        return;
    }
    replay_delete_break();
}

void zmp_replay_seek(int64_t icount, Error** errp) { replay_seek(icount, pause_stop, errp); }

namespace {

void hmp_replay_break(Monitor*, const ZDict* args) {
    LocalError err;
    zmp_replay_break(zdict_get_integer_or(args, "icount", -1), err.out());
    if (err) {
        error_report_and_free(err.release());
    }
}

void hmp_replay_delete_break(Monitor*, const ZDict*) {
    LocalError err;
    zmp_replay_delete_break(err.out());
    if (err) {
        error_report_and_free(err.release());
    }
}

void hmp_replay_seek(Monitor*, const ZDict* args) {
    LocalError err;
    zmp_replay_seek(zdict_get_integer_or(args, "icount", -1), err.out());
    if (err) {
        error_report_and_free(err.release());
    }
}

const HmpRegistration replay_debugging_commands{
    {"replay_break", hmp_replay_break},
    {"replay_delete_break", hmp_replay_delete_break},
    {"replay_seek", hmp_replay_seek},
};

}  // namespace

}  // namespace zova
