// The code buffer: mapping it, handing out its regions, and finding blocks by host address.

#include "jit/tcg/region.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/async/mutex.h"
#include "base/async/thread.h"
#include "base/util/assertions.h"
#include "base/util/error.h"
#include "base/util/host_memory.h"
#include "base/util/never_destroyed.h"
#include "base/util/unique_fd.h"
#include "base/util/units.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/internal.h"

namespace zova {

constinit uintptr_t tcg_splitwx_diff = 0;

namespace {

constexpr size_t MIN_BUFFER_SIZE = 1 * MiB;
constexpr size_t MAX_BUFFER_SIZE = 2 * GiB;  ///< Any two places in it are within reach of a jump.
constexpr size_t MAX_DEFAULT_BUFFER_SIZE = 1 * GiB;
constexpr size_t MIN_SPARE_REGION_SIZE = 2 * MiB;
constexpr size_t MAX_REGIONS_PER_THREAD = 8;
constexpr size_t HUGE_PAGE_SIZE = 2 * MiB;
constexpr size_t PAGE = zova_real_host_page_size();

/// How far past the high-water mark one op may write.
constexpr size_t TCG_HIGHWATER = 1024;

/// The most and the least that a region takes for its blocks' cold parts at a time, where it has room for more.
constexpr size_t MAX_COLD_CHUNK = 256 * KiB;
constexpr size_t MIN_COLD_CHUNK = 16 * KiB;

/// The least that a region needs: its first cold chunk and its main lines, half of it each, hold past their margins
/// what the largest one-instruction block needs, which is as small as a block that does not fit becomes.
constexpr size_t MIN_REGION_SIZE = 12 * KiB;

/// The blocks of one region. Their main lines arrive in the order of their addresses, so an array is always sorted.
class alignas(64) BlockIndex {
public:
    void insert(TranslationBlock* tb) {
        LockGuard guard(lock_);
        blocks_.insert(first_after(uintptr_t(tb->host_code)), {uintptr_t(tb->host_code), tb});
    }

    void remove(TranslationBlock* tb) {
        LockGuard guard(lock_);
        const auto after = first_after(uintptr_t(tb->host_code));
        if (after != blocks_.begin() && after[-1].tb == tb) {
            blocks_.erase(after - 1);
        }
    }

    /// Only the main lines are found: nothing off them calls out with its own return address.
    TranslationBlock* lookup(uintptr_t host_pc) {
        LockGuard guard(lock_);
        const auto after = first_after(host_pc);
        if (after == blocks_.begin()) {
            return nullptr;
        }
        TranslationBlock* tb = after[-1].tb;
        return host_pc - after[-1].code < tb->host_size ? tb : nullptr;
    }

    void for_each(Callback<void(TranslationBlock*)> visit) {
        LockGuard guard(lock_);
        for (const Entry& entry : blocks_) {
            visit(entry.tb);
        }
    }

    size_t size() {
        LockGuard guard(lock_);
        return blocks_.size();
    }

    void clear() {
        LockGuard guard(lock_);
        blocks_.clear();
    }

private:
    /// The start of a block's main line beside it, so that the search touches no block.
    struct Entry {
        uintptr_t code;  ///< In the executable view.
        TranslationBlock* tb;
    };

    std::vector<Entry>::iterator first_after(uintptr_t host_pc) {
        const auto is_before = [](uintptr_t address, const Entry& entry) { return address < entry.code; };
        if (blocks_.empty() || !is_before(host_pc, blocks_.back())) {
            return blocks_.end();
        }
        return std::upper_bound(blocks_.begin(), blocks_.end(), host_pc, is_before);
    }

    ZovaMutex lock_;
    std::vector<Entry> blocks_;
};

/// Faults in the huge pages that a region's writers are about to reach, on a thread of its own, so that translation
/// does not wait while the host zeroes a new page (on some hosts several milliseconds a page). Only the page just
/// ahead of each writer, once it has passed half of its own: a guest that translates little keeps no more resident,
/// and contents never change, so a page that a writer reaches first is simply faulted in by the writer.
class BufferPrefaulter {
public:
    /// Asks for [start, end) to be faulted in, soon. Cheap: called once for each huge page that a writer enters.
    void request(uint8_t* start, uint8_t* end) {
        if (start >= end || unavailable_.load(std::memory_order_relaxed)) {
            return;
        }
        // The advice takes whole host pages; a region's first one may start after the shared code.
        start -= uintptr_t(start) % PAGE;
        LockGuard guard(lock_);
        if (!started_) {
            started_ = true;
            zova_thread_create(nullptr, "jit-prefault", {&BufferPrefaulter::run, this}, ZOVA_THREAD_DETACHED);
        }
        pending_.emplace_back(start, end);
        ++asked_;
        zova_cond_signal(&wake_);
    }

