// "scsi-hd" and "scsi-cd": SCSI targets over a block backend. Reads and writes move straight between the medium
// and the adapter's scatter-gather list (or a bounce buffer, for adapters without one); everything else is
// answered from the device's own state. A failed read or write goes to the backend's error policy, which may
// hold the request and stop the machine until it runs again.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/async/aio_context.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/iovec.h"
#include "base/util/process.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "host/block/core/accounting.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "host/block/core/dma_block.h"
#include "hw/scsi/scsi.h"
#include "hw/scsi/scsi_disk.h"
#include "hw/scsi/scsi_disk_internal.h"
#include "machine/device/properties.h"
#include "machine/dma/dma.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(scsi_disk_new_request, "Command: lun=%d tag=0x%x data=%s");
ZOVA_TRACE_EVENT(scsi_disk_check_condition, "Command complete tag=0x%x sense=%d/%d/%d");
ZOVA_TRACE_EVENT(scsi_disk_read_complete, "Data ready tag=0x%x len=%zd");
ZOVA_TRACE_EVENT(scsi_disk_write_complete_noio, "Write complete tag=0x%x more=%zd");
ZOVA_TRACE_EVENT(scsi_disk_dma_command_READ, "Read (sector %ld, count %u)");
ZOVA_TRACE_EVENT(scsi_disk_dma_command_WRITE, "Write %s(sector %ld, count %u)");
ZOVA_TRACE_EVENT(scsi_disk_read_data_count, "Read sector_count=%d");
ZOVA_TRACE_EVENT(scsi_disk_read_data_invalid, "Data transfer direction invalid");
ZOVA_TRACE_EVENT(scsi_disk_write_data_invalid, "Data transfer direction invalid");

// The suffix is the length of the command block in bytes. scsi_disk_dma_command switches on these
// names, while scsi_new_request lists the read and write opcodes as plain numbers, so a new opcode
// has to be added in both places.
constexpr uint8_t READ_6 = 0x08, READ_10 = 0x28, READ_12 = 0xa8, READ_16 = 0x88;
constexpr uint8_t WRITE_6 = 0x0a, WRITE_10 = 0x2a, WRITE_12 = 0xaa, WRITE_16 = 0x8a;
constexpr uint8_t WRITE_VERIFY_10 = 0x2e, WRITE_VERIFY_12 = 0xae, WRITE_VERIFY_16 = 0x8e;
constexpr uint8_t VERIFY_10 = 0x2f, VERIFY_12 = 0xaf, VERIFY_16 = 0x8f;

SCSIDiskClass* scsi_disk_class_of(SCSIDiskReq* r) { return SCSI_DISK_BASE_GET_CLASS(scsi_disk_of(r)); }

}  // namespace

// Releases what the request gathered while it ran. The vector goes before the buffer it points
// into.
void scsi_disk_free_request(SCSIRequest* req) {
    auto* r = static_cast<SCSIDiskReq*>(req);
    zova_iovec_release(&r->ziov);
    r->buffer = {};
    // A set dev marks a cut list that has been built. scsi_disk_transfer_list uses the same test,
    // so a request whose adapter list was never cut has nothing to destroy.
    if (r->sg_cut.dev) {
        sglist_destroy(&r->sg_cut);
    }
}

// Ends the request at once with the given sense. Callers must not complete it again, which is why
// scsi_disk_dma_command returns 0 straight after.
void scsi_check_condition(SCSIDiskReq* r, SCSISense sense) {
    trace_scsi_disk_check_condition(r->tag, sense.key, sense.asc, sense.ascq);
    scsi_req_build_sense(r, sense);
    scsi_req_complete(r, CHECK_CONDITION);
}

namespace {

// Points the vector at the next chunk. The buffer is allocated on the first call and reused for
// later chunks; `size` is ignored once it exists.
void scsi_init_iovec(SCSIDiskReq* r, size_t size) {
    if (r->buffer.empty()) {
        r->buflen = uint32_t(size);
        r->buffer.assign(size, 0);
    }
    r->iov.iov_base = r->buffer.data();
    // The last chunk is cut to the sectors that remain. With a buflen of 131072 and 300 sectors
    // left, the first chunk is 131072 bytes (256 sectors) and the next 22528 (44 sectors). The
    // product is widened to 64 bits because a large sector count would overflow 32.
    r->iov.iov_len = std::min<size_t>(uint64_t(r->sector_count) * BDRV_SECTOR_SIZE, r->buflen);
    zova_iovec_release(&r->ziov);
    zova_iovec_init_over_buf(&r->ziov, r->iov.iov_base, r->iov.iov_len);
}

}  // namespace

