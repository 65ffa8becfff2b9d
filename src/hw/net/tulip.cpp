// The DEC 21143 Tulip Fast Ethernet controller on PCI: sixteen CSRs eight bytes apart, receive and transmit
// lists of 16-byte descriptors in rings or chains, a perfect address filter loaded by setup frames, and a serial
// ROM and an MII PHY bit-banged through CSR9. There is no timer: the lists run on register writes and frames.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/net/net.h"
#include "host/net/net_prop.h"
#include "hw/nvram/eeprom93xx.h"
#include "hw/pci/pci.h"
#include "machine/board/boot_order.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Emulates the controller as a register file whose writes drive everything the guest starts, while
// frames from the network enter through tulip_receive. Transmit walks descriptors from
// current_tx_desc, gathers a frame in tx_frame and sends it or loops it back into receive. Receive
// stages one frame in rx_frame and spreads it over the descriptors from current_rx_desc, keeping
// the remainder when the list runs out. Both sides report through CSR5, and tulip_update_int must
// follow a change of its cause bits so that the summary bits and the interrupt line agree with it.
// CSR6 has to start a process before its list moves.
constexpr const char* TYPE_TULIP = "tulip";
constexpr uint16_t PCI_VENDOR_ID_DEC = 0x1011;
constexpr uint16_t PCI_DEVICE_ID_DEC_21142 = 0x0019;
// Sixteen registers at a stride of eight bytes: 16 * 8 = 128. The bound also keeps addr >> 3 below
// 16 in tulip_read, which indexes csr with it.
constexpr unsigned TULIP_REGION_SIZE = 128;

enum TulipCsr : unsigned {
    CSR0 = 0,
    CSR1,
    CSR2,
    CSR3,
    CSR4,
    CSR5,
    CSR6,
    CSR7,
    CSR8,
    CSR9,
    CSR10,
    CSR11,
    CSR12,
    CSR13,
    CSR14,
    CSR15,
};

// CSR0, bus mode.
constexpr uint32_t CSR0_SWR = 1u << 0;
constexpr uint32_t CSR0_DSL_SHIFT = 2;
constexpr uint32_t CSR0_DSL_MASK = 0x1f;
constexpr uint32_t CSR0_DBO = 1u << 20;

// CSR5, status.
constexpr uint32_t CSR5_TI = 1u << 0;
constexpr uint32_t CSR5_TU = 1u << 2;
constexpr uint32_t CSR5_RI = 1u << 6;
constexpr uint32_t CSR5_RU = 1u << 7;
constexpr uint32_t CSR5_AIS = 1u << 15;
constexpr uint32_t CSR5_NIS = 1u << 16;
constexpr uint32_t CSR5_RS_SHIFT = 17;
constexpr uint32_t CSR5_RS_MASK = 7;
constexpr uint32_t CSR5_TS_SHIFT = 20;
constexpr uint32_t CSR5_TS_MASK = 7;
// The bits that a write of one clears. Bits 17 to 22 are left out, so acknowledging interrupts
// cannot disturb the receive and transmit state fields kept in the same register.
constexpr uint32_t CSR5_W1C = 0x0c01ffff;
// Causes summed into CSR5_NIS; among them are CSR5_TI, CSR5_TU and CSR5_RI. CSR5_RU is in the
// abnormal set below, and the two sets share no bit.
constexpr uint32_t CSR5_NIS_CAUSES = 0x4845;
constexpr uint32_t CSR5_AIS_CAUSES = 0x0c0037ba;

constexpr uint32_t CSR5_RS_STOPPED = 0;
constexpr uint32_t CSR5_RS_RUNNING_WAIT_RECEIVE = 3;
constexpr uint32_t CSR5_TS_STOPPED = 0;
constexpr uint32_t CSR5_TS_SUSPENDED = 6;

// CSR6, operation mode.
constexpr uint32_t CSR6_SR = 1u << 1;
constexpr uint32_t CSR6_IF = 1u << 4;
constexpr uint32_t CSR6_PR = 1u << 6;
constexpr uint32_t CSR6_PM = 1u << 7;
constexpr uint32_t CSR6_OM_SHIFT = 10;
constexpr uint32_t CSR6_OM_MASK = 3;
constexpr uint32_t CSR6_ST = 1u << 13;
constexpr uint32_t CSR6_RA = 1u << 30;

// CSR8, missed frames: the count, and the bit that its wrap sets.
constexpr uint32_t CSR8_MISSED_MASK = 0xffff;
constexpr uint32_t CSR8_MISSED_OVERFLOW = 1u << 16;

// CSR9, serial ROM and MII management.
constexpr uint32_t CSR9_SROM_CS = 1u << 0;
constexpr uint32_t CSR9_SROM_SK = 1u << 1;
constexpr uint32_t CSR9_SROM_DI = 1u << 2;
constexpr uint32_t CSR9_SROM_DO = 1u << 3;
constexpr uint32_t CSR9_SR = 1u << 11;
constexpr uint32_t CSR9_MDC = 1u << 16;
constexpr uint32_t CSR9_MDO = 1u << 17;
constexpr uint32_t CSR9_MII = 1u << 18;
constexpr uint32_t CSR9_MDI = 1u << 19;

// Descriptors.
constexpr uint32_t RDES0_OWN = 1u << 31;
constexpr uint32_t RDES0_FF = 1u << 30;
constexpr uint32_t RDES0_FL_SHIFT = 16;
constexpr uint32_t RDES0_MF = 1u << 10;
constexpr uint32_t RDES0_FS = 1u << 9;
constexpr uint32_t RDES0_LS = 1u << 8;
// Eleven bits for each buffer size, so one buffer takes at most 2047 bytes and a descriptor with
// two at most 4094.
constexpr uint32_t RDES1_BUF1_SIZE_MASK = 0x7ff;
constexpr uint32_t RDES1_BUF2_SIZE_SHIFT = 11;
constexpr uint32_t RDES1_BUF2_SIZE_MASK = 0x7ff;
constexpr uint32_t RDES1_RCH = 1u << 24;
constexpr uint32_t RDES1_RER = 1u << 25;

