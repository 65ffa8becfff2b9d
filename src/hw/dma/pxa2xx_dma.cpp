// The PXA2xx DMA controller: up to 32 channels running descriptor-fetch or no-descriptor-fetch transfers,
// peripheral request lines mapped to channels, and five interrupt sources per channel folded into one line.
// Transfers run inside the register write or the request change that starts them.

#include "hw/dma/pxa2xx_dma.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Models a DMA controller whose copies finish before the access that started them returns. A DCSR
// write with RUN set, or a mapped request line going high, calls pxa2xx_dma_run, which offers
// every channel a turn and repeats the pass if a nested call asked for one. A descriptor fetch
// loads src, dest and cmd, the copy loop advances them in place, and status bits gather in the
// channel's state. pxa2xx_dma_update then turns that state into per-channel bits in five summary
// words and drives the one interrupt line. The channels property must be set before realize, which
// sizes the channel array.
constexpr int PXA2XX_DMA_NUM_REQUESTS = 75;

enum Reg : hwaddr {
    DCSR0 = 0x0000,
    DALGN = 0x00a0,
    DPCSR = 0x00a4,
    DRQSR0 = 0x00e0,
    DRQSR1 = 0x00e4,
    DRQSR2 = 0x00e8,
    DINT = 0x00f0,
    DRCMR0 = 0x0100,
    DRCMR63 = 0x01fc,
    DRCMR64 = 0x1100,
    DRCMR74 = 0x1128,
    D_CH0 = 0x0200,
};

// A mapping byte holds the channel number in its low five bits and the valid flag in bit 7: 0x85
// routes a request line to channel 5.
constexpr uint32_t DRCMR_CHLNUM = 0x1f;
constexpr uint32_t DRCMR_MAPVLD = 1u << 7;

// Both flags share the descriptor address word. Descriptors are 16-byte aligned, so the fetch
// masks the low four bits off before using the address.
constexpr uint32_t DDADR_STOP = 1u << 0;
constexpr uint32_t DDADR_BREN = 1u << 1;

constexpr uint32_t DCMD_LEN = 0x1fff;
constexpr BitField DCMD_WIDTH{14, 2};
constexpr BitField DCMD_SIZE{16, 2};
constexpr uint32_t DCMD_FLYBYT = 1u << 19;
constexpr uint32_t DCMD_FLYBYS = 1u << 20;
constexpr uint32_t DCMD_ENDIRQEN = 1u << 21;
constexpr uint32_t DCMD_STARTIRQEN = 1u << 22;
constexpr uint32_t DCMD_CMPEN = 1u << 25;
constexpr uint32_t DCMD_FLOWTRG = 1u << 28;
constexpr uint32_t DCMD_FLOWSRC = 1u << 29;
constexpr uint32_t DCMD_INCTRGADDR = 1u << 30;
constexpr uint32_t DCMD_INCSRCADDR = 1u << 31;

constexpr uint32_t DCSR_BUSERRINTR = 1u << 0;
constexpr uint32_t DCSR_STARTINTR = 1u << 1;
constexpr uint32_t DCSR_ENDINTR = 1u << 2;
constexpr uint32_t DCSR_STOPINTR = 1u << 3;
constexpr uint32_t DCSR_RASINTR = 1u << 4;
constexpr uint32_t DCSR_REQPEND = 1u << 8;
constexpr uint32_t DCSR_EORINT = 1u << 9;
constexpr uint32_t DCSR_CMPST = 1u << 10;
constexpr uint32_t DCSR_MASKRUN = 1u << 22;
constexpr uint32_t DCSR_RASIRQEN = 1u << 23;
constexpr uint32_t DCSR_CLRCMPST = 1u << 24;
constexpr uint32_t DCSR_SETCMPST = 1u << 25;
constexpr uint32_t DCSR_EORSTOPEN = 1u << 26;
constexpr uint32_t DCSR_EORJMPEN = 1u << 27;
constexpr uint32_t DCSR_EORIRQEN = 1u << 28;
constexpr uint32_t DCSR_STOPIRQEN = 1u << 29;
constexpr uint32_t DCSR_NODESCFETCH = 1u << 30;
constexpr uint32_t DCSR_RUN = 1u << 31;

