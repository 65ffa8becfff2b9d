// The zcow2 data path: reads, writes, zero writes, discards and compressed writes, and the compression and
// encryption that run in worker threads.

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "base/async/thread_pool.h"
#include "base/trace/trace.h"
#include "host/block/core/aio_task.h"
#include "host/block/formats/zcow2/zcow2.h"
#include "host/crypto/block.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(zcow2_add_task,
                 "co %p bs %p pool %p: %s: cluster_type %d file_cluster_offset %lu offset %lu bytes %lu ziov %p "
                 "ziov_offset %zu");
ZOVA_TRACE_EVENT(zcow2_writev_start_req, "co %p offset 0x%lx bytes %ld");
ZOVA_TRACE_EVENT(zcow2_writev_start_part, "co %p");
ZOVA_TRACE_EVENT(zcow2_writev_done_part, "co %p cur_bytes %d");
ZOVA_TRACE_EVENT(zcow2_writev_done_req, "co %p ret %d");
ZOVA_TRACE_EVENT(zcow2_writev_data, "co %p offset 0x%lx");
ZOVA_TRACE_EVENT(zcow2_skip_cow, "co %p offset 0x%lx nb_clusters %d");
ZOVA_TRACE_EVENT(zcow2_pwrite_zeroes_start_req, "co %p offset 0x%lx bytes %ld");
ZOVA_TRACE_EVENT(zcow2_pwrite_zeroes, "co %p offset 0x%lx bytes %ld");

// Encryption and compression, in worker threads.

int zcow2_co_offload(BlockNode* bs, Closure<int()> func) {
    // Runs the function in a worker thread while the calling coroutine waits, with at most
    // ZCOW2_MAX_THREADS such jobs for one image at a time. The lock is taken in here, so the
    // caller must not hold it.
    Zcow2State* s = zcow2_state(bs);
    {
        LockGuard guard(s->lock);
        // The condition is tested again after a wake-up, because another coroutine may have taken
        // the free slot first.
        while (s->nb_threads >= ZCOW2_MAX_THREADS) {
            zova_co_queue_wait(&s->thread_task_queue, &s->lock);
        }
        s->nb_threads++;
    }
    const int ret = thread_pool_submit_co(aio_context_thread_pool(bdrv_get_aio_context(bs)), std::move(func));
    LockGuard guard(s->lock);
    // The count changes under the lock, and one finished job makes room for one waiter.
    s->nb_threads--;
    zova_co_queue_wake_one(&s->thread_task_queue);
    return ret;
}

// Produces a raw deflate stream, without zlib header or checksum, with a 4096-byte window. The
// result is the compressed size, -ENOMEM if the output did not fit, or -EIO. The caller
// zcow2_co_pwritev_compressed_task takes -ENOMEM as a sign to store the data uncompressed, so the
// two codes must stay distinct.
ssize_t zlib_compress(void* dest, size_t dest_size, const void* src, size_t src_size) {
    z_stream strm{};
    if (deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        return -EIO;
    }
    strm.avail_in = uInt(src_size);
    strm.next_in = static_cast<Bytef*>(const_cast<void*>(src));
    strm.avail_out = uInt(dest_size);
    strm.next_out = static_cast<Bytef*>(dest);
    ssize_t ret = 0;
    const int r = deflate(&strm, Z_FINISH);
    if (r == Z_STREAM_END) {
        ret = ssize_t(dest_size - strm.avail_out);
    } else {
        // With Z_FINISH, Z_OK means that deflate ran out of output space before the stream was
        // complete.
        ret = r == Z_OK ? -ENOMEM : -EIO;
    }
    deflateEnd(&strm);
    return ret;
}

// Inflates a raw stream with the window size that zlib_compress uses. dest_size must be the exact
// size of the original data, because success requires the output to be filled to the last byte.
int zlib_decompress(void* dest, size_t dest_size, const void* src, size_t src_size) {
    z_stream strm{};
    strm.next_in = static_cast<Bytef*>(const_cast<void*>(src));
    strm.avail_in = uInt(src_size);
    strm.next_out = static_cast<Bytef*>(dest);
    strm.avail_out = uInt(dest_size);
    if (inflateInit2(&strm, -12) != Z_OK) {
        return -EIO;
    }
    int ret = 0;
    const int r = inflate(&strm, Z_FINISH);
    // The compressed size is known only to whole sectors, so input may be left over.
    if ((r != Z_STREAM_END && r != Z_BUF_ERROR) || strm.avail_out != 0) {
        ret = -EIO;
    }
    inflateEnd(&strm);
    return ret;
}

// Works in place on the buffer. The offset given to the cipher is the host or the guest one,
// depending on crypt_physical_offset, so data decrypts correctly when that choice and the offset
// are the same as at encryption. Both offsets and the length must be multiples of the cipher's
// sector size.
int zcow2_co_encdec(BlockNode* bs, uint64_t host_offset, uint64_t guest_offset, void* buf, size_t len, bool encrypt) {
    Zcow2State* s = zcow2_state(bs);
    const uint64_t offset = s->crypt_physical_offset ? host_offset : guest_offset;
    assert(s->crypto);
    const uint64_t sector = zcrypto_block_get_sector_size(s->crypto);
    assert(host_offset % sector == 0 && guest_offset % sector == 0 && len % sector == 0);
    if (!len) {
        return 0;
    }
    ZCryptoBlock* block = s->crypto;
    auto* data = static_cast<uint8_t*>(buf);
    return zcow2_co_offload(bs, [block, offset, data, len, encrypt] {
        return encrypt ? zcrypto_block_encrypt(block, offset, data, len, nullptr)
                       : zcrypto_block_decrypt(block, offset, data, len, nullptr);
    });
}

}  // namespace

