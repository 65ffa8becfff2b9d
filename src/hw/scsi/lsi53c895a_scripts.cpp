// The SCRIPTS processor of the LSI53C895A: fetches the driver's instructions from guest memory at DSP and runs
// them, moving commands, data, status and messages in the bus phase the target asks for. It runs inside the
// register write or the bus hook that starts it, and a run is cut off after a fixed number of instructions.

#include <cstring>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/log.h"
#include "hw/scsi/lsi53c895a_internal.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(lsi_execute_script, "SCRIPTS dsp=0x%x opcode 0x%x arg 0x%x");
ZOVA_TRACE_EVENT(lsi_execute_script_stop, "SCRIPTS execution stopped");
ZOVA_TRACE_EVENT(lsi_execute_script_blockmove_delayed, "Delayed select timeout");
ZOVA_TRACE_EVENT(lsi_execute_script_blockmove_badphase, "Wrong phase got %s expected %s");
ZOVA_TRACE_EVENT(lsi_execute_script_io_alreadyreselected, "Already reselected, jumping to alternative address");
ZOVA_TRACE_EVENT(lsi_execute_script_io_selected, "Selected target %d%s");
ZOVA_TRACE_EVENT(lsi_execute_script_io_disconnect, "Wait Disconnect");
// Each %s is one flag of the instruction, passed as its name with a leading space or as an empty
// string, so a Set of ATN and CC prints "Set ATN CC".
ZOVA_TRACE_EVENT(lsi_execute_script_io_set, "Set%s%s%s%s");
ZOVA_TRACE_EVENT(lsi_execute_script_io_clear, "Clear%s%s%s");
ZOVA_TRACE_EVENT(lsi_execute_script_io_opcode, "%s reg 0x%x %s data8=0x%02x sfbr=0x%02x%s");
ZOVA_TRACE_EVENT(lsi_execute_script_tc_nop, "NOP");
ZOVA_TRACE_EVENT(lsi_execute_script_tc_delayedselect_timeout, "Delayed select timeout");
ZOVA_TRACE_EVENT(lsi_execute_script_tc_compc, "Compare carry %d");
// The %c gets '=' or '!', so the text reads "==" when the instruction acts on a true condition and
// "!=" when it acts on a false one.
ZOVA_TRACE_EVENT(lsi_execute_script_tc_compp, "Compare phase %d %c= %d");
ZOVA_TRACE_EVENT(lsi_execute_script_tc_compd, "Compare data 0x%x & 0x%x %c= 0x%x");
ZOVA_TRACE_EVENT(lsi_execute_script_tc_cc_failed, "Control condition failed");
ZOVA_TRACE_EVENT(lsi_execute_script_tc_jump, "Jump to 0x%x");
ZOVA_TRACE_EVENT(lsi_execute_script_tc_call, "Call 0x%x");
ZOVA_TRACE_EVENT(lsi_execute_script_tc_return, "Return to 0x%x");
ZOVA_TRACE_EVENT(lsi_execute_script_tc_interrupt, "Interrupt 0x%x");
ZOVA_TRACE_EVENT(lsi_execute_script_tc_illegal, "Illegal transfer control");
ZOVA_TRACE_EVENT(lsi_execute_script_mm_load, "Load reg 0x%x size %d addr 0x%08x = 0x%08x");
ZOVA_TRACE_EVENT(lsi_execute_script_mm_store, "Store reg 0x%x size %d addr 0x%08x");
ZOVA_TRACE_EVENT(lsi_wait_reselect, "Wait Reselect");
ZOVA_TRACE_EVENT(lsi_do_command, "Send command len=%d");
ZOVA_TRACE_EVENT(lsi_do_status, "Get status len=%d status=%d");
ZOVA_TRACE_EVENT(lsi_do_status_error, "Bad Status move");
ZOVA_TRACE_EVENT(lsi_do_msgin, "Message in len=%d/%d");
ZOVA_TRACE_EVENT(lsi_do_msgout, "MSG out len=%d");
ZOVA_TRACE_EVENT(lsi_do_msgout_disconnect, "MSG: Disconnect");
ZOVA_TRACE_EVENT(lsi_do_msgout_noop, "MSG: No Operation");
ZOVA_TRACE_EVENT(lsi_do_msgout_extended, "Extended message 0x%x (len %d)");
ZOVA_TRACE_EVENT(lsi_do_msgout_ignored, "%s (ignored)");
ZOVA_TRACE_EVENT(lsi_do_msgout_simplequeue, "SIMPLE queue tag=0x%x");
ZOVA_TRACE_EVENT(lsi_do_msgout_abort, "MSG: ABORT TAG tag=0x%x");
ZOVA_TRACE_EVENT(lsi_do_msgout_clearqueue, "MSG: CLEAR QUEUE tag=0x%x");
ZOVA_TRACE_EVENT(lsi_do_msgout_busdevicereset, "MSG: BUS DEVICE RESET tag=0x%x");
ZOVA_TRACE_EVENT(lsi_do_msgout_select, "Select LUN %d");

