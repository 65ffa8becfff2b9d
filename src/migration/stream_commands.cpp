// Commands of the migration stream: their encoding and senders, the dispatcher inside the load loop, and the
// postcopy listen thread that goes on loading the main stream once the destination's guest runs.

#include "migration/stream_commands.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <utility>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/bottom_half.h"
#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/vmstate/savevm.h"
#include "base/vmstate/stream.h"
#include "host/block/core/block.h"
#include "host/io/channel.h"
#include "host/io/channel_file.h"
#include "machine/cpu/vm_control.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/runstate.h"
#include "machine/runstate/settings.h"
#include "migration/block_dirty_bitmap.h"
#include "migration/colo.h"
#include "migration/migration.h"
#include "migration/postcopy_ram.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(savevm_command_send, "com=0x%x len=%d");
ZOVA_TRACE_EVENT(savevm_send_ping, "0x%x");
ZOVA_TRACE_EVENT(savevm_send_open_return_path, "");
ZOVA_TRACE_EVENT(savevm_send_colo_enable, "");
ZOVA_TRACE_EVENT(savevm_send_postcopy_listen, "");
ZOVA_TRACE_EVENT(savevm_send_postcopy_run, "");
ZOVA_TRACE_EVENT(savevm_send_postcopy_resume, "");
ZOVA_TRACE_EVENT(savevm_send_recv_bitmap, "%s");
ZOVA_TRACE_EVENT(zova_savevm_send_packaged, "");
ZOVA_TRACE_EVENT(zova_savevm_send_postcopy_advise, "");
ZOVA_TRACE_EVENT(zova_savevm_send_postcopy_ram_discard, "%s: %ud");
ZOVA_TRACE_EVENT(loadvm_process_command, "%s: %u");
ZOVA_TRACE_EVENT(loadvm_process_command_ping, "%x");
ZOVA_TRACE_EVENT(loadvm_handle_cmd_packaged, "%u");
ZOVA_TRACE_EVENT(loadvm_handle_cmd_packaged_received, "%d");
ZOVA_TRACE_EVENT(loadvm_handle_cmd_packaged_main, "%d");
ZOVA_TRACE_EVENT(loadvm_postcopy_handle_advise, "");
ZOVA_TRACE_EVENT(loadvm_postcopy_handle_listen, "%s");
ZOVA_TRACE_EVENT(loadvm_postcopy_handle_run, "");
ZOVA_TRACE_EVENT(loadvm_postcopy_handle_run_bh, "%s");
ZOVA_TRACE_EVENT(loadvm_postcopy_ram_handle_discard, "");
ZOVA_TRACE_EVENT(loadvm_postcopy_ram_handle_discard_header, "%s: %ud");
ZOVA_TRACE_EVENT(loadvm_postcopy_ram_handle_discard_end, "");
ZOVA_TRACE_EVENT(loadvm_postcopy_handle_resume, "");
ZOVA_TRACE_EVENT(loadvm_handle_recv_bitmap, "%s");
ZOVA_TRACE_EVENT(postcopy_page_req_sync, "sync page req %p");
ZOVA_TRACE_EVENT(postcopy_ram_listen_thread_start, "");
ZOVA_TRACE_EVENT(postcopy_ram_listen_thread_exit, "");
ZOVA_TRACE_EVENT(postcopy_pause_incoming, "");
ZOVA_TRACE_EVENT(postcopy_pause_incoming_continued, "");
ZOVA_TRACE_EVENT(zova_loadvm_state_section_command, "%d");

/// Why the streams of a postcopy migration that pauses are shut down, where they had not failed already.
constexpr char POSTCOPY_PAUSE_SHUTDOWN[] = "Stream shut down to pause postcopy";
/// A length that the command table leaves to the payload.
constexpr int VARIABLE_LENGTH = -1;
/// Bytes of an announced length are read in pieces that start at this and double.
constexpr uint64_t ANNOUNCED_FIRST_PIECE = 1 << 20;

/// Whether this thread is loading a packaged sub-stream. A source sends one package, never one inside another; a
/// stream that nests them would load each level inside the last, until the loading coroutine's stack ran out.
thread_local bool loading_package = false;

struct MigCmdArgs {
    int len;
    const char* name;
};

