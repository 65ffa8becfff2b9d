// The PCnet core: CSR and BCR decoding, the initialisation block, the receive and transmit descriptor rings in
// the 16-bit Lance layout and the two 32-bit ones, internal loopback with its FCS, and the poll timer that stands
// in for the chip's descriptor polling.

#include "hw/net/pcnet.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/byte_order.h"
#include "base/util/bytes.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/net/eth.h"
#include "machine/device/device.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(pcnet_s_reset, "s=%p");
ZOVA_TRACE_EVENT(pcnet_user_int, "s=%p");
ZOVA_TRACE_EVENT(pcnet_isr_change, "s=%p INTR=%u isr=%d");
ZOVA_TRACE_EVENT(pcnet_init, "s=%p init_addr=0x%" PRIx64);
ZOVA_TRACE_EVENT(pcnet_rlen_tlen, "rlen=%d tlen=%d");
ZOVA_TRACE_EVENT(pcnet_ss32_rdra_tdra, "ss32=%d rdra=0x%08x[%d] tdra=0x%08x[%d]");
ZOVA_TRACE_EVENT(pcnet_aprom_readb, "s=%p addr=0x%" PRIx64 " val=0x%02x");
ZOVA_TRACE_EVENT(pcnet_aprom_writeb, "s=%p addr=0x%" PRIx64 " val=0x%02x");
ZOVA_TRACE_EVENT(pcnet_ioport_read, "s=%p addr=0x%" PRIx64 " size=%u val=0x%" PRIx64);
ZOVA_TRACE_EVENT(pcnet_ioport_write, "s=%p addr=0x%" PRIx64 " val=0x%" PRIx64 " size=%u");

// CSR0.
constexpr uint16_t CSR0_INIT = 0x0001;
constexpr uint16_t CSR0_STRT = 0x0002;
constexpr uint16_t CSR0_STOP = 0x0004;
constexpr uint16_t CSR0_TDMD = 0x0008;
constexpr uint16_t CSR0_TXON = 0x0010;
constexpr uint16_t CSR0_RXON = 0x0020;
constexpr uint16_t CSR0_INEA = 0x0040;
// INTR is not latched: pcnet_update_irq clears it and works it out again from the other status
// bits on each call.
constexpr uint16_t CSR0_INTR = 0x0080;
constexpr uint16_t CSR0_IDON = 0x0100;
constexpr uint16_t CSR0_TINT = 0x0200;
constexpr uint16_t CSR0_RINT = 0x0400;
constexpr uint16_t CSR0_MISS = 0x1000;
constexpr uint16_t CSR0_CERR = 0x2000;
constexpr uint16_t CSR0_ERR = 0x8000;

// CSR15, the mode.
constexpr uint16_t MODE_DRX = 0x0001;
constexpr uint16_t MODE_DTX = 0x0002;
constexpr uint16_t MODE_LOOP = 0x0004;
constexpr uint16_t MODE_DXMTFCS = 0x0008;
constexpr uint16_t MODE_INTL = 0x0040;
constexpr uint16_t MODE_DRCVPA = 0x2000;
constexpr uint16_t MODE_DRCVBC = 0x4000;
constexpr uint16_t MODE_PROM = 0x8000;

// Receive descriptor bits.
constexpr uint16_t RMDS_OWN = 0x8000;
constexpr uint16_t RMDS_ERR = 0x4000;
constexpr uint16_t RMDS_OFLO = 0x1000;
constexpr uint16_t RMDS_CRC = 0x0800;
constexpr uint16_t RMDS_BUFF = 0x0400;
constexpr uint16_t RMDS_STP = 0x0200;
constexpr uint16_t RMDS_ENP = 0x0100;
constexpr uint16_t RMDS_PAM = 0x0040;
constexpr uint16_t RMDS_LFAM = 0x0020;
constexpr uint16_t RMDS_BAM = 0x0010;

// Transmit descriptor bits.
constexpr uint16_t TMDS_OWN = 0x8000;
constexpr uint16_t TMDS_ERR = 0x4000;
constexpr uint16_t TMDS_ADDFCS = 0x2000;  // NOFCS in software style 1
constexpr uint16_t TMDS_LTINT = 0x1000;
constexpr uint16_t TMDS_STP = 0x0200;
constexpr uint16_t TMDS_ENP = 0x0100;
constexpr uint32_t TMDM_BUFF = 1u << 31;
constexpr uint32_t TMDM_UFLO = 1u << 30;
constexpr uint32_t TMDM_LCAR = 1u << 27;

// Values of looptest, which is non-zero only while pcnet_transmit hands a frame back to this same
// chip. pcnet_receive uses that both to let the frame through in loopback mode and to choose how
// the FCS is treated.
constexpr int PCNET_LOOPTEST_CRC = 1;
constexpr int PCNET_LOOPTEST_NOCRC = 2;

// The shortest Ethernet frame without its FCS. Shorter ones are padded with zeros on receive.
constexpr size_t MIN_BUF_SIZE = 60;
// Must stay a power of two, because the port functions use this size less one as an address mask.
constexpr uint32_t PCNET_IOPORT_SIZE = 0x20;

// A transmit descriptor in host order, whatever its layout in memory.
struct pcnet_TMD {
    uint32_t tbadr = 0;
    // The negated byte count, with its top four bits all ones; bcnt_of turns it back into a size.
    int16_t length = 0;
    int16_t status = 0;
    // Error flags in the TMDM_ positions. The 16-bit layout holds just the top half of this word.
    uint32_t misc = 0;
    uint32_t res = 0;
};

// A receive descriptor in host order. The low 12 bits of msg_length take the frame's length when
// its last buffer is written back. The four bits above must be zero for the descriptor to count as
// valid.
struct pcnet_RMD {
    uint32_t rbadr = 0;
    int16_t buf_length = 0;
    int16_t status = 0;
    uint32_t msg_length = 0;
    uint32_t res = 0;
};

// Register shorthands.
uint16_t& csr0(PCNetState* s) { return s->csr[0]; }
bool csr_bit(PCNetState* s, int index, uint16_t bit) { return (s->csr[index] & bit) != 0; }
bool CSR_STOP(PCNetState* s) { return csr_bit(s, 0, CSR0_STOP); }
bool CSR_STRT(PCNetState* s) { return csr_bit(s, 0, CSR0_STRT); }
bool CSR_INIT(PCNetState* s) { return csr_bit(s, 0, CSR0_INIT); }
bool CSR_TDMD(PCNetState* s) { return csr_bit(s, 0, CSR0_TDMD); }
bool CSR_TXON(PCNetState* s) { return csr_bit(s, 0, CSR0_TXON); }
bool CSR_RXON(PCNetState* s) { return csr_bit(s, 0, CSR0_RXON); }
bool CSR_INEA(PCNetState* s) { return csr_bit(s, 0, CSR0_INEA); }
bool CSR_BSWP(PCNetState* s) { return csr_bit(s, 3, 0x0004); }
bool CSR_DXSUFLO(PCNetState* s) { return csr_bit(s, 3, 0x0040); }
bool CSR_DPOLL(PCNetState* s) { return csr_bit(s, 4, 0x1000); }
bool CSR_SPND(PCNetState* s) { return csr_bit(s, 5, 0x0001); }
bool CSR_LTINTEN(PCNetState* s) { return csr_bit(s, 5, 0x4000); }
bool CSR_TOKINTD(PCNetState* s) { return csr_bit(s, 5, 0x8000); }
bool CSR_DRX(PCNetState* s) { return csr_bit(s, 15, MODE_DRX); }
bool CSR_DTX(PCNetState* s) { return csr_bit(s, 15, MODE_DTX); }
bool CSR_LOOP(PCNetState* s) { return csr_bit(s, 15, MODE_LOOP); }
bool CSR_DXMTFCS(PCNetState* s) { return csr_bit(s, 15, MODE_DXMTFCS); }
bool CSR_INTL(PCNetState* s) { return csr_bit(s, 15, MODE_INTL); }
bool CSR_DRCVPA(PCNetState* s) { return csr_bit(s, 15, MODE_DRCVPA); }
bool CSR_DRCVBC(PCNetState* s) { return csr_bit(s, 15, MODE_DRCVBC); }
bool CSR_PROM(PCNetState* s) { return csr_bit(s, 15, MODE_PROM); }

