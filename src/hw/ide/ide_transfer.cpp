// The IDE transfer engine: PIO blocks through the drive's buffer, DMA through the controller's provider, TRIM
// range lists, flushes, and the error policy that reports a failed request, ignores it, or stops the machine
// and retries the request when it runs again.

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/loop_hooks.h"
#include "base/options/command_line.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/host_memory.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "host/block/core/dma_block.h"
#include "hw/ide/ide.h"
#include "machine/device/state_change.h"
#include "machine/runstate/runstate.h"

namespace zova {

// Set by the win2k-hack option and read in ide_sector_write_done, which then postpones the
// interrupt of every sixteenth PIO write block.
bool ide_slow_write_mode = false;

namespace {

const CommandLineOption win2k_hack_option{"win2k-hack", [](const char*) { ide_slow_write_mode = true; }};

ZOVA_TRACE_EVENT(ide_sector_read, "sector=%ld nsectors=%d");
ZOVA_TRACE_EVENT(ide_sector_write, "sector=%ld nsectors=%d");
ZOVA_TRACE_EVENT(ide_dma_cb, "IDEState %p; sector_num=%ld n=%d cmd=%s");
ZOVA_TRACE_EVENT(ide_cancel_dma_sync_buffered, "invoking cb %p of buffered request %p with -ECANCELED");
ZOVA_TRACE_EVENT(ide_cancel_dma_sync_remaining, "draining all remaining requests");

// Compared in ide_buffered_read with the length of the drive's list. Abandoned requests count too,
// since they stay in the list until the block layer completes them.
constexpr int MAX_BUFFERED_REQS = 16;

int32_t ide_nop_int32(IDEDMA*, int32_t) { return 0; }
int ide_nop_int(IDEDMA*, bool) { return 0; }
void ide_nop(IDEDMA*) {}

// The engine calls prepare_buf and restart_dma without a null test, so even an idle provider must
// supply them. The hooks left null here, such as start_dma and cmd_done, are tested before each
// call; with this table ide_begin_dma only records the retry position.
constexpr IDEDMAOps ide_dma_nop_ops{
    .prepare_buf = ide_nop_int32,
    .rw_buf = ide_nop_int,
    .restart_dma = ide_nop,
};

void ide_cmd_done(IDEState* s) {
    if (s->bus->dma->ops->cmd_done) {
        s->bus->dma->ops->cmd_done(s->bus->dma);
    }
}

// Returns the bus to idle after a DMA command: the request pointer and the saved retry position
// are dropped first, then the provider hears that the engine stopped, and last that the command is
// done. ide_cancel_dma_sync asserts on the cleared aiocb after its drain.
void ide_set_inactive(IDEState* s, bool more) {
    s->bus->dma->aiocb = nullptr;
    s->bus->retry_unit = 0xff;
    s->bus->retry_sector_num = 0;
    s->bus->retry_nsector = 0;
    if (s->bus->dma->ops->set_inactive) {
        s->bus->dma->ops->set_inactive(s->bus->dma, more);
    }
    ide_cmd_done(s);
}

// Translates a command kind into the bits that ide_restart_bh takes apart again. A write is the
// DMA bit alone, so the lack of IDE_RETRY_READ means write, and IDE_RETRY_TRIM is looked at only
// when IDE_RETRY_DMA is set as well.
int dma_retry_bits(IDEDMACmd kind) {
    switch (kind) {
    case IDE_DMA_READ: return IDE_RETRY_DMA | IDE_RETRY_READ;
    case IDE_DMA_WRITE: return IDE_RETRY_DMA;
    case IDE_DMA_TRIM: return IDE_RETRY_DMA | IDE_RETRY_TRIM;
    case IDE_DMA_ATAPI: return IDE_RETRY_ATAPI;
    }
    return 0;
}

BlockAcctType dma_acct_type(IDEDMACmd kind) {
    switch (kind) {
    case IDE_DMA_READ: return BLOCK_IO_READ;
    case IDE_DMA_WRITE: return BLOCK_IO_WRITE;
    case IDE_DMA_TRIM: return BLOCK_IO_UNMAP;
    case IDE_DMA_ATAPI: return BLOCK_IO_READ;
    }
    return BLOCK_IO_NONE;
}

// Subtracts instead of adding, so a huge sector or count can't wrap around. With 1000 sectors in
// total, sector 998 with 2 passes (2 <= 1000 - 998) and with 3 fails. Sector 1000 passes only with
// a count of 0.
bool ide_sect_range_ok(IDEState* s, uint64_t sector, uint64_t nb_sectors) {
    const uint64_t total = blk_get_geometry(s->backend);
    return sector <= total && nb_sectors <= total - sector;
}

// Completes a bounced read. The data reaches the caller's buffer only on success and only while
// the request isn't abandoned; ide_cancel_dma_sync has already called original_cb for an abandoned
// one, so a second call here would complete it twice. The bounce buffer is freed in both cases,
// while the request itself is deleted by the lambda in ide_buffered_read.
void ide_buffered_readv_cb(IDEBufferedRequest* req, int ret) {
    if (!req->abandoned) {
        if (ret >= 0) {
            assert(req->ziov.size == req->original_ziov->size);
            ZovaIovec* dst = req->original_ziov;
            iov_from_buf_full(dst->elements(), 0, req->bounce, dst->size);
        }
        req->original_cb(ret);
    }
    zova_iovec_release(&req->ziov);
    zova_vfree(req->bounce);
}

// ---- PIO sectors ----

void ide_sector_read_done(IDEState* s, int ret) {
    s->pio_request = nullptr;
    s->status &= uint8_t(~BUSY_STAT);
    // An error that the policy ignores makes the handler return 0, and the block then goes on to
    // the guest as if it had been read.
    if (ret != 0 && ide_handle_rw_error(s, -ret, IDE_RETRY_PIO | IDE_RETRY_READ)) {
        return;
    }
    block_acct_done(blk_get_stats(s->backend), &s->acct);
    // The last block of a command may be short: 10 sectors with req_nb_sectors at 4 go as 4, 4 and
    // 2.
    const int n = int(std::min<uint32_t>(s->nsector, uint32_t(s->req_nb_sectors)));
    // The position and the count move on before the transfer starts. A provider with a
    // pio_transfer hook makes ide_start_pio_transfer call ide_sector_read at once, which would
    // otherwise read the same block again; ide_set_retry also saves these values there.
    ide_write_lba(s, ide_read_lba(s) + n);
    s->nsector -= uint32_t(n);
    ide_start_pio_transfer(s, s->io_buffer.data(), n * 512, ide_sector_read);
    ide_raise_irq(s->bus);
}

// Runs when a block from the guest has been written. It moves the position on, then either ends
// the command or opens the buffer for the next block, with ide_sector_write as the function to run
// once that block has arrived.
void ide_sector_write_done(IDEState* s, int ret) {
    s->pio_request = nullptr;
    s->status &= uint8_t(~BUSY_STAT);
    if (ret != 0 && ide_handle_rw_error(s, -ret, IDE_RETRY_PIO)) {
        return;
    }
    block_acct_done(blk_get_stats(s->backend), &s->acct);
    const int n = int(std::min<uint32_t>(s->nsector, uint32_t(s->req_nb_sectors)));
    s->nsector -= uint32_t(n);
    ide_write_lba(s, ide_read_lba(s) + n);
    if (s->nsector == 0) {
        ide_end_pio_transfer(s);
    } else {
        const int n1 = int(std::min<uint32_t>(s->nsector, uint32_t(s->req_nb_sectors)));
        ide_start_pio_transfer(s, s->io_buffer.data(), n1 * 512, ide_sector_write);
    }
    if (ide_slow_write_mode) {
        // Some guests lose the interrupt of a write that completes too soon after the previous one.
        s->irq_counter++;
        if (s->irq_counter % 16 == 0) {
            // Returns without raising the interrupt; the timer is set 1000000 ns, one millisecond
            // of virtual time, ahead instead.
            timer_arm_ns(&s->write_timer, zova_clock_now_ns(ZovaClockType::Virtual) + 1000000);
            return;
        }
    }
    ide_raise_irq(s->bus);
}

// Also called directly by ide_flush for a drive without a backend, hence the null test before the
// accounting. Assigning the whole status clears the BUSY bit that ide_flush set; when the error
// policy stops the machine, the early return leaves that bit in place for the retry.
void ide_flush_done(IDEState* s, int ret) {
    s->pio_request = nullptr;
    if (ret < 0 && ide_handle_rw_error(s, -ret, IDE_RETRY_FLUSH)) {
        return;
    }
    if (s->backend) {
        block_acct_done(blk_get_stats(s->backend), &s->acct);
    }
    s->status = READY_STAT | SEEK_STAT;
    ide_cmd_done(s);
    ide_raise_irq(s->bus);
}

// ---- TRIM ----

struct TrimAIOCB : Aiocb {
    IDEState* s = nullptr;
    BottomHalfPtr bh;
    ZovaIovec* ziov = nullptr;
    int j = 0;
    int i = -1;
    int ret = 0;
    Aiocb* aiocb = nullptr;
};

void trim_aio_cancel(Aiocb* acb) {
    auto* iocb = static_cast<TrimAIOCB*>(acb);
    // Make the walk end at the last entry.
    iocb->j = iocb->ziov->niov - 1;
    // One past the last entry, so the next step finds nothing to submit. With three elements, the
    // last of 512 bytes, j is 2 and i is 64: the walk tries 65, which isn't below 64, moves j to 3
    // and stops. The -ECANCELED then stands, unless the discard in flight itself ends with an
    // error, which replaces it.
    iocb->i = int(iocb->ziov->iov[iocb->j].iov_len / 8);
    iocb->ret = -ECANCELED;
    if (iocb->aiocb) {
        blk_aio_cancel_async(iocb->aiocb);
    }
}

AioContext* trim_aio_get_aio_context(Aiocb* acb) {
    BlockBackend* blk = static_cast<TrimAIOCB*>(acb)->s->backend;
    return blk ? blk_get_aio_context(blk) : zova_get_aio_context();
}

constexpr AiocbInfo trim_aiocb_info{.cancel_async = trim_aio_cancel, .get_aio_context = trim_aio_get_aio_context};

// Delivers the result of a TRIM command. The callback and result are copied out before anything is
// released, and the backend's in-flight count, raised in ide_trim_start, drops last, so a drain of
// the backend doesn't finish before the callback has run. The backend is read first because the
// callback could change the drive.
void ide_trim_bh_cb(TrimAIOCB* iocb) {
    IDEState* s = iocb->s;
    BlockBackend* blk = s->backend;
    AioCompletion cb = iocb->cb;
    const int ret = iocb->ret;
    iocb->bh.reset();
    cb(ret);
    zova_aio_unref(iocb);
    blk_in_flight_dec(blk);
}

void ide_trim_step(TrimAIOCB* iocb, int ret);

/// Starts the discard of the next range in the guest's list: false when none is left, or when one lies outside
/// the medium, which fails the command.
bool ide_trim_submit_next(TrimAIOCB* iocb, BlockAcctStats* stats) {
    IDEState* s = iocb->s;
    while (iocb->j < iocb->ziov->niov) {
        const int j = iocb->j;
        const int entries = int(iocb->ziov->iov[j].iov_len / 8);
        while (++iocb->i < entries) {
            const auto* base = static_cast<const uint8_t*>(iocb->ziov->iov[j].iov_base);
            // The low 48 bits hold the first sector and the high 16 the count, in little-endian
            // order. For example 0x0008000000001000 asks for 8 sectors from sector 0x1000, so the
            // discard starts at byte 0x200000 and covers 4096 bytes. An entry with count 0 asks
            // for nothing and is skipped.
            const uint64_t entry = load_le<uint64_t>(base + size_t(iocb->i) * 8);
            const uint64_t sector = entry & 0x0000ffffffffffffULL;
            const uint16_t count = uint16_t(entry >> 48);
            if (count == 0) {
                continue;
            }
            if (!ide_sect_range_ok(s, sector, count)) {
                block_acct_invalid(stats, BLOCK_IO_UNMAP);
                // ide_dma_cb aborts a command on -EINVAL without asking the error policy. Ranges
                // earlier in the list have been discarded by then.
                iocb->ret = -EINVAL;
                return false;
            }
            // Each range is accounted on its own through the drive's one accounting record. That
            // works because the next range starts only after ide_trim_step has closed the previous
            // one.
            block_acct_start(stats, &s->acct, int64_t(count) << 9, BLOCK_IO_UNMAP);
            iocb->aiocb =
                blk_aio_pdiscard(s->backend, int64_t(sector << 9), int64_t(count) << 9, {ide_trim_step, iocb});
            return true;
        }
        iocb->j++;
        iocb->i = -1;
    }
    return false;
}

// Both starts the walk and serves as the completion callback of each discard. ide_trim_start calls
// it with i at -1, which tells it that no discard has finished yet and there is nothing to
// account. The first error ends the walk, and the remaining ranges are not tried.
void ide_trim_step(TrimAIOCB* iocb, int ret) {
    IDEState* s = iocb->s;
    BlockAcctStats* stats = blk_get_stats(s->backend);
    if (iocb->i >= 0) {
        if (ret >= 0) {
            block_acct_done(stats, &s->acct);
        } else {
            block_acct_failed(stats, &s->acct);
        }
    }
    if (ret < 0) {
        iocb->ret = ret;
    } else if (ide_trim_submit_next(iocb, stats)) {
        return;
    }
    // Cleared before the bottom half is scheduled, so a cancel that comes in between doesn't touch
    // a finished discard.
    iocb->aiocb = nullptr;
    if (iocb->bh) {
        // The command's completion interrupt comes at a point of the guest's execution that the log keeps.
        replay_loop_hooks.schedule_bh(iocb->bh.get());
    }
}

// Has the shape of an I/O function for dma_blk_io. The offset is ignored, because the sectors to
// discard come from the list in ziov, which must stay valid until the walk ends.
Aiocb* ide_trim_start(int64_t, ZovaIovec* ziov, AioCompletion cb, IDEState* s) {
    blk_in_flight_inc(s->backend);
    auto* iocb = blk_aio_get<TrimAIOCB>(&trim_aiocb_info, s->backend, cb);
    iocb->s = s;
    iocb->bh = aio_bh_create(blk_get_aio_context(s->backend), {ide_trim_bh_cb, iocb}, "ide_trim_bh_cb");
    iocb->ret = 0;
    iocb->ziov = ziov;
    iocb->i = -1;
    iocb->j = 0;
    // Comes last, as the walk needs each field set above. Even an empty list reports through the
    // bottom half, so the callback never runs before the caller has the returned request.
    ide_trim_step(iocb, 0);
    return iocb;
}

// ---- Restart after a stop ----

void ide_resume_dma(IDEState* s, IDEDMACmd kind) {
    IDEBus* bus = s->bus;
    bus->unit = bus->retry_unit;
    s = idebus_active_if(bus);
    ide_write_lba(s, bus->retry_sector_num);
    s->nsector = bus->retry_nsector;
    bus->dma->ops->restart_dma(bus->dma);
    // With nothing prepared, ide_dma_cb computes 0 finished sectors on its first call. A stale
    // count would make it skip sectors that were never moved.
    s->dma_prepared_bytes = 0;
    s->dma_kind = kind;
    ide_begin_dma(s, ide_dma_cb);
}

// Repeats the request that stopped the machine, chosen by the bits that ide_handle_rw_error saved.
// The handle is dropped first, so that the next change of run state can schedule a new bottom
// half. The order of the tests matters: a TRIM is recognised only inside the DMA branch, and a
// controller that handles its own restart takes precedence over the rest.
void ide_restart_bh(IDEBus* bus) {
    bus->restart_bh.reset();
    if (!bus->error_status) {
        return;
    }
    IDEState* s = idebus_active_if(bus);
    const int error_status = bus->error_status;
    const bool is_read = (error_status & IDE_RETRY_READ) != 0;
    // Cleared before resubmitting, so that a new failure can set it again.
    bus->error_status = 0;
    if (error_status & IDE_RETRY_HBA) {
        if (bus->dma->ops->restart) {
            bus->dma->ops->restart(bus->dma);
        }
    } else if (error_status & IDE_RETRY_DMA) {
        if (error_status & IDE_RETRY_TRIM) {
            ide_resume_dma(s, IDE_DMA_TRIM);
        } else {
            ide_resume_dma(s, is_read ? IDE_DMA_READ : IDE_DMA_WRITE);
        }
    } else if (error_status & IDE_RETRY_PIO) {
        if (is_read) {
            ide_sector_read(s);
        } else {
            ide_sector_write(s);
        }
    } else if (error_status & IDE_RETRY_FLUSH) {
        ide_flush(s);
    } else if (ide_retry_is_atapi(error_status)) {
        // The packet runs again from the drive's copy, however it came: by PIO or in an AHCI command table.
        atapi_resume_dma(s);
    } else {
        assert(false && "unknown IDE retry state");
    }
}

// The retry is put off to a bottom half instead of running inside the state change notification. A
// pending one is not doubled, which would submit the same request twice.
void ide_restart_cb(IDEBus* bus, bool running, RunState) {
    if (!running || bus->restart_bh) {
        return;
    }
    bus->restart_bh = main_loop_bh_create({ide_restart_bh, bus}, "ide_restart_bh");
    bh_schedule(bus->restart_bh);
}

}  // namespace

IDEDMA* ide_dma_nop() {
    // Buses share it from any thread, also while the process exits.
    static IDEDMA* const dma = [] {
        auto* nop = new IDEDMA;
        nop->ops = &ide_dma_nop_ops;
        return nop;
    }();
    return dma;
}

const char* ide_dma_cmd_str(IDEDMACmd kind) {
    switch (kind) {
    case IDE_DMA_READ: return "DMA READ";
    case IDE_DMA_WRITE: return "DMA WRITE";
    case IDE_DMA_TRIM: return "DMA TRIM";
    case IDE_DMA_ATAPI: return "DMA ATAPI";
    }
    return "DMA UNKNOWN CMD";
}

// Saves where a command would have to start again. ide_resume_dma puts these values back.
void ide_set_retry(IDEState* s) {
    s->bus->retry_unit = s->unit;
    s->bus->retry_sector_num = ide_read_lba(s);
    s->bus->retry_nsector = s->nsector;
}

// Opens the buffer window for one block. Returns true when the provider has moved the data itself,
// and then the caller must run the end function; false means that the guest will move it and that
// end is stored for later. DRQ is withheld while the error bit is set.
bool ide_start_pio_transfer_nocall(IDEState* s, uint8_t* buf, int size, EndTransferFunc end) {
    s->pio_cursor = buf;
    s->pio_end = buf + size;
    ide_set_retry(s);
    if (!(s->status & ERR_STAT)) {
        s->status |= DRQ_STAT;
    }
    if (s->bus->dma->ops->pio_transfer) {
        s->bus->dma->ops->pio_transfer(s->bus->dma);
        return true;
    }
    s->end_transfer_func = end;
    return false;
}

void ide_start_pio_transfer(IDEState* s, uint8_t* buf, int size, EndTransferFunc end) {
    if (ide_start_pio_transfer_nocall(s, buf, size, end)) {
        // The end function may start the next block at once, as ide_sector_read does, so callers
        // must have updated the drive's position before they get here.
        end(s);
    }
}

// Cursor and end meet at the start of the buffer, which leaves an empty window, and with DRQ clear
// no more data is offered.
void ide_halt_pio(IDEState* s) {
    s->end_transfer_func = ide_end_pio_transfer;
    s->pio_cursor = s->io_buffer.data();
    s->pio_end = s->io_buffer.data();
    s->status &= uint8_t(~DRQ_STAT);
}

void ide_end_pio_transfer(IDEState* s) {
    ide_halt_pio(s);
    ide_cmd_done(s);
}

// Empties the window like ide_halt_pio but leaves DRQ and the stored end function as they are. The
// first four bytes of the buffer become 0xff.
void ide_pio_dummy_end(IDEState* s) {
    s->pio_cursor = s->io_buffer.data();
    s->pio_end = s->io_buffer.data();
    std::memset(s->io_buffer.data(), 0xff, 4);
}

// Reads into a private bounce buffer, so that a cancelled request can be given up at once: a late
// completion then writes to memory the request owns and not to the drive's buffer, which may
// already serve another command. With too many requests outstanding the read fails with -EIO.
Aiocb* ide_buffered_read(IDEState* s, int64_t sector_num, ZovaIovec* iov, int nb_sectors, AioCompletion cb) {
    int count = 0;
    for (IDEBufferedRequest* req = s->buffered_reads.front(); req; req = s->buffered_reads.next(req)) {
        count++;
    }
    if (count > MAX_BUFFERED_REQS) {
        return blk_fail_aio_request(s->backend, cb, -EIO);
    }
    auto* req = new IDEBufferedRequest();
    req->original_ziov = iov;
    req->original_cb = cb;
    req->bounce = blk_blockalign_try(s->backend, iov->size);
    if (!req->bounce) {
        // The size is raised to at least 1, so an empty vector still gets a buffer.
        req->bounce = zova_memalign(4096, std::max<size_t>(iov->size, 1));
    }
    zova_iovec_init_over_buf(&req->ziov, req->bounce, iov->size);
    s->buffered_reads.push_front(req);
    (void)nb_sectors;
    IDEState* owner = s;
    // The request leaves the list only after its callback has run. The callback may start another
    // read, whose count then still includes this one.
    return blk_aio_preadv(s->backend, sector_num << 9, &req->ziov, 0, AioCompletion([req, owner](int ret) {
                              ide_buffered_readv_cb(req, ret);
                              owner->buffered_reads.remove(req);
                              delete req;
                          }));
}

// Serves as the start of a PIO read and as the end function of each block, so it runs again when
// the guest has taken the data. A remaining count of 0 is the normal end of the command.
void ide_sector_read(IDEState* s) {
    s->status = READY_STAT | SEEK_STAT;
    s->error = 0;
    const int64_t sector_num = ide_read_lba(s);
    int n = int(s->nsector);
    if (n == 0) {
        ide_end_pio_transfer(s);
        return;
    }
    s->status |= BUSY_STAT;
    n = std::min(n, s->req_nb_sectors);
    trace_ide_sector_read(sector_num, n);
    if (sector_num < 0 || !ide_sect_range_ok(s, uint64_t(sector_num), uint64_t(n))) {
        ide_fail_rw(s);
        // Recorded as invalid and not as failed, because no accounting has been started for this
        // block yet.
        block_acct_invalid(blk_get_stats(s->backend), BLOCK_IO_READ);
        return;
    }
    zova_iovec_init_over_buf(&s->ziov, s->io_buffer.data(), size_t(n) * 512);
    block_acct_start(blk_get_stats(s->backend), &s->acct, int64_t(n) * 512, BLOCK_IO_READ);
    s->pio_request = ide_buffered_read(s, sector_num, &s->ziov, n, {ide_sector_read_done, s});
}

// Runs once a block from the guest is in the buffer. Its size comes from the same minimum that
// ide_sector_write_done used to open the buffer, so both agree on a short last block. nsector is
// not tested for 0; ide_sector_write_done asks for another block only while sectors remain.
void ide_sector_write(IDEState* s) {
    s->status = READY_STAT | SEEK_STAT | BUSY_STAT;
    const int64_t sector_num = ide_read_lba(s);
    const int n = int(std::min<uint32_t>(s->nsector, uint32_t(s->req_nb_sectors)));
    trace_ide_sector_write(sector_num, n);
    if (sector_num < 0 || !ide_sect_range_ok(s, uint64_t(sector_num), uint64_t(n))) {
        ide_fail_rw(s);
        block_acct_invalid(blk_get_stats(s->backend), BLOCK_IO_WRITE);
        return;
    }
    zova_iovec_init_over_buf(&s->ziov, s->io_buffer.data(), size_t(n) * 512);
    block_acct_start(blk_get_stats(s->backend), &s->acct, int64_t(n) * 512, BLOCK_IO_WRITE);
    s->pio_request = blk_aio_pwritev(s->backend, sector_num << 9, &s->ziov, 0, {ide_sector_write_done, s});
}

void ide_flush(IDEState* s) {
    if (!s->backend) {
        ide_flush_done(s, 0);
        return;
    }
    s->status |= BUSY_STAT;
    // Keeps the retry position in step with the drive, although a flush moves no sectors.
    ide_set_retry(s);
    block_acct_start(blk_get_stats(s->backend), &s->acct, 0, BLOCK_IO_FLUSH);
    s->pio_request = blk_aio_flush(s->backend, {ide_flush_done, s});
}

// ---- DMA ----

void ide_begin_dma(IDEState* s, void (*cb)(IDEState* s, int ret)) {
    s->io_buffer_index = 0;
    ide_set_retry(s);
    if (s->bus->dma->ops->start_dma) {
        s->bus->dma->ops->start_dma(s->bus->dma, s, cb);
    }
}

void ide_begin_sector_dma(IDEState* s, IDEDMACmd kind) {
    s->status = READY_STAT | SEEK_STAT | DRQ_STAT;
    s->dma_prepared_bytes = 0;
    s->dma_kind = kind;
    // Covers the whole command. Reads and writes are closed in ide_dma_end_of_transfer, while TRIM
    // accounts for its ranges in ide_trim_step.
    block_acct_start(blk_get_stats(s->backend), &s->acct, int64_t(s->nsector) * 512, dma_acct_type(kind));
    ide_begin_dma(s, ide_dma_cb);
}

// Closes one prepared scatter list: the provider hears how many bytes were used and the list is
// released. Paths that moved nothing pass 0 but still have to call it, or the list would stay
// allocated.
void ide_commit_dma_buffer(IDEState* s, uint32_t tx_bytes) {
    if (s->bus->dma->ops->commit_buf) {
        s->bus->dma->ops->commit_buf(s->bus->dma, tx_bytes);
    }
    s->dma_offset += tx_bytes;
    sglist_destroy(&s->sg);
}

void ide_end_dma(IDEState* s, bool more) { ide_set_inactive(s, more); }

// Ends a DMA command as aborted. The interrupt comes last, when the error status is set and the
// engine is idle.
void ide_fail_dma(IDEState* s) {
    ide_commit_dma_buffer(s, 0);
    ide_command_abort(s);
    ide_end_dma(s, false);
    ide_raise_irq(s->bus);
}

namespace {

/// The end of a sector DMA command, also after a failed request that the error policy let go.
void ide_dma_end_of_transfer(IDEState* s, bool more) {
    // TRIM is left out because ide_trim_step has already closed the accounting of each range.
    if (s->dma_kind == IDE_DMA_READ || s->dma_kind == IDE_DMA_WRITE) {
        block_acct_done(blk_get_stats(s->backend), &s->acct);
    }
    ide_end_dma(s, more);
}

}  // namespace

// Drives a sector DMA command: each call first books what the previous request moved, then
// prepares and submits the rest. For 16 sectors the first call has 0 bytes prepared, books nothing
// and asks for 8192; the completion books 16 sectors, finds none left, raises the interrupt and
// ends the command.
void ide_dma_cb(IDEState* s, int ret) {
    bool more = false;
    if (ret == -EINVAL) {
        ide_fail_dma(s);
        return;
    }
    if (ret < 0 && ide_handle_rw_error(s, -ret, dma_retry_bits(s->dma_kind))) {
        // After a stop the list is released too, since the retry prepares a new one. The position
        // isn't advanced.
        s->bus->dma->aiocb = nullptr;
        ide_commit_dma_buffer(s, 0);
        return;
    }
    int n;
    if (int64_t(s->dma_prepared_bytes) > int64_t(s->nsector) * 512) {
        n = int(s->nsector);
        // The guest's descriptors cover more than the command moves. The count is held to what the
        // command needs, and the provider learns of the surplus when the command ends.
        more = true;
    } else {
        n = s->dma_prepared_bytes / 512;
    }
    int64_t sector_num = ide_read_lba(s);
    if (n > 0) {
        assert(uint64_t(n) * 512 == s->sg.size);
        ide_commit_dma_buffer(s, uint32_t(s->sg.size));
        sector_num += n;
        ide_write_lba(s, sector_num);
        s->nsector -= uint32_t(n);
    }
    // Also true on a first call with nothing to move, which then completes at once.
    if (s->nsector == 0) {
        s->status = READY_STAT | SEEK_STAT;
        ide_raise_irq(s->bus);
        ide_dma_end_of_transfer(s, more);
        return;
    }
    n = int(s->nsector);
    s->io_buffer_index = 0;
    // The provider sets the prepared count to what the guest's descriptors cover: the comparison is with what the
    // command needs.
    const int32_t needed = n * 512;
    s->dma_prepared_bytes = needed;
    if (s->bus->dma->ops->prepare_buf(s->bus->dma, needed) < needed) {
        // The descriptors end before the command does.
        s->status = READY_STAT | SEEK_STAT;
        ide_commit_dma_buffer(s, 0);
        ide_dma_end_of_transfer(s, more);
        return;
    }
    trace_ide_dma_cb(static_cast<void*>(s), sector_num, n, ide_dma_cmd_str(s->dma_kind));
    // TRIM is exempt because the drive's position isn't what it discards; ide_trim_submit_next
    // checks each range of the list instead.
    if ((s->dma_kind == IDE_DMA_READ || s->dma_kind == IDE_DMA_WRITE) &&
        (sector_num < 0 || !ide_sect_range_ok(s, uint64_t(sector_num), uint64_t(n)))) {
        ide_fail_dma(s);
        block_acct_invalid(blk_get_stats(s->backend), s->acct.type);
        return;
    }
    switch (s->dma_kind) {
    case IDE_DMA_READ:
        s->bus->dma->aiocb = dma_blk_read_sglist(s->backend, &s->sg, uint64_t(sector_num) << 9, 512, {ide_dma_cb, s});
        break;
    case IDE_DMA_WRITE:
        s->bus->dma->aiocb = dma_blk_write_sglist(s->backend, &s->sg, uint64_t(sector_num) << 9, 512, {ide_dma_cb, s});
        break;
    case IDE_DMA_TRIM:
        // The scatter list holds the range list itself, so the data goes to the device, and
        // ide_trim_start stands in for the read or write function.
        s->bus->dma->aiocb = dma_blk_io(blk_get_aio_context(s->backend), &s->sg, uint64_t(sector_num) << 9, 512,
                                        hook<ide_trim_start>, s, {ide_dma_cb, s}, DMA_DIR_TO_DEVICE);
        break;
    default: assert(false && "bad DMA command for the sector engine");
    }
}

void ide_cancel_request_sync(IDEBus* bus, Aiocb* acb) {
    // The request is one of the drive that was selected when it began, which the guest may have changed since.
    BlkIoLimitsHold hold;
    for (IDEState& drive : bus->ifs) {
        if (drive.backend) {
            hold.add(drive.backend);
        }
    }
    blk_aio_cancel(acb);
}

// Buffered reads are answered with -ECANCELED right away and only marked, so their storage lives
// until the block layer completes them. A DMA request can't be given up like that, as it works on
// guest memory, so it is drained to its end; its callback must have cleared aiocb by then.
void ide_cancel_dma_sync(IDEState* s) {
    for (IDEBufferedRequest* req = s->buffered_reads.front(); req; req = s->buffered_reads.next(req)) {
        if (!req->abandoned) {
            trace_ide_cancel_dma_sync_buffered(reinterpret_cast<void*>(&req->original_cb), static_cast<void*>(req));
            req->original_cb(-ECANCELED);
        }
        req->abandoned = true;
    }
    if (s->bus->dma->aiocb) {
        trace_ide_cancel_dma_sync_remaining();
        blk_drain(s->backend);
        assert(s->bus->dma->aiocb == nullptr);
    }
}

// Applies the error policy to a failed request. error is a positive errno, and op holds the retry
// bits that describe the request. A nonzero result means the caller must leave, because the
// request was reported or awaits a retry; 0 means the error is ignored and the caller goes on as
// after success.
int ide_handle_rw_error(IDEState* s, int error, int op) {
    const bool is_read = (op & IDE_RETRY_READ) != 0;
    const BlockErrorAction action = blk_get_error_action(s->backend, is_read, error);
    if (action == BlockErrorAction::BLOCK_ERROR_ACTION_STOP) {
        // Kept for ide_restart_bh, and set before blk_error_action acts on the decision, so the
        // retry is on record when the machine stops.
        s->bus->error_status = op;
    } else if (action == BlockErrorAction::BLOCK_ERROR_ACTION_REPORT) {
        block_acct_failed(blk_get_stats(s->backend), &s->acct);
        if (op & IDE_RETRY_DMA) {
            ide_fail_dma(s);
        } else if (ide_retry_is_atapi(op)) {
            atapi_io_error(s, -error);
        } else {
            ide_fail_rw(s);
        }
    }
    blk_error_action(s->backend, action, is_read, error);
    return action != BlockErrorAction::BLOCK_ERROR_ACTION_IGNORE;
}

void ide_bus_watch_run_state(IDEBus* bus) {
    bus->run_state_entry = vm_state_change_handler_add(VMStateChangeHandler(ide_restart_cb, bus));
}

}  // namespace zova