// Decides the fate of a failed request. True means that it was completed or held for retry, so the
// caller just drops its reference; false means that the policy ignores the error and the caller
// carries on as after a success. `acct_failed` tells whether a reported error is also counted in
// the statistics.
bool scsi_handle_rw_error(SCSIDiskReq* r, int ret, bool acct_failed) {
    SCSIDiskState* s = scsi_disk_of(r);
    SCSIDiskClass* sdc = scsi_disk_class_of(r);
    const bool is_read = r->cmd.mode == SCSI_XFER_FROM_DEV;
    SCSISense sense{};
    int status;
    int error;
    bool req_has_sense = false;
    if (ret < 0) {
        status = scsi_sense_from_errno(-ret, &sense);
        // Both kinds of failure end up with an errno here, since that is what the policy is asked
        // about.
        error = -ret;
    } else {
        // The status of a pass-through command, whose sense the device wrote into the request.
        status = ret;
        if (status == CHECK_CONDITION) {
            req_has_sense = true;
            error = scsi_sense_buf_to_errno(r->sense, sizeof r->sense);
        } else {
            error = EINVAL;
        }
    }
    // Sense that the guest's initiator can act on goes to it unchanged, whatever the policy.
    if (req_has_sense && scsi_sense_buf_is_guest_recoverable(r->sense, sizeof r->sense)) {
        // The hook is optional: scsi_disk_base_class_init leaves it unset.
        if (sdc->update_sense) {
            sdc->update_sense(r);
        }
        scsi_req_complete(r, status);
        return true;
    }
    const BlockErrorAction action = blk_get_error_action(s->conf.blk, is_read, error);
    if (action == BlockErrorAction::BLOCK_ERROR_ACTION_REPORT) {
        if (acct_failed) {
            block_acct_failed(blk_get_stats(s->conf.blk), &r->acct);
        }
        // Sense that the device wrote is already in the request and must not be built over. Sense
        // derived from an errno exists just in the local variable until it is built here.
        if (req_has_sense) {
            if (sdc->update_sense) {
                sdc->update_sense(r);
            }
        } else if (status == CHECK_CONDITION) {
            scsi_req_build_sense(r, sense);
        }
        scsi_req_complete(r, status);
    }
    // The backend is told of the error whatever the action, after the request has been completed
    // if it is reported.
    blk_error_action(s->conf.blk, action, is_read, error);
    if (action == BlockErrorAction::BLOCK_ERROR_ACTION_IGNORE) {
        return false;
    }
    if (action == BlockErrorAction::BLOCK_ERROR_ACTION_STOP) {
        // sector and sector_count have not moved past the failed chunk, because the completions
        // advance them after the error check. The retry therefore repeats the same range.
        scsi_req_retry(r);
    }
    return true;
}

namespace {

/// The common start of every completion: false when the request is finished with.
bool scsi_disk_req_check_error(SCSIDiskReq* r, int ret, bool acct_failed) {
    // Cancellation is tested before the result, so a cancelled request never reaches the error
    // policy, even if its I/O failed.
    if (r->io_canceled) {
        scsi_req_cancel_complete(r);
        return true;
    }
    if (ret < 0) {
        return scsi_handle_rw_error(r, ret, acct_failed);
    }
    return false;
}

/// Whether the completion of a transfer has nothing left to do but drop its reference.
bool scsi_disk_io_error_handled(SCSIDiskReq* r) {
    if (!r->io_error_handled) {
        return false;
    }
    // The flag is consumed here, so a later completion of the same request is judged by its own
    // result.
    r->io_error_handled = false;
    if (r->io_canceled) {
        scsi_req_cancel_complete(r);
    }
    return true;
}

}  // namespace

// Completion for an operation that moves no data, such as the flush that scsi_write_do_fua starts.
// The reference dropped at the end is the one taken when the operation was started.
void scsi_aio_complete(SCSIDiskReq* r, int ret) {
    SCSIDiskState* s = scsi_disk_of(r);
    AioContextGuard guard(blk_get_aio_context(s->conf.blk));
    r->aiocb = nullptr;
    // An error that the policy ignores gives false here too, and the guest then sees GOOD.
    if (!scsi_disk_req_check_error(r, ret, true)) {
        block_acct_done(blk_get_stats(s->conf.blk), &r->acct);
        scsi_req_complete(r, GOOD);
    }
    scsi_req_unref(r);
}

// ---- The data-moving kind ----

