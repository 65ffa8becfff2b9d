// The PL330 DMA controller: a manager and up to eight channel threads run DMA microcode from guest memory. Loads
// and stores wait as beats in a read queue and a write queue, and the data pass through one shared FIFO whose bytes
// carry the tag of the channel that loaded them. The engine runs until no thread can make progress, inside the
// debug-command write that starts it or from a timer that a peripheral request arms.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Two things start a run: a debug command written to a register, and the timer. pl330_exec then
// gives the threads turns on one shared cycle budget. A turn repeats pl330_chan_exec, which runs
// the instruction at the thread's pc and then tries a load beat and a store beat for whichever
// thread is next in line. An instruction that must wait sets stall, which leaves pc alone so that
// the same instruction runs again on the next step. The counters lo_seqn and hi_seqn, common to
// both queues, hold a thread's loads and stores to program order.
constexpr char TYPE_PL330[] = "pl330";

ZOVA_TRACE_EVENT(pl330_fault, "ch: %p, flags: 0x%x");
ZOVA_TRACE_EVENT(pl330_fault_abort, "abort interrupt raised");
ZOVA_TRACE_EVENT(pl330_dmakill, "abort interrupt lowered");
ZOVA_TRACE_EVENT(pl330_dmaend, "DMA ending");
ZOVA_TRACE_EVENT(pl330_dmago, "DMA run");
ZOVA_TRACE_EVENT(pl330_dmald, "channel:%d address:0x%08x size:0x%x num:%d%c");
ZOVA_TRACE_EVENT(pl330_dmast, "channel:%d address:0x%08x size:0x%x num:%d %c");
ZOVA_TRACE_EVENT(pl330_dmalpend, "nf=0x%02x bs=0x%02x lc=0x%02x ch=0x%02x flag=0x%02x");
ZOVA_TRACE_EVENT(pl330_dmalpiter, "loop reiteration");
ZOVA_TRACE_EVENT(pl330_dmalpfallthrough, "loop fallthrough");
ZOVA_TRACE_EVENT(pl330_dmasev_evirq, "event interrupt raised %d");
ZOVA_TRACE_EVENT(pl330_dmasev_event, "event raised %d");
ZOVA_TRACE_EVENT(pl330_dmawfe, "event lowered 0x%x");
ZOVA_TRACE_EVENT(pl330_chan_exec_undef, "undefined instruction");
ZOVA_TRACE_EVENT(pl330_exec_cycle, "PL330 read from memory @0x%08x (size = 0x%08x)");
ZOVA_TRACE_EVENT(pl330_hexdump, " 0x%04x:%s");
ZOVA_TRACE_EVENT(pl330_exec, "");
ZOVA_TRACE_EVENT(pl330_debug_exec, "chan id: 0x%x");
ZOVA_TRACE_EVENT(pl330_debug_exec_stall, "stall of debug instruction not implemented");
ZOVA_TRACE_EVENT(pl330_iomem_read, "addr: 0x%08x data: 0x%08x");
ZOVA_TRACE_EVENT(pl330_iomem_write, "addr: 0x%08x data: 0x%08x");
ZOVA_TRACE_EVENT(pl330_iomem_write_clr, "event interrupt lowered %d");

constexpr int PL330_PERIPH_NUM = 32;
// The widest beat: a burst size field of 7 gives 1 << 7 = 128 bytes. The beat buffers in
// pl330_chan_exec have this size, and pl330_post_load refuses longer queue entries, so the two
// must change together.
constexpr unsigned PL330_MAX_BURST_LEN = 128;
// One opcode byte and five operand bytes, as DMAGO and DMAMOV have. pl330_exec_insn reads an
// instruction into a buffer of this size, so a longer table entry would need a larger value here.
constexpr unsigned PL330_INSN_MAXSIZE = 6;
constexpr unsigned PL330_FIFO_OK = 0;
constexpr unsigned PL330_FIFO_STALL = 1;
// The bytes at the head of the FIFO belong to another thread than the one that asks.
constexpr unsigned PL330_FIFO_ERR = unsigned(-1);
// Marks a free queue entry. As the tag of a search in pl330_queue_find_insn it means the entries
// of whatever thread. Tags are bytes, so realize also caps the number of channels with it.
constexpr uint8_t PL330_UNTAGGED = 0xff;
// How many steps in a row an executing thread may stall on one instruction, while beats still
// move, before it faults as locked up.
constexpr uint32_t PL330_WATCHDOG_LIMIT = 1024;
/// The cycles of a run that a register write or a peripheral request starts: enough for a driver's program to end
/// inside it. A run that spends them all goes on from the timer after a pause of guest time, in runs of a few cycles
/// each, so that a program that never ends runs about thirteen million cycles a second of guest time and cannot take
/// the host for much longer than the guest's clock has run.
constexpr uint32_t PL330_RUN_BUDGET = 1u << 12;
// The budget of a timer run that follows a spent one: 64 cycles every 5000 ns come to 12.8 million
// a second.
constexpr uint32_t PL330_PACED_RUN_BUDGET = 64;
constexpr int64_t PL330_RUN_PAUSE_NS = 5'000;

// The guest reads these numbers in the low four bits of the status registers, and they travel in
// the saved stream, so existing values must stay as they are.
enum PL330ChanState : uint8_t {
    pl330_chan_stopped = 0,
    pl330_chan_executing = 1,
    pl330_chan_cache_miss = 2,
    pl330_chan_updating_pc = 3,
    pl330_chan_waiting_event = 4,
    pl330_chan_at_barrier = 5,
    pl330_chan_queue_busy = 6,
    pl330_chan_waiting_periph = 7,
    pl330_chan_killing = 8,
    pl330_chan_completing = 9,
    pl330_chan_fault_completing = 14,
    pl330_chan_fault = 15,
};

// Fault bits.
constexpr uint32_t PL330_FAULT_UNDEF_INSTR = 1u << 0;
constexpr uint32_t PL330_FAULT_OPERAND_INVALID = 1u << 1;
constexpr uint32_t PL330_FAULT_DMAGO_ERR = 1u << 4;
constexpr uint32_t PL330_FAULT_EVENT_ERR = 1u << 5;
constexpr uint32_t PL330_FAULT_PERIPH_ERR = 1u << 6;
// A store beat was due, but the FIFO held fewer bytes than the beat needs.
constexpr uint32_t PL330_FAULT_FIFOEMPTY_ERR = 1u << 13;
// Added to the other bits when the faulting instruction came from a debug command.
constexpr uint32_t PL330_FAULT_DBG_INSTR = 1u << 30;
// An executing thread ran into the watchdog limit, or a step of it made no progress at all.
constexpr uint32_t PL330_FAULT_LOCKUP_ERR = 1u << 31;

// Channel control register fields.
constexpr uint32_t CCR_SRCINC = 1u << 0;
// The size field is an exponent: 3 stands for beats of 1 << 3 = 8 bytes.
constexpr unsigned CCR_SRC_BS_SHIFT = 1;
constexpr uint32_t CCR_SRC_BS_MASK = 0x7;
// The length field holds the number of beats less one: 0 is one beat, 15 is sixteen.
constexpr unsigned CCR_SRC_BL_SHIFT = 4;
constexpr uint32_t CCR_SRC_BL_MASK = 0xf;
constexpr uint32_t CCR_DSTINC = 1u << 14;
constexpr unsigned CCR_DST_BS_SHIFT = 15;
constexpr uint32_t CCR_DST_BS_MASK = 0x7;
constexpr unsigned CCR_DST_BL_SHIFT = 18;
constexpr uint32_t CCR_DST_BL_MASK = 0xf;

// Register offsets.
enum : hwaddr {
    PL330_REG_DSR = 0x000,
    PL330_REG_DPC = 0x004,
    PL330_REG_INTEN = 0x020,
    PL330_REG_INT_EVENT_RIS = 0x024,
    PL330_REG_INTMIS = 0x028,
    PL330_REG_INTCLR = 0x02c,
    PL330_REG_FSRD = 0x030,
    PL330_REG_FSRC = 0x034,
    PL330_REG_FTRD = 0x038,
    PL330_REG_FTR_BASE = 0x040,
    PL330_REG_CHANCTRL = 0x400,
    PL330_REG_CS_BASE = 0x100,
    PL330_REG_DBGSTATUS = 0xd00,
    PL330_REG_DBGCMD = 0xd04,
    PL330_REG_DBGINST0 = 0xd08,
    PL330_REG_DBGINST1 = 0xd0c,
    PL330_REG_CR0_BASE = 0xe00,
    PL330_REG_PERIPH_ID = 0xfe0,
};

constexpr uint32_t PL330_IOMEM_SIZE = 0x1000;

