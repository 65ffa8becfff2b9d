// The Ethernet MAC controller of the NPCM7xx SoCs: linked transmit and receive descriptor lists in system
// memory, one CAM entry for unicast matching, and separate transmit and receive interrupt lines. The MII
// registers have no PHY behind them.

#include "hw/net/npcm7xx_emc.h"

#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/net/net.h"
#include "host/net/net_prop.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Values are word indices into regs, that is the byte offset divided by 4: MISTA is 44, so the
// guest finds it at 0xb0. The gap between REG_CAML_BASE and REG_TXDLSA holds the remaining CAM
// pairs, since 16 pairs of two words fill indices 2 to 33. Inserting an enumerator shifts all that
// follow it.
enum EmcReg : unsigned {
    REG_CAMCMR = 0,
    REG_CAMEN,
    REG_CAMM_BASE,
    REG_CAML_BASE,
    REG_TXDLSA = 0x88 / 4,
    REG_RXDLSA,
    REG_MCMDR,
    REG_MIID,
    REG_MIIDA,
    REG_FFTCR,
    REG_TSDR,
    REG_RSDR,
    REG_DMARFC,
    REG_MIEN,
    REG_MISTA,
    REG_MGSTA,
    REG_MPCNT,
    REG_MRPC,
    REG_MRPCC,
    REG_MREPC,
    REG_DMARFS,
    REG_CTXDSA,
    REG_CTXBSA,
    REG_CRXDSA,
    REG_CRXBSA,
    NPCM7XX_NUM_EMC_REGS,
};
// The last register, CRXBSA, has index 54. This count sizes regs, which is part of the saved
// state, and bounds both register accessors.
static_assert(NPCM7XX_NUM_EMC_REGS == 55);

constexpr uint32_t REG_CAMCMR_AUP = 1u << 0;
constexpr uint32_t REG_CAMCMR_AMP = 1u << 1;
constexpr uint32_t REG_CAMCMR_ABP = 1u << 2;
constexpr uint32_t REG_CAMCMR_CCAM = 1u << 3;
constexpr uint32_t REG_CAMCMR_ECMP = 1u << 4;
constexpr uint32_t REG_CAMEN_CAM0 = 1u << 0;
constexpr uint32_t REG_MCMDR_RXON = 1u << 0;
constexpr uint32_t REG_MCMDR_ALP = 1u << 1;
constexpr uint32_t REG_MCMDR_SPCRC = 1u << 5;
constexpr uint32_t REG_MCMDR_TXON = 1u << 8;
constexpr uint32_t REG_MCMDR_FDUP = 1u << 20;
constexpr uint32_t REG_MCMDR_OPMOD = 1u << 21;
constexpr uint32_t REG_MCMDR_SWR = 1u << 24;
constexpr uint32_t REG_MIIDA_BUSY = 1u << 17;

constexpr uint32_t REG_MISTA_RXINTR = 1u << 0;
constexpr uint32_t REG_MISTA_PTLE = 1u << 3;
constexpr uint32_t REG_MISTA_RXGD = 1u << 4;
constexpr uint32_t REG_MISTA_DFOI = 1u << 8;
constexpr uint32_t REG_MISTA_DENI = 1u << 9;
constexpr uint32_t REG_MISTA_RDU = 1u << 10;
constexpr uint32_t REG_MISTA_RXBERR = 1u << 11;
constexpr uint32_t REG_MISTA_TXINTR = 1u << 16;
constexpr uint32_t REG_MISTA_TXCP = 1u << 18;
constexpr uint32_t REG_MISTA_TDU = 1u << 23;
constexpr uint32_t REG_MISTA_TXBERR = 1u << 24;
// Only these three causes feed RXINTR. DENI, DFOI and PTLE latch in MISTA and can be read there,
// but do not raise the receive line by themselves.
constexpr uint32_t REG_MISTA_RX_CAUSES = REG_MISTA_RXGD | REG_MISTA_RDU | REG_MISTA_RXBERR;
constexpr uint32_t REG_MISTA_TX_CAUSES = REG_MISTA_TXCP | REG_MISTA_TDU | REG_MISTA_TXBERR;
constexpr uint32_t REG_MGSTA_TXHA = 1u << 11;

constexpr uint32_t TX_DESC_FLAG_OWNER_MASK = 1u << 31;
constexpr uint32_t TX_DESC_FLAG_INTEN = 1u << 2;
constexpr uint32_t TX_DESC_FLAG_PADEN = 1u << 0;
constexpr uint32_t TX_DESC_STATUS_TXCP = 1u << 19;
constexpr uint32_t TX_DESC_STATUS_TXINTR = 1u << 16;
constexpr uint32_t TX_DESC_PKT_LEN_MASK = 0xffff;

constexpr uint32_t RX_DESC_STATUS_OWNER_MASK = 3u << 30;
constexpr uint32_t RX_DESC_STATUS_RXGD = 1u << 20;
constexpr uint32_t RX_DESC_STATUS_PTLE = 1u << 19;
constexpr uint32_t RX_DESC_STATUS_RXINTR = 1u << 16;

