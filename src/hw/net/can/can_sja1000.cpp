// The SJA1000 CAN controller: the BasicCAN and PeliCAN register models selected by the clock divider, a 64-byte
// receive FIFO read through a register window, the PeliCAN acceptance filter and the transmit buffer.

#include "hw/net/can/can_sja1000.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/trace/trace.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"

namespace zova {
namespace {

// Status bits, both models.
constexpr uint8_t STATUS_RBS = 0x01;  // receive buffer full
constexpr uint8_t STATUS_DOS = 0x02;  // data overrun
constexpr uint8_t STATUS_TBS = 0x04;  // transmit buffer free
constexpr uint8_t STATUS_TCS = 0x08;  // transmission complete
constexpr uint8_t STATUS_RS = 0x10;   // receiving
constexpr uint8_t STATUS_TS = 0x20;   // transmitting

// Interrupt bits, both models.
constexpr uint8_t INT_RI = 0x01;
constexpr uint8_t INT_TI = 0x02;
constexpr uint8_t INT_DOI = 0x08;

// Command bits.
constexpr uint8_t CMD_TR = 0x01;
constexpr uint8_t CMD_RRB = 0x04;
constexpr uint8_t CMD_CDO = 0x08;

// These two mode bits belong to the PeliCAN mode register, while CR_RR below is tested in the
// BasicCAN control register. Each model keeps its own reset flag.
constexpr uint8_t MOD_RM = 0x01;   // reset mode
constexpr uint8_t MOD_AFM = 0x08;  // single acceptance filter
constexpr uint8_t CR_RR = 0x01;    // BasicCAN reset request
constexpr uint8_t CDR_PELICAN = 0x80;

// In bytes, not messages. The largest entry is 13 bytes (5 header bytes and 8 data bytes), so four
// of them take 52 bytes and a fifth would need 65 and overrun.
constexpr unsigned FIFO_SIZE = 64;

ZOVA_TRACE_EVENT(can_sja_register_read, "addr=0x%02x val=0x%02x");
ZOVA_TRACE_EVENT(can_sja_register_write, "addr=0x%02x val=0x%02x");
ZOVA_TRACE_EVENT(can_sja_irq, "level %d");
ZOVA_TRACE_EVENT(can_sja_frame, "%s id 0x%08x dlc %u");

// Evaluated afresh on each register access and each received frame, so a write to register 31
// changes the register model from the next access on.
bool pelican(const CanSjaState* s) { return (s->clock & CDR_PELICAN) != 0; }

// Recomputes the line from the enable and pending bytes, whose bits share positions. Code that
// changes interrupt_pel calls this afterwards to carry the change to the IRQ line.
void can_sja_update_pel_irq(CanSjaState* s) {
    const int level = (s->interrupt_en & s->interrupt_pel) != 0;
    trace_can_sja_irq(level);
    zova_set_irq(s->irq, level);
}

void can_sja_update_bas_irq(CanSjaState* s) {
    // Control bits 1-4 enable interrupt bits 0-3.
    const int level = ((s->control >> 1) & s->interrupt_bas & 0x0f) != 0;
    // With control 0x02, the shift gives 0x01, which lets INT_RI through. With control 0x10 it
    // gives 0x08, which lets INT_DOI through.
    trace_can_sja_irq(level);
    zova_set_irq(s->irq, level);
}

// The identifier of an entry or transmit buffer, with the bus's flags.
void buff2frame_pel(const uint8_t* buff, ZovaCanFrame* frame) {
    *frame = {};
    frame->can_id = 0;
    // Bit 6 of the first byte marks a remote frame and bit 7 the extended format. The low four
    // bits carry the length.
    if (buff[0] & 0x40) {
        frame->can_id = ZOVA_CAN_RTR_FLAG;
    }
    frame->can_dlc = buff[0] & 0x0f;
    // Four bits can hold up to 15, but a classic frame carries at most 8 data bytes. The clamp
    // also bounds the copy below.
    if (frame->can_dlc > 8) {
        frame->can_dlc = 8;
    }
    unsigned data_at;
    if (buff[0] & 0x80) {
        // The 29-bit identifier is left-aligned in four bytes, with the low three bits of the last
        // one unused. Bytes 0x91 0xa2 0xb3 0xc0 give 0x12345678.
        frame->can_id |= ZOVA_CAN_EFF_FLAG;
        frame->can_id |=
            uint32_t(buff[1]) << 21 | uint32_t(buff[2]) << 13 | uint32_t(buff[3]) << 5 | uint32_t(buff[4]) >> 3;
        data_at = 5;
    } else {
        // The 11-bit identifier fills the first byte and the top three bits of the second: 0x24
        // and 0x60 give 0x120 | 0x3 = 0x123.
        frame->can_id |= uint32_t(buff[1]) << 3 | uint32_t(buff[2]) >> 5;
        data_at = 3;
    }
    std::memcpy(frame->data, buff + data_at, frame->can_dlc);
}

// The BasicCAN layout has two header bytes: the identifier's upper eight bits, then its lower
// three bits, the remote bit 0x10 and the length. Bytes 0x24 0x62 are identifier 0x123 with two
// data bytes.
void buff2frame_bas(const uint8_t* buff, ZovaCanFrame* frame) {
    *frame = {};
    frame->can_id = uint32_t(buff[0]) << 3 | uint32_t(buff[1]) >> 5;
    if (buff[1] & 0x10) {
        frame->can_id |= ZOVA_CAN_RTR_FLAG;
    }
    frame->can_dlc = buff[1] & 0x0f;
    if (frame->can_dlc > 8) {
        frame->can_dlc = 8;
    }
    std::memcpy(frame->data, buff + 2, frame->can_dlc);
}

// The FIFO entry of a frame; -1 for frames the model cannot store.
int frame2buff_pel(const ZovaCanFrame* frame, uint8_t* buff) {
    // Checked before anything is written, because the length bounds the copy below and the
    // caller's buffer is 16 bytes.
    if (frame->can_id & ZOVA_CAN_ERR_FLAG || frame->can_dlc > 8) {
        return -1;
    }
    const bool rtr = frame->can_id & ZOVA_CAN_RTR_FLAG;
    // The length stays in the header even for a remote frame, which stores no data. Code that
    // sizes entries has to look at the remote bit as well as the length.
    buff[0] = uint8_t((rtr ? 0x40 : 0) | (frame->can_dlc & 0x0f));
    int count;
    if (frame->can_id & ZOVA_CAN_EFF_FLAG) {
        const uint32_t id = frame->can_id & ZOVA_CAN_EFF_MASK;
        buff[0] |= 0x80;
        buff[1] = uint8_t(id >> 21);
        buff[2] = uint8_t(id >> 13);
        buff[3] = uint8_t(id >> 5);
        // The cast keeps the identifier's low five bits in bits 7 to 3 and leaves bits 2 to 0
        // zero.
        buff[4] = uint8_t(id << 3);
        count = 5;
    } else {
        const uint32_t id = frame->can_id & ZOVA_CAN_SFF_MASK;
        buff[1] = uint8_t(id >> 3);
        buff[2] = uint8_t(id << 5);
        count = 3;
    }
    // This must agree with can_sja_entry_size, which adds no data bytes for a remote entry. If the
    // two differed, releasing one message would leave the read position inside the next.
    if (!rtr) {
        std::memcpy(buff + count, frame->data, frame->can_dlc);
        count += frame->can_dlc;
    }
    return count;
}

int frame2buff_bas(const ZovaCanFrame* frame, uint8_t* buff) {
    // This layout has no room for a 29-bit identifier, so extended frames are turned away along
    // with error frames.
    if (frame->can_id & (ZOVA_CAN_EFF_FLAG | ZOVA_CAN_ERR_FLAG) || frame->can_dlc > 8) {
        return -1;
    }
    const uint32_t id = frame->can_id & ZOVA_CAN_SFF_MASK;
    buff[0] = uint8_t(id >> 3);
    buff[1] = uint8_t(id << 5);
    if (frame->can_id & ZOVA_CAN_RTR_FLAG) {
        buff[1] |= 0x10;
    }
    buff[1] |= frame->can_dlc & 0x0f;
    std::memcpy(buff + 2, frame->data, frame->can_dlc);
    // Data bytes are counted for remote frames too, unlike in the PeliCAN layout.
    // can_sja_entry_size relies on that and does not test the remote bit here.
    return 2 + frame->can_dlc;
}

// ---- PeliCAN acceptance ----

bool bits_match(uint32_t value, uint32_t code, uint32_t ignored, uint32_t width_mask) {
    // A set bit in ignored means "do not compare". Value 0x123 against code 0x120 with ignored
    // 0x00f differs only in bits 0 and 1, which are masked out, so it matches.
    return ((value ^ code) & ~ignored & width_mask) == 0;
}

// A set mask bit accepts both data and remote frames. Otherwise the frame's kind must equal the
// code bit.
bool rtr_match(bool rtr, uint8_t acr, uint8_t amr, uint8_t bit) { return (amr & bit) || rtr == bool(acr & bit); }

// Treats the code and mask registers as one four-byte filter. An extended frame is compared on its
// whole identifier and remote bit, a standard one on identifier, remote bit and up to two data
// bytes.
bool can_sja_single_filter(const CanSjaState* s, const ZovaCanFrame* frame) {
    const uint8_t* acr = s->code_mask;
    // code_mask holds the four code bytes first and the four mask bytes after them. The guest
    // writes them through registers 16 to 23 in reset mode.
    const uint8_t* amr = s->code_mask + 4;
    const bool rtr = frame->can_id & ZOVA_CAN_RTR_FLAG;
    if (frame->can_id & ZOVA_CAN_EFF_FLAG) {
        // Same left-aligned layout as an extended FIFO entry. The last byte gives the low five
        // identifier bits, and its bit 2 is the remote bit tested below.
        const uint32_t code = uint32_t(acr[0]) << 21 | uint32_t(acr[1]) << 13 | uint32_t(acr[2]) << 5 | acr[3] >> 3;
        const uint32_t mask = uint32_t(amr[0]) << 21 | uint32_t(amr[1]) << 13 | uint32_t(amr[2]) << 5 | amr[3] >> 3;
        return bits_match(frame->can_id & ZOVA_CAN_EFF_MASK, code, mask, ZOVA_CAN_EFF_MASK) &&
               rtr_match(rtr, acr[3], amr[3], 0x04);
    }
    const uint32_t code = uint32_t(acr[0]) << 3 | acr[1] >> 5;
    const uint32_t mask = uint32_t(amr[0]) << 3 | amr[1] >> 5;
    if (!bits_match(frame->can_id & ZOVA_CAN_SFF_MASK, code, mask, ZOVA_CAN_SFF_MASK) ||
        !rtr_match(rtr, acr[1], amr[1], 0x10)) {
        return false;
    }
    // Without data bytes there is nothing left to compare, so identifier and remote bit decide
    // alone.
    if (rtr || frame->can_dlc == 0) {
        return true;
    }
    if (((frame->data[0] ^ acr[2]) & ~amr[2]) != 0) {
        return false;
    }
    // A frame with one data byte is judged on that byte only; the second code byte applies from
    // length 2 on.
    return frame->can_dlc < 2 || ((frame->data[1] ^ acr[3]) & ~amr[3]) == 0;
}

// Splits the same eight registers into two filters of two code and two mask bytes each. A frame
// passes when either one matches.
bool can_sja_dual_filter(const CanSjaState* s, const ZovaCanFrame* frame) {
    const uint8_t* acr = s->code_mask;
    const uint8_t* amr = s->code_mask + 4;
    const bool rtr = frame->can_id & ZOVA_CAN_RTR_FLAG;
    if (frame->can_id & ZOVA_CAN_EFF_FLAG) {
        const uint32_t id = frame->can_id & ZOVA_CAN_EFF_MASK;
        // Two code bytes cover only identifier bits 28 to 13. The lower 13 bits are left out of
        // the comparison, so extended identifiers differing only there are treated alike.
        constexpr uint32_t high_bits = 0x1fffe000;
        const bool first = bits_match(id, uint32_t(acr[0]) << 21 | uint32_t(acr[1]) << 13,
                                      uint32_t(amr[0]) << 21 | uint32_t(amr[1]) << 13, high_bits);
        const bool second = bits_match(id, uint32_t(acr[2]) << 21 | uint32_t(acr[3]) << 13,
                                       uint32_t(amr[2]) << 21 | uint32_t(amr[3]) << 13, high_bits);
        return first || second;
    }
    const uint32_t id = frame->can_id & ZOVA_CAN_SFF_MASK;
    // The first filter's data byte is split over two registers: the low nibble of acr[1] is its
    // upper half and that of acr[3] its lower half. Nibbles 0xa and 0x5 give 0xa5. The mask is
    // built the same way.
    const uint8_t data_code = uint8_t((acr[1] & 0x0f) << 4 | (acr[3] & 0x0f));
    const uint8_t data_mask = uint8_t((amr[1] & 0x0f) << 4 | (amr[3] & 0x0f));
    const bool first =
        bits_match(id, uint32_t(acr[0]) << 3 | acr[1] >> 5, uint32_t(amr[0]) << 3 | amr[1] >> 5, ZOVA_CAN_SFF_MASK) &&
        rtr_match(rtr, acr[1], amr[1], 0x10) && ((frame->data[0] ^ data_code) & ~data_mask) == 0;
    const bool second =
        bits_match(id, uint32_t(acr[2]) << 3 | acr[3] >> 5, uint32_t(amr[2]) << 3 | amr[3] >> 5, ZOVA_CAN_SFF_MASK) &&
        rtr_match(rtr, acr[3], amr[3], 0x10);
    return first || second;
}

bool can_sja_accept_filter(const CanSjaState* s, const ZovaCanFrame* frame) {
    return (s->mode & MOD_AFM) ? can_sja_single_filter(s, frame) : can_sja_dual_filter(s, frame);
}

// The records handed to the bus on leaving reset; the bus does not apply them.
void can_sja_single_filter_records(ZovaCanFilter* filter, const uint8_t* acr, const uint8_t* amr, bool extended) {
    if (extended) {
        filter->can_id = uint32_t(acr[0]) << 21 | uint32_t(acr[1]) << 13 | uint32_t(acr[2]) << 5 | acr[3] >> 3;
        if (acr[3] & 0x04) {
            filter->can_id |= ZOVA_CAN_RTR_FLAG;
        }
        // Mask registers use 1 for "ignore", while the record uses 1 for "compare", hence the
        // inversion by XOR over the identifier bits. The remote flag is inverted by the test that
        // follows.
        filter->can_mask =
            (uint32_t(amr[0]) << 21 | uint32_t(amr[1]) << 13 | uint32_t(amr[2]) << 5 | amr[3] >> 3) ^ ZOVA_CAN_EFF_MASK;
        if (!(amr[3] & 0x04)) {
            filter->can_mask |= ZOVA_CAN_RTR_FLAG;
        }
    } else {
        filter->can_id = uint32_t(acr[0]) << 3 | acr[1] >> 5;
        if (acr[1] & 0x10) {
            filter->can_id |= ZOVA_CAN_RTR_FLAG;
        }
        // For amr[0] = 0x00 and amr[1] = 0x60 the ignored bits are 0x003, and the XOR turns them
        // into a compare mask of 0x7fc.
        filter->can_mask = (uint32_t(amr[0]) << 3 | amr[1] >> 5) ^ ZOVA_CAN_SFF_MASK;
        if (!(amr[1] & 0x10)) {
            filter->can_mask |= ZOVA_CAN_RTR_FLAG;
        }
    }
}

void can_sja_dual_filter_records(ZovaCanFilter* filter, const uint8_t* acr, const uint8_t* amr, bool extended) {
    if (extended) {
        filter->can_id = uint32_t(acr[0]) << 21 | uint32_t(acr[1]) << 13;
        filter->can_mask = (uint32_t(amr[0]) << 21 | uint32_t(amr[1]) << 13) ^ 0x1fffe000;
    } else {
        // A standard identifier and its remote bit fit in two bytes, so the single-filter
        // conversion serves here. Its standard branch reads only the first two code and mask
        // bytes.
        can_sja_single_filter_records(filter, acr, amr, false);
    }
}

// Builds records from the current mode and code_mask and passes them to the bus. The registers do
// not say which frame format they are for, so the same bytes are converted once as extended and
// once as standard: two records for a single filter, four for a dual one.
void can_sja_software_filters(CanSjaState* s) {
    const uint8_t* acr = s->code_mask;
    const uint8_t* amr = s->code_mask + 4;
    if (s->mode & MOD_AFM) {
        can_sja_single_filter_records(&s->filter[0], acr, amr, true);
        can_sja_single_filter_records(&s->filter[1], acr, amr, false);
        can_bus_client_set_filters(&s->bus_client, s->filter, 2);
    } else {
        can_sja_dual_filter_records(&s->filter[0], acr, amr, true);
        can_sja_dual_filter_records(&s->filter[1], acr + 2, amr + 2, true);
        can_sja_dual_filter_records(&s->filter[2], acr, amr, false);
        can_sja_dual_filter_records(&s->filter[3], acr + 2, amr + 2, false);
        can_bus_client_set_filters(&s->bus_client, s->filter, 4);
    }
}

void can_sja_empty_fifo(CanSjaState* s) {
    // Only the counters and the write position change. The write position joins the read position
    // wherever that is, so the next entry stored appears at the start of the register window.
    s->rxmsg_cnt = 0;
    s->rx_cnt = 0;
    s->rx_ptr = s->rxbuf_start;
}

// ---- Commands ----

void can_sja_transmit(CanSjaState* s, bool pel) {
    ZovaCanFrame frame;
    if (pel) {
        buff2frame_pel(s->tx_buff, &frame);
    } else {
        buff2frame_bas(s->tx_buff, &frame);
    }
    trace_can_sja_frame("transmit", frame.can_id, frame.can_dlc);
    uint8_t& status = pel ? s->status_pel : s->status_bas;
    uint8_t& interrupt = pel ? s->interrupt_pel : s->interrupt_bas;
    // Sending happens inside this call, so both bits are set again by the time the command write
    // finishes. The interrupt is only marked pending here; can_sja_command updates the line
    // afterwards.
    status &= ~(STATUS_TBS | STATUS_TCS);
    can_bus_client_send(&s->bus_client, &frame, 1);
    status |= STATUS_TBS | STATUS_TCS;
    status &= ~STATUS_TS;
    interrupt |= INT_TI;
}

// The size of the FIFO entry at the read position.
unsigned can_sja_entry_size(const CanSjaState* s, bool pel) {
    // The sizes mirror what frame2buff_pel and frame2buff_bas return. An info byte of 0x88 gives 5
    // + 8 = 13, and 0x42, a remote frame, gives just 3.
    if (pel) {
        const uint8_t info = s->rx_buff[s->rxbuf_start % FIFO_SIZE];
        unsigned count = (info & 0x80) ? 5 : 3;
        if (!(info & 0x40)) {
            count += std::min<unsigned>(info & 0x0f, 8);
        }
        return count;
    }
    // The length sits in the second header byte here, which may have wrapped to the start of the
    // buffer, so the modulo is applied after adding one.
    const uint8_t info = s->rx_buff[(s->rxbuf_start + 1) % FIFO_SIZE];
    return 2 + std::min<unsigned>(info & 0x0f, 8);
}

void can_sja_command(CanSjaState* s, uint8_t val, bool pel) {
    // The references select the status and pending bytes of the calling model, so one body serves
    // both register sets.
    uint8_t& status = pel ? s->status_pel : s->status_bas;
    uint8_t& interrupt = pel ? s->interrupt_pel : s->interrupt_bas;
    auto update = [s, pel] {
        if (pel) {
            can_sja_update_pel_irq(s);
        } else {
            can_sja_update_bas_irq(s);
        }
    };
    if (val & CMD_TR) {
        can_sja_transmit(s, pel);
        update();
    }
    if (val & CMD_RRB) {
        if (s->rxmsg_cnt == 0) {
            return;
        }
        // Limiting the size to the bytes held keeps rx_cnt from wrapping below zero, for example
        // when an entry stored under one model is released under the other.
        const unsigned count = std::min<unsigned>(can_sja_entry_size(s, pel), s->rx_cnt);
        // An 11-byte entry starting at position 60 ends past the buffer, so the next one starts at
        // 71 % 64 = 7.
        s->rxbuf_start = uint8_t((s->rxbuf_start + count) % FIFO_SIZE);
        s->rx_cnt -= count;
        s->rxmsg_cnt--;
        // While further messages wait, the status and receive interrupt stay set. Releasing the
        // last one withdraws both and may lower the line.
        if (s->rxmsg_cnt == 0) {
            status &= ~STATUS_RBS;
            interrupt &= ~INT_RI;
            update();
        }
    }
    if (val & CMD_CDO) {
        status &= ~STATUS_DOS;
        interrupt &= ~INT_DOI;
        update();
    }
}

void can_sja_pel_write(CanSjaState* s, unsigned addr, uint8_t val) {
    switch (addr) {
    case 0: {
        const uint8_t old = s->mode;
        // Stored before the filters are built, because can_sja_software_filters reads the single
        // or dual choice from s->mode.
        s->mode = val & 0x1f;
        if ((old & MOD_RM) && !(val & MOD_RM)) {
            // Leaving reset mode.
            can_sja_software_filters(s);
            can_sja_empty_fifo(s);
        }
        break;
    }
    case 1: can_sja_command(s, val, true); break;
    case 4: s->interrupt_en = val; break;
    case 16 ... 28:
        s->status_pel |= addr == 16 ? STATUS_TS : 0;
        // Registers 16 to 28 have two uses. In reset mode the first eight are the code and mask
        // bytes; otherwise the 13 registers are the transmit buffer, enough for an extended header
        // and 8 data bytes.
        if (s->mode & MOD_RM) {
            if (addr < 24) {
                s->code_mask[addr - 16] = val;
            }
        } else {
            s->tx_buff[addr - 16] = val;
        }
        break;
    case 31: s->clock = val; break;
    default: break;
    }
}

void can_sja_bas_write(CanSjaState* s, unsigned addr, uint8_t val) {
    switch (addr) {
    case 0:
        if ((s->control & CR_RR) && !(val & CR_RR)) {
            // Leaving reset: the one BasicCAN filter goes to the bus, and the FIFO is emptied.
            s->filter[0].can_id = uint32_t(s->code) << 3;
            // The eight code bits line up with identifier bits 10 to 3, and set mask bits mean
            // "ignore". Mask 0x0f shifts to 0x078, leaving 0x780 to compare.
            s->filter[0].can_mask = (~(uint32_t(s->mask) << 3) & 0x7f8) | ZOVA_CAN_EFF_FLAG;
            can_bus_client_set_filters(&s->bus_client, s->filter, 1);
            can_sja_empty_fifo(s);
        } else if (!(s->control & CR_RR) && !(val & CR_RR)) {
            // A write outside reset resets the receive side.
            s->mode = uint8_t((s->mode & ~0x31) | 0x01);
            s->status_pel = uint8_t((s->status_pel & ~0x37) | 0x34);
            s->rxbuf_start = 0;
            s->rx_ptr = 0;
            s->rxmsg_cnt = 0;
            s->rx_cnt = 0;
        }
        // Stored last because the tests above compare the old reset bit with the new one.
        s->control = val & 0x1f;
        break;
    case 1: can_sja_command(s, val, false); break;
    case 4: s->code = val; break;
    case 5: s->mask = val; break;
    case 10 ... 19:
        if (addr == 10) {
            s->status_bas |= STATUS_TS;
        }
        if (!(s->control & CR_RR)) {
            s->tx_buff[addr - 10] = val;
        }
        break;
    // The clock register sits at 31 in both models, so the guest can switch from either one.
    case 31: s->clock = val; break;
    default: break;
    }
}

uint8_t can_sja_pel_read(CanSjaState* s, unsigned addr) {
    switch (addr) {
    case 0: return s->mode;
    case 1: return 0;
    case 2: return s->status_pel;
    case 3: {
        const uint8_t ret = s->interrupt_pel;
        // Reading clears it, but the receive bit stays while messages wait.
        s->interrupt_pel = s->rxmsg_cnt ? INT_RI : 0;
        can_sja_update_pel_irq(s);
        return ret;
    }
    case 4: return s->interrupt_en;
    case 5 ... 15: return 0;
    case 16 ... 28:
        if (s->mode & MOD_RM) {
            return addr < 24 ? s->code_mask[addr - 16] : 0;
        }
        // The window always starts at the oldest entry and wraps with the FIFO. Reading does not
        // consume anything; the release command moves rxbuf_start on.
        return s->rx_buff[(s->rxbuf_start + addr - 16) % FIFO_SIZE];
    case 29:
    case 30: return 0xff;
    case 31: return s->clock;
    default: return 0xff;
    }
}

uint8_t can_sja_bas_read(CanSjaState* s, unsigned addr) {
    switch (addr) {
    case 0: return s->control;
    case 1: return 0xff;
    case 2: return s->status_bas;
    case 3: {
        const uint8_t ret = s->interrupt_bas;
        s->interrupt_bas = s->rxmsg_cnt ? INT_RI : 0;
        can_sja_update_bas_irq(s);
        return ret;
    }
    case 4: return s->code;
    case 5: return s->mask;
    // Ten registers cover the largest BasicCAN entry, two header bytes and eight data bytes.
    case 20 ... 29: return s->rx_buff[(s->rxbuf_start + addr - 20) % FIFO_SIZE];
    case 31: return s->clock;
    default: return 0xff;
    }
}

// ---- Bus client ----

CanSjaState* sja_of(CanBusClient* client) {
    // The bus only knows the embedded bus_client member, so the device is found by subtracting its
    // offset. This holds only for clients that live inside a CanSjaState.
    return reinterpret_cast<CanSjaState*>(reinterpret_cast<char*>(client) - offsetof(CanSjaState, bus_client));
}

bool can_sja_can_receive(CanBusClient* client) {
    const CanSjaState* s = sja_of(client);
    // Each model is gated by its own reset bit. Both are set at power-on, so no frames are wanted
    // until the guest leaves reset.
    return pelican(s) ? !(s->mode & MOD_RM) : !(s->control & CR_RR);
}

ssize_t can_sja_receive(CanBusClient* client, const ZovaCanFrame* frames, size_t frames_cnt) {
    CanSjaState* s = sja_of(client);
    if (frames_cnt == 0) {
        return 0;
    }
    // Only the first frame of a batch is handled, and a frame that is stored is reported as a
    // count of one.
    const ZovaCanFrame* frame = frames;
    if (frame->flags & ZOVA_CAN_FRMF_TYPE_FD) {
        // The controller has no FD frames; they pass it by.
        return 1;
    }
    trace_can_sja_frame("receive", frame->can_id, frame->can_dlc);
    const bool pel = pelican(s);
    uint8_t& status = pel ? s->status_pel : s->status_bas;
    uint8_t& interrupt = pel ? s->interrupt_pel : s->interrupt_bas;
    // Large enough for the longest entry of either model, 13 bytes. The entry is built here first,
    // so its size is known before the FIFO is touched.
    uint8_t rcv[16];
    status |= STATUS_RS;
    if (pel && !can_sja_accept_filter(s, frame)) {
        status &= ~STATUS_RS;
        return -1;
    }
    const int ret = pel ? frame2buff_pel(frame, rcv) : frame2buff_bas(frame, rcv);
    if (ret < 0) {
        status &= ~STATUS_RS;
        return -1;
    }
    auto update = [s, pel] {
        if (pel) {
            can_sja_update_pel_irq(s);
        } else {
            can_sja_update_bas_irq(s);
        }
    };
    // A frame that does not fit is dropped whole, leaving the stored entries and positions
    // unchanged. An entry that fills the buffer to exactly 64 bytes is still accepted.
    if (s->rx_cnt + unsigned(ret) > FIFO_SIZE) {
        status |= STATUS_DOS;
        interrupt |= INT_DOI;
        status &= ~STATUS_RS;
        update();
        return ret;
    }
    // rx_cnt counts bytes and rxmsg_cnt counts frames. Both must move together with rx_ptr, since
    // the release command undoes one entry at a time from them.
    s->rx_cnt += unsigned(ret);
    s->rxmsg_cnt++;
    for (int i = 0; i < ret; i++) {
        s->rx_buff[s->rx_ptr] = rcv[i];
        // Wrapping after every byte lets an entry run across the end of the buffer, and keeps
        // rx_ptr below FIFO_SIZE for the unchecked index above.
        s->rx_ptr = (s->rx_ptr + 1) % FIFO_SIZE;
    }
    status |= STATUS_RBS;
    interrupt |= INT_RI;
    status &= ~STATUS_RS;
    update();
    return 1;
}

constexpr CanBusClientInfo can_sja_bus_client_info{
    .can_receive = can_sja_can_receive,
    .receive = can_sja_receive,
};

int can_sja_post_load(CanSjaState* s, int) {
    // Positions index the FIFO.
    if (s->rx_ptr >= FIFO_SIZE || s->rxbuf_start >= FIFO_SIZE || s->rx_cnt > FIFO_SIZE) {
        return -EINVAL;
    }
    // The line level is not among the saved fields, so it is worked out again from the restored
    // enable and pending bits of the selected model.
    if (pelican(s)) {
        can_sja_update_pel_irq(s);
    } else {
        can_sja_update_bas_irq(s);
    }
    return 0;
}

constexpr VMStateField zova_can_filter_fields[] = {
    VMSTATE(ZovaCanFilter, can_id),
    VMSTATE(ZovaCanFilter, can_mask),
};

constexpr VMStateDescription vmstate_zova_can_filter{
    .name = "zova_can_filter",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = zova_can_filter_fields,
};

// Registers of both models are listed whichever one is selected, and the FIFO contents go with
// their positions and counters, which make no sense without each other.
constexpr VMStateField can_sja_fields[] = {
    VMSTATE(CanSjaState, mode),           VMSTATE(CanSjaState, status_pel),
    VMSTATE(CanSjaState, interrupt_pel),  VMSTATE(CanSjaState, interrupt_en),
    VMSTATE(CanSjaState, rxmsg_cnt),      VMSTATE(CanSjaState, rxbuf_start),
    VMSTATE(CanSjaState, clock),          VMSTATE_BUFFER(CanSjaState, code_mask),
    VMSTATE_BUFFER(CanSjaState, tx_buff), VMSTATE_BUFFER(CanSjaState, rx_buff),
    VMSTATE(CanSjaState, rx_ptr),         VMSTATE(CanSjaState, rx_cnt),
    VMSTATE(CanSjaState, control),        VMSTATE(CanSjaState, status_bas),
    VMSTATE(CanSjaState, interrupt_bas),  VMSTATE(CanSjaState, code),
    VMSTATE(CanSjaState, mask),           VMSTATE_STRUCT(CanSjaState, filter, vmstate_zova_can_filter),
};

}  // namespace

const VMStateDescription vmstate_can_sja{
    .name = "can_sja",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<can_sja_post_load>,
    .fields = can_sja_fields,
};

// Both models start in reset with an empty FIFO, and a clear clock register selects BasicCAN. The
// status values report a free transmit buffer and a completed transmission.
void can_sja_power_on_reset(CanSjaState* s) {
    s->mode = 0x01;
    s->status_pel = 0x3c;
    s->interrupt_pel = 0x00;
    s->clock = 0x00;
    s->rxbuf_start = 0x00;
    s->rx_ptr = 0x00;
    s->rxmsg_cnt = 0x00;
    s->rx_cnt = 0x00;
    s->control = 0x01;
    s->status_bas = 0x0c;
    s->interrupt_bas = 0x00;
    zova_irq_lower(s->irq);
}

void can_sja_setup(CanSjaState* s, IRQ* irq) {
    // Must come before the reset, which lowers this line.
    s->irq = irq;
    zova_irq_lower(s->irq);
    can_sja_power_on_reset(s);
}

int can_sja_connect_to_bus(CanSjaState* s, CanBus* bus) {
    // The callbacks are set before the client is inserted, so they are in place once the bus can
    // reach it.
    s->bus_client.info = &can_sja_bus_client_info;
    if (!bus) {
        return -EINVAL;
    }
    return can_bus_insert_client(bus, &s->bus_client) < 0 ? -1 : 0;
}

void can_sja_leave_bus(CanSjaState* s) { can_bus_remove_client(&s->bus_client); }

uint8_t can_sja_reg_read(CanSjaState* s, uint64_t addr) {
    if (addr > CAN_SJA_MEM_SIZE) {
        return 0;
    }
    // Reads can have side effects: fetching register 3 clears pending interrupts and may lower the
    // line.
    const uint8_t val = pelican(s) ? can_sja_pel_read(s, unsigned(addr)) : can_sja_bas_read(s, unsigned(addr));
    trace_can_sja_register_read(unsigned(addr), val);
    return val;
}

void can_sja_reg_write(CanSjaState* s, uint64_t addr, uint8_t val) {
    trace_can_sja_register_write(unsigned(addr), val);
    if (addr > CAN_SJA_MEM_SIZE) {
        return;
    }
    if (pelican(s)) {
        can_sja_pel_write(s, unsigned(addr), val);
    } else {
        can_sja_bas_write(s, unsigned(addr), val);
    }
}

}  // namespace zova