int zcow2_co_encrypt(BlockNode* bs, uint64_t host_offset, uint64_t guest_offset, void* buf, size_t len) {
    return zcow2_co_encdec(bs, host_offset, guest_offset, buf, len, true);
}

int zcow2_co_decrypt(BlockNode* bs, uint64_t host_offset, uint64_t guest_offset, void* buf, size_t len) {
    return zcow2_co_encdec(bs, host_offset, guest_offset, buf, len, false);
}

ssize_t zcow2_co_compress(BlockNode* bs, void* dest, size_t dest_size, const void* src, size_t src_size) {
    assert(zcow2_state(bs)->compression_type == uint32_t(ZCOW2_COMPRESSION_TYPE_ZLIB));
    ssize_t result = 0;
    // The size is of type ssize_t while the job returns an int, so it travels through a variable
    // in this coroutine's frame. The reference stays valid because zcow2_co_offload returns after
    // the job has ended.
    zcow2_co_offload(bs, [&result, dest, dest_size, src, src_size] {
        result = zlib_compress(dest, dest_size, src, src_size);
        return 0;
    });
    return result;
}

int zcow2_co_decompress(BlockNode* bs, void* dest, size_t dest_size, const void* src, size_t src_size) {
    assert(zcow2_state(bs)->compression_type == uint32_t(ZCOW2_COMPRESSION_TYPE_ZLIB));
    return zcow2_co_offload(
        bs, [dest, dest_size, src, src_size] { return zlib_decompress(dest, dest_size, src, src_size); });
}

// The data path.

namespace {

/// One piece of a request: a contiguous host range of one subcluster type. A request of several pieces runs
/// them as tasks of a pool, at most ZCOW2_MAX_WORKERS at once.
struct Zcow2Task : AioTask {
    BlockNode* bs = nullptr;
    // Reads choose by this type how to fetch the piece; the write entries assert that it is 0.
    Zcow2SubclusterType subcluster_type = Zcow2SubclusterType(0);
    uint64_t host_offset = 0;  ///< For a compressed piece, the raw L2 entry.
    uint64_t offset = 0;
    // The read and plain write entries narrow this to unsigned, which fits because their dispatch
    // loops cap a piece at INT_MAX.
    uint64_t bytes = 0;
    // Borrowed from the request, which waits for its pool before it returns and so outlives the
    // task.
    ZovaIovec* ziov = nullptr;
    size_t ziov_offset = 0;
    std::unique_ptr<Zcow2L2Meta> l2meta;  ///< The allocations of a write piece; the task owns them.
};

// Declared ahead because zcow2_add_task compares against it to tell a read from a write in the
// trace.
int zcow2_co_preadv_task_entry(AioTask* task);

/// Runs the piece at once without a pool, and its result is the task's; with one it starts it there (waiting
/// for a free slot), and its result joins the pool's.
int zcow2_add_task(BlockNode* bs, AioTaskPool* pool, int (*func)(AioTask*), Zcow2SubclusterType subcluster_type,
                   uint64_t host_offset, uint64_t offset, uint64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                   std::unique_ptr<Zcow2L2Meta> l2meta) {
    auto task = std::make_unique<Zcow2Task>();
    task->func = func;
    task->bs = bs;
    task->subcluster_type = subcluster_type;
    task->host_offset = host_offset;
    task->offset = offset;
    task->bytes = bytes;
    task->ziov = ziov;
    task->ziov_offset = ziov_offset;
    task->l2meta = std::move(l2meta);
    trace_zcow2_add_task(zova_coroutine_self(), bs, pool, func == zcow2_co_preadv_task_entry ? "read" : "write",
                         int(subcluster_type), host_offset, offset, bytes, ziov, ziov_offset);
    if (!pool) {
        return func(task.get());
    }
    // The pool takes over the task. The 0 returned here says that the piece was handed over, not
    // that it succeeded; an error shows up in the pool's status.
    aio_task_pool_run(pool, std::move(task));
    return 0;
}

// Fetches one piece in the way its type asks for, without holding the lock. Zero pieces, and
// unallocated ones without a backing node, do not arrive here: zcow2_co_preadv_part fills those
// with zeroes itself. Otherwise they would end in the abort or the assertion below.
int zcow2_co_preadv_task(BlockNode* bs, Zcow2SubclusterType type, uint64_t host_offset, uint64_t offset,
                         unsigned cur_bytes, ZovaIovec* ziov, size_t ziov_offset) {
    Zcow2State* s = zcow2_state(bs);
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    int ret = 0;
    switch (type) {
    case ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN:
    case ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC: {
        assert(bs->backing);
        bdrv_debug_event(bs->file->bs, BLKDBG_READ_BACKING_AIO);
        ZovaIovec piece;
        zova_iovec_init_slice(&piece, ziov, ziov_offset, cur_bytes);
        return bdrv_co_preadv(bs->backing, int64_t(offset), cur_bytes, &piece, 0);
    }
    case ZCOW2_SUBCLUSTER_COMPRESSED: {
        uint64_t coffset = 0;
        int csize = 0;
        zcow2_parse_compressed_l2_entry(bs, host_offset, &coffset, &csize);
        std::vector<uint8_t> in(static_cast<size_t>(csize));
        // A compressed cluster has to be inflated as a whole. Reading 512 bytes at 4096 into the
        // cluster still inflates all of it and then copies from byte 4096 of the result.
        AlignedBuffer out = zcow2_blockalign(bs, size_t(s->cluster_size));
        if (!out) {
            return -ENOMEM;
        }
        bdrv_debug_event(bs->file->bs, BLKDBG_READ_COMPRESSED);
        ret = zcow2_pread(bs->file, int64_t(coffset), csize, in.data());
        if (ret >= 0 && zcow2_co_decompress(bs, out.get(), size_t(s->cluster_size), in.data(), in.size()) < 0) {
            ret = -EIO;
        }
        if (ret >= 0) {
            zova_iovec_copy_from_buf(ziov, ziov_offset, out.get() + offset_into_cluster(s, int64_t(offset)), cur_bytes);
        }
        return ret;
    }
    case ZCOW2_SUBCLUSTER_NORMAL:
        if (bs->encrypted) {
            assert(s->crypto);
            // Decryption works in place, so the encrypted bytes go to a buffer of their own, and
            // the guest's buffers receive decrypted data alone.
            AlignedBuffer buf = zcow2_blockalign(bs, cur_bytes);
            if (!buf) {
                return -ENOMEM;
            }
            bdrv_debug_event(bs->file->bs, BLKDBG_READ_AIO);
            ret = zcow2_pread(s->data_file, int64_t(host_offset), cur_bytes, buf.get());
            if (ret >= 0 && zcow2_co_decrypt(bs, host_offset, offset, buf.get(), cur_bytes) < 0) {
                ret = -EIO;
            }
            if (ret >= 0) {
                zova_iovec_copy_from_buf(ziov, ziov_offset, buf.get(), cur_bytes);
            }
            return ret;
        } else {
            bdrv_debug_event(bs->file->bs, BLKDBG_READ_AIO);
            ZovaIovec piece;
            zova_iovec_init_slice(&piece, ziov, ziov_offset, cur_bytes);
            return bdrv_co_preadv(s->data_file, int64_t(host_offset), cur_bytes, &piece, 0);
        }
    default: abort();
    }
}

int zcow2_co_preadv_task_entry(AioTask* task) {
    auto* t = static_cast<Zcow2Task*>(task);
    assert(!t->l2meta);
    return zcow2_co_preadv_task(t->bs, t->subcluster_type, t->host_offset, t->offset, unsigned(t->bytes), t->ziov,
                                t->ziov_offset);
}

/// Waits for the tasks still running and gives the request's result: its own error, else the first of a task.
int zcow2_pool_finish(AioTaskPool* pool, int ret) {
    if (pool) {
        // The wait comes even after an error, since tasks still running use the request's vector.
        aio_task_pool_wait_idle(pool);
        if (ret == 0) {
            ret = aio_task_pool_get_status(pool);
        }
    }
    return ret;
}

}  // namespace

