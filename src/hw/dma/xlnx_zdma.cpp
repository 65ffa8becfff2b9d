// One channel of the ZynqMP generic DMA: memory-to-memory copies from descriptors held in registers (simple
// mode) or chained in guest memory (scatter-gather mode), with write-only and read-only modes, fixed or
// incrementing bursts, per-descriptor interrupts and pause and continue. A transfer starts inside the control
// register write that enables it and goes on from a bottom half once a pass has moved a slice of it.

#include <algorithm>
#include <array>
#include <cstring>

#include "base/async/bottom_half.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/map_budget.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// A write to either control register ends in zdma_run, which loads a source descriptor and has
// zdma_process_descr move it, while zdma_write_dst takes up destination descriptors at its own
// pace as the data fills them. The sizes on the two sides need not match, so dsc_dst keeps its
// remaining size between pieces. ZdmaPass limits how long one call works; state, descr_active and
// the two descriptors hold the position from which the bottom half goes on. A bad descriptor sets
// the error flag, which ends the run, and the interrupt line follows the ISR bits that IMR does
// not mask.
constexpr char TYPE_XLNX_ZDMA[] = "xlnx.zdma";

enum Addr : hwaddr {
    A_ZDMA_ERR_CTRL = 0x000,
    A_ZDMA_CH_ISR = 0x100,
    A_ZDMA_CH_IMR = 0x104,
    A_ZDMA_CH_IEN = 0x108,
    A_ZDMA_CH_IDS = 0x10c,
    A_ZDMA_CH_CTRL0 = 0x110,
    A_ZDMA_CH_CTRL1 = 0x114,
    A_ZDMA_CH_FCI = 0x118,
    A_ZDMA_CH_STATUS = 0x11c,
    A_ZDMA_CH_DATA_ATTR = 0x120,
    A_ZDMA_CH_DSCR_ATTR = 0x124,
    A_ZDMA_CH_SRC_DSCR_WORD0 = 0x128,
    A_ZDMA_CH_SRC_DSCR_WORD1 = 0x12c,
    A_ZDMA_CH_SRC_DSCR_WORD2 = 0x130,
    A_ZDMA_CH_SRC_DSCR_WORD3 = 0x134,
    A_ZDMA_CH_DST_DSCR_WORD0 = 0x138,
    A_ZDMA_CH_DST_DSCR_WORD1 = 0x13c,
    A_ZDMA_CH_DST_DSCR_WORD2 = 0x140,
    A_ZDMA_CH_DST_DSCR_WORD3 = 0x144,
    A_ZDMA_CH_WR_ONLY_WORD0 = 0x148,
    A_ZDMA_CH_WR_ONLY_WORD1 = 0x14c,
    A_ZDMA_CH_WR_ONLY_WORD2 = 0x150,
    A_ZDMA_CH_WR_ONLY_WORD3 = 0x154,
    A_ZDMA_CH_SRC_START_LSB = 0x158,
    A_ZDMA_CH_SRC_START_MSB = 0x15c,
    A_ZDMA_CH_DST_START_LSB = 0x160,
    A_ZDMA_CH_DST_START_MSB = 0x164,
    A_ZDMA_CH_SRC_CUR_PYLD_LSB = 0x168,
    A_ZDMA_CH_SRC_CUR_PYLD_MSB = 0x16c,
    A_ZDMA_CH_DST_CUR_PYLD_LSB = 0x170,
    A_ZDMA_CH_DST_CUR_PYLD_MSB = 0x174,
    A_ZDMA_CH_SRC_CUR_DSCR_LSB = 0x178,
    A_ZDMA_CH_SRC_CUR_DSCR_MSB = 0x17c,
    A_ZDMA_CH_DST_CUR_DSCR_LSB = 0x180,
    A_ZDMA_CH_DST_CUR_DSCR_MSB = 0x184,
    A_ZDMA_CH_TOTAL_BYTE = 0x188,
    A_ZDMA_CH_RATE_CNTL = 0x18c,
    A_ZDMA_CH_IRQ_SRC_ACCT = 0x190,
    A_ZDMA_CH_IRQ_DST_ACCT = 0x194,
    A_ZDMA_CH_DBG0 = 0x198,
    A_ZDMA_CH_DBG1 = 0x19c,
    A_ZDMA_CH_CTRL2 = 0x200,
};
// CTRL2 is the highest register, so this is 0x200 / 4 + 1 = 129 words, including holes such as
// 0x1a0 to 0x1fc that have no register.
constexpr unsigned ZDMA_R_MAX = A_ZDMA_CH_CTRL2 / 4 + 1;

// Interrupt status bits.
constexpr uint32_t ISR_INV_APB = 1u << 0;
constexpr uint32_t ISR_SRC_DSCR_DONE = 1u << 1;
constexpr uint32_t ISR_DST_DSCR_DONE = 1u << 2;
constexpr uint32_t ISR_IRQ_SRC_ACCT_ERR = 1u << 4;
constexpr uint32_t ISR_IRQ_DST_ACCT_ERR = 1u << 5;
constexpr uint32_t ISR_AXI_RD_SRC_DSCR = 1u << 6;
constexpr uint32_t ISR_AXI_RD_DST_DSCR = 1u << 7;
constexpr uint32_t ISR_DMA_DONE = 1u << 10;
constexpr uint32_t ISR_DMA_PAUSE = 1u << 11;

