// The host memory behind a RAM block: giving pages back, who may do so, writing back and replacing.

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>

#include "base/async/mutex.h"
#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "machine/memory/ram_list.h"

namespace zova {
namespace {

// Works on the host memory of RAM blocks that exist already: it gives pages back, writes them to
// their file, or maps new ones in their place. Beside that it keeps four counts of users who need
// discarding or cannot bear it, and discard_rule_change refuses a user whose need conflicts with
// one already counted. ram_block_discard_range does not look at the counts, so the rule binds only
// those who register or ask.
ZOVA_TRACE_EVENT(ram_block_discard_range, "%s@%p + 0x%zx: madvise: %d fallocate: %d ret: %d");

using UserCount = std::atomic<unsigned>;

// Makes the check of the opponents and the change of the count one step. The two queries read the
// atomics without it.
constinit ZovaMutex discard_rule_mutex;
// Opposes both kinds of requirement, whereas the uncoordinated count below opposes only
// `discard_required`. Coordinated discards can therefore go on while uncoordinated ones are
// disabled.
constinit UserCount discard_disabled = 0;
constinit UserCount uncoordinated_discard_disabled = 0;
constinit UserCount discard_required = 0;
constinit UserCount coordinated_discard_required = 0;

/// Joins `users`, unless any of `opponents` has a user, or leaves them.
template <class... Opponents>
int discard_rule_change(UserCount& users, bool join, const Opponents&... opponents) {
    LockGuard guard(discard_rule_mutex);
    // Only joining can fail. Each leave has to match an earlier successful join, or the unsigned
    // count would wrap below 0.
    if (join && (opponents || ...)) {
        return -EBUSY;
    }
    users += join ? 1 : -1;
    return 0;
}

bool check_discard_range(const RAMBlock* block, uint64_t offset, size_t length) {
    const uintptr_t host = reinterpret_cast<uintptr_t>(block->host) + offset;
    if (host % block->page_size != 0) {
        error_report_msg("ram_block_discard_range: Unaligned start address: %p", reinterpret_cast<void*>(host));
        return false;
    }
    // The sum is taken in 128 bits, so a huge length cannot wrap round to a small end.
    if (Int128{offset} + length > block->max_length) {
        error_report_msg("ram_block_discard_range: Overrun block '%s' (%lu/%zx/%lx)", block->idstr.c_str(), offset,
                         length, block->max_length);
        return false;
    }
    if (length % block->page_size != 0) {
        error_report_msg("ram_block_discard_range: Unaligned length: %zx", length);
        return false;
    }
    return true;
}

}  // namespace

int ram_block_discard_range(RAMBlock* block, uint64_t offset, size_t length) {
    if (!check_discard_range(block, offset, length)) {
        return -1;
    }
    uint8_t* host = block->host + offset;
    // madvise serves only blocks with the host's ordinary page size, and the hole only those with
    // a file. Where both apply, the hole comes first: it empties the file, and madvise then drops
    // what this process still has mapped, so that the next access cannot bring the old contents
    // back.
    const bool need_madvise = block->page_size == zova_real_host_page_size();
    const bool need_fallocate = block->fd >= 0;

    if (need_fallocate &&
        fallocate(block->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, block->fd_offset + offset, length) != 0) {
        const int failure = -errno;
        error_report_once_cond(&block->discard_failure_reported,
                               "ram_block_discard_range: Failed to fallocate %s:%lx +%zx (%d)", block->idstr.c_str(),
                               offset, length, failure);
        return failure;
    }
    // Shared anonymous memory outlives the mapping of its pages, so it has to be removed.
    const int advice = ram_block_is_shared(block) && !need_fallocate ? MADV_REMOVE : MADV_DONTNEED;
    if (need_madvise && zova_madvise(host, length, advice) != 0) {
        const int failure = -errno;
        error_report_once_cond(&block->discard_failure_reported,
                               "ram_block_discard_range: Failed to discard range %s:%lx +%zx (%d)",
                               block->idstr.c_str(), offset, length, failure);
        return failure;
    }

    // A block with larger pages and no file has neither way to discard.
    const int result = need_madvise || need_fallocate ? 0 : -1;
    if (result == 0) {
        // A success arms the message again; until then, repeated failures are reported once.
        block->discard_failure_reported = false;
    }
    trace_ram_block_discard_range(block->idstr, host, length, need_madvise, need_fallocate, result);
    // Set after the trace, which might change errno.
    if (result != 0) {
        errno = EOPNOTSUPP;
    }
    return result;
}

int ram_block_discard_set_disabled(bool disabled) {
    return discard_rule_change(discard_disabled, disabled, discard_required, coordinated_discard_required);
}

int ram_block_uncoordinated_discard_set_disabled(bool disabled) {
    // Users of coordinated discards are no obstacle here.
    return discard_rule_change(uncoordinated_discard_disabled, disabled, discard_required);
}

int ram_block_discard_set_required(bool required) {
    return discard_rule_change(discard_required, required, discard_disabled, uncoordinated_discard_disabled);
}

int ram_block_coordinated_discard_set_required(bool required) {
    return discard_rule_change(coordinated_discard_required, required, discard_disabled);
}

bool ram_block_discard_disabled_any() { return discard_disabled || uncoordinated_discard_disabled; }

bool ram_block_discard_required_any() { return discard_required || coordinated_discard_required; }

void zova_ram_msync(RAMBlock* block, uint64_t offset, uint64_t length) {
    assert(Int128{offset} + length <= block->used_length);
    // Memory without a file has nowhere to be written back to.
    if (block->fd >= 0 && zova_msync_range(block->host + offset, length) != 0) {
        warn_report_msg("%s: failed to sync memory range: start: %lx length: %lx", __func__, offset, length);
    }
}

void zova_ram_remap_range(ram_addr_t addr, uint64_t length) {
    // Keeps the block from being freed while its memory is replaced.
    RcuReadGuard rcu;
    RAMBlock* block = zova_get_ram_block(addr);
    // Memory that the caller lent is not this code's to replace.
    if (block->flags & RAM_PREALLOC) {
        return;
    }
    const uint64_t offset = addr - block->offset;
    uint8_t* host = ram_block_host_ptr(block, offset);
    const bool anonymous = block->fd < 0;
    // MAP_FIXED puts the new pages at the old address, so pointers into the block stay valid. The
    // other flags repeat how the block was set up.
    const int flags = MAP_FIXED | (ram_block_is_shared(block) ? MAP_SHARED : MAP_PRIVATE) |
                      (ram_block_is_noreserve(block) ? MAP_NORESERVE : 0) | (anonymous ? MAP_ANONYMOUS : 0);
    if (mmap(host, length, PROT_READ | PROT_WRITE, flags, block->fd, anonymous ? 0 : block->fd_offset + offset) !=
        host) {
        error_report_fatal("Could not remap addr: %lx@%lx", length, addr);
    }
    // Advice belongs to a mapping and went with the old one, so it is given again.
    ram_advise_mergeable(host, length);
    ram_advise_dump(host, length);
}

}  // namespace zova
