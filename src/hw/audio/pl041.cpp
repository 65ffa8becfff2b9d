// ARM PrimeCell PL041 Advanced Audio CODEC Interface with an LM4549 codec behind it. The guest writes samples into
// the transmit FIFO of channel 1; once it is half full the samples go to the codec in pairs. Receive and channels 2
// to 4 are plain register storage.

#include <cstring>

#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/audio/lm4549.h"
#include "machine/device/id_registers.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Queues guest samples in a FIFO and passes them to the LM4549 in left and right pairs, with
// status and interrupt bits that follow the fill level. A register write is stored, runs its row's
// hook, then tries to transmit and recomputes the interrupt; a data request from the codec enters
// at the transmit step. SR1 is the shared record of the FIFO's state, and ISR1 is derived from it,
// so code that changes SR1 has to be followed by pl041_isr1_update. Codec registers are reached
// through the slot registers, where the write to SL1TX starts the access.
constexpr uint32_t MAX_FIFO_DEPTH = 1024;
constexpr uint32_t DEFAULT_FIFO_DEPTH = 8;

// Register indexes; a register is at four times its index.
enum : uint32_t {
    R_rxcr1,
    R_txcr1,
    R_sr1,
    R_isr1,
    R_ie1,
    R_rxcr2,
    R_txcr2,
    R_sr2,
    R_isr2,
    R_ie2,
    R_rxcr3,
    R_txcr3,
    R_sr3,
    R_isr3,
    R_ie3,
    R_rxcr4,
    R_txcr4,
    R_sr4,
    R_isr4,
    R_ie4,
    R_sl1rx,
    R_sl1tx,
    R_sl2rx,
    R_sl2tx,
    R_sl12rx,
    R_sl12tx,
    R_slfr,
    R_slistat,
    R_slien,
    R_intclr,
    R_maincr,
    R_reset,
    R_sync,
    R_allints,
    R_mainfr,
    R_unused,
    R_dr1_0,
    R_dr1_7 = R_dr1_0 + 7,
    R_dr2_0,
    R_dr2_7 = R_dr2_0 + 7,
    R_dr3_0,
    R_dr3_7 = R_dr3_0 + 7,
    R_dr4_0,
    R_dr4_7 = R_dr4_0 + 7,
    R_COUNT,
};
// Ties the enum to the guest's address layout: 20 channel registers, 16 slot and control
// registers, then four groups of 8 data words make 68. An entry added or lost would shift the
// offsets after it.
static_assert(R_COUNT == 68);

// Offset of the last register, 67 * 4, not the end of the block.
constexpr hwaddr PL041_REGS_END = 0x10c;

constexpr uint32_t TXEN = 1 << 0;
constexpr uint32_t TXSL3 = 1 << 3;
constexpr uint32_t TXSL4 = 1 << 4;
constexpr uint32_t TSIZE_MASK = 3 << 13;
constexpr uint32_t TSIZE_16BITS = 0 << 13;
constexpr uint32_t TSIZE_18BITS = 1 << 13;
constexpr uint32_t TSIZE_20BITS = 2 << 13;
constexpr uint32_t TSIZE_12BITS = 3 << 13;
constexpr uint32_t TXCOMPACT = 1 << 15;

constexpr uint32_t TXFE = 1 << 1;
constexpr uint32_t TXHE = 1 << 3;
constexpr uint32_t TXFF = 1 << 5;
constexpr uint32_t TXB = 1 << 7;
constexpr uint32_t TXUNDERRUN = 1 << 9;

constexpr uint32_t TXCINTR = 1 << 0;
constexpr uint32_t TXINTR = 1 << 2;
constexpr uint32_t URINTR = 1 << 5;

constexpr uint32_t SL1RXBUSY = 1 << 0;
constexpr uint32_t SL2RXBUSY = 1 << 2;
constexpr uint32_t SL1RXVALID = 1 << 6;
constexpr uint32_t SL1TXEMPTY = 1 << 7;
constexpr uint32_t SL2RXVALID = 1 << 8;
constexpr uint32_t SL2TXEMPTY = 1 << 9;
constexpr uint32_t SL12TXEMPTY = 1 << 11;