/// How many instruction words one run may execute before it is taken for a loop.
constexpr unsigned LSI_MAX_INSN = 10000;
/// How many bytes the memory moves and the message-out phases of one run may take, together, before it is taken for
/// a runaway too. Drivers copy a few words at a time and send a few message bytes; a guest that copies into a device
/// with every move, or that sends a 16 MiB message again and again, could otherwise hold the machine for hours within
/// the one register write that started the run.
constexpr uint32_t LSI_MAX_MOVE_BYTES = 1u << 20;

// The shift left puts bit 23 in the sign position and the arithmetic shift back copies it down.
// The top byte of x is lost on the way, so callers can pass a whole instruction word: 0x12fffff8
// gives -8.
int32_t sext24(uint32_t x) { return int32_t(x << 8) >> 8; }

// Every 32-bit word of a script goes through here. The bytes are assembled as little-endian, so
// the result does not depend on the host's byte order.
uint32_t read_dword(LSI53C895AState* s, uint32_t addr) {
    uint8_t buf[4];
    // Instructions and tables always come from memory space, whatever DMODE says of the data.
    pci_dma_read(s, addr, buf, sizeof buf);
    return load_le<uint32_t>(buf);
}

// ---- Phases ----

/// Whether the target `id` already keeps as many commands of `lun` waiting for reselection as a task set holds.
bool lsi_task_set_full(const LSI53C895AState* s, uint32_t id, int lun) {
    size_t n = 0;
    for (const auto& p : s->queue) {
        // The count stops at the limit instead of walking the rest of the queue. Bits 8 to 11 of
        // the tag are the target id, as Select stored it.
        if (((p->tag >> 8) & 0xf) == id && p->lun == lun && ++n >= SCSI_TASK_SET_SIZE) {
            return true;
        }
    }
    return false;
}

// Handles a block move in the command phase: it records the command as the connected one, hands it
// to the device, and leaves the bus in the phase that the script's next block move has to match.
void lsi_do_command(LSI53C895AState* s) {
    trace_lsi_do_command(int(s->dbc));
    // A command block is at most 16 bytes, the size of the buffer. DBC itself is cut too, because
    // the block move derives its closing register values from it.
    if (s->dbc > 16) {
        s->dbc = 16;
    }
    uint8_t buf[16] = {};
    pci_dma_read(s, s->dnad, buf, s->dbc);
    s->sfbr = buf[0];
    // Reset before the device is called, because the device may offer data or finish inside the
    // enqueue or continue call. The test at the end tells that case from one where the script has
    // to wait.
    s->completion_state = LSI_COMMAND_NOT_STARTED;
    // Selecting target 3 stored 0x300, and a queue tag of 5 made it 0x10305; both give 3 here.
    const uint32_t id = (s->selection_tag >> 8) & 0xf;
    // Select probed only LUN 0, while the LUN comes from a later identify message, so the device
    // can still be absent at this point.
    SCSIDevice* dev = scsi_device_find(&s->bus, 0, int(id), s->selected_lun);
    if (!dev) {
        lsi_bad_selection(s, id);
        return;
    }
    // This has to come before the next check: a record that is complete has no request left to
    // cancel.
    if (s->current && !s->current->req) {
        // A reselected command whose status was not read: the status is dropped.
        log_guest_error("lsi_scsi: command phase while tag 0x%x is connected\n", s->current->tag);
        s->current.reset();
    }
    if (s->current) {
        // A second command while the first is still connected: the first is given up.
        log_guest_error("lsi_scsi: command phase while tag 0x%x is connected\n", s->current->tag);
        scsi_req_cancel(s->current->req);
        // The cancel may already have released the record. If it has not, the bus is freed and the
        // new command is not started.
        if (s->current) {
            lsi_disconnect(s);
            return;
        }
    }
    if (lsi_task_set_full(s, id, s->selected_lun)) {
        // The target has all the commands it can tell apart, finished or not, waiting to reselect: it takes no
        // more, and answers this one at once without disconnecting.
        log_guest_error("lsi_scsi: task set of target %u lun %d is full\n", id, s->selected_lun);
        s->status = TASK_SET_FULL;
        s->completion_state = LSI_COMMAND_COMPLETE;
        lsi_set_phase(s, PHASE_ST);
        return;
    }
    // The record is made before the request, since its address is handed to the request as
    // hba_private and has to stay valid for as long as the request uses it.
    s->current = std::make_unique<LSIRequest>();
    s->current->tag = s->selection_tag;
    s->current->lun = s->selected_lun;
    s->current->req = scsi_req_new(dev, s->current->tag, uint32_t(s->selected_lun), buf, s->dbc, s->current.get());
    SCSIRequest* req = s->current->req;
    const int32_t n = scsi_req_enqueue(req);
    if (n) {
        // The sign of n is the direction: positive for data to the host, negative for data from
        // it, and zero for a command without data. The phase is set before the continue call,
        // which may already offer data.
        lsi_set_phase(s, n > 0 ? PHASE_DI : PHASE_DO);
        scsi_req_continue(req);
    }
    if (s->completion_state == LSI_COMMAND_NOT_STARTED) {
        if (n) {
            // The target disconnects until its data is ready.
            lsi_add_msg_byte(s, 2);  // save data pointer
            lsi_add_msg_byte(s, 4);  // disconnect
            lsi_set_phase(s, PHASE_MI);
            s->msg_action = LSI_MSG_ACTION_DISCONNECT;
            lsi_queue_command(s);
        } else {
            // No data is expected and the command has not ended yet, so no disconnect message is
            // queued and the command stays connected.
            lsi_set_phase(s, PHASE_DI);
        }
    }
}

