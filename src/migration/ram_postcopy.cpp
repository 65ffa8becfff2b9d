// The RAM pieces around postcopy's page transfer: the discard list of the source, releasing memory already sent,
// the channel of urgent pages, and the received bitmaps by which a broken postcopy migration recovers.

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <set>
#include <string>

#include "base/async/lock_guard.h"
#include "base/async/mutex.h"
#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/bitmap.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/vmstate/stream.h"
#include "base/zapi/enum.h"
#include "host/io/channel_tls.h"
#include "host/io/task.h"
#include "machine/memory/flatview.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/ram_discard_manager.h"
#include "machine/memory/target_page.h"
#include "migration/postcopy_ram.h"
#include "migration/stream_commands.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(postcopy_discard_send_finish, "%s mask words sent=%d in %d commands");
ZOVA_TRACE_EVENT(postcopy_discard_send_range, "%s:%lx/%lx");
ZOVA_TRACE_EVENT(postcopy_pause_fast_load, "");
ZOVA_TRACE_EVENT(postcopy_pause_fast_load_continued, "");
ZOVA_TRACE_EVENT(postcopy_preempt_new_channel, "");
ZOVA_TRACE_EVENT(postcopy_preempt_thread_entry, "");
ZOVA_TRACE_EVENT(postcopy_preempt_thread_exit, "");
ZOVA_TRACE_EVENT(postcopy_preempt_tls_handshake, "");
ZOVA_TRACE_EVENT(ram_dirty_bitmap_reload_begin, "%s");
ZOVA_TRACE_EVENT(ram_dirty_bitmap_reload_complete, "%s");
ZOVA_TRACE_EVENT(ram_dirty_bitmap_request, "%s");
ZOVA_TRACE_EVENT(ram_dirty_bitmap_sync_complete, "");
ZOVA_TRACE_EVENT(ram_dirty_bitmap_sync_start, "");
ZOVA_TRACE_EVENT(ram_dirty_bitmap_sync_wait, "");
ZOVA_TRACE_EVENT(ram_discard_range, "%s: start: %lx %zx");
ZOVA_TRACE_EVENT(ram_postcopy_send_discard_bitmap, "");
ZOVA_TRACE_EVENT(ram_state_resume_prepare, "%ld");

/// Ranges gathered into one discard command.
constexpr unsigned MAX_DISCARDS_PER_COMMAND = 12;

/// The end-of-section record of the "ram" section, which ends the destination's loader of urgent pages.
constexpr uint64_t RAM_SAVE_FLAG_EOS = 0x10;

/// What follows a received bitmap, so that a short or shifted one is noticed.
constexpr uint64_t RAMBLOCK_RECV_BITMAP_ENDING = 0x0123456789ABCDEFULL;

// The discard command being put together for one block. postcopy_discard_batch_start resets it,
// postcopy_discard_batch_range fills and sends it, and postcopy_discard_batch_finish sends what is
// left.
struct PostcopyDiscardState {
    // Borrowed, not copied: postcopy_each_ram_send_discard passes the block's own idstr and holds
    // its RCU read section until the batch is finished.
    const char* ramblock_name = nullptr;
    // The next free slot in both lists. Between calls it stays below MAX_DISCARDS_PER_COMMAND,
    // because a full command is sent at once and the index goes back to 0.
    uint16_t cur_entry = 0;
    // Both lists hold bytes, not pages; the shift is done as a range is added.
    uint64_t start_list[MAX_DISCARDS_PER_COMMAND] = {};
    uint64_t length_list[MAX_DISCARDS_PER_COMMAND] = {};
    // Goes up by one for each range, however many pages the range covers.
    unsigned nsentwords = 0;
    unsigned nsentcmds = 0;
};

// There is a single batch for the whole process, so batches must not nest or run in two threads at
// once.
PostcopyDiscardState pds;

// A block without a dirty bitmap is passed over too, which lets the callers use dirty_map.data()
// without a further check.
bool block_migrates(const RAMBlock* block) { return !ram_block_is_ignored(block) && !block->dirty_map.empty(); }

// Counts the pages in use, not max_length, by which ram_load_setup sizes receivedmap. The bitmap
// scans here take this as their end.
uint64_t block_pages(const RAMBlock* block) { return block->used_length >> TARGET_PAGE_BITS; }

