// The host file driver's requests, each run in a worker thread of the node's context while its coroutine waits:
// reads and writes (through one aligned copy where direct I/O needs it), zero writes and discards by whatever the
// file system or the block device offers, the map of allocated ranges, copies between files, flushes, ioctls,
// resizes with preallocation, and dropping the cache before an incoming migration uses the image.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/thread_pool.h"
#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/util/format.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/util/units.h"
#include "base/zapi/enum.h"
#include "host/block/core/block.h"
#include "host/block/protocols/file_posix_internal.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(file_paio_submit_co, "offset %ld bytes %ld kind %d");
ZOVA_TRACE_EVENT(file_flush_fdatasync_failed, "errno %d");
ZOVA_TRACE_EVENT(file_copy_file_range, "src %d offset %ld dst %d offset %ld bytes %ld flags %d ret %ld");

/// One request for a worker, on the submitting coroutine's stack while it runs.
struct HostFileRequest {
    BlockNode* node = nullptr;
    int fd = -1;  ///< The source for a copy.
    int kind = 0;
    int64_t offset = 0;  ///< The new length for a resize.
    int64_t bytes = 0;
    std::span<iovec> iov;
    unsigned long cmd = 0;
    void* buf = nullptr;
    int fd2 = -1;  ///< The destination of a copy.
    int64_t offset2 = 0;
    PreallocMode prealloc = PreallocMode::PREALLOC_MODE_OFF;
    TruncateFailure* errp = nullptr;
};

int host_file_worker(HostFileRequest* req);

/// Runs the request in a worker of the node's context and waits for its result.
int host_file_submit(HostFileRequest* req) {
    trace_file_paio_submit_co(req->offset, req->bytes, req->kind);
    AioContext* ctx = bdrv_get_aio_context(req->node);
    return thread_pool_submit_co(aio_context_thread_pool(ctx), [req] { return host_file_worker(req); });
}

/// Repeats `once`, which is given the bytes done so far and does one call of the system's, until `bytes` are done,
/// the file ends or a call fails: the bytes done, which fall short at the end of the file, or -errno.
template <class Once>
int64_t host_file_rw_loop(bool write, bool nocache, int64_t bytes, Once once) {
    int64_t done = 0;
    while (done < bytes) {
        const ssize_t len = once(done);
        if (len < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A direct read may fail at an unaligned end of the file once the aligned part is read.
            if (errno == EINVAL && nocache && !write && done > 0) {
                break;
            }
            return -errno;
        }
        if (len == 0) {
            break;
        }
        done += len;
    }
    return done;
}

/// Reads or writes one buffer; returns the bytes done, which fall short at the end of the file, or -errno.
int64_t host_file_rw_linear(int fd, bool write, bool nocache, int64_t offset, uint8_t* buf, int64_t bytes) {
    return host_file_rw_loop(write, nocache, bytes, [=](int64_t done) {
        return write ? pwrite(fd, buf + done, size_t(bytes - done), offset + done)
                     : pread(fd, buf + done, size_t(bytes - done), offset + done);
    });
}

/// A request that its buffers' alignment keeps from going straight to the file, through one aligned copy.
int64_t host_file_rw_bounced(BlockNode* bs, int fd, bool write, bool nocache, int64_t offset, std::span<iovec> elements,
                             int64_t bytes) {
    auto* buf = static_cast<uint8_t*>(zova_try_blockalign(bs, size_t(bytes)));
    if (!buf) {
        return -ENOMEM;
    }
    if (write) {
        iov_to_buf_full(elements, 0, buf, size_t(bytes));
    }
    const int64_t done = host_file_rw_linear(fd, write, nocache, offset, buf, bytes);
    if (!write && done > 0) {
        iov_from_buf_full(elements, 0, buf, size_t(done));
    }
    zova_vfree(buf);
    return done;
}