// Splits the request into pieces of one subcluster type each. zcow2_get_host_offset may shorten
// cur_bytes to what lies together from the offset on, and the loop advances by that amount. The
// lock covers the lookup, not the reading, so pieces can be in flight side by side.
int zcow2_co_preadv_part(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                         BdrvReqFlags) {
    Zcow2State* s = zcow2_state(bs);
    std::unique_ptr<AioTaskPool> pool;
    int ret = 0;
    // A task that failed stops the dispatch of the others.
    while (bytes > 0 && aio_task_pool_get_status(pool.get()) == 0) {
        unsigned cur_bytes = unsigned(std::min<int64_t>(bytes, INT_MAX));
        if (s->crypto) {
            // Limits the size of the buffer that one encrypted piece needs while it is decrypted.
            cur_bytes = std::min<unsigned>(cur_bytes, unsigned(ZCOW_MAX_CRYPT_CLUSTERS * s->cluster_size));
        }
        uint64_t host_offset = 0;
        Zcow2SubclusterType type;
        {
            LockGuard guard(s->lock);
            ret = zcow2_get_host_offset(bs, uint64_t(offset), &cur_bytes, &host_offset, &type);
        }
        if (ret < 0) {
            break;
        }
        ret = 0;
        if (type == ZCOW2_SUBCLUSTER_ZERO_PLAIN || type == ZCOW2_SUBCLUSTER_ZERO_ALLOC ||
            ((type == ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN || type == ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC) &&
             !bs->backing)) {
            zova_iovec_fill(ziov, ziov_offset, 0, cur_bytes);
        } else {
            // The pool is made once a piece does not cover the rest of the request. A request that
            // is one piece runs directly in this coroutine; after the pool exists, the last piece
            // goes through it too.
            if (!pool && cur_bytes != uint64_t(bytes)) {
                pool = aio_task_pool_new(ZCOW2_MAX_WORKERS);
            }
            ret = zcow2_add_task(bs, pool.get(), zcow2_co_preadv_task_entry, type, host_offset, uint64_t(offset),
                                 cur_bytes, ziov, ziov_offset, nullptr);
            if (ret < 0) {
                break;
            }
        }
        bytes -= cur_bytes;
        offset += cur_bytes;
        ziov_offset += cur_bytes;
    }
    return zcow2_pool_finish(pool.get(), ret);
}