// Writes the single status byte and queues the command complete message. The script reads that
// with a message-in move, whose end frees the bus through the disconnect action set here.
void lsi_do_status(LSI53C895AState* s) {
    trace_lsi_do_status(int(s->dbc), s->status);
    if (s->dbc != 1) {
        trace_lsi_do_status_error();
    }
    s->dbc = 1;
    const uint8_t status = uint8_t(s->status);
    s->sfbr = status;
    pci_dma_write(s, s->dnad, &status, 1);
    if (s->current && s->current->complete) {
        // The status of a command that ended while disconnected: delivered, its record goes.
        s->current.reset();
    }
    lsi_set_phase(s, PHASE_MI);
    s->msg_action = LSI_MSG_ACTION_DISCONNECT;
    lsi_add_msg_byte(s, 0);  // command complete
}

// Hands the queued message bytes to the script, over several moves if its counts are small. The
// phase changes only once the last byte is gone, and msg_action then decides what follows.
void lsi_do_msgin(LSI53C895AState* s) {
    trace_lsi_do_msgin(int(s->dbc), s->msg_len);
    if (s->msg_len) {
        s->sfbr = s->msg[0];
    }
    // With two bytes queued and a DBC of 1, one byte is copied, the other moves to the front, and
    // the bus stays in message-in for the next move.
    const int len = std::min<int>(s->msg_len, int(std::min<uint32_t>(s->dbc, LSI_MAX_MSGIN_LEN)));
    pci_dma_write(s, s->dnad, s->msg, uint32_t(len));
    s->sidl = len ? s->msg[len - 1] : 0;
    s->msg_len -= len;
    if (s->msg_len) {
        std::memmove(s->msg, s->msg + len, size_t(s->msg_len));
        return;
    }
    switch (s->msg_action) {
    case LSI_MSG_ACTION_COMMAND: lsi_set_phase(s, PHASE_CMD); break;
    case LSI_MSG_ACTION_DISCONNECT: lsi_disconnect(s); break;
    case LSI_MSG_ACTION_DOUT: lsi_set_phase(s, PHASE_DO); break;
    case LSI_MSG_ACTION_DIN: lsi_set_phase(s, PHASE_DI); break;
    case LSI_MSG_ACTION_STATUS: lsi_set_phase(s, PHASE_ST); break;
    default: break;
    }
}

/// The next message-out byte, or -1 when the count is used up.
int lsi_get_msgbyte(LSI53C895AState* s) {
    if (s->dbc == 0) {
        return -1;
    }
    uint8_t data = 0;
    pci_dma_read(s, s->dnad, &data, 1);
    s->dnad++;
    s->dbc--;
    return data;
}

void lsi_skip_msgbytes(LSI53C895AState* s, uint32_t n) {
    // Clamped because the guest's count may end in the middle of a message; without it DBC would
    // wrap round to a huge count.
    n = std::min(n, s->dbc);
    s->dnad += n;
    s->dbc -= n;
}

/// Cancels the connected command and every queued one of the same target and LUN as `tag`.
void lsi_clear_step(LSI53C895AState* s, uint32_t current_tag) {
    // A connected record without a request has already ended, so there is nothing to cancel.
    if (s->current && s->current->req) {
        scsi_req_cancel(s->current->req);
    }
    for (size_t i = 0; i < s->queue.size();) {
        LSIRequest* p = s->queue[i].get();
        // The comparison covers bits 8 to 15, where the target id sits, and leaves out the queue
        // tag: 0x10205 and 0x10211 both belong to target 2.
        if ((p->tag & 0x0000ff00) == (current_tag & 0x0000ff00) && !p->req) {
            // Ended already: only its status is dropped.
            s->queue.erase(s->queue.begin() + long(i));
        } else if ((p->tag & 0x0000ff00) == (current_tag & 0x0000ff00)) {
            // The cancel hook takes it out of the queue.
            scsi_req_cancel(p->req);
            // The index advances only if the record is still in its slot. Once it has been
            // removed, the next record has slid into slot i, and advancing would skip it. The
            // pointer is only compared here, not followed.
            if (i < s->queue.size() && s->queue[i].get() == p) {
                i++;
            }
        } else {
            i++;
        }
    }
    lsi_disconnect(s);
}

// The target answers with a message of its own, and after the script has read it the bus goes on
// to the command phase.
void lsi_reject_message(LSI53C895AState* s) {
    log_unimp("Unimplemented message 0x%02x\n", unsigned(s->sfbr));
    lsi_set_phase(s, PHASE_MI);
    lsi_add_msg_byte(s, 7);  // message reject
    s->msg_action = LSI_MSG_ACTION_COMMAND;
}

