// The BCM2835 DMA controller: sixteen channels that walk chains of control blocks in memory and copy 32-bit
// words, in one or two dimensions. A chain starts within the register write that activates it and runs on from a
// bottom half once a pass has moved a slice of it. A block whose transfer information asks for a peripheral's data
// request moves only while that request is up, and goes on from the bottom half when the peripheral raises it.

#include <array>
#include <optional>

#include "base/async/bottom_half.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "hw/dma/bcm2835_dma_channel.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/map_budget.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_BCM2835_DMA[] = "bcm2835-dma";
constexpr int BCM2835_DMA_NCHANS = 16;
/// The peripherals' data request lines, numbered as the transfer information's peripheral map names them.
constexpr int BCM2835_DMA_NDREQS = 32;

enum ChanReg : hwaddr {
    BCM2708_DMA_CS = 0x00,
    BCM2708_DMA_ADDR = 0x04,
    BCM2708_DMA_TI = 0x08,
    BCM2708_DMA_SOURCE_AD = 0x0c,
    BCM2708_DMA_DEST_AD = 0x10,
    BCM2708_DMA_TXFR_LEN = 0x14,
    BCM2708_DMA_STRIDE = 0x18,
    BCM2708_DMA_NEXTCB = 0x1c,
    BCM2708_DMA_DEBUG = 0x20,
};
constexpr hwaddr BCM2708_DMA_INT_STATUS = 0xfe0;
constexpr hwaddr BCM2708_DMA_ENABLE = 0xff0;

constexpr uint32_t BCM2708_DMA_ACTIVE = 1u << 0;
constexpr uint32_t BCM2708_DMA_END = 1u << 1;
constexpr uint32_t BCM2708_DMA_INT = 1u << 2;
constexpr uint32_t BCM2708_DMA_ISPAUSED = 1u << 4;
constexpr uint32_t BCM2708_DMA_RESET = 1u << 31;
constexpr uint32_t BCM2708_DMA_CS_RW_MASK = 0x30ff0001;

constexpr uint32_t BCM2708_DMA_INT_EN = 1u << 0;
constexpr uint32_t BCM2708_DMA_TDMODE = 1u << 1;
constexpr uint32_t BCM2708_DMA_D_INC = 1u << 4;
constexpr uint32_t BCM2708_DMA_D_DREQ = 1u << 6;
constexpr uint32_t BCM2708_DMA_D_IGNORE = 1u << 7;
constexpr uint32_t BCM2708_DMA_S_INC = 1u << 8;
constexpr uint32_t BCM2708_DMA_S_DREQ = 1u << 10;
constexpr uint32_t BCM2708_DMA_S_IGNORE = 1u << 11;
constexpr unsigned BCM2708_DMA_PERMAP_SHIFT = 16;
constexpr uint32_t BCM2708_DMA_PERMAP_MASK = 0x1f;

/// A chain whose next addresses loop never reaches 0; a channel stops after this many blocks in one run.
constexpr int BCM2835_DMA_MAX_BLOCKS = 4096;
/// The words one pass of a channel moves before it lets the machine run again: a block can be 4 GiB, and a chain
/// 4096 of them, all started by one write of CS. A pass also ends once its words have changed the memory map often
/// enough. The channel stays active meanwhile, as it would while a real engine works through its blocks.
constexpr uint32_t BCM2835_DMA_WORDS_PER_PASS = 256 * 1024;

struct BCM2835DMAState : SysBusDevice {
    MemoryRegion iomem0;
    MemoryRegion iomem15;
    MemoryRegion* dma_mr = nullptr;
    AddressSpace dma_as;
    std::array<BCM2835DMAChannel, BCM2835_DMA_NCHANS> chan{};
    uint32_t int_status = 0;
    uint32_t enable = 0;
    uint32_t resuming = 0;                               ///< The channels whose run a bottom half goes on with.
    uint32_t in_block = 0;                               ///< The channels whose control block is loaded and part moved.
    std::array<uint32_t, BCM2835_DMA_NCHANS> row_len{};  ///< The bytes of a row of each loaded block.
    std::array<int, BCM2835_DMA_NCHANS> run_blocks{};    ///< The blocks each channel's run has loaded.
    /// The level of each data request line. A line that no peripheral drives stays up, so that a block paced by it
    /// runs at once; the peripherals that drive theirs set them at their reset and after a load.
    uint32_t dreq = ~0u;
    BottomHalfPtr resume_bh;
};