constexpr uint32_t TDES0_OWN = 1u << 31;
constexpr uint32_t TDES1_BUF1_SIZE_MASK = 0x7ff;
constexpr uint32_t TDES1_BUF2_SIZE_SHIFT = 11;
constexpr uint32_t TDES1_BUF2_SIZE_MASK = 0x7ff;
constexpr uint32_t TDES1_TCH = 1u << 24;
constexpr uint32_t TDES1_TER = 1u << 25;
constexpr uint32_t TDES1_SET = 1u << 27;
constexpr uint32_t TDES1_FS = 1u << 29;
constexpr uint32_t TDES1_LS = 1u << 30;
constexpr uint32_t TDES1_IC = 1u << 31;

constexpr size_t FRAME_BUFFER_SIZE = 2048;
// Leaves room for the four bytes that tulip_receive adds to the length: 2044 + 4 = 2048 fills
// rx_frame exactly.
constexpr size_t MAX_RX_FRAME = FRAME_BUFFER_SIZE - 4;
// Sixteen filter entries of 12 bytes each.
constexpr size_t SETUP_FRAME_SIZE = 192;
// Bounds the work of one register write. A list with more owned descriptors stops here with
// current_tx_desc already advanced, and the next transmit poll goes on from there.
constexpr int TX_DESCRIPTORS_PER_RUN = 128;
// A bound on the descriptors one received frame walks, so that a list of empty buffers cannot hold the loop.
constexpr int RX_DESCRIPTORS_PER_FRAME = 128;
constexpr unsigned PHY_ADDRESS = 1;

ZOVA_TRACE_EVENT(tulip_reg_write, "addr 0x%02lx (%s) size %d value 0x%08lx");
ZOVA_TRACE_EVENT(tulip_reg_read, "addr 0x%02lx (%s) size %d value 0x%08lx");
ZOVA_TRACE_EVENT(tulip_irq, "mask 0x%08x status 0x%08x %s");
ZOVA_TRACE_EVENT(tulip_descriptor, "%s 0x%08" PRIx64 ": status 0x%08x control 0x%03x/0x%03x buf 0x%08x/0x%08x");
ZOVA_TRACE_EVENT(tulip_rx_state, "RX %s");
ZOVA_TRACE_EVENT(tulip_tx_state, "TX %s");
ZOVA_TRACE_EVENT(tulip_mii_read, "phy 0x%x reg 0x%x data 0x%04x");
ZOVA_TRACE_EVENT(tulip_mii_write, "phy 0x%x reg 0x%x data 0x%04x");
ZOVA_TRACE_EVENT(tulip_setup_frame, "");
ZOVA_TRACE_EVENT(tulip_setup_filter, "%d: %02x:%02x:%02x:%02x:%02x:%02x");
ZOVA_TRACE_EVENT(tulip_reset, "");
ZOVA_TRACE_EVENT(tulip_receive, "buf %p size %zu");

struct TulipDescriptor {
    uint32_t status = 0;
    uint32_t control = 0;
    uint32_t buf_addr1 = 0;
    uint32_t buf_addr2 = 0;
};

