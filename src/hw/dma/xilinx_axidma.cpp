// The Xilinx AXI DMA in scatter-gather mode: stream 0 reads descriptor buffers from memory and pushes them, with
// each packet's application words, to two stream sinks; stream 1 is itself two sinks and writes what they receive
// into descriptor buffers. Everything starts inside the register write or the push that starts it; a long chain of
// stream 0 goes on from a bottom half.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/async/bottom_half.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/zom/property.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/interfaces.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/ptimer.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/map_budget.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Moves data along chains of memory descriptors, one chain per stream, with most of the state in
// each stream's register array. A tail write to stream 0 runs the send loop, which loads a
// descriptor, pushes its buffer, counts finished packets and writes the descriptor back. The
// receive loop of stream 1 runs from a data push instead; register writes make it ready and wake a
// peer that was refused. Both loops advance CURDESC as they go, so a later call resumes where the
// last one ended. They set status bits only, and their callers then refresh the interrupt line.
constexpr char TYPE_XILINX_AXI_DMA[] = "xlnx.axi-dma";
constexpr char TYPE_XILINX_AXI_DMA_DATA_STREAM[] = "xilinx-axi-dma-data-stream";
constexpr char TYPE_XILINX_AXI_DMA_CONTROL_STREAM[] = "xilinx-axi-dma-control-stream";

// Register numbers are word indexes into one stream's regs, so byte offset 0x10 is index 4. R_MAX
// is 12 words, which gives each stream a window of 0x30 bytes.
constexpr unsigned R_DMACR = 0x00 / 4;
constexpr unsigned R_DMASR = 0x04 / 4;
constexpr unsigned R_CURDESC = 0x08 / 4;
constexpr unsigned R_TAILDESC = 0x10 / 4;
constexpr unsigned R_MAX = 0x30 / 4;

constexpr unsigned CONTROL_PAYLOAD_WORDS = 5;
constexpr unsigned CONTROL_PAYLOAD_SIZE = CONTROL_PAYLOAD_WORDS * 4;
constexpr size_t TXBUF_SIZE = 16 * 1024;

constexpr uint32_t DMACR_RUNSTOP = 1;
constexpr uint32_t DMACR_TAILPTR_MODE = 2;
constexpr uint32_t DMACR_RESET = 4;
constexpr uint32_t DMASR_HALTED = 1;
constexpr uint32_t DMASR_IDLE = 2;
constexpr uint32_t DMASR_IOC_IRQ = 1u << 12;
constexpr uint32_t DMASR_DLY_IRQ = 1u << 13;
constexpr uint32_t DMASR_ERR_IRQ = 1u << 14;
// Covers the three interrupt bits above. Their enable bits sit at the same positions in DMACR, so
// the two registers can be combined with a plain AND.
constexpr uint32_t DMASR_IRQ_MASK = 7u << 12;

constexpr uint32_t SDESC_CTRL_EOF = 1u << 26;
constexpr uint32_t SDESC_CTRL_SOF = 1u << 27;
// The low 23 bits hold the length, so one descriptor covers at most 8388607 bytes.
constexpr uint32_t SDESC_CTRL_LEN_MASK = (1u << 23) - 1;
constexpr uint32_t SDESC_STATUS_EOF = 1u << 26;
constexpr uint32_t SDESC_STATUS_SOF_BIT = 27;
constexpr uint32_t SDESC_STATUS_COMPLETE = 1u << 31;

// A chain that never reaches its tail, and whose write-backs fail, is cut off after this many descriptors.
constexpr unsigned AXIDMA_MAX_DESCRIPTORS = 1u << 16;
/// What stream 0 pushes before it lets the machine run again, and goes on with the chain from a bottom half: a chain
/// can be 65536 descriptors of 8 MiB, all started by one write of the tail. A pass also ends once it has changed the
/// memory map often enough. The stream is neither idle nor halted meanwhile.
constexpr uint64_t AXIDMA_BYTES_PER_PASS = 1u << 20;

struct XilinxAXIDMA;