namespace {

/// Force Unit Access as the disk emulates it: a flush before a read, after a write.
bool scsi_is_cmd_fua(SCSICommand* cmd) {
    // Byte 1, bit 3 carries FUA in the 10, 12 and 16 byte reads and writes: 0x08 and 0x18 set it,
    // 0x10 does not. The 6 byte forms have no such bit and fall to the default.
    switch (cmd->buf[0]) {
    case READ_10:
    case READ_12:
    case READ_16:
    case WRITE_10:
    case WRITE_12:
    case WRITE_16: return (cmd->buf[1] & 8) != 0;
    case VERIFY_10:
    case VERIFY_12:
    case VERIFY_16:
    case WRITE_VERIFY_10:
    case WRITE_VERIFY_12:
    case WRITE_VERIFY_16: return true;
    default: return false;
    }
}

bool is_verify(uint8_t command) { return command == VERIFY_10 || command == VERIFY_12 || command == VERIFY_16; }

/// The end of a write: a flush first when FUA is emulated.
void scsi_write_do_fua(SCSIDiskReq* r) {
    SCSIDiskState* s = scsi_disk_of(r);
    assert(r->aiocb == nullptr);
    if (r->need_fua_emulation) {
        // The caller drops its own I/O reference as soon as this returns, so the flush needs one
        // of its own, which scsi_aio_complete gives back.
        scsi_req_ref(r);
        block_acct_start(blk_get_stats(s->conf.blk), &r->acct, 0, BLOCK_IO_FLUSH);
        r->aiocb = blk_aio_flush(s->conf.blk, {scsi_aio_complete, r});
        return;
    }
    scsi_req_complete(r, GOOD);
}

/// The whole list has been transferred, or the transfer failed. Drops the I/O reference.
void scsi_dma_complete_noio(SCSIDiskReq* r, int ret) {
    SCSIDiskState* s = scsi_disk_of(r);
    // The order matters: the handled flag must be looked at, and cleared, before the result is
    // judged, or an error already dealt with would go through the policy a second time.
    if (!scsi_disk_io_error_handled(r) && !scsi_disk_req_check_error(r, ret, true)) {
        if (ret < 0) {
            // Ignored by the policy.
            block_acct_failed(blk_get_stats(s->conf.blk), &r->acct);
        } else {
            block_acct_done(blk_get_stats(s->conf.blk), &r->acct);
        }
        // One transfer covers the whole command when the adapter has a list, so nothing is left
        // afterwards. A write still has to pass the FUA step before its status is sent; a read did
        // its flush beforehand.
        r->sector += r->sector_count;
        r->sector_count = 0;
        if (r->cmd.mode == SCSI_XFER_TO_DEV) {
            scsi_write_do_fua(r);
        } else {
            scsi_req_complete(r, GOOD);
        }
    }
    scsi_req_unref(r);
}

// Callback of dma_blk_io for both directions. It clears aiocb first, since scsi_write_do_fua
// asserts that no operation is pending.
void scsi_dma_complete(SCSIDiskReq* r, int ret) {
    AioContextGuard guard(blk_get_aio_context(scsi_disk_of(r)->conf.blk));
    assert(r->aiocb != nullptr);
    r->aiocb = nullptr;
    if (ret >= 0) {
        // What the transfer list held: the sectors are counted off only below.
        r->moved = size_t(std::min(r->sg->size, uint64_t(r->sector_count) * BDRV_SECTOR_SIZE));
    }
    scsi_dma_complete_noio(r, ret);
}

// Callback for one bounce-buffer chunk, also called directly by scsi_read_data to report a fault.
// On success it counts the chunk off and offers it to the adapter; the next scsi_read_data call
// then reads the following chunk, or ends the command when the count has reached zero.
void scsi_read_complete(SCSIDiskReq* r, int ret) {
    SCSIDiskState* s = scsi_disk_of(r);
    AioContextGuard guard(blk_get_aio_context(s->conf.blk));
    r->aiocb = nullptr;
    if (!scsi_disk_io_error_handled(r) && !scsi_disk_req_check_error(r, ret, true)) {
        block_acct_done(blk_get_stats(s->conf.blk), &r->acct);
        const size_t n = r->ziov.size / BDRV_SECTOR_SIZE;
        trace_scsi_disk_read_complete(r->tag, r->ziov.size);
        r->sector += n;
        // Counted off before the adapter is told, because scsi_req_data may lead to the next
        // scsi_read_data call, which starts from these values.
        r->sector_count -= uint32_t(n);
        scsi_req_data(r, int(r->ziov.size));
    }
    scsi_req_unref(r);
}

/// The list that the transfer walks: the adapter's, cut to the command's sectors when it is longer, so that no
/// sector the command did not name is touched. Sets what the list leaves of the transfer; set, not lowered, since a
/// request held for retry comes here again.
SgList* scsi_disk_transfer_list(SCSIDiskReq* r) {
    const uint64_t bytes = uint64_t(r->sector_count) * BDRV_SECTOR_SIZE;
    // A retried request may still own the cut list of its earlier attempt, which is dropped before
    // a new one is built.
    if (r->sg_cut.dev) {
        sglist_destroy(&r->sg_cut);
    }
    const uint64_t moved = std::min(r->sg->size, bytes);
    // For a transfer of 4096 bytes, a list of 1024 leaves a residual of 3072, while a list of 4096
    // or more leaves 0. The comparison keeps the unsigned subtraction from wrapping.
    r->residual = moved < r->cmd.xfer ? size_t(r->cmd.xfer - moved) : 0;
    if (r->sg->size <= bytes) {
        return r->sg;
    }
    sglist_init(&r->sg_cut, r->sg->dev, r->sg->count, r->sg->as);
    uint64_t left = bytes;
    // Copies entries until the command's bytes are used up, shortening the last. For 4096 bytes, a
    // list of 3072 + 3072 becomes 3072 + 1024.
    for (int i = 0; i < r->sg->count && left; i++) {
        const uint64_t len = std::min(r->sg->entries[size_t(i)].len, left);
        sglist_append(&r->sg_cut, r->sg->entries[size_t(i)].base, len);
        left -= len;
    }
    return &r->sg_cut;
}

/// Starts the read of the list, or of the next chunk; the caller's I/O reference passes to it.
void scsi_do_read(SCSIDiskReq* r) {
    SCSIDiskState* s = scsi_disk_of(r);
    SCSIDiskClass* sdc = scsi_disk_class_of(r);
    BlockBackend* blk = s->conf.blk;
    if (r->sg) {
        SgList* sg = scsi_disk_transfer_list(r);
        dma_sglist_acct_start(blk, &r->acct, sg, BLOCK_IO_READ);
        // The shift turns 512-byte sectors into a byte offset. The list is handed to the class's
        // dma_readv piece by piece by dma_blk_io, and scsi_dma_complete runs once at the end.
        r->aiocb = dma_blk_io(blk_get_aio_context(blk), sg, r->sector << 9, BDRV_SECTOR_SIZE, sdc->dma_readv,
                              static_cast<SCSIDiskReq*>(r), {scsi_dma_complete, r}, DMA_DIR_FROM_DEVICE);
    } else {
        scsi_init_iovec(r, SCSI_DMA_BUF_SIZE);
        block_acct_start(blk_get_stats(blk), &r->acct, int64_t(r->ziov.size), BLOCK_IO_READ);
        r->aiocb = sdc->dma_readv(int64_t(r->sector << 9), &r->ziov, {scsi_read_complete, r}, r);
    }
}

/// The flush before the first chunk of a read with FUA.
void scsi_do_read_cb(SCSIDiskReq* r, int ret) {
    SCSIDiskState* s = scsi_disk_of(r);
    AioContextGuard guard(blk_get_aio_context(s->conf.blk));
    assert(r->aiocb != nullptr);
    r->aiocb = nullptr;
    // Both outcomes keep the reference balanced: when the read goes ahead, scsi_do_read takes it
    // over, otherwise it is dropped below.
    if (!scsi_disk_req_check_error(r, ret, false)) {
        if (ret == 0) {
            block_acct_done(blk_get_stats(s->conf.blk), &r->acct);
        }
        scsi_do_read(r);
        return;
    }
    scsi_req_unref(r);
}

}  // namespace