[[maybe_unused]] inline constexpr ObjectCast<BCM2835DMAState> BCM2835_DMA{TYPE_BCM2835_DMA};

/// The data request that paces the channel's loaded block, if its transfer information asks for one. Request 0 is
/// always up: a block mapped to it runs unpaced.
std::optional<unsigned> bcm2835_dma_paced(const BCM2835DMAChannel& ch) {
    const unsigned dreq = (ch.ti >> BCM2708_DMA_PERMAP_SHIFT) & BCM2708_DMA_PERMAP_MASK;
    if (!(ch.ti & (BCM2708_DMA_S_DREQ | BCM2708_DMA_D_DREQ)) || dreq == 0) {
        return std::nullopt;
    }
    return dreq;
}

/// Whether the channel's loaded block waits for its data request to rise.
bool bcm2835_dma_waits(const BCM2835DMAState* s, unsigned c) {
    const std::optional<unsigned> dreq = bcm2835_dma_paced(s->chan[c]);
    return (s->in_block & (1u << c)) && dreq && !(s->dreq & (1u << *dreq));
}

enum class BlockRun { Done, PassSpent, Waiting };

/// Moves the channel's current block, loading it first unless an earlier pass stopped within it. The registers
/// hold where it is: TXFR_LEN the bytes left of the row and, in two dimensions, the rows after it. A paced block
/// stops before a word while its data request is down; the peripheral's access by the word before may lower it.
BlockRun bcm2835_dma_run_block(BCM2835DMAState* s, unsigned c, uint32_t& words, const MemoryMapBudget& budget) {
    BCM2835DMAChannel& ch = s->chan[c];
    AddressSpace* as = &s->dma_as;
    if (!(s->in_block & (1u << c))) {
        ch.ti = address_space_load_u32_le(as, ch.conblk_ad);
        ch.source_ad = address_space_load_u32_le(as, ch.conblk_ad + 4);
        ch.dest_ad = address_space_load_u32_le(as, ch.conblk_ad + 8);
        ch.txfr_len = address_space_load_u32_le(as, ch.conblk_ad + 12);
        ch.stride = address_space_load_u32_le(as, ch.conblk_ad + 16);
        ch.nextconbk = address_space_load_u32_le(as, ch.conblk_ad + 20);
        s->row_len[c] = (ch.ti & BCM2708_DMA_TDMODE) ? ch.txfr_len & 0xffff : ch.txfr_len;
        s->in_block |= 1u << c;
    }

    const std::optional<unsigned> dreq = bcm2835_dma_paced(ch);
    const bool two_d = ch.ti & BCM2708_DMA_TDMODE;
    uint32_t rows_after = two_d ? (ch.txfr_len >> 16) & 0x3fff : 0;
    uint32_t xlen = two_d ? ch.txfr_len & 0xffff : ch.txfr_len;
    const int32_t src_stride = two_d ? int16_t(ch.stride & 0xffff) : 0;
    const int32_t dst_stride = two_d ? int16_t(ch.stride >> 16) : 0;
    for (;;) {
        // A length that is not a multiple of 4 ends with one more whole word.
        while (xlen != 0) {
            if (dreq && !(s->dreq & (1u << *dreq))) {
                return BlockRun::Waiting;
            }
            if (words == 0 || budget.spent()) {
                return BlockRun::PassSpent;
            }
            words--;
            const uint32_t data = (ch.ti & BCM2708_DMA_S_IGNORE) ? 0 : address_space_load_u32_le(as, ch.source_ad);
            if (ch.ti & BCM2708_DMA_S_INC) {
                ch.source_ad += 4;
            }
            if (!(ch.ti & BCM2708_DMA_D_IGNORE)) {
                address_space_store_u32_le(as, ch.dest_ad, data);
            }
            if (ch.ti & BCM2708_DMA_D_INC) {
                ch.dest_ad += 4;
            }
            xlen = xlen > 4 ? xlen - 4 : 0;
            ch.txfr_len = two_d ? (rows_after << 16) | xlen : xlen;
        }
        if (rows_after == 0) {
            break;
        }
        ch.source_ad += uint32_t(src_stride);
        ch.dest_ad += uint32_t(dst_stride);
        rows_after--;
        xlen = s->row_len[c];
        // Rows of no bytes leave the length as the block gave it.
        if (xlen != 0) {
            ch.txfr_len = (rows_after << 16) | xlen;
        }
    }

    s->in_block &= ~(1u << c);
    ch.cs |= BCM2708_DMA_END;
    if (ch.ti & BCM2708_DMA_INT_EN) {
        ch.cs |= BCM2708_DMA_INT;
        s->int_status |= 1u << c;
        zova_set_irq(ch.irq, 1);
    }
    ch.conblk_ad = ch.nextconbk;
    return BlockRun::Done;
}