// Indices into PL330State::cfg, whose six words the guest reads from 0xe00 on. The first three
// here come straight from properties; the CRD word, like cfg[0] and cfg[1], is put together in
// realize.
constexpr uint32_t CFG_BOOT_ADDR = 2;
constexpr uint32_t CFG_INS = 3;
constexpr uint32_t CFG_PNS = 4;
constexpr uint32_t CFG_CRD = 5;

// Read one entry per register word: offset 0xfe8 gives entry 0x8 >> 2 = 2.
constexpr uint8_t pl330_id[] = {0x30, 0x13, 0x24, 0x00, 0x0d, 0xf0, 0x05, 0xb1};

struct PL330State;

// One thread, either a channel or the manager. Source and destination addresses move on when an
// instruction is queued, not when its beats are done, so they run ahead of the memory traffic.
struct PL330Chan {
    uint32_t src = 0;
    uint32_t dst = 0;
    uint32_t pc = 0;
    uint32_t control = 0;
    uint32_t status = 0;
    // The two loop counters, holding the passes still to come after the current one.
    uint32_t lc[2] = {};
    uint32_t fault_type = 0;
    // Stalled steps since the last completed instruction, counted while the state is executing.
    uint32_t watchdog_timer = 0;
    bool ns = false;
    // Set by DMAWFP: 0 for a single request, 1 for a burst. The conditional forms of load, store
    // and loop end compare their low opcode bits with it and do nothing on a mismatch.
    uint8_t request_flag = 0;
    // The event that the last DMAWFE named. It is kept after the wait, so it means a current wait
    // only together with the waiting_event state.
    uint8_t wakeup = 0;
    uint8_t wfp_sbp = 0;
    uint8_t state = 0;
    // Set by an instruction that could not finish. The caller clears it before the instruction
    // runs; while it is set, pc does not move.
    uint8_t stall = 0;
    bool is_manager = false;
    PL330State* parent = nullptr;
    // The thread's index in lo_seqn and hi_seqn, and the mark on its FIFO bytes and queue entries.
    // Channels use their number and the manager uses num_chnls.
    uint8_t tag = 0;
};

// A ring of bytes with a second ring of owner tags beside it. The num bytes from head on are in
// use, wrapping at buf_size; buf and tag must have the same length and be changed at the same
// positions.
struct PL330Fifo {
    std::vector<uint8_t> buf;
    std::vector<uint8_t> tag;
    uint32_t head = 0;
    uint32_t num = 0;
    uint32_t buf_size = 0;
};

// A burst in progress: len bytes per beat, a power of two, and n beats still to do. With inc set,
// addr moves on with each finished beat.
struct PL330QueueEntry {
    uint32_t addr = 0;
    uint32_t len = 0;
    uint8_t n = 0;
    bool inc = false;
    // A store of zeros, which takes nothing from the FIFO.
    bool z = false;
    uint8_t tag = PL330_UNTAGGED;
    // The entry's place in its thread's order over both queues. It may run when it equals the
    // thread's lo_seqn.
    uint8_t seqn = 0;
};

struct PL330Queue {
    PL330State* parent = nullptr;
    std::vector<PL330QueueEntry> queue;
    uint32_t queue_size = 0;
};

// The tables, queues and FIFO are sized once in realize from the properties. Threads and queues
// point back to this object, so it must stay where it is afterwards.
struct PL330State : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq_abort = nullptr;
    std::vector<IRQ*> irq;

    uint32_t cfg[6] = {};
    uint32_t num_chnls = 0;
    uint8_t num_periph = 0;
    uint8_t num_events = 0;
    uint8_t mgr_ns_at_rst = 0;
    uint8_t i_cache_len = 0;
    uint8_t num_i_cache_lines = 0;
    uint8_t data_width = 0;
    uint8_t wr_cap = 0;
    uint8_t wr_q_dep = 0;
    uint8_t rd_cap = 0;
    uint8_t rd_q_dep = 0;
    uint16_t data_buffer_dep = 0;

    PL330Chan manager;
    // Instructions and the run loop hold plain pointers into this vector, so it must not be
    // resized while a thread runs.
    std::vector<PL330Chan> chan;
    PL330Fifo fifo;
    PL330Queue read_queue;
    PL330Queue write_queue;
    // Per thread, the sequence number that may retire next. hi_seqn holds the number that the next
    // queued entry will get; the two are equal when nothing of the thread is outstanding. Both
    // have a slot for the manager after those of the channels.
    std::vector<uint8_t> lo_seqn;
    std::vector<uint8_t> hi_seqn;
    Timer timer;

    // One bit per event. A set bit makes DMASEV raise the interrupt line as well, and stops DMAWFE
    // from waking on that event.
    uint32_t inten = 0;
    uint32_t int_status = 0;
    uint32_t ev_status = 0;
    uint32_t dbg[2] = {};
    uint8_t debug_status = 0;
    // The number of threads in a fault state. The abort line is high while it is not zero, so a
    // change of a thread's state into or out of a fault must adjust it.
    uint8_t num_faulting = 0;
    // The last level of each request input. DMAWFP waits while its entry is not zero.
    uint8_t periph_busy[PL330_PERIPH_NUM] = {};
    /// The thread that the next run starts with (0 the manager, then each channel's number plus one): the one after
    /// the thread that spent the last run's budget, so that a program that never ends leaves the others their turn.
    uint32_t run_first = 0;
    /// The last run spent its budget, and the timer goes on with it at a pace.
    bool paced = false;

    MemoryRegion* mem_mr = nullptr;
    AddressSpace mem_as_own;
    // Points either to the system address space or to mem_as_own; unrealize compares it with the
    // latter to learn whether there is one to tear down.
    AddressSpace* mem_as = nullptr;
};

[[maybe_unused]] constexpr ObjectCast<PL330State> PL330{TYPE_PL330};

// The MFIFO.

void pl330_fifo_init(PL330Fifo* s, uint32_t size) {
    s->buf.assign(size, 0);
    s->tag.assign(size, 0);
    s->buf_size = size;
}

// The free room is computed by subtraction, which cannot wrap because num never exceeds buf_size.
uint32_t pl330_fifo_has_space(const PL330Fifo* s, uint32_t len) { return s->buf_size - s->num >= len; }

// Takes either the whole beat or nothing. The write position wraps: with buf_size 16, head 12 and
// num 3, four bytes go to 15, 0, 1 and 2.
unsigned pl330_fifo_push(PL330Fifo* s, const uint8_t* buf, uint32_t len, uint8_t tag) {
    if (s->buf_size - s->num < len) {
        return PL330_FIFO_STALL;
    }
    for (uint32_t i = 0; i < len; i++) {
        const uint32_t at = (s->head + s->num + i) % s->buf_size;
        s->buf[at] = buf[i];
        s->tag[at] = tag;
    }
    s->num += len;
    return PL330_FIFO_OK;
}

// Takes len bytes from the head, or leaves the FIFO unchanged on a stall or an error. The owner is
// checked on the first byte alone, and the length is checked before the owner, so an empty FIFO
// stalls and its stale tag at head is not looked at.
unsigned pl330_fifo_get(PL330Fifo* s, uint8_t* buf, uint32_t len, uint8_t tag) {
    if (s->num < len) {
        return PL330_FIFO_STALL;
    }
    if (s->tag[s->head] != tag) {
        return PL330_FIFO_ERR;
    }
    for (uint32_t i = 0; i < len; i++) {
        buf[i] = s->buf[(s->head + i) % s->buf_size];
    }
    s->head = (s->head + len) % s->buf_size;
    s->num -= len;
    return PL330_FIFO_OK;
}

void pl330_fifo_reset(PL330Fifo* s) {
    s->head = 0;
    s->num = 0;
}

// Removes every byte of one channel and closes the gaps.
void pl330_fifo_tagged_remove(PL330Fifo* s, uint8_t tag) {
    if (!s->buf_size) {
        return;
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < s->num; i++) {
        const uint32_t from = (s->head + i) % s->buf_size;
        if (s->tag[from] != tag) {
            // Compaction in place works because kept never exceeds i: a byte is written to its own
            // position or to one already read. With tags 0, 1, 0 and channel 0 removed, the middle
            // byte moves to the head and num becomes 1.
            const uint32_t to = (s->head + kept) % s->buf_size;
            s->buf[to] = s->buf[from];
            s->tag[to] = s->tag[from];
            kept++;
        }
    }
    s->num = kept;
}

bool pl330_fifo_has_tag(const PL330Fifo* s, uint8_t tag) {
    for (uint32_t i = 0; i < s->num; i++) {
        if (s->tag[(s->head + i) % s->buf_size] == tag) {
            return true;
        }
    }
    return false;
}

// The read and write queues.

void pl330_queue_reset(PL330Queue* s) {
    // Freeing the tag is enough, since pl330_queue_put_insn overwrites the other fields. The
    // sequence counters are not touched here: a caller that drops entries this way must bring
    // lo_seqn up to hi_seqn itself, as pl330_reset does.
    for (PL330QueueEntry& e : s->queue) {
        e.tag = PL330_UNTAGGED;
    }
}