constexpr uint32_t CTRL0_CONT = 1u << 1;
constexpr uint32_t CTRL0_CONT_ADDR = 1u << 2;
constexpr uint32_t CTRL2_EN = 1u << 0;

enum class PtType { REG = 0, MEM = 1 };
enum RwMode : unsigned { RW_MODE_RW = 0, RW_MODE_WO = 1, RW_MODE_RO = 2 };
enum Burst : unsigned { AXI_BURST_FIXED = 0, AXI_BURST_INCR = 1 };
// Acted on once the source descriptor has been moved: CMD_HALT pauses the channel, CMD_STOP
// disables it.
enum Cmd : unsigned { CMD_HALT = 1, CMD_STOP = 2 };

// The values double as the low two bits of STATUS, where 3 stands for an error instead.
enum ZDMAState : uint32_t { DISABLED = 0, ENABLED = 1, PAUSED = 2 };

constexpr uint32_t DSCR_SIZE_MASK = 0x3fffffff;
constexpr uint32_t DSCR_ATTR_TYPE = 1u << 1;  // 1: linked, the next address follows at +16
constexpr uint32_t DSCR_ATTR_INTR = 1u << 2;

constexpr unsigned ZDMA_BUF_SIZE = 2048;
/// A chain in memory that leads back to an earlier descriptor without a stop or pause command would run for
/// ever inside the register write; a run loads at most this many descriptors.
constexpr int ZDMA_MAX_DESCRIPTORS = 65536;
/// What one pass of a run moves, and the pieces it moves it in, before it lets the machine run again: a descriptor
/// can be 1 GiB, moved a bus word at a time in fixed bursts, and a chain 65536 of them. A pass also ends once its
/// writes have changed the memory map often enough. The channel stays enabled meanwhile.
constexpr uint32_t ZDMA_BYTES_PER_PASS = 1u << 20;
// With fixed bursts on a 64-bit bus this limit comes first: 16384 pieces of 8 bytes are 128 KiB.
// Pieces of 2048 bytes reach the byte limit after 512 of them.
constexpr uint32_t ZDMA_PIECES_PER_PASS = 16384;

/// A descriptor: its 64-bit buffer address, its size and its attributes, as four words.
struct XlnxZDMADescr {
    std::array<uint32_t, 4> words{};
    uint64_t addr() const { return words[0] | (uint64_t(words[1]) << 32); }
    void set_addr(uint64_t a) {
        words[0] = uint32_t(a);
        words[1] = uint32_t(a >> 32);
    }
    uint32_t size() const { return words[2] & DSCR_SIZE_MASK; }
    uint32_t attr() const { return words[3]; }
    unsigned cmd() const { return (words[3] >> 3) & 3; }
};

struct XlnxZDMA : SysBusDevice {
    MemoryRegion iomem;
    MemTxAttrs attr = MEMTXATTRS_UNSPECIFIED;
    MemoryRegion* dma_mr = nullptr;
    AddressSpace dma_as;
    IRQ* irq = nullptr;
    // In bits; divided by 8 it is the size of a piece in fixed bursts and in write-only mode.
    uint32_t bus_width = 64;
    // Change it through zdma_set_state, which keeps the STATUS register in step.
    uint32_t state = DISABLED;
    // Set by a descriptor load that fails; cleared by a control write with the enable bit set, or
    // by a reset.
    bool error = false;
    int budget = 0;             ///< Descriptor loads left in this run.
    bool descr_active = false;  ///< The source descriptor is part moved: its size field holds what is left.
    BottomHalfPtr resume_bh;    ///< Goes on with a run that gave up its pass.
    XlnxZDMADescr dsc_src;
    XlnxZDMADescr dsc_dst;
    std::array<uint32_t, ZDMA_R_MAX> regs{};
    std::array<RegisterInfo, ZDMA_R_MAX> regs_info;
    RegisterBlockPtr block;
    std::array<uint8_t, ZDMA_BUF_SIZE> buf{};
};

inline constexpr ObjectCast<XlnxZDMA> XLNX_ZDMA{TYPE_XLNX_ZDMA};

XlnxZDMA* zdma_of(RegisterInfo* reg) { return XLNX_ZDMA(reg->opaque); }
// Gives a reference into the register file without a range check, so addr has to be one of the
// Addr offsets.
uint32_t& zreg(XlnxZDMA* s, hwaddr addr) { return s->regs[addr / 4]; }

// The high word sits in the register right after the low one, so lsb must name the low register of
// a pair.
uint64_t zdma_get_regaddr64(XlnxZDMA* s, hwaddr lsb) { return zreg(s, lsb) | (uint64_t(zreg(s, lsb + 4)) << 32); }
void zdma_put_regaddr64(XlnxZDMA* s, hwaddr lsb, uint64_t addr) {
    zreg(s, lsb) = uint32_t(addr);
    zreg(s, lsb + 4) = uint32_t(addr >> 32);
}