// The host's copy of one 56-byte descriptor. Fields that the loops do not use are kept too,
// because the write-back stores the whole descriptor and would otherwise lose them.
struct SDesc {
    uint64_t nxtdesc = 0;
    uint64_t buffer_address = 0;
    uint64_t reserved = 0;
    uint32_t control = 0;
    uint32_t status = 0;
    uint8_t app[CONTROL_PAYLOAD_SIZE] = {};
    uint32_t tail = 0;
};

struct AXIDMAStream {
    XilinxAXIDMA* dma = nullptr;
    PTimerPtr ptimer;
    IRQ* irq = nullptr;
    int nr = 0;
    // True when the next receive descriptor begins a packet.
    bool sof = false;
    SDesc desc;
    // Packets still to finish before the completion interrupt; reloaded from bits 16 to 23 of
    // DMACR.
    unsigned complete_cnt = 0;
    uint32_t regs[R_MAX] = {};
    // Application words from the control sink, held until a packet ends and they are copied into
    // its descriptor.
    uint8_t app[CONTROL_PAYLOAD_SIZE] = {};
    uint8_t txbuf[TXBUF_SIZE] = {};
};

// Both receive sinks use this type and differ only in their class functions. It holds no stream
// state: a push goes through dma to stream 1.
struct XilinxAXIDMAStreamSink : Object {
    XilinxAXIDMA* dma = nullptr;
};

struct XilinxAXIDMA : SysBusDevice {
    MemoryRegion iomem;
    MemoryRegion* dma_mr = nullptr;
    AddressSpace as_own;
    // Points at as_own when the dma link was set, else at the system address space. Unrealize
    // compares it with as_own to know whether there is anything to tear down.
    AddressSpace* as = nullptr;
    uint32_t freqhz = 0;
    Object* tx_data_dev = nullptr;
    Object* tx_control_dev = nullptr;
    XilinxAXIDMAStreamSink rx_data_dev;
    XilinxAXIDMAStreamSink rx_control_dev;
    AXIDMAStream streams[2];
    // One slot for the peer that found stream 1 not ready; a later refusal replaces the callback.
    Callback<void()> notify;
    BottomHalfPtr mem2s_bh;  ///< Goes on with a chain of stream 0 that gave up its pass.
};

[[maybe_unused]] constexpr ObjectCast<XilinxAXIDMA> XILINX_AXI_DMA{TYPE_XILINX_AXI_DMA};
[[maybe_unused]] constexpr ObjectCast<XilinxAXIDMAStreamSink> XILINX_AXI_DMA_DATA_STREAM{
    TYPE_XILINX_AXI_DMA_DATA_STREAM};
[[maybe_unused]] constexpr ObjectCast<XilinxAXIDMAStreamSink> XILINX_AXI_DMA_CONTROL_STREAM{
    TYPE_XILINX_AXI_DMA_CONTROL_STREAM};

bool stream_desc_sof(const SDesc& d) { return d.control & SDESC_CTRL_SOF; }
bool stream_running(const AXIDMAStream* s) { return s->regs[R_DMACR] & DMACR_RUNSTOP; }
bool stream_idle(const AXIDMAStream* s) { return s->regs[R_DMASR] & DMASR_IDLE; }

// Clearing RUNSTOP is what stops both loops. complete_cnt is left alone: the stream cannot run
// again before a DMACR write sets RUNSTOP, and that write reloads the count. CURDESC and TAILDESC
// keep their values.
void stream_reset(AXIDMAStream* s) {
    s->regs[R_DMASR] = DMASR_HALTED;
    s->regs[R_DMACR] = 1u << 16;  // a completion threshold of 1
    s->sof = true;
}