/// The largest burst, with room for the last element of a width that does not divide it.
constexpr size_t PXA2XX_DMA_BUFFER = 32 + 4;

struct PXA2xxDMAChannel {
    uint32_t descr = 0;
    uint32_t src = 0;
    uint32_t dest = 0;
    uint32_t cmd = 0;
    // Holds the DCSR bits, except that REQPEND is added from `request` when the register is read.
    uint32_t state = 0;
    // The level from the last request change routed here. Lines mapped to the same channel share
    // this one value.
    int32_t request = 0;
};

struct PXA2xxDMAState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    // This word and the four after it carry one bit per channel, bit n for channel n. DINT reads
    // as the OR of all five.
    uint32_t stopintr = 0;
    uint32_t eorintr = 0;
    uint32_t rasintr = 0;
    uint32_t startintr = 0;
    uint32_t endintr = 0;
    uint32_t align = 0;
    uint32_t pio = 0;
    // The default of -1 is out of range on purpose of the check in realize, so a device whose
    // creator sets no count fails there.
    int32_t channels = -1;
    std::vector<PXA2xxDMAChannel> chan;
    std::array<uint8_t, PXA2XX_DMA_NUM_REQUESTS> req{};
    // Non-zero while pxa2xx_dma_run is on the stack. Nested calls raise it further to ask for
    // another pass.
    int running = 0;
};

inline constexpr ObjectCast<PXA2xxDMAState> PXA2XX_DMA{TYPE_PXA2XX_DMA};

// Recomputes one channel's bit in each summary word, then sets the line from all the words, so
// another channel's pending interrupt keeps it high. Stop, end-of-receive and request-after-stop
// bits count only with their enable in DCSR. The start and end bits need no test here, because
// their enables are in DCMD and are checked when the status bit is set.
void pxa2xx_dma_update(PXA2xxDMAState* s, int ch) {
    const uint32_t bit = 1u << ch;
    const uint32_t state = s->chan[size_t(ch)].state;
    auto set = [bit](uint32_t& word, bool on) { word = on ? word | bit : word & ~bit; };
    set(s->stopintr, (state & DCSR_STOPIRQEN) && (state & DCSR_STOPINTR));
    set(s->eorintr, (state & DCSR_EORIRQEN) && (state & DCSR_EORINT));
    set(s->rasintr, (state & DCSR_RASIRQEN) && (state & DCSR_RASINTR));
    set(s->startintr, state & DCSR_STARTINTR);
    set(s->endintr, state & DCSR_ENDINTR);
    zova_set_irq(s->irq, (s->stopintr | s->eorintr | s->rasintr | s->startintr | s->endintr) != 0);
}

// Loads the four little-endian words of a descriptor, which replace the channel's registers,
// including the descriptor address itself. It starts no copy; callers do that.
void pxa2xx_dma_descriptor_fetch(PXA2xxDMAState* s, int ch) {
    PXA2xxDMAChannel& c = s->chan[size_t(ch)];
    hwaddr daddr = c.descr & ~hwaddr(0xf);
    // With branching enabled and the compare status set, the descriptor 32 bytes further on is
    // taken: a descr of 0xa0000102 is read from 0xa0000120 instead of 0xa0000100.
    if ((c.descr & DDADR_BREN) && (c.state & DCSR_CMPST)) {
        daddr += 32;
    }
    std::array<uint32_t, 4> desc;
    for (size_t i = 0; i < 4; i++) {
        desc[i] = address_space_load_u32_le(&system_address_space, daddr + 4 * i);
    }
    c.descr = desc[0];
    c.src = desc[1];
    c.dest = desc[2];
    c.cmd = desc[3];

    // A flow-controlled end is forced to a word boundary. This happens only on a fetch; addresses
    // written straight to DSADR or DTADR keep their low bits.
    if (c.cmd & DCMD_FLOWSRC) {
        c.src &= ~3u;
    }
    if (c.cmd & DCMD_FLOWTRG) {
        c.dest &= ~3u;
    }
    // These modes are only logged. The copy loop does not look at the bits, so the channel still
    // runs as an ordinary copy.
    if (c.cmd & (DCMD_CMPEN | DCMD_FLYBYS | DCMD_FLYBYT)) {
        log_unimp("pxa2xx_dma_descriptor_fetch: unsupported mode in channel %i\n", ch);
    }
    if (c.cmd & DCMD_STARTIRQEN) {
        c.state |= DCSR_STARTINTR;
    }
}