// Called once for each chunk the adapter wants, or once in total when there is a scatter-gather
// list. The reference taken below belongs to the I/O and is dropped by whichever completion ends
// it.
void scsi_read_data(SCSIRequest* req) {
    auto* r = static_cast<SCSIDiskReq*>(req);
    SCSIDiskState* s = scsi_disk_of(r);
    trace_scsi_disk_read_data_count(int(r->sector_count));
    if (r->sector_count == 0) {
        // The last chunk has been taken.
        scsi_req_complete(r, GOOD);
        return;
    }
    // One operation at a time: the buffer, the vector and aiocb are shared by all chunks of a
    // request.
    assert(r->aiocb == nullptr);
    scsi_req_ref(r);
    if (r->cmd.mode != SCSI_XFER_FROM_DEV) {
        trace_scsi_disk_read_data_invalid();
        scsi_read_complete(r, -EINVAL);
        return;
    }
    if (!blk_is_available(s->conf.blk)) {
        scsi_read_complete(r, -ENOMEDIUM);
        return;
    }
    // The FUA flush belongs before the first chunk alone. Setting `started` now keeps later chunks
    // from flushing again.
    const bool first = !r->started;
    r->started = true;
    if (first && r->need_fua_emulation) {
        block_acct_start(blk_get_stats(s->conf.blk), &r->acct, 0, BLOCK_IO_FLUSH);
        r->aiocb = blk_aio_flush(s->conf.blk, {scsi_do_read_cb, r});
        return;
    }
    scsi_do_read(r);
}

namespace {

/// A chunk has been written (or, the first time, nothing yet): asks for the next one or ends the write. Drops
/// the I/O reference.
void scsi_write_complete_noio(SCSIDiskReq* r, int ret) {
    if (!scsi_disk_io_error_handled(r) && !scsi_disk_req_check_error(r, ret, true)) {
        // On the first call the vector is empty, so n is 0 and nothing is counted off. After a
        // chunk of 4096 bytes, n is 8.
        const size_t n = r->ziov.size / BDRV_SECTOR_SIZE;
        r->sector += n;
        r->sector_count -= uint32_t(n);
        if (r->sector_count == 0) {
            scsi_write_do_fua(r);
        } else {
            // The vector must describe the next chunk before scsi_req_data asks for it, as its
            // size is the amount requested and the adapter fills this same buffer.
            scsi_init_iovec(r, SCSI_DMA_BUF_SIZE);
            trace_scsi_disk_write_complete_noio(r->tag, r->ziov.size);
            scsi_req_data(r, int(r->ziov.size));
        }
    }
    scsi_req_unref(r);
}

void scsi_write_complete(SCSIDiskReq* r, int ret) {
    SCSIDiskState* s = scsi_disk_of(r);
    AioContextGuard guard(blk_get_aio_context(s->conf.blk));
    r->aiocb = nullptr;
    // Success is counted here and not in scsi_write_complete_noio, which also runs when nothing
    // was written and no accounting was started. Failures are counted by the error handling.
    if (ret >= 0 && !r->io_canceled && !r->io_error_handled) {
        block_acct_done(blk_get_stats(s->conf.blk), &r->acct);
    }
    scsi_write_complete_noio(r, ret);
}

}  // namespace

// Without a list, the first call has no data and just requests some; each later call writes the
// chunk now in the buffer. With a list, the data is already reachable, so the first call starts
// the transfer. The completions drop the reference taken here.
void scsi_write_data(SCSIRequest* req) {
    auto* r = static_cast<SCSIDiskReq*>(req);
    SCSIDiskState* s = scsi_disk_of(r);
    SCSIDiskClass* sdc = scsi_disk_class_of(r);
    BlockBackend* blk = s->conf.blk;
    assert(r->aiocb == nullptr);
    scsi_req_ref(r);
    if (r->cmd.mode != SCSI_XFER_TO_DEV) {
        trace_scsi_disk_write_data_invalid();
        scsi_write_complete_noio(r, -EINVAL);
        return;
    }
    // An empty vector alone marks the first call of a bounced write. `started` is tested too
    // because a request with a list never fills the vector.
    if (!r->ziov.size && !r->started) {
        // The first call asks for data; the next ones have it.
        r->started = true;
        if (!r->sg) {
            scsi_write_complete_noio(r, 0);
            return;
        }
    }
    if (!blk_is_available(blk)) {
        scsi_write_complete_noio(r, -ENOMEDIUM);
        return;
    }
    if (is_verify(r->cmd.buf[0])) {
        // The data to compare is taken and not written.
        if (r->sg) {
            scsi_dma_complete_noio(r, 0);
        } else {
            scsi_write_complete_noio(r, 0);
        }
        return;
    }
    if (r->sg) {
        SgList* sg = scsi_disk_transfer_list(r);
        dma_sglist_acct_start(blk, &r->acct, sg, BLOCK_IO_WRITE);
        r->aiocb = dma_blk_io(blk_get_aio_context(blk), sg, r->sector << 9, BDRV_SECTOR_SIZE, sdc->dma_writev,
                              static_cast<SCSIDiskReq*>(r), {scsi_dma_complete, r}, DMA_DIR_TO_DEVICE);
    } else {
        block_acct_start(blk_get_stats(blk), &r->acct, int64_t(r->ziov.size), BLOCK_IO_WRITE);
        r->aiocb = sdc->dma_writev(int64_t(r->sector << 9), &r->ziov, {scsi_write_complete, r}, r);
    }
}

// Writes the position and any chunk still in the buffer. scsi_disk_load_request must read the
// fields in the same order and under the same conditions.
void scsi_disk_save_request(ZOVAFile* f, SCSIRequest* req) {
    auto* r = static_cast<SCSIDiskReq*>(req);
    zova_file_put_be64(f, r->sector);
    zova_file_put_be32(f, r->sector_count);
    zova_file_put_be32(f, r->buflen);
    if (r->buflen) {
        if (r->cmd.mode == SCSI_XFER_TO_DEV) {
            // The length of a write chunk is not stored: the sectors of that chunk are still in
            // sector_count, so the loader computes the same value.
            zova_file_put_buffer(f, std::span<const uint8_t>(r->buffer.data(), r->iov.iov_len));
        } else if (!req->retry) {
            // A read chunk needs its length in the stream, because scsi_read_complete has already
            // counted it off. With a final chunk of 8 sectors, sector_count is 0 while 4096 bytes
            // still wait for the adapter. A read held for retry has no data worth saving, as it
            // will be read again.
            zova_file_put_be32(f, uint32_t(r->iov.iov_len));
            zova_file_put_buffer(f, std::span<const uint8_t>(r->buffer.data(), r->iov.iov_len));
        }
    }
}