/// Reads or writes the whole vector. Reads past the end of the file give zeroes.
int handle_aiocb_rw(BlockNode* bs, int fd, int kind, bool nocache, int64_t offset, std::span<iovec> elements,
                    int64_t bytes) {
    const bool write = kind & HOST_FILE_WRITE;
    int64_t done = 0;
    if (kind & HOST_FILE_MISALIGNED) {
        done = host_file_rw_bounced(bs, fd, write, nocache, offset, elements, bytes);
    } else if (elements.size() == 1) {
        done = host_file_rw_linear(fd, write, nocache, offset, static_cast<uint8_t*>(elements[0].iov_base),
                                   std::min<int64_t>(bytes, int64_t(elements[0].iov_len)));
    } else {
        std::vector<iovec> iov(elements.begin(), elements.end());
        std::span<iovec> rest(iov);
        done = host_file_rw_loop(write, nocache, bytes, [&](int64_t done_so_far) {
            const int count = static_cast<int>(std::min<size_t>(rest.size(), IOV_MAX));
            const ssize_t len = write ? pwritev(fd, rest.data(), count, offset + done_so_far)
                                      : preadv(fd, rest.data(), count, offset + done_so_far);
            if (len > 0) {
                iov_drop_front(rest, static_cast<size_t>(len));
            }
            return len;
        });
    }
    if (done < 0 || done == bytes) {
        return done < 0 ? int(done) : 0;
    }
    if (write) {
        // Nothing more went in, yet the file took no error: what is left cannot be written.
        return -EINVAL;
    }
    // Past the end of the file: the rest reads as zeros.
    iov_memset(elements, size_t(done), 0, size_t(bytes - done));
    return 0;
}

/// Whether direct I/O can take the vector as it is: every buffer at the memory alignment, every length a
/// multiple of the request alignment.
bool raw_iov_is_aligned(BlockNode* bs, std::span<const iovec> elements) {
    const size_t mem_align = std::max<size_t>(bdrv_min_mem_align(bs), 1);
    const size_t len_align = std::max<size_t>(bs->bl.request_alignment, 1);
    return std::all_of(elements.begin(), elements.end(), [&](const iovec& e) {
        return uintptr_t(e.iov_base) % mem_align == 0 && e.iov_len % len_align == 0;
    });
}

int raw_co_prw(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, bool write) {
    HostFileState* s = state_of(bs);
    if (s->fd < 0) {
        return -EIO;
    }
    const int fd = s->fd;
    std::span<iovec> elements = ziov->elements();
    int kind = write ? HOST_FILE_WRITE : HOST_FILE_READ;
    if (s->needs_alignment && !raw_iov_is_aligned(bs, elements)) {
        kind |= HOST_FILE_MISALIGNED;
    }
    HostFileRequest req{.node = bs, .fd = fd, .kind = kind, .offset = offset, .bytes = bytes, .iov = elements};
    return host_file_submit(&req);
}

}  // namespace

int file_co_preadv(HostFileState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    BlockNode* bs = s->bs;
    return raw_co_prw(bs, offset, bytes, ziov, false);
}

int file_co_pwritev(HostFileState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    BlockNode* bs = s->bs;
    return raw_co_prw(bs, offset, bytes, ziov, true);
}