// The line is high while an unmasked ISR bit is set. Code that changes ISR has to see to it that
// this runs afterwards.
void zdma_ch_imr_update_irq(XlnxZDMA* s) {
    zova_set_irq(s->irq, (zreg(s, A_ZDMA_CH_ISR) & ~zreg(s, A_ZDMA_CH_IMR)) != 0);
}

void zdma_set_state(XlnxZDMA* s, uint32_t state) {
    s->state = state;
    uint32_t& status = zreg(s, A_ZDMA_CH_STATUS);
    // The error flag wins over the state, so it has to be up to date before the call.
    status = (status & ~3u) | (s->error ? 3u : state);
}

// Bit 6 of CTRL0 tells descriptors in registers from descriptors in memory. The reset value 0x80
// has it clear, which means registers.
PtType zdma_ptype(XlnxZDMA* s) { return PtType((zreg(s, A_ZDMA_CH_CTRL0) >> 6) & 1); }

void zdma_load_descriptor_reg(XlnxZDMA* s, hwaddr reg, XlnxZDMADescr* descr) {
    for (size_t i = 0; i < 4; i++) {
        descr->words[i] = zreg(s, reg + 4 * i);
    }
}

bool zdma_load_descriptor(XlnxZDMA* s, uint64_t addr, XlnxZDMADescr* descr) {
    // Source and destination loads draw on the same count. After 65536 loads it is 0 and the next
    // load fails, with the descriptor cleared so that no stale address or size remains.
    if (s->budget-- <= 0) {
        log_guest_error("zdma: descriptor chain longer than %d descriptors, stopped\n", ZDMA_MAX_DESCRIPTORS);
        *descr = {};
        s->error = true;
        return false;
    }
    // Descriptors are 16-byte aligned.
    if (addr & 0xf) {
        log_guest_error("zdma: unaligned descriptor at %lx", addr);
        *descr = {};
        s->error = true;
        return false;
    }
    // In guest memory a descriptor has its address at +0, its size at +8 and its attributes at
    // +12, little-endian.
    descr->set_addr(address_space_load_u64_le(&s->dma_as, addr, s->attr));
    descr->words[2] = address_space_load_u32_le(&s->dma_as, addr + 8, s->attr);
    descr->words[3] = address_space_load_u32_le(&s->dma_as, addr + 12, s->attr);
    return true;
}

/// Moves a current-descriptor pointer past its descriptor of attributes `attr`.
void zdma_update_descr_addr(XlnxZDMA* s, uint32_t attr, hwaddr lsb) {
    const uint64_t addr = zdma_get_regaddr64(s, lsb);
    // The pointer must still be on the descriptor that attr came from. From 0x1000 an unlinked
    // descriptor leads to 0x1010, a linked one to the address stored in the 8 bytes at 0x1010.
    const uint64_t next =
        (attr & DSCR_ATTR_TYPE) ? address_space_load_u64_le(&s->dma_as, addr + 16, s->attr) : addr + 16;
    zdma_put_regaddr64(s, lsb, next);
}

bool zdma_load_src_descriptor(XlnxZDMA* s) {
    if (zdma_ptype(s) == PtType::REG) {
        zdma_load_descriptor_reg(s, A_ZDMA_CH_SRC_DSCR_WORD0, &s->dsc_src);
        return true;
    }
    // The source pointer stays on this descriptor while it is moved; zdma_process_descr or a later
    // continue takes it further.
    if (!zdma_load_descriptor(s, zdma_get_regaddr64(s, A_ZDMA_CH_SRC_CUR_DSCR_LSB), &s->dsc_src)) {
        zreg(s, A_ZDMA_CH_ISR) |= ISR_AXI_RD_SRC_DSCR;
        zdma_ch_imr_update_irq(s);
        return false;
    }
    return true;
}

bool zdma_load_dst_descriptor(XlnxZDMA* s) {
    if (zdma_ptype(s) == PtType::REG) {
        zdma_load_descriptor_reg(s, A_ZDMA_CH_DST_DSCR_WORD0, &s->dsc_dst);
        return true;
    }
    if (!zdma_load_descriptor(s, zdma_get_regaddr64(s, A_ZDMA_CH_DST_CUR_DSCR_LSB), &s->dsc_dst)) {
        zreg(s, A_ZDMA_CH_ISR) |= ISR_AXI_RD_DST_DSCR;
        zdma_ch_imr_update_irq(s);
        return false;
    }
    // Unlike the source pointer, this one moves on at once, so it already names the next
    // descriptor while dsc_dst is being filled.
    zdma_update_descr_addr(s, s->dsc_dst.attr(), A_ZDMA_CH_DST_CUR_DSCR_LSB);
    return true;
}

/// Counts an interrupting descriptor in its 8-bit accounting register; a wrap to 0 flags an overflow.
void zdma_account(XlnxZDMA* s, hwaddr acct, uint32_t done_bit, uint32_t wrap_bit) {
    uint32_t& reg = zreg(s, acct);
    // A count of 255 becomes 256, which is cut to 0, and that sets wrap_bit along with done_bit.
    const uint32_t count = ((reg & 0xff) + 1) & 0xff;
    reg = (reg & ~0xffu) | count;
    zreg(s, A_ZDMA_CH_ISR) |= done_bit | (count == 0 ? wrap_bit : 0);
    zdma_ch_imr_update_irq(s);
}