// One move can carry several messages. After target 3 is selected, the bytes 0xc0 0x20 0x05 choose
// LUN 0, enter the command phase and turn selection_tag from 0x300 into 0x10305, which the
// following command takes as its tag.
void lsi_do_msgout(LSI53C895AState* s) {
    LSIRequest* current_req = s->current.get();
    uint32_t current_tag = 0;
    if (current_req) {
        current_tag = current_req->tag;
    } else {
        current_tag = s->selection_tag;
        for (const auto& p : s->queue) {
            if (p->tag == current_tag) {
                current_req = p.get();
                break;
            }
        }
    }
    trace_lsi_do_msgout(int(s->dbc));
    while (s->dbc) {
        if (s->run_bytes_left == 0) {
            // The rest of the move stays in DBC.
            lsi_script_runaway(s);
            return;
        }
        // One unit of the run's budget goes for each message begun, so a script that keeps sending
        // long messages ends even though it executes few instructions.
        s->run_bytes_left--;
        const int msg = lsi_get_msgbyte(s);
        if (msg < 0) {
            break;
        }
        s->sfbr = uint8_t(msg);
        switch (msg) {
        case 0x04:
            trace_lsi_do_msgout_disconnect();
            lsi_disconnect(s);
            break;
        case 0x08:
            trace_lsi_do_msgout_noop();
            lsi_set_phase(s, PHASE_CMD);
            break;
        case 0x01: {
            const int len = lsi_get_msgbyte(s);
            const int code = lsi_get_msgbyte(s);
            // The count ran out inside the message, so nothing is done with it and the phase stays
            // as it is.
            if (len < 0 || code < 0) {
                return;
            }
            trace_lsi_do_msgout_extended(code, len);
            // The length byte of an extended message counts the code too, so what is skipped is
            // one less: 2 bytes for SDTR with length 3, 1 for WDTR with length 2, and 5 for PPR
            // with length 6.
            switch (code) {
            case 1:
                trace_lsi_do_msgout_ignored("SDTR");
                lsi_skip_msgbytes(s, 2);
                break;
            case 3:
                trace_lsi_do_msgout_ignored("WDTR");
                lsi_skip_msgbytes(s, 1);
                break;
            case 4:
                trace_lsi_do_msgout_ignored("PPR");
                lsi_skip_msgbytes(s, 5);
                break;
            default: lsi_reject_message(s); return;
            }
            break;
        }
        case 0x20:
        case 0x21:
        case 0x22: {
            // Both are reported, then treated like a simple queue tag.
            if (msg == 0x21) {
                log_unimp("lsi_scsi: HEAD queue not implemented\n");
            } else if (msg == 0x22) {
                log_unimp("lsi_scsi: ORDERED queue not implemented\n");
            }
            const int tag = lsi_get_msgbyte(s);
            if (tag < 0) {
                return;
            }
            // Bit 16 marks the command as tagged. Without it, queue tag 0 at target 3 would be
            // 0x300, the same as an untagged command; with it the tag is 0x10300.
            s->selection_tag |= uint32_t(tag) | 0x10000;
            trace_lsi_do_msgout_simplequeue(s->selection_tag & 0xff);
            break;
        }
        case 0x0d:
            trace_lsi_do_msgout_abort(current_tag);
            if (current_req && current_req->req) {
                scsi_req_cancel(current_req->req);
            }
            lsi_disconnect(s);
            break;
        case 0x06:
        case 0x0e:
        case 0x0c:
            if (msg == 0x06) {
                trace_lsi_do_msgout_abort(current_tag);
            } else if (msg == 0x0e) {
                trace_lsi_do_msgout_clearqueue(current_tag);
            } else {
                trace_lsi_do_msgout_busdevicereset(current_tag);
            }
            lsi_clear_step(s, current_tag);
            break;
        default:
            // Bit 7 marks an identify message, whose low three bits are the LUN: 0xc1 selects LUN
            // 1. Other values that reach this point are rejected, and the bytes after them stay
            // uncounted in DBC.
            if ((msg & 0x80) == 0) {
                lsi_reject_message(s);
                return;
            }
            s->selected_lun = msg & 7;
            trace_lsi_do_msgout_select(s->selected_lun);
            lsi_set_phase(s, PHASE_CMD);
            break;
        }
    }
}

// ---- Instruction classes ----