constexpr uint32_t MIN_PACKET_LENGTH = 64;
constexpr uint32_t MAX_ETH_FRAME_SIZE = 1518;
constexpr uint32_t CRC_LENGTH = 4;
constexpr uint32_t MIN_RX_FRAME = 14;
// With the CRC added, the largest frame gives 65535, which still fits the low 16 bits of the
// descriptor word and cannot spill into the status flags above them.
constexpr uint32_t MAX_RX_FRAME = 65535 - CRC_LENGTH;
// A list that leads back to a descriptor whose write-back failed is sent no further than this.
constexpr int MAX_TX_DESCRIPTORS = 4096;

ZOVA_TRACE_EVENT(npcm7xx_emc_reset, "Resetting emc%d");
ZOVA_TRACE_EVENT(npcm7xx_emc_reg_read, "emc%d: 0x%x = reg[%s/%d]");
ZOVA_TRACE_EVENT(npcm7xx_emc_reg_write, "emc%d: reg[%s/%d] = 0x%x");
ZOVA_TRACE_EVENT(npcm7xx_emc_set_mista, "Setting MISTA 0x%x");
ZOVA_TRACE_EVENT(npcm7xx_emc_update_tx_irq, "Setting tx irq to %d");
ZOVA_TRACE_EVENT(npcm7xx_emc_update_rx_irq, "Setting rx irq to %d");
ZOVA_TRACE_EVENT(npcm7xx_emc_can_receive, "Can receive: %d");
ZOVA_TRACE_EVENT(npcm7xx_emc_cpu_owned_desc, "Can't process cpu-owned descriptor @0x%x");
ZOVA_TRACE_EVENT(npcm7xx_emc_sent_packet, "Sent %d byte packet");
ZOVA_TRACE_EVENT(npcm7xx_emc_tx_done, "TX done, CTXDSA=0x%x");
ZOVA_TRACE_EVENT(npcm7xx_emc_receiving_packet, "Receiving %d byte packet");
ZOVA_TRACE_EVENT(npcm7xx_emc_packet_filtered_out, "Packet filtered out: %s");
ZOVA_TRACE_EVENT(npcm7xx_emc_packet_dropped, "%d byte packet dropped");
ZOVA_TRACE_EVENT(npcm7xx_emc_received_packet, "Received %d byte packet");
ZOVA_TRACE_EVENT(npcm7xx_emc_rx_done, "RX done, CRXDSA=0x%x");

// Four consecutive 32-bit words of guest memory, in this order. The top bit of flags means that
// the controller owns the descriptor; the low half of status_and_length is the buffer length on
// the way in, and completion flags join it on the way out.
struct NPCM7xxEMCTxDesc {
    uint32_t flags = 0;
    uint32_t txbsa = 0;
    uint32_t status_and_length = 0;
    uint32_t ntxdsa = 0;
};

// The receive counterpart, also four words, but here ownership sits in the top two bits of the
// first word, which the status and length of the received frame later replace. The reserved word
// is written back as it was read.
struct NPCM7xxEMCRxDesc {
    uint32_t status_and_length = 0;
    uint32_t rxbsa = 0;
    uint32_t reserved = 0;
    uint32_t nrxdsa = 0;
};

struct Npcm7xxEmcState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* tx_irq = nullptr;
    IRQ* rx_irq = nullptr;
    NICState* nic = nullptr;
    // conf.macaddr is what the unicast filter compares with, not the CAM registers. Guest writes
    // to the first CAM pair are copied into it.
    NICConfig conf;
    uint8_t emc_num = 0;
    // Indexed by EmcReg. CTXDSA and CRXDSA double as the positions in the two descriptor lists, so
    // no separate cursor exists.
    uint32_t regs[NPCM7XX_NUM_EMC_REGS] = {};
    // True while descriptors may be fetched. It is set by a write to TSDR with TXON on, and
    // cleared by TXON going off, a reset, a failed descriptor read or a descriptor that the CPU
    // owns.
    bool tx_active = false;
    // Gates both emc_can_receive and emc_receive. Setting RXON is enough to turn it on; after a
    // halt for want of descriptors the guest turns it on again by writing RSDR, or MCMDR with RXON
    // set.
    bool rx_active = false;
};

const char* emc_reg_name(unsigned regno) {
    static const char* const names[] = {"CAMCMR", "CAMEN", "TXDLSA", "RXDLSA", "MCMDR",  "MIID",   "MIIDA", "FFTCR",
                                        "TSDR",   "RSDR",  "DMARFC", "MIEN",   "MISTA",  "MGSTA",  "MPCNT", "MRPC",
                                        "MRPCC",  "MREPC", "DMARFS", "CTXDSA", "CTXBSA", "CRXDSA", "CRXBSA"};
    static const char* const cam_names[] = {
        "CAM0M",  "CAM0L",  "CAM1M",  "CAM1L",  "CAM2M",  "CAM2L",  "CAM3M",  "CAM3L",  "CAM4M",  "CAM4L",  "CAM5M",
        "CAM5L",  "CAM6M",  "CAM6L",  "CAM7M",  "CAM7L",  "CAM8M",  "CAM8L",  "CAM9M",  "CAM9L",  "CAM10M", "CAM10L",
        "CAM11M", "CAM11L", "CAM12M", "CAM12L", "CAM13M", "CAM13L", "CAM14M", "CAM14L", "CAM15M", "CAM15L"};
    if (regno < REG_CAMM_BASE) {
        return names[regno];
    }
    if (regno < REG_TXDLSA) {
        return cam_names[regno - REG_CAMM_BASE];
    }
    if (regno < NPCM7XX_NUM_EMC_REGS) {
        // The first two names belong to CAMCMR and CAMEN, and the CAM block has its own table, so
        // the index skips it: MCMDR is 36, and 2 + 36 - 34 gives entry 4.
        return names[2 + regno - REG_TXDLSA];
    }
    return "?";
}