constexpr MigCmdArgs mig_cmd_args[] = {
    {VARIABLE_LENGTH, "INVALID"},
    {0, "OPEN_RETURN_PATH"},
    {4, "PING"},
    {VARIABLE_LENGTH, "POSTCOPY_ADVISE"},
    {0, "POSTCOPY_LISTEN"},
    {0, "POSTCOPY_RUN"},
    {VARIABLE_LENGTH, "POSTCOPY_RAM_DISCARD"},
    {4, "PACKAGED"},
    {0, nullptr},
    {0, "POSTCOPY_RESUME"},
    {VARIABLE_LENGTH, "RECV_BITMAP"},
    {VARIABLE_LENGTH, "MAX"},
};
static_assert(std::size(mig_cmd_args) == MIG_CMD_MAX + 1);

const char* mig_cmd_name(uint16_t command) {
    const char* name = mig_cmd_args[command].name;
    return name ? name : "(null)";
}

void put_be64(std::vector<uint8_t>* out, uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        out->push_back(uint8_t(value >> shift));
    }
}

/// The OR of the page sizes of every RAM block; both sides of postcopy must have the same.
uint64_t ram_pagesize_summary() {
    uint64_t summary = 0;
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        summary |= zova_ram_pagesize(block);
    }
    return summary;
}

int loadvm_postcopy_handle_advise(MigrationIncomingState* mis, uint16_t len, ZOVAFile* f) {
    // Postcopy belongs to an incoming migration. A snapshot's stream that asked for it would leave the destination
    // prepared for a postcopy that never comes: a huge-page block's list entry would then be read with a page size
    // that no sender wrote.
    if (mis->state != int(MIGRATION_STATUS_ACTIVE)) {
        error_report_msg("CMD_POSTCOPY_ADVISE outside an incoming migration");
        return -EINVAL;
    }
    const PostcopyState ps = postcopy_incoming_state_set(POSTCOPY_INCOMING_ADVISE);
    trace_loadvm_postcopy_handle_advise();
    if (ps != POSTCOPY_INCOMING_NONE) {
        error_report_msg("CMD_POSTCOPY_ADVISE in wrong postcopy state (%d)", int(ps));
        return -1;
    }
    switch (len) {
    case 0:
        if (migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_RAM)) {
            error_report_msg("RAM postcopy is enabled but have 0 byte advise");
            return -EINVAL;
        }
        return 0;
    case 16:
        if (!migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_RAM)) {
            error_report_msg("RAM postcopy is disabled but have 16 byte advise");
            return -EINVAL;
        }
        break;
    default: error_report_msg("CMD_POSTCOPY_ADVISE invalid length (%d)", int(len)); return -EINVAL;
    }
    if (!postcopy_ram_supported_by_host(mis)) {
        postcopy_incoming_state_set(POSTCOPY_INCOMING_NONE);
        return -1;
    }
    const uint64_t remote_summary = zova_file_get_be64(f);
    const uint64_t local_summary = ram_pagesize_summary();
    if (remote_summary != local_summary) {
        error_report_msg("Postcopy needs matching RAM page sizes (s=%" PRIx64 " d=%" PRIx64 ")", remote_summary,
                         local_summary);
        return -1;
    }
    const uint64_t remote_tps = zova_file_get_be64(f);
    if (remote_tps != TARGET_PAGE_SIZE) {
        error_report_msg("Postcopy needs matching target page sizes (s=%d d=%zd)", int(remote_tps),
                         size_t(TARGET_PAGE_SIZE));
        return -1;
    }
    LocalError err;
    if (postcopy_notify_all(POSTCOPY_NOTIFY_INBOUND_ADVISE, err.out())) {
        err.report();
        return -1;
    }
    if (postcopy_incoming_empty_ram(mis)) {
        return -1;
    }
    return 0;
}