constexpr uint32_t SLOT1_RW = 1 << 19;
constexpr uint32_t TXUEC1 = 1 << 5;
constexpr uint32_t AACIFE = 1 << 0;

// A queue with the oldest sample at data[0]; transmitting moves the rest down rather than
// wrapping. Samples on the transmit side are kept in 20-bit form, whatever size the guest wrote.
struct PL041Fifo {
    uint32_t level = 0;
    uint32_t data[MAX_FIFO_DEPTH] = {};
};

struct PL041Channel {
    PL041Fifo tx_fifo;
    uint8_t tx_enabled = 0;
    uint8_t tx_compact_mode = 0;
    // In bits. It is 0 from reset until TXCR1 is written, and pl041_fifo1_write then treats
    // samples as 16-bit.
    uint8_t tx_sample_size = 0;
    PL041Fifo rx_fifo;
    uint8_t rx_enabled = 0;
    uint8_t rx_compact_mode = 0;
    uint8_t rx_sample_size = 0;
};

/// The registers in address order.
struct PL041Regfile {
    uint32_t r[R_COUNT] = {};

    uint32_t& operator[](size_t index) { return r[index]; }
};

struct PL041State : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    uint32_t fifo_depth = DEFAULT_FIFO_DEPTH;
    PL041Regfile regs;
    PL041Channel fifo1;
    LM4549State codec;
};

constexpr PrimeCellIds pl041_default_ids{{0x41, 0x10, 0x04, 0x00, 0x0d, 0xf0, 0x05, 0xb1}};

// Peripheral ID byte 3 tells the guest how deep the FIFO is. A depth outside the list reports the
// same code as 8.
uint8_t pl041_compute_periphid3(PL041State* s) {
    switch (s->fifo_depth) {
    case 8: return 0x01;
    case 32: return 0x09;
    case 64: return 0x11;
    case 128: return 0x19;
    case 256: return 0x21;
    case 512: return 0x29;
    case 1024: return 0x31;
    case 2048: return 0x39;
    default: return 0x01;
    }
}

/// The FIFO holds no more than its storage, whatever the depth the property asked for.
uint32_t pl041_depth(PL041State* s) { return std::min(s->fifo_depth, MAX_FIFO_DEPTH); }

// Restores registers and channel 1 and leaves fifo_depth and the codec alone. It does not touch
// the interrupt line; on the guest's own write to MAINCR, pl041_write recomputes it afterwards.
void pl041_reset(PL041State* s) {
    s->regs = PL041Regfile{};
    s->regs[R_slfr] = SL1TXEMPTY | SL2TXEMPTY | SL12TXEMPTY;
    s->regs[R_sr1] = TXFE | TXHE | 1;  // Receive FIFO empty too.
    s->fifo1 = PL041Channel{};
}

// Takes one word from the guest and brings SR1 up to date. When there is no room the word is
// dropped without an error, so the guest has to watch the status bits.
void pl041_fifo1_write(PL041State* s, uint32_t value) {
    PL041Channel* channel = &s->fifo1;
    PL041Fifo* fifo = &channel->tx_fifo;
    const uint32_t depth = pl041_depth(s);
    if (!channel->tx_compact_mode) {
        if (fifo->level < depth) {
            // Shifts the sample up to the top of 20 bits, so that all sizes have the same full
            // scale: 16-bit 0x1234 becomes 0x12340 and 12-bit 0xabc becomes 0xabc00.
            switch (channel->tx_sample_size) {
            case 18: value = (value << 2) & 0xfffff; break;
            case 20: break;
            case 12: value = (value << 8) & 0xfffff; break;
            default: value = (value & 0xffff) << 4; break;  // 16 bits
            }
            fifo->data[fifo->level++] = value;
        }
    } else if (fifo->level + 2 < depth) {
        // The low half goes in first: with 16-bit samples 0x22221111 queues 0x11110 and then
        // 0x22220. Transmit takes even positions as left, so from an even level the low half is
        // the left sample.
        for (int i = 0; i < 2; i++) {
            uint32_t sample = (value >> (16 * i)) & 0xffff;
            sample = channel->tx_sample_size == 12 ? sample << 8 : sample << 4;
            fifo->data[fifo->level++] = sample;
        }
    }
    if (fifo->level > 0) {
        s->regs[R_sr1] &= ~(TXUNDERRUN | TXFE);
    }
    // At a depth of 8 the fourth sample clears the half-empty bit and the eighth sets the full
    // bit.
    if (fifo->level >= depth / 2) {
        s->regs[R_sr1] &= ~TXHE;
    }
    if (fifo->level >= depth) {
        s->regs[R_sr1] |= TXFF;
    }
}