// The ring counters, CSR72 and CSR74, run from the ring's length down to 1 and then start again at
// the length held in CSR76 or CSR78. They are references, so the ring code steps the registers
// that the guest reads.
uint16_t& CSR_RCVRC(PCNetState* s) { return s->csr[72]; }
uint16_t& CSR_XMTRC(PCNetState* s) { return s->csr[74]; }
uint16_t& CSR_RCVRL(PCNetState* s) { return s->csr[76]; }
uint16_t& CSR_XMTRL(PCNetState* s) { return s->csr[78]; }
uint16_t& CSR_MISSC(PCNetState* s) { return s->csr[112]; }

// A 32-bit address lies in two neighbouring CSRs, low half first: with 0x5678 in CSR28 and 0x1234
// in CSR29 the pair at 28 is 0x12345678.
uint32_t csr_pair(PCNetState* s, int index) { return s->csr[index] | uint32_t(s->csr[index + 1]) << 16; }
void set_csr_pair(PCNetState* s, int index, uint32_t value) {
    s->csr[index] = uint16_t(value);
    s->csr[index + 1] = uint16_t(value >> 16);
}
// These are indexes of the low word, for use with csr_pair and set_csr_pair. The ring addresses
// among them are stored as computed from the ring's base, and go through PHYSADDR when memory is
// accessed.
constexpr int CSR_IADR = 1;
constexpr int CSR_CRDA = 28;
constexpr int CSR_NRDA = 26;
constexpr int CSR_NNRD = 36;
constexpr int CSR_CXDA = 34;
uint16_t& CSR_CRBC(PCNetState* s) { return s->csr[40]; }
uint16_t& CSR_CRST(PCNetState* s) { return s->csr[41]; }
uint16_t& CSR_CXBC(PCNetState* s) { return s->csr[42]; }
uint16_t& CSR_CXST(PCNetState* s) { return s->csr[43]; }
uint16_t& CSR_NRBC(PCNetState* s) { return s->csr[44]; }
uint16_t& CSR_NRST(PCNetState* s) { return s->csr[45]; }
uint16_t& CSR_POLL(PCNetState* s) { return s->csr[46]; }
uint16_t& CSR_PINT(PCNetState* s) { return s->csr[47]; }

bool BCR_DWIO(PCNetState* s) { return (s->bcr[18] & 0x0080) != 0; }
bool BCR_APROMWE(PCNetState* s) { return (s->bcr[2] & 0x0100) != 0; }
bool BCR_TMAULOOP(PCNetState* s) { return (s->bcr[2] & 0x4000) != 0; }
unsigned BCR_SWSTYLE(PCNetState* s) { return s->bcr[20] & 0x00ff; }
bool BCR_SSIZE32(PCNetState* s) { return (s->bcr[20] & 0x0100) != 0; }

// With 16-bit structures, bits 24-31 of every address come from CSR2.
uint32_t PHYSADDR(PCNetState* s, uint32_t a) { return BCR_SSIZE32(s) ? a : (a | (uint32_t(s->csr[2] & 0xff00) << 16)); }

// The stride follows SWSTYLE while the load and store functions choose their layout by SSIZE32.
// pcnet_bcr20_write sets SSIZE32 for styles 1 to 3 and clears it for style 0, which keeps the two
// in step.
uint32_t descriptor_size(PCNetState* s) { return BCR_SWSTYLE(s) ? 16 : 8; }

// The descriptor for ring counter `counter`, which counts down from the ring's length.
uint32_t ring_address(PCNetState* s, uint32_t base, int length, int counter) {
    // A loop rather than a single addition, since callers look up to two descriptors ahead: in a
    // ring of length 1, counter 1 - 2 = -1 needs two additions to get back to 1. The length must
    // not be zero, or a counter below 1 would never leave the loop.
    while (counter < 1) {
        counter += length;
    }
    // With base 0x1000, length 4 and 8-byte descriptors, counter 4 gives 0x1000, counter 3 gives
    // 0x1008 and counter 1 gives 0x1018.
    return base + uint32_t(length - counter) * descriptor_size(s);
}

void pcnet_dma_read(PCNetState* s, uint32_t addr, uint8_t* buf, int len) {
    s->phys_mem_read(addr, buf, len, CSR_BSWP(s));
}
void pcnet_dma_write(PCNetState* s, uint32_t addr, const uint8_t* buf, int len) {
    s->phys_mem_write(addr, buf, len, CSR_BSWP(s));
}

// ---- Descriptors in the three layouts ----

// The descriptors as they lie in memory, in the chip's little-endian order (the DMA applies the byte
// swap that the guest may ask for). In the 16-bit layout the buffer address's top byte shares a word
// with the status bits; in the 32-bit one, software style 3 swaps the first and third words.
struct pcnet_desc16 {
    le16 addr_low;
    le16 addr_high_status;
    le16 length;
    le16 misc;  // the top half of a transmit descriptor's misc word, a receive descriptor's message length
};
// The size is also the ring stride that descriptor_size returns for software style 0, so the
// struct must not grow or gain padding.
static_assert(sizeof(pcnet_desc16) == 8);

struct pcnet_desc32 {
    le32 word0;
    le16 length;
    le16 status;
    le32 word2;
    le32 res;
};
// Matches the stride of 16 that descriptor_size returns for the non-zero software styles.
static_assert(sizeof(pcnet_desc32) == 16);

template <class Desc>
Desc pcnet_desc_get(PCNetState* s, uint32_t addr) {
    Desc desc{};
    pcnet_dma_read(s, addr, bytes_of(desc).data(), int(sizeof desc));
    return desc;
}

template <class Desc>
void pcnet_desc_put(PCNetState* s, uint32_t addr, const Desc& desc) {
    pcnet_dma_write(s, addr, bytes_of(desc).data(), int(sizeof desc));
}

// Packs bits 16 to 23 of the address under the top byte of the status: address 0x123456 with
// status 0x8300 gives 0x8312. The low status byte has no place in this layout, so the PAM, LFAM
// and BAM match bits are dropped here.
uint16_t pcnet_desc16_high(uint32_t addr, int16_t status) {
    return uint16_t(((addr >> 16) & 0xff) | (uint16_t(status) & 0xff00));
}

void pcnet_tmd_load(PCNetState* s, pcnet_TMD* tmd, uint32_t addr) {
    if (!BCR_SSIZE32(s)) {
        const auto d = pcnet_desc_get<pcnet_desc16>(s, addr);
        tmd->tbadr = d.addr_low | uint32_t(d.addr_high_status & 0xff) << 16;
        tmd->length = int16_t(d.length.get());
        tmd->status = int16_t(d.addr_high_status & 0xff00);
        // Shifted to the top half so that the TMDM_ flags sit at the same bits in both layouts;
        // pcnet_tmd_store shifts back.
        tmd->misc = uint32_t(d.misc) << 16;
        tmd->res = 0;
        return;
    }
    const auto d = pcnet_desc_get<pcnet_desc32>(s, addr);
    // Load and store have to swap under the same condition, or writing a descriptor back would
    // exchange its buffer address and its misc word.
    const bool swapped = BCR_SWSTYLE(s) == 3;
    tmd->tbadr = swapped ? d.word2 : d.word0;
    tmd->length = int16_t(d.length.get());
    tmd->status = int16_t(d.status.get());
    tmd->misc = swapped ? d.word0 : d.word2;
    tmd->res = d.res;
}

void pcnet_tmd_store(PCNetState* s, const pcnet_TMD* tmd, uint32_t addr) {
    if (!BCR_SSIZE32(s)) {
        const pcnet_desc16 d{uint16_t(tmd->tbadr), pcnet_desc16_high(tmd->tbadr, tmd->status), uint16_t(tmd->length),
                             uint16_t(tmd->misc >> 16)};
        pcnet_desc_put(s, addr, d);
        return;
    }
    const bool swapped = BCR_SWSTYLE(s) == 3;
    const pcnet_desc32 d{swapped ? tmd->misc : tmd->tbadr, uint16_t(tmd->length), uint16_t(tmd->status),
                         swapped ? tmd->tbadr : tmd->misc, tmd->res};
    pcnet_desc_put(s, addr, d);
}

void pcnet_rmd_load(PCNetState* s, pcnet_RMD* rmd, uint32_t addr) {
    if (!BCR_SSIZE32(s)) {
        const auto d = pcnet_desc_get<pcnet_desc16>(s, addr);
        rmd->rbadr = d.addr_low | uint32_t(d.addr_high_status & 0xff) << 16;
        rmd->buf_length = int16_t(d.length.get());
        rmd->status = int16_t(d.addr_high_status & 0xff00);
        rmd->msg_length = d.misc;
        rmd->res = 0;
        return;
    }
    const auto d = pcnet_desc_get<pcnet_desc32>(s, addr);
    const bool swapped = BCR_SWSTYLE(s) == 3;
    rmd->rbadr = swapped ? d.word2 : d.word0;
    rmd->buf_length = int16_t(d.length.get());
    rmd->status = int16_t(d.status.get());
    rmd->msg_length = swapped ? d.word0 : d.word2;
    rmd->res = d.res;
}