// Runs one channel until it stops or has to wait for its request. Accesses made here can reach a
// peripheral that calls pxa2xx_dma_request, so state and request are read again on every round.
// The reference stays valid meanwhile, since the channel array is sized only in realize.
void pxa2xx_dma_run_channel(PXA2xxDMAState* s, int ch) {
    PXA2xxDMAChannel& c = s->chan[size_t(ch)];
    while ((c.state & DCSR_RUN) && !(c.state & DCSR_STOPINTR)) {
        // Flow control: wait for the peripheral's request.
        if ((c.cmd & (DCMD_FLOWSRC | DCMD_FLOWTRG)) && !c.request) {
            break;
        }
        // A length of 0 skips the copy loop but still goes through the completion steps below.
        uint32_t length = c.cmd & DCMD_LEN;
        // Size codes 0 to 3 give bursts of 4, 8, 16 and 32 bytes, the last being the most the
        // buffer is meant for.
        const uint32_t burst = 4u << DCMD_SIZE.get(c.cmd);
        const unsigned width_code = DCMD_WIDTH.get(c.cmd);
        if (width_code == 0) {
            // A reserved width names no element size; such a command moves nothing.
            log_guest_error("pxa2xx_dma: reserved width in channel %d\n", ch);
            c.state |= DCSR_STOPINTR;
            break;
        }
        // Width codes 1, 2 and 3 give elements of 1, 2 and 4 bytes. Code 0 must be refused before
        // this, or the shift count would wrap below zero.
        const uint32_t width = 1u << (width_code - 1);
        // Without the increment flag the step is 0, so every element goes to the same address, as
        // a peripheral's FIFO register needs.
        const uint32_t srcinc = (c.cmd & DCMD_INCSRCADDR) ? width : 0;
        const uint32_t destinc = (c.cmd & DCMD_INCTRGADDR) ? width : 0;

        while (length) {
            // The last burst may be short: 40 bytes in bursts of 16 go as 16, 16 and 8.
            const uint32_t size = std::min(length, burst);
            std::array<uint8_t, PXA2XX_DMA_BUFFER> buffer{};
            // The whole burst is read before any of it is written, one access per element, so that
            // a peripheral sees accesses of the programmed width.
            for (uint32_t n = 0; n < size; n += width) {
                address_space_read_bytes(&system_address_space, c.src, MEMTXATTRS_UNSPECIFIED,
                                         std::span(buffer).subspan(n, width));
                c.src += srcinc;
            }
            for (uint32_t n = 0; n < size; n += width) {
                address_space_write(&system_address_space, c.dest, MEMTXATTRS_UNSPECIFIED,
                                    std::span<const uint8_t>(buffer).subspan(n, width));
                c.dest += destinc;
            }
            length -= size;

            // The burst just moved may have emptied or filled the peripheral and dropped its
            // request, so the level is tested after each burst and not only on entry.
            if ((c.cmd & (DCMD_FLOWSRC | DCMD_FLOWTRG)) && !c.request) {
                c.state |= DCSR_EORINT;
                if (c.state & DCSR_EORSTOPEN) {
                    c.state |= DCSR_STOPINTR;
                }
                if ((c.state & DCSR_EORJMPEN) && !(c.state & DCSR_NODESCFETCH)) {
                    pxa2xx_dma_descriptor_fetch(s, ch);
                }
                break;
            }
        }

        // When the request drops with neither EORSTOPEN nor EORJMPEN set, the bytes left are kept
        // here and the next request carries on from the advanced addresses. A 40-byte command cut
        // off after one burst of 16 keeps a length of 24.
        c.cmd = (c.cmd & ~DCMD_LEN) | length;
        if (!length) {
            if (c.cmd & DCMD_ENDIRQEN) {
                c.state |= DCSR_ENDINTR;
            }
            // RUN is dropped when no further descriptor is to follow; otherwise it stays set.
            // STOPINTR is set either way, and that is what ends the outer loop.
            if ((c.state & DCSR_NODESCFETCH) || (c.descr & DDADR_STOP) || (c.state & DCSR_EORSTOPEN)) {
                c.state &= ~DCSR_RUN;
            }
            c.state |= DCSR_STOPINTR;
        }
    }
}