void pl330_queue_init(PL330Queue* s, uint32_t size, PL330State* parent) {
    s->parent = parent;
    s->queue_size = size;
    s->queue.assign(size, PL330QueueEntry{});
}

PL330QueueEntry* pl330_queue_find_empty(PL330Queue* s) {
    for (PL330QueueEntry& e : s->queue) {
        if (e.tag == PL330_UNTAGGED) {
            return &e;
        }
    }
    return nullptr;
}

// Returns 1 when the queue is full.
int pl330_queue_put_insn(PL330Queue* s, uint32_t addr, uint32_t len, uint8_t n, bool inc, bool z, uint8_t tag) {
    PL330QueueEntry* entry = pl330_queue_find_empty(s);
    if (!entry) {
        return 1;
    }
    entry->tag = tag;
    entry->addr = addr;
    entry->len = len;
    entry->n = n;
    entry->z = z;
    entry->inc = inc;
    // Loads and stores of a thread draw from the same counter. A DMALD that gets 0 and a DMAST
    // that gets 1 thus run in that order, although they wait in different queues. The counters are
    // bytes and wrap, which is harmless because they are compared for equality.
    entry->seqn = s->parent->hi_seqn[tag];
    s->parent->hi_seqn[tag]++;
    return 0;
}

// Retires a finished entry and lets the thread's next one run. The counter must move before the
// tag is cleared, because the tag is its index.
void pl330_queue_remove_insn(PL330Queue* s, PL330QueueEntry* e) {
    s->parent->lo_seqn[e->tag]++;
    e->tag = PL330_UNTAGGED;
}

// Finds the first entry that matches the tag. With check_seqn, entries whose turn has not come are
// passed over; the barriers and DMAEND leave it off, since they ask whether something is
// outstanding at all. A store of zeros matches whatever tag is asked for, so that it can go ahead
// while another channel's data are at the head of the FIFO.
PL330QueueEntry* pl330_queue_find_insn(PL330Queue* s, uint8_t tag, bool check_seqn) {
    for (PL330QueueEntry& e : s->queue) {
        if (e.tag == PL330_UNTAGGED) {
            continue;
        }
        if (check_seqn && e.seqn != s->parent->lo_seqn[e.tag]) {
            continue;
        }
        if (tag == PL330_UNTAGGED || e.tag == tag || e.z) {
            return &e;
        }
    }
    return nullptr;
}

// Frees a thread's entries. Those entries will never retire, so the thread's sequence moves past them: otherwise no
// later entry of the thread would ever be next in turn.
void pl330_queue_remove_tagged(PL330Queue* s, uint8_t tag) {
    for (PL330QueueEntry& e : s->queue) {
        if (e.tag == tag) {
            e.tag = PL330_UNTAGGED;
        }
    }
    s->parent->lo_seqn[tag] = s->parent->hi_seqn[tag];
}

// Threads.

bool pl330_chan_is_faulting(const PL330Chan& ch) {
    return ch.state == pl330_chan_fault || ch.state == pl330_chan_fault_completing;
}

// Puts a thread in the fault state and adds the cause to its fault bits. The first faulting thread
// raises the abort line; DMAKILL takes the thread out again and lowers the line with the last one.
void pl330_fault(PL330Chan* ch, uint32_t flags) {
    trace_pl330_fault(static_cast<void*>(ch), flags);
    ch->fault_type |= flags;
    // A thread that has already faulted collects further bits but must not be counted twice, or
    // the abort line would stay high after it is killed.
    if (ch->state == pl330_chan_fault) {
        return;
    }
    ch->state = pl330_chan_fault;
    ch->parent->num_faulting++;
    if (ch->parent->num_faulting == 1) {
        trace_pl330_fault_abort();
        zova_irq_raise(ch->parent->irq_abort);
    }
}

// Returns true when the thread is left alone by an instruction that only a channel may run.
bool pl330_chan_manager_fault(PL330Chan* ch) {
    if (ch->is_manager) {
        pl330_fault(ch, PL330_FAULT_UNDEF_INSTR);
        return true;
    }
    return false;
}

// Checks a peripheral operand; returns the peripheral, or -1 after faulting the thread.
int pl330_check_periph(PL330Chan* ch, uint8_t arg) {
    // The number is in the upper five bits and the lower three must be zero: 0x18 names peripheral
    // 3, 0x19 is an invalid operand.
    const int periph_id = arg >> 3;
    if ((arg & 7) || periph_id >= ch->parent->num_periph) {
        pl330_fault(ch, PL330_FAULT_OPERAND_INVALID);
        return -1;
    }
    // A non-secure thread may use a peripheral only if its bit is set in the PNS word.
    if (ch->ns && !(ch->parent->cfg[CFG_PNS] & (1u << periph_id))) {
        pl330_fault(ch, PL330_FAULT_PERIPH_ERR);
        return -1;
    }
    return periph_id;
}

void pl330_dmaadxh(PL330Chan* ch, const uint8_t* args, bool ra, bool neg) {
    if (pl330_chan_manager_fault(ch)) {
        return;
    }
    uint32_t im = uint32_t(args[1] << 8) | args[0];
    if (neg) {
        // The negative form fills the upper half with ones: 0xfff0 becomes 0xfffffff0, and adding
        // that modulo 2^32 subtracts 16.
        im = uint32_t(im - 0x10000);
    }
    if (ra) {
        ch->dst += im;
    } else {
        ch->src += im;
    }
}

void pl330_dmaaddh(PL330Chan* ch, uint8_t opcode, const uint8_t* args, int) {
    pl330_dmaadxh(ch, args, opcode & 2, false);
}

void pl330_dmaadnh(PL330Chan* ch, uint8_t opcode, const uint8_t* args, int) {
    pl330_dmaadxh(ch, args, opcode & 2, true);
}

// Ends a thread. A channel stalls here, in the executing state, until its FIFO bytes are stored
// and its queue entries have retired. If the beats can make no progress, for example because
// loaded bytes are left that no store takes, pl330_exec_channel faults it as locked up.
void pl330_dmaend(PL330Chan* ch, uint8_t, const uint8_t*, int) {
    PL330State* s = ch->parent;
    if (ch->state == pl330_chan_executing && !ch->is_manager) {
        // Wait for the channel's loads and stores to finish.
        if (pl330_fifo_has_tag(&s->fifo, ch->tag) || pl330_queue_find_insn(&s->read_queue, ch->tag, false) ||
            pl330_queue_find_insn(&s->write_queue, ch->tag, false)) {
            ch->stall = 1;
            return;
        }
    }
    trace_pl330_dmaend();
    pl330_fifo_tagged_remove(&s->fifo, ch->tag);
    pl330_queue_remove_tagged(&s->read_queue, ch->tag);
    pl330_queue_remove_tagged(&s->write_queue, ch->tag);
    ch->state = pl330_chan_stopped;
}

// Checks the operand and may fault; the state of the request line is not changed.
void pl330_dmaflushp(PL330Chan* ch, uint8_t, const uint8_t* args, int) { pl330_check_periph(ch, args[0]); }

// Starts a channel from the manager. It sets the security state, pc and state of the target;
// addresses, control word and loop counters keep what an earlier program left in them. The channel
// runs its first instruction when its turn comes in pl330_exec.
void pl330_dmago(PL330Chan* ch, uint8_t opcode, const uint8_t* args, int) {
    PL330State* s = ch->parent;
    trace_pl330_dmago();
    if (!ch->is_manager) {
        pl330_fault(ch, PL330_FAULT_UNDEF_INSTR);
        return;
    }
    const uint8_t chan_id = args[0] & 7;
    if ((args[0] >> 3) || chan_id >= s->num_chnls) {
        pl330_fault(ch, PL330_FAULT_OPERAND_INVALID);
        return;
    }
    const bool ns = opcode & 2;
    PL330Chan* target = &s->chan[chan_id];
    // A running or faulted channel cannot be started over; it must end or be killed first.
    if (target->state != pl330_chan_stopped) {
        pl330_fault(ch, PL330_FAULT_OPERAND_INVALID);
        return;
    }
    // A non-secure manager must not start a secure channel.
    if (ch->ns && !ns) {
        pl330_fault(ch, PL330_FAULT_DMAGO_ERR);
        return;
    }
    target->ns = ns;
    target->pc = uint32_t(args[1]) | uint32_t(args[2]) << 8 | uint32_t(args[3]) << 16 | uint32_t(args[4]) << 24;
    target->state = pl330_chan_executing;
}