int loadvm_postcopy_ram_handle_discard(MigrationIncomingState* mis, uint16_t len, ZOVAFile* f) {
    const PostcopyState ps = postcopy_incoming_state_get();
    trace_loadvm_postcopy_ram_handle_discard();
    switch (ps) {
    case POSTCOPY_INCOMING_ADVISE:
        if (const int ret = postcopy_enter_discard_phase(mis)) {
            return ret;
        }
        break;
    case POSTCOPY_INCOMING_DISCARD: break;
    default: error_report_msg("CMD_POSTCOPY_RAM_DISCARD in wrong postcopy state (%d)", int(ps)); return -1;
    }
    // The version byte, the name's length byte and its terminator, and one range at least.
    if (len < 1 + 1 + 1 + 1 + 2 * 8) {
        error_report_msg("CMD_POSTCOPY_RAM_DISCARD invalid length (%d)", int(len));
        return -1;
    }
    const uint8_t version = zova_file_get_byte(f);
    if (version != 0) {
        error_report_msg("CMD_POSTCOPY_RAM_DISCARD invalid version (%d)", int(version));
        return -1;
    }
    const size_t name_length = zova_peek_byte(f, 0);
    const std::string name = zova_get_counted_string(f);
    if (zova_file_last_error(f) || name.size() != name_length) {
        error_report_msg("CMD_POSTCOPY_RAM_DISCARD Failed to read RAMBlock ID");
        return -1;
    }
    trace_loadvm_postcopy_ram_handle_discard_header(name, unsigned(len));
    const uint8_t nil = zova_file_get_byte(f);
    if (nil != 0) {
        error_report_msg("CMD_POSTCOPY_RAM_DISCARD missing nil (%d)", int(nil));
        return -1;
    }
    if (len < 3 + name.size()) {
        error_report_msg("CMD_POSTCOPY_RAM_DISCARD invalid length (%d)", int(len));
        return -1;
    }
    const size_t rest = len - 3 - name.size();
    if (rest % 16) {
        error_report_msg("CMD_POSTCOPY_RAM_DISCARD invalid length (%d)", int(rest));
        return -1;
    }
    for (size_t i = 0; i < rest / 16; ++i) {
        const uint64_t start = zova_file_get_be64(f);
        const uint64_t length = zova_file_get_be64(f);
        if (const int error = zova_file_last_error(f)) {
            return error;
        }
        if (const int ret = ram_discard_range(name.c_str(), start, length)) {
            return ret;
        }
    }
    trace_loadvm_postcopy_ram_handle_discard_end();
    return 0;
}

void postcopy_ram_listen_thread(MigrationIncomingState* mis) {
    migrate_set_state(&mis->state, int(MIGRATION_STATUS_ACTIVE), int(MIGRATION_STATUS_POSTCOPY_ACTIVE));
    zova_sem_post(&mis->thread_ready_sem);
    trace_postcopy_ram_listen_thread_start();
    int load_res = 0;
    {
        RcuThreadGuard rcu_thread;
        ZOVAFile* f = mis->from_src_file;
        zova_file_set_blocking(f, true);
        load_res = loadvm_state_main(f);
        // Recovery may have put a new stream in place of the old one meanwhile.
        f = mis->from_src_file;
        zova_file_set_blocking(f, false);
        trace_postcopy_ram_listen_thread_exit();
        if (load_res < 0) {
            zova_file_set_error(f, load_res);
            dirty_bitmap_mig_cancel_incoming();
            if (postcopy_incoming_state_get() == POSTCOPY_INCOMING_RUNNING &&
                !migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_RAM) &&
                migrate_capability(MIGRATION_CAPABILITY_DIRTY_BITMAPS)) {
                error_report_msg("%s: loadvm failed during postcopy: %d. All states are migrated except dirty "
                                 "bitmaps. Some dirty bitmaps may be lost, and present migrated dirty bitmaps are "
                                 "correctly migrated and valid.",
                                 "postcopy_ram_listen_thread", load_res);
                load_res = 0;
            } else {
                // The stream's own words where it failed, such as a peer that went away or a pause; else those of
                // its first error number, which may be the loader's.
                LocalError cause;
                error_set_msg(cause.out(), "%s", zova_file_error_text(f).c_str());
                error_report_msg("%s: loadvm failed: %d (%s)", "postcopy_ram_listen_thread", load_res, cause.message());
                migration_incoming_fail(mis, MIGRATION_STATUS_POSTCOPY_ACTIVE, cause.get());
                postcopy_incoming_cleanup(mis);
                exit(EXIT_FAILURE);
            }
        }
    }
    // The main thread finishes the package, which holds the device state, before the end is ours.
    zova_event_wait(&mis->main_thread_load_event);
    if (postcopy_incoming_state_get() != POSTCOPY_INCOMING_RUNNING) {
        // The package failed, or ended without letting the guest run: its load fails the migration, and the end is
        // not this thread's to tell.
        BigLockGuard lock;
        mis->have_listen_thread = false;
        return;
    }
    postcopy_incoming_cleanup(mis);
    migrate_set_state(&mis->state, int(MIGRATION_STATUS_POSTCOPY_ACTIVE), int(MIGRATION_STATUS_COMPLETED));
    {
        BigLockGuard lock;
        migration_incoming_state_destroy();
        loadvm_state_cleanup();
        mis->have_listen_thread = false;
        postcopy_incoming_state_set(POSTCOPY_INCOMING_END);
    }
}

