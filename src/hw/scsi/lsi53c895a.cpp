// The LSI53C895A PCI SCSI controller: its byte-wide register file, interrupt logic, the queue of disconnected
// commands with their reselection, the data DMA and the SCSI bus hooks. The SCRIPTS processor that drives it
// is in its own file.

#include "hw/scsi/lsi53c895a.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/block/core/drive.h"
#include "hw/scsi/lsi53c895a_internal.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/device/reset.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(lsi_reset, "Reset");
ZOVA_TRACE_EVENT(lsi_reg_read, "Read reg %s 0x%x = 0x%02x");
ZOVA_TRACE_EVENT(lsi_reg_write, "Write reg %s 0x%x = 0x%02x");
ZOVA_TRACE_EVENT(lsi_awoken, "Woken by SIGP");
// SCSI status pairs are passed and printed with SIST1 first and SIST0 second, here and in the SCSI
// interrupt event, so the two bytes read as one value with the high byte in front.
ZOVA_TRACE_EVENT(lsi_update_irq, "Update IRQ level %d dstat 0x%02x sist 0x%02x0x%02x");
ZOVA_TRACE_EVENT(lsi_update_irq_disconnected, "Handled IRQs & disconnected, looking for pending processes");
ZOVA_TRACE_EVENT(lsi_script_scsi_interrupt, "SCSI Interrupt 0x%02x0x%02x prev 0x%02x0x%02x");
ZOVA_TRACE_EVENT(lsi_script_dma_interrupt, "DMA Interrupt 0x%x prev 0x%x");
ZOVA_TRACE_EVENT(lsi_bad_selection, "Selected absent target %u");
ZOVA_TRACE_EVENT(lsi_add_msg_byte, "MSG IN 0x%02x");
ZOVA_TRACE_EVENT(lsi_add_msg_byte_error, "MSG IN data too long");
ZOVA_TRACE_EVENT(lsi_reselect, "Reselected target %d");
ZOVA_TRACE_EVENT(lsi_queue_command, "Queueing tag=0x%x");
ZOVA_TRACE_EVENT(lsi_queue_req, "Queueing IO tag=0x%x");
ZOVA_TRACE_EVENT(lsi_queue_req_error, "Multiple IO pending for request %p");
ZOVA_TRACE_EVENT(lsi_transfer_data, "Data ready tag=0x%x len=%d");
ZOVA_TRACE_EVENT(lsi_do_dma, "DMA addr=0x%lx len=%d");
ZOVA_TRACE_EVENT(lsi_do_dma_unavailable, "DMA no data available");
ZOVA_TRACE_EVENT(lsi_command_complete, "Command complete status=%d");
ZOVA_TRACE_EVENT(lsi_bad_phase_jump, "Data phase mismatch jump to 0x%x");
ZOVA_TRACE_EVENT(lsi_bad_phase_interrupt, "Phase mismatch interrupt");
ZOVA_TRACE_EVENT(lsi_memcpy, "memcpy dest 0x%x src 0x%x count %d");

constexpr uint16_t PCI_VENDOR_ID_LSI_LOGIC = 0x1000;
constexpr uint16_t PCI_DEVICE_ID_LSI_53C895A = 0x0012;
constexpr uint16_t PCI_DEVICE_ID_LSI_53C810 = 0x0001;

inline constexpr ObjectCast<LSI53C895AState> LSI53C895A{TYPE_LSI53C895A};

// Indexed by byte offset, so each byte of a 32-bit register has its own entry: DSA0 sits at index
// 16, which is offset 0x10. The table ends with SCRATCHB3 at 0x5f and serves only traces and log
// messages; the register map further down carries its own row names.
constexpr const char* lsi_reg_names[0x60] = {
    "SCNTL0", "SCNTL1", "SCNTL2",    "SCNTL3",    "SCID",      "SXFER",     "SDID",   "GPREG",  "SFBR",   "SOCL",
    "SSID",   "SBCL",   "DSTAT",     "SSTAT0",    "SSTAT1",    "SSTAT2",    "DSA0",   "DSA1",   "DSA2",   "DSA3",
    "ISTAT0", "0x15",   "0x16",      "0x17",      "CTEST0",    "CTEST1",    "CTEST2", "CTEST3", "TEMP0",  "TEMP1",
    "TEMP2",  "TEMP3",  "DFIFO",     "CTEST4",    "CTEST5",    "CTEST6",    "DBC0",   "DBC1",   "DBC2",   "DCMD",
    "DNAD0",  "DNAD1",  "DNAD2",     "DNAD3",     "DSP0",      "DSP1",      "DSP2",   "DSP3",   "DSPS0",  "DSPS1",
    "DSPS2",  "DSPS3",  "SCRATCHA0", "SCRATCHA1", "SCRATCHA2", "SCRATCHA3", "DMODE",  "DIEN",   "SBR",    "DCNTL",
    "ADDER0", "ADDER1", "ADDER2",    "ADDER3",    "SIEN0",     "SIEN1",     "SIST0",  "SIST1",  "SLPAR",  "0x45",
    "MACNTL", "GPCNTL", "STIME0",    "STIME1",    "RESPID0",   "0x4b",      "STEST0", "STEST1", "STEST2", "STEST3",
    "SIDL0",  "0x51",   "0x52",      "0x53",      "SODL0",     "0x55",      "0x56",   "0x57",   "SBDL0",  "0x59",
    "0x5a",   "0x5b",   "SCRATCHB0", "SCRATCHB1", "SCRATCHB2", "SCRATCHB3",
};

const char* lsi_reg_name(int offset) {
    return offset >= 0 && offset < int(std::size(lsi_reg_names)) ? lsi_reg_names[offset] : "???";
}

}  // namespace

// Masks its argument itself, so a caller can pass a bare phase or a whole status byte that has the
// phase in its low bits.
const char* lsi_phase_name(int phase) {
    static constexpr const char* names[] = {"DOUT", "DIN", "CMD", "STATUS", "RSVOUT", "RSVIN", "MSGOUT", "MSGIN"};
    return names[phase & PHASE_MASK];
}

// Both halves must hold: the reselection interrupt is enabled in SIEN0, and SCID has at least one
// of bits 5 and 6 set. After a reset this is false twice over, as sien0 is 0 and scid is 7 (7 &
// 0x60 is 0). Where it is true, a disconnected command may take a free bus without a script
// waiting for it.
bool lsi_irq_on_rsl(const LSI53C895AState* s) { return (s->sien0 & LSI_SIST0_RSL) && (s->scid & 0x60); }

// ---- Guest memory ----

void lsi_mem_read(LSI53C895AState* s, uint64_t addr, void* buf, uint32_t len) {
    // The source side looks at SIOM and the destination side, in lsi_mem_write, at DIOM. The two
    // bits are independent, so one memory move can read from I/O space and write to memory, or the
    // reverse.
    if (s->dmode & LSI_DMODE_SIOM) {
        address_space_read_bytes(&s->pci_io_as, addr, MEMTXATTRS_UNSPECIFIED,
                                 std::span(static_cast<uint8_t*>(buf), len));
    } else {
        pci_dma_read(s, addr, buf, len);
    }
}

void lsi_mem_write(LSI53C895AState* s, uint64_t addr, const void* buf, uint32_t len) {
    if (s->dmode & LSI_DMODE_DIOM) {
        address_space_write(&s->pci_io_as, addr, MEMTXATTRS_UNSPECIFIED,
                            std::span(static_cast<const uint8_t*>(buf), len));
    } else {
        pci_dma_write(s, addr, buf, len);
    }
}

// Copies through a bounce buffer, since the two ends may lie in different address spaces. A count
// of 10000 goes as 4096, 4096 and 1808 bytes. Each chunk is read whole before it is written, but
// with overlapping ranges a later chunk reads what an earlier one has already stored.
void lsi_memcpy(LSI53C895AState* s, uint32_t dest, uint32_t src, uint32_t count) {
    trace_lsi_memcpy(dest, src, int(count));
    uint8_t buf[4096];
    // A move stops part way once its run has spent the map changes it may make; the run then ends as a runaway.
    while (count && !(s->script_active && lsi_map_budget_spent(s))) {
        const uint32_t n = std::min<uint32_t>(count, sizeof buf);
        lsi_mem_read(s, src, buf, n);
        lsi_mem_write(s, dest, buf, n);
        src += n;
        dest += n;
        count -= n;
    }
}