void scsi_disk_load_request(ZOVAFile* f, SCSIRequest* req) {
    auto* r = static_cast<SCSIDiskReq*>(req);
    r->sector = zova_file_get_be64(f);
    r->sector_count = zova_file_get_be32(f);
    r->buflen = zova_file_get_be32(f);
    // The disk bounces its data through buffers of one size; a larger one can only come from a corrupt stream.
    if (r->buflen > SCSI_DMA_BUF_SIZE) {
        r->buflen = 0;
        zova_file_set_error(f, -EINVAL);
        return;
    }
    if (r->buflen) {
        r->buffer.assign(r->buflen, 0);
        r->iov.iov_base = r->buffer.data();
        // Right for a write. For a read, it is replaced below by the length from the stream.
        r->iov.iov_len = std::min<size_t>(uint64_t(r->sector_count) * BDRV_SECTOR_SIZE, r->buflen);
        if (r->cmd.mode == SCSI_XFER_TO_DEV) {
            zova_file_get_buffer(f, std::span<uint8_t>(r->buffer.data(), r->iov.iov_len));
        } else if (!r->retry) {
            const uint32_t len = zova_file_get_be32(f);
            // A chunk longer than the buffer can only come from a corrupt stream.
            if (len > r->buflen) {
                zova_file_set_error(f, -EINVAL);
                return;
            }
            r->iov.iov_len = len;
            zova_file_get_buffer(f, std::span<uint8_t>(r->buffer.data(), len));
        }
    }
    // The vector holds a host pointer and so is never saved; it is rebuilt over the buffer just
    // allocated.
    zova_iovec_release(&r->ziov);
    zova_iovec_init_over_buf(&r->ziov, r->iov.iov_base, r->iov.iov_len);
}

uint8_t* scsi_disk_get_buf(SCSIRequest* req) { return static_cast<SCSIDiskReq*>(req)->buffer.data(); }

size_t scsi_disk_get_buf_size(SCSIRequest* req) { return static_cast<SCSIDiskReq*>(req)->buffer.size(); }

// Turns the backend's size in 512-byte sectors into the address of the last block. With 2048-byte
// blocks, 4000 sectors are 1000 blocks and max_lba is 999. Needs a blocksize of at least one
// sector, or the division is by zero.
void scsi_disk_set_max_lba(SCSIDiskState* s) {
    const uint64_t nb_sectors = blk_get_geometry(s->conf.blk) / uint64_t(s->blocksize / BDRV_SECTOR_SIZE);
    s->max_lba = nb_sectors ? nb_sectors - 1 : 0;
}

// With max_lba 999, two blocks at 998 end at 1000 and pass, while three end at 1001 and fail. A
// start of 2^64 - 1 with two blocks wraps to 1, below the start, and fails the first comparison.
bool check_lba_range(SCSIDiskState* s, uint64_t sector_num, uint32_t nb_sectors) {
    // The medium's last block is max_lba; a request may not wrap around.
    return sector_num <= sector_num + nb_sectors && sector_num + nb_sectors <= s->max_lba + 1;
}

namespace {

/// Sets up the sectors of a read or write of `len` blocks, or completes it with the sense of its fault and
/// returns false.
bool scsi_disk_dma_range(SCSIDiskReq* r, uint32_t len) {
    SCSIDiskState* s = scsi_disk_of(r);
    // While the version is not known to be above 2, byte 1 holds no protection field.
    if (s->scsi_version > 2 && (r->cmd.buf[1] & 0xe0)) {
        scsi_check_condition(r, sense_code_INVALID_FIELD);
        return false;
    }
    if (!check_lba_range(s, r->cmd.lba, len)) {
        scsi_check_condition(r, sense_code_LBA_OUT_OF_RANGE);
        return false;
    }
    // Blocks of the medium become 512-byte sectors, the unit of all later arithmetic. At 2048
    // bytes a block, address 10 with 8 blocks gives sector 40 and a count of 32.
    r->sector = r->cmd.lba * uint32_t(s->blocksize / BDRV_SECTOR_SIZE);
    r->sector_count = len * uint32_t(s->blocksize / BDRV_SECTOR_SIZE);
    return true;
}

}  // namespace

// Validates a read or write and fixes its range, but moves no data: that starts when the adapter
// calls read_data or write_data. The sign of the result gives the direction, negative for data
// from the guest, and 0 means that there is nothing to transfer. For 8 blocks of 2048 bytes it is
// 16384 or -16384.
int32_t scsi_disk_dma_command(SCSIRequest* req, uint8_t* buf) {
    auto* r = static_cast<SCSIDiskReq*>(req);
    SCSIDiskState* s = scsi_disk_of(r);
    SCSIDiskClass* sdc = scsi_disk_class_of(r);
    const uint8_t command = buf[0];
    if (!blk_is_available(s->conf.blk)) {
        scsi_check_condition(r, sense_code_NO_MEDIUM);
        return 0;
    }
    const uint32_t len = uint32_t(r->cmd.xfer / uint32_t(s->blocksize));
    switch (command) {
    case READ_6:
    case READ_10:
    case READ_12:
    case READ_16: trace_scsi_disk_dma_command_READ(long(r->cmd.lba), len); break;
    case VERIFY_10:
    case VERIFY_12:
    case VERIFY_16: break;
    case WRITE_6:
    case WRITE_10:
    case WRITE_12:
    case WRITE_16:
    case WRITE_VERIFY_10:
    case WRITE_VERIFY_12:
    case WRITE_VERIFY_16:
        if (!blk_is_writable(s->conf.blk)) {
            scsi_check_condition(r, sense_code_WRITE_PROTECTED);
            return 0;
        }
        // The low bits tell the forms apart: 0x2e & 0xe is 0xe, so the text is added, while 0x2a &
        // 0xe is 0xa.
        trace_scsi_disk_dma_command_WRITE((command & 0xe) == 0xe ? "And Verify " : "", long(r->cmd.lba), len);
        break;
    default: abort();
    }
    if (!scsi_disk_dma_range(r, len)) {
        return 0;
    }
    // Settled once here, then used by scsi_read_data before the first chunk and by
    // scsi_write_do_fua after the last.
    r->need_fua_emulation = sdc->need_fua_emulation(&r->cmd);
    // A length of zero is valid and ends well at once. The function then falls through and returns
    // 0, as the product below is zero.
    if (r->sector_count == 0) {
        scsi_req_complete(r, GOOD);
    }
    assert(r->iov.iov_len == 0);
    if (r->cmd.mode == SCSI_XFER_TO_DEV) {
        return -int32_t(r->sector_count * BDRV_SECTOR_SIZE);
    }
    return int32_t(r->sector_count * BDRV_SECTOR_SIZE);
}