// Does nothing until the channel is enabled, slot 3 or 4 is on and the FIFO is half full. Calling
// it without need is harmless, which is why every register write can end with it.
void pl041_fifo1_transmit(PL041State* s) {
    PL041Channel* channel = &s->fifo1;
    PL041Fifo* fifo = &channel->tx_fifo;
    const uint32_t slots = s->regs[R_txcr1] & (TXSL3 | TXSL4);
    const uint32_t half = pl041_depth(s) / 2;
    if (!channel->tx_enabled || !slots || fifo->level < half || fifo->level < 2) {
        return;
    }
    uint32_t written = 0;
    // Stops at the first pair the codec has no room for; that pair and the ones behind it stay
    // queued for the codec's next request. An odd last sample waits for its partner.
    for (uint32_t i = 0; i < fifo->level / 2; i++) {
        const uint32_t left = fifo->data[i * 2];
        const uint32_t right = fifo->data[i * 2 + 1];
        if (!lm4549_write_samples(&s->codec, left, right)) {
            break;
        }
        written++;
    }
    if (!written) {
        return;
    }
    fifo->level -= written * 2;
    s->regs[R_sr1] &= ~TXFF;
    // An emptied FIFO is flagged as underrun too, and that bit stays until a new sample arrives or
    // the guest clears it through INTCLR.
    if (fifo->level == 0) {
        s->regs[R_sr1] |= TXUNDERRUN | TXHE | TXFE;
    } else {
        // The two ranges can overlap, so memcpy would not do. From a level of 5 with two pairs
        // written, the one sample at index 4 moves to index 0.
        memmove(fifo->data, fifo->data + written * 2, fifo->level * sizeof(uint32_t));
        if (fifo->level <= half) {
            s->regs[R_sr1] |= TXHE;
        }
    }
}

// Rebuilds three ISR1 bits from SR1, so they can't be cleared by writing ISR1: their cause in SR1
// has to go. Other bits of ISR1 keep what was stored. The line is high while an enabled bit is
// set.
void pl041_isr1_update(PL041State* s) {
    uint32_t& isr1 = s->regs[R_isr1];
    const uint32_t sr1 = s->regs[R_sr1];
    isr1 = (sr1 & TXUNDERRUN) ? (isr1 | URINTR) : (isr1 & ~URINTR);
    isr1 = (sr1 & TXHE) ? (isr1 | TXINTR) : (isr1 & ~TXINTR);
    isr1 = ((sr1 & TXFE) && !(sr1 & TXB)) ? (isr1 | TXCINTR) : (isr1 & ~TXCINTR);
    zova_set_irq(s->irq, (isr1 & s->regs[R_ie1]) != 0);
}

// The codec's request for more data arrives here, outside any guest access, so the interrupt has
// to be updated here as well.
void pl041_request_data(PL041State* s) {
    pl041_fifo1_transmit(s);
    pl041_isr1_update(s);
}

// ---- Registers ----

constexpr BitField SLOT1_ADDRESS{12, 7};