    /// In a forked child, which has not the thread: the next request starts one.
    void forget_thread() {
        pending_.clear();
        asked_ = served_ = 0;
        started_ = false;
    }

    /// Returns once every request made so far has been served.
    void wait() {
        LockGuard guard(lock_);
        const uint64_t asked = asked_;
        while (served_ < asked) {
            zova_cond_wait(&served_cond_, &lock_);
        }
    }

private:
    static void run(BufferPrefaulter* self) {
        for (;;) {
            std::pair<uint8_t*, uint8_t*> span;
            {
                LockGuard guard(self->lock_);
                while (self->pending_.empty()) {
                    zova_cond_wait(&self->wake_, &self->lock_);
                }
                span = self->pending_.front();
                self->pending_.erase(self->pending_.begin());
            }
            // Populating for writing leaves what is there as it is, so it may race with a writer that got there
            // first. A host without the advice faults the pages in at the writers, as it always did.
            if (zova_madvise(span.first, size_t(span.second - span.first), MADV_POPULATE_WRITE) != 0 &&
                errno == EINVAL) {
                self->unavailable_.store(true, std::memory_order_relaxed);
            }
            LockGuard guard(self->lock_);
            ++self->served_;
            zova_cond_broadcast(&self->served_cond_);
        }
    }

    ZovaMutex lock_;
    ZovaCond wake_;
    ZovaCond served_cond_;
    std::vector<std::pair<uint8_t*, uint8_t*>> pending_;
    // Requests made and served, which tell a wait when the requests before it are done.
    uint64_t asked_ = 0;
    uint64_t served_ = 0;
    bool started_ = false;
    std::atomic<bool> unavailable_ = false;
};

constinit NeverDestroyed<BufferPrefaulter> prefaulter;

uint8_t* huge_page_of(const uint8_t* address) {
    return reinterpret_cast<uint8_t*>(uintptr_t(address) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE);
}

/// Where the main lines' next request falls due: half way into the huge page after the one of `code`.
void plan_main_prefault(TCGContext* s, const uint8_t* code) {
    s->prefault_main_at = huge_page_of(code) + HUGE_PAGE_SIZE / 2;
}

/// The cold chunks go downwards: due once a chunk starts in the lower half of the huge page of `chunk`.
void plan_cold_prefault(TCGContext* s, const uint8_t* chunk) {
    s->prefault_cold_at = huge_page_of(chunk) + HUGE_PAGE_SIZE / 2;
}

/// The main lines have passed half of the huge page of `code`: the next one up, within the region.
void prefault_after_main(TCGContext* s, uint8_t* code) {
    uint8_t* next = huge_page_of(code) + HUGE_PAGE_SIZE;
    uint8_t* end = s->code_gen_buffer + s->code_gen_buffer_size;
    prefaulter->request(std::min(next, end), std::min(next + HUGE_PAGE_SIZE, end));
    s->prefault_main_at = next + HUGE_PAGE_SIZE / 2;
}

/// A cold chunk starts in the lower half of its huge page: the next one down, within the region.
void prefault_below_cold(TCGContext* s) {
    uint8_t* page = huge_page_of(s->cold_chunk);
    uint8_t* start = s->code_gen_buffer;
    prefaulter->request(std::max(page - HUGE_PAGE_SIZE, start), std::max(page, start));
    s->prefault_cold_at = page - HUGE_PAGE_SIZE / 2;
}

struct RegionState {
    // Fixed at start-up. Each region ends in a guard page; the last takes what rounding left over.
    uint8_t* start_aligned = nullptr;
    uint8_t* after_prologue = nullptr;
    size_t total_size = 0;  ///< Without the last guard page.
    size_t stride = 0;
    unsigned max_threads = 0;
    std::vector<BlockIndex> indexes;  ///< One for each region.

    ZovaMutex lock;
    std::vector<TCGContext*> contexts;
    size_t current = 0;        ///< The next region to hand out.
    size_t agg_size_full = 0;  ///< The code in regions that their contexts have left.

