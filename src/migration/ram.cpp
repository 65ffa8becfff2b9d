// The "ram" section: guest RAM sent page by page while the guest runs, then what it dirtied meanwhile, the urgent
// pages that postcopy asks for, and the section's registration with the loading side's handlers.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/bottom_half.h"
#include "base/async/clock.h"
#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/bitmap.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/util/never_destroyed.h"
#include "base/util/zero_test.h"
#include "base/vmstate/precopy.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/stream.h"
#include "machine/cpu/cpu_throttle.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/runstate.h"
#include "migration/block_migration.h"
#include "migration/migration.h"
#include "migration/multifd.h"
#include "migration/postcopy_ram.h"
#include "migration/ram_compress.h"
#include "migration/ram_flags.h"
#include "migration/ram_load.h"
#include "migration/ram_write_tracking.h"
#include "migration/xbzrle.h"

namespace zova {

RAMStats ram_counters;

void ram_counters_reset() {
    for (std::atomic<uint64_t>* counter :
         {&ram_counters.transferred, &ram_counters.duplicate, &ram_counters.normal, &ram_counters.dirty_sync_count,
          &ram_counters.precopy_bytes, &ram_counters.downtime_bytes, &ram_counters.dirty_pages_rate,
          &ram_counters.multifd_bytes, &ram_counters.dirty_sync_missed_zero_copy, &ram_counters.postcopy_requests,
          &ram_counters.postcopy_bytes}) {
        *counter = 0;
    }
    xbzrle_counters_reset();
    compression_counters_reset();
}

void ram_count_missed_zero_copy() { ram_counters.dirty_sync_missed_zero_copy++; }

void ram_count_transferred(uint64_t bytes) {
    ram_counters.transferred += bytes;
    if (runstate_running()) {
        ram_counters.precopy_bytes += bytes;
    } else if (migration_in_postcopy()) {
        ram_counters.postcopy_bytes += bytes;
    } else {
        ram_counters.downtime_bytes += bytes;
    }
}

namespace {

ZOVA_TRACE_EVENT(migration_bitmap_clear_dirty, "rb %s start 0x%lx size 0x%lx page 0x%lx");
ZOVA_TRACE_EVENT(migration_bitmap_sync_start, "");
ZOVA_TRACE_EVENT(migration_bitmap_sync_end, "dirty_pages %lu");
ZOVA_TRACE_EVENT(migration_throttle, "");
ZOVA_TRACE_EVENT(ram_save_iterate_big_wait, "big wait: %lu milliseconds, %d iterations");
ZOVA_TRACE_EVENT(ram_save_page, "%s: offset: 0x%lx host: %p");
ZOVA_TRACE_EVENT(ram_save_queue_pages, "%s: start: 0x%zx len: 0x%zx");
ZOVA_TRACE_EVENT(get_queued_page, "%s/0x%lx page_abs=0x%lx");
ZOVA_TRACE_EVENT(get_queued_page_not_dirty, "%s/0x%lx page_abs=0x%lx");
ZOVA_TRACE_EVENT(postcopy_preempt_hit, "ramblock %s offset 0x%lx");
ZOVA_TRACE_EVENT(postcopy_preempt_reset_channel, "");
ZOVA_TRACE_EVENT(postcopy_preempt_restored, "ramblock %s offset 0x%lx");
ZOVA_TRACE_EVENT(postcopy_preempt_send_host_page, "ramblock %s offset 0x%lx");
ZOVA_TRACE_EVENT(postcopy_preempt_switch_channel, "%d");
ZOVA_TRACE_EVENT(postcopy_preempt_triggered, "during sending ramblock %s offset 0x%lx");

/// Drops a reference that a page request held on its block's owner. The last one ends a device that was unplugged
/// meanwhile, which must wait until the read section in which the sender still uses the block (and its region) has
/// ended, and must happen under the big lock: after a grace period, the main loop drops it.
void ram_page_request_owner_release(Object* owner) {
    if (owner) {
        AioContext* main_context = zova_get_aio_context();
        call_rcu([owner, main_context] {
            aio_bh_schedule_once(
                main_context, [owner] { object_unref(owner); }, "ram_page_request_release");
        });
    }
}

/// A page range that the destination asked for in postcopy. It holds a reference on the owner of the block's
/// region, so that the block stays while the request waits, even if its device goes meanwhile.
struct RamPageRequest {
    RamPageRequest() = default;
    RamPageRequest(RAMBlock* block, uint64_t start, uint64_t length)
        : rb(block), offset(start), len(length), owner(block->mr ? block->mr->owner : nullptr) {
        object_ref(owner);
    }
    RamPageRequest(const RamPageRequest&) = delete;
    RamPageRequest& operator=(const RamPageRequest&) = delete;
    RamPageRequest(RamPageRequest&& other) noexcept
        : rb(other.rb), offset(other.offset), len(other.len), owner(std::exchange(other.owner, nullptr)) {}
    RamPageRequest& operator=(RamPageRequest&& other) noexcept {
        if (this != &other) {
            ram_page_request_owner_release(std::exchange(owner, std::exchange(other.owner, nullptr)));
            rb = other.rb;
            offset = other.offset;
            len = other.len;
        }
        return *this;
    }
    ~RamPageRequest() { ram_page_request_owner_release(owner); }