void lsi_block_move(LSI53C895AState* s, uint32_t insn, uint32_t addr) {
    // A selection timeout is still pending, so there is no target to move data with and the script
    // stops here.
    if (s->sist1 & LSI_SIST1_STO) {
        trace_lsi_execute_script_blockmove_delayed();
        lsi_halt_script(s);
        return;
    }
    s->dbc = insn & 0xffffff;
    s->rbc = s->dbc;
    // DSP already points past the two words of this instruction.
    s->ia = s->dsp - 8;
    uint32_t addr_high = 0;
    if (insn & (1u << 29)) {
        // Indirect: the instruction's second word is the address of a pointer to the data.
        addr = read_dword(s, addr);
    } else if (insn & (1u << 28)) {
        // Table indirect: the second word is a signed offset from DSA to an entry of count and
        // address. With DSA at 0x1000, an offset of 0xfffff8 reads the entry at 0xff8. The entry's
        // count replaces the instruction's.
        const uint32_t offset = uint32_t(sext24(addr));
        uint8_t table[8];
        pci_dma_read(s, s->dsa + offset, table, sizeof table);
        const uint32_t first = load_le<uint32_t>(table);
        s->dbc = first & 0xffffff;
        s->rbc = s->dbc;
        addr = load_le<uint32_t>(table + 4);
        // Both bits have to be set for this mode. The top byte of the entry's first word is then
        // address bits 32 to 39: 0x12000200 means 0x200 bytes with a high part of 0x12.
        if ((s->ccntl1 & LSI_CCNTL1_40BIT) == LSI_CCNTL1_40BIT) {
            addr_high = first >> 24;
        } else if (s->ccntl1 & LSI_CCNTL1_EN64TIBMV) {
            // Here the same top byte does not hold address bits but names the register that
            // supplies the high half.
            const uint32_t selector = (first >> 24) & 0x1f;
            switch (selector) {
            case 0x10: addr_high = s->mmrs; break;
            case 0x11: addr_high = s->mmws; break;
            case 0x12: addr_high = s->sfs; break;
            case 0x13: addr_high = s->drs; break;
            case 0x14: addr_high = s->sbms; break;
            case 0x15: addr_high = s->dbms; break;
            default:
                if (selector <= 0x0f) {
                    // The first two elements are SCRATCHA and SCRATCHB, so selector 0 means
                    // SCRATCHC and 0x0f means element 17, SCRATCHR, the last in the array.
                    addr_high = s->scratch[2 + selector];
                } else {
                    log_guest_error("lsi_scsi: Illegal selector specified (0x%x > 0x15) for 64-bit DMA block move",
                                    selector);
                }
                break;
            }
        }
    } else if (s->ccntl1 & LSI_CCNTL1_EN64DBMV) {
        // A 64-bit direct move has a third word: the high half of the address.
        s->dbms = read_dword(s, s->dsp);
        // The third word has to be stepped over, or the script would go on by executing an
        // address. IA then lies 12 bytes back instead of 8.
        s->dsp += 4;
        s->ia = s->dsp - 12;
    }
    const int phase = int((insn >> 24) & 7);
    // The target decides the phase, so a mismatch is a normal way for a driver to learn that the
    // target wants something else. The check follows the address work so that DBC and IA already
    // describe this move when the interrupt is raised, while DNAD keeps its old value.
    if ((s->sstat1 & PHASE_MASK) != phase) {
        trace_lsi_execute_script_blockmove_badphase(lsi_phase_name(s->sstat1), lsi_phase_name(phase));
        lsi_scsi_interrupt(s, LSI_SIST0_MA, 0);
        return;
    }
    s->dnad = addr;
    s->dnad64 = addr_high;
    switch (s->sstat1 & PHASE_MASK) {
    case PHASE_DO:
    case PHASE_DI:
        // Set before the transfer so that code running inside it can tell that a script is waiting
        // for it. If it is still set afterwards, the data is not all there, and the new value
        // makes the run loop stop until the transfer is finished.
        s->waiting = LSI_DMA_SCRIPTS;
        lsi_do_dma(s, (s->sstat1 & PHASE_MASK) == PHASE_DO);
        if (s->waiting) {
            s->waiting = LSI_DMA_IN_PROGRESS;
        }
        break;
    case PHASE_CMD: lsi_do_command(s); break;
    case PHASE_ST: lsi_do_status(s); break;
    case PHASE_MO: lsi_do_msgout(s); break;
    case PHASE_MI: lsi_do_msgin(s); break;
    default: log_unimp("lsi_scsi: Unimplemented phase %s\n", lsi_phase_name(s->sstat1)); break;
    }
    // The low ten bits of DBC are split over two registers: 0x2a5 puts 0xa5 in DFIFO and 2 in the
    // low bits of CTEST5, whose other bits are kept.
    s->dfifo = uint8_t(s->dbc & 0xff);
    s->ctest5 = uint8_t((s->ctest5 & 0xfc) | ((s->dbc >> 8) & 3));
    s->sbc = s->dbc;
    s->rbc -= s->dbc;
    s->ua = addr + s->dbc;
}

