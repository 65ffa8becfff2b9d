// The NCR53C9x ("ESP") SCSI initiator: sixteen byte-wide registers, a data FIFO, a command FIFO and a 24-bit
// transfer counter, turning the guest's selection, command, data, status and message steps into requests on its
// bus. Data moves by PIO through the FIFO, by the carrier's DMA hooks, or by pseudo-DMA through a window that
// the guest reads and writes while DRQ is raised. "sysbus-esp" is the system-bus carrier.

#include "hw/scsi/esp.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(esp_error_fifo_overrun, "FIFO overrun");
ZOVA_TRACE_EVENT(esp_error_unhandled_command, "unhandled command (0x%2.2x)");
ZOVA_TRACE_EVENT(esp_error_invalid_write, "invalid write of 0x%02x at [0x%x]");
ZOVA_TRACE_EVENT(esp_raise_irq, "Raise IRQ");
ZOVA_TRACE_EVENT(esp_lower_irq, "Lower IRQ");
ZOVA_TRACE_EVENT(esp_raise_drq, "Raise DREQ");
ZOVA_TRACE_EVENT(esp_lower_drq, "Lower DREQ");
ZOVA_TRACE_EVENT(esp_dma_enable, "Raise enable");
ZOVA_TRACE_EVENT(esp_dma_disable, "Lower enable");
ZOVA_TRACE_EVENT(esp_get_cmd, "len %d target %d");
ZOVA_TRACE_EVENT(esp_do_command_phase, "busid 0x%x");
ZOVA_TRACE_EVENT(esp_do_identify, "0x%x");
ZOVA_TRACE_EVENT(esp_handle_ti, "Transfer Information (len %d)");
ZOVA_TRACE_EVENT(esp_handle_ti_cmd, "command len %d");
ZOVA_TRACE_EVENT(esp_handle_satn_stop, "cmdlen %d");
ZOVA_TRACE_EVENT(esp_do_dma, "command len %d + %d");
ZOVA_TRACE_EVENT(esp_transfer_data, "transfer %d/%d");
ZOVA_TRACE_EVENT(esp_command_complete, "SCSI Command complete");
ZOVA_TRACE_EVENT(esp_command_complete_unexpected, "SCSI command completed unexpectedly");
ZOVA_TRACE_EVENT(esp_command_complete_fail, "SCSI command failed");
ZOVA_TRACE_EVENT(esp_write_response, "Transfer status (status=%d)");
ZOVA_TRACE_EVENT(esp_pdma_read, "pDMA read %u bytes");
ZOVA_TRACE_EVENT(esp_pdma_write, "pDMA write %u bytes");
ZOVA_TRACE_EVENT(esp_mem_readb, "reg[%d]: 0x%2.2x");
ZOVA_TRACE_EVENT(esp_mem_writeb, "reg[%d]: 0x%2.2x -> 0x%2.2x");
ZOVA_TRACE_EVENT(esp_mem_writeb_cmd_nop, "NOP (0x%2.2x)");
ZOVA_TRACE_EVENT(esp_mem_writeb_cmd_flush, "Flush FIFO (0x%2.2x)");
ZOVA_TRACE_EVENT(esp_mem_writeb_cmd_reset, "Chip reset (0x%2.2x)");
ZOVA_TRACE_EVENT(esp_mem_writeb_cmd_bus_reset, "Bus reset (0x%2.2x)");
ZOVA_TRACE_EVENT(esp_mem_writeb_cmd_ti, "Transfer Information (0x%2.2x)");
ZOVA_TRACE_EVENT(esp_mem_writeb_cmd_iccs, "Initiator Command Complete Sequence (0x%2.2x)");
ZOVA_TRACE_EVENT(esp_mem_writeb_cmd_msgacc, "Message Accepted (0x%2.2x)");
ZOVA_TRACE_EVENT(esp_mem_writeb_cmd_pad, "Transfer padding (0x%2.2x)");
ZOVA_TRACE_EVENT(esp_mem_writeb_cmd_satn, "Set ATN (0x%2.2x)");
ZOVA_TRACE_EVENT(esp_mem_writeb_cmd_rstatn, "Reset ATN (0x%2.2x)");
ZOVA_TRACE_EVENT(esp_mem_writeb_cmd_sel, "Select without ATN (0x%2.2x)");
ZOVA_TRACE_EVENT(esp_mem_writeb_cmd_selatn, "Select with ATN (0x%2.2x)");
ZOVA_TRACE_EVENT(esp_mem_writeb_cmd_selatns, "Select with ATN & stop (0x%2.2x)");
ZOVA_TRACE_EVENT(esp_mem_writeb_cmd_ensel, "Enable selection (0x%2.2x)");
ZOVA_TRACE_EVENT(esp_mem_writeb_cmd_dissel, "Disable selection (0x%2.2x)");

// Several addresses have two meanings: reads are served from rregs and guest writes are kept in
// wregs, so ESP_RSTAT and ESP_WBUSID can share 0x4 without overwriting each other.
enum EspReg : uint32_t {
    ESP_TCLO = 0x0,
    ESP_TCMID = 0x1,
    ESP_FIFO = 0x2,
    ESP_CMD = 0x3,
    ESP_RSTAT = 0x4,
    ESP_WBUSID = 0x4,
    ESP_RINTR = 0x5,
    ESP_WSEL = 0x5,
    ESP_RSEQ = 0x6,
    ESP_WSYNTP = 0x6,
    ESP_RFLAGS = 0x7,
    ESP_WSYNO = 0x7,
    ESP_CFG1 = 0x8,
    ESP_RRES1 = 0x9,
    ESP_WCCF = 0x9,
    ESP_RRES2 = 0xa,
    ESP_WTEST = 0xa,
    ESP_CFG2 = 0xb,
    ESP_CFG3 = 0xc,
    ESP_RES3 = 0xd,
    ESP_TCHI = 0xe,
    ESP_RES4 = 0xf,
};

// A command byte is a 7-bit code plus this flag, so 0x90 is CMD_TI with DMA and 0x10 is the same
// command by PIO.
constexpr uint8_t CMD_DMA = 0x80;
constexpr uint8_t CMD_CMD = 0x7f;
enum EspCommand : uint8_t {
    CMD_NOP = 0x00,
    CMD_FLUSH = 0x01,
    CMD_RESET = 0x02,
    CMD_BUSRESET = 0x03,
    CMD_TI = 0x10,
    CMD_ICCS = 0x11,
    CMD_MSGACC = 0x12,
    CMD_PAD = 0x18,
    CMD_SATN = 0x1a,
    CMD_RSTATN = 0x1b,
    CMD_SEL = 0x41,
    CMD_SELATN = 0x42,
    CMD_SELATNS = 0x43,
    CMD_ENSEL = 0x44,
    CMD_DISSEL = 0x45,
};

// The bus phase is the low three bits of the status register. STAT_DO is zero, so OR-ing it in
// changes nothing: the phase bits must already be clear, which is why phase changes usually assign
// the whole register.
constexpr uint8_t STAT_DO = 0x00;
constexpr uint8_t STAT_DI = 0x01;
constexpr uint8_t STAT_CD = 0x02;
constexpr uint8_t STAT_ST = 0x03;
constexpr uint8_t STAT_MO = 0x06;
constexpr uint8_t STAT_MI = 0x07;
// Covers the two upper phase bits. They are both zero just for STAT_DO and STAT_DI, so a zero
// result means a data phase.
constexpr uint8_t STAT_PIO_MASK = 0x06;
constexpr uint8_t STAT_TC = 0x10;
constexpr uint8_t STAT_INT = 0x80;