    RAMBlock* rb = nullptr;
    uint64_t offset = 0;
    uint64_t len = 0;
    Object* owner = nullptr;
};

/// What the sending side keeps between passes.
struct RamState {
    uint64_t migration_dirty_pages = 0;
    RAMBlock* last_seen_block = nullptr;
    uint64_t last_page = 0;
    RAMBlock* sent_block = nullptr;
    bool active = false;
    /// From the second pass over RAM on, pages in the cache go as differences.
    bool xbzrle_active = false;
    /// Set by completion: XBZRLE then neither fills nor updates its cache.
    bool final_stage = false;

    // The statistics period, about a second long, over which the rates are measured.
    int64_t period_start_ms = 0;
    uint64_t period_dirty_pages = 0;
    uint64_t period_start_bytes = 0;  ///< Transferred bytes when the period began.
    uint32_t high_dirty_periods = 0;
    uint64_t period_pages_sent = 0;
    uint64_t pages_sent = 0;
    uint64_t period_xbzrle_misses = 0;
    uint64_t period_xbzrle_pages = 0;
    uint64_t period_xbzrle_bytes = 0;
    uint64_t period_compress_busy = 0;
    uint64_t period_compressed_bytes = 0;
    uint64_t period_compressed_pages = 0;
    /// The name of the block that a request without a name refers to. A name, not the block: the block may go
    /// between two requests.
    std::string request_block;