namespace {

int translate_fallocate_error(int err) {
    return err == ENODEV || err == ENOSYS || err == EOPNOTSUPP || err == ENOTTY ? -ENOTSUP : -err;
}

int host_file_fallocate(int fd, int mode, int64_t offset, int64_t bytes) {
    int ret;
    do {
        ret = fallocate(fd, mode, offset, bytes);
    } while (ret != 0 && errno == EINTR);
    return ret == 0 ? 0 : translate_fallocate_error(errno);
}

/// A block device's own zeroing or discarding of a range, retried when interrupted.
int blkdev_range_ioctl(int fd, unsigned long request, int64_t offset, int64_t bytes) {
    uint64_t range[2] = {uint64_t(offset), uint64_t(bytes)};
    int ret;
    do {
        ret = ioctl(fd, request, range);
    } while (ret != 0 && errno == EINTR);
    return ret == 0 ? 0 : translate_fallocate_error(errno);
}

/// Zeroes the range by whatever means the file system has, dropping those it turns out not to support.
int host_file_write_zeroes_worker(HostFileState* s, int fd, int64_t offset, int64_t bytes, bool blkdev = false,
                                  bool no_fallback = false) {
    int ret;
    if (blkdev) {
        if (!s->has_write_zeroes || no_fallback) {
            return -ENOTSUP;
        }
        ret = blkdev_range_ioctl(fd, BLKZEROOUT, offset, bytes);
        if (ret == -ENOTSUP) {
            s->has_write_zeroes = false;
        }
        return ret;
    }
    if (s->has_write_zeroes) {
        ret = host_file_fallocate(fd, FALLOC_FL_ZERO_RANGE, offset, bytes);
        if (ret == -ENOTSUP) {
            s->has_write_zeroes = false;
        } else if (ret != -EINVAL) {
            // Some file systems refuse unaligned ranges: those try the other ways.
            return ret;
        }
    }
    if (s->has_discard && s->has_fallocate) {
        ret = host_file_fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, bytes);
        if (ret == 0) {
            // The hole reads as zeros; allocating it again keeps later writes from failing for space.
            ret = host_file_fallocate(fd, 0, offset, bytes);
            if (ret != -ENOTSUP) {
                return ret;
            }
            s->has_fallocate = false;
        } else if (ret == -EINVAL) {
            static bool warned;
            warn_report_once_cond(&warned,
                                  "Your file system is misbehaving: fallocate(FALLOC_FL_PUNCH_HOLE) returned EINVAL. "
                                  "Please report this bug to your file system vendor.");
        } else if (ret == -ENOTSUP) {
            s->has_discard = false;
        } else {
            return ret;
        }
    }
    if (s->has_fallocate) {
        struct stat st;
        if (fstat(fd, &st) == 0 && offset >= st.st_size) {
            // Past the end, growing the file gives zeros.
            ret = host_file_fallocate(fd, 0, offset, bytes);
            if (ret != -ENOTSUP) {
                return ret;
            }
            s->has_fallocate = false;
        }
    }
    return -ENOTSUP;
}

/// A zero write that may leave a hole: punches one, or falls back to zeroing the blocks.
int host_file_write_zeroes_unmap_worker(HostFileState* s, int fd, int64_t offset, int64_t bytes, bool blkdev = false,
                                        bool no_fallback = false) {
    struct stat st;
    const bool past_end = fstat(fd, &st) == 0 && offset + bytes > st.st_size;
    const int ret = host_file_fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, bytes);
    if (ret == 0 && past_end && ftruncate(fd, offset + bytes) < 0) {
        // The hole keeps the length; what lay past the end must still be there afterwards.
        return -errno;
    }
    if (ret != -ENOTSUP && ret != -EINVAL && ret != -EBUSY) {
        return ret;
    }
    return host_file_write_zeroes_worker(s, fd, offset, bytes, blkdev, no_fallback);
}

/// A zero write; with `blkdev` through the block-device ioctls.
int raw_do_pwrite_zeroes(BlockNode* bs, int64_t offset, int64_t bytes, BdrvReqFlags flags, bool blkdev) {
    HostFileState* s = state_of(bs);
    if (offset + bytes > bs->total_sectors * BDRV_SECTOR_SIZE) {
        // Zeroes that grow the file: no other request past the old end may run alongside, or its data could
        // land before the file system has zeroed the range and be lost.
        BdrvTrackedReq* req = bdrv_co_own_tracked_request(bs);
        if (req && req->type == BDRV_TRACKED_WRITE && req->offset <= offset &&
            req->offset + req->bytes >= offset + bytes) {
            req->bytes = BDRV_MAX_LENGTH - req->offset;
            bdrv_serialise_request(req, std::max<uint32_t>(bs->bl.request_alignment, 1));
        }
    }
    const int fd = s->fd;
    const bool unmap = flags & BDRV_REQ_UNMAP_OK;
    const bool no_fallback = flags & BDRV_REQ_NO_FALLBACK;
    int kind = HOST_FILE_WRITE_ZEROES | (blkdev ? HOST_FILE_BLKDEV : 0) | (no_fallback ? HOST_FILE_NO_FALLBACK : 0);
    if (unmap) {
        kind |= HOST_FILE_DISCARD;
    }
    HostFileRequest req{.node = bs, .fd = fd, .kind = kind, .offset = offset, .bytes = bytes};
    return host_file_submit(&req);
}

}  // namespace

int file_co_pwrite_zeroes(HostFileState* s, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    return raw_do_pwrite_zeroes(bs, offset, bytes, flags, false);
}

int hdev_co_pwrite_zeroes(HostFileState* s, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    if (s->fd < 0) {
        return -EIO;
    }
    return raw_do_pwrite_zeroes(bs, offset, bytes, flags, true);
}