// Queues a load burst; the bytes arrive later, one beat per step. The low opcode bits choose the
// form: 0 is unconditional, 1 is for a single request and 3 is for a burst request.
void pl330_dmald(PL330Chan* ch, uint8_t opcode, const uint8_t*, int) {
    PL330State* s = ch->parent;
    uint8_t bs = opcode & 3;
    if (bs == 2) {
        pl330_fault(ch, PL330_FAULT_OPERAND_INVALID);
        return;
    }
    if ((bs == 1 && ch->request_flag == 1) || (bs == 3 && ch->request_flag == 0)) {
        // The request does not match: a no-op.
        return;
    }
    uint8_t num;
    // The single form loads one beat, whatever burst length the control word gives.
    if (bs == 1 && ch->request_flag == 0) {
        num = 1;
    } else {
        num = uint8_t(((ch->control >> CCR_SRC_BL_SHIFT) & CCR_SRC_BL_MASK) + 1);
    }
    const uint32_t size = 1u << ((ch->control >> CCR_SRC_BS_SHIFT) & CCR_SRC_BS_MASK);
    const bool inc = ch->control & CCR_SRCINC;
    // A full queue stalls the thread with its address unchanged, so the repeated instruction
    // queues the same burst.
    ch->stall = uint8_t(pl330_queue_put_insn(&s->read_queue, ch->src, size, num, inc, false, ch->tag));
    if (!ch->stall) {
        trace_pl330_dmald(ch->tag, ch->src, size, num, inc ? 'Y' : 'N');
        if (inc) {
            // The first beat of an unaligned burst stops at the next size boundary, so the address
            // moves on by less than size * num. From 0x1003 with four beats of 8 bytes, the beats
            // take 5, 8, 8 and 8 bytes, and the next address is 0x1003 + 29 = 0x1020.
            ch->src += size * num - (ch->src & (size - 1));
        }
    }
}

// After the check this is a plain load: the low bits of opcodes 0x25 and 0x27 are 1 and 3, the
// single and burst forms.
void pl330_dmaldp(PL330Chan* ch, uint8_t opcode, const uint8_t* args, int len) {
    if (pl330_check_periph(ch, args[0]) < 0) {
        return;
    }
    pl330_dmald(ch, opcode, args, len);
}

// The operand is the number of repeats, so a loop that starts with 3 runs its body four times: the
// loop end jumps back at 3, 2 and 1 and falls through at 0.
void pl330_dmalp(PL330Chan* ch, uint8_t opcode, const uint8_t* args, int) { ch->lc[(opcode & 2) >> 1] = args[0]; }

// Jumps back to the loop's body or falls through. A clear nf bit means a loop without a counter,
// which goes back each time; such a program ends its loop through the conditional forms, which
// fall through when the request type does not match.
void pl330_dmalpend(PL330Chan* ch, uint8_t opcode, const uint8_t* args, int) {
    const uint8_t nf = (opcode & 0x10) >> 4;
    const uint8_t bs = opcode & 3;
    const uint8_t lc = (opcode & 4) >> 2;
    trace_pl330_dmalpend(nf, bs, lc, uint8_t(ch->lc[lc]), ch->request_flag);
    if (bs == 2) {
        pl330_fault(ch, PL330_FAULT_OPERAND_INVALID);
        return;
    }
    if ((bs == 1 && ch->request_flag == 1) || (bs == 3 && ch->request_flag == 0)) {
        return;
    }
    // The extra 2 taken from pc cancels the size that pl330_update_pc adds afterwards. At 0x108
    // with an operand of 6, pc becomes 0x100 here and 0x102 after the update.
    if (!nf || ch->lc[lc]) {
        if (nf) {
            ch->lc[lc]--;
        }
        trace_pl330_dmalpiter();
        // The caller adds the instruction's size back.
        ch->pc -= args[0];
        ch->pc -= 2;
    } else {
        trace_pl330_dmalpfallthrough();
    }
}

// Stops a thread at once and drops its data and queued bursts, unlike DMAEND, which waits for
// them. It also ends a fault, which is how the guest gets the abort line lowered.
void pl330_dmakill(PL330Chan* ch, uint8_t, const uint8_t*, int) {
    PL330State* s = ch->parent;
    // The test must come before the state changes below, since it reads the state to decide
    // whether the thread was counted.
    if (pl330_chan_is_faulting(*ch)) {
        ch->fault_type = 0;
        ch->parent->num_faulting--;
        if (ch->parent->num_faulting == 0) {
            trace_pl330_dmakill();
            zova_irq_lower(ch->parent->irq_abort);
        }
    }
    ch->state = pl330_chan_killing;
    pl330_fifo_tagged_remove(&s->fifo, ch->tag);
    pl330_queue_remove_tagged(&s->read_queue, ch->tag);
    pl330_queue_remove_tagged(&s->write_queue, ch->tag);
    ch->state = pl330_chan_stopped;
}

// Loads a thread register with a little-endian word: register 0 is the source address, 1 the
// control word and 2 the destination address. Other numbers are operand faults.
void pl330_dmamov(PL330Chan* ch, uint8_t, const uint8_t* args, int) {
    const uint8_t rd = args[0] & 7;
    const uint32_t im = uint32_t(args[1]) | uint32_t(args[2]) << 8 | uint32_t(args[3]) << 16 | uint32_t(args[4]) << 24;
    if ((args[0] >> 3)) {
        pl330_fault(ch, PL330_FAULT_OPERAND_INVALID);
        return;
    }
    switch (rd) {
    case 0: ch->src = im; break;
    case 1: ch->control = im; break;
    case 2: ch->dst = im; break;
    default: pl330_fault(ch, PL330_FAULT_OPERAND_INVALID); return;
    }
}

void pl330_dmanop(PL330Chan*, uint8_t, const uint8_t*, int) {}

// Holds the thread until its loads have left the read queue. The instruction is run again on each
// step and puts the state back to executing itself. The barrier state keeps the wait from being
// counted by the watchdog or taken for a lockup.
void pl330_dmarmb(PL330Chan* ch, uint8_t, const uint8_t*, int) {
    if (pl330_queue_find_insn(&ch->parent->read_queue, ch->tag, false)) {
        ch->state = pl330_chan_at_barrier;
        ch->stall = 1;
    } else {
        ch->state = pl330_chan_executing;
    }
}

void pl330_dmasev(PL330Chan* ch, uint8_t, const uint8_t* args, int) {
    PL330State* s = ch->parent;
    const uint8_t ev_id = args[0] >> 3;
    if ((args[0] & 7) || ev_id >= s->num_events) {
        pl330_fault(ch, PL330_FAULT_OPERAND_INVALID);
        return;
    }
    // A non-secure thread may signal an event only if its bit is set in the INS word.
    if (ch->ns && !(s->cfg[CFG_INS] & (1u << ev_id))) {
        pl330_fault(ch, PL330_FAULT_EVENT_ERR);
        return;
    }
    if (s->inten & (1u << ev_id)) {
        s->int_status |= 1u << ev_id;
        trace_pl330_dmasev_evirq(ev_id);
        zova_irq_raise(s->irq[ev_id]);
    }
    trace_pl330_dmasev_event(ev_id);
    // The event is recorded even when it also raised an interrupt; the guest sees it in the raw
    // status until it writes the clear register or a DMAWFE consumes it.
    s->ev_status |= 1u << ev_id;
}

// Queues a store burst, the counterpart of pl330_dmald. Nothing checks here that the FIFO has the
// data: a store whose turn comes with too few bytes faults the thread when the beat runs.
void pl330_dmast(PL330Chan* ch, uint8_t opcode, const uint8_t*, int) {
    PL330State* s = ch->parent;
    const uint8_t bs = opcode & 3;
    if (bs == 2) {
        pl330_fault(ch, PL330_FAULT_OPERAND_INVALID);
        return;
    }
    if ((bs == 1 && ch->request_flag == 1) || (bs == 3 && ch->request_flag == 0)) {
        return;
    }
    const uint8_t num = uint8_t(((ch->control >> CCR_DST_BL_SHIFT) & CCR_DST_BL_MASK) + 1);
    const uint32_t size = 1u << ((ch->control >> CCR_DST_BS_SHIFT) & CCR_DST_BS_MASK);
    const bool inc = ch->control & CCR_DSTINC;
    ch->stall = uint8_t(pl330_queue_put_insn(&s->write_queue, ch->dst, size, num, inc, false, ch->tag));
    if (!ch->stall) {
        trace_pl330_dmast(ch->tag, ch->dst, size, num, inc ? 'Y' : 'N');
        if (inc) {
            // The same adjustment as for a load: an unaligned start makes the first beat shorter,
            // and the address ends on a size boundary.
            ch->dst += size * num - (ch->dst & (size - 1));
        }
    }
}

void pl330_dmastp(PL330Chan* ch, uint8_t opcode, const uint8_t* args, int len) {
    if (pl330_check_periph(ch, args[0]) < 0) {
        return;
    }
    pl330_dmast(ch, opcode, args, len);
}