// Spreads the bytes over as many destination descriptors as they need. Take a source of 3000
// bytes, which arrives as 2048 and 952, and destinations of 1000 and 2000. The first call fills
// the 1000, loads the next descriptor and puts 1048 bytes there; the second call finds 952 left in
// dsc_dst and fills them.
void zdma_write_dst(XlnxZDMA* s, const uint8_t* buf, uint32_t len) {
    const PtType ptype = zdma_ptype(s);
    const unsigned rw_mode = (zreg(s, A_ZDMA_CH_CTRL0) >> 4) & 3;
    // The destination's burst type is in bits 12-13, the source's in bits 26-27. The reset value
    // 0x0483d20f has 1, incrementing, in both.
    unsigned burst_type = (zreg(s, A_ZDMA_CH_DATA_ATTR) >> 12) & 3;
    if (ptype == PtType::MEM) {
        burst_type = AXI_BURST_INCR;
    }

    // A failed load leaves the size at 0 and sets error. Without the test of error the loop would
    // go on trying to load for ever.
    while (len && !s->error) {
        uint32_t dst_size = s->dsc_dst.size();
        if (dst_size == 0 && ptype == PtType::MEM) {
            zdma_load_dst_descriptor(s);
            dst_size = s->dsc_dst.size();
            continue;  // a descriptor of size 0 gives way to the next one
        }
        // Register mode has one destination for the whole transfer.
        if (ptype == PtType::REG && rw_mode != RW_MODE_WO) {
            dst_size = len;
        }
        if (dst_size == 0) {
            break;
        }
        uint32_t dlen = std::min(len, dst_size);
        if (burst_type == AXI_BURST_FIXED) {
            // A fixed burst sends one bus word at a time to an address that stays the same, 8
            // bytes for a 64-bit bus.
            dlen = std::min(dlen, s->bus_width / 8);
        }
        address_space_write(&s->dma_as, s->dsc_dst.addr(), s->attr, std::span(buf, dlen));
        if (burst_type == AXI_BURST_INCR) {
            s->dsc_dst.set_addr(s->dsc_dst.addr() + dlen);
        }
        dst_size -= dlen;
        if (dst_size == 0 && (s->dsc_dst.attr() & DSCR_ATTR_INTR)) {
            zdma_account(s, A_ZDMA_CH_IRQ_DST_ACCT, ISR_DST_DSCR_DONE, ISR_IRQ_DST_ACCT_ERR);
        }
        // What is left carries over to the next call; in memory mode a 0 makes that call load the
        // next descriptor.
        s->dsc_dst.words[2] = dst_size;
        len -= dlen;
        buf += dlen;
    }
}

/// What the current pass of a run may still do.
struct ZdmaPass {
    uint32_t bytes = ZDMA_BYTES_PER_PASS;
    uint32_t pieces = ZDMA_PIECES_PER_PASS;
    MemoryMapBudget map;

    bool spent() const { return bytes == 0 || pieces == 0 || map.spent(); }
};