int loadvm_postcopy_handle_listen(MigrationIncomingState* mis) {
    // The listen thread takes the rest of the main stream over while this thread loads the package from memory. Any
    // other stream would then have two readers: the main stream itself, or a snapshot's or a device-state file's,
    // which its loader closes when the load returns, under the thread still reading it.
    if (!loading_package || mis->state != int(MIGRATION_STATUS_ACTIVE)) {
        error_report_msg("CMD_POSTCOPY_LISTEN outside the package of an incoming migration");
        return -EINVAL;
    }
    const PostcopyState ps = postcopy_incoming_state_set(POSTCOPY_INCOMING_LISTENING);
    trace_loadvm_postcopy_handle_listen("enter");
    if (ps != POSTCOPY_INCOMING_ADVISE && ps != POSTCOPY_INCOMING_DISCARD) {
        error_report_msg("CMD_POSTCOPY_LISTEN in wrong postcopy state (%d)", int(ps));
        return -1;
    }
    if (ps == POSTCOPY_INCOMING_ADVISE && migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_RAM)) {
        // No discard command came: nothing is stale, but huge pages must still stay off.
        postcopy_enter_discard_phase(mis);
        postcopy_incoming_state_set(POSTCOPY_INCOMING_LISTENING);
    }
    trace_loadvm_postcopy_handle_listen("after discard");
    if (migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_RAM) && postcopy_ram_incoming_setup(mis)) {
        postcopy_incoming_cleanup(mis);
        return -1;
    }
    trace_loadvm_postcopy_handle_listen("after uffd");
    LocalError err;
    if (postcopy_notify_all(POSTCOPY_NOTIFY_INBOUND_LISTEN, err.out())) {
        err.report();
        return -1;
    }
    mis->have_listen_thread = true;
    mis->thread_ready_sem.count = 0;
    zova_thread_create(
        nullptr, "postcopy/listen", [mis] { postcopy_ram_listen_thread(mis); }, ZOVA_THREAD_DETACHED);
    zova_sem_wait(&mis->thread_ready_sem);
    trace_loadvm_postcopy_handle_listen("return");
    return 0;
}

void loadvm_postcopy_handle_run_bh(MigrationIncomingState* mis) {
    trace_loadvm_postcopy_handle_run_bh("enter");
    savevm_hooks.cpu_synchronize_all_post_init();
    trace_loadvm_postcopy_handle_run_bh("after cpu sync");
    zova_announce_self(&mis->announce_timer, migration_announce_params());
    trace_loadvm_postcopy_handle_run_bh("after announce");
    LocalError err;
    bdrv_activate_all(err.out());
    if (err) {
        err.report();
        system_settings().start_at_launch = false;
    }
    trace_loadvm_postcopy_handle_run_bh("after invalidate cache");
    dirty_bitmap_mig_before_vm_start();
    if (system_settings().start_at_launch) {
        vm_start_running();
    } else {
        runstate_set(RUN_STATE_PAUSED);
    }
    mis->run_bh.reset();
    trace_loadvm_postcopy_handle_run_bh("return");
}