/// The bytes of a received bitmap on the wire: whole 64-bit words.
uint64_t recv_bitmap_wire_size(uint64_t bits) { return (bitmap_words(bits) * 8); }

/// Makes every host page of a block with huge pages wholly dirty or wholly clean, since the destination can only
/// place and discard whole host pages.
void postcopy_chunk_hostpages_pass(RAMBlock* block) {
    // Target pages in one host page. The caller skips blocks where this would be 1, as they have
    // nothing to round.
    const uint64_t ratio = zova_ram_pagesize(block) / TARGET_PAGE_SIZE;
    const uint64_t pages = block_pages(block);
    uint64_t* map = block->dirty_map.data();
    uint64_t run_start = bits_find_next_set(map, pages, 0);
    while (run_start < pages) {
        uint64_t fixup_start = run_start;
        // A run that starts on a host page boundary can only be ragged at its end, so the first
        // clear page is what to look at. A run that starts inside a host page is ragged right
        // there, and fixup_start stays at run_start.
        if (run_start % ratio == 0) {
            fixup_start = bits_find_next_clear(map, pages, run_start + 1);
            // The run reaches the end of the block, so no clear page follows that would split a
            // host page.
            if (fixup_start >= pages) {
                break;
            }
        }
        // With a ratio of 4 and pages 4 to 9 dirty, run_start is 4 and fixup_start is 10. Since 10
        // % 4 is 2, host page 8 to 11 is made dirty, which adds pages 10 and 11, and the search
        // goes on at 12.
        if (fixup_start % ratio) {
            const uint64_t host_page = fixup_start - fixup_start % ratio;
            for (uint64_t page = host_page; page < host_page + ratio && page < pages; ++page) {
                // Only a bit that was clear raises the count of dirty pages; counting pages that
                // were already dirty would make the total drift from the bitmap.
                if (!test_and_set_bit(page, map)) {
                    ram_dirty_pages_add(1);
                }
            }
            run_start = host_page + ratio;
        } else {
            run_start = fixup_start;
        }
        run_start = bits_find_next_set(map, pages, run_start);
    }
}

// Sends each run of dirty pages as a range to discard, so that the destination drops copies that
// have gone stale. With 10 pages of which 2 to 4 and 9 are dirty, the ranges are (2, 3) and (9,
// 1), given as first page and length.
void postcopy_each_ram_send_discard(MigrationState* ms) {
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        if (!block_migrates(block)) {
            continue;
        }
        postcopy_discard_batch_start(ms, block->idstr.c_str());
        // This has to come before the scan below: it changes the bitmap, and the ranges sent must
        // already cover whole host pages.
        if (zova_ram_pagesize(block) != TARGET_PAGE_SIZE) {
            postcopy_chunk_hostpages_pass(block);
        }
        const uint64_t pages = block_pages(block);
        const uint64_t* map = block->dirty_map.data();
        for (uint64_t one = bits_find_next_set(map, pages, 0); one < pages;) {
            const uint64_t zero = bits_find_next_clear(map, pages, one + 1);
            postcopy_discard_batch_range(ms, one, std::min(zero, pages) - one);
            // The search starts after `zero`, which is known to be clear. A run that reached the
            // end of the block finishes the loop.
            one = zero >= pages ? pages : bits_find_next_set(map, pages, zero + 1);
        }
        postcopy_discard_batch_finish(ms);
    }
}

}  // namespace

void postcopy_discard_batch_start(MigrationState*, const char* name) {
    pds = PostcopyDiscardState{};
    pds.ramblock_name = name;
}

// Takes pages and stores bytes: with 4 KiB pages, start 3 and length 2 become 0x3000 and 0x2000.
// The range that fills the last slot sends the command, so there is room again for the next call.
void postcopy_discard_batch_range(MigrationState* ms, uint64_t start, uint64_t length) {
    trace_postcopy_discard_send_range(pds.ramblock_name, start, length);
    pds.start_list[pds.cur_entry] = start << TARGET_PAGE_BITS;
    pds.length_list[pds.cur_entry] = length << TARGET_PAGE_BITS;
    pds.nsentwords++;
    if (++pds.cur_entry == MAX_DISCARDS_PER_COMMAND) {
        zova_savevm_send_postcopy_ram_discard(ms->to_dst_file, pds.ramblock_name, pds.cur_entry, pds.start_list,
                                              pds.length_list);
        pds.nsentcmds++;
        pds.cur_entry = 0;
    }
}