/// Moves the source descriptor, or what an earlier pass left of it; false when the pass ran out first.
bool zdma_process_descr(XlnxZDMA* s, ZdmaPass& pass) {
    const PtType ptype = zdma_ptype(s);
    unsigned rw_mode = (zreg(s, A_ZDMA_CH_CTRL0) >> 4) & 3;
    unsigned burst_type = (zreg(s, A_ZDMA_CH_DATA_ATTR) >> 26) & 3;
    const unsigned width = s->bus_width / 8;

    if (ptype == PtType::MEM) {
        if (rw_mode != RW_MODE_RW) {
            log_guest_error("zDMA: rw-mode=%d but not simple DMA mode.\n", rw_mode);
        }
        if (burst_type != AXI_BURST_INCR) {
            log_guest_error("zDMA: burst_type=%d but not simple DMA mode.\n", burst_type);
        }
        // Chained descriptors are moved as plain incrementing copies whatever the guest selected;
        // the messages above just report the mismatch.
        burst_type = AXI_BURST_INCR;
        rw_mode = RW_MODE_RW;
    }

    uint32_t src_size = s->dsc_src.size();
    // A resumed descriptor takes its size from dsc_src in write-only mode too, as that is where
    // the earlier pass put the rest.
    if (rw_mode == RW_MODE_WO && !s->descr_active) {
        // Write-only mode repeats the data words as many times as the destination takes.
        src_size = s->dsc_dst.size();
    }
    s->descr_active = false;
    while (src_size) {
        if (pass.spent()) {
            // The rest goes into the source's own size field. A 3 MiB descriptor in incrementing
            // bursts moves 1 MiB in a fresh pass and leaves 2 MiB here, with the address in
            // dsc_src already advanced by the same 1 MiB.
            s->dsc_src.words[2] = (s->dsc_src.words[2] & ~DSCR_SIZE_MASK) | src_size;
            s->descr_active = true;
            return false;
        }
        uint32_t len = std::min(src_size, ZDMA_BUF_SIZE);
        if (burst_type == AXI_BURST_FIXED || rw_mode == RW_MODE_WO) {
            len = std::min(len, width);
        }
        if (rw_mode == RW_MODE_WO) {
            // The four data registers are adjacent words and len is at most one bus word, 16 bytes
            // at the widest, so the copy ends within them. A 64-bit bus repeats the first two
            // words.
            std::memcpy(s->buf.data(), &zreg(s, A_ZDMA_CH_WR_ONLY_WORD0), len);
        } else {
            address_space_read_bytes(&s->dma_as, s->dsc_src.addr(), s->attr, std::span(s->buf.data(), len));
            if (burst_type == AXI_BURST_INCR) {
                s->dsc_src.set_addr(s->dsc_src.addr() + len);
            }
        }
        if (rw_mode != RW_MODE_RO) {
            zdma_write_dst(s, s->buf.data(), len);
        }
        zreg(s, A_ZDMA_CH_TOTAL_BYTE) += len;
        src_size -= len;
        // Held at 0, because the last piece may be larger than what the pass has left and the
        // unsigned count would wrap.
        pass.bytes -= std::min(pass.bytes, len);
        pass.pieces--;
    }

    // Set after each source descriptor, not just at the end of a chain; one of size 0 skips the
    // loop and gets here as well.
    zreg(s, A_ZDMA_CH_ISR) |= ISR_DMA_DONE;
    if (s->dsc_src.attr() & DSCR_ATTR_INTR) {
        zdma_account(s, A_ZDMA_CH_IRQ_SRC_ACCT, ISR_SRC_DSCR_DONE, ISR_IRQ_SRC_ACCT_ERR);
    }

    if (ptype == PtType::REG || s->dsc_src.cmd() == CMD_STOP) {
        zreg(s, A_ZDMA_CH_CTRL2) &= ~CTRL2_EN;
        zdma_set_state(s, DISABLED);
    }
    // Returns before the source pointer moves. When the guest continues, zdma_ch_ctrlx_postw
    // either moves it on, by the attributes still held in dsc_src, or goes back to the start
    // addresses.
    if (s->dsc_src.cmd() == CMD_HALT) {
        zdma_set_state(s, PAUSED);
        zreg(s, A_ZDMA_CH_ISR) |= ISR_DMA_PAUSE;
        zreg(s, A_ZDMA_CH_ISR) &= ~ISR_DMA_DONE;
        zdma_ch_imr_update_irq(s);
        return true;
    }
    zdma_update_descr_addr(s, s->dsc_src.attr(), A_ZDMA_CH_SRC_CUR_DSCR_LSB);
    return true;
}

/// Runs the channel while it is enabled, a pass at a time: a run that gives up its pass stays enabled and goes on
/// from the bottom half, where it left off.
void zdma_run(XlnxZDMA* s) {
    ZdmaPass pass;
    while (s->state == ENABLED && !s->error) {
        // Reached with a spent pass when a descriptor ended just as the limit did. Nothing is part
        // moved then, so the resumed run loads the next descriptor.
        if (pass.spent()) {
            bh_schedule(s->resume_bh);
            break;
        }
        // A part-moved descriptor is still in dsc_src. Loading it again would start it from its
        // beginning.
        if (!s->descr_active && !zdma_load_src_descriptor(s)) {
            zdma_set_state(s, DISABLED);
            break;
        }
        if (!zdma_process_descr(s, pass)) {
            bh_schedule(s->resume_bh);
            break;
        }
    }
    if (s->error && s->state == ENABLED) {
        zdma_set_state(s, DISABLED);  // a chain that ends in a bad destination descriptor
    }
    // ISR_DMA_DONE is set without touching the line, so the line is brought up to date here on the
    // way out.
    zdma_ch_imr_update_irq(s);
}

// Goes back to the start addresses and loads the first destination descriptor ahead of the data.
// The source one is left to zdma_run.
void zdma_update_descr_addr_from_start(XlnxZDMA* s) {
    zdma_put_regaddr64(s, A_ZDMA_CH_SRC_CUR_DSCR_LSB, zdma_get_regaddr64(s, A_ZDMA_CH_SRC_START_LSB));
    zdma_put_regaddr64(s, A_ZDMA_CH_DST_CUR_DSCR_LSB, zdma_get_regaddr64(s, A_ZDMA_CH_DST_START_LSB));
    // Has to come before the load below, which draws on it: a channel that has not run yet has a
    // budget of 0, and the load would fail.
    s->budget = ZDMA_MAX_DESCRIPTORS;
    zdma_load_dst_descriptor(s);
}

