// The return path: messages from the destination to the source on the stream opposite to the main one. The
// destination reports its end, answers pings, asks for pages and acknowledges recovery; the source reads them in
// its "return path" thread, which never takes the big lock.

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/vmstate/stream.h"
#include "machine/memory/ram_block.h"
#include "migration/migration.h"
#include "migration/postcopy_ram.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(migrate_send_rp_message, "%d: len %d");
ZOVA_TRACE_EVENT(migrate_send_rp_recv_bitmap, "block '%s' size 0x%" PRIx64);
ZOVA_TRACE_EVENT(postcopy_page_req_add, "new page req %p total %d");
ZOVA_TRACE_EVENT(source_return_path_thread_entry, "");
ZOVA_TRACE_EVENT(source_return_path_thread_end, "");
ZOVA_TRACE_EVENT(source_return_path_thread_bad_end, "");
ZOVA_TRACE_EVENT(source_return_path_thread_loop_top, "");
ZOVA_TRACE_EVENT(source_return_path_thread_pong, "0x%x");
ZOVA_TRACE_EVENT(source_return_path_thread_shut, "0x%x");
ZOVA_TRACE_EVENT(source_return_path_thread_resume_ack, "%d");
ZOVA_TRACE_EVENT(migrate_handle_rp_req_pages, "in %s at 0x%zx len 0x%zx");
ZOVA_TRACE_EVENT(migrate_pause, "");
ZOVA_TRACE_EVENT(postcopy_pause_return_path, "");
ZOVA_TRACE_EVENT(postcopy_pause_return_path_continued, "");

/// The largest payload of a return-path message.
constexpr uint16_t RP_MAX_LENGTH = 512;

struct RpMessageArgs {
    int len;
    const char* name;
};

constexpr int RP_VARIABLE_LENGTH = -1;

constexpr RpMessageArgs rp_cmd_args[] = {
    {RP_VARIABLE_LENGTH, "INVALID"},
    {4, "SHUT"},
    {4, "PONG"},
    {RP_VARIABLE_LENGTH, "REQ_PAGES_ID"},
    {12, "REQ_PAGES"},
    {RP_VARIABLE_LENGTH, "RECV_BITMAP"},
    {4, "RESUME_ACK"},
};
static_assert(std::size(rp_cmd_args) == MIG_RP_MSG_MAX);

int migrate_send_rp_be32(MigrationIncomingState* mis, MigRpMessageType type, uint32_t value) {
    uint8_t data[4];
    store_be<uint32_t>(data, value);
    return migrate_send_rp_message(mis, type, 4, data);
}

void mark_bad(MigrationState* s) { s->rp_error = true; }

void migrate_handle_rp_req_pages(MigrationState* s, const char* rbname, uint64_t start, uint64_t len) {
    trace_migrate_handle_rp_req_pages(rbname ? rbname : "", start, len);
    const uint64_t page_size = zova_real_host_page_size();
    if ((start | len) & (page_size - 1)) {
        error_report_msg("%s: Misaligned page request, start: %" PRIx64 " len: %zd", "migrate_handle_rp_req_pages",
                         start, ssize_t(len));
        mark_bad(s);
        return;
    }
    if (ram_save_queue_pages(rbname, start, len)) {
        mark_bad(s);
    }
}

int migrate_handle_rp_recv_bitmap(MigrationState* s, const char* block_name) {
    RcuReadGuard rcu;
    RAMBlock* block = ram_block_find_by_id(block_name);
    if (!block) {
        error_report_msg("%s: invalid block name '%s'", "migrate_handle_rp_recv_bitmap", block_name);
        return -EINVAL;
    }
    return ram_dirty_bitmap_reload(s, block);
}

int migrate_handle_rp_resume_ack(MigrationState* s, uint32_t value) {
    trace_source_return_path_thread_resume_ack(int(value));
    if (value != MIGRATION_RESUME_ACK_VALUE) {
        error_report_msg("%s: illegal resume_ack value %u", "migrate_handle_rp_resume_ack", value);
        return -1;
    }
    migrate_set_state(&s->state, int(MIGRATION_STATUS_POSTCOPY_RECOVER), int(MIGRATION_STATUS_POSTCOPY_ACTIVE));
    zova_sem_post(&s->rp_sem);
    return 0;
}