    // A huge page whose sending gave way to urgent pages, to be finished next.
    RAMBlock* preempt_block = nullptr;
    uint64_t preempt_page = 0;
    bool preempted = false;
    /// The channel that page records go to: 0 the main one, 1 the preemption channel.
    int channel = RAM_CHANNEL_PRECOPY;
};

RamState ram_state;
/// Guards the dirty bitmaps and the dirty page count against the balloon's free page hints.
ZovaMutex bitmap_lock;

/// The urgent pages, served before the bitmap's. Filled by the return path's thread, and never destroyed,
/// since that thread may still add to them while another thread exits.
ZovaMutex request_lock;
std::deque<RamPageRequest>& requests() {
    static NeverDestroyed<std::deque<RamPageRequest>> value;
    return *value;
}

std::atomic<bool> requests_pending = false;

bool ram_block_ignored(const RAMBlock* block) {
    return !ram_block_is_migratable(block) ||
           (migrate_capability(MIGRATION_CAPABILITY_X_IGNORE_SHARED) && ram_block_is_shared(block));
}

uint64_t block_pages(const RAMBlock* block) { return block->used_length >> TARGET_PAGE_BITS; }

bool page_is_zero(const uint8_t* page) { return buffer_is_all_zero(page, TARGET_PAGE_SIZE); }

/// Pages go to the compression threads during the first pass only: later ones are sent as differences.
bool compression_in_use(const RamState* rs) {
    return migrate_capability(MIGRATION_CAPABILITY_COMPRESS) && !rs->xbzrle_active;
}

void migration_update_rates(RamState* rs, int64_t now) {
    const int64_t period = now - rs->period_start_ms;
    ram_counters.dirty_pages_rate = rs->period_dirty_pages * 1000 / uint64_t(std::max<int64_t>(period, 1));
    const uint64_t pages = rs->pages_sent - rs->period_pages_sent;
    if (pages == 0) {
        return;
    }
    if (migrate_capability(MIGRATION_CAPABILITY_XBZRLE)) {
        const uint64_t misses = xbzrle_counters.cache_miss;
        const uint64_t xbzrle_pages = xbzrle_counters.pages;
        const uint64_t xbzrle_bytes = xbzrle_counters.bytes;
        xbzrle_counters.cache_miss_rate = double(misses - rs->period_xbzrle_misses) / double(pages);
        const uint64_t encoded = xbzrle_bytes - rs->period_xbzrle_bytes;
        const uint64_t hits = xbzrle_pages - rs->period_xbzrle_pages;
        xbzrle_counters.encoding_rate = hits && encoded ? double(hits * TARGET_PAGE_SIZE) / double(encoded) : 0;
        rs->period_xbzrle_misses = misses;
        rs->period_xbzrle_pages = xbzrle_pages;
        rs->period_xbzrle_bytes = xbzrle_bytes;
    }
    if (migrate_capability(MIGRATION_CAPABILITY_COMPRESS)) {
        const uint64_t busy = compression_counters.busy;
        compression_counters.busy_rate = double(busy - rs->period_compress_busy) / double(pages);
        rs->period_compress_busy = busy;
        const uint64_t bytes = compression_counters.compressed_size;
        if (bytes != rs->period_compressed_bytes) {
            const uint64_t compressed = compression_counters.pages;
            compression_counters.compression_rate =
                double((compressed - rs->period_compressed_pages) * TARGET_PAGE_SIZE) /
                double(bytes - rs->period_compressed_bytes);
            rs->period_compressed_pages = compressed;
            rs->period_compressed_bytes = bytes;
        }
    }
}

/// Slows the guest down one step more: to the initial percentage, then by the increment, or with tail-slow by
/// what the period's figures say is enough.
void mig_throttle_guest_down(uint64_t bytes_dirty_period, uint64_t bytes_dirty_threshold) {
    const MigrationParameters& p = migrate_get_current()->parameters;
    const uint64_t initial = *p.cpu_throttle_initial;
    const uint64_t increment = *p.cpu_throttle_increment;
    const uint64_t max = *p.max_cpu_throttle;
    if (!cpu_throttle_is_on()) {
        cpu_throttle_set_percent(int(initial));
        return;
    }
    const uint64_t current = uint64_t(cpu_throttle_get_percent());
    uint64_t step = increment;
    if (*p.cpu_throttle_tailslow) {
        const uint64_t now_free = 100 - current;
        const auto ideal = uint64_t(double(now_free) * (double(bytes_dirty_threshold) / double(bytes_dirty_period)));
        step = std::min(increment, now_free - std::min(ideal, now_free));
    }
    cpu_throttle_set_percent(int(std::min(current + step, max)));
}

/// With auto-converge, two periods that dirtied more than the threshold share of what was sent slow the guest.
void migration_trigger_throttle(RamState* rs) {
    const uint64_t threshold = *migrate_get_current()->parameters.throttle_trigger_threshold;
    const uint64_t bytes_xfer_period = ram_counters.transferred - rs->period_start_bytes;
    const uint64_t bytes_dirty_period = rs->period_dirty_pages * TARGET_PAGE_SIZE;
    const uint64_t bytes_dirty_threshold = ((bytes_xfer_period * threshold) >> 2) / 25;
    if (!migrate_capability(MIGRATION_CAPABILITY_AUTO_CONVERGE) || blk_mig_bulk_active()) {
        return;
    }
    if (bytes_dirty_period > bytes_dirty_threshold && ++rs->high_dirty_periods >= 2) {
        trace_migration_throttle();
        rs->high_dirty_periods = 0;
        mig_throttle_guest_down(bytes_dirty_period, bytes_dirty_threshold);
    }
}

/// Brings what the guest wrote since the last pass into the blocks' bitmaps.
void migration_bitmap_sync(RamState* rs) {
    trace_migration_bitmap_sync_start();
    memory_global_dirty_log_sync_all();
    LockGuard bitmap_guard(bitmap_lock);
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        if (ram_block_ignored(block) || block->dirty_map.empty()) {
            continue;
        }
        const uint64_t pages = block_pages(block);
        std::vector<uint64_t> words(bitmap_words(pages));
        ram_dirty_words_take(block->offset, DIRTY_MEMORY_MIGRATION, words);
        tlb_reset_dirty_range_all(block->offset, block->used_length);
        for (size_t i = 0; i < words.size(); ++i) {
            const uint64_t fresh = words[i] & ~block->dirty_map[i];
            rs->migration_dirty_pages += uint64_t(std::popcount(fresh));
            rs->period_dirty_pages += uint64_t(std::popcount(fresh));
            block->dirty_map[i] |= words[i];
        }
        // Bits beyond the block's end came with the last word; they are no pages.
        if (pages % BITS_PER_WORD) {
            const uint64_t tail = ~uint64_t{0} << (pages % BITS_PER_WORD);
            const uint64_t beyond = uint64_t(std::popcount(block->dirty_map.back() & tail));
            rs->migration_dirty_pages -= beyond;
            rs->period_dirty_pages -= std::min(beyond, rs->period_dirty_pages);
            block->dirty_map.back() &= ~tail;
        }
        // The listeners' own logs are cleared chunk by chunk, just before the first page of a chunk is sent.
        if (!block->clear_map.empty() && pages) {
            bitmap_set(block->clear_map.data(), 0, int64_t(((pages - 1) >> block->clear_shift) + 1));
        }
    }
    memory_global_after_dirty_log_sync_all();
    ram_counters.dirty_sync_count++;
    trace_migration_bitmap_sync_end(rs->period_dirty_pages);
    const int64_t now = zova_clock_now_ms(ZovaClockType::Realtime);
    if (rs->period_start_ms == 0) {
        rs->period_start_ms = now;
    }
    if (now > rs->period_start_ms + 1000) {
        migration_trigger_throttle(rs);
        migration_update_rates(rs, now);
        rs->period_pages_sent = rs->pages_sent;
        rs->period_start_ms = now;
        rs->period_dirty_pages = 0;
        rs->period_start_bytes = ram_counters.transferred;
    }
    if (migrate_capability(MIGRATION_CAPABILITY_EVENTS)) {
        zapi_event_emit_migration_pass(int64_t(ram_counters.dirty_sync_count.load()));
    }
}

/// A sync that tells the precopy notifiers before and after: the balloon stops its hints around it.
void migration_bitmap_sync_precopy(RamState* rs) {
    LocalError err;
    if (precopy_notify_all(PRECOPY_NOTIFY_BEFORE_BITMAP_SYNC, err.out())) {
        err.report();
    }
    migration_bitmap_sync(rs);
    if (precopy_notify_all(PRECOPY_NOTIFY_AFTER_BITMAP_SYNC, err.out())) {
        err.report();
    }
}

/// Writes a page record's header word, and the block's name unless it is the block of the last record. Returns
/// its length.
size_t save_page_header(RamState* rs, ZOVAFile* f, RAMBlock* block, uint64_t offset) {
    if (block == rs->sent_block) {
        offset |= RAM_SAVE_FLAG_CONTINUE;
    }
    zova_file_put_be64(f, offset);
    if (offset & RAM_SAVE_FLAG_CONTINUE) {
        return 8;
    }
    zova_put_counted_string(f, block->idstr);
    rs->sent_block = block;
    return 8 + 1 + block->idstr.size();
}

/// Clears the listeners' log of the chunk that holds `page`, if that was postponed at the last sync.
void migration_clear_memory_region_dirty_bitmap(RAMBlock* block, uint64_t page) {
    if (block->clear_map.empty()) {
        return;
    }
    const uint8_t shift = block->clear_shift;
    if (!test_and_clear_bit(page >> shift, block->clear_map.data())) {
        return;
    }
    assert(shift >= 6);
    const uint64_t size = uint64_t{1} << (TARGET_PAGE_BITS + shift);
    const uint64_t start = (page << TARGET_PAGE_BITS) & ~(size - 1);
    trace_migration_bitmap_clear_dirty(block->idstr.c_str(), start, size, page);
    memory_region_log_clear_range(block->mr, start, size);
}

/// The chunk size of the postponed log clear, from "x-clear-bitmap-shift", kept within what works.
uint8_t clear_bitmap_shift() {
    constexpr unsigned min = 6;
    constexpr unsigned max = 31;
    const unsigned shift = migrate_get_current()->clear_bitmap_shift;
    if (shift > max) {
        error_report_msg("clear_bitmap_shift (%u) too big, using max value (%u)", shift, max);
        return max;
    }
    if (shift < min) {
        error_report_msg("clear_bitmap_shift (%u) too small, using min value (%u)", shift, min);
        return min;
    }
    return uint8_t(shift);
}

/// Sends a page as a difference to the copy of it sent before. Returns 1 when that was sent, 0 when the page did
/// not change and -1 when it must go plainly, from `*data`. Under the XBZRLE lock.
int save_xbzrle_page(RamState* rs, ZOVAFile* f, RAMBlock* block, uint64_t offset, const uint8_t** data) {
    const XbzrlePage page =
        xbzrle_prepare_page(block->offset + offset, *data, ram_counters.dirty_sync_count, rs->final_stage);
    *data = page.data;
    if (page.result != 1) {
        return page.result;
    }
    const size_t header = save_page_header(rs, f, block, offset | RAM_SAVE_FLAG_XBZRLE);
    zova_file_put_byte(f, ENCODING_FLAG_XBZRLE);
    zova_file_put_be16(f, uint16_t(page.encoded.size()));
    zova_file_put_buffer(f, page.encoded);
    xbzrle_count_sent(header, page.encoded.size());
    ram_count_transferred(header + page.encoded.size() + 3);
    return 1;
}

/// Whether a page goes back to the host once it is sent: with release-ram, during postcopy.
bool releasing_sent_pages() { return migrate_capability(MIGRATION_CAPABILITY_RELEASE_RAM) && migration_in_postcopy(); }

/// Sends one page and clears its bit: compressed, as a zero page, over multifd, as a difference or plainly.
/// Returns 0, or -1 when multifd cannot take the page.
int ram_save_page(RamState* rs, ZOVAFile* f, RAMBlock* block, uint64_t page) {
    migration_clear_memory_region_dirty_bitmap(block, page);
    clear_bit(page, block->dirty_map.data());
    rs->migration_dirty_pages--;
    rs->pages_sent++;
    const uint64_t offset = page << TARGET_PAGE_BITS;
    const uint8_t* host = block->host + offset;
    const bool compressing = compression_in_use(rs);
    if (compressing) {
        // The first page of a block names it on this thread, so that the workers' records can all continue it.
        if (block != rs->sent_block) {
            compress_flush(f);
        } else if (compress_hand_off(f, block, offset) == 1) {
            return 0;
        } else {
            compression_counters.busy++;
        }
    }
    if (page_is_zero(host)) {
        save_page_header(rs, f, block, offset | RAM_SAVE_FLAG_ZERO);
        zova_file_put_byte(f, 0);
        ram_counters.duplicate++;
        ram_count_transferred(9);
        if (releasing_sent_pages()) {
            ram_discard_range(block->idstr.c_str(), offset, TARGET_PAGE_SIZE);
        }
        if (!compressing && rs->xbzrle_active) {
            LockGuard guard(xbzrle_lock());
            xbzrle_cache_zero_page(block->offset + offset, ram_counters.dirty_sync_count);
        }
        return 0;
    }
    if (migrate_capability(MIGRATION_CAPABILITY_MULTIFD)) {
        if (multifd_queue_page(f, block, offset) < 0) {
            return -1;
        }
        ram_counters.normal++;
        return 0;
    }
    trace_ram_save_page(block->idstr.c_str(), offset, static_cast<const void*>(host));
    const bool xbzrle = migrate_capability(MIGRATION_CAPABILITY_XBZRLE);
    std::optional<LockGuard<ZovaMutex>> xbzrle_guard;
    bool tried = false;
    const uint8_t* data = host;
    if (xbzrle) {
        xbzrle_guard.emplace(xbzrle_lock());
        if (rs->xbzrle_active) {
            tried = true;
            const int result = save_xbzrle_page(rs, f, block, offset, &data);
            if (result >= 0) {
                return 0;
            }
        }
    }
    save_page_header(rs, f, block, offset | RAM_SAVE_FLAG_PAGE);
    if (tried && !rs->final_stage) {
        // The cached copy changes with the next difference: it cannot wait in the queue.
        zova_file_put_buffer(f, {data, TARGET_PAGE_SIZE});
    } else {
        zova_file_put_buffer_async(f, {data, TARGET_PAGE_SIZE}, releasing_sent_pages());
    }
    ram_counters.normal++;
    ram_count_transferred(TARGET_PAGE_SIZE + 8);
    return 0;
}

/// Past the end of the block list: a pass over RAM ended.
void ram_pass_ended(RamState* rs, ZOVAFile* f) {
    if (compression_in_use(rs)) {
        compress_flush(f);
    }
    if (migrate_capability(MIGRATION_CAPABILITY_XBZRLE)) {
        rs->xbzrle_active = true;
    }
}

/// Sends the dirty pages of the host page that holds `page`. A write-protected block gets its protection off
/// that host page once the page is on its way, which lets the guest's writer go on.
/// Whether urgent pages take the preemption channel now.
bool ram_preempt_active() {
    return migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_PREEMPT) && migration_in_postcopy();
}

