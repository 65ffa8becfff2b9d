// The LSI SAS 1068 host adapter, programmed through the Fusion-MPT message interface: control messages go word
// by word through the doorbell handshake, SCSI I/O through the request post FIFO, and replies come back as bare
// contexts or as full frames written into the frames the guest gave through the reply free FIFO.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/msi.h"
#include "hw/scsi/mptsas_internal.h"
#include "machine/dma/dma.h"
#include "schema/common.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(mptsas_mmio_read, "dev %p addr 0x%08x value 0x%x");
ZOVA_TRACE_EVENT(mptsas_mmio_write, "dev %p addr 0x%08x value 0x%x");
ZOVA_TRACE_EVENT(mptsas_mmio_unhandled_read, "dev %p addr 0x%08x");
ZOVA_TRACE_EVENT(mptsas_mmio_unhandled_write, "dev %p addr 0x%08x value 0x%x");
ZOVA_TRACE_EVENT(mptsas_diag_read, "dev %p addr 0x%08x value 0x%x");
ZOVA_TRACE_EVENT(mptsas_diag_write, "dev %p addr 0x%08x value 0x%x");
ZOVA_TRACE_EVENT(mptsas_unhandled_doorbell_cmd, "dev %p value 0x%x");
ZOVA_TRACE_EVENT(mptsas_process_message, "dev %p cmd %d context 0x%08x");
ZOVA_TRACE_EVENT(mptsas_unhandled_cmd, "dev %p context 0x%08x: Unhandled cmd %x");
ZOVA_TRACE_EVENT(mptsas_process_scsi_io_request, "dev %p dev %d:%d:%d length %u");
ZOVA_TRACE_EVENT(mptsas_sgl_overflow, "dev %p context 0x%08x: 0x%lx/0x%x");
ZOVA_TRACE_EVENT(mptsas_scsi_overflow, "dev %p context 0x%08x: %ld/%d");
ZOVA_TRACE_EVENT(mptsas_command_complete, "dev %p context 0x%08x status 0x%x resid %lu");
ZOVA_TRACE_EVENT(mptsas_irq_intx, "dev %p level %d");
ZOVA_TRACE_EVENT(mptsas_irq_msi, "dev %p");
ZOVA_TRACE_EVENT(mptsas_reset, "dev %p");

constexpr uint16_t PCI_VENDOR_ID_LSI_LOGIC = 0x1000;
constexpr uint16_t PCI_DEVICE_ID_LSI_SAS1068 = 0x0054;

// The offsets are the same in the I/O and the memory BAR, as both regions use mptsas_mmio_ops.
enum MptReg : hwaddr {
    MPI_DOORBELL_OFFSET = 0x00,
    MPI_WRITE_SEQUENCE_OFFSET = 0x04,
    MPI_HOST_DIAGNOSTIC_OFFSET = 0x08,
    MPI_HOST_INTERRUPT_STATUS_OFFSET = 0x30,
    MPI_HOST_INTERRUPT_MASK_OFFSET = 0x34,
    MPI_REQUEST_POST_FIFO_OFFSET = 0x40,
    // Reading takes the next posted reply and writing hands over an empty reply frame, so the two
    // directions work on different FIFOs.
    MPI_REPLY_POST_FIFO_OFFSET = 0x44,
};

constexpr uint32_t MPI_DOORBELL_ACTIVE = 0x08000000;
constexpr uint32_t MPI_DOORBELL_WHO_INIT_MASK = 0x07000000;
constexpr uint32_t MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET = 0x40;
constexpr uint32_t MPI_FUNCTION_IO_UNIT_RESET = 0x41;
constexpr uint32_t MPI_FUNCTION_HANDSHAKE = 0x42;
constexpr uint32_t MPI_HIS_DOORBELL_INTERRUPT = 0x01;
constexpr uint32_t MPI_HIS_REPLY_MESSAGE_INTERRUPT = 0x08;
// mptsas_update_interrupt keeps this bit out of the interrupt condition, whatever the mask says.
constexpr uint32_t MPI_HIS_IOP_DOORBELL_STATUS = 0x80000000;
constexpr uint32_t MPI_DIAG_RESET_ADAPTER = 0x04;
constexpr uint32_t MPI_DIAG_DRWE = 0x80;
constexpr uint32_t MPI_ADDRESS_REPLY_A_BIT = 0x80000000;

// The values index mpi_request_sizes, so a new function needs its size at the same position there.
enum MpiFunction : uint8_t {
    MPI_FUNCTION_SCSI_IO_REQUEST = 0x00,
    MPI_FUNCTION_SCSI_TASK_MGMT = 0x01,
    MPI_FUNCTION_IOC_INIT = 0x02,
    MPI_FUNCTION_IOC_FACTS = 0x03,
    MPI_FUNCTION_CONFIG = 0x04,
    MPI_FUNCTION_PORT_FACTS = 0x05,
    MPI_FUNCTION_PORT_ENABLE = 0x06,
    MPI_FUNCTION_EVENT_NOTIFICATION = 0x07,
};

/// Bytes of each request kind, by function.
constexpr size_t mpi_request_sizes[] = {48, 52, 44, 12, 40, 12, 12, 12};
// The part of a request that is read first. Its byte 3 holds the function, which decides how much
// more to read, and bytes 8 to 11 hold the context that replies repeat.
constexpr size_t MPI_HEADER_SIZE = 12;
// Must stay the largest entry of mpi_request_sizes, since mptsas_fetch_request reads into a buffer
// of this size.
constexpr size_t MPI_MAX_REQUEST = 52;

/// More elements than any driver builds; a list past it is refused rather than walked on.
constexpr int MPTSAS_MAX_SGL_ELEMENTS = 16384;
/// The requests the host may have outstanding at once, as IOC facts announce them.
constexpr uint32_t MPTSAS_GLOBAL_CREDITS = 128;

constexpr uint8_t MPI_SCSI_STATE_AUTOSENSE_VALID = 0x01;
constexpr uint8_t MPI_SCSI_STATE_NO_SCSI_STATUS = 0x04;

// These flags are the top byte of an element's first word, so they are compared after a shift by
// 24. LAST_ELEMENT ends one segment, after which a chain element may lead to another; END_OF_LIST
// ends the whole list.
constexpr uint32_t MPI_SGE_FLAGS_LAST_ELEMENT = 0x80;
constexpr uint32_t MPI_SGE_FLAGS_END_OF_BUFFER = 0x40;
constexpr uint32_t MPI_SGE_FLAGS_ELEMENT_MASK = 0x30;
constexpr uint32_t MPI_SGE_FLAGS_SIMPLE_ELEMENT = 0x10;
constexpr uint32_t MPI_SGE_FLAGS_CHAIN_ELEMENT = 0x30;
constexpr uint32_t MPI_SGE_FLAGS_64_BIT_ADDRESSING = 0x02;
constexpr uint32_t MPI_SGE_FLAGS_END_OF_LIST = 0x01;

enum TaskType : uint8_t {
    MPI_SCSITASKMGMT_TASKTYPE_ABORT_TASK = 0x01,
    MPI_SCSITASKMGMT_TASKTYPE_ABRT_TASK_SET = 0x02,
    MPI_SCSITASKMGMT_TASKTYPE_TARGET_RESET = 0x03,
    MPI_SCSITASKMGMT_TASKTYPE_RESET_BUS = 0x04,
    MPI_SCSITASKMGMT_TASKTYPE_LOGICAL_UNIT_RESET = 0x05,
    MPI_SCSITASKMGMT_TASKTYPE_CLEAR_TASK_SET = 0x06,
    MPI_SCSITASKMGMT_TASKTYPE_QUERY_TASK = 0x07,
};
constexpr uint8_t MPI_SCSITASKMGMT_RSP_TM_NOT_SUPPORTED = 0x04;
constexpr uint8_t MPI_SCSITASKMGMT_RSP_TM_SUCCEEDED = 0x08;
constexpr uint8_t MPI_SCSITASKMGMT_RSP_TM_INVALID_LUN = 0x09;