// Accesses go through the linked region when there is one, else through system memory.
bool stream_desc_load(AXIDMAStream* s, hwaddr addr) {
    uint8_t raw[56];
    // The fields are filled in only once the whole read has succeeded, so a failed load leaves the
    // previous descriptor in place.
    if (address_space_read_bytes(s->dma->as, addr, MEMTXATTRS_UNSPECIFIED, raw) != MEMTX_OK) {
        return false;
    }
    SDesc& d = s->desc;
    d.nxtdesc = load_le<uint64_t>(raw);
    d.buffer_address = load_le<uint64_t>(raw + 8);
    d.reserved = load_le<uint64_t>(raw + 16);
    d.control = load_le<uint32_t>(raw + 24);
    d.status = load_le<uint32_t>(raw + 28);
    std::memcpy(d.app, raw + 32, CONTROL_PAYLOAD_SIZE);
    d.tail = load_le<uint32_t>(raw + 52);
    return true;
}

// Uses the same offsets as the load: 64-bit fields at 0, 8 and 16, control at 24, status at 28,
// the 20 application bytes at 32 and tail at 52. Both functions must change together.
bool stream_desc_store(AXIDMAStream* s, hwaddr addr) {
    const SDesc& d = s->desc;
    uint8_t raw[56];
    store_le<uint64_t>(raw, d.nxtdesc);
    store_le<uint64_t>(raw + 8, d.buffer_address);
    store_le<uint64_t>(raw + 16, d.reserved);
    store_le<uint32_t>(raw + 24, d.control);
    store_le<uint32_t>(raw + 28, d.status);
    std::memcpy(raw + 32, d.app, CONTROL_PAYLOAD_SIZE);
    store_le<uint32_t>(raw + 52, d.tail);
    return address_space_write(s->dma->as, addr, MEMTXATTRS_UNSPECIFIED, std::span<const uint8_t>(raw, 56)) == MEMTX_OK;
}

// The line follows the level of the enabled status bits, so this has to run after each change to
// DMASR or to the enables in DMACR.
void stream_update_irq(AXIDMAStream* s) {
    const uint32_t pending = s->regs[R_DMACR] & s->regs[R_DMASR] & DMASR_IRQ_MASK;
    zova_set_irq(s->irq, pending != 0);
}

void stream_reload_complete_cnt(AXIDMAStream* s) { s->complete_cnt = (s->regs[R_DMACR] >> 16) & 0xff; }

// Runs when no packet has finished for the programmed delay. The count starts over, so packets
// that were already waiting for the threshold are reported by this interrupt instead.
void timer_hit(AXIDMAStream* s) {
    stream_reload_complete_cnt(s);
    s->regs[R_DMASR] |= DMASR_DLY_IRQ;
    stream_update_irq(s);
}

void stream_complete(AXIDMAStream* s) {
    PTimer* timer = s->ptimer.get();
    ptimer_transaction_begin(timer);
    const uint32_t comp_delay = s->regs[R_DMACR] >> 24;
    // Each finished packet restarts the one-shot delay, so it expires only after a quiet period.
    // At the default 50 MHz a delay of 100 ticks is 2 microseconds; a delay of 0 starts no timer.
    if (comp_delay) {
        ptimer_stop(timer);
        ptimer_set_count(timer, comp_delay);
        ptimer_run(timer, true);
    }
    // With a threshold of 3 the count goes 3, 2, 1, 0: the third packet raises the interrupt bit
    // and loads 3 again.
    s->complete_cnt--;
    if (s->complete_cnt == 0) {
        s->regs[R_DMASR] |= DMASR_IOC_IRQ;
        stream_reload_complete_cnt(s);
    }
    ptimer_transaction_commit(timer);
}