/// Drops the stream that comes from the destination, so that a broken one is not read again. The channel of urgent
/// pages goes the other way and belongs to the migration thread, which may be writing to it still: it closes that
/// stream itself.
void migration_release_dst_files(MigrationState* s) {
    if (ZOVAFile* file = migration_take_stream(s, &MigrationState::from_dst_file)) {
        zova_fclose(file);
    }
}

/// A broken return path in postcopy: a write of urgent pages that the broken connection holds up fails at once, and
/// the migration thread then pauses as well, for the return path's reason.
void migration_shutdown_urgent_stream(MigrationState* s, const Error* why) {
    LockGuard guard(s->file_lock);
    if (s->postcopy_zovafile_src) {
        zova_file_shutdown(s->postcopy_zovafile_src, "%s", error_message_text(why));
    }
}

/// With rp_mutex held.
int migrate_send_rp_message_locked(MigrationIncomingState* mis, MigRpMessageType type, uint16_t len, const void* data) {
    trace_migrate_send_rp_message(int(type), int(len));
    if (!mis->to_src_file) {
        return -EIO;
    }
    zova_file_put_be16(mis->to_src_file, uint16_t(type));
    zova_file_put_be16(mis->to_src_file, len);
    zova_file_put_buffer(mis->to_src_file, {static_cast<const uint8_t*>(data), len});
    zova_fflush(mis->to_src_file);
    return zova_file_last_error(mis->to_src_file);
}

}  // namespace

int migrate_send_rp_message(MigrationIncomingState* mis, MigRpMessageType type, uint16_t len, const void* data) {
    LockGuard guard(mis->rp_mutex);
    return migrate_send_rp_message_locked(mis, type, len, data);
}

void migrate_send_rp_shut(MigrationIncomingState* mis, uint32_t value) {
    migrate_send_rp_be32(mis, MIG_RP_MSG_SHUT, value);
}

void migrate_send_rp_pong(MigrationIncomingState* mis, uint32_t value) {
    migrate_send_rp_be32(mis, MIG_RP_MSG_PONG, value);
}

void migrate_send_rp_resume_ack(MigrationIncomingState* mis, uint32_t value) {
    migrate_send_rp_be32(mis, MIG_RP_MSG_RESUME_ACK, value);
}

int migrate_send_rp_message_req_pages(MigrationIncomingState* mis, RAMBlock* rb, uint64_t start) {
    uint8_t bufc[12 + 1 + 255];
    store_be<uint64_t>(bufc, start);
    store_be<uint32_t>(bufc + 8, uint32_t(zova_ram_pagesize(rb)));
    // The block is remembered by its name, which is what the source knows it by: another block made later at the
    // same address must still be named.
    LockGuard guard(mis->rp_mutex);
    if (!rb->idstr.empty() && rb->idstr == mis->last_requested_block) {
        return migrate_send_rp_message_locked(mis, MIG_RP_MSG_REQ_PAGES, 12, bufc);
    }
    const size_t length = rb->idstr.size();
    bufc[12] = uint8_t(length);
    memcpy(bufc + 13, rb->idstr.data(), length);
    mis->last_requested_block = rb->idstr;
    return migrate_send_rp_message_locked(mis, MIG_RP_MSG_REQ_PAGES_ID, uint16_t(13 + length), bufc);
}

int migrate_send_rp_req_pages(MigrationIncomingState* mis, RAMBlock* rb, uint64_t start, uint64_t haddr) {
    const uintptr_t aligned = uintptr_t(haddr) & ~uintptr_t(zova_ram_pagesize(rb) - 1);
    bool received = false;
    {
        LockGuard guard(mis->page_request_mutex);
        received = ramblock_recv_bitmap_test_byte_offset(rb, start);
        if (!received && mis->page_requested.insert(aligned).second) {
            // Counted until the page is placed, so that recovery can ask again.
            mis->page_requested_count++;
            trace_postcopy_page_req_add(reinterpret_cast<void*>(aligned), mis->page_requested_count);
        }
    }
    // A page that came meanwhile needs no request; the fault is woken by its placing.
    if (received) {
        return 0;
    }
    return migrate_send_rp_message_req_pages(mis, rb, start);
}