// The PHY's registers at reset, and the bits of each that a management write may change.
constexpr std::array<uint16_t, 32> tulip_phy_reset_regs = {
    0x3100, 0xf02c, 0x7810, 0x0000, 0x0501, 0x4181, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x0003, 0,      0x0001, 0,      0,      0,      0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
// Registers that fall to the default have a mask of 0 and ignore writes. The case ranges include
// both ends, so 18 ... 25 covers eight registers.
constexpr uint16_t tulip_phy_write_mask(unsigned reg) {
    switch (reg) {
    case 1 ... 3:
    case 5:
    case 6:
    case 18 ... 25: return 0xffff;
    case 4: return 0xc01f;
    case 16: return 0x0fff;
    default: return 0;
    }
}

struct TULIPState : PCIDevice {
    MemoryRegion io;
    MemoryRegion memory;
    NICConfig c;
    NICState* nic = nullptr;
    Eeprom93xxState* eeprom = nullptr;
    uint32_t csr[16] = {};

    // CSR9 as the last write left it. The MII step compares it with the new value to find a rising
    // clock edge, so it must be updated after the step.
    uint32_t old_csr9 = 0;
    // Shift register for the management frame: bits from the guest enter at the bottom, and a read
    // command replaces the contents with the register value to be shifted out.
    uint32_t mii_word = 0;
    // Clock edges counted since the last preamble; the decoder acts at 16 and at 32.
    uint32_t mii_bitcnt = 0;

    // Guest address of the descriptor to look at next. Writing CSR3 moves it to the start of the
    // list; after that it advances on its own while CSR3 keeps the base for the ring's wrap.
    uint64_t current_rx_desc = 0;
    uint64_t current_tx_desc = 0;

    uint8_t rx_frame[FRAME_BUFFER_SIZE] = {};
    uint8_t tx_frame[FRAME_BUFFER_SIZE] = {};
    // Bytes gathered in tx_frame so far, and the offset where the next buffer lands. A descriptor
    // with TDES1_FS sets it back to 0.
    uint16_t tx_frame_len = 0;
    // Bytes of rx_frame still to be stored. Nonzero means a frame is pending and the staging
    // buffer must not be overwritten.
    uint16_t rx_frame_len = 0;
    // Full length of the staged frame with its four extra bytes. The copy offset is rx_frame_size
    // - rx_frame_len, so the remaining length must never exceed it.
    uint16_t rx_frame_size = 0;

    // Status bits for the last descriptor of the staged frame. They are collected while the frame
    // is filtered and must survive until that descriptor is written, which may be after the guest
    // has supplied more buffers.
    uint32_t rx_status = 0;
    uint8_t filter[16][6] = {};

    // The card's PHY keeps its registers across resets and does not travel with the machine.
    std::array<uint16_t, 32> tulip_phy_regs = tulip_phy_reset_regs;
};

constexpr const char* tulip_reg_name(hwaddr addr) {
    constexpr const char* names[16] = {"CSR0", "CSR1", "CSR2",  "CSR3",  "CSR4",  "CSR5",  "CSR6",  "CSR7",
                                       "CSR8", "CSR9", "CSR10", "CSR11", "CSR12", "CSR13", "CSR14", "CSR15"};
    return (addr & 7) == 0 && (addr >> 3) < 16 ? names[addr >> 3] : "";
}

constexpr const char* tulip_rx_state_name(uint32_t state) {
    switch (state) {
    case 0: return "STOPPED";
    case 1: return "RUNNING/FETCH";
    case 2: return "RUNNING/CHECK EOR";
    case 3: return "WAIT RECEIVE";
    default: return "";
    }
}

constexpr const char* tulip_tx_state_name(uint32_t state) {
    switch (state) {
    case 0: return "STOPPED";
    case 6: return "SUSPENDED";
    default: return "";
    }
}

// Replaces one state field of CSR5 and leaves the rest alone. The state is not masked, so it must
// fit the field: suspended transmit is 6 << 20 = 0x600000.
void tulip_set_state(TULIPState* s, uint32_t shift, uint32_t mask, uint32_t state) {
    s->csr[CSR5] = (s->csr[CSR5] & ~(mask << shift)) | (state << shift);
}

void tulip_update_rs(TULIPState* s, uint32_t state) {
    tulip_set_state(s, CSR5_RS_SHIFT, CSR5_RS_MASK, state);
    trace_tulip_rx_state(tulip_rx_state_name(state));
}

void tulip_update_ts(TULIPState* s, uint32_t state) {
    tulip_set_state(s, CSR5_TS_SHIFT, CSR5_TS_MASK, state);
    trace_tulip_tx_state(tulip_tx_state_name(state));
}

uint32_t tulip_rx_state(TULIPState* s) { return (s->csr[CSR5] >> CSR5_RS_SHIFT) & CSR5_RS_MASK; }
uint32_t tulip_tx_state(TULIPState* s) { return (s->csr[CSR5] >> CSR5_TS_SHIFT) & CSR5_TS_MASK; }

// Recomputes both summary bits from the enabled causes, then the line from the enabled summaries.
// A cause thus needs two enable bits in CSR7: with CSR5_RI pending, CSR7 = 0x40 sets CSR5_NIS but
// leaves the line low, while 0x10040 raises it.
void tulip_update_int(TULIPState* s) {
    const uint32_t ie = s->csr[CSR5] & s->csr[CSR7];
    // Cleared first so that a summary disappears with its last enabled cause; otherwise the line
    // would stay up after the guest acknowledged everything.
    s->csr[CSR5] &= ~(CSR5_AIS | CSR5_NIS);
    if (ie & CSR5_NIS_CAUSES) {
        s->csr[CSR5] |= CSR5_NIS;
    }
    if (ie & CSR5_AIS_CAUSES) {
        s->csr[CSR5] |= CSR5_AIS;
    }
    const bool assert_irq = (s->csr[CSR5] & s->csr[CSR7] & (CSR5_AIS | CSR5_NIS)) != 0;
    trace_tulip_irq(s->csr[CSR7], s->csr[CSR5], assert_irq ? "assert" : "deassert");
    pci_set_irq(s, assert_irq);
}

bool tulip_big_endian(TULIPState* s) { return (s->csr[CSR0] & CSR0_DBO) != 0; }

// CSR0_DBO selects the byte order of descriptor words; frame data is copied as bytes and is not
// affected. The bytes 80 00 00 00 read as 0x80000000, the ownership bit, with CSR0_DBO set, and as
// 0x80 without it.
uint32_t tulip_word(TULIPState* s, const uint8_t* p) {
    return tulip_big_endian(s) ? load_be<uint32_t>(p) : load_le<uint32_t>(p);
}

void tulip_put_word(TULIPState* s, uint8_t* p, uint32_t value) {
    if (tulip_big_endian(s)) {
        store_be<uint32_t>(p, value);
    } else {
        store_le<uint32_t>(p, value);
    }
}

void tulip_desc_read(TULIPState* s, uint64_t addr, TulipDescriptor* desc) {
    uint8_t raw[16];
    pci_dma_read(s, addr, raw, sizeof raw);
    desc->status = tulip_word(s, raw);
    desc->control = tulip_word(s, raw + 4);
    desc->buf_addr1 = tulip_word(s, raw + 8);
    desc->buf_addr2 = tulip_word(s, raw + 12);
}

// Writes all four words back, so the caller must pass the descriptor it read with just the status
// changed, or the guest's sizes and addresses would be lost.
void tulip_desc_write(TULIPState* s, uint64_t addr, const TulipDescriptor* desc) {
    uint8_t raw[16];
    tulip_put_word(s, raw, desc->status);
    tulip_put_word(s, raw + 4, desc->control);
    tulip_put_word(s, raw + 8, desc->buf_addr1);
    tulip_put_word(s, raw + 12, desc->buf_addr2);
    pci_dma_write(s, addr, raw, sizeof raw);
}

void tulip_dump_descriptor(const char* which, uint64_t addr, const TulipDescriptor& desc) {
    trace_tulip_descriptor(which, addr, desc.status, desc.control & 0x7ff, (desc.control >> 11) & 0x7ff, desc.buf_addr1,
                           desc.buf_addr2);
}

// The end-of-ring bit wins over the chain bit. Without either, the next descriptor follows after
// 16 bytes plus the skip length in words: CSR0 = 0x10 gives a skip of 4 and so a stride of 32.
void tulip_next_rx_descriptor(TULIPState* s, const TulipDescriptor* desc) {
    if (desc->control & RDES1_RER) {
        s->current_rx_desc = s->csr[CSR3];
    } else if (desc->control & RDES1_RCH) {
        s->current_rx_desc = desc->buf_addr2;
    } else {
        s->current_rx_desc += 16 + 4 * ((s->csr[CSR0] >> CSR0_DSL_SHIFT) & CSR0_DSL_MASK);
    }
    // A chain address comes from guest memory and may have any low bits; clearing them keeps the
    // position word-aligned, as the writes to CSR3 do.
    s->current_rx_desc &= ~uint64_t(3);
}

// Follows the same order of choice as the receive list, but wraps to CSR4. In a chain, buf_addr2
// is the link, taken from the descriptor after its buffers have been processed.
void tulip_next_tx_descriptor(TULIPState* s, const TulipDescriptor* desc) {
    if (desc->control & TDES1_TER) {
        s->current_tx_desc = s->csr[CSR4];
    } else if (desc->control & TDES1_TCH) {
        s->current_tx_desc = desc->buf_addr2;
    } else {
        s->current_tx_desc += 16 + 4 * ((s->csr[CSR0] >> CSR0_DSL_SHIFT) & CSR0_DSL_MASK);
    }
    s->current_tx_desc &= ~uint64_t(3);
}

// ---- Receive ----

void tulip_copy_rx_bytes(TULIPState* s, TulipDescriptor* desc) {
    const uint32_t len1 = desc->control & RDES1_BUF1_SIZE_MASK;
    const uint32_t len2 = (desc->control >> RDES1_BUF2_SIZE_SHIFT) & RDES1_BUF2_SIZE_MASK;
    if (s->rx_frame_len && len1) {
        const uint32_t len = std::min<uint32_t>(s->rx_frame_len, len1);
        pci_dma_write(s, desc->buf_addr1, s->rx_frame + (s->rx_frame_size - s->rx_frame_len), len);
        s->rx_frame_len -= len;
    }
    if (s->rx_frame_len && len2) {
        const uint32_t len = std::min<uint32_t>(s->rx_frame_len, len2);
        pci_dma_write(s, desc->buf_addr2, s->rx_frame + (s->rx_frame_size - s->rx_frame_len), len);
        s->rx_frame_len -= len;
    }
}

// Decides whether a frame is taken, and adds filter flags to rx_status, so the caller must clear
// that field first. Broadcast is accepted before the mode bits are looked at, which means that
// inverse filtering does not shut it out.
bool tulip_filter_address(TULIPState* s, const uint8_t* addr) {
    static constexpr uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    bool perfect = false;
    for (const auto& entry : s->filter) {
        if (std::memcmp(entry, addr, 6) == 0) {
            perfect = true;
            break;
        }
    }
    if (std::memcmp(addr, broadcast, 6) == 0) {
        return true;
    }
    if (s->csr[CSR6] & (CSR6_PR | CSR6_RA)) {
        // Taken, but flagged as failing the filter.
        s->rx_status |= RDES0_FF;
        return true;
    }
    if ((s->csr[CSR6] & CSR6_PM) && (addr[0] & 1)) {
        s->rx_status |= RDES0_MF;
        return true;
    }
    // Inverse filtering turns the result round: with CSR6_IF clear a listed address is accepted,
    // with it set an address is accepted when it is not in the table.
    return perfect != bool(s->csr[CSR6] & CSR6_IF);
}

// Stores what is left of the frame in rx_frame into the receive list. Returns the bytes stored by this call.
size_t tulip_store_frame(TULIPState* s) {
    // Kept to work out the result, since the copies count rx_frame_len down.
    const size_t before = s->rx_frame_len;
    for (int n = 0; s->rx_frame_len && n < RX_DESCRIPTORS_PER_FRAME; n++) {
        TulipDescriptor desc;
        tulip_desc_read(s, s->current_rx_desc, &desc);
        tulip_dump_descriptor("RX", s->current_rx_desc, desc);
        // The guest still holds this descriptor. The rest of the frame stays staged and
        // current_rx_desc stays here, so a later call tries the same descriptor again.
        if (!(desc.status & RDES0_OWN)) {
            s->csr[CSR5] |= CSR5_RU;
            tulip_update_int(s);
            break;
        }
        // Nothing has been stored yet when the remaining length equals the full one. A resumed
        // frame therefore does not get a second RDES0_FS.
        const bool first = s->rx_frame_len == s->rx_frame_size;
        // The assignment drops RDES0_OWN, so writing the descriptor back also returns it to the
        // guest.
        desc.status = first ? RDES0_FS : 0;
        tulip_copy_rx_bytes(s, &desc);
        const bool last = !s->rx_frame_len;
        if (last) {
            // Length, filter flags and RDES0_LS go into the final descriptor alone. A 60-byte
            // frame that fits one descriptor gets 0x00400100 from rx_status and 0x200 for
            // RDES0_FS, together 0x00400300.
            desc.status |= s->rx_status;
        }
        tulip_desc_write(s, s->current_rx_desc, &desc);
        tulip_next_rx_descriptor(s, &desc);
        // The descriptor is back before the interrupt tells of it, so that the guest finds the frame.
        if (last) {
            s->csr[CSR5] |= CSR5_RI;
            tulip_update_int(s);
        }
    }
    return before - s->rx_frame_len;
}

// A frame lost for want of a receive buffer is counted in CSR8: bits 0-15, and bit 16 once they have wrapped.
// Drivers read the count into their missed-frame statistics; the read clears it.
void tulip_count_missed(TULIPState* s) {
    // Counts in 16 bits: after 0xffff the count becomes 0 and the overflow bit is set. That bit
    // stays through later counts until CSR8 is read or written, and the bits above it are kept.
    const uint32_t count = (s->csr[CSR8] + 1) & CSR8_MISSED_MASK;
    s->csr[CSR8] = (s->csr[CSR8] & ~CSR8_MISSED_MASK) | count | (count == 0 ? CSR8_MISSED_OVERFLOW : 0);
}

// Returning the size tells the net layer that the frame is finished with, even when it was
// dropped; returning 0 leaves it queued until tulip_rx_resume flushes the queue. The loopback path
// calls this too and ignores the result, so a looped frame that meets a stopped receiver is lost.
ssize_t tulip_receive(TULIPState* s, const uint8_t* buf, size_t size) {
    trace_tulip_receive(buf, size);
    // Frames that cannot be stored are dropped; left queued they would hold up every frame behind them.
    if (size < 14 || size > MAX_RX_FRAME) {
        return ssize_t(size);
    }
    // Checked after the size test, so that a frame which could not be stored later either is not
    // kept waiting for the receiver to start.
    if (tulip_rx_state(s) == CSR5_RS_STOPPED) {
        return 0;
    }
    // A suspended receive process looks at the list again when a frame arrives: drivers give buffers back
    // without a poll demand and count on that. A frame that still finds no buffer is missed, as on the chip;
    // held back, it would stop every later frame until the guest happened to write a command register.
    if (s->rx_frame_len) {
        tulip_store_frame(s);
        if (s->rx_frame_len) {
            tulip_count_missed(s);
            return ssize_t(size);
        }
    }
    // Safe to clear only now: the check above has made sure that no pending frame still needs its
    // status.
    s->rx_status = 0;
    if (!tulip_filter_address(s, buf)) {
        return ssize_t(size);
    }
    TulipDescriptor desc;
    // Looks at the first descriptor before staging anything. Without a buffer the frame is counted
    // as missed and rx_frame_len stays 0, so the next arrival starts afresh.
    tulip_desc_read(s, s->current_rx_desc, &desc);
    if (!(desc.status & RDES0_OWN)) {
        s->csr[CSR5] |= CSR5_RU;
        tulip_count_missed(s);
        tulip_update_int(s);
        return ssize_t(size);
    }
    // The size limit keeps this at or below 2048, which fits the 16-bit field and rx_frame.
    s->rx_frame_size = uint16_t(size + 4);
    s->rx_status |= RDES0_LS | uint32_t(s->rx_frame_size) << RDES0_FL_SHIFT;
    // The four bytes after the frame go into the list as the buffer holds them; no CRC is computed.
    std::memcpy(s->rx_frame, buf, size);
    // Setting the remaining length equal to the full length marks the frame as untouched, which is
    // how tulip_store_frame recognises its first descriptor.
    s->rx_frame_len = s->rx_frame_size;
    tulip_store_frame(s);
    return ssize_t(size);
}

ssize_t tulip_receive_nc(NetClientState* nc, const uint8_t* buf, size_t size) {
    return tulip_receive(static_cast<TULIPState*>(zova_get_nic_opaque(nc)), buf, size);
}

// A frame left half stored when the list ran out goes on into the buffers the guest has given back since.
void tulip_rx_resume(TULIPState* s) {
    if (s->rx_frame_len && tulip_rx_state(s) != CSR5_RS_STOPPED) {
        tulip_store_frame(s);
    }
    // Queued frames are released once the staging buffer is free. While a remainder is pending
    // they would be counted as missed instead of stored.
    if (!s->rx_frame_len) {
        zova_flush_queued_packets(zova_get_queue(s->nic));
    }
}

// ---- Transmit ----

void tulip_setup_filter_addr(TULIPState* s, const uint8_t* buf, int n) {
    const uint8_t* entry = buf + 12 * n;
    uint8_t* addr = s->filter[n];
    addr[0] = entry[0];
    addr[1] = entry[1];
    addr[2] = entry[4];
    addr[3] = entry[5];
    addr[4] = entry[8];
    addr[5] = entry[9];
    trace_tulip_setup_filter(n, addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
}

// Returns whether the descriptor asks for an interrupt on its completion.
bool tulip_setup_frame(TULIPState* s, TulipDescriptor* desc) {
    const uint32_t len = desc->control & TDES1_BUF1_SIZE_MASK;
    trace_tulip_setup_frame();
    // The exact length is what bounds the read into buf. A setup frame of another length leaves
    // the filter as it was but still completes.
    if (len == SETUP_FRAME_SIZE) {
        uint8_t buf[SETUP_FRAME_SIZE];
        pci_dma_read(s, desc->buf_addr1, buf, len);
        for (int i = 0; i < 16; i++) {
            tulip_setup_filter_addr(s, buf, i);
        }
    }
    // All bits but TDES0_OWN, so the descriptor goes back to the guest.
    desc->status = 0x7fffffff;
    return (desc->control & TDES1_IC) != 0;
}

// Appends both buffers to tx_frame and checks each size before its read. A sum of exactly 2048
// passes. On failure the caller does not send the frame, though bytes of the first buffer may
// already have been added.
bool tulip_copy_tx_buffers(TULIPState* s, const TulipDescriptor* desc) {
    const uint32_t len1 = desc->control & TDES1_BUF1_SIZE_MASK;
    const uint32_t len2 = (desc->control >> TDES1_BUF2_SIZE_SHIFT) & TDES1_BUF2_SIZE_MASK;
    if (s->tx_frame_len + len1 > sizeof s->tx_frame) {
        log_guest_error("tulip_copy_tx_buffers: descriptor overflow (ofs: %u, len:%d, size:%zu)\n",
                        unsigned(s->tx_frame_len), int(len1), sizeof s->tx_frame);
        return false;
    }
    if (len1) {
        pci_dma_read(s, desc->buf_addr1, s->tx_frame + s->tx_frame_len, len1);
        s->tx_frame_len += len1;
    }
    // Checked against the length that already includes the first buffer: 1500 + 500 fits, 1500 +
    // 600 is refused.
    if (s->tx_frame_len + len2 > sizeof s->tx_frame) {
        log_guest_error("tulip_copy_tx_buffers: descriptor overflow (ofs: %u, len:%d, size:%zu)\n",
                        unsigned(s->tx_frame_len), int(len2), sizeof s->tx_frame);
        return false;
    }
    if (len2) {
        pci_dma_read(s, desc->buf_addr2, s->tx_frame + s->tx_frame_len, len2);
        s->tx_frame_len += len2;
    }
    return true;
}

// Sends the gathered frame; returns whether the descriptor asks for an interrupt on its completion.
bool tulip_tx(TULIPState* s, const TulipDescriptor* desc) {
    // With nothing gathered no frame goes out, but the interrupt request of the descriptor is
    // still honoured.
    if (s->tx_frame_len) {
        if ((s->csr[CSR6] >> CSR6_OM_SHIFT) & CSR6_OM_MASK) {
            // Loopback: the frame comes back through the receive path and does not reach the wire.
            tulip_receive(s, s->tx_frame, s->tx_frame_len);
        } else {
            zova_send_packet(zova_get_queue(s->nic), s->tx_frame, s->tx_frame_len);
        }
    }
    return (desc->control & TDES1_IC) != 0;
}

// Processes descriptors until it meets one the guest owns or reaches the limit. The work is done
// within the register write, so between writes the guest sees the process as suspended or stopped.
// A stopped process ignores the poll, because the state test fails.
void tulip_tx_list_run(TULIPState* s) {
    if (tulip_tx_state(s) != CSR5_TS_SUSPENDED) {
        return;
    }
    for (int n = 0; n < TX_DESCRIPTORS_PER_RUN; n++) {
        TulipDescriptor desc;
        tulip_desc_read(s, s->current_tx_desc, &desc);
        tulip_dump_descriptor("TX", s->current_tx_desc, desc);
        // The list is empty: current_tx_desc stays on this descriptor, so that the next poll picks
        // it up once the guest has handed it over.
        if (!(desc.status & TDES0_OWN)) {
            tulip_update_ts(s, CSR5_TS_SUSPENDED);
            s->csr[CSR5] |= CSR5_TU;
            tulip_update_int(s);
            return;
        }
        bool interrupt = false;
        if (desc.control & TDES1_SET) {
            interrupt = tulip_setup_frame(s, &desc);
        } else {
            if (desc.control & TDES1_FS) {
                // A new first segment discards whatever an unfinished frame had left in the
                // buffer.
                s->tx_frame_len = 0;
            }
            if (tulip_copy_tx_buffers(s, &desc)) {
                const bool data = (desc.control & TDES1_BUF1_SIZE_MASK) ||
                                  ((desc.control >> TDES1_BUF2_SIZE_SHIFT) & TDES1_BUF2_SIZE_MASK);
                // Both values have TDES0_OWN clear. A descriptor with two empty buffers carries no
                // data and completes with the same status as a setup frame.
                desc.status = data ? 0 : 0x7fffffff;
                if (desc.control & TDES1_LS) {
                    interrupt = tulip_tx(s, &desc);
                }
            }
        }
        tulip_desc_write(s, s->current_tx_desc, &desc);
        tulip_next_tx_descriptor(s, &desc);
        // The descriptor is back before the interrupt tells of it, so that the guest can take it back.
        if (interrupt) {
            s->csr[CSR5] |= CSR5_TI;
            tulip_update_int(s);
        }
    }
}

// ---- MII ----

uint16_t tulip_mii_read(TULIPState* s, unsigned phy, unsigned reg) {
    const uint16_t ret = phy == PHY_ADDRESS ? s->tulip_phy_regs[reg] : 0;
    trace_tulip_mii_read(phy, reg, ret);
    return ret;
}

// Merges by mask, so read-only bits keep their value. Writing 0xffff to register 4 from its reset
// value 0x0501 gives 0x0500 | 0xc01f = 0xc51f.
void tulip_mii_write(TULIPState* s, unsigned phy, unsigned reg, uint16_t data) {
    trace_tulip_mii_write(phy, reg, data);
    if (phy != PHY_ADDRESS) {
        return;
    }
    const uint16_t mask = tulip_phy_write_mask(reg);
    s->tulip_phy_regs[reg] = (s->tulip_phy_regs[reg] & ~mask) | (data & mask);
}

// Advances the management interface by one bit on each rising edge of CSR9_MDC; the falling edge
// and writes that leave the clock alone do nothing. It may change CSR9_MDI in CSR9, so the caller
// saves old_csr9 afterwards.
void tulip_mii_step(TULIPState* s) {
    const uint32_t changed = s->old_csr9 ^ s->csr[CSR9];
    if (!(changed & CSR9_MDC) || !(s->csr[CSR9] & CSR9_MDC)) {
        return;
    }
    s->mii_bitcnt++;
    s->mii_word <<= 1;
    // From the sixteenth bit on, CSR9_MII set means that the PHY drives the line, so the guest's
    // output is no longer shifted in and cannot corrupt the value being read.
    if ((s->csr[CSR9] & CSR9_MDO) && (s->mii_bitcnt < 16 || !(s->csr[CSR9] & CSR9_MII))) {
        s->mii_word |= 1;
    }
    if (s->mii_bitcnt >= 16 && (s->csr[CSR9] & CSR9_MII)) {
        if (s->mii_word & 0x8000) {
            s->csr[CSR9] |= CSR9_MDI;
        } else {
            s->csr[CSR9] &= ~CSR9_MDI;
        }
    }
    // Thirty-two ones in a row are the preamble. Restarting the count here brings the decoder back
    // in step whatever was sent before.
    if (s->mii_word == 0xffffffff) {
        s->mii_bitcnt = 0;
    } else if (s->mii_bitcnt == 16) {
        // The first 16 bits hold start and operation, PHY, register and two turnaround bits. A
        // read of register 1 on PHY 1 is 0x6084: operation 6, PHY 1, register 1.
        const unsigned op = (s->mii_word >> 12) & 0x0f;
        const unsigned phy = (s->mii_word >> 7) & 0x1f;
        const unsigned reg = (s->mii_word >> 2) & 0x1f;
        if (op == 6) {
            s->mii_word = tulip_mii_read(s, phy, reg);
        }
    } else if (s->mii_bitcnt == 32) {
        // The same fields sit 16 bits higher once the data has followed them. Operation 5 is the
        // start pattern 01 with the write code 01.
        const unsigned op = (s->mii_word >> 28) & 0x0f;
        const unsigned phy = (s->mii_word >> 23) & 0x1f;
        const unsigned reg = (s->mii_word >> 18) & 0x1f;
        const uint16_t data = uint16_t(s->mii_word);
        if (op == 5) {
            tulip_mii_write(s, phy, reg, data);
        }
    }
}

// ---- Registers ----

void tulip_reset(TULIPState* s) {
    trace_tulip_reset();
    s->csr[CSR0] = 0xfe000000;
    s->csr[CSR1] = 0xffffffff;
    s->csr[CSR2] = 0xffffffff;
    s->csr[CSR5] = 0xf0000000;
    s->csr[CSR6] = 0x32000040;
    s->csr[CSR7] = 0xf3fe0000;
    s->csr[CSR8] = 0xe0000000;
    s->csr[CSR9] = 0xfff483ff;
    s->csr[CSR11] = 0xfffe0000;
    s->csr[CSR12] = 0x000000c6;
    s->csr[CSR13] = 0xffff0000;
    s->csr[CSR14] = 0xffffffff;
    s->csr[CSR15] = 0x8ff00000;
}

void tulip_dev_reset(Device* dev) { tulip_reset(static_cast<TULIPState*>(dev)); }

uint64_t tulip_read(TULIPState* s, hwaddr addr, unsigned size) {
    uint64_t data = 0;
    switch (addr) {
    case CSR9 * 8:
        // With the serial ROM selected, its output bit is sampled at the time of the read, so the
        // guest sees the result of its latest clock step.
        if (s->csr[CSR9] & CSR9_SR) {
            if (eeprom93xx_data_out(s->eeprom)) {
                s->csr[CSR9] |= CSR9_SROM_DO;
            } else {
                s->csr[CSR9] &= ~CSR9_SROM_DO;
            }
        }
        tulip_mii_step(s);
        data = s->csr[CSR9];
        break;
    case CSR8 * 8:
        // The value is taken before the counter is cleared, so this read still returns the count
        // and the overflow bit.
        data = s->csr[CSR8];
        s->csr[CSR8] &= ~(CSR8_MISSED_MASK | CSR8_MISSED_OVERFLOW);
        break;
    case CSR12 * 8: data = 0x00005000; break;  // auto-negotiation complete
    default:
        // Accesses are four bytes wide but registers lie eight apart, so offsets such as 4 or 12
        // fall between two registers. They are logged and read as 0.
        if (addr & 7) {
            log_guest_error("tulip_read: read access at unknown address 0x%lx\n", static_cast<unsigned long>(addr));
        } else {
            data = s->csr[addr >> 3];
        }
        break;
    }
    trace_tulip_reg_read(static_cast<unsigned long>(addr), tulip_reg_name(addr), int(size),
                         static_cast<unsigned long>(data));
    return data;
}

void tulip_write(TULIPState* s, hwaddr addr, uint64_t data, unsigned size) {
    const uint32_t value = uint32_t(data);
    trace_tulip_reg_write(static_cast<unsigned long>(addr), tulip_reg_name(addr), int(size),
                          static_cast<unsigned long>(data));
    switch (addr) {
    case CSR0 * 8:
        s->csr[CSR0] = value;
        if (value & CSR0_SWR) {
            // The reset overwrites the value just stored, so CSR0_SWR reads back as 0 at once. The
            // interrupt update after it lowers the line for the causes that the reset removed.
            tulip_reset(s);
            tulip_update_int(s);
        }
        break;
    case CSR1 * 8: tulip_tx_list_run(s); break;
    case CSR2 * 8: tulip_rx_resume(s); break;
    case CSR3 * 8:
        s->csr[CSR3] = value & ~3u;
        // Moves the position as well as the base. It has to come before the resume, so that a
        // pending remainder goes into the new list.
        s->current_rx_desc = s->csr[CSR3];
        tulip_rx_resume(s);
        break;
    case CSR4 * 8:
        s->csr[CSR4] = value & ~3u;
        s->current_tx_desc = s->csr[CSR4];
        tulip_tx_list_run(s);
        break;
    case CSR5 * 8:
        // The summary bits can be cleared too, but the update sets them again while an enabled
        // cause remains: clearing CSR5_NIS alone does not lower the line if CSR5_RI is still
        // pending.
        s->csr[CSR5] &= ~(value & CSR5_W1C);
        tulip_update_int(s);
        break;
    case CSR6 * 8:
        // Stored before either list runs, because the address filter and the loopback test read
        // their modes from here.
        s->csr[CSR6] = value;
        if (value & CSR6_SR) {
            // Receive is started before transmit. When one write starts both in loopback mode, the
            // frames sent by the transmit run below find the receiver already running.
            tulip_update_rs(s, CSR5_RS_RUNNING_WAIT_RECEIVE);
            tulip_rx_resume(s);
        } else {
            tulip_update_rs(s, CSR5_RS_STOPPED);
        }
        if (value & CSR6_ST) {
            // Starting goes through the suspended state, the one in which tulip_tx_list_run does
            // any work.
            tulip_update_ts(s, CSR5_TS_SUSPENDED);
            tulip_tx_list_run(s);
        } else {
            tulip_update_ts(s, CSR5_TS_STOPPED);
        }
        break;
    case CSR7 * 8:
        s->csr[CSR7] = value;
        tulip_update_int(s);
        break;
    case CSR8 * 8: s->csr[CSR8] = value; break;
    case CSR9 * 8:
        if (value & CSR9_SR) {
            eeprom93xx_wire_step(s->eeprom, (value & CSR9_SROM_CS) != 0, (value & CSR9_SROM_SK) != 0,
                                 (value & CSR9_SROM_DI) != 0);
        }
        // MDI is the PHY's to drive.
        s->csr[CSR9] = (value & ~CSR9_MDI) | (s->csr[CSR9] & CSR9_MDI);
        // Runs while old_csr9 still holds the previous write. Saving the new value first would
        // hide every clock edge.
        tulip_mii_step(s);
        s->old_csr9 = s->csr[CSR9];
        break;
    case CSR10 * 8: s->csr[CSR10] = value; break;
    case CSR11 * 8: s->csr[CSR11] = value; break;
    case CSR12 * 8: s->csr[CSR12] &= ~(value & 0x301); break;
    case CSR13 * 8: s->csr[CSR13] = value; break;
    case CSR14 * 8: s->csr[CSR14] = value; break;
    case CSR15 * 8: s->csr[CSR15] = value; break;
    default:
        log_guest_error("tulip_write: write to CSR at unknown address 0x%lx\n", static_cast<unsigned long>(addr));
        break;
    }
}

constexpr MemoryRegionOps tulip_ops{
    .read = hook<tulip_read>,
    .write = hook<tulip_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// ---- Serial ROM ----

// The CRC of the ROM's ID block: CRC-8, polynomial 0x07, most significant bit first.
uint8_t tulip_idblock_crc(const uint16_t* srom) {
    uint8_t crc = 0xff;
    for (int word = 0; word < 9; word++) {
        const int last_bit = word == 8 ? 8 : 0;
        for (int bit = 15; bit >= last_bit; bit--) {
            const uint8_t in = (srom[word] >> bit) & 1;
            const bool feedback = ((crc >> 7) & 1) ^ in;
            crc = uint8_t(crc << 1);
            if (feedback) {
                crc ^= 0x07;
            }
        }
    }
    return crc;
}

// Lays the words out low byte first, so 0x103c becomes 3c 10, and keeps the low 16 bits of zlib's
// CRC-32. The length is in bytes and must not exceed 128.
uint16_t tulip_srom_crc(const uint16_t* eeprom, size_t len) {
    uint8_t bytes[128];
    for (size_t i = 0; i < 64; i++) {
        bytes[2 * i] = uint8_t(eeprom[i]);
        bytes[2 * i + 1] = uint8_t(eeprom[i] >> 8);
    }
    return uint16_t(crc32(0, bytes, unsigned(len)));
}

constexpr uint16_t eeprom_default[64] = {
    0x103c, 0x104f, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0856, 0x0104, 0x0000, 0x0000, 0x0000,
    0x1e00, 0x0000, 0x0800, 0x8d01, 0x0003, 0x0000, 0x7800, 0x01e0, 0x5000, 0x1800, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x6be8, 0x0000, 0x0000, 0x0000, 0x8000,
    0xb348, 0xa70e, 0x0040, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
};

// The order matters: the last checksum covers 126 bytes, words 0 to 62, and so must come after the
// address and the ID block CRC have been put in.
void tulip_fill_eeprom(TULIPState* s) {
    uint16_t* eeprom = eeprom93xx_contents(s->eeprom);
    std::copy(std::begin(eeprom_default), std::end(eeprom_default), eeprom);
    const uint8_t* mac = s->c.macaddr.a.data();
    // The address takes words 10 to 12, low byte first: 52:54:00:12:34:56 is stored as 0x5452,
    // 0x1200 and 0x5634.
    eeprom[10] = load_le<uint16_t>(mac);
    eeprom[11] = load_le<uint16_t>(mac + 2);
    eeprom[12] = load_le<uint16_t>(mac + 4);
    // Keeps the high byte, which is part of the checksum's input, and replaces the low byte: the
    // default 0x0856 becomes 0x08 followed by the CRC.
    eeprom[8] = (eeprom[8] & 0xff00) | tulip_idblock_crc(eeprom);
    eeprom[63] = tulip_srom_crc(eeprom, 126);
}

// ---- Type ----

constexpr NetClientInfo net_tulip_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = tulip_receive_nc,
};

void pci_tulip_realize(TULIPState* s, Error**) {
    s->config[PCI_INTERRUPT_PIN] = 1;
    // Has to precede the ROM contents and the creation of the network client, since both take the
    // address from here.
    zova_macaddr_default_if_unset(&s->c.macaddr);

    // Sixty-four words, the size of eeprom_default, which is copied over the whole ROM.
    s->eeprom = eeprom93xx_new(s, 64);
    tulip_fill_eeprom(s);

    // The I/O and memory windows use the same handlers and the same state, so the guest can use
    // either one.
    memory_region_init_with_ops(&s->io, s, &tulip_ops, s, "tulip-io", TULIP_REGION_SIZE);
    memory_region_init_with_ops(&s->memory, s, &tulip_ops, s, "tulip-mem", TULIP_REGION_SIZE);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    pci_register_bar(s, 1, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->memory);

    s->nic = zova_new_nic<NICState>(&net_tulip_info, &s->c, object_get_typename(s), DEVICE(s)->id.c_str(), s);
    zova_format_nic_info_str(zova_get_queue(s->nic), s->c.macaddr.a.data());
}

void pci_tulip_exit(TULIPState* s) {
    zova_del_nic(s->nic);
    s->nic = nullptr;
    eeprom93xx_free(s, s->eeprom);
    s->eeprom = nullptr;
}

void tulip_instance_init(TULIPState* s) {
    bootindex_property_add(s, &s->c.bootindex, "bootindex", "/ethernet-phy@0", s);
}

// Refuses lengths that the running device cannot produce. A remaining length of 65 with a frame
// size of 64 would put the copy offset at -1, in front of rx_frame.
int tulip_post_load(TULIPState* s, int) {
    // Lengths from the stream index the staging buffers.
    if (s->tx_frame_len > sizeof s->tx_frame || s->rx_frame_size > sizeof s->rx_frame ||
        s->rx_frame_len > s->rx_frame_size) {
        return -EINVAL;
    }
    return 0;
}

constexpr VMStateField tulip_fields[] = {
    VMSTATE_PARENT(TULIPState, PCIDevice, vmstate_pci_device),
    VMSTATE(TULIPState, csr),
    VMSTATE(TULIPState, old_csr9),
    VMSTATE(TULIPState, mii_word),
    VMSTATE(TULIPState, mii_bitcnt),
    VMSTATE(TULIPState, current_rx_desc),
    VMSTATE(TULIPState, current_tx_desc),
    VMSTATE_BUFFER(TULIPState, rx_frame),
    VMSTATE_BUFFER(TULIPState, tx_frame),
    VMSTATE(TULIPState, rx_frame_len),
    VMSTATE(TULIPState, tx_frame_len),
    VMSTATE(TULIPState, rx_frame_size),
    VMSTATE(TULIPState, rx_status),
    VMSTATE_BUFFER(TULIPState, filter),
};

constexpr VMStateDescription vmstate_pci_tulip{
    .name = "tulip",
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<tulip_post_load>,
    .fields = tulip_fields,
};

constexpr Property tulip_properties[] = {
    PROPERTY_AS(TULIPState, c.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(TULIPState, c.peers, "netdev"),
};

void tulip_class_init(PCIDeviceClass* k) {
    k->realize = hook<pci_tulip_realize>;
    k->exit = hook<pci_tulip_exit>;
    k->vendor_id = PCI_VENDOR_ID_DEC;
    k->device_id = PCI_DEVICE_ID_DEC_21142;
    // The same subsystem IDs stand in the first two words of eeprom_default; a change here needs
    // one there, or the ROM and PCI configuration space will disagree.
    k->subsystem_vendor_id = 0x103c;
    k->subsystem_id = 0x104f;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    k->reset = tulip_dev_reset;
    k->vmsd = &vmstate_pci_tulip;
    k->categories |= DEVICE_CATEGORY_NETWORK;
    device_class_set_props(k, tulip_properties);
}

const TypeRegistration<TULIPState, PCIDeviceClass> tulip_type{{
    .name = TYPE_TULIP,
    .parent = TYPE_PCI_DEVICE,
    .instance_init = hook<tulip_instance_init>,
    .class_init = hook<tulip_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace
}  // namespace zova