void pcnet_rmd_store(PCNetState* s, const pcnet_RMD* rmd, uint32_t addr) {
    if (!BCR_SSIZE32(s)) {
        const pcnet_desc16 d{uint16_t(rmd->rbadr), pcnet_desc16_high(rmd->rbadr, rmd->status),
                             uint16_t(rmd->buf_length), uint16_t(rmd->msg_length)};
        pcnet_desc_put(s, addr, d);
        return;
    }
    const bool swapped = BCR_SWSTYLE(s) == 3;
    const pcnet_desc32 d{swapped ? rmd->msg_length : rmd->rbadr, uint16_t(rmd->buf_length), uint16_t(rmd->status),
                         swapped ? rmd->rbadr : rmd->msg_length, rmd->res};
    pcnet_desc_put(s, addr, d);
}

// The cast to unsigned comes first so that a negative length is not sign-extended into the bits
// being tested.
uint16_t ones_field(int16_t length) { return (uint16_t(length) >> 12) & 0xf; }
// Undoes the negated count. A 1520-byte buffer is given as 0xfa10: the low 12 bits are 2576, and
// 4096 - 2576 = 1520. Low bits of zero mean 4096 bytes.
uint32_t bcnt_of(int16_t length) { return 4096 - (uint16_t(length) & 0x0fff); }
// The four ones at the top of the length serve as a validity check, so a descriptor of all zeros
// is refused instead of being read as a 4096-byte buffer.
bool pcnet_check_tmd(const pcnet_TMD& tmd) { return ones_field(tmd.length) == 0xf; }
bool pcnet_check_rmd(const pcnet_RMD& rmd) {
    return ones_field(rmd.buf_length) == 0xf && ((rmd.msg_length >> 12) & 0xf) == 0;
}

// Reads the descriptor from guest memory each time. It checks the form only; whether the chip owns
// the descriptor is a separate question that callers answer from the status.
bool pcnet_rmd_ok(PCNetState* s, uint32_t addr) {
    pcnet_RMD rmd;
    pcnet_rmd_load(s, &rmd, PHYSADDR(s, addr));
    return pcnet_check_rmd(rmd);
}

// ---- Interrupts and polling ----

void pcnet_update_irq(PCNetState* s) {
    int isr = 0;
    // INTR is dropped before the sources are looked at, so it stays clear unless one of the tests
    // below sets it again.
    csr0(s) &= ~CSR0_INTR;
    // In CSR3 a set bit masks the CSR0 status bit at the same position. In CSR4 and CSR5 a status
    // bit sits one above its control bit, hence the shifts: a set control bit masks the source in
    // CSR4 and enables it in CSR5. INTR shows the result even with INEA clear, but the interrupt
    // line then stays low for these sources.
    if ((csr0(s) & ~s->csr[3] & 0x5f00) || (((s->csr[4] >> 1) & ~s->csr[4]) & 0x0115) ||
        (((s->csr[5] >> 1) & s->csr[5]) & 0x0048)) {
        isr = CSR_INEA(s);
        csr0(s) |= CSR0_INTR;
    }
    // The command bit 0x0080 is consumed and turned into the status bit 0x0040. With INEA clear
    // the command is left set, and a later call can still act on it.
    if ((s->csr[4] & 0x0080) && CSR_INEA(s)) {  // user interrupt command
        s->csr[4] &= ~0x0080;
        s->csr[4] |= 0x0040;
        csr0(s) |= CSR0_INTR;
        isr = 1;
        trace_pcnet_user_int(s);
    }
    // These two CSR5 sources raise the line without asking INEA, unlike the ones above.
    if (((s->csr[5] >> 1) & s->csr[5]) & 0x0500) {
        isr = 1;
        csr0(s) |= CSR0_INTR;
    }
    if (isr != s->isr) {
        trace_pcnet_isr_change(s, unsigned(isr), s->isr);
    }
    zova_set_irq(s->irq, isr);
    s->isr = isr;
}

// Refreshes the chip's view of the receive ring from guest memory: the addresses of the current
// descriptor and the next two, and the length and status of the first two. pcnet_receive relies on
// zero meaning that there is no usable descriptor, and must call this before it trusts CRST, as
// the guest may have changed ownership since the last poll.
void pcnet_rx_desc_poll(PCNetState* s) {
    set_csr_pair(s, CSR_CRDA, 0);
    if (s->rdra) {
        const int length = CSR_RCVRL(s);
        const int counter = CSR_RCVRC(s);
        uint32_t crda = ring_address(s, s->rdra, length, counter);
        uint32_t nrda = ring_address(s, s->rdra, length, counter - 1);
        uint32_t nnrd = ring_address(s, s->rdra, length, counter - 2);
        if (pcnet_rmd_ok(s, crda)) {
            const bool nrda_ok = pcnet_rmd_ok(s, nrda);
            // In a ring of one descriptor the next is the current one again, so it is cleared to
            // keep a frame from being spread over the same buffer twice.
            if (!nrda_ok || nrda == crda) {
                nrda = 0;
            }
            // The same for the one after next: in a ring of two, counters 2, 1 and 0 give the
            // first, the second and the first again, so nnrd equals crda and is cleared. It is
            // also cleared when the next one is invalid, because a frame cannot skip a descriptor.
            if (!nrda_ok || !pcnet_rmd_ok(s, nnrd) || nnrd == crda) {
                nnrd = 0;
            }
            set_csr_pair(s, CSR_CRDA, crda);
            set_csr_pair(s, CSR_NRDA, nrda);
            set_csr_pair(s, CSR_NNRD, nnrd);
        }
    }
    if (const uint32_t crda = csr_pair(s, CSR_CRDA)) {
        pcnet_RMD rmd;
        pcnet_rmd_load(s, &rmd, PHYSADDR(s, crda));
        CSR_CRBC(s) = uint16_t(rmd.buf_length) & 0x0fff;
        CSR_CRST(s) = uint16_t(rmd.status);
    } else {
        CSR_CRBC(s) = CSR_CRST(s) = 0;
    }
    if (const uint32_t nrda = csr_pair(s, CSR_NRDA)) {
        pcnet_RMD rmd;
        pcnet_rmd_load(s, &rmd, PHYSADDR(s, nrda));
        CSR_NRBC(s) = uint16_t(rmd.buf_length) & 0x0fff;
        CSR_NRST(s) = uint16_t(rmd.status);
    } else {
        CSR_NRBC(s) = CSR_NRST(s) = 0;
    }
}

// Loads the current transmit descriptor into the CSRs and says whether the chip owns it. A missing
// ring or a malformed descriptor leaves address and status at zero, which reads as not owned, so
// the transmit loop stops there.
bool pcnet_tx_desc_poll(PCNetState* s) {
    const uint32_t old = csr_pair(s, CSR_CXDA);
    set_csr_pair(s, CSR_CXDA, 0);
    if (s->tdra) {
        const uint32_t cxda = ring_address(s, s->tdra, CSR_XMTRL(s), CSR_XMTRC(s));
        pcnet_TMD tmd;
        pcnet_tmd_load(s, &tmd, PHYSADDR(s, cxda));
        if (pcnet_check_tmd(tmd)) {
            if (cxda != old) {
                // The previous descriptor, for the guest's error handling.
                set_csr_pair(s, 60, old);
                // CXBC and CXST still hold the old descriptor's values at this point; they are
                // overwritten further down, so the copy has to come first.
                s->csr[62] = CSR_CXBC(s);
                s->csr[63] = CSR_CXST(s);
            }
            set_csr_pair(s, CSR_CXDA, cxda);
        }
    }
    if (const uint32_t cxda = csr_pair(s, CSR_CXDA)) {
        pcnet_TMD tmd;
        pcnet_tmd_load(s, &tmd, PHYSADDR(s, cxda));
        CSR_CXBC(s) = uint16_t(tmd.length) & 0x0fff;
        CSR_CXST(s) = uint16_t(tmd.status);
    } else {
        CSR_CXBC(s) = CSR_CXST(s) = 0;
    }
    return (CSR_CXST(s) & TMDS_OWN) != 0;
}

void pcnet_transmit(PCNetState* s);
void pcnet_poll_timer(PCNetState* s);