constexpr uint8_t INTR_FC = 0x08;
constexpr uint8_t INTR_BS = 0x10;
constexpr uint8_t INTR_DC = 0x20;
constexpr uint8_t INTR_RST = 0x80;

constexpr uint8_t SEQ_0 = 0x0;
constexpr uint8_t SEQ_MO = 0x1;
constexpr uint8_t SEQ_CD = 0x4;

constexpr uint8_t CFG1_RESREPT = 0x40;
constexpr uint8_t TCHI_FAS100A = 0x4;

// Names the step that esp_pdma_cb takes after an access to the pseudo-DMA window. The numbers go
// into the saved state, and esp_post_load rejects values above PDMA_DATA, so keep the order and
// put any new value last with that check changed to match.
enum EspPdmaCb : uint8_t {
    PDMA_SELECT_ATN = 0,
    PDMA_SELECT = 1,
    PDMA_SELECT_ATN_STOP = 2,
    PDMA_STATUS = 3,
    PDMA_DATA = 4,
};

// ---- Lines ----

void esp_raise_irq(ESPState* s) {
    // STAT_INT mirrors the line, so a second raise does nothing while the bit is set. Code that
    // assigns the whole of ESP_RSTAT also drops the bit, and the next call then raises the line
    // again.
    if (!(s->rregs[ESP_RSTAT] & STAT_INT)) {
        s->rregs[ESP_RSTAT] |= STAT_INT;
        zova_irq_raise(s->int_line);
        trace_esp_raise_irq();
    }
}

void esp_lower_irq(ESPState* s) {
    if (s->rregs[ESP_RSTAT] & STAT_INT) {
        s->rregs[ESP_RSTAT] &= ~STAT_INT;
        zova_irq_lower(s->int_line);
        trace_esp_lower_irq();
    }
}

void esp_raise_drq(ESPState* s) {
    zova_irq_raise(s->drq_line);
    trace_esp_raise_drq();
}

void esp_lower_drq(ESPState* s) {
    zova_irq_lower(s->drq_line);
    trace_esp_lower_drq();
}

// ---- FIFOs and the counter ----

void esp_fifo_push(Fifo8* fifo, uint8_t val) {
    // A byte that doesn't fit is dropped with a trace, and the bytes already queued stay as they
    // are.
    if (fifo8_used_count(fifo) == fifo->capacity) {
        trace_esp_error_fifo_overrun();
        return;
    }
    fifo8_push(fifo, val);
}

// An empty FIFO reads as 0, so the guest can read ahead of the data without underflowing the
// queue.
uint8_t esp_fifo_pop(Fifo8* fifo) { return fifo8_is_empty_check(fifo) ? 0 : fifo8_pop(fifo); }

/// Pops up to `maxlen` bytes into `dest` (or drops them with no `dest`), across the end of the storage.
uint32_t esp_fifo_pop_buf(Fifo8* fifo, uint8_t* dest, uint32_t maxlen) {
    maxlen = std::min(maxlen, fifo8_used_count(fifo));
    uint32_t n = 0;
    // One fifo8_pop_buf call gives a single contiguous piece, which may be shorter than asked when
    // the data wraps round the end of the storage. The loop then fetches the rest from the start.
    while (n < maxlen) {
        std::span<const uint8_t> part = fifo8_pop_buf(fifo, maxlen - n);
        if (dest) {
            std::memcpy(dest + n, part.data(), part.size());
        }
        n += uint32_t(part.size());
    }
    return n;
}

void esp_fifo_push_buf(Fifo8* fifo, const uint8_t* buf, uint32_t len) {
    for (uint32_t i = 0; i < len; i++) {
        esp_fifo_push(fifo, buf[i]);
    }
}

// The running counter, kept in the read registers: bytes 0x34, 0x12 and 0x01 in TCLO, TCMID and
// TCHI make 0x011234.
uint32_t esp_get_tc(const ESPState* s) {
    return s->rregs[ESP_TCLO] | uint32_t(s->rregs[ESP_TCMID]) << 8 | uint32_t(s->rregs[ESP_TCHI]) << 16;
}

void esp_set_tc(ESPState* s, uint32_t dmalen) {
    s->rregs[ESP_TCLO] = uint8_t(dmalen);
    s->rregs[ESP_TCMID] = uint8_t(dmalen >> 8);
    s->rregs[ESP_TCHI] = uint8_t(dmalen >> 16);
}

// The start count, as the guest wrote it. Transfers count down the copy in rregs, so a later DMA
// command can load the same length again without the guest writing it anew.
uint32_t esp_get_stc(const ESPState* s) {
    return s->wregs[ESP_TCLO] | uint32_t(s->wregs[ESP_TCMID]) << 8 | uint32_t(s->wregs[ESP_TCHI]) << 16;
}

uint8_t esp_phase(const ESPState* s) { return s->rregs[ESP_RSTAT] & 7; }

// ---- Selection and the command phase ----

int esp_select_target(ESPState* s) {
    // The target number is the low three bits of the last bus ID written, 0 to 7. Finding any
    // device there at LUN 0 is enough for selection; the real LUN is looked up in
    // esp_do_command_phase.
    const int target = s->wregs[ESP_WBUSID] & 7;
    s->ti_size = 0;
    fifo8_empty_out(&s->fifo);
    s->sel_dev = scsi_device_find(&s->bus, 0, target, 0);
    s->sel_target = target;
    if (!s->sel_dev) {
        // Nobody answered: the guest sees a disconnect interrupt. Callers get -1 and must not
        // touch the registers after that, or they would hide this result.
        s->rregs[ESP_RSTAT] = 0;
        s->rregs[ESP_RINTR] = INTR_DC;
        s->rregs[ESP_RSEQ] = SEQ_0;
        esp_raise_irq(s);
        return -1;
    }
    // The interrupt comes later, from the command phase or from the first chunk of data.
    s->rregs[ESP_RINTR] |= INTR_FC;
    s->rregs[ESP_RSEQ] = SEQ_CD;
    return 0;
}

// Gathers up to maxlen command bytes into cmdfifo and selects the target. It returns the number of
// bytes fetched, 0 when the guest still has to supply them, or -1 when the selection failed and
// has already been reported.
int32_t esp_fetch_cmd(ESPState* s, uint32_t maxlen) {
    if (s->cur_req) {
        // A new selection ends the request that is still active.
        scsi_req_cancel(s->cur_req);
    }
    const int target = s->wregs[ESP_WBUSID] & 7;
    uint32_t n = 0;
    if (s->dma) {
        n = std::min(esp_get_tc(s), maxlen);
        if (n == 0) {
            return 0;
        }
        if (s->dma_read) {
            uint8_t buf[ESP_CMDFIFO_SZ];
            n = std::min<uint32_t>(n, sizeof buf);
            s->dma_read(s->dma_ctx, buf, int(n));
            esp_fifo_push_buf(&s->cmdfifo, buf, std::min(n, fifo8_free_space(&s->cmdfifo)));
        } else {
            // With no carrier hook the target is selected first and DRQ then asks the guest for
            // the bytes. The command FIFO is emptied so that nothing left from an earlier command
            // is put in front of them.
            if (esp_select_target(s) < 0) {
                fifo8_empty_out(&s->cmdfifo);
                return -1;
            }
            esp_raise_drq(s);
            fifo8_empty_out(&s->cmdfifo);
            return 0;
        }
    } else {
        n = std::min(fifo8_used_count(&s->fifo), maxlen);
        if (n == 0) {
            return 0;
        }
        uint8_t buf[ESP_FIFO_SZ];
        // The bytes must be taken out before esp_select_target, which empties the data FIFO.
        n = esp_fifo_pop_buf(&s->fifo, buf, std::min<uint32_t>(n, sizeof buf));
        esp_fifo_push_buf(&s->cmdfifo, buf, std::min(n, fifo8_free_space(&s->cmdfifo)));
    }
    // In these paths the selection comes after the bytes are collected. If it fails, the bytes are
    // thrown away so they can't become part of the next command.
    trace_esp_get_cmd(int(n), target);
    if (esp_select_target(s) < 0) {
        fifo8_empty_out(&s->cmdfifo);
        return -1;
    }
    return int32_t(n);
}