// Queues a store burst with the z flag, so its beats write zeros and need no load before them. It
// still takes a sequence number and waits for the thread's earlier loads and stores.
void pl330_dmastz(PL330Chan* ch, uint8_t, const uint8_t*, int) {
    PL330State* s = ch->parent;
    const uint8_t num = uint8_t(((ch->control >> CCR_DST_BL_SHIFT) & CCR_DST_BL_MASK) + 1);
    const uint32_t size = 1u << ((ch->control >> CCR_DST_BS_SHIFT) & CCR_DST_BS_MASK);
    const bool inc = ch->control & CCR_DSTINC;
    ch->stall = uint8_t(pl330_queue_put_insn(&s->write_queue, ch->dst, size, num, inc, true, ch->tag));
    if (!ch->stall && inc) {
        ch->dst += size * num;
    }
}

// Waits for an event. While it waits the instruction runs again on each step, so the event is
// noticed on the waiting thread's next turn after a DMASEV.
void pl330_dmawfe(PL330Chan* ch, uint8_t, const uint8_t* args, int) {
    PL330State* s = ch->parent;
    const uint8_t ev_id = args[0] >> 3;
    if ((args[0] & 5) || ev_id >= s->num_events) {
        pl330_fault(ch, PL330_FAULT_OPERAND_INVALID);
        return;
    }
    if (ch->ns && !(s->cfg[CFG_INS] & (1u << ev_id))) {
        pl330_fault(ch, PL330_FAULT_EVENT_ERR);
        return;
    }
    ch->wakeup = ev_id;
    ch->state = pl330_chan_waiting_event;
    // Events enabled as interrupts do not wake threads. The state goes back to executing before
    // the scan below, so that the thread does not find itself among the waiters; the last waiter
    // to get here clears the event.
    if (~s->inten & s->ev_status & (1u << ev_id)) {
        ch->state = pl330_chan_executing;
        // The event stays pending while another channel waits for it too.
        for (uint32_t i = 0; i < s->num_chnls; i++) {
            if (s->chan[i].state == pl330_chan_waiting_event && s->chan[i].wakeup == ev_id) {
                return;
            }
        }
        s->ev_status &= ~(1u << ev_id);
        trace_pl330_dmawfe(ev_id);
    } else {
        ch->stall = 1;
    }
}

// Chooses the request type that the conditional instructions test, then waits until the
// peripheral's line is low. The waiting state is no fault: pl330_exec stops once no thread can go
// on, and a change of the line arms the timer for a new run.
void pl330_dmawfp(PL330Chan* ch, uint8_t opcode, const uint8_t* args, int) {
    PL330State* s = ch->parent;
    const int periph_id = pl330_check_periph(ch, args[0]);
    if (periph_id < 0) {
        return;
    }
    switch (opcode & 3) {
    case 0:
        ch->request_flag = 0;
        ch->wfp_sbp = 0;
        break;
    case 1:
        ch->request_flag = 1;
        // The guest reads this value from bit 14 of the channel status on.
        ch->wfp_sbp = 2;
        break;
    case 2:
        ch->request_flag = 1;
        ch->wfp_sbp = 1;
        break;
    default: pl330_fault(ch, PL330_FAULT_OPERAND_INVALID); return;
    }
    if (s->periph_busy[periph_id]) {
        ch->state = pl330_chan_waiting_periph;
        ch->stall = 1;
    } else if (ch->state == pl330_chan_waiting_periph) {
        ch->state = pl330_chan_executing;
    }
}

// Like DMARMB, but waits for the stores.
void pl330_dmawmb(PL330Chan* ch, uint8_t, const uint8_t*, int) {
    if (pl330_queue_find_insn(&ch->parent->write_queue, ch->tag, false)) {
        ch->state = pl330_chan_at_barrier;
        ch->stall = 1;
    } else {
        ch->state = pl330_chan_executing;
    }
}

// An opcode matches when its bits under opmask equal opcode. The size counts the opcode byte, so
// exec gets a len of size - 1.
struct PL330InsnDesc {
    uint8_t opcode;
    uint8_t opmask;
    uint8_t size;
    void (*exec)(PL330Chan*, uint8_t opcode, const uint8_t* args, int len);
};

// Searched in order: DMASTP comes before DMALPEND, whose mask also covers it.
constexpr PL330InsnDesc insn_desc[] = {
    {0x54, 0xfd, 3, pl330_dmaaddh},   {0x5c, 0xfd, 3, pl330_dmaadnh}, {0x00, 0xff, 1, pl330_dmaend},
    {0x35, 0xff, 2, pl330_dmaflushp}, {0xa0, 0xfd, 6, pl330_dmago},   {0x04, 0xfc, 1, pl330_dmald},
    {0x25, 0xfd, 2, pl330_dmaldp},    {0x20, 0xfd, 2, pl330_dmalp},   {0x29, 0xfd, 2, pl330_dmastp},
    {0x28, 0xe8, 2, pl330_dmalpend},  {0x01, 0xff, 1, pl330_dmakill}, {0xbc, 0xff, 6, pl330_dmamov},
    {0x18, 0xff, 1, pl330_dmanop},    {0x12, 0xff, 1, pl330_dmarmb},  {0x34, 0xff, 2, pl330_dmasev},
    {0x08, 0xfc, 1, pl330_dmast},     {0x0c, 0xff, 1, pl330_dmastz},  {0x36, 0xff, 2, pl330_dmawfe},
    {0x30, 0xfc, 2, pl330_dmawfp},    {0x13, 0xff, 1, pl330_dmawmb},
};

// Instructions that a debug command may run.
constexpr PL330InsnDesc debug_insn_desc[] = {
    {0xa0, 0xfd, 6, pl330_dmago},
    {0x01, 0xff, 1, pl330_dmakill},
    {0x34, 0xff, 2, pl330_dmasev},
};

// Reads just the opcode byte at pc and gives the first table entry that matches, or null for an
// undefined instruction.
const PL330InsnDesc* pl330_fetch_insn(PL330Chan* ch) {
    PL330State* s = ch->parent;
    uint8_t opcode = 0;
    address_space_read_bytes(s->mem_as, ch->pc, MEMTXATTRS_UNSPECIFIED, std::span(&opcode, 1));
    for (const PL330InsnDesc& d : insn_desc) {
        if ((opcode & d.opmask) == d.opcode) {
            return &d;
        }
    }
    return nullptr;
}

// Reads the whole instruction, now that its size is known. Instructions are not cached, so a
// program changed by the guest or by a store beat takes effect on the next step.
void pl330_exec_insn(PL330Chan* ch, const PL330InsnDesc* insn) {
    uint8_t buf[PL330_INSN_MAXSIZE] = {};
    address_space_read_bytes(ch->parent->mem_as, ch->pc, MEMTXATTRS_UNSPECIFIED, std::span(buf, insn->size));
    insn->exec(ch, buf[0], &buf[1], insn->size - 1);
}

void pl330_update_pc(PL330Chan* ch, const PL330InsnDesc* insn) { ch->pc += insn->size; }

void pl330_hexdump(const uint8_t* buf, size_t size) {
    // Building the lines is costly, so nothing is formatted unless the trace event is on.
    if (!trace_pl330_hexdump_enabled()) {
        return;
    }
    for (size_t b = 0; b < size; b += 16) {
        std::string line;
        for (size_t i = 0; i < 16 && b + i < size; i++) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%s %02x", (i % 4) == 0 ? " " : "", buf[b + i]);
            line += hex;
        }
        trace_pl330_hexdump(unsigned(b), line.c_str());
    }
}