// Sends the incomplete last command, if there is one. A block with 30 ranges takes three commands,
// of 12, 12 and 6; one with exactly 12 was already sent in full, and a block with no dirty page
// sends none.
void postcopy_discard_batch_finish(MigrationState* ms) {
    if (pds.cur_entry) {
        zova_savevm_send_postcopy_ram_discard(ms->to_dst_file, pds.ramblock_name, pds.cur_entry, pds.start_list,
                                              pds.length_list);
        pds.nsentcmds++;
    }
    trace_postcopy_discard_send_finish(pds.ramblock_name, int(pds.nsentwords), int(pds.nsentcmds));
}

void ram_postcopy_send_discard_bitmap(MigrationState* ms) {
    // Brings the dirty bitmap up to date first. A page written since the last sync would otherwise
    // be missing from the discards, and the destination would keep its old contents.
    ram_bitmap_sync_and_reset_search();
    postcopy_each_ram_send_discard(ms);
    trace_ram_postcopy_send_discard_bitmap();
}

// Walks the clear runs of the dirty bitmap, the pages with nothing left to send, and drops their
// memory on this side. With 8 pages of which 3 and 4 are dirty, it discards pages 0 to 2 and then
// 5 to 7.
void ram_release_migrated_memory(MigrationState*) {
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        if (!block_migrates(block)) {
            continue;
        }
        const uint64_t pages = block_pages(block);
        const uint64_t* map = block->dirty_map.data();
        for (uint64_t clear = bits_find_next_clear(map, pages, 0); clear < pages;) {
            const uint64_t set = bits_find_next_set(map, pages, clear + 1);
            const uint64_t end = std::min(set, pages);
            ram_discard_range(block->idstr.c_str(), clear << TARGET_PAGE_BITS, (end - clear) << TARGET_PAGE_BITS);
            clear = end >= pages ? pages : bits_find_next_clear(map, pages, end + 1);
        }
    }
}

// The start is compared with used_length before the subtraction, which therefore can't wrap, and
// start + length is never formed, as that sum could overflow. In a block of 0x8000 bytes, start
// 0x6000 with length 0x3000 is refused because only 0x2000 bytes remain. Start and length must
// both be multiples of the target page size.
int ram_discard_range(const char* name, uint64_t start, size_t length) {
    trace_ram_discard_range(name, start, length);
    RcuReadGuard rcu;
    RAMBlock* block = ram_block_find_by_id(name);
    if (!block) {
        error_report_msg("ram_discard_range: Failed to find block '%s'", name);
        return -1;
    }
    // The range comes from the peer: it must lie in the block before any bit is touched.
    if (length == 0 || start >= block->used_length || length > block->used_length - start ||
        (start | length) & ~TARGET_PAGE_MASK) {
        error_report_msg("ram_discard_range: Bad range %" PRIx64 "/%zx for block '%s'", start, length, name);
        return -1;
    }
    // Pages that are dropped no longer count as received; otherwise postcopy would never ask for
    // them again. The map is empty where no load has set it up, as when the source releases its
    // own memory.
    if (!block->receivedmap.empty()) {
        bitmap_clear(block->receivedmap.data(), int64_t(start >> TARGET_PAGE_BITS),
                     int64_t(length >> TARGET_PAGE_BITS));
    }
    return ram_block_discard_range(block, start, length);
}