// Serves writes to both CTRL0 and CTRL2, after the new value is in the register. A start needs a
// disabled channel and the enable bit; a continue needs a paused one with both the enable and the
// continue bit. A continue with the enable bit clear ends the paused transfer.
void zdma_ch_ctrlx_postw(RegisterInfo* reg, uint64_t) {
    XlnxZDMA* s = zdma_of(reg);
    uint32_t& ctrl0 = zreg(s, A_ZDMA_CH_CTRL0);
    if (zreg(s, A_ZDMA_CH_CTRL2) & CTRL2_EN) {
        // Cleared first, because the destination load below may set it again and zdma_run then has
        // to see it and disable the channel.
        s->error = false;
        // A run that is under way goes on; one that starts or continues has a new count of descriptors.
        if (s->state == PAUSED && (ctrl0 & CTRL0_CONT)) {
            if (ctrl0 & CTRL0_CONT_ADDR) {
                zdma_update_descr_addr_from_start(s);
            } else {
                zdma_update_descr_addr(s, s->dsc_src.attr(), A_ZDMA_CH_SRC_CUR_DSCR_LSB);
            }
            // One request ends one pause. Left set, it would end the next pause too, at whatever
            // control write came next.
            ctrl0 &= ~CTRL0_CONT;
            s->budget = ZDMA_MAX_DESCRIPTORS;
            zdma_set_state(s, ENABLED);
        } else if (s->state == DISABLED) {
            zdma_update_descr_addr_from_start(s);
            s->budget = ZDMA_MAX_DESCRIPTORS;
            zdma_set_state(s, ENABLED);
        }
    } else if (s->state == PAUSED && (ctrl0 & CTRL0_CONT)) {
        zdma_set_state(s, DISABLED);
    }
    zdma_run(s);
}

// The written ones have cleared their status bits by now, so the line may have to fall.
void zdma_ch_isr_postw(RegisterInfo* reg, uint64_t) { zdma_ch_imr_update_irq(zdma_of(reg)); }

