// What the files of the host file driver share: the node's state, and the calls between its permission
// changes and the rest of the driver.

#pragma once

#include <atomic>
#include <cstdint>

#include "base/util/ref.h"
#include "host/block/core/block.h"
#include "host/scsi/pr_manager.h"

namespace zova {

/// What a request to a worker does, for its trace event.
enum HostFileRequestKind : int {
    HOST_FILE_READ = 0x1,
    HOST_FILE_WRITE = 0x2,
    HOST_FILE_IOCTL = 0x4,
    HOST_FILE_FLUSH = 0x8,
    HOST_FILE_DISCARD = 0x10,
    HOST_FILE_WRITE_ZEROES = 0x20,
    HOST_FILE_COPY_RANGE = 0x40,
    HOST_FILE_TRUNCATE = 0x80,
    HOST_FILE_MISALIGNED = 0x1000,
    HOST_FILE_BLKDEV = 0x2000,
    HOST_FILE_NO_FALLBACK = 0x4000,
};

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

/// What a failed resize in the worker thread says, filled there and reported by the caller.
struct TruncateFailure {
    const char* what = nullptr;
    int err = 0;
};

// file_posix.cpp: open, limits and length.
/// The largest alignment direct I/O may ask for.
size_t max_align();
int64_t file_getlength(HostFileState* s);

// file_posix_io.cpp: the requests, for the driver tables and for creation.
int file_co_preadv(HostFileState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags);
int file_co_pwritev(HostFileState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags);
int file_co_pwrite_zeroes(HostFileState* s, int64_t offset, int64_t bytes, BdrvReqFlags flags);
int hdev_co_pwrite_zeroes(HostFileState* s, int64_t offset, int64_t bytes, BdrvReqFlags flags);
int file_co_block_status(HostFileState* s, bool want_zero, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map,
                         BlockNode** file);
/// Before an incoming migration's image is used: drops what this host cached of the file, which the
/// source may have changed since.
void raw_co_invalidate_cache(HostFileState* s, Error** errp);
int file_co_copy_range_from(HostFileState*, BdrvChild* src, int64_t src_offset, BdrvChild* dst, int64_t dst_offset,
                            int64_t bytes, BdrvReqFlags read_flags, BdrvReqFlags write_flags);
int file_co_copy_range_to(HostFileState* s, BdrvChild* src, int64_t src_offset, BdrvChild* dst, int64_t dst_offset,
                          int64_t bytes, BdrvReqFlags, BdrvReqFlags);
int file_co_pdiscard(HostFileState* s, int64_t offset, int64_t bytes);
int hdev_co_pdiscard(HostFileState* s, int64_t offset, int64_t bytes);
int hdev_co_ioctl(HostFileState* s, unsigned long req, void* buf);
int file_co_flush_to_disk(HostFileState* s);
/// Resizes a regular file to `offset`, preallocating what it grows by as `prealloc` asks. Runs in a worker.
int handle_aiocb_truncate(int fd, int64_t offset, PreallocMode prealloc, TruncateFailure* failure);
void report_truncate_failure(const TruncateFailure& failure, int ret, PreallocMode prealloc, Error** errp);
int file_co_truncate(HostFileState* s, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags, Error** errp);

}  // namespace zova