// Writes the bitmap's size in bytes, the bitmap and the end mark, in the order in which
// ram_dirty_bitmap_reload reads them. An unknown block gives -1 with nothing written.
int64_t ramblock_recv_bitmap_send(ZOVAFile* f, const char* block_name) {
    RcuReadGuard rcu;
    RAMBlock* block = ram_block_find_by_id(block_name);
    if (!block) {
        error_report_msg("%s: invalid block name: %s", "ramblock_recv_bitmap_send", block_name);
        return -1;
    }
    const uint64_t bits = block->postcopy_len >> TARGET_PAGE_BITS;
    // 64 spare bits, so that the last word may be whole.
    std::vector<uint64_t> words(bitmap_words(bits + 64), 0);
    // Without a received bitmap the words stay zero, which tells the source that nothing arrived
    // and makes it send the whole block again.
    if (!block->receivedmap.empty()) {
        bitmap_copy_words(words.data(), block->receivedmap.data(),
                          std::min<uint64_t>(bits, block->receivedmap.size() * BITS_PER_WORD));
    }
    const uint64_t size = recv_bitmap_wire_size(bits);
    zova_file_put_be64(f, size);
    for (uint64_t i = 0; i < size / 8; ++i) {
        uint64_t word = words[i];
        // Little-endian words on the wire, whatever this host is.
        uint8_t bytes[8];
        for (int b = 0; b < 8; ++b) {
            bytes[b] = uint8_t(word >> (8 * b));
        }
        zova_file_put_buffer(f, bytes);
    }
    zova_file_put_be64(f, RAMBLOCK_RECV_BITMAP_ENDING);
    zova_fflush(f);
    if (const int error = zova_file_last_error(f)) {
        return error;
    }
    // Counts the bitmap and the end mark but not the leading size: 1000 pages take 16 words, or
    // 128 bytes, and give 136.
    return int64_t(size + 8);
}

namespace {

/// The blocks whose received bitmap the source asked for and has not had yet. The wait for the bitmaps counts
/// one answer for each request: an answer for another block, or a second one for a block, would end it early, and
/// the source would resume with a bitmap not reloaded while the return path still writes one.
struct BitmapRequests {
    // Guards `names`, which the migration side fills while the return path's thread takes names
    // out.
    ZovaMutex lock;
    std::set<std::string> names;
};

BitmapRequests& bitmap_requests() {
    static BitmapRequests requests;
    return requests;
}

}  // namespace

void ram_dirty_bitmap_request(MigrationState* s, RAMBlock* block) {
    {
        BitmapRequests& requests = bitmap_requests();
        LockGuard guard(requests.lock);
        // The name goes in before the command is sent. An answer could otherwise arrive first and
        // be refused as not asked for.
        requests.names.insert(block->idstr);
    }
    savevm_send_recv_bitmap(s->to_dst_file, block->idstr.c_str());
    trace_ram_dirty_bitmap_request(block->idstr);
}