// Takes everything left in cmdfifo as the command block, so the message bytes must be gone by now;
// esp_run_command keeps that order. Without command bytes or a selected target it does nothing.
void esp_do_command_phase(ESPState* s) {
    trace_esp_do_command_phase(s->lun);
    const uint32_t cmdlen = fifo8_used_count(&s->cmdfifo);
    if (!cmdlen || !s->sel_dev) {
        return;
    }
    uint8_t buf[ESP_CMDFIFO_SZ] = {};
    esp_fifo_pop_buf(&s->cmdfifo, buf, cmdlen);
    SCSIDevice* current_lun = scsi_device_find(&s->bus, 0, s->sel_target, s->lun);
    if (!current_lun) {
        // The target has gone since it was selected: it is as if it had disconnected.
        fifo8_empty_out(&s->cmdfifo);
        s->sel_dev = nullptr;
        s->rregs[ESP_RSTAT] = 0;
        s->rregs[ESP_RINTR] = INTR_DC;
        s->rregs[ESP_RSEQ] = SEQ_0;
        esp_raise_irq(s);
        return;
    }
    s->cur_req = scsi_req_new(current_lun, 0, s->lun, buf, cmdlen, s);
    const int32_t datalen = scsi_req_enqueue(s->cur_req);
    // The sign gives the direction: positive for bytes coming from the target, negative for bytes
    // going to it, and 0 for no data. Each transfer moves it towards 0, so a 512-byte write starts
    // at -512 and gets there by additions.
    s->ti_size = datalen;
    fifo8_empty_out(&s->cmdfifo);
    if (datalen != 0) {
        s->rregs[ESP_RSTAT] = STAT_TC;
        s->rregs[ESP_RSEQ] = SEQ_CD;
        // With ti_cmd at 0, esp_transfer_data only records the first chunk and leaves it for the
        // guest's Transfer Information. A value left from the previous command would start moving
        // data too early.
        s->ti_cmd = 0;
        esp_set_tc(s, 0);
        if (datalen > 0) {
            // The interrupt waits for the first chunk from the target.
            s->data_in_ready = false;
            s->rregs[ESP_RSTAT] |= STAT_DI;
        } else {
            s->rregs[ESP_RSTAT] |= STAT_DO;
            s->rregs[ESP_RINTR] |= INTR_BS | INTR_FC;
            esp_raise_irq(s);
            esp_lower_drq(s);
        }
        // This comes last because the request can lead to esp_transfer_data, which reads the
        // phase, ti_cmd and the counter set above.
        scsi_req_continue(s->cur_req);
    }
}

void esp_do_message_phase(ESPState* s) {
    // cmdfifo_cdb_offset is the number of message bytes ahead of the command block. The low three
    // bits of the first one give the LUN, so 0xc2 selects LUN 2. With an offset of 0 the previous
    // LUN stays in force.
    if (s->cmdfifo_cdb_offset) {
        const uint8_t message = esp_fifo_pop(&s->cmdfifo);
        trace_esp_do_identify(message);
        s->lun = message & 7;
        s->cmdfifo_cdb_offset--;
    }
    // Extended messages are ignored.
    if (s->cmdfifo_cdb_offset) {
        const uint32_t len = std::min<uint32_t>(s->cmdfifo_cdb_offset, fifo8_used_count(&s->cmdfifo));
        esp_fifo_pop_buf(&s->cmdfifo, nullptr, len);
        s->cmdfifo_cdb_offset = 0;
    }
}

void esp_run_command(ESPState* s) {
    esp_do_message_phase(s);
    esp_do_command_phase(s);
}

/// Command bytes have arrived after the selection, in the command phase or as more message-out bytes.
void esp_command_bytes_step(ESPState* s) {
    s->ti_size = 0;
    if (esp_phase(s) == STAT_CD) {
        // The FIFO may hold only the message bytes, for example an offset of 1 and one byte used.
        // Running the command now would use up the message and leave no command block.
        if (s->cmdfifo_cdb_offset == fifo8_used_count(&s->cmdfifo)) {
            return;  // No command byte yet.
        }
        s->do_cmd = 0;
        esp_run_command(s);
    } else {
        // The bytes were still message bytes, so everything collected so far is counted as
        // message. If three bytes are queued the offset becomes 3, and the command block is
        // expected from the fourth byte on.
        s->cmdfifo_cdb_offset = uint8_t(fifo8_used_count(&s->cmdfifo));
        s->rregs[ESP_RSTAT] = STAT_TC | STAT_CD;
        s->rregs[ESP_RSEQ] = SEQ_CD;
        s->rregs[ESP_RINTR] |= INTR_BS;
        esp_raise_irq(s);
    }
}

// A DMA command that arrives while DMA is disabled is stored and the caller returns at once.
// esp_set_dma_enable calls it again later, so the check must come before the caller changes any
// state. There is one slot, and a later command replaces the one waiting.
bool esp_deferred(ESPState* s, void (*cmd)(ESPState*)) {
    if (s->dma && !s->dma_enable) {
        s->pending_cmd = cmd;
        return true;
    }
    return false;
}

// `self` is the calling function, stored if the command has to wait. `cdb_offset` is 1 when a
// message byte comes before the command block and 0 when it doesn't.
void esp_select_with(ESPState* s, void (*self)(ESPState*), uint8_t pdma, uint8_t cdb_offset) {
    if (esp_deferred(s, self)) {
        return;
    }
    // Set before the fetch, since the fetch may raise DRQ and the guest's next window access is
    // then handled according to this value.
    s->pdma_cb = pdma;
    const int32_t n = esp_fetch_cmd(s, ESP_CMDFIFO_SZ);
    if (n > 0) {
        s->cmdfifo_cdb_offset = cdb_offset;
        s->do_cmd = 0;
        esp_run_command(s);
    } else if (n == 0) {
        // The guest gives the command bytes with Transfer Information.
        s->do_cmd = 1;
        s->rregs[ESP_RSEQ] = SEQ_CD;
        s->rregs[ESP_RSTAT] = STAT_CD;
    }
}

void esp_select_atn(ESPState* s) { esp_select_with(s, esp_select_atn, PDMA_SELECT_ATN, 1); }

void esp_select_no_atn(ESPState* s) { esp_select_with(s, esp_select_no_atn, PDMA_SELECT, 0); }

void esp_select_atn_stop(ESPState* s) {
    if (esp_deferred(s, esp_select_atn_stop)) {
        return;
    }
    s->pdma_cb = PDMA_SELECT_ATN_STOP;
    // Fetches just one byte, the message, and then stops in the message-out phase. The interrupt
    // lets the guest send more message bytes or the command itself, which esp_command_bytes_step
    // sorts out.
    const int32_t n = esp_fetch_cmd(s, 1);
    if (n > 0) {
        trace_esp_handle_satn_stop(int(fifo8_used_count(&s->cmdfifo)));
        s->do_cmd = 1;
        s->cmdfifo_cdb_offset = 1;
        s->rregs[ESP_RSTAT] = STAT_MO;
        s->rregs[ESP_RINTR] |= INTR_BS | INTR_FC;
        s->rregs[ESP_RSEQ] = SEQ_MO;
        esp_raise_irq(s);
    } else if (n == 0) {
        s->do_cmd = 1;
        s->rregs[ESP_RSEQ] = SEQ_MO;
        s->rregs[ESP_RSTAT] = STAT_MO;
    }
}