// Shared by the device reset and the software reset bit in MCMDR. The registers set after the fill
// are those with a non-zero reset value. The address in conf.macaddr is kept.
void emc_reset(Npcm7xxEmcState* emc) {
    trace_npcm7xx_emc_reset(int(emc->emc_num));
    std::fill(std::begin(emc->regs), std::end(emc->regs), 0);
    emc->regs[REG_TXDLSA] = 0xfffffffc;
    emc->regs[REG_RXDLSA] = 0xfffffffc;
    emc->regs[REG_MIIDA] = 0x00900000;
    emc->regs[REG_FFTCR] = 0x0101;
    emc->regs[REG_DMARFC] = 0x0800;
    emc->regs[REG_MPCNT] = 0x7fff;
    emc->tx_active = false;
    emc->rx_active = false;
}

void npcm7xx_emc_reset(Device* dev) { emc_reset(static_cast<Npcm7xxEmcState*>(dev)); }

// Derives the two summary bits from the latched causes that MIEN enables. They are recomputed
// rather than latched, so a summary bit the guest clears comes back while an enabled cause is
// still set.
void emc_compute_summaries(Npcm7xxEmcState* emc) {
    uint32_t& mista = emc->regs[REG_MISTA];
    const uint32_t mien = emc->regs[REG_MIEN];
    if (mien & mista & REG_MISTA_TX_CAUSES) {
        mista |= REG_MISTA_TXINTR;
    } else {
        mista &= ~REG_MISTA_TXINTR;
    }
    if (mien & mista & REG_MISTA_RX_CAUSES) {
        mista |= REG_MISTA_RXINTR;
    } else {
        mista &= ~REG_MISTA_RXINTR;
    }
}

// Latches causes and refreshes the summary bit of the half they fall in: transmit causes lie in
// bits 16 to 31, receive causes in bits 0 to 15. It does not move an interrupt line, so callers
// follow it with emc_update_tx_irq or emc_update_rx_irq once the descriptor is written.
void emc_update_mista(Npcm7xxEmcState* emc, uint32_t value) {
    trace_npcm7xx_emc_set_mista(value);
    uint32_t& mista = emc->regs[REG_MISTA];
    const uint32_t mien = emc->regs[REG_MIEN];
    mista |= value;
    if (value & 0xffff0000) {
        if (mien & mista & REG_MISTA_TX_CAUSES) {
            mista |= REG_MISTA_TXINTR;
        } else {
            mista &= ~REG_MISTA_TXINTR;
        }
    }
    if (value & 0x0000ffff) {
        if (mien & mista & REG_MISTA_RX_CAUSES) {
            mista |= REG_MISTA_RXINTR;
        } else {
            mista &= ~REG_MISTA_RXINTR;
        }
    }
}

void emc_update_tx_irq(Npcm7xxEmcState* emc) {
    emc_compute_summaries(emc);
    // MIEN must enable the summary bit as well as the cause. With TXCP latched, MIEN 0x00040000
    // sets TXINTR in MISTA but leaves the line low; MIEN 0x00050000 raises it.
    const int level = (emc->regs[REG_MIEN] & emc->regs[REG_MISTA] & REG_MISTA_TXINTR) != 0;
    trace_npcm7xx_emc_update_tx_irq(level);
    zova_set_irq(emc->tx_irq, level);
}

void emc_update_rx_irq(Npcm7xxEmcState* emc) {
    emc_compute_summaries(emc);
    const int level = (emc->regs[REG_MIEN] & emc->regs[REG_MISTA] & REG_MISTA_RXINTR) != 0;
    trace_npcm7xx_emc_update_rx_irq(level);
    zova_set_irq(emc->rx_irq, level);
}

bool emc_read_bytes(uint32_t addr, uint8_t* buf, size_t len) {
    return address_space_read_bytes(&system_address_space, addr, MEMTXATTRS_UNSPECIFIED, {buf, len}) == MEMTX_OK;
}

bool emc_write_bytes(uint32_t addr, const uint8_t* buf, size_t len) {
    return address_space_write(&system_address_space, addr, MEMTXATTRS_UNSPECIFIED, {buf, len}) == MEMTX_OK;
}

// Descriptors are little-endian in guest memory whatever the host's byte order. On failure the
// words are left unset, so callers must not use them.
bool read_words(uint32_t addr, uint32_t* words) {
    uint8_t raw[16];
    if (!emc_read_bytes(addr, raw, sizeof raw)) {
        return false;
    }
    for (int i = 0; i < 4; i++) {
        words[i] = load_le<uint32_t>(raw + 4 * i);
    }
    return true;
}

bool write_words(uint32_t addr, const uint32_t* words) {
    uint8_t raw[16];
    for (int i = 0; i < 4; i++) {
        store_le<uint32_t>(raw + 4 * i, words[i]);
    }
    return emc_write_bytes(addr, raw, sizeof raw);
}

