// The record of a block backend, shared by the files that make up backends: its users' side and its requests.

#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/async/coroutine.h"
#include "base/async/mutex.h"
#include "base/util/notifier.h"
#include "host/block/core/accounting.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/throttle_groups.h"
#include "schema/block_core.h"

namespace zova {

struct DriveInfo;
struct Device;
struct VMStateChangeEntry;

/// A context notifier registered through a backend, and so on whatever node the backend has.
struct BlkAioNotifier {
    void (*attached_aio_context)(AioContext* new_context, void* opaque);
    void (*detach_aio_context)(void* opaque);
    void* opaque;
};

struct BlockBackend {
    std::string name;
    int refcnt = 1;
    BdrvChild* root = nullptr;
    AioContext* ctx = nullptr;
    DriveInfo* legacy_dinfo = nullptr;
    ThrottleGroupMember throttle_group_member;
    Device* dev = nullptr;
    const BlockDevOps* dev_ops = nullptr;
    void* dev_opaque = nullptr;
    BlockRootState root_state;
    std::atomic<bool> enable_write_cache{true};
    BlockAcctStats stats;
    BlockdevOnError on_read_error = BlockdevOnError::BLOCKDEV_ON_ERROR_REPORT;
    BlockdevOnError on_write_error = BlockdevOnError::BLOCKDEV_ON_ERROR_ENOSPC;
    bool iostatus_enabled = false;
    std::atomic<BlockDeviceIoStatus> iostatus{BlockDeviceIoStatus::BLOCK_DEVICE_IO_STATUS_OK};
    uint64_t perm = 0;
    uint64_t shared_perm = BLK_PERM_ALL;
    bool disable_perm = false;
    bool allow_aio_context_change = false;
    bool allow_write_beyond_eof = false;
    std::atomic<int> quiesce_counter{0};
    /// How often `quiesce_counter` came back to 0. It numbers the drained sections, and changes, like
    /// `quiesce_counter`, only under `queued_requests_lock`.
    std::atomic<uint64_t> quiesce_ends{0};
    ZovaCoQueue queued_requests;
    ZovaMutex queued_requests_lock;  ///< Guards `queued_requests`, and the changes of the two counters; any thread.
    bool disable_request_queuing = false;
    VMStateChangeEntry* vm_state_handler = nullptr;
    bool force_allow_inactivate = false;
    std::atomic<unsigned> in_flight{0};
    NotifierList remove_bs_notifiers;           ///< Told before the root node is removed.
    NotifierList insert_bs_notifiers;           ///< Told after a root node was inserted.
    std::vector<BlkAioNotifier> aio_notifiers;  ///< Newest first.
};

/// Moves the backend into `ctx`. With `update_root_node` its node and everything attached to it go as well, or
/// nothing changes and the error is given; without, someone else is moving the node. Main thread.
int blk_switch_aio_context(BlockBackend* blk, AioContext* ctx, bool update_root_node, Error** errp);

/// Called by blk_current_section() between its first read of `quiesce_ends` and its read of the counter when
/// set, so that a test can end or begin a section just there. Null outside tests.
inline constinit std::atomic<void (*)(const BlockBackend*)> blk_current_section_between_reads{nullptr};

/// The drained section that the backend is in now, or 0 outside any. A section is numbered by the ends before
/// it, so two readings that give the same non-zero number lie in the same section. Any thread.
///
/// `quiesce_ends` is read before and after the counter (acquire), and an end lowers the counter before it
/// raises `quiesce_ends` (release), under the lock that a begin takes as well. When both reads of the ends
/// agree, the section that the counter showed going on is exactly the one after them: never the next one,
/// not yet begun, in which a request counted before it would be taken as counted inside, and never an ended
/// one, in which a request counted there would be held through the next section though its own had ended.
/// When a section ended between the reads, they are taken again. The counter's read is sequentially
/// consistent, like the increments of `in_flight` and of the counter and the drain's poll of `in_flight`: a
/// request counted before a section begins either sees the section or is seen by its drain.
inline uint64_t blk_current_section(const BlockBackend* blk) {
    for (;;) {
        const uint64_t ends = blk->quiesce_ends.load(std::memory_order_acquire);
        if (auto* between = blk_current_section_between_reads.load(std::memory_order_relaxed)) {
            between(blk);
        }
        if (blk->quiesce_counter.load(std::memory_order_seq_cst) == 0) {
            return 0;
        }
        if (blk->quiesce_ends.load(std::memory_order_acquire) == ends) {
            return ends + 1;
        }
    }
}

}  // namespace zova