namespace {

// For commands answered from device state. Unlike the table below, it has no hooks to save or load
// a request in flight.
const SCSIReqOps scsi_disk_emulate_reqops{
    .size = sizeof(SCSIDiskReq),
    .create = scsi_req_create<SCSIDiskReq>,
    .free_req = scsi_disk_free_request,
    .send_command = scsi_disk_emulate_command,
    .read_data = scsi_disk_emulate_read_data,
    .write_data = scsi_disk_emulate_write_data,
    .get_buf = scsi_disk_get_buf,
    .get_buf_size = scsi_disk_get_buf_size,
};

const SCSIReqOps scsi_disk_dma_reqops{
    .size = sizeof(SCSIDiskReq),
    .create = scsi_req_create<SCSIDiskReq>,
    .free_req = scsi_disk_free_request,
    .send_command = scsi_disk_dma_command,
    .read_data = scsi_read_data,
    .write_data = scsi_write_data,
    .get_buf = scsi_disk_get_buf,
    .get_buf_size = scsi_disk_get_buf_size,
    .save_request = scsi_disk_save_request,
    .load_request = scsi_disk_load_request,
};

// The opcode alone picks the table, before the command is checked. The VERIFY opcodes are not in
// the list and so get the emulated table.
SCSIRequest* scsi_new_request(SCSIDevice* d, uint32_t tag, uint32_t lun, const uint8_t* buf, void* hba_private) {
    const SCSIReqOps* ops;
    switch (buf[0]) {
    case 0x08:
    case 0x28:
    case 0xa8:
    case 0x88:
    case 0x0a:
    case 0x2a:
    case 0xaa:
    case 0x8a:
    case 0x2e:
    case 0xae:
    case 0x8e: ops = &scsi_disk_dma_reqops; break;
    default: ops = &scsi_disk_emulate_reqops; break;
    }
    SCSIRequest* req = scsi_req_alloc(ops, d, tag, lun, hba_private);
    // Every request passes here: its bytes are put in words only for a trace that is on.
    if (trace_scsi_disk_new_request_enabled()) {
        const int len = scsi_cdb_length(buf);
        // The opcode is left out of the text. The lower bound of 0 keeps a length below 1 from
        // turning into a huge span.
        const std::span<const uint8_t> rest(buf + 1, size_t(std::max(len - 1, 0)));
        trace_scsi_disk_new_request(int(lun), tag, scsi_bytes_text(rest).c_str());
    }
    return req;
}

// ---- Media and the tray ----

void scsi_cd_change_media_cb(SCSIDiskState* s, bool load, Error**) {
    // A new medium reports "no medium" first, then "medium may have changed", so that the guest notices even
    // when it polls rarely.
    s->media_changed = load;
    // The tray follows the medium: loading closes it, removal opens it.
    s->tray_open = !load;
    scsi_device_set_ua(s, sense_code_UNIT_ATTENTION_NO_MEDIUM);
    s->media_event = true;
    s->eject_request = false;
}

// A polite request is just recorded for the guest to notice. A forced one also releases the
// guest's lock on the tray.
void scsi_cd_eject_request_cb(SCSIDiskState* s, bool force) {
    s->eject_request = true;
    if (force) {
        s->tray_locked = false;
    }
}

bool scsi_cd_is_tray_open(SCSIDiskState* s) { return s->tray_open; }
bool scsi_cd_is_medium_locked(SCSIDiskState* s) { return s->tray_locked; }

void scsi_disk_resize_cb(SCSIDiskState* s) {
    // Only disks report a change of capacity.
    if (s->type == TYPE_DISK) {
        scsi_device_report_change(s, sense_code_CAPACITY_CHANGED);
    }
}

// For devices whose medium can change. The disk without that feature gets the shorter table below,
// so it has no tray for the backend to ask about.
const BlockDevOps scsi_disk_removable_block_ops{
    .change_media_cb = hook<scsi_cd_change_media_cb>,
    .eject_request = hook<scsi_cd_eject_request_cb>,
    .is_medium_locked = hook<scsi_cd_is_medium_locked>,
    .is_tray_open = hook<scsi_cd_is_tray_open>,
    .resize_cb = hook<scsi_disk_resize_cb>,
};

const BlockDevOps scsi_disk_block_ops{.resize_cb = hook<scsi_disk_resize_cb>};

void scsi_disk_unit_attention_reported(SCSIDevice* dev) {
    auto* s = static_cast<SCSIDiskState*>(dev);
    // The second half of a medium change. Clearing the flag first makes the follow-up happen once:
    // after a load the guest gets "no medium", then "medium changed", then nothing more.
    if (s->media_changed) {
        s->media_changed = false;
        scsi_device_set_ua(s, sense_code_MEDIUM_CHANGED);
    }
}

// ---- Realize and reset ----

}  // namespace

