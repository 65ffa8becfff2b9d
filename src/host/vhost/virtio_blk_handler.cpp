// Virtio block requests for exports: the header, the data and the status byte of each request, and what the
// block backend does with them.

#include "host/vhost/virtio_blk_handler.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/util/error_report.h"
#include "base/util/iovec.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"

namespace zova {
namespace {

// Carries out one virtio block request at a time against a block backend, in the coroutine of the
// caller. The entry point at the end copies the header from the driver's output buffers, finds the
// status byte at the very end of the input buffers, and switches on the request type. Reads and
// writes go through the shared range check and then straight to the backend; discard and
// write-zeroes first pass through a helper that decodes their segment and uses the same check. A
// request too malformed to hold a header or a status yields no result, while other failures are
// reported to the driver in the status byte.
constexpr uint32_t VIRTIO_BLK_T_IN = 0;
constexpr uint32_t VIRTIO_BLK_T_OUT = 1;
constexpr uint32_t VIRTIO_BLK_T_FLUSH = 4;
constexpr uint32_t VIRTIO_BLK_T_GET_ID = 8;
constexpr uint32_t VIRTIO_BLK_T_DISCARD = 11;
constexpr uint32_t VIRTIO_BLK_T_WRITE_ZEROES = 13;
constexpr uint32_t VIRTIO_BLK_T_BARRIER = 0x80000000;

constexpr uint8_t VIRTIO_BLK_S_OK = 0;
constexpr uint8_t VIRTIO_BLK_S_IOERR = 1;
constexpr uint8_t VIRTIO_BLK_S_UNSUPP = 2;

constexpr uint32_t VIRTIO_BLK_WRITE_ZEROES_FLAG_UNMAP = 1;
constexpr uint32_t VIRTIO_BLK_SECTOR_BITS = 9;
constexpr uint64_t VIRTIO_BLK_SECTOR_SIZE = 512;
constexpr uint32_t VIRTIO_BLK_MAX_DISCARD_SECTORS = 32768;
constexpr uint32_t VIRTIO_BLK_MAX_WRITE_ZEROES_SECTORS = 32768;
constexpr size_t VIRTIO_BLK_ID_BYTES = 20;
// In bytes this is 4194303 * 512 = 2147483136, so a request that passes the check stays below 2
// GiB and its length fits 32 bits.
constexpr uint64_t BDRV_REQUEST_MAX_SECTORS = 4194303;

struct VirtioBlkOutHdr {
    uint32_t type;
    uint32_t ioprio;
    uint64_t sector;
};
// The header is filled by copying sizeof bytes from the driver's buffers, so padding would shift
// the fields.
static_assert(sizeof(VirtioBlkOutHdr) == 16);

struct VirtioBlkDiscardWriteZeroes {
    uint64_t sector;
    uint32_t num_sectors;
    uint32_t flags;
};
static_assert(sizeof(VirtioBlkDiscardWriteZeroes) == 16);

// With 4096-byte blocks, sector 8 starts at byte 4096 and passes, while sector 3 starts at byte
// 1536 and is refused.
bool virtio_blk_sect_range_ok(BlockBackend* blk, uint32_t block_size, uint64_t sector, size_t size) {
    if (size % VIRTIO_BLK_SECTOR_SIZE) {
        return false;
    }
    const uint64_t nb_sectors = size >> VIRTIO_BLK_SECTOR_BITS;
    if (nb_sectors > BDRV_REQUEST_MAX_SECTORS) {
        return false;
    }
    if ((sector << VIRTIO_BLK_SECTOR_BITS) % block_size) {
        return false;
    }
    const uint64_t total_sectors = blk_get_geometry(blk);
    // Subtracting avoids the overflow that sector + nb_sectors could have. On a 1000-sector
    // device, 8 sectors at 996 fail because only 4 remain.
    if (sector > total_sectors || nb_sectors > total_sectors - sector) {
        return false;
    }
    return true;
}

// Returns the status for the caller to store. A payload longer than one 16-byte segment is
// unsupported, and a shorter one is an I/O error.
uint8_t virtio_blk_discard_write_zeroes(VirtioBlkExportHandler* handler, std::span<iovec> iov, uint32_t type) {
    BlockBackend* blk = handler->blk;
    const size_t size = iov_total_length(iov);
    // Only one segment is supported.
    if (size > sizeof(VirtioBlkDiscardWriteZeroes)) {
        return VIRTIO_BLK_S_UNSUPP;
    }
    VirtioBlkDiscardWriteZeroes desc{};
    const size_t copied = iov_to_buf_full(iov, 0, &desc, sizeof(desc));
    if (copied != sizeof(desc)) {
        error_report_msg("Invalid size %zd, expected %zu", ssize_t(copied), sizeof(desc));
        return VIRTIO_BLK_S_IOERR;
    }
    const uint64_t sector = desc.sector;
    const uint32_t num_sectors = desc.num_sectors;
    const uint32_t flags = desc.flags;
    const uint32_t max_sectors =
        type == VIRTIO_BLK_T_WRITE_ZEROES ? VIRTIO_BLK_MAX_WRITE_ZEROES_SECTORS : VIRTIO_BLK_MAX_DISCARD_SECTORS;
    if (num_sectors > max_sectors) {
        return VIRTIO_BLK_S_IOERR;
    }
    // The limit above keeps this at or below 32768 * 512 bytes, which is 16 MiB.
    const size_t bytes = size_t(num_sectors) << VIRTIO_BLK_SECTOR_BITS;
    if (!virtio_blk_sect_range_ok(blk, handler->logical_block_size, sector, bytes)) {
        return VIRTIO_BLK_S_IOERR;
    }
    if (flags & ~VIRTIO_BLK_WRITE_ZEROES_FLAG_UNMAP) {
        return VIRTIO_BLK_S_UNSUPP;
    }
    const int64_t offset = int64_t(sector << VIRTIO_BLK_SECTOR_BITS);
    if (type == VIRTIO_BLK_T_WRITE_ZEROES) {
        const BdrvReqFlags blk_flags =
            (flags & VIRTIO_BLK_WRITE_ZEROES_FLAG_UNMAP) ? BDRV_REQ_UNMAP_OK : BdrvReqFlags{};
        return blk_co_pwrite_zeroes(blk, offset, int64_t(bytes), blk_flags) == 0 ? VIRTIO_BLK_S_OK : VIRTIO_BLK_S_IOERR;
    }
    // Unmap is a flag of write-zeroes only, so a discard that carries it is refused.
    if (flags & VIRTIO_BLK_WRITE_ZEROES_FLAG_UNMAP) {
        return VIRTIO_BLK_S_UNSUPP;
    }
    return blk_co_pdiscard(blk, offset, int64_t(bytes)) == 0 ? VIRTIO_BLK_S_OK : VIRTIO_BLK_S_IOERR;
}

}  // namespace

std::optional<VirtioBlkExportWritten> virtio_blk_export_process_req(VirtioBlkExportHandler* handler,
                                                                    std::span<iovec> in_iov, std::span<iovec> out_iov) {
    BlockBackend* blk = handler->blk;
    // The header comes from the output side and the status goes to the input side, so even a flush
    // needs both.
    if (out_iov.empty() || in_iov.empty()) {
        error_report_msg("virtio-blk request missing headers");
        return std::nullopt;
    }
    VirtioBlkOutHdr out{};
    if (iov_to_buf_full(out_iov, 0, &out, sizeof(out)) != sizeof(out)) {
        error_report_msg("virtio-blk request outhdr too short");
        return std::nullopt;
    }
    // The buffers are the element's own: work on copies, so that a drop does not change them.
    std::vector<iovec> outs(out_iov.begin(), out_iov.end());
    std::vector<iovec> ins(in_iov.begin(), in_iov.end());
    std::span<iovec> out_span(outs);
    // What remains is the payload: the data of a write, or the segment of a discard or
    // write-zeroes.
    iov_drop_front(out_span, sizeof(out));
    if (ins.back().iov_len < 1) {
        error_report_msg("virtio-blk request inhdr too short");
        return std::nullopt;
    }
    // Taken before the drop below shortens the last buffer. With a last buffer of 513 bytes, the
    // status is at offset 512 and 512 bytes are left for data.
    auto* in = static_cast<uint8_t*>(ins.back().iov_base) + ins.back().iov_len - 1;
    // The driver is told of the data that came back and the status byte, not of the room it gave; a chain of
    // several GiB must not wrap what it is told.
    VirtioBlkExportWritten written{.used = 1, .extent = iov_total_length(ins)};
    std::span<iovec> in_span(ins);
    iov_drop_back(in_span, 1);

    const uint32_t type = out.type & ~VIRTIO_BLK_T_BARRIER;
    switch (type) {
    case VIRTIO_BLK_T_IN:
    case VIRTIO_BLK_T_OUT: {
        const bool is_write = type & VIRTIO_BLK_T_OUT;
        const uint64_t sector = out.sector;
        if (is_write && !handler->writable) {
            *in = VIRTIO_BLK_S_IOERR;
            break;
        }
        ZovaIovec ziov;
        zova_iovec_wrap_external(&ziov, is_write ? out_span : in_span);
        if (!virtio_blk_sect_range_ok(blk, handler->logical_block_size, sector, ziov.size)) {
            *in = VIRTIO_BLK_S_IOERR;
            break;
        }
        const int64_t offset = int64_t(sector << VIRTIO_BLK_SECTOR_BITS);
        const int ret = is_write ? blk_co_pwritev(blk, offset, int64_t(ziov.size), &ziov, BdrvReqFlags{})
                                 : blk_co_preadv(blk, offset, int64_t(ziov.size), &ziov, BdrvReqFlags{});
        *in = ret >= 0 ? VIRTIO_BLK_S_OK : VIRTIO_BLK_S_IOERR;
        // A failed read reports just the status byte; a good read of 4096 bytes reports 4097.
        if (ret >= 0 && !is_write) {
            // No more than BDRV_REQUEST_MAX_SECTORS sectors, which the range check bounded.
            written.used += uint32_t(ziov.size);
        }
        break;
    }
    case VIRTIO_BLK_T_FLUSH: *in = blk_co_flush(blk) == 0 ? VIRTIO_BLK_S_OK : VIRTIO_BLK_S_IOERR; break;
    case VIRTIO_BLK_T_GET_ID: {
        // The terminating NUL is sent when it fits: "abc" gives 4 bytes, while a serial of 20
        // characters or more gives 20 without one.
        const size_t size = std::min({handler->serial.size() + 1, VIRTIO_BLK_ID_BYTES, iov_total_length(in_span)});
        written.used += uint32_t(iov_from_buf_full(in_span, 0, handler->serial.c_str(), size));
        *in = VIRTIO_BLK_S_OK;
        break;
    }
    case VIRTIO_BLK_T_DISCARD:
    case VIRTIO_BLK_T_WRITE_ZEROES:
        *in = handler->writable ? virtio_blk_discard_write_zeroes(handler, out_span, type) : VIRTIO_BLK_S_IOERR;
        break;
    // An unknown type is still a completed request, with a status and a used length of 1.
    default: *in = VIRTIO_BLK_S_UNSUPP; break;
    }
    return written;
}

}  // namespace zova