// ---- Interrupts and phases ----

void lsi_irq_update(LSI53C895AState* s) {
    // Derives the pending bits and the interrupt level afresh from the latched status, so it has
    // to be called after each change to dstat, sist0, sist1, the enable masks or INTF. DIP and SIP
    // follow the latched status alone; the masks decide only whether the line is raised. A guest
    // that polls with everything masked therefore still sees DIP or SIP.
    int level = 0;
    if (s->dstat) {
        s->istat0 |= LSI_ISTAT0_DIP;
        if (s->dstat & s->dien) {
            level = 1;
        }
    } else {
        s->istat0 &= ~LSI_ISTAT0_DIP;
    }
    if (s->sist0 || s->sist1) {
        s->istat0 |= LSI_ISTAT0_SIP;
        if ((s->sist0 & s->sien0) || (s->sist1 & s->sien1)) {
            level = 1;
        }
    } else {
        s->istat0 &= ~LSI_ISTAT0_SIP;
    }
    // The on-the-fly interrupt has no enable bit here: while INTF is set the line stays up,
    // whatever dien, sien0 and sien1 hold.
    if (s->istat0 & LSI_ISTAT0_INTF) {
        level = 1;
    }
    // last_level only keeps the trace quiet when nothing changed; the level is driven below on
    // each call regardless.
    if (level != s->last_level) {
        trace_lsi_update_irq(level, s->dstat, s->sist1, s->sist0);
        s->last_level = level;
    }
    // A connected external_irq line replaces the PCI interrupt rather than adding to it.
    if (s->external_irq) {
        zova_set_irq(s->external_irq, level);
    } else {
        pci_set_irq(s, level);
    }
    // With the line down, no current command and the bus free, a disconnected command that became
    // ready in the meantime gets its turn. This can re-enter the function: lsi_reselect raises
    // RSL, which calls back here, but by then s->current and the CON bit are set, so the nested
    // call stops at this test.
    if (!s->current && !level && lsi_irq_on_rsl(s) && !(s->scntl1 & LSI_SCNTL1_CON)) {
        trace_lsi_update_irq_disconnected();
        lsi_queue_reselect_pending(s);
    }
}

// Only clears the running flag. Script state such as dsp and waiting is left alone, so a later
// write to DSP or DCNTL can start the processor again from there.
void lsi_halt_script(LSI53C895AState* s) { s->istat1 &= ~LSI_ISTAT1_SRUN; }

// The new bits are added to those already latched, and they stay until the guest reads SIST0 or
// SIST1. A second event before that read merges with the first.
void lsi_scsi_interrupt(LSI53C895AState* s, int stat0, int stat1) {
    trace_lsi_script_scsi_interrupt(stat1, stat0, s->sist1, s->sist0);
    s->sist0 |= uint8_t(stat0);
    s->sist1 |= uint8_t(stat1);
    // Only selected, reselected, function complete, the handshake and the general purpose timers can be masked
    // off; a selection timeout is dealt with by the instructions that follow it.
    const int mask0 = s->sien0 | ~(LSI_SIST0_CMP | LSI_SIST0_SEL | LSI_SIST0_RSL);
    const int mask1 = (s->sien1 | ~(LSI_SIST1_GEN | LSI_SIST1_HTH)) & ~LSI_SIST1_STO;
    // Halting and raising the line are decided separately. With sien0 at 0, a latched RST still
    // stops the script because it is not maskable here, yet lsi_irq_update leaves the line down. A
    // latched RSL with sien0 at 0 does neither. The test looks at the accumulated status, so an
    // older bit that halts counts too.
    if ((s->sist0 & mask0) || (s->sist1 & mask1)) {
        lsi_halt_script(s);
    }
    lsi_irq_update(s);
}

// Unlike the SCSI side, this halts the script whatever the mask says: dien decides only whether
// the line rises.
void lsi_dma_interrupt(LSI53C895AState* s, int stat) {
    trace_lsi_script_dma_interrupt(stat, s->dstat);
    s->dstat |= uint8_t(stat);
    lsi_irq_update(s);
    lsi_halt_script(s);
}

// Keeps the phase the same in both registers that show it, and asserts REQ in sbcl alone. The
// phase is ORed in without masking, so the argument must have no bits outside PHASE_MASK.
void lsi_set_phase(LSI53C895AState* s, int phase) {
    s->sbcl = uint8_t((s->sbcl & ~PHASE_MASK) | phase | LSI_SBCL_REQ);
    s->sstat1 = uint8_t((s->sstat1 & ~PHASE_MASK) | phase);
}

// Changes only what the guest sees of the bus. The record in s->current is not touched; parking a
// command that will reselect later is the job of lsi_queue_command.
void lsi_disconnect(LSI53C895AState* s) {
    s->scntl1 &= ~LSI_SCNTL1_CON;
    s->sstat1 &= ~PHASE_MASK;
    s->sbcl = 0;
}

// A selection timeout is left out of the halting mask, so by itself it does not stop the script.
void lsi_bad_selection(LSI53C895AState* s, uint32_t id) {
    trace_lsi_bad_selection(id);
    lsi_scsi_interrupt(s, 0, LSI_SIST1_STO);
    lsi_disconnect(s);
}

void lsi_add_msg_byte(LSI53C895AState* s, uint8_t data) {
    // Bytes past the buffer are dropped and traced instead of stored. msg_len therefore never
    // exceeds LSI_MAX_MSGIN_LEN here, the same bound that lsi_post_load enforces on a restored
    // state.
    if (s->msg_len >= int(LSI_MAX_MSGIN_LEN)) {
        trace_lsi_add_msg_byte_error();
        return;
    }
    trace_lsi_add_msg_byte(data);
    s->msg[s->msg_len++] = data;
}

// ---- Queued commands and reselection ----

void lsi_reselect(LSI53C895AState* s, LSIRequest* p) {
    // Makes a queued command the current one and presents its message-in bytes. The caller
    // guarantees that no command is current and that p is in the queue. The record itself does not
    // move in memory, only its ownership does, so p stays valid to the end of the function.
    assert(!s->current);
    const auto it = std::find_if(s->queue.begin(), s->queue.end(),
                                 [p](const std::unique_ptr<LSIRequest>& q) { return q.get() == p; });
    assert(it != s->queue.end());
    // Ownership is taken before the erase; erasing first would destroy the record p points to.
    s->current = std::move(*it);
    s->queue.erase(it);
    // The tag packs the target in bits 8 to 11, the queue tag in the low byte, and a flag at
    // 0x10000 for tagged commands. Tag 0x10305 gives target 3, an SFBR of 1 << 3 = 0x08, and the
    // message bytes 0x80, 0x20, 0x05. Without the flag only 0x80 is sent.
    const int id = int((p->tag >> 8) & 0xf);
    // Such a record has no request any more, as lsi_command_complete cleared p->req. Nothing on
    // this path may touch it, and the status comes from the copy in the record.
    if (p->complete) {
        // Only the status is left to deliver; the record goes once it is read.
        s->ssid = uint8_t(id | LSI_SSID_VAL);
        if (!(s->dcntl & LSI_DCNTL_COM)) {
            s->sfbr = uint8_t(1 << (id & 0x7));
        }
        trace_lsi_reselect(id);
        s->scntl1 |= LSI_SCNTL1_CON;
        lsi_set_phase(s, PHASE_MI);
        s->msg_action = LSI_MSG_ACTION_STATUS;
        s->status = p->status;
        s->completion_state = LSI_COMMAND_COMPLETE;
        lsi_add_msg_byte(s, 0x80);
        if (p->tag & 0x10000) {
            lsi_add_msg_byte(s, 0x20);
            lsi_add_msg_byte(s, uint8_t(p->tag & 0xff));
        }
        // Raised last, when the command is current and its message is ready. lsi_irq_update checks
        // s->current and CON, so raising it earlier could start a second reselection inside this
        // one.
        if (lsi_irq_on_rsl(s)) {
            lsi_scsi_interrupt(s, LSI_SIST0_RSL, 0);
        }
        return;
    }
    s->ssid = uint8_t(id | LSI_SSID_VAL);
    if (!(s->dcntl & LSI_DCNTL_COM)) {
        s->sfbr = uint8_t(1 << (id & 0x7));
    }
    trace_lsi_reselect(id);
    s->scntl1 |= LSI_SCNTL1_CON;
    lsi_set_phase(s, PHASE_MI);
    // The direction comes from the record because the bus phase has just been set to message-in
    // and no longer tells it. lsi_queue_command saved it when the command was parked.
    s->msg_action = p->data_out ? LSI_MSG_ACTION_DOUT : LSI_MSG_ACTION_DIN;
    // The length that arrived while the command was off the bus becomes available to lsi_do_dma.
    // pending_len is not cleared here but when the command is queued again.
    p->dma_len = p->pending_len;
    lsi_add_msg_byte(s, 0x80);
    if (p->tag & 0x10000) {
        lsi_add_msg_byte(s, 0x20);
        lsi_add_msg_byte(s, uint8_t(p->tag & 0xff));
    }
    if (lsi_irq_on_rsl(s)) {
        lsi_scsi_interrupt(s, LSI_SIST0_RSL, 0);
    }
}