bool emc_read_tx_desc(uint32_t addr, NPCM7xxEMCTxDesc* desc) {
    uint32_t w[4];
    if (!read_words(addr, w)) {
        log_guest_error("emc_read_tx_desc: Failed to read descriptor @ 0x%lx\n", static_cast<unsigned long>(addr));
        return false;
    }
    *desc = {w[0], w[1], w[2], w[3]};
    return true;
}

bool emc_write_tx_desc(const NPCM7xxEMCTxDesc* desc, uint32_t addr) {
    const uint32_t w[4] = {desc->flags, desc->txbsa, desc->status_and_length, desc->ntxdsa};
    if (!write_words(addr, w)) {
        log_guest_error("emc_write_tx_desc: Failed to write descriptor @ 0x%lx\n", static_cast<unsigned long>(addr));
        return false;
    }
    return true;
}

bool emc_read_rx_desc(uint32_t addr, NPCM7xxEMCRxDesc* desc) {
    uint32_t w[4];
    if (!read_words(addr, w)) {
        log_guest_error("emc_read_rx_desc: Failed to read descriptor @ 0x%lx\n", static_cast<unsigned long>(addr));
        return false;
    }
    *desc = {w[0], w[1], w[2], w[3]};
    return true;
}

bool emc_write_rx_desc(const NPCM7xxEMCRxDesc* desc, uint32_t addr) {
    const uint32_t w[4] = {desc->status_and_length, desc->rxbsa, desc->reserved, desc->nrxdsa};
    if (!write_words(addr, w)) {
        log_guest_error("emc_write_rx_desc: Failed to write descriptor @ 0x%lx\n", static_cast<unsigned long>(addr));
        return false;
    }
    return true;
}

// Stops the fetch loop and records why. The caller still has to update the interrupt line.
void emc_halt_tx(Npcm7xxEmcState* emc, uint32_t mista_flag) {
    emc->tx_active = false;
    emc_update_mista(emc, mista_flag);
}

void emc_halt_rx(Npcm7xxEmcState* emc, uint32_t mista_flag) {
    emc->rx_active = false;
    emc_update_mista(emc, mista_flag);
}

// Writes the finished descriptor back and moves on to the next. The list advances even when the
// write fails; TXBERR is then latched, and the caller's interrupt update, which must come
// afterwards, takes it into account.
void emc_set_next_tx_descriptor(Npcm7xxEmcState* emc, const NPCM7xxEMCTxDesc* tx_desc, uint32_t desc_addr) {
    if (!emc_write_tx_desc(tx_desc, desc_addr)) {
        emc_update_mista(emc, REG_MISTA_TXBERR);
    }
    emc->regs[REG_CTXDSA] = tx_desc->ntxdsa & ~3u;
}

void emc_set_next_rx_descriptor(Npcm7xxEmcState* emc, const NPCM7xxEMCRxDesc* rx_desc, uint32_t desc_addr) {
    if (!emc_write_rx_desc(rx_desc, desc_addr)) {
        emc_update_mista(emc, REG_MISTA_RXBERR);
    }
    // The low two bits of the link are dropped because descriptors are word aligned.
    emc->regs[REG_CRXDSA] = rx_desc->nrxdsa & ~3u;
}