void esp_write_response(ESPState* s) {
    trace_esp_write_response(int(s->status));
    const uint8_t buf[2] = {uint8_t(s->status), 0};
    if (s->dma) {
        if (s->dma_write) {
            s->dma_write(s->dma_ctx, const_cast<uint8_t*>(buf), 2);
            s->rregs[ESP_RSTAT] = STAT_TC | STAT_ST;
            s->rregs[ESP_RINTR] |= INTR_BS | INTR_FC;
            s->rregs[ESP_RSEQ] = SEQ_CD;
            esp_raise_irq(s);
        } else {
            s->pdma_cb = PDMA_STATUS;
            esp_raise_drq(s);
        }
    } else {
        // Old data is removed first, so the guest's next two reads give exactly the status byte
        // and a zero message byte.
        fifo8_empty_out(&s->fifo);
        esp_fifo_push_buf(&s->fifo, buf, 2);
        s->rregs[ESP_RFLAGS] = 2;
        esp_raise_irq(s);
    }
    s->rregs[ESP_RINTR] |= INTR_FC;
    s->rregs[ESP_RSTAT] |= STAT_MI;
}

// ---- Data ----

void esp_dma_done(ESPState* s) {
    s->rregs[ESP_RSTAT] |= STAT_TC;
    s->rregs[ESP_RINTR] |= INTR_BS;
    s->rregs[ESP_RFLAGS] = 0;
    esp_set_tc(s, 0);
    esp_raise_irq(s);
}

// One step of a DMA transfer, called both for a new Transfer Information and for each later chunk.
// The length moved is the smaller of the guest's counter and what is left of the chunk: a counter
// of 1024 with a 512-byte chunk moves 512 and leaves 512 for the next one.
void esp_dma_transfer(ESPState* s) {
    uint32_t len = esp_get_tc(s);
    const bool to_device = esp_phase(s) == STAT_DO;
    if (s->do_cmd) {
        trace_esp_do_dma(int(fifo8_used_count(&s->cmdfifo)), int(len));
        if (s->dma_read) {
            uint8_t buf[ESP_CMDFIFO_SZ];
            // Limiting the length to the free space also keeps the read inside buf, which is as
            // large as the whole command FIFO.
            len = std::min(len, fifo8_free_space(&s->cmdfifo));
            s->dma_read(s->dma_ctx, buf, int(len));
            const uint32_t before = fifo8_used_count(&s->cmdfifo);
            esp_fifo_push_buf(&s->cmdfifo, buf, len);
            trace_esp_handle_ti_cmd(int(before));
            esp_command_bytes_step(s);
        } else {
            s->pdma_cb = PDMA_DATA;
            esp_raise_drq(s);
        }
        return;
    }
    if (!s->cur_req || s->buf_left == 0) {
        return;  // The chunk comes with esp_transfer_data.
    }
    len = std::min(len, s->buf_left);
    if (to_device) {
        if (s->dma_read) {
            s->dma_read(s->dma_ctx, s->buf_pos, int(len));
        } else {
            s->pdma_cb = PDMA_DATA;
            esp_raise_drq(s);
            return;
        }
    } else if (s->dma_write) {
        s->dma_write(s->dma_ctx, s->buf_pos, int(len));
    } else {
        // Pseudo-DMA from the target: the guest reads the bytes through the FIFO.
        if (!fifo8_is_empty_check(&s->fifo)) {
            // Bytes still waiting in the FIFO count as part of this transfer, so they are taken
            // off the counter first. The minimum keeps the subtraction from wrapping below zero.
            esp_set_tc(s, esp_get_tc(s) - std::min(esp_get_tc(s), fifo8_used_count(&s->fifo)));
        }
        len = std::min(len, fifo8_free_space(&s->fifo));
        esp_fifo_push_buf(&s->fifo, s->buf_pos, len);
        s->buf_pos += len;
        s->buf_left -= len;
        s->ti_size -= int32_t(len);
        // A short reply to a small request is filled up with zeros so that the guest can read as
        // many bytes as it asked for. With a counter of 10 and 6 bytes of data in an empty FIFO,
        // zeros fill it to the end; len is then at least 10 and the counter goes to 0.
        if (len < esp_get_tc(s) && esp_get_tc(s) <= ESP_FIFO_SZ) {
            while (fifo8_used_count(&s->fifo) < ESP_FIFO_SZ) {
                esp_fifo_push(&s->fifo, 0);
                len++;
            }
        }
        esp_set_tc(s, esp_get_tc(s) - std::min(esp_get_tc(s), len));
        s->pdma_cb = PDMA_DATA;
        esp_raise_drq(s);
        s->rregs[ESP_RSTAT] |= STAT_TC;
        return;
    }
    // The counters are brought up to date before scsi_req_continue, because the callbacks it can
    // lead to, esp_transfer_data and esp_request_done, read them.
    esp_set_tc(s, esp_get_tc(s) - len);
    s->buf_pos += len;
    s->buf_left -= len;
    if (to_device) {
        s->ti_size += int32_t(len);
    } else {
        s->ti_size -= int32_t(len);
    }
    // Say a read has 1024 bytes in two chunks. With a counter of 512 the first chunk ends the
    // guest's transfer, so completion is reported here. With a counter of 1024 the transfer goes
    // on when the next chunk comes. When ti_size is 0, esp_request_done reports the end together
    // with the status phase.
    if (s->buf_left == 0) {
        scsi_req_continue(s->cur_req);
        // A write waits for the guest's next Transfer Information, as does a read with more to come.
        if (to_device || esp_get_tc(s) != 0 || s->ti_size == 0) {
            return;
        }
    }
    esp_dma_done(s);
    esp_lower_drq(s);
}

void esp_pio_transfer(ESPState* s) {
    if (s->do_cmd) {
        trace_esp_handle_ti_cmd(int(fifo8_used_count(&s->cmdfifo)));
        esp_command_bytes_step(s);
        return;
    }
    if (!s->cur_req || s->buf_left == 0) {
        return;
    }
    // A write takes whatever the guest has queued, up to the end of the chunk. A read puts one
    // byte in the FIFO, and only if it is empty, so each byte must be taken before the next one
    // appears.
    if (esp_phase(s) == STAT_DO) {
        const uint32_t len = std::min({fifo8_used_count(&s->fifo), uint32_t(ESP_FIFO_SZ), s->buf_left});
        esp_fifo_pop_buf(&s->fifo, s->buf_pos, len);
        s->buf_pos += len;
        s->buf_left -= len;
        s->ti_size += int32_t(len);
    } else if (fifo8_is_empty_check(&s->fifo)) {
        esp_fifo_push(&s->fifo, *s->buf_pos);
        s->buf_pos++;
        s->buf_left--;
        s->ti_size--;
    }
    // A chunk that has been used up raises no interrupt here; the next chunk or the end of the
    // request does that. Otherwise the guest is told at once that it can go on.
    if (s->buf_left == 0) {
        scsi_req_continue(s->cur_req);
        return;
    }
    s->rregs[ESP_RINTR] |= INTR_BS;
    esp_raise_irq(s);
}