// Picks the first ready command in queue order, which is the order in which commands were parked.
// A command is ready when it has data waiting or has finished; one still working is passed over.
// Returns whether the bus was taken.
bool lsi_queue_reselect_pending(LSI53C895AState* s) {
    for (const auto& p : s->queue) {
        if (p->pending_len || p->complete) {
            lsi_reselect(s, p.get());
            // The loop must end here: lsi_reselect has erased an element of the queue, so the
            // iterator can no longer be used.
            return true;
        }
    }
    return false;
}

void lsi_drop_finished(LSI53C895AState* s) {
    // A record without a request is one that finished while disconnected. Its request is gone, so
    // no hook will come to free the record. Records that still have a request stay, since the
    // cancel and completion hooks look them up and assert that they exist.
    std::erase_if(s->queue, [](const std::unique_ptr<LSIRequest>& p) { return !p->req; });
    if (s->current && !s->current->req) {
        s->current.reset();
    }
}

void lsi_queue_command(LSI53C895AState* s) {
    // The raw pointer is fetched before ownership moves into the queue, since s->current is empty
    // after that. There must be a current command, and its data must be fully used up: dma_len is
    // not carried over a disconnection.
    LSIRequest* p = s->current.get();
    trace_lsi_queue_command(p->tag);
    assert(p->dma_len == 0);
    s->queue.push_back(std::move(s->current));
    // Zero means that no data is waiting, so the command is not reselected until lsi_transfer_data
    // stores a length here or the command completes.
    p->pending_len = 0;
    // Must be read while the bus still shows the data phase; lsi_disconnect wipes the phase bits.
    p->data_out = (s->sstat1 & PHASE_MASK) == PHASE_DO;
}

// ---- Data ----

void lsi_do_dma(LSI53C895AState* s, bool out) {
    // Moves as much as both sides allow between guest memory and the current request's buffer.
    // When the target has nothing ready, this returns without changing any state, and the transfer
    // is picked up from lsi_transfer_data once data arrives.
    if (!s->current || !s->current->dma_len) {
        trace_lsi_do_dma_unavailable();
        return;
    }
    LSIRequest* p = s->current.get();
    // The smaller side ends the step. With dbc 512 and dma_len 4096, 512 bytes move, dbc reaches 0
    // and 3584 bytes stay in the request for the next script move. With dbc 4096 and dma_len 512,
    // dbc is left at 3584 and the request is asked for more.
    const uint32_t count = std::min(s->dbc, p->dma_len);
    uint64_t addr = s->dnad;
    // dnad supplies the low 32 bits, and the first of these sources that applies supplies the high
    // ones: dnad64 when EN64TIBMV is set, then a non-zero dbms, then a non-zero sbms. With none of
    // them the address stays below 4 GiB.
    if (s->ccntl1 & LSI_CCNTL1_EN64TIBMV) {
        addr |= uint64_t(s->dnad64) << 32;
    } else if (s->dbms) {
        addr |= uint64_t(s->dbms) << 32;
    } else if (s->sbms) {
        addr |= uint64_t(s->sbms) << 32;
    }
    trace_lsi_do_dma(addr, int(count));
    // addr was computed above, so dnad can already advance here. dnad is 32 bits wide and wraps
    // without carrying into the high half.
    s->csbc += count;
    s->dnad += count;
    s->dbc -= count;
    // Fetched once for each piece of data the request offers. After a partial transfer the pointer
    // has been advanced and must be kept, or the same bytes would move again.
    if (!p->dma_buf) {
        p->dma_buf = scsi_req_get_buf(p->req);
    }
    if (out) {
        lsi_mem_read(s, addr, p->dma_buf, count);
    } else {
        lsi_mem_write(s, addr, p->dma_buf, count);
    }
    p->dma_len -= count;
    // The request's piece is used up, so its buffer pointer is forgotten before more is asked for.
    // If the completion hook runs inside scsi_req_continue, the record is already freed, so p must
    // not be used after the call. The script is not continued here, because the transfer and
    // completion hooks do that.
    if (p->dma_len == 0) {
        p->dma_buf = nullptr;
        scsi_req_continue(p->req);
    } else {
        p->dma_buf += count;
        lsi_continue_script(s);
    }
}

void lsi_continue_script(LSI53C895AState* s) {
    // A processor already inside its run goes on by itself once it sees it no longer waits.
    if (s->waiting == LSI_DMA_SCRIPTS || s->script_active) {
        s->waiting = LSI_NOWAIT;
        return;
    }
    s->waiting = LSI_NOWAIT;
    lsi_execute_script(s);
}