void stream_process_mem2s(AXIDMAStream* s, Object* tx_data_dev, Object* tx_control_dev) {
    if (!stream_running(s) || stream_idle(s)) {
        return;
    }
    uint64_t moved = 0;
    const MemoryMapBudget budget;
    for (unsigned n = 0; n < AXIDMA_MAX_DESCRIPTORS; n++) {
        // Checked between descriptors, so CURDESC names one that has not been started when the
        // pass ends. A pass can overshoot by a whole descriptor: with 1048575 bytes moved, the
        // next one is still sent in full.
        if (moved >= AXIDMA_BYTES_PER_PASS || budget.spent()) {
            bh_schedule(s->dma->mem2s_bh);
            break;
        }
        const hwaddr addr = s->regs[R_CURDESC];
        // A descriptor that cannot be read (unmapped memory) halts the stream with its error interrupt.
        if (!stream_desc_load(s, addr)) {
            s->regs[R_DMASR] |= DMASR_HALTED | DMASR_ERR_IRQ;
            break;
        }
        if (s->desc.status & SDESC_STATUS_COMPLETE) {
            s->regs[R_DMASR] |= DMASR_HALTED;
            break;
        }
        // The application words go out ahead of the packet's first data, taken from the descriptor
        // that starts the packet.
        if (stream_desc_sof(s->desc) && tx_control_dev) {
            stream_push(tx_control_dev, std::span<const uint8_t>(s->desc.app, CONTROL_PAYLOAD_SIZE), true);
        }
        uint32_t txlen = s->desc.control & SDESC_CTRL_LEN_MASK;
        uint64_t src = s->desc.buffer_address;
        const bool eop = s->desc.control & SDESC_CTRL_EOF;
        while (txlen > 0) {
            // A length of 40000 goes out as 16384, 16384 and 7232 bytes. Only the last piece may
            // carry the end of packet, and only when the descriptor has the EOF bit, so a packet
            // can span several descriptors.
            const uint32_t len = std::min<uint32_t>(txlen, TXBUF_SIZE);
            address_space_read_bytes(s->dma->as, src, MEMTXATTRS_UNSPECIFIED, std::span(s->txbuf, len));
            if (tx_data_dev) {
                stream_push(tx_data_dev, std::span<const uint8_t>(s->txbuf, len), eop && len == txlen);
            }
            txlen -= len;
            src += len;
            moved += len;
        }
        if (eop) {
            stream_complete(s);
        }
        // Done, with a length of 0. A descriptor that cannot be written back (read-only memory) would be taken
        // again and again: the stream halts.
        s->desc.status = SDESC_STATUS_COMPLETE;
        if (!stream_desc_store(s, addr)) {
            s->regs[R_DMASR] |= DMASR_HALTED | DMASR_ERR_IRQ;
            break;
        }
        // The old address is compared, so the tail descriptor itself is processed before the
        // stream goes idle. With CURDESC 0x1000 linked to a tail at 0x1040, both are sent, and
        // CURDESC ends at the link of 0x1040, where the next tail write continues.
        const uint32_t prev_d = s->regs[R_CURDESC];
        s->regs[R_CURDESC] = uint32_t(s->desc.nxtdesc);
        if (prev_d == s->regs[R_TAILDESC]) {
            s->regs[R_DMASR] |= DMASR_IDLE;
            break;
        }
    }
}

// Returns the number of bytes taken, which is less than len when the chain ends or halts first. A
// descriptor is completed after one write even if its buffer is not full, so the next push starts
// on the next descriptor.
size_t stream_process_s2mem(AXIDMAStream* s, const uint8_t* buf, size_t len, bool eop) {
    if (!stream_running(s) || stream_idle(s)) {
        return 0;
    }
    size_t pos = 0;
    for (unsigned n = 0; n < AXIDMA_MAX_DESCRIPTORS && len; n++) {
        const hwaddr addr = s->regs[R_CURDESC];
        if (!stream_desc_load(s, addr)) {
            s->regs[R_DMASR] |= DMASR_HALTED | DMASR_ERR_IRQ;
            break;
        }
        // A descriptor that still has its complete bit was not made ready again by software. The
        // stream halts before it overwrites that buffer, without the error bit that a failed
        // access sets.
        if (s->desc.status & SDESC_STATUS_COMPLETE) {
            s->regs[R_DMASR] |= DMASR_HALTED;
            break;
        }
        const uint32_t rxlen = uint32_t(std::min<size_t>(len, s->desc.control & SDESC_CTRL_LEN_MASK));
        address_space_write(s->dma->as, s->desc.buffer_address, MEMTXATTRS_UNSPECIFIED,
                            std::span<const uint8_t>(buf + pos, rxlen));
        len -= rxlen;
        pos += rxlen;
        if (eop) {
            stream_complete(s);
            // The peer has to push the application words before the data that ends the packet,
            // since they are copied here.
            std::memcpy(s->desc.app, s->app, CONTROL_PAYLOAD_SIZE);
            s->desc.status |= SDESC_STATUS_EOF;
        }
        s->desc.status |= uint32_t(s->sof) << SDESC_STATUS_SOF_BIT;
        s->desc.status |= SDESC_STATUS_COMPLETE;
        if (!stream_desc_store(s, addr)) {
            s->regs[R_DMASR] |= DMASR_HALTED | DMASR_ERR_IRQ;
            break;
        }
        // The next descriptor starts a packet only if this one ended the last. The flag lives in
        // the stream because a packet can arrive over several pushes.
        s->sof = eop;
        const uint32_t prev_d = s->regs[R_CURDESC];
        s->regs[R_CURDESC] = uint32_t(s->desc.nxtdesc);
        if (prev_d == s->regs[R_TAILDESC]) {
            s->regs[R_DMASR] |= DMASR_IDLE;
            break;
        }
    }
    return pos;
}