void pxa2xx_dma_run(PXA2xxDMAState* s) {
    // A transfer may reach a peripheral that changes a request line and starts transfers again.
    if (s->running++) {
        // The outer call sees the raised count and makes another pass, so the new work is not lost
        // and the copy loop is never entered recursively.
        return;
    }
    while (s->running) {
        // Folds any number of nested calls into one more pass. If one arrives during the pass the
        // count goes from 1 to 2, the decrement leaves 1, and the loop goes round again; with none
        // it reaches 0 and ends.
        s->running = 1;
        for (int ch = 0; ch < s->channels; ch++) {
            pxa2xx_dma_run_channel(s, ch);
        }
        s->running--;
    }
}

// Each channel's descriptor words, 16 bytes apart from D_CH0, as the channel's own map.
constexpr hwaddr D_CH_SIZE = 0x10;

constexpr RegisterRow<PXA2xxDMAChannel> pxa2xx_dma_ch_rows[] = {
    {.offset = 0x0, .name = "DDADR", .field = register_field<&PXA2xxDMAChannel::descr>},
    {.offset = 0x4, .name = "DSADR", .field = register_field<&PXA2xxDMAChannel::src>},
    {.offset = 0x8, .name = "DTADR", .field = register_field<&PXA2xxDMAChannel::dest>},
    {.offset = 0xc, .name = "DCMD", .field = register_field<&PXA2xxDMAChannel::cmd>},
};
// Stops the build if the rows fail the coverage check for the 16-byte window.
static_assert(register_rows_cover(pxa2xx_dma_ch_rows, D_CH_SIZE));

constexpr RegisterMap<PXA2xxDMAChannel> pxa2xx_dma_ch_map{
    .rows = pxa2xx_dma_ch_rows,
    .read_prefix = "pxa2xx_dma_read",
    .write_prefix = "pxa2xx_dma_write",
    .word_access = true,
    .window = D_CH_SIZE,
};

// Reads have no side effects on the controller: status bits are cleared by writing DCSR, not by
// reading it. Accesses other than 32 bits wide are logged and answered with a fixed value.
uint64_t pxa2xx_dma_read(PXA2xxDMAState* s, hwaddr offset, unsigned size) {
    if (size != 4) {
        log_guest_error("pxa2xx_dma_read: Bad access width %u\n", size);
        return 5;
    }
    const hwaddr channels = hwaddr(s->channels);
    // The bound follows the configured channel count, so the DCSR of a channel that does not exist
    // falls through to the bad-offset case.
    if (offset < DCSR0 + 4 * channels) {
        const PXA2xxDMAChannel& c = s->chan[offset >> 2];
        return c.request ? c.state | DCSR_REQPEND : c.state;
    }
    if (offset >= DRCMR0 && offset <= DRCMR63) {
        return s->req[(offset - DRCMR0) >> 2];
    }
    if (offset >= DRCMR64 && offset <= DRCMR74) {
        // The second block continues the numbering: offset 0x1128 is 0x28 past its start, word 10,
        // hence request 74.
        return s->req[64 + ((offset - DRCMR64) >> 2)];
    }
    if (offset >= D_CH0 && offset < D_CH0 + 16 * channels) {
        return register_map_read(pxa2xx_dma_ch_map, &s->chan[(offset - D_CH0) / D_CH_SIZE], offset - D_CH0, size);
    }
    switch (offset) {
    case DALGN: return s->align;
    case DPCSR: return s->pio;
    case DRQSR0:
    case DRQSR1:
    case DRQSR2: return 0;
    case DINT: return s->stopintr | s->eorintr | s->rasintr | s->startintr | s->endintr;
    default: log_guest_error("pxa2xx_dma_read: Bad offset 0x%lX\n", uint64_t(offset)); return 7;
    }
}