void esp_transfer_info(ESPState* s) {
    if (esp_deferred(s, esp_transfer_info)) {
        return;
    }
    // Remembered so that esp_transfer_data can continue in the same mode when a later chunk
    // arrives, without another command from the guest.
    s->ti_cmd = s->rregs[ESP_CMD];
    if (s->dma) {
        trace_esp_handle_ti(int(esp_get_tc(s)));
        s->rregs[ESP_RSTAT] &= ~STAT_TC;
        esp_dma_transfer(s);
    } else {
        trace_esp_handle_ti(s->ti_size);
        esp_pio_transfer(s);
    }
}

// ---- Pseudo-DMA ----

void esp_pdma_cb(ESPState* s) {
    switch (s->pdma_cb) {
    case PDMA_SELECT_ATN:
    case PDMA_SELECT:
        // The command runs only when the counter has reached 0. For one message byte and a 6-byte
        // command block the guest sets a counter of 7; the first six bytes change nothing and the
        // seventh starts the request.
        if (esp_get_tc(s) == 0 && !fifo8_is_empty_check(&s->cmdfifo)) {
            s->cmdfifo_cdb_offset = s->pdma_cb == PDMA_SELECT_ATN ? 1 : 0;
            s->do_cmd = 0;
            esp_run_command(s);
        }
        break;
    case PDMA_SELECT_ATN_STOP:
        if (esp_get_tc(s) == 0 && !fifo8_is_empty_check(&s->cmdfifo)) {
            trace_esp_handle_satn_stop(int(fifo8_used_count(&s->cmdfifo)));
            s->do_cmd = 1;
            s->cmdfifo_cdb_offset = 1;
            s->rregs[ESP_RSTAT] = STAT_TC | STAT_CD;
            s->rregs[ESP_RINTR] |= INTR_BS | INTR_FC;
            s->rregs[ESP_RSEQ] = SEQ_CD;
            esp_raise_irq(s);
        }
        break;
    case PDMA_STATUS:
        s->rregs[ESP_RSTAT] = STAT_TC | STAT_ST;
        s->rregs[ESP_RINTR] |= INTR_BS | INTR_FC;
        s->rregs[ESP_RSEQ] = SEQ_CD;
        esp_raise_irq(s);
        break;
    case PDMA_DATA: {
        if (s->do_cmd) {
            // The same rule as for selection: act only when all the bytes announced by the counter
            // are in.
            if (esp_get_tc(s) != 0 || fifo8_is_empty_check(&s->cmdfifo)) {
                break;
            }
            esp_command_bytes_step(s);
            break;
        }
        if (!s->cur_req) {
            break;
        }
        if (esp_phase(s) == STAT_DO) {
            // The data FIFO is emptied into the chunk after each access, which makes room for the
            // guest's next bytes. The length is limited by the space left in the chunk, so buf_pos
            // never runs past it.
            const uint32_t len = std::min({s->buf_left, uint32_t(ESP_FIFO_SZ), fifo8_used_count(&s->fifo)});
            const uint32_t n = esp_fifo_pop_buf(&s->fifo, s->buf_pos, len);
            s->buf_pos += n;
            s->buf_left -= n;
            s->ti_size += int32_t(n);
            if (s->buf_left == 0) {
                scsi_req_continue(s->cur_req);
                break;
            }
            if (esp_get_tc(s) == 0) {
                esp_lower_drq(s);
                esp_dma_done(s);
            }
        } else {
            if (s->buf_left == 0) {
                scsi_req_continue(s->cur_req);
                s->data_in_ready = false;
                break;
            }
            if (esp_get_tc(s) != 0) {
                // Refills the FIFO with as much as the chunk, the counter and the free space
                // allow. A chunk of 100, a counter of 8 and room for 15 moves 8 bytes.
                const uint32_t len = std::min({s->buf_left, esp_get_tc(s), fifo8_free_space(&s->fifo)});
                esp_fifo_push_buf(&s->fifo, s->buf_pos, len);
                s->buf_pos += len;
                s->buf_left -= len;
                s->ti_size -= int32_t(len);
                esp_set_tc(s, esp_get_tc(s) - len);
                if (esp_get_tc(s) == 0) {
                    s->rregs[ESP_RSTAT] |= STAT_TC;
                }
            }
            if (esp_get_tc(s) == 0) {
                esp_lower_drq(s);
                esp_dma_done(s);
            }
        }
        break;
    }
    default: break;
    }
}

void esp_pdma_send_byte(ESPState* s, uint8_t val) {
    // Bytes beyond the announced length are dropped. Without this check the subtraction below
    // would wrap, and the counter would start again from its largest value.
    if (esp_get_tc(s) == 0) {
        return;
    }
    esp_fifo_push(s->do_cmd ? &s->cmdfifo : &s->fifo, val);
    esp_set_tc(s, esp_get_tc(s) - 1);
}

// The counter isn't changed here: for reads it was already reduced when the bytes were put into
// the FIFO.
uint8_t esp_pdma_receive_byte(ESPState* s) { return esp_fifo_pop(s->do_cmd ? &s->cmdfifo : &s->fifo); }

// ---- Resets ----

void esp_chip_reset(ESPState* s) {
    zova_irq_lower(s->int_line);
    zova_irq_lower(s->drq_line);
    esp_reset_registers(s);
}

void esp_bus_reset(ESPState* s) { bus_cold_reset(&s->bus); }

}  // namespace

// Puts the core's registers, FIFOs and transfer state back to their start values without touching
// the interrupt lines. Clearing pending_cmd matters, since a command still waiting would otherwise
// run when DMA is next enabled.
void esp_reset_registers(ESPState* s) {
    std::fill(std::begin(s->rregs), std::end(s->rregs), 0);
    std::fill(std::begin(s->wregs), std::end(s->wregs), 0);
    s->tchi_set = false;
    s->ti_size = 0;
    s->buf_left = 0;
    fifo8_empty_out(&s->fifo);
    fifo8_empty_out(&s->cmdfifo);
    s->dma = 0;
    s->do_cmd = 0;
    s->pending_cmd = nullptr;
    s->rregs[ESP_CFG1] = 7;
}

void esp_set_dma_enable(ESPState* s, int level) {
    if (level) {
        s->dma_enable = 1;
        trace_esp_dma_enable();
        if (s->pending_cmd) {
            // The slot is emptied before the call, so the command runs once, and anything stored
            // while it runs isn't wiped afterwards.
            void (*cmd)(ESPState*) = s->pending_cmd;
            s->pending_cmd = nullptr;
            cmd(s);
        }
    } else {
        trace_esp_dma_disable();
        s->dma_enable = 0;
    }
}

// The target has a chunk ready: `len` bytes to read, or room for that many. buf_left and buf_pos
// are the only record of it, so a chunk that can't be moved now waits there for the next Transfer
// Information.
void esp_transfer_data(SCSIRequest* req, uint32_t len) {
    auto* s = static_cast<ESPState*>(req->hba_private);
    // Command bytes are collected only once the previous request has gone.
    assert(!s->do_cmd);
    trace_esp_transfer_data(int(esp_get_tc(s)), s->ti_size);
    s->buf_left = len;
    s->buf_pos = scsi_req_get_buf(req);
    // The first chunk of a read raises the interrupt that esp_do_command_phase held back.
    // data_in_ready makes sure that later chunks don't repeat it.
    if (esp_phase(s) != STAT_DO && !s->data_in_ready) {
        s->data_in_ready = true;
        s->rregs[ESP_RSTAT] |= STAT_TC;
        s->rregs[ESP_RINTR] |= INTR_BS;
        esp_raise_irq(s);
    }
    switch (s->ti_cmd) {
    case CMD_TI | CMD_DMA:
        if (esp_get_tc(s)) {
            esp_dma_transfer(s);
        } else if (s->ti_size <= 0) {
            esp_dma_done(s);
            esp_lower_drq(s);
        }
        break;
    case CMD_TI: esp_pio_transfer(s); break;
    default: break;  // The guest's next Transfer Information moves the chunk.
    }
}