namespace {

// ---- Bus hooks ----

void lsi_transfer_data(SCSIRequest* req, uint32_t len) {
    // Called when a request has len bytes ready to move. Data for the command on the bus goes
    // straight to the script; data for a disconnected one is noted in pending_len and either
    // starts a reselection or waits for a later one.
    auto* s = static_cast<LSI53C895AState*>(static_cast<Device*>(req->bus->parent));
    auto* p = static_cast<LSIRequest*>(req->hba_private);
    assert(p);
    // The script need not be waiting for a reselection here: with the RSL interrupt enabled and
    // nobody connected, the target may take the bus on its own.
    const bool bus_free_for_rsl = lsi_irq_on_rsl(s) && !(s->scntl1 & LSI_SCNTL1_CON);
    if (s->waiting == LSI_WAIT_RESELECT || p != s->current.get() || bus_free_for_rsl) {
        if (p->pending_len) {
            trace_lsi_queue_req_error(p);
        }
        p->pending_len = len;
        // Without a script waiting for reselection, the bus may be taken only if no interrupt is
        // latched. Otherwise the data stays in pending_len, and lsi_irq_update starts the
        // reselection once the guest has read the status and the line has dropped.
        if (s->waiting != LSI_WAIT_RESELECT &&
            !(bus_free_for_rsl && !(s->istat0 & (LSI_ISTAT0_SIP | LSI_ISTAT0_DIP)))) {
            trace_lsi_queue_req(p->tag);
            return;
        }
        if (s->current.get() != p) {
            // Another command holds the bus: this one waits for its reselection.
            if (s->current) {
                trace_lsi_queue_req(p->tag);
                return;
            }
            lsi_reselect(s, p);
        }
    }
    // On each path that gets here, p is the current command. After a reselection the phase is
    // message-in, so out is false then.
    const bool out = (s->sstat1 & PHASE_MASK) == PHASE_DO;
    trace_lsi_transfer_data(p->tag, int(len));
    s->current->dma_len = len;
    s->completion_state = LSI_DATA_OFFERED;
    // The processor is not waiting for anything, so it finds the offered data by itself; resuming
    // it here would be wrong.
    if (s->waiting == LSI_NOWAIT) {
        return;
    }
    // After a reselection, or with no byte count left, there is no block move to complete and the
    // script just goes on. A non-zero dbc means a data move stalled for lack of data, and it is
    // finished directly.
    if (s->waiting == LSI_WAIT_RESELECT || s->dbc == 0) {
        lsi_continue_script(s);
    } else {
        lsi_do_dma(s, out);
    }
}

void lsi_request_free(LSI53C895AState* s, LSIRequest* p) {
    // Destroys the record wherever it is owned, as the current command or in the queue. It does
    // not release the request; callers drop that reference themselves, after clearing hba_private.
    if (p == s->current.get()) {
        s->current.reset();
        return;
    }
    const auto it = std::find_if(s->queue.begin(), s->queue.end(),
                                 [p](const std::unique_ptr<LSIRequest>& q) { return q.get() == p; });
    assert(it != s->queue.end());
    s->queue.erase(it);
}

void lsi_command_complete(SCSIRequest* req, size_t) {
    // Called when a request ends. For the command on the bus, the status is published, a data move
    // cut short is turned into a phase mismatch, and the script goes on in the status phase. A
    // command that ended off the bus keeps its status for a reselection.
    auto* s = static_cast<LSI53C895AState*>(static_cast<Device*>(req->bus->parent));
    // Read now because the phase is set to status further down, while the mismatch jump still
    // needs the direction.
    const bool out = (s->sstat1 & PHASE_MASK) == PHASE_DO;
    trace_lsi_command_complete(req->status);
    if (auto* p = static_cast<LSIRequest*>(req->hba_private); p && p != s->current.get()) {
        // Ended while disconnected (a failed read): the status waits in the command's record, not on whatever
        // holds the bus, until the target reselects to deliver it.
        p->complete = true;
        p->status = req->status;
        // Both links are cut, so the record has no request and the request no record. The empty
        // req is also what marks the record for lsi_drop_finished if a reset comes before its
        // reselection.
        p->req = nullptr;
        req->hba_private = nullptr;
        scsi_req_unref(req);
        // The bus is taken. The record stays queued with complete set, and
        // lsi_queue_reselect_pending will find it.
        if (s->current) {
            return;
        }
        if (s->waiting == LSI_WAIT_RESELECT) {
            lsi_reselect(s, p);
            // A script that was waiting for a reselection has to be resumed. On the branch below
            // none is waiting, and the RSL interrupt tells the guest instead.
            lsi_continue_script(s);
        } else if (lsi_irq_on_rsl(s) && !(s->scntl1 & LSI_SCNTL1_CON) &&
                   !(s->istat0 & (LSI_ISTAT0_SIP | LSI_ISTAT0_DIP))) {
            lsi_reselect(s, p);
        }
        return;
    }
    s->status = req->status;
    s->completion_state = LSI_COMMAND_COMPLETE;
    if (s->waiting && s->dbc != 0) {
        // The script expected more data than the command had.
        if (s->ccntl0 & LSI_CCNTL0_ENPMJ) {
            // With PMJCTL set, the direction picks the address: pmjad1 for data out, pmjad2 for
            // data in. Otherwise the WSR bit does: pmjad2 when it is set, pmjad1 when clear.
            if (s->ccntl0 & LSI_CCNTL0_PMJCTL) {
                s->dsp = out ? s->pmjad1 : s->pmjad2;
            } else {
                s->dsp = (s->scntl2 & LSI_SCNTL2_WSR) ? s->pmjad2 : s->pmjad1;
            }
            trace_lsi_bad_phase_jump(s->dsp);
        } else {
            trace_lsi_bad_phase_interrupt();
            lsi_scsi_interrupt(s, LSI_SIST0_MA, 0);
            lsi_halt_script(s);
        }
    }
    // Comes after the mismatch handling, so the script continues at its new dsp with the status
    // phase already visible.
    lsi_set_phase(s, PHASE_ST);
    auto* p = static_cast<LSIRequest*>(req->hba_private);
    if (p && p == s->current.get()) {
        // The link is cleared before the record is destroyed, so the request never points at freed
        // memory. The status was copied to s->status above, as the request may not outlive the
        // release of this reference.
        req->hba_private = nullptr;
        lsi_request_free(s, p);
        scsi_req_unref(req);
    }
    lsi_continue_script(s);
}

void lsi_request_dropped(SCSIRequest* req) {
    // The cancel hook. A bus reset relies on it: it frees the records of cancelled commands, which
    // is why lsi_soft_reset can assert an empty queue afterwards.
    auto* s = static_cast<LSI53C895AState*>(static_cast<Device*>(req->bus->parent));
    auto* p = static_cast<LSIRequest*>(req->hba_private);
    req->hba_private = nullptr;
    if (p) {
        lsi_request_free(s, p);
    }
    scsi_req_unref(req);
}

// ---- Register file ----
//
// Every register is reached a byte at a time: a row of the map is a byte register, or the bytes of a 32-bit one
// (`count` 4), whose byte a row's index picks. Registers that ignore writes without a word have every bit
// read-only, and the map says nothing of such a write.

constexpr hwaddr LSI_DSP = 0x2c;
constexpr BitField LSI_SDID_ID{0, 4};
constexpr BitField LSI_SSID_ID{0, 4};
constexpr BitField LSI_CTEST2_CIO{3};
constexpr uint8_t LSI_CTEST2_FIXED = 0x11;  ///< DDIR and DACK read as set.
constexpr uint8_t LSI_CTEST2_SIGP = 0x40;
constexpr BitField LSI_CTEST3_KEPT{0, 4};
constexpr BitField LSI_CTEST4_FBL{0, 3};
constexpr BitField LSI_CTEST5_INCREMENT{6, 2};
constexpr BitField LSI_STIME1_GEN{0, 4};
constexpr BitField LSI_STEST2_LOW_LEVEL{0};
constexpr uint8_t LSI_STEST3_FIFO_TEST = 0x41;
constexpr uint8_t LSI_SSTAT2_SDP_HIGH = 0x02;  ///< Read while not connected.
constexpr uint8_t LSI_ISTAT0_KEPT = 0x0f;      ///< Set by the chip, kept by writes.

/// Byte `index % 4` of the 32-bit member, or of the array's element `First + index / 4`.
template <auto Member, unsigned First = 0>
constexpr RegisterField<LSI53C895AState> lsi_word_bytes{
    .get = [](LSI53C895AState* s, unsigned index) -> uint32_t {
        // A member that is an array is indexed by word, one that is not is used directly. For
        // scratch with First 1, index 6 picks scratch[2] and its byte 2, that is bits 16 to 23.
        uint32_t word;
        if constexpr (std::is_array_v<std::remove_reference_t<decltype(s->*Member)>>) {
            word = (s->*Member)[First + index / 4];
        } else {
            word = s->*Member;
        }
        return uint8_t(word >> (8 * (index % 4)));
    },
    .set =
        [](LSI53C895AState* s, unsigned index, uint32_t value) {
            uint32_t* word;
            if constexpr (std::is_array_v<std::remove_reference_t<decltype(s->*Member)>>) {
                word = &(s->*Member)[First + index / 4];
            } else {
                word = &(s->*Member);
            }
            // Replaces one byte and keeps the other three. Writing 0xAA at index 1 of 0x11223344
            // shifts by 8 and gives 0x1122AA44.
            const unsigned shift = 8 * (index % 4);
            *word = (*word & ~(0xffu << shift)) | (uint32_t(uint8_t(value)) << shift);
        },
};

// bytes need not be 4: DBC uses 3, because the fourth byte at 0x27 is DCMD, and a run of
// consecutive words uses a larger count.
constexpr RegisterRow<LSI53C895AState> lsi_word_row(hwaddr offset, const char* name,
                                                    RegisterField<LSI53C895AState> field, unsigned bytes = 4) {
    return {.offset = offset, .name = name, .field = field, .count = bytes};
}

constexpr uint32_t LSI_IGNORED = ~uint32_t{0};

void lsi_scntl0_written(LSI53C895AState*, hwaddr, uint32_t, uint32_t value) {
    if (value & LSI_SCNTL0_START) {
        log_unimp("lsi_scsi: Start sequence not implemented\n");
    }
}

void lsi_scntl1_written(LSI53C895AState* s, hwaddr, uint32_t, uint32_t value) {
    if (value & LSI_SCNTL1_IARB) {
        log_unimp("lsi_scsi: Immediate Arbritration not implemented\n");
    }
    if (value & LSI_SCNTL1_RST) {
        // Acts only when the bit goes from clear to set. The RST bit in sstat0 remembers that the
        // reset line is held, so writing SCNTL1 again with RST still set does not reset the bus
        // twice. A write with RST clear releases it and arms the next reset.
        if (!(s->sstat0 & LSI_SSTAT0_RST)) {
            // Every target clears its task set: the commands in progress are cancelled, and those that finished
            // while disconnected no longer reselect with their status.
            bus_cold_reset(&s->bus);
            lsi_drop_finished(s);
            s->sstat0 |= LSI_SSTAT0_RST;
            lsi_scsi_interrupt(s, LSI_SIST0_RST, 0);
        }
    } else {
        s->sstat0 &= ~LSI_SSTAT0_RST;
    }
}

void lsi_sdid_written(LSI53C895AState* s, hwaddr, uint32_t, uint32_t value) {
    if ((s->ssid & LSI_SSID_VAL) && LSI_SDID_ID.get(value) != LSI_SSID_ID.get(s->ssid)) {
        log_guest_error("lsi_scsi: Destination ID does not match SSID\n");
    }
}

// The row has no field behind it, so this hook is what gets the written byte into the state.
void lsi_sfbr_written(LSI53C895AState* s, hwaddr, uint32_t, uint32_t value) { s->sfbr = uint8_t(value); }

// Reading DMA status clears it, unless an interrupt-on-the-fly is pending.
uint32_t lsi_dstat_read(LSI53C895AState* s, hwaddr, uint32_t) {
    // DFE is added to the returned value only and is never latched, so it does not count as a
    // pending interrupt in lsi_irq_update. The value is taken before the clearing below.
    const uint32_t ret = s->dstat | LSI_DSTAT_DFE;
    if (!(s->istat0 & LSI_ISTAT0_INTF)) {
        s->dstat = 0;
    }
    lsi_irq_update(s);
    return ret;
}

uint32_t lsi_sstat2_read(LSI53C895AState* s, hwaddr, uint32_t) {
    return (s->scntl1 & LSI_SCNTL1_CON) ? 0 : LSI_SSTAT2_SDP_HIGH;
}

void lsi_istat0_written(LSI53C895AState* s, hwaddr, uint32_t, uint32_t value) {
    // The requests in one write are served in this order, and reset comes last because it clears
    // the registers the earlier steps work on, istat0 included.
    if (value & LSI_ISTAT0_ABRT) {
        lsi_dma_interrupt(s, LSI_DSTAT_ABRT);
    }
    if (value & LSI_ISTAT0_INTF) {
        // INTF is cleared by writing a one to it.
        s->istat0 &= ~LSI_ISTAT0_INTF;
        lsi_irq_update(s);
    }
    if (s->waiting == LSI_WAIT_RESELECT && (value & LSI_ISTAT0_SIGP)) {
        trace_lsi_awoken();
        s->waiting = LSI_NOWAIT;
        // dnad holds the address where the script goes on when a signal, rather than a target,
        // ends its wait for reselection. waiting is cleared first, so the new run does not look as
        // if it were still waiting.
        s->dsp = s->dnad;
        lsi_execute_script(s);
    }
    if (value & LSI_ISTAT0_SRST) {
        device_cold_reset(s);
    }
}

// Reading CTEST2 takes the signal the processor was given.
uint32_t lsi_ctest2_read(LSI53C895AState* s, hwaddr, uint32_t value) {
    // After a reset this reads as 0x11. With a signal pending the first read gives 0x51 and the
    // next one 0x11 again, since the read consumes SIGP.
    value |= LSI_CTEST2_FIXED;
    if (s->istat0 & LSI_ISTAT0_SIGP) {
        s->istat0 &= ~LSI_ISTAT0_SIGP;
        value |= LSI_CTEST2_SIGP;
    }
    return value;
}

void lsi_ctest4_written(LSI53C895AState*, hwaddr, uint32_t, uint32_t value) {
    if (LSI_CTEST4_FBL.get(value)) {
        log_unimp("lsi_scsi: Unimplemented CTEST4-FBL 0x%x\n", value);
    }
}

void lsi_ctest5_written(LSI53C895AState*, hwaddr, uint32_t, uint32_t value) {
    if (LSI_CTEST5_INCREMENT.get(value)) {
        log_unimp("lsi_scsi: CTEST5 DMA increment not implemented\n");
    }
}

// The last byte of DSP starts the processor, unless it is stepped by hand or already running.
void lsi_dsp_written(LSI53C895AState* s, hwaddr offset, uint32_t, uint32_t) {
    // That byte is at 0x2f, so the lower three must be in place before it is written. The register
    // regions handle one byte at a time, so a 32-bit guest write reaches this hook as four byte
    // writes, and only the one to 0x2f starts a run.
    if ((offset & 0xff) == LSI_DSP + 3 && !(s->dmode & LSI_DMODE_MAN) && !(s->istat1 & LSI_ISTAT1_SRUN)) {
        lsi_execute_script(s);
    }
}

// A status that is already latched raises the line as soon as its enable bit is set, and masking
// it lowers the line again, without any new event.
void lsi_irq_mask_written(LSI53C895AState* s, hwaddr, uint32_t, uint32_t) { lsi_irq_update(s); }

void lsi_dcntl_written(LSI53C895AState* s, hwaddr, uint32_t, uint32_t value) {
    // STD is masked out of the stored dcntl, so it acts as a trigger rather than a mode: each
    // write that has it set starts a run unless one is in progress.
    if ((value & LSI_DCNTL_STD) && !(s->istat1 & LSI_ISTAT1_SRUN)) {
        lsi_execute_script(s);
    }
}

// Reading a SCSI interrupt status clears it.
uint32_t lsi_sist0_read(LSI53C895AState* s, hwaddr, uint32_t) {
    // The value is saved and the register cleared before lsi_irq_update, because that call may let
    // a waiting target reselect and latch RSL anew. Clearing afterwards would lose that interrupt.
    const uint32_t ret = s->sist0;
    s->sist0 = 0;
    lsi_irq_update(s);
    return ret;
}

uint32_t lsi_sist1_read(LSI53C895AState* s, hwaddr, uint32_t) {
    const uint32_t ret = s->sist1;
    s->sist1 = 0;
    lsi_irq_update(s);
    return ret;
}

void lsi_stime1_written(LSI53C895AState* s, hwaddr, uint32_t, uint32_t value) {
    if (LSI_STIME1_GEN.get(value)) {
        log_unimp("lsi_scsi: General purpose timer not implemented\n");
        // The timer fires at once: a driver waiting for it gets its interrupt.
        lsi_scsi_interrupt(s, 0, LSI_SIST1_GEN);
    }
}

void lsi_stest2_written(LSI53C895AState*, hwaddr, uint32_t, uint32_t value) {
    if (LSI_STEST2_LOW_LEVEL.get(value)) {
        log_unimp("lsi_scsi: Low level mode not implemented\n");
    }
}

void lsi_stest3_written(LSI53C895AState*, hwaddr, uint32_t, uint32_t value) {
    if (value & LSI_STEST3_FIFO_TEST) {
        log_unimp("lsi_scsi: SCSI FIFO test mode not implemented\n");
    }
}

// The message byte the target sends, while it is in the message-in phase.
uint32_t lsi_sbdl_read(LSI53C895AState* s, hwaddr, uint32_t) {
    // Only looks at the first byte; the message is not consumed by reading it here.
    return (s->sstat1 & PHASE_MASK) == PHASE_MI && s->msg_len > 0 ? s->msg[0] : 0;
}

// One row for each register or run of words. SCRATCHB covers 68 bytes from 0x5c up to MMRS at
// 0xa0, which are scratch[1] to scratch[17], while SCRATCHA at 0x34 is scratch[0]. Rows without a
// field get their value from a reset constant or a read hook, and bits that must not be stored are
// left out of the mask.
constexpr RegisterRow<LSI53C895AState> lsi_rows[] = {
    {.offset = 0x00,
     .name = "SCNTL0",
     .field = register_field<&LSI53C895AState::scntl0>,
     .post_write = lsi_scntl0_written},
    {.offset = 0x01,
     .name = "SCNTL1",
     .field = register_field<&LSI53C895AState::scntl1>,
     .mask = uint8_t(~LSI_SCNTL1_SST),
     .post_write = lsi_scntl1_written},
    {.offset = 0x02,
     .name = "SCNTL2",
     .field = register_field<&LSI53C895AState::scntl2>,
     .mask = uint8_t(~(LSI_SCNTL2_WSR | LSI_SCNTL2_WSS))},
    {.offset = 0x03, .name = "SCNTL3", .field = register_field<&LSI53C895AState::scntl3>},
    {.offset = 0x04, .name = "SCID", .field = register_field<&LSI53C895AState::scid>},
    {.offset = 0x05, .name = "SXFER", .field = register_field<&LSI53C895AState::sxfer>},
    {.offset = 0x06,
     .name = "SDID",
     .field = register_field<&LSI53C895AState::sdid>,
     .mask = uint32_t(LSI_SDID_ID.mask()),
     .post_write = lsi_sdid_written},
    {.offset = 0x07, .name = "GPREG", .reset = 0x7f},
    // SFBR reads 0, whatever the processor left in it.
    {.offset = 0x08, .name = "SFBR", .post_write = lsi_sfbr_written},
    {.offset = 0x09, .name = "SOCL", .field = register_field<&LSI53C895AState::socl>, .no_write = true},
    {.offset = 0x0a, .name = "SSID", .field = register_field<&LSI53C895AState::ssid>, .ro = LSI_IGNORED},
    {.offset = 0x0b, .name = "SBCL", .field = register_field<&LSI53C895AState::sbcl>, .ro = LSI_IGNORED},
    {.offset = 0x0c, .name = "DSTAT", .ro = LSI_IGNORED, .post_read = lsi_dstat_read},
    {.offset = 0x0d, .name = "SSTAT0", .field = register_field<&LSI53C895AState::sstat0>, .ro = LSI_IGNORED},
    {.offset = 0x0e, .name = "SSTAT1", .field = register_field<&LSI53C895AState::sstat1>, .ro = LSI_IGNORED},
    {.offset = 0x0f, .name = "SSTAT2", .ro = LSI_IGNORED, .post_read = lsi_sstat2_read},
    lsi_word_row(0x10, "DSA", lsi_word_bytes<&LSI53C895AState::dsa>),
    {.offset = 0x14,
     .name = "ISTAT0",
     .field = register_field<&LSI53C895AState::istat0>,
     .ro = LSI_ISTAT0_KEPT,
     .post_write = lsi_istat0_written},
    {.offset = 0x15, .name = "ISTAT1", .field = register_field<&LSI53C895AState::istat1>, .no_write = true},
    {.offset = 0x16, .name = "MBOX0", .field = register_field<&LSI53C895AState::mbox0>},
    {.offset = 0x17, .name = "MBOX1", .field = register_field<&LSI53C895AState::mbox1>},
    {.offset = 0x18, .name = "CTEST0", .reset = 0xff},
    {.offset = 0x19, .name = "CTEST1", .no_write = true},
    {.offset = 0x1a,
     .name = "CTEST2",
     .field = register_field<&LSI53C895AState::ctest2>,
     .mask = uint32_t(LSI_CTEST2_CIO.mask()),
     .post_read = lsi_ctest2_read},
    {.offset = 0x1b,
     .name = "CTEST3",
     .field = register_field<&LSI53C895AState::ctest3>,
     .mask = uint32_t(LSI_CTEST3_KEPT.mask())},
    lsi_word_row(0x1c, "TEMP", lsi_word_bytes<&LSI53C895AState::temp>),
    {.offset = 0x20, .name = "DFIFO", .field = register_field<&LSI53C895AState::dfifo>, .no_write = true},
    {.offset = 0x21,
     .name = "CTEST4",
     .field = register_field<&LSI53C895AState::ctest4>,
     .post_write = lsi_ctest4_written},
    {.offset = 0x22,
     .name = "CTEST5",
     .field = register_field<&LSI53C895AState::ctest5>,
     .post_write = lsi_ctest5_written},
    {.offset = 0x23, .name = "CTEST6", .no_write = true},
    lsi_word_row(0x24, "DBC", lsi_word_bytes<&LSI53C895AState::dbc>, 3),
    {.offset = 0x27, .name = "DCMD", .field = register_field<&LSI53C895AState::dcmd>, .no_write = true},
    lsi_word_row(0x28, "DNAD", lsi_word_bytes<&LSI53C895AState::dnad>),
    {.offset = LSI_DSP,
     .name = "DSP",
     .field = lsi_word_bytes<&LSI53C895AState::dsp>,
     .count = 4,
     .post_write = lsi_dsp_written},
    lsi_word_row(0x30, "DSPS", lsi_word_bytes<&LSI53C895AState::dsps>),
    lsi_word_row(0x34, "SCRATCHA", lsi_word_bytes<&LSI53C895AState::scratch, 0>),
    {.offset = 0x38, .name = "DMODE", .field = register_field<&LSI53C895AState::dmode>},
    {.offset = 0x39,
     .name = "DIEN",
     .field = register_field<&LSI53C895AState::dien>,
     .post_write = lsi_irq_mask_written},
    {.offset = 0x3a, .name = "SBR", .field = register_field<&LSI53C895AState::sbr>},
    {.offset = 0x3b,
     .name = "DCNTL",
     .field = register_field<&LSI53C895AState::dcntl>,
     .mask = uint8_t(~(LSI_DCNTL_STD | LSI_DCNTL_IRQD)),
     .post_write = lsi_dcntl_written},
    {.offset = 0x3c, .name = "ADDER", .field = lsi_word_bytes<&LSI53C895AState::adder>, .count = 4, .no_write = true},
    {.offset = 0x40,
     .name = "SIEN0",
     .field = register_field<&LSI53C895AState::sien0>,
     .post_write = lsi_irq_mask_written},
    {.offset = 0x41,
     .name = "SIEN1",
     .field = register_field<&LSI53C895AState::sien1>,
     .post_write = lsi_irq_mask_written},
    {.offset = 0x42, .name = "SIST0", .no_write = true, .post_read = lsi_sist0_read},
    {.offset = 0x43, .name = "SIST1", .no_write = true, .post_read = lsi_sist1_read},
    {.offset = 0x46, .name = "MACNTL", .reset = 0x0f, .no_write = true},
    {.offset = 0x47, .name = "GPCNTL", .reset = 0x0f},
    {.offset = 0x48, .name = "STIME0", .field = register_field<&LSI53C895AState::stime0>},
    {.offset = 0x49, .name = "STIME1", .no_read = true, .post_write = lsi_stime1_written},
    {.offset = 0x4a, .name = "RESPID0", .field = register_field<&LSI53C895AState::respid0>},
    {.offset = 0x4b, .name = "RESPID1", .field = register_field<&LSI53C895AState::respid1>},
    {.offset = 0x4d, .name = "STEST1", .field = register_field<&LSI53C895AState::stest1>},
    {.offset = 0x4e,
     .name = "STEST2",
     .field = register_field<&LSI53C895AState::stest2>,
     .post_write = lsi_stest2_written},
    {.offset = 0x4f,
     .name = "STEST3",
     .field = register_field<&LSI53C895AState::stest3>,
     .post_write = lsi_stest3_written},
    {.offset = 0x50, .name = "SIDL", .field = register_field<&LSI53C895AState::sidl>, .no_write = true},
    {.offset = 0x52, .name = "STEST4", .reset = 0xe0, .no_write = true},
    {.offset = 0x56, .name = "CCNTL0", .field = register_field<&LSI53C895AState::ccntl0>},
    {.offset = 0x57, .name = "CCNTL1", .field = register_field<&LSI53C895AState::ccntl1>},
    {.offset = 0x58, .name = "SBDL", .no_write = true, .post_read = lsi_sbdl_read},
    {.offset = 0x59, .name = "SBDL1", .no_write = true},
    lsi_word_row(0x5c, "SCRATCHB", lsi_word_bytes<&LSI53C895AState::scratch, 1>, 4 * 17),
    lsi_word_row(0xa0, "MMRS", lsi_word_bytes<&LSI53C895AState::mmrs>),
    lsi_word_row(0xa4, "MMWS", lsi_word_bytes<&LSI53C895AState::mmws>),
    lsi_word_row(0xa8, "SFS", lsi_word_bytes<&LSI53C895AState::sfs>),
    lsi_word_row(0xac, "DRS", lsi_word_bytes<&LSI53C895AState::drs>),
    lsi_word_row(0xb0, "SBMS", lsi_word_bytes<&LSI53C895AState::sbms>),
    lsi_word_row(0xb4, "DBMS", lsi_word_bytes<&LSI53C895AState::dbms>),
    lsi_word_row(0xb8, "DNAD64", lsi_word_bytes<&LSI53C895AState::dnad64>),
    lsi_word_row(0xc0, "PMJAD1", lsi_word_bytes<&LSI53C895AState::pmjad1>),
    lsi_word_row(0xc4, "PMJAD2", lsi_word_bytes<&LSI53C895AState::pmjad2>),
    lsi_word_row(0xc8, "RBC", lsi_word_bytes<&LSI53C895AState::rbc>),
    lsi_word_row(0xcc, "UA", lsi_word_bytes<&LSI53C895AState::ua>),
    lsi_word_row(0xd4, "IA", lsi_word_bytes<&LSI53C895AState::ia>),
    lsi_word_row(0xd8, "SBC", lsi_word_bytes<&LSI53C895AState::sbc>),
    lsi_word_row(0xdc, "CSBC", lsi_word_bytes<&LSI53C895AState::csbc>),
};
static_assert(register_rows_valid(lsi_rows, 1));

void lsi_log_invalid_read(const char*, hwaddr offset, bool) {
    log_guest_error("lsi_scsi: invalid read from reg %s %x\n", lsi_reg_name(int(offset)), int(offset));
}

void lsi_log_invalid_write(const char*, hwaddr offset, uint32_t val) {
    log_guest_error("lsi_scsi: invalid write to reg %s %x (0x%02x)\n", lsi_reg_name(int(offset)), int(offset), val);
}

// Deliberately empty: it takes the reports of writes to read-only bits, which for this chip are
// ordinary and not worth a guest error.
void lsi_log_ignored_write(const char*, hwaddr, uint32_t) {}

constexpr RegisterMap<LSI53C895AState> lsi_map{
    .rows = lsi_rows,
    .step = 1,
    .bad_read_value = 0xff,
    .log_bad_offset = lsi_log_invalid_read,
    .log_bad_write = lsi_log_invalid_write,
    .log_read_only = lsi_log_ignored_write,
};

}  // namespace