// The order matters: status bits are acknowledged and control bits stored first, then the channel
// runs, and the interrupt summary is refreshed last.
void pxa2xx_dma_write_dcsr(PXA2xxDMAState* s, int ch, uint32_t value) {
    PXA2xxDMAChannel& c = s->chan[size_t(ch)];
    // Keeps the status bits and drops the old control bits. Writing one clears the end-of-receive,
    // end, start and bus error bits only: with state 0xc, a write with bit 2 set leaves 0x8 at
    // this step.
    c.state &= 0x0000071f & ~(value & (DCSR_EORINT | DCSR_ENDINTR | DCSR_STARTINTR | DCSR_BUSERRINTR));
    // Bits 23 and 26 to 31 are stored. MASKRUN, SETCMPST and CLRCMPST act on this write alone.
    c.state |= value & 0xfc800000;
    if (c.state & DCSR_STOPIRQEN) {
        c.state &= ~DCSR_STOPINTR;
    }
    if (value & DCSR_RUN) {
        // The copy loop skips a channel that has STOPINTR set, so it must be cleared before the
        // run.
        c.state &= ~DCSR_STOPINTR;
        if (!(value & DCSR_NODESCFETCH)) {
            pxa2xx_dma_descriptor_fetch(s, ch);
        }
        pxa2xx_dma_run(s);
    }
    // Neither run nor masked run: the channel stops.
    if (!(value & (DCSR_RUN | DCSR_MASKRUN))) {
        c.state |= DCSR_STOPINTR;
    }
    if (value & DCSR_CLRCMPST) {
        c.state &= ~DCSR_CMPST;
    }
    // Comes after the clear, so a write with both bits leaves the compare status set.
    if (value & DCSR_SETCMPST) {
        c.state |= DCSR_CMPST;
    }
    pxa2xx_dma_update(s, ch);
}

/// A mapping is valid only for a channel that exists.
void pxa2xx_dma_write_drcmr(PXA2xxDMAState* s, unsigned request, uint32_t value) {
    // pxa2xx_dma_request indexes the channel array by this number without a check of its own. With
    // 32 channels the five-bit field cannot go past the end; with 16, a write of 0x90 names
    // channel 16 and is stored as 0x10, unmapped.
    if ((value & DRCMR_MAPVLD) && int32_t(value & DRCMR_CHLNUM) >= s->channels) {
        log_guest_error("pxa2xx_dma: request %u mapped to channel %u of %d\n", request, value & DRCMR_CHLNUM,
                        s->channels);
        value &= ~DRCMR_MAPVLD;
    }
    s->req[request] = uint8_t(value);
}