    size_t count() const { return indexes.size(); }
    uint8_t* start_of(size_t i) const { return i == 0 ? after_prologue : start_aligned + i * stride; }
    uint8_t* end_of(size_t i) const {
        return start_aligned + (i == count() - 1 ? total_size : (i + 1) * stride - PAGE);
    }
};

constinit NeverDestroyed<RegionState> region;

size_t choose_buffer_size(size_t requested) {
    if (requested == 0) {
        const size_t share = host_physical_memory_size() / 8;
        requested = share == 0 ? MAX_DEFAULT_BUFFER_SIZE : std::min(share, MAX_DEFAULT_BUFFER_SIZE);
    }
    return std::clamp(requested, MIN_BUFFER_SIZE, MAX_BUFFER_SIZE) / PAGE * PAGE;
}

/// Several regions for each thread, so that one that translates much does not fill its share while others idle.
size_t choose_region_count(size_t buffer_size, size_t threads) {
    return threads == 1 ? 1
                        : std::clamp(buffer_size / MIN_SPARE_REGION_SIZE, threads, MAX_REGIONS_PER_THREAD * threads);
}

/// Just below the program, from where generated code reaches the helpers with direct calls.
void* preferred_address(size_t size) {
    constexpr size_t PROGRAM_SIZE_LIMIT = 256 * MiB;
    const uintptr_t program = uintptr_t(&tcg_region_init) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE;
    const size_t distance = size + PROGRAM_SIZE_LIMIT;
    return program > distance ? reinterpret_cast<void*>(program - distance) : nullptr;
}

uint8_t* map_split_buffer(size_t size, Error** errp) {
    int raw_fd;
    void* rw = zova_memfd_alloc("tcg-jit", size, 0, &raw_fd, errp);
    if (!rw) {
        return nullptr;
    }
    const UniqueFd fd(raw_fd);
    void* rx = mmap(preferred_address(size), size, PROT_READ | PROT_EXEC, MAP_SHARED, fd.get(), 0);
    if (rx == MAP_FAILED) {
        error_set_errno_msg(errp, errno, "failed to map shared memory for execute");
        munmap(rw, size);
        return nullptr;
    }
    tcg_splitwx_diff = uintptr_t(rx) - uintptr_t(rw);
    zova_madvise(rx, size, MADV_HUGEPAGE);
    return static_cast<uint8_t*>(rw);
}

uint8_t* alloc_code_gen_buffer(size_t size, int split_wx) {
    if (split_wx != 0) {
        if (uint8_t* buffer = map_split_buffer(size, split_wx > 0 ? &error_fatal : nullptr)) {
            return buffer;
        }
    }
    void* buffer = mmap(preferred_address(size), size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer == MAP_FAILED) {
        error_set_errno_msg(&error_fatal, errno, "allocate %zu bytes for jit buffer", size);
    }
    return static_cast<uint8_t*>(buffer);
}

/// The guard pages come once the shared code is in place, which may need more than the first region has.
void protect_buffer(size_t size) {
    if (tcg_splitwx_diff == 0 && zova_mprotect_rwx(region->start_aligned, size) != 0) {
        error_set_errno_msg(&error_fatal, errno, "mprotect of jit buffer");
    }
}

/// Only the writable view gets guard pages, so that the other keeps its huge ones.
void protect_guard_pages() {
    for (size_t i = 0; i < region->count(); i++) {
        zova_mprotect_none(region->end_of(i), PAGE);
    }
}

/// The least buffer, in MiB, whose regions each hold `first` bytes and a guard page.
size_t least_buffer_size(size_t first) {
    const size_t stride = (first + PAGE + PAGE - 1) / PAGE * PAGE;
    return (region->max_threads * stride + MiB - 1) / MiB;
}

[[noreturn]] void too_small(size_t size, size_t first) {
    error_set_msg(&error_fatal,
                  "a jit buffer of %zu bytes is too small for %u vCPU threads: tb-size must be %zu or more", size,
                  region->max_threads, least_buffer_size(first));
    abort();
}

/// An eighth of the region, within the bounds; a region too small for two of the least leaves its main lines half
/// of what lies past the margins.
size_t cold_chunk_size(const TCGContext* s) {
    const size_t half = (s->code_gen_buffer_size - 2 * TCG_HIGHWATER) / 2 / 64 * 64;
    return std::min(std::clamp(s->code_gen_buffer_size / 8 / 64 * 64, MIN_COLD_CHUNK, MAX_COLD_CHUNK), half);
}

/// Gives the context the next cold chunk down, with the main lines' high-water mark below it. False when the main
/// lines have already passed where it would start.
bool take_cold_chunk(TCGContext* s, uint8_t* below) {
    const size_t size = cold_chunk_size(s);
    if (size_t(below - s->code_gen_buffer) < size + 2 * TCG_HIGHWATER) {
        return false;
    }
    uint8_t* chunk = below - size;
    if (s->code_gen_ptr.load(std::memory_order_relaxed) > chunk - TCG_HIGHWATER) {
        return false;
    }
    s->cold_chunk = chunk;
    s->cold_gen_ptr.store(chunk, std::memory_order_relaxed);
    s->cold_gen_highwater = below - TCG_HIGHWATER;
    s->code_gen_highwater = chunk - TCG_HIGHWATER;
    return true;
}

/// Gives the context the code from `start` to `end`.
void assign_span(TCGContext* s, uint8_t* start, uint8_t* end) {
    s->code_gen_buffer = start;
    s->code_gen_buffer_size = end - start;
    s->code_gen_ptr.store(start, std::memory_order_relaxed);
    if (!take_cold_chunk(s, end)) {
        error_set_msg(&error_fatal, "a jit buffer region of %zu bytes is too small", s->code_gen_buffer_size);
    }
    plan_main_prefault(s, start);
    plan_cold_prefault(s, s->cold_chunk);
    // A region that does not end on a huge page may start its first chunk in the lower half of one: the page below
    // is due at once, as the main lines' is at their first block, and not only once the next chunk is taken.
    if (s->cold_chunk < s->prefault_cold_at) {
        prefault_below_cold(s);
    }
}

void tcg_region_assign(TCGContext* s, size_t i) { assign_span(s, region->start_of(i), region->end_of(i)); }

/// Moves a context on from its full region. False when none is left.
bool tcg_region_alloc(TCGContext* s) {
    LockGuard guard(region->lock);
    // Those that threads yet to register will need are not to be had.
    if (region->count() - region->current <= region->max_threads - std::max<size_t>(region->contexts.size(), 1)) {
        return false;
    }
    region->agg_size_full += s->code_gen_buffer_size - TCG_HIGHWATER;
    tcg_region_assign(s, region->current++);
    return true;
}

BlockIndex* index_for(uintptr_t host_pc) {
    const uintptr_t offset = host_pc - tcg_splitwx_diff - uintptr_t(region->start_aligned);
    if (offset >= region->total_size) {
        return nullptr;
    }
    return &region->indexes[std::min(offset / region->stride, region->count() - 1)];
}

BlockIndex& index_of(const TranslationBlock* tb) {
    BlockIndex* index = index_for(uintptr_t(tb->host_code));
    assert(index && index == index_for(uintptr_t(tcg_splitwx_to_rx(tb))));
    return *index;
}

uint8_t* align_to_icache_line(uint8_t* address) { return address + (-uintptr_t(address) & (icache_line_size - 1)); }

/// Main lines follow one another closely, as the blocks that run together were mostly translated together.
constexpr uintptr_t MAIN_LINE_ALIGN = 16;

static_assert(MAIN_LINE_ALIGN == TB_MAIN_LINE_ALIGN);

uint8_t* align_to_main_line(uint8_t* address) { return address + (-uintptr_t(address) & (MAIN_LINE_ALIGN - 1)); }

}  // namespace

void tcg_region_init(size_t requested_size, int split_wx, unsigned max_threads) {
    const size_t size = choose_buffer_size(requested_size);
    const size_t count = choose_region_count(size, max_threads);
    region->stride = size / count / PAGE * PAGE;
    region->max_threads = max_threads;
    region->start_aligned = region->after_prologue = alloc_code_gen_buffer(size, split_wx);
    region->total_size = size - PAGE;
    region->indexes = std::vector<BlockIndex>(count);

    zova_madvise(region->start_aligned, size, MADV_HUGEPAGE);
    protect_buffer(size);
    // The shared code comes first, wherever it ends: tcg_region_prologue_set sees whether the regions have room.
    assign_span(tcg_ctx, region->start_aligned, region->start_aligned + region->total_size);
    region->current++;
}

void tcg_region_prologue_set(TCGContext* s, uint8_t* end) {
    assert(region->start_aligned == s->code_gen_buffer);
    const size_t prologue = end - region->start_aligned;
    if (region->stride < PAGE || region->end_of(0) < end || size_t(region->end_of(0) - end) < MIN_REGION_SIZE) {
        too_small(region->total_size + PAGE, prologue + MIN_REGION_SIZE);
    }
    protect_guard_pages();
    region->after_prologue = end;
    tcg_region_assign(s, 0);
    tcg_register_jit(tcg_splitwx_to_rx(end), region->start_aligned + region->total_size - end);
}

void tcg_region_register(TCGContext* s) {
    LockGuard guard(region->lock);
    assert(region->contexts.size() < region->max_threads);
    tcg_region_assign(s, region->contexts.empty() ? 0 : region->current++);
    region->contexts.push_back(s);
}

void tcg_region_forget_threads() {
    region->contexts.clear();
    region->current = 1;
    prefaulter->forget_thread();
}

void tcg_region_reset_all() {
    {
        LockGuard guard(region->lock);
        for (size_t i = 0; i < region->contexts.size(); i++) {
            tcg_region_assign(region->contexts[i], i);
        }
        region->current = std::max<size_t>(region->contexts.size(), 1);
        region->agg_size_full = 0;
    }
    for (BlockIndex& index : region->indexes) {
        index.clear();
    }
}

void tcg_region_prefault_wait() { prefaulter->wait(); }

bool in_code_gen_buffer(const void* address) {
    return region->start_aligned && uintptr_t(address) - uintptr_t(region->start_aligned) <= region->total_size;
}

TranslationBlock* tcg_tb_alloc(TCGContext* s, size_t record_size) {
    do {
        for (;;) {
            uint8_t* const end = s->code_gen_ptr.load(std::memory_order_relaxed);
            uint8_t* code = align_to_main_line(end);
            if (code >= s->code_gen_highwater) {
                break;
            }
            if (code >= s->prefault_main_at) {
                prefault_after_main(s, code);
            }
            uint8_t* record = align_to_icache_line(s->cold_gen_ptr.load(std::memory_order_relaxed));
            if (record + record_size > s->cold_gen_highwater) {
                LockGuard guard(region->lock);
                if (!take_cold_chunk(s, s->cold_chunk)) {
                    break;
                }
                if (s->cold_chunk < s->prefault_cold_at) {
                    prefault_below_cold(s);
                }
                continue;
            }
            s->code_gen_ptr.store(code, std::memory_order_relaxed);
            s->main_gap = end;
            s->cold_gen_ptr.store(record + record_size, std::memory_order_relaxed);
            s->cold_code_ptr = nullptr;
            s->data_gen_ptr = nullptr;
            return reinterpret_cast<TranslationBlock*>(record);
        }
    } while (tcg_region_alloc(s));
    return nullptr;
}

TranslationBlock* tcg_tb_alloc(TCGContext* s) { return tcg_tb_alloc(s, tb_record_size(CF_PARALLEL)); }

bool tcg_region_starts_at(const TCGContext* s, const void* code) {
    return code == align_to_main_line(s->code_gen_buffer);
}

void tcg_tb_insert(TranslationBlock* tb) { index_of(tb).insert(tb); }

void tcg_tb_remove(TranslationBlock* tb) { index_of(tb).remove(tb); }

TranslationBlock* tcg_tb_lookup(uintptr_t host_pc) {
    BlockIndex* index = index_for(host_pc);
    return index ? index->lookup(host_pc) : nullptr;
}

void tcg_tb_foreach(Callback<void(TranslationBlock*)> visit) {
    for (BlockIndex& index : region->indexes) {
        index.for_each(visit);
    }
}

size_t tcg_nb_tbs() {
    size_t count = 0;
    for (BlockIndex& index : region->indexes) {
        count += index.size();
    }
    return count;
}

size_t tcg_code_size() {
    LockGuard guard(region->lock);
    size_t total = region->agg_size_full;
    for (const TCGContext* s : region->contexts) {
        const uint8_t* end = s->code_gen_buffer + s->code_gen_buffer_size;
        const uint8_t* chunk_end = s->cold_gen_highwater + TCG_HIGHWATER;
        total += s->code_gen_ptr.load(std::memory_order_relaxed) - s->code_gen_buffer;
        total += (end - s->cold_chunk) - (chunk_end - s->cold_gen_ptr.load(std::memory_order_relaxed));
    }
    return total;
}

size_t tcg_code_capacity() {
    return region->total_size - (region->count() - 1) * PAGE - region->count() * TCG_HIGHWATER;
}

}  // namespace zova