void pcnet_poll(PCNetState* s) {
    if (CSR_RXON(s)) {
        pcnet_rx_desc_poll(s);
    }
    // TDMD asks for a transmission at once. Otherwise the ring is looked at only with the
    // transmitter on and automatic polling not disabled by DPOLL. The order of the terms matters,
    // as pcnet_tx_desc_poll changes CSRs as well as returning a result.
    if (CSR_TDMD(s) || (CSR_TXON(s) && !CSR_DPOLL(s) && pcnet_tx_desc_poll(s))) {
        // The transmit loop is not entered again from within itself.
        if (s->tx_busy) {
            return;
        }
        pcnet_transmit(s);
    }
}

int64_t pcnet_now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

// Runs both as the timer's callback and directly, from start, stop, hard reset and accesses to the
// register ports. Cancelling first means a direct call replaces the pending expiry.
void pcnet_poll_timer(PCNetState* s) {
    timer_cancel(&s->poll_timer);
    if (CSR_TDMD(s)) {
        pcnet_transmit(s);
    }
    pcnet_update_irq(s);
    // Returning here leaves the timer cancelled, which is how stop, suspend and DPOLL end the
    // polling. The interrupt state has already been brought up to date above.
    if (CSR_STOP(s) || CSR_SPND(s) || CSR_DPOLL(s)) {
        return;
    }
    const int64_t ns = pcnet_now_ns();
    const uint64_t now = uint64_t(ns) * 33;
    if (!s->timer || !now) {
        s->timer = now;
    } else {
        const uint64_t t = now - s->timer + CSR_POLL(s);
        if (t > 0xffff) {
            pcnet_poll(s);
            CSR_POLL(s) = CSR_PINT(s);
        } else {
            CSR_POLL(s) = uint16_t(t);
        }
    }
    // The closer CSR_POLL is to 65536, the sooner the next expiry: a value of 0 waits 65536 * 30 =
    // 1966080 ns, about 2 ms.
    const int64_t delay = std::max<int64_t>(int64_t(65536 - CSR_POLL(s)) * 30, 1);
    timer_arm_ns(&s->poll_timer, ns + delay);
}

// ---- Receive ----

constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) {
            // The bit-reversed form of the Ethernet CRC-32 polynomial, shifting right, which is
            // why pcnet_fcs indexes the table with the low byte of its running value.
            c = (c & 1) ? (0xedb88320u ^ (c >> 1)) : (c >> 1);
        }
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> crctab = make_crc_table();

// The frame check sequence as the chip appends it: most significant byte first, not complemented.
uint32_t pcnet_fcs(const uint8_t* p, size_t size) {
    uint32_t fcs = ~0u;
    for (size_t i = 0; i < size; i++) {
        fcs = (fcs >> 8) ^ crctab[(fcs ^ p[i]) & 0xff];
    }
    return fcs;
}

// CSR12 to CSR14 hold the station address with the first byte in the low half of CSR12, so
// 52:54:00:12:34:56 has CSR12 = 0x5452. DRCVPA turns the match off.
bool padr_match(PCNetState* s, const uint8_t* buf) {
    const uint8_t padr[6] = {
        uint8_t(s->csr[12]),      uint8_t(s->csr[12] >> 8), uint8_t(s->csr[13]),
        uint8_t(s->csr[13] >> 8), uint8_t(s->csr[14]),      uint8_t(s->csr[14] >> 8),
    };
    return !CSR_DRCVPA(s) && std::memcmp(buf, padr, 6) == 0;
}

bool padr_bcast(PCNetState* s, const uint8_t* buf) {
    static constexpr uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return !CSR_DRCVBC(s) && std::memcmp(buf, bcast, 6) == 0;
}

// The hash filter for group addresses, whose first byte has bit 0 set. The broadcast address has
// that bit too, so it can pass here even with DRCVBC set. A filter of all zeros cannot match, so
// the CRC is skipped.
bool ladr_match(PCNetState* s, const uint8_t* buf) {
    if (!(buf[0] & 0x01) || !(s->csr[8] | s->csr[9] | s->csr[10] | s->csr[11])) {
        return false;
    }
    const uint8_t ladr[8] = {
        uint8_t(s->csr[8]),  uint8_t(s->csr[8] >> 8),  uint8_t(s->csr[9]),  uint8_t(s->csr[9] >> 8),
        uint8_t(s->csr[10]), uint8_t(s->csr[10] >> 8), uint8_t(s->csr[11]), uint8_t(s->csr[11] >> 8),
    };
    // The top six bits of the CRC choose one of 64 filter bits. Index 26 is byte 3, bit 2, which
    // is bit 10 of CSR9.
    const unsigned index = net_crc32_le(buf, 6) >> 26;
    return (ladr[index >> 3] & (1 << (index & 7))) != 0;
}

void pcnet_rcvrc_step(PCNetState* s) {
    // Zero is handled like 1, because the guest can write any value to CSR72.
    if (CSR_RCVRC(s) <= 1) {
        CSR_RCVRC(s) = CSR_RCVRL(s);
    } else {
        --CSR_RCVRC(s);
    }
}

// ---- Transmit ----

void pcnet_transmit(PCNetState* s) {
    uint32_t xmit_cxda = 0;
    // Bounds one call to a single trip round the ring, even if the guest keeps handing descriptors
    // back. With a length of 4, count starts at 3, the loop continues three times and ends after
    // the fourth descriptor.
    int count = CSR_XMTRL(s) - 1;
    bool add_crc = false;

    // A position of -1 means that no frame is being assembled. From 0 up it is the number of bytes
    // gathered so far, and so the offset at which the next buffer is added.
    s->xmit_pos = -1;
    if (!CSR_TXON(s)) {
        csr0(s) &= ~CSR0_TDMD;
        return;
    }
    // From here to the end of the loop pcnet_poll will not start another transmission.
    s->tx_busy = 1;

    for (;;) {
        if (pcnet_tx_desc_poll(s)) {
            pcnet_TMD tmd;
            const uint32_t cxda = PHYSADDR(s, csr_pair(s, CSR_CXDA));
            pcnet_tmd_load(s, &tmd, cxda);
            // A return from this lambda means only that nothing more is to be done with this
            // descriptor's data. The code after it still clears OWN, writes the descriptor back
            // and steps the ring, so a skipped or failed descriptor also goes back to the guest.
            [&] {
                if (tmd.status & TMDS_STP) {
                    s->xmit_pos = 0;
                    xmit_cxda = cxda;
                    // Outside style 1 the bit asks for an FCS and is taken from the frame's first
                    // descriptor. In style 1 it has the opposite sense and is read from the last
                    // one, further down.
                    if (BCR_SWSTYLE(s) != 1) {
                        add_crc = tmd.status & TMDS_ADDFCS;
                    }
                }
                const bool internal_loopback = CSR_LOOP(s) && (CSR_INTL(s) || BCR_TMAULOOP(s));
                // With the link down the frame is reported as lost carrier and not sent. Internal
                // loopback needs no cable, so it goes ahead regardless.
                if (s->lnkst == 0 && !internal_loopback) {
                    tmd.misc |= TMDM_LCAR;
                    tmd.status |= TMDS_ERR;
                    csr0(s) |= CSR0_ERR | CSR0_CERR;
                    s->xmit_pos = -1;
                    return;
                }
                // No frame is open: there was no descriptor with STP, or the frame was given up
                // because it grew too long. The rest of its chain is passed over until the next
                // STP.
                if (s->xmit_pos < 0) {
                    return;
                }
                const uint32_t bcnt = bcnt_of(tmd.length);
                // Four bytes of the buffer stay free for the FCS of a looped frame.
                if (uint32_t(s->xmit_pos) + bcnt > s->buffer.size() - 4) {
                    s->xmit_pos = -1;
                    return;
                }
                pcnet_dma_read(s, PHYSADDR(s, tmd.tbadr), s->buffer.data() + s->xmit_pos, int(bcnt));
                s->xmit_pos += int32_t(bcnt);
                if (!(tmd.status & TMDS_ENP)) {
                    return;
                }
                NetClientState* nc = zova_get_queue(s->nic);
                if (CSR_LOOP(s)) {
                    if (BCR_SWSTYLE(s) == 1) {
                        add_crc = !(tmd.status & TMDS_ADDFCS);
                    }
                    // looptest has to be set before the frame is handed over, since pcnet_receive
                    // turns away frames in loopback mode without it, and cleared afterwards so
                    // that frames from the network are turned away again.
                    s->looptest = add_crc ? PCNET_LOOPTEST_CRC : PCNET_LOOPTEST_NOCRC;
                    zova_receive_packet(nc, s->buffer.data(), size_t(s->xmit_pos));
                    s->looptest = 0;
                } else {
                    zova_send_packet(nc, s->buffer.data(), size_t(s->xmit_pos));
                }
                csr0(s) &= ~CSR0_TDMD;
                s->csr[4] |= 0x0004;  // TXSTRT
                s->xmit_pos = -1;
            }();
            // Clearing OWN hands the descriptor to the guest, so it is written back only after its
            // buffer has been read and its error bits are set.
            tmd.status &= ~TMDS_OWN;
            pcnet_tmd_store(s, &tmd, cxda);
            // TOKINTD silences the interrupt for ordinary completions. With LTINTEN set, a
            // descriptor can still ask for one through its LTINT bit.
            if (!CSR_TOKINTD(s) || (CSR_LTINTEN(s) && (tmd.status & TMDS_LTINT))) {
                csr0(s) |= CSR0_TINT;
            }
            if (CSR_XMTRC(s) <= 1) {
                CSR_XMTRC(s) = CSR_XMTRL(s);
            } else {
                --CSR_XMTRC(s);
            }
            if (count-- > 0) {
                continue;
            }
        } else if (s->xmit_pos >= 0) {
            // The chain ran out before its end: the frame's first descriptor reports the underflow.
            pcnet_TMD tmd;
            // xmit_cxda already went through PHYSADDR when it was saved at STP, so it is used here
            // as it is. The descriptor is loaded again because tmd from the earlier pass is gone.
            pcnet_tmd_load(s, &tmd, xmit_cxda);
            tmd.misc |= TMDM_BUFF | TMDM_UFLO;
            tmd.status |= TMDS_ERR;
            tmd.status &= ~TMDS_OWN;
            pcnet_tmd_store(s, &tmd, xmit_cxda);
            csr0(s) |= CSR0_TINT;
            // Unless DXSUFLO is set, an underflow switches the transmitter off, and later calls
            // return at the TXON check until TXON is set again.
            if (!CSR_DXSUFLO(s)) {
                csr0(s) &= ~CSR0_TXON;
            } else if (count-- > 0) {
                continue;
            }
        }
        break;
    }
    s->tx_busy = 0;
}