// Only a DCSR write can start a transfer; the descriptor words and mappings are just stored. DINT
// has no case here, so writing it is logged as a bad offset.
void pxa2xx_dma_write(PXA2xxDMAState* s, hwaddr offset, uint64_t value64, unsigned size) {
    if (size != 4) {
        log_guest_error("pxa2xx_dma_write: Bad access width %u\n", size);
        return;
    }
    const uint32_t value = uint32_t(value64);
    const hwaddr channels = hwaddr(s->channels);
    if (offset < DCSR0 + 4 * channels) {
        pxa2xx_dma_write_dcsr(s, int(offset >> 2), value);
        return;
    }
    if (offset >= DRCMR0 && offset <= DRCMR63) {
        pxa2xx_dma_write_drcmr(s, unsigned((offset - DRCMR0) >> 2), value);
        return;
    }
    if (offset >= DRCMR64 && offset <= DRCMR74) {
        pxa2xx_dma_write_drcmr(s, unsigned(64 + ((offset - DRCMR64) >> 2)), value);
        return;
    }
    if (offset >= D_CH0 && offset < D_CH0 + 16 * channels) {
        register_map_write(pxa2xx_dma_ch_map, &s->chan[(offset - D_CH0) / D_CH_SIZE], offset - D_CH0, value, size);
        return;
    }
    switch (offset) {
    case DALGN: s->align = value; break;
    // Only bits 31 and 0 are kept.
    case DPCSR: s->pio = value & 0x80000001; break;
    case DRQSR0:
    case DRQSR1:
    case DRQSR2: break;
    default: log_guest_error("pxa2xx_dma_write: Bad offset 0x%lX\n", uint64_t(offset)); break;
    }
}