namespace {

/// Where the data or hole that `offset` lies in ends, from the file system's map of the file. Returns true for
/// data; where the file system keeps no map, all of it is data.
bool file_find_allocation(int fd, int64_t offset, int64_t bytes, int64_t* pnum) {
    const off_t data = lseek(fd, offset, SEEK_DATA);
    if (data < 0) {
        if (errno == ENXIO) {
            // No data at or after offset: a hole up to the end of the file.
            *pnum = bytes;
            return false;
        }
        *pnum = bytes;
        return true;
    }
    if (data > offset) {
        *pnum = std::min<int64_t>(bytes, data - offset);
        return false;
    }
    const off_t hole = lseek(fd, offset, SEEK_HOLE);
    *pnum = hole < 0 || hole <= offset ? bytes : std::min<int64_t>(bytes, hole - offset);
    // The data went away meanwhile: offset lies in a hole that reaches the end.
    return !(hole < 0 && errno == ENXIO);
}

}  // namespace

int file_co_block_status(HostFileState* s, bool want_zero, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map,
                         BlockNode** file) {
    BlockNode* bs = s->bs;
    *map = offset;
    *file = bs;
    if (!want_zero) {
        *pnum = bytes;
        return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
    }
    const bool data = file_find_allocation(s->fd, offset, bytes, pnum);
    // A boundary inside a sector can only be the end of the file: the last sector counts whole.
    const int64_t align = std::max<int64_t>(bs->bl.request_alignment, 1);
    *pnum = std::min(bytes, align_up(*pnum, align));
    return (data ? BDRV_BLOCK_DATA : BDRV_BLOCK_ZERO) | BDRV_BLOCK_OFFSET_VALID;
}

namespace {

/// Checks that no page of the file is left in the host's page cache.
void check_cache_dropped(BlockNode* bs, int fd, Error** errp) {
    const size_t page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    constexpr size_t window_size = 128 * 1024 * 1024;
    std::vector<unsigned char> vec(window_size / page_size);
    const int64_t end = file_getlength(state_of(bs));
    void* window = nullptr;
    size_t length = 0;
    for (int64_t offset = 0; offset < end; offset += window_size) {
        if (window) {
            munmap(window, length);
            window = nullptr;
        }
        length = static_cast<size_t>(std::min<int64_t>(window_size, end - offset));
        void* mapped = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE, fd, offset);
        if (mapped == MAP_FAILED) {
            error_set_errno_msg(errp, errno, "mmap failed");
            return;
        }
        window = mapped;
        if (mincore(window, length, vec.data()) != 0) {
            error_set_errno_msg(errp, errno, "mincore failed");
            break;
        }
        const size_t pages = (length + page_size - 1) / page_size;
        if (std::any_of(vec.begin(), vec.begin() + static_cast<ptrdiff_t>(pages),
                        [](unsigned char v) { return v & 1; })) {
            error_set_msg(errp, "page cache still in use!");
            break;
        }
    }
    if (window) {
        munmap(window, length);
    }
}

}  // namespace

/// Before an incoming migration's image is used: drops what this host cached of the file, which the
/// source may have changed since.
void raw_co_invalidate_cache(HostFileState* s, Error** errp) {
    BlockNode* bs = s->bs;
    if (s->fd < 0) {
        error_set_errno_msg(errp, EIO, "The file descriptor is not open");
        return;
    }
    if (!s->drop_cache || (s->open_flags & O_DIRECT)) {
        return;
    }
    const int ret = bdrv_co_flush(bs);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "flush failed");
        return;
    }
    const int err = posix_fadvise(s->fd, 0, 0, POSIX_FADV_DONTNEED);
    if (err != 0) {
        error_set_errno_msg(errp, err, "fadvise failed");
        return;
    }
    if (s->check_cache_dropped) {
        check_cache_dropped(bs, s->fd, errp);
    }
}

int file_co_copy_range_from(HostFileState*, BdrvChild* src, int64_t src_offset, BdrvChild* dst, int64_t dst_offset,
                            int64_t bytes, BdrvReqFlags read_flags, BdrvReqFlags write_flags) {
    return bdrv_co_copy_range_to(src, src_offset, dst, dst_offset, bytes, read_flags, write_flags);
}