// ---- Control ----

void pcnet_s_reset(PCNetState* s) {
    trace_pcnet_s_reset(s);
    s->rdra = 0;
    s->tdra = 0;
    s->rap = 0;
    // Goes back to word mode, so after a reset the guest has to use 16-bit register accesses until
    // it switches again.
    s->bcr[18] &= ~0x0080;  // DWIO
    // Only STOP is left set, which makes pcnet_receive refuse frames. A poll timer that is still
    // pending finds STOP when it fires and does not arm itself again. The interrupt line is not
    // touched here; callers follow up with pcnet_update_irq.
    s->csr[0] = 0x0004;
    s->csr[3] = 0x0000;
    // Sets the four mask bits that pcnet_update_irq tests, so no CSR4 source counts as an
    // interrupt until the guest unmasks it.
    s->csr[4] = 0x0115;
    s->csr[5] = 0x0000;
    s->csr[6] = 0x0000;
    s->csr[8] = s->csr[9] = s->csr[10] = s->csr[11] = 0;
    // The station address comes from the PROM, so the PROM must be filled before the first reset.
    // Loading the words in little-endian order gives the byte order that padr_match expects.
    s->csr[12] = load_le<uint16_t>(&s->prom[0]);
    s->csr[13] = load_le<uint16_t>(&s->prom[2]);
    s->csr[14] = load_le<uint16_t>(&s->prom[4]);
    // Of the mode bits named above, LOOP, INTL and DRCVPA survive a reset; PROM, DRCVBC, DXMTFCS,
    // DTX and DRX are cleared.
    s->csr[15] &= 0x21c4;
    s->csr[72] = 1;
    s->csr[74] = 1;
    s->csr[76] = 1;
    s->csr[78] = 1;
    s->csr[80] = 0x1410;
    s->csr[88] = 0x1003;
    s->csr[89] = 0x0262;
    s->csr[94] = 0x0000;
    s->csr[100] = 0x0200;
    s->csr[103] = 0x0105;
    s->csr[112] = 0x0000;
    s->csr[114] = 0x0000;
    s->csr[122] = 0x0000;
    s->csr[124] = 0x0000;
    s->tx_busy = 0;
}

void pcnet_init(PCNetState* s) {
    const uint32_t iadr = PHYSADDR(s, csr_pair(s, CSR_IADR));
    trace_pcnet_init(s, uint64_t(iadr));
    int rlen, tlen;
    uint16_t padr[3], ladrf[4], mode;
    uint32_t rdra, tdra;
    if (BCR_SSIZE32(s)) {
        uint8_t block[28];
        // The last argument is 0 instead of the BSWP bit, so the block is read without the swap
        // that descriptors and buffers may get.
        s->phys_mem_read(iadr, block, sizeof block, 0);
        mode = load_le<uint16_t>(block);
        // The ring lengths are given as powers of two, here in the top four bits of a byte.
        rlen = block[2] >> 4;
        tlen = block[3] >> 4;
        for (int i = 0; i < 3; i++) {
            padr[i] = load_le<uint16_t>(block + 4 + 2 * i);
        }
        for (int i = 0; i < 4; i++) {
            ladrf[i] = load_le<uint16_t>(block + 12 + 2 * i);
        }
        rdra = load_le<uint32_t>(block + 20);
        tdra = load_le<uint32_t>(block + 24);
    } else {
        uint8_t block[24];
        s->phys_mem_read(iadr, block, sizeof block, 0);
        mode = load_le<uint16_t>(block);
        for (int i = 0; i < 3; i++) {
            padr[i] = load_le<uint16_t>(block + 2 + 2 * i);
        }
        for (int i = 0; i < 4; i++) {
            ladrf[i] = load_le<uint16_t>(block + 8 + 2 * i);
        }
        const uint32_t r = load_le<uint32_t>(block + 16);
        const uint32_t t = load_le<uint32_t>(block + 20);
        // The length code shares a word with a 24-bit ring address and has three bits, so a ring
        // in this layout holds at most 128 descriptors. PHYSADDR then supplies the address's top
        // byte from CSR2.
        rlen = r >> 29;
        tlen = t >> 29;
        rdra = PHYSADDR(s, r & 0x00ffffff);
        tdra = PHYSADDR(s, t & 0x00ffffff);
    }
    trace_pcnet_rlen_tlen(rlen, tlen);
    // A code of 4 gives 16 descriptors, and codes from 9 up are held at 512. The result is at
    // least 1, as ring_address requires.
    CSR_RCVRL(s) = uint16_t(rlen < 9 ? (1 << rlen) : 512);
    CSR_XMTRL(s) = uint16_t(tlen < 9 ? (1 << tlen) : 512);
    s->csr[6] = uint16_t((tlen << 12) | (rlen << 8));
    s->csr[15] = mode;
    std::copy(ladrf, ladrf + 4, &s->csr[8]);
    std::copy(padr, padr + 3, &s->csr[12]);
    s->rdra = rdra;
    s->tdra = tdra;
    CSR_RCVRC(s) = CSR_RCVRL(s);
    CSR_XMTRC(s) = CSR_XMTRL(s);
    trace_pcnet_ss32_rdra_tdra(int(BCR_SSIZE32(s)), s->rdra, int(CSR_RCVRL(s)), s->tdra, int(CSR_XMTRL(s)));
    csr0(s) |= CSR0_IDON | CSR0_INIT;
    // Clearing STOP lets pcnet_receive take frames, so the waiting ones are offered right after
    // it. This has to come last, because receiving uses the mode, the address filters and the ring
    // set up above.
    csr0(s) &= ~CSR0_STOP;
    zova_flush_queued_packets(zova_get_queue(s->nic));
}

void pcnet_start(PCNetState* s) {
    // TXON and RXON are set before pcnet_poll_timer runs, because pcnet_transmit and pcnet_poll
    // look at them. DTX and DRX from the mode word keep the respective side off.
    if (!CSR_DTX(s)) {
        csr0(s) |= CSR0_TXON;
    }
    if (!CSR_DRX(s)) {
        csr0(s) |= CSR0_RXON;
    }
    csr0(s) &= ~CSR0_STOP;
    csr0(s) |= CSR0_STRT;
    pcnet_poll_timer(s);
    zova_flush_queued_packets(zova_get_queue(s->nic));
}

void pcnet_stop(PCNetState* s) {
    // Assigning the whole register drops INIT and STRT. pcnet_csr0_write acts on those commands
    // only while their bits are clear, so this is what allows the chip to be initialised and
    // started again.
    csr0(s) = CSR0_STOP | CSR0_TXON;
    s->csr[4] &= ~0x02c2;
    // Bit 0 is SPND, so stopping also ends a suspend.
    s->csr[5] &= ~0x0011;
    pcnet_poll_timer(s);
}