// Handles one descriptor at CTXDSA: fetch, ownership check, buffer read, optional padding, send,
// write-back, interrupt. A failed descriptor read or a CPU-owned descriptor clears tx_active and
// leaves CTXDSA where it is, so a later TSDR write tries the same one again. A failed buffer read
// only costs that frame, and the list goes on.
void emc_try_send_next_packet(Npcm7xxEmcState* emc) {
    const uint32_t desc_addr = emc->regs[REG_CTXDSA] & ~3u;
    NPCM7xxEMCTxDesc tx_desc;
    if (!emc_read_tx_desc(desc_addr, &tx_desc)) {
        emc_halt_tx(emc, REG_MISTA_TXBERR);
        emc_update_tx_irq(emc);
        return;
    }
    if (!(tx_desc.flags & TX_DESC_FLAG_OWNER_MASK)) {
        trace_npcm7xx_emc_cpu_owned_desc(desc_addr);
        // This is the normal end of a transmit run: the controller has caught up with the guest.
        emc_halt_tx(emc, REG_MISTA_TDU);
        emc_update_tx_irq(emc);
        return;
    }
    // Give the descriptor back to the guest, with only the length kept in the status.
    tx_desc.flags &= ~TX_DESC_FLAG_OWNER_MASK;
    // Old completion flags must go, or a descriptor reused by the guest could show TXCP for a
    // frame whose buffer could not be read.
    tx_desc.status_and_length &= TX_DESC_PKT_LEN_MASK;
    const uint32_t next_buf_addr = tx_desc.txbsa;
    emc->regs[REG_CTXBSA] = next_buf_addr;
    uint32_t length = tx_desc.status_and_length & TX_DESC_PKT_LEN_MASK;
    // At least 64 bytes are allocated, so padding has room without a resize, even for a length of
    // zero.
    std::vector<uint8_t> buf(std::max(length, MIN_PACKET_LENGTH));
    if (!emc_read_bytes(next_buf_addr, buf.data(), length)) {
        log_guest_error("emc_try_send_next_packet: Failed to read packet @ 0x%x\n", next_buf_addr);
        emc_update_mista(emc, REG_MISTA_TXBERR);
        emc_set_next_tx_descriptor(emc, &tx_desc, desc_addr);
        emc_update_tx_irq(emc);
        trace_npcm7xx_emc_tx_done(emc->regs[REG_CTXDSA]);
        return;
    }
    // A 42-byte frame with PADEN has bytes 42 to 63 zeroed and goes out as 64 bytes; without PADEN
    // it goes out as 42.
    if ((tx_desc.flags & TX_DESC_FLAG_PADEN) && length < MIN_PACKET_LENGTH) {
        std::fill(buf.begin() + length, buf.begin() + MIN_PACKET_LENGTH, 0);
        length = MIN_PACKET_LENGTH;
    }
    zova_send_packet(zova_get_queue(emc->nic), buf.data(), length);
    trace_npcm7xx_emc_sent_packet(int(length));
    tx_desc.status_and_length |= TX_DESC_STATUS_TXCP;
    // INTEN decides whether completion is latched in MISTA. The descriptor gets its own TXCP flag
    // either way, so a guest can poll instead.
    if (tx_desc.flags & TX_DESC_FLAG_INTEN) {
        emc_update_mista(emc, REG_MISTA_TXCP);
    }
    // Relies on emc_update_mista having just refreshed the summary bit. A summary still pending
    // from an earlier frame also marks this descriptor.
    if (emc->regs[REG_MISTA] & emc->regs[REG_MIEN] & REG_MISTA_TXINTR) {
        tx_desc.status_and_length |= TX_DESC_STATUS_TXINTR;
    }
    // The descriptor goes back to memory before the line is raised, so that an interrupt handler
    // finds it already complete.
    emc_set_next_tx_descriptor(emc, &tx_desc, desc_addr);
    emc_update_tx_irq(emc);
    trace_npcm7xx_emc_tx_done(emc->regs[REG_CTXDSA]);
}

bool emc_can_receive(NetClientState* nc) {
    auto* emc = static_cast<Npcm7xxEmcState*>(zova_get_nic_opaque(nc));
    trace_npcm7xx_emc_can_receive(int(emc->rx_active));
    return emc->rx_active;
}

// The reason a frame does not pass the filter, or null when it does.
const char* emc_receive_filter1(Npcm7xxEmcState* emc, const uint8_t* buf) {
    static constexpr uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint32_t camcmr = emc->regs[REG_CAMCMR];
    // Broadcast is tested first because its first byte also has the multicast bit set and would
    // otherwise fall under AMP.
    if (std::memcmp(buf, broadcast, 6) == 0) {
        return (camcmr & (REG_CAMCMR_CCAM | REG_CAMCMR_ABP)) ? nullptr : "Broadcast packet disabled";
    }
    if (buf[0] & 0x01) {
        return (camcmr & (REG_CAMCMR_CCAM | REG_CAMCMR_AMP)) ? nullptr : "Multicast packet disabled";
    }
    if (camcmr & REG_CAMCMR_AUP) {
        return nullptr;
    }
    // A match needs both ECMP and the enable bit of CAM0. With either off, no unicast address
    // matches.
    const bool matches = (camcmr & REG_CAMCMR_ECMP) && (emc->regs[REG_CAMEN] & REG_CAMEN_CAM0) &&
                         std::memcmp(buf, emc->conf.macaddr.a.data(), 6) == 0;
    // CCAM inverts the unicast result: the station's own address is refused and all others pass.
    // With comparison disabled nothing matches, so under CCAM all unicast frames pass.
    if (camcmr & REG_CAMCMR_CCAM) {
        return matches ? "MACADDR matched, comparison complemented" : nullptr;
    }
    return matches ? nullptr : "MACADDR didn't match";
}