namespace {

int host_file_copy_range_worker(int src_fd, int64_t src_offset, int dst_fd, int64_t dst_offset, int64_t bytes) {
    while (bytes > 0) {
        loff_t in = src_offset;
        loff_t out = dst_offset;
        const ssize_t ret = copy_file_range(src_fd, &in, dst_fd, &out, static_cast<size_t>(bytes), 0);
        trace_file_copy_file_range(src_fd, src_offset, dst_fd, dst_offset, bytes, 0, ret);
        if (ret == 0) {
            // Nothing more to copy: the source ends before the range does.
            return -ENOSPC;
        }
        if (ret < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == ENOSYS ? -ENOTSUP : -errno;
        }
        src_offset += ret;
        dst_offset += ret;
        bytes -= ret;
    }
    return 0;
}

}  // namespace

int file_co_copy_range_to(HostFileState* s, BdrvChild* src, int64_t src_offset, BdrvChild* dst, int64_t dst_offset,
                          int64_t bytes, BdrvReqFlags, BdrvReqFlags) {
    BlockNode* bs = s->bs;
    assert(dst->bs == bs);
    // Only between two host files.
    if (src->bs->drv->bdrv_co_copy_range_to != bs->drv->bdrv_co_copy_range_to) {
        return -ENOTSUP;
    }
    const int src_fd = state_of(src->bs)->fd;
    const int dst_fd = s->fd;
    if (src_fd < 0 || dst_fd < 0) {
        return -EIO;
    }
    HostFileRequest req{.node = bs,
                        .fd = src_fd,
                        .kind = HOST_FILE_COPY_RANGE,
                        .offset = src_offset,
                        .bytes = bytes,
                        .fd2 = dst_fd,
                        .offset2 = dst_offset};
    return host_file_submit(&req);
}

namespace {

int host_file_discard_worker(HostFileState* s, int fd, int64_t offset, int64_t bytes, bool blkdev) {
    if (!s->has_discard) {
        return -ENOTSUP;
    }
    const int ret = blkdev ? blkdev_range_ioctl(fd, BLKDISCARD, offset, bytes)
                           : host_file_fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, bytes);
    if (ret == -ENOTSUP) {
        s->has_discard = false;
    }
    return ret;
}

void count_discard(HostFileState* s, int ret, int64_t bytes) {
    if (ret) {
        s->discard_nb_failed++;
    } else {
        s->discard_nb_ok++;
        s->discard_bytes_ok += uint64_t(bytes);
    }
}

int host_file_do_pdiscard(BlockNode* bs, int64_t offset, int64_t bytes, bool blkdev) {
    HostFileState* s = state_of(bs);
    const int fd = s->fd;
    HostFileRequest req{.node = bs,
                        .fd = fd,
                        .kind = HOST_FILE_DISCARD | (blkdev ? HOST_FILE_BLKDEV : 0),
                        .offset = offset,
                        .bytes = bytes};
    const int ret = host_file_submit(&req);
    count_discard(s, ret, bytes);
    return ret;
}

}  // namespace

int file_co_pdiscard(HostFileState* s, int64_t offset, int64_t bytes) {
    BlockNode* bs = s->bs;
    return host_file_do_pdiscard(bs, offset, bytes, false);
}

int hdev_co_pdiscard(HostFileState* s, int64_t offset, int64_t bytes) {
    BlockNode* bs = s->bs;
    if (s->fd < 0) {
        count_discard(s, -EIO, bytes);
        return -EIO;
    }
    return host_file_do_pdiscard(bs, offset, bytes, true);
}

namespace {

int host_file_ioctl_worker(int fd, unsigned long req, void* buf) {
    int ret;
    do {
        ret = ioctl(fd, req, buf);
    } while (ret != 0 && errno == EINTR);
    return ret == 0 ? 0 : -errno;
}

}  // namespace