namespace {

/// Lets the first record whose copy-on-write regions border the piece write the guest data with them.
void merge_cow(uint64_t offset, unsigned bytes, ZovaIovec* ziov, size_t ziov_offset, Zcow2L2Meta* l2meta) {
    // A record fits if its start region ends where the piece begins and its end region begins
    // where the piece ends. Take a write of 4096 bytes at 8192 into a new 65536-byte cluster at 0:
    // the regions are 0 to 8192 and 12288 to 65536, so regions and data can go out together as one
    // continuous range.
    for (Zcow2L2Meta* m = l2meta; m; m = m->next.get()) {
        if (m->cow_start.nb_bytes == 0 && m->cow_end.nb_bytes == 0) {
            continue;
        }
        // zcow2_handle_alloc_space has already made sure that these regions hold zeroes, so there
        // is nothing to combine with the data.
        if (m->skip_cow) {
            continue;
        }
        if (l2meta_cow_start(m) + m->cow_start.nb_bytes != offset) {
            assert(offset + bytes <= l2meta_cow_start(m) || m->cow_start.nb_bytes == 0);
            continue;
        }
        if (m->offset + m->cow_end.offset != offset + bytes) {
            assert(offset + bytes <= m->offset + m->cow_end.offset || m->cow_end.nb_bytes == 0);
            continue;
        }
        // Above this count the record does not take the data, and write_task_data writes it
        // separately.
        if (zova_iovec_count_in_range(ziov, ziov_offset, bytes) > 1022) {
            continue;
        }
        m->data_iov = ziov;
        m->data_iov_offset = ziov_offset;
        return;
    }
}

bool l2meta_has_data_iov(const Zcow2L2Meta* m) {
    for (; m; m = m->next.get()) {
        if (m->data_iov) {
            return true;
        }
    }
    return false;
}

/// Whether both copy-on-write regions of `m` read as zero: 1 if so, 0 if not, or an error.
int cow_reads_as_zero(BlockNode* bs, const Zcow2L2Meta* m) {
    for (const Zcow2CowRegion* r : {&m->cow_start, &m->cow_end}) {
        if (r->nb_bytes == 0) {
            continue;
        }
        const int zero = bdrv_co_reads_as_zero(bs, int64_t(m->offset + r->offset), r->nb_bytes);
        if (zero <= 0) {
            return zero;
        }
    }
    return 1;
}

/// Whether `data` reads as zero over [offset, offset + bytes), which lies within its length, by its map of holes.
bool data_file_reads_as_zero(BlockNode* data, int64_t offset, int64_t bytes) {
    while (bytes > 0) {
        int64_t pnum = 0;
        // The answer holds for the first pnum bytes, which may be fewer than asked for, so the
        // range is covered run by run. An error or an empty run counts as not zero: that costs a
        // zero write, while the opposite mistake would leave old bytes in the cluster.
        const int ret = bdrv_co_common_block_status_above(data, nullptr, false, true, offset, bytes, &pnum, nullptr,
                                                          nullptr, nullptr);
        if (ret < 0 || !(ret & BDRV_BLOCK_ZERO) || pnum <= 0) {
            return false;
        }
        offset += pnum;
        bytes -= pnum;
    }
    return true;
}

/// Whether the data file already reads as zero where the copy-on-write regions of `m` go. A file that reads as
/// zero where it was never written (a new host file) leaves zeros wherever a later write past its end skips over,
/// so a region at or past its end counts as zero; within it, the file's map of holes tells. A new allocation at
/// the end of the image, the common case of a disk being filled, then needs no zero write of its own.
bool cow_host_reads_as_zero(BlockNode* bs, const Zcow2L2Meta* m) {
    BlockNode* data = zcow2_state(bs)->data_file->bs;
    if (!bdrv_has_zero_init(data)) {
        return false;
    }
    const int64_t length = bdrv_getlength(data);
    if (length < 0) {
        return false;
    }
    for (const Zcow2CowRegion* r : {&m->cow_start, &m->cow_end}) {
        const int64_t start = int64_t(m->alloc_offset + r->offset);
        // Cuts the region at the end of the file. With a length of 100000, a region from 65536 to
        // 131072 is looked at up to 100000, and one that begins at 131072 is empty after the cut
        // and passes.
        const int64_t end = std::min<int64_t>(start + r->nb_bytes, length);
        if (start < end && !data_file_reads_as_zero(data, start, end - start)) {
            return false;
        }
    }
    return true;
}

/// Replaces copy-on-write regions that read as zero by one zero write of the whole allocation, or by none where
/// the data file already reads as zero there.
int zcow2_handle_alloc_space(BlockNode* bs, Zcow2L2Meta* l2meta) {
    Zcow2State* s = zcow2_state(bs);
    // The data file must be able to write zeroes without falling back to ordinary writes.
    // Encrypted images are left out because their regions must hold encrypted zeroes; plain zeroes
    // would decrypt to something else.
    if (!(s->data_file->bs->supported_zero_flags & BDRV_REQ_NO_FALLBACK) || bs->encrypted) {
        return 0;
    }
    for (Zcow2L2Meta* m = l2meta; m; m = m->next.get()) {
        if (m->cow_start.nb_bytes == 0 && m->cow_end.nb_bytes == 0) {
            continue;
        }
        const int zero = cow_reads_as_zero(bs, m);
        if (zero < 0) {
            return zero;
        }
        if (!zero) {
            continue;
        }
        // The range runs from the start region to the end of the end region, across the place of
        // the guest data. With regions at 0 and at 12288, the latter 53248 bytes long, that is
        // 65536 bytes. The zero write must therefore come before the data write, or it would wipe
        // the data.
        const uint64_t start = m->alloc_offset + m->cow_start.offset;
        const uint64_t nb_bytes = m->cow_end.offset + m->cow_end.nb_bytes - m->cow_start.offset;
        int ret = zcow2_pre_write_overlap_check(bs, 0, int64_t(start), int64_t(nb_bytes), true);
        if (ret < 0) {
            return ret;
        }
        if (cow_host_reads_as_zero(bs, m)) {
            trace_zcow2_skip_cow(zova_coroutine_self(), m->offset, m->nb_clusters);
            m->skip_cow = true;
            continue;
        }
        bdrv_debug_event(bs->file->bs, BLKDBG_CLUSTER_ALLOC_SPACE);
        ret = bdrv_co_pwrite_zeroes(s->data_file, int64_t(start), int64_t(nb_bytes), BDRV_REQ_NO_FALLBACK);
        if (ret < 0) {
            // These two errors mean that no quick zero write is to be had. The record keeps
            // skip_cow off and goes through ordinary copy-on-write; other errors fail the request.
            if (ret != -ENOTSUP && ret != -EAGAIN) {
                return ret;
            }
            continue;
        }
        trace_zcow2_skip_cow(zova_coroutine_self(), m->offset, m->nb_clusters);
        m->skip_cow = true;
    }
    return 0;
}

/// The encrypted copy of a write task's data. It outlives the unlocked half of the task, since a copy-on-write
/// region that carries the data writes it only in the metadata update.
struct EncryptedData {
    AlignedBuffer buf;
    ZovaIovec ziov;
};

/// The unlocked half of a write task: encrypts into `crypt`, and writes the guest data with the copy-on-write
/// regions merged in, or leaves it to the metadata update where a region carries it.
int write_task_data(BlockNode* bs, uint64_t host_offset, uint64_t offset, unsigned bytes, ZovaIovec* ziov,
                    size_t ziov_offset, Zcow2L2Meta* l2meta, EncryptedData& crypt) {
    Zcow2State* s = zcow2_state(bs);
    AlignedBuffer& crypt_buf = crypt.buf;
    ZovaIovec& encrypted = crypt.ziov;
    if (bs->encrypted) {
        assert(s->crypto);
        crypt_buf = zcow2_blockalign(bs, bytes);
        if (!crypt_buf) {
            return -ENOMEM;
        }
        // The guest's buffer must keep its contents, so encryption works on a copy, and the vector
        // used from here on is the one over that copy.
        zova_iovec_copy_to_buf(ziov, ziov_offset, crypt_buf.get(), bytes);
        if (zcow2_co_encrypt(bs, host_offset, offset, crypt_buf.get(), bytes) < 0) {
            return -EIO;
        }
        zova_iovec_init_over_buf(&encrypted, crypt_buf.get(), bytes);
        ziov = &encrypted;
        ziov_offset = 0;
    }
    const int ret = zcow2_handle_alloc_space(bs, l2meta);
    if (ret < 0) {
        return ret;
    }
    // Merging comes after the zero handling, because merge_cow passes over the records marked
    // there with skip_cow. If a record takes the data, it is not written here, since the metadata
    // update does so.
    merge_cow(offset, bytes, ziov, ziov_offset, l2meta);
    if (!l2meta_has_data_iov(l2meta)) {
        bdrv_debug_event(bs->file->bs, BLKDBG_WRITE_AIO);
        trace_zcow2_writev_data(zova_coroutine_self(), host_offset);
        ZovaIovec piece;
        zova_iovec_init_slice(&piece, ziov, ziov_offset, bytes);
        return bdrv_co_pwritev(s->data_file, int64_t(host_offset), bytes, &piece, 0);
    }
    return 0;
}

// Carries out one write piece. The data step runs without the lock; the metadata step takes it,
// and is reached with success only, so a failed data write does not get its clusters linked into
// the L2 tables. The final call with false runs in both cases and releases what is left in l2meta.
int zcow2_co_pwritev_task(BlockNode* bs, uint64_t host_offset, uint64_t offset, unsigned bytes, ZovaIovec* ziov,
                          size_t ziov_offset, std::unique_ptr<Zcow2L2Meta>* l2meta) {
    Zcow2State* s = zcow2_state(bs);
    EncryptedData crypt;
    int ret = write_task_data(bs, host_offset, offset, bytes, ziov, ziov_offset, l2meta->get(), crypt);
    LockGuard guard(s->lock);
    if (ret >= 0) {
        ret = zcow2_handle_l2meta(bs, l2meta, true);
    }
    zcow2_handle_l2meta(bs, l2meta, false);
    return ret;
}

int zcow2_co_pwritev_task_entry(AioTask* task) {
    auto* t = static_cast<Zcow2Task*>(task);
    assert(t->subcluster_type == 0);
    return zcow2_co_pwritev_task(t->bs, t->host_offset, t->offset, unsigned(t->bytes), t->ziov, t->ziov_offset,
                                 &t->l2meta);
}

int zcow2_co_pwritev_compressed_task(BlockNode* bs, uint64_t offset, uint64_t bytes, ZovaIovec* ziov,
                                     size_t ziov_offset);

int zcow2_co_pwritev_compressed_task_entry(AioTask* task) {
    auto* t = static_cast<Zcow2Task*>(task);
    assert(t->subcluster_type == 0 && !t->l2meta);
    return zcow2_co_pwritev_compressed_task(t->bs, t->offset, t->bytes, t->ziov, t->ziov_offset);
}

}  // namespace