// Checks run from cheap to costly: active, length, address filter, size limits, and only then the
// descriptor. A frame refused by the earlier checks therefore uses up no descriptor. Apart from
// the inactive case, a refused frame still reports its length as the result.
ssize_t emc_receive(NetClientState* nc, const uint8_t* buf, size_t len1) {
    auto* emc = static_cast<Npcm7xxEmcState*>(zova_get_nic_opaque(nc));
    const uint32_t len = uint32_t(len1);
    trace_npcm7xx_emc_receiving_packet(int(len));
    if (!emc->rx_active) {
        log_guest_error("emc_receive: Unexpected packet\n");
        return -1;
    }
    // The upper bound is tested on len1, the full size_t, because len has already been narrowed to
    // 32 bits.
    if (len < MIN_RX_FRAME || len1 > MAX_RX_FRAME) {
        log_guest_error("emc_receive: Dropped frame of %u bytes\n", unsigned(len1));
        return ssize_t(len1);
    }
    // Latched before the filter, so a frame that the filter rejects leaves DENI set too.
    emc_update_mista(emc, REG_MISTA_DENI);
    if (const char* fail_reason = emc_receive_filter1(emc, buf)) {
        trace_npcm7xx_emc_packet_filtered_out(fail_reason);
        emc_update_rx_irq(emc);
        return ssize_t(len);
    }
    bool long_frame = false;
    // The low half of DMARFC is the largest frame accepted, CRC included. After reset it is
    // 0x0800, so 2044 bytes pass and 2045 are dropped. The CRC counts even when SPCRC keeps it out
    // of memory.
    if (len + CRC_LENGTH > (emc->regs[REG_DMARFC] & 0xffff)) {
        trace_npcm7xx_emc_packet_dropped(int(len));
        emc_update_mista(emc, REG_MISTA_DFOI);
        emc_update_rx_irq(emc);
        return ssize_t(len);
    }
    if (len + CRC_LENGTH > MAX_ETH_FRAME_SIZE) {
        // 1514 bytes plus CRC make exactly 1518 and pass; from 1515 on, ALP must be set. A refused
        // long frame sets PTLE in MISTA, an accepted one is marked PTLE in its descriptor.
        if (!(emc->regs[REG_MCMDR] & REG_MCMDR_ALP)) {
            trace_npcm7xx_emc_packet_dropped(int(len));
            emc_update_mista(emc, REG_MISTA_PTLE);
            emc_update_rx_irq(emc);
            return ssize_t(len);
        }
        long_frame = true;
    }

    const uint32_t desc_addr = emc->regs[REG_CRXDSA] & ~3u;
    NPCM7xxEMCRxDesc rx_desc;
    if (!emc_read_rx_desc(desc_addr, &rx_desc)) {
        emc_halt_rx(emc, REG_MISTA_RXBERR);
        emc_update_rx_irq(emc);
        return ssize_t(len);
    }
    // Zero in both ownership bits means the CPU has the descriptor. Reception then halts with
    // CRXDSA unchanged, so it resumes at this same descriptor, but the current frame is lost.
    if (!(rx_desc.status_and_length & RX_DESC_STATUS_OWNER_MASK)) {
        trace_npcm7xx_emc_cpu_owned_desc(desc_addr);
        emc_halt_rx(emc, REG_MISTA_RDU);
        emc_update_rx_irq(emc);
        return ssize_t(len);
    }
    const bool with_crc = !(emc->regs[REG_MCMDR] & REG_MCMDR_SPCRC);
    uint8_t crc_bytes[4] = {};
    if (with_crc) {
        const uint32_t crc = uint32_t(crc32(~0u, buf, len));
        crc_bytes[0] = uint8_t(crc >> 24);
        crc_bytes[1] = uint8_t(crc >> 16);
        crc_bytes[2] = uint8_t(crc >> 8);
        crc_bytes[3] = uint8_t(crc);
    }
    // Needed for the bus error path below, which writes this word back without RXGD; the guest
    // then gets the descriptor back with no good frame in it.
    rx_desc.status_and_length &= ~RX_DESC_STATUS_OWNER_MASK;
    const uint32_t buf_addr = rx_desc.rxbsa;
    emc->regs[REG_CRXBSA] = buf_addr;
    // The CRC goes straight after the frame in the guest's buffer, and is not attempted if the
    // frame itself could not be written.
    if (!emc_write_bytes(buf_addr, buf, len) || (with_crc && !emc_write_bytes(buf_addr + len, crc_bytes, 4))) {
        log_guest_error("emc_receive: Bus error writing packet\n");
        emc_update_mista(emc, REG_MISTA_RXBERR);
        emc_set_next_rx_descriptor(emc, &rx_desc, desc_addr);
        emc_update_rx_irq(emc);
        trace_npcm7xx_emc_rx_done(emc->regs[REG_CRXDSA]);
        return ssize_t(len);
    }
    trace_npcm7xx_emc_received_packet(int(len));
    // Replaces the whole word, which also leaves the ownership bits zero. A 60-byte frame stored
    // with its CRC gives 64 with RXGD, or 0x00100040.
    rx_desc.status_and_length = (with_crc ? len + CRC_LENGTH : len) | RX_DESC_STATUS_RXGD;
    emc_update_mista(emc, REG_MISTA_RXGD);
    if (emc->regs[REG_MISTA] & emc->regs[REG_MIEN] & REG_MISTA_RXINTR) {
        rx_desc.status_and_length |= RX_DESC_STATUS_RXINTR;
    }
    if (long_frame) {
        rx_desc.status_and_length |= RX_DESC_STATUS_PTLE;
    }
    emc_set_next_rx_descriptor(emc, &rx_desc, desc_addr);
    emc_update_rx_irq(emc);
    trace_npcm7xx_emc_rx_done(emc->regs[REG_CRXDSA]);
    return ssize_t(len);
}

// Called when reception is switched on, to let the net layer deliver frames it held back
// meanwhile. These come in through emc_receive, so the registers that it reads must be up to date
// before this call.
void emc_try_receive_next_packet(Npcm7xxEmcState* emc) {
    if (emc_can_receive(zova_get_queue(emc->nic))) {
        zova_flush_queued_packets(zova_get_queue(emc->nic));
    }
}