// Runs the instructions that act on the bus itself: Select, Wait Disconnect, Wait Reselect, Set
// and Clear. The target id and the alternative jump address are decoded first for all of them,
// although not every one uses both.
void lsi_io(LSI53C895AState* s, uint32_t insn, uint32_t addr) {
    const uint32_t opcode = (insn >> 27) & 7;
    uint32_t id = 0;
    if (insn & (1u << 25)) {
        // The id is in bits 16 to 19 both in the instruction and in a table entry, so one shift
        // serves both forms.
        id = read_dword(s, s->dsa + uint32_t(sext24(insn)));
    } else {
        id = insn;
    }
    id = (id >> 16) & 0xf;
    if (insn & (1u << 26)) {
        // DSP is already past this instruction, so the offset counts from the next one.
        addr = s->dsp + uint32_t(sext24(addr));
    }
    s->dnad = addr;
    switch (opcode) {
    case 0:  // Select
        s->sdid = uint8_t(id);
        // A target has the bus already, so the script is sent to its alternative address to serve
        // that target, and no selection takes place.
        if (s->scntl1 & LSI_SCNTL1_CON) {
            trace_lsi_execute_script_io_alreadyreselected();
            s->dsp = s->dnad;
            break;
        }
        s->sstat0 |= LSI_SSTAT0_WOA;
        s->scntl1 &= ~LSI_SCNTL1_IARB;
        if (!scsi_device_find(&s->bus, 0, int(id), 0)) {
            lsi_bad_selection(s, id);
            break;
        }
        trace_lsi_execute_script_io_selected(int(id), (insn & (1 << 3)) ? " ATN" : "");
        // A plain assignment, which drops the queue tag of the previous selection. The message-out
        // phase adds a new one if the driver sends it.
        s->selection_tag = id << 8;
        s->scntl1 |= LSI_SCNTL1_CON;
        if (insn & (1 << 3)) {
            s->socl |= LSI_SOCL_ATN;
            s->sbcl |= LSI_SBCL_ATN;
        }
        s->sbcl |= LSI_SBCL_BSY;
        // The bus goes to message-out so that the driver can send its identify message; that
        // message then leads to the command phase.
        lsi_set_phase(s, PHASE_MO);
        s->waiting = LSI_NOWAIT;
        break;
    case 1:  // Wait Disconnect
        trace_lsi_execute_script_io_disconnect();
        s->scntl1 &= ~LSI_SCNTL1_CON;
        // The bus is free now, so a queued command with data waiting can be connected at once
        // instead of at the next Wait Reselect.
        if (!s->current) {
            lsi_queue_reselect_pending(s);
        }
        break;
    case 2:  // Wait Reselect
        // The driver signals through SIGP that it has new work, which ends the wait: the script
        // jumps to the alternative address.
        if (s->istat0 & LSI_ISTAT0_SIGP) {
            s->dsp = s->dnad;
        } else if (!lsi_irq_on_rsl(s)) {
            trace_lsi_wait_reselect();
            if (!s->current) {
                lsi_queue_reselect_pending(s);
            }
            // Tested again because the call above may have connected a command. Only if none came
            // does the run stop, to be continued by a later reselection.
            if (!s->current) {
                s->waiting = LSI_WAIT_RESELECT;
            }
        }
        break;
    case 3:  // Set
        trace_lsi_execute_script_io_set((insn & (1 << 3)) ? " ATN" : "", (insn & (1 << 6)) ? " ACK" : "",
                                        (insn & (1 << 9)) ? " TM" : "", (insn & (1 << 10)) ? " CC" : "");
        if (insn & (1 << 3)) {
            s->socl |= LSI_SOCL_ATN;
            s->sbcl |= LSI_SBCL_ATN;
            // Raising ATN asks the target for a message-out phase, and this one grants it
            // immediately. Clearing ATN leaves the phase alone.
            lsi_set_phase(s, PHASE_MO);
        }
        if (insn & (1 << 6)) {
            s->sbcl |= LSI_SBCL_ACK;
        }
        if (insn & (1 << 9)) {
            log_unimp("lsi_scsi: Target mode not implemented\n");
        }
        if (insn & (1 << 10)) {
            s->carry = 1;
        }
        break;
    case 4:  // Clear
        trace_lsi_execute_script_io_clear((insn & (1 << 3)) ? " ATN" : "", (insn & (1 << 6)) ? " ACK" : "",
                                          (insn & (1 << 10)) ? " CC" : "");
        if (insn & (1 << 3)) {
            s->socl &= ~LSI_SOCL_ATN;
            s->sbcl &= ~LSI_SBCL_ATN;
        }
        if (insn & (1 << 6)) {
            s->sbcl &= ~LSI_SBCL_ACK;
        }
        if (insn & (1 << 10)) {
            s->carry = 0;
        }
        break;
    default: break;
    }
}