// Splits the write into pieces that lie together in the host file. Under the lock a piece gets its
// clusters and the records of its allocations; the task then takes over both and writes the data
// unlocked. Compressed writes branch off at the top and use a dispatch loop of their own.
int zcow2_co_pwritev_part(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                          BdrvReqFlags flags) {
    Zcow2State* s = zcow2_state(bs);
    if (flags & BDRV_REQ_COMPRESSED) {
        return zcow2_co_pwritev_compressed_part(bs, offset, bytes, ziov, ziov_offset);
    }
    trace_zcow2_writev_start_req(zova_coroutine_self(), uint64_t(offset), bytes);
    std::unique_ptr<AioTaskPool> pool;
    int ret = 0;
    // A task that failed stops the dispatch of the others; those running end, each with its own allocations.
    while (bytes != 0 && aio_task_pool_get_status(pool.get()) == 0) {
        trace_zcow2_writev_start_part(zova_coroutine_self());
        unsigned cur_bytes = unsigned(std::min<int64_t>(bytes, INT_MAX));
        if (bs->encrypted) {
            // The limit counts from the start of the cluster. An offset 4096 bytes into a cluster
            // shortens the piece by 4096, so a piece cut by this limit ends on a cluster boundary.
            cur_bytes = unsigned(std::min<int64_t>(
                cur_bytes, int64_t(ZCOW_MAX_CRYPT_CLUSTERS) * s->cluster_size - offset_into_cluster(s, offset)));
        }
        uint64_t host_offset = 0;
        std::unique_ptr<Zcow2L2Meta> l2meta;
        {
            LockGuard guard(s->lock);
            ret = zcow2_alloc_host_offset(bs, uint64_t(offset), &cur_bytes, &host_offset, &l2meta);
            if (ret >= 0) {
                ret = zcow2_pre_write_overlap_check(bs, 0, int64_t(host_offset), cur_bytes, true);
            }
            if (ret < 0) {
                // No task owns the allocations yet, so a failure at this point has to release them
                // here, under the lock. After the move into zcow2_add_task the task does it.
                zcow2_handle_l2meta(bs, &l2meta, false);
            }
        }
        if (ret < 0) {
            break;
        }
        if (!bs->drv) {
            {
                // The lock was dropped after the allocation, so it has to be taken again for the
                // release.
                LockGuard guard(s->lock);
                zcow2_handle_l2meta(bs, &l2meta, false);
            }
            ret = -ENOMEDIUM;
            break;
        }
        if (!pool && cur_bytes != uint64_t(bytes)) {
            pool = aio_task_pool_new(ZCOW2_MAX_WORKERS);
        }
        ret = zcow2_add_task(bs, pool.get(), zcow2_co_pwritev_task_entry, Zcow2SubclusterType(0), host_offset,
                             uint64_t(offset), cur_bytes, ziov, ziov_offset, std::move(l2meta));
        if (ret < 0) {
            break;
        }
        trace_zcow2_writev_done_part(zova_coroutine_self(), int(cur_bytes));
        bytes -= cur_bytes;
        offset += cur_bytes;
        ziov_offset += cur_bytes;
    }
    // A positive result is turned into 0, because zcow2_pool_finish asks the pool for its status
    // just when the request's own result is 0; a positive value would hide a failed task.
    ret = zcow2_pool_finish(pool.get(), ret < 0 ? ret : 0);
    trace_zcow2_writev_done_req(zova_coroutine_self(), ret);
    return ret;
}