/// One SCSI I/O in flight, which holds one of the IOC's credits. Its SCSI request's hba_private owns it.
struct MPTSASRequest {
    // The constructor takes a credit and the destructor returns it, so outstanding counts the live
    // objects. A copy would return a credit it had not taken and drop the same SCSI reference
    // twice, hence the deleted copy operations.
    explicit MPTSASRequest(MPTSASState* s) : dev(s) { dev->outstanding++; }
    MPTSASRequest(const MPTSASRequest&) = delete;
    MPTSASRequest& operator=(const MPTSASRequest&) = delete;
    ~MPTSASRequest() {
        // The link back is cut first because the SCSI request may live on through other
        // references. A later completion or cancellation then finds null and does nothing.
        if (sreq) {
            sreq->hba_private = nullptr;
            scsi_req_unref(sreq);
        }
        // A null dev is taken to mean that the list was not set up, as for a request refused while
        // loading.
        if (qsg.dev) {
            sglist_destroy(&qsg);
        }
        dev->outstanding--;
    }

    // A private copy of the request: completion and cancellation need its context, data length and
    // sense address long after the buffer it was fetched into is gone.
    uint8_t scsi_io[48] = {};
    // Holds one reference, which the destructor drops. Null until the SCSI request has been
    // created.
    SCSIRequest* sreq = nullptr;
    SgList qsg;
    MPTSASState* dev;
};

/// Takes the adapter's request back from the SCSI request that owned it.
std::unique_ptr<MPTSASRequest> mptsas_take_request(SCSIRequest* sreq) {
    // The result may be null, which callers must test. hba_private is cleared by the destructor of
    // the returned object and not here, so the link lasts until the caller is done.
    return std::unique_ptr<MPTSASRequest>(static_cast<MPTSASRequest*>(sreq->hba_private));
}

// ---- Interrupts and faults ----

void mptsas_update_interrupt(MPTSASState* s) {
    // An interrupt is due when a status bit is set that the mask does not cover: status 0x09 with
    // mask 0x08 still interrupts because of the doorbell bit. Code that changes status or mask has
    // to call this function for the line to follow.
    const bool state = (s->intr_status & ~(s->intr_mask | MPI_HIS_IOP_DOORBELL_STATUS)) != 0;
    if (msi_enabled(s) && state) {
        trace_mptsas_irq_msi(s);
        msi_notify(s, 0);
    }
    trace_mptsas_irq_intx(s, state);
    // The pin follows the state in both directions, while an MSI is sent just for a true state.
    pci_set_irq(s, state);
}

void mptsas_set_fault(MPTSASState* s, uint32_t code) {
    // The first fault stays until a reset.
    if ((s->state & MPI_IOC_STATE_FAULT) == 0) {
        // The code sits in the low bits, where a doorbell read shows it to the guest along with
        // the state.
        s->state = MPI_IOC_STATE_FAULT | code;
    }
}

// ---- Replies ----