void bcm2835_dma_update(BCM2835DMAState* s, unsigned c) {
    BCM2835DMAChannel& ch = s->chan[c];
    uint32_t words = BCM2835_DMA_WORDS_PER_PASS;
    const MemoryMapBudget budget;
    s->resuming &= ~(1u << c);
    while ((s->enable & (1u << c)) && ((s->in_block & (1u << c)) || ch.conblk_ad != 0)) {
        if (!(s->in_block & (1u << c)) && s->run_blocks[c]++ == BCM2835_DMA_MAX_BLOCKS) {
            log_guest_error("bcm2835_dma: chain of channel %u longer than %d blocks, stopped\n", c,
                            BCM2835_DMA_MAX_BLOCKS);
            break;
        }
        const BlockRun run = bcm2835_dma_run_block(s, c, words, budget);
        if (run == BlockRun::Waiting) {
            // The channel stays active; the rise of its request schedules the rest.
            return;
        }
        if (run == BlockRun::PassSpent) {
            s->resuming |= 1u << c;
            bh_schedule(s->resume_bh);
            return;
        }
    }
    ch.cs &= ~BCM2708_DMA_ACTIVE;
    ch.cs |= BCM2708_DMA_ISPAUSED;
}

/// A peripheral's data request line. Its rise lets the active channels that wait for it go on, from the bottom
/// half: the rise comes from within the peripheral's own register access, which the channel's words go back to.
void bcm2835_dma_set_dreq(BCM2835DMAState* s, int n, int level) {
    const uint32_t bit = 1u << n;
    if (!level) {
        s->dreq &= ~bit;
        return;
    }
    if (s->dreq & bit) {
        return;
    }
    s->dreq |= bit;
    for (unsigned c = 0; c < BCM2835_DMA_NCHANS; c++) {
        if ((s->chan[c].cs & BCM2708_DMA_ACTIVE) && (s->in_block & (1u << c)) &&
            bcm2835_dma_paced(s->chan[c]) == unsigned(n)) {
            s->resuming |= 1u << c;
            bh_schedule(s->resume_bh);
        }
    }
}

/// Goes on with the runs that gave up their pass or whose data request rose, unless the guest has paused or reset
/// them since.
void bcm2835_dma_resume(BCM2835DMAState* s) {
    for (unsigned c = 0; c < BCM2835_DMA_NCHANS; c++) {
        if ((s->resuming & (1u << c)) && (s->chan[c].cs & BCM2708_DMA_ACTIVE)) {
            bcm2835_dma_update(s, c);
        }
    }
}

uint64_t bcm2835_dma_read(BCM2835DMAState* s, hwaddr offset, unsigned c) {
    const BCM2835DMAChannel& ch = s->chan[c];
    switch (offset) {
    case BCM2708_DMA_CS: return ch.cs;
    case BCM2708_DMA_ADDR: return ch.conblk_ad;
    case BCM2708_DMA_TI: return ch.ti;
    case BCM2708_DMA_SOURCE_AD: return ch.source_ad;
    case BCM2708_DMA_DEST_AD: return ch.dest_ad;
    case BCM2708_DMA_TXFR_LEN: return ch.txfr_len;
    case BCM2708_DMA_STRIDE: return ch.stride;
    case BCM2708_DMA_NEXTCB: return ch.nextconbk;
    case BCM2708_DMA_DEBUG: return ch.debug;
    default: log_guest_error("bcm2835_dma_read: Bad offset 0x%lx\n", uint64_t(offset)); return 0;
    }
}

