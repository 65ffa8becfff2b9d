// The zlib method of multifd: each channel keeps one deflate stream for its whole life, and each packet is the
// next sync-flushed piece of it.

#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>

#include "base/util/error.h"
#include "base/util/module_init.h"
#include "host/io/channel.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"
#include "migration/migration.h"
#include "migration/multifd.h"
#include "migration/multifd_packet.h"
#include "schema/migration.h"

namespace zova {
namespace {

/// A receiver's buffer: twice what a sender can make of a full packet.
constexpr size_t ZLIB_RECV_BUFFER = 2 * MULTIFD_PACKET_SIZE;

// One channel's zlib state, owned through the channel's `method_data` from setup to cleanup. It
// has no destructor that ends the stream, so whoever drops it must call deflateEnd or inflateEnd
// first. `buf` is allocated by the sender only.
struct ZlibData {
    z_stream zs{};
    std::unique_ptr<uint8_t[]> zbuff;
    size_t zbuff_len = 0;
    std::unique_ptr<uint8_t[]> buf;  ///< The page being compressed, copied out of guest memory.
};

ZlibData* zlib_data(void* data) { return static_cast<ZlibData*>(data); }

// The level is read once here, so a later change of the parameter does not reach a stream already
// open.
int zlib_send_setup(MultiFDSendParams* p, Error** errp) {
    auto z = std::make_unique<ZlibData>();
    if (deflateInit(&z->zs, int(*migrate_get_current()->parameters.multifd_zlib_level)) != Z_OK) {
        error_set_msg(errp, "multifd %u: %s", p->id, "deflate init failed");
        return -1;
    }
    // Room for the worst case of a whole packet's pages deflated together, which is a little more
    // than the 512 KiB of input.
    z->zbuff_len = compressBound(MULTIFD_PACKET_SIZE);
    // The nothrow form lets a failed allocation end as an error of this channel instead of an
    // exception.
    z->zbuff.reset(new (std::nothrow) uint8_t[z->zbuff_len]);
    if (!z->zbuff) {
        // The unique_ptr frees only the struct; zlib's own allocations hang off `zs` and need this
        // call.
        deflateEnd(&z->zs);
        error_set_msg(errp, "multifd %u: %s", p->id, "out of memory for zbuff");
        return -1;
    }
    z->buf.reset(new (std::nothrow) uint8_t[TARGET_PAGE_SIZE]);
    if (!z->buf) {
        deflateEnd(&z->zs);
        error_set_msg(errp, "multifd %u: %s", p->id, "out of memory for buf");
        return -1;
    }
    // Ownership passes to the channel only once nothing more can fail, so after a failed setup
    // cleanup finds no half-built state.
    p->method_data = z.release();
    return 0;
}

void zlib_send_cleanup(MultiFDSendParams* p, Error**) {
    // Taking the pointer out leaves null behind, so a second call, or one after a failed setup,
    // does nothing.
    if (ZlibData* z = zlib_data(std::exchange(p->method_data, nullptr))) {
        deflateEnd(&z->zs);
        delete z;
    }
}

// Deflates the pages one after another into `zbuff` and adds a single iovec for the lot. That
// iovec points into `zbuff`, so the data must be written out before the next call overwrites it.
int zlib_send_prepare(MultiFDSendParams* p, Error** errp) {
    ZlibData* z = zlib_data(p->method_data);
    z_stream* zs = &z->zs;
    uint32_t out_size = 0;
    for (uint32_t i = 0; i < p->normal_count; ++i) {
        // Only the last page forces out everything held back, so the receiver can inflate this
        // packet without waiting for the next. Earlier pages may add little or no output yet.
        const int flush = i == p->normal_count - 1 ? Z_SYNC_FLUSH : Z_NO_FLUSH;
        // The guest may write the page while it is compressed, and zlib must see one version of it.
        memcpy(z->buf.get(), p->pages->block->host + p->normal[i], TARGET_PAGE_SIZE);
        zs->avail_in = uInt(TARGET_PAGE_SIZE);
        zs->next_in = z->buf.get();
        zs->avail_out = uInt(z->zbuff_len - out_size);
        zs->next_out = z->zbuff.get() + out_size;
        int ret;
        do {
            ret = deflate(zs, flush);
        } while (ret == Z_OK && zs->avail_in && zs->avail_out);
        // Input left over after Z_OK means the output space ran out.
        if (ret == Z_OK && zs->avail_in) {
            error_set_msg(errp, "multifd %u: deflate failed to compress all input", p->id);
            return -1;
        }
        if (ret != Z_OK) {
            error_set_msg(errp, "multifd %u: deflate returned %d instead of Z_OK", p->id, ret);
            return -1;
        }
        // Adds what this page produced: if 1000 bytes were used before and 1300 are used now, the
        // bracket comes to 300.
        out_size += uint32_t(z->zbuff_len - out_size - zs->avail_out);
    }
    p->iov[p->iov_count++] = {z->zbuff.get(), out_size};
    p->next_packet_size = out_size;
    p->flags |= MULTIFD_FLAG_ZLIB;
    return 0;
}

int zlib_recv_setup(MultiFDRecvParams* p, Error** errp) {
    auto z = std::make_unique<ZlibData>();
    if (inflateInit(&z->zs) != Z_OK) {
        error_set_msg(errp, "multifd %u: inflate init failed", p->id);
        return -1;
    }
    // 2 * 512 KiB = 1 MiB; zlib_recv_pages refuses any packet larger than this.
    z->zbuff_len = ZLIB_RECV_BUFFER;
    z->zbuff.reset(new (std::nothrow) uint8_t[z->zbuff_len]);
    if (!z->zbuff) {
        inflateEnd(&z->zs);
        error_set_msg(errp, "multifd %u: out of memory for zbuff", p->id);
        return -1;
    }
    p->method_data = z.release();
    return 0;
}

void zlib_recv_cleanup(MultiFDRecvParams* p) {
    if (ZlibData* z = zlib_data(std::exchange(p->method_data, nullptr))) {
        inflateEnd(&z->zs);
        delete z;
    }
}

// Reads one packet's compressed bytes and inflates them straight into guest memory. The stream
// carries its history from packet to packet, so a channel's packets must be inflated in the order
// they were deflated, with none skipped.
int zlib_recv_pages(MultiFDRecvParams* p, Error** errp) {
    ZlibData* z = zlib_data(p->method_data);
    z_stream* zs = &z->zs;
    // The mask drops the sync bit, which may be set on the same packet.
    const uint32_t flags = p->flags & MULTIFD_FLAG_COMPRESSION_MASK;
    if (flags != MULTIFD_FLAG_ZLIB) {
        error_set_msg(errp, "multifd %u: flags received %x flags expected %x", p->id, flags, MULTIFD_FLAG_ZLIB);
        return -1;
    }
    const uint32_t in_size = p->next_packet_size;
    // A sender never makes more than this of one packet; more would overrun the buffer.
    if (in_size > z->zbuff_len) {
        error_set_msg(errp, "multifd %u: packet size received %u is larger than the buffer of %zu", p->id, in_size,
                      z->zbuff_len);
        return -1;
    }
    if (zio_channel_read_all(p->c, z->zbuff.get(), in_size, errp) != 0) {
        return -1;
    }
    zs->avail_in = in_size;
    zs->next_in = z->zbuff.get();
    const uint64_t expected = uint64_t(p->normal_count) * TARGET_PAGE_SIZE;
    // `total_out` counts over the whole life of the stream, so the packet and each page are
    // measured as differences from a starting value.
    const uint64_t packet_start = zs->total_out;
    for (uint32_t i = 0; i < p->normal_count; ++i) {
        const int flush = i == p->normal_count - 1 ? Z_SYNC_FLUSH : Z_NO_FLUSH;
        const uint64_t start = zs->total_out;
        zs->avail_out = uInt(TARGET_PAGE_SIZE);
        // Nothing here bounds the offset; it must have been checked against the block before this
        // call.
        zs->next_out = p->block_host + p->normal[i];
        int ret;
        // Inflate may stop with output space left: go on while there is input and the page is not whole.
        do {
            ret = inflate(zs, flush);
        } while (ret == Z_OK && zs->avail_in && zs->total_out - start < TARGET_PAGE_SIZE);
        // The input ended before the page was full.
        if (ret == Z_OK && zs->total_out - start < TARGET_PAGE_SIZE) {
            error_set_msg(errp, "multifd %u: inflate generated too few output", p->id);
            return -1;
        }
        // Z_STREAM_END lands here too: the sender only flushes and never finishes its stream, so
        // an end marker is an error.
        if (ret != Z_OK) {
            error_set_msg(errp, "multifd %u: inflate returned %d instead of Z_OK", p->id, ret);
            return -1;
        }
    }
    const uint64_t out_size = zs->total_out - packet_start;
    if (out_size != expected) {
        error_set_msg(errp, "multifd %u: packet size received %u size expected %u", p->id, uint32_t(out_size),
                      uint32_t(expected));
        return -1;
    }
    return 0;
}

// Registration passes this table by address, so it needs static storage.
constexpr MultiFDMethods multifd_zlib_ops{
    .send_setup = zlib_send_setup,
    .send_cleanup = zlib_send_cleanup,
    .send_prepare = zlib_send_prepare,
    .recv_setup = zlib_recv_setup,
    .recv_cleanup = zlib_recv_cleanup,
    .recv_pages = zlib_recv_pages,
};

void multifd_zlib_register() { multifd_register_ops(int(MULTIFD_COMPRESSION_ZLIB), &multifd_zlib_ops); }

const ModuleInit multifd_zlib_module{MODINIT_MIGRATION, multifd_zlib_register};

}  // namespace
}  // namespace zova