/// The stream of `channel`, switching to it first: a record continues the block of its own channel only.
ZOVAFile* ram_select_channel(RamState* rs, ZOVAFile* main, int channel) {
    if (rs->channel != channel) {
        rs->channel = channel;
        rs->sent_block = nullptr;
        trace_postcopy_preempt_switch_channel(channel);
    }
    ZOVAFile* fast = migrate_get_current()->postcopy_zovafile_src;
    return channel == RAM_CHANNEL_POSTCOPY && fast ? fast : main;
}

/// After an iteration and at completion: page records go to the main stream again.
void ram_reset_channel(RamState* rs) {
    if (ram_preempt_active() && rs->channel != RAM_CHANNEL_PRECOPY) {
        rs->channel = RAM_CHANNEL_PRECOPY;
        rs->sent_block = nullptr;
        trace_postcopy_preempt_reset_channel();
    }
}

/// Whether the bulk sending of a huge page gives way to urgent pages that wait.
bool ram_should_break_huge_page(RAMBlock* block, bool urgent) {
    return !urgent && migrate_get_current()->postcopy_preempt_break_huge &&
           zova_ram_pagesize(block) != TARGET_PAGE_SIZE && ram_preempt_active() && requests_pending.load();
}

/// Result of ram_save_host_page when urgent pages interrupted it.
constexpr int RAM_HOST_PAGE_PREEMPTED = 1;