int loadvm_postcopy_handle_run(MigrationIncomingState* mis) {
    const PostcopyState ps = postcopy_incoming_state_get();
    trace_loadvm_postcopy_handle_run();
    if (ps != POSTCOPY_INCOMING_LISTENING) {
        error_report_msg("CMD_POSTCOPY_RUN in wrong postcopy state (%d)", int(ps));
        return -1;
    }
    // The device state has all come, in the package before this command: what spans its sections is checked before
    // the guest runs from it, as at the end of any other load.
    if (const int ret = savevm_hooks.state_loaded(); ret < 0) {
        return ret;
    }
    postcopy_incoming_state_set(POSTCOPY_INCOMING_RUNNING);
    mis->run_bh = main_loop_bh_create([mis] { loadvm_postcopy_handle_run_bh(mis); }, "postcopy-run");
    bh_schedule(mis->run_bh);
    // The listen thread owns the rest of the main stream.
    return LOADVM_QUIT;
}

/// Asks again for every page that was asked for before the connection broke.
void postcopy_sync_page_req(MigrationIncomingState* mis) {
    std::vector<uintptr_t> pending;
    {
        LockGuard guard(mis->page_request_mutex);
        pending.assign(mis->page_requested.begin(), mis->page_requested.end());
    }
    for (const uintptr_t address : pending) {
        trace_postcopy_page_req_sync(reinterpret_cast<void*>(address));
        ram_addr_t offset = 0;
        RAMBlock* rb = ram_block_from_host_ptr(reinterpret_cast<void*>(address), false, &offset);
        if (!rb) {
            error_report_msg("%s: illegal host addr %p", "postcopy_sync_page_req", reinterpret_cast<void*>(address));
            continue;
        }
        if (migrate_send_rp_message_req_pages(mis, rb, offset) < 0) {
            error_report_msg("%s: send rp message failed for addr %p", "postcopy_sync_page_req",
                             reinterpret_cast<void*>(address));
        }
    }
}

int loadvm_postcopy_handle_resume(MigrationIncomingState* mis) {
    if (mis->state != int(MIGRATION_STATUS_POSTCOPY_RECOVER)) {
        error_report_msg("%s: illegal resume received", "loadvm_postcopy_handle_resume");
        return 0;
    }
    {
        LockGuard guard(mis->rp_mutex);
        mis->last_requested_block.clear();
    }
    migrate_set_state(&mis->state, int(MIGRATION_STATUS_POSTCOPY_RECOVER), int(MIGRATION_STATUS_POSTCOPY_ACTIVE));
    migrate_send_rp_resume_ack(mis, 1);
    postcopy_sync_page_req(mis);
    trace_loadvm_postcopy_handle_resume();
    // The fault thread paused while there was no return path; it may ask again now.
    zova_sem_post(&mis->postcopy_pause_sem_fault);
    if (migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_PREEMPT)) {
        // The source may resume before its channel of urgent pages has reached this side, or never connect it. The
        // loader of that channel finds none and waits again, and the channel wakes it when it comes.
        zova_sem_post(&mis->postcopy_pause_sem_fast_load);
    }
    return 0;
}

int loadvm_handle_recv_bitmap(MigrationIncomingState* mis, uint16_t len, ZOVAFile* f) {
    const size_t name_length = zova_peek_byte(f, 0);
    const std::string name = zova_get_counted_string(f);
    if (name.size() != name_length) {
        error_report_msg("%s: failed to read block name", "loadvm_handle_recv_bitmap");
        return -EINVAL;
    }
    if (const int error = zova_file_last_error(f)) {
        return error;
    }
    if (len != name.size() + 1) {
        error_report_msg("%s: invalid payload length (%d)", "loadvm_handle_recv_bitmap", int(len));
        return -EINVAL;
    }
    bool found = false;
    {
        RcuReadGuard rcu;
        found = ram_block_find_by_id(name) != nullptr;
    }
    if (!found) {
        error_report_msg("%s: block '%s' not found", "loadvm_handle_recv_bitmap", name.c_str());
        return -EINVAL;
    }
    migrate_send_rp_recv_bitmap(mis, name.c_str());
    trace_loadvm_handle_recv_bitmap(name);
    return 0;
}

