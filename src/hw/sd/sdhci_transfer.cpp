// The standard SD host controller's data phase: the buffer that programmed I/O reads and writes through the data
// port, SDMA runs to the buffer boundary, the ADMA1 and ADMA2 descriptor engines, the block gap and the automatic
// CMD12 at the end of a transfer.

#include <algorithm>

#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/log.h"
#include "hw/sd/sdhci.h"
#include "hw/sd/sdhci_internal.h"
#include "machine/device/irq.h"
#include "machine/memory/map_budget.h"

namespace zova {
namespace {

// Moves blocks between the card and the guest, using `fifo_buffer` as a one-block staging area and
// `data_count` as the position in it. `sdhci_run_transfer` picks the path: programmed I/O goes on
// block by block as the guest drains or fills the data port, while the DMA paths run in passes
// that may continue from `transfer_timer`. Because `data_count` outlives a call, a block can be
// split across SDMA boundaries, ADMA descriptors or port accesses. A completed transfer on any
// path goes through `sdhci_end_transfer`, and status bits are latched before `sdhci_refresh_irq`
// so that the line reflects them.
ZOVA_TRACE_EVENT(sdhci_end_transfer, "Automatically issue CMD%02u 0x%08x");
ZOVA_TRACE_EVENT(sdhci_adma_loop, "addr=0x%08lx, len=%d, attr=0x%x");
ZOVA_TRACE_EVENT(sdhci_adma, "%s: admasysaddr=0x%x");
ZOVA_TRACE_EVENT(sdhci_adma_transfer_completed, "");
ZOVA_TRACE_EVENT(sdhci_read_dataport, "all %u bytes of data have been read from input buffer");
ZOVA_TRACE_EVENT(sdhci_write_dataport, "write buffer filled with %u bytes of data");

// ---- Data transfers ----

/// Guest memory through the device's DMA space, each access behind a full barrier.
MemTxResult sdhci_dma(SdhciController* s, hwaddr addr, std::span<uint8_t> data, bool is_write, MemTxAttrs attrs) {
    // The barrier orders this access against the guest CPUs' own memory accesses, such as a driver
    // that fills a buffer and then starts the transfer.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // `is_write` is seen from guest memory: a read from the card is a write here, which is why the
    // SDMA and ADMA loops pass their `is_read` for it.
    return address_space_access(s->dma_space, addr, attrs, data, is_write);
}

// The part of the buffer that one block occupies. The guest chooses the block size, so it is
// capped at the buffer's real size; with a block size of 0 the span is empty, and callers that
// loop over blocks must check for that.
std::span<uint8_t> sdhci_block(SdhciController* s) {
    return std::span(s->fifo_buffer).first(std::min<size_t>(sdhci_block_size(s), s->fifo_buffer.size()));
}

// Completes a transfer on every path. The automatic CMD12 goes out first, so its response is in
// `rspreg[3]` before the guest can see Transfer Complete, and the activity bits drop before the
// interrupt line is driven.
void sdhci_end_transfer(SdhciController* s) {
    if (s->trnmod & SDHC_TRNS_ACMD12) {
        SDRequest request{.cmd = 12, .arg = 0};
        uint8_t response[16] = {};
        trace_sdhci_end_transfer(request.cmd, request.arg);
        // A card that gives no answer leaves 0 in the register.
        sdbus_do_command(&s->bus, &request, response);
        // The first four response bytes, most significant first: 00 00 0B 00 is stored as
        // 0x00000B00.
        s->rspreg[3] = load_be<uint32_t>(response);
    }
    s->prnsts &= ~(SDHC_DOING_READ | SDHC_DOING_WRITE | SDHC_DAT_LINE_ACTIVE | SDHC_DATA_INHIBIT |
                   SDHC_SPACE_AVAILABLE | SDHC_DATA_AVAILABLE);
    if (s->norintstsen & SDHC_NIS_TRSCMP) {
        s->norintsts |= SDHC_NIS_TRSCMP;
    }
    sdhci_refresh_irq(s);
}

/// One block from the card into the buffer.
void sdhci_fill_from_card(SdhciController* s) {
    // A counted multi-block read has nothing left to fetch at 0, so the card is not asked for
    // another block.
    if (sdhci_blkcnt_enabled(s) && sdhci_multi(s) && s->blkcnt == 0) {
        return;
    }
    if (s->hostctl2 & SDHC_CTRL2_EXECUTE_TUNING) {
        // The tuning block is not modelled: tuning always succeeds.
        s->prnsts &= ~(SDHC_DAT_LINE_ACTIVE | SDHC_DOING_READ | SDHC_DATA_INHIBIT);
        s->hostctl2 &= ~SDHC_CTRL2_EXECUTE_TUNING;
        s->hostctl2 |= SDHC_CTRL2_SAMPLING_CLKSEL;
        sdhci_refresh_irq(s);
        return;
    }
    sdbus_read_data(&s->bus, sdhci_block(s));
    s->prnsts |= SDHC_DATA_AVAILABLE;
    if (s->norintstsen & SDHC_NIS_RBUFRDY) {
        s->norintsts |= SDHC_NIS_RBUFRDY;
    }
    // `blkcnt` drops only when the guest has drained a block, so 1 here means that the block just
    // fetched is the last one and the data line goes idle.
    if (!sdhci_multi(s) || s->blkcnt == 1) {
        s->prnsts &= ~SDHC_DAT_LINE_ACTIVE;
    } else if (s->stopped_state == 1) {
        // With `stopped_state` 1, the cleared line bit is what makes `sdhci_read_dataport` end the
        // transfer after this block instead of fetching the next.
        s->prnsts &= ~SDHC_DAT_LINE_ACTIVE;
        if (s->norintstsen & SDHC_NIS_BLKGAP) {
            s->norintsts |= SDHC_NIS_BLKGAP;
        }
    }
    sdhci_refresh_irq(s);
}

/// One block from the buffer to the card.
void sdhci_flush_to_card(SdhciController* s) {
    if (s->prnsts & SDHC_SPACE_AVAILABLE) {
        // The buffer still waits for the guest.
        if (s->norintstsen & SDHC_NIS_WBUFRDY) {
            s->norintsts |= SDHC_NIS_WBUFRDY;
        }
        sdhci_refresh_irq(s);
        return;
    }
    if (sdhci_blkcnt_enabled(s)) {
        if (s->blkcnt == 0) {
            return;
        }
        s->blkcnt--;
    }
    sdbus_write_data(&s->bus, sdhci_block(s));
    // The buffer is open for the next block; if this was the last one, `sdhci_end_transfer` takes
    // the bit away again just below.
    s->prnsts |= SDHC_SPACE_AVAILABLE;
    if (!sdhci_multi(s) || (sdhci_blkcnt_enabled(s) && s->blkcnt == 0)) {
        sdhci_end_transfer(s);
    } else if (s->norintstsen & SDHC_NIS_WBUFRDY) {
        s->norintsts |= SDHC_NIS_WBUFRDY;
    }
    // A stop request takes effect here, between blocks, and only while blocks remain. A write
    // whose count has just reached 0 was already completed above, so it is not ended twice.
    if (s->stopped_state == 2 && sdhci_multi(s) && s->blkcnt) {
        s->prnsts &= ~SDHC_DOING_WRITE;
        if (s->norintstsen & SDHC_NIS_BLKGAP) {
            s->norintsts |= SDHC_NIS_BLKGAP;
        }
        sdhci_end_transfer(s);
    }
    sdhci_refresh_irq(s);
}

}  // namespace

// Takes bytes from the buffer at `data_count`. The access that drains the block also counts it and
// either ends the transfer or fetches the next block, so that guest reads alone drive a programmed
// read.
uint32_t sdhci_read_dataport(SdhciController* s, unsigned size) {
    if (!(s->prnsts & SDHC_DATA_AVAILABLE)) {
        trace_sdhci_error("read from empty buffer");
        return 0;
    }
    const uint32_t block_size = sdhci_block(s).size();
    uint32_t value = 0;
    for (unsigned i = 0; i < size; i++) {
        if (s->data_count >= block_size) {
            // Only a block size of 0 gets here; nothing is there to read.
            return value;
        }
        // The byte at the lowest position lands in the lowest bits: 11 22 33 44 in the buffer
        // reads as 0x44332211.
        value |= uint32_t(s->fifo_buffer[s->data_count]) << (8 * i);
        s->data_count++;
        if (s->data_count < block_size) {
            continue;
        }
        trace_sdhci_read_dataport(s->data_count);
        s->prnsts &= ~SDHC_DATA_AVAILABLE;
        // Reset before the next fetch, so that the new block is read from its first byte.
        s->data_count = 0;
        if (sdhci_blkcnt_enabled(s)) {
            s->blkcnt--;
        }
        if (!sdhci_multi(s) || (sdhci_blkcnt_enabled(s) && s->blkcnt == 0) ||
            (s->stopped_state == 1 && !(s->prnsts & SDHC_DAT_LINE_ACTIVE))) {
            sdhci_end_transfer(s);
        } else {
            sdhci_fill_from_card(s);
        }
        // The bytes of the access past the block's end read as 0.
        return value;
    }
    return value;
}

// Mirrors the read side: bytes go in lowest first, and the one that completes the block hands it
// to `sdhci_flush_to_card`.
void sdhci_write_dataport(SdhciController* s, uint32_t value, unsigned size) {
    if (!(s->prnsts & SDHC_SPACE_AVAILABLE)) {
        trace_sdhci_error("Can't write to data buffer: buffer full");
        return;
    }
    const uint32_t block_size = sdhci_block(s).size();
    for (unsigned i = 0; i < size; i++) {
        if (s->data_count >= block_size) {
            return;  // a block size of 0 takes nothing
        }
        s->fifo_buffer[s->data_count] = uint8_t(value >> (8 * i));
        s->data_count++;
        if (s->data_count < block_size) {
            continue;
        }
        trace_sdhci_write_dataport(s->data_count);
        s->data_count = 0;
        // Must be cleared before the flush, which otherwise takes the buffer for one still waiting
        // and sends nothing.
        s->prnsts &= ~SDHC_SPACE_AVAILABLE;
        if (s->prnsts & SDHC_DOING_WRITE) {
            sdhci_flush_to_card(s);
        }
    }
}

/// The guest must go through the port's bytes in order.
bool sdhci_dataport_in_sequence(SdhciController* s, hwaddr offset) {
    // The low two bits of the position select the byte lane: with 6 bytes already moved, the next
    // access must be at SDHC_BDATA + 2.
    if (offset - SDHC_BDATA == (s->data_count & 3u)) {
        return true;
    }
    trace_sdhci_error("Non-sequential access to Buffer Data Port registeris prohibited\n");
    return false;
}

// Moves one whole block within the access. The order of the two steps follows the direction: the
// buffer must be filled, from the card or from memory, before it is passed on. Buffer boundaries
// play no part, and `sdmasysad` stays as it was.
void sdhci_sdma_single(SdhciController* s) {
    const std::span<uint8_t> block = sdhci_block(s);
    if (sdhci_is_read(s)) {
        sdbus_read_data(&s->bus, block);
        sdhci_dma(s, s->sdmasysad, block, true, MEMTXATTRS_UNSPECIFIED);
    } else {
        sdhci_dma(s, s->sdmasysad, block, false, MEMTXATTRS_UNSPECIFIED);
        sdbus_write_data(&s->bus, block);
    }
    // A count of 0 means one block here; it does not wrap round.
    if (s->blkcnt) {
        s->blkcnt--;
    }
    sdhci_end_transfer(s);
}

namespace {

/// Moves the blocks of a multi-block SDMA run from `sdmasysad` on: to the buffer boundary for a run that began on
/// one, else to the last block. A pass that has moved enough leaves the run in progress and goes on from
/// `transfer_timer`, where it left off.
void sdhci_sdma_run(SdhciController* s, bool to_boundary) {
    // Consumes the resume mark; only a pass that gives up below sets it again, so a finished run
    // is not taken up a second time.
    s->sdma_resume = SDMA_RESUME_NONE;
    const uint32_t block_size = sdhci_block(s).size();
    // A block of 0 bytes would never advance the loop below, and a count of 0 would wrap when
    // decremented.
    if (block_size == 0 || s->blkcnt == 0) {
        return;
    }
    // Bits 12 to 14 of `blksize` choose the boundary: 0 gives 4 KiB and 7 gives 512 KiB.
    const uint64_t boundary = uint64_t{4096} << ((s->blksize >> 12) & 7);
    // Bytes left up to the boundary. A resumed pass works it out afresh from the advanced address:
    // at 0x90000 with a 512 KiB boundary, 0x70000 remain. It is signed because a run to the last
    // block takes it below 0, where it is not consulted.
    int64_t room = int64_t(boundary - s->sdmasysad % boundary);
    const bool is_read = sdhci_is_read(s);
    const MemoryMapBudget budget;
    uint32_t moved = 0;
    s->prnsts |= SDHC_DATA_INHIBIT | SDHC_DAT_LINE_ACTIVE | (is_read ? SDHC_DOING_READ : SDHC_DOING_WRITE);
    for (;;) {
        const uint32_t begin = s->data_count;
        // A nonzero position means that the rest of a block already fetched is still in the
        // buffer; reading the card again would overwrite it.
        if (is_read && begin == 0) {
            sdbus_read_data(&s->bus, sdhci_block(s));
        }
        // The boundary cuts this block. With 1000-byte blocks and a 4096-byte boundary, four
        // blocks leave 96 bytes of room, so the fifth stops at `data_count` 96 and the next run
        // moves its other 904 bytes.
        if (to_boundary && begin + room < int64_t(block_size)) {
            s->data_count = uint16_t(begin + room);
            room = 0;
        } else {
            s->data_count = uint16_t(block_size);
            room -= block_size - begin;
            if (is_read) {
                s->blkcnt--;
            }
        }
        const std::span<uint8_t> piece = std::span(s->fifo_buffer).subspan(begin, s->data_count - begin);
        sdhci_dma(s, s->sdmasysad, piece, is_read, MEMTXATTRS_UNSPECIFIED);
        s->sdmasysad += uint32_t(piece.size());
        moved += uint32_t(piece.size());
        if (s->data_count == block_size) {
            // A write reaches the card only once the whole block has been gathered, even if it
            // came in two pieces.
            if (!is_read) {
                sdbus_write_data(&s->bus, sdhci_block(s));
                s->blkcnt--;
            }
            s->data_count = 0;
        }
        if (to_boundary && room == 0) {
            break;  // the boundary: the guest gives the next address
        }
        if (s->blkcnt == 0) {
            break;
        }
        // Tested after both ways of finishing, so a run that is done does not arm the timer.
        if (moved >= SDHC_SDMA_BYTES_PER_PASS || budget.spent()) {
            s->sdma_resume = to_boundary ? SDMA_RESUME_TO_BOUNDARY : SDMA_RESUME_TO_END;
            timer_arm_ns(&s->transfer_timer, zova_clock_now_ns(ZovaClockType::Virtual) + SDHC_TRANSFER_DELAY_NS);
            return;
        }
    }
    // If the last block ends exactly on the boundary, the guest gets Transfer Complete rather than
    // the DMA interrupt that asks for a new address.
    if (s->blkcnt == 0) {
        sdhci_end_transfer(s);
        return;
    }
    if (s->norintstsen & SDHC_NIS_DMA) {
        s->norintsts |= SDHC_NIS_DMA;
    }
    sdhci_refresh_irq(s);
}

}  // namespace

void sdhci_sdma_multi(SdhciController* s) {
    if (!sdhci_blkcnt_enabled(s) || s->blkcnt == 0) {
        log_unimp("infinite transfer is not supported\n");
        return;
    }
    // Only a run that starts on a boundary stops at the next one.
    const uint64_t boundary = uint64_t{4096} << ((s->blksize >> 12) & 7);
    sdhci_sdma_run(s, s->sdmasysad % boundary == 0);
}

namespace {

// One descriptor of any ADMA format, decoded to a common form. `incr` is the descriptor's own size
// in guest memory, the step from `admasysaddr` to the next one.
struct SdhciAdmaEntry {
    uint64_t addr = 0;
    uint16_t length = 0;  ///< 0 stands for 65536.
    uint8_t attr = 0;
    uint8_t incr = 0;
};

SdhciAdmaEntry sdhci_get_adma_description(SdhciController* s) {
    SdhciAdmaEntry dscr;
    AddressSpace* as = s->dma_space;
    const hwaddr entry_addr = s->admasysaddr;
    switch (sdhci_dma_select(s)) {
    case SDHC_CTRL_ADMA2_32: {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const uint64_t desc = address_space_load_u64_le(as, entry_addr);
        // The address is the upper half, aligned down to 4 bytes. A descriptor of
        // 0x1000200002000021 gives address 0x10002000, length 512 and attributes 0x21, a valid
        // transfer.
        dscr.addr = (desc >> 32) & ~uint64_t{3};
        dscr.length = uint16_t(desc >> 16);
        dscr.attr = uint8_t(desc & 0x7f);
        dscr.incr = 8;
        break;
    }
    case SDHC_CTRL_ADMA2_64: {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // This format takes 12 bytes: attributes at 0, length at 2 and a 64-bit address at 4, read
        // with three separate loads.
        dscr.attr = address_space_load_u8(as, entry_addr) & 0x3f;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        dscr.length = address_space_load_u16_le(as, entry_addr + 2);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        dscr.addr = address_space_load_u64_le(as, entry_addr + 4);
        dscr.incr = 12;
        break;
    }
    case SDHC_CTRL_ADMA1_32: {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const uint32_t desc = address_space_load_u32_le(as, entry_addr);
        dscr.addr = desc & 0xfffff000u;
        dscr.attr = uint8_t(desc & 0x7f);
        dscr.incr = 4;
        // An ADMA1 descriptor has one field for either an address or a length, so only a
        // set-length entry carries a length; the others cover one 4 KiB page.
        dscr.length = (dscr.attr & SDHC_ADMA_ATTR_ACT_MASK) == SDHC_ADMA_ATTR_SET_LEN ? uint16_t(desc >> 12) : 4096;
        break;
    }
    default: break;
    }
    return dscr;
}

void sdhci_run_adma(SdhciController* s) {
    // A pass can stop for an interrupt right after the last block, before the completion check is
    // reached. When it is taken up again the count is 0, and the transfer ends here without
    // another descriptor being fetched.
    if (sdhci_blkcnt_enabled(s) && s->blkcnt == 0) {
        sdhci_end_transfer(s);
        return;
    }
    const uint32_t block_size = sdhci_block(s).size();
    const bool is_read = sdhci_is_read(s);
    for (int i = 0; i < SDHC_ADMA_DESCS_PER_DELAY; i++) {
        s->admaerr &= ~SDHC_ADMAERR_LENGTH_MISMATCH;
        SdhciAdmaEntry dscr = sdhci_get_adma_description(s);
        trace_sdhci_adma_loop(dscr.addr, dscr.length, dscr.attr);
        // An entry without the valid bit halts the engine: the error state records a descriptor
        // fetch, and the timer is not armed.
        if (!(dscr.attr & SDHC_ADMA_ATTR_VALID)) {
            s->admaerr = (s->admaerr & ~SDHC_ADMAERR_STATE_MASK) | SDHC_ADMAERR_STATE_ST_FDS;
            if (s->errintstsen & SDHC_EIS_ADMAERR) {
                s->errintsts |= SDHC_EIS_ADMAERR;
                s->norintsts |= SDHC_NIS_ERR;
            }
            sdhci_refresh_irq(s);
            return;
        }
        uint32_t remaining = dscr.length ? dscr.length : 65536;
        switch (dscr.attr & SDHC_ADMA_ATTR_ACT_MASK) {
        case SDHC_ADMA_ATTR_ACT_TRAN: {
            s->prnsts |= SDHC_DATA_INHIBIT | SDHC_DAT_LINE_ACTIVE | (is_read ? SDHC_DOING_READ : SDHC_DOING_WRITE);
            // Without this check the loop below would not end, since each turn would take 0 bytes
            // off `remaining`.
            if (block_size == 0) {
                // No block to move the data through: the descriptor cannot be served.
                sdhci_raise_adma_error(s);
                return;
            }
            bool failed = false;
            while (remaining) {
                if (is_read && s->data_count == 0) {
                    sdbus_read_data(&s->bus, sdhci_block(s));
                }
                const uint32_t begin = s->data_count;
                // The descriptor ends inside the block. With 512-byte blocks, a 300-byte
                // descriptor leaves `data_count` at 300; a following one of 724 bytes first adds
                // 212 to complete that block, then moves a full 512.
                if (begin + remaining < block_size) {
                    s->data_count = uint16_t(begin + remaining);
                    remaining = 0;
                } else {
                    remaining -= block_size - begin;
                    s->data_count = uint16_t(block_size);
                }
                const std::span<uint8_t> piece = std::span(s->fifo_buffer).subspan(begin, s->data_count - begin);
                if (sdhci_dma(s, dscr.addr, piece, is_read, SDHC_ADMA_ATTRS) != MEMTX_OK) {
                    sdhci_raise_adma_error(s);
                    failed = true;
                    break;
                }
                dscr.addr += piece.size();
                if (s->data_count == block_size) {
                    if (!is_read) {
                        sdbus_write_data(&s->bus, sdhci_block(s));
                    }
                    s->data_count = 0;
                    if (sdhci_blkcnt_enabled(s)) {
                        s->blkcnt--;
                        if (s->blkcnt == 0) {
                            // Leaves the excess in `remaining`: a count of 1 and a 1024-byte
                            // descriptor with 512-byte blocks stop here with 512 left, which the
                            // completion check below reports as a length mismatch.
                            break;
                        }
                    }
                }
            }
            if (!failed) {
                // `admasysaddr` moves on only after the data has, so after a failed access it
                // still points at the descriptor concerned.
                s->admasysaddr += dscr.incr;
            }
            break;
        }
        case SDHC_ADMA_ATTR_ACT_LINK:
            // A link replaces the descriptor pointer instead of stepping it, and counts toward the
            // limit of descriptors per pass, so a chain that links to itself still gives up the
            // CPU.
            s->admasysaddr = dscr.addr;
            trace_sdhci_adma("link", uint32_t(s->admasysaddr));
            break;
        default: s->admasysaddr += dscr.incr; break;
        }
        if (dscr.attr & SDHC_ADMA_ATTR_INT) {
            trace_sdhci_adma("interrupt", uint32_t(s->admasysaddr));
            if (s->norintstsen & SDHC_NIS_DMA) {
                s->norintsts |= SDHC_NIS_DMA;
            }
            // The pause happens only if the line is really raised; with the interrupt masked the
            // engine carries straight on. An end descriptor skips the pause so that completion is
            // handled at once.
            if (sdhci_refresh_irq(s) && !(dscr.attr & SDHC_ADMA_ATTR_END)) {
                // Let the guest see the interrupt before the engine goes on.
                timer_arm_ns(&s->transfer_timer, zova_clock_now_ns(ZovaClockType::Virtual) + SDHC_TRANSFER_DELAY_NS);
                return;
            }
        }
        const bool end = (dscr.attr & SDHC_ADMA_ATTR_END) != 0;
        if ((sdhci_blkcnt_enabled(s) && s->blkcnt == 0) || end) {
            trace_sdhci_adma_transfer_completed();
            if (remaining || (end && sdhci_blkcnt_enabled(s) && s->blkcnt)) {
                trace_sdhci_error("SD/MMC host ADMA length mismatch");
                s->admaerr |= SDHC_ADMAERR_LENGTH_MISMATCH | SDHC_ADMAERR_STATE_MASK;
                sdhci_raise_adma_error(s);
            }
            sdhci_end_transfer(s);
            return;
        }
    }
    // Give up the CPU; the rest of the chain follows shortly.
    timer_arm_ns(&s->transfer_timer, zova_clock_now_ns(ZovaClockType::Virtual) + SDHC_TRANSFER_DELAY_NS);
}

}  // namespace

void sdhci_run_transfer(SdhciController* s) {
    // Comes before the mode selection because a resumed run must keep its original stopping rule.
    // A run that began on a boundary at 0x80000 and paused at 0x90000 would look unaligned to
    // `sdhci_sdma_multi` and run past the next boundary.
    if (s->sdma_resume != SDMA_RESUME_NONE) {
        sdhci_sdma_run(s, s->sdma_resume == SDMA_RESUME_TO_BOUNDARY);
        return;
    }
    if (s->trnmod & SDHC_TRNS_DMA) {
        switch (sdhci_dma_select(s)) {
        case SDHC_CTRL_SDMA:
            if (s->blkcnt == 1 || !sdhci_multi(s)) {
                sdhci_sdma_single(s);
            } else {
                sdhci_sdma_multi(s);
            }
            break;
        case SDHC_CTRL_ADMA1_32:
            if (!CAP_ADMA1.get(s->capareg)) {
                trace_sdhci_error("ADMA1 not supported");
                break;
            }
            sdhci_run_adma(s);
            break;
        case SDHC_CTRL_ADMA2_32:
            if (!CAP_ADMA2.get(s->capareg)) {
                trace_sdhci_error("ADMA2 not supported");
                break;
            }
            sdhci_run_adma(s);
            break;
        case SDHC_CTRL_ADMA2_64:
            if (!CAP_ADMA2.get(s->capareg) || !CAP_64BIT.get(s->capareg)) {
                trace_sdhci_error("64 bit ADMA not supported");
                break;
            }
            sdhci_run_adma(s);
            break;
        }
        return;
    }
    if (sdhci_is_read(s) && sdbus_data_ready(&s->bus)) {
        s->prnsts |= SDHC_DOING_READ | SDHC_DATA_INHIBIT | SDHC_DAT_LINE_ACTIVE;
        sdhci_fill_from_card(s);
    } else {
        // SDHC_SPACE_AVAILABLE is set before the call, so this first flush only signals that the
        // buffer is ready and sends nothing to the card.
        s->prnsts |= SDHC_DOING_WRITE | SDHC_DAT_LINE_ACTIVE | SDHC_SPACE_AVAILABLE | SDHC_DATA_INHIBIT;
        sdhci_flush_to_card(s);
    }
}

// Handles the stop and continue requests. A stop is only noted in `stopped_state`, 1 for a read
// and 2 for a write; the fill and flush routines act on it at a block's end. If both bits are
// written, the stop wins.
void sdhci_block_gap_control(SdhciController* s, uint8_t value) {
    if (value & SDHC_STOP_AT_GAP_REQ) {
        if (s->blkgap & SDHC_STOP_AT_GAP_REQ) {
            return;
        }
        s->blkgap = SDHC_STOP_AT_GAP_REQ;
        // With no programmed or DMA activity bit set, the state stays 0 and a later continue
        // request has nothing to restart.
        if (s->stopped_state == 0) {
            if (s->prnsts & SDHC_DOING_READ) {
                s->stopped_state = 1;
            } else if (s->prnsts & SDHC_DOING_WRITE) {
                s->stopped_state = 2;
            }
        }
        return;
    }
    s->blkgap = 0;
    if ((value & SDHC_CONTINUE_REQ) && s->stopped_state) {
        if (s->stopped_state == 1) {
            s->prnsts |= SDHC_DAT_LINE_ACTIVE | SDHC_DOING_READ;
            sdhci_fill_from_card(s);
        } else {
            s->prnsts |= SDHC_DAT_LINE_ACTIVE | SDHC_DOING_WRITE;
            sdhci_flush_to_card(s);
        }
        s->stopped_state = 0;
    }
}

}  // namespace zova