/// `urgent`: the page was asked for, and goes on the preemption channel when there is one. A bulk page may be
/// interrupted for urgent ones: it is noted in the state and RAM_HOST_PAGE_PREEMPTED returned.
int ram_save_host_page(RamState* rs, ZOVAFile* f, RAMBlock* block, uint64_t page, bool urgent) {
    const uint64_t per_host_page = std::max<uint64_t>(1, zova_ram_pagesize(block) >> TARGET_PAGE_BITS);
    const uint64_t first = page - page % per_host_page;
    const uint64_t end = std::min(first + per_host_page, block_pages(block));
    if (ram_preempt_active()) {
        f = ram_select_channel(rs, f, urgent ? RAM_CHANNEL_POSTCOPY : RAM_CHANNEL_PRECOPY);
        trace_postcopy_preempt_send_host_page(block->idstr.c_str(), page << TARGET_PAGE_BITS);
    }
    for (uint64_t p = std::max(first, page); p < end; ++p) {
        if (ram_should_break_huge_page(block, urgent)) {
            rs->preempt_block = block;
            rs->preempt_page = p;
            rs->preempted = true;
            trace_postcopy_preempt_triggered(block->idstr.c_str(), p << TARGET_PAGE_BITS);
            return RAM_HOST_PAGE_PREEMPTED;
        }
        if (test_bit(p, block->dirty_map.data()) && ram_save_page(rs, f, block, p) < 0) {
            return -1;
        }
    }
    if (urgent && ram_preempt_active()) {
        zova_fflush(f);
    }
    if (block->flags & RAM_UF_WRITEPROTECT) {
        zova_fflush(f);
        return ram_write_tracking_unprotect(block, first << TARGET_PAGE_BITS, (end - first) << TARGET_PAGE_BITS);
    }
    return 0;
}

/// The next urgent page that is still dirty: one the destination asked for, or one the guest wants to write while
/// a background snapshot tracks its writes.
bool ram_get_urgent_page(RamState* rs, RAMBlock** block, uint64_t* page) {
    while (requests_pending.load()) {
        // The caller's read section keeps the block once the request that held it is gone.
        RamPageRequest request;
        {
            LockGuard guard(request_lock);
            if (requests().empty()) {
                requests_pending = false;
                break;
            }
            RamPageRequest& head = requests().front();
            if (head.len > TARGET_PAGE_SIZE) {
                request.rb = head.rb;
                request.offset = head.offset;
                request.len = TARGET_PAGE_SIZE;
                head.offset += TARGET_PAGE_SIZE;
                head.len -= TARGET_PAGE_SIZE;
            } else {
                request = std::move(head);
                requests().pop_front();
                migration_consume_urgent_request();
            }
        }
        const uint64_t p = request.offset >> TARGET_PAGE_BITS;
        if (request.rb->dirty_map.empty() || !test_bit(p, request.rb->dirty_map.data())) {
            trace_get_queued_page_not_dirty(request.rb->idstr, request.offset, p);
            continue;
        }
        trace_get_queued_page(request.rb->idstr, request.offset, p);
        *block = request.rb;
        *page = p;
        // The interrupted huge page holds this one: it is finished now, from where it stopped.
        if (rs->preempted && rs->preempt_block == request.rb) {
            const uint64_t host_page = zova_ram_pagesize(request.rb);
            const uint64_t preempt_offset = rs->preempt_page << TARGET_PAGE_BITS;
            if (request.offset - request.offset % host_page == preempt_offset - preempt_offset % host_page) {
                trace_postcopy_preempt_hit(request.rb->idstr.c_str(), request.offset);
                *page = rs->preempt_page;
                rs->preempted = false;
            }
        }
        return true;
    }
    uint64_t offset = 0;
    if (migrate_capability(MIGRATION_CAPABILITY_BACKGROUND_SNAPSHOT) && ram_write_tracking_poll_fault(block, &offset)) {
        *page = offset >> TARGET_PAGE_BITS;
        return true;
    }
    return false;
}

/// Sends the urgent pages there are now. With postcopy preemption they go on their own channel, past the bulk
/// of the main stream.
void ram_save_urgent_pages(RamState* rs, ZOVAFile* f) {
    RAMBlock* block = nullptr;
    uint64_t page = 0;
    while (zova_file_last_error(f) == 0 && ram_get_urgent_page(rs, &block, &page)) {
        if (ram_save_host_page(rs, f, block, page, true) < 0) {
            zova_file_set_error(f, -1);
        }
    }
}