namespace {

int zcow2_co_pwritev_compressed_task(BlockNode* bs, uint64_t offset, uint64_t bytes, ZovaIovec* ziov,
                                     size_t ziov_offset) {
    Zcow2State* s = zcow2_state(bs);
    // A piece shorter than a cluster is allowed at the end of the disk alone. It is padded with
    // zeroes below, so that a full cluster is compressed, as the reading side expects when it
    // inflates.
    assert(bytes == uint64_t(s->cluster_size) ||
           (bytes < uint64_t(s->cluster_size) && offset + bytes == uint64_t(bs->total_sectors * BDRV_SECTOR_SIZE)));
    AlignedBuffer buf = zcow2_blockalign(bs, size_t(s->cluster_size));
    if (!buf) {
        return -ENOMEM;
    }
    zova_iovec_copy_to_buf(ziov, ziov_offset, buf.get(), bytes);
    memset(buf.get() + bytes, 0, size_t(s->cluster_size) - bytes);
    std::vector<uint8_t> out_buf(static_cast<size_t>(s->cluster_size));
    // The output may be at most one byte smaller than the cluster. With 65536-byte clusters a
    // result of 65535 bytes is kept, while one of 65536 would save nothing and comes back as
    // -ENOMEM.
    ssize_t out_len =
        zcow2_co_compress(bs, out_buf.data(), size_t(s->cluster_size) - 1, buf.get(), size_t(s->cluster_size));
    if (out_len == -ENOMEM) {
        // Compression gains nothing: store the data as it is.
        const int ret = zcow2_co_pwritev_part(bs, int64_t(offset), int64_t(bytes), ziov, ziov_offset, 0);
        return ret < 0 ? ret : 0;
    }
    if (out_len < 0) {
        return -EINVAL;
    }
    uint64_t cluster_offset = 0;
    int ret = 0;
    {
        LockGuard guard(s->lock);
        // The allocation needs the compressed length, so it follows the compression. The lock is
        // held for this step and not for the compression or the write, which lets several clusters
        // be compressed side by side.
        ret = zcow2_alloc_compressed_cluster_offset(bs, offset, int(out_len), &cluster_offset);
        if (ret >= 0) {
            ret = zcow2_pre_write_overlap_check(bs, 0, int64_t(cluster_offset), out_len, true);
        }
    }
    if (ret < 0) {
        return ret;
    }
    bdrv_debug_event(s->data_file->bs, BLKDBG_WRITE_COMPRESSED);
    ret = zcow2_pwrite(s->data_file, int64_t(cluster_offset), out_len, out_buf.data());
    if (ret >= 0) {
        // The L2 entry may reach the disk only after the data it points to.
        LockGuard guard(s->lock);
        zcow2_cache_depends_on_flush(s->l2_table_cache.get());
    }
    return ret;
}

}  // namespace

