// The CTU CAN FD core: its register file, the transmit buffers with their states and priorities, and the
// receive buffer of word records.

#include "hw/net/can/ctucan_core.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"

namespace zova {
namespace {

// Word offsets. ctucan_reg_read and ctucan_reg_write round an address down to a multiple of four
// before matching it, so an access at 0x06 selects CTU_CAN_FD_MODE. From CTU_CAN_FD_TXTB1_DATA_1
// up, the window holds the transmit buffers, 0x100 bytes apart, and bypasses the register
// switches.
enum CtuCanReg : uint32_t {
    CTU_CAN_FD_DEVICE_ID = 0x00,
    CTU_CAN_FD_MODE = 0x04,
    CTU_CAN_FD_STATUS = 0x08,
    CTU_CAN_FD_COMMAND = 0x0c,
    CTU_CAN_FD_INT_STAT = 0x10,
    CTU_CAN_FD_INT_ENA_SET = 0x14,
    CTU_CAN_FD_INT_ENA_CLR = 0x18,
    CTU_CAN_FD_INT_MASK_SET = 0x1c,
    CTU_CAN_FD_INT_MASK_CLR = 0x20,
    CTU_CAN_FD_RX_MEM_INFO = 0x60,
    CTU_CAN_FD_RX_POINTERS = 0x64,
    CTU_CAN_FD_RX_STATUS = 0x68,
    CTU_CAN_FD_RX_DATA = 0x6c,
    CTU_CAN_FD_TX_STATUS = 0x70,
    CTU_CAN_FD_TX_COMMAND = 0x74,
    CTU_CAN_FD_TX_PRIORITY = 0x78,
    CTU_CAN_FD_RX_FR_CTR = 0x84,
    CTU_CAN_FD_TX_FR_CTR = 0x88,
    CTU_CAN_FD_YOLO_REG = 0x90,
    CTU_CAN_FD_TXTB1_DATA_1 = 0x100,
};

constexpr uint32_t CTU_CAN_FD_ID = 0xcafd;
constexpr uint32_t CTU_CAN_FD_VERSION = 0x0202;

// MODE / SETTINGS.
constexpr uint32_t MODE_RST = 1u << 0;
// Gates both directions: ctucan_can_receive and ctucan_tx_command test it.
constexpr uint32_t SETTINGS_ENA = 1u << 22;

// STATUS.
constexpr uint32_t STATUS_RXNE = 1u << 0;
constexpr uint32_t STATUS_DOR = 1u << 1;
constexpr uint32_t STATUS_TXNF = 1u << 2;
constexpr uint32_t STATUS_RXS = 1u << 4;
constexpr uint32_t STATUS_TXS = 1u << 5;
constexpr uint32_t STATUS_IDLE = 1u << 7;

// COMMAND.
constexpr uint32_t COMMAND_RRB = 1u << 2;
constexpr uint32_t COMMAND_CDO = 1u << 3;
constexpr uint32_t COMMAND_RRFRC = 1u << 5;
constexpr uint32_t COMMAND_TXFRCRST = 1u << 6;

// Interrupts.
constexpr uint32_t INT_RXI = 1u << 0;
constexpr uint32_t INT_TXI = 1u << 1;
constexpr uint32_t INT_DOI = 1u << 3;
// This cause follows a condition rather than an event: ctucan_update_irq latches it again for as
// long as frames are stored.
constexpr uint32_t INT_RBNEI = 1u << 10;
constexpr uint32_t INT_TXBHCI = 1u << 11;

// RX_STATUS.
constexpr uint32_t RX_STATUS_RXE = 1u << 0;
constexpr uint32_t RX_STATUS_RXF = 1u << 1;
// The count of stored frames lives in bits 4 to 14 of rx_status_rx_settings and is kept nowhere
// else.
constexpr uint32_t RX_STATUS_RXFRC_SHIFT = 4;
constexpr uint32_t RX_STATUS_RXFRC_MASK = 0x7ff;

// TX_COMMAND.
constexpr uint32_t TXCMD_TXCE = 1u << 0;
constexpr uint32_t TXCMD_TXCR = 1u << 1;
constexpr uint32_t TXCMD_TXCA = 1u << 2;
// Selects buffer 0; the bits above it select the following buffers.
constexpr uint32_t TXCMD_TXB1 = 1u << 8;

// Transmit buffer states.
constexpr uint32_t TXT_RDY = 0x1;
constexpr uint32_t TXT_TOK = 0x4;
constexpr uint32_t TXT_ERR = 0x6;
constexpr uint32_t TXT_ABT = 0x7;
constexpr uint32_t TXT_ETY = 0x8;
// The finished states, from which a buffer may be made ready again or emptied.
constexpr uint32_t TXT_ANY_DONE(uint32_t state) { return state == TXT_TOK || state == TXT_ERR || state == TXT_ABT; }

// The frame format word.
constexpr uint32_t FRAME_FORM_W_DLC_MASK = 0xf;
constexpr uint32_t FRAME_FORM_W_RTR = 1u << 5;
constexpr uint32_t FRAME_FORM_W_IDE = 1u << 6;
constexpr uint32_t FRAME_FORM_W_FDF = 1u << 7;
constexpr uint32_t FRAME_FORM_W_BRS = 1u << 9;
constexpr uint32_t FRAME_FORM_W_ESI_RSV = 1u << 10;
// The number of words that follow the format word in a record.
constexpr uint32_t FRAME_FORM_W_RWCNT_SHIFT = 11;
constexpr uint32_t FRAME_FORM_W_RWCNT_MASK = 0x1f;
constexpr uint32_t IDENTIFIER_W_BASE_SHIFT = 18;

// Bytes ahead of the payload: the format word, the identifier word and two further words that
// ctucan_receive leaves zero.
constexpr unsigned CTUCAN_FRAME_HEAD = 16;
constexpr uint32_t RX_BUFFER_WORDS = CTUCAN_RCV_BUF_LEN / 4;

ZOVA_TRACE_EVENT(ctucan_read, "addr 0x%x size %u value 0x%x");
ZOVA_TRACE_EVENT(ctucan_write, "addr 0x%x size %u value 0x%x");
ZOVA_TRACE_EVENT(ctucan_frame, "%s id 0x%08x len %u flags 0x%02x");

uint32_t rx_frame_count(const CtuCanState* s) {
    return (s->rx_status_rx_settings >> RX_STATUS_RXFRC_SHIFT) & RX_STATUS_RXFRC_MASK;
}
void set_rx_frame_count(CtuCanState* s, uint32_t count) {
    s->rx_status_rx_settings = (s->rx_status_rx_settings & ~(RX_STATUS_RXFRC_MASK << RX_STATUS_RXFRC_SHIFT)) |
                               ((count & RX_STATUS_RXFRC_MASK) << RX_STATUS_RXFRC_SHIFT);
}

// A cause is latched only while its mask bit is clear.
void ctucan_raise(CtuCanState* s, uint32_t causes) { s->int_stat |= causes & ~s->int_mask; }

// Derives the line level afresh from the latched causes. The stored-frame cause is raised first,
// so a guest that clears INT_RBNEI while frames remain finds it set again, unless its mask bit is
// set.
void ctucan_update_irq(CtuCanState* s) {
    if (rx_frame_count(s)) {
        ctucan_raise(s, INT_RBNEI);
    }
    zova_set_irq(s->irq, (s->int_stat & s->int_ena) != 0);
}

// The old bytes stay in rx_buff but cannot be reached with rx_cnt at 0. rx_frame_rem has to be
// cleared as well, or the next frame's format word would be counted as the rest of an old frame.
void ctucan_empty_rx(CtuCanState* s) {
    s->rx_tail_pos = 0;
    s->rx_cnt = 0;
    s->rx_frame_rem = 0;
    set_rx_frame_count(s, 0);
}

// Four bits per buffer. In 0x8814 buffer 0 is TXT_TOK, buffer 1 is TXT_RDY and buffers 2 and 3 are
// TXT_ETY.
uint32_t txbuf_state(const CtuCanState* s, unsigned i) { return (s->tx_status >> (4 * i)) & 0xf; }
void set_txbuf_state(CtuCanState* s, unsigned i, uint32_t state) {
    s->tx_status = (s->tx_status & ~(0xfu << (4 * i))) | (state << (4 * i));
}

// Each pass rescans the buffers, sends the best ready one and marks it TXT_TOK, which is what lets
// the loop end. Causes are raised here without touching the line; ctucan_reg_write updates it once
// the command is done.
void ctucan_send_ready_buffers(CtuCanState* s) {
    for (;;) {
        int buff2tx_idx = -1;
        uint32_t buff2tx_prio = 0;
        for (unsigned i = 0; i < CTUCAN_CORE_TXBUF_NUM; i++) {
            // Priorities are three bits wide and four bits apart. With tx_priority 0x0131 and
            // buffers 0, 1 and 2 ready, the order is 1, 0, 2: the strict comparison leaves a tie
            // to the lower index.
            const uint32_t prio = (s->tx_priority >> (4 * i)) & 0x7;
            // A buffer must beat every priority before it, starting from 0.
            if (txbuf_state(s, i) == TXT_RDY && prio > buff2tx_prio) {
                buff2tx_idx = int(i);
                buff2tx_prio = prio;
            }
        }
        if (buff2tx_idx < 0) {
            return;
        }
        const uint8_t* ptr = s->tx_buffer[buff2tx_idx].data;
        const uint32_t format = load_le<uint32_t>(ptr);
        const uint32_t ident = load_le<uint32_t>(ptr + 4);
        ZovaCanFrame frame{};
        // The buffer holds a DLC code but can_dlc takes a byte count: code 9 becomes 12.
        frame.can_dlc = can_dlc2len(format & FRAME_FORM_W_DLC_MASK);
        if (format & FRAME_FORM_W_IDE) {
            frame.can_id = (ident & ZOVA_CAN_EFF_MASK) | ZOVA_CAN_EFF_FLAG;
        } else {
            // An 11-bit identifier sits in the top bits of the 29-bit field, so the word
            // 0x048c0000 gives 0x123.
            frame.can_id = (ident >> IDENTIFIER_W_BASE_SHIFT) & ZOVA_CAN_SFF_MASK;
        }
        if (format & FRAME_FORM_W_ESI_RSV) {
            frame.flags |= ZOVA_CAN_FRMF_ESI;
        }
        if (format & FRAME_FORM_W_RTR) {
            frame.can_id |= ZOVA_CAN_RTR_FLAG;
        }
        if (format & FRAME_FORM_W_FDF) {
            frame.flags |= ZOVA_CAN_FRMF_TYPE_FD;
            if (format & FRAME_FORM_W_BRS) {
                frame.flags |= ZOVA_CAN_FRMF_BRS;
            }
        }
        // Copies the whole data array whatever the length, leaving can_dlc to say how much of it
        // counts. A transmit buffer must therefore hold at least CTUCAN_FRAME_HEAD plus sizeof
        // frame.data bytes.
        std::memcpy(frame.data, ptr + CTUCAN_FRAME_HEAD, sizeof frame.data);
        trace_ctucan_frame("transmit", frame.can_id, frame.can_dlc, frame.flags);

        s->status &= ~STATUS_IDLE;
        s->status |= STATUS_TXS;
        can_bus_client_send(&s->bus_client, &frame, 1);
        s->status |= STATUS_IDLE;
        s->status &= ~STATUS_TXS;
        s->tx_fr_ctr++;
        ctucan_raise(s, INT_TXI | INT_TXBHCI);
        set_txbuf_state(s, unsigned(buff2tx_idx), TXT_TOK);
    }
}

// Ignored as a whole while the core is disabled. After a reset tx_status is 0x8888; writing 0x102
// makes buffer 0 ready, and with a nonzero priority it is sent before this returns, leaving
// 0x8884.
void ctucan_tx_command(CtuCanState* s, uint32_t val) {
    if (!(s->mode_settings & SETTINGS_ENA)) {
        return;
    }
    for (unsigned i = 0; i < CTUCAN_CORE_TXBUF_NUM; i++) {
        if (!(val & (TXCMD_TXB1 << i))) {
            continue;
        }
        // The commands act in turn on this local copy, so one write can combine them: TXCMD_TXCA
        // with TXCMD_TXCR takes a ready buffer to aborted and back to ready. A command that does
        // not fit the current state leaves it alone, so TXCMD_TXCE cannot empty a ready buffer.
        uint32_t state = txbuf_state(s, i);
        if ((val & TXCMD_TXCA) && state == TXT_RDY) {
            state = TXT_ABT;
        }
        if ((val & TXCMD_TXCR) && (TXT_ANY_DONE(state) || state == TXT_ETY)) {
            state = TXT_RDY;
        }
        if ((val & TXCMD_TXCE) && TXT_ANY_DONE(state)) {
            state = TXT_ETY;
        }
        set_txbuf_state(s, i, state);
    }
    ctucan_send_ready_buffers(s);
    // Evaluated after sending. A sent buffer is TXT_TOK, not empty, and does not count as free
    // here until the guest empties it with TXCMD_TXCE.
    bool empty = false;
    for (unsigned i = 0; i < CTUCAN_CORE_TXBUF_NUM; i++) {
        empty |= txbuf_state(s, i) == TXT_ETY;
    }
    if (empty) {
        s->status |= STATUS_TXNF;
    } else {
        s->status &= ~STATUS_TXNF;
    }
}

// Takes one word out of the receive ring. rx_frame_rem tracks the frame boundaries: at 0 the next
// word is a format word, otherwise it is the number of bytes of the current frame still to be
// read. An empty ring reads 0 and changes nothing.
uint32_t ctucan_rx_data(CtuCanState* s) {
    if (!s->rx_cnt) {
        return 0;
    }
    const uint32_t val = load_le<uint32_t>(s->rx_buff + s->rx_tail_pos);
    if (!s->rx_frame_rem) {
        // The added 4 is the format word itself. A frame with 8 data bytes has a word count of 5,
        // so 24 bytes are due and the guest needs six reads.
        s->rx_frame_rem = 4 * ((val >> FRAME_FORM_W_RWCNT_SHIFT) & FRAME_FORM_W_RWCNT_MASK) + 4;
    }
    s->rx_cnt -= 4;
    s->rx_frame_rem -= 4;
    if (!s->rx_frame_rem) {
        const uint32_t count = rx_frame_count(s);
        if (count) {
            set_rx_frame_count(s, count - 1);
        }
        // count is the value from before the decrement, so 1 means that the last stored frame has
        // just been read out.
        if (count <= 1) {
            s->status &= ~(STATUS_RXNE | STATUS_RXS);
            s->status |= STATUS_IDLE;
        }
    }
    // Moving by whole words keeps the tail a multiple of four, which the 4-byte load above needs
    // to stay inside the buffer.
    s->rx_tail_pos = (s->rx_tail_pos + 4) % CTUCAN_RCV_BUF_LEN;
    return val;
}

// Expects an address already rounded to a word. Reading CTU_CAN_FD_RX_DATA consumes a word; the
// other registers are read without side effects.
uint32_t ctucan_reg(CtuCanState* s, uint32_t addr) {
    switch (addr) {
    // The shift binds tighter than the OR, giving 0x0202cafd.
    case CTU_CAN_FD_DEVICE_ID: return CTU_CAN_FD_ID | CTU_CAN_FD_VERSION << 16;
    case CTU_CAN_FD_MODE: return s->mode_settings;
    case CTU_CAN_FD_STATUS: return s->status;
    case CTU_CAN_FD_INT_STAT: return s->int_stat;
    case CTU_CAN_FD_INT_ENA_SET:
    case CTU_CAN_FD_INT_ENA_CLR: return s->int_ena;
    case CTU_CAN_FD_INT_MASK_SET:
    case CTU_CAN_FD_INT_MASK_CLR: return s->int_mask;
    // Total words in the low half and free words in the high half; rx_cnt counts bytes, hence the
    // division.
    case CTU_CAN_FD_RX_MEM_INFO: return RX_BUFFER_WORDS | ((CTUCAN_RCV_BUF_LEN - s->rx_cnt) / 4) << 16;
    case CTU_CAN_FD_RX_POINTERS: {
        // The write position is not stored but follows from the tail and the fill level. Both
        // fields are byte offsets, not word numbers.
        const uint32_t write_pos = (s->rx_tail_pos + s->rx_cnt) % CTUCAN_RCV_BUF_LEN;
        return (write_pos & 0xfff) | (s->rx_tail_pos & 0xfff) << 16;
    }
    case CTU_CAN_FD_RX_STATUS: {
        uint32_t val = s->rx_status_rx_settings & (RX_STATUS_RXFRC_MASK << RX_STATUS_RXFRC_SHIFT);
        // The empty and full bits are worked out on each read, so just the frame count has to be
        // kept up to date.
        if (!rx_frame_count(s)) {
            val |= RX_STATUS_RXE;
        }
        if (((s->rx_cnt + 3) & ~3u) == CTUCAN_RCV_BUF_LEN) {
            val |= RX_STATUS_RXF;
        }
        return val;
    }
    case CTU_CAN_FD_RX_DATA: return ctucan_rx_data(s);
    case CTU_CAN_FD_TX_STATUS: return s->tx_status;
    case CTU_CAN_FD_TX_PRIORITY: return s->tx_priority;
    case CTU_CAN_FD_RX_FR_CTR: return s->rx_fr_ctr;
    case CTU_CAN_FD_TX_FR_CTR: return s->tx_fr_ctr;
    case CTU_CAN_FD_YOLO_REG: return s->yolo_reg;
    default: return 0;
    }
}

// ---- Bus client ----

CtuCanState* ctucan_of(CanBusClient* client) {
    // Steps back from the embedded client to the state around it, which works only while
    // bus_client is a member held by value.
    return reinterpret_cast<CtuCanState*>(reinterpret_cast<char*>(client) - offsetof(CtuCanState, bus_client));
}

bool ctucan_can_receive(CanBusClient* client) { return (ctucan_of(client)->mode_settings & SETTINGS_ENA) != 0; }

// Turns the first frame into a record of header and padded payload and appends it to the ring;
// further frames in the call are not looked at.
ssize_t ctucan_receive(CanBusClient* client, const ZovaCanFrame* frames, size_t frames_cnt) {
    CtuCanState* s = ctucan_of(client);
    if (frames_cnt == 0) {
        return 0;
    }
    const ZovaCanFrame* frame = frames;
    trace_ctucan_frame("receive", frame->can_id, frame->can_dlc, frame->flags);
    // can_dlc is a byte length here. The clamp keeps the copy below within record.
    const unsigned length = std::min<unsigned>(frame->can_dlc, sizeof frame->data);
    const unsigned data_words = (length + 3) / 4;

    // Zeroed so that the two unused header words and the padding after the payload read as 0.
    uint8_t record[CTUCAN_FRAME_HEAD + sizeof frame->data] = {};
    uint32_t format = can_len2dlc(uint8_t(length)) & FRAME_FORM_W_DLC_MASK;
    // The 3 stands for the header words after the format word. A 10-byte payload takes 3 data
    // words, so the count is 6 and the record is 28 bytes long, matching what ctucan_rx_data
    // expects.
    format |= (3 + data_words) << FRAME_FORM_W_RWCNT_SHIFT;
    if (frame->can_id & ZOVA_CAN_RTR_FLAG) {
        format |= FRAME_FORM_W_RTR;
    }
    uint32_t ident;
    if (frame->can_id & ZOVA_CAN_EFF_FLAG) {
        format |= FRAME_FORM_W_IDE;
        ident = frame->can_id & ZOVA_CAN_EFF_MASK;
    } else {
        ident = (frame->can_id & ZOVA_CAN_SFF_MASK) << IDENTIFIER_W_BASE_SHIFT;
    }
    if (frame->flags & ZOVA_CAN_FRMF_TYPE_FD) {
        format |= FRAME_FORM_W_FDF;
        if (frame->flags & ZOVA_CAN_FRMF_BRS) {
            format |= FRAME_FORM_W_BRS;
        }
    }
    if (frame->flags & ZOVA_CAN_FRMF_ESI) {
        format |= FRAME_FORM_W_ESI_RSV;
    }
    store_le<uint32_t>(record, format);
    store_le<uint32_t>(record + 4, ident);
    std::memcpy(record + CTUCAN_FRAME_HEAD, frame->data, length);
    const uint32_t size = CTUCAN_FRAME_HEAD + 4 * data_words;

    // A record is stored whole or not at all, as a partial one would make ctucan_rx_data lose the
    // frame boundaries. A 64-byte payload needs 80 free bytes.
    if (s->rx_cnt + size > CTUCAN_RCV_BUF_LEN) {
        s->status |= STATUS_DOR;
        ctucan_raise(s, INT_DOI);
        ctucan_update_irq(s);
        return ssize_t(size);
    }
    s->status &= ~STATUS_IDLE;
    s->status |= STATUS_RXS;
    s->rx_fr_ctr++;
    ctucan_raise(s, INT_RXI);
    // Must precede ctucan_update_irq, which raises INT_RBNEI from this count.
    set_rx_frame_count(s, rx_frame_count(s) + 1);
    // Tail plus fill level is the next free byte and moves on as rx_cnt grows; the modulo lets a
    // record wrap around the end of the buffer.
    for (uint32_t i = 0; i < size; i++) {
        s->rx_buff[(s->rx_tail_pos + s->rx_cnt) % CTUCAN_RCV_BUF_LEN] = record[i];
        s->rx_cnt++;
    }
    s->status |= STATUS_RXNE;
    ctucan_update_irq(s);
    return 1;
}

constexpr CanBusClientInfo ctucan_bus_client_info{
    .can_receive = ctucan_can_receive,
    .receive = ctucan_receive,
};

int ctucan_post_load(CtuCanState* s, int) {
    // The positions index the receive buffer a word at a time.
    if (s->rx_tail_pos >= CTUCAN_RCV_BUF_LEN || (s->rx_tail_pos & 3) || s->rx_cnt > CTUCAN_RCV_BUF_LEN ||
        (s->rx_cnt & 3) || (s->rx_frame_rem & 3)) {
        // Loaded values like these would break ctucan_rx_data: a bad tail makes its 4-byte load
        // leave the buffer, and an unaligned count would step past 0 and wrap around.
        return -EINVAL;
    }
    // The line level is not among the saved fields, so it is derived again from the causes and
    // enables.
    ctucan_update_irq(s);
    return 0;
}

constexpr VMStateField ctucan_tx_buffer_fields[] = {VMSTATE_BUFFER(CtuCanCoreMsgBuffer, data)};

constexpr VMStateDescription vmstate_zova_ctucan_tx_buffer{
    .name = "zova_ctucan_tx_buffer",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = ctucan_tx_buffer_fields,
};

// The ring contents travel with rx_tail_pos, rx_cnt and rx_frame_rem, so that a guest stopped
// halfway through a frame carries on at the right word.
constexpr VMStateField ctucan_fields[] = {
    VMSTATE(CtuCanState, mode_settings),
    VMSTATE(CtuCanState, status),
    VMSTATE(CtuCanState, int_stat),
    VMSTATE(CtuCanState, int_ena),
    VMSTATE(CtuCanState, int_mask),
    VMSTATE(CtuCanState, brt),
    VMSTATE(CtuCanState, brt_fd),
    VMSTATE(CtuCanState, ewl_erp_fault_state),
    VMSTATE(CtuCanState, rec_tec),
    VMSTATE(CtuCanState, err_norm_err_fd),
    VMSTATE(CtuCanState, ctr_pres),
    VMSTATE(CtuCanState, filter_a_mask),
    VMSTATE(CtuCanState, filter_a_val),
    VMSTATE(CtuCanState, filter_b_mask),
    VMSTATE(CtuCanState, filter_b_val),
    VMSTATE(CtuCanState, filter_c_mask),
    VMSTATE(CtuCanState, filter_c_val),
    VMSTATE(CtuCanState, filter_ran_low),
    VMSTATE(CtuCanState, filter_ran_high),
    VMSTATE(CtuCanState, filter_control_filter_status),
    VMSTATE(CtuCanState, rx_mem_info),
    VMSTATE(CtuCanState, rx_pointers),
    VMSTATE(CtuCanState, rx_status_rx_settings),
    VMSTATE(CtuCanState, tx_status),
    VMSTATE(CtuCanState, tx_priority),
    VMSTATE(CtuCanState, err_capt_alc),
    VMSTATE(CtuCanState, trv_delay_ssp_cfg),
    VMSTATE(CtuCanState, rx_fr_ctr),
    VMSTATE(CtuCanState, tx_fr_ctr),
    VMSTATE(CtuCanState, debug_register),
    VMSTATE(CtuCanState, yolo_reg),
    VMSTATE(CtuCanState, timestamp_low),
    VMSTATE(CtuCanState, timestamp_high),
    VMSTATE_STRUCT(CtuCanState, tx_buffer, vmstate_zova_ctucan_tx_buffer),
    VMSTATE_BUFFER(CtuCanState, rx_buff),
    VMSTATE(CtuCanState, rx_tail_pos),
    VMSTATE(CtuCanState, rx_cnt),
    VMSTATE(CtuCanState, rx_frame_rem),
};

}  // namespace

const VMStateDescription vmstate_ctucan{
    .name = "ctucan",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<ctucan_post_load>,
    .fields = ctucan_fields,
};

void ctucan_core_reset(CtuCanState* s) {
    // SETTINGS_ENA is clear in this value, so the core neither sends nor accepts frames until the
    // guest writes the mode register.
    s->mode_settings = 0x10;
    s->status |= STATUS_IDLE | STATUS_TXNF;
    s->tx_status = 0x8888;  // every buffer empty
    s->int_stat = 0;
    s->int_ena = 0;
    s->int_mask = 0;
    s->rx_status_rx_settings = 0;
    ctucan_empty_rx(s);
    s->rx_fr_ctr = 0;
    s->tx_fr_ctr = 0;
    s->yolo_reg = 0xdeadbeef;
    zova_irq_lower(s->irq);
}

// The line is stored first because ctucan_core_reset lowers it through s->irq.
void ctucan_setup(CtuCanState* s, IRQ* irq) {
    s->irq = irq;
    zova_irq_lower(s->irq);
    ctucan_core_reset(s);
}

// Gives -EINVAL without a bus and -1 if the bus does not take the client. The callbacks are set
// before the client is inserted, since the bus reaches the core through them.
int ctucan_connect_to_bus(CtuCanState* s, CanBus* bus) {
    s->bus_client.info = &ctucan_bus_client_info;
    if (!bus) {
        return -EINVAL;
    }
    return can_bus_insert_client(bus, &s->bus_client) < 0 ? -1 : 0;
}

void ctucan_leave_bus(CtuCanState* s) { can_bus_remove_client(&s->bus_client); }

// Reads the whole register and cuts out the bytes asked for: one byte at address 2 gives 0x02 from
// 0x0202cafd. Even a one-byte read of CTU_CAN_FD_RX_DATA consumes a full word. The transmit
// buffers cannot be read back and give 0.
uint64_t ctucan_reg_read(CtuCanState* s, uint64_t addr, unsigned size) {
    if (addr >= CTU_CAN_FD_TXTB1_DATA_1) {
        return 0;
    }
    const uint32_t reg = ctucan_reg(s, uint32_t(addr & ~3ull));
    uint64_t val = reg >> (8 * (addr & 3));
    if (size < 4) {
        val &= (uint64_t(1) << (8 * size)) - 1;
    }
    trace_ctucan_read(unsigned(addr), size, unsigned(val));
    return val;
}

void ctucan_reg_write(CtuCanState* s, uint64_t addr, uint64_t val, unsigned size) {
    trace_ctucan_write(unsigned(addr), size, unsigned(val));
    if (addr >= CTUCAN_CORE_MEM_SIZE) {
        return;
    }
    if (addr >= CTU_CAN_FD_TXTB1_DATA_1) {
        // Address 0x214 is buffer 1, offset 0x14, the second payload word. The check against
        // CTUCAN_CORE_MEM_SIZE is what bounds buff_num, so that size must not grow without more
        // buffers.
        const unsigned buff_num = unsigned((addr - CTU_CAN_FD_TXTB1_DATA_1) >> 8);
        const unsigned offset = unsigned(addr & 0xff);
        // A write that would run past the end of the message is dropped whole, not cut short.
        if (offset + size <= CTUCAN_CORE_MSG_MAX_LEN) {
            for (unsigned i = 0; i < size; i++) {
                // Stored low byte first on any host, to match load_le in
                // ctucan_send_ready_buffers.
                s->tx_buffer[buff_num].data[offset + i] = uint8_t(val >> (8 * i));
            }
        }
        return;
    }
    // Sub-word writes reach the register shifted into place.
    const uint32_t value = uint32_t(val << (8 * (addr & 3)));
    switch (addr & ~3ull) {
    case CTU_CAN_FD_MODE:
        s->mode_settings = value;
        // Done after the store, so the reset's own mode value wins and MODE_RST does not stay set.
        if (value & MODE_RST) {
            ctucan_core_reset(s);
        }
        break;
    case CTU_CAN_FD_COMMAND:
        if (value & COMMAND_RRB) {
            ctucan_empty_rx(s);
        }
        if (value & COMMAND_CDO) {
            s->status &= ~STATUS_DOR;
        }
        if (value & COMMAND_RRFRC) {
            s->rx_fr_ctr = 0;
        }
        if (value & COMMAND_TXFRCRST) {
            s->tx_fr_ctr = 0;
        }
        break;
    // Writing a 1 clears that cause; zero bits leave theirs latched.
    case CTU_CAN_FD_INT_STAT: s->int_stat &= ~value; break;
    case CTU_CAN_FD_INT_ENA_SET: s->int_ena |= value; break;
    case CTU_CAN_FD_INT_ENA_CLR: s->int_ena &= ~value; break;
    case CTU_CAN_FD_INT_MASK_SET: s->int_mask |= value; break;
    case CTU_CAN_FD_INT_MASK_CLR: s->int_mask &= ~value; break;
    case CTU_CAN_FD_TX_COMMAND: ctucan_tx_command(s, value); break;
    case CTU_CAN_FD_TX_PRIORITY: s->tx_priority = value; break;
    default: break;
    }
    // Placed after the switch because several cases change the causes or enables, and
    // ctucan_tx_command raises causes without updating the line.
    ctucan_update_irq(s);
}

}  // namespace zova