int loadvm_handle_cmd_packaged(MigrationIncomingState* mis, ZOVAFile* f) {
    const uint32_t length = zova_file_get_be32(f);
    trace_loadvm_handle_cmd_packaged(length);
    if (const int error = zova_file_last_error(f)) {
        return error;
    }
    if (loading_package) {
        error_report_msg("CMD_PACKAGED: a packaged sub-stream inside another one is refused");
        return -EINVAL;
    }
    ZIOChannelBuffer* bioc = zio_channel_buffer_new(0);
    zio_channel_set_name(bioc, "migration-loadvm-buffer");
    const size_t got = loadvm_read_announced(f, bioc->data, length);
    bioc->capacity = bioc->data.size();
    if (got != length) {
        object_unref(bioc);
        const int error = zova_file_last_error(f);
        error_report_msg("CMD_PACKAGED: Buffer receive fail ret=%d length=%zu", error ? error : int(got),
                         size_t(length));
        return error < 0 ? error : -EAGAIN;
    }
    bioc->usage = length;
    trace_loadvm_handle_cmd_packaged_received(int(got));
    ZOVAFile* packf = zova_file_new_input(migration_channel_stream(bioc));
    loading_package = true;
    int ret = loadvm_state_main(packf);
    loading_package = false;
    if (ret == 0 && mis->have_listen_thread) {
        // The package began listening but ended without the run command: the guest would never run. The load fails,
        // and reads no more of the main stream, which the listen thread reads.
        error_report_msg("CMD_PACKAGED: postcopy listening began without a run command");
        ret = -EINVAL;
    }
    trace_loadvm_handle_cmd_packaged_main(ret);
    zova_fclose(packf);
    object_unref(bioc);
    return ret;
}

int loadvm_process_enable_colo(MigrationIncomingState* mis) {
    // Each enabling makes a copy of the whole of guest RAM: a stream gets one, and only an incoming migration's.
    if (mis->state != int(MIGRATION_STATUS_ACTIVE) || migration_incoming_colo_enabled()) {
        error_report_msg("COLO can be enabled once, at the start of an incoming migration");
        return -EINVAL;
    }
    int ret = migration_incoming_enable_colo();
    if (ret == 0) {
        ret = colo_init_ram_cache();
        if (ret != 0) {
            migration_incoming_disable_colo();
        }
    }
    return ret;
}

}  // namespace

void savevm_command_send(ZOVAFile* f, MigCmd command, uint16_t length, std::span<const uint8_t> data) {
    trace_savevm_command_send(unsigned(command), int(length));
    zova_file_put_byte(f, ZOVA_VM_COMMAND);
    zova_file_put_be16(f, command);
    zova_file_put_be16(f, length);
    zova_file_put_buffer(f, data.first(length));
    zova_fflush(f);
}

void savevm_send_open_return_path(ZOVAFile* f) {
    trace_savevm_send_open_return_path();
    savevm_command_send(f, MIG_CMD_OPEN_RETURN_PATH, 0, {});
}

void savevm_send_ping(ZOVAFile* f, uint32_t value) {
    trace_savevm_send_ping(value);
    const uint8_t data[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    savevm_command_send(f, MIG_CMD_PING, 4, data);
}

void zova_savevm_send_postcopy_advise(ZOVAFile* f) {
    trace_zova_savevm_send_postcopy_advise();
    if (!migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_RAM)) {
        savevm_command_send(f, MIG_CMD_POSTCOPY_ADVISE, 0, {});
        return;
    }
    std::vector<uint8_t> data;
    put_be64(&data, ram_pagesize_summary());
    put_be64(&data, TARGET_PAGE_SIZE);
    savevm_command_send(f, MIG_CMD_POSTCOPY_ADVISE, 16, data);
}

void savevm_send_postcopy_listen(ZOVAFile* f) {
    trace_savevm_send_postcopy_listen();
    savevm_command_send(f, MIG_CMD_POSTCOPY_LISTEN, 0, {});
}

void savevm_send_postcopy_run(ZOVAFile* f) {
    trace_savevm_send_postcopy_run();
    savevm_command_send(f, MIG_CMD_POSTCOPY_RUN, 0, {});
}

void savevm_send_postcopy_resume(ZOVAFile* f) {
    trace_savevm_send_postcopy_resume();
    savevm_command_send(f, MIG_CMD_POSTCOPY_RESUME, 0, {});
}

void savevm_send_colo_enable(ZOVAFile* f) {
    trace_savevm_send_colo_enable();
    savevm_command_send(f, MIG_CMD_ENABLE_COLO, 0, {});
}