int zcow2_co_pwritev_compressed_part(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov,
                                     size_t ziov_offset) {
    Zcow2State* s = zcow2_state(bs);
    if (has_data_file(bs)) {
        return -ENOTSUP;
    }
    if (bytes == 0) {
        // An empty request sets the file to the length it already reports and goes no further.
        const int64_t len = bdrv_getlength(bs->file->bs);
        if (len < 0) {
            return int(len);
        }
        return bdrv_co_truncate(bs->file, len, false, PreallocMode::PREALLOC_MODE_OFF, 0, nullptr);
    }
    if (offset_into_cluster(s, offset)) {
        return -EINVAL;
    }
    // The length must be whole clusters unless the request ends at the end of the disk. On a disk
    // of 102400 bytes with 65536-byte clusters, 36864 bytes at 65536 pass.
    if (offset_into_cluster(s, bytes) && offset + bytes != bs->total_sectors * BDRV_SECTOR_SIZE) {
        return -EINVAL;
    }
    if (s->crypto) {
        // Compressed clusters are never encrypted: store the data through the encrypting path.
        return zcow2_co_pwritev_part(bs, offset, bytes, ziov, ziov_offset, 0);
    }
    std::unique_ptr<AioTaskPool> pool;
    // The pieces are known beforehand here, one for each cluster, so the pool is made at once when
    // there is more than one.
    if (bytes > s->cluster_size) {
        pool = aio_task_pool_new(ZCOW2_MAX_WORKERS);
    }
    int ret = 0;
    while (bytes && aio_task_pool_get_status(pool.get()) == 0) {
        const uint64_t chunk = uint64_t(std::min<int64_t>(bytes, s->cluster_size));
        ret = zcow2_add_task(bs, pool.get(), zcow2_co_pwritev_compressed_task_entry, Zcow2SubclusterType(0), 0,
                             uint64_t(offset), chunk, ziov, ziov_offset, nullptr);
        if (ret < 0) {
            break;
        }
        bytes -= int64_t(chunk);
        offset += int64_t(chunk);
        ziov_offset += chunk;
    }
    return zcow2_pool_finish(pool.get(), ret);
}

namespace {

/// Whether the range reads as zeroes. Without an answer from the backing node it says no.
bool zcow2_is_zero(BlockNode* bs, int64_t offset, int64_t bytes) {
    // The range is cut at the end of the disk, since the tail of the last subcluster may reach
    // past it. An empty range gives true without a lookup, which zcow2_co_pwrite_zeroes relies on
    // when head or tail is 0. That caller holds the lock around this call.
    const int64_t end = std::min(offset + bytes, bs->total_sectors * BDRV_SECTOR_SIZE);
    while (offset < end) {
        unsigned cur = unsigned(end - offset);
        uint64_t host_offset = 0;
        Zcow2SubclusterType type;
        if (zcow2_get_host_offset(bs, uint64_t(offset), &cur, &host_offset, &type) < 0 || cur == 0) {
            return false;
        }
        const bool zero = type == ZCOW2_SUBCLUSTER_ZERO_PLAIN || type == ZCOW2_SUBCLUSTER_ZERO_ALLOC ||
                          (!bs->backing &&
                           (type == ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN || type == ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC));
        if (!zero) {
            return false;
        }
        offset += cur;
    }
    return true;
}

}  // namespace

// Takes whole subclusters as they come. A range with a partial subcluster must lie within that
// one, and the rest of it must already read as zero, so that the whole can be marked; otherwise
// the result is -ENOTSUP and nothing is changed. With 65536-byte subclusters, 8192 bytes at 4096
// give a head of 4096 and a tail of 53248.
int zcow2_co_pwrite_zeroes(Zcow2State* s, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    trace_zcow2_pwrite_zeroes_start_req(zova_coroutine_self(), uint64_t(offset), bytes);
    const int64_t disk_end = bs->total_sectors * BDRV_SECTOR_SIZE;
    const uint32_t head = uint32_t(offset_into_subcluster(s, offset));
    uint32_t tail = uint32_t(align_up(offset + bytes, int64_t(s->subcluster_size)) - (offset + bytes));
    // Behind the end of the disk there is nothing to keep, so a range that ends there needs no
    // tail check.
    if (offset + bytes == disk_end) {
        tail = 0;
    }
    LockGuard guard(s->lock);
    if (head || tail) {
        assert(uint64_t(head) + uint64_t(bytes) + tail <= uint64_t(s->subcluster_size));
        // A write still in flight there would change what reads as zero; the whole subcluster is zeroed.
        zcow2_wait_for_allocations(bs, uint64_t(offset - head), uint64_t(head) + uint64_t(bytes) + tail);
        if (!zcow2_is_zero(bs, offset - head, head) || !zcow2_is_zero(bs, offset + bytes, tail)) {
            return -ENOTSUP;
        }
        offset -= head;
        unsigned nr = unsigned(s->subcluster_size);
        uint64_t off = 0;
        Zcow2SubclusterType type;
        // Looks up the type of the subcluster from its start. The unallocated and zero types may
        // become a zero subcluster; normal and compressed ones are refused with -ENOTSUP.
        const int ret = zcow2_get_host_offset(bs, uint64_t(offset), &nr, &off, &type);
        if (ret < 0 || (type != ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN && type != ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC &&
                        type != ZCOW2_SUBCLUSTER_ZERO_PLAIN && type != ZCOW2_SUBCLUSTER_ZERO_ALLOC)) {
            return ret < 0 ? ret : -ENOTSUP;
        }
        // The last subcluster may reach past the end of the disk, so the widened range is cut
        // there.
        bytes = std::min<int64_t>(s->subcluster_size, disk_end - offset);
    }
    trace_zcow2_pwrite_zeroes(zova_coroutine_self(), uint64_t(offset), bytes);
    return zcow2_subcluster_zeroize(bs, uint64_t(offset), uint64_t(bytes), flags);
}

int zcow2_co_pdiscard(Zcow2State* s, int64_t offset, int64_t bytes) {
    BlockNode* bs = s->bs;
    // Version 2 has no zero flag, so a discarded cluster could not hide the backing node, and old
    // data from there would show through again.
    if (s->zcow_version < 3 && bs->backing) {
        return -ENOTSUP;
    }
    // Combining both values by or tests them at once: offset 65536 with length 4096 gives 69632,
    // which is no multiple of a 65536-byte cluster.
    if (!is_aligned(offset | bytes, int64_t(s->cluster_size))) {
        assert(bytes < s->cluster_size);
        // Only the partial cluster at the end of the disk may be discarded whole.
        if (offset_into_cluster(s, offset) || offset + bytes != bs->total_sectors * BDRV_SECTOR_SIZE) {
            return -ENOTSUP;
        }
    }
    LockGuard guard(s->lock);
    return zcow2_cluster_discard(bs, uint64_t(offset), uint64_t(bytes), ZCOW2_DISCARD_REQUEST, false);
}