// Keeps the SCSI status for the later Initiator Command Complete, moves to the status phase and
// gives up the reference to the request.
void esp_request_done(SCSIRequest* req, size_t) {
    auto* s = static_cast<ESPState*>(req->hba_private);
    trace_esp_command_complete();
    if (s->dma || esp_phase(s) == STAT_DO) {
        if (s->ti_size != 0) {
            trace_esp_command_complete_unexpected();
        }
        // The target may send less than the guest expected. Setting the rest to 0 lets the move to
        // the status phase below happen even so.
        s->ti_size = 0;
    }
    s->buf_left = 0;
    if (req->status) {
        trace_esp_command_complete_fail();
    }
    s->status = uint32_t(req->status);
    // A PIO read leaves its last byte in the FIFO; reading it moves to the status phase.
    if (s->ti_size == 0) {
        s->rregs[ESP_RSTAT] = STAT_TC | STAT_ST;
        esp_dma_done(s);
        esp_lower_drq(s);
    }
    if (s->cur_req) {
        scsi_req_unref(s->cur_req);
        s->cur_req = nullptr;
        s->sel_dev = nullptr;
    }
}

void esp_request_dropped(SCSIRequest* req) {
    auto* s = static_cast<ESPState*>(req->hba_private);
    // A request that isn't the current one is ignored. For the current one buf_left is cleared
    // too, because buf_pos points into a buffer that belongs to the request.
    if (req == s->cur_req) {
        scsi_req_unref(s->cur_req);
        s->cur_req = nullptr;
        s->sel_dev = nullptr;
        s->buf_left = 0;
    }
}

uint8_t esp_register_read(ESPState* s, uint32_t saddr) {
    uint8_t val = 0;
    switch (saddr) {
    case ESP_FIFO:
        // With both DMA hooks present, reading the FIFO in a data phase isn't supported: it is
        // logged and returns 0. Status and message bytes can still be read this way.
        if (s->dma_read && s->dma_write && (s->rregs[ESP_RSTAT] & STAT_PIO_MASK) == 0) {
            log_unimp("esp: PIO data read not implemented\n");
            s->rregs[ESP_FIFO] = 0;
        } else {
            if (esp_phase(s) == STAT_DI) {
                // esp_pio_transfer runs before the pop, so that an empty FIFO has its next byte in
                // time for this same read.
                if (s->ti_size) {
                    esp_pio_transfer(s);
                } else {
                    // The last byte of a PIO read has been taken: the status phase follows.
                    s->rregs[ESP_RSTAT] = STAT_TC | STAT_ST;
                }
            }
            s->rregs[ESP_FIFO] = esp_fifo_pop(&s->fifo);
        }
        val = s->rregs[ESP_FIFO];
        break;
    case ESP_RINTR:
        // Reading the interrupt register clears it, and with it the pending interrupt.
        val = s->rregs[ESP_RINTR];
        s->rregs[ESP_RINTR] = 0;
        s->rregs[ESP_RSTAT] &= ~STAT_TC;
        esp_lower_irq(s);
        break;
    case ESP_RFLAGS: val = uint8_t(fifo8_used_count(&s->fifo)); break;
    // Until the guest has written the high counter byte, this address gives the chip's ID code.
    // Drivers can use that to tell models apart, and a reset brings it back.
    case ESP_TCHI: val = s->tchi_set ? s->rregs[ESP_TCHI] : s->id_code; break;
    default: val = s->rregs[saddr & 0xf]; break;
    }
    trace_esp_mem_readb(int(saddr), val);
    return val;
}

void esp_register_write(ESPState* s, uint32_t saddr, uint8_t val) {
    // This check protects both arrays: the code below uses saddr as an index without masking it,
    // unlike the read side.
    if (saddr >= ESP_REGS) {
        trace_esp_error_invalid_write(val, saddr);
        return;
    }
    trace_esp_mem_writeb(int(saddr), s->wregs[saddr], val);
    switch (saddr) {
    // Writing any counter byte clears terminal count, but only changes the start count in wregs.
    // The running counter takes the new value with the next DMA command.
    case ESP_TCHI: s->tchi_set = true; [[fallthrough]];
    case ESP_TCLO:
    case ESP_TCMID: s->rregs[ESP_RSTAT] &= ~STAT_TC; break;
    case ESP_FIFO:
        if (s->do_cmd) {
            esp_fifo_push(&s->cmdfifo, val);
            // A non-DMA Transfer Information wants each command byte acknowledged.
            if (s->rregs[ESP_CMD] == CMD_TI) {
                s->rregs[ESP_RINTR] |= INTR_BS;
                esp_raise_irq(s);
            }
        } else {
            esp_fifo_push(&s->fifo, val);
        }
        break;
    case ESP_CMD:
        // Stored before the command runs, since esp_transfer_info copies it to ti_cmd.
        s->rregs[saddr] = val;
        if (val & CMD_DMA) {
            s->dma = 1;
            // Reload the counter: a start count of 0 means the largest transfer.
            const uint32_t stc = esp_get_stc(s);
            esp_set_tc(s, stc ? stc : 0x10000);
        } else {
            s->dma = 0;
        }
        switch (val & CMD_CMD) {
        case CMD_NOP: trace_esp_mem_writeb_cmd_nop(val); break;
        case CMD_FLUSH:
            trace_esp_mem_writeb_cmd_flush(val);
            fifo8_empty_out(&s->fifo);
            break;
        case CMD_RESET:
            trace_esp_mem_writeb_cmd_reset(val);
            esp_chip_reset(s);
            break;
        case CMD_BUSRESET:
            trace_esp_mem_writeb_cmd_bus_reset(val);
            esp_bus_reset(s);
            // CFG1_RESREPT suppresses the interrupt only; the devices on the bus are reset either
            // way.
            if (!(s->wregs[ESP_CFG1] & CFG1_RESREPT)) {
                s->rregs[ESP_RINTR] |= INTR_RST;
                esp_raise_irq(s);
            }
            break;
        case CMD_TI:
            trace_esp_mem_writeb_cmd_ti(val);
            esp_transfer_info(s);
            break;
        case CMD_ICCS:
            trace_esp_mem_writeb_cmd_iccs(val);
            esp_write_response(s);
            break;
        case CMD_MSGACC:
            trace_esp_mem_writeb_cmd_msgacc(val);
            s->rregs[ESP_RINTR] |= INTR_DC;
            s->rregs[ESP_RSEQ] = SEQ_0;
            s->rregs[ESP_RFLAGS] = 0;
            esp_raise_irq(s);
            break;
        case CMD_PAD:
            trace_esp_mem_writeb_cmd_pad(val);
            s->rregs[ESP_RSTAT] = STAT_TC;
            s->rregs[ESP_RINTR] |= INTR_FC;
            s->rregs[ESP_RSEQ] = SEQ_0;
            break;
        case CMD_SATN: trace_esp_mem_writeb_cmd_satn(val); break;
        case CMD_RSTATN: trace_esp_mem_writeb_cmd_rstatn(val); break;
        case CMD_SEL:
            trace_esp_mem_writeb_cmd_sel(val);
            esp_select_no_atn(s);
            break;
        case CMD_SELATN:
            trace_esp_mem_writeb_cmd_selatn(val);
            esp_select_atn(s);
            break;
        case CMD_SELATNS:
            trace_esp_mem_writeb_cmd_selatns(val);
            esp_select_atn_stop(s);
            break;
        case CMD_ENSEL:
            trace_esp_mem_writeb_cmd_ensel(val);
            s->rregs[ESP_RINTR] = 0;
            break;
        case CMD_DISSEL:
            trace_esp_mem_writeb_cmd_dissel(val);
            s->rregs[ESP_RINTR] = 0;
            esp_raise_irq(s);
            break;
        default: trace_esp_error_unhandled_command(val); break;
        }
        break;
    case ESP_WBUSID:
    case ESP_WSEL:
    case ESP_WSYNTP:
    case ESP_WSYNO: break;
    case ESP_CFG1:
    case ESP_CFG2:
    case ESP_CFG3:
    case ESP_RES3:
    case ESP_RES4: s->rregs[saddr] = val; break;
    case ESP_WCCF:
    case ESP_WTEST: break;
    default: break;
    }
    // Stored last, after the command has run. A chip reset clears wregs, and the command byte is
    // then put back into the cleared array.
    s->wregs[saddr] = val;
}