void xilinx_axidma_reset(XilinxAXIDMA* s) {
    for (AXIDMAStream& st : s->streams) {
        stream_reset(&st);
    }
    // Reset can come when no bottom half exists, since realize creates it and unrealize drops it.
    // Cancelling keeps a chain from before the reset from being taken up again.
    if (s->mem2s_bh) {
        bh_cancel(s->mem2s_bh);
    }
}

// The loop checks RUNSTOP and IDLE again, so a stream that was stopped between two passes stays
// stopped. No register write surrounds this call, so it updates the interrupt line itself.
void xilinx_axidma_mem2s_resume(XilinxAXIDMA* d) {
    AXIDMAStream* s = &d->streams[0];
    stream_process_mem2s(s, d->tx_data_dev, d->tx_control_dev);
    stream_update_irq(s);
}

size_t xilinx_axidma_control_stream_push(XilinxAXIDMAStreamSink* cs, std::span<const uint8_t> buf, bool) {
    AXIDMAStream* s = &cs->dma->streams[1];
    if (buf.size() != CONTROL_PAYLOAD_SIZE) {
        // The peer broke the stream's protocol: a fault of the machine's own wiring.
        hardware_error("AXI DMA requires %d byte control stream payload\n", int(CONTROL_PAYLOAD_SIZE));
    }
    // Stored whether or not stream 1 is running; a second push before the packet ends replaces the
    // first.
    std::memcpy(s->app, buf.data(), CONTROL_PAYLOAD_SIZE);
    return CONTROL_PAYLOAD_SIZE;
}

bool xilinx_axidma_data_stream_can_push(XilinxAXIDMAStreamSink* ds, Callback<void()> notify) {
    AXIDMAStream* s = &ds->dma->streams[1];
    if (!stream_running(s) || stream_idle(s)) {
        ds->dma->notify = notify;
        return false;
    }
    return true;
}

size_t xilinx_axidma_data_stream_push(XilinxAXIDMAStreamSink* ds, std::span<const uint8_t> buf, bool eop) {
    AXIDMAStream* s = &ds->dma->streams[1];
    const size_t ret = stream_process_s2mem(s, buf.data(), buf.size(), eop);
    stream_update_irq(s);
    return ret;
}

uint64_t axidma_read(XilinxAXIDMA* d, hwaddr addr, unsigned) {
    // Offset 0x34 selects stream 1, as 0x34 / 0x30 is 1, and the remainder 4 becomes index 1,
    // DMASR.
    const int sid = int((addr / (R_MAX * 4)) & 1);
    AXIDMAStream* s = &d->streams[sid];
    addr = addr % (R_MAX * 4);
    addr >>= 2;
    switch (addr) {
    case R_DMACR:
        // The reset bit clears itself.
        s->regs[addr] &= ~DMACR_RESET;
        return s->regs[addr];
    case R_DMASR:
        s->regs[addr] &= 0xffff;
        // The upper half is rebuilt on each read. With 3 packets to go, 0x20 timer ticks left and
        // no status bits set, the result is 0x20030000.
        s->regs[addr] |= (s->complete_cnt & 0xff) << 16;
        s->regs[addr] |= uint32_t(ptimer_get_count(s->ptimer.get()) & 0xff) << 24;
        return s->regs[addr];
    default: return s->regs[addr];
    }
}