void migrate_send_rp_recv_bitmap(MigrationIncomingState* mis, const char* block_name) {
    if (mis->state != int(MIGRATION_STATUS_POSTCOPY_RECOVER)) {
        error_report_msg("%s: MSG_RP_RECV_BITMAP only used for recovery", "migrate_send_rp_recv_bitmap");
        return;
    }
    const size_t length = strlen(block_name);
    uint8_t buf[1 + 255];
    buf[0] = uint8_t(length);
    memcpy(buf + 1, block_name, length);
    migrate_send_rp_message(mis, MIG_RP_MSG_RECV_BITMAP, uint16_t(length + 1), buf);
    // The bitmap follows the message on the same stream, before any other message.
    LockGuard guard(mis->rp_mutex);
    if (mis->to_src_file) {
        const int64_t sent = ramblock_recv_bitmap_send(mis->to_src_file, block_name);
        trace_migrate_send_rp_recv_bitmap(block_name, uint64_t(sent));
    }
}

bool source_return_path_process_message(MigrationState* s, ZOVAFile* rp, bool* done) {
    const uint16_t header_type = zova_file_get_be16(rp);
    const uint16_t header_len = zova_file_get_be16(rp);
    if (zova_file_last_error(rp)) {
        mark_bad(s);
        return false;
    }
    if (header_type >= MIG_RP_MSG_MAX || header_type == MIG_RP_MSG_INVALID) {
        error_report_msg("RP: Received invalid message 0x%04x length 0x%04x", unsigned(header_type),
                         unsigned(header_len));
        mark_bad(s);
        return false;
    }
    const RpMessageArgs& args = rp_cmd_args[header_type];
    if ((args.len != RP_VARIABLE_LENGTH && header_len != args.len) || header_len > RP_MAX_LENGTH) {
        error_report_msg("RP: Received '%s' message (0x%04x) withincorrect length %d expecting %zu", args.name,
                         unsigned(header_type), int(header_len), size_t(args.len));
        mark_bad(s);
        return false;
    }
    uint8_t buf[RP_MAX_LENGTH + 1];
    const size_t got = zova_file_get_buffer(rp, std::span(buf).first(header_len));
    if (got != header_len) {
        error_report_msg("RP: Failed reading data for message 0x%04x read %d expected %d", unsigned(header_type),
                         int(got), int(header_len));
        mark_bad(s);
        return false;
    }
    switch (MigRpMessageType(header_type)) {
    case MIG_RP_MSG_SHUT: {
        const uint32_t sibling_error = load_be<uint32_t>(buf);
        trace_source_return_path_thread_shut(sibling_error);
        if (sibling_error) {
            error_report_msg("RP: Sibling indicated error %d", int(sibling_error));
            mark_bad(s);
        }
        // The destination is done: nothing more comes.
        *done = true;
        return false;
    }
    case MIG_RP_MSG_PONG: trace_source_return_path_thread_pong(load_be<uint32_t>(buf)); return true;
    case MIG_RP_MSG_REQ_PAGES:
        migrate_handle_rp_req_pages(s, nullptr, load_be<uint64_t>(buf), load_be<uint32_t>(buf + 8));
        return !s->rp_error;
    case MIG_RP_MSG_REQ_PAGES_ID: {
        size_t expected = 12 + 1;
        if (header_len >= expected) {
            const uint64_t start = load_be<uint64_t>(buf);
            const uint32_t len = load_be<uint32_t>(buf + 8);
            const size_t name_length = buf[12];
            expected += name_length;
            if (header_len == expected) {
                const std::string name(reinterpret_cast<const char*>(buf + 13), name_length);
                migrate_handle_rp_req_pages(s, name.c_str(), start, len);
                return !s->rp_error;
            }
        }
        error_report_msg("RP: Req_Page_id with length %d expecting %zd", int(header_len), ssize_t(expected));
        mark_bad(s);
        return false;
    }
    case MIG_RP_MSG_RECV_BITMAP: {
        if (header_len < 1) {
            error_report_msg("%s: missing block name", "source_return_path_thread");
            mark_bad(s);
            return false;
        }
        const std::string name(reinterpret_cast<const char*>(buf + 1), std::min<size_t>(buf[0], header_len - 1));
        if (migrate_handle_rp_recv_bitmap(s, name.c_str())) {
            mark_bad(s);
            return false;
        }
        return true;
    }
    case MIG_RP_MSG_RESUME_ACK:
        if (migrate_handle_rp_resume_ack(s, load_be<uint32_t>(buf))) {
            mark_bad(s);
            return false;
        }
        return true;
    case MIG_RP_MSG_INVALID:
    case MIG_RP_MSG_MAX: break;
    }
    return true;
}