// Computes one byte from two operands. Opcode 5 combines SFBR with the data byte into a register,
// 6 combines a register with the data byte into SFBR, and 7 changes a register in place, with SFBR
// or the data byte as the second operand.
void lsi_register_op(LSI53C895AState* s, uint32_t insn) {
    static constexpr const char* opcode_names[3] = {"Write", "Read", "Read-Modify-Write"};
    static constexpr const char* operator_names[8] = {"MOV", "SHL", "OR", "XOR", "AND", "SHR", "ADD", "ADC"};
    const uint32_t opcode = (insn >> 27) & 7;
    // The register number is split: bits 16 to 22 hold its low seven bits, and bit 7 of the
    // instruction is its bit 7.
    const int reg = int(((insn >> 16) & 0x7f) | (insn & 0x80));
    const uint8_t data8 = uint8_t(insn >> 8);
    const uint32_t op = (insn >> 24) & 7;
    trace_lsi_execute_script_io_opcode(opcode_names[opcode - 5], reg, operator_names[op], data8, s->sfbr,
                                       (insn & (1 << 23)) ? " SFBR" : "");
    uint8_t op0 = 0;
    uint8_t op1 = 0;
    switch (opcode) {
    case 5:
        op0 = s->sfbr;
        op1 = data8;
        break;
    case 6:
        // A MOV does not need the old value, and reading some registers of this chip changes them,
        // so the read is left out.
        if (op != 0) {
            op0 = lsi_reg_readb(s, reg);
        }
        op1 = data8;
        break;
    case 7:
        if (op != 0) {
            op0 = lsi_reg_readb(s, reg);
        }
        op1 = (insn & (1 << 23)) ? s->sfbr : data8;
        break;
    default: break;
    }
    uint8_t result = 0;
    switch (op) {
    case 0: result = op1; break;
    case 1:
        // Rotates through the carry: 0x81 with carry 0 becomes 0x02 with carry 1. This lets a
        // script shift values wider than a byte.
        result = uint8_t((op0 << 1) | s->carry);
        s->carry = op0 >> 7;
        break;
    case 2: result = op0 | op1; break;
    case 3: result = op0 ^ op1; break;
    case 4: result = op0 & op1; break;
    case 5:
        result = uint8_t((op0 >> 1) | (s->carry << 7));
        s->carry = op0 & 1;
        break;
    case 6:
        result = uint8_t(op0 + op1);
        // A sum that wrapped is smaller than either operand: 0xff + 0x01 gives 0x00, which is
        // below 0x01, so the carry is set.
        s->carry = result < op1;
        break;
    case 7:
        result = uint8_t(op0 + op1 + s->carry);
        // With a carry coming in, an equal result also means a wrap: 0xff + 0x05 + 1 gives 0x05.
        // Without one, equality only means that op0 was 0. The old carry selects the test before
        // it is overwritten.
        s->carry = s->carry ? result <= op1 : result < op1;
        break;
    default: break;
    }
    if (opcode == 6) {
        s->sfbr = result;
    } else {
        lsi_reg_store(s, reg, result);
    }
}

// Jump, Call, Return and Interrupt, each taken only if the conditions in the instruction allow it.
// DSP already points at the next instruction, so a transfer not taken needs no further work.
void lsi_transfer_control(LSI53C895AState* s, uint32_t insn, uint32_t addr) {
    // These are bits 17, 18, 19 and 21: the three comparisons and the sense of the condition. Bit
    // 19 alone makes the transfer unconditional.
    if ((insn & 0x002e0000) == 0) {
        trace_lsi_execute_script_tc_nop();
        return;
    }
    if (s->sist1 & LSI_SIST1_STO) {
        trace_lsi_execute_script_tc_delayedselect_timeout();
        lsi_halt_script(s);
        return;
    }
    // Bit 19 says which outcome the comparisons have to have. Since cond starts equal to it, each
    // test runs only while the earlier ones agreed: with the bit set all selected tests have to be
    // true, and with it clear all have to be false.
    const bool jmp = (insn & (1 << 19)) != 0;
    bool cond = jmp;
    if (cond == jmp && (insn & (1 << 21))) {
        trace_lsi_execute_script_tc_compc(s->carry == jmp);
        cond = s->carry != 0;
    }
    if (cond == jmp && (insn & (1 << 17))) {
        const int phase = int((insn >> 24) & 7);
        trace_lsi_execute_script_tc_compp(s->sstat1 & PHASE_MASK, jmp ? '=' : '!', phase);
        cond = (s->sstat1 & PHASE_MASK) == phase;
    }
    if (cond == jmp && (insn & (1 << 18))) {
        // A set bit in the instruction's mask byte leaves that bit out of the comparison. With
        // mask byte 0x0f and data 0x80, only the high four bits count, so an SFBR of 0x83 matches.
        const uint8_t mask = uint8_t(~(insn >> 8) & 0xff);
        trace_lsi_execute_script_tc_compd(s->sfbr, mask, jmp ? '=' : '!', insn & mask);
        cond = (s->sfbr & mask) == (insn & mask);
    }
    if (cond != jmp) {
        trace_lsi_execute_script_tc_cc_failed();
        return;
    }
    if (insn & (1 << 23)) {
        addr = s->dsp + uint32_t(sext24(addr));
    }
    switch ((insn >> 27) & 7) {
    case 0:
        trace_lsi_execute_script_tc_jump(addr);
        s->adder = addr;
        s->dsp = addr;
        break;
    case 1:
        trace_lsi_execute_script_tc_call(addr);
        // TEMP is the only place for a return address, so a second Call before the Return
        // overwrites the first.
        s->temp = s->dsp;
        s->dsp = addr;
        break;
    case 2:
        trace_lsi_execute_script_tc_return(s->temp);
        s->dsp = s->temp;
        break;
    case 3:
        trace_lsi_execute_script_tc_interrupt(s->dsps);
        // Bit 20 selects an interrupt on the fly: the flag is raised and the script goes on. The
        // other form reports DSTAT_SIR, and the driver finds the instruction's second word in DSPS
        // as its reason code.
        if ((insn & (1 << 20)) != 0) {
            s->istat0 |= LSI_ISTAT0_INTF;
            lsi_irq_update(s);
        } else {
            lsi_dma_interrupt(s, LSI_DSTAT_SIR);
        }
        break;
    default:
        trace_lsi_execute_script_tc_illegal();
        lsi_dma_interrupt(s, LSI_DSTAT_IID);
        break;
    }
}