constexpr MemoryRegionOps pxa2xx_dma_ops{
    .read = hook<pxa2xx_dma_read>,
    .write = hook<pxa2xx_dma_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// Handles a level change on a request line. The edge tests compare the new level with the stored
// one, so `request` is updated after them and before the run, which reads it.
void pxa2xx_dma_request(PXA2xxDMAState* s, int req_num, int on) {
    assert(req_num >= 0 && req_num < PXA2XX_DMA_NUM_REQUESTS);
    // A change on an unmapped line is dropped and its level is not remembered.
    if (!(s->req[size_t(req_num)] & DRCMR_MAPVLD)) {
        return;
    }
    const int ch = s->req[size_t(req_num)] & DRCMR_CHLNUM;
    PXA2xxDMAChannel& c = s->chan[size_t(ch)];
    if (!c.request && on) {
        c.state |= DCSR_RASINTR;
    } else {
        c.state &= ~DCSR_RASINTR;
    }
    if (c.request && !on) {
        c.state |= DCSR_EORINT;
    }
    c.request = on;
    // Only a rising level starts work. A transfer already under way notices a fall at its next
    // burst check.
    if (on) {
        pxa2xx_dma_run(s);
    }
    pxa2xx_dma_update(s, ch);
}

void pxa2xx_dma_init_instance(PXA2xxDMAState* s) {
    s->stopintr = s->eorintr = s->rasintr = s->startintr = s->endintr = 0;
    s->align = 0;
    s->pio = 0;
    s->req.fill(0);
    zdev_init_gpio_in(s, hook<pxa2xx_dma_request>, PXA2XX_DMA_NUM_REQUESTS);
    memory_region_init_with_ops(&s->iomem, s, &pxa2xx_dma_ops, s, "pxa2xx.dma", 0x00010000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
}

void pxa2xx_dma_realize(PXA2xxDMAState* s, Error** errp) {
    // The channel number field of a request mapping has five bits.
    if (s->channels <= 0 || s->channels > 32) {
        error_set_msg(errp, "channels value invalid");
        return;
    }
    // Sized once, after the count is known to be 1 to 32, which also keeps the shift by channel
    // number in pxa2xx_dma_update in range. Channels begin stopped.
    s->chan.assign(size_t(s->channels), PXA2xxDMAChannel{.state = DCSR_STOPINTR});
}

bool is_version_0(void*, int version_id) { return version_id == 0; }

/// A request's mapping names a channel that is there, as a write of the mapping register ensures: a request on one
/// past them would reach beyond the channels.
int pxa2xx_dma_post_load(PXA2xxDMAState* s, int) {
    // Unmapped entries may hold any channel number, since pxa2xx_dma_request ignores them.
    // Returning an error makes the load fail.
    for (const uint8_t req : s->req) {
        if ((req & DRCMR_MAPVLD) && int32_t(req & DRCMR_CHLNUM) >= s->channels) {
            return -EINVAL;
        }
    }
    return 0;
}

constexpr VMStateField pxa2xx_dma_chan_fields[] = {
    VMSTATE(PXA2xxDMAChannel, descr), VMSTATE(PXA2xxDMAChannel, src),   VMSTATE(PXA2xxDMAChannel, dest),
    VMSTATE(PXA2xxDMAChannel, cmd),   VMSTATE(PXA2xxDMAChannel, state), VMSTATE(PXA2xxDMAChannel, request),
};
constexpr VMStateDescription pxa2xx_dma_chan_vmstate{
    .name = "pxa2xx_dma_chan",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pxa2xx_dma_chan_fields,
};

// The order of fields is the stream format. Version 0 streams carry four extra bytes in front,
// which are skipped. `running` is left out because it is back at 0 whenever no run is on the
// stack.
constexpr VMStateField pxa2xx_dma_fields[] = {
    VMSTATE_UNUSED(4).when(is_version_0),
    VMSTATE(PXA2xxDMAState, stopintr),
    VMSTATE(PXA2xxDMAState, eorintr),
    VMSTATE(PXA2xxDMAState, rasintr),
    VMSTATE(PXA2xxDMAState, startintr),
    VMSTATE(PXA2xxDMAState, endintr),
    VMSTATE(PXA2xxDMAState, align),
    VMSTATE(PXA2xxDMAState, pio),
    VMSTATE(PXA2xxDMAState, req),
    VMSTATE_STRUCT_VARRAY(PXA2xxDMAState, chan, channels, pxa2xx_dma_chan_vmstate),
};
constexpr VMStateDescription pxa2xx_dma_vmstate{
    .name = "pxa2xx_dma",
    .version_id = 1,
    .minimum_version_id = 0,
    .post_load = hook<pxa2xx_dma_post_load>,
    .fields = pxa2xx_dma_fields,
};

constexpr Property pxa2xx_dma_properties[] = {
    PROPERTY(PXA2xxDMAState, channels, "channels", -1),
};

// Every channel stops with its registers cleared, the request mappings and the interrupt summaries clear, and
// the line falls.
void pxa2xx_dma_reset(PXA2xxDMAState* s) {
    s->stopintr = s->eorintr = s->rasintr = s->startintr = s->endintr = 0;
    s->align = 0;
    s->pio = 0;
    s->req.fill(0);
    // Stopped channels with no STOPIRQEN raise no interrupt, which agrees with the cleared
    // summaries. The remembered request levels go back to 0 too.
    std::fill(s->chan.begin(), s->chan.end(), PXA2xxDMAChannel{.state = DCSR_STOPINTR});
    zova_set_irq(s->irq, 0);
}

void pxa2xx_dma_class_init(DeviceClass* dc) {
    dc->desc = "PXA2xx DMA controller";
    dc->realize = hook<pxa2xx_dma_realize>;
    dc->reset = hook<pxa2xx_dma_reset>;
    dc->vmsd = &pxa2xx_dma_vmstate;
    device_class_set_props(dc, pxa2xx_dma_properties);
}

const TypeRegistration<PXA2xxDMAState> pxa2xx_dma_type{{
    .name = TYPE_PXA2XX_DMA,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<pxa2xx_dma_init_instance>,
    .class_init = hook<pxa2xx_dma_class_init>,
}};

}  // namespace

SysBusDevice* pxa2xx_dma_init(hwaddr base, IRQ* irq) {
    PXA2xxDMAState* dev = PXA2XX_DMA(sysbus_new(TYPE_PXA2XX_DMA));
    // Must come before realize, which checks the count and sizes the channel array from it.
    zdev_prop_set_int32(dev, "channels", 32);
    sysbus_realize_and_unref(dev, &error_fatal);
    sysbus_mmio_map(dev, 0, base);
    sysbus_connect_irq(dev, 0, irq);
    return dev;
}

SysBusDevice* pxa255_dma_init(hwaddr base, IRQ* irq) { return pxa2xx_dma_init(base, irq); }
SysBusDevice* pxa27x_dma_init(hwaddr base, IRQ* irq) { return pxa2xx_dma_init(base, irq); }

}  // namespace zova