void mptsas_post_reply(MPTSASState* s, std::span<uint8_t> reply) {
    // A reply needs a frame from the guest and a slot in the post FIFO. Both are checked before
    // anything is taken, so a failed post uses up no frame; the reply is dropped and the adapter
    // goes into fault.
    if (s->reply_free.empty() || s->reply_post.full()) {
        mptsas_set_fault(s, MPI_IOCSTATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    const uint32_t addr_lo = s->reply_free.get();
    // The FIFO holds the low 32 bits of a frame's address, and the high half, set by IOC init, is
    // common to the frames.
    const uint64_t addr = addr_lo | s->host_mfa_high_addr;
    // Three limits apply: the frame size the guest chose in IOC init, the length the reply states
    // in words, and the bytes really present. A 36-byte SCSI reply for 32-byte frames is cut to
    // 32.
    const size_t len = std::min<size_t>(s->reply_frame_size, 4 * size_t(reply[2]));
    pci_dma_write(s, addr, reply.data(), std::min(len, reply.size()));
    // The shift frees the top bit for the marker that tells an address from a bare context: frame
    // 0x1000 is posted as 0x80000800. The lowest address bit is lost by it.
    s->reply_post.put(MPI_ADDRESS_REPLY_A_BIT | (addr_lo >> 1));
    s->intr_status |= MPI_HIS_REPLY_MESSAGE_INTERRUPT;
    // Task management replies come this way even when the message arrived by doorbell. The
    // handshake has to end here, or the doorbell would go on taking writes as message words.
    if (s->doorbell_state == DOORBELL_WRITE) {
        s->doorbell_state = DOORBELL_NONE;
        s->intr_status |= MPI_HIS_DOORBELL_INTERRUPT;
    }
    mptsas_update_interrupt(s);
}

void mptsas_turbo_reply(MPTSASState* s, uint32_t msgctx) {
    // This path uses no reply frame, so it needs just a free slot in reply_post.
    if (s->reply_post.full()) {
        mptsas_set_fault(s, MPI_IOCSTATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    // A context alone says the command succeeded; it never has the address bit.
    s->reply_post.put(msgctx);
    s->intr_status |= MPI_HIS_REPLY_MESSAGE_INTERRUPT;
    mptsas_update_interrupt(s);
}

/// The SCSI I/O reply of a request, with the fields it repeats.
std::vector<uint8_t> scsi_io_reply(std::span<const uint8_t> req) {
    // 36 bytes, the 9 words stored in byte 2. Statuses and counts start at zero, and the callers
    // set those that apply.
    std::vector<uint8_t> reply(36);
    reply[0] = req[0];
    reply[1] = req[1];
    reply[2] = 9;
    reply[3] = req[3];
    reply[4] = req[4];
    reply[5] = req[5];
    reply[7] = req[7];
    mpt_put(reply, 8, mpt_get(req, 8, 4), 4);
    return reply;
}

// ---- SCSI I/O ----

int mptsas_build_sgl(MPTSASState* s, MPTSASRequest* req, uint64_t addr) {
    // Reads the guest's list, which begins right after the 48-byte request at addr, into req->qsg.
    // Returns 0, or -EFAULT for a malformed or overlong list; the caller then destroys the request
    // together with the partial list.
    const uint32_t chain_offset = req->scsi_io[2];
    uint64_t left = mpt_get(req->scsi_io, 40, 4);
    // A chain offset counts 32-bit words from the start of its segment: an offset of 16 puts the
    // first chain element at addr + 64.
    uint64_t next_chain_addr = addr + 4 * uint64_t(chain_offset);
    uint32_t chain_offset_now = chain_offset;
    uint64_t sgaddr = addr + 48;
    sglist_init(&req->qsg, s, 4, pci_get_address_space(s));
    for (;;) {
        uint8_t word[4];
        pci_dma_read(s, sgaddr, word, 4);
        const uint32_t flags_and_length = mpt_get(word, 0, 4);
        const uint32_t flags = flags_and_length >> 24;
        const uint32_t length = flags_and_length & 0xffffff;
        // Within a segment just simple elements are accepted; a chain element is reached through
        // its offset. A zero length needs one of the end flags, so an empty list passes while a
        // pointless element in the middle does not.
        if ((flags & MPI_SGE_FLAGS_ELEMENT_MASK) != MPI_SGE_FLAGS_SIMPLE_ELEMENT ||
            (!length && !(flags & MPI_SGE_FLAGS_END_OF_LIST) && !(flags & MPI_SGE_FLAGS_END_OF_BUFFER))) {
            return -EFAULT;
        }
        // Clipping keeps the list from growing past the data length: with 1000 bytes left, a
        // 4096-byte element adds 1000.
        const uint64_t len = std::min<uint64_t>(length, left);
        if (!len) {
            break;  // Elements past the data length are not looked at.
        }
        uint64_t addr_sge = 0;
        if (flags & MPI_SGE_FLAGS_64_BIT_ADDRESSING) {
            uint8_t a[8];
            pci_dma_read(s, sgaddr + 4, a, 8);
            addr_sge = mpt_get(a, 0, 4) | uint64_t(mpt_get(a, 4, 4)) << 32;
            // 4 bytes of flags and length plus 8 of address; the 32-bit form takes 8 in total.
            sgaddr += 12;
        } else {
            uint8_t a[4];
            pci_dma_read(s, sgaddr + 4, a, 4);
            addr_sge = mpt_get(a, 0, 4);
            sgaddr += 8;
        }
        // A round uses up at least one byte of the data length, but with one-byte elements and a
        // length near 4 GiB a chain that leads back to itself could still run for billions of
        // rounds. This count ends it.
        if (req->qsg.count >= MPTSAS_MAX_SGL_ELEMENTS) {
            return -EFAULT;
        }
        sglist_append(&req->qsg, addr_sge, len);
        left -= len;
        if (flags & MPI_SGE_FLAGS_END_OF_LIST) {
            break;
        }
        if (flags & MPI_SGE_FLAGS_LAST_ELEMENT) {
            // A last element without a chain ends the list even if END_OF_LIST is missing. If the
            // list is too short, the caller notices by comparing qsg.size with the data length.
            if (!chain_offset_now) {
                break;
            }
            // The 12 bytes of the larger, 64-bit form are read before the flags are known; the
            // 32-bit form uses the first 8.
            uint8_t chain[12];
            pci_dma_read(s, next_chain_addr, chain, sizeof chain);
            const uint32_t chain_word = mpt_get(chain, 0, 4);
            if (((chain_word >> 24) & MPI_SGE_FLAGS_ELEMENT_MASK) != MPI_SGE_FLAGS_CHAIN_ELEMENT) {
                return -EFAULT;
            }
            if ((chain_word >> 24) & MPI_SGE_FLAGS_64_BIT_ADDRESSING) {
                sgaddr = mpt_get(chain, 4, 4) | uint64_t(mpt_get(chain, 8, 4)) << 32;
            } else {
                sgaddr = mpt_get(chain, 4, 4);
            }
            // Bits 16 to 23 give the place of the next chain element inside the segment just
            // entered, in words from its start. Zero means that this segment is the last.
            chain_offset_now = (chain_word >> 16) & 0xff;
            next_chain_addr = sgaddr + 4 * uint64_t(chain_offset_now);
        }
    }
    return 0;
}

// Returns 0 and the device, or an IOC status ready for the reply. Task management compares
// sdev->lun afterwards, as it needs an exact match of the LUN.
int mptsas_scsi_device_find(MPTSASState* s, int bus, int target, uint8_t lun, SCSIDevice** sdev) {
    if (bus != 0) {
        return MPI_IOCSTATUS_SCSI_INVALID_BUS;
    }
    // The limit is the one the guest set in IOC init; after realize or a hard reset it is
    // MPTSAS_NUM_PORTS.
    if (target >= s->max_devices) {
        return MPI_IOCSTATUS_SCSI_INVALID_TARGETID;
    }
    *sdev = scsi_device_find(&s->bus, bus, target, lun);
    return *sdev ? 0 : MPI_IOCSTATUS_SCSI_DEVICE_NOT_THERE;
}

// Starts one SCSI command from the request FIFO; addr is its place in guest memory, needed because
// the list follows it there. status stays 0 while the checks pass, and the first failure skips the
// later stages and leads to an error reply. An accepted command is answered by
// mptsas_command_complete or mptsas_request_cancelled.
void mptsas_process_scsi_io_request(MPTSASState* s, std::span<const uint8_t> scsi_io, uint64_t addr) {
    const uint32_t data_length = mpt_get(scsi_io, 40, 4);
    trace_mptsas_process_scsi_io_request(s, scsi_io[1], scsi_io[0], scsi_io[13], data_length);
    SCSIDevice* sdev = nullptr;
    int status = mptsas_scsi_device_find(s, scsi_io[1], scsi_io[0], scsi_io[13], &sdev);
    std::unique_ptr<MPTSASRequest> req;
    // Tested before the new request is made, since creating it raises the count: with 127 in
    // flight one more is taken, with 128 none.
    if (!status && s->outstanding >= MPTSAS_GLOBAL_CREDITS) {
        // More requests than the credits the IOC granted: this one is answered without being run.
        log_guest_error("mptsas: request 0x%x beyond the %u credits\n", mpt_get(scsi_io, 8, 4), MPTSAS_GLOBAL_CREDITS);
        status = MPI_IOCSTATUS_INSUFFICIENT_RESOURCES;
    }
    if (!status) {
        req = std::make_unique<MPTSASRequest>(s);
        std::memcpy(req->scsi_io, scsi_io.data(), sizeof req->scsi_io);
        if (mptsas_build_sgl(s, req.get(), addr)) {
            status = MPI_IOCSTATUS_INVALID_SGL;
        } else if (req->qsg.size < data_length) {
            // Elements were clipped to the data length, so the list can be equal or smaller.
            // Smaller means that the guest described too little memory.
            trace_mptsas_sgl_overflow(s, mpt_get(scsi_io, 8, 4), req->qsg.size, data_length);
            status = MPI_IOCSTATUS_INVALID_SGL;
        }
    }
    if (!status) {
        // The command field spans offsets 24 to 39. A larger length byte is cut to 16, or the
        // parser would read on into the data length at offset 40.
        const size_t cdb_len = std::min<size_t>(scsi_io[4], 16);
        // The SCSI request points to req from here on, but the unique_ptr still owns it until
        // release() below. On a mismatch its destructor therefore undoes both links.
        req->sreq = scsi_req_new(sdev, mpt_get(scsi_io, 8, 4), scsi_io[13], &scsi_io[24], cdb_len, req.get());
        const uint32_t dir = (mpt_get(scsi_io, 20, 4) >> 24) & 3;
        // What the command itself says is checked against what the guest declared. A command that
        // moves 4096 bytes with a declared length of 512 would run past the list.
        bool mismatch = req->sreq->cmd.xfer > data_length;
        // The declared directions are 0 for no data, 1 for to the device and 2 for from the
        // device. A command that moves no data also passes under 1 and 2.
        switch (dir) {
        case 0: mismatch |= req->sreq->cmd.mode != SCSI_XFER_NONE; break;
        case 1: mismatch |= req->sreq->cmd.mode == SCSI_XFER_FROM_DEV; break;
        case 2: mismatch |= req->sreq->cmd.mode == SCSI_XFER_TO_DEV; break;
        default: break;
        }
        if (mismatch) {
            trace_mptsas_scsi_overflow(s, mpt_get(scsi_io, 8, 4), long(req->sreq->cmd.xfer), int(data_length));
            status = MPI_IOCSTATUS_SCSI_DATA_OVERRUN;
        }
    }
    if (status) {
        // This returns the credit and drops the SCSI request if there is one. The reply is built
        // from scsi_io, the caller's buffer, and not from the copy destroyed here.
        req.reset();
        std::vector<uint8_t> reply = scsi_io_reply(scsi_io);
        reply[7] = 0;
        reply[13] = MPI_SCSI_STATE_NO_SCSI_STATUS;
        mpt_put(reply, 14, uint32_t(status), 2);
        mptsas_reply(s, reply);
        return;
    }
    // From here on the SCSI request owns it.
    SCSIRequest* sreq = req.release()->sreq;
    // The command may finish inside these calls and destroy the adapter's request, so nothing of
    // it is touched afterwards.
    if (scsi_req_enqueue(sreq)) {
        scsi_req_continue(sreq);
    }
}

void mptsas_command_complete(SCSIRequest* sreq, size_t resid) {
    // The pointer frees the adapter's request when the function returns, so its list, its SCSI
    // reference and its credit last until the reply has been sent.
    const std::unique_ptr<MPTSASRequest> req = mptsas_take_request(sreq);
    if (!req) {
        return;
    }
    MPTSASState* s = req->dev;
    uint8_t sense_buf[SCSI_SENSE_BUF_SIZE];
    trace_mptsas_command_complete(s, mpt_get(req->scsi_io, 8, 4), sreq->status, resid);
    // A negative length is treated as no sense data.
    const int sense_len = std::max(scsi_req_get_sense(sreq, sense_buf, sizeof sense_buf), 0);
    if (sense_len > 0) {
        // The high half of the address comes from IOC init and the low half from the request. The
        // request's byte 5 limits the write: with 18 there, no more than 18 bytes are stored.
        const uint64_t sense_addr = s->sense_buffer_high_addr | mpt_get(req->scsi_io, 44, 4);
        pci_dma_write(s, sense_addr, sense_buf, std::min<size_t>(size_t(sense_len), req->scsi_io[5]));
    }
    // Plain success is answered by the context alone. A bad status or a shortfall needs a full
    // reply, and so does an open doorbell handshake, which carries whole replies and not bare
    // contexts.
    if (sreq->status != GOOD || resid || s->doorbell_state == DOORBELL_WRITE) {
        std::vector<uint8_t> reply = scsi_io_reply(req->scsi_io);
        reply[12] = uint8_t(sreq->status);
        if (sreq->status == GOOD) {
            // The count is what was asked for less what was left: 4096 with a resid of 1024 gives
            // 3072, reported together with an underrun.
            mpt_put(reply, 20, mpt_get(req->scsi_io, 40, 4) - uint32_t(resid), 4);
            if (resid) {
                mpt_put(reply, 14, MPI_IOCSTATUS_SCSI_DATA_UNDERRUN, 2);
            }
        } else {
            reply[13] = MPI_SCSI_STATE_AUTOSENSE_VALID;
            mpt_put(reply, 24, uint32_t(sense_len), 4);
            mpt_put(reply, 14, MPI_IOCSTATUS_SCSI_DATA_UNDERRUN, 2);
        }
        mptsas_reply(s, reply);
    } else {
        mptsas_turbo_reply(s, mpt_get(req->scsi_io, 8, 4));
    }
}

// A cancelled I/O gets its own reply here, separate from the task management reply that
// mptsas_cancel_notify sends. A null request has been answered already.
void mptsas_request_cancelled(SCSIRequest* sreq) {
    const std::unique_ptr<MPTSASRequest> req = mptsas_take_request(sreq);
    if (!req) {
        return;
    }
    std::vector<uint8_t> reply = scsi_io_reply(req->scsi_io);
    reply[13] = MPI_SCSI_STATE_NO_SCSI_STATUS;
    mpt_put(reply, 14, MPI_IOCSTATUS_SCSI_TASK_TERMINATED, 2);
    mptsas_reply(req->dev, reply);
}

// The list stays the property of the adapter's request; the caller borrows it and must not keep it
// past completion.
SgList* mptsas_get_sg_list(SCSIRequest* sreq) {
    auto* req = static_cast<MPTSASRequest*>(sreq->hba_private);
    return req ? &req->qsg : nullptr;
}

// ---- Task management ----

/// A reply held by the device until `count` cancellations have ended.
MptsasCancelNotifier* mptsas_new_cancel_notifier(MPTSASState* s, std::span<const uint8_t> reply, uint32_t count) {
    // The cancellation callbacks keep the returned address, so the container must not move its
    // elements while others are added or removed. The stored reply doubles as the counter, with
    // the expected total at offset 16 and the finished count at offset 20.
    MptsasCancelNotifier& n = s->cancel_notifiers.emplace_back(MptsasCancelNotifier{s, {}});
    std::memcpy(n.reply, reply.data(), sizeof n.reply);
    mpt_put(n.reply, 16, count, 4);
    return &n;
}

// Runs once for a finished cancellation. With two victims the first call stores 1 and returns, and
// the second reaches 2 and posts the reply, in which the count at offset 20 stays for the guest.
void mptsas_cancel_notify(MptsasCancelNotifier* n) {
    uint32_t count = mpt_get(n->reply, 20, 4) + 1;
    mpt_put(n->reply, 20, count, 4);
    if (count == mpt_get(n->reply, 16, 4)) {
        // Offset 16 was borrowed for the total and has to be zero again before the guest sees the
        // reply.
        mpt_put(n->reply, 16, 0, 4);
        MPTSASState* s = n->s;
        mptsas_post_reply(s, n->reply);
        // The erase has to come after the post, since the reply lives inside the notifier; n is
        // invalid from here on.
        std::erase_if(s->cancel_notifiers, [n](const MptsasCancelNotifier& x) { return &x == n; });
    }
}

// The test of hba_private skips requests the adapter has already finished with, and lets callers
// use the pointer as an MPTSASRequest without a check of their own.
bool belongs_to(MPTSASState* s, SCSIRequest* r) { return r->bus == &s->bus && r->hba_private; }

// Cases that are settled at once break to the common reply at the end. An abort that finds work
// returns early, and its reply goes out when the last cancellation has ended. Both use
// mptsas_post_reply, which also closes a doorbell handshake.
void mptsas_process_scsi_task_mgmt(MPTSASState* s, std::span<const uint8_t> req) {
    uint8_t reply[24] = {};
    reply[0] = req[0];
    reply[1] = req[1];
    reply[2] = 6;
    reply[3] = req[3];
    reply[5] = req[5];
    mpt_put(reply, 8, mpt_get(req, 8, 4), 4);
    const uint8_t lun = req[13];
    SCSIDevice* sdev = nullptr;
    switch (req[5]) {
    case MPI_SCSITASKMGMT_TASKTYPE_ABORT_TASK:
    case MPI_SCSITASKMGMT_TASKTYPE_QUERY_TASK: {
        const int status = mptsas_scsi_device_find(s, req[1], req[0], lun, &sdev);
        if (status) {
            mpt_put(reply, 14, uint32_t(status), 2);
            break;
        }
        // A device with another LUN than the one asked for is reported in the response code of
        // byte 4, while the status at offset 14 stays zero.
        if (sdev->lun != lun) {
            reply[4] = MPI_SCSITASKMGMT_RSP_TM_INVALID_LUN;
            break;
        }
        // A task is named by the context its SCSI I/O request carried, which is compared with
        // bytes 8 to 11 of the saved copy.
        const uint32_t task_ctx = mpt_get(req, 48, 4);
        SCSIRequest* found = nullptr;
        for (SCSIRequest* r : sdev->requests) {
            if (belongs_to(s, r) && mpt_get(static_cast<MPTSASRequest*>(r->hba_private)->scsi_io, 8, 4) == task_ctx) {
                found = r;
                break;
            }
        }
        // A task that is no longer there leaves the codes of the reply at zero, for a query as
        // well as for an abort.
        if (!found) {
            break;
        }
        if (req[5] == MPI_SCSITASKMGMT_TASKTYPE_QUERY_TASK) {
            reply[4] = MPI_SCSITASKMGMT_RSP_TM_SUCCEEDED;
            break;
        }
        MptsasCancelNotifier* n = mptsas_new_cancel_notifier(s, reply, 1);
        scsi_req_cancel_async(found, {mptsas_cancel_notify, n});
        return;
    }
    case MPI_SCSITASKMGMT_TASKTYPE_ABRT_TASK_SET:
    case MPI_SCSITASKMGMT_TASKTYPE_CLEAR_TASK_SET: {
        const int status = mptsas_scsi_device_find(s, req[1], req[0], lun, &sdev);
        if (status) {
            mpt_put(reply, 14, uint32_t(status), 2);
            break;
        }
        if (sdev->lun != lun) {
            reply[4] = MPI_SCSITASKMGMT_RSP_TM_INVALID_LUN;
            break;
        }
        // Cancelling can take requests off sdev->requests, so they are collected before the first
        // one is cancelled, with a reference that keeps them valid until their turn. Requests
        // already being cancelled are left out of the count.
        std::vector<SCSIRequest*> victims;
        for (SCSIRequest* r : sdev->requests) {
            if (belongs_to(s, r) && !r->io_canceled) {
                victims.push_back(scsi_req_ref(r));
            }
        }
        if (victims.empty()) {
            break;
        }
        // The count is known before the first cancellation, which may end at once.
        MptsasCancelNotifier* n = mptsas_new_cancel_notifier(s, reply, uint32_t(victims.size()));
        for (SCSIRequest* r : victims) {
            scsi_req_cancel_async(r, {mptsas_cancel_notify, n});
            scsi_req_unref(r);
        }
        // The last cancellation may already have posted the reply and erased the notifier, so n
        // must not be used any more.
        return;
    }
    case MPI_SCSITASKMGMT_TASKTYPE_LOGICAL_UNIT_RESET: {
        const int status = mptsas_scsi_device_find(s, req[1], req[0], lun, &sdev);
        if (status) {
            mpt_put(reply, 14, uint32_t(status), 2);
            break;
        }
        if (sdev->lun != lun) {
            reply[4] = MPI_SCSITASKMGMT_RSP_TM_INVALID_LUN;
            break;
        }
        // The task reply is posted after this call, and so after the replies that the reset itself
        // may cause.
        device_cold_reset(sdev);
        break;
    }
    case MPI_SCSITASKMGMT_TASKTYPE_TARGET_RESET:
        if (req[1] != 0) {
            mpt_put(reply, 14, MPI_IOCSTATUS_SCSI_INVALID_BUS, 2);
        } else if (req[0] > s->max_devices) {
            mpt_put(reply, 14, MPI_IOCSTATUS_SCSI_INVALID_TARGETID, 2);
        } else {
            // Gathered first, so that a reset which changes the bus's children cannot disturb the
            // loop. Channel and id are compared but not the LUN, so a target is reset with its
            // LUNs.
            std::vector<Device*> targets;
            for (Device* dev : s->bus.children) {
                auto* d = SCSI_DEVICE(dev);
                if (d->channel == 0 && d->id == req[0]) {
                    targets.push_back(dev);
                }
            }
            for (Device* dev : targets) {
                device_cold_reset(dev);
            }
        }
        break;
    case MPI_SCSITASKMGMT_TASKTYPE_RESET_BUS: bus_cold_reset(&s->bus); break;
    default: reply[4] = MPI_SCSITASKMGMT_RSP_TM_NOT_SUPPORTED; break;
    }
    mptsas_post_reply(s, reply);
}

// ---- Control messages ----

void mptsas_process_ioc_init(MPTSASState* s, std::span<const uint8_t> req) {
    // Stores what later messages depend on: the frame size caps the replies, max_devices bounds
    // the target ids, and the two high halves complete the 32-bit addresses of frames, requests
    // and sense buffers.
    s->who_init = req[0];
    s->reply_frame_size = uint16_t(mpt_get(req, 12, 2));
    s->max_buses = req[6];
    // The field is one byte wide, so zero stands for 256.
    s->max_devices = req[5] ? req[5] : 256;
    s->host_mfa_high_addr = uint64_t(mpt_get(req, 16, 4)) << 32;
    s->sense_buffer_high_addr = uint64_t(mpt_get(req, 20, 4)) << 32;
    // Requests from the FIFO are served in the operational state alone, so this message has to
    // come by doorbell first. A fault is not lifted here; that takes a reset.
    if (s->state == MPI_IOC_STATE_READY) {
        s->state = MPI_IOC_STATE_OPERATIONAL;
    }
    uint8_t reply[20] = {};
    reply[0] = req[0];
    reply[2] = 5;
    reply[3] = req[3];
    reply[5] = req[5];
    reply[6] = req[6];
    mpt_put(reply, 8, mpt_get(req, 8, 4), 4);
    mptsas_reply(s, reply);
}

void mptsas_process_ioc_facts(MPTSASState* s, std::span<const uint8_t> req) {
    // 80 bytes, the 20 words of byte 2. The fields taken from the state show what IOC init stored
    // or, before it, the values left by the reset.
    uint8_t reply[80] = {};
    mpt_put(reply, 0, 0x0105, 2);
    reply[2] = 20;
    reply[3] = req[3];
    mpt_put(reply, 8, mpt_get(req, 8, 4), 4);
    reply[20] = 0x22;
    reply[21] = s->who_init;
    reply[22] = 13;
    mpt_put(reply, 24, 128, 2);
    mpt_put(reply, 26, 128, 2);
    mpt_put(reply, 30, 0x2102, 2);
    mpt_put(reply, 32, s->host_mfa_high_addr >> 32, 4);
    // The guest is told the same limit that mptsas_process_scsi_io_request enforces.
    mpt_put(reply, 36, MPTSAS_GLOBAL_CREDITS, 2);
    reply[38] = MPTSAS_NUM_PORTS;
    mpt_put(reply, 40, s->sense_buffer_high_addr >> 32, 4);
    mpt_put(reply, 44, s->reply_frame_size, 2);
    // 256 does not fit into the byte and becomes 0, the same coding as in IOC init.
    reply[46] = uint8_t(s->max_devices);
    reply[47] = uint8_t(s->max_buses);
    reply[56] = 0x00;
    reply[57] = 0x92;
    reply[58] = 0x32;
    reply[59] = 0x01;
    mptsas_reply(s, reply);
}

void mptsas_process_port_facts(MPTSASState* s, std::span<const uint8_t> req) {
    uint8_t reply[40] = {};
    reply[2] = 10;
    reply[3] = req[3];
    reply[6] = req[6];
    mpt_put(reply, 8, mpt_get(req, 8, 4), 4);
    // A port number out of range is still answered, with the type and limits left at zero.
    if (req[6] < MPTSAS_NUM_PORTS) {
        reply[21] = 0x30;
        mpt_put(reply, 22, MPTSAS_NUM_PORTS, 2);
        mpt_put(reply, 24, MPTSAS_NUM_PORTS, 2);
        mpt_put(reply, 26, 0x0009, 2);
    }
    mptsas_reply(s, reply);
}

void mptsas_process_port_enable(MPTSASState* s, std::span<const uint8_t> req) {
    // There is nothing to switch on, so the request succeeds at once and the port number is
    // echoed.
    uint8_t reply[20] = {};
    reply[2] = 5;
    reply[3] = req[3];
    reply[6] = req[6];
    mpt_put(reply, 8, mpt_get(req, 8, 4), 4);
    mptsas_reply(s, reply);
}

void mptsas_process_event_notification(MPTSASState* s, std::span<const uint8_t> req) {
    uint8_t reply[32] = {};
    mpt_put(reply, 0, 1, 2);
    reply[2] = 8;
    reply[3] = req[3];
    reply[7] = 0x80;
    mpt_put(reply, 8, mpt_get(req, 8, 4), 4);
    mpt_put(reply, 20, 0x0A, 4);
    // The last word repeats byte 0 of the request reduced to 0 or 1, so a value of 5 comes back as
    // 1.
    mpt_put(reply, 28, req[0] ? 1 : 0, 4);
    mptsas_reply(s, reply);
}

// Shared by the doorbell and the request FIFO. SCSI I/O is not dispatched here, because it needs
// the request's address in guest memory; sent by doorbell, it ends in the default case and faults
// the adapter. Handlers index req without a size check, up to byte 51 for task management.
void mptsas_process_message(MPTSASState* s, std::span<const uint8_t> req) {
    trace_mptsas_process_message(s, req[3], mpt_get(req, 8, 4));
    switch (req[3]) {
    case MPI_FUNCTION_SCSI_TASK_MGMT: mptsas_process_scsi_task_mgmt(s, req); break;
    case MPI_FUNCTION_IOC_INIT: mptsas_process_ioc_init(s, req); break;
    case MPI_FUNCTION_IOC_FACTS: mptsas_process_ioc_facts(s, req); break;
    case MPI_FUNCTION_CONFIG: mptsas_process_config(s, req); break;
    case MPI_FUNCTION_PORT_FACTS: mptsas_process_port_facts(s, req); break;
    case MPI_FUNCTION_PORT_ENABLE: mptsas_process_port_enable(s, req); break;
    case MPI_FUNCTION_EVENT_NOTIFICATION: mptsas_process_event_notification(s, req); break;
    default:
        trace_mptsas_unhandled_cmd(s, mpt_get(req, 8, 4), req[3]);
        mptsas_set_fault(s, MPI_IOCSTATUS_INVALID_FUNCTION);
        break;
    }
}

/// The doorbell message, as bytes of the words received so far (the rest zero).
void mptsas_process_doorbell_message(MPTSASState* s) {
    uint8_t msg[MPTSAS_DOORBELL_WORDS * 4];
    for (unsigned i = 0; i < MPTSAS_DOORBELL_WORDS; i++) {
        // Laying the words out as bytes gives the handlers the same layout as a request fetched
        // from guest memory.
        mpt_put(msg, 4 * i, s->doorbell_msg[i], 4);
    }
    mptsas_process_message(s, msg);
}

void mptsas_fetch_request(MPTSASState* s) {
    // The entry is the low half of the request's address; the register write cleared its two
    // lowest bits.
    const uint64_t addr = s->host_mfa_high_addr | s->request_post.get();
    // Zeroed, so what a shorter request does not bring reads as zero: port facts supplies 12 bytes
    // and the other 40 stay zero.
    uint8_t req[MPI_MAX_REQUEST] = {};
    pci_dma_read(s, addr, req, MPI_HEADER_SIZE);
    const uint8_t function = req[3];
    // The header has to be read first to learn the function; the table then gives the rest, for
    // example 44 - 12 = 32 bytes for IOC init. An unknown function is left at its header and later
    // faults the adapter.
    if (function < std::size(mpi_request_sizes)) {
        pci_dma_read(s, addr + MPI_HEADER_SIZE, req + MPI_HEADER_SIZE, mpi_request_sizes[function] - MPI_HEADER_SIZE);
    }
    if (function == MPI_FUNCTION_SCSI_IO_REQUEST) {
        mptsas_process_scsi_io_request(s, std::span<const uint8_t>(req, 48), addr);
    } else {
        mptsas_process_message(s, req);
    }
}

// Runs from the bottom half that a write to the request register schedules. Several writes may
// lead to one run, so it drains the FIFO. The state is checked here because the register write
// does not look at it.
void mptsas_fetch_requests(MPTSASState* s) {
    if ((s->state & MPI_IOC_STATE_MASK) != MPI_IOC_STATE_OPERATIONAL) {
        mptsas_set_fault(s, MPI_IOCSTATUS_INVALID_STATE);
        return;
    }
    while (!s->request_post.empty()) {
        mptsas_fetch_request(s);
    }
}

// ---- Resets ----

void mptsas_soft_reset(MPTSASState* s) {
    trace_mptsas_reset(s);
    const uint32_t save_mask = s->intr_mask;
    // Masking both sources lowers the interrupt line and keeps it down while the bus reset may
    // still end requests and post their replies. The guest's mask is put back afterwards.
    s->intr_mask = MPI_HIS_DOORBELL_INTERRUPT | MPI_HIS_REPLY_MESSAGE_INTERRUPT;
    mptsas_update_interrupt(s);
    bus_cold_reset(&s->bus);
    s->intr_status = 0;
    s->intr_mask = save_mask;
    // The FIFOs are emptied after the bus reset, since requests ended by it can still post
    // replies.
    s->reply_free.clear();
    s->reply_post.clear();
    s->request_post.clear();
    // A run left pending would find the adapter in the ready state and raise a fault.
    bh_cancel(s->request_bh);
    // Set last, because a reply posted during the bus reset can raise a fault when no frame is
    // free, and this overwrites it.
    s->state = MPI_IOC_STATE_READY;
}

void mptsas_hard_reset(MPTSASState* s) {
    mptsas_soft_reset(s);
    // This has to follow the soft reset, which restores the old mask. Together with the lines
    // below it discards what IOC init set, so the guest has to begin its setup again.
    s->intr_mask = MPI_HIS_DOORBELL_INTERRUPT | MPI_HIS_REPLY_MESSAGE_INTERRUPT;
    s->host_mfa_high_addr = 0;
    s->sense_buffer_high_addr = 0;
    s->reply_frame_size = 0;
    s->max_devices = MPTSAS_NUM_PORTS;
    s->max_buses = 1;
    // A handshake left half done would keep the doorbell deaf for ever.
    s->doorbell_state = DOORBELL_NONE;
    s->doorbell_idx = 0;
    s->doorbell_cnt = 0;
    s->doorbell_reply_idx = 0;
    s->doorbell_reply_size = 0;
}

void mptsas_reset(Device* dev) { mptsas_hard_reset(MPT_SAS(dev)); }

// ---- Registers ----

void mptsas_doorbell_write(MPTSASState* s, uint32_t val) {
    // During a handshake a write is the next word of the message, whatever its top byte says. The
    // word that reaches the announced count runs the message at once, and its reply moves the
    // doorbell out of the write state.
    if (s->doorbell_state == DOORBELL_WRITE) {
        if (s->doorbell_idx < s->doorbell_cnt) {
            s->doorbell_msg[s->doorbell_idx++] = val;
            if (s->doorbell_idx == s->doorbell_cnt) {
                mptsas_process_doorbell_message(s);
            }
        }
        return;
    }
    switch (val >> 24) {
    case MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET: mptsas_soft_reset(s); break;
    case MPI_FUNCTION_IO_UNIT_RESET: break;
    case MPI_FUNCTION_HANDSHAKE:
        s->doorbell_state = DOORBELL_WRITE;
        s->doorbell_idx = 0;
        // The number of words sits in bits 16 to 23: 0x420b0000 announces 11 words, the 44 bytes
        // of an IOC init.
        s->doorbell_cnt = int32_t((val >> 16) & 0xff);
        // Tells the guest that the handshake was accepted; it clears the bit by writing the
        // interrupt status register.
        s->intr_status |= MPI_HIS_DOORBELL_INTERRUPT;
        mptsas_update_interrupt(s);
        break;
    default: trace_mptsas_unhandled_doorbell_cmd(s, val); break;
    }
}

void mptsas_write_sequence_write(MPTSASState* s, uint32_t val) {
    static constexpr uint8_t sequence[5] = {0x4, 0xb, 0x2, 0x7, 0xd};
    if (s->diagnostic & MPI_DIAG_DRWE) {
        // Any write after the unlock locks it again.
        s->diagnostic &= ~MPI_DIAG_DRWE;
        s->diagnostic_idx = 0;
        return;
    }
    // The unlock takes five writes in order, judged by their low four bits. A wrong value starts
    // over and is not itself tried as the first key: after 4, b, 4 the next value expected is 4
    // again. The index thus stays between 0 and 4, which mptsas_post_load checks.
    if ((val & 0xf) == sequence[s->diagnostic_idx]) {
        s->diagnostic_idx++;
        if (s->diagnostic_idx == std::size(sequence)) {
            s->diagnostic |= MPI_DIAG_DRWE;
            s->diagnostic_idx = 0;
        }
    } else {
        s->diagnostic &= ~MPI_DIAG_DRWE;
        s->diagnostic_idx = 0;
    }
}

uint32_t mptsas_doorbell_read(MPTSASState* s) {
    // There is room for three bits of who_init, beside the state and the data in the low half.
    uint32_t ret = (uint32_t(s->who_init) << 24) & MPI_DOORBELL_WHO_INIT_MASK;
    ret |= s->state;
    switch (s->doorbell_state) {
    case DOORBELL_NONE: break;
    case DOORBELL_WRITE: ret |= MPI_DOORBELL_ACTIVE; break;
    case DOORBELL_READ:
        // The low half may hold a fault code, which must give way to the reply data. Reading has a
        // side effect: it moves to the next 16 bits, so a debugging read would lose data. Past the
        // end the low half reads as zero.
        ret &= ~0xffffu;
        ret |= MPI_DOORBELL_ACTIVE;
        if (s->doorbell_reply_idx < s->doorbell_reply_size) {
            ret |= s->doorbell_reply[s->doorbell_reply_idx++];
        }
        break;
    default: break;
    }
    return ret;
}

uint64_t mptsas_mmio_read(MPTSASState* s, hwaddr addr, unsigned) {
    uint32_t ret = 0;
    switch (addr & ~hwaddr(3)) {
    case MPI_DOORBELL_OFFSET: ret = mptsas_doorbell_read(s); break;
    case MPI_HOST_DIAGNOSTIC_OFFSET: ret = s->diagnostic; break;
    case MPI_HOST_INTERRUPT_STATUS_OFFSET: ret = s->intr_status; break;
    case MPI_HOST_INTERRUPT_MASK_OFFSET: ret = s->intr_mask; break;
    case MPI_REPLY_POST_FIFO_OFFSET:
        if (s->reply_post.empty()) {
            // Reading an empty FIFO is how the guest acknowledges the reply interrupt: it takes
            // replies until it gets 0xffffffff, and that read clears the bit. While replies
            // remain, the bit stays set.
            s->intr_status &= ~MPI_HIS_REPLY_MESSAGE_INTERRUPT;
            mptsas_update_interrupt(s);
            ret = 0xffffffff;
        } else {
            ret = s->reply_post.get();
        }
        break;
    default: trace_mptsas_mmio_unhandled_read(s, uint32_t(addr)); break;
    }
    trace_mptsas_mmio_read(s, uint32_t(addr), ret);
    return ret;
}

void mptsas_mmio_write(MPTSASState* s, hwaddr addr, uint64_t val64, unsigned) {
    const uint32_t val = uint32_t(val64);
    trace_mptsas_mmio_write(s, uint32_t(addr), val);
    switch (addr) {
    case MPI_DOORBELL_OFFSET: mptsas_doorbell_write(s, val); break;
    case MPI_WRITE_SEQUENCE_OFFSET: mptsas_write_sequence_write(s, val); break;
    case MPI_HOST_DIAGNOSTIC_OFFSET:
        // The other bits of the value are ignored.
        if (val & MPI_DIAG_RESET_ADAPTER) {
            mptsas_hard_reset(s);
        }
        break;
    case MPI_HOST_INTERRUPT_STATUS_OFFSET:
        // The write itself is the acknowledgement, and its value is not looked at. In the middle
        // of a reply it changes nothing, so the interrupt stays up until the guest has read the
        // whole reply.
        if (s->doorbell_state == DOORBELL_WRITE || s->doorbell_state == DOORBELL_NONE) {
            s->intr_status &= ~MPI_HIS_DOORBELL_INTERRUPT;
        } else if (s->doorbell_reply_idx == s->doorbell_reply_size) {
            // The whole reply has been read: the next acknowledgement clears the bit.
            s->doorbell_state = DOORBELL_NONE;
        }
        mptsas_update_interrupt(s);
        break;
    case MPI_HOST_INTERRUPT_MASK_OFFSET:
        // Bits outside the two sources are dropped, so writing 0xffffffff reads back as 9.
        s->intr_mask = val & (MPI_HIS_DOORBELL_INTERRUPT | MPI_HIS_REPLY_MESSAGE_INTERRUPT);
        mptsas_update_interrupt(s);
        break;
    case MPI_REQUEST_POST_FIFO_OFFSET:
        if (s->request_post.full()) {
            mptsas_set_fault(s, MPI_IOCSTATUS_INSUFFICIENT_RESOURCES);
        } else {
            // The request is queued here and run later by the bottom half, outside the register
            // access. Clearing the low two bits means that a request must start at a multiple of
            // four.
            s->request_post.put(val & ~uint32_t(0x03));
            bh_schedule(s->request_bh);
        }
        break;
    case MPI_REPLY_POST_FIFO_OFFSET:
        if (s->reply_free.full()) {
            mptsas_set_fault(s, MPI_IOCSTATUS_INSUFFICIENT_RESOURCES);
        } else {
            // An address for mptsas_post_reply to fill; frames are used in the order the guest
            // gave them.
            s->reply_free.put(val);
        }
        break;
    default: trace_mptsas_mmio_unhandled_write(s, uint32_t(addr), val); break;
    }
}

constexpr MemoryRegionOps mptsas_mmio_ops{
    .read = hook<mptsas_mmio_read>,
    .write = hook<mptsas_mmio_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// This region has no contents: reads give zero, and writes are traced and dropped.
uint64_t mptsas_diag_read(MPTSASState* s, hwaddr addr, unsigned) {
    trace_mptsas_diag_read(s, uint32_t(addr), 0);
    return 0;
}

void mptsas_diag_write(MPTSASState* s, hwaddr addr, uint64_t val, unsigned) {
    trace_mptsas_diag_write(s, uint32_t(addr), uint32_t(val));
}

constexpr MemoryRegionOps mptsas_diag_ops{
    .read = hook<mptsas_diag_read>,
    .write = hook<mptsas_diag_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// ---- Requests in the migration stream ----

void mptsas_save_request(ZOVAFile* f, SCSIRequest* sreq) {
    // The stream holds the 48 request bytes, the element count, then a base and a length for each
    // element. mptsas_load_request reads them in the same order, so the two must change together.
    auto* req = static_cast<MPTSASRequest*>(sreq->hba_private);
    zova_file_put_buffer(f, req->scsi_io);
    zova_file_put_be32(f, uint32_t(req->qsg.count));
    for (int i = 0; i < req->qsg.count; i++) {
        zova_file_put_be64(f, req->qsg.entries[size_t(i)].base);
        zova_file_put_be64(f, req->qsg.entries[size_t(i)].len);
    }
}

void* mptsas_load_request(ZOVAFile* f, SCSIRequest* sreq) {
    auto* s = MPT_SAS(static_cast<Device*>(sreq->bus->parent));
    // Creating the request takes a credit, which rebuilds s->outstanding after migration, as the
    // count is not among the saved fields. On the early return the destructor gives the credit
    // back.
    auto req = std::make_unique<MPTSASRequest>(s);
    zova_file_get_buffer(f, req->scsi_io);
    // A list that the adapter built has at most one element per byte of data, and no more than it walks.
    const uint32_t n = zova_file_get_be32(f);
    const uint32_t limit = std::min<uint32_t>(mpt_get(req->scsi_io, 40, 4), MPTSAS_MAX_SGL_ELEMENTS);
    // The count comes from the stream and is bounded before it is used: a request for 512 bytes
    // may have at most 512 elements.
    if (n > limit) {
        error_report_msg("mptsas: a saved request of %u bytes has %u list elements", mpt_get(req->scsi_io, 40, 4), n);
        return nullptr;
    }
    sglist_init(&req->qsg, s, int(std::min<uint32_t>(n, 1024)), pci_get_address_space(s));
    for (uint32_t i = 0; i < n; i++) {
        const uint64_t base = zova_file_get_be64(f);
        const uint64_t len = zova_file_get_be64(f);
        sglist_append(&req->qsg, base, len);
    }
    // The destructor drops a reference, so one has to be taken here, matching the one a new
    // request holds. The returned pointer is meant for hba_private, which then owns the object.
    scsi_req_ref(sreq);
    req->sreq = sreq;
    return req.release();
}

// ---- Device ----

constexpr SCSIBusInfo mptsas_scsi_info{
    .tcq = true,
    .max_channel = 0,
    .max_target = MPTSAS_NUM_PORTS,
    .max_lun = 1,
    .complete = mptsas_command_complete,
    .cancel = mptsas_request_cancelled,
    .get_sg_list = mptsas_get_sg_list,
    .save_request = mptsas_save_request,
    .load_request = mptsas_load_request,
};

void mptsas_scsi_realize(MPTSASState* s, Error** errp) {
    s->config[PCI_LATENCY_TIMER] = 0;
    s->config[PCI_INTERRUPT_PIN] = 1;
    if (s->msi != OnOffAuto::ON_OFF_AUTO_OFF) {
        LocalError err;
        const int ret = msi_init(s, 0, 1, true, false, err.out());
        // Any failure but "not supported" is a mistake of ours.
        assert(!ret || ret == -ENOTSUP);
        // With msi=on a lack of MSI support fails the realize; with the default, auto, the adapter
        // carries on with the interrupt pin.
        if (ret && s->msi == OnOffAuto::ON_OFF_AUTO_ON) {
            error_append_hint(err.out(), "You have to use msi=auto (default) or msi=off with this machine type.\n");
            err.forward(errp);
            return;
        }
        s->msi_in_use = ret == 0;
    }
    // The memory and I/O windows differ in size but share the register handlers, so the guest can
    // use either one.
    memory_region_init_with_ops(&s->mmio_io, s, &mptsas_mmio_ops, s, "mptsas-mmio", 0x4000);
    memory_region_init_with_ops(&s->port_io, s, &mptsas_mmio_ops, s, "mptsas-io", 256);
    memory_region_init_with_ops(&s->diag_io, s, &mptsas_diag_ops, s, "mptsas-diag", 0x10000);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->port_io);
    pci_register_bar(s, 1, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->mmio_io);
    pci_register_bar(s, 2, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->diag_io);
    if (!s->sas_addr) {
        // Bus, slot and function make the address distinct between adapters at different PCI
        // positions: bus 0, slot 5, function 0 gives 0x3525400000000500. An address set by the
        // user is kept.
        s->sas_addr = 0x3525400000000000ull | uint64_t(pci_dev_bus_num(s)) << 16 | uint64_t(PCI_SLOT(s->devfn)) << 8 |
                      uint64_t(PCI_FUNC(s->devfn));
    }
    s->max_devices = MPTSAS_NUM_PORTS;
    s->request_bh = main_loop_bh_create({mptsas_fetch_requests, s}, "mptsas_fetch_requests", &s->mem_reentrancy_guard);
    scsi_bus_init(&s->bus, sizeof(s->bus), s, &mptsas_scsi_info);
}

void mptsas_scsi_uninit(MPTSASState* s) {
    // Dropped before the rest, so that no queued request can be run on a device that is going
    // away.
    s->request_bh.reset();
    msi_uninit(s);
}

// ---- Migration ----

int mptsas_post_load(MPTSASState* s, int) {
    // These values come from the stream and are later used as indices into fixed arrays, so a bad
    // one fails the load. The unlock sequence has five entries, hence the limit of 4 for
    // diagnostic_idx.
    if (s->doorbell_idx > s->doorbell_cnt || s->doorbell_cnt > int(MPTSAS_DOORBELL_WORDS) || s->doorbell_idx < 0 ||
        s->doorbell_reply_idx > s->doorbell_reply_size || s->doorbell_reply_size > int(MPTSAS_DOORBELL_WORDS) ||
        s->doorbell_reply_idx < 0 || s->diagnostic_idx > 4) {
        return -EINVAL;
    }
    for (const MptsasFifo* fifo : {&s->request_post, &s->reply_post, &s->reply_free}) {
        // Just the range is checked here, not which of the two positions is the larger.
        if (fifo->head >= MPTSAS_FIFO_SIZE || fifo->tail >= MPTSAS_FIFO_SIZE) {
            return -EINVAL;
        }
    }
    return 0;
}

constexpr VMStateField mptsas_fields[] = {
    VMSTATE_PARENT(MPTSASState, PCIDevice, vmstate_pci_device),
    VMSTATE(MPTSASState, msi_in_use),
    VMSTATE(MPTSASState, state),
    VMSTATE(MPTSASState, who_init),
    VMSTATE(MPTSASState, doorbell_state),
    VMSTATE(MPTSASState, doorbell_msg),
    VMSTATE(MPTSASState, doorbell_idx),
    VMSTATE(MPTSASState, doorbell_cnt),
    VMSTATE(MPTSASState, doorbell_reply),
    VMSTATE(MPTSASState, doorbell_reply_idx),
    VMSTATE(MPTSASState, doorbell_reply_size),
    VMSTATE(MPTSASState, diagnostic),
    VMSTATE(MPTSASState, diagnostic_idx),
    VMSTATE(MPTSASState, intr_status),
    VMSTATE(MPTSASState, intr_mask),
    VMSTATE(MPTSASState, request_post.entries),
    VMSTATE(MPTSASState, request_post.head),
    VMSTATE(MPTSASState, request_post.tail),
    VMSTATE(MPTSASState, reply_post.entries),
    VMSTATE(MPTSASState, reply_post.head),
    VMSTATE(MPTSASState, reply_post.tail),
    VMSTATE(MPTSASState, reply_free.entries),
    VMSTATE(MPTSASState, reply_free.head),
    VMSTATE(MPTSASState, reply_free.tail),
    VMSTATE(MPTSASState, max_buses),
    VMSTATE(MPTSASState, max_devices),
    VMSTATE(MPTSASState, reply_frame_size),
    VMSTATE(MPTSASState, host_mfa_high_addr),
    VMSTATE(MPTSASState, sense_buffer_high_addr),
};

constexpr VMStateDescription vmstate_mptsas{
    .name = "mptsas",
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<mptsas_post_load>,
    .fields = mptsas_fields,
};

// A sas_address of 0 makes mptsas_scsi_realize derive one.
constexpr Property mptsas_properties[] = {
    PROPERTY(MPTSASState, sas_addr, "sas_address", 0),
    PROPERTY(MPTSASState, msi, "msi", OnOffAuto::ON_OFF_AUTO_AUTO),
};

// The ids set here are also what the IOC and manufacturing pages report, so the guest reads the
// same ones from both places.
void mptsas1068_class_init(PCIDeviceClass* pc) {
    pc->realize = hook<mptsas_scsi_realize>;
    pc->exit = hook<mptsas_scsi_uninit>;
    pc->romfile = nullptr;
    pc->vendor_id = PCI_VENDOR_ID_LSI_LOGIC;
    pc->device_id = PCI_DEVICE_ID_LSI_SAS1068;
    pc->subsystem_vendor_id = PCI_VENDOR_ID_LSI_LOGIC;
    pc->subsystem_id = 0x8000;
    pc->class_id = PCI_CLASS_STORAGE_SCSI;
    device_class_set_props(pc, mptsas_properties);
    pc->reset = mptsas_reset;
    pc->vmsd = &vmstate_mptsas;
    pc->categories |= DEVICE_CATEGORY_STORAGE;
    pc->desc = "LSI SAS 1068";
}

const TypeRegistration<MPTSASState, PCIDeviceClass> mptsas_type{{
    .name = TYPE_MPTSAS1068,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<mptsas1068_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace

// Sends a finished reply either through the doorbell or as a frame, judged by the doorbell state
// alone. Byte 2 must already hold the reply's length in 32-bit words, since both paths take the
// length from it.
void mptsas_reply(MPTSASState* s, std::span<uint8_t> reply) {
    if (s->doorbell_state == DOORBELL_WRITE) {
        // A message from the handshake is answered through it, 16 bits per read.
        s->doorbell_state = DOORBELL_READ;
        s->doorbell_reply_idx = 0;
        // Twice the length in words, because a read returns 16 bits: the 20 words of IOC facts
        // take 40 reads.
        s->doorbell_reply_size = std::min<int32_t>(2 * reply[2], int32_t(MPTSAS_DOORBELL_WORDS));
        std::fill(std::begin(s->doorbell_reply), std::end(s->doorbell_reply), 0);
        // The second condition stops at the real end of the reply, and entries past it stay zero
        // from the fill.
        for (int32_t i = 0; i < s->doorbell_reply_size && size_t(2 * i + 1) < reply.size(); i++) {
            s->doorbell_reply[i] = uint16_t(mpt_get(reply, size_t(2 * i), 2));
        }
        s->intr_status |= MPI_HIS_DOORBELL_INTERRUPT;
        mptsas_update_interrupt(s);
    } else {
        mptsas_post_reply(s, reply);
    }
}

}  // namespace zova