/// Where the bulk search goes on: the interrupted huge page first, if the urgent pages did not finish it.
bool ram_take_preempted(RamState* rs, RAMBlock* block, uint64_t* page) {
    if (!rs->preempted) {
        return false;
    }
    trace_postcopy_preempt_restored(rs->preempt_block->idstr.c_str(), rs->preempt_page << TARGET_PAGE_BITS);
    rs->preempted = false;
    if (rs->preempt_block != block) {
        // Another block's page: it is found again by the search, its bits still set.
        return false;
    }
    *page = rs->preempt_page;
    return true;
}

/// Sends dirty pages from where the last pass stopped, while `more` allows. Returns whether any was left.
template <class More>
bool ram_find_and_save(RamState* rs, ZOVAFile* f, More more) {
    LockGuard bitmap_guard(bitmap_lock);
    RcuReadGuard rcu;
    ram_save_urgent_pages(rs, f);
    const std::span<RAMBlock* const> blocks = ram_blocks();
    if (blocks.empty()) {
        return false;
    }
    size_t index = 0;
    while (index < blocks.size() && blocks[index] != rs->last_seen_block) {
        ++index;
    }
    if (index == blocks.size()) {
        index = 0;
        rs->last_page = 0;
    }
    // Round the block list once, and the first block again from its start.
    for (size_t step = 0; step <= blocks.size() && rs->migration_dirty_pages; ++step) {
        RAMBlock* block = blocks[(index + step) % blocks.size()];
        if (ram_block_ignored(block) || block->dirty_map.empty()) {
            rs->last_page = 0;
            if ((index + step + 1) % blocks.size() == 0) {
                ram_pass_ended(rs, f);
            }
            continue;
        }
        const uint64_t pages = block_pages(block);
        uint64_t page = rs->last_page;
        while ((page = bits_find_next_set(block->dirty_map.data(), pages, page)) < pages) {
            if (!more()) {
                rs->last_seen_block = block;
                rs->last_page = page;
                return true;
            }
            if (ram_save_host_page(rs, f, block, page, false) < 0) {
                zova_file_set_error(f, -1);
                rs->last_seen_block = block;
                rs->last_page = page + 1;
                return true;
            }
            ++page;
            ram_save_urgent_pages(rs, f);
            ram_take_preempted(rs, block, &page);
        }
        rs->last_page = 0;
        rs->last_seen_block = blocks[(index + step + 1) % blocks.size()];
        if ((index + step + 1) % blocks.size() == 0) {
            ram_pass_ended(rs, f);
        }
    }
    if (rs->migration_dirty_pages == 0) {
        // Nothing is left before the end of the list either: the search would go round and find nothing.
        ram_pass_ended(rs, f);
    }
    return rs->migration_dirty_pages != 0;
}

int ram_save_setup(void*, ZOVAFile* f) {
    RamState* rs = &ram_state;
    *rs = RamState{};
    ram_counters.transferred = ram_counters.duplicate = ram_counters.normal = 0;
    ram_counters.dirty_sync_count = 0;
    if (compress_workers_start() < 0) {
        return -1;
    }
    if (migrate_capability(MIGRATION_CAPABILITY_XBZRLE) &&
        xbzrle_init(*migrate_get_current()->parameters.xbzrle_cache_size) < 0) {
        compress_workers_stop();
        return -1;
    }
    {
        BigLockGuard big_lock;
        {
            RcuReadGuard rcu;
            const uint8_t shift = ram_bytes_total() ? clear_bitmap_shift() : 0;
            for (RAMBlock* block : ram_blocks()) {
                if (ram_block_ignored(block)) {
                    continue;
                }
                const uint64_t pages = block_pages(block);
                block->dirty_map.assign(bitmap_words(pages), 0);
                bitmap_set(block->dirty_map.data(), 0, int64_t(pages));
                rs->migration_dirty_pages += pages;
                block->clear_shift = shift;
                block->clear_map.assign(bitmap_words(((pages + (uint64_t{1} << shift) - 1) >> shift)), 0);
            }
        }
        rs->active = true;
        // A background snapshot tracks the guest's writes by write protection, not in the dirty log.
        if (!migrate_capability(MIGRATION_CAPABILITY_BACKGROUND_SNAPSHOT)) {
            memory_global_dirty_log_start(GLOBAL_DIRTY_MIGRATION);
            // The first pass sends everything, so what was written before it is already counted.
            migration_bitmap_sync_precopy(rs);
        }
    }

    zova_file_put_be64(f, ram_bytes_total() | RAM_SAVE_FLAG_MEM_SIZE);
    {
        RcuReadGuard rcu;
        for (RAMBlock* block : ram_blocks()) {
            if (!ram_block_is_migratable(block)) {
                continue;
            }
            zova_put_counted_string(f, block->idstr);
            zova_file_put_be64(f, block->used_length);
            // Postcopy places whole host pages, so both sides must agree on the size of those of huge blocks.
            if (migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_RAM) &&
                block->page_size != zova_real_host_page_size()) {
                zova_file_put_be64(f, block->page_size);
            }
            // Shared memory is not sent: the destination checks that it maps it at the same address.
            if (migrate_capability(MIGRATION_CAPABILITY_X_IGNORE_SHARED)) {
                zova_file_put_be64(f, block->mr->addr);
            }
        }
    }
    // Without the big lock: the channels that this waits for are connected by the main loop.
    if (multifd_send_sync_main(f) < 0) {
        return -1;
    }
    zova_file_put_be64(f, RAM_SAVE_FLAG_EOS);
    zova_fflush(f);
    return zova_file_last_error(f);
}