void axidma_write(XilinxAXIDMA* d, hwaddr addr, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    const int sid = int((addr / (R_MAX * 4)) & 1);
    AXIDMAStream* s = &d->streams[sid];
    addr = addr % (R_MAX * 4);
    addr >>= 2;
    switch (addr) {
    case R_DMACR:
        // Tail-pointer mode is always on.
        value64 = value | DMACR_TAILPTR_MODE | (s->regs[addr] & DMACR_RESET);
        if ((s->regs[addr] | uint32_t(value64)) & DMACR_RESET) {
            s->regs[addr] = uint32_t(value64);
            stream_reset(s);
        } else {
            s->regs[addr] = uint32_t(value64);
        }
        if ((value & DMACR_RUNSTOP) && !(s->regs[addr] & DMACR_RESET)) {
            s->regs[R_DMASR] &= ~(DMASR_HALTED | DMASR_IDLE);
        }
        // Follows both branches above. After a reset the count becomes 1, whatever threshold was
        // written along with the reset bit.
        stream_reload_complete_cnt(s);
        break;
    case R_DMASR:
        // Writing clears the interrupt bits.
        s->regs[addr] = value & ~DMASR_IRQ_MASK;
        break;
    case R_TAILDESC:
        s->regs[addr] = value;
        // Clearing IDLE lets the loops run. Stream 0 starts within this write, while stream 1
        // waits for its peer to push.
        s->regs[R_DMASR] &= ~DMASR_IDLE;
        if (!sid) {
            stream_process_mem2s(s, d->tx_data_dev, d->tx_control_dev);
        }
        break;
    default: s->regs[addr] = value; break;
    }
    if (sid == 1 && d->notify) {
        // The slot is emptied before the call, because the peer may ask can_push from inside it
        // and register again; clearing afterwards would lose that callback. Any write to stream
        // 1's registers gets here, so the peer has to ask again rather than assume the stream is
        // ready.
        Callback<void()> notify = std::exchange(d->notify, Callback<void()>{});
        notify();
    }
    stream_update_irq(s);
}