// Turns the destination's received bitmap into this block's dirty bitmap. The dirty bitmap is left
// alone until the whole answer has been read and checked, so a malformed one can't leave it half
// replaced.
int ram_dirty_bitmap_reload(MigrationState* s, RAMBlock* block) {
    ZOVAFile* file = s->from_dst_file;
    trace_ram_dirty_bitmap_reload_begin(block->idstr);
    if (s->state != int(MIGRATION_STATUS_POSTCOPY_RECOVER)) {
        error_report_msg("%s: incorrect state %s", "ram_dirty_bitmap_reload",
                         zapi_enum_name(MigrationStatus(s->state.load())));
        return -EINVAL;
    }
    {
        BitmapRequests& requests = bitmap_requests();
        LockGuard guard(requests.lock);
        // Looking up and removing the name is one step under the lock, so a request can be
        // answered only once.
        if (!requests.names.erase(block->idstr)) {
            error_report_msg("%s: ramblock '%s' bitmap was not asked for", "ram_dirty_bitmap_reload",
                             block->idstr.c_str());
            return -EINVAL;
        }
    }
    const uint64_t bits = block_pages(block);
    const uint64_t expected = recv_bitmap_wire_size(bits);
    const uint64_t size = zova_file_get_be64(file);
    // The size must match exactly, and is checked before it is used to allocate the buffer. Both
    // sides must therefore agree on the block's length.
    if (size != expected) {
        error_report_msg("%s: ramblock '%s' bitmap size mismatch (0x%" PRIx64 " != 0x%" PRIx64 ")",
                         "ram_dirty_bitmap_reload", block->idstr.c_str(), size, expected);
        return -EINVAL;
    }
    std::vector<uint8_t> bytes(size);
    const size_t got = zova_file_get_buffer(file, bytes);
    const uint64_t end_mark = zova_file_get_be64(file);
    // One check covers the bitmap and the end mark, both read by now; the mark means nothing if
    // the stream failed.
    if (const int error = zova_file_last_error(file); error || got != size) {
        error_report_msg("%s: read bitmap failed for ramblock '%s': %d (size 0x%" PRIx64 ", got: 0x%" PRIx64 ")",
                         "ram_dirty_bitmap_reload", block->idstr.c_str(), error, size, uint64_t(got));
        return -EIO;
    }
    if (end_mark != RAMBLOCK_RECV_BITMAP_ENDING) {
        error_report_msg("%s: ramblock '%s' end mark incorrect: 0x%" PRIx64, "ram_dirty_bitmap_reload",
                         block->idstr.c_str(), end_mark);
        return -EINVAL;
    }
    // What did not arrive must be sent again.
    std::vector<uint64_t> received(bitmap_words(bits), 0);
    for (uint64_t i = 0; i < received.size(); ++i) {
        uint64_t word = 0;
        for (int b = 0; b < 8; ++b) {
            word |= uint64_t(bytes[i * 8 + size_t(b)]) << (8 * b);
        }
        received[i] = word;
    }
    if (block->dirty_map.size() < received.size()) {
        block->dirty_map.assign(received.size(), 0);
    }
    // With 5 pages of which 0 to 2 arrived, received is 0b00111 and the dirty bits become 0b11000.
    // The mask that follows keeps just the low 5 bits of that word.
    bitmap_complement(block->dirty_map.data(), received.data(), bits);
    // The bits past the block's end are no pages.
    if (bits % BITS_PER_WORD) {
        block->dirty_map[bits / BITS_PER_WORD] &= ~(~uint64_t{0} << (bits % BITS_PER_WORD));
    }
    // What a discard manager holds discarded is never sent, received or not.
    if (Object* manager = block->mr ? memory_region_discard_manager(block->mr) : nullptr) {
        const MemoryRegionSection section{.size = block->mr->size, .mr = block->mr};
        ram_discard_manager_replay_discarded(manager, section, [block, bits](const MemoryRegionSection& part) {
            const uint64_t first = part.offset_within_region >> TARGET_PAGE_BITS;
            const uint64_t count = uint64_t(part.size) >> TARGET_PAGE_BITS;
            // A discarded part may start or reach past the pages in use, so it is skipped or cut
            // at `bits`.
            if (first < bits) {
                bitmap_clear(block->dirty_map.data(), int64_t(first), int64_t(std::min(count, bits - first)));
            }
        });
    }
    trace_ram_dirty_bitmap_reload_complete(block->idstr);
    // Posted last, so that ram_resume_prepare wakes to a finished dirty bitmap.
    zova_sem_post(&s->rp_sem);
    return 0;
}

// Asks for the received bitmap of each migrating block, waits until all are reloaded, and then
// recounts the dirty pages. The wait is outside the RCU read section, which would otherwise stay
// open until the peer has answered.
int ram_resume_prepare(void*, MigrationState* s) {
    trace_ram_dirty_bitmap_sync_start();
    int ramblock_count = 0;
    {
        BitmapRequests& requests = bitmap_requests();
        LockGuard guard(requests.lock);
        // Forgets requests left from an earlier recovery that broke off, so that they can't let an
        // unexpected answer through.
        requests.names.clear();
    }
    {
        RcuReadGuard rcu;
        for (RAMBlock* block : ram_blocks()) {
            if (!block_migrates(block)) {
                continue;
            }
            ram_dirty_bitmap_request(s, block);
            ++ramblock_count;
        }
    }
    trace_ram_dirty_bitmap_sync_wait();
    // Each bitmap is reloaded by the return path's thread, which posts once for each.
    while (ramblock_count--) {
        zova_sem_wait(&s->rp_sem);
    }
    trace_ram_dirty_bitmap_sync_complete();
    // The reloads overwrite whole bitmaps without adjusting the count of dirty pages, so it is
    // taken afresh.
    const uint64_t pages = ram_dirty_pages_recount();
    trace_ram_state_resume_prepare(int64_t(pages));
    return 0;
}

// The channel of urgent pages.