// Covers the memory-to-memory move, which has a third word, and the load and store of up to seven
// bytes between memory and consecutive registers.
void lsi_memory_op(LSI53C895AState* s, uint32_t insn, uint32_t addr) {
    if ((insn & (1u << 29)) == 0) {
        const uint32_t dest = read_dword(s, s->dsp);
        // Done before the copy, so that DSP is past all three words if the copy reaches this
        // adapter's own registers.
        s->dsp += 4;
        lsi_memcpy(s, dest, addr, insn & 0xffffff);
        return;
    }
    const int n = int(insn & 7);
    const int reg = int((insn >> 16) & 0xff);
    if (insn & (1u << 28)) {
        addr = s->dsa + uint32_t(sext24(addr));
    }
    // The count is three bits wide, so seven bytes hold the largest transfer.
    uint8_t data[7];
    if (insn & (1u << 24)) {
        pci_dma_read(s, addr, data, uint32_t(n));
        trace_lsi_execute_script_mm_load(reg, n, addr, n ? data[0] : 0);
        for (int i = 0; i < n; i++) {
            lsi_reg_store(s, reg + i, data[i]);
        }
    } else {
        trace_lsi_execute_script_mm_store(reg, n, addr);
        // The registers are all read before memory is written, so the stored bytes are a snapshot
        // that the write itself cannot alter.
        for (int i = 0; i < n; i++) {
            data[i] = lsi_reg_readb(s, reg + i);
        }
        pci_dma_write(s, addr, data, uint32_t(n));
    }
}

}  // namespace

// A runaway script would hold the machine for ever.
void lsi_script_runaway(LSI53C895AState* s) {
    if (!(s->sien0 & LSI_SIST0_UDC)) {
        log_guest_error("lsi_scsi: inf. loop with UDC masked");
    }
    // The interrupt comes before the disconnect, so the driver sees the run end as a target that
    // left the bus unexpectedly.
    lsi_scsi_interrupt(s, LSI_SIST0_UDC, 0);
    lsi_disconnect(s);
}

// Fetches and executes from DSP until an instruction stops the processor or has to wait,
// single-step mode ends the run, or one of the run's budgets is spent. Nested calls return at
// once, so the loop is never entered twice.
void lsi_execute_script(LSI53C895AState* s) {
    if (s->script_active) {
        // Started again from inside a run, by its own register writes: the run goes on at the new DSP.
        s->istat1 |= LSI_ISTAT1_SRUN;
        return;
    }
    s->script_active = true;
    // The budgets belong to one run: each start takes a new base for map changes and a full
    // allowance of bytes.
    s->run_map_start = memory_map_generation();
    s->run_bytes_left = LSI_MAX_MOVE_BYTES;
    s->istat1 |= LSI_ISTAT1_SRUN;
    unsigned insn_processed = 0;
    for (;;) {
        // Checked before the fetch, so DSP still points at the instruction that was not executed.
        // Zero words count as well; memory full of zeros would otherwise keep the loop going.
        if (insn_processed == LSI_MAX_INSN || lsi_map_budget_spent(s)) {
            lsi_script_runaway(s);
            break;
        }
        insn_processed++;
        const uint32_t insn = read_dword(s, s->dsp);
        if (!insn) {
            // A zero word is a no-operation; the chip moves on to the next word.
            s->dsp += 4;
            continue;
        }
        // The top three bits 110 are the memory-to-memory move; loads and stores have 111 and move
        // too little to be charged.
        if ((insn >> 29) == 6) {
            // A memory move: stopped before it starts once the run has copied enough.
            const uint32_t count = insn & 0xffffff;
            if (count > s->run_bytes_left) {
                lsi_script_runaway(s);
                break;
            }
            s->run_bytes_left -= count;
        }
        const uint32_t addr = read_dword(s, s->dsp + 4);
        trace_lsi_execute_script(s->dsp, insn, addr);
        // Stored for every instruction, which is how an interrupt instruction delivers its second
        // word to the driver.
        s->dsps = addr;
        s->dcmd = uint8_t(insn >> 24);
        // Moved on before the instruction runs, because jumps overwrite DSP, relative addresses
        // count from it, and three-word instructions read their last word there.
        s->dsp += 8;
        switch (insn >> 30) {
        case 0: lsi_block_move(s, insn, addr); break;
        case 1:
            if (((insn >> 27) & 7) <= 4) {
                lsi_io(s, insn, addr);
            } else {
                lsi_register_op(s, insn);
            }
            break;
        case 2: lsi_transfer_control(s, insn, addr); break;
        case 3: lsi_memory_op(s, insn, addr); break;
        default: break;
        }
        // The handlers return nothing; a halt shows as a cleared SRUN, and a wait for data or
        // reselection shows in waiting.
        if (!(s->istat1 & LSI_ISTAT1_SRUN) || s->waiting != LSI_NOWAIT) {
            break;
        }
        // In single-step mode each completed instruction raises an interrupt and ends the run,
        // except a zero word, which skipped this check above.
        if (s->dcntl & LSI_DCNTL_SSM) {
            lsi_dma_interrupt(s, LSI_DSTAT_SSI);
            break;
        }
    }
    // Cleared only after the loop, so a later register write or bus hook can start a new run.
    s->script_active = false;
    trace_lsi_execute_script_stop();
}

}  // namespace zova