// One step of a thread: an instruction, one load beat and one store beat. Returns how many of them made progress.
int pl330_chan_exec(PL330Chan* ch) {
    PL330State* s = ch->parent;
    int num_exec = 0;

    // The waiting states run their instruction again to see whether the wait is over. Stopped and
    // faulted threads run none, but a step of theirs still moves beats, which may belong to other
    // threads.
    if (ch->state == pl330_chan_executing || ch->state == pl330_chan_waiting_periph ||
        ch->state == pl330_chan_at_barrier || ch->state == pl330_chan_waiting_event) {
        ch->stall = 0;
        const PL330InsnDesc* insn = pl330_fetch_insn(ch);
        if (!insn) {
            trace_pl330_chan_exec_undef();
            pl330_fault(ch, PL330_FAULT_UNDEF_INSTR);
        } else {
            pl330_exec_insn(ch, insn);
            if (!ch->stall) {
                // After a jump or a completed wait too, pc moves on by the instruction's size; a
                // stall leaves it in place.
                pl330_update_pc(ch, insn);
                ch->watchdog_timer = 0;
                num_exec++;
            } else if (ch->state == pl330_chan_executing) {
                // Reached with a full queue or an unfinished DMAEND. Beats may still count as
                // progress in such a step, so pl330_exec_channel would not notice a thread that
                // stays stuck; the count does.
                ch->watchdog_timer++;
                if (ch->watchdog_timer >= PL330_WATCHDOG_LIMIT) {
                    pl330_fault(ch, PL330_FAULT_LOCKUP_ERR);
                }
            }
        }
    }

    // A load beat.
    PL330QueueEntry* q = pl330_queue_find_insn(&s->read_queue, PL330_UNTAGGED, true);
    if (q && pl330_fifo_has_space(&s->fifo, q->len)) {
        // Bytes up to the next multiple of the beat size: 8 - 3 = 5 for an address of 0x1003 and
        // 8-byte beats. The room check above uses the full size, which is never less.
        const uint32_t len = q->len - (q->addr & (q->len - 1));
        uint8_t buf[PL330_MAX_BURST_LEN];
        address_space_read_bytes(s->mem_as, q->addr, MEMTXATTRS_UNSPECIFIED, std::span(buf, len));
        trace_pl330_exec_cycle(q->addr, len);
        pl330_hexdump(buf, len);
        if (pl330_fifo_push(&s->fifo, buf, len, q->tag) == PL330_FIFO_OK) {
            if (q->inc) {
                q->addr += len;
            }
            q->n--;
            if (!q->n) {
                pl330_queue_remove_insn(&s->read_queue, q);
            }
            num_exec++;
        }
    }

    // A store beat.
    const uint8_t tag = s->fifo.num ? s->fifo.tag[s->fifo.head] : PL330_UNTAGGED;
    // The FIFO is served strictly from its head, so the search asks for the thread that owns the
    // oldest byte. With an empty FIFO the tag is PL330_UNTAGGED, and a store found in turn then
    // has no data coming, because the loads before it have retired.
    q = pl330_queue_find_insn(&s->write_queue, tag, true);
    if (q) {
        const uint32_t len = q->len - (q->addr & (q->len - 1));
        uint8_t buf[PL330_MAX_BURST_LEN];
        unsigned fifo_res;
        if (q->z) {
            std::memset(buf, 0, len);
            fifo_res = PL330_FIFO_OK;
        } else {
            fifo_res = pl330_fifo_get(&s->fifo, buf, len, q->tag);
        }
        if (fifo_res == PL330_FIFO_OK || q->z) {
            address_space_write(s->mem_as, q->addr, MEMTXATTRS_UNSPECIFIED, std::span<const uint8_t>(buf, len));
            trace_pl330_exec_cycle(q->addr, len);
            pl330_hexdump(buf, len);
            if (q->inc) {
                q->addr += len;
            }
            num_exec++;
        } else if (fifo_res == PL330_FIFO_STALL) {
            // The tag after the last channel belongs to the manager, which has no entry in chan.
            pl330_fault(q->tag < s->num_chnls ? &s->chan[q->tag] : &s->manager, PL330_FAULT_FIFOEMPTY_ERR);
        }
        // The beat is counted off after a failure as well, so the entry still leaves the queue in
        // the end.
        q->n--;
        if (!q->n) {
            pl330_queue_remove_insn(&s->write_queue, q);
        }
    }
    return num_exec;
}

// One turn of a thread. A step that made progress costs one unit of the budget, whether it moved
// one or all three of instruction, load and store.
int pl330_exec_channel(PL330Chan* ch, uint32_t* budget) {
    int insr_exec = 0;
    // Run the thread until it stops making progress.
    while (*budget && pl330_chan_exec(ch)) {
        insr_exec++;
        (*budget)--;
    }
    // A thread that could not go on while meant to run is stuck.
    if (*budget && ch->state == pl330_chan_executing) {
        pl330_fault(ch, PL330_FAULT_LOCKUP_ERR);
    }
    return insr_exec;
}

void pl330_exec(PL330State* s, bool from_timer) {
    trace_pl330_exec();
    // A program that makes progress for ever must not hold the caller: after a budget of cycles the rest of the
    // run waits for the timer, a little later in guest time, and starts with the thread after the one that spent it.
    uint32_t budget = from_timer && s->paced ? PL330_PACED_RUN_BUDGET : PL330_RUN_BUDGET;
    const uint32_t threads = s->num_chnls + 1;
    const uint32_t first = s->run_first < threads ? s->run_first : 0;
    int insr_exec;
    // Rounds repeat until one passes without progress, since a thread late in a round may signal
    // an event or free a queue entry that an earlier one waits for.
    do {
        insr_exec = 0;
        for (uint32_t k = 0; k < threads && budget; k++) {
            const uint32_t t = (first + k) % threads;
            insr_exec += pl330_exec_channel(t ? &s->chan[t - 1] : &s->manager, &budget);
            if (!budget) {
                // With eight channels there are nine threads: if channel 7, thread 8, spends the
                // budget, the next run starts at (8 + 1) % 9 = 0, the manager.
                s->run_first = (t + 1) % threads;
            }
        }
    } while (insr_exec && budget);
    s->paced = !budget;
    // When the run ends by itself the timer is left alone, and the engine rests until the next
    // debug command or request change.
    if (!budget) {
        timer_arm_ns(&s->timer, zova_clock_now_ns(ZovaClockType::Virtual) + PL330_RUN_PAUSE_NS);
    } else {
        s->run_first = 0;
    }
}

void pl330_exec_cycle_timer(PL330State* s) { pl330_exec(s, true); }

void pl330_dma_stop_irq(PL330State* s, int irq, int level) {
    if (irq < 0 || irq >= PL330_PERIPH_NUM) {
        return;
    }
    // A repeated level is dropped. A change arms the timer for the current time, so the threads
    // run from the timer callback and not inside the call of the peripheral that drives the line.
    if (s->periph_busy[irq] != level) {
        s->periph_busy[irq] = uint8_t(level);
        timer_arm_ns(&s->timer, zova_clock_now_ns(ZovaClockType::Virtual));
    }
}

// Runs one instruction out of the two debug registers on the manager, or on a channel if bit 0 of
// the first is set. With 0x01a00000 in the first and an address in the second, the opcode is 0xa0
// and the operand 1: the manager's DMAGO starts channel 1 at that address. The thread's pc is not
// moved.
void pl330_debug_exec(PL330State* s) {
    s->debug_status = 1;
    const int chan_id = (s->dbg[0] >> 8) & 0x07;
    uint8_t args[5];
    const uint8_t opcode = uint8_t(s->dbg[0] >> 16);
    args[0] = uint8_t(s->dbg[0] >> 24);
    args[1] = uint8_t(s->dbg[1]);
    args[2] = uint8_t(s->dbg[1] >> 8);
    args[3] = uint8_t(s->dbg[1] >> 16);
    args[4] = uint8_t(s->dbg[1] >> 24);
    trace_pl330_debug_exec(chan_id);
    PL330Chan* ch = &s->manager;
    if (s->dbg[0] & 1) {
        if (uint32_t(chan_id) >= s->num_chnls) {
            // There is no such channel: the command does nothing.
            s->debug_status = 0;
            return;
        }
        ch = &s->chan[size_t(chan_id)];
    }
    const PL330InsnDesc* insn = nullptr;
    for (const PL330InsnDesc& d : debug_insn_desc) {
        if ((opcode & d.opmask) == d.opcode) {
            insn = &d;
            break;
        }
    }
    if (!insn) {
        pl330_fault(ch, PL330_FAULT_UNDEF_INSTR | PL330_FAULT_DBG_INSTR);
        s->debug_status = 0;
        return;
    }
    ch->stall = 0;
    insn->exec(ch, opcode, args, insn->size - 1);
    // The instruction's own fault bits are already set at this point; this marks them as caused by
    // a debug command.
    if (ch->fault_type) {
        ch->fault_type |= PL330_FAULT_DBG_INSTR;
    }
    if (ch->stall) {
        trace_pl330_debug_exec_stall();
        log_unimp("pl330: stall of debug instruction not implemented\n");
    }
    s->debug_status = 0;
}

// Registers.

void pl330_iomem_write(PL330State* s, hwaddr offset, uint64_t value, unsigned) {
    trace_pl330_iomem_write(uint32_t(offset), uint32_t(value));
    switch (offset) {
    case PL330_REG_INTEN: s->inten = uint32_t(value); break;
    case PL330_REG_INTCLR:
        for (uint32_t i = 0; i < s->num_events; i++) {
            // Tests int_status, so the lines must be lowered before the bits are cleared below.
            // Events that are not enabled as interrupts are left pending for DMAWFE.
            if (s->int_status & s->inten & value & (1u << i)) {
                trace_pl330_iomem_write_clr(int(i));
                zova_irq_lower(s->irq[i]);
            }
        }
        s->ev_status &= ~uint32_t(value & s->inten);
        s->int_status &= ~uint32_t(value & s->inten);
        break;
    case PL330_REG_DBGCMD:
        if ((value & 3) == 0) {
            // The command just changes thread state; the run after it does the work, so a short
            // program has finished when the guest's write returns.
            pl330_debug_exec(s);
            pl330_exec(s, false);
        } else {
            log_guest_error("pl330: write of illegal value %u for offset %016lx\n", unsigned(value), uint64_t(offset));
        }
        break;
    case PL330_REG_DBGINST0: s->dbg[0] = uint32_t(value); break;
    case PL330_REG_DBGINST1: s->dbg[1] = uint32_t(value); break;
    default: log_guest_error("pl330: bad write offset %016lx\n", uint64_t(offset)); break;
    }
}