int hdev_co_ioctl(HostFileState* s, unsigned long req, void* buf) {
    BlockNode* bs = s->bs;
    const int fd = s->fd;
    if (fd < 0) {
        return -EIO;
    }
    if (req == SG_IO && s->pr_mgr) {
        auto* io_hdr = static_cast<sg_io_hdr*>(buf);
        if (io_hdr->cmd_len > 0 &&
            (io_hdr->cmdp[0] == PERSISTENT_RESERVE_IN || io_hdr->cmdp[0] == PERSISTENT_RESERVE_OUT)) {
            return pr_manager_execute(s->pr_mgr.get(), bdrv_get_aio_context(bs), fd, io_hdr);
        }
    }
    HostFileRequest request{.node = bs, .fd = fd, .kind = HOST_FILE_IOCTL, .cmd = req, .buf = buf};
    return host_file_submit(&request);
}

namespace {

int host_file_flush_worker(HostFileState* s, int fd) {
    if (const int err = s->page_cache_inconsistent) {
        return -err;
    }
    if (zova_fdatasync(fd) < 0) {
        const int err = errno;
        trace_file_flush_fdatasync_failed(err);
        // Through the page cache, the pages that failed to reach the disk may now count as clean, and a later
        // fdatasync would wrongly succeed. Direct I/O keeps nothing there.
        if (!(s->open_flags & O_DIRECT)) {
            s->page_cache_inconsistent = err;
        }
        return -err;
    }
    return 0;
}

}  // namespace

int file_co_flush_to_disk(HostFileState* s) {
    BlockNode* bs = s->bs;
    if (s->fd < 0) {
        return -EIO;
    }
    const int fd = s->fd;
    HostFileRequest req{.node = bs, .fd = fd, .kind = HOST_FILE_FLUSH};
    return host_file_submit(&req);
}

namespace {

/// Allocates the first block of a file that was empty, so that later probes of its alignment see real blocks
/// rather than a hole, where any read works.
int host_file_allocate_first_block(int fd, int64_t max_size) {
    const size_t n = max_size < 4096 ? 512 : 4096;
    const size_t align = max_align();
    void* zeros = zova_memalign(align, align);
    if (!zeros) {
        return -ENOMEM;
    }
    memset(zeros, 0, align);
    ssize_t done;
    do {
        done = pwrite(fd, zeros, n, 0);
    } while (done < 0 && errno == EINTR);
    const int ret = done < 0 ? -errno : 0;
    zova_vfree(zeros);
    return ret;
}

}  // namespace

/// Resizes a regular file to `offset`, preallocating what it grows by as `prealloc` asks. Runs in a worker.
int handle_aiocb_truncate(int fd, int64_t offset, PreallocMode prealloc, TruncateFailure* failure) {
    auto fail = [failure](const char* what, int err) {
        failure->what = what;
        failure->err = err;
        return -err;
    };
    struct stat st;
    if (fstat(fd, &st) < 0) {
        return fail("Could not stat file", errno);
    }
    const int64_t current = st.st_size;
    if (offset < current && prealloc != PreallocMode::PREALLOC_MODE_OFF) {
        failure->what = "Cannot use preallocation for shrinking files";
        return -ENOTSUP;
    }
    int ret = 0;
    switch (prealloc) {
    case PreallocMode::PREALLOC_MODE_FALLOC:
        if (offset != current) {
            const int err = posix_fallocate(fd, current, offset - current);
            if (err != 0) {
                ret = fail("Could not preallocate new data", err);
            } else if (current == 0) {
                host_file_allocate_first_block(fd, offset);
            }
        }
        break;
    case PreallocMode::PREALLOC_MODE_FULL: {
        if (ftruncate(fd, offset) < 0) {
            ret = fail("Could not resize file", errno);
            break;
        }
        if (lseek(fd, current, SEEK_SET) < 0) {
            ret = fail("Failed to seek to the old end of file", errno);
            break;
        }
        std::vector<uint8_t> zeros(64 * 1024, 0);
        for (int64_t left = offset - current; left > 0;) {
            const ssize_t n = write(fd, zeros.data(), static_cast<size_t>(std::min<int64_t>(left, 65536)));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                ret = fail("Could not write zeros for preallocation", errno);
                break;
            }
            left -= n;
        }
        if (ret == 0 && fsync(fd) < 0) {
            ret = fail("Could not flush file to disk", errno);
        }
        break;
    }
    case PreallocMode::PREALLOC_MODE_OFF:
        if (ftruncate(fd, offset) < 0) {
            return fail("Could not resize file", errno);
        }
        if (current == 0 && offset > 0) {
            host_file_allocate_first_block(fd, offset);
        }
        return 0;
    default: failure->what = "Unsupported preallocation mode"; return -ENOTSUP;
    }
    if (ret < 0 && ftruncate(fd, current) < 0) {
        error_report_msg("Failed to restore old file length: %s", strerror(errno));
    }
    return ret;
}