// Shared end of both realize functions, which must set type, blocksize and the removable feature
// first. Each check returns with errp set, and the device is hooked to the backend after the last
// of them has passed.
void scsi_realize(SCSIDiskState* s, Error** errp) {
    if (!s->conf.blk) {
        error_set_msg(errp, "drive property not set");
        return;
    }
    // An empty drive is acceptable just for removable devices, since a fixed disk could never gain
    // a medium.
    if (!(s->features & (1u << SCSI_DISK_F_REMOVABLE)) && !blk_is_inserted(s->conf.blk)) {
        error_set_msg(errp, "Device needs media, but drive is empty");
        return;
    }
    if (!blkconf_blocksizes(&s->conf, errp)) {
        return;
    }
    if (blk_get_aio_context(s->conf.blk) != zova_get_aio_context() && !s->hba_supports_iothread) {
        error_set_msg(errp, "HBA does not support iothreads");
        return;
    }
    if (s->type == TYPE_DISK) {
        if (!blkconf_geometry(&s->conf, nullptr, 65535, 255, 255, errp)) {
            return;
        }
    }
    // A backend that cannot grant writing makes the device read-only, and a CD drive is read-only
    // whatever its backend allows.
    const bool read_only = !blk_supports_write_perm(s->conf.blk);
    if (!blkconf_apply_backend_options(&s->conf, read_only || s->type == TYPE_ROM, true, errp)) {
        return;
    }
    // UINT32_MAX stands for a value the user left unset. The default is the larger of the logical
    // block and 4096: blocks of 512 give 4096, blocks of 8192 give 8192.
    if (s->conf.discard_granularity == UINT32_MAX) {
        s->conf.discard_granularity = std::max<uint32_t>(s->conf.logical_block_size, 4096);
    }
    if (!s->version) {
        s->version = hw_version_get();
    }
    if (blk_is_sg(s->conf.blk)) {
        error_set_msg(errp, "unwanted /dev/sg*");
        return;
    }
    if ((s->features & (1u << SCSI_DISK_F_REMOVABLE)) && !(s->features & (1u << SCSI_DISK_F_NO_REMOVABLE_DEVOPS))) {
        blk_set_dev_ops(s->conf.blk, &scsi_disk_removable_block_ops, s);
    } else {
        blk_set_dev_ops(s->conf.blk, &scsi_disk_block_ops, s);
    }
    blk_iostatus_enable(s->conf.blk);
    // Divides by s->blocksize, which is why the callers fill that in beforehand.
    scsi_disk_set_max_lba(s);
}