uint32_t pl330_iomem_read_imp(PL330State* s, hwaddr offset) {
    if (offset >= PL330_REG_PERIPH_ID && offset < PL330_REG_PERIPH_ID + 32) {
        return pl330_id[(offset - PL330_REG_PERIPH_ID) >> 2];
    }
    if (offset >= PL330_REG_CR0_BASE && offset < PL330_REG_CR0_BASE + 24) {
        return s->cfg[(offset - PL330_REG_CR0_BASE) >> 2];
    }
    if (offset >= PL330_REG_CHANCTRL && offset < PL330_REG_DBGSTATUS) {
        // Each channel has 0x20 bytes here: offset 0x42c becomes 0x2c, which is channel 1 and its
        // register 0x0c, the first loop counter.
        offset -= PL330_REG_CHANCTRL;
        const hwaddr chan_id = offset >> 5;
        if (chan_id >= s->num_chnls) {
            log_guest_error("pl330: bad read offset %016lx\n", uint64_t(offset));
            return 0;
        }
        const PL330Chan& c = s->chan[chan_id];
        switch (offset & 0x1f) {
        case 0x00: return c.src;
        case 0x04: return c.dst;
        case 0x08: return c.control;
        case 0x0c: return c.lc[0];
        case 0x10: return c.lc[1];
        default: log_guest_error("pl330: bad read offset %016lx\n", uint64_t(offset)); return 0;
        }
    }
    if (offset >= PL330_REG_CS_BASE && offset < PL330_REG_CHANCTRL) {
        // Two words per channel, status and then pc: offset 0x10c becomes 0xc, which is channel 1
        // and its second word.
        offset -= PL330_REG_CS_BASE;
        const hwaddr chan_id = offset >> 3;
        if (chan_id >= s->num_chnls) {
            log_guest_error("pl330: bad read offset %016lx\n", uint64_t(offset));
            return 0;
        }
        const PL330Chan& c = s->chan[chan_id];
        switch ((offset >> 2) & 1) {
        case 0x0: return uint32_t(c.ns) << 21 | uint32_t(c.wfp_sbp) << 14 | uint32_t(c.wakeup) << 4 | c.state;
        default: return c.pc;
        }
    }
    if (offset >= PL330_REG_FTR_BASE && offset < PL330_REG_CS_BASE) {
        offset -= PL330_REG_FTR_BASE;
        const hwaddr chan_id = offset >> 2;
        if (chan_id >= s->num_chnls) {
            log_guest_error("pl330: bad read offset %016lx\n", uint64_t(offset));
            return 0;
        }
        return s->chan[chan_id].fault_type;
    }
    switch (offset) {
    case PL330_REG_DSR:
        return uint32_t(s->manager.ns) << 9 | uint32_t(s->manager.wakeup) << 4 | (s->manager.state & 0xf);
    case PL330_REG_DPC: return s->manager.pc;
    case PL330_REG_INTEN: return s->inten;
    case PL330_REG_INT_EVENT_RIS: return s->ev_status;
    case PL330_REG_INTMIS: return s->int_status;
    case PL330_REG_INTCLR: return 0;
    case PL330_REG_FSRD: return s->manager.state ? 1 : 0;
    case PL330_REG_FSRC: {
        uint32_t res = 0;
        for (uint32_t i = 0; i < s->num_chnls; i++) {
            if (pl330_chan_is_faulting(s->chan[i])) {
                res |= 1u << i;
            }
        }
        return res;
    }
    case PL330_REG_FTRD: return s->manager.fault_type;
    case PL330_REG_DBGSTATUS: return s->debug_status;
    default: log_guest_error("pl330: bad read offset %016lx\n", uint64_t(offset)); return 0;
    }
}

uint64_t pl330_iomem_read(PL330State* s, hwaddr offset, unsigned) {
    const uint32_t ret = pl330_iomem_read_imp(s, offset);
    trace_pl330_iomem_read(uint32_t(offset), ret);
    return ret;
}

constexpr MemoryRegionOps pl330_ops{
    .read = hook<pl330_iomem_read>,
    .write = hook<pl330_iomem_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// Counts afresh from the thread states, for reset and for the check of a loaded state, where the
// running count cannot be relied on.
uint32_t pl330_faulting_threads(const PL330State* s) {
    return uint32_t(pl330_chan_is_faulting(s->manager)) +
           uint32_t(std::count_if(s->chan.begin(), s->chan.end(), pl330_chan_is_faulting));
}

void pl330_reset(PL330State* s) {
    s->inten = 0;
    s->int_status = 0;
    s->ev_status = 0;
    s->debug_status = 0;
    s->manager.ns = s->mgr_ns_at_rst;
    pl330_fifo_reset(&s->fifo);
    pl330_queue_reset(&s->read_queue);
    pl330_queue_reset(&s->write_queue);
    // The queues were just emptied without retiring their entries. Making the counters equal lets
    // the next queued entry be in turn at once.
    s->lo_seqn = s->hi_seqn;
    for (PL330Chan& c : s->chan) {
        c.src = 0;
        c.dst = 0;
        c.pc = 0;
        c.control = 0;
        c.status = 0;
        c.fault_type = 0;
        c.watchdog_timer = 0;
        c.state = pl330_chan_stopped;
        c.stall = 0;
    }
    for (int i = 0; i < s->num_periph && i < PL330_PERIPH_NUM; i++) {
        s->periph_busy[i] = 0;
    }
    // The manager keeps its state, a fault included: it still counts, and the abort line follows what is left, so
    // that killing the manager later lowers the line instead of taking the count below zero.
    s->num_faulting = pl330_faulting_threads(s);
    zova_set_irq(s->irq_abort, s->num_faulting != 0);
    s->run_first = 0;
    s->paced = false;
    // Drops a paced run or a peripheral's wake-up that was still due, so no thread runs until a
    // new command or request.
    timer_cancel(&s->timer);
}

void pl330_realize(PL330State* s, Error** errp) {
    sysbus_init_irq(s, &s->irq_abort);
    memory_region_init_with_ops(&s->iomem, s, &pl330_ops, s, "dma", PL330_IOMEM_SIZE);
    sysbus_init_mmio(s, &s->iomem);

    if (!s->mem_mr) {
        error_set_msg(errp, "'memory' link is not set");
        return;
    }
    timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_NS, [s] { pl330_exec_cycle_timer(s); });

    // Counts are stored less one. The default properties give 0x1 | 7 << 4 | 3 << 12 | 15 << 17 =
    // 0x1e3071.
    s->cfg[0] = (s->mgr_ns_at_rst ? 0x4 : 0) | (s->num_periph ? 0x1 : 0) | ((s->num_chnls - 1) & 0x7) << 4 |
                ((uint32_t(s->num_periph) - 1) & 0x1f) << 12 | ((uint32_t(s->num_events) - 1) & 0x1f) << 17;

    switch (s->i_cache_len) {
    case 4: s->cfg[1] |= 2; break;
    case 8: s->cfg[1] |= 3; break;
    case 16: s->cfg[1] |= 4; break;
    case 32: s->cfg[1] |= 5; break;
    default: error_set_msg(errp, "Bad value for i-cache_len property: %x", s->i_cache_len); return;
    }
    // With the defaults, a line length of 4 gives 2 and eight lines give 7 << 4, so the word is
    // 0x72.
    s->cfg[1] |= ((uint32_t(s->num_i_cache_lines) - 1) << 4) & 0xf0;

    // The channel table, and the manager's tag after the channels' own.
    const uint32_t num_chnls = std::min<uint32_t>(s->num_chnls, PL330_UNTAGGED);
    // Written back so that the operand and register checks against num_chnls match the size of the
    // table.
    s->num_chnls = num_chnls;
    s->chan.assign(num_chnls, PL330Chan{});
    s->lo_seqn.assign(num_chnls + 1, 0);
    s->hi_seqn.assign(num_chnls + 1, 0);
    for (uint32_t i = 0; i < num_chnls; i++) {
        s->chan[i].parent = s;
        s->chan[i].tag = uint8_t(i);
    }
    s->manager.parent = s;
    s->manager.tag = uint8_t(num_chnls);
    s->manager.is_manager = true;

    // The vector must have its final size before the loop, because sysbus_init_irq is given the
    // address of each element.
    s->irq.assign(s->num_events, nullptr);
    for (IRQ*& line : s->irq) {
        sysbus_init_irq(s, &line);
    }
    zdev_init_gpio_in(s, hook<pl330_dma_stop_irq>, PL330_PERIPH_NUM);

    switch (s->data_width) {
    case 32: s->cfg[CFG_CRD] |= 0x2; break;
    case 64: s->cfg[CFG_CRD] |= 0x3; break;
    case 128: s->cfg[CFG_CRD] |= 0x4; break;
    default: error_set_msg(errp, "Bad value for data_width property: %x", s->data_width); return;
    }
    // The defaults give 0x0fff7f73: width code 3, capacities of 8 stored as 7, queue depths of 16
    // stored as 0xf and a buffer depth of 256 stored as 0xff.
    s->cfg[CFG_CRD] |= ((uint32_t(s->wr_cap) - 1) & 0x7) << 4 | ((uint32_t(s->wr_q_dep) - 1) & 0xf) << 8 |
                       ((uint32_t(s->rd_cap) - 1) & 0x7) << 12 | ((uint32_t(s->rd_q_dep) - 1) & 0xf) << 16 |
                       ((uint32_t(s->data_buffer_dep) - 1) & 0x1ff) << 20;

    pl330_queue_init(&s->read_queue, s->rd_q_dep, s);
    pl330_queue_init(&s->write_queue, s->wr_q_dep, s);
    pl330_fifo_init(&s->fifo, uint32_t(s->data_width) / 4 * s->data_buffer_dep);

    // The system memory already has an address space, which is used as it is; another region gets
    // one of its own.
    if (s->mem_mr == get_system_memory_root()) {
        s->mem_as = &system_address_space;
    } else {
        address_space_setup(&s->mem_as_own, s->mem_mr, s->mem_mr->name);
        s->mem_as = &s->mem_as_own;
    }
}