int ram_save_iterate(void*, ZOVAFile* f) {
    RamState* rs = &ram_state;
    // The disks go first while they are copied for the first time.
    // The clock is read every 64 pages; after 50 ms the iteration ends, so that the migration thread can look
    // at the bandwidth and the pending size again.
    const int64_t start = zova_clock_now_ms(ZovaClockType::Realtime);
    int passes = 0;
    bool stopped_early = false;
    const auto more = [&] {
        if (zova_file_rate_limit(f)) {
            return false;
        }
        if ((passes++ & 63) == 0) {
            const int64_t waited = zova_clock_now_ms(ZovaClockType::Realtime) - start;
            if (waited > 50) {
                trace_ram_save_iterate_big_wait(uint64_t(waited), passes);
                stopped_early = true;
                return false;
            }
        }
        return true;
    };
    const bool left = blk_mig_bulk_active() || ram_find_and_save(rs, f, more) || stopped_early;
    if (compression_in_use(rs)) {
        compress_flush(f);
    }
    ram_reset_channel(rs);
    if (migration_is_setup_or_active(migrate_get_current()->state)) {
        if (multifd_send_sync_main(f) < 0) {
            return -1;
        }
        zova_file_put_be64(f, RAM_SAVE_FLAG_EOS);
        zova_fflush(f);
        ram_count_transferred(8);
    }
    if (const int error = zova_file_last_error(f)) {
        return error;
    }
    return left ? 0 : 1;
}

int ram_save_complete(void*, ZOVAFile* f) {
    RamState* rs = &ram_state;
    rs->final_stage = true;
    // A COLO checkpoint follows a migration whose end the destination's loader took as the end of the block it
    // knew: the first page names its block again. In a migration's own completion it only costs the name once.
    rs->sent_block = nullptr;
    // In postcopy the guest stopped here long ago; what is left is exactly what the bitmap holds.
    if (!migration_in_postcopy() && !migrate_capability(MIGRATION_CAPABILITY_BACKGROUND_SNAPSHOT)) {
        migration_bitmap_sync_precopy(rs);
    }
    ram_find_and_save(rs, f, [] { return true; });
    if (compression_in_use(rs)) {
        compress_flush(f);
    }
    ram_reset_channel(rs);
    if (multifd_send_sync_main(f) < 0) {
        return -1;
    }
    zova_file_put_be64(f, RAM_SAVE_FLAG_EOS);
    zova_fflush(f);
    return zova_file_last_error(f);
}

void ram_save_pending(void*, ZOVAFile*, uint64_t threshold, SaveVMPending* pending) {
    RamState* rs = &ram_state;
    uint64_t remaining = rs->migration_dirty_pages * TARGET_PAGE_SIZE;
    if (!migration_in_postcopy() && remaining < threshold) {
        migration_bitmap_sync_precopy(rs);
        remaining = rs->migration_dirty_pages * TARGET_PAGE_SIZE;
    }
    if (migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_RAM)) {
        pending->compatible += remaining;
    } else {
        pending->precopy_only += remaining;
    }
}

bool ram_has_postcopy(void*) {
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        if (ram_block_is_pmem(block)) {
            info_report_msg("Block: %s, host: %p is a nvdimm memory, postcopy"
                            "is not supported now!",
                            block->idstr.c_str(), static_cast<void*>(block->host));
            return false;
        }
    }
    return migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_RAM);
}

void ram_save_cleanup(void*) {
    RamState* rs = &ram_state;
    // The guest runs at full speed again, here or on the destination.
    cpu_throttle_disable();
    xbzrle_cleanup();
    compress_workers_stop();
    if (!rs->active) {
        return;
    }
    if (!migrate_capability(MIGRATION_CAPABILITY_BACKGROUND_SNAPSHOT)) {
        memory_global_dirty_log_stop(GLOBAL_DIRTY_MIGRATION);
    }
    {
        LockGuard guard(request_lock);
        requests().clear();
        requests_pending = false;
    }
    LockGuard bitmap_guard(bitmap_lock);
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        block->dirty_map = {};
        block->clear_map = {};
    }
    *rs = RamState{};
}

constexpr SaveVMHandlers savevm_ram_handlers = {
    .save_cleanup = ram_save_cleanup,
    .save_live_complete_postcopy = ram_save_complete,
    .save_live_complete_precopy = ram_save_complete,
    .has_postcopy = ram_has_postcopy,
    .save_live_iterate = ram_save_iterate,
    .save_setup = ram_save_setup,
    .save_live_pending = ram_save_pending,
    .load_state = ram_load,
    .load_setup = ram_load_setup,
    .load_cleanup = ram_load_cleanup,
    .resume_prepare = ram_resume_prepare,
};

}  // namespace

uint64_t ram_bytes_total() {
    uint64_t total = 0;
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        if (ram_block_is_migratable(block)) {
            total += block->used_length;
        }
    }
    return total;
}

uint64_t ram_bytes_remaining() { return ram_state.migration_dirty_pages * TARGET_PAGE_SIZE; }