// The guest cannot write IMR directly: IEN clears mask bits and IDS sets them, and both bring the
// line up to date.
constexpr RegisterAccessInfo zdma_regs_info[] = {
    {.name = "ZDMA_ERR_CTRL", .rsvd = 0xfffffffe, .addr = A_ZDMA_ERR_CTRL},
    {.name = "ZDMA_CH_ISR", .w1c = 0xfff, .rsvd = 0xfffff000, .post_write = zdma_ch_isr_postw, .addr = A_ZDMA_CH_ISR},
    {.name = "ZDMA_CH_IMR", .ro = 0xfff, .reset = 0xfff, .rsvd = 0xfffff000, .addr = A_ZDMA_CH_IMR},
    {.name = "ZDMA_CH_IEN",
     .rsvd = 0xfffff000,
     .pre_write = register_irq_mask_clear<zdma_of, A_ZDMA_CH_IMR, zdma_ch_imr_update_irq>,
     .addr = A_ZDMA_CH_IEN},
    {.name = "ZDMA_CH_IDS",
     .rsvd = 0xfffff000,
     .pre_write = register_irq_mask_set<zdma_of, A_ZDMA_CH_IMR, zdma_ch_imr_update_irq>,
     .addr = A_ZDMA_CH_IDS},
    {.name = "ZDMA_CH_CTRL0",
     .reset = 0x80,
     .rsvd = 0xffffff01,
     .post_write = zdma_ch_ctrlx_postw,
     .addr = A_ZDMA_CH_CTRL0},
    {.name = "ZDMA_CH_CTRL1", .reset = 0x3ff, .rsvd = 0xfffffc00, .addr = A_ZDMA_CH_CTRL1},
    {.name = "ZDMA_CH_FCI", .rsvd = 0xffffffc0, .addr = A_ZDMA_CH_FCI},
    {.name = "ZDMA_CH_STATUS", .ro = 0x3, .rsvd = 0xfffffffc, .addr = A_ZDMA_CH_STATUS},
    {.name = "ZDMA_CH_DATA_ATTR", .reset = 0x0483d20f, .rsvd = 0xf0000000, .addr = A_ZDMA_CH_DATA_ATTR},
    {.name = "ZDMA_CH_DSCR_ATTR", .rsvd = 0xfffffe00, .addr = A_ZDMA_CH_DSCR_ATTR},
    {.name = "ZDMA_CH_SRC_DSCR_WORD0", .addr = A_ZDMA_CH_SRC_DSCR_WORD0},
    {.name = "ZDMA_CH_SRC_DSCR_WORD1", .rsvd = 0xfffe0000, .addr = A_ZDMA_CH_SRC_DSCR_WORD1},
    {.name = "ZDMA_CH_SRC_DSCR_WORD2", .rsvd = 0xc0000000, .addr = A_ZDMA_CH_SRC_DSCR_WORD2},
    {.name = "ZDMA_CH_SRC_DSCR_WORD3", .rsvd = 0xffffffe0, .addr = A_ZDMA_CH_SRC_DSCR_WORD3},
    {.name = "ZDMA_CH_DST_DSCR_WORD0", .addr = A_ZDMA_CH_DST_DSCR_WORD0},
    {.name = "ZDMA_CH_DST_DSCR_WORD1", .rsvd = 0xfffe0000, .addr = A_ZDMA_CH_DST_DSCR_WORD1},
    {.name = "ZDMA_CH_DST_DSCR_WORD2", .rsvd = 0xc0000000, .addr = A_ZDMA_CH_DST_DSCR_WORD2},
    {.name = "ZDMA_CH_DST_DSCR_WORD3", .rsvd = 0xfffffffa, .addr = A_ZDMA_CH_DST_DSCR_WORD3},
    {.name = "ZDMA_CH_WR_ONLY_WORD0", .addr = A_ZDMA_CH_WR_ONLY_WORD0},
    {.name = "ZDMA_CH_WR_ONLY_WORD1", .addr = A_ZDMA_CH_WR_ONLY_WORD1},
    {.name = "ZDMA_CH_WR_ONLY_WORD2", .addr = A_ZDMA_CH_WR_ONLY_WORD2},
    {.name = "ZDMA_CH_WR_ONLY_WORD3", .addr = A_ZDMA_CH_WR_ONLY_WORD3},
    {.name = "ZDMA_CH_SRC_START_LSB", .addr = A_ZDMA_CH_SRC_START_LSB},
    {.name = "ZDMA_CH_SRC_START_MSB", .rsvd = 0xfffe0000, .addr = A_ZDMA_CH_SRC_START_MSB},
    {.name = "ZDMA_CH_DST_START_LSB", .addr = A_ZDMA_CH_DST_START_LSB},
    {.name = "ZDMA_CH_DST_START_MSB", .rsvd = 0xfffe0000, .addr = A_ZDMA_CH_DST_START_MSB},
    {.name = "ZDMA_CH_SRC_CUR_PYLD_LSB", .ro = 0xffffffff, .addr = A_ZDMA_CH_SRC_CUR_PYLD_LSB},
    {.name = "ZDMA_CH_SRC_CUR_PYLD_MSB", .ro = 0x1ffff, .rsvd = 0xfffe0000, .addr = A_ZDMA_CH_SRC_CUR_PYLD_MSB},
    {.name = "ZDMA_CH_DST_CUR_PYLD_LSB", .ro = 0xffffffff, .addr = A_ZDMA_CH_DST_CUR_PYLD_LSB},
    {.name = "ZDMA_CH_DST_CUR_PYLD_MSB", .ro = 0x1ffff, .rsvd = 0xfffe0000, .addr = A_ZDMA_CH_DST_CUR_PYLD_MSB},
    {.name = "ZDMA_CH_SRC_CUR_DSCR_LSB", .ro = 0xffffffff, .addr = A_ZDMA_CH_SRC_CUR_DSCR_LSB},
    {.name = "ZDMA_CH_SRC_CUR_DSCR_MSB", .ro = 0x1ffff, .rsvd = 0xfffe0000, .addr = A_ZDMA_CH_SRC_CUR_DSCR_MSB},
    {.name = "ZDMA_CH_DST_CUR_DSCR_LSB", .ro = 0xffffffff, .addr = A_ZDMA_CH_DST_CUR_DSCR_LSB},
    {.name = "ZDMA_CH_DST_CUR_DSCR_MSB", .ro = 0x1ffff, .rsvd = 0xfffe0000, .addr = A_ZDMA_CH_DST_CUR_DSCR_MSB},
    {.name = "ZDMA_CH_TOTAL_BYTE", .w1c = 0xffffffff, .addr = A_ZDMA_CH_TOTAL_BYTE},
    {.name = "ZDMA_CH_RATE_CNTL", .rsvd = 0xfffff000, .addr = A_ZDMA_CH_RATE_CNTL},
    {.name = "ZDMA_CH_IRQ_SRC_ACCT", .ro = 0xff, .cor = 0xff, .rsvd = 0xffffff00, .addr = A_ZDMA_CH_IRQ_SRC_ACCT},
    {.name = "ZDMA_CH_IRQ_DST_ACCT", .ro = 0xff, .cor = 0xff, .rsvd = 0xffffff00, .addr = A_ZDMA_CH_IRQ_DST_ACCT},
    {.name = "ZDMA_CH_DBG0", .ro = 0x1ff, .reset = 0x100, .rsvd = 0xfffffe00, .addr = A_ZDMA_CH_DBG0},
    {.name = "ZDMA_CH_DBG1", .ro = 0x1ff, .rsvd = 0xfffffe00, .addr = A_ZDMA_CH_DBG1},
    {.name = "ZDMA_CH_CTRL2", .rsvd = 0xfffffffe, .post_write = zdma_ch_ctrlx_postw, .addr = A_ZDMA_CH_CTRL2},
};
static_assert(std::size(zdma_regs_info) == 42);

// The block's own region is not mapped: accesses come through zdma_read and zdma_write, which flag words
// without a register.
uint64_t zdma_read(XlnxZDMA* s, hwaddr addr, unsigned) {
    // The index stays in range because the region ends at ZDMA_R_MAX * 4 bytes, which makes 128
    // the highest one.
    RegisterInfo* reg = &s->regs_info[addr / 4];
    if (!reg->data) {
        log_guest_error("%s: Decode error: read from %lx\n", object_get_canonical_path(s).c_str(), uint64_t(addr));
        zreg(s, A_ZDMA_CH_ISR) |= ISR_INV_APB;
        zdma_ch_imr_update_irq(s);
        return 0;
    }
    return register_read(reg, ~uint64_t(0), TYPE_XLNX_ZDMA, false);
}

