// The LSI MegaRAID SAS adapters, 1078 on PCI and 2108 on PCI Express, driven through the MFI interface: the
// guest posts command frames to a queue port, the adapter runs them (SCSI commands, logical-drive I/O, firmware
// commands, aborts, the queue set-up) and writes each finished frame's context into the reply queue.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "host/block/core/block_backend.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie.h"
#include "hw/scsi/megasas_internal.h"
#include "schema/common.h"

namespace zova {
namespace {

// Turns the guest's register writes into SCSI requests and firmware commands, and posts the
// results back into guest memory. A write to MFI_IQP or MFI_IQPL brings a frame address to
// megasas_handle_frame, which takes a free slot, copies the frame and calls the handler for its
// command. The handler returns a status that is answered at once, or MFI_STAT_INVALID_STATUS,
// which leaves the slot to a request that a bus hook completes later. Both ways end in
// megasas_complete_frame. The init frame has to set up the reply queue first, and a soft reset
// takes queue, slots and interrupt mask away again.
ZOVA_TRACE_EVENT(megasas_init, "Using %d sges, %d cmds, %s mode");
ZOVA_TRACE_EVENT(megasas_reset, "firmware state 0x%x");
ZOVA_TRACE_EVENT(megasas_mmio_readl, "reg %s: 0x%x");
ZOVA_TRACE_EVENT(megasas_mmio_writel, "reg %s: 0x%x");
ZOVA_TRACE_EVENT(megasas_mmio_invalid_readl, "addr 0x%x");
ZOVA_TRACE_EVENT(megasas_mmio_invalid_writel, "addr 0x%x: 0x%x");
ZOVA_TRACE_EVENT(megasas_intr_enabled, "Interrupts enabled");
ZOVA_TRACE_EVENT(megasas_intr_disabled, "Interrupts disabled");
ZOVA_TRACE_EVENT(megasas_msi_enabled, "vector %d");
ZOVA_TRACE_EVENT(megasas_msix_enabled, "vector %d");
ZOVA_TRACE_EVENT(megasas_irq_raise, "Raise IRQ");
ZOVA_TRACE_EVENT(megasas_irq_lower, "Lower IRQ");
ZOVA_TRACE_EVENT(megasas_msi_raise, "vector %d");
ZOVA_TRACE_EVENT(megasas_msix_raise, "vector %d");
ZOVA_TRACE_EVENT(megasas_qf_new, "frame 0x%lx addr 0x%lx");
ZOVA_TRACE_EVENT(megasas_qf_mapped, "skipping mapped frame 0x%x");
ZOVA_TRACE_EVENT(megasas_qf_busy, "all frames busy for frame 0x%lx");
ZOVA_TRACE_EVENT(megasas_qf_map_failed, "scmd %d: frame %lu");
ZOVA_TRACE_EVENT(megasas_qf_enqueue, "frame %x count %d context 0x%lx head %x tail %x busy %d");
ZOVA_TRACE_EVENT(megasas_qf_complete, "context 0x%lx head %x tail %x busy %d");
ZOVA_TRACE_EVENT(megasas_qf_complete_noirq, "context 0x%lx");
ZOVA_TRACE_EVENT(megasas_qf_update, "head %x tail %x busy %d");
ZOVA_TRACE_EVENT(megasas_frame_busy, "busy frame 0x%lx");
ZOVA_TRACE_EVENT(megasas_unhandled_frame_cmd, "scmd %d: MFI cmd 0x%x");
ZOVA_TRACE_EVENT(megasas_init_firmware, "pa 0x%lx");
ZOVA_TRACE_EVENT(megasas_initq_mapped, "queue already mapped at 0x%lx");
ZOVA_TRACE_EVENT(megasas_initq_map_failed, "scmd %d: failed to map queue");
ZOVA_TRACE_EVENT(megasas_initq_mismatch, "queue size %d max fw cmds %d");
ZOVA_TRACE_EVENT(megasas_init_queue, "queue at 0x%lx len %d head 0x%lx tail 0x%lx flags 0x%x");
ZOVA_TRACE_EVENT(megasas_handle_io, "scmd %d: %s dev %x/%x lba %lx count %u");
ZOVA_TRACE_EVENT(megasas_io_target_not_present, "scmd %d: %s dev %x/%x");
ZOVA_TRACE_EVENT(megasas_io_read_start, "scmd %d: start LBA 0x%lx %u blocks");
ZOVA_TRACE_EVENT(megasas_io_write_start, "scmd %d: start LBA 0x%lx %u blocks");
ZOVA_TRACE_EVENT(megasas_io_complete, "scmd %d: %u bytes");
ZOVA_TRACE_EVENT(megasas_handle_scsi, "%s dev %x/%x sdev %p");
ZOVA_TRACE_EVENT(megasas_scsi_target_not_present, "%s dev %x/%x");
ZOVA_TRACE_EVENT(megasas_scsi_invalid_cdb_len, "%s dev %x/%x invalid cdb len %d");
ZOVA_TRACE_EVENT(megasas_scsi_read_start, "scmd %d: SCSI cmd 0x%x len %lu");
ZOVA_TRACE_EVENT(megasas_scsi_write_start, "scmd %d: SCSI cmd 0x%x len %lu");
ZOVA_TRACE_EVENT(megasas_scsi_nodata, "scmd %d: no data to be transferred");
ZOVA_TRACE_EVENT(megasas_scsi_complete, "scmd %d: status 0x%x, residual %lu");
ZOVA_TRACE_EVENT(megasas_command_complete, "scmd %d: status 0x%x, residual %lu");
ZOVA_TRACE_EVENT(megasas_iovec_sgl_overflow, "scmd %d: iovec count %d limit %d");
ZOVA_TRACE_EVENT(megasas_iovec_sgl_invalid, "scmd %d: element %d pa 0x%lx len %u");
ZOVA_TRACE_EVENT(megasas_iovec_sgl_underflow, "scmd %d: iovec count %d");
ZOVA_TRACE_EVENT(megasas_iovec_overflow, "scmd %d: len %lu limit %lu");
ZOVA_TRACE_EVENT(megasas_iovec_underflow, "scmd %d: len %lu limit %lu");
ZOVA_TRACE_EVENT(megasas_iov_read_overflow, "scmd %d: %d/%lu bytes");
ZOVA_TRACE_EVENT(megasas_iov_write_overflow, "scmd %d: %d/%lu bytes");
ZOVA_TRACE_EVENT(megasas_iov_read_underflow, "scmd %d: %d/%lu bytes");
ZOVA_TRACE_EVENT(megasas_iov_write_underflow, "scmd %d: %d/%lu bytes");
ZOVA_TRACE_EVENT(megasas_abort_frame, "scmd %d: frame 0x%x");
ZOVA_TRACE_EVENT(megasas_abort_no_cmd, "scmd %d: no active command for frame context 0x%lx");
ZOVA_TRACE_EVENT(megasas_abort_invalid_context, "scmd %d: invalid frame context 0x%lx for abort frame 0x%x");
ZOVA_TRACE_EVENT(megasas_dcmd_internal_finish, "scmd %d: cmd %x lun %d");
ZOVA_TRACE_EVENT(megasas_dcmd_internal_invalid, "scmd %d: DCMD %x");

constexpr uint16_t PCI_VENDOR_ID_LSI_LOGIC = 0x1000;

// Byte offsets within the register window. The port window reaches the same registers, since
// megasas_port_read and megasas_port_write pass on the low eight bits of the address.
enum MfiReg : hwaddr {
    MFI_IDB = 0x20,
    MFI_OMSG0 = 0x18,
    MFI_OSTS = 0x30,
    MFI_OMSK = 0x34,
    MFI_IQP = 0x40,
    MFI_ODCR0 = 0xa0,
    MFI_OSP0 = 0xb0,
    MFI_OSP1 = 0xb4,
    MFI_IQPL = 0xc0,
    MFI_IQPH = 0xc4,
    MFI_DIAG = 0xf8,
    MFI_SEQ = 0xfc,
};

// Bits the guest writes to MFI_IDB. They are tested one after another, so a single write may carry
// several of them.
constexpr uint32_t MFI_FWINIT_ABORT = 0x01;
constexpr uint32_t MFI_FWINIT_READY = 0x02;
constexpr uint32_t MFI_FWINIT_STOP_ADP = 0x20;
// Bit 26 lies clear of the other parts of the status word: the state in bits 28 to 31, the list
// limit in bits 16 to 23 and the command limit in bits 0 to 15.
constexpr uint32_t MFI_FWSTATE_MSIX_SUPPORTED = 1u << 26;
// This bit in `diag` is the adapter's own record that the unlock sequence was completed. A guest
// cannot set it by writing MFI_DIAG.
constexpr uint32_t MFI_DIAG_WRITE_ENABLE = 0x80;
constexpr uint32_t MFI_DIAG_RESET_ADP = 0x04;
constexpr uint32_t MFI_QUEUE_FLAG_CONTEXT64 = 0x02;

enum MfiFrameCmd : uint8_t {
    MFI_CMD_INIT = 0,
    MFI_CMD_LD_READ = 1,
    MFI_CMD_LD_WRITE = 2,
    MFI_CMD_LD_SCSI_IO = 3,
    MFI_CMD_PD_SCSI_IO = 4,
    MFI_CMD_DCMD = 5,
    MFI_CMD_ABORT = 6,
};

// Indexed by the frame's command byte, so the order has to follow MfiFrameCmd. The last two names
// belong to commands that megasas_handle_frame answers with MFI_STAT_INVALID_CMD.
constexpr const char* mfi_frame_desc[] = {"MFI init",     "LD Read",   "LD Write", "LD SCSI", "PD SCSI",
                                          "MFI Doorbell", "MFI Abort", "MFI SMP",  "MFI Stop"};

// The command byte comes from the guest and may be anything up to 255, hence the bound before the
// lookup.
const char* frame_desc(uint8_t cmd) { return cmd < std::size(mfi_frame_desc) ? mfi_frame_desc[cmd] : "Unknown"; }

// The values must reach MFI_SEQ in this order, with no other value between them. `adp_reset`
// counts how many have matched so far.
constexpr uint8_t megasas_seq_unlock[] = {0x00, 0x04, 0x0b, 0x02, 0x07, 0x0d};

// One clear bit anywhere in the mask counts as enabled: 0xfffffffe is enabled, 0xffffffff is not.
// The bits are not told apart.
bool megasas_intr_enabled(const MegasasState* s) { return s->intr_mask != 0xffffffff; }

// Slot 70 is bit 6 of word 1. The two functions below shift a 64-bit one, because shifting a plain
// int by 32 or more is undefined.
bool frame_bit(const MegasasState* s, unsigned n) { return (s->frame_map[n / 64] >> (n % 64)) & 1; }
void set_frame_bit(MegasasState* s, unsigned n) { s->frame_map[n / 64] |= uint64_t(1) << (n % 64); }
void clear_frame_bit(MegasasState* s, unsigned n) { s->frame_map[n / 64] &= ~(uint64_t(1) << (n % 64)); }

template <class T>
T dma_get(MegasasState* s, uint64_t addr) {
    // The bytes are little-endian in guest memory whatever the host's order: 78 56 34 12 reads as
    // 0x12345678. The result of the read is not looked at; the buffer starts as zeros, so bytes
    // that were not stored count as zero.
    uint8_t buf[sizeof(T)] = {};
    pci_dma_read(s, addr, buf, sizeof buf);
    T value = 0;
    for (unsigned i = 0; i < sizeof(T); i++) {
        value |= T(buf[i]) << (8 * i);
    }
    return value;
}

template <class T>
void dma_put(MegasasState* s, uint64_t addr, T value) {
    uint8_t buf[sizeof(T)];
    // The reverse of dma_get: the lowest byte goes to the lowest address. The bytes go out in one
    // write rather than one by one.
    for (unsigned i = 0; i < sizeof(T); i++) {
        buf[i] = uint8_t(value >> (8 * i));
    }
    pci_dma_write(s, addr, buf, sizeof buf);
}

/// Writes a byte of the frame in guest memory, and of the slot's copy.
void frame_put_byte(MegasasCmd* cmd, unsigned offset, uint8_t value) {
    if (cmd->frame) {
        cmd->frame[offset] = value;
    }
    pci_dma_write(cmd->state, cmd->pa + offset, &value, 1);
}

// ---- Interrupts and the reply queue ----

void megasas_complete_frame(MegasasState* s, uint64_t context) {
    // Callers store the frame's status before they come here, as the guest may look at the frame
    // once its context shows up in the queue. They have also counted the frame in `busy`, even the
    // path that found no slot for it.
    s->busy--;
    if (s->reply_queue_pa) {
        // The entry is written even with interrupts masked; only the producer index then stays.
        if (megasas_use_queue64(s)) {
            // With the head at 7, a 64-bit entry lands 56 bytes into the queue and a 32-bit one 28
            // bytes in. The entry has to be in memory before the producer index moves, because
            // that index tells the guest how far it may read.
            dma_put<uint64_t>(s, s->reply_queue_pa + uint64_t(s->reply_queue_head) * 8, context);
        } else {
            dma_put<uint32_t>(s, s->reply_queue_pa + uint64_t(s->reply_queue_head) * 4, uint32_t(context));
        }
        s->reply_queue_tail = int(dma_get<uint32_t>(s, s->consumer_pa));
        trace_megasas_qf_complete(context, s->reply_queue_head, s->reply_queue_tail, s->busy);
    }
    if (megasas_intr_enabled(s)) {
        s->reply_queue_tail = int(dma_get<uint32_t>(s, s->consumer_pa));
        // The queue holds as many entries as the driver gave, which may be fewer than the slots.
        s->reply_queue_head = (s->reply_queue_head + 1) % s->reply_queue_len;
        trace_megasas_qf_update(s->reply_queue_head, s->reply_queue_tail, s->busy);
        // The index is published after it has wrapped: in a queue of 8 entries, a head of 7
        // becomes 0 and 0 is what the guest reads.
        dma_put<uint32_t>(s, s->producer_pa, uint32_t(s->reply_queue_head));
        if (msix_enabled(s)) {
            trace_megasas_msix_raise(0);
            msix_notify(s, 0);
        } else if (msi_enabled(s)) {
            trace_megasas_msi_raise(0);
            msi_notify(s, 0);
        } else {
            // `doorbell` counts the completions since the guest last wrote MFI_ODCR0. The step
            // from 0 to 1 raises the pin; later completions find it raised already and just count.
            // MSI and MSI-X send a message per completion and leave the counter alone.
            s->doorbell++;
            if (s->doorbell == 1) {
                trace_megasas_irq_raise();
                pci_irq_assert(s);
            }
        }
    } else {
        trace_megasas_qf_complete_noirq(context);
    }
}

// Gives the slot back. megasas_handle_frame takes a slot whose map bit is clear and whose `pa` is
// zero, so both have to be reset. `context` is left as it is, because megasas_handle_frame still
// reads it after the init frame has released its own slot.
void megasas_unmap_frame(MegasasState* s, MegasasCmd* cmd) {
    cmd->frame.reset();
    cmd->pa = 0;
    cmd->pa_size = 0;
    // A list that was set up has its device filled in; frames that never mapped one have nothing
    // to destroy.
    if (cmd->qsg.dev) {
        sglist_destroy(&cmd->qsg);
    }
    clear_frame_bit(s, cmd->index);
}

// Ends a frame that was waiting for a request. The status bytes must be written before this call,
// for the frame's copy and its guest address are dropped here.
void megasas_complete_command(MegasasCmd* cmd) {
    MegasasState* s = cmd->state;
    cmd->iov_size = 0;
    cmd->iov_offset = 0;
    // A drive-information command that ends before its last step, its INQUIRY cancelled or its drive gone, leaves
    // no information block behind for the slot's next command.
    cmd->iov_buf.reset();
    cmd->info_inquiry = 0;
    if (cmd->req) {
        // The request can outlive the slot if someone else still holds a reference. With this
        // pointer cleared, a late callback finds no slot and leaves alone whichever frame uses it
        // next.
        cmd->req->hba_private = nullptr;
        scsi_req_unref(cmd->req);
        cmd->req = nullptr;
    }
    const uint64_t context = cmd->context;
    // The slot is free before the reply is posted, so a guest that answers the interrupt with a
    // new frame finds room for it.
    megasas_unmap_frame(s, cmd);
    megasas_complete_frame(s, context);
}

// ---- Sense ----

void megasas_build_sense(MegasasCmd* cmd, const uint8_t* sense, size_t len) {
    // The length byte in the frame is the room the guest gave for sense data, so it caps the copy:
    // 18 bytes of sense with room for 8 stores 8. With no room given, neither the data nor the
    // length is written.
    len = std::min<size_t>(len, cmd->frame[MFI_FRAME_SENSE_LEN]);
    if (!len) {
        return;
    }
    // The sense address has its low half at offset 24 of the frame. The word at offset 28 counts
    // as the high half only when the frame's flags say the address is 64 bits wide.
    uint64_t pa = megasas_frame_get<uint32_t>(cmd, 24);
    if (cmd->flags & MFI_FRAME_SENSE64) {
        pa |= uint64_t(megasas_frame_get<uint32_t>(cmd, 28)) << 32;
    }
    pci_dma_write(cmd->state, pa, sense, len);
    // The byte that held the room now tells the guest how much sense was stored.
    frame_put_byte(cmd, MFI_FRAME_SENSE_LEN, uint8_t(len));
}

void megasas_write_sense(MegasasCmd* cmd, SCSISense sense) {
    uint8_t buf[SCSI_SENSE_LEN] = {};
    // Fixed-format sense: 0x70 for a current error, plus the valid bit 0x80. The length in byte 7
    // counts the bytes after it, so 10 makes 18 in all, enough to cover the code and qualifier in
    // bytes 12 and 13.
    buf[0] = 0xf0;
    buf[2] = sense.key;
    buf[7] = 10;
    buf[12] = sense.asc;
    buf[13] = sense.ascq;
    megasas_build_sense(cmd, buf, sizeof buf);
}

// ---- Scatter-gather lists ----

int megasas_map_sgl(MegasasState* s, MegasasCmd* cmd, unsigned sgl_offset) {
    cmd->flags = megasas_frame_get<uint16_t>(cmd, MFI_FRAME_FLAGS);
    const unsigned count = cmd->frame[MFI_FRAME_SGE_COUNT];
    // The count is a byte from the guest. Zero or too many entries fail here, before a list exists
    // that would need to be destroyed.
    if (!count || count > MEGASAS_MAX_SGE) {
        trace_megasas_iovec_sgl_overflow(cmd->index, count, MEGASAS_MAX_SGE);
        return -1;
    }
    // IEEE entries take 16 bytes, 64-bit ones 12 and 32-bit ones 8. The IEEE flag wins when both
    // are set. The two wide layouts share an address at 0 and a length at 8, so they differ just
    // in the step to the next entry.
    const unsigned elem_size = (cmd->flags & MFI_FRAME_IEEE_SGL) ? 16 : (cmd->flags & MFI_FRAME_SGL64) ? 12 : 8;
    sglist_init(&cmd->qsg, s, int(count), pci_get_address_space(s));
    // The sum is 64 bits wide because each length may be close to 4 GiB, and a few of those would
    // overflow 32 bits.
    uint64_t iov_count = 0;
    unsigned offset = sgl_offset;
    for (unsigned i = 0; i < count; i++) {
        uint64_t pa = 0;
        uint32_t len = 0;
        if (elem_size == 8) {
            pa = megasas_frame_get<uint32_t>(cmd, offset);
            len = megasas_frame_get<uint32_t>(cmd, offset + 4);
        } else {
            pa = megasas_frame_get<uint64_t>(cmd, offset);
            len = megasas_frame_get<uint32_t>(cmd, offset + 8);
        }
        // A zero address or length spoils the whole list. The entries gathered so far are thrown
        // away, so the caller sees either a full list or none.
        if (!pa || !len) {
            trace_megasas_iovec_sgl_invalid(cmd->index, i, pa, len);
            sglist_destroy(&cmd->qsg);
            return -1;
        }
        sglist_append(&cmd->qsg, pa, len);
        iov_count += len;
        offset += elem_size;
        // Checks that the next entry fits in the copied frame before the loop comes round to read
        // it. The last entry needs no such check, as nothing follows it.
        if (i + 1 < count && offset + elem_size > MEGASAS_FRAME_SIZE) {
            trace_megasas_iovec_sgl_underflow(cmd->index, i);
            sglist_destroy(&cmd->qsg);
            return -1;
        }
    }
    // A mismatch between the frame's byte count and the list's total is traced and does not fail
    // the command.
    if (cmd->iov_size > iov_count) {
        trace_megasas_iovec_overflow(cmd->index, iov_count, cmd->iov_size);
    } else if (cmd->iov_size < iov_count) {
        trace_megasas_iovec_underflow(cmd->index, iov_count, cmd->iov_size);
    }
    cmd->iov_offset = 0;
    return 0;
}

void megasas_enqueue_req(MegasasCmd* cmd, bool is_write) {
    // The sign of the result is dropped and its size is what counts; the direction was settled by
    // the caller and here just picks the trace event. Zero means no data is to move, and then the
    // request is not continued.
    int32_t len = scsi_req_enqueue(cmd->req);
    if (len < 0) {
        len = -len;
    }
    if (len > 0) {
        if (size_t(len) > cmd->iov_size) {
            if (is_write) {
                trace_megasas_iov_write_overflow(cmd->index, len, cmd->iov_size);
            } else {
                trace_megasas_iov_read_overflow(cmd->index, len, cmd->iov_size);
            }
        }
        if (size_t(len) < cmd->iov_size) {
            if (is_write) {
                trace_megasas_iov_write_underflow(cmd->index, len, cmd->iov_size);
            } else {
                trace_megasas_iov_read_underflow(cmd->index, len, cmd->iov_size);
            }
            // The command moves less than the frame announced, so the slot's size shrinks to
            // match: 4096 announced and 512 moved leaves 512. It is never raised when the command
            // wants more.
            cmd->iov_size = size_t(len);
        }
        // Stands last on purpose: the request may complete inside this call and release the slot,
        // after which `cmd` may no longer be used.
        scsi_req_continue(cmd->req);
    }
}

// ---- Frames ----

int megasas_init_firmware(MegasasState* s, MegasasCmd* cmd) {
    // A second init frame changes nothing and still succeeds. To move the queue, the guest has to
    // reset the adapter first, which clears this address.
    if (s->reply_queue_pa) {
        trace_megasas_initq_mapped(s->reply_queue_pa);
        return MFI_STAT_OK;
    }
    const uint64_t iq_pa = megasas_frame_get<uint64_t>(cmd, 24);
    trace_megasas_init_firmware(iq_pa);
    // The block the frame points to, little-endian: flags at 0, the number of entries in the low
    // half of the word at 4, then 64-bit addresses of the reply queue at 8, the producer index at
    // 16 and the consumer index at 24.
    uint8_t iq[32];
    if (pci_dma_read(s, iq_pa, iq, sizeof iq) != MEMTX_OK) {
        trace_megasas_initq_map_failed(cmd->index);
        s->event_count++;
        return MFI_STAT_MEMORY_NOT_AVAILABLE;
    }
    // The top byte is widened before its shift, because a value of 0x80 or more would otherwise be
    // shifted into the sign bit of an int.
    const auto get32 = [&](unsigned o) {
        return uint32_t(iq[o] | iq[o + 1] << 8 | iq[o + 2] << 16) | uint32_t(iq[o + 3]) << 24;
    };
    const auto get64 = [&](unsigned o) { return get32(o) | uint64_t(get32(o + 4)) << 32; };
    const int entries = int(get32(4) & 0xffff);
    // The queue may be shorter than the slots but not longer, and zero entries would make the
    // modulo below divide by zero. Up to here no queue state has changed, so a refused init leaves
    // the adapter as it was.
    if (entries > int(s->fw_cmds) || entries == 0) {
        trace_megasas_initq_mismatch(entries, s->fw_cmds);
        s->event_count++;
        return MFI_STAT_INVALID_PARAMETER;
    }
    s->reply_queue_len = entries;
    const uint32_t flags = get32(0);
    s->reply_queue_pa = get64(8);
    s->producer_pa = get64(16);
    s->consumer_pa = get64(24);
    // The head starts from the index the guest left in memory, reduced to the queue's length so
    // that the first entry written lies inside the queue: an index of 9 in a queue of 8 starts at
    // 1.
    s->reply_queue_head = int(dma_get<uint32_t>(s, s->producer_pa) % uint32_t(s->reply_queue_len));
    s->reply_queue_tail = int(dma_get<uint32_t>(s, s->consumer_pa) % MEGASAS_MAX_FRAMES);
    if (flags & MFI_QUEUE_FLAG_CONTEXT64) {
        s->flags |= MEGASAS_FLAG_USE_QUEUE64;
    }
    trace_megasas_init_queue(s->reply_queue_pa, s->reply_queue_len, uint64_t(s->reply_queue_head),
                             uint64_t(s->reply_queue_tail), flags);
    // The queue is new: every frame posted before it is forgotten, this one included. A request still in flight
    // is cancelled first, and waited for, since its transfer runs over the slot's list; being forgotten, it
    // completes no frame.
    for (unsigned i = 0; i < s->fw_cmds; i++) {
        MegasasCmd* cmd = &s->frames[i];
        if (SCSIRequest* req = cmd->req) {
            // The link is cut before the cancel, since the cancel runs the bus hooks. They find no
            // slot and return, so nothing is written to the new queue for a forgotten frame.
            req->hba_private = nullptr;
            cmd->req = nullptr;
            scsi_req_cancel(req);
            scsi_req_unref(req);
        }
        if (cmd->pa) {
            cmd->iov_buf.reset();
            megasas_unmap_frame(s, cmd);
        }
    }
    std::fill(std::begin(s->frame_map), std::end(s->frame_map), 0);
    s->fw_state = MFI_FWSTATE_OPERATIONAL;
    return MFI_STAT_OK;
}

// Logical drives sit at LUN 0 of targets below MEGASAS_MAX_LD; other addresses give null without a
// lookup.
SCSIDevice* megasas_find_ld(MegasasState* s, unsigned target, unsigned lun) {
    return target < MEGASAS_MAX_LD && lun == 0 ? scsi_device_find(&s->bus, 0, int(target), 0) : nullptr;
}

// Runs a read or write that the guest described by block address and count rather than by a CDB.
// Errors found before the request exists are returned as a status; once it is queued, the result
// is MFI_STAT_INVALID_STATUS and megasas_command_complete answers the frame.
int megasas_handle_io(MegasasState* s, MegasasCmd* cmd, uint8_t frame_cmd) {
    const uint32_t block_count = megasas_frame_get<uint32_t>(cmd, MFI_FRAME_DATA_LEN);
    const uint64_t lba = megasas_frame_get<uint64_t>(cmd, 32);
    const unsigned target = cmd->frame[MFI_FRAME_TARGET];
    const unsigned lun = cmd->frame[MFI_FRAME_LUN];
    const unsigned cdb_len = cmd->frame[MFI_FRAME_CDB_LEN];
    trace_megasas_handle_io(cmd->index, frame_desc(frame_cmd), target, lun, lba, block_count);
    SCSIDevice* sdev = megasas_find_ld(s, target, lun);
    if (!sdev) {
        trace_megasas_io_target_not_present(cmd->index, frame_desc(frame_cmd), target, lun);
        return MFI_STAT_DEVICE_NOT_FOUND;
    }
    if (cdb_len > 16) {
        trace_megasas_scsi_invalid_cdb_len(frame_desc(frame_cmd), target, lun, int(cdb_len));
        megasas_write_sense(cmd, sense_code_INVALID_OPCODE);
        frame_put_byte(cmd, MFI_FRAME_SCSI_STATUS, CHECK_CONDITION);
        s->event_count++;
        return MFI_STAT_SCSI_DONE_WITH_ERROR;
    }
    // Both factors are widened first, so that a large block count does not overflow 32 bits. Eight
    // blocks of 512 bytes give 4096. megasas_map_sgl compares this with the list, so it is set
    // before that call.
    cmd->iov_size = size_t(block_count) * size_t(sdev->blocksize);
    if (megasas_map_sgl(s, cmd, 40)) {
        megasas_write_sense(cmd, sense_code_TARGET_FAILURE);
        frame_put_byte(cmd, MFI_FRAME_SCSI_STATUS, CHECK_CONDITION);
        s->event_count++;
        return MFI_STAT_SCSI_DONE_WITH_ERROR;
    }
    const bool is_write = frame_cmd == MFI_CMD_LD_WRITE;
    uint8_t cdb[16] = {};
    // READ(16) or WRITE(16). These hold a 64-bit block address and a 32-bit count, so the frame's
    // values fit whatever they are.
    cdb[0] = is_write ? 0x8a : 0x88;
    // CDB fields are big-endian, unlike the frame: the address fills bytes 2 to 9 with its highest
    // byte first, and a count of 0x100 fills bytes 10 to 13 as 00 00 01 00.
    for (int i = 0; i < 8; i++) {
        cdb[2 + i] = uint8_t(lba >> (56 - 8 * i));
    }
    for (int i = 0; i < 4; i++) {
        cdb[10 + i] = uint8_t(block_count >> (24 - 8 * i));
    }
    // The slot's index serves as the tag, which is unique among running requests as a slot holds
    // one request at a time. The slot itself is handed over as the request's private pointer, by
    // which the bus hooks find their way back.
    cmd->req = scsi_req_new(sdev, cmd->index, lun, cdb, sizeof cdb, cmd);
    if (cmd->iov_size) {
        if (is_write) {
            trace_megasas_io_write_start(cmd->index, lba, block_count);
        } else {
            trace_megasas_io_read_start(cmd->index, lba, block_count);
        }
    }
    megasas_enqueue_req(cmd, is_write);
    return MFI_STAT_INVALID_STATUS;
}

// Passes on a CDB the guest wrote itself, for a logical or a physical drive. It ends the same way
// as megasas_handle_io: a status for an early failure, MFI_STAT_INVALID_STATUS once the request is
// queued.
int megasas_handle_scsi_io(MegasasState* s, MegasasCmd* cmd, uint8_t frame_cmd) {
    const bool is_logical = frame_cmd == MFI_CMD_LD_SCSI_IO;
    const unsigned target = cmd->frame[MFI_FRAME_TARGET];
    const unsigned lun = cmd->frame[MFI_FRAME_LUN];
    const unsigned cdb_len = cmd->frame[MFI_FRAME_CDB_LEN];
    // This points into the slot's copy of the frame, which is freed on completion. It must not be
    // used after megasas_enqueue_req.
    const uint8_t* cdb = &cmd->frame[32];
    if (is_logical && (target >= MEGASAS_MAX_LD || lun != 0)) {
        trace_megasas_scsi_target_not_present(frame_desc(frame_cmd), target, lun);
        return MFI_STAT_DEVICE_NOT_FOUND;
    }
    SCSIDevice* sdev = scsi_device_find(&s->bus, 0, int(target), int(lun));
    cmd->iov_size = megasas_frame_get<uint32_t>(cmd, MFI_FRAME_DATA_LEN);
    trace_megasas_handle_scsi(frame_desc(frame_cmd), target, lun, sdev);
    // In JBOD mode there are no logical drives to address, so a logical command fails even when a
    // disk sits at that target.
    if (!sdev || (megasas_is_jbod(s) && is_logical)) {
        trace_megasas_scsi_target_not_present(frame_desc(frame_cmd), target, lun);
        return MFI_STAT_DEVICE_NOT_FOUND;
    }
    if (cdb_len > 16) {
        trace_megasas_scsi_invalid_cdb_len(frame_desc(frame_cmd), target, lun, int(cdb_len));
        megasas_write_sense(cmd, sense_code_INVALID_OPCODE);
        frame_put_byte(cmd, MFI_FRAME_SCSI_STATUS, CHECK_CONDITION);
        s->event_count++;
        return MFI_STAT_SCSI_DONE_WITH_ERROR;
    }
    // The list starts at 48, after the 16 bytes kept for the CDB at 32. That room is also why
    // longer CDBs were turned away above.
    if (megasas_map_sgl(s, cmd, 48)) {
        megasas_write_sense(cmd, sense_code_TARGET_FAILURE);
        frame_put_byte(cmd, MFI_FRAME_SCSI_STATUS, CHECK_CONDITION);
        s->event_count++;
        return MFI_STAT_SCSI_DONE_WITH_ERROR;
    }
    cmd->req = scsi_req_new(sdev, cmd->index, lun, cdb, cdb_len, cmd);
    // The direction comes from the parsed CDB and not from the frame's command byte, which is the
    // same for reads and writes here.
    const bool is_write = cmd->req->cmd.mode == SCSI_XFER_TO_DEV;
    if (cmd->iov_size) {
        if (is_write) {
            trace_megasas_scsi_write_start(cmd->index, cdb[0], cmd->iov_size);
        } else {
            trace_megasas_scsi_read_start(cmd->index, cdb[0], cmd->iov_size);
        }
    } else {
        trace_megasas_scsi_nodata(cmd->index);
    }
    megasas_enqueue_req(cmd, is_write);
    return MFI_STAT_INVALID_STATUS;
}

// Finds a running frame by its guest address, confirms it by its context and cancels its request.
// The abort frame gets a reply of its own; the cancelled one is answered through
// megasas_command_cancelled.
int megasas_handle_abort(MegasasState* s, MegasasCmd* cmd) {
    uint64_t abort_ctx = megasas_frame_get<uint64_t>(cmd, 24);
    const uint64_t abort_addr = megasas_frame_get<uint64_t>(cmd, 32);
    // Contexts were cut to 32 bits when the frames were taken in, so the one to compare is cut as
    // well. Otherwise stray high bits would keep a valid abort from matching.
    if (!megasas_use_queue64(s)) {
        abort_ctx &= 0xffffffff;
    }
    MegasasCmd* abort_cmd = nullptr;
    // The search begins at the reply queue's head and wraps, so it visits each of the slots once
    // wherever it starts. With 4 slots and a head of 2 the order is 2, 3, 0, 1.
    unsigned index = unsigned(s->reply_queue_head);
    for (unsigned n = 0; n < s->fw_cmds && index < MEGASAS_MAX_FRAMES; n++) {
        if (s->frames[index].pa && s->frames[index].pa == abort_addr) {
            abort_cmd = &s->frames[index];
            break;
        }
        index = (index + 1) % s->fw_cmds;
    }
    // A frame that is not found may simply have finished before the abort arrived, so this counts
    // as success.
    if (!abort_cmd) {
        trace_megasas_abort_no_cmd(cmd->index, abort_ctx);
        s->event_count++;
        return MFI_STAT_OK;
    }
    // The address matches but the context does not: the guest means another command than the one
    // now posted there, and that one must not be cancelled.
    if (abort_cmd->context != abort_ctx) {
        trace_megasas_abort_invalid_context(cmd->index, abort_cmd->context, abort_cmd->index);
        s->event_count++;
        return MFI_STAT_ABORT_NOT_POSSIBLE;
    }
    trace_megasas_abort_frame(cmd->index, abort_cmd->index);
    // Just a request that a SCSI or drive I/O frame started is cancelled. A firmware command's
    // internal request runs on, though the abort still reports success.
    if (abort_cmd->dcmd_opcode == UINT32_MAX && abort_cmd->req) {
        scsi_req_cancel(abort_cmd->req);
    }
    s->event_count++;
    return MFI_STAT_OK;
}

// Takes in one posted frame. The context is read from guest memory before a slot is looked for,
// because a frame that gets no slot still has to be answered with it.
void megasas_handle_frame(MegasasState* s, uint64_t frame_addr, uint32_t frame_count) {
    const uint64_t frame_context = dma_get<uint64_t>(s, frame_addr + MFI_FRAME_CONTEXT);
    trace_megasas_qf_new(frame_addr >> 5, frame_addr);
    MegasasCmd* cmd = nullptr;
    for (unsigned i = 0; i < s->fw_cmds; i++) {
        if (frame_bit(s, i)) {
            continue;
        }
        if (s->frames[i].pa) {
            trace_megasas_qf_mapped(i);
            continue;
        }
        cmd = &s->frames[i];
        break;
    }
    if (!cmd) {
        trace_megasas_qf_busy(frame_addr);
    } else {
        set_frame_bit(s, cmd->index);
        cmd->pa = frame_addr;
        cmd->frame = std::make_unique<uint8_t[]>(MEGASAS_FRAME_SIZE);
        // The handlers work on this copy, so a guest that changes the frame while it runs does not
        // change values already checked. A frame that cannot be read gives its slot back and is
        // then answered like one that found none.
        if (pci_dma_read(s, frame_addr, cmd->frame.get(), MEGASAS_FRAME_SIZE) != MEMTX_OK) {
            trace_megasas_qf_map_failed(cmd->index, frame_addr);
            megasas_unmap_frame(s, cmd);
            s->event_count++;
            cmd = nullptr;
        }
    }
    if (!cmd) {
        // No slot for it: the frame is answered busy, and its context still comes back.
        dma_put<uint8_t>(s, frame_addr + MFI_FRAME_SCSI_STATUS, BUSY);
        dma_put<uint8_t>(s, frame_addr + MFI_FRAME_CMD_STATUS, MFI_STAT_SCSI_DONE_WITH_ERROR);
        s->busy++;  // megasas_complete_frame takes it back.
        megasas_complete_frame(s, frame_context);
        s->event_count++;
        trace_megasas_frame_busy(frame_addr);
        return;
    }
    cmd->pa_size = MEGASAS_FRAME_SIZE;
    // With 32-bit queue entries the high half could not be returned, so it is dropped at the
    // start: 0x100000005 is kept as 5.
    cmd->context = megasas_use_queue64(s) ? frame_context : frame_context & 0xffffffff;
    cmd->count = uint16_t(frame_count);
    // UINT32_MAX marks the slot as holding no firmware command. The bus hooks, the abort and the
    // reset use it to tell a guest's own SCSI request from an internal one, so a value left by the
    // slot's previous frame must not survive.
    cmd->dcmd_opcode = UINT32_MAX;
    s->busy++;
    if (s->consumer_pa) {
        s->reply_queue_tail = int(dma_get<uint32_t>(s, s->consumer_pa));
    }
    trace_megasas_qf_enqueue(cmd->index, cmd->count, cmd->context, s->reply_queue_head, s->reply_queue_tail, s->busy);
    const uint8_t frame_cmd = cmd->frame[MFI_FRAME_CMD];
    int status = MFI_STAT_OK;
    switch (frame_cmd) {
    case MFI_CMD_INIT: status = megasas_init_firmware(s, cmd); break;
    case MFI_CMD_DCMD: status = megasas_handle_dcmd(s, cmd); break;
    case MFI_CMD_ABORT: status = megasas_handle_abort(s, cmd); break;
    case MFI_CMD_PD_SCSI_IO:
    case MFI_CMD_LD_SCSI_IO: status = megasas_handle_scsi_io(s, cmd, frame_cmd); break;
    case MFI_CMD_LD_READ:
    case MFI_CMD_LD_WRITE: status = megasas_handle_io(s, cmd, frame_cmd); break;
    default:
        trace_megasas_unhandled_frame_cmd(cmd->index, frame_cmd);
        s->event_count++;
        status = MFI_STAT_INVALID_CMD;
        break;
    }
    // MFI_STAT_INVALID_STATUS means the frame is in a request's hands. That request may even have
    // finished inside the handler and freed the slot, so `cmd` is not touched in that case.
    if (status != MFI_STAT_INVALID_STATUS) {
        // The init frame has released its own slot; its status goes to the frame all the same.
        dma_put<uint8_t>(s, frame_addr + MFI_FRAME_CMD_STATUS, uint8_t(status));
        const uint64_t context = cmd->context;
        if (cmd->pa) {
            megasas_unmap_frame(s, cmd);
        }
        megasas_complete_frame(s, context);
    }
}

// ---- Bus hooks ----

SgList* megasas_get_sg_list(SCSIRequest* req) {
    // A guest's SCSI command transfers straight to the memory in the slot's list. For an internal
    // request the result is null, so its data goes through the request's own buffer and reaches
    // megasas_xfer_complete instead.
    auto* cmd = static_cast<MegasasCmd*>(req->hba_private);
    return cmd && cmd->dcmd_opcode == UINT32_MAX ? &cmd->qsg : nullptr;
}

// For an internal request this takes the data out of the request's buffer. The request is then
// continued in every case, as it would otherwise stall and never complete.
void megasas_xfer_complete(SCSIRequest* req, uint32_t len) {
    auto* cmd = static_cast<MegasasCmd*>(req->hba_private);
    trace_megasas_io_complete(int(req->tag), len);
    // A request whose slot a reset took back runs to its end all the same.
    if (cmd && cmd->dcmd_opcode != UINT32_MAX) {
        megasas_dcmd_internal_data(cmd, scsi_req_get_buf(req), len);
    }
    scsi_req_continue(req);
}

void megasas_command_complete(SCSIRequest* req, size_t residual) {
    auto* cmd = static_cast<MegasasCmd*>(req->hba_private);
    trace_megasas_command_complete(int(req->tag), req->status, residual);
    // A cancelled request is answered by megasas_command_cancelled; going on here would answer the
    // frame twice.
    if (req->io_canceled) {
        return;
    }
    if (!cmd || cmd->req != req) {
        // The slot was released by a reset while this internal request ran: no frame waits for it.
        if (cmd && !cmd->req) {
            req->hba_private = nullptr;
        }
        return;
    }
    if (cmd->dcmd_opcode == UINT32_MAX) {
        trace_megasas_scsi_complete(cmd->index, req->status, residual);
        const uint8_t cmd_status = req->status == GOOD ? MFI_STAT_OK : MFI_STAT_SCSI_DONE_WITH_ERROR;
        // Sense and both status bytes are written while the slot still has its frame, and before
        // the reply makes the guest look at them.
        if (req->status == CHECK_CONDITION) {
            uint8_t sense[SCSI_SENSE_BUF_SIZE];
            const int len = scsi_req_get_sense(req, sense, sizeof sense);
            megasas_build_sense(cmd, sense, size_t(std::max(len, 0)));
        }
        frame_put_byte(cmd, MFI_FRAME_SCSI_STATUS, uint8_t(req->status));
        frame_put_byte(cmd, MFI_FRAME_CMD_STATUS, cmd_status);
        megasas_complete_command(cmd);
        return;
    }
    trace_megasas_dcmd_internal_finish(cmd->index, cmd->dcmd_opcode, int(req->lun));
    // The residual is what was asked for but not moved. It is capped so the size cannot wrap: 96
    // less a residual of 60 leaves 36, and a residual of 200 leaves 0.
    cmd->iov_size -= std::min(cmd->iov_size, residual);
    int status = MFI_STAT_OK;
    if (cmd->dcmd_opcode == MFI_DCMD_PD_GET_INFO || cmd->dcmd_opcode == MFI_DCMD_LD_GET_INFO) {
        // The finished internal request makes way for the next step's.
        cmd->req->hba_private = nullptr;
        scsi_req_unref(cmd->req);
        cmd->req = nullptr;
        status = megasas_dcmd_internal_step(cmd->state, cmd);
        // The step has started another request on this slot, which comes back through this same
        // function. Any other status is final, and the gathered data goes to the guest before the
        // frame is answered.
        if (status == MFI_STAT_INVALID_STATUS) {
            return;
        }
        megasas_finish_dcmd(cmd, uint32_t(cmd->iov_size));
    } else {
        trace_megasas_dcmd_internal_invalid(cmd->index, cmd->dcmd_opcode);
        megasas_finish_dcmd(cmd, uint32_t(cmd->iov_size));
        status = MFI_STAT_INVALID_DCMD;
    }
    frame_put_byte(cmd, MFI_FRAME_CMD_STATUS, uint8_t(status));
    megasas_complete_command(cmd);
}

// Answers a frame whose request was cancelled by an abort, by MFI_FWINIT_ABORT or by a soft reset.
// A request whose link was cut beforehand, or whose slot has moved on to another request, is
// passed over.
void megasas_command_cancelled(SCSIRequest* req) {
    auto* cmd = static_cast<MegasasCmd*>(req->hba_private);
    if (!cmd || cmd->req != req) {
        return;
    }
    frame_put_byte(cmd, MFI_FRAME_CMD_STATUS, MFI_STAT_SCSI_IO_FAILED);
    megasas_complete_command(cmd);
}

// ---- Reset ----

void megasas_soft_reset(MegasasState* s) {
    trace_megasas_reset(s->fw_state);
    // These cancels answer their frames through the bus hook, so they have to run while the slots
    // and the reply queue's addresses are still in place.
    for (unsigned i = 0; i < s->fw_cmds; i++) {
        MegasasCmd* cmd = &s->frames[i];
        if (cmd->req && cmd->dcmd_opcode == UINT32_MAX) {
            scsi_req_cancel(cmd->req);
        }
    }
    // When the adapter was still in its ready state, before an init frame, the attention
    // conditions waiting on its devices are dropped so that the guest's first commands do not run
    // into them.
    if (s->fw_state == MFI_FWSTATE_READY) {
        for (Device* dev : s->bus.children) {
            auto* sdev = SCSI_DEVICE(dev);
            sdev->unit_attention = sense_code_NO_SENSE;
            scsi_device_unit_attention_reported(sdev);
        }
    }
    for (unsigned i = 0; i < s->fw_cmds; i++) {
        MegasasCmd* cmd = &s->frames[i];
        if (cmd->pa) {
            // An internal request that still runs is left to finish: it no longer has a frame to answer.
            if (cmd->req) {
                cmd->req->hba_private = nullptr;
                scsi_req_unref(cmd->req);
                cmd->req = nullptr;
            }
            cmd->iov_buf.reset();
            megasas_unmap_frame(s, cmd);
        }
    }
    std::fill(std::begin(s->frame_map), std::end(s->frame_map), 0);
    // Back to the full number of slots, which is never zero. The modulo in megasas_complete_frame
    // and the check in megasas_post_load rely on a usable length even when no queue is set up.
    s->reply_queue_len = int(s->fw_cmds);
    s->reply_queue_pa = 0;
    s->consumer_pa = 0;
    s->producer_pa = 0;
    s->fw_state = MFI_FWSTATE_READY;
    s->doorbell = 0;
    s->intr_mask = 0xffffffff;
    s->frame_hi = 0;
    // Clears the entry width alone; the JBOD choice is a property in the same word and has to
    // outlast a reset.
    s->flags &= ~MEGASAS_FLAG_USE_QUEUE64;
    s->event_count++;
    // The reset counts as an event itself, and its number is kept as the point from which this
    // boot begins.
    s->boot_event = s->event_count;
}

void megasas_scsi_reset(Device* dev) { megasas_soft_reset(MEGASAS(dev)); }

// ---- Registers ----

uint32_t megasas_fw_status(MegasasState* s) {
    // With a ready adapter, 16 list entries and 1000 commands, the low 24 bits come out as
    // 0x1003e8. The masks keep an oversized value from spilling into its neighbour.
    uint32_t status = (s->fw_state & 0xf0000000) | ((s->fw_sge & 0xff) << 16) | (s->fw_cmds & 0xffff);
    if (msix_present(s)) {
        status |= MFI_FWSTATE_MSIX_SUPPORTED;
    }
    return status;
}

// No read here has a side effect. An unknown offset is traced and reads as zero.
uint64_t megasas_mmio_read(MegasasState* s, hwaddr addr, unsigned) {
    const MegasasBaseClass* base_class = MEGASAS_GET_CLASS(s);
    uint32_t retval = 0;
    switch (addr) {
    case MFI_IDB: trace_megasas_mmio_readl("MFI_IDB", 0); return 0;
    case MFI_OMSG0:
    case MFI_OSP0:
        retval = megasas_fw_status(s);
        trace_megasas_mmio_readl(addr == MFI_OMSG0 ? "MFI_OMSG0" : "MFI_OSP0", retval);
        break;
    case MFI_OSTS:
        // Reports a pending interrupt while the doorbell is set and interrupts are enabled. The
        // bit pattern that stands for it differs between the two adapters and comes from the
        // class.
        if (megasas_intr_enabled(s) && s->doorbell) {
            retval = uint32_t(base_class->osts);
        }
        trace_megasas_mmio_readl("MFI_OSTS", retval);
        break;
    case MFI_OMSK:
        retval = s->intr_mask;
        trace_megasas_mmio_readl("MFI_OMSK", retval);
        break;
    case MFI_ODCR0:
        retval = s->doorbell ? 1 : 0;
        trace_megasas_mmio_readl("MFI_ODCR0", retval);
        break;
    case MFI_DIAG:
        retval = s->diag;
        trace_megasas_mmio_readl("MFI_DIAG", retval);
        break;
    case MFI_OSP1:
        retval = 15;
        trace_megasas_mmio_readl("MFI_OSP1", retval);
        break;
    default: trace_megasas_mmio_invalid_readl(uint32_t(addr)); break;
    }
    return retval;
}

// Registers are 32 bits wide, so the upper half of a wider write is dropped before the value is
// used.
void megasas_mmio_write(MegasasState* s, hwaddr addr, uint64_t val64, unsigned) {
    const uint32_t val = uint32_t(val64);
    switch (addr) {
    case MFI_IDB:
        trace_megasas_mmio_writel("MFI_IDB", val);
        // Cancels what the guest's SCSI and drive I/O frames have running. Internal requests of
        // firmware commands go on.
        if (val & MFI_FWINIT_ABORT) {
            for (unsigned i = 0; i < s->fw_cmds; i++) {
                if (s->frames[i].req && s->frames[i].dcmd_opcode == UINT32_MAX) {
                    scsi_req_cancel(s->frames[i].req);
                }
            }
        }
        if (val & MFI_FWINIT_READY) {
            megasas_soft_reset(s);
        }
        // Tested after the reset on purpose: a write with both bits ends in the fault state, where
        // the opposite order would leave the adapter ready.
        if (val & MFI_FWINIT_STOP_ADP) {
            s->fw_state = MFI_FWSTATE_FAULT;
        }
        break;
    case MFI_OMSK:
        trace_megasas_mmio_writel("MFI_OMSK", val);
        s->intr_mask = val;
        // With MSI or MSI-X the pin is not in use, so it is lowered just when neither is enabled.
        // This comes before the reset below, which clears the doorbell but does not touch the pin.
        if (!megasas_intr_enabled(s) && !msi_enabled(s) && !msix_enabled(s)) {
            trace_megasas_irq_lower();
            pci_irq_deassert(s);
        }
        if (!megasas_intr_enabled(s)) {
            trace_megasas_intr_disabled();
            // Masking everything is treated as the driver letting go of the adapter: running
            // requests end and the reply queue is forgotten, so a new init frame is needed
            // afterwards.
            megasas_soft_reset(s);
        } else if (msix_enabled(s)) {
            trace_megasas_msix_enabled(0);
        } else if (msi_enabled(s)) {
            trace_megasas_msi_enabled(0);
        } else {
            trace_megasas_intr_enabled();
        }
        break;
    case MFI_ODCR0:
        trace_megasas_mmio_writel("MFI_ODCR0", val);
        // The value written does not matter. One write acknowledges everything counted so far, and
        // the next completion raises the pin again.
        s->doorbell = 0;
        if (megasas_intr_enabled(s) && !msix_enabled(s) && !msi_enabled(s)) {
            trace_megasas_irq_lower();
            pci_irq_deassert(s);
        }
        break;
    case MFI_IQPH:
        trace_megasas_mmio_writel("MFI_IQPH", val);
        // Holds the upper half of an address until the lower half arrives in MFI_IQPL, so this
        // register has to be written first.
        s->frame_hi = val;
        break;
    case MFI_IQPL:
    case MFI_IQP: {
        trace_megasas_mmio_writel(addr == MFI_IQP ? "MFI_IQP" : "MFI_IQPL", val);
        // Frames are aligned to 32 bytes, which frees the low five bits for other use, the count
        // among them. A value of 0x10000047 posts the frame at 0x10000040 with a count of 3.
        uint64_t frame_addr = val & ~uint64_t(0x1f);
        if (addr == MFI_IQPL) {
            frame_addr |= uint64_t(s->frame_hi) << 32;
        }
        // The upper half serves for one frame. A later write to MFI_IQPL without a fresh MFI_IQPH
        // therefore means an address below 4 GiB.
        s->frame_hi = 0;
        megasas_handle_frame(s, frame_addr, (val >> 1) & 0xf);
        break;
    }
    case MFI_SEQ:
        trace_megasas_mmio_writel("MFI_SEQ", val);
        // A wrong value starts the sequence over and locks the diagnostic register again. It is
        // not tried as a new first value. The index stays in range because it returns to zero as
        // soon as the last value has matched.
        if (val == megasas_seq_unlock[s->adp_reset]) {
            s->adp_reset++;
        } else {
            s->adp_reset = 0;
            s->diag = 0;
        }
        if (s->adp_reset == std::size(megasas_seq_unlock)) {
            s->adp_reset = 0;
            s->diag = MFI_DIAG_WRITE_ENABLE;
        }
        break;
    case MFI_DIAG:
        trace_megasas_mmio_writel("MFI_DIAG", val);
        // The reset bit has no effect while the register is locked. Afterwards the lock is closed
        // again, so each such reset needs the whole unlock sequence anew.
        if ((s->diag & MFI_DIAG_WRITE_ENABLE) && (val & MFI_DIAG_RESET_ADP)) {
            s->diag |= MFI_DIAG_RESET_ADP;
            megasas_soft_reset(s);
            s->adp_reset = 0;
            s->diag = 0;
        }
        break;
    default: trace_megasas_mmio_invalid_writel(uint32_t(addr), val); break;
    }
}

constexpr MemoryRegionOps megasas_mmio_ops{
    .read = hook<megasas_mmio_read>,
    .write = hook<megasas_mmio_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 8, .max_access_size = 8},
};

// The port window is 256 bytes long, and the highest register, at 0xfc, still falls inside it.
uint64_t megasas_port_read(MegasasState* s, hwaddr addr, unsigned size) {
    return megasas_mmio_read(s, addr & 0xff, size);
}

void megasas_port_write(MegasasState* s, hwaddr addr, uint64_t val, unsigned size) {
    megasas_mmio_write(s, addr & 0xff, val, size);
}

constexpr MemoryRegionOps megasas_port_ops{
    .read = hook<megasas_port_read>,
    .write = hook<megasas_port_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// The queue window exists so that its BAR can be mapped; it reads as zero and drops writes. Frames
// are posted through the registers MFI_IQP and MFI_IQPL.
uint64_t megasas_queue_read(MegasasState*, hwaddr, unsigned) { return 0; }
void megasas_queue_write(MegasasState*, hwaddr, uint64_t, unsigned) {}

constexpr MemoryRegionOps megasas_queue_ops{
    .read = hook<megasas_queue_read>,
    .write = hook<megasas_queue_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 8, .max_access_size = 8},
};

// ---- Device ----

constexpr SCSIBusInfo megasas_scsi_info{
    .tcq = true,
    .max_channel = 0,
    .max_target = MEGASAS_MAX_LD,
    .max_lun = 255,
    .transfer_data = megasas_xfer_complete,
    .complete = megasas_command_complete,
    .cancel = megasas_command_cancelled,
    .get_sg_list = megasas_get_sg_list,
};

// Sets up the PCI side, then the limits the guest will be told, then the slots, and attaches the
// SCSI bus last. The order matters in places: the regions must exist before MSI-X and the BARs
// refer to them, and the slots depend on the command limit.
void megasas_scsi_realize(MegasasState* s, Error** errp) {
    const MegasasBaseClass* b = MEGASAS_GET_CLASS(s);
    // Every completion advances the reply queue's head modulo the slots: an adapter needs one at least.
    if (!s->max_cmds) {
        error_set_msg(errp, "megasas: 'max_cmds' must be at least 1");
        return;
    }
    s->config[PCI_LATENCY_TIMER] = 0;
    s->config[PCI_INTERRUPT_PIN] = 1;

    if (s->msi != OnOffAuto::ON_OFF_AUTO_OFF) {
        LocalError err;
        const int ret = msi_init(s, 0x50, 1, true, false, err.out());
        // Any failure but "not supported" is a mistake of ours.
        assert(!ret || ret == -ENOTSUP);
        // A board without MSI is an error just when the user asked for it with msi=on. With the
        // automatic setting the adapter does without, and the property is then switched off to
        // record that.
        if (ret && s->msi == OnOffAuto::ON_OFF_AUTO_ON) {
            error_append_hint(err.out(), "You have to use msi=auto (default) or msi=off with this machine type.\n");
            err.forward(errp);
            return;
        }
        if (ret) {
            s->msi = OnOffAuto::ON_OFF_AUTO_OFF;
        }
    }

    memory_region_init_with_ops(&s->mmio_io, s, &megasas_mmio_ops, s, "megasas-mmio", 0x4000);
    memory_region_init_with_ops(&s->port_io, s, &megasas_port_ops, s, "megasas-io", 256);
    memory_region_init_with_ops(&s->queue_io, s, &megasas_queue_ops, s, "megasas-queue", 0x40000);

    if (s->msix != OnOffAuto::ON_OFF_AUTO_OFF) {
        LocalError ignored;
        // The vector table at 0x2000 and the pending bits at 0x3800 both live inside the
        // 0x4000-byte register window, above the registers. The space for 15 vectors is reserved,
        // though completions signal vector 0.
        if (msix_init(s, 15, &s->mmio_io, uint8_t(b->mmio_bar), 0x2000, &s->mmio_io, uint8_t(b->mmio_bar), 0x3800, 0x68,
                      ignored.out()) != 0) {
            // The property also serves megasas_scsi_uninit as the record of whether there is
            // anything to tear down.
            s->msix = OnOffAuto::ON_OFF_AUTO_OFF;
        }
    }
    if (pci_is_express(s)) {
        pcie_endpoint_cap_init(s, 0xa0);
    }
    pci_register_bar(s, b->ioport_bar, PCI_BASE_ADDRESS_SPACE_IO, &s->port_io);
    // A 64-bit BAR takes two slots. On the first adapter registers take 0 and 1 and ports 2; on
    // the second ports take 0 and registers 1 and 2. Either way 3 and 4 are left for the queue
    // window.
    pci_register_bar(s, b->mmio_bar, PCI_BASE_ADDRESS_SPACE_MEMORY | PCI_BASE_ADDRESS_MEM_TYPE_64, &s->mmio_io);
    pci_register_bar(s, 3, PCI_BASE_ADDRESS_SPACE_MEMORY | PCI_BASE_ADDRESS_MEM_TYPE_64, &s->queue_io);
    if (msix_present(s)) {
        msix_vector_use(s, 0);
    }

    s->fw_state = MFI_FWSTATE_READY;
    // An address of zero stands for "not set". The default is built from the device's place on the
    // bus so that two adapters differ: bus 1, slot 3, function 0 puts 0x010300 in the low 24 bits.
    if (!s->sas_addr) {
        s->sas_addr = 0x3525400000000000ull | uint64_t(pci_dev_bus_num(s)) << 16 | uint64_t(PCI_SLOT(s->devfn)) << 8 |
                      uint64_t(PCI_FUNC(s->devfn));
    }
    if (!s->hba_serial) {
        s->hba_serial = "ZOVA123456";
    }
    // There are two possible limits: a max_sge at or above the default gives the default, and
    // anything smaller gives 16, whatever the exact number.
    s->fw_sge = s->max_sge >= MEGASAS_DEFAULT_SGE ? MEGASAS_DEFAULT_SGE : 16;
    // From here on `fw_cmds` bounds the loops over the slots; the cap keeps them inside the fixed
    // array whatever the property says.
    s->fw_cmds = std::min(s->max_cmds, MEGASAS_MAX_FRAMES);
    trace_megasas_init(int(s->fw_sge), int(s->fw_cmds), megasas_is_jbod(s) ? "jbod" : "raid");
    s->fw_luns = megasas_is_jbod(s) ? int(MFI_MAX_SYS_PDS) : int(MEGASAS_MAX_LD);
    s->producer_pa = 0;
    s->consumer_pa = 0;
    // Index and back pointer stay the same for the life of the device. frame_put_byte and the
    // completion paths reach the adapter through `state`, so it has to be set before a frame can
    // arrive.
    for (unsigned i = 0; i < s->fw_cmds; i++) {
        s->frames[i].index = i;
        s->frames[i].context = ~uint64_t(0);
        s->frames[i].pa = 0;
        s->frames[i].state = s;
    }
    scsi_bus_init(&s->bus, sizeof(s->bus), s, &megasas_scsi_info);
}

void megasas_scsi_uninit(MegasasState* s) {
    if (s->msix != OnOffAuto::ON_OFF_AUTO_OFF) {
        msix_uninit(s, &s->mmio_io, &s->mmio_io);
    }
    msi_uninit(s);
}

// ---- Migration, properties, types ----

constexpr VMStateField megasas_fields[] = {
    VMSTATE_PARENT(MegasasState, PCIDevice, vmstate_pci_device),
    VMSTATE_WHOLE(MegasasState, "msix", vmstate_info_msix),
    VMSTATE(MegasasState, fw_state),
    VMSTATE(MegasasState, intr_mask),
    VMSTATE(MegasasState, doorbell),
    VMSTATE(MegasasState, reply_queue_pa),
    VMSTATE(MegasasState, consumer_pa),
    VMSTATE(MegasasState, producer_pa),
};

/// A reply queue shorter than the slots travels in a subsection of its own, so that a stream of the usual case is
/// as it always was.
bool megasas_reply_queue_needed(MegasasState* s) { return s->reply_queue_pa && s->reply_queue_len != int(s->fw_cmds); }

constexpr VMStateField megasas_reply_queue_fields[] = {
    VMSTATE(MegasasState, reply_queue_len),
};

// When this subsection is absent from a stream, the target keeps the length it already has, which
// after a reset equals the number of slots.
constexpr VMStateDescription vmstate_megasas_reply_queue{
    .name = "megasas/reply_queue",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<megasas_reply_queue_needed>,
    .fields = megasas_reply_queue_fields,
};

/// The width of the reply queue's entries, which the init frame chose, travels in a subsection of its own too. It lies
/// in `flags` beside a property's bit, which the target keeps as its own.
struct MegasasContextWidth {
    // The hooks below reach the adapter through this pointer; the flag beside it is the part that
    // travels.
    MegasasState* parent;
    bool context64;
};

// A 32-bit queue, or none at all, needs nothing extra in the stream.
bool megasas_context64_needed(MegasasState* s) { return s->reply_queue_pa && megasas_use_queue64(s); }

int megasas_context64_pre_save(MegasasContextWidth* tmp) {
    tmp->context64 = megasas_use_queue64(tmp->parent);
    return 0;
}

int megasas_context64_post_load(MegasasContextWidth* tmp, int) {
    MegasasState* s = tmp->parent;
    // Touches the one bit and leaves the rest of `flags`, so the target's own JBOD setting stays.
    s->flags = tmp->context64 ? s->flags | MEGASAS_FLAG_USE_QUEUE64 : s->flags & ~MEGASAS_FLAG_USE_QUEUE64;
    return 0;
}

constexpr VMStateField megasas_context_width_fields[] = {
    VMSTATE(MegasasContextWidth, context64),
};

constexpr VMStateDescription vmstate_megasas_context_width{
    .name = "megasas/context-width",
    .post_load = hook<megasas_context64_post_load>,
    .pre_save = hook<megasas_context64_pre_save>,
    .fields = megasas_context_width_fields,
};

constexpr VMStateField megasas_context64_fields[] = {
    VMSTATE_TMP(MegasasState, MegasasContextWidth, vmstate_megasas_context_width),
};

constexpr VMStateDescription vmstate_megasas_context64{
    .name = "megasas/context64",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<megasas_context64_needed>,
    .fields = megasas_context64_fields,
};

constexpr const VMStateDescription* megasas_subsections[] = {&vmstate_megasas_reply_queue, &vmstate_megasas_context64};

/// The reply queue's head does not travel; without it the first completion after a migration would land where the
/// guest has already read. The producer index in guest memory says where it was.
int megasas_post_load(MegasasState* s, int) {
    // The length may come from the stream and is used as a divisor just below, so zero has to be
    // refused. One above the target's own slots is refused too, the same range
    // megasas_init_firmware allows.
    if (s->reply_queue_len < 1 || s->reply_queue_len > int(s->fw_cmds)) {
        return -EINVAL;
    }
    if (s->reply_queue_pa) {
        // Worked out the same way as in megasas_init_firmware. Without a queue there is no valid
        // address to read from, hence the test.
        s->reply_queue_head = int(dma_get<uint32_t>(s, s->producer_pa) % uint32_t(s->reply_queue_len));
        s->reply_queue_tail = int(dma_get<uint32_t>(s, s->consumer_pa) % MEGASAS_MAX_FRAMES);
    }
    return 0;
}

// The two descriptions differ in name alone. The fields and subsections are shared, so a change to
// them alters the stream of both adapters.
constexpr VMStateDescription vmstate_megasas_gen1{.name = "megasas",
                                                  .post_load = hook<megasas_post_load>,
                                                  .fields = megasas_fields,
                                                  .subsections = megasas_subsections};
constexpr VMStateDescription vmstate_megasas_gen2{.name = "megasas-gen2",
                                                  .post_load = hook<megasas_post_load>,
                                                  .fields = megasas_fields,
                                                  .subsections = megasas_subsections};

// An unset serial or a zero address is filled in by megasas_scsi_realize, which also caps the
// command count. "use_jbod" is stored as a bit of `flags`, next to the entry width that the guest
// chooses while running.
constexpr Property megasas_properties_gen1[] = {
    PROPERTY(MegasasState, max_sge, "max_sge", MEGASAS_DEFAULT_SGE),
    PROPERTY(MegasasState, max_cmds, "max_cmds", 1000),
    PROPERTY(MegasasState, hba_serial, "hba_serial"),
    PROPERTY(MegasasState, sas_addr, "sas_address", 0),
    PROPERTY(MegasasState, msi, "msi", OnOffAuto::ON_OFF_AUTO_AUTO),
    PROPERTY(MegasasState, msix, "msix", OnOffAuto::ON_OFF_AUTO_AUTO),
    PROPERTY_BIT(MegasasState, flags, "use_jbod", MEGASAS_MASK_USE_JBOD, false),
};

constexpr Property megasas_properties_gen2[] = {
    PROPERTY(MegasasState, max_sge, "max_sge", MEGASAS_DEFAULT_SGE),
    PROPERTY(MegasasState, max_cmds, "max_cmds", 1008),
    PROPERTY(MegasasState, hba_serial, "hba_serial"),
    PROPERTY(MegasasState, sas_addr, "sas_address", 0),
    PROPERTY(MegasasState, msi, "msi", OnOffAuto::ON_OFF_AUTO_AUTO),
    PROPERTY(MegasasState, msix, "msix", OnOffAuto::ON_OFF_AUTO_AUTO),
    PROPERTY_BIT(MegasasState, flags, "use_jbod", MEGASAS_MASK_USE_JBOD, false),
};

// What sets one adapter model apart from the other. megasas_class_init copies it into the class,
// where realize and the register handlers look it up.
struct MegasasInfo {
    const char* name;
    const char* desc;
    const char* product_name;
    const char* product_version;
    uint16_t device_id;
    uint16_t subsystem_id;
    int ioport_bar;
    int mmio_bar;
    // The value MFI_OSTS shows for a pending interrupt. It is stored as an int and turned back
    // into 32 unsigned bits on reading, so a set top bit survives.
    int osts;
    const VMStateDescription* vmsd;
    std::span<const Property> props;
    const char* interface;
};

// The type registrations below pick their entries by position, so the first adapter has to stay at
// 0 and the second at 1.
constexpr MegasasInfo megasas_devices[] = {
    {"megasas", "LSI MegaRAID SAS 1078", "LSI MegaRAID SAS 8708EM2", "1.70", 0x0060, 0x1013, 2, 0, int(0x80000001u),
     &vmstate_megasas_gen1, megasas_properties_gen1, INTERFACE_CONVENTIONAL_PCI_DEVICE},
    {"megasas-gen2", "LSI MegaRAID SAS 2108", "LSI MegaRAID SAS 9260-8i", "1.80", 0x0079, 0x9261, 0, 1, 1,
     &vmstate_megasas_gen2, megasas_properties_gen2, INTERFACE_PCIE_DEVICE},
};

// Runs once per concrete type, with that type's row of the table as its data. Identity, BAR
// numbers and migration format come from the row; the realize, exit and reset hooks are common to
// both.
void megasas_class_init(MegasasBaseClass* c, const MegasasInfo* info) {
    c->realize = hook<megasas_scsi_realize>;
    c->exit = hook<megasas_scsi_uninit>;
    c->vendor_id = PCI_VENDOR_ID_LSI_LOGIC;
    c->device_id = info->device_id;
    c->subsystem_vendor_id = PCI_VENDOR_ID_LSI_LOGIC;
    c->subsystem_id = info->subsystem_id;
    c->class_id = PCI_CLASS_STORAGE_RAID;
    c->product_name = info->product_name;
    c->product_version = info->product_version;
    c->mmio_bar = info->mmio_bar;
    c->ioport_bar = info->ioport_bar;
    c->osts = info->osts;
    c->reset = megasas_scsi_reset;
    c->vmsd = info->vmsd;
    device_class_set_props(c, info->props);
    c->categories |= DEVICE_CATEGORY_STORAGE;
    c->desc = info->desc;
}

// Abstract, so it cannot be created itself: it has no class_init and thus no device id, BAR layout
// or realize hook of its own.
const TypeRegistration<MegasasState, MegasasBaseClass> megasas_base_type{{
    .name = TYPE_MEGASAS_BASE,
    .parent = TYPE_PCI_DEVICE,
    .abstract = true,
}};

const TypeRegistration<MegasasState, MegasasBaseClass> megasas_gen1_type{{
    .name = megasas_devices[0].name,
    .parent = TYPE_MEGASAS_BASE,
    .class_init = hook<megasas_class_init>,
    .class_data = &megasas_devices[0],
    .interfaces = {megasas_devices[0].interface},
}};

const TypeRegistration<MegasasState, MegasasBaseClass> megasas_gen2_type{{
    .name = megasas_devices[1].name,
    .parent = TYPE_MEGASAS_BASE,
    .class_init = hook<megasas_class_init>,
    .class_data = &megasas_devices[1],
    .interfaces = {megasas_devices[1].interface},
}};

}  // namespace

}  // namespace zova