// Decodes the control word into the channel's fields, which take effect from the next sample;
// those already queued keep the shift they were given. The slot bits are not copied, as transmit
// reads them from the register.
void pl041_txcr1_written(PL041State* s, hwaddr, uint32_t, uint32_t value) {
    PL041Channel* channel = &s->fifo1;
    const uint32_t txen = value & TXEN;
    const uint32_t tsize = value & TSIZE_MASK;
    channel->tx_enabled = txen ? 1 : 0;
    channel->tx_compact_mode = (value & TXCOMPACT) ? 1 : 0;
    switch (tsize) {
    case TSIZE_16BITS: channel->tx_sample_size = 16; break;
    case TSIZE_18BITS: channel->tx_sample_size = 18; break;
    case TSIZE_20BITS: channel->tx_sample_size = 20; break;
    case TSIZE_12BITS: channel->tx_sample_size = 12; break;
    default: break;
    }
    // Compact mode carries two 16- or 12-bit samples a word, never 18- or 20-bit ones.
    if (channel->tx_sample_size == 18 || channel->tx_sample_size == 20) {
        // Clears the mode but not the stored register bit: 0xc001 means enabled, 20-bit and
        // compact, and runs as non-compact while TXCR1 still reads 0xc001.
        channel->tx_compact_mode = 0;
    }
}

// Slot 1 names the codec register, and whether it is read; slot 2 holds the data of a write.
void pl041_sl1tx_written(PL041State* s, hwaddr, uint32_t, uint32_t value) {
    // For a codec write the guest has to fill SL2TX first, because this hook uses whatever SL2TX
    // holds at this moment.
    s->regs[R_slfr] &= ~SL1TXEMPTY;
    if (value & SLOT1_RW) {
        // Bits 12 to 18 are the codec register, so 0xa6000 reads register 0x26. The answer is
        // ready at once: SL1RX gets 0x26000, SL2RX gets the 16-bit value shifted into 20-bit form,
        // and both are marked valid.
        const uint32_t reg = SLOT1_ADDRESS.get(value);
        s->regs[R_sl2rx] = lm4549_read(&s->codec, reg) << 4;
        s->regs[R_sl1rx] = value & ~SLOT1_RW;
        s->regs[R_slfr] &= ~(SL1RXBUSY | SL2RXBUSY);
        s->regs[R_slfr] |= SL1RXVALID | SL2RXVALID;
    } else {
        lm4549_write(&s->codec, SLOT1_ADDRESS.get(value), s->regs[R_sl2tx] >> 4);
    }
}

void pl041_sl2tx_written(PL041State* s, hwaddr, uint32_t, uint32_t) { s->regs[R_slfr] &= ~SL2TXEMPTY; }

// Removes the cause in SR1. The matching ISR1 bit falls when pl041_write runs its interrupt update
// after this hook.
void pl041_intclr_written(PL041State* s, hwaddr, uint32_t, uint32_t value) {
    if (value & TXUEC1) {
        s->regs[R_sr1] &= ~TXUNDERRUN;
    }
}

// Runs after the value is stored, so clearing the enable bit wipes MAINCR along with the other
// registers and drops queued samples.
void pl041_maincr_written(PL041State* s, hwaddr, uint32_t, uint32_t value) {
    if (!(value & AACIFE)) {
        pl041_reset(s);
    }
}

// The interrupt status of channel 1, at the register's own offset; a narrower access within the word reads what
// was written there.
constexpr hwaddr ALLINTS = R_allints * 4;
constexpr uint32_t ALLINTS_CHANNEL1 = 0x7f;

uint32_t pl041_allints_read(PL041State* s, hwaddr offset, uint32_t value) {
    return offset == ALLINTS ? s->regs[R_isr1] & ALLINTS_CHANNEL1 : value;
}

// The first four words of channel 1's data take samples into its transmit FIFO.
void pl041_dr1_written(PL041State* s, hwaddr offset, uint32_t, uint32_t value) {
    // Rounds down to the word before comparing, so a narrow access counts as its whole word.
    // Offsets 0x90 to 0x9f feed the FIFO; 0xa0 to 0xaf are stored and nothing more.
    if ((offset & ~hwaddr(3)) < (R_dr1_0 + 4) * 4) {
        pl041_fifo1_write(s, value);
    }
}