namespace {

// ---- Migration ----

bool esp_is_before_version_5(ESPState* s, int version_id) { return std::min<int>(version_id, s->mig_version_id) < 5; }

bool esp_is_version_5(ESPState* s, int version_id) { return std::min<int>(version_id, s->mig_version_id) >= 5; }

bool esp_is_version_6(ESPState* s, int version_id) { return std::min<int>(version_id, s->mig_version_id) >= 6; }

bool esp_is_before_version_5_and_4(ESPState* s, int version_id) {
    // The second half of the old command buffer is present in version 4 only; in version 3 the
    // buffer had 16 bytes.
    return esp_is_before_version_5(s, version_id) && version_id >= 4;
}

int esp_pre_save(ESPState* s) {
    s->mig_version_id = 6;
    return 0;
}

int esp_post_load(ESPState* s, int version_id) {
    const int effective = std::min<int>(version_id, s->mig_version_id);
    // Before version 5 the counter and both FIFOs were separate fields, so they are rebuilt here.
    // The saved lengths come from the stream and are checked before they are used to index the old
    // buffers.
    if (effective < 5) {
        esp_set_tc(s, s->mig_dma_left);
        // The old linear buffers become FIFOs, no longer than the FIFOs hold.
        if (s->mig_ti_rptr <= s->mig_ti_wptr && s->mig_ti_wptr <= ESP_FIFO_SZ) {
            esp_fifo_push_buf(&s->fifo, s->mig_ti_buf + s->mig_ti_rptr, s->mig_ti_wptr - s->mig_ti_rptr);
        } else {
            return -EINVAL;
        }
        if (s->mig_cmdlen > ESP_CMDFIFO_SZ) {
            return -EINVAL;
        }
        esp_fifo_push_buf(&s->cmdfifo, s->mig_cmdbuf, s->mig_cmdlen);
    }
    // Checked for every version, because both values steer later code: one picks the step in
    // esp_pdma_cb, the other says how many bytes to skip in cmdfifo.
    if (s->pdma_cb > PDMA_DATA || s->cmdfifo_cdb_offset > ESP_CMDFIFO_SZ) {
        return -EINVAL;
    }
    s->mig_version_id = 6;
    return 0;
}

// pdma_cb means something only when the carrier has no DMA hooks, so other carriers leave the
// subsection out of the stream.
bool esp_pdma_needed(ESPState* s) { return !s->dma_read && !s->dma_write && s->dma_enable; }

constexpr VMStateField esp_pdma_fields[] = {
    VMSTATE(ESPState, pdma_cb),
};

constexpr VMStateDescription vmstate_esp_pdma{
    .name = "esp/pdma",
    .version_id = 0,
    .minimum_version_id = 0,
    .needed = hook<esp_pdma_needed>,
    .fields = esp_pdma_fields,
};

// The order is the stream's layout. The mig_ fields are read only for states before version 5, and
// esp_post_load converts them; new fields need a version test so that older states still load.
constexpr VMStateField esp_fields[] = {
    VMSTATE_BUFFER(ESPState, rregs),
    VMSTATE_BUFFER(ESPState, wregs),
    VMSTATE(ESPState, ti_size),
    VMSTATE(ESPState, mig_ti_rptr).when(hook<esp_is_before_version_5>),
    VMSTATE(ESPState, mig_ti_wptr).when(hook<esp_is_before_version_5>),
    VMSTATE_BUFFER(ESPState, mig_ti_buf).when(hook<esp_is_before_version_5>),
    VMSTATE(ESPState, status),
    VMSTATE(ESPState, mig_deferred_status).when(hook<esp_is_before_version_5>),
    VMSTATE(ESPState, mig_deferred_complete).when(hook<esp_is_before_version_5>),
    VMSTATE(ESPState, dma),
    VMSTATE_BUFFER(ESPState, mig_cmdbuf).slice(0, 16).when(hook<esp_is_before_version_5>),
    VMSTATE_BUFFER(ESPState, mig_cmdbuf).slice(16, 16).when(hook<esp_is_before_version_5_and_4>),
    VMSTATE(ESPState, mig_cmdlen).when(hook<esp_is_before_version_5>),
    VMSTATE(ESPState, do_cmd),
    VMSTATE(ESPState, mig_dma_left).when(hook<esp_is_before_version_5>),
    VMSTATE(ESPState, data_in_ready).when(hook<esp_is_version_5>),
    VMSTATE(ESPState, cmdfifo_cdb_offset).when(hook<esp_is_version_5>),
    VMSTATE(ESPState, fifo).when(hook<esp_is_version_5>),
    VMSTATE(ESPState, cmdfifo).when(hook<esp_is_version_5>),
    VMSTATE(ESPState, ti_cmd).when(hook<esp_is_version_5>),
    VMSTATE(ESPState, lun).when(hook<esp_is_version_6>),
};

constexpr const VMStateDescription* esp_subsections[] = {&vmstate_esp_pdma};

// ---- The core's type ----

void esp_instance_init(ESPState* s) {
    fifo8_create(&s->fifo, ESP_FIFO_SZ);
    fifo8_create(&s->cmdfifo, ESP_CMDFIFO_SZ);
}

void esp_class_init(DeviceClass* dc) {
    // Not a device of its own: a carrier embeds it.
    dc->user_creatable = false;
    dc->categories |= DEVICE_CATEGORY_STORAGE;
}

const TypeRegistration<ESPState> esp_type{{
    .name = TYPE_ESP,
    .parent = TYPE_DEVICE,
    .instance_init = hook<esp_instance_init>,
    .class_init = hook<esp_class_init>,
}};

// ---- sysbus-esp ----

inline constexpr char TYPE_SYSBUS_ESP[] = "sysbus-esp";

struct SysBusESPState : SysBusDevice {
    MemoryRegion iomem;
    MemoryRegion pdma;
    // Bits to shift an address right to get the register number. The board must set it before
    // realize; -1 marks it as not set.
    int it_shift = -1;
    ESPState esp;
};

inline constexpr ObjectCast<SysBusESPState> SYSBUS_ESP{TYPE_SYSBUS_ESP};

uint64_t sysbus_esp_mem_read(SysBusESPState* sysbus, hwaddr addr, unsigned) {
    // With a shift of 2 the registers are four bytes apart, so address 0x0c is register 3, the
    // command register.
    return esp_register_read(&sysbus->esp, uint32_t(addr >> sysbus->it_shift));
}

void sysbus_esp_mem_write(SysBusESPState* sysbus, hwaddr addr, uint64_t val, unsigned) {
    esp_register_write(&sysbus->esp, uint32_t(addr >> sysbus->it_shift), uint8_t(val));
}

bool esp_mem_accepts(void*, hwaddr, unsigned size, bool is_write, MemTxAttrs) {
    // Single bytes are accepted both ways and 32-bit accesses only for writes, of which
    // sysbus_esp_mem_write keeps the low byte.
    return size == 1 || (is_write && size == 4);
}

constexpr MemoryRegionOps sysbus_esp_mem_ops{
    .read = hook<sysbus_esp_mem_read>,
    .write = hook<sysbus_esp_mem_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.accepts = esp_mem_accepts},
};