void pl330_unrealize(PL330State* s) {
    timer_cancel(&s->timer);
    if (s->mem_as == &s->mem_as_own) {
        address_space_teardown(&s->mem_as_own);
    }
}

// Refuses a loaded state that would break what the engine relies on without checking: the FIFO's
// position and fill, tags used as indices, beat sizes and the fault count. A negative return
// rejects the load.
int pl330_post_load(PL330State* s, int) {
    // Positions and tags from the stream become indices.
    if (s->fifo.buf_size != s->fifo.buf.size() || s->fifo.head >= std::max<uint32_t>(s->fifo.buf_size, 1) ||
        s->fifo.num > s->fifo.buf_size) {
        return -1;
    }
    for (PL330Queue* q : {&s->read_queue, &s->write_queue}) {
        for (const PL330QueueEntry& e : q->queue) {
            // A tag equal to num_chnls is the manager's and is valid; larger ones would index past
            // lo_seqn and hi_seqn.
            if (e.tag != PL330_UNTAGGED && e.tag > s->num_chnls) {
                return -1;
            }
            // A beat uses len - 1 as an alignment mask, which needs a power of two: 8 & 7 is 0 and
            // passes, 6 & 5 is 4 and is refused.
            if (e.tag != PL330_UNTAGGED && (e.len == 0 || e.len > PL330_MAX_BURST_LEN || (e.len & (e.len - 1)))) {
                return -1;
            }
        }
    }
    for (uint32_t i = 0; i < s->fifo.num; i++) {
        if (s->fifo.tag[(s->fifo.head + i) % s->fifo.buf_size] > s->num_chnls) {
            return -1;
        }
    }
    // The count decides when the abort line rises and falls; it must be that of the faulting threads.
    if (s->num_faulting != pl330_faulting_threads(s)) {
        return -1;
    }
    return 0;
}

constexpr VMStateField pl330_chan_fields[] = {
    VMSTATE(PL330Chan, src),        VMSTATE(PL330Chan, dst),
    VMSTATE(PL330Chan, pc),         VMSTATE(PL330Chan, control),
    VMSTATE(PL330Chan, status),     VMSTATE(PL330Chan, lc),
    VMSTATE(PL330Chan, fault_type), VMSTATE(PL330Chan, watchdog_timer),
    VMSTATE(PL330Chan, ns),         VMSTATE(PL330Chan, request_flag),
    VMSTATE(PL330Chan, wakeup),     VMSTATE(PL330Chan, wfp_sbp),
    VMSTATE(PL330Chan, state),      VMSTATE(PL330Chan, stall),
};
constexpr VMStateDescription vmstate_pl330_chan{
    .name = "pl330_chan",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pl330_chan_fields,
};

// The size is compared instead of loaded, because the buffers were sized from this machine's
// properties.
constexpr VMStateField pl330_fifo_fields[] = {
    VMSTATE(PL330Fifo, buf),
    VMSTATE(PL330Fifo, tag),
    VMSTATE(PL330Fifo, head),
    VMSTATE(PL330Fifo, num),
    VMSTATE_EQUAL(PL330Fifo, buf_size),
};
constexpr VMStateDescription vmstate_pl330_fifo{
    .name = "pl330_chan",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pl330_fifo_fields,
};

constexpr VMStateField pl330_queue_entry_fields[] = {
    VMSTATE(PL330QueueEntry, addr), VMSTATE(PL330QueueEntry, len), VMSTATE(PL330QueueEntry, n),
    VMSTATE(PL330QueueEntry, inc),  VMSTATE(PL330QueueEntry, z),   VMSTATE(PL330QueueEntry, tag),
    VMSTATE(PL330QueueEntry, seqn),
};
constexpr VMStateDescription vmstate_pl330_queue_entry{
    .name = "pl330_queue_entry",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pl330_queue_entry_fields,
};

constexpr VMStateField pl330_queue_fields[] = {
    VMSTATE_STRUCT(PL330Queue, queue, vmstate_pl330_queue_entry),
};
constexpr VMStateDescription vmstate_pl330_queue{
    .name = "pl330_queue",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = pl330_queue_fields,
};

// The parent pointers, tags and configuration words are not saved; realize sets them up again from
// the properties. The timer travels too, so a run that was waiting for it goes on after a load.
constexpr VMStateField pl330_fields[] = {
    VMSTATE_STRUCT(PL330State, manager, vmstate_pl330_chan),
    VMSTATE_STRUCT(PL330State, chan, vmstate_pl330_chan),
    VMSTATE(PL330State, lo_seqn).since(1),
    VMSTATE(PL330State, hi_seqn).since(1),
    VMSTATE_STRUCT(PL330State, fifo, vmstate_pl330_fifo),
    VMSTATE_STRUCT(PL330State, read_queue, vmstate_pl330_queue),
    VMSTATE_STRUCT(PL330State, write_queue, vmstate_pl330_queue),
    VMSTATE(PL330State, timer),
    VMSTATE(PL330State, inten),
    VMSTATE(PL330State, int_status),
    VMSTATE(PL330State, ev_status),
    VMSTATE(PL330State, dbg),
    VMSTATE(PL330State, debug_status),
    VMSTATE(PL330State, num_faulting),
    VMSTATE(PL330State, periph_busy),
};
constexpr VMStateDescription vmstate_pl330{
    .name = "pl330",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = hook<pl330_post_load>,
    .fields = pl330_fields,
};

// The defaults serve as the worked values in realize. A num_periph_req of 0 clears the lowest bit
// of the first configuration word and makes each peripheral operand invalid.
constexpr Property pl330_properties[] = {
    PROPERTY(PL330State, cfg[CFG_BOOT_ADDR], "boot_addr", 0),
    PROPERTY(PL330State, cfg[CFG_INS], "INS", 0),
    PROPERTY(PL330State, cfg[CFG_PNS], "PNS", 0),
    PROPERTY(PL330State, num_chnls, "num_chnls", 8),
    PROPERTY(PL330State, num_periph, "num_periph_req", 4),
    PROPERTY(PL330State, num_events, "num_events", 16),
    PROPERTY(PL330State, mgr_ns_at_rst, "mgr_ns_at_rst", 0),
    PROPERTY(PL330State, i_cache_len, "i-cache_len", 4),
    PROPERTY(PL330State, num_i_cache_lines, "num_i-cache_lines", 8),
    PROPERTY(PL330State, data_width, "data_width", 64),
    PROPERTY(PL330State, wr_cap, "wr_cap", 8),
    PROPERTY(PL330State, wr_q_dep, "wr_q_dep", 16),
    PROPERTY(PL330State, rd_cap, "rd_cap", 8),
    PROPERTY(PL330State, rd_q_dep, "rd_q_dep", 16),
    PROPERTY(PL330State, data_buffer_dep, "data_buffer_dep", 256),
    PROPERTY_LINK(PL330State, mem_mr, "memory", TYPE_MEMORY_REGION),
};

void pl330_class_init(DeviceClass* dc) {
    dc->realize = hook<pl330_realize>;
    dc->unrealize = hook<pl330_unrealize>;
    dc->reset = hook<pl330_reset>;
    device_class_set_props(dc, pl330_properties);
    dc->vmsd = &vmstate_pl330;
}

const TypeRegistration<PL330State> pl330_type{{
    .name = TYPE_PL330,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<pl330_class_init>,
}};

}  // namespace
}  // namespace zova