uint64_t npcm7xx_emc_read(Npcm7xxEmcState* emc, hwaddr offset, unsigned) {
    // The region is 4 KiB but only the first 55 words are registers; beyond them reads give 0 and
    // writes are dropped, both with a log entry.
    const unsigned reg = unsigned(offset / sizeof(uint32_t));
    uint64_t result = 0;
    if (reg >= NPCM7XX_NUM_EMC_REGS) {
        log_guest_error("npcm7xx_emc_read: Invalid offset 0x%04lx\n", static_cast<unsigned long>(offset));
        return 0;
    }
    switch (reg) {
    case REG_MIID:
        // No PHY is modelled.
        log_unimp("npcm7xx_emc_read: Read of MIID, returning 0\n");
        break;
    case REG_TSDR:
    case REG_RSDR:
        log_guest_error("npcm7xx_emc_read: Read of write-only reg, %s/%d\n", emc_reg_name(reg), int(reg));
        return 0;
    default: result = emc->regs[reg]; break;
    }
    trace_npcm7xx_emc_reg_read(int(emc->emc_num), unsigned(result), emc_reg_name(reg), int(reg));
    return result;
}

void npcm7xx_emc_write(Npcm7xxEmcState* emc, hwaddr offset, uint64_t v, unsigned) {
    const unsigned reg = unsigned(offset / sizeof(uint32_t));
    const uint32_t value = uint32_t(v);
    if (reg >= NPCM7XX_NUM_EMC_REGS) {
        log_guest_error("npcm7xx_emc_write: Invalid offset 0x%04lx\n", static_cast<unsigned long>(offset));
        return;
    }
    trace_npcm7xx_emc_reg_write(int(emc->emc_num), emc_reg_name(reg), int(reg), value);
    switch (reg) {
    case REG_CAMCMR:
    case REG_TXDLSA:
    case REG_RXDLSA:
    case REG_MIID:
    case REG_DMARFC: emc->regs[reg] = value; break;
    case REG_CAMEN:
        // Only CAM0 is modelled.
        if (value > 1) {
            log_guest_error("npcm7xx_emc_write: Only CAM0 is supported, cannot enable others: 0x%x\n", value);
        }
        emc->regs[reg] = value & REG_CAMEN_CAM0;
        break;
    // The address is packed from the top byte down: 52:54:00:12:34:56 is written as 0x52540012
    // here and 0x34560000 in the next register. Each write takes effect at once, so between the
    // two the filter sees a mix of old and new bytes.
    case REG_CAMM_BASE + 0:
        emc->regs[reg] = value;
        emc->conf.macaddr.a[0] = uint8_t(value >> 24);
        emc->conf.macaddr.a[1] = uint8_t(value >> 16);
        emc->conf.macaddr.a[2] = uint8_t(value >> 8);
        emc->conf.macaddr.a[3] = uint8_t(value);
        break;
    case REG_CAML_BASE + 0:
        emc->regs[reg] = value;
        emc->conf.macaddr.a[4] = uint8_t(value >> 24);
        emc->conf.macaddr.a[5] = uint8_t(value >> 16);
        break;
    case REG_MCMDR: {
        const uint32_t prev = emc->regs[reg];
        if (value & REG_MCMDR_SWR) {
            // The other bits written along with SWR are discarded, so TXON and RXON end up off and
            // the guest must set them in a second write.
            emc_reset(emc);
            // A few bits survive the software reset.
            emc->regs[reg] = prev & (REG_MCMDR_FDUP | REG_MCMDR_OPMOD);
            // emc_reset clears MIEN and MISTA but does not drive the lines, so they are lowered
            // here.
            zova_irq_lower(emc->tx_irq);
            zova_irq_lower(emc->rx_irq);
            break;
        }
        // Stored before reception starts below, since emc_receive takes ALP and SPCRC from this
        // register.
        emc->regs[reg] = value;
        // The list start is loaded only when TXON goes from off to on. Rewriting MCMDR with TXON
        // already set does not rewind the list. Nothing is sent until TSDR is written.
        if (!(prev & REG_MCMDR_TXON) && (value & REG_MCMDR_TXON)) {
            emc->regs[REG_CTXDSA] = emc->regs[REG_TXDLSA];
        } else if ((prev & REG_MCMDR_TXON) && !(value & REG_MCMDR_TXON)) {
            emc->regs[REG_MGSTA] |= REG_MGSTA_TXHA;
        }
        if (!(value & REG_MCMDR_TXON)) {
            emc->tx_active = false;
        }
        if (!(prev & REG_MCMDR_RXON) && (value & REG_MCMDR_RXON)) {
            emc->regs[REG_CRXDSA] = emc->regs[REG_RXDLSA];
        } else if ((prev & REG_MCMDR_RXON) && !(value & REG_MCMDR_RXON)) {
            emc->regs[REG_MGSTA] |= REG_MGSTA_TXHA;
        }
        if (value & REG_MCMDR_RXON) {
            // Comes after CRXDSA is loaded, because the flush may deliver frames into that
            // descriptor at once.
            emc->rx_active = true;
            emc_try_receive_next_packet(emc);
        } else {
            emc->rx_active = false;
        }
        break;
    }
    case REG_TSDR:
        if (emc->regs[REG_MCMDR] & REG_MCMDR_TXON) {
            emc->tx_active = true;
            // The whole list is sent inside the guest's register write. With three ready
            // descriptors and then a CPU-owned one, the loop runs four times, and the last pass
            // sets TDU and clears tx_active.
            for (int n = 0; emc->tx_active && n < MAX_TX_DESCRIPTORS; n++) {
                emc_try_send_next_packet(emc);
            }
        }
        break;
    case REG_RSDR:
        if (emc->regs[REG_MCMDR] & REG_MCMDR_RXON) {
            emc->rx_active = true;
            emc_try_receive_next_packet(emc);
        }
        break;
    // BUSY never reads back as set, so a guest that polls for the end of an MII access finds it
    // finished at once.
    case REG_MIIDA: emc->regs[reg] = value & ~REG_MIIDA_BUSY; break;
    case REG_MIEN:
        emc->regs[reg] = value;
        // Both lines are re-evaluated because one write can enable or mask causes on either side.
        // A cause latched while masked raises its line here.
        emc_update_tx_irq(emc);
        emc_update_rx_irq(emc);
        break;
    case REG_MISTA:
        // Writing 1 clears a bit. With MISTA at 0x00050000, writing 0x00040000 removes TXCP; the
        // recomputation then drops TXINTR and the transmit line falls.
        emc->regs[reg] &= ~value;
        emc_update_tx_irq(emc);
        emc_update_rx_irq(emc);
        break;
    case REG_MGSTA: emc->regs[reg] &= ~value; break;
    case REG_MRPC:
    case REG_MRPCC:
    case REG_MREPC:
    case REG_CTXDSA:
    case REG_CTXBSA:
    case REG_CRXDSA:
    case REG_CRXBSA:
        log_guest_error("npcm7xx_emc_write: Write to read-only reg %s/%d\n", emc_reg_name(reg), int(reg));
        break;
    // Reached by CAM entries 1 to 15, FFTCR, MPCNT and DMARFS, among others. The value is not
    // stored, so these keep their reset contents.
    default: log_unimp("npcm7xx_emc_write: Write to unimplemented reg %s/%d\n", emc_reg_name(reg), int(reg)); break;
    }
}