void pcnet_csr0_write(PCNetState* s, uint16_t val) {
    csr0(s) &= ~(val & 0x7f00);  // write 1 to clear
    // INEA follows every write, unlike the status bits. Writing 0x0400 clears RINT but also turns
    // interrupts off; 0x0440 clears it and leaves them on.
    csr0(s) = (csr0(s) & ~CSR0_INEA) | (val & CSR0_INEA);
    if (val & CSR0_TDMD) {
        csr0(s) |= CSR0_TDMD;
    }
    uint16_t command = (val & 0x7f) | (csr0(s) & 0x7f00);
    // STOP, STRT and INIT at once only stop the chip.
    if ((command & 7) == 7) {
        command &= ~(CSR0_STRT | CSR0_INIT);
    }
    // The order is stop, initialise, start, and each test reads CSR0 afresh because the step
    // before may have changed it. Writing 0x0003 to a stopped chip runs pcnet_init, which clears
    // STOP, and then pcnet_start on the rings it has just set.
    if (!CSR_STOP(s) && (command & CSR0_STOP)) {
        pcnet_stop(s);
    }
    if (!CSR_INIT(s) && (command & CSR0_INIT)) {
        pcnet_init(s);
    }
    if (!CSR_STRT(s) && (command & CSR0_STRT)) {
        pcnet_start(s);
    }
    if (CSR_TDMD(s)) {
        pcnet_transmit(s);
    }
}

void pcnet_bcr20_write(PCNetState* s, uint32_t val);

void pcnet_csr_writew(PCNetState* s, uint32_t rap, uint32_t new_value) {
    uint16_t val = uint16_t(new_value);
    switch (rap) {
    case 0: pcnet_csr0_write(s, val); return;
    case 1 ... 3:
    case 8 ... 15:
    case 18 ... 47:
    case 72:
    case 74: break;
    case 4:
        // Write 1 to clear for the status bits, a plain write for the others.
        s->csr[4] = uint16_t((s->csr[4] & 0x026a & ~val) | (val & ~0x026a));
        return;
    case 5: s->csr[5] = uint16_t((s->csr[5] & 0x0a90 & ~val) | (val & ~0x0a90)); return;
    case 16: pcnet_csr_writew(s, 1, val); return;
    case 17: pcnet_csr_writew(s, 2, val); return;
    // CSR58 is another name for BCR20. The value is also stored in the CSR array, but reads are
    // answered from BCR20, where the style has been checked.
    case 58: pcnet_bcr20_write(s, val); break;
    case 76:
    case 78:
        // A ring length of zero would make ring_address loop without end, so it is stored as 512.
        if (!val) {
            val = 512;
        }
        break;
    case 112:
        // The missed-frame counter can be written only while the chip is stopped or suspended.
        if (!CSR_STOP(s) && !CSR_SPND(s)) {
            return;
        }
        break;
    default: return;
    }
    s->csr[rap] = val;
}

uint32_t pcnet_csr_readw(PCNetState* s, uint32_t rap) {
    switch (rap) {
    case 0: {
        // Brings INTR up to date first, as the guest decides from this value whether the interrupt
        // is the chip's.
        pcnet_update_irq(s);
        uint32_t val = s->csr[0];
        // ERR is added to the returned value only: with MISS set, 0x1000 reads back with 0x9000
        // set.
        if (val & 0x7800) {
            val |= CSR0_ERR;
        }
        return val;
    }
    case 16: return pcnet_csr_readw(s, 1);
    case 17: return pcnet_csr_readw(s, 2);
    case 58: return s->bcr[20];
    // Returns both ID words at once, 0x02621003 after a reset. The word-mode port cuts this to the
    // low half, so 16-bit drivers read CSR89 separately.
    case 88: return s->csr[88] | uint32_t(s->csr[89]) << 16;
    default: return s->csr[rap];
    }
}

void pcnet_bcr20_write(PCNetState* s, uint32_t val) {
    // The descriptor layout may change only while the chip is stopped or suspended, otherwise the
    // rings would be read with the wrong stride halfway through.
    if (!CSR_STOP(s) && !CSR_SPND(s)) {
        return;
    }
    // The two size bits are derived from the style and not taken from the guest: writing 0x0002
    // stores 0x0302. An unknown style falls back to style 0 with its 16-bit layout.
    val &= ~0x0300u;
    switch (val & 0x00ff) {
    case 0: val |= 0x0200; break;
    case 1: val |= 0x0100; break;
    case 2:
    case 3: val |= 0x0300; break;
    default:
        log_guest_error("pcnet: Bad SWSTYLE=0x%02x\n", unsigned(val & 0xff));
        val = 0x0200;
        break;
    }
    s->bcr[20] = uint16_t(val);
}

void pcnet_bcr_writew(PCNetState* s, uint32_t rap, uint32_t val) {
    rap &= 0x7f;
    switch (rap) {
    case 20: pcnet_bcr20_write(s, val & 0xffff); return;
    case 2:
    case 4:
    case 5:
    case 6:
    case 7:
    case 9:
    case 18:
    case 19:
    case 22: s->bcr[rap] = uint16_t(val); return;
    default: return;
    }
}

uint32_t pcnet_bcr_readw(PCNetState* s, uint32_t rap) {
    rap &= 0x7f;
    switch (rap) {
    case 4 ... 7: {
        uint32_t val = s->bcr[rap] & ~0x8000u;
        // Bit 15 is worked out on reading from the link state. lnkst is 0x40 with the link up, so
        // BCR4 at its reset value 0x00c0 reads 0x80c0, and 0x00c0 with the link down. BCR5 at
        // 0x0084 does not select that bit and reads unchanged.
        if (s->bcr[rap] & 0x017f & s->lnkst) {
            val |= 0x8000;
        }
        return val;
    }
    default: return rap < 32 ? s->bcr[rap] : 0;
    }
}

// ---- Ports ----

uint32_t pcnet_aprom_readb(PCNetState* s, uint32_t addr) {
    const uint32_t val = s->prom[addr & 15];
    trace_pcnet_aprom_readb(s, uint64_t(addr), val);
    return val;
}

void pcnet_aprom_writeb(PCNetState* s, uint32_t addr, uint32_t val) {
    trace_pcnet_aprom_writeb(s, uint64_t(addr), val & 0xff);
    // Without APROMWE in BCR2 the write is traced and dropped.
    if (BCR_APROMWE(s)) {
        s->prom[addr & 15] = uint8_t(val);
    }
}

// The register pointer ports above the address PROM: register data (the CSR that RAP selects), RAP, reset and bus
// configuration data (the BCR that RAP selects). In word mode they are 16-bit ports two bytes apart, in double-word
// mode 32-bit ones four apart; each mode is a map, taking accesses of its own width only.

constexpr BitField RAP_INDEX{0, 7};
constexpr uint16_t BCR18_DWIO = 0x0080;

// Word mode has a read function of its own because CSR88 returns 32 bits; double-word mode passes
// them all on.
uint32_t pcnet_rdp_word_read(PCNetState* s, hwaddr, uint32_t) { return pcnet_csr_readw(s, uint32_t(s->rap)) & 0xffff; }

uint32_t pcnet_rdp_read(PCNetState* s, hwaddr, uint32_t) { return pcnet_csr_readw(s, uint32_t(s->rap)); }

void pcnet_rdp_write(PCNetState* s, hwaddr, uint32_t, uint32_t value) {
    pcnet_csr_writew(s, uint32_t(s->rap), value & 0xffff);
}

// Reading the reset port resets the chip.
uint32_t pcnet_reset_read(PCNetState* s, hwaddr, uint32_t) {
    pcnet_s_reset(s);
    return 0;
}

uint32_t pcnet_bdp_read(PCNetState* s, hwaddr, uint32_t) { return pcnet_bcr_readw(s, uint32_t(s->rap)); }

void pcnet_bdp_write(PCNetState* s, hwaddr, uint32_t, uint32_t value) {
    pcnet_bcr_writew(s, uint32_t(s->rap), value & 0xffff);
}

// Takes the bad-offset reports of both maps and does nothing with them.
void pcnet_port_ignored(const char*, hwaddr, bool) {}