// A read can change state: DSTAT, SIST0 and SIST1 clear their interrupts and CTEST2 takes the
// signal. It must not be called just to inspect a register.
uint8_t lsi_reg_readb(LSI53C895AState* s, int offset) {
    const uint8_t ret = uint8_t(register_map_read(lsi_map, s, hwaddr(offset), 1));
    trace_lsi_reg_read(lsi_reg_name(offset), offset, ret);
    return ret;
}

void lsi_reg_store(LSI53C895AState* s, int offset, uint8_t val) {
    // Traced before the write takes effect, because the write may run a whole script or reset the
    // device, and those traces then follow their cause.
    trace_lsi_reg_write(lsi_reg_name(offset), offset, val);
    register_map_write(lsi_map, s, hwaddr(offset), val, 1);
}

namespace {

// ---- Regions ----

uint64_t lsi_mmio_read(LSI53C895AState* s, hwaddr addr, unsigned) { return lsi_reg_readb(s, int(addr & 0xff)); }

void lsi_mmio_write(LSI53C895AState* s, hwaddr addr, uint64_t val, unsigned) {
    lsi_reg_store(s, int(addr & 0xff), uint8_t(val));
}

constexpr MemoryRegionOps lsi_mmio_ops{
    .read = hook<lsi_mmio_read>,
    .write = hook<lsi_mmio_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

constexpr MemoryRegionOps lsi_io_ops{
    .read = hook<lsi_mmio_read>,
    .write = hook<lsi_mmio_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

uint64_t lsi_ram_read(LSI53C895AState* s, hwaddr addr, unsigned size) {
    uint64_t value = 0;
    // Bytes are put together lowest address first, whatever the host's byte order: 0x78 followed
    // by 0x56 reads as 0x5678. An access that runs past the end of the RAM reads zero there, and
    // lsi_ram_write drops those bytes.
    for (unsigned i = 0; i < size && addr + i < LSI_SCRIPT_RAM_SIZE; i++) {
        value |= uint64_t(s->script_ram[addr + i]) << (8 * i);
    }
    return value;
}

void lsi_ram_write(LSI53C895AState* s, hwaddr addr, uint64_t val, unsigned size) {
    for (unsigned i = 0; i < size && addr + i < LSI_SCRIPT_RAM_SIZE; i++) {
        s->script_ram[addr + i] = uint8_t(val >> (8 * i));
    }
}

constexpr MemoryRegionOps lsi_ram_ops{
    .read = hook<lsi_ram_read>,
    .write = hook<lsi_ram_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// ---- Device ----

void lsi_soft_reset(LSI53C895AState* s) {
    // Puts the registers back to their power-on values and drops leftover records. The contents of
    // the script RAM, sfbr and adder are not touched.
    trace_lsi_reset();
    s->carry = 0;
    s->msg_action = LSI_MSG_ACTION_COMMAND;
    s->msg_len = 0;
    s->waiting = LSI_NOWAIT;
    s->dsa = 0;
    s->dnad = 0;
    s->dbc = 0;
    s->temp = 0;
    std::fill(std::begin(s->scratch), std::end(s->scratch), 0);
    s->istat0 = 0;
    s->istat1 = 0;
    s->dcmd = 0x40;
    s->dstat = 0;
    s->dien = 0;
    s->sist0 = 0;
    s->sist1 = 0;
    s->sien0 = 0;
    s->sien1 = 0;
    s->mbox0 = 0;
    s->mbox1 = 0;
    s->dfifo = 0;
    s->ctest2 = 0x01;
    s->ctest3 = 0;
    s->ctest4 = 0;
    s->ctest5 = 0;
    s->ccntl0 = 0;
    s->ccntl1 = 0;
    s->dsp = 0;
    s->dsps = 0;
    s->dmode = 0;
    s->dcntl = 0;
    s->scntl0 = 0xc0;
    s->scntl1 = 0;
    s->scntl2 = 0;
    s->scntl3 = 0;
    s->sstat0 = 0;
    s->sstat1 = 0;
    // Leaves bits 5 and 6 clear, so lsi_irq_on_rsl stays false until the driver enables
    // reselection.
    s->scid = 7;
    s->sxfer = 0;
    s->socl = 0;
    s->sdid = 0;
    s->ssid = 0;
    s->sbcl = 0;
    s->stest1 = 0;
    s->stest2 = 0;
    s->stest3 = 0;
    s->sidl = 0;
    s->stime0 = 0;
    s->respid0 = 0x80;
    s->respid1 = 0;
    s->mmrs = 0;
    s->mmws = 0;
    s->sfs = 0;
    s->drs = 0;
    s->sbms = 0;
    s->dbms = 0;
    s->dnad64 = 0;
    s->pmjad1 = 0;
    s->pmjad2 = 0;
    s->rbc = 0;
    s->ua = 0;
    s->ia = 0;
    s->sbc = 0;
    s->csbc = 0;
    s->sbr = 0;
    // The bus, which resets first, has cancelled every command; those that ended while disconnected and were
    // never reselected go now.
    lsi_drop_finished(s);
    assert(s->queue.empty());
    assert(!s->current);
}

void lsi_scsi_reset(Device* dev) { lsi_soft_reset(LSI53C895A(dev)); }

// The three hooks are how the bus reports back: data ready, command ended, command cancelled.
// Target numbers stop at 7, which fits the one-bit-per-target value that lsi_reselect puts in
// SFBR.
constexpr SCSIBusInfo lsi_scsi_info{
    .tcq = 1,
    .max_channel = 0,
    .max_target = 7,
    .max_lun = 0,
    .transfer_data = lsi_transfer_data,
    .complete = lsi_command_complete,
    .cancel = lsi_request_dropped,
};

void lsi_scsi_realize(LSI53C895AState* s, Error**) {
    s->config[PCI_LATENCY_TIMER] = 0xff;
    s->config[PCI_INTERRUPT_PIN] = 1;
    memory_region_init_with_ops(&s->mmio_io, s, &lsi_mmio_ops, s, "lsi-mmio", 0x400);
    memory_region_init_with_ops(&s->ram_io, s, &lsi_ram_ops, s, "lsi-ram", LSI_SCRIPT_RAM_SIZE);
    // The processor fetches its instructions from this RAM through its own DMA.
    s->ram_io.disable_reentrancy_guard = true;
    memory_region_init_with_ops(&s->io_io, s, &lsi_io_ops, s, "lsi-io", 256);
    // A separate address space over the PCI I/O region, used for script moves whose DMODE bits
    // select I/O. It is torn down in lsi_scsi_exit.
    address_space_setup(&s->pci_io_as, pci_address_space_io(s), "lsi-pci-io");
    // Optional: as long as nothing is connected, lsi_irq_update uses the PCI interrupt pin.
    zdev_init_gpio_out(s, &s->external_irq, 1);
    // The registers are reachable twice, through I/O space in BAR 0 and through memory in BAR 1.
    // BAR 2 is the script RAM.
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->io_io);
    pci_register_bar(s, 1, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->mmio_io);
    pci_register_bar(s, 2, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->ram_io);
    s->queue.clear();
    scsi_bus_init(&s->bus, sizeof(s->bus), s, &lsi_scsi_info);
}

void lsi_scsi_exit(LSI53C895AState* s) { address_space_teardown(&s->pci_io_as); }

// ---- Migration ----

int lsi_pre_save(LSI53C895AState* s) {
    // The record cannot describe commands in flight.
    if (!s->queue.empty() || (s->current && (s->current->dma_len || s->current->dma_buf))) {
        return -EBUSY;
    }
    return 0;
}

int lsi_post_load(LSI53C895AState* s, int) {
    // msg_len is used as an index into msg, so a value from the stream has to be in range before
    // anything uses it. A length equal to the maximum is valid and means a full buffer.
    if (s->msg_len < 0 || s->msg_len > int(LSI_MAX_MSGIN_LEN)) {
        return -EINVAL;
    }
    // The range check relies on LSI_MSG_ACTION_COMMAND being the lowest action and
    // LSI_MSG_ACTION_STATUS the highest; a new action has to stay between them or move the bounds.
    if (s->msg_action < LSI_MSG_ACTION_COMMAND || s->msg_action > LSI_MSG_ACTION_STATUS) {
        return -EINVAL;
    }
    return 0;
}

// The order of the entries is the order in the stream, so existing ones must not be moved. sbcl is
// present only from version 1 on, which lets version 0 streams still load. Queued commands have no
// entry, which is why lsi_pre_save refuses while there are any.
constexpr VMStateField lsi_fields[] = {
    VMSTATE_PARENT(LSI53C895AState, PCIDevice, vmstate_pci_device),
    VMSTATE(LSI53C895AState, carry),
    VMSTATE(LSI53C895AState, status),
    VMSTATE(LSI53C895AState, msg_action),
    VMSTATE(LSI53C895AState, msg_len),
    VMSTATE_BUFFER(LSI53C895AState, msg),
    VMSTATE(LSI53C895AState, waiting),
    VMSTATE(LSI53C895AState, dsa),
    VMSTATE(LSI53C895AState, temp),
    VMSTATE(LSI53C895AState, dnad),
    VMSTATE(LSI53C895AState, dbc),
    VMSTATE(LSI53C895AState, istat0),
    VMSTATE(LSI53C895AState, istat1),
    VMSTATE(LSI53C895AState, dcmd),
    VMSTATE(LSI53C895AState, dstat),
    VMSTATE(LSI53C895AState, dien),
    VMSTATE(LSI53C895AState, sist0),
    VMSTATE(LSI53C895AState, sist1),
    VMSTATE(LSI53C895AState, sien0),
    VMSTATE(LSI53C895AState, sien1),
    VMSTATE(LSI53C895AState, mbox0),
    VMSTATE(LSI53C895AState, mbox1),
    VMSTATE(LSI53C895AState, dfifo),
    VMSTATE(LSI53C895AState, ctest2),
    VMSTATE(LSI53C895AState, ctest3),
    VMSTATE(LSI53C895AState, ctest4),
    VMSTATE(LSI53C895AState, ctest5),
    VMSTATE(LSI53C895AState, ccntl0),
    VMSTATE(LSI53C895AState, ccntl1),
    VMSTATE(LSI53C895AState, dsp),
    VMSTATE(LSI53C895AState, dsps),
    VMSTATE(LSI53C895AState, dmode),
    VMSTATE(LSI53C895AState, dcntl),
    VMSTATE(LSI53C895AState, scntl0),
    VMSTATE(LSI53C895AState, scntl1),
    VMSTATE(LSI53C895AState, scntl2),
    VMSTATE(LSI53C895AState, scntl3),
    VMSTATE(LSI53C895AState, sstat0),
    VMSTATE(LSI53C895AState, sstat1),
    VMSTATE(LSI53C895AState, scid),
    VMSTATE(LSI53C895AState, sxfer),
    VMSTATE(LSI53C895AState, socl),
    VMSTATE(LSI53C895AState, sdid),
    VMSTATE(LSI53C895AState, ssid),
    VMSTATE(LSI53C895AState, sfbr),
    VMSTATE(LSI53C895AState, stest1),
    VMSTATE(LSI53C895AState, stest2),
    VMSTATE(LSI53C895AState, stest3),
    VMSTATE(LSI53C895AState, sidl),
    VMSTATE(LSI53C895AState, stime0),
    VMSTATE(LSI53C895AState, respid0),
    VMSTATE(LSI53C895AState, respid1),
    VMSTATE(LSI53C895AState, sbcl).since(1),
    VMSTATE(LSI53C895AState, mmrs),
    VMSTATE(LSI53C895AState, mmws),
    VMSTATE(LSI53C895AState, sfs),
    VMSTATE(LSI53C895AState, drs),
    VMSTATE(LSI53C895AState, sbms),
    VMSTATE(LSI53C895AState, dbms),
    VMSTATE(LSI53C895AState, dnad64),
    VMSTATE(LSI53C895AState, pmjad1),
    VMSTATE(LSI53C895AState, pmjad2),
    VMSTATE(LSI53C895AState, rbc),
    VMSTATE(LSI53C895AState, ua),
    VMSTATE(LSI53C895AState, ia),
    VMSTATE(LSI53C895AState, sbc),
    VMSTATE(LSI53C895AState, csbc),
    VMSTATE(LSI53C895AState, scratch),
    VMSTATE(LSI53C895AState, sbr),
    VMSTATE_BUFFER(LSI53C895AState, script_ram),
};

constexpr VMStateDescription vmstate_lsi_scsi{
    .name = "lsiscsi",
    .version_id = 1,
    .minimum_version_id = 0,
    .post_load = hook<lsi_post_load>,
    .pre_save = hook<lsi_pre_save>,
    .fields = lsi_fields,
};

void lsi_class_init(PCIDeviceClass* k) {
    k->realize = hook<lsi_scsi_realize>;
    k->exit = hook<lsi_scsi_exit>;
    k->vendor_id = PCI_VENDOR_ID_LSI_LOGIC;
    k->device_id = PCI_DEVICE_ID_LSI_53C895A;
    k->class_id = PCI_CLASS_STORAGE_SCSI;
    k->subsystem_id = 0x1000;
    k->reset = lsi_scsi_reset;
    k->vmsd = &vmstate_lsi_scsi;
    k->categories |= DEVICE_CATEGORY_STORAGE;
}

// Only the PCI device ID differs; the rest comes from the 53C895A type, which is registered as the
// parent.
void lsi53c810_class_init(PCIDeviceClass* k) { k->device_id = PCI_DEVICE_ID_LSI_53C810; }

const TypeRegistration<LSI53C895AState, PCIDeviceClass> lsi_type{{
    .name = TYPE_LSI53C895A,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<lsi_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

const TypeRegistration<LSI53C895AState, PCIDeviceClass> lsi53c810_type{{
    .name = TYPE_LSI53C810,
    .parent = TYPE_LSI53C895A,
    .class_init = hook<lsi53c810_class_init>,
}};

}  // namespace

void lsi_attach_legacy_drives(PCIDevice* dev) { scsi_bus_legacy_handle_cmdline(&LSI53C895A(dev)->bus); }

}  // namespace zova
