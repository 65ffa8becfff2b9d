// One channel of the Xilinx CSU DMA. A source channel reads guest memory and pushes it to a stream sink, waiting
// while the sink is busy and raising a stream timeout if it stays so; a destination channel is itself a sink and
// writes what it is given into guest memory.

#include "hw/dma/xlnx_csu_dma.h"

#include <algorithm>
#include <vector>

#include "base/async/bottom_half.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/interfaces.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/ptimer.h"
#include "machine/device/register.h"
#include "machine/memory/address_space.h"
#include "machine/memory/map_budget.h"

namespace zova {
namespace {

// Runs one DMA channel from its register block, where a nonzero SIZE means that a transfer is
// under way. Writing SIZE starts it: a source channel loops over bursts, reading memory,
// processing the words, pushing them to the sink and advancing ADDR and SIZE, while a destination
// channel wakes its peer and does the same work in reverse on each push. The loop stops on a
// pause, a refusing sink or a used-up slice, and is entered again from a CTRL write, the sink's
// callback or the bottom half. Completion sets status bits, and the interrupt line is refreshed
// afterwards.
enum Addr : hwaddr {
    A_ADDR = 0x00,
    A_SIZE = 0x04,
    A_STATUS = 0x08,
    A_CTRL = 0x0c,
    A_CRC = 0x10,
    A_INT_STATUS = 0x14,
    A_INT_ENABLE = 0x18,
    A_INT_DISABLE = 0x1c,
    A_INT_MASK = 0x20,
    A_CTRL2 = 0x24,
    A_ADDR_MSB = 0x28,
};
// The last offset 0x28 is word 10, so there are 11 registers in 44 bytes.
constexpr unsigned XLNX_CSU_DMA_R_MAX = A_ADDR_MSB / 4 + 1;

// Lengths are multiples of 4, and bit 0 of the same register is a flag. Writing 0x1001 to a source
// channel means 0x1000 bytes with the last-word flag set.
constexpr uint32_t SIZE_SIZE_MASK = 0x1ffffffc;
constexpr uint32_t SIZE_LAST_WORD = 1u << 0;
constexpr uint32_t STATUS_BUSY = 1u << 0;
constexpr unsigned STATUS_DONE_CNT_SHIFT = 13;
// Three bits that count finished transfers modulo 8.
constexpr uint32_t STATUS_DONE_CNT = 0x7u << STATUS_DONE_CNT_SHIFT;
constexpr uint32_t CTRL_PAUSE_MEM = 1u << 0;
constexpr uint32_t CTRL_PAUSE_STREAM = 1u << 1;
constexpr unsigned CTRL_TIMEOUT_VAL_SHIFT = 10;
constexpr uint32_t CTRL_TIMEOUT_VAL_MASK = 0xfff;
constexpr uint32_t CTRL_AXI_BRST_TYPE = 1u << 22;
constexpr uint32_t CTRL_ENDIANNESS = 1u << 23;
constexpr unsigned CTRL2_TIMEOUT_PRE_SHIFT = 4;
constexpr uint32_t CTRL2_TIMEOUT_PRE_MASK = 0xfff;
constexpr uint32_t CTRL2_TIMEOUT_EN = 1u << 22;
constexpr uint32_t INT_MEM_DONE = 1u << 0;
constexpr uint32_t INT_DONE = 1u << 1;
constexpr uint32_t INT_AXI_BRESP_ERR = 1u << 2;
constexpr uint32_t INT_TIMEOUT_STRM = 1u << 3;
constexpr uint32_t INT_FIFO_OVERFLOW = 1u << 7;
constexpr uint32_t ADDR_MSB_MASK = 0x1ffff;

constexpr uint32_t CSU_DMA_TIMER_FREQ = 400'000'000;
constexpr uint32_t CSU_DMA_BURST = 4096;
/// What a source channel moves before it lets the machine run again; the transfer goes on from a bottom half. A
/// transfer can be 512 MiB, and the words of one that reads a device each take the device's own time.
constexpr uint32_t CSU_DMA_SLICE = 1u << 20;

struct XlnxCSUDMA : SysBusDevice {
    MemoryRegion iomem;
    MemoryRegion* dma_mr = nullptr;
    AddressSpace dma_as;
    IRQ* irq = nullptr;
    Object* tx_dev = nullptr;
    PTimerPtr src_timer;
    uint16_t width = 0;
    bool is_dst = false;
    // Bit 0 of the last SIZE write, kept apart so that the SIZE register holds a pure byte count.
    // It stays false on a destination channel.
    bool r_size_last_word = false;
    bool sending = false;     ///< A source channel's transfer is running.
    bool run_to_end = false;  ///< A borrowed read, whose caller waits for the whole transfer.
    BottomHalfPtr resume_bh;  ///< Goes on with a source transfer that has moved a slice.
    Callback<void()> notify;
    MemTxAttrs attr = MEMTXATTRS_UNSPECIFIED;
    RegisterInfo regs_info[XLNX_CSU_DMA_R_MAX];
    RegisterBlockPtr block;
    uint32_t regs[XLNX_CSU_DMA_R_MAX] = {};
};

constexpr ObjectCast<XlnxCSUDMA> XLNX_CSU_DMA{TYPE_XLNX_CSU_DMA};

XlnxCSUDMA* csu_of(RegisterInfo* reg) { return XLNX_CSU_DMA(reg->opaque); }
// Takes a byte offset and returns a reference, so callers can update a register in place. This
// bypasses the access hooks: no transfer starts and the interrupt line does not move.
uint32_t& creg(XlnxCSUDMA* s, hwaddr addr) { return s->regs[addr / 4]; }

bool xlnx_csu_dma_is_paused(XlnxCSUDMA* s) {
    // A source channel stops on either pause; so does a destination channel.
    return creg(s, A_CTRL) & (CTRL_PAUSE_MEM | CTRL_PAUSE_STREAM);
}

bool xlnx_csu_dma_get_eop(XlnxCSUDMA* s) { return s->r_size_last_word; }

// A mask bit of 1 blocks its interrupt, the opposite of an enable bit. The line follows the level,
// so this must run after a change to either register.
void xlnx_csu_dma_update_irq(XlnxCSUDMA* s) {
    zova_set_irq(s->irq, (creg(s, A_INT_STATUS) & ~creg(s, A_INT_MASK)) != 0);
}

uint64_t xlnx_csu_dma_addr(XlnxCSUDMA* s) { return uint64_t(creg(s, A_ADDR_MSB)) << 32 | creg(s, A_ADDR); }

// Byte swapping, and the running sum of the source's words.
void xlnx_csu_dma_data_process(XlnxCSUDMA* s, uint8_t* buf, uint32_t len) {
    const bool swap = creg(s, A_CTRL) & CTRL_ENDIANNESS;
    // A destination channel keeps no sum, so without swapping it has nothing to do here.
    if (s->is_dst && !swap) {
        return;
    }
    for (uint32_t i = 0; i + 4 <= len; i += 4) {
        uint8_t* b = &buf[i];
        if (!s->is_dst) {
            // Summed before the swap, as a little-endian word and modulo 2^32. The bytes 01 02 03
            // 04 add 0x04030201 and then leave as 04 03 02 01 if swapping is on.
            creg(s, A_CRC) += uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        }
        if (swap) {
            std::swap(b[0], b[3]);
            std::swap(b[1], b[2]);
        }
    }
}

MemTxResult xlnx_csu_dma_rw(XlnxCSUDMA* s, uint8_t* buf, uint32_t len, bool is_write) {
    const uint64_t addr = xlnx_csu_dma_addr(s);
    MemTxResult result = MEMTX_OK;
    // With this bit each beat goes to the same address, as a device FIFO needs. With a width of 4,
    // 10 bytes become accesses of 4, 4 and 2. A width of 0 is raised to 1, or the loop would not
    // move on.
    if (creg(s, A_CTRL) & CTRL_AXI_BRST_TYPE) {
        const uint32_t width = std::max<uint32_t>(s->width, 1);
        for (uint32_t i = 0; i < len && result == MEMTX_OK; i += width) {
            const uint32_t mlen = std::min(len - i, width);
            result = address_space_access(&s->dma_as, addr, s->attr, std::span(buf + i, mlen), is_write);
        }
    } else {
        result = address_space_access(&s->dma_as, addr, s->attr, std::span(buf, len), is_write);
    }
    if (result != MEMTX_OK) {
        if (is_write) {
            log_guest_error("xlnx_csu_dma_write: Bad address %016lx for mem write", addr);
        } else {
            log_guest_error("xlnx_csu_dma_read: Bad address %016lx for mem read", addr);
        }
        // The error is recorded here for both directions, so callers need not raise it themselves.
        creg(s, A_INT_STATUS) |= INT_AXI_BRESP_ERR;
        xlnx_csu_dma_update_irq(s);
    }
    return result;
}

// Does not touch the interrupt line; each path that gets here updates it afterwards. A source
// channel also reports the memory side as done, since its reads have ended too.
void xlnx_csu_dma_done(XlnxCSUDMA* s) {
    creg(s, A_STATUS) &= ~STATUS_BUSY;
    creg(s, A_INT_STATUS) |= INT_DONE;
    if (!s->is_dst) {
        creg(s, A_INT_STATUS) |= INT_MEM_DONE;
    }
    // The count wraps within its field: after 7 the sum is 8, and the mask leaves 0.
    const uint32_t cnt = ((creg(s, A_STATUS) & STATUS_DONE_CNT) >> STATUS_DONE_CNT_SHIFT) + 1;
    creg(s, A_STATUS) = (creg(s, A_STATUS) & ~STATUS_DONE_CNT) | ((cnt << STATUS_DONE_CNT_SHIFT) & STATUS_DONE_CNT);
}

uint32_t xlnx_csu_dma_advance(XlnxCSUDMA* s, uint32_t len) {
    const uint32_t size = creg(s, A_SIZE);
    // Callers must clamp len to the current SIZE, as a larger value would wrap the subtraction
    // below.
    assert(len <= size && "len <= size");
    creg(s, A_SIZE) = size - len;
    if (!(creg(s, A_CTRL) & CTRL_AXI_BRST_TYPE)) {
        // The sum is made in 64 bits so that it carries into the upper register: ADDR 0xfffff000
        // plus 0x1000 gives ADDR 0 and ADDR_MSB 1. In fixed-address mode ADDR stays.
        const uint64_t dst = xlnx_csu_dma_addr(s) + len;
        creg(s, A_ADDR) = uint32_t(dst);
        creg(s, A_ADDR_MSB) = uint32_t(dst >> 32);
    }
    if (creg(s, A_SIZE) == 0) {
        xlnx_csu_dma_done(s);
    }
    return creg(s, A_SIZE);
}

// The source channel's engine, entered from a SIZE or CTRL write, from the sink when it can take
// data again, and from the bottom half. It keeps no position of its own between calls: ADDR and
// SIZE say where to go on.
void xlnx_csu_dma_src_notify(XlnxCSUDMA* s) {
    // What the sink writes to memory can be this channel's registers, and a write there would start the transfer
    // again from within itself. The transfer that runs reads them afresh for each burst and when it stops.
    if (s->sending) {
        return;
    }
    s->sending = true;
    PTimer* timer = s->src_timer.get();
    ptimer_transaction_begin(timer);
    // Data moved: the stream timeout starts over.
    ptimer_stop(timer);
    std::vector<uint8_t> buf;
    // Each question also hands the sink this function as its callback, so a refusal is what
    // arranges the next entry.
    const auto can_push = [s] { return stream_can_push(s->tx_dev, [s] { xlnx_csu_dma_src_notify(s); }); };
    // A slice also ends once its bursts have changed the memory map often enough: each word read from, or pushed
    // into, a device that switches its mapping with every access renders the map anew.
    const MemoryMapBudget budget;
    // The sink is asked last, so the loop does not ask it when there is nothing to send or the
    // channel is paused. moved grows by a full burst even if the sink took less, so a slice is at
    // most 256 bursts.
    for (uint32_t moved = 0; creg(s, A_SIZE) && !xlnx_csu_dma_is_paused(s) && can_push(); moved += CSU_DMA_BURST) {
        // A borrowed read ignores the slice, because its caller looks at SIZE as soon as the call
        // returns.
        if ((moved >= CSU_DMA_SLICE || budget.spent()) && !s->run_to_end) {
            bh_schedule(s->resume_bh);
            break;
        }
        const uint32_t plen = std::min(creg(s, A_SIZE), CSU_DMA_BURST);
        // With the last-word flag, a SIZE of 10000 goes out as 4096, 4096 and 1808 bytes, and only
        // the third burst ends the packet.
        const bool eop = plen == creg(s, A_SIZE) && xlnx_csu_dma_get_eop(s);
        // Zeroed each time, so that a failed read does not hand the sink bytes of the previous
        // burst.
        buf.assign(plen, 0);
        if (xlnx_csu_dma_rw(s, buf.data(), plen, false) == MEMTX_OK) {
            xlnx_csu_dma_data_process(s, buf.data(), plen);
        }
        const size_t pushed = stream_push(s->tx_dev, buf, eop);
        // SIZE is read again because the push may have changed it, and the advance asserts that it
        // is not exceeded.
        xlnx_csu_dma_advance(s, uint32_t(std::min<size_t>(pushed, creg(s, A_SIZE))));
        // A sink that says it can take data but takes none would keep this loop spinning.
        if (!pushed) {
            break;
        }
    }
    // Start the timeout if the sink keeps refusing.
    if ((creg(s, A_CTRL2) & CTRL2_TIMEOUT_EN) && creg(s, A_SIZE) && !can_push()) {
        const uint32_t prescale = (creg(s, A_CTRL2) >> CTRL2_TIMEOUT_PRE_SHIFT) & CTRL2_TIMEOUT_PRE_MASK;
        const uint32_t timeout = (creg(s, A_CTRL) >> CTRL_TIMEOUT_VAL_SHIFT) & CTRL_TIMEOUT_VAL_MASK;
        // The reset values give a prescale of 4095 and a timeout of 4094. That is 400 MHz / 4096,
        // or 97656 Hz, and about 42 ms.
        ptimer_set_freq(timer, CSU_DMA_TIMER_FREQ / (prescale + 1));
        ptimer_set_count(timer, timeout);
        ptimer_run(timer, true);
    }
    ptimer_transaction_commit(timer);
    s->sending = false;
    xlnx_csu_dma_update_irq(s);
}

void xlnx_csu_dma_resume(XlnxCSUDMA* s) {
    // Checked before the call because the engine stops the stream timer before it looks at SIZE or
    // the pause bits. A write since the slice ended may have paused the channel.
    if (creg(s, A_SIZE) && !xlnx_csu_dma_is_paused(s)) {
        xlnx_csu_dma_src_notify(s);
    }
}

void xlnx_csu_dma_src_timeout_hit(XlnxCSUDMA* s) {
    // The enable bit can have been cleared since the timer was started. The timeout is only
    // reported: SIZE stays, and the transfer goes on when the sink calls back.
    if (!(creg(s, A_CTRL2) & CTRL2_TIMEOUT_EN)) {
        return;
    }
    creg(s, A_INT_STATUS) |= INT_TIMEOUT_STRM;
    xlnx_csu_dma_update_irq(s);
}

void xlnx_csu_dma_call_notify(XlnxCSUDMA* s) {
    // The peer that was refused tries again; it stays registered.
    if (s->notify) {
        s->notify();
    }
}

uint64_t addr_pre_write(RegisterInfo*, uint64_t value) { return value & ~uint64_t(3); }

uint64_t size_pre_write(RegisterInfo* reg, uint64_t value) {
    XlnxCSUDMA* s = csu_of(reg);
    // The register still holds the old value in a pre-write hook, so nonzero means an unfinished
    // transfer. The write is logged but still takes effect.
    if (creg(s, A_SIZE) != 0) {
        log_guest_error("size_pre_write: Starting DMA while already running.\n");
    }
    if (!s->is_dst) {
        s->r_size_last_word = value & SIZE_LAST_WORD;
    }
    return value & SIZE_SIZE_MASK;
}

// Puts the flag back into bit 0, which the pre-write hook stripped.
uint64_t size_post_read(RegisterInfo* reg, uint64_t value) { return value | csu_of(reg)->r_size_last_word; }

void size_post_write(RegisterInfo* reg, uint64_t) {
    XlnxCSUDMA* s = csu_of(reg);
    // Set before the test for 0, so that the completion can clear it again.
    creg(s, A_STATUS) |= STATUS_BUSY;
    // A size of 0 is a transfer that is done at once.
    if (creg(s, A_SIZE) == 0) {
        xlnx_csu_dma_done(s);
        xlnx_csu_dma_update_irq(s);
        return;
    }
    if (!s->is_dst) {
        xlnx_csu_dma_src_notify(s);
    } else {
        // SIZE is nonzero now, so a peer that was refused earlier will find the channel ready.
        xlnx_csu_dma_call_notify(s);
    }
}

uint64_t status_pre_write(RegisterInfo*, uint64_t value) { return value & (STATUS_DONE_CNT | STATUS_BUSY); }

void ctrl_post_write(RegisterInfo* reg, uint64_t) {
    XlnxCSUDMA* s = csu_of(reg);
    // This is how a paused transfer goes on. It runs on any CTRL write that leaves both pause bits
    // clear; a source channel with SIZE 0 then moves nothing.
    if (!xlnx_csu_dma_is_paused(s)) {
        if (!s->is_dst) {
            xlnx_csu_dma_src_notify(s);
        } else {
            xlnx_csu_dma_call_notify(s);
        }
    }
}

uint64_t int_status_pre_write(RegisterInfo* reg, uint64_t value) {
    XlnxCSUDMA* s = csu_of(reg);
    // Clearing the done bit takes one from the done count.
    if (value & creg(s, A_INT_STATUS) & INT_DONE) {
        uint32_t cnt = (creg(s, A_STATUS) & STATUS_DONE_CNT) >> STATUS_DONE_CNT_SHIFT;
        cnt = (cnt - 1) & 7;
        creg(s, A_STATUS) = (creg(s, A_STATUS) & ~STATUS_DONE_CNT) | ((cnt << STATUS_DONE_CNT_SHIFT) & STATUS_DONE_CNT);
    }
    // Written ones clear: status 0x3 with a write of 0x2 leaves 0x1.
    return creg(s, A_INT_STATUS) & ~value;
}

void int_status_post_write(RegisterInfo* reg, uint64_t) { xlnx_csu_dma_update_irq(csu_of(reg)); }

// The write acts on INT_MASK and stores 0 in the enable register itself. The interrupt line is
// updated by the post-write hook, after the mask has changed.
uint64_t int_enable_pre_write(RegisterInfo* reg, uint64_t value) {
    XlnxCSUDMA* s = csu_of(reg);
    creg(s, A_INT_MASK) &= ~uint32_t(value);
    return 0;
}

// The counterpart of the enable hook: written ones set mask bits and so block those interrupts.
uint64_t int_disable_pre_write(RegisterInfo* reg, uint64_t value) {
    XlnxCSUDMA* s = csu_of(reg);
    creg(s, A_INT_MASK) |= uint32_t(value);
    return 0;
}

void int_mask_update(RegisterInfo* reg, uint64_t) { xlnx_csu_dma_update_irq(csu_of(reg)); }

// Keeps 17 bits, which makes 49-bit addresses together with ADDR.
uint64_t addr_msb_pre_write(RegisterInfo*, uint64_t value) { return value & ADDR_MSB_MASK; }

// One table for each direction; they differ in the register names and in the reset value of CTRL.
// INT_MASK is read-only to the guest and changes through the enable and disable registers. Its
// reset value 0xff blocks all the interrupts defined above until they are enabled.
template <bool Dst>
constexpr RegisterAccessInfo csu_dma_regs_info[] = {
    {.name = Dst ? "DMA_DST_ADDR" : "DMA_SRC_ADDR", .pre_write = addr_pre_write, .addr = A_ADDR},
    {.name = Dst ? "DMA_DST_SIZE" : "DMA_SRC_SIZE",
     .pre_write = size_pre_write,
     .post_write = size_post_write,
     .post_read = size_post_read,
     .addr = A_SIZE},
    {.name = Dst ? "DMA_DST_STATUS" : "DMA_SRC_STATUS",
     .ro = 0x1fff,
     .w1c = 0xe000,
     .pre_write = status_pre_write,
     .addr = A_STATUS},
    {.name = Dst ? "DMA_DST_CTRL" : "DMA_SRC_CTRL",
     .reset = Dst ? 0x803ffa00 : 0x003ffa00,
     .post_write = ctrl_post_write,
     .addr = A_CTRL},
    {.name = Dst ? "DMA_DST_CRC" : "DMA_SRC_CRC", .addr = A_CRC},
    {.name = Dst ? "DMA_DST_I_STS" : "DMA_SRC_I_STS",
     .pre_write = int_status_pre_write,
     .post_write = int_status_post_write,
     .addr = A_INT_STATUS},
    {.name = Dst ? "DMA_DST_I_EN" : "DMA_SRC_I_EN",
     .pre_write = int_enable_pre_write,
     .post_write = int_mask_update,
     .addr = A_INT_ENABLE},
    {.name = Dst ? "DMA_DST_I_DIS" : "DMA_SRC_I_DIS",
     .pre_write = int_disable_pre_write,
     .post_write = int_mask_update,
     .addr = A_INT_DISABLE},
    {.name = Dst ? "DMA_DST_I_MASK" : "DMA_SRC_I_MASK", .ro = ~uint64_t(0), .reset = 0xff, .addr = A_INT_MASK},
    {.name = Dst ? "DMA_DST_CTRL2" : "DMA_SRC_CTRL2", .reset = 0xfff8, .addr = A_CTRL2},
    {.name = Dst ? "DMA_DST_ADDR_MSB" : "DMA_SRC_ADDR_MSB", .pre_write = addr_msb_pre_write, .addr = A_ADDR_MSB},
};

// The stream sink of a destination channel.

size_t xlnx_csu_dma_stream_push(Object* obj, std::span<const uint8_t> data, bool) {
    XlnxCSUDMA* s = XLNX_CSU_DMA(obj);
    assert(s->is_dst);
    const size_t len = data.size();
    const uint32_t size = creg(s, A_SIZE);
    // A return of 0 tells the pusher that nothing was taken, so it keeps its data.
    if (size == 0 || len == 0) {
        return 0;
    }
    // Only whole words are taken: with SIZE 16 and 10 bytes offered, 8 are written and 8 is
    // returned.
    const uint32_t mlen = uint32_t(std::min<size_t>(size, len)) & ~uint32_t(3);
    // Data that meets a paused channel, or that holds less than a word, is dropped and reported as
    // an overflow. Returning len counts it as taken, so the pusher does not offer it again.
    if (xlnx_csu_dma_is_paused(s) || mlen == 0) {
        log_guest_error("csu-dma: DST channel dropping %zd b of data.\n", len);
        creg(s, A_INT_STATUS) |= INT_FIFO_OVERFLOW;
        xlnx_csu_dma_update_irq(s);
        return len;
    }
    // The pusher's data is const and the swap works in place, so it needs a copy.
    std::vector<uint8_t> buf(data.begin(), data.begin() + mlen);
    xlnx_csu_dma_data_process(s, buf.data(), mlen);
    xlnx_csu_dma_rw(s, buf.data(), mlen, true);
    // The write may have landed on this channel's own registers and cut SIZE short, or ended the transfer.
    if (const uint32_t left = creg(s, A_SIZE)) {
        xlnx_csu_dma_advance(s, std::min(mlen, left));
    }
    xlnx_csu_dma_update_irq(s);
    return mlen;
}

bool xlnx_csu_dma_stream_can_push(Object* obj, Callback<void()> notify) {
    XlnxCSUDMA* s = XLNX_CSU_DMA(obj);
    if (creg(s, A_SIZE) != 0) {
        return true;
    }
    // One slot, replaced by a later refusal and called when SIZE or CTRL is written. The peer must
    // be ready for calls at times when it is not waiting.
    s->notify = notify;
    return false;
}

// Lets another device run a whole read on this channel in one call. ADDR is set directly, but SIZE
// goes through register_write, whose hooks start the transfer.
MemTxResult xlnx_csu_dma_class_read(Object* obj, hwaddr addr, uint32_t len) {
    XlnxCSUDMA* s = XLNX_CSU_DMA(obj);
    creg(s, A_ADDR) = uint32_t(addr);
    creg(s, A_ADDR_MSB) = uint32_t(uint64_t(addr) >> 32);
    s->run_to_end = true;
    register_write(&s->regs_info[A_SIZE / 4], len, ~uint64_t(0), TYPE_XLNX_CSU_DMA, false);
    s->run_to_end = false;
    // SIZE is left above 0 when the sink refused or the channel was paused before the end, and the
    // caller gets an error.
    return creg(s, A_SIZE) == 0 ? MEMTX_OK : MEMTX_ERROR;
}

void xlnx_csu_dma_reset(XlnxCSUDMA* s) {
    register_reset_all(s->regs_info);
    // The bottom half exists only on a realized source channel. Cancelling it keeps a slice from
    // before the reset from going on.
    if (s->resume_bh) {
        bh_cancel(s->resume_bh);
    }
}

void xlnx_csu_dma_realize(XlnxCSUDMA* s, Error** errp) {
    // The links are checked before anything is set up, so a failed realize has nothing to undo.
    if (!s->is_dst && !s->tx_dev) {
        error_set_msg(errp, "zynqmp.csu-dma: Stream not connected");
        return;
    }
    if (!s->dma_mr) {
        error_set_msg(errp, "xlnx.csu_dma 'dma' link not set");
        return;
    }
    address_space_setup(&s->dma_as, s->dma_mr, "csu-dma");
    // The direction picks the table here, so is_dst must have its final value before realize.
    s->block = register_init_block32(s,
                                     s->is_dst ? std::span<const RegisterAccessInfo>(csu_dma_regs_info<true>)
                                               : std::span<const RegisterAccessInfo>(csu_dma_regs_info<false>),
                                     s->regs_info, s->regs, &register_ops_le32, false, XLNX_CSU_DMA_R_MAX * 4);
    memory_region_attach_subregion(&s->iomem, 0, &s->block->mem);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    // Made for both directions because the saved state names it for both, though only a source
    // channel starts it.
    s->src_timer.reset(ptimer_init([s] { xlnx_csu_dma_src_timeout_hit(s); }, 0));
    // A destination channel has no bottom half, so a test of resume_bh elsewhere also tells the
    // direction.
    if (!s->is_dst) {
        s->resume_bh = main_loop_bh_create({xlnx_csu_dma_resume, s}, "xlnx_csu_dma_resume", &s->mem_reentrancy_guard);
    }
    s->attr = MEMTXATTRS_UNSPECIFIED;
    s->r_size_last_word = false;
}

void xlnx_csu_dma_unrealize(XlnxCSUDMA* s) {
    // Dropped before the address space, which a resumed slice would still read from.
    s->resume_bh.reset();
    address_space_teardown(&s->dma_as);
    // The next realize makes the registers again.
    memory_region_del_subregion(&s->iomem, &s->block->mem);
    s->block.reset();
}

/// A transfer that was between two slices goes on.
int xlnx_csu_dma_post_load(XlnxCSUDMA* s, int) {
    // The pending bottom half is not in the saved state, so it is inferred from SIZE and the pause
    // bits. A channel that was waiting for its sink is caught too: the new run asks the sink again
    // and so registers its callback anew.
    if (s->resume_bh && creg(s, A_SIZE) && !xlnx_csu_dma_is_paused(s)) {
        bh_schedule(s->resume_bh);
    }
    return 0;
}

void xlnx_csu_dma_init(XlnxCSUDMA* s) {
    // An empty container of fixed size, so that realize can put the register block into it and
    // unrealize can take it out.
    memory_region_init_container(&s->iomem, s, TYPE_XLNX_CSU_DMA, XLNX_CSU_DMA_R_MAX * 4);
}

// sending and run_to_end are left out because they are set only while a call is running. No burst
// data is saved either, as each burst is read and pushed within one call.
constexpr VMStateField xlnx_csu_dma_fields[] = {
    VMSTATE(XlnxCSUDMA, src_timer).since(1), VMSTATE(XlnxCSUDMA, width), VMSTATE(XlnxCSUDMA, is_dst),
    VMSTATE(XlnxCSUDMA, r_size_last_word),   VMSTATE(XlnxCSUDMA, regs),
};
constexpr VMStateDescription vmstate_xlnx_csu_dma{
    .name = TYPE_XLNX_CSU_DMA,
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<xlnx_csu_dma_post_load>,
    .fields = xlnx_csu_dma_fields,
};

// A channel is a destination unless told otherwise, so a source needs is-dst cleared and a sink
// connected. The width is in bytes and matters only for fixed-address bursts.
constexpr Property xlnx_csu_dma_properties[] = {
    PROPERTY(XlnxCSUDMA, width, "dma-width", 4),
    PROPERTY(XlnxCSUDMA, is_dst, "is-dst", true),
    PROPERTY_LINK(XlnxCSUDMA, tx_dev, "stream-connected-dma", TYPE_STREAM_SINK),
    PROPERTY_LINK(XlnxCSUDMA, dma_mr, "dma", TYPE_MEMORY_REGION),
};

void xlnx_csu_dma_class_init(XlnxCSUDMAClass* xcdc) {
    xcdc->reset = hook<xlnx_csu_dma_reset>;
    xcdc->realize = hook<xlnx_csu_dma_realize>;
    xcdc->unrealize = hook<xlnx_csu_dma_unrealize>;
    xcdc->vmsd = &vmstate_xlnx_csu_dma;
    device_class_set_props(xcdc, xlnx_csu_dma_properties);
    xcdc->read = xlnx_csu_dma_class_read;
    // Source channels get the sink functions too, since there is one class for both directions;
    // the assertion in push catches a source wired as a sink.
    auto* ssc = STREAM_SINK_CLASS(xcdc);
    ssc->push = xlnx_csu_dma_stream_push;
    ssc->can_push = xlnx_csu_dma_stream_can_push;
}

// Registered with its own class type, because the class carries the read function that other
// devices call.
const TypeRegistration<XlnxCSUDMA, XlnxCSUDMAClass> xlnx_csu_dma_type{{
    .name = TYPE_XLNX_CSU_DMA,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<xlnx_csu_dma_init>,
    .class_init = hook<xlnx_csu_dma_class_init>,
    .interfaces = {TYPE_STREAM_SINK},
}};

}  // namespace
}  // namespace zova