namespace {

// Runs when the connection attempt ends, and again after a TLS handshake. Each attempt posts
// postcopy_preempt_sem once, at its final outcome: the branch that starts a handshake returns
// without posting, since the second run will do so.
void postcopy_preempt_send_channel_done(ZIOTask* task, void*) {
    auto* ioc = static_cast<ZIOChannel*>(static_cast<void*>(zio_task_get_source(task)));
    MigrationState* s = migrate_get_current();
    LocalError err;
    if (!zio_task_propagate_error(task, err.out()) && migration_channel_needs_tls(ioc)) {
        // Urgent pages must not go in the clear: the channel is upgraded first, and this runs again with the
        // TLS channel once its handshake completes.
        if (ZIOChannelTLS* tls = migration_tls_client_new(ioc, s->hostname.c_str(), err.out())) {
            trace_postcopy_preempt_tls_handshake();
            zio_channel_set_name(tls, "migration-tls-preempt");
            zio_channel_tls_handshake(tls, postcopy_preempt_send_channel_done, nullptr, nullptr, nullptr);
            object_unref(tls);
            return;
        }
    }
    if (err) {
        migrate_set_error(s, err.get());
    } else {
        migration_channel_register_yank(ioc);
        // The stream is published under file_lock, and before the post below, so the waiter finds
        // it in place.
        LockGuard guard(s->file_lock);
        s->postcopy_zovafile_src = zova_file_new_output(migration_channel_stream(ioc));
        trace_postcopy_preempt_new_channel();
    }
    // Whoever waits learns the outcome from whether the stream exists.
    zova_sem_post(&s->postcopy_preempt_sem);
}

}  // namespace

// Only starts the connection; success here doesn't mean that the channel exists.
// postcopy_preempt_wait_channel gives the outcome.
int postcopy_preempt_setup(MigrationState* s, Error** errp) {
    if (!migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_PREEMPT)) {
        return 0;
    }
    if (!s->multi_channel) {
        error_set_msg(errp, "Postcopy preempt is not supported as current migration stream does not support "
                            "multi-channels.");
        return -1;
    }
    socket_send_channel_create(postcopy_preempt_send_channel_done, nullptr);
    return 0;
}

// Uses up the one post of a channel attempt, so it must follow a postcopy_preempt_setup that
// returned 0, once for each attempt. Without the capability it returns at once.
int postcopy_preempt_wait_channel(MigrationState* s) {
    if (!migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_PREEMPT)) {
        return 0;
    }
    zova_sem_wait(&s->postcopy_preempt_sem);
    return s->postcopy_zovafile_src ? 0 : -1;
}

void postcopy_preempt_end_stream(MigrationState* s) {
    if (ZOVAFile* f = s->postcopy_zovafile_src) {
        // A record with offset 0 and this flag makes ram_load_postcopy return 0, on which
        // postcopy_preempt_thread leaves its loop. The flush keeps the record from waiting in the
        // buffer.
        zova_file_put_be64(f, RAM_SAVE_FLAG_EOS);
        zova_fflush(f);
    }
}

void postcopy_preempt_new_channel(MigrationIncomingState* mis, ZOVAFile* f) {
    zova_file_set_blocking(f, true);
    // Must be set before the post below, as the woken loader reads this pointer straight away.
    mis->postcopy_zovafile_dst = f;
    trace_postcopy_preempt_new_channel();
    // A recovery that resumed before this channel came left its loader waiting for it.
    if (mis->state == int(MIGRATION_STATUS_POSTCOPY_ACTIVE)) {
        zova_sem_post(&mis->postcopy_pause_sem_fast_load);
    }
}

// Loads urgent pages until the source ends the stream. The mutex is held while loading and
// released only while waiting for a new channel, so whoever holds it knows that this thread is not
// using the stream.
void postcopy_preempt_thread(MigrationIncomingState* mis) {
    trace_postcopy_preempt_thread_entry();
    RcuThreadGuard rcu_thread;
    zova_sem_post(&mis->thread_ready_sem);
    {
        LockGuard guard(mis->postcopy_prio_thread_mutex);
        for (;;) {
            // A channel that has not come yet is treated like a broken one: the thread goes to
            // wait, and postcopy_preempt_new_channel can wake it.
            const int ret =
                mis->postcopy_zovafile_dst ? ram_load_postcopy(mis->postcopy_zovafile_dst, RAM_CHANNEL_POSTCOPY) : -EIO;
            if (ret == 0) {
                break;
            }
            // The channel broke: wait until recovery brings a new one.
            trace_postcopy_pause_fast_load();
            {
                UnlockGuard unlocked(mis->postcopy_prio_thread_mutex);
                zova_sem_wait(&mis->postcopy_pause_sem_fast_load);
            }
            trace_postcopy_pause_fast_load_continued();
        }
    }
    trace_postcopy_preempt_thread_exit();
}

}  // namespace zova