constexpr MemoryRegionOps npcm7xx_emc_ops{
    .read = hook<npcm7xx_emc_read>,
    .write = hook<npcm7xx_emc_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

void emc_cleanup(NetClientState*) {}
void emc_set_link(NetClientState*) {}

constexpr NetClientInfo net_npcm7xx_emc_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = emc_receive,
    .can_receive = emc_can_receive,
    .cleanup = emc_cleanup,
    .link_status_changed = emc_set_link,
};

void npcm7xx_emc_realize(Npcm7xxEmcState* emc, Error**) {
    memory_region_init_with_ops(&emc->iomem, emc, &npcm7xx_emc_ops, emc, TYPE_NPCM7XX_EMC, 4 * 1024);
    sysbus_init_mmio(emc, &emc->iomem);
    // The order of the two calls is visible to the board that wires the device: transmit first,
    // receive second.
    sysbus_init_irq(emc, &emc->tx_irq);
    sysbus_init_irq(emc, &emc->rx_irq);
    // Must precede the creation of the NIC and the info string, so that both see the final
    // address.
    zova_macaddr_default_if_unset(&emc->conf.macaddr);
    emc->nic = zova_new_nic<NICState>(&net_npcm7xx_emc_info, &emc->conf, object_get_typename(emc),
                                      DEVICE(emc)->id.c_str(), emc);
    zova_format_nic_info_str(zova_get_queue(emc->nic), emc->conf.macaddr.a.data());
}

void npcm7xx_emc_unrealize(Npcm7xxEmcState* emc) {
    zova_del_nic(emc->nic);
    emc->nic = nullptr;
}

// The list positions travel inside regs. No frame is held between calls, so there is no partial
// transfer to save.
constexpr VMStateField npcm7xx_emc_fields[] = {
    VMSTATE(Npcm7xxEmcState, emc_num),
    VMSTATE(Npcm7xxEmcState, regs),
    VMSTATE(Npcm7xxEmcState, tx_active),
    VMSTATE(Npcm7xxEmcState, rx_active),
};

constexpr VMStateDescription vmstate_npcm7xx_emc{
    .name = "npcm7xx-emc",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = npcm7xx_emc_fields,
};

constexpr Property npcm7xx_emc_properties[] = {
    PROPERTY_AS(Npcm7xxEmcState, conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(Npcm7xxEmcState, conf.peers, "netdev"),
};

void npcm7xx_emc_class_init(DeviceClass* dc) {
    dc->categories |= DEVICE_CATEGORY_NETWORK;
    dc->desc = "NPCM7xx EMC Controller";
    dc->realize = hook<npcm7xx_emc_realize>;
    dc->unrealize = hook<npcm7xx_emc_unrealize>;
    dc->reset = npcm7xx_emc_reset;
    dc->vmsd = &vmstate_npcm7xx_emc;
    device_class_set_props(dc, npcm7xx_emc_properties);
}

const TypeRegistration<Npcm7xxEmcState> npcm7xx_emc_type{{
    .name = TYPE_NPCM7XX_EMC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<npcm7xx_emc_class_init>,
}};

constexpr ObjectCast<Npcm7xxEmcState> NPCM7XX_EMC{TYPE_NPCM7XX_EMC};

}  // namespace

// The number appears in trace output and in the saved state; it does not affect addresses,
// interrupts or packet handling.
void npcm7xx_emc_set_number(SysBusDevice* emc, uint8_t number) { NPCM7XX_EMC(emc)->emc_num = number; }

}  // namespace zova