void sysbus_esp_pdma_write(SysBusESPState* sysbus, hwaddr, uint64_t val, unsigned size) {
    ESPState* s = &sysbus->esp;
    trace_esp_pdma_write(size);
    if (size == 1) {
        esp_pdma_send_byte(s, uint8_t(val));
    } else {
        // The upper byte goes first, so a 16-bit write of 0x1234 queues 0x12 and then 0x34. The
        // read side puts its bytes together in the same order.
        esp_pdma_send_byte(s, uint8_t(val >> 8));
        esp_pdma_send_byte(s, uint8_t(val));
    }
    // Called once per access, after both bytes are in, so that a command whose last byte comes in
    // the lower half is complete by then.
    esp_pdma_cb(s);
}

uint64_t sysbus_esp_pdma_read(SysBusESPState* sysbus, hwaddr, unsigned size) {
    ESPState* s = &sysbus->esp;
    trace_esp_pdma_read(size);
    uint64_t val = 0;
    if (size == 1) {
        val = esp_pdma_receive_byte(s);
    } else {
        val = uint64_t(esp_pdma_receive_byte(s)) << 8;
        val |= esp_pdma_receive_byte(s);
    }
    // Refills as soon as fewer than two bytes remain, so that a following 16-bit read doesn't find
    // half a value.
    if (fifo8_used_count(&s->fifo) < 2) {
        esp_pdma_cb(s);
    }
    return val;
}

// The guest may use accesses of up to 4 bytes, while the handlers take at most 2, which is why
// they only tell one byte from two.
constexpr MemoryRegionOps sysbus_esp_pdma_ops{
    .read = hook<sysbus_esp_pdma_read>,
    .write = hook<sysbus_esp_pdma_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 2},
};

void* esp_request_restore(ZOVAFile*, SCSIRequest* req) {
    ESPState* s = &SYSBUS_ESP(req->bus->parent)->esp;
    // cur_req owns a reference, which esp_request_done or esp_request_dropped gives back, so a
    // restored request needs one as well.
    scsi_req_ref(req);
    s->cur_req = req;
    return s;
}

// One request at a time, as cur_req has room for just one. The limits of 7 match the three-bit
// masks used for the target and the LUN.
constexpr SCSIBusInfo esp_scsi_info{
    .tcq = false,
    .max_target = 7,
    .max_lun = 7,
    .transfer_data = esp_transfer_data,
    .complete = esp_request_done,
    .cancel = esp_request_dropped,
    .load_request = esp_request_restore,
};

void sysbus_esp_gpio_demux(SysBusESPState* sysbus, int irq, int level) {
    ESPState* s = &sysbus->esp;
    // Input 0 resets the chip when it goes high and ignores the low level. Input 1 passes both
    // levels on, and going high may start a waiting command.
    switch (irq) {
    case 0:
        if (level) {
            esp_chip_reset(s);
        }
        break;
    case 1: esp_set_dma_enable(s, level); break;
    default: break;
    }
}

void sysbus_esp_realize(SysBusESPState* sysbus, Error** errp) {
    ESPState* s = &sysbus->esp;
    if (!zdev_realize(s, nullptr, errp)) {
        return;
    }
    // The order of these calls sets the numbers the board uses: interrupt 0 is the chip's line and
    // 1 is DRQ. In the same way, MMIO region 0 holds the registers and region 1 the pseudo-DMA
    // window.
    sysbus_init_irq(sysbus, &s->int_line);
    sysbus_init_irq(sysbus, &s->drq_line);
    assert(sysbus->it_shift != -1);
    s->id_code = TCHI_FAS100A;
    memory_region_init_with_ops(&sysbus->iomem, sysbus, &sysbus_esp_mem_ops, sysbus, "esp-regs",
                                uint64_t(ESP_REGS) << sysbus->it_shift);
    sysbus_init_mmio(sysbus, &sysbus->iomem);
    memory_region_init_with_ops(&sysbus->pdma, sysbus, &sysbus_esp_pdma_ops, sysbus, "esp-pdma", 4);
    sysbus_init_mmio(sysbus, &sysbus->pdma);
    zdev_init_gpio_in(sysbus, hook<sysbus_esp_gpio_demux>, 2);
    // The bus's parent is the carrier and not the embedded core. esp_request_restore depends on
    // this when it casts req->bus->parent.
    scsi_bus_init(&s->bus, sizeof(s->bus), sysbus, &esp_scsi_info);
}

void sysbus_esp_hard_reset(Device* dev) { esp_reset_registers(&SYSBUS_ESP(dev)->esp); }

void sysbus_esp_init(SysBusESPState* sysbus) { object_initialize_child(sysbus, "esp", &sysbus->esp, TYPE_ESP); }

int sysbus_esp_pre_save(SysBusESPState* sysbus) {
    // Set here as well as in esp_pre_save, since the carrier's field list writes mig_version_id
    // ahead of the embedded core.
    sysbus->esp.mig_version_id = 6;
    return 0;
}

}  // namespace

// Accepts versions 3 to 6; the conditions in esp_fields pick what is read for each of them.
constexpr VMStateDescription vmstate_esp{
    .name = "esp",
    .version_id = 6,
    .minimum_version_id = 3,
    .post_load = hook<esp_post_load>,
    .pre_save = hook<esp_pre_save>,
    .fields = esp_fields,
    .subsections = esp_subsections,
};

namespace {

// mig_version_id must come first, because the conditions on the core's fields use it to choose the
// layout. States of version 1 don't carry it.
constexpr VMStateField sysbus_esp_fields[] = {
    VMSTATE(SysBusESPState, esp.mig_version_id).since(2),
    VMSTATE_STRUCT(SysBusESPState, esp, vmstate_esp),
};

constexpr VMStateDescription vmstate_sysbus_esp_scsi{
    .name = "sysbusespscsi",
    .version_id = 2,
    .minimum_version_id = 1,
    .pre_save = hook<sysbus_esp_pre_save>,
    .fields = sysbus_esp_fields,
};

void sysbus_esp_class_init(SysBusDeviceClass* dc) {
    dc->realize = hook<sysbus_esp_realize>;
    dc->reset = sysbus_esp_hard_reset;
    dc->vmsd = &vmstate_sysbus_esp_scsi;
    dc->categories |= DEVICE_CATEGORY_STORAGE;
}

const TypeRegistration<SysBusESPState, SysBusDeviceClass> sysbus_esp_type{{
    .name = TYPE_SYSBUS_ESP,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<sysbus_esp_init>,
    .class_init = hook<sysbus_esp_class_init>,
}};

}  // namespace
}  // namespace zova