namespace {

void scsi_hd_realize(SCSIDevice* dev, Error** errp) {
    auto* s = static_cast<SCSIDiskState*>(dev);
    // A missing backend is let through here and reported by scsi_realize.
    if (s->conf.blk) {
        AioContextGuard guard(blk_get_aio_context(s->conf.blk));
        if (!blkconf_blocksizes(&s->conf, errp)) {
            return;
        }
        // Read after blkconf_blocksizes, which settles the logical block size that the user may
        // have left open.
        s->blocksize = int(s->conf.logical_block_size);
    }
    s->type = TYPE_DISK;
    if (!s->product) {
        s->product = "ZOVA HARDDISK";
    }
    scsi_realize(s, errp);
}

void scsi_cd_realize(SCSIDevice* dev, Error** errp) {
    auto* s = static_cast<SCSIDiskState*>(dev);
    if (!s->conf.blk) {
        // An empty drive, for a medium to be inserted later.
        s->conf.blk = blk_new(zova_get_aio_context(), 0, BLK_PERM_ALL);
        // Remembers that this device created the backend, so that scsi_disk_unrealize drops the
        // reference. One given by the user is left alone.
        s->owned_blk = true;
    }
    // Fixed for a CD drive, whatever the user set, so one block is four 512-byte sectors. A
    // physical block size from the user is kept.
    s->blocksize = 2048;
    s->conf.logical_block_size = 2048;
    if (!s->conf.physical_block_size) {
        s->conf.physical_block_size = 2048;
    }
    s->type = TYPE_ROM;
    // Must be set before scsi_realize, which would otherwise refuse an empty drive and install the
    // table without the tray callbacks.
    s->features |= 1u << SCSI_DISK_F_REMOVABLE;
    if (!s->product) {
        s->product = "ZOVA CD-ROM";
    }
    scsi_realize(s, errp);
}

void scsi_disk_unrealize(SCSIDevice* dev) {
    auto* s = static_cast<SCSIDiskState*>(dev);
    if (s->conf.blk) {
        // The callbacks carry a pointer to this device, so they are taken away before the backend
        // can outlive it.
        blk_set_dev_ops(s->conf.blk, nullptr, nullptr);
    }
    if (s->owned_blk) {
        blk_unref(s->conf.blk);
        s->conf.blk = nullptr;
        s->owned_blk = false;
    }
}

// Requests in flight are purged first, so none runs on while the capacity and tray state change
// beneath it.
void scsi_disk_reset(SCSIDiskState* s) {
    scsi_device_purge_requests(s, sense_code_RESET);
    scsi_disk_set_max_lba(s);
    // Reset the tray: closed and unlocked.
    s->tray_locked = false;
    s->tray_open = false;
    // Back to the configured version, which scsi_disk_dma_range consults when it decides whether
    // to check byte 1.
    s->scsi_version = s->default_scsi_version;
}

// Medium and tray state that the guest can observe. Keeping media_changed means that a medium
// change reported by half is still completed after a restore.
constexpr VMStateField scsi_disk_fields[] = {
    VMSTATE_PARENT(SCSIDiskState, SCSIDevice, vmstate_scsi_device),
    VMSTATE(SCSIDiskState, media_changed),
    VMSTATE(SCSIDiskState, media_event),
    VMSTATE(SCSIDiskState, eject_request),
    VMSTATE(SCSIDiskState, tray_open),
    VMSTATE(SCSIDiskState, tray_locked),
};
constexpr VMStateDescription vmstate_scsi_disk_state{
    .name = "scsi-disk", .version_id = 1, .minimum_version_id = 1, .fields = scsi_disk_fields};

// The properties of both the disk and the CD drive.
#define SCSI_DISK_COMMON_PROPERTIES                                                                             \
    BLOCK_PROPERTIES(SCSIDiskState, conf), BLOCK_ERROR_PROPERTIES(SCSIDiskState, conf),                         \
        PROPERTY(SCSIDiskState, version, "ver"), PROPERTY(SCSIDiskState, serial, "serial"),                     \
        PROPERTY(SCSIDiskState, vendor, "vendor"), PROPERTY(SCSIDiskState, product, "product"),                 \
        PROPERTY(SCSIDiskState, device_id, "device_id"), PROPERTY(SCSIDiskState, wwn, "wwn", 0),                \
        PROPERTY(SCSIDiskState, port_wwn, "port_wwn", 0), PROPERTY(SCSIDiskState, port_index, "port_index", 0), \
        PROPERTY(SCSIDiskState, max_io_size, "max_io_size", DEFAULT_MAX_IO_SIZE),                               \
        PROPERTY(SCSIDiskState, default_scsi_version, "scsi_version", 5)

// There is no "removable" switch here, as scsi_cd_realize sets that feature itself.
constexpr Property scsi_cd_properties[] = {
    SCSI_DISK_COMMON_PROPERTIES,
    PROPERTY_BIT(SCSIDiskState, quirks, "quirk_mode_page_apple_vendor", SCSI_DISK_QUIRK_MODE_PAGE_APPLE_VENDOR, false),
    PROPERTY_BIT(SCSIDiskState, quirks, "quirk_mode_sense_rom_use_dbd", SCSI_DISK_QUIRK_MODE_SENSE_ROM_USE_DBD, false),
    PROPERTY_BIT(SCSIDiskState, quirks, "quirk_mode_page_vendor_specific_apple",
                 SCSI_DISK_QUIRK_MODE_PAGE_VENDOR_SPECIFIC_APPLE, false),
    PROPERTY_BIT(SCSIDiskState, quirks, "quirk_mode_page_truncated", SCSI_DISK_QUIRK_MODE_PAGE_TRUNCATED, false),
};

// The geometry properties are offered for disks alone, matching scsi_realize, which checks
// geometry just for TYPE_DISK.
constexpr Property scsi_hd_properties[] = {
    SCSI_DISK_COMMON_PROPERTIES,
    PROPERTY_BIT(SCSIDiskState, features, "removable", SCSI_DISK_F_REMOVABLE, false),
    PROPERTY_BIT(SCSIDiskState, features, "dpofua", SCSI_DISK_F_DPOFUA, false),
    PROPERTY(SCSIDiskState, max_unmap_size, "max_unmap_size", DEFAULT_MAX_UNMAP_SIZE),
    PROPERTY(SCSIDiskState, rotation_rate, "rotation_rate", 0),
    PROPERTY_BIT(SCSIDiskState, quirks, "quirk_mode_page_vendor_specific_apple",
                 SCSI_DISK_QUIRK_MODE_PAGE_VENDOR_SPECIFIC_APPLE, false),
    BLOCK_GEOMETRY_PROPERTIES(SCSIDiskState, conf),
};

// Default for the dma_readv hook. The offset is in bytes; callers have already shifted the sector
// number.
Aiocb* scsi_dma_readv(int64_t offset, ZovaIovec* iov, AioCompletion cb, SCSIDiskReq* r) {
    return blk_aio_preadv(r->dev->conf.blk, offset, iov, 0, cb);
}

// Passes no flags, so a write with FUA becomes durable through the separate flush in
// scsi_write_do_fua and not through this call.
Aiocb* scsi_dma_writev(int64_t offset, ZovaIovec* iov, AioCompletion cb, SCSIDiskReq* r) {
    return blk_aio_pwritev(r->dev->conf.blk, offset, iov, 0, cb);
}

// Fills in what both device types share. The transfer code reaches the backend through dma_readv,
// dma_writev and need_fua_emulation, so a subclass can replace the I/O without touching the
// request handling.
void scsi_disk_base_class_init(SCSIDiskClass* k) {
    k->fw_name = "disk";
    k->DeviceClass::reset = hook<scsi_disk_reset>;
    k->DeviceClass::vmsd = &vmstate_scsi_disk_state;
    k->unrealize = scsi_disk_unrealize;
    k->alloc_req = scsi_new_request;
    k->unit_attention_reported = scsi_disk_unit_attention_reported;
    k->dma_readv = hook<scsi_dma_readv>;
    k->dma_writev = hook<scsi_dma_writev>;
    k->need_fua_emulation = scsi_is_cmd_fua;
}

void scsi_hd_class_init(SCSIDeviceClass* k) {
    k->realize = scsi_hd_realize;
    k->desc = "virtual SCSI disk";
    device_class_set_props(k, scsi_hd_properties);
}

void scsi_cd_class_init(SCSIDeviceClass* k) {
    k->realize = scsi_cd_realize;
    k->desc = "virtual SCSI CD-ROM";
    device_class_set_props(k, scsi_cd_properties);
}

// Abstract: it carries the common class setup and cannot be created itself. The two types below
// add their realize function, description and properties.
const TypeRegistration<SCSIDiskState, SCSIDiskClass> scsi_disk_base_type{{
    .name = TYPE_SCSI_DISK_BASE,
    .parent = TYPE_SCSI_DEVICE,
    .abstract = true,
    .class_init = hook<scsi_disk_base_class_init>,
}};

const TypeRegistration<SCSIDiskState, SCSIDiskClass> scsi_hd_type{{
    .name = TYPE_SCSI_HD,
    .parent = TYPE_SCSI_DISK_BASE,
    .class_init = hook<scsi_hd_class_init>,
}};

const TypeRegistration<SCSIDiskState, SCSIDiskClass> scsi_cd_type{{
    .name = TYPE_SCSI_CD,
    .parent = TYPE_SCSI_DISK_BASE,
    .class_init = hook<scsi_cd_class_init>,
}};

}  // namespace
}  // namespace zova