void bcm2835_dma_write(BCM2835DMAState* s, hwaddr offset, uint64_t value64, unsigned c) {
    BCM2835DMAChannel& ch = s->chan[c];
    const uint32_t value = uint32_t(value64);
    switch (offset) {
    case BCM2708_DMA_CS: {
        const uint32_t oldcs = ch.cs;
        if (value & BCM2708_DMA_RESET) {
            ch.cs = 0;
            ch.conblk_ad = 0;
            s->in_block &= ~(1u << c);
            s->resuming &= ~(1u << c);
        }
        if (value & BCM2708_DMA_END) {
            ch.cs &= ~BCM2708_DMA_END;
        }
        if (value & BCM2708_DMA_INT) {
            ch.cs &= ~BCM2708_DMA_INT;
            s->int_status &= ~(1u << c);
            zova_set_irq(ch.irq, 0);
        }
        ch.cs = (ch.cs & ~BCM2708_DMA_CS_RW_MASK) | (value & BCM2708_DMA_CS_RW_MASK);
        if (!(oldcs & BCM2708_DMA_ACTIVE) && (ch.cs & BCM2708_DMA_ACTIVE) && (s->enable & (1u << c))) {
            // A new run, or one the guest paused within a block, which goes on where it stopped.
            if (!(s->in_block & (1u << c))) {
                s->run_blocks[c] = 0;
            }
            bcm2835_dma_update(s, c);
        }
        break;
    }
    case BCM2708_DMA_ADDR: ch.conblk_ad = value; break;
    case BCM2708_DMA_DEBUG: ch.debug = value; break;
    default: log_guest_error("bcm2835_dma_write: Bad offset 0x%lx\n", uint64_t(offset)); break;
    }
}

uint64_t bcm2835_dma0_read(BCM2835DMAState* s, hwaddr offset, unsigned) {
    if (offset < 0xf00) {
        return bcm2835_dma_read(s, offset & 0xff, unsigned(offset >> 8));
    }
    switch (offset) {
    case BCM2708_DMA_INT_STATUS: return s->int_status;
    case BCM2708_DMA_ENABLE: return s->enable;
    default: log_guest_error("bcm2835_dma0_read: Bad offset 0x%lx\n", uint64_t(offset)); return 0;
    }
}

void bcm2835_dma0_write(BCM2835DMAState* s, hwaddr offset, uint64_t value, unsigned) {
    if (offset < 0xf00) {
        bcm2835_dma_write(s, offset & 0xff, value, unsigned(offset >> 8));
        return;
    }
    switch (offset) {
    case BCM2708_DMA_INT_STATUS: break;
    case BCM2708_DMA_ENABLE: s->enable = uint32_t(value) & 0xffff; break;
    default: log_guest_error("bcm2835_dma0_write: Bad offset 0x%lx\n", uint64_t(offset)); break;
    }
}

uint64_t bcm2835_dma15_read(BCM2835DMAState* s, hwaddr offset, unsigned) {
    return bcm2835_dma_read(s, offset & 0xff, 15);
}

void bcm2835_dma15_write(BCM2835DMAState* s, hwaddr offset, uint64_t value, unsigned) {
    bcm2835_dma_write(s, offset & 0xff, value, 15);
}