template <uint32_t R>
constexpr auto pl041_reg = register_nested_field<&PL041State::regs, &PL041Regfile::r, R>;

// Builds a row for a run of registers from index R. The run from RXCR2 to IE4, for example, starts
// at 5 * 4 = 0x14 and counts 20 - 5 = 15.
template <uint32_t R>
constexpr RegisterRow<PL041State> pl041_row(const char* name, unsigned count = 1,
                                            void (*post_write)(PL041State*, hwaddr, uint32_t, uint32_t) = nullptr) {
    return {.offset = R * 4, .name = name, .field = pl041_reg<R>, .count = count, .post_write = post_write};
}

// Every register keeps what is written to it; channels 2 to 4 and receiving are storage alone.
constexpr RegisterRow<PL041State> pl041_rows[] = {
    pl041_row<R_rxcr1>("RXCR1"),
    pl041_row<R_txcr1>("TXCR1", 1, pl041_txcr1_written),
    pl041_row<R_sr1>("SR1"),
    pl041_row<R_isr1>("ISR1"),
    pl041_row<R_ie1>("IE1"),
    pl041_row<R_rxcr2>("RXCR2..IE4", R_sl1rx - R_rxcr2),
    pl041_row<R_sl1rx>("SL1RX"),
    pl041_row<R_sl1tx>("SL1TX", 1, pl041_sl1tx_written),
    pl041_row<R_sl2rx>("SL2RX"),
    pl041_row<R_sl2tx>("SL2TX", 1, pl041_sl2tx_written),
    pl041_row<R_sl12rx>("SL12RX/SL12TX/SLFR/SLISTAT/SLIEN", R_intclr - R_sl12rx),
    pl041_row<R_intclr>("INTCLR", 1, pl041_intclr_written),
    pl041_row<R_maincr>("MAINCR", 1, pl041_maincr_written),
    pl041_row<R_reset>("RESET/SYNC", 2),
    {.offset = ALLINTS, .name = "ALLINTS", .field = pl041_reg<R_allints>, .post_read = pl041_allints_read},
    pl041_row<R_mainfr>("MAINFR/UNUSED", 2),
    pl041_row<R_dr1_0>("DR1", 8, pl041_dr1_written),
    pl041_row<R_dr2_0>("DR2..DR4", R_COUNT - R_dr2_0),
};
// Requires the rows to cover all 0x110 bytes, so a wrong count in a merged row fails the build.
static_assert(register_rows_cover(pl041_rows, R_COUNT * 4));

constexpr RegisterMap<PL041State> pl041_map{
    .rows = pl041_rows,
    .read_prefix = "pl041_read",
    .write_prefix = "pl041_write",
    .word_access = true,
};

uint64_t pl041_read(PL041State* s, hwaddr offset, unsigned size) {
    // Tested before the range check, because the PrimeCell ID registers sit at the top of the 4 KB
    // region, far above PL041_REGS_END, and would read as 0.
    if (PrimeCellIds::holds(offset)) {
        PrimeCellIds ids = pl041_default_ids;
        ids.bytes[3] = pl041_compute_periphid3(s);  // the FIFO depth
        return ids.read(offset);
    }
    if (offset > PL041_REGS_END) {
        return 0;
    }
    return register_map_read(pl041_map, s, offset, size);
}

// Beyond the registers, writes are ignored.
void pl041_write(PL041State* s, hwaddr offset, uint64_t value, unsigned size) {
    if (offset > PL041_REGS_END) {
        return;
    }
    // The order matters: the hook may queue a sample or change the enables, transmit acts on that,
    // and the interrupt is worked out from the final SR1.
    register_map_write(pl041_map, s, offset, uint32_t(value), size);
    pl041_fifo1_transmit(s);
    pl041_isr1_update(s);
}

