// What the files of the host file driver share: the node's state, and the calls between its permission
// changes and the rest of the driver.

#pragma once

#include <atomic>
#include <cstdint>

#include "base/util/ref.h"
#include "host/block/core/block.h"
#include "host/scsi/pr_manager.h"

namespace zova {

enum HostFileType { FTYPE_FILE = 0, FTYPE_CD = 1 };

struct HostFileState : DriverState {
    int fd = -1;
    int type = FTYPE_FILE;
    int open_flags = 0;
    bool use_lock = false;
    int64_t aio_max_batch = 0;  ///< Stored only: requests go to the thread pool.
    bool native_aio_requested = false;
    /// Direct I/O: requests and buffers must be aligned.
    bool needs_alignment = false;
    /// The errno of the first failed fdatasync of a cached descriptor: after a failed writeback the host may
    /// hold pages marked clean that never reached the disk, so every later flush fails too.
    std::atomic<int> page_cache_inconsistent{0};
    size_t buf_align = 0;
    // What the file system turned out not to support; the workers clear them.
    std::atomic<bool> has_discard{true};
    std::atomic<bool> has_write_zeroes{true};
    std::atomic<bool> has_fallocate{false};  ///< Set at open for a regular file.
    uint64_t perm = 0;
    uint64_t shared_perm = BLK_PERM_ALL;
    uint64_t locked_perm = 0;
    uint64_t locked_shared_perm = 0;
    /// A descriptor with other access made by the permission check, for the permission change to take.
    int perm_change_fd = -1;
    int perm_change_flags = 0;
    BlockReopenState* reopen_state = nullptr;
    bool drop_cache = true;
    bool check_cache_dropped = false;
    /// A host device: zero writes and discards go through the block-device ioctls.
    bool is_device = false;
    /// Issues the device's persistent-reservation commands in place of this process.
    Ref<PRManager> pr_mgr;
    // What a device's discards came to.
    std::atomic<uint64_t> discard_nb_ok{0};
    std::atomic<uint64_t> discard_nb_failed{0};
    std::atomic<uint64_t> discard_bytes_ok{0};
};

inline HostFileState* state_of(BlockNode* bs) { return driver_state<HostFileState>(bs); }

/// Holds the shared locks on the bytes for `perm_lock_bits` and `shared_perm_lock_bits` (the permissions
/// this user does not share); with `unlock` also drops those it no longer wants.
int raw_apply_lock_bytes(HostFileState* s, int fd, uint64_t perm_lock_bits, uint64_t shared_perm_lock_bits, bool unlock,
                         Error** errp);
/// Fails when another user holds a lock that `perm` and `shared` cannot live with.
int raw_check_lock_bytes(int fd, uint64_t perm, uint64_t shared, Error** errp);

// The steps of a permission change: the check takes the locks and the descriptor the change needs, and the
// change applies them or is abandoned.
int file_check_perm(HostFileState* s, uint64_t perm, uint64_t shared, Error** errp);
void file_set_perm(HostFileState* s, uint64_t perm, uint64_t shared);
void file_abort_perm_update(HostFileState* s);

/// The access that the open flags ask for; with auto-read-only, write access only while there are writers.
int host_file_parse_open_flags(int bdrv_flags, int open_flags, bool has_writers);
/// Whether a descriptor opened for writing can be written: a block device may be read-only.
int host_file_check_writable(int fd);
/// Finds the request and buffer alignment that direct I/O on `fd` needs.
void raw_probe_alignment(BlockNode* bs, int fd, Error** errp);

}  // namespace zova