// Offsets count from port 0x10, as the port functions keep only the low four bits of the address.
constexpr RegisterRow<PCNetState> pcnet_wio_rows[] = {
    {.offset = 0x00, .name = "RDP", .post_write = pcnet_rdp_write, .post_read = pcnet_rdp_word_read},
    {.offset = 0x02, .name = "RAP", .field = register_field<&PCNetState::rap>, .mask = uint32_t(RAP_INDEX.mask())},
    {.offset = 0x04, .name = "RESET", .post_read = pcnet_reset_read},
    {.offset = 0x06, .name = "BDP", .post_write = pcnet_bdp_write, .post_read = pcnet_bdp_read},
};
static_assert(register_rows_valid(pcnet_wio_rows, 2));

constexpr RegisterMap<PCNetState> pcnet_wio_map{
    .rows = pcnet_wio_rows, .step = 2, .bad_read_value = 0xffff, .log_bad_offset = pcnet_port_ignored};

constexpr RegisterRow<PCNetState> pcnet_dwio_rows[] = {
    {.offset = 0x00, .name = "RDP", .post_write = pcnet_rdp_write, .post_read = pcnet_rdp_read},
    {.offset = 0x04, .name = "RAP", .field = register_field<&PCNetState::rap>, .mask = uint32_t(RAP_INDEX.mask())},
    {.offset = 0x08, .name = "RESET", .post_read = pcnet_reset_read},
    {.offset = 0x0c, .name = "BDP", .post_write = pcnet_bdp_write, .post_read = pcnet_bdp_read},
};
static_assert(register_rows_valid(pcnet_dwio_rows));

constexpr RegisterMap<PCNetState> pcnet_dwio_map{
    .rows = pcnet_dwio_rows, .bad_read_value = 0xffffffff, .log_bad_offset = pcnet_port_ignored};

uint64_t pcnet_port_read(PCNetState* s, hwaddr addr, unsigned size) {
    if (addr < 0x10) {
        // The PROM takes bytes and aligned words in word mode, and aligned double words in
        // double-word mode. Other widths read as all ones.
        if (!BCR_DWIO(s) && size == 1) {
            return pcnet_aprom_readb(s, uint32_t(addr));
        }
        if (!BCR_DWIO(s) && size == 2 && !(addr & 1)) {
            return pcnet_aprom_readb(s, uint32_t(addr)) | pcnet_aprom_readb(s, uint32_t(addr + 1)) << 8;
        }
        if (BCR_DWIO(s) && size == 4 && !(addr & 3)) {
            uint32_t val = 0;
            for (unsigned i = 0; i < 4; i++) {
                val |= pcnet_aprom_readb(s, uint32_t(addr + i)) << (8 * i);
            }
            return val;
        }
        return size == 1 ? 0xff : size == 2 ? 0xffff : 0xffffffffu;
    }
    if (size == 1) {
        return 0xff;
    }
    // Registers are read after pending work has been done, so the guest sees current status. Byte
    // reads returned above without this side effect.
    pcnet_poll_timer(s);
    uint64_t val = size == 2 ? 0xffff : 0xffffffffu;
    if (!BCR_DWIO(s) && size == 2) {
        val = register_map_read(pcnet_wio_map, s, addr & 0x0f, size);
    } else if (BCR_DWIO(s) && size == 4) {
        val = register_map_read(pcnet_dwio_map, s, addr & 0x0f, size);
    }
    // A register read can change state too, as the reset port does, so the interrupt line is
    // worked out again afterwards.
    pcnet_update_irq(s);
    return val;
}

void pcnet_port_write(PCNetState* s, hwaddr addr, uint64_t data, unsigned size) {
    const uint32_t val = uint32_t(data);
    if (addr < 0x10) {
        if (!BCR_DWIO(s) && size == 1) {
            pcnet_aprom_writeb(s, uint32_t(addr), val);
        } else if (!BCR_DWIO(s) && size == 2 && !(addr & 1)) {
            pcnet_aprom_writeb(s, uint32_t(addr), val & 0xff);
            pcnet_aprom_writeb(s, uint32_t(addr + 1), (val >> 8) & 0xff);
        } else if (BCR_DWIO(s) && size == 4 && !(addr & 3)) {
            for (unsigned i = 0; i < 4; i++) {
                pcnet_aprom_writeb(s, uint32_t(addr + i), (val >> (8 * i)) & 0xff);
            }
        }
        return;
    }
    if (size == 1) {
        return;
    }
    // The timer work runs before the write, so it still sees the old register values; the
    // interrupt update at the end sees the new ones.
    pcnet_poll_timer(s);
    if (!BCR_DWIO(s) && size == 2) {
        register_map_write(pcnet_wio_map, s, addr & 0x0f, val, size);
    } else if (!BCR_DWIO(s) && size == 4) {
        // A double-word write to RDP switches the ports to double-word mode and does nothing else.
        if ((addr & 0x0f) == 0) {
            s->bcr[18] |= BCR18_DWIO;
        }
    } else if (BCR_DWIO(s) && size == 4) {
        register_map_write(pcnet_dwio_map, s, addr & 0x0f, val, size);
    }
    pcnet_update_irq(s);
}

int pcnet_post_load(PCNetState* s, int) {
    // Indexes and lengths from the stream: RAP picks a CSR, the rings count from their lengths.
    if (s->rap < 0 || s->rap > 127 || s->xmit_pos < -1 || s->xmit_pos > int32_t(s->buffer.size()) - 4) {
        return -EINVAL;
    }
    // A length of zero would hang ring_address. The register paths cannot store one, but a saved
    // state could.
    if (CSR_RCVRL(s) == 0 || CSR_XMTRL(s) == 0) {
        return -EINVAL;
    }
    return 0;
}

bool is_version_2(void*, int version_id) { return version_id == 2; }

// A version 2 stream holds four more bytes between the buffer and tx_busy, which the conditional
// entry skips.
constexpr VMStateField pcnet_fields[] = {
    VMSTATE(PCNetState, rap),      VMSTATE(PCNetState, isr),           VMSTATE(PCNetState, lnkst),
    VMSTATE(PCNetState, rdra),     VMSTATE(PCNetState, tdra),          VMSTATE_BUFFER(PCNetState, prom),
    VMSTATE(PCNetState, csr),      VMSTATE(PCNetState, bcr),           VMSTATE(PCNetState, timer),
    VMSTATE(PCNetState, xmit_pos), VMSTATE_BUFFER(PCNetState, buffer), VMSTATE_UNUSED(4).when(is_version_2),
    VMSTATE(PCNetState, tx_busy),  VMSTATE(PCNetState, poll_timer),
};

}  // namespace

const VMStateDescription vmstate_pcnet{
    .name = "pcnet",
    .version_id = 3,
    .minimum_version_id = 2,
    .post_load = hook<pcnet_post_load>,
    .fields = pcnet_fields,
};

uint64_t pcnet_ioport_read(PCNetState* s, hwaddr addr, unsigned size) {
    // The mask folds the address into 32 bytes, so higher addresses repeat the same ports. The
    // trace shows the address as it was given.
    const uint64_t val = pcnet_port_read(s, addr & (PCNET_IOPORT_SIZE - 1), size);
    trace_pcnet_ioport_read(s, uint64_t(addr), size, val);
    return val;
}

void pcnet_ioport_write(PCNetState* s, hwaddr addr, uint64_t data, unsigned size) {
    trace_pcnet_ioport_write(s, uint64_t(addr), data, size);
    pcnet_port_write(s, addr & (PCNET_IOPORT_SIZE - 1), data, size);
}