void report_truncate_failure(const TruncateFailure& failure, int ret, PreallocMode prealloc, Error** errp) {
    if (failure.what && !strcmp(failure.what, "Unsupported preallocation mode")) {
        error_set_msg(errp, "Unsupported preallocation mode: %s", zapi_enum_name(prealloc));
    } else if (failure.what && failure.err) {
        error_set_errno_msg(errp, failure.err, "%s", failure.what);
    } else if (failure.what) {
        error_set_msg(errp, "%s", failure.what);
    } else {
        error_set_errno_msg(errp, -ret, "Could not resize file");
    }
}

int file_co_truncate(HostFileState* s, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags, Error** errp) {
    BlockNode* bs = s->bs;
    const int fd = s->fd;
    struct stat st;
    if (fstat(fd, &st) < 0) {
        const int err = errno;
        error_set_errno_msg(errp, err, "Failed to fstat() the file");
        return -err;
    }
    if (S_ISREG(st.st_mode)) {
        // A regular file always takes the exact length.
        TruncateFailure failure;
        HostFileRequest req{
            .node = bs, .fd = fd, .kind = HOST_FILE_TRUNCATE, .offset = offset, .prealloc = prealloc, .errp = &failure};
        const int ret = host_file_submit(&req);
        if (ret < 0) {
            report_truncate_failure(failure, ret, prealloc, errp);
        }
        return ret;
    }
    if (prealloc != PreallocMode::PREALLOC_MODE_OFF) {
        error_set_msg(errp, "Preallocation mode '%s' unsupported for this non-regular file", zapi_enum_name(prealloc));
        return -ENOTSUP;
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        const int64_t cur_length = file_getlength(state_of(bs));
        if (offset != cur_length && exact) {
            error_set_msg(errp, "Cannot resize device files");
            return -ENOTSUP;
        }
        if (offset > cur_length) {
            error_set_msg(errp, "Cannot grow device files");
            return -EINVAL;
        }
        return 0;
    }
    error_set_msg(errp, "Resizing this file is not supported");
    return -ENOTSUP;
}

namespace {

int host_file_worker(HostFileRequest* req) {
    HostFileState* s = state_of(req->node);
    const bool blkdev = req->kind & HOST_FILE_BLKDEV;
    const bool no_fallback = req->kind & HOST_FILE_NO_FALLBACK;
    if (req->kind & (HOST_FILE_READ | HOST_FILE_WRITE)) {
        const bool nocache = req->node->open_flags & BDRV_O_NOCACHE;
        return handle_aiocb_rw(req->node, req->fd, req->kind, nocache, req->offset, req->iov, req->bytes);
    }
    if (req->kind & HOST_FILE_WRITE_ZEROES) {
        // With the discard bit, the zeroes may be a hole.
        return (req->kind & HOST_FILE_DISCARD)
                   ? host_file_write_zeroes_unmap_worker(s, req->fd, req->offset, req->bytes, blkdev, no_fallback)
                   : host_file_write_zeroes_worker(s, req->fd, req->offset, req->bytes, blkdev, no_fallback);
    }
    if (req->kind & HOST_FILE_DISCARD) {
        return host_file_discard_worker(s, req->fd, req->offset, req->bytes, blkdev);
    }
    if (req->kind & HOST_FILE_IOCTL) {
        return host_file_ioctl_worker(req->fd, req->cmd, req->buf);
    }
    if (req->kind & HOST_FILE_FLUSH) {
        return host_file_flush_worker(s, req->fd);
    }
    if (req->kind & HOST_FILE_COPY_RANGE) {
        return host_file_copy_range_worker(req->fd, req->offset, req->fd2, req->offset2, req->bytes);
    }
    assert(req->kind & HOST_FILE_TRUNCATE);
    return handle_aiocb_truncate(req->fd, req->offset, req->prealloc, req->errp);
}

}  // namespace
}  // namespace zova