int zova_savevm_send_packaged(ZOVAFile* f, std::span<const uint8_t> buffer) {
    if (buffer.size() > UINT32_MAX) {
        error_report_msg("%s: Unreasonably large packaged state: %zu", "zova_savevm_send_packaged", buffer.size());
        return -1;
    }
    const auto length = uint32_t(buffer.size());
    const uint8_t data[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
    trace_zova_savevm_send_packaged();
    savevm_command_send(f, MIG_CMD_PACKAGED, 4, data);
    zova_file_put_buffer(f, buffer);
    return 0;
}

void zova_savevm_send_postcopy_ram_discard(ZOVAFile* f, const char* name, uint16_t count, const uint64_t* starts,
                                           const uint64_t* lengths) {
    trace_zova_savevm_send_postcopy_ram_discard(name, unsigned(count));
    const size_t name_length = strlen(name);
    assert(name_length < 256);
    std::vector<uint8_t> data;
    data.push_back(0);  // the version
    data.push_back(uint8_t(name_length));
    data.insert(data.end(), name, name + name_length);
    data.push_back(0);
    for (uint16_t i = 0; i < count; ++i) {
        put_be64(&data, starts[i]);
        put_be64(&data, lengths[i]);
    }
    savevm_command_send(f, MIG_CMD_POSTCOPY_RAM_DISCARD, uint16_t(data.size()), data);
}

void savevm_send_recv_bitmap(ZOVAFile* f, const char* block_name) {
    trace_savevm_send_recv_bitmap(block_name);
    const size_t length = strlen(block_name);
    assert(length < 256);
    std::vector<uint8_t> data;
    data.push_back(uint8_t(length));
    data.insert(data.end(), block_name, block_name + length);
    savevm_command_send(f, MIG_CMD_RECV_BITMAP, uint16_t(data.size()), data);
}

int loadvm_process_command(ZOVAFile* f) {
    MigrationIncomingState* mis = migration_incoming_get_current();
    const uint16_t cmd = zova_file_get_be16(f);
    const uint16_t len = zova_file_get_be16(f);
    if (const int error = zova_file_last_error(f)) {
        return error;
    }
    if (cmd == MIG_CMD_INVALID || cmd >= MIG_CMD_MAX) {
        error_report_msg("MIG_CMD 0x%x unknown (len 0x%x)", unsigned(cmd), unsigned(len));
        return -EINVAL;
    }
    trace_loadvm_process_command(mig_cmd_name(cmd), unsigned(len));
    if (mig_cmd_args[cmd].len != VARIABLE_LENGTH && mig_cmd_args[cmd].len != len) {
        error_report_msg("%s received with bad length - expecting %zu, got %d", mig_cmd_name(cmd),
                         size_t(mig_cmd_args[cmd].len), int(len));
        return -ERANGE;
    }
    switch (MigCmd(cmd)) {
    case MIG_CMD_OPEN_RETURN_PATH: {
        LockGuard guard(mis->rp_mutex);
        if (mis->to_src_file) {
            error_report_msg("CMD_OPEN_RETURN_PATH called when RP already open");
            return 0;
        }
        mis->to_src_file = zova_file_get_return_path(f);
        if (!mis->to_src_file) {
            error_report_msg("CMD_OPEN_RETURN_PATH failed");
            return -1;
        }
        return 0;
    }
    case MIG_CMD_PING: {
        const uint32_t value = zova_file_get_be32(f);
        trace_loadvm_process_command_ping(value);
        if (!mis->to_src_file) {
            error_report_msg("CMD_PING (0x%x) received with no return path", value);
            return -1;
        }
        migrate_send_rp_pong(mis, value);
        return 0;
    }
    case MIG_CMD_PACKAGED: return loadvm_handle_cmd_packaged(mis, f);
    case MIG_CMD_POSTCOPY_ADVISE: return loadvm_postcopy_handle_advise(mis, len, f);
    case MIG_CMD_POSTCOPY_LISTEN: return loadvm_postcopy_handle_listen(mis);
    case MIG_CMD_POSTCOPY_RUN: return loadvm_postcopy_handle_run(mis);
    case MIG_CMD_POSTCOPY_RAM_DISCARD: return loadvm_postcopy_ram_handle_discard(mis, len, f);
    case MIG_CMD_POSTCOPY_RESUME: return loadvm_postcopy_handle_resume(mis);
    case MIG_CMD_RECV_BITMAP: return loadvm_handle_recv_bitmap(mis, len, f);
    case MIG_CMD_ENABLE_COLO: return loadvm_process_enable_colo(mis);
    case MIG_CMD_INVALID:
    case MIG_CMD_MAX: break;
    }
    return 0;
}

bool postcopy_pause_incoming(MigrationIncomingState* mis) {
    trace_postcopy_pause_incoming();
    assert(migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_RAM));
    LocalError why;
    ZOVAFile* f = nullptr;
    {
        // Taken out first, so that a migrate-pause on the monitor's out-of-band thread finds it whole or not at all.
        LockGuard guard(mis->file_lock);
        f = std::exchange(mis->from_src_file, nullptr);
    }
    if (f) {
        // Why it broke, which tells a pause on either side from a lost connection, is told with the pause.
        if (const int error = zova_file_get_error_obj(f, why.out()); !why) {
            error_set_errno_msg(why.out(), -error, "Error while loading the migration stream");
        }
        migration_file_unregister_yank(f);
        zova_file_shutdown(f, "%s", POSTCOPY_PAUSE_SHUTDOWN);
        zova_fclose(f);
    }
    {
        LockGuard guard(mis->rp_mutex);
        if (ZOVAFile* rp = mis->to_src_file) {
            zova_file_shutdown(rp, "%s", POSTCOPY_PAUSE_SHUTDOWN);
            zova_fclose(rp);
            mis->to_src_file = nullptr;
        }
    }
    if (ZOVAFile* fast = mis->postcopy_zovafile_dst) {
        zova_file_shutdown(fast, "%s", POSTCOPY_PAUSE_SHUTDOWN);
        LockGuard guard(mis->postcopy_prio_thread_mutex);
        migration_file_unregister_yank(fast);
        zova_fclose(fast);
        mis->postcopy_zovafile_dst = nullptr;
    }
    migrate_set_state(&mis->state, int(MIGRATION_STATUS_POSTCOPY_ACTIVE), int(MIGRATION_STATUS_POSTCOPY_PAUSED));
    // The fault thread learns that the return path is gone.
    postcopy_fault_thread_notify(mis);
    for (PostcopyAssemblyPage& page : mis->assembly_pages) {
        page.pages_received = 0;
        page.zero_only = true;
        page.host_page = nullptr;
    }
    if (why) {
        why.report();
    }
    error_report_msg("Detected IO failure for postcopy. Migration paused.");
    while (mis->state == int(MIGRATION_STATUS_POSTCOPY_PAUSED)) {
        zova_sem_wait(&mis->postcopy_pause_sem_dst);
    }
    trace_postcopy_pause_incoming_continued();
    return true;
}