int ram_save_queue_pages(const char* rbname, uint64_t start, uint64_t len) {
    RamState* rs = &ram_state;
    ram_counters.postcopy_requests++;
    RcuReadGuard rcu;
    RAMBlock* block = nullptr;
    if (!rbname) {
        block = rs->request_block.empty() ? nullptr : ram_block_find_by_id(rs->request_block);
        if (!block) {
            error_report_msg("ram_save_queue_pages no previous block");
            return -1;
        }
    } else {
        block = ram_block_find_by_id(rbname);
        if (!block) {
            error_report_msg("ram_save_queue_pages no block '%s'", rbname);
            return -1;
        }
        rs->request_block = block->idstr;
    }
    trace_ram_save_queue_pages(block->idstr, start, len);
    // Checked without wrapping round: the peer chooses both numbers.
    if (len == 0 || start >= block->used_length || len > block->used_length - start || !block->host ||
        block->dirty_map.empty()) {
        error_report_msg("%s request overrun start=%" PRIx64 " len=%" PRIx64 " blocklen=%" PRIx64,
                         "ram_save_queue_pages", start, len, block->used_length);
        return -1;
    }
    {
        LockGuard guard(request_lock);
        requests().emplace_back(block, start, len);
        requests_pending = true;
    }
    migration_make_urgent_request();
    return 0;
}

void ram_bitmap_sync_and_reset_search() {
    RamState* rs = &ram_state;
    migration_bitmap_sync(rs);
    rs->last_seen_block = nullptr;
    rs->last_page = 0;
    rs->sent_block = nullptr;
}

void ram_dirty_pages_add(uint64_t pages) { ram_state.migration_dirty_pages += pages; }

void ram_throttle_period_reset() {
    ram_state.period_start_ms = zova_clock_now_ms(ZovaClockType::Realtime);
    ram_state.period_start_bytes = ram_counters.transferred;
    ram_state.period_dirty_pages = 0;
}

uint64_t ram_dirty_pages_recount() {
    RamState* rs = &ram_state;
    uint64_t pages = 0;
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        if (!ram_block_ignored(block) && !block->dirty_map.empty()) {
            pages += bitmap_count_set(block->dirty_map.data(), block_pages(block));
        }
    }
    rs->migration_dirty_pages = pages;
    rs->last_seen_block = nullptr;
    rs->last_page = 0;
    rs->sent_block = nullptr;
    return pages;
}

bool ram_block_is_ignored(const RAMBlock* block) { return ram_block_ignored(block); }

namespace {

/// A RAM block changed its size: a running precopy cannot go on, and a destination in postcopy must keep its
/// record of the block's length.
void ram_mig_ram_block_resized(RAMBlockNotifier*, void* host, size_t old_size, size_t new_size) {
    ram_addr_t offset = 0;
    RAMBlock* block = ram_block_from_host_ptr(host, false, &offset);
    if (!block || ram_block_ignored(block)) {
        return;
    }
    if (!migration_is_idle()) {
        // Precopy sends the sizes once at the start; the destination would not understand the change.
        LocalError err;
        error_set_msg(err.out(), "RAM block '%s' resized during precopy.", block->idstr.c_str());
        migration_cancel(err.get());
    }
    switch (postcopy_incoming_state_get()) {
    case POSTCOPY_INCOMING_NONE:
    case POSTCOPY_INCOMING_RUNNING:
    case POSTCOPY_INCOMING_END: break;
    case POSTCOPY_INCOMING_ADVISE:
        // What was discarded when postcopy was advised did not cover the new part.
        if (old_size < new_size && ram_block_discard_range(block, old_size, new_size - old_size) != 0) {
            error_report_msg("RAM block '%s' discard of resized RAM failed", block->idstr.c_str());
        }
        block->postcopy_len = new_size;
        break;
    default:
        error_report_msg("RAM block '%s' resized during postcopy state: %d", block->idstr.c_str(),
                         int(postcopy_incoming_state_get()));
        exit(255);
    }
}

RAMBlockNotifier ram_mig_ram_notifier{.ram_block_resized = ram_mig_ram_block_resized};

/// The guest does not use these pages: they leave the dirty bitmaps and are not sent until written again.
void ram_free_page_hint(void* addr, size_t length) {
    static bool reported;
    if (!migration_is_setup_or_active(migrate_get_current()->state)) {
        return;
    }
    RamState* rs = &ram_state;
    auto* host = static_cast<uint8_t*>(addr);
    while (length > 0) {
        ram_addr_t offset = 0;
        RcuReadGuard rcu;
        RAMBlock* block = ram_block_from_host_ptr(host, false, &offset);
        if (!block || offset >= block->used_length) {
            if (!std::exchange(reported, true)) {
                error_report_msg("%s unexpected error", "zova_guest_free_page_hint");
            }
            return;
        }
        const size_t used = std::min<size_t>(length, block->used_length - offset);
        // Only the pages the hint covers whole: one it takes in part is in use, and its data must still go.
        const uint64_t start = (offset + TARGET_PAGE_SIZE - 1) >> TARGET_PAGE_BITS;
        const uint64_t end = (offset + used) >> TARGET_PAGE_BITS;
        {
            LockGuard guard(bitmap_lock);
            if (!block->dirty_map.empty()) {
                for (uint64_t page = start; page < end; page += 1) {
                    migration_clear_memory_region_dirty_bitmap(block, page);
                    if (test_and_clear_bit(page, block->dirty_map.data())) {
                        rs->migration_dirty_pages--;
                    }
                }
            }
        }
        host += used;
        length -= used;
    }
}

}  // namespace

void ram_mig_init() {
    ram_block_notifier_add(&ram_mig_ram_notifier);
    free_page_hint_hooks.hint = ram_free_page_hint;
    register_savevm_live("ram", 0, 4, &savevm_ram_handlers, &ram_state);
}

}  // namespace zova