ssize_t pcnet_receive(NetClientState* nc, const uint8_t* buf, size_t size_) {
    auto* s = static_cast<PCNetState*>(zova_get_nic_opaque(nc));
    size_t size = size_;
    uint8_t buf1[MIN_BUF_SIZE];
    bool bad_crc = false;

    // In loopback mode only the chip's own frames, marked by looptest, are taken. A return of -1
    // refuses the frame before any ring or counter is touched.
    if (CSR_DRX(s) || CSR_STOP(s) || CSR_SPND(s) || !size || (CSR_LOOP(s) && !s->looptest)) {
        return -1;
    }
    // Padding also guarantees the six address bytes that the matching below reads.
    if (size < MIN_BUF_SIZE) {
        std::memcpy(buf1, buf, size);
        std::memset(buf1 + size, 0, MIN_BUF_SIZE - size);
        buf = buf1;
        size = MIN_BUF_SIZE;
    }

    const bool is_padr = padr_match(s, buf);
    const bool is_bcast = padr_bcast(s, buf);
    const bool is_ladr = ladr_match(s, buf);
    if (CSR_PROM(s) || is_padr || is_bcast || is_ladr) {
        pcnet_rx_desc_poll(s);
        if (!(CSR_CRST(s) & RMDS_OWN) && s->rdra) {
            // Look round the ring for a descriptor the guest owns.
            for (int i = CSR_RCVRL(s) - 1; i > 0; i--) {
                // Starts one step past the current descriptor and visits each of the others once.
                // With a length of 4 and RCVRC at 2, i runs 3, 2, 1 and the counter 1, 0 (wrapped
                // to 4), 3.
                int counter = CSR_RCVRC(s) - (CSR_RCVRL(s) - i);
                while (counter < 1) {
                    counter += CSR_RCVRL(s);
                }
                pcnet_RMD rmd;
                pcnet_rmd_load(s, &rmd, PHYSADDR(s, ring_address(s, s->rdra, CSR_RCVRL(s), counter)));
                if (rmd.status & RMDS_OWN) {
                    // Moves the ring on to the descriptor found. The poll that follows loads it
                    // and its successors into the CSRs, which the code below reads.
                    CSR_RCVRC(s) = uint16_t(counter);
                    pcnet_rx_desc_poll(s);
                    break;
                }
            }
        }

        if (!(CSR_CRST(s) & RMDS_OWN)) {
            csr0(s) |= CSR0_MISS;
            ++CSR_MISSC(s);
        } else {
            uint8_t* src = s->buffer.data();
            const bool looped = s->looptest != 0;
            if (!looped) {
                size = std::min<size_t>(size, s->buffer.size() - 4);
                std::memmove(src, buf, size);
                // Frames from the network arrive without an FCS, so four zero bytes stand in for
                // it and are counted: a 60-byte frame is reported as 64.
                std::memset(src + size, 0, 4);
                size += 4;
            } else {
                // A looped frame is already in the buffer, which keeps room for its FCS.
                if (buf != src) {
                    std::memmove(src, buf, std::min<size_t>(size, s->buffer.size() - 4));
                }
                size = std::min<size_t>(size, s->buffer.size() - 4);
                const uint32_t fcs = pcnet_fcs(src, size);
                uint8_t fcs_bytes[4] = {uint8_t(fcs >> 24), uint8_t(fcs >> 16), uint8_t(fcs >> 8), uint8_t(fcs)};
                if (s->looptest == PCNET_LOOPTEST_CRC || !CSR_DXMTFCS(s) || size < MIN_BUF_SIZE + 4) {
                    std::memcpy(src + size, fcs_bytes, 4);
                    size += 4;
                } else if (std::memcmp(src + size, fcs_bytes, 4) != 0) {
                    bad_crc = true;
                }
            }

            uint32_t crda = csr_pair(s, CSR_CRDA);
            pcnet_RMD rmd;
            pcnet_rmd_load(s, &rmd, PHYSADDR(s, crda));
            // STP goes on the first descriptor only; the ones that follow keep the status the
            // guest gave them, apart from the changes below.
            rmd.status |= RMDS_STP;
            size_t remaining = size;
            int pktcount = 0;
            // A buffer goes back to the guest once the next one takes the rest of the frame; the last goes back
            // only with the frame's end and length, so that a driver that finds it its own finds the whole frame.
            auto store = [&] {
                // With 512-byte buffers a 1518-byte frame is stored as 512, 512 and 494 bytes and
                // pktcount ends at 3. A 1600-byte one leaves 64 bytes over and is reported as an
                // overflow, without ENP.
                const size_t count = std::min<size_t>(bcnt_of(rmd.buf_length), remaining);
                pcnet_dma_write(s, PHYSADDR(s, rmd.rbadr), src, int(count));
                src += count;
                remaining -= count;
                rmd.status &= ~RMDS_OWN;
                ++pktcount;
            };
            store();
            // A frame takes at most three buffers: the current and the next two.
            for (const int next : {CSR_NRDA, CSR_NNRD}) {
                const uint32_t nrda = csr_pair(s, next);
                if (remaining == 0 || !nrda) {
                    break;
                }
                pcnet_RMD next_rmd;
                pcnet_rmd_load(s, &next_rmd, PHYSADDR(s, nrda));
                if (!(next_rmd.status & RMDS_OWN)) {
                    break;
                }
                pcnet_rmd_store(s, &rmd, PHYSADDR(s, crda));
                crda = nrda;
                rmd = next_rmd;
                store();
            }

            if (remaining == 0) {
                // The length of the whole frame, FCS included, goes into the last descriptor's low
                // 12 bits; the bits above are kept.
                rmd.msg_length = (rmd.msg_length & ~0x0fffu) | uint32_t(size & 0x0fff);
                rmd.status |= RMDS_ENP;
                // In promiscuous mode the match bits are left as the guest wrote them.
                if (!CSR_PROM(s)) {
                    rmd.status = int16_t((rmd.status & ~(RMDS_PAM | RMDS_LFAM | RMDS_BAM)) | (is_padr ? RMDS_PAM : 0) |
                                         (is_ladr ? RMDS_LFAM : 0) | (is_bcast ? RMDS_BAM : 0));
                }
                if (bad_crc) {
                    rmd.status |= RMDS_CRC | RMDS_ERR;
                }
            } else {
                rmd.status |= RMDS_OFLO | RMDS_BUFF | RMDS_ERR;
            }
            pcnet_rmd_store(s, &rmd, PHYSADDR(s, crda));
            csr0(s) |= CSR0_RINT;
            // The counter moves by one for each buffer used, so that the next frame starts on a
            // fresh descriptor.
            while (pktcount--) {
                pcnet_rcvrc_step(s);
            }
            pcnet_rx_desc_poll(s);
        }
    }
    pcnet_poll(s);
    pcnet_update_irq(s);
    // The original size is returned, without padding or FCS, and also for frames that were
    // filtered out or missed: those count as consumed.
    return ssize_t(size_);
}

void pcnet_set_link_status(NetClientState* nc) {
    auto* s = static_cast<PCNetState*>(zova_get_nic_opaque(nc));
    // The value is the bit that pcnet_bcr_readw compares with BCR4 to BCR7, so it must stay 0x40
    // and not become a plain 1.
    s->lnkst = nc->link_down ? 0 : 0x40;
}

void pcnet_hard_reset(PCNetState* s) {
    s->bcr[0] = 0x0005;
    s->bcr[1] = 0x0005;
    s->bcr[2] = 0x0002;
    s->bcr[4] = 0x00c0;
    s->bcr[5] = 0x0084;
    s->bcr[6] = 0x0088;
    s->bcr[7] = 0x0090;
    s->bcr[9] = 0x0000;
    s->bcr[18] = 0x9001;
    s->bcr[19] = 0x0002;
    s->bcr[20] = 0x0200;
    s->bcr[22] = 0xff06;
    // Leaves the BCRs set above alone, apart from clearing DWIO in BCR18. Since it also sets STOP,
    // the pcnet_poll_timer call below cancels the timer and does not arm it.
    pcnet_s_reset(s);
    pcnet_update_irq(s);
    pcnet_poll_timer(s);
}

void pcnet_common_init(PCNetState* s, Object* owner, const NetClientInfo* info) {
    timer_setup(&s->poll_timer, ZovaClockType::Virtual, SCALE_NS, {pcnet_poll_timer, s});
    // The address has to be settled before it is handed to the network layer and copied into the
    // PROM.
    zova_macaddr_default_if_unset(&s->conf.macaddr);
    s->nic = zova_new_nic<NICState>(info, &s->conf, object_get_typename(owner), DEVICE(owner)->id.c_str(), s);
    zova_format_nic_info_str(zova_get_queue(s->nic), s->conf.macaddr.a.data());

    // The PROM: the address, the chip's signature bytes, a checksum and the two W bytes.
    std::memcpy(s->prom.data(), s->conf.macaddr.a.data(), 6);
    s->prom[6] = s->prom[7] = 0x00;
    s->prom[8] = 0x00;
    s->prom[9] = 0x11;
    s->prom[10] = s->prom[11] = 0x00;
    // The checksum bytes must be zero while the sum is taken. For address 52:54:00:12:34:56 the
    // sum is 0x0201, stored low byte first as 0x01 and 0x02.
    s->prom[12] = s->prom[13] = 0x00;
    s->prom[14] = s->prom[15] = 0x57;
    uint16_t checksum = 0;
    for (uint8_t byte : s->prom) {
        checksum += byte;
    }
    s->prom[12] = uint8_t(checksum);
    s->prom[13] = uint8_t(checksum >> 8);

    s->lnkst = 0x40;
}

void pcnet_common_cleanup(PCNetState* s) {
    // The timer goes first, because its callback can transmit through the NIC that is deleted
    // next.
    timer_cancel(&s->poll_timer);
    zova_del_nic(s->nic);
    s->nic = nullptr;
}

}  // namespace zova