void zdma_write(XlnxZDMA* s, hwaddr addr, uint64_t value, unsigned) {
    RegisterInfo* reg = &s->regs_info[addr / 4];
    if (!reg->data) {
        log_guest_error("%s: Decode error: write to %lx=%lx\n", object_get_canonical_path(s).c_str(), uint64_t(addr),
                        value);
        zreg(s, A_ZDMA_CH_ISR) |= ISR_INV_APB;
        zdma_ch_imr_update_irq(s);
        return;
    }
    register_write(reg, value, ~uint64_t(0), TYPE_XLNX_ZDMA, false);
}

constexpr MemoryRegionOps zdma_ops{
    .read = hook<zdma_read>,
    .write = hook<zdma_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void zdma_reset(XlnxZDMA* s) {
    register_reset_all(s->regs_info);
    s->error = false;
    s->descr_active = false;
    // The bottom half exists between realize and unrealize. A pass still pending from before the
    // reset is withdrawn.
    if (s->resume_bh) {
        bh_cancel(s->resume_bh);
    }
    // This writes STATUS and reads error, so it follows the reset of the registers and the
    // clearing of the flag.
    zdma_set_state(s, DISABLED);
    zdma_ch_imr_update_irq(s);
}

void zdma_realize(XlnxZDMA* s, Error** errp) {
    if (!s->dma_mr) {
        error_set_msg(errp, "xlnx.zdma 'dma' link not set");
        return;
    }
    // Write-only mode copies one bus word from the four data registers, so the word must fit in them.
    if (s->bus_width < 8 || s->bus_width > 128 || s->bus_width % 8) {
        error_set_msg(errp, "xlnx.zdma: bus-width %u is not a whole number of bytes from 8 to 128 bits", s->bus_width);
        return;
    }
    address_space_setup(&s->dma_as, s->dma_mr, "zdma-dma");
    s->attr = MEMTXATTRS_UNSPECIFIED;
    s->resume_bh = main_loop_bh_create({zdma_run, s}, "zdma_run", &s->mem_reentrancy_guard);
}

void zdma_unrealize(XlnxZDMA* s) {
    // Dropped before the address space goes, since a pending pass would still use it.
    s->resume_bh.reset();
    address_space_teardown(&s->dma_as);
}

void zdma_init(XlnxZDMA* s) {
    memory_region_init_with_ops(&s->iomem, s, &zdma_ops, s, TYPE_XLNX_ZDMA, ZDMA_R_MAX * 4);
    s->block =
        register_init_block32(s, zdma_regs_info, s->regs_info, s->regs, &register_ops_le32, false, ZDMA_R_MAX * 4);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
}

int zdma_post_load(XlnxZDMA* s, int) {
    // The value comes from the saved stream, and a number above 2 names no ZDMAState.
    if (s->state > PAUSED) {
        return -1;
    }
    // A run saved between two passes goes on.
    if (s->state == ENABLED) {
        // The budget is not saved, so the loaded run gets a full one. The bottom half is scheduled
        // anew to make the next pass happen.
        s->budget = ZDMA_MAX_DESCRIPTORS;
        bh_schedule(s->resume_bh);
    } else {
        s->descr_active = false;
    }
    return 0;
}

/// A source descriptor part moved; a stream without it has none.
bool zdma_pass_needed(XlnxZDMA* s) { return s->descr_active; }

// The flag is enough here: the address and the size that remain travel in dsc_src.words.
constexpr VMStateField zdma_pass_fields[] = {VMSTATE(XlnxZDMA, descr_active)};
constexpr VMStateDescription zdma_pass_vmstate{
    .name = "xlnx.zdma/pass",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<zdma_pass_needed>,
    .fields = zdma_pass_fields,
};
constexpr const VMStateDescription* zdma_subsections[] = {&zdma_pass_vmstate};

constexpr VMStateField zdma_fields[] = {
    VMSTATE(XlnxZDMA, regs),
    VMSTATE(XlnxZDMA, state),
    VMSTATE(XlnxZDMA, dsc_src.words),
    VMSTATE(XlnxZDMA, dsc_dst.words),
};
constexpr VMStateDescription zdma_vmstate{
    .name = TYPE_XLNX_ZDMA,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<zdma_post_load>,
    .fields = zdma_fields,
    .subsections = zdma_subsections,
};

// The width is given in bits. Both properties have to be set before zdma_realize, which rejects a
// missing link and widths that write-only mode cannot serve.
constexpr Property zdma_properties[] = {
    PROPERTY(XlnxZDMA, bus_width, "bus-width", 64u),
    PROPERTY_LINK(XlnxZDMA, dma_mr, "dma", TYPE_MEMORY_REGION),
};

void zdma_class_init(DeviceClass* dc) {
    dc->reset = hook<zdma_reset>;
    dc->realize = hook<zdma_realize>;
    dc->unrealize = hook<zdma_unrealize>;
    dc->vmsd = &zdma_vmstate;
    device_class_set_props(dc, zdma_properties);
}

const TypeRegistration<XlnxZDMA> zdma_type{{
    .name = TYPE_XLNX_ZDMA,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<zdma_init>,
    .class_init = hook<zdma_class_init>,
}};

}  // namespace
}  // namespace zova