void source_return_path_thread(MigrationState* s) {
    RcuThreadGuard rcu_thread;
    trace_source_return_path_thread_entry();
    for (;;) {
        ZOVAFile* rp = s->from_dst_file;
        bool done = false;
        while (!s->rp_error && rp && zova_file_last_error(rp) == 0 && migration_is_setup_or_active(s->state)) {
            trace_source_return_path_thread_loop_top();
            if (!source_return_path_process_message(s, rp, &done)) {
                break;
            }
        }
        if (!done && rp && zova_file_last_error(rp) && migration_in_postcopy()) {
            // The connection broke in postcopy: wait for recovery to bring a new one.
            LocalError why;
            zova_file_error_with_reason(rp, why.out(), "Stream shut down as the return path failed");
            migration_release_dst_files(s);
            migration_shutdown_urgent_stream(s, why.get());
            trace_postcopy_pause_return_path();
            zova_sem_wait(&s->postcopy_pause_rp_sem);
            trace_postcopy_pause_return_path_continued();
            s->rp_error = false;
            continue;
        }
        if (!done && rp && zova_file_last_error(rp)) {
            trace_source_return_path_thread_bad_end();
            mark_bad(s);
        }
        break;
    }
    trace_source_return_path_thread_end();
    migration_release_dst_files(s);
}

int open_return_path_on_source(MigrationState* s, bool create_thread) {
    ZOVAFile* rp = zova_file_get_return_path(s->to_dst_file);
    if (!rp) {
        return -1;
    }
    {
        LockGuard guard(s->file_lock);
        s->from_dst_file = rp;
    }
    if (!create_thread) {
        // The thread that is already there picks the new stream up.
        return 0;
    }
    zova_thread_create(
        &s->rp_thread, "return path", [s] { source_return_path_thread(s); }, ZOVA_THREAD_JOINABLE);
    s->rp_thread_created = true;
    return 0;
}

int await_return_path_close_on_source(MigrationState* s) {
    if (!s->rp_thread_created) {
        return 0;
    }
    {
        LockGuard guard(s->file_lock);
        // A stream that failed gets no SHUT: the thread must not wait for one.
        if (s->to_dst_file && zova_file_last_error(s->to_dst_file) && s->from_dst_file) {
            zova_file_shutdown(s->from_dst_file, "Stream shut down as the outgoing stream failed");
            s->rp_error = true;
        }
    }
    zova_thread_join(&s->rp_thread);
    s->rp_thread_created = false;
    return s->rp_error ? -1 : 0;
}

namespace {

constexpr char MIGRATE_PAUSE_SHUTDOWN[] = "Stream shut down by migrate-pause";

}  // namespace

void zmp_migrate_pause(Error** errp) {
    MigrationState* ms = migrate_get_current();
    MigrationIncomingState* mis = migration_incoming_get_current();
    trace_migrate_pause();
    if (ms->state == int(MIGRATION_STATUS_POSTCOPY_ACTIVE)) {
        LockGuard guard(ms->file_lock);
        if (!ms->to_dst_file || zova_file_shutdown(ms->to_dst_file, "%s", MIGRATE_PAUSE_SHUTDOWN) < 0) {
            error_set_msg(errp, "Failed to pause source migration");
        }
        return;
    }
    if (mis->state == int(MIGRATION_STATUS_POSTCOPY_ACTIVE)) {
        // The listen thread may be closing the stream as it pauses or ends: it takes the stream out under the
        // same lock first.
        LockGuard guard(mis->file_lock);
        if (!mis->from_src_file || zova_file_shutdown(mis->from_src_file, "%s", MIGRATE_PAUSE_SHUTDOWN) < 0) {
            error_set_msg(errp, "Failed to pause destination migration");
        }
        return;
    }
    error_set_msg(errp, "migrate-pause is currently only supported during postcopy-active state");
}

}  // namespace zova