// Copies data out of the image piece by piece, handing each piece on to the node that holds it:
// the data file, or the backing node for unallocated ranges. Ranges that read as zero have no
// source and go out with a null child and the zero flag. The caller must not use this on an
// encrypted image.
int zcow2_co_copy_range_from(Zcow2State* s, BdrvChild*, int64_t src_offset, BdrvChild* dst, int64_t dst_offset,
                             int64_t bytes, BdrvReqFlags read_flags, BdrvReqFlags write_flags) {
    BlockNode* bs = s->bs;
    assert(!bs->encrypted);
    LockGuard guard(s->lock);
    while (bytes != 0) {
        unsigned cur_bytes = unsigned(std::min<int64_t>(bytes, INT_MAX));
        uint64_t host_offset = 0;
        Zcow2SubclusterType type;
        int ret = zcow2_get_host_offset(bs, uint64_t(src_offset), &cur_bytes, &host_offset, &type);
        if (ret < 0) {
            return ret;
        }
        BdrvChild* child = nullptr;
        int64_t from = src_offset;
        // Starts from the caller's flags again for each piece, so that the zero flag of one piece
        // does not carry over to the next.
        BdrvReqFlags cur_write_flags = write_flags;
        switch (type) {
        case ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN:
        case ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC:
            if (bs->backing && bs->backing->bs) {
                const int64_t backing_length = bdrv_getlength(bs->backing->bs);
                if (backing_length < 0) {
                    return int(backing_length);
                }
                if (src_offset < backing_length) {
                    // What lies beyond the backing node's end reads as zeroes.
                    cur_bytes = unsigned(std::min<int64_t>(cur_bytes, backing_length - src_offset));
                    child = bs->backing;
                    break;
                }
            }
            cur_write_flags |= BDRV_REQ_WRITE_ZEROES;
            break;
        case ZCOW2_SUBCLUSTER_ZERO_PLAIN:
        case ZCOW2_SUBCLUSTER_ZERO_ALLOC: cur_write_flags |= BDRV_REQ_WRITE_ZEROES; break;
        // A compressed cluster has no plain host range to copy from. Pieces before it may already
        // have been copied when this error comes back.
        case ZCOW2_SUBCLUSTER_COMPRESSED: return -ENOTSUP;
        case ZCOW2_SUBCLUSTER_NORMAL:
            child = s->data_file;
            from = int64_t(host_offset);
            break;
        default: abort();
        }
        {
            // The lock is dropped for the copy alone and is held again for the next lookup.
            UnlockGuard unlocked(s->lock);
            ret = bdrv_co_copy_range_from(child, from, dst, dst_offset, cur_bytes, read_flags, cur_write_flags);
        }
        if (ret < 0) {
            return ret;
        }
        bytes -= cur_bytes;
        src_offset += cur_bytes;
        dst_offset += cur_bytes;
    }
    return 0;
}

// Copies data into the image one piece at a time: allocate clusters under the lock, copy into them
// unlocked, then link them into the L2 tables under the lock. The records are declared outside the
// loop, so a break at any step reaches the common release at the end.
int zcow2_co_copy_range_to(Zcow2State* s, BdrvChild* src, int64_t src_offset, BdrvChild*, int64_t dst_offset,
                           int64_t bytes, BdrvReqFlags read_flags, BdrvReqFlags write_flags) {
    BlockNode* bs = s->bs;
    assert(!bs->encrypted);
    int ret = 0;
    std::unique_ptr<Zcow2L2Meta> l2meta;
    {
        LockGuard guard(s->lock);
        while (bytes != 0) {
            unsigned cur_bytes = unsigned(std::min<int64_t>(bytes, INT_MAX));
            uint64_t host_offset = 0;
            // What a failed piece leaves of its allocations is released below.
            zcow2_handle_l2meta(bs, &l2meta, false);
            ret = zcow2_alloc_host_offset(bs, uint64_t(dst_offset), &cur_bytes, &host_offset, &l2meta);
            if (ret < 0) {
                break;
            }
            ret = zcow2_pre_write_overlap_check(bs, 0, int64_t(host_offset), cur_bytes, true);
            if (ret < 0) {
                break;
            }
            {
                UnlockGuard unlocked(s->lock);
                ret = bdrv_co_copy_range_to(src, src_offset, s->data_file, int64_t(host_offset), cur_bytes, read_flags,
                                            write_flags);
            }
            if (ret < 0) {
                break;
            }
            // The clusters are linked after the copy has succeeded, so the L2 tables do not point
            // to clusters whose data was not copied.
            ret = zcow2_handle_l2meta(bs, &l2meta, true);
            if (ret) {
                break;
            }
            bytes -= cur_bytes;
            src_offset += cur_bytes;
            dst_offset += cur_bytes;
        }
        zcow2_handle_l2meta(bs, &l2meta, false);
    }
    trace_zcow2_writev_done_req(zova_coroutine_self(), ret);
    return ret;
}

int zcow2_co_flush_to_os(Zcow2State* s) {
    BlockNode* bs = s->bs;
    // The metadata caches are shared with running requests, so they are written out under the
    // lock.
    LockGuard guard(s->lock);
    return zcow2_write_caches(bs);
}

}  // namespace zova