constexpr MemoryRegionOps pl041_ops{
    .read = hook<pl041_read>,
    .write = hook<pl041_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void pl041_device_reset(PL041State* s) { pl041_reset(s); }

void pl041_instance_init(PL041State* s) {
    memory_region_init_with_ops(&s->iomem, s, &pl041_ops, s, "pl041", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
}

// A depth outside the list is logged, not refused. The device then runs with it, capped at 1024 by
// pl041_depth, and the codec is started either way.
void pl041_realize(PL041State* s, Error**) {
    switch (s->fifo_depth) {
    case 8:
    case 32:
    case 64:
    case 128:
    case 256:
    case 512:
    case 1024:
    case 2048: break;
    default: log_unimp("pl041: unsupported non-compact fifo depth [%i]\n", int(s->fifo_depth)); break;
    }
    lm4549_init(&s->codec, {pl041_request_data, s});
}

// Undoes the lm4549_init of realize.
void pl041_unrealize(PL041State* s) { lm4549_release(&s->codec); }

// The levels index the FIFO arrays, so a loaded level above 1024 is refused with -EINVAL. Exactly
// 1024 is a full FIFO and passes.
int pl041_post_load(PL041State* s, int) {
    const PL041Channel& c = s->fifo1;
    if (c.tx_fifo.level > MAX_FIFO_DEPTH || c.rx_fifo.level > MAX_FIFO_DEPTH) {
        return -EINVAL;
    }
    return 0;
}

constexpr VMStateField pl041_regfile_fields[] = {VMSTATE(PL041Regfile, r)};

constexpr VMStateDescription pl041_regfile_vmstate{
    .name = "pl041_regfile", .version_id = 1, .minimum_version_id = 1, .fields = pl041_regfile_fields};

constexpr VMStateField pl041_fifo_fields[] = {VMSTATE(PL041Fifo, level), VMSTATE(PL041Fifo, data)};

constexpr VMStateDescription pl041_fifo_vmstate{
    .name = "pl041_fifo", .version_id = 1, .minimum_version_id = 1, .fields = pl041_fifo_fields};

constexpr VMStateField pl041_channel_fields[] = {
    VMSTATE_STRUCT(PL041Channel, tx_fifo, pl041_fifo_vmstate),
    VMSTATE(PL041Channel, tx_enabled),
    VMSTATE(PL041Channel, tx_compact_mode),
    VMSTATE(PL041Channel, tx_sample_size),
    VMSTATE_STRUCT(PL041Channel, rx_fifo, pl041_fifo_vmstate),
    VMSTATE(PL041Channel, rx_enabled),
    VMSTATE(PL041Channel, rx_compact_mode),
    VMSTATE(PL041Channel, rx_sample_size),
};

constexpr VMStateDescription pl041_channel_vmstate{
    .name = "pl041_channel", .version_id = 1, .minimum_version_id = 1, .fields = pl041_channel_fields};

// The FIFO depth is saved although it is a property, because the queued level and the status bits
// have meaning only against that depth.
constexpr VMStateField pl041_fields[] = {
    VMSTATE(PL041State, fifo_depth),
    VMSTATE_STRUCT(PL041State, regs, pl041_regfile_vmstate),
    VMSTATE_STRUCT(PL041State, fifo1, pl041_channel_vmstate),
    VMSTATE_STRUCT(PL041State, codec, vmstate_lm4549_state),
};

constexpr VMStateDescription pl041_vmstate{
    .name = "pl041",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<pl041_post_load>,
    .fields = pl041_fields,
};

constexpr Property pl041_properties[] = {
    PROPERTY(PL041State, codec.card, "audiodev"),
    PROPERTY(PL041State, fifo_depth, "nc_fifo_depth", DEFAULT_FIFO_DEPTH),
};

void pl041_class_init(DeviceClass* dc) {
    dc->realize = hook<pl041_realize>;
    dc->unrealize = hook<pl041_unrealize>;
    dc->reset = hook<pl041_device_reset>;
    dc->vmsd = &pl041_vmstate;
    dc->categories |= DEVICE_CATEGORY_SOUND;
    device_class_set_props(dc, pl041_properties);
}

const TypeRegistration<PL041State> pl041_type{{
    .name = "pl041",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<pl041_instance_init>,
    .class_init = hook<pl041_class_init>,
}};

}  // namespace
}  // namespace zova