void stream_commands_init() {
    savevm_hooks.handle_command = [](ZOVAFile* f) {
        const int ret = loadvm_process_command(f);
        trace_zova_loadvm_state_section_command(ret);
        return ret;
    };
    savevm_hooks.have_listen_thread = [] { return migration_incoming_get_current()->have_listen_thread; };
    savevm_hooks.main_thread_load_done = [] {
        zova_event_set(&migration_incoming_get_current()->main_thread_load_event);
    };
    savevm_hooks.postcopy_pause_incoming = [](ZOVAFile** f) {
        MigrationIncomingState* mis = migration_incoming_get_current();
        dirty_bitmap_mig_cancel_incoming();
        if (postcopy_incoming_state_get() != POSTCOPY_INCOMING_RUNNING ||
            !migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_RAM) || !postcopy_pause_incoming(mis)) {
            return false;
        }
        *f = mis->from_src_file;
        return true;
    };
}

size_t loadvm_read_announced(ZOVAFile* f, std::vector<uint8_t>& data, uint64_t length) {
    uint64_t got = 0;
    while (got < length) {
        const uint64_t want = std::min(length - got, std::max<uint64_t>(got, ANNOUNCED_FIRST_PIECE));
        if (data.size() < got + want) {
            data.resize(got + want);
        }
        const size_t piece = zova_file_get_buffer(f, std::span(data).subspan(got, want));
        got += piece;
        if (piece != want) {
            break;
        }
    }
    return got;
}

}  // namespace zova