constexpr MemoryRegionOps bcm2835_dma0_ops{
    .read = hook<bcm2835_dma0_read>,
    .write = hook<bcm2835_dma0_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

constexpr MemoryRegionOps bcm2835_dma15_ops{
    .read = hook<bcm2835_dma15_read>,
    .write = hook<bcm2835_dma15_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void bcm2835_dma_reset(BCM2835DMAState* s) {
    s->int_status = 0;
    s->enable = 0xffff;
    for (BCM2835DMAChannel& ch : s->chan) {
        ch.cs = 0;
        ch.conblk_ad = 0;
    }
    s->resuming = 0;
    s->in_block = 0;
    if (s->resume_bh) {
        bh_cancel(s->resume_bh);
    }
}

void bcm2835_dma_init(BCM2835DMAState* s) {
    memory_region_init_with_ops(&s->iomem0, s, &bcm2835_dma0_ops, s, "bcm2835-dma", 0x1000);
    memory_region_init_with_ops(&s->iomem15, s, &bcm2835_dma15_ops, s, "bcm2835-dma-chan15", 0x100);
    sysbus_init_mmio(s, &s->iomem0);
    sysbus_init_mmio(s, &s->iomem15);
    for (BCM2835DMAChannel& ch : s->chan) {
        sysbus_init_irq(s, &ch.irq);
    }
    zdev_init_gpio_in_named(s, hook<bcm2835_dma_set_dreq>, "dreq", BCM2835_DMA_NDREQS);
}

void bcm2835_dma_realize(BCM2835DMAState* s, Error**) {
    // The creator must give the memory the channels move data in.
    Object* obj = object_property_get_link(s, "dma-mr", &error_abort);
    s->dma_mr = static_cast<MemoryRegion*>(obj);
    address_space_setup(&s->dma_as, s->dma_mr, "bcm2835-dma-memory");
    s->resume_bh = main_loop_bh_create({bcm2835_dma_resume, s}, "bcm2835_dma_resume", &s->mem_reentrancy_guard);
    bcm2835_dma_reset(s);
}

void bcm2835_dma_unrealize(BCM2835DMAState* s) {
    s->resume_bh.reset();
    address_space_teardown(&s->dma_as);
}

constexpr VMStateDescription bcm2835_dma_chan_vmstate{
    .name = "bcm2835-dma-chan",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = bcm2835_dma_channel_fields,
};

/// Runs saved between two passes; a stream without them has none.
bool bcm2835_dma_pass_needed(BCM2835DMAState* s) { return s->resuming != 0 || s->in_block != 0; }

constexpr VMStateField bcm2835_dma_pass_fields[] = {
    VMSTATE(BCM2835DMAState, resuming),
    VMSTATE(BCM2835DMAState, in_block),
    VMSTATE(BCM2835DMAState, row_len),
};
constexpr VMStateDescription bcm2835_dma_pass_vmstate{
    .name = "bcm2835-dma/pass",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<bcm2835_dma_pass_needed>,
    .fields = bcm2835_dma_pass_fields,
};
constexpr const VMStateDescription* bcm2835_dma_subsections[] = {&bcm2835_dma_pass_vmstate};

int bcm2835_dma_post_load(BCM2835DMAState* s, int) {
    s->resuming &= 0xffff;
    s->in_block &= 0xffff;
    // A paced block whose request is up (its peripheral may have loaded first) goes on as well.
    for (unsigned c = 0; c < BCM2835_DMA_NCHANS; c++) {
        if ((s->chan[c].cs & BCM2708_DMA_ACTIVE) && (s->in_block & (1u << c)) && !bcm2835_dma_waits(s, c)) {
            s->resuming |= 1u << c;
        }
    }
    if (s->resuming) {
        bh_schedule(s->resume_bh);
    }
    return 0;
}

constexpr VMStateField bcm2835_dma_fields[] = {
    VMSTATE_STRUCT(BCM2835DMAState, chan, bcm2835_dma_chan_vmstate),
    VMSTATE(BCM2835DMAState, int_status),
    VMSTATE(BCM2835DMAState, enable),
};
constexpr VMStateDescription bcm2835_dma_vmstate{
    .name = TYPE_BCM2835_DMA,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<bcm2835_dma_post_load>,
    .fields = bcm2835_dma_fields,
    .subsections = bcm2835_dma_subsections,
};

void bcm2835_dma_class_init(DeviceClass* dc) {
    dc->realize = hook<bcm2835_dma_realize>;
    dc->unrealize = hook<bcm2835_dma_unrealize>;
    dc->reset = hook<bcm2835_dma_reset>;
    dc->vmsd = &bcm2835_dma_vmstate;
}

const TypeRegistration<BCM2835DMAState> bcm2835_dma_type{{
    .name = TYPE_BCM2835_DMA,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<bcm2835_dma_init>,
    .class_init = hook<bcm2835_dma_class_init>,
}};

}  // namespace
}  // namespace zova