constexpr MemoryRegionOps axidma_ops{
    .read = hook<axidma_read>,
    .write = hook<axidma_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void xilinx_axidma_realize(XilinxAXIDMA* s, Error** errp) {
    // The links are weak because the sinks are members of the device they point to.
    object_property_add_link(&s->rx_data_dev, "dma", TYPE_XILINX_AXI_DMA, &s->rx_data_dev.dma,
                             object_property_allow_set_link, OBJ_PROP_LINK_WEAK);
    object_property_add_link(&s->rx_control_dev, "dma", TYPE_XILINX_AXI_DMA, &s->rx_control_dev.dma,
                             object_property_allow_set_link, OBJ_PROP_LINK_WEAK);
    if (!object_property_set_link(&s->rx_data_dev, "dma", s, errp) ||
        !object_property_set_link(&s->rx_control_dev, "dma", s, errp)) {
        return;
    }
    for (int i = 0; i < 2; i++) {
        AXIDMAStream* st = &s->streams[i];
        st->dma = s;
        st->nr = i;
        // The callback keeps a pointer into the streams array, which stays put because it is part
        // of the device.
        st->ptimer.reset(ptimer_init([st] { timer_hit(st); }, 0));
        ptimer_transaction_begin(st->ptimer.get());
        ptimer_set_freq(st->ptimer.get(), s->freqhz);
        ptimer_transaction_commit(st->ptimer.get());
    }
    if (s->dma_mr) {
        address_space_setup(&s->as_own, s->dma_mr, "dma");
        s->as = &s->as_own;
    } else {
        s->as = &system_address_space;
    }
    s->mem2s_bh = main_loop_bh_create({xilinx_axidma_mem2s_resume, s}, "xilinx_axidma_mem2s", &s->mem_reentrancy_guard);
}

void xilinx_axidma_unrealize(XilinxAXIDMA* s) {
    // The bottom half goes first, since its work reads through the address space that is torn down
    // next.
    s->mem2s_bh.reset();
    if (s->as == &s->as_own) {
        address_space_teardown(&s->as_own);
    }
}

void xilinx_axidma_init(XilinxAXIDMA* s) {
    object_initialize_child(s, "axistream-connected-target", &s->rx_data_dev, TYPE_XILINX_AXI_DMA_DATA_STREAM);
    object_initialize_child(s, "axistream-control-connected-target", &s->rx_control_dev,
                            TYPE_XILINX_AXI_DMA_CONTROL_STREAM);
    object_property_add_link(s, "dma", TYPE_MEMORY_REGION, &s->dma_mr, zdev_prop_allow_set_link_before_realize,
                             OBJ_PROP_LINK_STRONG);
    // Interrupt 0 belongs to stream 0 and interrupt 1 to stream 1; boards that wire them by index
    // depend on this order.
    sysbus_init_irq(s, &s->streams[0].irq);
    sysbus_init_irq(s, &s->streams[1].irq);
    memory_region_init_with_ops(&s->iomem, s, &axidma_ops, s, TYPE_XILINX_AXI_DMA, R_MAX * 4 * 2);
    sysbus_init_mmio(s, &s->iomem);
}

// freqhz is the rate of the delay timers. Both stream links may stay unset: the send loop then
// still completes its descriptors and drops the data.
constexpr Property axidma_properties[] = {
    PROPERTY(XilinxAXIDMA, freqhz, "freqhz", 50000000),
    PROPERTY_LINK(XilinxAXIDMA, tx_data_dev, "axistream-connected", TYPE_STREAM_SINK),
    PROPERTY_LINK(XilinxAXIDMA, tx_control_dev, "axistream-control-connected", TYPE_STREAM_SINK),
};

void axidma_class_init(DeviceClass* dc) {
    dc->realize = hook<xilinx_axidma_realize>;
    dc->unrealize = hook<xilinx_axidma_unrealize>;
    dc->reset = hook<xilinx_axidma_reset>;
    device_class_set_props(dc, axidma_properties);
}

// Only the data sink can refuse and call back later; the control sink takes its words at once and
// has no can_push of its own.
void xilinx_axidma_data_stream_class_init(ObjectClass* klass) {
    STREAM_SINK_CLASS(klass)->push = hook<xilinx_axidma_data_stream_push>;
    STREAM_SINK_CLASS(klass)->can_push = hook<xilinx_axidma_data_stream_can_push>;
}

void xilinx_axidma_control_stream_class_init(ObjectClass* klass) {
    STREAM_SINK_CLASS(klass)->push = hook<xilinx_axidma_control_stream_push>;
}

const TypeRegistration<XilinxAXIDMA> axidma_type{{
    .name = TYPE_XILINX_AXI_DMA,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<xilinx_axidma_init>,
    .class_init = hook<axidma_class_init>,
}};

const TypeRegistration<XilinxAXIDMAStreamSink> xilinx_axidma_data_stream_type{{
    .name = TYPE_XILINX_AXI_DMA_DATA_STREAM,
    .parent = TYPE_OBJECT,
    .class_init = hook<xilinx_axidma_data_stream_class_init>,
    .interfaces = {TYPE_STREAM_SINK},
}};

const TypeRegistration<XilinxAXIDMAStreamSink> xilinx_axidma_control_stream_type{{
    .name = TYPE_XILINX_AXI_DMA_CONTROL_STREAM,
    .parent = TYPE_OBJECT,
    .class_init = hook<xilinx_axidma_control_stream_class_init>,
    .interfaces = {TYPE_STREAM_SINK},
}};

}  // namespace
}  // namespace zova
